// Tempos finer than a whole beat per minute. The player's tempo is
// Module.bpm with Module.bpm_fraction below it, together a fine tempo in
// units of 1/TEMPO_FINE_ONE BPM; a whole tempo has no fraction, and a fine
// tempo of a whole number of BPM gives ticks of exactly the whole tempo's
// length. Scream Tracker 2 times its ticks by a count of samples at its own
// output rate, and its tempos are carried as fine tempos.
// Internal header.
#pragma once

#include <array>

#include "kestal/types.h"

namespace kestal {

// One BPM in the fine unit.
inline constexpr u32 TEMPO_FINE_ONE = 65536;

// The slowest fine tempo the player gives the mixer (half a BPM: a tick of
// five seconds), and the fastest (PLAY_MAX_NARROW_TEMPO).
inline constexpr u32 TEMPO_FINE_MIN = TEMPO_FINE_ONE / 2;
inline constexpr u32 TEMPO_FINE_MAX = 255 * TEMPO_FINE_ONE;

// Scream Tracker 2's tick: its output runs at ST2_TICK_RATE Hz and a tick
// lasts ST2_TICK_RATE / (50 - ST2_TEMPO_FACTORS[x] * y / 16) of its samples
// for the tempo byte's speed x (high nibble) and fine part y (low nibble),
// counted in 16 bits: a count at or below 0 wraps by adding 65536.
inline constexpr s32 ST2_TICK_RATE = 23863;
inline constexpr std::array<s32, 16> ST2_TEMPO_FACTORS = {140, 50, 25, 15, 10, 7, 6, 4, 3, 3, 2, 2, 2, 2, 1, 1};

// The samples at ST2_TICK_RATE one tick lasts for speed x and fine part y
// (each 0-15; larger values use their low nibble). Never 0.
constexpr u32 st2_tick_samples(u8 x, u8 y) {
    const s32 divisor = 50 - ST2_TEMPO_FACTORS[x & 0x0Fu] * static_cast<s32>(y & 0x0Fu) / 16;
    // The factors keep the divisor away from 0; a zero divisor would count
    // as the longest tick.
    s32 samples = divisor != 0 ? ST2_TICK_RATE / divisor : 0;
    if (samples <= 0) samples += 65536;
    return static_cast<u32>(samples);
}

// The fine tempo whose ticks last as long as Scream Tracker 2's for speed x
// and fine part y: 2.5 / tick seconds, rounded to the fine unit.
constexpr u32 st2_fine_tempo(u8 x, u8 y) {
    const u64 samples = st2_tick_samples(x, y);
    const u64 fine_seconds = static_cast<u64>(ST2_TICK_RATE) * 5u * TEMPO_FINE_ONE / 2u;  // 2.5 s per beat
    return static_cast<u32>((fine_seconds + samples / 2u) / samples);
}

static_assert(st2_tick_samples(6, 0) == 477, "tempo byte 0x60: 50 ticks a second");
static_assert(st2_tick_samples(1, 13) == 2386, "tempo byte 0x1D: divisor 10");
static_assert(st2_tick_samples(0, 15) == 65536 - 294, "a negative count wraps");

}  // namespace kestal
