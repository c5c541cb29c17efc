// The voices' resonant low-pass filter in both engines: the level of a known
// tone against the response the filter is designed to have, bypass, and the
// loop and direction changes of a playing voice.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "mixer/filter.h"
#include "tests/mixer/hq_fixture.h"
#include "tests/mixer/std_fixture.h"

using namespace kestal;

namespace {

using mixhq_test::HqEngine;
using mixhq_test::HqSample;
using mixstd_test::StdEngine;

constexpr u32 kPeriod = 64;       // frames of one period of the test tone
constexpr double kAmplitude = 4000.0;  // low enough for a resonance peak not to clip

std::vector<s16> sine_period() {
    std::vector<s16> frames(kPeriod);
    for (u32 i = 0; i < kPeriod; ++i)
        frames[i] = static_cast<s16>(
            std::lround(kAmplitude * std::sin(2.0 * std::numbers::pi * i / kPeriod)));
    return frames;
}

// The designed recursion y = a x + b y1 + c y2, computed independently of
// the engine: frequency 110 x 2^(0.25 + c/24) Hz (held below half the rate),
// damping 10^(-24 r / 2560).
struct Designed {
    double a, b, c;
};

Designed designed(int cutoff, int resonance, double rate) {
    double freq = 110.0 * std::pow(2.0, 0.25 + cutoff / 24.0);
    if (freq > rate / 2.0 * 0.98) freq = rate / 2.0 * 0.98;
    const double w = 2.0 * std::numbers::pi * freq / rate;
    const double damp = std::pow(10.0, -(24.0 / 128.0) * resonance / 20.0);
    double d = (1.0 - 2.0 * damp) * w;
    if (d > 2.0) d = 2.0;
    d = (2.0 * damp - d) / w;
    const double e = 1.0 / (w * w);
    const double a = 1.0 / (1.0 + d + e);
    return {a, (d + 2.0 * e) * a, -e * a};
}

// The designed response in decibels: the recursion's gain at the tone.
double designed_gain_db(int cutoff, int resonance, double tone, double rate) {
    const Designed f = designed(cutoff, resonance, rate);
    const std::complex<double> z = std::polar(1.0, -2.0 * std::numbers::pi * tone / rate);
    const std::complex<double> h = f.a / (1.0 - f.b * z - f.c * z * z);
    return 20.0 * std::log10(std::abs(h));
}

double rms(const std::vector<s16>& v, std::size_t from) {
    double sum = 0.0;
    for (std::size_t i = from; i < v.size(); ++i) sum += static_cast<double>(v[i]) * v[i];
    return std::sqrt(sum / static_cast<double>(v.size() - from));
}

struct FilterCase {
    int cutoff;
    int resonance;
    double tone;  // Hz
};

// From well above the cutoff (strong cut) through the cutoff with high
// resonance (a peak) to well below it (flat).
const FilterCase kCases[] = {
    {30, 0, 4000.0},   // cutoff ~330 Hz: deep cut
    {60, 0, 1000.0},   // cutoff ~740 Hz: moderate cut
    {90, 0, 200.0},    // cutoff ~1.8 kHz: passband
    {64, 100, 830.0},  // at the cutoff with strong resonance: a peak
    {100, 40, 3000.0},
};

constexpr u16 kStdMono = MODE_16BIT | MODE_SOFT_MUSIC | MODE_INTERPOLATE;

class StdFilter : public StdEngine {
protected:
    // Plays the tone on voice 0 with a filter setting and returns the output.
    std::vector<s16> tone(const mix_test::LoadedSample& s, double hz, int cutoff, int resonance,
                          u32 frames) {
        play(0, s, static_cast<u32>(std::lround(hz * kPeriod)));
        mix_std_voice_set_filter(std_engine(), 0, static_cast<u8>(cutoff), static_cast<u8>(resonance));
        return render16(frames);
    }
};

TEST_F(StdFilter, ToneLevelFollowsTheDesignedResponse) {
    start(kStdMono, 1);
    mix_test::LoadedSample s;
    ASSERT_GE(mixstd_test::load_frames(s, sine_period(), SMP_LOOP, 0, kPeriod), 0);
    for (const FilterCase& c : kCases) {
        const double open = rms(tone(s, c.tone, 127, 0, 16384), 8192);
        const double shut = rms(tone(s, c.tone, c.cutoff, c.resonance, 16384), 8192);
        ASSERT_GT(open, 100.0);
        const double measured = 20.0 * std::log10(shut / open);
        const double expected = designed_gain_db(c.cutoff, c.resonance, c.tone, 44100.0);
        EXPECT_NEAR(measured, expected, 0.5)
            << "cutoff " << c.cutoff << " resonance " << c.resonance << " tone " << c.tone;
    }
}

TEST_F(StdFilter, OpenSettingIsBitExactBypassAndAResetStartsFromSilence) {
    start(kStdMono, 1);
    mix_test::LoadedSample s;
    ASSERT_GE(mixstd_test::load_frames(s, sine_period(), SMP_LOOP, 0, kPeriod), 0);
    play(0, s, 44100);
    const std::vector<s16> plain = render16(4096);
    // Closed, then open again: the open setting plays exactly as no filter.
    const std::vector<s16> closed = tone(s, 44100.0 / kPeriod, 10, 0, 4096);
    EXPECT_NE(closed, plain);
    EXPECT_EQ(tone(s, 44100.0 / kPeriod, 127, 0, 4096), plain);
    // The same closed setting from a new note gives the same output twice:
    // the history starts from silence at every note.
    EXPECT_EQ(tone(s, 44100.0 / kPeriod, 10, 0, 4096), closed);
}

// The filter runs in single precision; where both poles sit near 1 (low
// cutoffs at the high-quality engine's rate) its outputs must still follow
// the designed recursion run in double precision, held to the same range:
// within a unit, from a full-scale step (which the resonant settings ring
// on and drive into the limits) through slow waves to silence.
TEST(FilterForm, SinglePrecisionFollowsTheDesignedRecursion) {
    const int settings[][2] = {{0, 0}, {0, 127}, {5, 60}, {30, 127}, {60, 40}, {127, 127}};
    std::vector<s32> in;
    for (u32 k = 0; k < 60000; ++k) {
        if (k < 20000) {
            in.push_back(k < 10000 ? 32767 : -32768);
        } else if (k < 50000) {
            in.push_back(static_cast<s32>(std::lround(
                12000.0 * std::sin(k * 0.0021) + 9000.0 * std::sin(k * 0.000317))));
        } else {
            in.push_back(0);
        }
    }
    for (const double rate : {44100.0, 176400.0}) {
        for (const auto& st : settings) {
            VoiceFilter f{};
            mix_filter_set(f, static_cast<u8>(st[0]), static_cast<u8>(st[1]));
            mix_filter_prepare(f, static_cast<u32>(rate));
            const Designed d = designed(st[0], st[1], rate);
            double y1 = 0.0;
            double y2 = 0.0;
            double worst = 0.0;
            for (const s32 x : in) {
                double y = d.a * x + d.b * y1 + d.c * y2;
                y = std::clamp(y, -32768.0, 32767.0);
                y2 = y1;
                y1 = y;
                worst = std::max(worst, std::abs(mix_filter_step(f, x) - y));
            }
            EXPECT_LT(worst, 1.5) << "cutoff " << st[0] << " resonance " << st[1] << " at "
                                  << rate << " Hz";
            // Silence runs the history down to an output of zero, never through
            // denormal numbers (which would slow every frame down).
            s32 last_sound = -1;
            for (s32 k = 0; k < 2000000; ++k) {
                if (mix_filter_step(f, 0) != 0) last_sound = k;
                ASSERT_TRUE(f.v == 0.0f || std::isnormal(f.v)) << "frame " << k;
                ASSERT_TRUE(f.y1 == 0.0f || std::isnormal(f.y1)) << "frame " << k;
            }
            EXPECT_LT(last_sound, 1000000) << "cutoff " << st[0] << " resonance " << st[1];
            EXPECT_LT(std::abs(f.y1), 1e-6f);
        }
    }
}

class HqFilter : public HqEngine {};

TEST_F(HqFilter, ToneLevelFollowsTheDesignedResponseAtTheMixingRate) {
    HqSample s;
    ASSERT_GE(mixhq_test::hq_load(s, sine_period(), SMP_LOOP, 0, kPeriod), 0);
    for (const FilterCase& c : kCases) {
        auto run = [&](int cutoff, int resonance) {
            mix_hq_voice_set_volume(hq_engine(), 0, 256);
            mix_hq_voice_set_panning(hq_engine(), 0, 128);
            mix_hq_voice_set_frequency(hq_engine(), 0, static_cast<u32>(std::lround(c.tone * kPeriod)));
            mixhq_test::hq_play(0, s);
            mix_hq_voice_set_filter(hq_engine(), 0, static_cast<u8>(cutoff), static_cast<u8>(resonance));
            return render(16384);
        };
        const double open = rms(run(127, 0), 8192);
        const double shut = rms(run(c.cutoff, c.resonance), 8192);
        ASSERT_GT(open, 100.0);
        const double measured = 20.0 * std::log10(shut / open);
        // The engine mixes at four times the output rate.
        const double expected = designed_gain_db(c.cutoff, c.resonance, c.tone, 4 * 44100.0);
        EXPECT_NEAR(measured, expected, 0.5)
            << "cutoff " << c.cutoff << " resonance " << c.resonance << " tone " << c.tone;
    }
}

// A voice whose loop is replaced keeps its position, then wraps in the new
// loop; without a loop it runs to the end and stops; reversed it runs back.
TEST_F(StdFilter, LoopReplacementKeepsThePositionInBothEngines) {
    start(kStdMono, 1);
    std::vector<s16> ramp(200);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<s16>(100 * i);
    mix_test::LoadedSample s;
    ASSERT_GE(mixstd_test::load_frames(s, ramp, SMP_LOOP, 10, 20), 0);
    // One sample frame per output frame; the hook is the test's counter, so
    // the voice runs freely.
    play(0, s, 44100);
    render16(100);
    EXPECT_GE(mix_std_voice_get_position(std_engine(), 0), 10);
    EXPECT_LE(mix_std_voice_get_position(std_engine(), 0), 20);  // the wrap is applied as the next run starts
    const s32 before = mix_std_voice_get_position(std_engine(), 0);
    mix_std_voice_set_loop(std_engine(), 0, 100, 150, SMP_LOOP);
    EXPECT_EQ(mix_std_voice_get_position(std_engine(), 0), before);
    render16(150);  // through 150 and back into 100..150
    EXPECT_GE(mix_std_voice_get_position(std_engine(), 0), 100);
    EXPECT_LE(mix_std_voice_get_position(std_engine(), 0), 150);
    mix_std_voice_set_loop(std_engine(), 0, 0, 0, 0);
    render16(120);
    EXPECT_EQ(mix_std_voice_stopped(std_engine(), 0), 1);

    play(0, s, 44100, 128, 180);
    mix_std_voice_set_loop(std_engine(), 0, 0, 0, SMP_REVERSE);
    render16(30);
    EXPECT_LT(mix_std_voice_get_position(std_engine(), 0), 180);
    EXPECT_GT(mix_std_voice_get_position(std_engine(), 0), 140);
}

TEST_F(HqFilter, LoopReplacementKeepsThePosition) {
    std::vector<s16> ramp(200);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<s16>(100 * i);
    HqSample s;
    ASSERT_GE(mixhq_test::hq_load(s, ramp, SMP_LOOP, 10, 20), 0);
    play_at_rate(s);
    render(100);
    EXPECT_GE(mix_hq_voice_get_position(hq_engine(), 0), 10);
    EXPECT_LE(mix_hq_voice_get_position(hq_engine(), 0), 20);
    mix_hq_voice_set_loop(hq_engine(), 0, 100, 150, SMP_LOOP);
    render(150);
    EXPECT_GE(mix_hq_voice_get_position(hq_engine(), 0), 100);
    EXPECT_LE(mix_hq_voice_get_position(hq_engine(), 0), 150);
    mix_hq_voice_set_loop(hq_engine(), 0, 0, 0, 0);
    render(120);
    EXPECT_EQ(mix_hq_voice_stopped(hq_engine(), 0), 1);
}

}  // namespace
