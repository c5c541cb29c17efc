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

#include "kestal/driver_ops.h"
#include "kestal/module.h"
#include "kestal/samples.h"
#include "kestal/types.h"
#include "mixer/filter.h"
#include "mixer/sample_store.h"
#include "mixer/state.h"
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

// The engine record of a context.
MixHq& mix_hq_state(Context& context);

// The 24 engine operations behind the front end (kestal/driver_ops.h), each
// on an engine record: mix_hq_init(engine), mix_hq_voice_play(engine, voice,
// ...). The settings they read are those of the record's context.
#define KESTAL_MIX_HQ_DECLARE(mix, slot, Result, Neutral, Params, Args) \
    Result mix_hq_##mix KESTAL_OP_PREPEND(MixHq& engine, Params);
KESTAL_MIXER_OPS(KESTAL_MIX_HQ_DECLARE)
#undef KESTAL_MIX_HQ_DECLARE

// Building blocks exposed so that the tests and benchmarks can drive them.

// Routine families of a voice run.
inline constexpr int MIX_HQ_MONO = 0;
inline constexpr int MIX_HQ_STEREO = 1;
inline constexpr int MIX_HQ_SURROUND = 2;

// Mixed frames of one tick at the current rate and tempo: a multiple of 4,
// never 0.
u32 mix_hq_tick_frames(const MixHq& engine);
// Fixed-point step per mixed frame for a frequency at the engine's context's
// output rate.
i64 mix_hq_step_for(const MixHq& engine, u32 frequency);
// Mixes one voice over n mixed frames into acc (n values mono, 2n stereo and
// surround) with the given routine family, exactly as a chunk does after the
// per-voice setup (step and gains already set; a stereo sample's two
// channels included). force_wide selects the 64-bit routine forms even where
// the 32-bit ones would apply.
void mix_hq_run_voice(MixHq& engine, MixerVoiceHq* voice, s32* acc, u32 n, int family,
                      bool force_wide);
// Reverb over n mixed frames of accumulators (n values mono, 2n stereo);
// nothing without lines.
void mix_hq_reverb_mono(MixHq& engine, s32* acc, u32 n);
void mix_hq_reverb_stereo(MixHq& engine, s32* acc, u32 n);
// Four mixed frames to one output frame; out_frames output frames are written.
void mix_hq_convert16_mono(const s32* acc, u8* out, u32 out_frames);
void mix_hq_convert16_stereo(const s32* acc, u8* out, u32 out_frames);
void mix_hq_convert8_mono(const s32* acc, u8* out, u32 out_frames);
void mix_hq_convert8_stereo(const s32* acc, u8* out, u32 out_frames);

}  // namespace kestal
