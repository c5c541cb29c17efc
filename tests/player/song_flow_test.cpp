// Every song plays its whole length and then ends: jumps and breaks against
// the record of played rows, pattern loops and delays by tracker, the tempo
// the mixer is given, late note delays, and control moves in the middle of a
// delay or loop.
#include <gtest/gtest.h>

#include <vector>

#include "player/row_trace.h"
#include "support/module_builder.h"

using namespace kestal;

namespace {

using kt::FakeDriver;
using kt::ModuleBuilder;
using kt::VoiceOp;
using namespace rowtrace;

struct Fx {
    int pattern;
    int row;
    int channel;
    u8 opcode;
    u8 operand;
};

// `patterns` marked patterns of `rows` rows each, played in order 0, 1, ...
Module* build_song(ModuleBuilder& b, int patterns, int rows, const std::vector<Fx>& effects) {
    for (int p = 0; p < patterns; ++p) {
        mark(b, b.pattern(static_cast<u16>(rows)), rows);
    }
    for (const Fx& f : effects) b.effect(f.pattern, f.row, f.channel, f.opcode, f.operand);
    return b.build();
}

void set_order(ModuleBuilder& b, int patterns) {
    switch (patterns) {
        case 1: b.order({0}); break;
        case 2: b.order({0, 1}); break;
        default: b.order({0, 1, 2}); break;
    }
}

struct Trace {
    std::vector<Visit> rows;
    bool ended = false;
};

class SongFlow : public kt::PlayerTest {
protected:
    // Builds and starts the song (effects on channels 0, 1 and 4) with
    // backward jumps disabled, or allowed.
    Module* play(ModuleBuilder& b, int patterns, int rows, const std::vector<Fx>& effects, int loop_allowed = 0) {
        set_order(b, patterns);
        b.speed(1);
        module = build_song(b, patterns, rows, effects);
        if (module == nullptr) return nullptr;
        module->loop_allowed = loop_allowed;
        play_start(module);
        FakeDriver::clear();
        return module;
    }

    // The rows the song plays under the given tracker's rules.
    Trace trace(u8 rules, int patterns, int rows, const std::vector<Fx>& effects, int loop_allowed = 0,
                int limit = 500) {
        Trace t;
        ModuleBuilder b(5);
        b.rules(rules);
        if (play(b, patterns, rows, effects, loop_allowed) == nullptr) {
            ADD_FAILURE() << "the song was not built";
            return t;
        }
        t.rows = play_rows(module, limit, &t.ended);
        play_stop();
        kt::free_module(module);
        module = nullptr;
        return t;
    }
};

// A jump to the current position with a break on the same row moves within
// the pattern, in whichever channel order the two stand; a second such jump
// to a row already played is refused and the song goes on.
TEST_F(SongFlow, JumpHereWithBreakMovesWithinThePattern) {
    for (const int jump : {0, 1}) {
        const int brk = 1 - jump;
        const Trace t = trace(RULES_PROTRACKER, 2, 8,
                              {{0, 1, jump, OP_PT_B, 0}, {0, 1, brk, OP_PT_D, 5}, {0, 6, jump, OP_PT_B, 0},
                               {0, 6, brk, OP_PT_D, 2}});
        EXPECT_TRUE(t.ended);
        EXPECT_EQ(t.rows, concat({rows_of(0, 0, 1), rows_of(0, 5, 6), rows_of(0, 2, 6), rows_of(1, 0, 7)}))
            << "jump in channel " << jump;
    }
}

// A jump to the very row being played does nothing, whichever of the jump
// and the break comes first on the row.
TEST_F(SongFlow, JumpToTheRowBeingPlayedDoesNothing) {
    for (const int jump : {0, 1}) {
        const Trace t = trace(RULES_GENERIC, 2, 4, {{0, 2, jump, OP_PT_B, 0}, {0, 2, 1 - jump, OP_PT_D, 2}}, 1);
        EXPECT_EQ(t.rows, concat({rows_of(0, 0, 3), rows_of(1, 0, 3)})) << "jump in channel " << jump;
        EXPECT_TRUE(t.ended);
    }
}

TEST_F(SongFlow, JumpHereWithBreakLoopsWhenLoopsAreAllowed) {
    const Trace t = trace(RULES_GENERIC, 2, 8, {{0, 6, 0, OP_PT_B, 0}, {0, 6, 1, OP_PT_D, 2}}, 1, 40);
    EXPECT_FALSE(t.ended);
    ASSERT_GE(t.rows.size(), 17u);
    EXPECT_EQ(std::vector<Visit>(t.rows.begin(), t.rows.begin() + 17),
              concat({rows_of(0, 0, 6), rows_of(0, 2, 6), rows_of(0, 2, 6)}));
}

// With backward jumps disabled a jump or break is followed exactly when the
// row it leads to has not been played yet.
TEST_F(SongFlow, JumpsFollowedOnlyToRowsNotPlayedYet) {
    struct Case {
        const char* what;
        std::vector<Fx> effects;
        std::vector<Visit> want;
    };
    const Case cases[] = {
        {"a jump in the last position to a position not played yet",
         {{0, 1, 0, OP_PT_B, 2}, {2, 1, 0, OP_PT_B, 1}},
         concat({rows_of(0, 0, 1), rows_of(2, 0, 1), rows_of(1, 0, 3), rows_of(2, 0, 1)})},
        {"a jump to the current position without a break",
         {{1, 2, 0, OP_PT_B, 1}},
         concat({rows_of(0, 0, 3), rows_of(1, 0, 2), rows_of(2, 0, 3)})},
        {"jump and break back into a played pattern, first to a new row, then to a played one",
         {{0, 1, 0, OP_PT_D, 2}, {1, 3, 0, OP_PT_B, 0}, {1, 3, 1, OP_PT_D, 2}},
         concat({rows_of(0, 0, 1), rows_of(1, 2, 3), rows_of(0, 2, 3), rows_of(1, 0, 3), rows_of(2, 0, 3)})},
        {"a break to a played row goes on with the next position at row 0",
         {{0, 1, 0, OP_PT_B, 1}, {0, 1, 1, OP_PT_D, 1}, {2, 1, 0, OP_PT_B, 0}, {2, 1, 1, OP_PT_D, 2},
          {0, 3, 0, OP_PT_D, 1}},
         concat({rows_of(0, 0, 1), rows_of(1, 1, 3), rows_of(2, 0, 1), rows_of(0, 2, 3), rows_of(1, 0, 3),
                 rows_of(2, 0, 1)})},
    };
    for (const Case& c : cases) {
        const Trace t = trace(RULES_GENERIC, 3, 4, c.effects);
        EXPECT_TRUE(t.ended) << c.what;
        EXPECT_EQ(t.rows, c.want) << c.what;
    }
}

// The record of played rows: cleared when the song starts again and by the
// position operations, kept when a stopped module is started again.
TEST_F(SongFlow, PlayedRowsRecordLifecycle) {
    // Position 2 jumps back to position 1: refused once position 1 is played.
    const auto whole = concat({rows_of(0, 0, 3), rows_of(1, 0, 3), rows_of(2, 0, 1)});
    ModuleBuilder b(4);
    ASSERT_NE(play(b, 3, 4, {{2, 1, 0, OP_PT_B, 1}}), nullptr);
    bool ended = false;
    EXPECT_EQ(play_rows(module, 500, &ended), whole);
    EXPECT_TRUE(ended);

    // From the start again: the same song, not one whose every jump is refused.
    play_jump_to(0);
    EXPECT_EQ(play_rows(module, 500, &ended), whole);
    EXPECT_TRUE(ended);

    // Stopped and started again halfway, the module continues with its record.
    play_jump_to(0);
    auto first = play_rows(module, 6, &ended);
    play_stop();
    play_start(module);
    const auto rest = play_rows(module, 500, &ended);
    first.insert(first.end(), rest.begin(), rest.end());
    EXPECT_EQ(first, whole);

    // A skip forgets what was played: the jump back is followed again.
    play_jump_to(0);
    play_rows(module, 6, &ended);  // up to row 1 of position 1
    play_skip_forward();
    EXPECT_EQ(play_rows(module, 500, &ended), concat({rows_of(2, 0, 1), rows_of(1, 0, 3), rows_of(2, 0, 1)}));
    EXPECT_TRUE(ended);
}

// Pattern loops by tracker, each table row one pattern of 6 rows played once.
TEST_F(SongFlow, PatternLoopsByTracker) {
    struct Case {
        const char* what;
        u8 rules;
        std::vector<Fx> effects;
        std::vector<Visit> want;
    };
    // Row 3 holds a loop in each of two channels (counts 1 and 2, from row 0).
    const std::vector<Fx> two_loops = {{0, 3, 0, OP_IT_S0, 0xB1}, {0, 3, 1, OP_IT_S0, 0xB2}};
    // A loop over rows 1-2, then one without a start on row 4.
    const std::vector<Fx> consecutive = {{0, 1, 0, OP_IT_S0, 0xB0}, {0, 2, 0, OP_IT_S0, 0xB1},
                                         {0, 4, 0, OP_IT_S0, 0xB1}};
    const Case cases[] = {
        // One loop state for the pattern: the second loop command ends the
        // loop the first one started, so the row goes back with no loop
        // running, a jump back refused like any other: the song goes on
        // with the next position (here its end).
        {"Scream Tracker 3: two loops share one state", RULES_SCREAMTRACKER3, two_loops, rows_of(0, 0, 3)},
        // One loop per channel; the loop that ran out starts its next one on
        // the row after, so its third pass goes on at row 4.
        {"Impulse Tracker: one loop per channel", RULES_IMPULSETRACKER, two_loops,
         concat({rows_of(0, 0, 3), rows_of(0, 0, 3), rows_of(0, 0, 5)})},
        // Two loops on row 3: the later channel's start (row 2) wins over the
        // earlier channel's loop back to row 0, and the other way round.
        {"Impulse Tracker: the later channel's start row 2 wins", RULES_IMPULSETRACKER,
         {{0, 3, 0, OP_IT_S0, 0xB1}, {0, 2, 1, OP_IT_S0, 0xB0}, {0, 3, 1, OP_IT_S0, 0xB1}},
         concat({rows_of(0, 0, 3), rows_of(0, 2, 5)})},
        {"Impulse Tracker: the later channel's row 0 wins", RULES_IMPULSETRACKER,
         {{0, 2, 0, OP_IT_S0, 0xB0}, {0, 3, 0, OP_IT_S0, 0xB1}, {0, 3, 1, OP_IT_S0, 0xB1}},
         concat({rows_of(0, 0, 3), rows_of(0, 0, 5)})},
        // A loop without a start after one that ran out starts on the row
        // after the first loop's end; elsewhere it repeats only its own row.
        {"Impulse Tracker: consecutive loops chain", RULES_IMPULSETRACKER, consecutive,
         concat({rows_of(0, 0, 2), rows_of(0, 1, 4), rows_of(0, 3, 5)})},
        {"other trackers: the second loop repeats its own row", RULES_GENERIC, consecutive,
         concat({rows_of(0, 0, 2), rows_of(0, 1, 4), rows_of(0, 4, 5)})},
    };
    for (const Case& c : cases) {
        const Trace t = trace(c.rules, 1, 6, c.effects);
        EXPECT_EQ(t.rows, c.want) << c.what;
        EXPECT_TRUE(t.ended) << c.what;
    }
    // With backward jumps allowed, that row goes back once as the tracker
    // plays it, and the loop start has moved on to row 4.
    const Trace looping = trace(RULES_SCREAMTRACKER3, 1, 6, two_loops, 1, 10);
    EXPECT_EQ(looping.rows, concat({rows_of(0, 0, 3), rows_of(0, 0, 5)}));
}

// Three channels whose loops re-arm each other for ever: with backward jumps
// disabled the song ends when the loops lead back to a row with the counts
// they had before; when the song may loop, it plays on.
TEST_F(SongFlow, EndlessPatternLoopsEndTheSong) {
    const std::vector<Fx> effects = {
        {0, 0, 0, OP_IT_S0, 0xB0}, {0, 0, 1, OP_IT_S0, 0xB0}, {0, 0, 4, OP_IT_S0, 0xB0},
        {0, 1, 0, OP_IT_S0, 0xB1}, {0, 1, 1, OP_IT_S0, 0xB1},
        {0, 2, 0, OP_IT_S0, 0xB1}, {0, 2, 4, OP_IT_S0, 0xB1},
    };
    const Trace once = trace(RULES_IMPULSETRACKER, 1, 4, effects);
    EXPECT_TRUE(once.ended);
    EXPECT_EQ(once.rows, concat({rows_of(0, 0, 1), rows_of(0, 0, 2), rows_of(0, 0, 1), rows_of(0, 0, 1)}));
    EXPECT_FALSE(trace(RULES_IMPULSETRACKER, 1, 4, effects, 1, 2000).ended) << "the loops repeat for ever";
}

// In FastTracker 2 a loop's start row stays the row the next pattern starts
// at; the position change after that clears it.
TEST_F(SongFlow, FastTrackerLoopStartCarriesIntoTheNextPattern) {
    const std::vector<Fx> loop = {{0, 1, 0, OP_PT_E, 0x60}, {0, 3, 0, OP_PT_E, 0x61}};
    EXPECT_EQ(trace(RULES_FASTTRACKER2, 3, 4, loop).rows,
              concat({rows_of(0, 0, 3), rows_of(0, 1, 3), rows_of(1, 1, 3), rows_of(2, 0, 3)}));
    EXPECT_EQ(trace(RULES_GENERIC, 3, 4, loop).rows,
              concat({rows_of(0, 0, 3), rows_of(0, 1, 3), rows_of(1, 0, 3), rows_of(2, 0, 3)}));
}

// A loop and a jump or break on one row: Scream Tracker 3 runs the loop out
// first, whichever channel holds which; Impulse Tracker does so too, except
// that a jump in a channel to the right of the loop wins at once (the loop
// count it leaves is kept); the others take the jump or break at once.
TEST_F(SongFlow, LoopBeforeJumpOnTheSameRow) {
    const auto looped = concat({rows_of(0, 0, 3), rows_of(0, 2, 3), rows_of(0, 2, 3), rows_of(2, 0, 3)});
    const auto jumped = concat({rows_of(0, 0, 3), rows_of(2, 0, 3)});
    const auto looped_break = concat({rows_of(0, 0, 3), rows_of(0, 2, 3), rows_of(0, 2, 3), rows_of(1, 1, 3),
                                      rows_of(2, 0, 3)});
    const auto broke = concat({rows_of(0, 0, 3), rows_of(1, 1, 3), rows_of(2, 0, 3)});
    struct Case {
        u8 rules;
        int loop_channel;
        u8 opcode;  // OP_PT_B 2 or OP_PT_D 1, in the other channel
        std::vector<Visit> want;
    };
    const Case cases[] = {
        {RULES_IMPULSETRACKER, 1, OP_PT_B, looped},
        {RULES_IMPULSETRACKER, 0, OP_PT_B, jumped},
        {RULES_IMPULSETRACKER, 0, OP_PT_D, looped_break},
        {RULES_IMPULSETRACKER, 1, OP_PT_D, looped_break},
        {RULES_SCREAMTRACKER3, 1, OP_PT_B, looped},
        {RULES_SCREAMTRACKER3, 0, OP_PT_B, looped},
        {RULES_GENERIC, 1, OP_PT_B, jumped},
        {RULES_GENERIC, 0, OP_PT_D, broke},
    };
    for (const Case& c : cases) {
        const int loop = c.loop_channel;
        const u8 operand = c.opcode == OP_PT_B ? 2 : 1;
        const Trace t = trace(c.rules, 3, 4,
                              {{0, 2, loop, OP_IT_S0, 0xB0}, {0, 3, loop, OP_IT_S0, 0xB2},
                               {0, 3, 1 - loop, c.opcode, operand}});
        EXPECT_EQ(t.rows, c.want) << "rules " << int(c.rules) << " loop in channel " << loop << " opcode "
                                  << int(c.opcode);
        EXPECT_TRUE(t.ended);
    }
}

// Impulse Tracker keeps a loop's start row when the pattern changes: a loop
// without a start in the next pattern goes back to the row the previous
// pattern's SB0 named. The song's start forgets it.
TEST_F(SongFlow, ImpulseTrackerLoopStartSurvivesPatternChanges) {
    const std::vector<Fx> loops = {{0, 1, 0, OP_IT_S0, 0xB0}, {1, 3, 0, OP_IT_S0, 0xB1}};
    EXPECT_EQ(trace(RULES_IMPULSETRACKER, 2, 4, loops).rows,
              concat({rows_of(0, 0, 3), rows_of(1, 0, 3), rows_of(1, 1, 3)}));
    EXPECT_EQ(trace(RULES_GENERIC, 2, 4, loops).rows,
              concat({rows_of(0, 0, 3), rows_of(1, 0, 3), rows_of(1, 0, 3)}));

    ModuleBuilder b(5);
    b.rules(RULES_IMPULSETRACKER);
    ASSERT_NE(play(b, 2, 4, loops), nullptr);
    bool ended = false;
    play_rows(module, 500, &ended);
    ASSERT_TRUE(ended);
    EXPECT_NE(module->channels[0].loop_row, -1);
    play_jump_to(0);
    EXPECT_EQ(module->channels[0].loop_row, -1);
    EXPECT_EQ(module->channels[0].loop_count, 0);
}

// Two pattern delays on one row: Impulse Tracker takes the first (leftmost),
// the others the last. A delayed repeat reads no notes, so the marker shows
// row 1 again.
TEST_F(SongFlow, SeveralPatternDelaysOnOneRow) {
    struct Case {
        u8 rules;
        int plays;
    };
    const Case cases[] = {{RULES_IMPULSETRACKER, 2}, {RULES_GENERIC, 4}};
    for (const Case& c : cases) {
        std::vector<Visit> want = rows_of(0, 0, 0);
        for (int i = 0; i < c.plays; ++i) want.emplace_back(0, 1);
        want.emplace_back(0, 2);
        EXPECT_EQ(trace(c.rules, 1, 3, {{0, 1, 0, OP_IT_S0, 0xE1}, {0, 1, 1, OP_IT_S0, 0xE3}}).rows, want)
            << "rules " << int(c.rules);
    }
}

// The skip and jump operations in the middle of a pattern delay: the
// target's first row is read and the song plays on from there.
TEST_F(SongFlow, ControlMovesEndAPatternDelay) {
    struct Case {
        const char* what;
        Fx effect;
        int move;  // 0 skip forward, 1 skip back, 2 jump to position 2
        int target;
    };
    const Case cases[] = {
        {"skip forward in a delay", {1, 1, 0, OP_PT_E, 0xE5}, 0, 2},
        {"skip back in a delay", {1, 1, 0, OP_PT_E, 0xE5}, 1, 0},
        {"jump in a delay", {1, 1, 0, OP_PT_E, 0xE5}, 2, 2},
    };
    for (const Case& c : cases) {
        ModuleBuilder b(4);
        ASSERT_NE(play(b, 3, 4, {c.effect}), nullptr) << c.what;
        bool ended = false;
        // Rows 0-3 of position 0, then row 0, the effect's row 1 and two of
        // its repeats.
        play_rows(module, 8, &ended);
        ASSERT_EQ(module->playing_row, 1) << c.what;
        ASSERT_NE(module->pattern_delay_count, 0) << c.what;
        if (c.move == 0) play_skip_forward();
        if (c.move == 1) play_skip_back();
        if (c.move == 2) play_jump_to(2);
        const auto rows = play_rows(module, 3, &ended);
        EXPECT_EQ(rows, rows_of(c.target, 0, 2)) << c.what;
        EXPECT_EQ(module->pattern_delay_count, 0) << c.what;
        play_stop();
        kt::free_module(module);
        module = nullptr;
    }
}

// The tempo reaches the mixer on the first tick, before any voice sounds.
TEST_F(SongFlow, TempoReachesTheMixerBeforeAnyVoiceSounds) {
    ModuleBuilder b(4);
    b.tempo(48);
    ASSERT_NE(play(b, 1, 4, {}), nullptr);
    out_bpm = 125;
    play_handle_tick();
    EXPECT_EQ(out_bpm, 48);
}

TEST_F(SongFlow, SlowestTempoByTracker) {
    struct Case {
        u8 rules;
        u16 tempo;
        u16 want;
    };
    const Case cases[] = {
        {RULES_IMPULSETRACKER, 31, 31},
        {RULES_IMPULSETRACKER, 20, 31},
        {RULES_SCREAMTRACKER3, 31, 32},
        {RULES_GENERIC, 31, 32},
    };
    for (const Case& c : cases) {
        ModuleBuilder b(4);
        b.rules(c.rules).tempo(c.tempo);
        ASSERT_NE(play(b, 1, 4, {{0, 1, 0, OP_S3M_T, 20}}), nullptr);
        EXPECT_EQ(module->bpm, c.want) << "rules " << int(c.rules) << " tempo " << c.tempo;
        play_handle_tick();
        EXPECT_EQ(out_bpm, c.want) << "rules " << int(c.rules) << " tempo " << c.tempo;
        play_handle_tick();  // row 1: tempo command 20
        EXPECT_EQ(out_bpm, play_min_tempo(module)) << "rules " << int(c.rules);
        play_set_bpm(10);
        EXPECT_EQ(module->bpm, play_min_tempo(module)) << "rules " << int(c.rules);
        play_stop();
        kt::free_module(module);
        module = nullptr;
    }
}

// A note delayed by the row's speed or more: Impulse Tracker drops it at the
// next row start, the others play it there.
TEST_F(SongFlow, NoteDelayPastTheRow) {
    struct Case {
        u8 rules;
        u8 delay;
        std::vector<int> want;  // ticks on which voice 0 was started
    };
    const Case cases[] = {
        {RULES_IMPULSETRACKER, 0xD5, {}},
        {RULES_GENERIC, 0xD5, {3}},
        {RULES_IMPULSETRACKER, 0xD2, {2}},
    };
    for (const Case& c : cases) {
        ModuleBuilder b(1);
        b.rules(c.rules).order({0}).speed(3);
        const int p = b.pattern(4);
        const int s = b.sample(4000);
        b.note(p, 0, 0, 48).instrument(p, 0, 0, static_cast<u8>(s)).effect(p, 0, 0, OP_IT_S0, c.delay);
        ASSERT_NE(start(b), nullptr);
        std::vector<int> started;
        int seen = 0;
        for (int t = 0; t < 9; ++t) {
            play_handle_tick();
            const int now = FakeDriver::count(VoiceOp::Play, 0);
            if (now != seen) started.push_back(t);
            seen = now;
        }
        EXPECT_EQ(started, c.want) << "rules " << int(c.rules) << " delay " << std::hex << int(c.delay);
        play_stop();
        kt::free_module(module);
        module = nullptr;
    }
}


// One loop at a time (Imago Orpheus, and files whose writer ran loops so, as
// Module.writer_loops marks them in any format): a loop does not start while
// another channel's loop runs, a loop's start stays where it was after the
// loop and across pattern changes, a jump to the right of a loop wins and
// ends it, and a jump to its left or a break waits for the loop.
class SoloLoops : public SongFlow {
protected:
    Trace solo_trace(u8 rules, bool writer, int patterns, int rows, const std::vector<Fx>& effects) {
        Trace t;
        ModuleBuilder b(5);
        b.rules(rules);
        if (play(b, patterns, rows, effects) == nullptr) {
            ADD_FAILURE() << "the song was not built";
            return t;
        }
        module->writer_loops = writer ? 1 : 0;  // the quirk set is read at every use
        t.rows = play_rows(module, 500, &t.ended);
        play_stop();
        kt::free_module(module);
        module = nullptr;
        return t;
    }
};

TEST_F(SoloLoops, OneLoopAtATimeWithItsStartKept) {
    // Loop commands as each rule set writes them: count x, or the start (0).
    struct Rules {
        const char* what;
        u8 rules;
        bool writer;
        u8 opcode, base;
    };
    const Rules sets[] = {
        {"Imago Orpheus", RULES_IMAGO, false, OP_PT_E, 0x60},
        {"FastTracker 2 rules, early writer", RULES_FASTTRACKER2, true, OP_PT_E, 0x60},
        {"Impulse Tracker rules, early writer", RULES_IMPULSETRACKER, true, OP_IT_S0, 0xB0},
        {"Scream Tracker 3 rules, early writer", RULES_SCREAMTRACKER3, true, OP_IT_S0, 0xB0},
    };
    struct Case {
        const char* what;
        int patterns, rows;
        std::vector<Fx> effects;  // loop operands as 0-15, made the rule set's below
        std::vector<Visit> want;
    };
    constexpr u8 LOOP = 0;  // marks a loop operand
    const Case cases[] = {
        // Row 3: counts 1 (channel 0) and 2 (channel 1), both from row 0.
        // Channel 1 cannot start while channel 0 runs, and then channel 0
        // cannot start again while channel 1 runs.
        {"a loop does not start while another runs", 1, 6,
         {{0, 3, 0, LOOP, 1}, {0, 3, 1, LOOP, 2}},
         concat({rows_of(0, 0, 3), rows_of(0, 0, 3), rows_of(0, 0, 3), rows_of(0, 0, 3), rows_of(0, 4, 5)})},
        // A loop over rows 1-2, then one without a start on row 3 of the
        // next pattern: it goes back to row 1 (Impulse Tracker would go on
        // from row 3, the row after the first loop's end).
        {"the start stays after a loop", 2, 4,
         {{0, 1, 0, LOOP, 0}, {0, 2, 0, LOOP, 1}, {1, 3, 0, LOOP, 1}},
         concat({rows_of(0, 0, 2), rows_of(0, 1, 3), rows_of(1, 0, 3), rows_of(1, 1, 3)})},
        {"the start stays across a pattern change", 2, 4,
         {{0, 1, 0, LOOP, 0}, {1, 3, 0, LOOP, 1}},
         concat({rows_of(0, 0, 3), rows_of(1, 0, 3), rows_of(1, 1, 3)})},
        // Row 3: a loop of count 2 in channel 0, a jump to position 2 to its
        // right: the jump wins and the loop runs no more, so channel 1's
        // loop in pattern 2 starts.
        {"a jump to the right wins and ends the loop", 3, 4,
         {{0, 2, 0, LOOP, 0}, {0, 3, 0, LOOP, 2}, {0, 3, 1, OP_PT_B, 2}, {2, 1, 1, LOOP, 1}},
         concat({rows_of(0, 0, 3), rows_of(2, 0, 1), rows_of(2, 0, 3)})},
        {"a break waits for the loop", 3, 4,
         {{0, 2, 1, LOOP, 0}, {0, 3, 1, LOOP, 1}, {0, 3, 0, OP_PT_D, 1}},
         concat({rows_of(0, 0, 3), rows_of(0, 2, 3), rows_of(1, 1, 3), rows_of(2, 0, 3)})},
    };
    for (const Rules& r : sets) {
        for (const Case& c : cases) {
            std::vector<Fx> effects = c.effects;
            for (Fx& fx : effects) {
                if (fx.opcode != LOOP) continue;
                fx.opcode = r.opcode;
                fx.operand = static_cast<u8>(r.base | fx.operand);
            }
            const Trace t = solo_trace(r.rules, r.writer, c.patterns, c.rows, effects);
            EXPECT_EQ(t.rows, c.want) << r.what << ": " << c.what;
            EXPECT_TRUE(t.ended) << r.what << ": " << c.what;
        }
    }
    // Without the writer's mark the rule set's own loops run: Impulse
    // Tracker chains the second loop on from the row after the first.
    EXPECT_EQ(solo_trace(RULES_IMPULSETRACKER, false, 2, 4,
                         {{0, 1, 0, OP_IT_S0, 0xB0}, {0, 2, 0, OP_IT_S0, 0xB1}, {1, 3, 0, OP_IT_S0, 0xB1}})
                  .rows,
              concat({rows_of(0, 0, 2), rows_of(0, 1, 3), rows_of(1, 0, 3), rows_of(1, 3, 3)}));
}

}  // namespace
