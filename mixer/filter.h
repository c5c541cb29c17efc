// The resonant low-pass filter a voice can run through: a two-pole filter
// whose cutoff and resonance are given on the 0-127 scale tracker modules use
// (cutoff 127 with resonance 0 is no filter at all). Cutoff c maps to the
// frequency 110 x 2^(0.25 + c / 24) Hz, resonance r to the damping factor
// 10^(-0.009375 r); the coefficients follow from those at the rate the voice
// is mixed at, so both engines get the same response at their own rate.
//
// The designed recursion is y = a x + b y1 + c y2 over the last two outputs,
// with b = 1 - a - c. It runs in single precision in a form that stays
// accurate where both poles sit near 1 (a low cutoff at the high-quality
// engine's rate): the state is the last output y1 and the last change
// v = y1 - y2, and every frame
//
//     v <- (v - r v) + a (x - y1),   y = y1 + v,   with r = 1 + c = (1 + d) a,
//
// which is the same recursion rewritten. The small coefficients a and r are
// held with full relative precision (a direct form in single precision would
// hold b near 2 and c near -1, whose rounding moves the poles by more than
// the distance to 1), and the rounding of the state is not fed back through
// the poles' gain: v keeps its own precision, and the rounding of y1 acts
// as a small error of the input that the filter settles. The output y is
// held to the 16-bit range and flushed to zero near zero before it becomes
// the new y1, and v takes the change the holding made, so the history
// matches what was output; near zero both are flushed together, so neither
// ever holds a denormal number.
//
// The vector form (mixer/vector.h) runs the same operations in the same
// order lane by lane, so both give the same bits; the build must not fuse a
// multiply and an add (the library compiles with -ffp-contract=off).
//
// Internal header: the engines, the tests and the benchmarks use it.
#pragma once

#include "kestal/types.h"

namespace kestal {

inline constexpr u8 MIX_FILTER_OPEN_CUTOFF = 127;
inline constexpr u8 MIX_FILTER_MAX = 127;
// Outputs of a smaller size than this become zero.
inline constexpr float MIX_FILTER_FLUSH = 1e-9f;

struct VoiceFilter {
    float a;         // input gain
    float r;         // damping of the change: 1 + c of the designed recursion
    float y1;        // last output
    float v;         // last output minus the one before it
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

// The output of one frame from the history: held to the 16-bit range that
// the mixing routines' products are sized for, and flushed near zero.
inline float mix_filter_hold(float y) {
    y = y > 32767.0f ? 32767.0f : y;
    y = y < -32768.0f ? -32768.0f : y;
    const float size = y < 0.0f ? -y : y;
    return size < MIX_FILTER_FLUSH ? 0.0f : y;
}

// Whether mix_filter_hold may change a sum: a size above 32767 or below the
// flush (a few sums more than it changes, which it then leaves as they are).
inline bool mix_filter_needs_hold(float sum) {
    const float size = sum < 0.0f ? -sum : sum;
    return size > 32767.0f || size < MIX_FILTER_FLUSH;
}

// One filtered value (x in the 16-bit range).
inline s32 mix_filter_step(VoiceFilter& f, s32 x) {
    const float t = f.a * (static_cast<float>(x) - f.y1);
    const float v = (f.v - f.r * f.v) + t;
    const float sum = f.y1 + v;
    if (mix_filter_needs_hold(sum)) {
        const float y = mix_filter_hold(sum);
        f.v = v + (y - sum);
        f.y1 = y;
    } else {
        f.v = v;
        f.y1 = sum;
    }
    return static_cast<s32>(f.y1);
}

}  // namespace kestal
