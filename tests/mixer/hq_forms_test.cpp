// High-quality engine: the 32-bit and 64-bit routine forms give identical
// results, and the 32-bit form is used only where positions fit.

#include <vector>

#include "tests/mixer/hq_fixture.h"

using namespace kestal;

namespace mixhq_test {
namespace {

using HqForms = HqEngine;

// Runs one voice straight through mix_hq_run_voice, without the player or output conversion, and
// watches the engine's narrow_runs counter to learn which routine form did the work. The first
// test mixes two copies of the same voice, one with the form left to the engine and one with the
// wide form forced by the last argument, then compares buffers and final voice state. The second
// leaves the choice to the engine on a run whose positions grow too large and expects the counter
// to stand still.
constexpr s64 ONE = MIX_HQ_FRAC_ONE;

struct FormCase {
    const char* what;
    int family;
    u16 flags;
    u32 start_frame;
    s64 step;
    s32 ramp;
    s32 fade;
};

TEST_F(HqForms, NarrowAndWideFormsAgree) {
    // Seven frames keep every position below 2^31, where the 32-bit form
    // applies; extreme values exercise the products.
    HqSample s;
    ASSERT_GE(hq_load(s, {1000, -32768, 32767, 5, -7000, 12000, -1}, SMP_LOOP, 1, 6), 0);
    // The steps make each path turn or end well within the 700 mixed frames. The mono one-shot, at
    // just over a quarter frame per step, has passed its 7 frames after 28 steps and must leave
    // the rest at zero; the stereo ping-pong moves over 3 frames at a time inside a loop of 5.
    const FormCase cases[] = {
        {"mono one-shot", MIX_HQ_MONO, 0, 0, ONE / 4 + 12345, 0, 256},
        {"mono loop", MIX_HQ_MONO, SMP_LOOP, 0, ONE / 3, 0, 256},
        {"mono ping-pong with ramp", MIX_HQ_MONO, SMP_LOOP | SMP_BIDI, 2, ONE / 4 + 777, 200, 256},
        {"stereo ping-pong", MIX_HQ_STEREO, SMP_LOOP | SMP_BIDI, 0, 3 * ONE + 777, 0, 256},
        {"stereo reverse loop", MIX_HQ_STEREO, SMP_LOOP | SMP_REVERSE, 6, -(ONE / 5), 100, 100},
        {"stereo reverse one-shot", MIX_HQ_STEREO, SMP_REVERSE, 6, -(ONE / 7), 0, 0},
        {"surround ping-pong reversed", MIX_HQ_SURROUND, SMP_LOOP | SMP_BIDI | SMP_REVERSE, 5,
         -(ONE / 2 + 3), 256, 10},
        {"surround loop", MIX_HQ_SURROUND, SMP_LOOP, 0, ONE / 9, 0, 256},
    };
    for (const FormCase& c : cases) {
        SCOPED_TRACE(c.what);
        MixerVoiceHq v{};
        v.playing = 1;
        v.sample_handle = s.handle;
        v.sample_length = 7;
        v.loop_start = 1;
        v.loop_end = 6;
        v.sample_flags = c.flags;
        v.volume = 200;
        v.left_gain = 150;
        v.right_gain = 90;
        v.prev_left_gain = 30;
        v.prev_right_gain = 256;
        v.last_left = v.fade_left = -3000000;
        v.last_right = v.fade_right = 2500000;
        v.ramp = c.ramp;
        v.start_fade = c.fade;
        v.position = static_cast<s64>(c.start_frame) * ONE;
        v.step = c.step;
        // Copied before the first run, because a run writes position, ramp, fade and flags back
        // into the voice it is given.
        MixerVoiceHq w = v;

        const u32 n = 700;
        std::vector<s32> narrow(2 * n + 2, 0);
        std::vector<s32> wide(2 * n + 2, 0);
        const u64 before = hq_engine().narrow_runs;
        mix_hq_run_voice(hq_engine(), &v, narrow.data(), n, c.family, false);
        EXPECT_GT(hq_engine().narrow_runs, before);
        const u64 middle = hq_engine().narrow_runs;
        mix_hq_run_voice(hq_engine(), &w, wide.data(), n, c.family, true);
        EXPECT_EQ(hq_engine().narrow_runs, middle);

        EXPECT_EQ(narrow, wide);
        EXPECT_EQ(v.position, w.position);
        EXPECT_EQ(v.step, w.step);
        EXPECT_EQ(v.sample_flags, w.sample_flags);
        EXPECT_EQ(v.playing, w.playing);
        EXPECT_EQ(v.ramp, w.ramp);
        EXPECT_EQ(v.start_fade, w.start_fade);
        EXPECT_EQ(v.last_left, w.last_left);
        EXPECT_EQ(v.last_right, w.last_right);
        // Something was mixed at all.
        bool any = false;
        // Two silent buffers would also compare equal, so at least one nonzero value is required.
        for (s32 x : wide) any = any || x != 0;
        EXPECT_TRUE(any);
    }
}

TEST_F(HqForms, WideFormBeyondThe32BitRange) {
    HqSample s;
    ASSERT_GE(hq_load(s, std::vector<s16>(20, 300)), 0);
    MixerVoiceHq v{};
    v.playing = 1;
    v.sample_handle = s.handle;
    v.sample_length = 20;
    v.volume = 256;
    v.left_gain = 256;
    v.position = 7 * ONE + ONE / 2;  // the run crosses 2^31 - 1
    v.step = ONE / 4;
    std::vector<s32> acc(8, 0);
    const u64 before = hq_engine().narrow_runs;
    mix_hq_run_voice(hq_engine(), &v, acc.data(), 8, MIX_HQ_MONO, false);
    EXPECT_EQ(hq_engine().narrow_runs, before);
    // Eight steps of a quarter frame: 7.5 + 8 x 0.25 = 9.5 frames.
    EXPECT_EQ(v.position, 9 * ONE + ONE / 2);
    for (s32 x : acc) EXPECT_EQ(x, 256 * 300);
    EXPECT_EQ(v.last_left, 256 * 300);
}

}  // namespace
}  // namespace mixhq_test
