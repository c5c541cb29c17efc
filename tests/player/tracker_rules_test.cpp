// Playback rules that Impulse Tracker and FastTracker 2 modules follow and
// other modules do not: composed modules played on the recording driver, with
// the same song under the generic rules as the contrast.

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "kestal/pitch.h"
#include "player/passes.h"
#include "support/module_builder.h"

using namespace kestal;

namespace {

using kt::FakeDriver;
using kt::ModuleBuilder;
using kt::VoiceOp;

constexpr u8 IT = RULES_IMPULSETRACKER;
constexpr u8 FT2 = RULES_FASTTRACKER2;
constexpr u8 GENERIC = RULES_GENERIC;
constexpr u8 UNKNOWN_RULES = 200;

class TrackerRules : public kt::PlayerTest {
protected:
    // Builds and starts a module, releasing the one a previous case started.
    Module* restart(ModuleBuilder& b) {
        kt::free_module(module);
        module = nullptr;
        return start(b);
    }
    // The volume sent to a voice on each of the next ticks (0 before any).
    static std::vector<u32> volumes(int voice, int ticks) {
        std::vector<u32> out;
        for (int t = 0; t < ticks; ++t) {
            play_handle_tick();
            out.push_back(FakeDriver::last(VoiceOp::Volume, voice, 0));
        }
        return out;
    }
    // The channel's period after each of the next ticks.
    std::vector<u16> periods(int ticks) {
        std::vector<u16> out;
        for (int t = 0; t < ticks; ++t) {
            play_handle_tick();
            out.push_back(module->channels[0].params.period);
        }
        return out;
    }
    static u16 period_of(u8 note) { return pitch_period(0, static_cast<u16>(note * 2), 8363); }
    static void volume_envelope(Instrument& in, u8 flags, std::initializer_list<EnvPoint> points) {
        in.vol_env.flags = flags;
        in.vol_env.num_points = 0;
        for (const EnvPoint& point : points) in.vol_env.points[in.vol_env.num_points++] = point;
    }
};

// ---------------------------------------------------------------- both

TEST_F(TrackerRules, NoteOnAMissingInstrumentOrSampleIsSilent) {
    const struct {
        u8 rules;
        bool bad_instrument;  // else a note the instrument maps to no sample
        bool replays;
    } cases[] = {
        {IT, true, false},      {IT, false, false},     {FT2, true, false},
        {FT2, false, false},    {GENERIC, true, true},  {GENERIC, false, true},
        // A rule set the player does not know (a module composed by a host)
        // follows no tracker's rules.
        {UNKNOWN_RULES, true, true},
    };
    for (const auto& c : cases) {
        ModuleBuilder b(1);
        b.order({0}).speed(1).flags(MOD_INSTRUMENTS).rules(c.rules);
        const int p = b.pattern(4);
        b.sample(100000);
        const int ins = b.add_instrument();
        b.instrument_at(ins).sample_number[60] = 0xFFFF;
        b.note(p, 0, 0, 48).instrument(p, 0, 0, static_cast<u8>(ins));
        if (c.bad_instrument)
            b.note(p, 1, 0, 48).instrument(p, 1, 0, 7);
        else
            b.note(p, 1, 0, 60);
        b.effect(p, 2, 0, OP_PT_C, 32);
        restart(b);
        play_handle_tick();
        FakeDriver::clear();
        kt::run_ticks(2);
        const char* what = c.bad_instrument ? "bad instrument" : "unmapped note";
        if (c.replays) {
            EXPECT_EQ(FakeDriver::count(VoiceOp::Play, 0), 1) << what;
            EXPECT_EQ(FakeDriver::last(VoiceOp::Volume, 0), 128u) << what;
        } else {
            // Stopped at once; the later volume command reaches nothing.
            EXPECT_EQ(FakeDriver::count(VoiceOp::Play, 0), 0) << int(c.rules) << " " << what;
            EXPECT_EQ(FakeDriver::count(VoiceOp::Stop, 0), 1) << int(c.rules) << " " << what;
            EXPECT_EQ(FakeDriver::count(VoiceOp::Volume, 0), 0) << int(c.rules) << " " << what;
            EXPECT_TRUE(FakeDriver::voice(0).stopped);
        }
    }
}

// ---------------------------------------------------------------- Impulse Tracker

TEST_F(TrackerRules, ItNoteFadeFadesWithTheSustainHeld) {
    ModuleBuilder b(1);
    b.order({0}).speed(1).flags(MOD_INSTRUMENTS | MOD_NEW_NOTE_ACTIONS).rules(IT);
    const int p = b.pattern(8);
    b.sample(100000);
    const int ins = b.add_instrument();
    Instrument& in = b.instrument_at(ins);
    in.fadeout = 8192;
    volume_envelope(in, ENV_ON | ENV_SUSTAIN, {{0, 256}, {4, 0}});
    b.note(p, 0, 0, 48).instrument(p, 0, 0, static_cast<u8>(ins));
    b.note(p, 1, 0, 130);  // a note value above the note range: note fade
    start(b);
    EXPECT_EQ(volumes(0, 6), (std::vector<u32>{256, 256, 192, 128, 64, 0}));
    EXPECT_EQ(FakeDriver::count(VoiceOp::Play, 0), 1);  // the fade restarts nothing
    EXPECT_EQ(FakeDriver::count(VoiceOp::Stop, 0), 1);
    EXPECT_EQ(module->voices[0].params.key_state, KEY_FADING);
}

TEST_F(TrackerRules, ItNoteCutStopsTheVoiceAndKeepsTheVolume) {
    for (const u8 rules : {IT, GENERIC}) {
        ModuleBuilder b(1);
        b.order({0}).speed(1).flags(MOD_INSTRUMENTS | MOD_NEW_NOTE_ACTIONS).rules(rules);
        const int p = b.pattern(8);
        b.sample(100000, 8363, 40);
        const int ins = b.add_instrument();
        b.note(p, 0, 0, 48).instrument(p, 0, 0, static_cast<u8>(ins));
        // The loader writes a note cut as a set-volume of 255, then the
        // row's instrument.
        b.effect(p, 1, 0, OP_PT_C, 255).instrument(p, 1, 0, static_cast<u8>(ins));
        b.instrument(p, 2, 0, static_cast<u8>(ins));
        b.note(p, 3, 0, 48);
        restart(b);
        play_handle_tick();
        FakeDriver::clear();
        play_handle_tick();
        if (rules == IT) {
            EXPECT_EQ(FakeDriver::count(VoiceOp::Stop, 0), 1);
            EXPECT_EQ(module->channels[0].base_volume, 40);
            play_handle_tick();  // an instrument alone brings nothing back
            EXPECT_EQ(FakeDriver::count(VoiceOp::Play, 0), 0);
            EXPECT_TRUE(FakeDriver::voice(0).stopped);
            play_handle_tick();  // a note does
            EXPECT_EQ(FakeDriver::count(VoiceOp::Play, 0), 1);
            EXPECT_EQ(FakeDriver::last(VoiceOp::Volume, 0), 160u);
        } else {
            EXPECT_EQ(FakeDriver::count(VoiceOp::Stop, 0), 0);
            EXPECT_EQ(module->channels[0].base_volume, 0);
            play_handle_tick();
            EXPECT_FALSE(FakeDriver::voice(0).stopped);
            EXPECT_EQ(FakeDriver::last(VoiceOp::Volume, 0), 160u);
        }
    }
}

TEST_F(TrackerRules, ItVolumeColumnPitchSlidesAreFourTimesEAndF) {
    // Base period after each row of four ticks, from note 48 (period 1712).
    const struct {
        u8 rules;
        std::vector<int> after;
    } cases[] = {
        // e2: 8 a tick; E00 repeats the memory the column left; f0 the same
        // upwards; E F1 slides finely by 4 and leaves 0xF1, which the column
        // reads as a coarse value.
        {IT, {1712 + 96, 1712 + 192, 1712 + 96, 1712 + 100, 1712 + 100 + 3 * 0xF1 * 4}},
        {GENERIC, {1712 + 24, 1712 + 48, 1712 + 24, 1712 + 28, 1712 + 32}},
    };
    for (const auto& c : cases) {
        ModuleBuilder b(1);
        b.order({0}).speed(4).rules(c.rules);
        const int p = b.pattern(8);
        b.sample(100000);
        b.note(p, 0, 0, 48).instrument(p, 0, 0, 0).volcol(p, 0, 0, VOLCOL_PITCH_DOWN, 2);
        b.effect(p, 1, 0, OP_S3M_E, 0);
        b.volcol(p, 2, 0, VOLCOL_PITCH_UP, 0);
        b.effect(p, 3, 0, OP_S3M_E, 0xF1);
        b.volcol(p, 4, 0, VOLCOL_PITCH_DOWN, 0);
        restart(b);
        std::vector<int> after;
        for (int row = 0; row < 5; ++row) {
            kt::run_ticks(4);
            after.push_back(module->channels[0].base_period);
        }
        EXPECT_EQ(after, c.after) << int(c.rules);
    }
}

TEST_F(TrackerRules, ItTonePortamentoOntoAnEndedNoteStartsIt) {
    for (const u8 rules : {IT, GENERIC}) {
        for (const bool cut : {false, true}) {
            ModuleBuilder b(1);
            b.order({0}).speed(1).flags(MOD_INSTRUMENTS | MOD_NEW_NOTE_ACTIONS).rules(rules);
            const int p = b.pattern(8);
            b.sample(100000);
            const int ins = b.add_instrument();
            b.note(p, 0, 0, 48).instrument(p, 0, 0, static_cast<u8>(ins));
            if (cut) b.effect(p, 1, 0, OP_PT_C, 255);
            b.note(p, 2, 0, 60).effect(p, 2, 0, OP_IT_G, 0x10);
            restart(b);
            kt::run_ticks(2);
            // Without a cut the sample ends by itself.
            if (!cut) FakeDriver::set_stopped(0, true);
            FakeDriver::clear();
            play_handle_tick();
            // The generic cut forgets the row note, so the portamento there
            // has no note to start from and the note starts too.
            const bool starts = rules == IT || cut;
            EXPECT_EQ(FakeDriver::count(VoiceOp::Play), starts ? 1 : 0) << int(rules) << " cut " << cut;
            if (starts) {
                EXPECT_EQ(FakeDriver::last(VoiceOp::Frequency, 0), 14317456u / period_of(60));
            }
        }
    }
}

TEST_F(TrackerRules, ItTonePortamentoAddsToAPitchSlideAndForgetsItsTarget) {
    const struct {
        u8 rules;
        std::vector<u16> sliding;  // ticks of the row with G and E together
        bool back_to_target;       // a later G without a note after reaching it
    } cases[] = {
        {IT, {1712, 1704, 1696, 1688}, false},
        {GENERIC, {1712, 1696, 1680, 1664}, true},
    };
    for (const auto& c : cases) {
        ModuleBuilder b(1);
        b.order({0}).speed(4).flags(MOD_INSTRUMENTS).rules(c.rules);
        const int p = b.pattern(8);
        b.sample(100000);
        const int ins = b.add_instrument();
        b.note(p, 0, 0, 48).instrument(p, 0, 0, static_cast<u8>(ins));
        // Column G by 16 a tick towards note 60, E down by 8 a tick.
        b.note(p, 1, 0, 60).volcol(p, 1, 0, VOLCOL_TONE_PORTA, 4).effect(p, 1, 0, OP_S3M_E, 2);
        b.note(p, 2, 0, 50).effect(p, 2, 0, OP_IT_G, 0xFF);  // reaches note 50 on its tick 1
        b.effect(p, 3, 0, OP_S3M_E, 1);                      // 4 a tick away from it
        b.effect(p, 4, 0, OP_IT_G, 0);
        restart(b);
        kt::run_ticks(4);
        EXPECT_EQ(periods(4), c.sliding) << int(c.rules);
        kt::run_ticks(4);
        EXPECT_EQ(module->channels[0].params.period, period_of(50)) << int(c.rules);
        kt::run_ticks(8);
        const u16 target = period_of(50);
        EXPECT_EQ(module->channels[0].params.period, c.back_to_target ? target : target + 12) << int(c.rules);
    }
}

TEST_F(TrackerRules, ItPortamentoToAnotherSampleKeepsThePlayingVoice) {
    for (const u8 rules : {IT, GENERIC}) {
        ModuleBuilder b(1);
        b.order({0}).speed(2).flags(MOD_INSTRUMENTS | MOD_NEW_NOTE_ACTIONS).rules(rules);
        const int p = b.pattern(8);
        b.sample(100000);
        b.sample(100000);
        for (int i = 0; i < 2; ++i) b.instrument_at(b.add_instrument()).nna_type = NA_CONTINUE;
        b.note(p, 0, 0, 48).instrument(p, 0, 0, 0);
        b.note(p, 1, 0, 60).instrument(p, 1, 0, 1).effect(p, 1, 0, OP_IT_G, 0x08);
        restart(b);
        kt::run_ticks(2);
        FakeDriver::clear();
        kt::run_ticks(2);
        const std::vector<kt::VoiceCall> plays = FakeDriver::calls_of(VoiceOp::Play);
        ASSERT_EQ(plays.size(), 1u) << int(rules);
        EXPECT_EQ(plays[0].handle, 1) << int(rules);
        if (rules == IT) {
            // The new sample starts on the same voice and glides from the old
            // pitch; no second voice sounds.
            EXPECT_EQ(plays[0].voice, 0);
            EXPECT_EQ(module->channels[0].voice_index, 0);
            EXPECT_LT(module->channels[0].params.period, period_of(48));
            EXPECT_GT(module->channels[0].params.period, period_of(60));
        } else {
            EXPECT_EQ(plays[0].voice, 1);
        }
    }
}

TEST_F(TrackerRules, ItInstrumentAloneStartsADifferentSample) {
    const struct {
        u8 rules;
        u8 instrument;  // on row 1, without a note
        bool plays;
    } cases[] = {{IT, 1, true}, {IT, 0, false}, {GENERIC, 1, false}};
    for (const auto& c : cases) {
        ModuleBuilder b(1);
        b.order({0}).speed(1).flags(MOD_INSTRUMENTS | MOD_NEW_NOTE_ACTIONS).rules(c.rules);
        const int p = b.pattern(4);
        b.sample(100000);
        b.sample(100000);
        b.add_instrument();
        b.add_instrument();
        b.note(p, 0, 0, 60).instrument(p, 0, 0, 0);
        b.instrument(p, 1, 0, c.instrument);
        restart(b);
        play_handle_tick();
        FakeDriver::clear();
        play_handle_tick();
        const std::vector<kt::VoiceCall> plays = FakeDriver::calls_of(VoiceOp::Play);
        ASSERT_EQ(plays.size(), c.plays ? 1u : 0u) << int(c.rules) << "/" << int(c.instrument);
        if (c.plays) {
            EXPECT_EQ(plays[0].handle, 1);
            EXPECT_EQ(FakeDriver::last(VoiceOp::Frequency, plays[0].voice), 14317456u / period_of(60));
        }
    }
}

TEST_F(TrackerRules, ItOldEffectsTremorRunsOnEveryTick) {
    const struct {
        u8 rules;
        u8 x;
        std::vector<u32> want;
    } cases[] = {
        {IT, 0x12, {256, 256, 0, 0, 0, 256, 256, 0}},  // two on, three off
        {IT, 0x00, {256, 0, 256, 0, 256, 0, 256, 0}},  // nothing remembered: one and one
        {GENERIC, 0x12, {256, 256, 256, 256, 256, 256, 256, 256}},  // speed 1: never a tick after the first
    };
    for (const auto& c : cases) {
        ModuleBuilder b(1);
        b.order({0}).speed(1).rules(c.rules);
        const int p = b.pattern(8);
        b.sample(100000);
        b.note(p, 0, 0, 48).instrument(p, 0, 0, 0);
        for (int row = 0; row < 8; ++row) b.effect(p, row, 0, OP_S3M_I, c.x);
        restart(b);
        EXPECT_EQ(volumes(0, 8), c.want) << int(c.rules) << " " << int(c.x);
    }
}

// A note cut with an instrument number selects the instrument without
// starting its sample: a later note alone plays that instrument's sample.
TEST_F(TrackerRules, ItNoteCutWithAnInstrumentStartsNothing) {
    ModuleBuilder b(1);
    b.order({0}).speed(1).flags(MOD_INSTRUMENTS | MOD_NEW_NOTE_ACTIONS).rules(IT);
    const int p = b.pattern(4);
    b.sample(100000);
    b.sample(100000);
    b.add_instrument();
    b.add_instrument();
    b.note(p, 0, 0, 60).instrument(p, 0, 0, 0);
    b.effect(p, 1, 0, OP_PT_C, 255).instrument(p, 1, 0, 1);  // as the loader writes ^^^ 02
    b.note(p, 3, 0, 60);
    restart(b);
    play_handle_tick();
    FakeDriver::clear();
    play_handle_tick();
    EXPECT_EQ(FakeDriver::count(VoiceOp::Play), 0);
    EXPECT_EQ(FakeDriver::count(VoiceOp::Stop), 1);
    EXPECT_EQ(module->channels[0].params.instrument, &module->instruments[1]);
    play_handle_tick();
    EXPECT_EQ(FakeDriver::count(VoiceOp::Play), 0);
    play_handle_tick();
    const std::vector<kt::VoiceCall> plays = FakeDriver::calls_of(VoiceOp::Play);
    ASSERT_EQ(plays.size(), 1u);
    EXPECT_EQ(plays[0].handle, 1);
}

// Impulse Tracker's tremor is a count-down that runs on across notes and new
// operands, counts only while the channel has a sample, and reads a count of
// 0 as 1 (without old effects; with them every count is one longer).
TEST_F(TrackerRules, ItTremorIsARunningCountDown) {
    const struct {
        const char* what;
        u8 opcode;
        u8 x;
        bool note_on_row_2;  // else the note comes with row 0
        bool instrument_on_row_2;
        std::vector<u32> want;  // rows 0-7 at speed 1
    } cases[] = {
        {"two on, one off, a note on row 2 restarts nothing", OP_IT_I, 0x21, true, true,
         {256, 256, 0, 256, 256, 0, 256, 256}},
        {"no sample on rows 0-1: the count starts with the note", OP_IT_I, 0x21, false, false,
         {0, 0, 256, 256, 0, 256, 256, 0}},
        {"0 on counts as 1", OP_IT_I, 0x02, true, true, {256, 0, 0, 256, 0, 0, 256, 0}},
        {"old effects: x + 1 on, y + 1 off", OP_S3M_I, 0x10, true, true, {256, 256, 0, 256, 256, 0, 256, 256}},
    };
    for (const auto& c : cases) {
        ModuleBuilder b(1);
        b.order({0}).speed(1).rules(IT);
        const int p = b.pattern(8);
        b.sample(100000);
        if (c.instrument_on_row_2) {
            b.note(p, 0, 0, 48).instrument(p, 0, 0, 0);
            b.note(p, 2, 0, 48).instrument(p, 2, 0, 0);
        } else {
            b.note(p, 2, 0, 48).effect(p, 2, 0, OP_PT_C, 64);
        }
        for (int row = 0; row < 8; ++row) b.effect(p, row, 0, c.opcode, c.x);
        restart(b);
        EXPECT_EQ(volumes(0, 8), c.want) << c.what;
    }
}

// A delayed note sounds again on every repeat of its row by a pattern delay
// in Impulse Tracker; elsewhere it plays once.
TEST_F(TrackerRules, ItDelayedNotePlaysOnEveryRepeatOfTheRow) {
    for (const u8 rules : {IT, GENERIC}) {
        ModuleBuilder b(1);
        b.order({0}).speed(3).rules(rules);
        const int p = b.pattern(4);
        b.sample(100000);
        b.note(p, 1, 0, 48).instrument(p, 1, 0, 0).effect(p, 1, 0, OP_IT_S0, 0xD1).effect(p, 1, 0, OP_IT_S0, 0xE2);
        restart(b);
        kt::run_ticks(3);
        FakeDriver::clear();
        std::vector<int> play_ticks;
        for (int t = 0; t < 9; ++t) {
            const int before = FakeDriver::count(VoiceOp::Play);
            play_handle_tick();
            if (FakeDriver::count(VoiceOp::Play) != before) play_ticks.push_back(t);
        }
        const std::vector<int> want = rules == IT ? std::vector<int>{1, 4, 7} : std::vector<int>{1};
        EXPECT_EQ(play_ticks, want) << int(rules);
    }
}

// A note under Impulse Tracker's tone portamento leaves the key off and the
// fade-out of the note it slides from as they were, whether the portamento
// is the effect or the volume column's; only compatible portamento with an
// instrument number starts them afresh.
TEST_F(TrackerRules, ItTonePortamentoKeepsTheKeyOff) {
    const struct {
        const char* what;
        bool column;
        bool compatible;
        bool instrument;
        bool released;  // the key is still off after the portamento row
    } cases[] = {
        {"G", false, false, false, true},
        {"column G", true, false, false, true},
        {"G with an instrument", false, false, true, true},
        {"compatible G without an instrument", false, true, false, true},
        {"compatible G with an instrument", false, true, true, false},
    };
    for (const auto& c : cases) {
        ModuleBuilder b(1);
        const u16 compat = c.compatible ? MOD_COMPAT_GXX : 0;
        b.order({0}).speed(2).flags(MOD_INSTRUMENTS | MOD_NEW_NOTE_ACTIONS | compat).rules(IT);
        const int p = b.pattern(4);
        b.sample(100000);
        const int ins = b.add_instrument();
        Instrument& in = b.instrument_at(ins);
        in.fadeout = 1024;
        volume_envelope(in, ENV_ON | ENV_SUSTAIN, {{0, 64}, {100, 64}});
        b.note(p, 0, 0, 48).instrument(p, 0, 0, static_cast<u8>(ins));
        b.effect(p, 1, 0, OP_KEYOFF);
        b.note(p, 2, 0, 60);
        if (c.instrument) b.instrument(p, 2, 0, static_cast<u8>(ins));
        if (c.column)
            b.volcol(p, 2, 0, VOLCOL_TONE_PORTA, 4);
        else
            b.effect(p, 2, 0, OP_IT_G, 0x10);
        restart(b);
        kt::run_ticks(4);
        ASSERT_NE(module->voices[0].params.key_state & KEY_RELEASED, 0) << c.what;
        kt::run_ticks(2);
        EXPECT_EQ((module->voices[0].params.key_state & KEY_RELEASED) != 0, c.released) << c.what;
        EXPECT_EQ(FakeDriver::count(VoiceOp::Play), 1) << c.what << ": the portamento starts no note";
    }
}

TEST_F(TrackerRules, ItGlobalVolumeOnTheFirstTickAndSlideMemoryPerChannel) {
    const struct {
        u8 rules;
        std::vector<int> want;  // song volume after each tick
    } cases[] = {
        // V40 then W02; V90 is ignored; W00 on channel 1 repeats its own 01.
        {IT, {64, 62, 60, 60, 59, 58, 58, 55, 52, 52, 51, 50}},
        // V doubled and set on every tick, overriding the slide; one memory.
        {GENERIC, {128, 126, 126, 128, 127, 127, 127, 124, 121, 121, 118, 115}},
    };
    for (const auto& c : cases) {
        ModuleBuilder b(2);
        b.order({0}).speed(3).rules(c.rules);
        const int p = b.pattern(8);
        b.sample(100000);
        b.effect(p, 0, 0, OP_XM_G, 0x40).effect(p, 0, 1, OP_IT_W, 0x02);
        b.effect(p, 1, 0, OP_XM_G, 0x90).effect(p, 1, 1, OP_IT_W, 0x01);
        b.effect(p, 2, 0, OP_IT_W, 0x03);
        b.effect(p, 3, 1, OP_IT_W, 0x00);
        restart(b);
        std::vector<int> got;
        for (int t = 0; t < 12; ++t) {
            play_handle_tick();
            got.push_back(module->volume);
        }
        EXPECT_EQ(got, c.want) << int(c.rules);
    }
}

// ---------------------------------------------------------------- FastTracker 2

TEST_F(TrackerRules, Ft2SampleOffsetPastTheEndSilencesALoopedNote) {
    const struct {
        u8 rules;
        u8 offset;
        bool plays;
        u32 start;
    } cases[] = {
        {FT2, 0x10, false, 0}, {FT2, 0x02, true, 512}, {GENERIC, 0x10, true, 200}};
    for (const auto& c : cases) {
        ModuleBuilder b(1);
        b.order({0}).speed(1).flags(MOD_INSTRUMENTS).rules(c.rules);
        const int p = b.pattern(4);
        const int s = b.sample(1000);
        b.sample_at(s).flags |= SMP_LOOP;
        b.sample_at(s).loop_start = 200;
        b.sample_at(s).loop_end = 1000;
        b.add_instrument();
        b.note(p, 0, 0, 48).instrument(p, 0, 0, 0).effect(p, 0, 0, OP_PT_9, c.offset);
        restart(b);
        play_handle_tick();
        EXPECT_EQ(FakeDriver::count(VoiceOp::Play, 0), c.plays ? 1 : 0) << int(c.rules) << " " << int(c.offset);
        if (c.plays) {
            EXPECT_EQ(FakeDriver::last(VoiceOp::Play, 0), c.start);
        } else {
            EXPECT_EQ(FakeDriver::count(VoiceOp::Stop, 0), 1);
        }
    }
}

TEST_F(TrackerRules, Ft2KeyOffActsOnceOnItsTick) {
    const struct {
        u8 speed;
        u8 x;
        bool delay;  // the row is played twice (EE1)
        std::vector<u32> want;
    } cases[] = {
        {6, 2, false, {256, 256, 0, 0, 0, 0}},
        {6, 7, false, {256, 256, 256, 256, 256, 256}},  // beyond the row: never
        {3, 4, true, {256, 256, 256, 256, 0, 0}},       // counted across the repeat
    };
    for (const auto& c : cases) {
        ModuleBuilder b(1);
        b.order({0}).speed(c.speed).flags(MOD_INSTRUMENTS).rules(FT2);
        const int p = b.pattern(4);
        b.sample(100000);
        b.add_instrument();
        b.note(p, 0, 0, 48).instrument(p, 0, 0, 0);
        b.effect(p, 1, 0, OP_KEYFADE, c.x);
        if (c.delay) b.effect(p, 1, 0, OP_PT_E, 0xE1);
        restart(b);
        kt::run_ticks(c.speed);
        EXPECT_EQ(volumes(0, static_cast<int>(c.want.size())), c.want) << int(c.x);
    }
}

// The volume column's tone portamento (written first) beside a tone
// portamento effect on one row: FastTracker 2 ignores the effect and runs
// the column at twice its speed, which the next row's memory keeps; other
// rules run both.
TEST_F(TrackerRules, Ft2ColumnAndEffectTonePortamentoDoubleTheSpeed) {
    const struct {
        u8 rules;
        std::vector<u16> want;  // rows 1 and 2, four ticks each
    } cases[] = {
        {FT2, {1712, 1456, 1200, 944, 944, 856, 856, 856}},
        {GENERIC, {1712, 1672, 1632, 1592, 1592, 1572, 1552, 1532}},  // 20 a tick from each
    };
    for (const auto& c : cases) {
        ModuleBuilder b(1);
        b.order({0}).speed(4).flags(MOD_INSTRUMENTS).rules(c.rules);
        const int p = b.pattern(4);
        b.sample(100000);
        b.add_instrument();
        b.note(p, 0, 0, 48).instrument(p, 0, 0, 0);
        // Column M2 as the loader writes it (0x20), then the effect 305.
        b.note(p, 1, 0, 60).effect(p, 1, 0, OP_PT_3, 0x20).effect(p, 1, 0, OP_PT_3, 0x05);
        b.effect(p, 2, 0, OP_PT_3, 0);
        restart(b);
        kt::run_ticks(4);
        EXPECT_EQ(periods(8), c.want) << int(c.rules);
    }
}

// FastTracker 2 ignores a note that the relative note of its sample moves
// out of the note range (0 to 118 here, 1 to 119 in the tracker's count);
// the row plays as an instrument number alone. The sample is the one the
// row's instrument maps the note to, under tone portamento the channel's.
TEST_F(TrackerRules, Ft2NoteMovedOutOfRangeIsIgnored) {
    const struct {
        const char* what;
        u8 rules;
        u8 first_instrument;  // row 0: note 48
        u8 note;              // row 1, with instrument 1 (relative note +24) or 2 (-2)
        u8 instrument;
        bool tone_porta;
        bool plays;
    } cases[] = {
        {"moved to 118", FT2, 0, 94, 1, false, true},
        {"moved to 119", FT2, 0, 95, 1, false, false},
        {"moved to 0", FT2, 0, 2, 2, false, true},
        {"moved to -1", FT2, 0, 1, 2, false, false},
        {"portamento: the channel's sample (0) keeps 95 in range", FT2, 0, 95, 1, true, true},
        {"portamento: the channel's sample (-2) moves 1 out", FT2, 2, 1, 0, true, false},
        {"generic rules", GENERIC, 0, 95, 1, false, true},
    };
    for (const auto& c : cases) {
        ModuleBuilder b(1);
        b.order({0}).speed(1).flags(MOD_INSTRUMENTS).rules(c.rules);
        const int p = b.pattern(4);
        for (const s8 relative : {0, 24, -2}) {
            b.sample_at(b.sample(100000, 8363, 64)).relative_note = relative;
            b.add_instrument();
        }
        b.note(p, 0, 0, 48).instrument(p, 0, 0, c.first_instrument).effect(p, 0, 0, OP_PT_C, 10);
        b.note(p, 1, 0, c.note).instrument(p, 1, 0, c.instrument);
        if (c.tone_porta) b.effect(p, 1, 0, OP_PT_3, 0x10);
        restart(b);
        play_handle_tick();
        FakeDriver::clear();
        play_handle_tick();
        EXPECT_EQ(module->channels[0].row_note, c.plays ? c.note : 48) << c.what;
        if (!c.tone_porta) {
            EXPECT_EQ(FakeDriver::count(VoiceOp::Play), c.plays ? 1 : 0) << c.what;
        }
        // An ignored note leaves the instrument number: the sample's volume
        // comes back.
        EXPECT_EQ(module->channels[0].volume, 64) << c.what;
    }
}

// FastTracker 2's tremor: a running count stepped after each row's first
// tick whose silence holds past the tremor rows; an instrument number starts
// the count afresh for the next tremor row, unless the row's effect is a key
// off. Under the generic rules the volume comes back on a row without tremor.
TEST_F(TrackerRules, Ft2TremorHoldsItsSilenceAndRestartsWithAnInstrument) {
    constexpr u32 V = 256;
    const struct {
        const char* what;
        u8 rules;
        bool instrument_on_row_1;
        bool key_off_on_row_1;
        std::vector<u32> want;  // rows 0-3 at speed 3; rows 0-2 hold T01
    } cases[] = {
        {"one on, two off; the silence holds on row 3", FT2, false, false,
         {V, V, 0, 0, 0, V, V, 0, 0, 0, 0, 0}},
        {"an instrument number on row 1 starts the count again", FT2, true, false,
         {V, V, 0, V, V, 0, 0, 0, V, V, V, V}},
        {"not with a key off effect", FT2, true, true, {V, V, 0, 0, 0, V, V, 0, 0, 0, 0, 0}},
        // One on, two off from the row's second tick; the first tick of
        // each row has the volume.
        {"generic rules: the volume comes back without tremor", GENERIC, false, false,
         {V, V, 0, V, 0, V, V, 0, 0, V, V, V}},
    };
    for (const auto& c : cases) {
        ModuleBuilder b(1);
        b.order({0}).speed(3).flags(MOD_INSTRUMENTS).rules(c.rules);
        const int p = b.pattern(4);
        b.sample(100000);
        b.add_instrument();
        b.note(p, 0, 0, 48).instrument(p, 0, 0, 0);
        if (c.instrument_on_row_1) b.instrument(p, 1, 0, 0);
        if (c.key_off_on_row_1) b.effect(p, 1, 0, OP_KEYFADE, 0);
        for (int row = 0; row < 3; ++row) b.effect(p, row, 0, OP_S3M_I, 0x01);
        restart(b);
        EXPECT_EQ(volumes(0, 12), c.want) << c.what;
    }
}

TEST_F(TrackerRules, Ft2KeyOffWithoutEnvelopeLetsTheSampleRun) {
    for (const u8 rules : {FT2, GENERIC}) {
        ModuleBuilder b(1);
        b.order({0}).speed(2).flags(MOD_INSTRUMENTS).rules(rules);
        const int p = b.pattern(4);
        b.sample(100000);
        b.add_instrument();
        b.note(p, 0, 0, 48).instrument(p, 0, 0, 0);
        b.effect(p, 1, 0, OP_KEYFADE, 0);
        b.effect(p, 2, 0, OP_PT_C, 32);
        restart(b);
        kt::run_ticks(2);
        const std::vector<u32> v = volumes(0, 4);
        if (rules == FT2) {
            // The volume command is heard again while the key stays off.
            EXPECT_EQ(v, (std::vector<u32>{0, 0, 128, 128}));
            EXPECT_EQ(FakeDriver::count(VoiceOp::Stop, 0), 0);
            EXPECT_EQ(module->voices[0].params.key_state, KEY_RELEASED | KEY_FADING);
        } else {
            EXPECT_EQ(FakeDriver::count(VoiceOp::Stop, 0), 4);
            EXPECT_EQ(v[3], 0u);
        }
    }
}

TEST_F(TrackerRules, Ft2NoteWithoutInstrumentKeepsTheEnvelope) {
    const struct {
        u8 rules;
        std::vector<u32> want;
    } cases[] = {
        {FT2, {256, 224, 192, 160, 128, 96, 256, 224}},
        {GENERIC, {256, 224, 192, 160, 256, 224, 256, 224}},
    };
    for (const auto& c : cases) {
        ModuleBuilder b(1);
        b.order({0}).speed(1).flags(MOD_INSTRUMENTS).rules(c.rules);
        const int p = b.pattern(8);
        b.sample(100000);
        Instrument& in = b.instrument_at(b.add_instrument());
        volume_envelope(in, ENV_ON, {{0, 256}, {8, 0}});
        b.note(p, 0, 0, 48).instrument(p, 0, 0, 0);
        b.note(p, 4, 0, 55);
        b.note(p, 6, 0, 48).instrument(p, 6, 0, 0);
        restart(b);
        EXPECT_EQ(volumes(0, 8), c.want) << int(c.rules);
        EXPECT_EQ(FakeDriver::count(VoiceOp::Play, 0), 3) << int(c.rules);  // the note alone restarts the sample
    }
}

TEST_F(TrackerRules, Ft2NoteWithoutInstrumentKeepsTheKeyAndTheFadeOut) {
    ModuleBuilder b(1);
    b.order({0}).speed(1).flags(MOD_INSTRUMENTS).rules(FT2);
    const int p = b.pattern(8);
    b.sample(100000);
    Instrument& in = b.instrument_at(b.add_instrument());
    in.fadeout = 4096;
    volume_envelope(in, ENV_ON | ENV_SUSTAIN, {{0, 256}, {64, 256}});
    b.note(p, 0, 0, 48).instrument(p, 0, 0, 0);
    b.effect(p, 1, 0, OP_KEYFADE, 0);
    b.note(p, 2, 0, 48);
    b.note(p, 3, 0, 48).instrument(p, 3, 0, 0);
    start(b);
    kt::run_ticks(3);
    EXPECT_EQ(module->voices[0].params.key_state, KEY_RELEASED | KEY_FADING);
    EXPECT_EQ(module->voices[0].params.fade_level, 32768 - 2 * 4096);
    EXPECT_EQ(FakeDriver::count(VoiceOp::Play, 0), 2);
    play_handle_tick();  // the instrument number restarts key and fade-out
    EXPECT_EQ(module->voices[0].params.key_state, 0);
    EXPECT_EQ(module->voices[0].params.fade_level, 32768);
}

TEST_F(TrackerRules, Ft2InstrumentAloneRestartsThePlayingInstrument) {
    const struct {
        u8 rules;
        bool key_off;  // the instrument comes with a key off (K00)
        u32 want;      // volume on the instrument's tick
    } cases[] = {
        // The playing sample's volume (64) and a restarted envelope (256).
        {FT2, false, 256},
        // With the key going off: the volume only; the envelope runs on.
        {FT2, true, 128},
        // The named instrument's sample volume (32); the envelope runs on.
        {GENERIC, false, 64},
    };
    for (const auto& c : cases) {
        ModuleBuilder b(1);
        b.order({0}).speed(1).flags(MOD_INSTRUMENTS).rules(c.rules);
        const int p = b.pattern(8);
        b.sample(100000, 8363, 64);
        b.sample(100000, 8363, 32);
        for (int i = 0; i < 2; ++i) volume_envelope(b.instrument_at(b.add_instrument()), ENV_ON, {{0, 256}, {8, 0}});
        b.note(p, 0, 0, 48).instrument(p, 0, 0, 0);
        b.effect(p, 2, 0, OP_PT_C, 32);
        b.instrument(p, 4, 0, 1);
        if (c.key_off) b.effect(p, 4, 0, OP_KEYFADE, 0);
        b.note(p, 5, 0, 48);
        restart(b);
        kt::run_ticks(4);
        FakeDriver::clear();
        play_handle_tick();
        EXPECT_EQ(FakeDriver::last(VoiceOp::Volume, 0), c.want) << int(c.rules) << " " << c.key_off;
        EXPECT_EQ(FakeDriver::count(VoiceOp::Play, 0), 0);
        play_handle_tick();  // the note alone plays the instrument named last
        const std::vector<kt::VoiceCall> plays = FakeDriver::calls_of(VoiceOp::Play, 0);
        ASSERT_EQ(plays.size(), 1u);
        EXPECT_EQ(plays[0].handle, 1);
    }
}

TEST_F(TrackerRules, Ft2InstrumentAloneThenNoteAloneSounds) {
    ModuleBuilder b(1);
    b.order({0}).speed(1).flags(MOD_INSTRUMENTS).rules(FT2);
    const int p = b.pattern(4);
    b.sample(100000);
    b.add_instrument();
    b.instrument(p, 0, 0, 0);
    b.note(p, 1, 0, 48);
    start(b);
    play_handle_tick();
    EXPECT_EQ(FakeDriver::count(VoiceOp::Play, 0), 0);
    play_handle_tick();
    EXPECT_EQ(FakeDriver::count(VoiceOp::Play, 0), 1);
    EXPECT_EQ(FakeDriver::last(VoiceOp::Volume, 0), 256u);
}

TEST_F(TrackerRules, Ft2EnvelopePositionIsATickAlsoOnANoteRow) {
    const struct {
        u8 rules;
        std::vector<u32> want;
    } cases[] = {
        // L08 on the note's row: ticks 8, 9; L04: ticks 4, 5.
        {FT2, {128, 144, 64, 80}},
        // The restart of the note undoes L08; L04 names point 1 (tick 16).
        {GENERIC, {0, 16, 256, 256}},
    };
    for (const auto& c : cases) {
        ModuleBuilder b(1);
        b.order({0}).speed(2).flags(MOD_INSTRUMENTS).rules(c.rules);
        const int p = b.pattern(4);
        b.sample(100000);
        Instrument& in = b.instrument_at(b.add_instrument());
        volume_envelope(in, ENV_ON, {{0, 0}, {16, 256}});
        b.note(p, 0, 0, 48).instrument(p, 0, 0, 0).effect(p, 0, 0, OP_XM_L, 8);
        b.effect(p, 1, 0, OP_XM_L, 4);
        restart(b);
        EXPECT_EQ(volumes(0, 4), c.want) << int(c.rules);
    }
}

}  // namespace
