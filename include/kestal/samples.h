// The sample pipeline: queued loading of sample data and decoding of every
// stored format into the format the driver keeps.
#pragma once

#include "kestal/io.h"
#include "kestal/module.h"
#include "kestal/types.h"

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

extern SampleLoadRequest* smp_music_queue;
extern SampleLoadRequest* smp_sfx_queue;

SampleLoadRequest* smp_register(Sample* sample, int type, Reader* reader);
int smp_load_all();
// Releases every queued request without loading it (a module that was
// abandoned after its samples were registered).
void smp_discard_queued();
int smp_read_decoded(void* dest, SampleLoadRequest* request, u32 frames);
int smp_decode_begin(SampleLoadRequest* request);
void smp_decode_end(SampleLoadRequest* request);
void smp_want_8bit(SampleLoadRequest* request);
void smp_want_16bit(SampleLoadRequest* request);
void smp_want_signed(SampleLoadRequest* request);
void smp_want_unsigned(SampleLoadRequest* request);
void smp_shrink(SampleLoadRequest* request, int factor);
void smp_free_sfx(Sample* sample);
