// New note actions and duplicate checks of IT instruments, loaded from
// composed files and played on the recording driver.

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "kestal/module.h"
#include "playback_fixture.h"
#include "support/it_file_builder.h"
#include "player/passes.h"

using namespace kestal;

namespace {

using kestal_test::it_entry;
using kestal_test::ItFile;
using kestal_test::ItInstrument;
using kestal_test::ItSample;
using Bytes = std::vector<u8>;

// One looped sample, one instrument, speed 1; channel 1 plays the given notes
// on rows 0, 1, 2...
ItFile song(const ItInstrument& ins, const std::vector<u8>& notes) {
    // Each note becomes one packed row of channel 1: an entry, then the zero byte that ends the
    // row. At speed 1 a row lasts a single tick, so the second note starts one tick after the
    // first and the tests can count in ticks.
    ItFile f;
    f.speed = 1;
    ItSample s;
    // 0x10 turns on the loop over all 256 frames, so a note never falls silent by running out of
    // sample data; silence must come from a cut, a fade or the envelope.
    s.flags = 0x01 | 0x10;
    s.data.assign(256, 0x20);
    s.loop_start = 0;
    s.loop_end = 256;
    f.samples.push_back(s);
    f.instruments.push_back(ins);
    Bytes data;
    for (u8 note : notes) {
        // Mask 0x03 announces a note and an instrument byte. Instruments count from 1 in the file,
        // so 1 names the only one.
        Bytes e = it_entry(1, 0x03, {note, 1});
        data.insert(data.end(), e.begin(), e.end());
        data.push_back(0);
    }
    // The notes have used one row each, so two notes leave 62 empty rows. More than 64 notes would
    // wrap this unsigned subtraction.
    data.insert(data.end(), 64 - notes.size(), 0);
    f.patterns.push_back({64, data});
    return f;
}

ItInstrument instrument(u8 nna, u8 dup_type = DC_OFF, u8 dup_action = DA_CUT) {
    ItInstrument ins;
    ins.nna = nna;
    ins.dup_type = dup_type;
    ins.dup_action = dup_action;
    ins.fadeout = 256;  // x32 in the loader: 8192 a tick, four ticks of fading
    ins.volume.flags = 0x01;
    // The envelope is flat at full level up to tick 100, far beyond what the tests run, so it
    // never lowers a note by itself.
    ins.volume.points = {{64, 0}, {64, 100}};
    return ins;
}

std::set<int> voices_started() {
    std::set<int> voices;
    // A set drops repeats: two notes played on one voice count once here, while the driver's Play
    // count is still 2.
    for (const kt::VoiceCall& c : kt::FakeDriver::calls_of(kt::VoiceOp::Play)) voices.insert(c.voice);
    return voices;
}

using ItPlayback = kestal_test::LoadedPlayback;

TEST_F(ItPlayback, NoteCutReplacesTheNoteOnTheSameVoice) {
    ASSERT_NE(play(song(instrument(NA_CUT), {60, 62}).build()), nullptr);
    kt::run_ticks(4);
    EXPECT_EQ(voices_started().size(), 1u);
    EXPECT_EQ(kt::FakeDriver::count(kt::VoiceOp::Play), 2);
}

TEST_F(ItPlayback, ContinueLeavesTheOldNoteSoundingOnItsVoice) {
    ASSERT_NE(play(song(instrument(NA_CONTINUE), {60, 62, 64}).build()), nullptr);
    kt::run_ticks(5);
    const std::set<int> voices = voices_started();
    EXPECT_EQ(voices.size(), 3u);
    for (int v : voices) {
        EXPECT_FALSE(kt::FakeDriver::voice(v).stopped) << "voice " << v;
        EXPECT_GT(kt::FakeDriver::last(kt::VoiceOp::Volume, v, 0), 0u) << "voice " << v;
    }
}

TEST_F(ItPlayback, FadeAndOffReleaseTheOldNote) {
    for (u8 action : {NA_FADE, NA_OFF}) {
        // Both actions run inside one test body, and gtest sets the fixture up only once for it,
        // so the second pass renews it by hand.
        TearDown();
        SetUp();
        ItInstrument ins = instrument(action);
        if (action == NA_OFF) {
            // Key off leaves a sustained envelope, which then falls to silence.
            ins.volume.flags = 0x01 | 0x04;
            // Sustaining on point 0 holds the level at 64 until key off; the envelope then needs
            // three ticks to reach 0.
            ins.volume.points = {{64, 0}, {0, 3}};
            ins.volume.sustain_start = ins.volume.sustain_end = 0;
        }
        ASSERT_NE(play(song(ins, {60, 62}).build()), nullptr);
        kt::run_ticks(2);
        const std::set<int> voices = voices_started();
        ASSERT_EQ(voices.size(), 2u) << int(action);
        const int old_voice = kt::FakeDriver::calls_of(kt::VoiceOp::Play).front().voice;
        // Taken once both notes have started, as the level that the old note has to fall from.
        const u32 before = kt::FakeDriver::last(kt::VoiceOp::Volume, old_voice, 0);
        kt::run_ticks(8);
        // The detached note fades out to silence; the new one keeps sounding.
        EXPECT_LT(kt::FakeDriver::last(kt::VoiceOp::Volume, old_voice, 0), before) << int(action);
        // Together with the check above, this also proves that the old note was still audible at
        // the first reading.
        EXPECT_EQ(kt::FakeDriver::last(kt::VoiceOp::Volume, old_voice, 0), 0u) << int(action);
        const int new_voice = kt::FakeDriver::calls_of(kt::VoiceOp::Play).back().voice;
        EXPECT_GT(kt::FakeDriver::last(kt::VoiceOp::Volume, new_voice, 0), 0u) << int(action);
    }
}

TEST_F(ItPlayback, DuplicateNoteIsCutDespiteContinue) {
    ASSERT_NE(play(song(instrument(NA_CONTINUE, DC_NOTE, DA_CUT), {60, 60}).build()), nullptr);
    kt::run_ticks(4);
    const std::vector<kt::VoiceCall> plays = kt::FakeDriver::calls_of(kt::VoiceOp::Play);
    ASSERT_EQ(plays.size(), 2u);
    const int old_voice = plays[0].voice;
    // The new note must sit on another voice; otherwise the silence checked next could not be told
    // from plain replacement.
    ASSERT_NE(plays[1].voice, old_voice);
    EXPECT_EQ(kt::FakeDriver::last(kt::VoiceOp::Volume, old_voice, 0), 0u);
    EXPECT_GT(kt::FakeDriver::last(kt::VoiceOp::Volume, plays[1].voice, 0), 0u);
}

TEST_F(ItPlayback, DifferentNoteIsNoDuplicate) {
    // Instrument and sample are the same for both notes, so only the differing pitch keeps the
    // duplicate check from cutting the first.
    ASSERT_NE(play(song(instrument(NA_CONTINUE, DC_NOTE, DA_CUT), {60, 64}).build()), nullptr);
    kt::run_ticks(4);
    const std::vector<kt::VoiceCall> plays = kt::FakeDriver::calls_of(kt::VoiceOp::Play);
    ASSERT_EQ(plays.size(), 2u);
    EXPECT_GT(kt::FakeDriver::last(kt::VoiceOp::Volume, plays[0].voice, 0), 0u);
}

TEST_F(ItPlayback, StereoChannelPanningIsKeptAndDisabledChannelsAreSilent) {
    // No notes are passed because the pattern is replaced below with one that uses two channels.
    ItFile f = song(instrument(NA_CUT), {});
    f.channel_panning[0] = 0;          // hard left, not the loader's default
    f.channel_panning[1] = 0x80 | 32;  // disabled
    Bytes data = it_entry(1, 0x03, {60, 1});
    const Bytes second = it_entry(2, 0x03, {60, 1});
    data.insert(data.end(), second.begin(), second.end());
    // The first zero ends the row shared by both entries; the other 63 are the empty rows that
    // complete the pattern.
    data.insert(data.end(), 64, 0);
    f.patterns[0] = {64, data};
    ASSERT_NE(play(f.build()), nullptr);
    kt::run_ticks(2);
    const int left = module_->channels[0].voice_index;
    const int disabled = module_->channels[1].voice_index;
    ASSERT_NE(left, disabled);
    EXPECT_EQ(kt::FakeDriver::last(kt::VoiceOp::Panning, left), 0u);
    EXPECT_GT(kt::FakeDriver::last(kt::VoiceOp::Volume, left, 0), 0u);
    // The disabled channel's note is still followed to a voice, and its silence shows as volume 0
    // there.
    EXPECT_EQ(kt::FakeDriver::last(kt::VoiceOp::Volume, disabled), 0u);
    EXPECT_EQ(play_channel_is_muted(1), 1);
}

TEST_F(ItPlayback, SongWithoutSamplesPlaysSilence) {
    ItFile f = song(instrument(NA_CUT), {60, 62});
    // The instrument's note table now names a sample that the song lacks, so the song loads and
    // runs but its notes start no voice.
    f.samples.clear();
    ASSERT_NE(play(f.build()), nullptr);
    kt::run_ticks(4);
    EXPECT_EQ(kt::FakeDriver::count(kt::VoiceOp::Play), 0);
}

}  // namespace
