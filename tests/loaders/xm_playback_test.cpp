// Envelopes, fade-out and auto-vibrato of XM instruments, loaded from composed
// files and played on the recording driver.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "kestal/track.h"
#include "playback_fixture.h"
#include "support/xm_file_builder.h"

using namespace kestal;

namespace {

using kestal_test::XmFile;
using kestal_test::XmInstrument;
using kestal_test::XmNote;
using kestal_test::XmPattern;
using kestal_test::XmSample;

// One channel, one looped instrument; note C-4 on row 0, the given cells after.
XmFile song(const XmInstrument& ins, std::vector<XmNote> more = {}) {
    XmFile f;
    f.channels = 1;
    f.speed = 1;
    XmPattern p;
    p.notes.push_back(XmNote{0, 0, 49, 1, 0, 0, 0});
    for (const XmNote& n : more) p.notes.push_back(n);
    f.patterns.push_back(p);
    f.instruments.push_back(ins);
    return f;
}

XmInstrument looped_instrument() {
    XmInstrument ins;
    XmSample s;
    s.data.assign(64, 4);
    s.type = 0x01;
    s.loop_start = 0;
    s.loop_length = 64;
    ins.samples.push_back(s);
    return ins;
}

using XmPlayback = kestal_test::LoadedPlayback;

TEST_F(XmPlayback, VolumeEnvelopeShapesTheVoice) {
    XmInstrument ins = looped_instrument();
    ins.volume_envelope.points = {{0, 64}, {4, 0}};
    ins.volume_envelope.type = 0x01;
    ASSERT_NE(play(song(ins).build()), nullptr);
    const std::vector<u32> v = volumes(0, 8);
    // The note starts at the first point's level and falls in equal steps
    // over the envelope's four ticks: tick n plays position n.
    EXPECT_EQ(v[0], 256u);
    for (std::size_t i = 1; i <= 4; ++i) EXPECT_EQ(v[i - 1] - v[i], 64u) << "tick " << i;
    EXPECT_EQ(v[4], 0u);
    EXPECT_EQ(v[7], 0u);  // the envelope holds its last value
}

TEST_F(XmPlayback, SustainHoldsUntilKeyOffThenFadeOutStopsTheVoice) {
    XmInstrument ins = looped_instrument();
    ins.volume_envelope.points = {{0, 64}, {2, 32}, {20, 32}};
    ins.volume_envelope.type = 0x01 | 0x02;
    ins.volume_envelope.sustain = 1;
    ins.fadeout = 8192;  // 32768 / 8192: four ticks of fading
    ASSERT_NE(play(song(ins, {XmNote{10, 0, 97, 0, 0, 0, 0}}).build()), nullptr);
    const std::vector<u32> v = volumes(0, 20);
    // Held at the sustain point while the key is down.
    EXPECT_GT(v[3], 0u);
    for (int t = 3; t < 10; ++t) EXPECT_EQ(v[static_cast<std::size_t>(t)], v[3]) << "tick " << t;
    // After the key-off row the fade-out lowers the volume to silence.
    EXPECT_LT(v[12], v[3]);
    EXPECT_EQ(v[16], 0u);
    EXPECT_EQ(v[19], 0u);
}

TEST_F(XmPlayback, KeyOffWithoutEnvelopeCutsTheNote) {
    XmInstrument ins = looped_instrument();
    ins.fadeout = 100;
    ASSERT_NE(play(song(ins, {XmNote{3, 0, 97, 0, 0, 0, 0}}).build()), nullptr);
    const std::vector<u32> v = volumes(0, 6);
    EXPECT_GT(v[2], 0u);
    EXPECT_EQ(v[4], 0u);
}

TEST_F(XmPlayback, AutoVibratoMovesThePitchAroundTheNote) {
    XmInstrument ins = looped_instrument();
    ins.vib_type = 0;  // sine
    ins.vib_depth = 15;
    ins.vib_rate = 16;
    ins.vib_sweep = 0;
    ASSERT_NE(play(song(ins).build()), nullptr);
    std::vector<u32> f;
    for (int t = 0; t < 40; ++t) {
        kt::run_ticks(1);
        f.push_back(kt::FakeDriver::last(kt::VoiceOp::Frequency, 0, 0));
    }
    const auto [low, high] = std::minmax_element(f.begin(), f.end());
    EXPECT_GT(*low, 0u);
    EXPECT_LT(*low, *high);
    // The same module without auto-vibrato keeps one frequency, between the
    // extremes of the vibrato.
    const u32 plain = [&] {
        TearDown();
        SetUp();
        XmInstrument still = looped_instrument();
        EXPECT_NE(play(song(still).build()), nullptr);
        kt::run_ticks(3);
        return kt::FakeDriver::last(kt::VoiceOp::Frequency, 0, 0);
    }();
    EXPECT_GT(plain, *low);
    EXPECT_LT(plain, *high);
}

TEST_F(XmPlayback, PanningEnvelopeMovesThePanning) {
    XmInstrument ins = looped_instrument();
    ins.panning_envelope.points = {{0, 0}, {8, 64}};
    ins.panning_envelope.type = 0x01;
    ASSERT_NE(play(song(ins).build()), nullptr);
    std::vector<u32> pans;
    for (int t = 0; t < 10; ++t) {
        kt::run_ticks(1);
        pans.push_back(kt::FakeDriver::last(kt::VoiceOp::Panning, 0, 0));
    }
    EXPECT_LT(pans[1], pans[7]);
    EXPECT_TRUE(std::is_sorted(pans.begin(), pans.end()));
}

TEST_F(XmPlayback, NotesMappedBeyondTheInstrumentsSamplesStartNothing) {
    // Instrument 1 maps C-4 (note 48) to its second sample, which it does not
    // have; instrument 2's samples follow it in the file. Instrument 3 lies
    // beyond the end of the file.
    XmInstrument first = looped_instrument();
    first.sample_map[48] = 1;
    XmInstrument second = looped_instrument();
    second.samples.push_back(second.samples[0]);
    XmInstrument unreached;
    unreached.header_size_override = 0x7FFFFFF0;
    XmFile f = song(first, {XmNote{1, 0, 49, 3, 0, 0, 0}, XmNote{2, 0, 50, 1, 0, 0, 0}});
    f.instruments.push_back(second);
    f.instruments.push_back(unreached);
    ASSERT_NE(play(f.build()), nullptr);
    kt::run_ticks(3);
    // Only row 2's D-4 of instrument 1, mapped to its own sample, starts a voice.
    EXPECT_EQ(kt::FakeDriver::count(kt::VoiceOp::Play), 1);
}

}  // namespace
