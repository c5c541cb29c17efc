// The software mixer front end: one set of mix_ operations that forwards to
// the engine bound for the current output mode.
#pragma once

#include "kestal/module.h"
#include "kestal/samples.h"
#include "kestal/types.h"

int mix_init();
void mix_shutdown();
int mix_set_voice_count();
u32 mix_free_sample_space(int kind);
u32 mix_real_sample_length(int kind, Sample* sample);
int mix_play_start();
void mix_play_stop();
s16 mix_sample_load(SampleLoadRequest* request, int kind);
void mix_sample_unload(s16 handle);
u32 mix_write_bytes(void* buffer, u32 count);
u32 mix_write_silence(void* buffer, u32 count);
void mix_voice_set_volume(u8 voice, u16 volume);
u16 mix_voice_get_volume(u8 voice);
void mix_voice_set_frequency(u8 voice, u32 frequency);
u32 mix_voice_get_frequency(u8 voice);
void mix_voice_set_panning(u8 voice, u32 panning);
u32 mix_voice_get_panning(u8 voice);
void mix_voice_play(u8 voice, s16 handle, u32 start, u32 length, u32 loop_start,
                    u32 loop_end, u16 flags);
void mix_voice_stop(u8 voice);
int mix_voice_stopped(u8 voice);
s32 mix_voice_get_position(u8 voice);
u32 mix_voice_real_volume(u8 voice);
int mix_select_engine();
