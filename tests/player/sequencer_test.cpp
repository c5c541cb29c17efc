/*
 * Builds small songs with ModuleBuilder, runs them a tick at a time and checks where the sequencer
 * stands afterwards. Build alone fills in the start-up state; play_start, or the fixture's start,
 * then makes the module current, and play_handle_tick advances it. Results are read from the
 * Module fields, from the row_note markers of channels 0 and 1, from captured trace output or from
 * the FakeDriver call log. Many tests use speed 1 so that one tick is one row and tick counts can
 * be read as row counts. Flags such as loop_allowed and wrap_song are set after the build, because
 * building gives them their defaults.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kestal/error.h"
#include "support/module_builder.h"
#include "support/trace_on.h"
#include "player/passes.h"

using namespace kestal;

namespace {

using kt::FakeDriver;
using kt::ModuleBuilder;
using kt::VoiceOp;

// Marks every row so that the note pass shows what it read: channel 0 plays
// note = row, channel 1 note = pattern number (there are no samples, so
// nothing sounds).
void mark_rows(ModuleBuilder& b, int pattern, int rows) {
    // Needs a module of at least two channels. Row and pattern number both go through u8, so they
    // must stay below 256. Effects can share channel 0 with the markers, since note and effect are
    // set separately.
    for (int r = 0; r < rows; ++r) {
        b.note(pattern, r, 0, static_cast<u8>(r));
        b.note(pattern, r, 1, static_cast<u8>(pattern));
    }
}

// (pattern, row) read by each of `ticks` ticks at speed 1, for the ticks on
// which the song was still playing.
std::vector<std::pair<int, int>> rows_read(Module* m, int ticks) {
    std::vector<std::pair<int, int>> out;
    // Speed 1 matters here: row_note keeps its value between row starts, so a slower song would
    // list the same row several times.
    for (int i = 0; i < ticks; ++i) {
        play_handle_tick();
        // Checked after the tick, so the tick that ends the song adds nothing and the result can
        // be shorter than `ticks`.
        if (play_active() != 0) out.emplace_back(m->channels[1].row_note, m->channels[0].row_note);
    }
    return out;
}

// Drops the pattern numbers, for songs of a single pattern where the row alone tells the whole
// path.
std::vector<int> rows_only(const std::vector<std::pair<int, int>>& starts) {
    std::vector<int> rows;
    for (const auto& s : starts) rows.push_back(s.second);
    return rows;
}

class Sequencer : public kt::PlayerTest {};

TEST_F(Sequencer, PrepareSetsStartUpState) {
    ModuleBuilder b(2);
    b.order({0}).pattern(64);
    // Speed, tempo and song volume are out of range on purpose: 0 becomes 6, 20 is raised to 32
    // and 200 is cut to 128. Channel 1 gets values of its own to show that level and panning are
    // copied per channel.
    b.speed(0).tempo(20).song_volume(200).channel_volume(1, 33).channel_panning(1, 40);
    module = b.build();
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->extended_speed, 1);
    EXPECT_EQ(module->pan_enabled, 1);
    EXPECT_EQ(module->wrap_song, 0);
    EXPECT_EQ(module->loop_allowed, 1);
    EXPECT_EQ(module->fade_last_pattern, 0);
    EXPECT_EQ(module->speed, 6);   // initial speed 0
    EXPECT_EQ(module->tick, 6);    // first tick starts a row
    EXPECT_EQ(module->bpm, 32);    // below the minimum tempo
    EXPECT_EQ(module->volume, 128);
    EXPECT_EQ(module->position_jump, 2);
    // No pattern has been entered yet; the first tick puts the real row count here.
    EXPECT_EQ(module->num_rows, 0xFFFF);
    EXPECT_EQ(module->channels[1].params.channel_level, 33);
    EXPECT_EQ(module->channels[1].params.panning, 40);
    EXPECT_NE(module->voices, nullptr);
}

TEST_F(Sequencer, InitialSpeedAndTempoLimits) {
    const struct {
        u8 speed;
        u16 tempo;
        u16 want_speed;
        // Speed 32 is the highest kept, so 40 becomes 32, while 0 means the default 6. Tempo has a
        // floor of 32 but is not cut to a byte: 300 stays 300.
        u16 want_bpm;
    } cases[] = {{32, 32, 32, 32}, {40, 255, 32, 255}, {0, 31, 6, 32}, {31, 125, 31, 125}, {1, 300, 1, 300}};
    for (const auto& c : cases) {
        ModuleBuilder b(1);
        b.order({0}).pattern(4);
        b.speed(c.speed).tempo(c.tempo);
        Module* m = b.build();
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->speed, c.want_speed) << int(c.speed);
        EXPECT_EQ(m->bpm, c.want_bpm) << c.tempo;
        kt::free_module(m);
    }
}

TEST_F(Sequencer, SongTimeAtSpeed6Tempo125) {
    ModuleBuilder b(1);
    b.order({0}).pattern(64);
    start(b);
    play_handle_tick();
    // Time advances by 2560 / bpm per tick, in units of 1/1024 second: 2560 / 125 is 20 with 60
    // left over.
    EXPECT_EQ(module->song_time, 20u);
    EXPECT_EQ(module->time_remainder, 60);
    kt::run_ticks(124);
    // The remainder has to be carried from tick to tick. Dropping it would give 125 * 20 = 2500
    // here instead of 2560.
    EXPECT_EQ(module->song_time, 2560u);  // 125 ticks = 2.5 s
}

TEST_F(Sequencer, FirstTickReadsRowZeroAndTracesEveryChannel) {
    const kt::TraceOn trace;
    ModuleBuilder b(4);
    // Position 0 plays pattern 1, so the traced tracks are 4 to 7 (pattern 1 * 4 channels +
    // channel). An order of {0, 1} could not tell position from pattern.
    b.order({1, 0});
    b.pattern(64);
    b.pattern(64);
    start(b);
    testing::internal::CaptureStdout();
    play_handle_tick();
    const std::string first = testing::internal::GetCapturedStdout();
    EXPECT_EQ(first,
              "channel 0 and track 4 Just set.\n"
              "channel 1 and track 5 Just set.\n"
              "channel 2 and track 6 Just set.\n"
              "channel 3 and track 7 Just set.\n");
    EXPECT_EQ(module->position, 0);
    EXPECT_EQ(module->row, 0);
    EXPECT_EQ(module->num_rows, 64);

    // Speed 6: nothing on the next five ticks, four lines on the sixth.
    testing::internal::CaptureStdout();
    kt::run_ticks(5);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    testing::internal::CaptureStdout();
    kt::run_ticks(1);
    const std::string second = testing::internal::GetCapturedStdout();
    EXPECT_EQ(second, first);
    EXPECT_EQ(module->row, 1);
}

TEST_F(Sequencer, PatternBreakTargetRows) {
    const struct {
        u8 param;
        // The operand is a plain row number, not two decimal digits: 63 (0x3F) leads to row 63.
        // Rows 64 and 80 do not exist in a 64-row pattern, so both fall back to row 0.
        int want_row;
    } cases[] = {{10, 10}, {63, 63}, {64, 0}, {80, 0}, {0, 0}};
    for (const auto& c : cases) {
        ModuleBuilder b(2);
        b.order({0, 1}).speed(1);
        const int p0 = b.pattern(64);
        const int p1 = b.pattern(64);
        mark_rows(b, p0, 64);
        mark_rows(b, p1, 64);
        b.effect(p0, 5, 0, OP_PT_D, c.param);
        Module* m = b.build();
        ASSERT_NE(m, nullptr);
        play_start(m);
        // Seven ticks cover rows 0 to 5, with the break on row 5, and the first row after it.
        const auto starts = rows_read(m, 7);
        ASSERT_EQ(starts.size(), 7u);
        EXPECT_EQ(starts[5], std::make_pair(0, 5));
        EXPECT_EQ(starts[6], std::make_pair(1, c.want_row)) << "break " << int(c.param);
        kt::free_module(m);
    }
}

TEST_F(Sequencer, BreakRowCountsInThePatternThatStarts) {
    // A break on row 0 of the first pattern; the next pattern starts at the
    // break row when it has that many rows, else at row 0.
    struct Case {
        u16 ending_rows;
        u16 target_rows;
        u8 break_row;
        int want_row;
    };
    const Case cases[] = {
        {2, 8, 6, 6},     // beyond the ending pattern, within the target
        {32, 64, 40, 40},
        {64, 4, 3, 3},
        {64, 4, 4, 0},    // one past the target's last row
        {64, 4, 6, 0},
    };
    for (const Case& c : cases) {
        ModuleBuilder b(2);
        b.order({0, 1}).speed(1);
        // The ending pattern must be added first: the order list and the effect below refer to it
        // as pattern 0.
        mark_rows(b, b.pattern(c.ending_rows), c.ending_rows);
        mark_rows(b, b.pattern(c.target_rows), c.target_rows);
        b.effect(0, 0, 0, OP_PT_D, c.break_row);
        Module* m = b.build();
        ASSERT_NE(m, nullptr);
        play_start(m);
        const auto starts = rows_read(m, 2);
        const std::vector<std::pair<int, int>> want = {{0, 0}, {1, c.want_row}};
        EXPECT_EQ(starts, want) << "break to " << int(c.break_row) << " into " << c.target_rows << " rows";
        play_stop();
        kt::free_module(m);
    }
}

TEST_F(Sequencer, PositionJumpBackwardDependsOnLoopAllowed) {
    for (int loop_allowed : {1, 0}) {
        ModuleBuilder b(2);
        b.order({0, 1, 2}).speed(1);
        for (int p = 0; p < 3; ++p) mark_rows(b, b.pattern(2), 2);
        b.effect(1, 1, 0, OP_PT_B, 0);
        Module* m = b.build();
        ASSERT_NE(m, nullptr);
        // Has to follow the build, which sets loop_allowed to 1.
        m->loop_allowed = loop_allowed;
        play_start(m);
        // Four ticks reach the jump on row 1 of position 1, and two more show where it led. With
        // loops disallowed, position 0 has already been played, so the song goes on to position 2.
        const auto starts = rows_read(m, 6);
        const std::vector<std::pair<int, int>> looped = {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {0, 0}, {0, 1}};
        const std::vector<std::pair<int, int>> onward = {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}};
        EXPECT_EQ(starts, loop_allowed != 0 ? looped : onward) << "loop_allowed " << loop_allowed;
        kt::free_module(m);
    }
}

TEST_F(Sequencer, PatternLoopPlaysRowsThreeTimes) {
    ModuleBuilder b(2);
    b.order({0}).speed(1);
    const int p = b.pattern(16);
    mark_rows(b, p, 16);
    // 0x60 marks row 8 as the loop start, and 0x62 on row 12 goes back to it twice, which makes
    // three passes.
    b.effect(p, 8, 0, OP_PT_E, 0x60);
    b.effect(p, 12, 0, OP_PT_E, 0x62);
    start(b);
    // Rows 0 to 12, two repeats of the five rows 8 to 12, then rows 13 to 15: 26 ticks.
    const std::vector<int> rows = rows_only(rows_read(module, 13 + 5 + 5 + 3));
    const std::vector<int> want = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 8, 9, 10, 11, 12,
                                   8, 9, 10, 11, 12, 13, 14, 15};
    EXPECT_EQ(rows, want);
    // A loop that has run out leaves -2 here, which is distinct from the -1 of a channel at the
    // song's start.
    EXPECT_EQ(module->channels[0].loop_row, -2);
}

TEST_F(Sequencer, PatternLoopWithoutStartGoesBackToRowZeroOfTheNewPattern) {
    ModuleBuilder b(2);
    b.order({0, 1}).speed(1);
    mark_rows(b, b.pattern(2), 2);
    const int p1 = b.pattern(8);
    mark_rows(b, p1, 8);
    b.effect(p1, 3, 0, OP_PT_E, 0x62);
    start(b);
    // Two rows of pattern 0, three passes over rows 0 to 3 of pattern 1, and row 4 to show that
    // the loop has ended.
    const auto starts = rows_read(module, 2 + 4 * 3 + 1);
    std::vector<int> rows;
    for (std::size_t i = 2; i < starts.size(); ++i) {
        EXPECT_EQ(starts[i].first, 1);
        rows.push_back(starts[i].second);
    }
    EXPECT_EQ(rows, (std::vector<int>{0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 4}));
}

TEST_F(Sequencer, PatternDelayOnLastRowRepeatsItThreeTimes) {
    const kt::TraceOn trace;
    ModuleBuilder b(1);
    b.order({0, 1});
    const int p0 = b.pattern(64);
    b.pattern(64);
    // 0xE2 adds two repeats to the row, so row 63 lasts 3 * 6 = 18 ticks.
    b.effect(p0, 63, 0, OP_PT_E, 0xE2);
    start(b);
    kt::run_ticks(63 * 6);  // rows 0..62
    EXPECT_EQ(module->row, 62);
    // Capture starts before the first tick of row 63, so a second reading of its notes during the
    // repeats would show up as an extra line.
    testing::internal::CaptureStdout();
    kt::run_ticks(1);
    EXPECT_EQ(module->row, 63);
    kt::run_ticks(3 * 6 - 1);
    // The repeated row's notes are read once.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "channel 0 and track 0 Just set.\n");
    EXPECT_EQ(module->position, 0);
    EXPECT_EQ(module->row, 63);
    // The 19th tick since row 63 began is the first that may leave it.
    kt::run_ticks(1);
    EXPECT_EQ(module->position, 1);
    EXPECT_EQ(module->row, 0);
}

TEST_F(Sequencer, SongEndWithoutWrapRunsNoPassOnTheEndingTick) {
    ModuleBuilder b(1);
    b.order({0}).speed(1);
    const int p = b.pattern(2);
    // The long sample keeps the voice busy at the end of the song, so an empty driver log on the
    // ending tick means that the passes were skipped, not that nothing was sounding.
    const int s = b.sample(100000);
    b.note(p, 0, 0, 48).instrument(p, 0, 0, static_cast<u8>(s));
    start(b);
    kt::run_ticks(2);
    EXPECT_EQ(play_active(), 1);
    EXPECT_GT(FakeDriver::count(VoiceOp::Volume, 0), 0);
    // Clears the calls of the two played rows, leaving the log to the ending tick alone.
    FakeDriver::clear();
    const u32 time = module->song_time;
    play_handle_tick();
    EXPECT_EQ(module->position, 1);
    EXPECT_TRUE(FakeDriver::calls().empty());
    EXPECT_EQ(play_active(), 0);
    // The ending tick still adds to the song time; the ten ticks after it do not.
    const u32 ended_at = module->song_time;
    EXPECT_GT(ended_at, time);
    kt::run_ticks(10);
    EXPECT_TRUE(FakeDriver::calls().empty());
    EXPECT_EQ(module->song_time, ended_at);
}

TEST_F(Sequencer, OrderEndBeforeTheLastEntryEndsTheSong) {
    ModuleBuilder b(1);
    // The end marker stands at position 1 with a playable entry behind it, which must not be
    // reached: after two rows the third tick ends the song.
    b.order({0, ORDER_END, 0}).speed(1);
    b.pattern(2);
    start(b);
    kt::run_ticks(2);
    EXPECT_EQ(play_active(), 1);
    kt::run_ticks(1);
    EXPECT_EQ(play_active(), 0);
    kt::run_ticks(20);
    EXPECT_EQ(play_active(), 0);
    EXPECT_TRUE(FakeDriver::calls().empty());
}

TEST_F(Sequencer, WrapToRestartZeroRestoresInitialValues) {
    for (u16 restart : {u16{0}, u16{1}}) {
        ModuleBuilder b(1);
        b.order({0, 1}).speed(2).tempo(125).song_volume(100).restart(restart);
        b.pattern(1);
        b.pattern(1);
        Module* m = b.build();
        ASSERT_NE(m, nullptr);
        m->wrap_song = 1;
        play_start(m);
        kt::run_ticks(1);
        // Values that differ from the initial ones, set while position 0 plays, show whether the
        // wrap restores them. With tick at 0 and speed 3, new rows start on the third and sixth of
        // the ticks below: position 1, then the restart position.
        m->speed = 3;
        m->bpm = 200;
        m->volume = 50;
        m->tick = 0;
        kt::run_ticks(3 + 3);  // rest of position 0, all of position 1
        EXPECT_EQ(m->position, static_cast<s16>(restart));
        EXPECT_EQ(play_active(), 1);
        // A wrap to position 0 counts as a fresh start of the song; a wrap to a later position
        // keeps the speed, tempo and volume in force.
        if (restart == 0) {
            EXPECT_EQ(m->speed, 2);
            EXPECT_EQ(m->bpm, 125);
            EXPECT_EQ(m->volume, 100);
        } else {
            EXPECT_EQ(m->speed, 3);
            EXPECT_EQ(m->bpm, 200);
            EXPECT_EQ(m->volume, 50);
        }
        kt::free_module(m);
    }
}

// A jump past the end of the order list ends the song: with wrapping asked
// for, the song starts again at the restart position after the row; without
// it, playback stops at once, as it always has.
TEST_F(Sequencer, JumpPastTheOrderListWrapsWhenAsked) {
    // The order list has two entries, so 2 is the first position past its end and 0xFF the largest
    // an operand can name.
    for (const u16 target : {u16{2}, u16{3}, u16{0xFF}}) {
        for (const int wrap : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "target " << target << " wrap " << wrap);
            ModuleBuilder b(1);
            b.order({0, 1}).speed(2);
            b.pattern(4);
            const int p1 = b.pattern(4);
            b.effect(p1, 1, 0, OP_PT_B, target);
            Module* m = b.build();
            ASSERT_NE(m, nullptr);
            m->wrap_song = wrap;
            play_start(m);
            // Twelve ticks are six rows at speed 2, ending on the second tick of the row that
            // holds the jump. Without wrapping the song has stopped by then; with it, the move
            // waits for the next row start.
            kt::run_ticks(1 + 8 + 2 + 1);  // position 0, rows 0 and 1 of position 1, one tick on
            if (wrap == 0) {
                EXPECT_EQ(play_active(), 0);
            } else {
                EXPECT_EQ(play_active(), 1);
                kt::run_ticks(1);  // the next row start
                EXPECT_EQ(play_active(), 1);
                EXPECT_EQ(m->position, 0);
                EXPECT_EQ(m->row, 0);
            }
            play_stop();
            kt::free_module(m);
        }
    }
}

TEST_F(Sequencer, FadeOfTheLastPattern) {
    ModuleBuilder b(1);
    // The same pattern fills both positions, so the fade must depend on the position and not on
    // the pattern number.
    b.order({0, 0}).speed(1);
    const int p = b.pattern(64);
    const int s = b.sample(1000000);
    b.note(p, 0, 0, 48).instrument(p, 0, 0, static_cast<u8>(s));
    start(b);
    module->fade_last_pattern = 1;
    // Position 0 is not the last one: full volume on row 32.
    kt::run_ticks(33);
    EXPECT_EQ(FakeDriver::last(VoiceOp::Volume, 0), 256u);
    kt::run_ticks(31);
    const struct {
        int ticks;
        // The volume falls with the rows left, 256 * (64 - row) / 64: row 32 gives 128 and row 63
        // gives 4.
        u32 volume;
    } steps[] = {{1, 256}, {32, 128}, {31, 4}};  // rows 0, 32, 63 of the last position
    for (const auto& st : steps) {
        kt::run_ticks(st.ticks);
        EXPECT_EQ(module->position, 1);
        EXPECT_EQ(FakeDriver::last(VoiceOp::Volume, 0), st.volume) << "row " << module->row;
    }
}

TEST_F(Sequencer, ReleaseStopsThePlayingModuleAndFreesItsState) {
    ModuleBuilder b(2);
    b.order({0}).pattern(4);
    start(b);
    play_release(module);
    EXPECT_EQ(play_current_module(), nullptr);
    // The release frees what the module owns but not the Module itself, so its fields can still be
    // read here.
    EXPECT_EQ(module->channels, nullptr);
    EXPECT_EQ(module->voices, nullptr);
    // Releasing null is accepted, and so is a tick with no current module.
    play_release(nullptr);
    play_handle_tick();  // nothing plays
}

TEST_F(Sequencer, ModuleWithoutChannelsStillFollowsItsPatternLengths) {
    // With no channels there are no markers to read, so position and num_rows have to show the
    // progress.
    ModuleBuilder b(0);
    b.order({0, 1}).speed(1);
    b.pattern(4);
    b.pattern(3);
    start(b);
    kt::run_ticks(1);
    EXPECT_EQ(module->num_rows, 4);
    // The fifth tick is the first row of position 1, where the row count changes from 4 to 3.
    kt::run_ticks(4);
    EXPECT_EQ(module->position, 1);
    EXPECT_EQ(module->num_rows, 3);
    kt::run_ticks(2);
    EXPECT_EQ(play_active(), 1);
    kt::run_ticks(1);  // 4 + 3 rows at speed 1
    EXPECT_EQ(play_active(), 0);
}

TEST_F(Sequencer, EmptyOrderListNeverTicks) {
    ModuleBuilder b(2);
    // A pattern exists but no order entry names it, so starting leaves the player inactive and no
    // time is counted, not even for one ending tick.
    b.pattern(4);
    start(b);
    EXPECT_EQ(play_active(), 0);
    kt::run_ticks(10);
    EXPECT_EQ(module->song_time, 0u);
}

}  // namespace
