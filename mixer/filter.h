// The resonant low-pass filter a voice can run through: a two-pole filter
// whose cutoff and resonance are given on the 0-127 scale tracker modules use
// (cutoff 127 with resonance 0 is no filter at all). Cutoff c maps to the
// frequency 110 x 2^(0.25 + c / 24) Hz, resonance r to the damping factor
// 10^(-0.009375 r); the coefficients follow from those at the rate the voice
// is mixed at, so both engines get the same response at their own rate.
//
// Each output value is y = a x + b y1 + c y2 over the last two outputs. The
// arithmetic is double-precision floating point: a low cutoff at the
// high-quality engine's rate puts both poles very near 1, where single
// precision would already cost a fraction of a decibel; the same binary gives
// the same bytes on every run, and it costs three multiply-adds a frame.
//
// Internal header: the engines, the tests and the benchmarks use it.
#pragma once

#include "kestal/types.h"

namespace kestal {

inline constexpr u8 MIX_FILTER_OPEN_CUTOFF = 127;
inline constexpr u8 MIX_FILTER_MAX = 127;

struct VoiceFilter {
    double a;
    double b;
    double c;
    double y1;       // last output
    double y2;       // output before it
    u32 rate;        // mixing rate of the coefficients; 0 = to be computed
    u8 cutoff;       // 0-127
    u8 resonance;    // 0-127
    u8 active;       // 0: the voice bypasses the filter
};

// Sets a voice's cutoff and resonance (held to 0-127); the coefficients are
// recomputed at the next mix_filter_prepare. The history is kept, so a sweep
// glides without a click.
void mix_filter_set(VoiceFilter& f, u8 cutoff, u8 resonance);
// Clears the history (a new note starts from silence); settings stay.
void mix_filter_reset(VoiceFilter& f);
// Computes the coefficients for a mixing rate when they are stale. Outside
// the mixing loops: it calls the maths library.
void mix_filter_prepare(VoiceFilter& f, u32 rate);
// The frequency in Hz that a cutoff stands for (before it is held below half
// the rate), and the damping factor of a resonance.
double mix_filter_frequency(u8 cutoff);
double mix_filter_damping(u8 resonance);

// One filtered value. The output is held to the 16-bit range that the
// mixing routines' products are sized for; very small values of the history
// are flushed to zero so that a voice fading to silence never runs on
// denormal numbers.
inline s32 mix_filter_step(VoiceFilter& f, s32 x) {
    double y = f.a * static_cast<double>(x) + f.b * f.y1 + f.c * f.y2;
    if (y > 32767.0) y = 32767.0;
    if (y < -32768.0) y = -32768.0;
    if (y < 1e-9 && y > -1e-9) y = 0.0;
    f.y2 = f.y1;
    f.y1 = y;
    return static_cast<s32>(y);
}

}  // namespace kestal
