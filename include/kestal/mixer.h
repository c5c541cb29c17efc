// The software mixer front end: one set of mix_ operations that forwards to
// the engine bound for the current output mode.
#pragma once

#include "kestal/export.h"

#include "kestal/module.h"
#include "kestal/samples.h"
#include "kestal/types.h"

namespace kestal {

KESTAL_API int mix_init();
KESTAL_API void mix_shutdown();
KESTAL_API int mix_set_voice_count();
KESTAL_API u32 mix_free_sample_space(int kind);
KESTAL_API u32 mix_real_sample_length(int kind, Sample* sample);
KESTAL_API int mix_play_start();
KESTAL_API void mix_play_stop();
KESTAL_API s16 mix_sample_load(SampleLoadRequest* request, int kind);
KESTAL_API void mix_sample_unload(s16 handle);
KESTAL_API u32 mix_write_bytes(void* buffer, u32 count);
KESTAL_API u32 mix_write_silence(void* buffer, u32 count);
KESTAL_API void mix_voice_set_volume(u8 voice, u16 volume);
KESTAL_API u16 mix_voice_get_volume(u8 voice);
KESTAL_API void mix_voice_set_frequency(u8 voice, u32 frequency);
KESTAL_API u32 mix_voice_get_frequency(u8 voice);
KESTAL_API void mix_voice_set_panning(u8 voice, u32 panning);
KESTAL_API u32 mix_voice_get_panning(u8 voice);
KESTAL_API void mix_voice_play(u8 voice, s16 handle, u32 start, u32 length, u32 loop_start,
                    u32 loop_end, u16 flags);
KESTAL_API void mix_voice_stop(u8 voice);
KESTAL_API int mix_voice_stopped(u8 voice);
KESTAL_API s32 mix_voice_get_position(u8 voice);
KESTAL_API u32 mix_voice_real_volume(u8 voice);
// Replaces a playing voice's loop bounds and its SMP_LOOP, SMP_BIDI and
// SMP_REVERSE bits without moving it (a sustain loop handing over to the
// normal loop, a change of direction).
KESTAL_API void mix_voice_set_loop(u8 voice, u32 loop_start, u32 loop_end, u16 flags);
// Sets a voice's resonant low-pass filter: cutoff and resonance 0-127;
// cutoff 127 with resonance 0 switches it off.
KESTAL_API void mix_voice_set_filter(u8 voice, u8 cutoff, u8 resonance);
KESTAL_API int mix_select_engine();

// The dispatch table behind the mix_ operations: one slot per operation,
// bound to one engine at a time by mix_select_engine. Until the first
// mix_init only the init and shutdown slots are filled; an operation whose
// slot is empty does nothing and returns its neutral value (0, -1 for a
// sample load, 1 for mix_voice_stopped).
struct MixEngineOps {
    int (*init)();
    void (*shutdown)();
    int (*set_voice_count)();
    u32 (*free_sample_space)(int kind);
    u32 (*real_sample_length)(int kind, Sample* sample);
    int (*play_start)();
    void (*play_stop)();
    s16 (*sample_load)(SampleLoadRequest* request, int kind);
    void (*sample_unload)(s16 handle);
    u32 (*write_bytes)(void* buffer, u32 count);
    u32 (*write_silence)(void* buffer, u32 count);
    void (*voice_set_volume)(u8 voice, u16 volume);
    u16 (*voice_get_volume)(u8 voice);
    void (*voice_set_frequency)(u8 voice, u32 frequency);
    u32 (*voice_get_frequency)(u8 voice);
    void (*voice_set_panning)(u8 voice, u32 panning);
    u32 (*voice_get_panning)(u8 voice);
    void (*voice_play)(u8 voice, s16 handle, u32 start, u32 length, u32 loop_start,
                       u32 loop_end, u16 flags);
    void (*voice_stop)(u8 voice);
    int (*voice_stopped)(u8 voice);
    s32 (*voice_get_position)(u8 voice);
    u32 (*voice_real_volume)(u8 voice);
    void (*voice_set_loop)(u8 voice, u32 loop_start, u32 loop_end, u16 flags);
    void (*voice_set_filter)(u8 voice, u8 cutoff, u8 resonance);
};

extern KESTAL_API MixEngineOps mix_engine;

}  // namespace kestal
