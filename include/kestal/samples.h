// The sample pipeline: queued loading of sample data and decoding of every
// stored format into the format the driver keeps.
#pragma once

#include "kestal/export.h"

#include <cstdio>

#include "kestal/io.h"
#include "kestal/module.h"
#include "kestal/types.h"

namespace kestal {

struct SampleLoadRequest {
    SampleLoadRequest* next_request;
    u32 full_length;
    u32 full_loop_start;
    u32 full_loop_end;
    u16 src_format;
    u16 dst_format;
    i32 shrink_factor;
    Sample* target;
    Reader* source;
};

inline constexpr u32 SMP_CHUNK_FRAMES = 2048;
// Bytes of the difference table ahead of table-coded (SMP_ADPCM4) frames.
inline constexpr u32 SMP_ADPCM_TABLE_BYTES = 16;

extern KESTAL_API SampleLoadRequest* smp_music_queue;
extern KESTAL_API SampleLoadRequest* smp_sfx_queue;

KESTAL_API SampleLoadRequest* smp_register(Sample* sample, int type, Reader* reader);
KESTAL_API int smp_load_all();
// Releases every queued request without loading it (a module that was
// abandoned after its samples were registered).
KESTAL_API void smp_discard_queued();
KESTAL_API int smp_read_decoded(void* dest, SampleLoadRequest* request, u32 frames);
KESTAL_API int smp_decode_begin(SampleLoadRequest* request);
KESTAL_API void smp_decode_end(SampleLoadRequest* request);
KESTAL_API void smp_want_8bit(SampleLoadRequest* request);
KESTAL_API void smp_want_16bit(SampleLoadRequest* request);
KESTAL_API void smp_want_signed(SampleLoadRequest* request);
KESTAL_API void smp_want_unsigned(SampleLoadRequest* request);
KESTAL_API void smp_shrink(SampleLoadRequest* request, int factor);
KESTAL_API void smp_free_sfx(Sample* sample);

// A RIFF WAVE file holding one mono PCM sound (unsigned 8-bit or signed
// 16-bit) read as a sound-effect sample and loaded into the driver; the caller
// releases it with smp_free_sfx. Returns none with ERR_SAMPLE_FORMAT for a
// file that is not such a sound, and none without a code when sound effects
// are not enabled (smp_load_wav only). When the data cannot be loaded into the
// driver the sample is still returned, its handle negative.
KESTAL_API Sample* smp_load_wav(const char* path);
KESTAL_API Sample* smp_load_wav_file(std::FILE* file);
KESTAL_API Sample* smp_load_wav_reader(Reader* reader);

// Decoder state shared by the queue processing and the drivers' sample loads.
// The work buffer holds one chunk of SMP_CHUNK_FRAMES signed 16-bit values;
// it is held from smp_decode_begin to smp_decode_end of one sample.
extern KESTAL_API s16* smp_work_buffer;
// Raw frames of the current sample not yet taken from the stream.
extern KESTAL_API i32 smp_unread_frames;
// Running value of delta decoding.
extern KESTAL_API i16 smp_delta_last;

// Queue internals, exposed for the loader framework and for tests.
// smp_process_queue loads one queue (and empties it: *queue is none on
// return); it returns 0 on success and 1 when a sample failed to load.
KESTAL_API int smp_process_queue(SampleLoadRequest** queue, int type);
// Bytes the driver would need for every request of the list, in the formats
// the requests currently ask for.
KESTAL_API u64 smp_queue_bytes(SampleLoadRequest* list, int type);
// The playback rate of a request after its shrink factor.
KESTAL_API u32 smp_request_speed(const SampleLoadRequest* request);
// Releases every request of a list (not the samples they point to).
KESTAL_API void smp_free_requests(SampleLoadRequest* list);
// The decoding loop behind smp_read_decoded: 0 on success, 1 on failure.
KESTAL_API int smp_decode_frames(void* dest, u32 frames, u16 src_format, u16 dst_format,
                      i32 shrink_factor, Reader* source);

// Ogg Vorbis sample data (SMP_VORBIS): decodes `frames` frames of the stream
// at the request's reader into the destination in the request's dst_format,
// several channels mixed down to one; frames the stream lacks are silence.
// 0 on success; 1 with ERR_SAMPLE_FORMAT when the library was built without
// the decoder, ERR_BAD_COMPRESSED_SAMPLE for a stream it cannot read.
KESTAL_API int smp_vorbis_decode(void* dest, SampleLoadRequest* request, u32 frames);
// 1 when the library can decode Vorbis sample data.
KESTAL_API int smp_vorbis_available();

// Compressed sample data: variable-width difference fields packed into
// little-endian bit streams, in blocks of 0x8000 (8-bit) or 0x4000 (16-bit)
// frames, each block preceded by its u16 byte count.
inline constexpr u32 SMP_PACKED_BLOCK_FRAMES_8 = 0x8000;
inline constexpr u32 SMP_PACKED_BLOCK_FRAMES_16 = 0x4000;
inline constexpr u16 SMP_PACKED_WIDTH_8 = 9;
inline constexpr u16 SMP_PACKED_WIDTH_16 = 17;

struct PackedBitState {
    u16 width;          // current field width in bits
    u16 bits_buffered;  // bits of bit_buffer not yet used (0-8)
    i16 last_value;     // running sum of the decoded differences
    u8 bit_buffer;      // bits of the current byte not yet taken, lowest first
    // Set when the stream ran out inside the block's byte budget: the
    // unpacker stops at the last complete frame and the rest is silence.
    u8 stream_ended;
};

// Resets the state for the start of a block of 8-bit or 16-bit data.
KESTAL_API void smp_packed_block_start(PackedBitState* state, int sixteen_bit);
// Reads a field of `count` bits (0-17), lowest bit first, taking bytes from
// the stream while the block's byte budget lasts and zero bits after it.
KESTAL_API u32 smp_read_bits(PackedBitState* state, Reader* reader, u16* budget, u32 count);
// Unpack `frames` frames into dest as signed 16-bit values. Both return the
// frame count given; 0 with ERR_BAD_COMPRESSED_SAMPLE set for invalid data;
// fewer frames (possibly 0) with state->stream_ended set when the stream ended.
KESTAL_API int smp_unpack8(PackedBitState* state, Reader* reader, s16* dest, u16 frames, u16* budget);
KESTAL_API int smp_unpack16(PackedBitState* state, Reader* reader, s16* dest, u16 frames, u16* budget);

}  // namespace kestal
