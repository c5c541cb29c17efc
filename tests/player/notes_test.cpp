/*
 * Composes small modules in memory, plays them tick by tick on the recording FakeDriver, and
 * checks how notes, instruments and new note actions change channels, voices and driver calls.
 * ModuleBuilder writes the song, and either the fixture's start() or build() followed by
 * play_start() makes it current, which has to happen before a tick is run. At speed 1 a tick is
 * also a row, so those tests count rows by counting ticks. FakeDriver keeps its record until
 * clear() is called, so a test clears it to count only the calls of the ticks that follow. Tests
 * that loop over a case table build and free a module per case, and the random tests also share
 * the generator held in the context.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/context.h"
#include "kestal/pitch.h"
#include "player/passes.h"
#include "player/random.h"
#include "support/module_builder.h"
#include "support/trace_on.h"

using namespace kestal;

namespace {

using kt::FakeDriver;
using kt::ModuleBuilder;
using kt::VoiceOp;

// Keeps the base fixture's number of voices, unlike the two fixtures further down, which override
// voices() to make voices scarce or countable.
class Notes : public kt::PlayerTest {};

TEST_F(Notes, NoteWithoutInstrumentRestartsTheSampleButKeepsTheVolume) {
    ModuleBuilder b(1);
    b.order({0}).speed(1);
    const int p = b.pattern(4);
    const int s = b.sample(100000, 8363, 40);
    b.note(p, 0, 0, 48).instrument(p, 0, 0, static_cast<u8>(s));
    // A note with no instrument number: the sample starts again at the new pitch, but the
    // channel's current volume has to survive.
    b.note(p, 1, 0, 60);
    b.note(p, 2, 0, 48).instrument(p, 2, 0, static_cast<u8>(s));
    start(b);
    play_handle_tick();
    EXPECT_EQ(FakeDriver::count(VoiceOp::Play, 0), 1);
    EXPECT_EQ(FakeDriver::last(VoiceOp::Volume, 0), 160u);  // 40 x 4
    EXPECT_EQ(FakeDriver::last(VoiceOp::Frequency, 0), 8363u);  // note 48: period 1712
    // Moves the volume away from the sample's default of 40, so that the next row tells the two
    // outcomes apart: 20 x 4 = 80 if the volume is kept, 160 if it is reloaded.
    module->channels[0].base_volume = 20;

    FakeDriver::clear();
    play_handle_tick();  // row 1: note alone
    EXPECT_EQ(FakeDriver::count(VoiceOp::Play, 0), 1);
    EXPECT_EQ(FakeDriver::last(VoiceOp::Volume, 0), 80u);  // not reloaded
    // The period function counts in half-notes, so note 60 is passed as 120. That is one octave
    // above note 48, which halves the period from 1712 to 856 and gives a frequency of 16726.
    EXPECT_EQ(FakeDriver::last(VoiceOp::Frequency, 0), 14317456u / pitch_amiga_period(120, 8363));

    FakeDriver::clear();
    play_handle_tick();  // row 2: note and instrument reload the default volume
    EXPECT_EQ(FakeDriver::last(VoiceOp::Volume, 0), 160u);
}

TEST_F(Notes, InstrumentWithoutNoteReloadsVolumeButTriggersNothing) {
    ModuleBuilder b(1);
    b.order({0}).speed(1);
    const int p = b.pattern(4);
    const int s = b.sample(100000, 8363, 40);
    b.note(p, 0, 0, 48).instrument(p, 0, 0, static_cast<u8>(s));
    b.instrument(p, 1, 0, static_cast<u8>(s));
    start(b);
    play_handle_tick();
    ChannelState& ch = module->channels[0];
    // Volume, period and key state are all set to values that row 1 has to overwrite. Without this
    // the checks below would pass even if the instrument number were ignored, since row 0 already
    // left 40 and 1712 behind.
    ch.base_volume = 10;
    ch.base_period = 1000;
    ch.params.key_state = KEY_RELEASED;
    FakeDriver::clear();
    play_handle_tick();
    EXPECT_EQ(FakeDriver::count(VoiceOp::Play, 0), 0);
    EXPECT_EQ(ch.base_volume, 40);
    EXPECT_EQ(ch.base_period, 1712);  // from the previous row note
    EXPECT_EQ(ch.params.key_state, 0);
    EXPECT_EQ(FakeDriver::last(VoiceOp::Volume, 0), 160u);
}

// The trace reports each channel at a row start whether or not the row holds data for it. The
// speed stays at the builder's default, at which 12 ticks contain two row starts, hence the same
// four lines twice.
TEST_F(Notes, TraceLinesForEveryChannelAtEveryRowStart) {
    const kt::TraceOn trace;
    ModuleBuilder b(4);
    b.order({0});
    const int p = b.pattern(8);
    b.note(p, 0, 2, 48);  // only one channel has data
    start(b);
    // Capturing begins after start(), so only output printed by the ticks themselves is compared.
    testing::internal::CaptureStdout();
    kt::run_ticks(12);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string row = "channel 0 and track 0 Just set.\nchannel 1 and track 1 Just set.\n"
                            "channel 2 and track 2 Just set.\nchannel 3 and track 3 Just set.\n";
    EXPECT_EQ(out, row + row);
}

// Without MOD_NEW_NOTE_ACTIONS the voice index equals the channel index. Using channel 3 makes
// this visible, because a search for a free voice would have returned voice 0.
TEST_F(Notes, WithoutNewNoteActionsChannelDrivesItsOwnVoiceAndMuteSilencesIt) {
    ModuleBuilder b(4);
    b.order({0}).speed(1);
    const int p = b.pattern(4);
    const int s = b.sample(100000);
    b.note(p, 0, 3, 48).instrument(p, 0, 3, static_cast<u8>(s));
    b.note(p, 1, 3, 50);
    start(b);
    EXPECT_EQ(play_channel_voice_index(3), 0);  // zero-filled before any note
    play_handle_tick();
    EXPECT_EQ(play_channel_voice_index(3), 3);
    EXPECT_EQ(FakeDriver::count(VoiceOp::Play, 3), 1);
    EXPECT_EQ(FakeDriver::last(VoiceOp::Volume, 3), 256u);
    // Muting acts on the volume sent to the driver and not on the note logic. Over the next two
    // ticks the voice still gets one Play for the note on row 1 and a Frequency call per tick, but
    // its volume is 0.
    play_channels_mute(3);
    FakeDriver::clear();
    kt::run_ticks(2);
    EXPECT_EQ(FakeDriver::last(VoiceOp::Volume, 3), 0u);
    EXPECT_EQ(FakeDriver::count(VoiceOp::Play, 3), 1);       // the new note still starts
    EXPECT_EQ(FakeDriver::count(VoiceOp::Frequency, 3), 2);  // and the voice keeps running
    // The count of sounding voices stays at 0 here because it belongs to the new note action path;
    // the ContinueTakesASecondVoice test sees it reach 2.
    EXPECT_EQ(module->total_channels, 0);
}

// New note actions: two notes on channel 0 of an instrument module.
class NewNoteActions : public kt::PlayerTest {
protected:
    // One pattern channel with four voices leaves spare ones, so a second note can move to a new
    // voice while the old one goes on.
    int voices() const override { return 4; }
    // Two rows with a note each on channel 0; the instrument has `nna`.
    void build(u8 nna, u16 fadeout = 0, u8 second_note = 60) {
        ModuleBuilder b(1);
        b.order({0}).speed(1).flags(MOD_INSTRUMENTS | MOD_NEW_NOTE_ACTIONS);
        const int p = b.pattern(8);
        b.sample(100000);
        const int i = b.add_instrument();
        // The action is read from the instrument of the note already sounding when the next one
        // arrives, so both rows use the same instrument. With a fadeout of 0 a fading voice keeps
        // its level, and only tests that pass a step see it fall.
        b.instrument_at(i).nna_type = nna;
        b.instrument_at(i).fadeout = fadeout;
        b.note(p, 0, 0, 48).instrument(p, 0, 0, static_cast<u8>(i));
        b.note(p, 1, 0, second_note).instrument(p, 1, 0, static_cast<u8>(i));
        start(b);
    }
};

// The second note reuses voice 0: two Play calls there, none on voice 1, and the channel still
// points at the same voice.
TEST_F(NewNoteActions, CutKeepsTheVoice) {
    build(NA_CUT);
    kt::run_ticks(2);
    EXPECT_EQ(play_channel_voice_index(0), 0);
    EXPECT_EQ(FakeDriver::count(VoiceOp::Play, 0), 2);
    EXPECT_EQ(FakeDriver::count(VoiceOp::Play, 1), 0);
}

TEST_F(NewNoteActions, ContinueTakesASecondVoiceAndTheOldOneSounds) {
    build(NA_CONTINUE);
    kt::run_ticks(2);
    EXPECT_EQ(play_channel_voice_index(0), 1);
    // The old voice is detached but keeps its owner pointer. That link is how later commands of
    // the channel can still reach voices it no longer drives.
    EXPECT_EQ(module->voices[0].attached, 0);
    EXPECT_EQ(module->voices[0].owner, &module->channels[0]);
    EXPECT_EQ(module->voices[1].attached, 1);
    FakeDriver::clear();
    kt::run_ticks(1);
    EXPECT_EQ(FakeDriver::last(VoiceOp::Volume, 0), 256u);
    EXPECT_EQ(FakeDriver::last(VoiceOp::Volume, 1), 256u);
    EXPECT_EQ(module->real_channels, 1);   // only voice 1 is driven by its channel
    EXPECT_EQ(module->total_channels, 2);
}

TEST_F(NewNoteActions, OffAndFadeActOnTheOldVoice) {
    build(NA_OFF);
    kt::run_ticks(2);
    // No volume envelope: key off also starts the fade-out.
    EXPECT_EQ(module->voices[0].params.key_state, KEY_RELEASED | KEY_FADING);
    EXPECT_EQ(module->voices[1].params.key_state, 0);
}

TEST_F(NewNoteActions, FadeRunsTheFadeOutUntilTheOldVoiceStops) {
    // A step of 16384 is half of the full level 32768, so the fade lasts exactly two ticks and
    // each stage can be checked on its own.
    build(NA_FADE, 16384);
    kt::run_ticks(2);
    EXPECT_EQ(module->voices[0].params.key_state, KEY_FADING);
    // 32768 -> 16384 on the tick of the new note, 0 on the next; stopped after.
    kt::run_ticks(1);
    EXPECT_EQ(module->voices[0].params.fade_level, 0);
    // Clearing here limits the count to the fourth tick, so the Stop must come on the tick after
    // the level reached 0, and only for the old voice.
    FakeDriver::clear();
    kt::run_ticks(1);
    EXPECT_EQ(FakeDriver::count(VoiceOp::Stop, 0), 1);
    EXPECT_EQ(FakeDriver::count(VoiceOp::Stop, 1), 0);
}

// The new note action is always continue, which leaves the old voice untouched with key state 0.
// Any change to it therefore comes from the duplicate check. A cut shows as fade level 0, while
// off and fade show as key state bits. The sample and instrument checks match although the notes
// differ (48 and 60), because only the compared property has to be equal.
TEST_F(NewNoteActions, DuplicateChecks) {
    const struct {
        u8 type;
        u8 action;
        u8 second_note;
        bool cut;
        u8 key_state;
    } cases[] = {
        {DC_NOTE, DA_CUT, 48, true, 0},
        {DC_NOTE, DA_CUT, 60, false, 0},  // another note is no duplicate
        {DC_SAMPLE, DA_OFF, 60, false, KEY_RELEASED | KEY_FADING},
        {DC_INSTRUMENT, DA_FADE, 60, false, KEY_FADING},
        {DC_OFF, DA_CUT, 48, false, 0},
    };
    for (const auto& c : cases) {
        ModuleBuilder b(1);
        b.order({0}).speed(1).flags(MOD_INSTRUMENTS | MOD_NEW_NOTE_ACTIONS);
        const int p = b.pattern(8);
        b.sample(100000);
        const int i = b.add_instrument();
        b.instrument_at(i).nna_type = NA_CONTINUE;
        b.instrument_at(i).dup_check_type = c.type;
        b.instrument_at(i).dup_check_action = c.action;
        b.note(p, 0, 0, 48).instrument(p, 0, 0, 0);
        b.note(p, 1, 0, c.second_note).instrument(p, 1, 0, 0);
        // Built directly instead of through start(), since the fixture holds a single module and
        // each case needs a fresh one. The loop therefore has to free it itself.
        Module* m = b.build();
        ASSERT_NE(m, nullptr);
        play_start(m);
        kt::run_ticks(2);
        const VoiceState& old_voice = m->voices[0];
        EXPECT_EQ(old_voice.params.fade_level == 0, c.cut) << int(c.type) << "/" << int(c.action);
        EXPECT_EQ(old_voice.params.key_state, c.key_state) << int(c.type) << "/" << int(c.action);
        kt::free_module(m);
    }
}

class VoiceStealing : public kt::PlayerTest {
protected:
    // A single voice forces the second note to steal or to go without.
    int voices() const override { return 1; }
};

// Channel 0 takes the only voice on row 0, and channel 1 asks for one on row 1. The one-shot
// sample's voice is given up. The looping one rates 8192 x 2 x 4 = 65536, which is too much to be
// stolen, so channel 1 ends with a null voice pointer and channel 0 keeps playing.
TEST_F(VoiceStealing, QuietestVoiceIsStolenButNotAboveTheLimit) {
    for (bool looping : {false, true}) {
        ModuleBuilder b(2);
        b.order({0}).speed(1).flags(MOD_INSTRUMENTS | MOD_NEW_NOTE_ACTIONS);
        const int p = b.pattern(4);
        const int s = b.sample(100000);
        if (looping) {
            b.sample_at(s).flags |= SMP_LOOP;
            // The loop spans the whole sample, so the two passes differ in the loop flag and not
            // in what is heard during two ticks.
            b.sample_at(s).loop_end = 100000;
        }
        b.add_instrument();
        b.note(p, 0, 0, 48).instrument(p, 0, 0, 0);
        b.note(p, 1, 1, 48).instrument(p, 1, 1, 0);
        Module* m = b.build();
        ASSERT_NE(m, nullptr);
        play_start(m);
        kt::run_ticks(2);
        if (looping) {
            // An attached looping voice at full volume counts 8192 x 2 x 4.
            EXPECT_EQ(m->channels[1].voice, nullptr);
            EXPECT_EQ(m->channels[0].voice, &m->voices[0]);
        } else {
            EXPECT_EQ(m->channels[1].voice, &m->voices[0]);
            EXPECT_EQ(m->channels[0].voice, nullptr);  // it lost the voice
            EXPECT_EQ(m->voices[0].owner_channel, 1);
        }
        kt::free_module(m);
    }
}

// The search takes the first stopped voice and falls back to the first one without a sample. No
// tick is run, so no voice holds a sample here, and the result depends only on what the driver
// reports as stopped.
TEST_F(Notes, FindVoicePrefersStoppedVoices) {
    ModuleBuilder b(1);
    b.order({0}).flags(MOD_INSTRUMENTS | MOD_NEW_NOTE_ACTIONS);
    b.pattern(4);
    start(b);
    EXPECT_EQ(play_find_voice(module), 0);
    FakeDriver::set_stopped(0, false);  // still sounding, even without a sample
    EXPECT_EQ(play_find_voice(module), 1);
    for (int v = 0; v < 8; ++v) FakeDriver::set_stopped(v, false);
    EXPECT_EQ(play_find_voice(module), 0);  // none stopped: the first without a sample
}

// Every channel starts at panning 100, so each result names its source: 124 from the pitch, 10
// from the sample's own panning and 200 from the instrument's.
TEST_F(Notes, PitchPanAndOwnPanning) {
    ModuleBuilder b(3);
    b.order({0}).speed(1).flags(MOD_INSTRUMENTS);
    b.channel_panning(0, 100).channel_panning(1, 100).channel_panning(2, 100);
    const int p = b.pattern(2);
    const int s0 = b.sample(1000);
    const int s1 = b.sample(1000);
    b.sample_at(s1).flags |= SMP_OWN_PAN;
    b.sample_at(s1).panning = 10;
    const int i0 = b.add_instrument();
    b.instrument_at(i0).flags = INS_PITCH_PAN;
    b.instrument_at(i0).pitch_pan_center = 48;
    b.instrument_at(i0).pitch_pan_separation = 16;
    const int i1 = b.add_instrument();  // maps to sample 1, which has its own panning
    const int i2 = b.add_instrument();
    b.instrument_at(i2).flags = INS_OWN_PAN;
    b.instrument_at(i2).panning = 200;
    // Only two samples exist, so the third instrument has every note mapped by hand to sample 0.
    // That sample has no panning of its own, which leaves the instrument as the source of the 200.
    for (int n = 0; n < NUM_NOTES; ++n) b.instrument_at(i2).sample_number[n] = static_cast<u16>(s0);
    b.note(p, 0, 0, 60).instrument(p, 0, 0, static_cast<u8>(i0));
    b.note(p, 0, 1, 60).instrument(p, 0, 1, static_cast<u8>(i1));
    b.note(p, 0, 2, 60).instrument(p, 0, 2, static_cast<u8>(i2));
    start(b);
    play_handle_tick();
    EXPECT_EQ(FakeDriver::last(VoiceOp::Panning, 0), 124u);  // 100 + (12 x 16) / 8
    EXPECT_EQ(FakeDriver::last(VoiceOp::Panning, 1), 10u);
    EXPECT_EQ(FakeDriver::last(VoiceOp::Panning, 2), 200u);
}

// The offset is (note - center) x separation / 8 in signed integers, added to the channel panning
// and held to 0..255. For note 100, center 0 and separation 64 it is 800, so 250 becomes 1050 and
// is cut to 255. Surround is a marker and not a position, so it must pass through unchanged.
TEST_F(Notes, PitchPanTruncatesTowardZeroAndIsClamped) {
    const struct {
        u16 channel_pan;
        u8 note, center, separation;
        int pan_enabled;
        u32 want;
    } cases[] = {
        {100, 45, 48, 3, 1, 99},    // -9 / 8 is -1, not -2
        {100, 51, 48, 3, 1, 101},
        {250, 100, 0, 64, 1, 255},  // held to the right edge
        {10, 0, 100, 64, 1, 0},     // and to the left one
        {PAN_SURROUND, 100, 0, 64, 1, PAN_SURROUND},
        {100, 100, 0, 64, 0, 100},  // panning effects switched off
    };
    for (const auto& c : cases) {
        ModuleBuilder b(1);
        b.order({0}).speed(1).flags(MOD_INSTRUMENTS).channel_panning(0, c.channel_pan);
        const int p = b.pattern(2);
        b.sample(1000);
        Instrument& ins = b.instrument_at(b.add_instrument());
        ins.flags = INS_PITCH_PAN;
        ins.pitch_pan_center = c.center;
        ins.pitch_pan_separation = c.separation;
        b.note(p, 0, 0, c.note).instrument(p, 0, 0, 0);
        Module* m = b.build();
        ASSERT_NE(m, nullptr);
        // Set on the finished module before the first tick, because the note pass reads it when it
        // works out the panning.
        m->pan_enabled = c.pan_enabled;
        play_start(m);
        play_handle_tick();
        EXPECT_EQ(FakeDriver::last(VoiceOp::Panning, 0), c.want) << c.channel_pan << " note " << int(c.note);
        kt::free_module(m);
    }
}

// The test repeats the note pass's arithmetic on a known sequence. It fixes the results and also
// how many values are drawn and in which order, because a draw added, dropped or swapped would
// shift every later random effect in a song.
TEST_F(Notes, RandomVolumeAndPanningOnlyAddAndDrawInOrder) {
    // The raw values the generator gives after a restart with `seed`,
    // reduced to 15 bits.
    auto raw_sequence = [](u32 seed) {
        PlayRandom random;
        random.seed(seed);
        std::vector<int> out;
        // Three values are enough: a note takes at most two, and the third serves to check where
        // the generator stands afterwards.
        for (int i = 0; i < 3; ++i) out.push_back(static_cast<int>(random.next() & 0x7FFF));
        return out;
    };
    const struct {
        u8 random_volume, random_panning;
        int pan_enabled;
        u16 channel_pan;
        int draws;  // values taken by the note pass
    } cases[] = {
        {100, 50, 1, 100, 2},
        {100, 0, 1, 100, 2},  // a 0 % panning variation still draws
        {0, 50, 1, 100, 1},   // no volume variation: no draw for it
        {100, 50, 0, 100, 1}, // panning effects off: no panning draw
        {100, 50, 1, PAN_SURROUND, 1},
        {255, 255, 1, 200, 2},
    };
    for (const auto& c : cases) {
        ModuleBuilder b(1);
        b.order({0}).speed(1).flags(MOD_INSTRUMENTS).channel_panning(0, c.channel_pan);
        const int p = b.pattern(2);
        b.sample(1000, 8363, 40);
        Instrument& ins = b.instrument_at(b.add_instrument());
        ins.random_volume = c.random_volume;
        ins.random_panning = c.random_panning;
        b.note(p, 0, 0, 48).instrument(p, 0, 0, 0);
        Module* m = b.build();
        ASSERT_NE(m, nullptr);
        m->pan_enabled = c.pan_enabled;
        play_start(m);
        const u32 seed = 1234;
        const std::vector<int> raw = raw_sequence(seed);
        std::size_t next = 0;
        int volume = 40;
        // Volume comes before panning, and a variation of 0 skips the volume draw altogether.
        // Panning behaves differently: its draw depends on the panning switch and on surround, not
        // on the percentage.
        if (c.random_volume != 0) {
            // Scales 15 bits to 0..511. The divisor 25600 is 100 x 256, so r = 256 applies the
            // exact percentage and larger values up to almost twice it. With panning 100, a
            // variation of 50 and r = 256 the result is 100 + 50 = 150.
            const int r = raw[next++] * 512 / 32768;
            volume = std::min(64, 40 + (40 * (c.random_volume * r)) / 25600);
        }
        int pan = c.channel_pan;
        if (c.pan_enabled != 0 && pan != PAN_SURROUND) {
            const int r = raw[next++] * 512 / 32768;
            pan = std::min(255, pan + (pan * (c.random_panning * r)) / 25600);
        }
        // Guards the table itself: the prediction above has to use as many values as the case
        // claims.
        ASSERT_EQ(static_cast<int>(next), c.draws);
        // The seed must be set after play_start, which restarts the generator and would discard
        // it.
        ctx().random.seed(seed);
        play_handle_tick();
        const ChannelState& ch = m->channels[0];
        EXPECT_EQ(ch.base_volume, volume) << int(c.random_volume);
        EXPECT_EQ(ch.volume, volume);
        EXPECT_GE(ch.base_volume, 40);
        EXPECT_EQ(ch.params.panning, pan) << int(c.random_panning) << " pan " << c.channel_pan;
        // The next value from the context is the first one the note pass did not use, so equality
        // here proves that exactly c.draws values were taken.
        EXPECT_EQ(static_cast<int>(ctx().random.next() & 0x7FFF), raw[static_cast<std::size_t>(c.draws)])
            << "draws " << c.draws;
        kt::free_module(m);
    }
}

// The second note's action sends a key off to the old voice. KEY_RELEASED is set in every case,
// while KEY_FADING joins it at once only if the volume envelope is off or loops.
TEST_F(NewNoteActions, NoteOffFadesAtOnceUnlessASustainingEnvelopeRuns) {
    const struct {
        u8 env_flags;
        u8 key_state;
    } cases[] = {
        {0, KEY_RELEASED | KEY_FADING},
        {ENV_ON, KEY_RELEASED},
        {ENV_ON | ENV_SUSTAIN, KEY_RELEASED},
        {ENV_ON | ENV_LOOP, KEY_RELEASED | KEY_FADING},
    };
    for (const auto& c : cases) {
        ModuleBuilder b(1);
        b.order({0}).speed(1).flags(MOD_INSTRUMENTS | MOD_NEW_NOTE_ACTIONS);
        const int p = b.pattern(8);
        b.sample(100000);
        Instrument& ins = b.instrument_at(b.add_instrument());
        ins.nna_type = NA_OFF;
        ins.vol_env.flags = c.env_flags;
        ins.vol_env.num_points = 2;
        // Both points hold 256 and the last lies at position 100, so in two ticks the envelope
        // neither changes the level nor reaches its end, and only its flags can decide the
        // outcome.
        ins.vol_env.points[0] = EnvPoint{0, 256};
        ins.vol_env.points[1] = EnvPoint{100, 256};
        b.note(p, 0, 0, 48).instrument(p, 0, 0, 0);
        b.note(p, 1, 0, 60).instrument(p, 1, 0, 0);
        Module* m = b.build();
        ASSERT_NE(m, nullptr);
        play_start(m);
        kt::run_ticks(2);
        EXPECT_EQ(m->voices[0].attached, 0);
        EXPECT_EQ(m->voices[0].params.key_state, c.key_state) << "envelope flags " << int(c.env_flags);
        EXPECT_EQ(m->voices[1].params.key_state, 0);
        kt::free_module(m);
    }
}

// Calls the command handler directly on states set by hand, with no ticks run. Values 0 to 2 cut,
// release or fade every voice the channel owns, including the one it drives. Values 3 to 6 replace
// the channel's note action, and 7 to 12 switch the volume, panning and pitch envelopes of the
// driven voice off and on in pairs. Values 13 and 15 change nothing.
TEST_F(NewNoteActions, PastNoteAndEnvelopeCommands) {
    build(NA_CONTINUE);
    ChannelState& ch = module->channels[0];
    VoiceState* v = module->voices;
    struct Snapshot {
        u16 fade[3];
        u8 keys[3];
        u8 note_action;
        u8 vol, pan, pitch;
        // The defaulted comparison covers the arrays element by element, so a case also fails if
        // the command touches something it should leave alone, such as voice 2.
        bool operator==(const Snapshot&) const = default;
    };
    // Runs before each case because the commands modify this state in place, and a leftover change
    // would hide or fake the next result.
    auto reset = [&] {
        for (int j = 0; j < 3; ++j) {
            v[j].params.fade_level = 32768;
            v[j].params.key_state = 0;
        }
        // Voices 0 and 1 belong to the channel (1 is the one it drives);
        // voice 2 belongs to nobody. Voice 0's running volume envelope
        // sustains, voice 1's loops.
        v[0].owner = &ch;
        v[1].owner = &ch;
        v[2].owner = nullptr;
        v[0].vol_env.flags = ENV_ON | ENV_SUSTAIN;
        v[1].vol_env.flags = ENV_ON | ENV_LOOP;
        ch.voice = &v[1];
        // Bit 0x80 has to survive commands 3 to 6, which replace only the action below it.
        // Starting from fade means that 3, 4 and 5 show a change, while 6 selects what is already
        // set.
        ch.params.note_action = 0x80 | NA_FADE;
        // Deliberately differs from the voice's vol_env.flags, which loop. Command 1 gives voice 1
        // both key bits, so the key off decides by vol_env.flags and not by these switches.
        v[1].params.vol_env_flags = ENV_ON | ENV_SUSTAIN;
        v[1].params.pan_env_flags = ENV_LOOP;
        v[1].params.pitch_env_flags = ENV_ON;
    };
    auto snap = [&] {
        return Snapshot{{v[0].params.fade_level, v[1].params.fade_level, v[2].params.fade_level},
                        {v[0].params.key_state, v[1].params.key_state, v[2].params.key_state},
                        ch.params.note_action,
                        v[1].params.vol_env_flags,
                        v[1].params.pan_env_flags,
                        v[1].params.pitch_env_flags};
    };
    constexpr u8 R = KEY_RELEASED, F = KEY_FADING;
    // The starting switches of the driven voice. Panning starts without ENV_ON and the other two
    // with it, so of the six switch commands 7, 10 and 11 have a visible effect, and 8, 9 and 12
    // ask for the state already present.
    constexpr u8 VS = ENV_ON | ENV_SUSTAIN, PL = ENV_LOOP, PI = ENV_ON;
    const struct {
        u8 x;
        Snapshot want;
    } cases[] = {
        {0, {{0, 0, 32768}, {0, 0, 0}, 0x80 | NA_FADE, VS, PL, PI}},
        {1, {{32768, 32768, 32768}, {R, R | F, 0}, 0x80 | NA_FADE, VS, PL, PI}},
        {2, {{32768, 32768, 32768}, {F, F, 0}, 0x80 | NA_FADE, VS, PL, PI}},
        {3, {{32768, 32768, 32768}, {0, 0, 0}, 0x80 | NA_CUT, VS, PL, PI}},
        {4, {{32768, 32768, 32768}, {0, 0, 0}, 0x80 | NA_CONTINUE, VS, PL, PI}},
        {5, {{32768, 32768, 32768}, {0, 0, 0}, 0x80 | NA_OFF, VS, PL, PI}},
        {6, {{32768, 32768, 32768}, {0, 0, 0}, 0x80 | NA_FADE, VS, PL, PI}},
        {7, {{32768, 32768, 32768}, {0, 0, 0}, 0x80 | NA_FADE, ENV_SUSTAIN, PL, PI}},
        {8, {{32768, 32768, 32768}, {0, 0, 0}, 0x80 | NA_FADE, VS, PL, PI}},
        {9, {{32768, 32768, 32768}, {0, 0, 0}, 0x80 | NA_FADE, VS, PL, PI}},
        {10, {{32768, 32768, 32768}, {0, 0, 0}, 0x80 | NA_FADE, VS, PL | ENV_ON, PI}},
        {11, {{32768, 32768, 32768}, {0, 0, 0}, 0x80 | NA_FADE, VS, PL, 0}},
        {12, {{32768, 32768, 32768}, {0, 0, 0}, 0x80 | NA_FADE, VS, PL, PI}},
        {13, {{32768, 32768, 32768}, {0, 0, 0}, 0x80 | NA_FADE, VS, PL, PI}},
        {15, {{32768, 32768, 32768}, {0, 0, 0}, 0x80 | NA_FADE, VS, PL, PI}},
    };
    for (const auto& c : cases) {
        reset();
        play_nna_command(module, &ch, c.x);
        EXPECT_TRUE(snap() == c.want) << "S7" << std::hex << int(c.x);
    }
    // Without a voice the envelope switches do nothing.
    reset();
    // Command 7 cleared ENV_ON on voice 1 in the table above. With the channel's voice pointer
    // null it must leave that voice alone, even though the channel still owns it.
    ch.voice = nullptr;
    play_nna_command(module, &ch, 7);
    EXPECT_EQ(v[1].params.vol_env_flags, VS);
}

TEST_F(Notes, EnvelopeSwitchActsAgainAfterTheVoiceIsAssigned) {
    // Both channels play an instrument whose volume envelope is silent;
    // channel 0 switches the envelope off on the note's row. The voice gets
    // the channel's envelope flags when it is assigned, and the row's S77 is
    // applied once more afterwards, so the note sounds from its first tick.
    ModuleBuilder b(2);
    b.order({0}).speed(1).flags(MOD_INSTRUMENTS);
    const int p = b.pattern(2);
    b.sample(100000);
    Instrument& ins = b.instrument_at(b.add_instrument());
    ins.vol_env.flags = ENV_ON;
    ins.vol_env.num_points = 2;
    // Both points are 0, so a note that follows this envelope is silent. Channel 1 does follow it
    // and proves that the 256 on channel 0 comes from the switch.
    ins.vol_env.points[0] = EnvPoint{0, 0};
    ins.vol_env.points[1] = EnvPoint{100, 0};
    b.note(p, 0, 0, 48).instrument(p, 0, 0, 0).effect(p, 0, 0, OP_IT_S0, 0x77);
    b.note(p, 0, 1, 48).instrument(p, 0, 1, 0);
    start(b);
    play_handle_tick();
    EXPECT_EQ(FakeDriver::last(VoiceOp::Volume, 0), 256u);
    EXPECT_EQ(FakeDriver::last(VoiceOp::Volume, 1), 0u);
    EXPECT_EQ(module->voices[0].params.vol_env_flags & ENV_ON, 0);
}

// The result is a 15-bit draw x n / 32768. The draw is at most 32767, so the result stays below n,
// and n = 0 gives 0.
TEST(FxRandom, StaysInRange) {
    for (int n : {1, 2, 256, 512}) {
        for (int i = 0; i < 2000; ++i) {
            const int v = fx_random(n);
            ASSERT_GE(v, 0);
            ASSERT_LT(v, n);
        }
    }
    EXPECT_EQ(fx_random(0), 0);
    ctx().random.seed(7);
    // A copy carries the generator's whole state, so the twin foretells the next value without
    // advancing the context's own generator. A draw of 16384 with n = 512, for example, would give
    // 256.
    PlayRandom twin = ctx().random;
    const int r = static_cast<int>(twin.next() & 0x7FFF);
    EXPECT_EQ(fx_random(512), r * 512 / 32768);
}

}  // namespace
