// The SSE2 mixing loops against the portable scalar ones: the same bits for
// every routine, and both engines' grouped filtered voices against the same
// voices mixed one by one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "mixer/filter.h"
#include "mixer/std.h"
#include "mixer/vector.h"
#include "tests/mixer/hq_fixture.h"
#include "tests/mixer/std_fixture.h"

using namespace kestal;

namespace {

using mix_test::LoadedSample;
using mixstd_test::StdEngine;

// Pseudo-random 16-bit values with the extremes at both ends.
std::vector<s16> noise(std::size_t n, u32 seed) {
    std::vector<s16> v(n);
    for (s16& x : v) {
        seed = seed * 1103515245u + 12345u;
        x = static_cast<s16>(seed >> 16);
    }
    if (n >= 4) {
        v[0] = -32768;
        v[1] = 32767;
        v[n - 2] = 32767;
        v[n - 1] = -32768;
    }
    return v;
}

std::vector<s32> noise32(std::size_t n, u32 seed, s32 scale) {
    std::vector<s32> v(n);
    for (s32& x : v) {
        seed = seed * 1664525u + 1013904223u;
        x = static_cast<s32>(seed) / scale;
    }
    return v;
}

#if KESTAL_HAVE_SSE2

struct ResampleCase {
    u32 pos;
    s32 step;  // negative: backwards
    u32 n;
    s32 gl;
    s32 gr;
};

// Frames of the sample the cases read: enough for 600 frames at the largest
// step from the first position.
constexpr std::size_t kFrames = 20000;

const ResampleCase kResampleCases[] = {
    {0, 2048, 0, 256, 256},                // nothing to mix
    {0, 2048, 3, 256, 0},                  // shorter than one vector step
    {100, 1, 603, 255, 1},                 // crawling, odd length
    {5 * 2048 + 7, 1500, 600, 200, 56},    // below one frame per step
    {2047, 3001, 257, 128, 128},           // fractions near the top
    {0, 2048 * 3 + 1, 513, 256, 256},      // skipping frames
    {19000u * 2048u, -2049, 600, 17, 239}, // backwards
    {9000u * 2048u + 1, -1, 64, 64, -64},  // backwards by a fraction; surround gains
    {3000u * 2048u, 0, 40, 256, 256},      // standing still
};

template <bool Interp, int Channels>
void expect_resample_agrees(const std::vector<s16>& s, const ResampleCase& c) {
    const auto step = static_cast<u32>(c.step);
    std::vector<s32> a = noise32(c.n * Channels + 8, c.pos + c.n, 64);
    std::vector<s32> b = a;
    const u32 pa = mix_vec_std_scalar<Interp, Channels>(s.data(), a.data(), c.pos, step, c.n,
                                                        c.gl, c.gr);
    const u32 pb = mix_vec_std_sse2<Interp, Channels>(s.data(), b.data(), c.pos, step, c.n,
                                                      c.gl, c.gr);
    EXPECT_EQ(pa, pb);
    EXPECT_EQ(a, b) << "interp " << Interp << " channels " << Channels << " pos " << c.pos
                    << " step " << c.step << " n " << c.n;
    std::vector<s32> sa(c.n + 4, 0x5A5A5A5A);
    std::vector<s32> sb = sa;
    EXPECT_EQ(mix_vec_std_store_scalar<Interp>(s.data(), sa.data(), c.pos, step, c.n),
              mix_vec_std_store_sse2<Interp>(s.data(), sb.data(), c.pos, step, c.n));
    EXPECT_EQ(sa, sb) << "store, pos " << c.pos << " step " << c.step;
}

TEST(MixVector, ResamplingLoopsGiveTheScalarBits) {
    const std::vector<s16> s = noise(kFrames, 99);
    for (const ResampleCase& c : kResampleCases) {
        expect_resample_agrees<false, MIX_VEC_MONO>(s, c);
        expect_resample_agrees<true, MIX_VEC_MONO>(s, c);
        expect_resample_agrees<false, MIX_VEC_STEREO>(s, c);
        expect_resample_agrees<true, MIX_VEC_STEREO>(s, c);
    }
}

TEST(MixVector, InterpolationBetweenExtremesMatches) {
    // Neighbours at the two ends of the range, where the product form and the
    // difference form would part if either rounded differently.
    std::vector<s16> s(64);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = (i & 1) ? 32767 : -32768;
    for (const u32 step : {1u, 7u, 1023u, 1025u, 2047u}) {
        expect_resample_agrees<true, MIX_VEC_STEREO>(s, {0, static_cast<s32>(step), 60, 256, 1});
        expect_resample_agrees<true, MIX_VEC_MONO>(s, {0, static_cast<s32>(step), 60, 256, 0});
    }
}

TEST(MixVector, HighQualityLoopsGiveTheScalarBits) {
    const std::vector<s16> s = noise(kFrames, 41);
    const s64 one = s64{1} << MIX_VEC_HQ_BITS;
    struct Case {
        s64 pos;
        s64 step;
        u32 n;
        s32 gl;
        s32 gr;
    };
    const Case cases[] = {
        {0, one / 4 + 3, 0, 256, 256},             // nothing to mix
        {7, one / 3, 3, 256, 0},                   // shorter than one vector step
        {one - 1, one / 4 - 1, 601, 200, 55},      // fractions near the top
        {5000 * one + 12345, 3 * one + 1, 1111, 1, 255},
        {19000 * one, -(one / 4) - 17, 999, 136, -136},  // backwards; surround gains
        {300 * one + 5, 0, 9, 256, 256},                  // standing still
    };
    for (const Case& c : cases) {
        for (const int ch : {MIX_VEC_MONO, MIX_VEC_STEREO}) {
            std::vector<s32> a = noise32(2 * c.n + 8, c.n, 64);
            std::vector<s32> b = a;
            s32 la = -7;
            s32 lb = -7;
            const s64 pa = ch == MIX_VEC_MONO
                               ? mix_vec_hq_scalar<MIX_VEC_MONO>(s.data(), a.data(), c.pos, c.step,
                                                                 c.n, c.gl, c.gr, la)
                               : mix_vec_hq_scalar<MIX_VEC_STEREO>(s.data(), a.data(), c.pos,
                                                                   c.step, c.n, c.gl, c.gr, la);
            const s64 pb = ch == MIX_VEC_MONO
                               ? mix_vec_hq_sse2<MIX_VEC_MONO>(s.data(), b.data(), c.pos, c.step,
                                                               c.n, c.gl, c.gr, lb)
                               : mix_vec_hq_sse2<MIX_VEC_STEREO>(s.data(), b.data(), c.pos,
                                                                 c.step, c.n, c.gl, c.gr, lb);
            EXPECT_EQ(pa, pb);
            EXPECT_EQ(la, lb) << "last value";
            EXPECT_EQ(a, b) << "channels " << ch << " pos " << c.pos << " step " << c.step;
        }
    }
}

TEST(MixVector, ValueMixingGivesTheScalarBits) {
    const std::vector<s16> y = noise(1000, 7);
    for (const u32 n : {0u, 1u, 4u, 7u, 999u}) {
        const std::pair<s32, s32> gains[] = {{256, 256}, {1, 255}, {100, -100}, {0, 0}};
        for (const auto& [gl, gr] : gains) {
            std::vector<s32> a = noise32(2 * n + 4, n, 32);
            std::vector<s32> b = a;
            mix_vec_values_scalar<MIX_VEC_MONO>(y.data(), a.data(), n, gl, gr);
            mix_vec_values_sse2<MIX_VEC_MONO>(y.data(), b.data(), n, gl, gr);
            EXPECT_EQ(a, b) << "mono n " << n << " gain " << gl;
            mix_vec_values_scalar<MIX_VEC_STEREO>(y.data(), a.data(), n, gl, gr);
            mix_vec_values_sse2<MIX_VEC_STEREO>(y.data(), b.data(), n, gl, gr);
            EXPECT_EQ(a, b) << "stereo n " << n << " gains " << gl << "/" << gr;
        }
    }
}

// Several value runs mixed at once against each run mixed alone: odd and
// even run counts (an odd one is paired with a silent partner), stretches
// that start off the eight-frame grid and end inside it, empty stretches,
// extreme values and gains of both signs (a surround run's right gain is
// its left negated).
TEST(MixVector, GroupedValueMixingGivesTheRunByRunBits) {
    std::vector<std::vector<s16>> runs;
    for (u32 i = 0; i < MIX_VEC_GROUP; ++i) runs.push_back(noise(600, 40 + i));
    const s16* y[MIX_VEC_GROUP];
    for (u32 i = 0; i < MIX_VEC_GROUP; ++i) y[i] = runs[i].data();
    const s32 gl[MIX_VEC_GROUP] = {256, 1, 100, 0, 255, 37, 128, 256};
    const s32 gr[MIX_VEC_GROUP] = {256, 255, -100, 0, -255, 200, 3, -256};
    struct Case {
        u32 count;
        u32 from;
        u32 to;
    };
    const Case cases[] = {{1, 0, 600}, {2, 0, 8}, {3, 5, 599}, {7, 1, 17}, {8, 0, 600},
                          {8, 13, 13}, {5, 20, 10}, {8, 597, 600}};
    for (const Case& c : cases) {
        for (const int ch : {MIX_VEC_MONO, MIX_VEC_STEREO}) {
            std::vector<s32> alone = noise32(2 * 600, c.count + c.from, 64);
            std::vector<s32> grouped = alone;
            const std::vector<s32> before = alone;
            for (u32 i = 0; i < c.count && c.to > c.from; ++i) {
                if (ch == MIX_VEC_MONO)
                    mix_vec_values_scalar<MIX_VEC_MONO>(y[i] + c.from, alone.data() + c.from,
                                                        c.to - c.from, gl[i], gr[i]);
                else
                    mix_vec_values_scalar<MIX_VEC_STEREO>(y[i] + c.from, alone.data() + 2 * c.from,
                                                          c.to - c.from, gl[i], gr[i]);
            }
            if (ch == MIX_VEC_MONO)
                mix_vec_values_group_sse2<MIX_VEC_MONO>(y, gl, gr, c.count, c.from, c.to,
                                                        grouped.data());
            else
                mix_vec_values_group_sse2<MIX_VEC_STEREO>(y, gl, gr, c.count, c.from, c.to,
                                                          grouped.data());
            EXPECT_EQ(grouped, alone) << c.count << " runs, frames " << c.from << "-" << c.to
                                      << ", channels " << ch;
            if (c.to > c.from) {
                EXPECT_NE(grouped, before) << "nothing was mixed";
            }
        }
    }
}

TEST(MixVector, OutputConversionGivesTheScalarBits) {
    // Sums across the whole range, beyond both limits and just at them.
    std::vector<s32> acc = noise32(1003, 5, 1);
    const s32 edges[] = {32767 << 9,  (32767 << 9) + 511, 32768 << 9, -32768 * 512,
                         -32769 * 512, 127 << 17,          128 << 17,  -128 * 131072,
                         -129 * 131072, 0,                 -1,         511};
    std::copy(std::begin(edges), std::end(edges), acc.begin());
    for (const u32 count : {0u, 5u, 8u, 16u, 1003u}) {
        std::vector<u8> a(2 * count + 2, 0xAA);
        std::vector<u8> b = a;
        mix_vec_convert16_scalar(acc.data(), a.data(), count);
        mix_vec_convert16_sse2(acc.data(), b.data(), count);
        EXPECT_EQ(a, b) << "16-bit, " << count << " values";
        std::vector<u8> c(count + 2, 0xAA);
        std::vector<u8> d = c;
        mix_vec_convert8_scalar(acc.data(), c.data(), count);
        mix_vec_convert8_sse2(acc.data(), d.data(), count);
        EXPECT_EQ(c, d) << "8-bit, " << count << " values";
    }
}

// The high-quality engine's conversion: four mixed frames to one output
// frame, sums held at both limits, small negative values (which divide
// towards zero), whole and partial groups of frames.
TEST(MixVector, HighQualityConversionGivesTheScalarBits) {
    std::vector<s32> acc = noise32(4 * 2 * 203, 9, 1);
    const s32 edges[] = {32767 << 9,    (32767 << 9) + 511, 32768 << 9, -32768 * 512,
                         -32769 * 512,  127 << 17,          128 << 17,  -128 * 131072,
                         -129 * 131072, -131073,            -131071,    0,
                         -1,            -511,               -512,       -513,
                         511,           INT32_MIN,          INT32_MAX,  -1025};
    std::copy(std::begin(edges), std::end(edges), acc.begin());
    for (const u32 frames : {0u, 1u, 2u, 3u, 4u, 7u, 203u}) {
        std::vector<u8> a(4 * frames + 3, 0xAA);
        std::vector<u8> b = a;
        mix_vec_hq_convert_scalar<MIX_VEC_MONO, false>(acc.data(), a.data(), frames);
        mix_vec_hq_convert_sse2<MIX_VEC_MONO, false>(acc.data(), b.data(), frames);
        EXPECT_EQ(a, b) << "16-bit mono, " << frames << " frames";
        mix_vec_hq_convert_scalar<MIX_VEC_STEREO, false>(acc.data(), a.data(), frames);
        mix_vec_hq_convert_sse2<MIX_VEC_STEREO, false>(acc.data(), b.data(), frames);
        EXPECT_EQ(a, b) << "16-bit stereo, " << frames << " frames";
        mix_vec_hq_convert_scalar<MIX_VEC_MONO, true>(acc.data(), a.data(), frames);
        mix_vec_hq_convert_sse2<MIX_VEC_MONO, true>(acc.data(), b.data(), frames);
        EXPECT_EQ(a, b) << "8-bit mono, " << frames << " frames";
        mix_vec_hq_convert_scalar<MIX_VEC_STEREO, true>(acc.data(), a.data(), frames);
        mix_vec_hq_convert_sse2<MIX_VEC_STEREO, true>(acc.data(), b.data(), frames);
        EXPECT_EQ(a, b) << "8-bit stereo, " << frames << " frames";
    }
}

TEST(MixVector, FiltersSideBySideGiveTheScalarBits) {
    // Settings from open to strongly resonant, inputs from full-scale square
    // waves (which drive a resonant filter into its limits) to silence (which
    // runs the history down to the flush).
    const u8 kinds[4][2] = {{20, 127}, {60, 40}, {127, 127}, {100, 0}};
    u8 settings[MIX_VEC_FILTERS][2];
    for (u32 j = 0; j < MIX_VEC_FILTERS; ++j) {
        settings[j][0] = static_cast<u8>(kinds[j % 4][0] - j / 4);
        settings[j][1] = kinds[j % 4][1];
    }
    const u32 m = 4000;
    std::vector<std::vector<s32>> in(MIX_VEC_FILTERS);
    for (u32 j = 0; j < MIX_VEC_FILTERS; ++j) {
        in[j].resize(m);
        for (u32 k = 0; k < m; ++k) in[j][k] = k < 2100 ? (((k / 700) & 1) ? 32767 : -32768) : 0;
    }
    in[1] = noise32(m, 3, 65536);
    for (const u32 rate : {44100u, 176400u}) {
        VoiceFilter scalar[MIX_VEC_FILTERS] = {};
        VoiceFilter side[MIX_VEC_FILTERS] = {};
        for (u32 j = 0; j < MIX_VEC_FILTERS; ++j) {
            mix_filter_set(scalar[j], settings[j][0], settings[j][1]);
            mix_filter_prepare(scalar[j], rate);
            side[j] = scalar[j];
        }
        std::vector<std::vector<s16>> ya(MIX_VEC_FILTERS, std::vector<s16>(m));
        std::vector<std::vector<s16>> yb = ya;
        VoiceFilter* f[MIX_VEC_FILTERS];
        const s32* x[MIX_VEC_FILTERS];
        s16* y[MIX_VEC_FILTERS];
        for (u32 j = 0; j < MIX_VEC_FILTERS; ++j) {
            mix_vec_filter_scalar(scalar[j], in[j].data(), ya[j].data(), m);
            f[j] = &side[j];
            x[j] = in[j].data();
            y[j] = yb[j].data();
        }
        // In two runs, so the history carries from one to the next.
        mix_vec_filters_sse2(f, x, y, 1000);
        for (u32 j = 0; j < MIX_VEC_FILTERS; ++j) {
            x[j] += 1000;
            y[j] += 1000;
        }
        mix_vec_filters_sse2(f, x, y, m - 1000);
        for (u32 j = 0; j < MIX_VEC_FILTERS; ++j) {
            EXPECT_EQ(ya[j], yb[j]) << "filter " << j << " at " << rate << " Hz";
            EXPECT_EQ(scalar[j].y1, side[j].y1);
            EXPECT_EQ(scalar[j].v, side[j].v);
        }
        // The square waves did reach the limits and the silence the flush.
        EXPECT_NE(std::count(ya[0].begin(), ya[0].end(), s16{32767}), 0) << rate;
        EXPECT_EQ(scalar[3].y1, 0.0f) << rate;
    }
}

#endif  // KESTAL_HAVE_SSE2

// The engine groups filtered voices so that their filters run side by side,
// and mixes their values afterwards; the bytes must be those of each voice
// mixed on its own. Mono, stereo and surround output, with and without
// interpolation; more filtered voices than a group holds (a full group and
// a part of one), one of them running off its data inside the chunk, gain
// ramps on some, one voice unfiltered.
class MixVectorEngine : public StdEngine {
protected:
    static constexpr u8 kVoices = MIX_VEC_FILTERS + 4;
};

TEST_F(MixVectorEngine, FilteredVoicesInGroupsMixAsOneByOne) {
    const u16 modes[] = {MODE_16BIT, MODE_16BIT | MODE_STEREO,
                         MODE_16BIT | MODE_STEREO | MODE_SURROUND};
    for (const u16 base : modes) {
        for (const bool interp : {false, true}) {
            const u16 mode = static_cast<u16>(base | (interp ? MODE_INTERPOLATE : 0));
            start(mode, kVoices);
            LoadedSample looped;
            LoadedSample shot;
            ASSERT_GE(mixstd_test::load_frames(looped, noise(4000, 11), SMP_LOOP, 100, 3900), 0);
            ASSERT_GE(mixstd_test::load_frames(shot, noise(700, 12)), 0);
            for (u8 v = 0; v < kVoices; ++v) {
                play(v, v == 2 ? shot : looped, 17000 + 3331u * v,
                     v == 4 ? PAN_SURROUND : 23u * v);
                if (v != 5) mix_std_voice_set_filter(std_engine(), v, static_cast<u8>(10 + 9 * v), 90);
            }
            // Ramps from silence, the gains of a voice that has not sounded yet.
            std_engine().voices[1].ramp = 30;
            std_engine().voices[3].ramp = 64;

            // One by one: copies of the voices run alone into accumulators.
            std::vector<MixerVoice> alone(std_engine().voices.get(), std_engine().voices.get() + kVoices);
            const u32 frames = 1500;
            const u32 stride = (mode & MODE_STEREO) ? 2 : 1;
            std::vector<s32> acc(frames * stride, 0);
            for (MixerVoice& v : alone) mix_std_run_voice(std_engine(), &v, acc.data(), frames, false);
            std::vector<u8> expected(frames * stride * 2);
            mix_std_convert_16(acc.data(), expected.data(), frames * stride);

            // Grouped: the engine's chunk, a whole tick.
            std_engine().tick_left = frames;  // one tick, one chunk
            std::vector<u8> got(expected.size());
            ASSERT_EQ(mix_std_write_bytes(std_engine(), got.data(), static_cast<u32>(got.size())), got.size());
            EXPECT_EQ(got, expected) << "mode " << mode;
            EXPECT_EQ(std_engine().voices[2].playing, 0) << "the one-shot voice ran off its data";
            for (u8 v = 0; v < kVoices; ++v) {
                EXPECT_EQ(std_engine().voices[v].position, alone[v].position) << "voice " << int{v};
                EXPECT_EQ(std_engine().voices[v].ramp, alone[v].ramp) << "voice " << int{v};
                EXPECT_EQ(std_engine().voices[v].filter.y1, alone[v].filter.y1) << "voice " << int{v};
            }
            TearDown();
        }
    }
}

// The high-quality engine gathers its filtered voices' interpolated values,
// runs their filters side by side and mixes the results afterwards; the
// bytes, positions, ramps, fades and last contributions must be those of
// each voice mixed frame by frame through its filter. Mono, stereo and
// surround; a full group and a part of one, a one-shot voice running off
// its data, a gain ramp and a note-start fade inside the chunk, a filtered
// voice at volume 0 (mixed on its own), one voice unfiltered.
class MixVectorHqEngine : public mixhq_test::HqEngine {
protected:
    static constexpr u8 kVoices = MIX_VEC_FILTERS + 4;
};

TEST_F(MixVectorHqEngine, FilteredVoicesInGroupsMixAsOneByOne) {
    using mixhq_test::HqSample;
    const u16 modes[] = {mixhq_test::HQ_MONO16, mixhq_test::HQ_STEREO16,
                         mixhq_test::HQ_STEREO16 | MODE_SURROUND};
    for (const u16 mode : modes) {
        start(mode, 44100, kVoices);
        HqSample looped;
        HqSample shot;
        ASSERT_GE(mixhq_test::hq_load(looped, noise(4000, 21), SMP_LOOP, 100, 3900), 0);
        ASSERT_GE(mixhq_test::hq_load(shot, noise(300, 22)), 0);
        for (u8 v = 0; v < kVoices; ++v) {
            mix_hq_voice_set_volume(hq_engine(), v, v == 6 ? 0 : 200);
            mix_hq_voice_set_panning(hq_engine(), v, v == 4 ? PAN_SURROUND : 23u * v);
            mix_hq_voice_set_frequency(hq_engine(), v, 17000 + 3331u * v);
            mixhq_test::hq_play(v, v == 2 ? shot : looped);
            if (v != 5)
                mix_hq_voice_set_filter(hq_engine(), v, static_cast<u8>(10 + 9 * v), 90);
        }
        // A first tick starts the notes and spends their fades.
        render(300);
        MixHq& e = hq_engine();
        e.voices[1].ramp = 30;
        e.voices[3].start_fade = 100;
        e.voices[3].fade_left = 9000;
        e.voices[3].fade_right = -7000;

        // One by one: copies of the voices run alone into accumulators, with
        // the gains a chunk sets (volume and panning are unchanged).
        std::vector<MixerVoiceHq> alone(e.voices.get(), e.voices.get() + kVoices);
        const bool stereo = (mode & MODE_STEREO) != 0;
        const u32 n = 2000;  // mixed frames: 500 output frames
        const u32 stride = stereo ? 2 : 1;
        std::vector<s32> acc(n * stride, 0);
        for (u8 k = 0; k < kVoices; ++k) {
            MixerVoiceHq& v = alone[k];
            if (!v.playing) continue;
            // The ramped voice glides from other gains.
            v.prev_left_gain = k == 1 ? 40 : v.left_gain;
            v.prev_right_gain = k == 1 ? 10 : v.right_gain;
            const int family = !stereo ? MIX_HQ_MONO
                               : ((mode & MODE_SURROUND) && v.panning == PAN_SURROUND)
                                   ? MIX_HQ_SURROUND
                                   : MIX_HQ_STEREO;
            mix_hq_run_voice(e, &v, acc.data(), n, family, false);
        }
        std::vector<u8> expected(n / 4 * stride * 2);
        (stereo ? mix_hq_convert16_stereo : mix_hq_convert16_mono)(acc.data(), expected.data(),
                                                                   n / 4);
        // A chunk's set-up makes the gains it finds the previous ones.
        e.voices[1].left_gain = 40;
        e.voices[1].right_gain = 10;

        // Grouped: the engine's chunk, a whole tick.
        e.tick_left = n;
        std::vector<u8> got(expected.size());
        ASSERT_EQ(mix_hq_write_bytes(e, got.data(), static_cast<u32>(got.size())), got.size());
        EXPECT_EQ(got, expected) << "mode " << mode;
        EXPECT_EQ(e.voices[2].playing, 0) << "the one-shot voice ran off its data";
        for (u8 v = 0; v < kVoices; ++v) {
            EXPECT_EQ(e.voices[v].position, alone[v].position) << "voice " << int{v};
            EXPECT_EQ(e.voices[v].ramp, alone[v].ramp) << "voice " << int{v};
            EXPECT_EQ(e.voices[v].start_fade, alone[v].start_fade) << "voice " << int{v};
            EXPECT_EQ(e.voices[v].last_left, alone[v].last_left) << "voice " << int{v};
            EXPECT_EQ(e.voices[v].last_right, alone[v].last_right) << "voice " << int{v};
            EXPECT_EQ(e.voices[v].filter.y1, alone[v].filter.y1) << "voice " << int{v};
        }
    }
}

}  // namespace
