// Stereo samples in both engines: the pipeline hands the mixer the mixdown
// of the two stored channels, so a stereo sample must sound exactly like a
// mono sample holding that mixdown, on the left and the right output alike,
// wherever it is panned.

#include <vector>

#include "tests/mixer/hq_fixture.h"
#include "tests/mixer/std_fixture.h"

using namespace kestal;

namespace {

constexpr u32 kFrames = 64;

// Left channel a rising ramp, right channel a falling one of another slope,
// as signed 16-bit little-endian data, the left channel first.
std::vector<u8> stereo_bytes(std::vector<s16>* mixdown) {
    std::vector<s16> left(kFrames), right(kFrames);
    for (u32 i = 0; i < kFrames; ++i) {
        left[i] = static_cast<s16>(400 * static_cast<int>(i));
        right[i] = static_cast<s16>(-250 * static_cast<int>(i) + 3000);
    }
    std::vector<u8> bytes;
    for (const auto* channel : {&left, &right}) {
        for (s16 v : *channel) {
            bytes.push_back(static_cast<u8>(static_cast<u16>(v) & 0xFF));
            bytes.push_back(static_cast<u8>(static_cast<u16>(v) >> 8));
        }
    }
    mixdown->resize(kFrames);
    for (u32 i = 0; i < kFrames; ++i) (*mixdown)[i] = static_cast<s16>((left[i] + right[i]) >> 1);
    return bytes;
}

bool has_sound(const std::vector<s16>& out, int channel) {
    for (std::size_t k = static_cast<std::size_t>(channel); k < out.size(); k += 2)
        if (out[k] != 0) return true;
    return false;
}

class StdStereoSample : public mixstd_test::StdEngine {};

TEST_F(StdStereoSample, SoundsLikeItsMixdownOnBothOutputs) {
    constexpr u16 mode = MODE_16BIT | MODE_STEREO | MODE_SOFT_MUSIC | MODE_INTERPOLATE;
    std::vector<s16> mixdown;
    const std::vector<u8> bytes = stereo_bytes(&mixdown);
    start(mode);
    mix_test::LoadedSample stereo, mono;
    ASSERT_GE(mix_test::load_stored_with(mix_test::std_load, stereo, bytes, SMP_16BIT | SMP_SIGNED | SMP_STEREO,
                                         kFrames),
              0);
    ASSERT_GE(mixstd_test::load_frames(mono, mixdown), 0);
    for (u32 pan : {0u, 128u, 255u}) {
        SCOPED_TRACE(pan);
        play(0, stereo, 44100, pan);
        const std::vector<s16> from_stereo = render16(kFrames);
        play(0, mono, 44100, pan);
        const std::vector<s16> from_mono = render16(kFrames);
        EXPECT_EQ(from_stereo, from_mono);
        EXPECT_EQ(has_sound(from_stereo, 0), pan != 255);
        EXPECT_EQ(has_sound(from_stereo, 1), pan != 0);
    }
}

class HqStereoSample : public mixhq_test::HqEngine {};

TEST_F(HqStereoSample, SoundsLikeItsMixdownOnBothOutputs) {
    std::vector<s16> mixdown;
    const std::vector<u8> bytes = stereo_bytes(&mixdown);
    for (u32 pan : {0u, 128u, 255u}) {
        SCOPED_TRACE(pan);
        start(mixhq_test::HQ_STEREO16);
        mix_test::LoadedSample stereo, mono;
        ASSERT_GE(mix_test::load_stored_with(mix_test::hq_load, stereo, bytes,
                                             SMP_16BIT | SMP_SIGNED | SMP_STEREO, kFrames),
                  0);
        ASSERT_GE(mixhq_test::hq_load(mono, mixdown), 0);
        play_at_rate(stereo, 256, pan);
        const std::vector<s16> from_stereo = render(kFrames);
        start(mixhq_test::HQ_STEREO16);
        ASSERT_GE(mixhq_test::hq_load(mono, mixdown), 0);
        play_at_rate(mono, 256, pan);
        const std::vector<s16> from_mono = render(kFrames);
        EXPECT_EQ(from_stereo, from_mono);
        EXPECT_EQ(has_sound(from_stereo, 0), pan != 255);
        EXPECT_EQ(has_sound(from_stereo, 1), pan != 0);
    }
}

}  // namespace
