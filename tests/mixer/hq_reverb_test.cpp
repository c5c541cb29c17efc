// High-quality engine: the eight-line reverb over mixed frames, its
// saturation, the setting's clamp and its line sizing at tiny rates.

#include <limits>
#include <vector>

#include "tests/mixer/hq_fixture.h"

using namespace kestal;

namespace mixhq_test {
namespace {

using HqReverb = HqEngine;

constexpr s32 S32_MAX = std::numeric_limits<s32>::max();
constexpr s32 S32_MIN = std::numeric_limits<s32>::min();

// Line lengths at 44100 Hz: 2004, 2035, 2130, ... frames.
TEST_F(HqReverb, ImpulseEchoesAfterEachLineAndFeedsBack) {
    EXPECT_EQ(hq_engine().reverb_left[0].length, 2004u);
    EXPECT_EQ(hq_engine().reverb_left[1].length, 2035u);
    out_reverb = 1;  // mono feedback factor 62
    std::vector<s32> acc(4100, 0);
    acc[0] = 8000;
    mix_hq_reverb_mono(hq_engine(), acc.data(), static_cast<u32>(acc.size()));
    EXPECT_EQ(acc[0], 8000);
    for (u32 j = 1; j < 2003; ++j) ASSERT_EQ(acc[j], 0) << j;
    EXPECT_EQ(acc[2003], 1000);   // line 1: 8000 >> 3
    EXPECT_EQ(acc[2034], -1000);  // line 2, subtracted
    EXPECT_EQ(acc[4007], 484);    // line 1 again: (62 x 1000) >> 7
    EXPECT_EQ(hq_engine().reverb_index, 4100u);
}

TEST_F(HqReverb, StereoKeepsTheChannelsApart) {
    start(HQ_STEREO16);
    out_reverb = 1;  // stereo feedback factor 94
    std::vector<s32> acc(2 * 4100, 0);
    acc[0] = 8000;
    mix_hq_reverb_stereo(hq_engine(), acc.data(), 4100);
    EXPECT_EQ(acc[2 * 2003], 1000);
    EXPECT_EQ(acc[2 * 4007], 734);  // (94 x 1000) >> 7
    for (u32 j = 0; j < 4100; ++j) ASSERT_EQ(acc[2 * j + 1], 0) << j;
    EXPECT_EQ(hq_engine().reverb_index, 4100u);
}

TEST_F(HqReverb, SplitRunsMatchOneRun) {
    out_reverb = 7;
    std::vector<s32> input(9000);
    u32 seed = 12345;
    for (s32& x : input) {
        seed = seed * 1103515245u + 12345u;
        x = static_cast<s32>((seed >> 8) & 0xFFFFF) - 0x80000;
    }
    std::vector<s32> whole = input;
    mix_hq_reverb_mono(hq_engine(), whole.data(), 9000);
    mix_hq_play_stop(hq_engine());
    ASSERT_EQ(mix_hq_play_start(hq_engine()), 0);
    std::vector<s32> split = input;
    mix_hq_reverb_mono(hq_engine(), split.data(), 1234);
    mix_hq_reverb_mono(hq_engine(), split.data() + 1234, 2003);
    mix_hq_reverb_mono(hq_engine(), split.data() + 3237, 9000 - 3237);
    EXPECT_EQ(whole, split);
}

TEST_F(HqReverb, LineIndexesRestartWhenTheFrameCounterWraps) {
    // The line index is the 32-bit frame counter modulo the line length, so
    // when the counter wraps to 0 every line goes on from its index 0. An
    // impulse written 10 frames before the wrap at index p_k of line k comes
    // back at frame p_k + 9 of the run (and once a line length later), not
    // after one line length.
    constexpr u32 START = 0xFFFFFFF6u;  // 2^32 - 10
    for (bool stereo : {false, true}) {
        SCOPED_TRACE(stereo ? "stereo" : "mono");
        start(stereo ? HQ_STEREO16 : HQ_MONO16);
        out_reverb = 1;
        hq_engine().reverb_index = START;
        const u32 stride = stereo ? 2 : 1;
        std::vector<s32> acc(2500 * stride, 0);
        acc[0] = 8000;
        if (stereo) {
            mix_hq_reverb_stereo(hq_engine(), acc.data(), 2500);
        } else {
            mix_hq_reverb_mono(hq_engine(), acc.data(), 2500);
        }
        std::vector<s32> expect(2500, 0);
        expect[0] = 8000;
        for (int k = 0; k < MIX_REVERB_LINES; ++k) {
            // Each pass through the line scales the echo by the feedback
            // factor: 62 / 128 mono, 94 / 128 stereo.
            const s32 factor = stereo ? 94 : 62;
            const u32 length = hq_engine().reverb_left[k].length;
            s32 echo = 1000;
            for (u32 j = START % length + 9; j < 2500; j += length, echo = (factor * echo) >> 7) {
                expect[j] += (k & 1) ? -echo : echo;
            }
        }
        for (u32 j = 0; j < 2500; ++j) {
            ASSERT_EQ(acc[j * stride], expect[j]) << j;
            if (stereo) {
                ASSERT_EQ(acc[j * stride + 1], 0) << j;
            }
        }
        EXPECT_EQ(hq_engine().reverb_index, 2490u);
    }
}

TEST_F(HqReverb, FrameBeforeTheCounterWrapsReadsTheLinesAtIndexZero) {
    // The lines are read at the counter's new value; when that is 0 after
    // the wrap, every line is read at index 0, not one past its write index.
    for (bool stereo : {false, true}) {
        SCOPED_TRACE(stereo ? "stereo" : "mono");
        start(stereo ? HQ_STEREO16 : HQ_MONO16);
        out_reverb = 1;
        hq_engine().reverb_index = 0xFFFFFFFFu;
        ASSERT_NE(hq_engine().reverb_index % hq_engine().reverb_left[0].length, 0u);
        ASSERT_NE(hq_engine().reverb_index % hq_engine().reverb_left[1].length, 0u);
        hq_engine().reverb_left[0].buffer[0] = 800;
        hq_engine().reverb_left[1].buffer[0] = 300;
        hq_engine().reverb_right[0].buffer[0] = -640;
        std::vector<s32> acc(2, 0);
        if (stereo) {
            mix_hq_reverb_stereo(hq_engine(), acc.data(), 1);
            EXPECT_EQ(acc[1], -640);
        } else {
            mix_hq_reverb_mono(hq_engine(), acc.data(), 1);
        }
        EXPECT_EQ(acc[0], 800 - 300);
        EXPECT_EQ(hq_engine().reverb_index, 0u);
    }
}

TEST_F(HqReverb, SaturatesInsteadOfWrapping) {
    out_reverb = 15;
    for (s32 level : {S32_MAX, S32_MIN}) {
        SCOPED_TRACE(level);
        mix_hq_play_stop(hq_engine());
        ASSERT_EQ(mix_hq_play_start(hq_engine()), 0);
        std::vector<s32> acc(20000, level);
        mix_hq_reverb_mono(hq_engine(), acc.data(), 20000);
        EXPECT_EQ(acc[2003], level);  // level + level / 8 is held at the limit
        for (u32 j = 0; j < 2003; ++j) ASSERT_EQ(acc[j], level) << j;
    }
}

TEST_F(HqReverb, SettingIsClampedAtTheFirstChunk) {
    HqSample s;
    ASSERT_GE(hq_load(s, std::vector<s16>(64, 1000), SMP_LOOP, 0, 64), 0);
    play_at_rate(s);
    out_reverb = 20;
    render(1);
    EXPECT_EQ(out_reverb, 15);
    EXPECT_EQ(hq_engine().reverb_index, 4u);  // the reverb runs over mixed frames
}

TEST_F(HqReverb, TinyRateGivesOneValueLines) {
    start(HQ_STEREO16, 10);
    for (int k = 0; k < MIX_REVERB_LINES; ++k) {
        EXPECT_EQ(hq_engine().reverb_left[k].length, 1u);
        EXPECT_EQ(hq_engine().reverb_right[k].length, 1u);
    }
    HqSample s;
    ASSERT_GE(hq_load(s, std::vector<s16>(64, 1000), SMP_LOOP, 0, 64), 0);
    play_at_rate(s);
    out_reverb = 15;
    render(200);
    EXPECT_EQ(hq_engine().reverb_index, 800u);
}

TEST_F(HqReverb, NoLinesNoReverb) {
    HqSample s;
    ASSERT_GE(hq_load(s, std::vector<s16>(2000, 8000), SMP_LOOP, 0, 2000), 0);
    play_at_rate(s);
    mix_hq_play_stop(hq_engine());  // lines released, mixing goes on without them
    out_reverb = 5;
    EXPECT_EQ(render(100)[99], 4000);
    EXPECT_EQ(hq_engine().reverb_index, 0u);
}

}  // namespace
}  // namespace mixhq_test
