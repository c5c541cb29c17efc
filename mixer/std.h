// The standard mixing engine: 11-bit fixed-point resampling into 32-bit
// accumulators, optional linear interpolation with a click-removal ramp, an
// eight-line comb reverb and 8/16-bit mono/stereo output conversion.
//
// Internal header: the mixer front end, the high-quality engine, the tests
// and the benchmarks use it; drivers go through kestal/mixer.h. The engine record is
// MixStd (mixer/state.h).
#pragma once

#include "kestal/driver_ops.h"
#include "kestal/module.h"
#include "kestal/samples.h"
#include "kestal/types.h"
#include "mixer/filter.h"
#include "mixer/reverb.h"
#include "mixer/sample_store.h"
#include "mixer/state.h"

namespace kestal {

// Fraction bits of the standard engine's positions and steps.
inline constexpr int MIX_STD_FRAC_BITS = 11;
inline constexpr s64 MIX_STD_FRAC_ONE = s64{1} << MIX_STD_FRAC_BITS;
inline constexpr u32 MIX_STD_FRAC_MASK = 0x7FF;
// Frames of the click-removal ramp.
inline constexpr int MIX_RAMP_STD = 64;

// The engine record of a context.
MixStd& mix_std_state(Context& context);

// The 24 engine operations behind the front end (kestal/driver_ops.h), each
// on an engine record: mix_std_init(engine), mix_std_voice_play(engine,
// voice, ...). The settings they read are those of the record's context.
#define KESTAL_MIX_STD_DECLARE(mix, slot, Result, Neutral, Params, Args) \
    Result mix_std_##mix KESTAL_OP_PREPEND(MixStd& engine, Params);
KESTAL_MIXER_OPS(KESTAL_MIX_STD_DECLARE)
#undef KESTAL_MIX_STD_DECLARE

// Building blocks exposed so that the tests can drive them directly.

// Frames of one tick at the engine's context's rate and tempo, never 0.
u32 mix_std_tick_frames(const MixStd& engine);
// Fixed-point step for a frequency at the engine's context's output rate.
s64 mix_std_step_for(const MixStd& engine, u32 frequency);
// Mixes one voice over n frames into acc (n values mono, 2n stereo), exactly
// as a chunk does after the per-voice setup (a stereo sample's two channels
// included). force_wide selects the 64-bit routine forms even where the
// 32-bit ones would apply.
void mix_std_run_voice(MixStd& engine, MixerVoice* voice, s32* acc, u32 n, bool force_wide);
// Applies the reverb to n frames of accumulators (held to a setting of 15;
// nothing without lines).
void mix_std_reverb(MixStd& engine, s32* acc, u32 n);
// Converts count accumulators to 16-bit little-endian or to unsigned 8-bit.
void mix_std_convert_16(const s32* acc, u8* out, u32 count);
void mix_std_convert_8(const s32* acc, u8* out, u32 count);

}  // namespace kestal
