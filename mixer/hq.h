// The high-quality mixing engine: voices are resampled at four times the
// output rate with 28-bit position fractions and always interpolated, every
// new note fades in from the voice's previous output, volume and panning
// changes glide over 256 mixed frames, and each output frame is the average
// of four mixed frames. Sample table, voice operations, tick loop and reverb
// follow the standard engine; only precision and smoothing differ.
//
// Internal header: the mixer front end, the tests and the benchmarks use it;
// drivers go through kestal/mixer.h.
#pragma once

#include "kestal/mixer.h"
#include "kestal/module.h"
#include "kestal/samples.h"
#include "kestal/types.h"
#include "mixer/filter.h"
#include "mixer/sample_store.h"
#include "mixer/std.h"

namespace kestal {

// Fraction bits of positions and steps.
inline constexpr int MIX_HQ_FRAC_BITS = 28;
inline constexpr s64 MIX_HQ_FRAC_ONE = s64{1} << MIX_HQ_FRAC_BITS;
inline constexpr u32 MIX_HQ_FRAC_MASK = (1u << MIX_HQ_FRAC_BITS) - 1u;
// Mixed frames per output frame.
inline constexpr int MIX_HQ_OVERSAMPLE = 4;
// Mixed frames of the note-start fade and of the volume/panning ramp.
inline constexpr int MIX_RAMP_HQ = 256;

struct MixerVoiceHq {
    u8 start_pending;  // the next chunk starts the voice
    u8 playing;
    u16 sample_flags;  // SMP_LOOP, SMP_BIDI, SMP_REVERSE (toggled by ping-pong)
    i16 sample_handle;
    u32 start_frame;
    u32 sample_length;
    u32 loop_start;
    u32 loop_end;      // frame after the loop's last frame
    u32 frequency;     // Hz
    i32 volume;        // 0-256
    i32 panning;       // 0-255, or PAN_SURROUND
    i32 start_fade;    // mixed frames left of the note-start fade
    i32 ramp;          // mixed frames left of the volume/panning ramp
    i32 last_left;     // last left (mono) contribution: gain x interpolated value
    i32 last_right;    // last right contribution
    i32 fade_left;     // last contributions before the note started: the
    i32 fade_right;    // note-start fade glides from these, across loop wraps
    i32 left_gain;
    i32 right_gain;
    i32 prev_left_gain;
    i32 prev_right_gain;
    i64 position;      // 28 fraction bits
    i64 step;          // per mixed frame, negative when playing backwards
    VoiceFilter filter;  // resonant low-pass at the mixing rate; bypassed until set
};

// Engine state.
extern s16** mix_hq_sample_data;     // MIX_SAMPLE_HANDLES entries, or empty
extern u32 mix_hq_sample_frames[MIX_SAMPLE_HANDLES];  // frames held by each entry
extern MixerVoiceHq* mix_hq_voices;
extern u32 mix_hq_voice_count;
extern u16 mix_hq_mode;
extern s32* mix_hq_accum;            // MIX_CHUNK_VALUES + MIX_ACCUM_SPARE values
extern u32 mix_hq_chunk_frames;      // mixed frames per chunk
extern u32 mix_hq_tick_left;         // mixed frames left in the current tick
extern ReverbLine mix_hq_reverb_left[MIX_REVERB_LINES];
extern ReverbLine mix_hq_reverb_right[MIX_REVERB_LINES];
extern u32 mix_hq_reverb_index;
extern u32 mix_hq_free_space;
// Number of voice runs mixed with the 32-bit position form (a diagnostic the
// tests use to make sure both forms are exercised).
extern u64 mix_hq_narrow_runs;

// The 24 engine operations behind the front end.
int mix_hq_init();
void mix_hq_shutdown();
int mix_hq_set_voice_count();
u32 mix_hq_free_sample_space(int kind);
u32 mix_hq_real_sample_length(int kind, Sample* sample);
int mix_hq_play_start();
void mix_hq_play_stop();
s16 mix_hq_sample_load(SampleLoadRequest* request, int kind);
void mix_hq_sample_unload(s16 handle);
u32 mix_hq_write_bytes(void* buffer, u32 count);
u32 mix_hq_write_silence(void* buffer, u32 count);
void mix_hq_voice_set_volume(u8 voice, u16 volume);
u16 mix_hq_voice_get_volume(u8 voice);
void mix_hq_voice_set_frequency(u8 voice, u32 frequency);
u32 mix_hq_voice_get_frequency(u8 voice);
void mix_hq_voice_set_panning(u8 voice, u32 panning);
u32 mix_hq_voice_get_panning(u8 voice);
void mix_hq_voice_play(u8 voice, s16 handle, u32 start, u32 length, u32 loop_start,
                       u32 loop_end, u16 flags);
void mix_hq_voice_stop(u8 voice);
int mix_hq_voice_stopped(u8 voice);
s32 mix_hq_voice_get_position(u8 voice);
u32 mix_hq_voice_real_volume(u8 voice);
void mix_hq_voice_set_loop(u8 voice, u32 loop_start, u32 loop_end, u16 flags);
void mix_hq_voice_set_filter(u8 voice, u8 cutoff, u8 resonance);

// Building blocks exposed so that the tests and benchmarks can drive them.

// Routine families of a voice run.
inline constexpr int MIX_HQ_MONO = 0;
inline constexpr int MIX_HQ_STEREO = 1;
inline constexpr int MIX_HQ_SURROUND = 2;

// Mixed frames of one tick at the current rate and tempo: a multiple of 4,
// never 0.
u32 mix_hq_tick_frames();
// Fixed-point step per mixed frame for a frequency at the current output rate.
i64 mix_hq_step_for(u32 frequency);
// Mixes one voice over n mixed frames into acc (n values mono, 2n stereo and
// surround) with the given routine family, exactly as a chunk does after the
// per-voice setup (step and gains already set). force_wide selects the 64-bit
// routine forms even where the 32-bit ones would apply.
void mix_hq_run_voice(MixerVoiceHq* voice, s32* acc, u32 n, int family, bool force_wide);
// Reverb over n mixed frames of accumulators (n values mono, 2n stereo);
// nothing without lines.
void mix_hq_reverb_mono(s32* acc, u32 n);
void mix_hq_reverb_stereo(s32* acc, u32 n);
// Four mixed frames to one output frame; out_frames output frames are written.
void mix_hq_convert16_mono(const s32* acc, u8* out, u32 out_frames);
void mix_hq_convert16_stereo(const s32* acc, u8* out, u32 out_frames);
void mix_hq_convert8_mono(const s32* acc, u8* out, u32 out_frames);
void mix_hq_convert8_stereo(const s32* acc, u8* out, u32 out_frames);

}  // namespace kestal
