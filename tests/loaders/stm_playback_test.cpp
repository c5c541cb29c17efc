// Scream Tracker 2 timing and sequencing of composed STM files played on the
// recording driver: the tick length the tempo byte gives (speed and fine
// part, at the tracker's own output rate), the song time it counts, and a
// position jump that waits for its pattern's end.

#include <gtest/gtest.h>

#include <vector>

#include "core/context.h"
#include "kestal/player.h"
#include "mixer/std.h"
#include "playback_fixture.h"
#include "support/stm_file_builder.h"

using namespace kestal;

namespace {

using kestal_test::stm_cell;
using kestal_test::StmFile;
using StmPlayback = kestal_test::LoadedPlayback;

// The tracker's output rate: at it, a tick lasts the tracker's own count of
// samples.
constexpr u16 kTrackerRate = 23863;

// The frames of a tick as the mixer sizes it at the tracker's rate, for the
// tempo the player handed over on its last tick.
u32 tick_frames_at_tracker_rate() {
    const u16 saved = out_frequency;
    out_frequency = kTrackerRate;
    const u32 frames = mix_std_tick_frames(mix_std_state(ctx()));
    out_frequency = saved;
    return frames;
}

// A song of one pattern whose row 0 plays a note (so the song sounds).
StmFile one_pattern(u8 tempo, u8 major = 2, u8 minor = 21) {
    StmFile f;
    f.tempo = tempo;
    f.major_version = major;
    f.minor_version = minor;
    f.samples[0].length = 64;
    f.samples[0].data.assign(64, 40);
    f.cell(0, 0, 0, stm_cell(0x40, 1, 64));
    return f;
}

TEST_F(StmPlayback, TickLengthFollowsSpeedAndFinePartOfTheTempoByte) {
    const struct {
        const char* what;
        u8 major, minor, tempo;
        u32 samples;  // 23863 / (50 - f[x] * y / 16), wrapped into 16 bits
    } cases[] = {
        {"speed 6, no fine part", 2, 21, 0x60, 477},
        {"speed 1, fine 13: divisor 10", 2, 21, 0x1D, 2386},
        {"speed 1, fine 15: below 32 BPM", 2, 21, 0x1F, 5965},
        {"speed 9, fine 15", 2, 21, 0x9F, 23863 / (50 - 3 * 15 / 16)},
        {"factor 140: a negative count wraps", 2, 21, 0x0F, 65536 - 294},
        {"decimal digits before 2.21: 29 is speed 2, fine 9", 2, 20, 29, 23863 / (50 - 25 * 9 / 16)},
        {"decimal digits before 2.21: 60 is speed 6", 2, 20, 60, 477},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(play(one_pattern(c.tempo, c.major, c.minor).build()), nullptr);
        kt::run_ticks(1);
        // The tempo is finer than a whole BPM: one frame of rounding at most.
        EXPECT_NEAR(static_cast<double>(tick_frames_at_tracker_rate()), c.samples, 1.0);
    }
}

TEST_F(StmPlayback, SpeedCommandSetsSpeedAndTickLength) {
    const struct {
        const char* what;
        u8 parameter;
        u16 speed;
        u32 samples;
    } cases[] = {
        {"A1D: speed 1, fine 13", 0x1D, 1, 2386},
        {"A30: speed 3, no fine part", 0x30, 3, 477},
        {"A05: speed 0 changes nothing", 0x05, 6, 477},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StmFile f = one_pattern(0x60);
        f.cell(0, 1, 1, stm_cell(0xFF, 0, -1, 1, c.parameter));
        ASSERT_NE(play(f.build()), nullptr);
        kt::run_ticks(7);  // row 0 at speed 6, then row 1's first tick
        EXPECT_EQ(module_->speed, c.speed);
        EXPECT_NEAR(static_cast<double>(tick_frames_at_tracker_rate()), c.samples, 1.0);
    }
}

TEST_F(StmPlayback, HostTempoReplacesTheFineTempo) {
    // Tempo byte 0x1E: 3409 samples a tick, 17.5 BPM; a host's whole tempo
    // drops the half.
    ASSERT_NE(play(one_pattern(0x1E).build()), nullptr);
    kt::run_ticks(1);
    play_set_bpm(100);
    kt::run_ticks(1);
    EXPECT_EQ(module_->bpm, 100);
    EXPECT_EQ(tick_frames_at_tracker_rate(), 23863u * 25u / 1000u);  // 2.5 s / 100 at 23863 Hz, 596.575
}

TEST_F(StmPlayback, SongTimeCountsTheTrackerTicks) {
    // 64 rows of one tick of 2386 samples at 23863 Hz, and 64 rows of six
    // ticks of 477 samples; the song time counts the tick the song ends on.
    const struct {
        u8 tempo;
        int ticks;
        u32 samples;
    } cases[] = {{0x1D, 64, 2386}, {0x60, 64 * 6, 477}};
    for (const auto& c : cases) {
        ASSERT_NE(play(one_pattern(c.tempo).build()), nullptr);
        const double tick = c.samples / static_cast<double>(kTrackerRate);
        EXPECT_NEAR(play_song_length(module_, 60), (c.ticks + 1) * tick, 0.002) << int(c.tempo);
    }
}

// The rows a song plays, as runs: (order position, first row, rows).
struct RowRun {
    int position, first_row, rows;
    bool operator==(const RowRun&) const = default;
};

std::vector<RowRun> runs_of(Module* m, int limit_ticks) {
    std::vector<RowRun> out;
    for (int i = 0; i < limit_ticks && play_active() != 0; ++i) {
        play_handle_tick();
        if (play_active() == 0) break;
        if (m->tick != 0) continue;
        const int p = m->playing_position;
        const int r = m->playing_row;
        if (!out.empty() && out.back().position == p && out.back().first_row + out.back().rows == r)
            ++out.back().rows;
        else
            out.push_back({p, r, 1});
    }
    return out;
}

void PrintTo(const RowRun& r, std::ostream* os) { *os << "(" << r.position << ", " << r.first_row << ", " << r.rows << ")"; }

TEST_F(StmPlayback, PositionJumpWaitsUntilThePatternEnds) {
    using Cell = std::array<u8, 4>;
    const Cell jump2 = stm_cell(0xFF, 0, -1, 2, 2);
    struct Put {
        int row, channel;
        Cell cell;
    };
    const struct {
        const char* what;
        std::vector<Put> cells;  // in pattern 0
        // After the list's end the song goes on with position 1, which the
        // jump passed over, up to the first row played already.
        std::vector<RowRun> runs;
    } cases[] = {
        {"the jump plays the pattern out", {{0, 0, jump2}}, {{0, 0, 64}, {2, 0, 64}, {1, 0, 64}}},
        {"a later break ends the pattern at its row",
         {{0, 0, jump2}, {3, 1, stm_cell(0xFF, 0, -1, 3, 0x05)}},
         {{0, 0, 4}, {2, 5, 59}, {1, 0, 64}, {2, 0, 5}}},
        {"a break left of the jump on its row",
         {{3, 0, stm_cell(0xFF, 0, -1, 3, 0x04)}, {3, 1, jump2}},
         {{0, 0, 4}, {2, 4, 60}, {1, 0, 64}, {2, 0, 4}}},
        {"a break alone goes on at the next position",
         {{3, 1, stm_cell(0xFF, 0, -1, 3, 0x00)}},
         {{0, 0, 4}, {1, 0, 64}, {2, 0, 64}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StmFile f = one_pattern(0x10);  // speed 1: one tick a row
        f.patterns = 3;
        f.orders = {0, 1, 2};
        for (const Put& p : c.cells) f.cell(0, p.row, p.channel, p.cell);
        ASSERT_NE(play(f.build()), nullptr);
        EXPECT_EQ(runs_of(module_, 1000), c.runs);
    }
}

}  // namespace
