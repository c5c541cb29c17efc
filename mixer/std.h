// The standard mixing engine: 11-bit fixed-point resampling into 32-bit
// accumulators, optional linear interpolation with a click-removal ramp, an
// eight-line comb reverb and 8/16-bit mono/stereo output conversion.
//
// Internal header: the mixer front end, the high-quality engine, the tests
// and the benchmarks use it; drivers go through kestal/mixer.h.
#pragma once

#include "kestal/mixer.h"
#include "kestal/module.h"
#include "kestal/samples.h"
#include "kestal/types.h"
#include "mixer/filter.h"
#include "mixer/reverb.h"
#include "mixer/sample_store.h"

namespace kestal {

// Fraction bits of the standard engine's positions and steps.
inline constexpr int MIX_STD_FRAC_BITS = 11;
inline constexpr s64 MIX_STD_FRAC_ONE = s64{1} << MIX_STD_FRAC_BITS;
inline constexpr u32 MIX_STD_FRAC_MASK = 0x7FF;
// Accumulator values mixed per chunk: 8192 mono frames or 4096 stereo frames.
inline constexpr u32 MIX_CHUNK_VALUES = 8192;
// Spare accumulators behind a chunk.
inline constexpr u32 MIX_ACCUM_SPARE = 32;
// Frames of the click-removal ramp.
inline constexpr int MIX_RAMP_STD = 64;

struct MixerVoice {
    u8 start_pending;  // the next chunk starts the voice
    u8 playing;
    u16 sample_flags;  // SMP_LOOP, SMP_BIDI, SMP_REVERSE (toggled by ping-pong)
    s16 sample_handle;
    u32 start_frame;
    u32 sample_length;
    u32 loop_start;
    u32 loop_end;      // frame after the loop's last frame
    u32 frequency;     // Hz
    s32 volume;        // 0-256
    s32 panning;       // 0-255, or PAN_SURROUND
    s32 ramp;          // frames left of the click-removal ramp
    s32 left_gain;
    s32 right_gain;
    s32 prev_left_gain;
    s32 prev_right_gain;
    s64 position;      // 11 fraction bits
    s64 step;          // per output frame, negative when playing backwards
    VoiceFilter filter;  // resonant low-pass; bypassed until a cutoff is set
};

// Engine state.
extern s16** mix_std_sample_data;    // MIX_SAMPLE_HANDLES entries, or empty
extern u32 mix_std_sample_frames[MIX_SAMPLE_HANDLES];  // frames held by each entry
extern MixerVoice* mix_std_voices;
extern u32 mix_std_voice_count;
extern u16 mix_std_mode;
extern s32* mix_std_accum;           // MIX_CHUNK_VALUES + MIX_ACCUM_SPARE values
extern u32 mix_std_chunk_frames;
extern u32 mix_std_tick_left;
extern ReverbLine mix_std_reverb_left[MIX_REVERB_LINES];
extern ReverbLine mix_std_reverb_right[MIX_REVERB_LINES];
extern u32 mix_std_reverb_index;
extern u32 mix_std_free_space;
// Voice stretches mixed with the 32-bit position form (a diagnostic that lets
// the tests see both forms run).
extern u64 mix_std_narrow_runs;

// The 24 engine operations behind the front end.
int mix_std_init();
void mix_std_shutdown();
int mix_std_set_voice_count();
u32 mix_std_free_sample_space(int kind);
u32 mix_std_real_sample_length(int kind, Sample* sample);
int mix_std_play_start();
void mix_std_play_stop();
s16 mix_std_sample_load(SampleLoadRequest* request, int kind);
void mix_std_sample_unload(s16 handle);
u32 mix_std_write_bytes(void* buffer, u32 count);
u32 mix_std_write_silence(void* buffer, u32 count);
void mix_std_voice_set_volume(u8 voice, u16 volume);
u16 mix_std_voice_get_volume(u8 voice);
void mix_std_voice_set_frequency(u8 voice, u32 frequency);
u32 mix_std_voice_get_frequency(u8 voice);
void mix_std_voice_set_panning(u8 voice, u32 panning);
u32 mix_std_voice_get_panning(u8 voice);
void mix_std_voice_play(u8 voice, s16 handle, u32 start, u32 length, u32 loop_start,
                        u32 loop_end, u16 flags);
void mix_std_voice_stop(u8 voice);
int mix_std_voice_stopped(u8 voice);
s32 mix_std_voice_get_position(u8 voice);
u32 mix_std_voice_real_volume(u8 voice);
void mix_std_voice_set_loop(u8 voice, u32 loop_start, u32 loop_end, u16 flags);
void mix_std_voice_set_filter(u8 voice, u8 cutoff, u8 resonance);

// Building blocks exposed so that the tests can drive them directly.

// Frames of one tick at the current rate and tempo, never 0.
u32 mix_std_tick_frames();
// Fixed-point step for a frequency at the current output rate.
s64 mix_std_step_for(u32 frequency);
// Mixes one voice over n frames into acc (n values mono, 2n stereo), exactly
// as a chunk does after the per-voice setup. force_wide selects the 64-bit
// routine forms even where the 32-bit ones would apply.
void mix_std_run_voice(MixerVoice* voice, s32* acc, u32 n, bool force_wide);
// Applies the reverb to n frames of accumulators (held to a setting of 15;
// nothing without lines).
void mix_std_reverb(s32* acc, u32 n);
// Converts count accumulators to 16-bit little-endian or to unsigned 8-bit.
void mix_std_convert_16(const s32* acc, u8* out, u32 count);
void mix_std_convert_8(const s32* acc, u8* out, u32 count);

}  // namespace kestal
