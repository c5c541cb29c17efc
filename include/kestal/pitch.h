// Period scales and frequencies: notes to periods under the three period
// modes of a module, periods to the rate in Hz handed to the voices, and the
// straight-line interpolation shared with the envelopes.
#pragma once

#include "kestal/types.h"

namespace kestal {

// Middle-C rate of a sample by its 4-bit finetune: 0..7 upward, 8..15 = -8..-1.
inline constexpr u16 FINETUNE_FREQUENCY[16] = {
    8363, 8413, 8463, 8529, 8581, 8651, 8723, 8757,
    7895, 7941, 7985, 8046, 8107, 8169, 8232, 8280,
};

inline constexpr int AMIGA_PERIOD_COUNT = 24;
inline constexpr int LOG_PERIOD_COUNT = 104;
inline constexpr int LINEAR_FREQUENCY_COUNT = 768;

// Half-notes of octave 0, x16.
extern const u16 AMIGA_PERIODS[AMIGA_PERIOD_COUNT];
// 1/8-semitone steps from one semitone below octave 0, x32.
extern const u16 LOG_PERIODS[LOG_PERIOD_COUNT];
// floor(535232 x 2^(-i/768)).
extern const u32 LINEAR_FREQUENCIES[LINEAR_FREQUENCY_COUNT];

// n is a half-note number (note x 2). tuning is the channel's tuning: a
// finetune + 128 with MOD_FT_PERIODS, else the sample's base rate in Hz.
u16 pitch_period(u16 flags, u16 n, u32 tuning);
u32 pitch_amiga_period(u16 n, u32 tuning);
s16 pitch_log_period(u16 n, u32 tuning);
u16 pitch_linear_period(u16 n, u32 tuning);
u32 pitch_frequency(u16 flags, u32 period);
s16 pitch_interpolate(s16 p, s16 p1, s16 p2, s16 y1, s16 y2);

}  // namespace kestal
