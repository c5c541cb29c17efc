// Settings of a song changed while it plays: they act from the next render
// (as a song made with them would play from there), a new rate or engine
// reloads the song at its place, and settings out of range are refused.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kestal/error.h"
#include "kestal/kestal.h"
#include "kestal/song.hpp"
#include "tests/support/mod_file_builder.h"

using namespace kestal;

namespace {

// Four positions of a 16-row pattern at speed 6 (7.68 s): notes on two
// channels panned apart, a square wave whose volume changes every row.
std::vector<u8> song_file() {
    kestal_test::ModSampleDesc square;
    square.name = "square";
    square.length_words = 16;
    square.loop_length_words = 16;
    for (int i = 0; i < 32; ++i) square.data.push_back(static_cast<u8>(i < 16 ? 0x60 : 0xA0));
    kestal_test::ModFileBuilder b;
    b.title("settings").sample(1, square).order({0, 0, 0, 0});
    for (int row = 0; row < 16; ++row) {
        b.cell(0, row, 0, row % 2 ? 214 : 320, 1, 0xC, static_cast<u8>(row % 2 ? 0x40 : 0x10));
        b.cell(0, row, 1, row % 4 ? 0 : 428, row % 4 ? 0 : 1);
    }
    b.cell(0, 15, 2, 0, 0, 0xD, 0);
    return b.bytes();
}

std::span<const std::byte> view(const std::vector<u8>& v) {
    return {reinterpret_cast<const std::byte*>(v.data()), v.size()};
}

std::vector<std::int16_t> render(Song& song, std::size_t frames) {
    std::vector<std::int16_t> out(2 * frames);
    out.resize(2 * song.render(out.data(), frames));
    return out;
}

std::vector<std::int16_t> tail(const std::vector<std::int16_t>& v, std::size_t from_frame) {
    return {v.begin() + static_cast<std::ptrdiff_t>(2 * from_frame), v.end()};
}

TEST(SongSettings, ChangesActFromTheNextRender) {
    const std::vector<u8> file = song_file();
    constexpr std::size_t kBefore = 44100;  // 1 s with the old settings
    constexpr std::size_t kAfter = 88200;
    // Gain and separation wait for the next tick and the voices' ramp to
    // the new level; from 100 ms on the song plays as one made with them.
    constexpr std::size_t kSettle = 4410;
    struct Case {
        const char* what;
        SongSettings changed;
        bool same_as_made_so;  // the frames after the settling time are those of a song made so
    };
    const Case cases[] = {
        {"gain", {.gain = 48}, true},
        {"separation", {.separation = 16}, true},
        {"interpolation", {.interpolation = false}, true},
        // The reverb's lines hold what was mixed before the change.
        {"reverb", {.reverb = 12}, false},
        {"engine", {.high_quality = true}, true},
        {"rate", {.rate = 22050}, true},
    };
    Song unchanged{view(file)};
    const std::vector<std::int16_t> plain = render(unchanged, kBefore + kAfter);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Song song{view(file)};
        render(song, kBefore);
        song.set_settings(c.changed);
        EXPECT_EQ(song.settings().gain, c.changed.gain);
        EXPECT_EQ(song.settings().rate, c.changed.rate);
        EXPECT_NEAR(song.position(), 1.0, 1e-9);
        const std::size_t after = static_cast<std::size_t>(kAfter * (c.changed.rate / 44100.0));
        const std::vector<std::int16_t> changed = render(song, after);
        ASSERT_EQ(changed.size(), 2 * after);

        Song made(view(file), c.changed);
        const std::size_t start = static_cast<std::size_t>(kBefore * (c.changed.rate / 44100.0));
        const std::vector<std::int16_t> reference = tail(render(made, start + after), start);
        if (c.same_as_made_so) {
            const std::size_t settle = c.changed.rate != 44100 || c.changed.high_quality ? 0 : kSettle;
            EXPECT_EQ(tail(changed, settle), tail(reference, settle));
        }
        if (c.changed.rate == 44100) {
            EXPECT_NE(changed, tail(plain, kBefore)) << "the change was heard";
        }
    }
}

TEST(SongSettings, NewRepeatCountCountsFromNow) {
    const std::vector<u8> file = song_file();
    Song song{view(file)};
    const double once = song.duration();
    ASSERT_NEAR(once, 7.68, 0.05);
    render(song, 44100);
    SongSettings s = song.settings();
    s.repeat = 1;
    song.set_settings(s);
    std::size_t frames = 44100;
    while (true) {
        std::vector<std::int16_t> block(2 * 4096);
        const std::size_t n = song.render(block.data(), 4096);
        frames += n;
        if (n == 0 || frames > 44100 * 30) break;
    }
    EXPECT_NEAR(static_cast<double>(frames) / 44100, 2 * once, 0.05);
}

TEST(SongSettings, OutOfRangeIsRefusedAndTheSongKeepsItsSettings) {
    const std::vector<u8> file = song_file();
    Song song(view(file), {.gain = 100});
    const SongSettings bad[] = {{.rate = 7999}, {.rate = 192001}, {.separation = 129}, {.gain = -1},
                                {.reverb = 16}, {.repeat = -2}};
    for (const SongSettings& s : bad) {
        try {
            song.set_settings(s);
            ADD_FAILURE() << "accepted";
        } catch (const SongError& e) {
            EXPECT_EQ(e.code(), ERR_MIXING_PARAMETERS);
        }
        EXPECT_EQ(song.settings().gain, 100);
        EXPECT_EQ(song.settings().rate, 44100u);
    }
}

TEST(SongSettings, TheCInterfaceChangesThemToo) {
    const std::vector<u8> file = song_file();
    kestal_song* song = kestal_load_memory(file.data(), file.size(), nullptr, nullptr);
    ASSERT_NE(song, nullptr);
    kestal_settings s;
    ASSERT_EQ(kestal_get_settings(song, &s), 0);
    s.gain = 200;
    EXPECT_EQ(kestal_set_settings(song, &s), -1);
    EXPECT_EQ(kestal_last_error(song), ERR_MIXING_PARAMETERS);
    s.gain = 32;
    s.rate = 32000;
    EXPECT_EQ(kestal_set_settings(song, &s), 0);
    EXPECT_EQ(kestal_last_error(song), ERR_NONE);
    kestal_settings now;
    ASSERT_EQ(kestal_get_settings(song, &now), 0);
    EXPECT_EQ(now.gain, 32);
    EXPECT_EQ(now.rate, 32000u);
    EXPECT_EQ(kestal_set_settings(song, nullptr), -1);
    EXPECT_EQ(kestal_set_settings(nullptr, &s), -1);
    kestal_free(song);
}

}  // namespace
