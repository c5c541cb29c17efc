// The sample pipeline: queued loading of sample data and decoding of every
// stored format into the format the driver keeps. The queues and the
// decoder's state are the calling thread's context's.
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

// Frames a driver's sample load decodes at a time at most.
inline constexpr u32 SMP_CHUNK_FRAMES = 2048;

// Queues a sample of a module (SMP_TYPE_MUSIC) or a sound effect
// (SMP_TYPE_SFX) for the next smp_load_all; its data is read from `reader`.
KESTAL_API SampleLoadRequest* smp_register(Sample* sample, int type, Reader* reader);
KESTAL_API int smp_load_all();
// Releases every queued request without loading it (a module that was
// abandoned after its samples were registered).
KESTAL_API void smp_discard_queued();
// For a driver's load_sample slot: decodes `frames` frames of the request's
// data into `dest`, in the request's wanted format; 0 on success.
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

// 1 when the library can decode Ogg Vorbis sample data.
KESTAL_API int smp_vorbis_available();

}  // namespace kestal
