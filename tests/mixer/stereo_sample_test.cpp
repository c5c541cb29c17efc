// Stereo samples in both engines: the two channels are kept apart at load and
// each plays through the voice to its own side, so that a stereo sample
// (A, B) gives on the left what a mono sample A gives there and on the right
// what a mono sample B gives there, with the same voice settings: one-shot,
// forward and ping-pong loops, a loop replaced while playing (a sustain
// loop's release), with and without the filter. In one output channel both
// sample channels play at half the gains.

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "mixer/hq.h"
#include "mixer/sample_store.h"
#include "mixer/std.h"
#include "tests/mixer/hq_fixture.h"
#include "tests/mixer/std_fixture.h"

using namespace kestal;

namespace {

using mix_test::LoadedSample;

constexpr u32 kFrames = 1000;

// Two different signals: a stepped square wave and a noisy saw.
std::vector<s16> channel_a() {
    std::vector<s16> v(kFrames);
    for (u32 k = 0; k < kFrames; ++k) v[k] = static_cast<s16>(((k / 37) & 1) ? 12000 : -9000);
    return v;
}

std::vector<s16> channel_b() {
    std::vector<s16> v(kFrames);
    u32 seed = 5;
    for (u32 k = 0; k < kFrames; ++k) {
        seed = seed * 1103515245u + 12345u;
        v[k] = static_cast<s16>(static_cast<s32>(k % 91) * 300 - 13000 +
                                static_cast<s32>((seed >> 16) & 0x3FF));
    }
    return v;
}

std::vector<u8> le16(const std::vector<s16>& values) {
    std::vector<u8> bytes;
    for (const s16 x : values) {
        const auto bits = static_cast<u16>(x);
        bytes.push_back(static_cast<u8>(bits & 0xFF));
        bytes.push_back(static_cast<u8>(bits >> 8));
    }
    return bytes;
}

// Loads (left, right) as one stereo sample stored channel after channel, or
// one channel as a mono sample.
s16 load(mix_test::SampleLoadFn fn, LoadedSample& out, const std::vector<s16>& left,
         const std::vector<s16>* right, u16 play_flags, u32 loop_start, u32 loop_end) {
    std::vector<u8> bytes = le16(left);
    u16 format = SMP_16BIT | SMP_SIGNED;
    if (right != nullptr) {
        const std::vector<u8> more = le16(*right);
        bytes.insert(bytes.end(), more.begin(), more.end());
        format |= SMP_STEREO;
    }
    return mix_test::load_stored_with(fn, out, bytes, format, kFrames, play_flags, loop_start,
                                      loop_end);
}

struct Case {
    const char* name;
    u16 flags;
    u32 loop_start;
    u32 loop_end;
    bool filter;
    bool release;  // the loop is replaced by a forward loop half-way
};

const Case kCases[] = {
    {"one-shot", 0, 0, 0, false, false},
    {"forward loop, filtered", SMP_LOOP, 200, 900, true, false},
    {"ping-pong loop", SMP_LOOP | SMP_BIDI, 300, 700, false, false},
    {"ping-pong loop, filtered", SMP_LOOP | SMP_BIDI, 300, 700, true, false},
    {"sustain ping-pong released, filtered", SMP_LOOP | SMP_BIDI, 100, 400, true, true},
};

constexpr u32 kOutFrames = 1800;  // in two requests, the loop replaced between them

// What the test compares: the left and right output values.
struct Sides {
    std::vector<s16> left;
    std::vector<s16> right;
};

Sides split(const std::vector<s16>& stereo) {
    Sides s;
    for (std::size_t k = 0; k + 1 < stereo.size(); k += 2) {
        s.left.push_back(stereo[k]);
        s.right.push_back(stereo[k + 1]);
    }
    return s;
}

bool silent(const std::vector<s16>& v) {
    for (const s16 x : v)
        if (x != 0) return false;
    return true;
}

class StdStereoSample : public mixstd_test::StdEngine {
protected:
    // Renders one voice playing (left, right), or left alone as mono.
    std::vector<s16> run(u16 mode, const Case& c, const std::vector<s16>& left,
                         const std::vector<s16>* right, u32 panning) {
        start(mode, 2);
        LoadedSample s;
        EXPECT_GE(load(mix_test::std_load, s, left, right, c.flags, c.loop_start, c.loop_end), 0);
        EXPECT_EQ(mix_store_find_right(std_engine().samples, s.handle) != nullptr, right != nullptr);
        play(0, s, 17000, panning);
        if (c.filter) mix_std_voice_set_filter(std_engine(), 0, 50, 60);
        std::vector<s16> out = render16(kOutFrames / 2);
        if (c.release) mix_std_voice_set_loop(std_engine(), 0, 100, 900, SMP_LOOP);
        const std::vector<s16> more = render16(kOutFrames / 2);
        out.insert(out.end(), more.begin(), more.end());
        TearDown();
        return out;
    }
};

TEST_F(StdStereoSample, EachChannelPlaysToItsSideAsAMonoSampleWould) {
    const std::vector<s16> a = channel_a();
    const std::vector<s16> b = channel_b();
    for (const u16 interp : {u16{0}, MODE_INTERPOLATE}) {
        const u16 mode = static_cast<u16>(MODE_16BIT | MODE_STEREO | interp);
        for (const Case& c : kCases) {
            for (const u32 pan : {128u, 40u}) {
                SCOPED_TRACE(testing::Message() << c.name << ", interpolation " << (interp != 0)
                                                << ", panning " << pan);
                const Sides both = split(run(mode, c, a, &b, pan));
                const Sides only_a = split(run(mode, c, a, nullptr, pan));
                const Sides only_b = split(run(mode, c, b, nullptr, pan));
                EXPECT_EQ(both.left, only_a.left);
                EXPECT_EQ(both.right, only_b.right);
                EXPECT_NE(both.left, both.right);
                EXPECT_FALSE(silent(both.left));
                EXPECT_FALSE(silent(both.right));
            }
        }
    }
}

TEST_F(StdStereoSample, OneOutputChannelPlaysBothAtHalfTheGains) {
    // Both channels alike: the same values as the mono sample, since the two
    // halves of the gain add up to the whole.
    const std::vector<s16> a = channel_a();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::vector<s16> both = run(MODE_16BIT, c, a, &a, 128);
        const std::vector<s16> mono = run(MODE_16BIT, c, a, nullptr, 128);
        EXPECT_EQ(both, mono);
        EXPECT_FALSE(silent(both));
    }
}

class HqStereoSample : public mixhq_test::HqEngine {
protected:
    std::vector<s16> run(u16 mode, const Case& c, const std::vector<s16>& left,
                         const std::vector<s16>* right, u32 panning) {
        start(mode, 44100, 2);
        LoadedSample s;
        EXPECT_GE(load(mix_test::hq_load, s, left, right, c.flags, c.loop_start, c.loop_end), 0);
        EXPECT_EQ(mix_store_find_right(hq_engine().samples, s.handle) != nullptr, right != nullptr);
        mix_hq_voice_set_frequency(hq_engine(), 0, 17000);
        mix_hq_voice_set_volume(hq_engine(), 0, 256);
        mix_hq_voice_set_panning(hq_engine(), 0, panning);
        mixhq_test::hq_play(0, s);
        if (c.filter) mix_hq_voice_set_filter(hq_engine(), 0, 50, 60);
        std::vector<s16> out = render(kOutFrames / 2);
        if (c.release) mix_hq_voice_set_loop(hq_engine(), 0, 100, 900, SMP_LOOP);
        const std::vector<s16> more = render(kOutFrames / 2);
        out.insert(out.end(), more.begin(), more.end());
        mix_hq_sample_unload(hq_engine(), s.handle);
        return out;
    }
};

TEST_F(HqStereoSample, EachChannelPlaysToItsSideAsAMonoSampleWould) {
    const std::vector<s16> a = channel_a();
    const std::vector<s16> b = channel_b();
    for (const Case& c : kCases) {
        for (const u32 pan : {128u, 40u}) {
            SCOPED_TRACE(testing::Message() << c.name << ", panning " << pan);
            const Sides both = split(run(mixhq_test::HQ_STEREO16, c, a, &b, pan));
            const Sides only_a = split(run(mixhq_test::HQ_STEREO16, c, a, nullptr, pan));
            const Sides only_b = split(run(mixhq_test::HQ_STEREO16, c, b, nullptr, pan));
            EXPECT_EQ(both.left, only_a.left);
            EXPECT_EQ(both.right, only_b.right);
            EXPECT_NE(both.left, both.right);
            EXPECT_FALSE(silent(both.left));
            EXPECT_FALSE(silent(both.right));
        }
    }
}

TEST_F(HqStereoSample, OneOutputChannelPlaysBothAtHalfTheGains) {
    // Past the note-start fade (whose two halves round apart) the same values
    // as the mono sample.
    const std::vector<s16> a = channel_a();
    constexpr std::size_t kFade = MIX_RAMP_HQ / MIX_HQ_OVERSAMPLE + 1;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::vector<s16> both = run(mixhq_test::HQ_MONO16, c, a, &a, 128);
        const std::vector<s16> mono = run(mixhq_test::HQ_MONO16, c, a, nullptr, 128);
        ASSERT_EQ(both.size(), mono.size());
        for (std::size_t k = 0; k < both.size(); ++k) {
            if (k < kFade) {
                EXPECT_LE(std::abs(both[k] - mono[k]), 1) << "frame " << k;
            } else {
                ASSERT_EQ(both[k], mono[k]) << "frame " << k;
            }
        }
        EXPECT_FALSE(silent(both));
    }
}

}  // namespace
