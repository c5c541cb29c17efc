// Loop periods in both engines: a forward loop of L frames repeats every L
// frames and a ping-pong loop every 2L - 1 (its last frame twice, its first
// once), so voices looped in step stay in step for as long as they play;
// the high-quality engine's note-start fade runs on across a loop wrap.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/mixer/hq_fixture.h"
#include "tests/mixer/std_fixture.h"

using namespace kestal;

namespace {

using mixhq_test::HqEngine;
using mixhq_test::HqSample;
using mixstd_test::StdEngine;

// One period of a wave with no symmetry that could hide an offset.
std::vector<s16> wave(u32 frames, double sign = 1.0) {
    std::vector<s16> w(frames);
    for (u32 i = 0; i < frames; ++i)
        w[i] = static_cast<s16>(std::lround(sign * (9000.0 * std::sin(6.283185 * i / frames) +
                                                    3000.0 * std::cos(4 * 6.283185 * i / frames))));
    return w;
}

// The wave twice, negated: a forward loop of 2L that a loop of L matches.
std::vector<s16> negated_twice(const std::vector<s16>& w) {
    std::vector<s16> out;
    for (int k = 0; k < 2; ++k)
        for (s16 v : w) out.push_back(static_cast<s16>(-v));
    return out;
}

// A ping-pong loop over w played out forwards, negated: w[0..L-1], then
// w[L-1] again and back down to w[1], 2L - 1 frames.
std::vector<s16> negated_ping_pong(const std::vector<s16>& w) {
    std::vector<s16> out;
    for (s16 v : w) out.push_back(static_cast<s16>(-v));
    for (std::size_t i = w.size(); i-- > 1;) out.push_back(static_cast<s16>(-w[i]));
    return out;
}

constexpr u16 kStdMono = MODE_16BIT | MODE_SOFT_MUSIC;

int peak(const std::vector<s16>& v) {
    int p = 0;
    for (s16 x : v) p = std::max(p, std::abs(static_cast<int>(x)));
    return p;
}

class StdLoops : public StdEngine {};

// 30 s of two voices that cancel only while their loops keep exact step.
TEST_F(StdLoops, ForwardLoopOfLFramesMatchesOneOf2LAtAnyStep) {
    start(kStdMono, 2);
    mix_test::LoadedSample a, b;
    const std::vector<s16> w = wave(64);
    ASSERT_GE(mixstd_test::load_frames(a, w, SMP_LOOP, 0, 64), 0);
    ASSERT_GE(mixstd_test::load_frames(b, negated_twice(w), SMP_LOOP, 0, 128), 0);
    play(0, a, 30011);  // a step that is no whole fraction of a frame
    play(1, b, 30011);
    for (int second = 0; second < 30; ++second)
        ASSERT_EQ(peak(render16(44100)), 0) << "drifted apart after " << second << " s";
}

TEST_F(StdLoops, PingPongLoopRepeatsEvery2LMinusOneFrames) {
    for (const u16 mode : {kStdMono, static_cast<u16>(kStdMono | MODE_INTERPOLATE)}) {
        start(mode, 2);
        mix_test::LoadedSample a, b;
        const std::vector<s16> w = wave(64);
        ASSERT_GE(mixstd_test::load_frames(a, w, SMP_LOOP | SMP_BIDI, 0, 64), 0);
        ASSERT_GE(mixstd_test::load_frames(b, negated_ping_pong(w), SMP_LOOP, 0, 127), 0);
        play(0, a, 44100);  // one frame per output frame
        play(1, b, 44100);
        for (int second = 0; second < 30; ++second)
            ASSERT_EQ(peak(render16(44100)), 0) << "mode " << mode << " after " << second << " s";
        TearDown();
    }
}

// A ping-pong loop whose turn at the end reflects about the end itself,
// played out forwards and negated: w[0..L-1], then the tail frame behind the
// loop (w[L-1] again), then w[L-1] down to w[0]; from there the cycle of 2L
// frames repeats from w[1] (a forward loop from frame 1 to 2L + 1).
std::vector<s16> negated_reflect_end(const std::vector<s16>& w) {
    std::vector<s16> out;
    for (s16 v : w) out.push_back(static_cast<s16>(-v));
    out.push_back(static_cast<s16>(-w.back()));
    for (std::size_t i = w.size(); i-- > 0;) out.push_back(static_cast<s16>(-w[i]));
    return out;
}

TEST_F(StdLoops, PingPongReflectingAboutTheEndRepeatsEvery2LFrames) {
    for (const u16 mode : {kStdMono, static_cast<u16>(kStdMono | MODE_INTERPOLATE)}) {
        start(mode, 2);
        mix_test::LoadedSample a, b;
        const std::vector<s16> w = wave(64);
        // The loop ends before the sample does; what follows it is never heard.
        std::vector<s16> longer = w;
        longer.insert(longer.end(), 16, 12345);
        ASSERT_GE(mixstd_test::load_frames(a, longer, SMP_LOOP | SMP_BIDI | SMP_BIDI_REFLECT_END, 0, 64), 0);
        ASSERT_GE(mixstd_test::load_frames(b, negated_reflect_end(w), SMP_LOOP, 1, 129), 0);
        play(0, a, 44100);
        play(1, b, 44100);
        for (int second = 0; second < 30; ++second)
            ASSERT_EQ(peak(render16(44100)), 0) << "mode " << mode << " after " << second << " s";
        TearDown();
    }
}

// The position after n frames is the start's advanced by n steps and folded
// by whole loop lengths, with nothing lost at the wrap.
TEST_F(StdLoops, WrapKeepsEveryFractionOfTheStep) {
    start(kStdMono, 1);
    mix_test::LoadedSample a;
    ASSERT_GE(mixstd_test::load_frames(a, wave(100), SMP_LOOP, 30, 70), 0);
    play(0, a, 30011);
    const s64 step = mix_std_step_for(std_engine(), 30011);
    render16(100000);
    const s64 ls = 30 * MIX_STD_FRAC_ONE;
    const s64 len = 40 * MIX_STD_FRAC_ONE;
    const s64 travelled = 100000 * step;
    const s64 expected = ls + (travelled - ls) % len;
    EXPECT_EQ(std_engine().voices[0].position, expected);
}

class HqLoops : public HqEngine {};

TEST_F(HqLoops, ForwardAndPingPongLoopsKeepStep) {
    struct Case {
        u16 flags;
        u32 loop_b;
        std::vector<s16> (*partner)(const std::vector<s16>&);
        u32 frequency;  // of both voices
    };
    const Case cases[] = {
        {SMP_LOOP, 128, negated_twice, 30011},
        // One frame per mixed frame: the interpolation reads whole frames.
        {SMP_LOOP | SMP_BIDI, 127, negated_ping_pong, 4 * 44100},
    };
    for (const Case& c : cases) {
        start(mixhq_test::HQ_MONO16, 44100, 2);
        HqSample a, b;
        const std::vector<s16> w = wave(64);
        ASSERT_GE(mixhq_test::hq_load(a, w, c.flags, 0, 64), 0);
        ASSERT_GE(mixhq_test::hq_load(b, c.partner(w), SMP_LOOP, 0, c.loop_b), 0);
        for (u8 v = 0; v < 2; ++v) {
            mix_hq_voice_set_volume(hq_engine(), v, 256);
            mix_hq_voice_set_frequency(hq_engine(), v, c.frequency);
        }
        mixhq_test::hq_play(0, a);
        mixhq_test::hq_play(1, b);
        // The two interpolations differ only by rounding while in step.
        for (int second = 0; second < 30; ++second)
            ASSERT_LE(peak(render(44100)), 1) << "flags " << c.flags << " after " << second << " s";
    }
}

// A note on a short looped sample glides from the previous level over the
// whole fade, as on a long sample, instead of jumping at the first wrap.
TEST_F(HqLoops, NoteStartFadeRunsOnAcrossTheLoopWrap) {
    HqSample before, looped, long_one;
    ASSERT_GE(mixhq_test::hq_load(before, std::vector<s16>(4000, -8000), SMP_LOOP, 0, 4000), 0);
    ASSERT_GE(mixhq_test::hq_load(looped, std::vector<s16>(8, 8000), SMP_LOOP, 0, 8), 0);
    ASSERT_GE(mixhq_test::hq_load(long_one, std::vector<s16>(4000, 8000), SMP_LOOP, 0, 4000), 0);
    std::vector<std::vector<s16>> fades;
    for (const HqSample* s : {&looped, &long_one}) {
        play_at_rate(before);
        render(300);
        mixhq_test::hq_play(0, *s);
        fades.push_back(render(80));
    }
    EXPECT_EQ(fades[0], fades[1]);
    EXPECT_LT(fades[0][10], fades[0][60]);  // still gliding up well after 8 frames
}

}  // namespace
