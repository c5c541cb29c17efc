// Set-up shared by the mixing engines' benchmarks: the sample every voice
// plays, loaded through an engine's own load operation.
#pragma once

#include <cmath>
#include <vector>

#include "kestal/module.h"
#include "kestal/types.h"
#include "tests/mixer/mix_support.h"

using namespace kestal;

namespace mix_bench {

inline constexpr u32 SAMPLE_FRAMES = 1u << 20;
inline constexpr u32 REQUEST_FRAMES = 4096;

inline void no_tick() {}

// 2^20 frames of a sine at about 20000, looping over frames 1000 to 5000 (a
// short loop that turns often) or not at all.
inline s16 load_sine(mix_test::SampleLoadFn load, mix_test::LoadedSample& loaded, bool looping) {
    std::vector<s16> frames(SAMPLE_FRAMES);
    for (u32 i = 0; i < SAMPLE_FRAMES; ++i)
        frames[i] = static_cast<s16>(20000.0 * std::sin(i * 0.0123));
    return mix_test::load_frames_with(load, loaded, frames, looping ? SMP_LOOP : 0,
                                      looping ? 1000 : 0, looping ? 5000 : 0);
}

}  // namespace mix_bench
