// The extended E-commands on a channel, tick by tick.
#include <gtest/gtest.h>

#include "fx_fixture.h"
#include "kestal/pitch.h"
#include "player/quirks.h"

using namespace kestal;

namespace {

using fxt::FxBench;

// Ticks of a row on which the channel was triggered to start its note.
std::vector<int> trigger_ticks(const std::vector<fxt::TickOut>& ticks) {
    std::vector<int> out;
    for (size_t i = 0; i < ticks.size(); ++i) {
        if (ticks[i].trigger == TRIGGER_NOTE) {
            out.push_back(static_cast<int>(i));
        }
    }
    return out;
}

TEST(FxExtended, FineSlidesActOnceOnTickZeroWithAPeriod) {
    FxBench b;
    b.play_note(0, 48, 1000);
    b.row({OP_PT_E, 0x13});
    EXPECT_EQ(b.ch().base_period, 988);
    b.row({OP_PT_E, 0x25});
    EXPECT_EQ(b.ch().base_period, 1008);

    FxBench silent;
    silent.ch().base_period = 1000;
    silent.row({OP_PT_E, 0x1F});
    EXPECT_EQ(silent.ch().base_period, 1000);
}

TEST(FxExtended, FrequencyFineSlidesAddTheSameHertzAtAnyPitchAndAddUp) {
    // Under the Farandole rules a fine slide step is a fixed number of hertz,
    // once per row; the period follows the summed frequency.
    const auto hz = [](const FxBench& b) { return static_cast<int>(pitch_frequency(0, b.channels[0].base_period)); };
    const int step = static_cast<int>(QUIRK_FREQUENCY_STEP_HZ);
    for (u16 period : {u16{1712}, u16{856}}) {
        FxBench b;
        b.module.rules = RULES_FARANDOLE;
        b.play_note(0, 48, period);
        const int start = hz(b);
        // The period is whole: each row may be off by the hertz of one
        // period unit at this pitch (about 5 Hz at 1712, 20 Hz at 856).
        const int unit = start * start / static_cast<int>(pitch_frequency(0, 1)) + 1;
        b.row({OP_PT_E, 0x13});
        EXPECT_NEAR(hz(b), start + 3 * step, unit) << period;
        b.row({OP_PT_E, 0x12});
        EXPECT_NEAR(hz(b), start + 5 * step, 2 * unit) << period;
        b.row({OP_PT_E, 0x25});
        EXPECT_NEAR(hz(b), start, 3 * unit) << period;
        const u16 before = b.ch().base_period;
        b.row({OP_PT_E, 0x10});
        EXPECT_EQ(b.ch().base_period, before) << period << ": a step of 0 changes nothing";
    }
    // A slide down past the bottom stays at a playable period.
    FxBench low;
    low.module.rules = RULES_FARANDOLE;
    low.play_note(0, 48, 30000);
    low.row({OP_PT_E, 0x2F});
    EXPECT_GT(low.ch().base_period, 30000);
    EXPECT_NE(low.ch().base_period, 0);
}

TEST(FxExtended, RetriggerCountPerRowSpacesThePlaysEvenly) {
    // Under the Farandole rules the operand is how many times the note plays
    // in its row (the row's own note included), at evenly spaced ticks.
    struct Case {
        u16 speed;
        u8 count;
        std::vector<int> ticks;
    };
    const Case cases[] = {
        {4, 2, {2}},           // twice: the note and the middle
        {6, 3, {2, 4}},
        {6, 4, {1, 3, 4}},     // 0, 1.5, 3, 4.5 rounded down
        {4, 4, {1, 2, 3}},     // every tick
        {4, 15, {1, 2, 3}},    // more plays than ticks: every tick
        {4, 1, {}},            // once: only the row's note
        {4, 0, {}},
    };
    for (const Case& c : cases) {
        FxBench b;
        b.module.rules = RULES_FARANDOLE;
        b.module.speed = c.speed;
        b.play_note(0, 48, 1712);
        // The same on a second row: nothing carries over.
        for (int row = 0; row < 2; ++row) {
            EXPECT_EQ(trigger_ticks(b.row({OP_PT_E, static_cast<u8>(0x90 | c.count)})), c.ticks)
                << "speed " << c.speed << " count " << int{c.count} << " row " << row;
        }
    }
}

TEST(FxExtended, WaveformNibblesKeepTheOtherHalf) {
    FxBench b;
    b.ch().waveforms = 0x5A;
    b.tick(0, {OP_PT_E, 0x43});
    EXPECT_EQ(b.ch().waveforms, 0x53);
    b.tick(0, {OP_PT_E, 0x72});
    EXPECT_EQ(b.ch().waveforms, 0x23);
}

TEST(FxExtended, SetFinetuneByPeriodScale) {
    FxBench amiga;
    amiga.play_note(0, 48, 1712);
    amiga.tick(0, {OP_PT_E, 0x51});
    EXPECT_EQ(amiga.ch().tuning, 8413u);
    EXPECT_EQ(amiga.ch().base_period, pitch_period(0, 96, 8413));

    FxBench table;
    table.module.flags = MOD_FT_PERIODS;
    table.play_note(0, 48, 1712);
    table.tick(0, {OP_PT_E, 0x58});
    EXPECT_EQ(table.ch().tuning, 136u);
    EXPECT_EQ(table.ch().base_period, pitch_period(MOD_FT_PERIODS, 96, 136));

    FxBench silent;
    silent.tick(0, {OP_PT_E, 0x53});
    EXPECT_EQ(silent.ch().tuning, 8363u) << "no finetune without a period";
}

TEST(FxExtended, PanningNibbleScale) {
    const std::pair<u8, int> cases[] = {{0x80, 0}, {0x84, 64}, {0x88, 128}, {0x89, 153}, {0x8F, 255}};
    for (const auto& [x, want] : cases) {
        FxBench b;
        b.tick(0, {OP_PT_E, x}, 1);
        EXPECT_EQ(b.ch(1).params.panning, want) << std::hex << int(x);
        EXPECT_EQ(b.module.panning[1], want) << std::hex << int(x);
    }
}

TEST(FxExtended, RetriggerCountsAcrossRowsAndNotOnTickZero) {
    FxBench b;
    b.play_note(0, 48, 1712);
    EXPECT_EQ(trigger_ticks(b.row({OP_PT_E, 0x93})), (std::vector<int>{1, 4}));
    EXPECT_EQ(trigger_ticks(b.row({OP_PT_E, 0x93})), (std::vector<int>{2, 5}));
    EXPECT_EQ(trigger_ticks(b.row({OP_PT_E, 0x90})), (std::vector<int>{})) << "E90 without the zero-retrigger flag";

    FxBench zero;
    zero.module.flags = MOD_ZERO_RETRIG;
    zero.play_note(0, 48, 1712);
    EXPECT_EQ(trigger_ticks(zero.row({OP_PT_E, 0x90})), (std::vector<int>{0}));
    EXPECT_EQ(zero.ch().retrig_count, -1);
    EXPECT_EQ(trigger_ticks(zero.row({OP_PT_E, 0x90})), (std::vector<int>{}));
    EXPECT_EQ(zero.ch().retrig_count, -2);

    FxBench silent;
    silent.ch().params.period = 0;
    EXPECT_EQ(trigger_ticks(silent.row({OP_PT_E, 0x91})), (std::vector<int>{})) << "no trigger without a period";
}

TEST(FxExtended, FineVolumeAndNoteCut) {
    FxBench b;
    b.ch().base_volume = 60;
    EXPECT_EQ(fxt::base_volumes(b.row({OP_PT_E, 0xA8})), (std::vector<int>(6, 64)));
    EXPECT_EQ(fxt::base_volumes(b.row({OP_PT_E, 0xB5})), (std::vector<int>(6, 59)));
    b.ch().base_volume = 3;
    b.row({OP_PT_E, 0xB5});
    EXPECT_EQ(b.ch().base_volume, 0);

    struct Cut {
        u8 x;
        std::vector<int> want;
    };
    const Cut cuts[] = {
        {0xC0, {0, 0, 0, 0, 0, 0}},
        {0xC3, {40, 40, 40, 0, 0, 0}},
        {0xC6, {40, 40, 40, 40, 40, 40}},
        {0xCF, {40, 40, 40, 40, 40, 40}},
    };
    for (const Cut& c : cuts) {
        FxBench n;
        n.ch().base_volume = 40;
        EXPECT_EQ(fxt::base_volumes(n.row({OP_PT_E, c.x})), c.want) << std::hex << int(c.x);
    }
}

TEST(FxExtended, NoteDelayCountsDown) {
    FxBench b;
    std::vector<int> delays;
    for (u16 t = 0; t < 6; ++t) {
        b.tick(t, {OP_PT_E, 0xD2});
        delays.push_back(b.ch().params.delay_ticks);
    }
    EXPECT_EQ(delays, (std::vector<int>{2, 1, 0, 0, 0, 0}));
}

TEST(FxExtended, PatternDelayOnlyWhenNoneRuns) {
    FxBench b;
    b.tick(0, {OP_PT_E, 0xE2});
    EXPECT_EQ(b.module.pattern_delay, 3);
    b.module.pattern_delay = 0;
    b.tick(1, {OP_PT_E, 0xE2});
    EXPECT_EQ(b.module.pattern_delay, 0);
    b.module.pattern_delay_count = 2;
    b.tick(0, {OP_PT_E, 0xE5});
    EXPECT_EQ(b.module.pattern_delay, 0);
}

TEST(FxExtended, PatternLoopState) {
    FxBench b;
    b.module.row = 8;
    b.tick(0, {OP_PT_E, 0x60});
    EXPECT_EQ(b.ch().loop_row, 7);

    // E62 on row 12 goes back twice, then lets the song go on.
    for (int pass = 0; pass < 2; ++pass) {
        b.module.row = 12;
        b.tick(0, {OP_PT_E, 0x62});
        EXPECT_EQ(b.module.row, 7) << "pass " << pass;
    }
    b.module.row = 12;
    b.tick(0, {OP_PT_E, 0x62});
    EXPECT_EQ(b.module.row, 12);
    EXPECT_EQ(b.ch().loop_row, -2);
    EXPECT_EQ(b.ch().loop_count, 0);

    // After a finished loop, a new one without E60 starts at its own row.
    b.module.row = 20;
    b.tick(0, {OP_PT_E, 0x61});
    EXPECT_EQ(b.ch().loop_row, 19);
    EXPECT_EQ(b.module.row, 19);

    // In a fresh pattern the loop start is row 0.
    FxBench fresh;
    fresh.module.row = 5;
    fresh.tick(0, {OP_PT_E, 0x62});
    EXPECT_EQ(fresh.module.row, 0);
    EXPECT_EQ(fresh.module.row_advance_skip, 1);

    // Not on later ticks.
    FxBench late;
    late.module.row = 5;
    late.tick(3, {OP_PT_E, 0x62});
    EXPECT_EQ(late.module.row, 5);
    EXPECT_EQ(late.ch().loop_count, 0);
}

TEST(FxExtended, PatternLoopOnARowRepeatedByAPatternDelay) {
    // With backward jumps disabled the repeats of a delayed row do not count
    // the loop; when the song may loop they do, like any other row.
    struct Case {
        int loop_allowed;
        u8 x;
        u16 row;
        u16 loop_count;
        i16 loop_row;
    };
    const Case cases[] = {
        {0, 0x62, 5, 0, -1},
        {0, 0x60, 5, 0, -1},
        {1, 0x62, 0, 2, -1},
        {1, 0x60, 5, 0, 4},
    };
    for (const Case& c : cases) {
        FxBench b;
        b.module.loop_allowed = c.loop_allowed;
        b.module.row = 5;
        b.module.pattern_delay_count = 1;
        b.tick(0, {OP_PT_E, c.x});
        EXPECT_EQ(b.module.row, c.row) << "loop_allowed " << c.loop_allowed << " x " << std::hex << int(c.x);
        EXPECT_EQ(b.ch().loop_count, c.loop_count) << "loop_allowed " << c.loop_allowed << " x " << std::hex << int(c.x);
        EXPECT_EQ(b.ch().loop_row, c.loop_row) << "loop_allowed " << c.loop_allowed << " x " << std::hex << int(c.x);
    }
}

TEST(FxExtended, CommandsWithoutEffect) {
    for (u8 x : {u8{0x00}, u8{0x0F}, u8{0x35}, u8{0xF7}}) {
        FxBench b;
        b.play_note(0, 48, 1000);
        const auto ticks = b.row({OP_PT_E, x});
        EXPECT_EQ(fxt::periods(ticks), (std::vector<u16>(6, 1000))) << std::hex << int(x);
        EXPECT_EQ(fxt::base_volumes(ticks), (std::vector<int>(6, 64))) << std::hex << int(x);
        EXPECT_EQ(b.ch().waveforms, 0);
    }
}

}  // namespace
