// The sample decoder's internals: its scratch in the context, the decoding
// loop, the compressed-data unpackers and the Vorbis path.
//
// Internal header.
#pragma once

#include "kestal/io.h"
#include "kestal/samples.h"
#include "kestal/types.h"
#include "samples/pipeline_state.h"

namespace kestal {

// Bytes of the difference table ahead of table-coded (SMP_ADPCM4) frames.
inline constexpr u32 SMP_ADPCM_TABLE_BYTES = 16;

// The calling thread's context's decoder scratch.
SampleDecoder& smp_decoder();

// The decoding loop behind smp_read_decoded: true on success.
bool smp_decode_frames(void* dest, u32 frames, u16 src_format, u16 dst_format, i32 shrink_factor,
                       Reader* source);

// Whether a request's data holds two channels that smp_read_decoded_channels
// keeps apart: stereo data other than Vorbis streams (which are mixed down).
inline bool smp_has_two_channels(const SampleLoadRequest* request) {
    return request != nullptr && (request->src_format & SMP_STEREO) != 0 &&
           (request->src_format & SMP_VORBIS) == 0;
}

// As smp_read_decoded, but the two channels of a stereo request go to left
// and right (`frames` frames each) instead of being averaged into one; a
// request smp_has_two_channels refuses goes to left alone, right untouched.
// 0 on success.
int smp_read_decoded_channels(void* left, void* right, SampleLoadRequest* request, u32 frames);

// Ogg Vorbis sample data (SMP_VORBIS): decodes `frames` frames of the stream
// at the request's reader into the destination in the request's dst_format,
// several channels mixed down to one; frames the stream lacks are silence.
// True on success; false with ERR_SAMPLE_FORMAT when the library was built
// without the decoder, ERR_BAD_COMPRESSED_SAMPLE for a stream it cannot read.
bool smp_vorbis_decode(void* dest, SampleLoadRequest* request, u32 frames);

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
void smp_packed_block_start(PackedBitState* state, int sixteen_bit);
// Reads a field of `count` bits (0-17), lowest bit first, taking bytes from
// the stream while the block's byte budget lasts and zero bits after it.
u32 smp_read_bits(PackedBitState* state, Reader* reader, u16* budget, u32 count);
// Unpack `frames` frames into dest as signed 16-bit values. Both return the
// frame count given; 0 with ERR_BAD_COMPRESSED_SAMPLE set for invalid data;
// fewer frames (possibly 0) with state->stream_ended set when the stream ended.
int smp_unpack8(PackedBitState* state, Reader* reader, s16* dest, u16 frames, u16* budget);
int smp_unpack16(PackedBitState* state, Reader* reader, s16* dest, u16 frames, u16* budget);

}  // namespace kestal
