// The eight-line comb reverb of the software mixing engines.
//
// Each output channel has eight delay lines whose lengths are taken from the
// output rate. For every frame, each line at index (frame counter mod length)
// takes an eighth of the accumulator plus its own value scaled by the
// feedback factor / 128; the counter then advances, and the accumulator gets
// the lines at their new indexes added with alternating signs. Both engines
// use these operations on their own lines and frame counter.
//
// Internal header: the engines, the tests and the benchmarks use it.
#pragma once

#include <memory>

#include "kestal/types.h"

namespace kestal {

// Delay lines per output channel; line k is rate * MIX_REVERB_FACTORS[k] /
// MIX_REVERB_DIVISOR frames long.
inline constexpr int MIX_REVERB_LINES = 8;
inline constexpr u32 MIX_REVERB_DIVISOR = 110000;
inline constexpr u32 MIX_REVERB_FACTORS[MIX_REVERB_LINES] = {5000, 5078, 5313, 5703,
                                                            6250, 6953, 7813, 8828};

struct ReverbLine {
    u32 length = 0;                 // delay in frames, at least 1 once allocated
    std::unique_ptr<s32[]> buffer;  // length + 1 zero-filled values, or empty
};

// Sizes both channels' lines for the output rate and allocates them
// zero-filled, releasing any still held first. Returns true, or false as soon
// as an allocation fails (lines allocated so far stay held until
// mix_reverb_free).
bool mix_reverb_alloc(ReverbLine* left, ReverbLine* right, u32 rate);
// Releases both channels' lines; a line not held is skipped.
void mix_reverb_free(ReverbLine* left, ReverbLine* right);
// Whether all eight lines of a channel are held.
bool mix_reverb_ready(const ReverbLine* lines);
// Runs one channel's lines over n frames of accumulators, stride values
// apart, from frame counter index on, with a feedback factor. Sums saturate
// at the 32-bit range; where the 32-bit counter wraps to 0 every line goes on
// from its index 0. The caller advances its counter by n afterwards.
void mix_reverb_channel(s32* acc, u32 n, u32 stride, ReverbLine* lines, u32 index, s32 factor);

}  // namespace kestal
