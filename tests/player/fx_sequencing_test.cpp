// Effects played through the sequencer: loops, jumps and breaks decide which
// rows play and whether the song ends; retrigger, note delay and note cut
// reach the voices on the right ticks.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "player/row_trace.h"
#include "support/module_builder.h"

using namespace kestal;

namespace {

using kt::FakeDriver;
using kt::ModuleBuilder;
using kt::VoiceOp;

using namespace rowtrace;

// Plays small modules through the real sequencer on a fake driver and compares what came out: the
// rows visited, or the calls that reached voice 0. The row tests put a marker in the rows, play up
// to a limit and read back position and row, along with whether the song ended. Most of them run
// at speed 1, so a row lasts one tick. The voice tests at the end play a note with an effect
// beside it and count ticks from the start of its row.
class FxSequencing : public kt::PlayerTest {};

TEST_F(FxSequencing, PatternLoopPlaysTheLoopedRowsThreeTimes) {
    ModuleBuilder b(4);
    b.speed(1).order({0});
    const int p = b.pattern(16);
    mark(b, p, 16);
    // 0x60 marks row 8 as the loop start, and 0x62 on row 12 goes back there twice, so rows 8 to
    // 12 play three times in all.
    b.effect(p, 8, 0, OP_PT_E, 0x60).effect(p, 12, 0, OP_PT_E, 0x62);
    Module* m = start(b);
    ASSERT_NE(m, nullptr);
    bool ended = false;
    const auto rows = play_rows(m, 500, &ended);
    EXPECT_TRUE(ended);
    EXPECT_EQ(rows, concat({rows_of(0, 0, 12), rows_of(0, 8, 12), rows_of(0, 8, 12), rows_of(0, 13, 15)}));
    EXPECT_EQ(m->channels[0].loop_row, -1) << "reset by the end of the pattern";
}

TEST_F(FxSequencing, PatternLoopWithoutStartGoesBackToRowZero) {
    ModuleBuilder b(4);
    b.speed(1).order({0, 1});
    mark(b, b.pattern(4), 4);
    const int p = b.pattern(6);
    mark(b, p, 6);
    // With no start marked, the loop goes back to row 0 of its own pattern, at position 1, and not
    // to the start of the song.
    b.effect(p, 3, 0, OP_PT_E, 0x61);
    Module* m = start(b);
    ASSERT_NE(m, nullptr);
    bool ended = false;
    const auto rows = play_rows(m, 500, &ended);
    EXPECT_TRUE(ended);
    EXPECT_EQ(rows, concat({rows_of(0, 0, 3), rows_of(1, 0, 3), rows_of(1, 0, 5)}));
}

TEST_F(FxSequencing, JumpsWithAndWithoutLoopPermission) {
    struct Case {
        const char* what;
        int loop_allowed;
        u8 opcode;
        u8 operand;
        bool ends;
        int at = 2;  // the pattern (and position) holding the effect
    };
    const Case cases[] = {
        {"jump back, loops forbidden", 0, OP_PT_B, 0, true},
        {"jump to itself, loops forbidden", 0, OP_PT_B, 2, true},
        {"jump to itself before the end, loops forbidden", 0, OP_PT_B, 1, true, 1},
        {"break in the last position, loops forbidden", 0, OP_PT_D, 1, true},
        {"jump back, loops allowed", 1, OP_PT_B, 0, false},
        {"break in the last position, loops allowed", 1, OP_PT_D, 1, false},
    };
    for (const Case& c : cases) {
        ModuleBuilder b(4);
        b.speed(1).order({0, 1, 2});
        mark(b, b.pattern(4), 4);
        mark(b, b.pattern(4), 4);
        mark(b, b.pattern(4), 4);
        b.effect(c.at, 2, 0, c.opcode, c.operand);
        // Built here and not with start(), because each case stops and frees its own module before
        // the next one is built.
        Module* m = b.build();
        ASSERT_NE(m, nullptr);
        play_start(m);
        m->loop_allowed = c.loop_allowed;
        bool ended = false;
        const auto rows = play_rows(m, 200, &ended);
        EXPECT_EQ(ended, c.ends) << c.what;
        // The refused jump at position 1 does not end the song: the rest of that pattern is
        // skipped and play goes on with position 2 to its end.
        if (c.ends && c.at == 1) {
            EXPECT_EQ(rows, concat({rows_of(0, 0, 3), rows_of(1, 0, 2), rows_of(2, 0, 3)})) << c.what;
        } else if (c.ends) {
            EXPECT_EQ(rows, concat({rows_of(0, 0, 3), rows_of(1, 0, 3), rows_of(2, 0, 2)})) << c.what;
        } else {
            // The first pass takes 4 + 4 + 3 = 11 rows, so index 10 is the row with the effect and
            // index 11 the first row after it. A jump lands on row 0, a break on the row in its
            // operand, 1.
            ASSERT_GT(rows.size(), 11u) << c.what;
            EXPECT_EQ(rows[10], Visit(2, 2)) << c.what;
            EXPECT_EQ(rows[11], Visit(0, c.opcode == OP_PT_D ? c.operand : 0))
                << c.what << ": the song went back to the start";
        }
        // Playback has to stop before the module it reads is freed.
        play_stop();
        kt::free_module(m);
    }
}

TEST_F(FxSequencing, ForwardJumpAndBreakRow) {
    ModuleBuilder b(4);
    b.speed(1).order({0, 1, 2});
    const int p0 = b.pattern(8);
    mark(b, p0, 8);
    mark(b, b.pattern(8), 8);
    mark(b, b.pattern(8), 8);
    // Two channels share the row: the jump gives the position and the break the row, so play goes
    // from row 1 straight to position 2, row 5, and position 1 is not heard.
    b.effect(p0, 1, 0, OP_PT_B, 2).effect(p0, 1, 1, OP_PT_D, 5);
    Module* m = start(b);
    ASSERT_NE(m, nullptr);
    m->loop_allowed = 0;
    bool ended = false;
    const auto rows = play_rows(m, 200, &ended);
    EXPECT_TRUE(ended);
    EXPECT_EQ(rows, concat({rows_of(0, 0, 1), rows_of(2, 5, 7)}));
}

TEST_F(FxSequencing, PatternDelayAndLoopOnOneRow) {
    // EE1 and E61 on row 5 of a fresh pattern. A delayed repeat reads no
    // notes, so the marker still shows the row before it.
    for (int loop_allowed = 0; loop_allowed < 2; ++loop_allowed) {
        ModuleBuilder b(4);
        b.speed(1).order({0});
        const int p = b.pattern(8);
        mark(b, p, 8);
        b.effect(p, 5, 0, OP_PT_E, 0xE1).effect(p, 5, 1, OP_PT_E, 0x61);
        Module* m = b.build();
        ASSERT_NE(m, nullptr);
        play_start(m);
        m->loop_allowed = loop_allowed;
        bool ended = false;
        // The limit is what ends the trace when the loop goes on for ever.
        const auto rows = play_rows(m, 2000, &ended);
        if (loop_allowed == 0) {
            // The loop counts once per visit: back to row 0 once (the repeat
            // of the delay plays row 0), then row 5 twice and on to the end.
            EXPECT_TRUE(ended) << "the pattern loop must not restart on the delayed repeats";
            // The first lone Visit(0, 5) is really row 0, played without reading its notes, which
            // is why the next run begins at row 1. The second is the delayed repeat of row 5.
            EXPECT_EQ(rows, concat({rows_of(0, 0, 5), {Visit(0, 5)}, rows_of(0, 1, 5), {Visit(0, 5)},
                                    rows_of(0, 6, 7)}));
        } else {
            // Every repeat counts: the finished loop starts again on the
            // delayed repeat of row 5, and row 5 plays on for ever.
            EXPECT_FALSE(ended);
            ASSERT_GT(rows.size(), 100u);
            EXPECT_EQ(std::vector<Visit>(rows.begin(), rows.begin() + 12),
                      concat({rows_of(0, 0, 5), {Visit(0, 5)}, rows_of(0, 1, 5)}));
            EXPECT_EQ(std::vector<Visit>(rows.end() - 50, rows.end()), std::vector<Visit>(50, Visit(0, 5)));
        }
        play_stop();
        kt::free_module(m);
    }
}

// Ticks (0 = the note's row start) on which voice 0 was told to play.
std::vector<int> play_ticks(int ticks) {
    std::vector<int> out;
    // The count before the first tick is the baseline, so earlier calls are not reported. Several
    // calls within one tick give one entry.
    int seen = FakeDriver::count(VoiceOp::Play, 0);
    for (int t = 0; t < ticks; ++t) {
        play_handle_tick();
        const int now = FakeDriver::count(VoiceOp::Play, 0);
        if (now != seen) {
            out.push_back(t);
        }
        seen = now;
    }
    return out;
}

class FxVoices : public kt::PlayerTest {
protected:
    // The effect stands beside the note on row 0 and again on row 1 without a note, so an effect
    // that carries over from row to row can be seen doing so.
    Module* with_note_and(u8 opcode, u8 operand) {
        ModuleBuilder b(1);
        b.order({0});
        const int p = b.pattern(4);
        const int s = b.sample(4000);
        b.note(p, 0, 0, 48).instrument(p, 0, 0, static_cast<u8>(s)).effect(p, 0, 0, opcode, operand);
        b.effect(p, 1, 0, opcode, operand);
        return start(b);
    }
};

TEST_F(FxVoices, RetriggerRestartsTheSampleAcrossRows) {
    ASSERT_NE(with_note_and(OP_PT_E, 0x93), nullptr);
    // The list fits a count that skips the first tick of each row and runs on into the next. After
    // the note at 0, the counted ticks are 1 to 5 and 7 to 11, and every third of them restarts
    // the sample: 1, 4, 8 and 11.
    EXPECT_EQ(play_ticks(12), (std::vector<int>{0, 1, 4, 8, 11}));
}

TEST_F(FxVoices, NoteDelayStartsTheNoteLate) {
    ASSERT_NE(with_note_and(OP_PT_E, 0xD3), nullptr);
    // Tick 0 must send nothing to the voice; the note starts on tick 3 and just once.
    EXPECT_EQ(play_ticks(6), (std::vector<int>{3}));
}

TEST_F(FxVoices, NoteCutSilencesTheVoice) {
    ASSERT_NE(with_note_and(OP_PT_E, 0xC2), nullptr);
    std::vector<u32> volumes;
    for (int t = 0; t < 6; ++t) {
        play_handle_tick();
        // Reads the last volume sent, so a tick without a new volume call repeats the earlier
        // value. The cut on tick 2 must therefore hold to the end of the row.
        volumes.push_back(FakeDriver::last(VoiceOp::Volume, 0));
    }
    EXPECT_NE(volumes[0], 0u);
    EXPECT_NE(volumes[1], 0u);
    EXPECT_EQ(volumes[2], 0u);
    EXPECT_EQ(volumes[5], 0u);
}

}  // namespace
