// Songs in "M.K." files that trackers timed by the vertical blank wrote: when
// every speed command lies below 100, no row holds both a speed and a tempo,
// the song as its commands time it lasts 480 s or more and reading every
// command as a speed gives the shorter song, every command is a speed.
// Composed files loaded through the whole load sequence.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestal/player.h"
#include "playback_fixture.h"
#include "support/mod_file_builder.h"

using namespace kestal;

namespace {

using kestal_test::ModFileBuilder;
using ModTiming = kestal_test::LoadedPlayback;

constexpr u8 kSpeedEffect = 0xF;
constexpr double kVblankTick = 0.02;  // 50 ticks a second: tempo 125

struct Song {
    std::string signature = "M.K.";
    int positions = 4;
    u8 first = 0x1F;     // row 0: speed 31
    u8 second = 0x21;    // row 1: below 100, as a tempo 33 BPM
    bool paired = false;  // row 2 holds a speed and a tempo command
    u8 last = 0;         // row 63: one more command when not 0
};

std::vector<u8> build(const Song& s) {
    ModFileBuilder b(s.signature);
    b.order(std::vector<u8>(static_cast<std::size_t>(s.positions), 0));
    b.cell(0, 0, 0, 0, 0, kSpeedEffect, s.first);
    b.cell(0, 1, 0, 0, 0, kSpeedEffect, s.second);
    if (s.paired) b.cell(0, 2, 0, 0, 0, kSpeedEffect, 0x1F).cell(0, 2, 1, 0, 0, kSpeedEffect, 0x21);
    if (s.last != 0) b.cell(0, 63, 0, 0, 0, kSpeedEffect, s.last);
    return b.bytes();
}

// Row 0 of each pattern at the speed of its first command, the other 63 at
// the speed and tempo of the second.
double timed_length(int positions, double row0, double rows) { return positions * (row0 + 63 * rows); }

TEST_F(ModTiming, EverySpeedCommandIsASpeedOnlyWhenThatShortensALongSong) {
    const double cia_row = 31 * 2.5 / 33;         // speed 31 at 33 BPM
    const double vblank_row = 33 * kVblankTick;  // speed 33
    const struct {
        const char* what;
        Song song;
        double seconds;
    } cases[] = {
        {"599 s as timed, 169 s in speeds", {}, timed_length(4, 31 * kVblankTick, vblank_row)},
        {"shorter than 480 s: as timed", {.positions = 3}, 31 * kVblankTick + 63 * cia_row + 2 * 64 * cia_row},
        {"another signature: as timed", {.signature = "M!K!"}, 31 * kVblankTick + 63 * cia_row + 3 * 64 * cia_row},
        {"a row with speed and tempo: as timed", {.paired = true},
         31 * kVblankTick + 63 * cia_row + 3 * 64 * cia_row},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(play(build(c.song)), nullptr);
        // The song time counts the tick the song ends on.
        EXPECT_NEAR(play_song_length(module_, 3600), c.seconds, 0.5);
    }
}

TEST_F(ModTiming, CommandsAtOrAbove100OrALongerSongInSpeedsKeepTheTempo) {
    const double cia_row = 31 * 2.5 / 33;  // speed 31 at 33 BPM
    // F64 on row 63 (100 BPM as timed; in speeds it would still give the
    // shorter song, 174 s against 588 s): rows 63 and 0 at 100 BPM.
    const double at_100 = 31 * 2.5 / 100;
    Song high;
    high.last = 0x64;
    ASSERT_NE(play(build(high)), nullptr);
    EXPECT_NEAR(play_song_length(module_, 3600),
                31 * kVblankTick + 62 * cia_row + at_100 + 3 * (2 * at_100 + 62 * cia_row), 0.5);

    // Speed 3 and tempo 33: 0.23 s a row as timed, 0.66 s in speeds.
    Song longer;
    longer.first = 0x03;
    longer.second = 0x21;
    longer.positions = 40;
    ASSERT_NE(play(build(longer)), nullptr);
    const double row = 3 * 2.5 / 33;
    EXPECT_NEAR(play_song_length(module_, 3600), 3 * kVblankTick + 63 * row + 39 * 64 * row, 0.5);
}

}  // namespace
