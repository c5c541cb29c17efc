// The song object by order position and by archive member: seek_order puts
// the song where a render from the start first reaches a position, seeks
// stay within the hour a song is cut at, and an archive's members load by
// name.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "kestal/error.h"
#include "kestal/song.hpp"
#include "tests/support/archive_builder.h"
#include "tests/support/mod_file_builder.h"
#include "tests/support/file_bytes.h"

using namespace kestal;

namespace {

using kestal_test::as_bytes;

// Frames of one 16-row pattern at speed 6, tempo 125, 44100 Hz.
constexpr std::size_t kPattern = 16 * 6 * 882;

// Positions 0-3 of four patterns of 16 rows, each a note of its own:
// pattern 1 jumps back to position 0 and pattern 3 to position 2 (two
// subsongs; played once, as a whole, the song skips both jumps). Position 4
// holds pattern 0 again, behind the last jump: reached only when played
// whole.
std::vector<u8> four_positions() {
    kestal_test::ModSampleDesc square;
    square.name = "square";
    square.length_words = 16;
    square.loop_length_words = 16;
    for (int i = 0; i < 32; ++i) square.data.push_back(i < 16 ? 0x60 : 0xA0);
    kestal_test::ModFileBuilder b;
    b.title("four").sample(1, square).order({0, 1, 2, 3, 0});
    for (int p = 0; p < 4; ++p)
        for (int row = 0; row < 16; row += 2) b.cell(p, row, p % 2, static_cast<u16>(428 - 40 * p - 4 * row), 1);
    b.cell(0, 15, 2, 0, 0, 0xD, 0).cell(1, 15, 2, 0, 0, 0xB, 0);
    b.cell(2, 15, 2, 0, 0, 0xD, 0).cell(3, 15, 2, 0, 0, 0xB, 2);
    return b.bytes();
}

std::vector<std::int16_t> render_rest(Song& song) {
    std::vector<std::int16_t> out, buf(2 * 4096);
    for (std::size_t n = 0; (n = song.render(buf.data(), 4096)) > 0;)
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(2 * n));
    return out;
}

// Each position is reached where a render from the start reaches it (on its
// first row's first frame), and plays on as that render does, whatever was
// played before the move.
TEST(SongOrder, SeekOrderIsWhereTheRenderFromTheStartReachesThePosition) {
    const std::vector<std::byte> file = as_bytes(four_positions());
    Song whole{std::span<const std::byte>(file)};
    ASSERT_EQ(whole.order_count(), 5);
    const std::vector<std::int16_t> all = render_rest(whole);
    ASSERT_EQ(all.size() / 2, 5 * kPattern);

    Song song{std::span<const std::byte>(file)};
    for (const int order : {3, 1, 4, 0, 2}) {
        SCOPED_TRACE(order);
        ASSERT_TRUE(song.seek_order(order));
        const SongState state = song.state();
        EXPECT_EQ(state.order, order);
        EXPECT_EQ(state.row, 0);
        const std::size_t at = static_cast<std::size_t>(order) * kPattern;
        // The first frame of the row is rendered by the move.
        EXPECT_EQ(song.position(), static_cast<double>(at + 1) / 44100.0);
        std::vector<std::int16_t> next(2 * kPattern / 2);
        ASSERT_EQ(song.render(next.data(), kPattern / 2), kPattern / 2);
        EXPECT_TRUE(std::equal(next.begin(), next.end(), all.begin() + static_cast<std::ptrdiff_t>(2 * (at + 1))));
    }

    // Out of range, or a position the selection never reaches: false, and
    // the song where it was, playing on as it would have.
    song.select_subsong(1);  // positions 2 and 3
    std::vector<std::int16_t> some(2 * 1000);
    ASSERT_EQ(song.render(some.data(), 1000), 1000u);
    for (const int order : {-1, 5, 200, 0, 1, 4}) {
        EXPECT_FALSE(song.seek_order(order)) << order;
        EXPECT_EQ(song.position(), 1000.0 / 44100.0) << order;
    }
    EXPECT_EQ(render_rest(song).size() / 2, 2 * kPattern - 1000) << "the subsong plays on after the failed moves";
    // Within a subsong the time counts from the subsong's start.
    ASSERT_TRUE(song.seek_order(3));
    EXPECT_EQ(song.position(), static_cast<double>(kPattern + 1) / 44100.0);
    EXPECT_EQ(song.state().order, 3);
}

// A seek beyond the end of a song played for ever is held to the hour a
// song is cut at, not rendered for ever (nor overflowing the frame count).
TEST(SongOrder, SeekIsHeldToAnHour) {
    const std::vector<std::byte> file = as_bytes(four_positions());
    Song endless{std::span<const std::byte>(file), {.rate = 8000, .repeat = -1}};
    for (const double far : {1e300, std::numeric_limits<double>::infinity(), 7200.0}) {
        endless.seek(far);
        EXPECT_EQ(endless.position(), 3600.0) << far;
    }
    std::vector<std::int16_t> more(2 * 100);
    EXPECT_EQ(endless.render(more.data(), 100), 100u) << "a song played for ever plays on";
    endless.seek(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(endless.position(), 0.0);
}

// An archive's member loads by its name, as the plain file; a name that is
// no member is the library's format error.
TEST(SongOrder, ArchiveMembersLoadByName) {
#if !KESTAL_HAVE_ARCHIVES
    GTEST_SKIP() << "built without archive support";
#else
    kestal_test::ModFileBuilder other;
    other.title("second").sample(1, kestal_test::ModSampleDesc{"saw", 20, 0, 64, 0, 20, std::vector<u8>(40, 90)});
    other.order({0}).cell(0, 0, 0, 320, 1).cell(0, 15, 1, 0, 0, 0xD, 0);
    const std::vector<u8> first = four_positions();
    const std::vector<u8> second = other.bytes();
    const std::vector<std::byte> zip = as_bytes(
        kestal_test::make_archive(kestal_test::ArchiveKind::zip, {{"a.mod", first}, {"b.mod", second}}));

    Song plain{std::span<const std::byte>(as_bytes(second))};
    Song member{std::span<const std::byte>(zip), "b.mod", SongSettings{}};
    EXPECT_EQ(member.title(), "second");
    EXPECT_EQ(render_rest(member), render_rest(plain));
    EXPECT_EQ(member.duration(), plain.duration());
    EXPECT_EQ(member.subsong_count(), 1);
    EXPECT_EQ(Song(std::span<const std::byte>(zip), "", SongSettings{}).title(), "four");
    try {
        Song missing{std::span<const std::byte>(zip), "c.mod", SongSettings{}};
        ADD_FAILURE() << "a member that is not there loaded";
    } catch (const SongError& e) {
        EXPECT_EQ(e.code(), ERR_MODULE_FORMAT);
    }
#endif
}

}  // namespace
