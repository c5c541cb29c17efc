// The song object: loading and its errors, rendering into the caller's
// buffer in any slicing and format, the song's end and repeats, seeking by
// time, and two songs in two threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "kestal/error.h"
#include "kestal/song.hpp"
#include "tests/support/mod_file_builder.h"
#include "tests/support/s3m_file_builder.h"
#include "tests/support/stm_file_builder.h"
#include "tests/support/file_bytes.h"

using namespace kestal;

namespace {

using kestal_test::as_bytes;

namespace fs = std::filesystem;

// Two positions of a pattern of 16 rows at speed 6 (3.84 s in all); the
// square wave's volume jumps on every row.
std::vector<std::byte> small_song() {
    kestal_test::ModSampleDesc square;
    square.name = "square";
    square.length_words = 16;
    square.loop_length_words = 16;
    for (int i = 0; i < 32; ++i) square.data.push_back(i < 16 ? 0x60 : 0xA0);
    kestal_test::ModFileBuilder b;
    b.title("small").sample(1, square).order({0, 0});
    b.cell(0, 0, 0, 428, 1);
    for (int row = 0; row < 16; ++row)
        b.cell(0, row, 1, row % 2 ? 214 : 320, 1, 0xC, static_cast<u8>(row % 2 ? 0x40 : 0x04));
    b.cell(0, 15, 2, 0, 0, 0xD, 0);
    return as_bytes(b.bytes());
}

std::vector<std::byte> corpus_bytes(const char* relative) {
    const fs::path p = fs::path(KESTAL_CORPUS_DIR) / "real" / relative;
    std::ifstream in(p, std::ios::binary);
    std::vector<char> raw((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::byte> out(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) out[i] = std::byte(raw[i]);
    return out;
}

template <typename T>
std::vector<T> render_all(Song& song, std::size_t block, std::size_t limit, int channels = 2) {
    std::vector<T> out;
    std::vector<T> buf(block * channels);
    while (out.size() < limit * channels) {
        const std::size_t n = song.render(buf.data(), block, channels);
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(n * channels));
        if (n < block) break;
    }
    return out;
}

// Correlation of the two signals' envelopes (mean absolute value over
// 10 ms windows).
double envelope_correlation(const std::vector<float>& a, const std::vector<float>& b, u32 rate) {
    const std::size_t w = rate / 100 * 2;
    std::vector<double> ea, eb;
    for (std::size_t i = 0; i + w <= std::min(a.size(), b.size()); i += w) {
        double sa = 0, sb = 0;
        for (std::size_t k = i; k < i + w; ++k) {
            sa += std::fabs(a[k]);
            sb += std::fabs(b[k]);
        }
        ea.push_back(sa);
        eb.push_back(sb);
    }
    const double n = static_cast<double>(ea.size());
    double ma = 0, mb = 0;
    for (std::size_t i = 0; i < ea.size(); ++i) ma += ea[i] / n, mb += eb[i] / n;
    double cov = 0, va = 0, vb = 0;
    for (std::size_t i = 0; i < ea.size(); ++i) {
        cov += (ea[i] - ma) * (eb[i] - mb);
        va += (ea[i] - ma) * (ea[i] - ma);
        vb += (eb[i] - mb) * (eb[i] - mb);
    }
    return va == 0 && vb == 0 ? 1.0 : cov / std::sqrt(va * vb);
}

TEST(Song, LoadFailuresAndBadRequestsThrowTheLibraryCode) {
    const std::vector<std::byte> junk(300, std::byte{0x11});
    try {
        Song s{std::span<const std::byte>(junk)};
        FAIL() << "junk loaded";
    } catch (const SongError& e) {
        EXPECT_NE(e.code(), ERR_NONE);
        EXPECT_STREQ(e.what(), err_text(e.code()));
    }
    try {
        Song s{std::string("/nonexistent/song.mod")};
        FAIL() << "missing file loaded";
    } catch (const SongError& e) {
        EXPECT_EQ(e.code(), ERR_FILE_OPEN);
    }
    const std::vector<std::byte> file = small_song();
    for (const SongSettings bad : {SongSettings{.rate = 7999}, SongSettings{.rate = 192001},
                                   SongSettings{.reverb = 16}, SongSettings{.repeat = -2}}) {
        EXPECT_THROW(Song(std::span<const std::byte>(file), bad), SongError);
    }
    Song song{std::span<const std::byte>(file)};
    std::int16_t one[6];
    EXPECT_THROW(song.render(one, 1, 3), SongError);
    EXPECT_THROW(song.render(static_cast<float*>(nullptr), 4), SongError);
}

TEST(Song, LoadsFromBytesPathAndStreamAlike) {
    const std::vector<std::byte> file = small_song();
    const fs::path path = fs::temp_directory_path() / "kestal_song_test.mod";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<long>(file.size()));
    }
    std::ifstream stream(path, std::ios::binary);
    Song a{std::span<const std::byte>(file)};
    Song b{path.string()};
    Song c{stream};
    fs::remove(path);
    EXPECT_EQ(a.title(), "small");
    EXPECT_EQ(b.title(), "small");
    EXPECT_FALSE(a.format().empty());
    ASSERT_FALSE(a.sample_names().empty());
    EXPECT_EQ(a.sample_names()[0], "square");
    const auto ra = render_all<std::int16_t>(a, 4096, 48000);
    EXPECT_EQ(ra, render_all<std::int16_t>(b, 4096, 48000));
    EXPECT_EQ(ra, render_all<std::int16_t>(c, 4096, 48000));
}

// Any slicing gives the same frames; float is the 16-bit render scaled; mono
// is the mean of left and right; the song ends on the same frame, which
// matches its duration.
TEST(Song, RendersTheSameInAnySlicingAndFormatAndEndsOnTime) {
    const std::vector<std::byte> file = small_song();
    for (const bool hq : {false, true}) {
        SCOPED_TRACE(hq ? "high quality" : "standard");
        const SongSettings set{.rate = 48000, .high_quality = hq};
        Song whole{std::span<const std::byte>(file), set};
        const auto ref = render_all<std::int16_t>(whole, 1 << 20, 1 << 20);
        const double seconds = static_cast<double>(ref.size() / 2) / set.rate;
        EXPECT_NEAR(seconds, whole.duration(), 0.02);
        EXPECT_NEAR(seconds, 3.84, 0.02);
        EXPECT_NEAR(whole.position(), seconds, 1e-9);
        for (const std::size_t block : {std::size_t{1}, std::size_t{128}, std::size_t{441}, std::size_t{8192}}) {
            Song s{std::span<const std::byte>(file), set};
            EXPECT_EQ(render_all<std::int16_t>(s, block, 1 << 20), ref) << block;
        }
        Song f{std::span<const std::byte>(file), set};
        const auto fl = render_all<float>(f, 1000, 1 << 20);
        ASSERT_EQ(fl.size(), ref.size());
        for (std::size_t k = 0; k < ref.size(); ++k) ASSERT_EQ(fl[k], ref[k] / 32768.0f) << k;
        Song m{std::span<const std::byte>(file), set};
        const auto mono = render_all<std::int16_t>(m, 777, 1 << 20, 1);
        ASSERT_EQ(mono.size() * 2, ref.size());
        for (std::size_t k = 0; k < mono.size(); ++k)
            ASSERT_EQ(mono[k], (ref[2 * k] + ref[2 * k + 1]) / 2) << k;
        std::int16_t after[4];
        EXPECT_EQ(whole.render(after, 2), 0u) << "nothing after the end";
    }
}

// A song longer than an hour (128 positions of 64 rows at speed 31 and
// 32 BPM: 5.5 hours) ends at the hour its duration is cut at, on that frame,
// unless it is played for ever.
TEST(Song, ASongLongerThanTheHourEndsThereUnlessPlayedForEver) {
    kestal_test::ModFileBuilder b;
    b.title("long").order(std::vector<u8>(128, 0));
    b.cell(0, 0, 0, 0, 0, 0xF, 31);
    b.cell(0, 0, 1, 0, 0, 0xF, 32);
    const std::vector<std::byte> file = as_bytes(b.bytes());
    constexpr std::uint32_t kRate = 8000;
    constexpr std::uint64_t kHour = 3600u * kRate;
    std::vector<std::int16_t> block(2 * 65536);
    for (const int repeat : {0, -1}) {
        SCOPED_TRACE(repeat);
        Song song{std::span<const std::byte>(file), SongSettings{.rate = kRate, .repeat = repeat}};
        if (repeat == 0) {
            EXPECT_NEAR(song.duration(), 3600.0, 1.0);
        }
        std::uint64_t total = 0;
        while (total < kHour + kRate) {
            const std::size_t got = song.render(block.data(), 65536);
            total += got;
            if (got < 65536) break;
        }
        if (repeat == 0) {
            EXPECT_EQ(total, kHour);
        } else {
            EXPECT_GE(total, kHour + kRate) << "a song played for ever goes on past the hour";
        }
    }
}

TEST(Song, RepeatCountPlaysTheSongAgain) {
    const std::vector<std::byte> file = small_song();
    Song once{std::span<const std::byte>(file), {.repeat = 0}};
    Song thrice{std::span<const std::byte>(file), {.repeat = 2}};
    Song forever{std::span<const std::byte>(file), {.repeat = -1}};
    const auto a = render_all<std::int16_t>(once, 4096, 1 << 22);
    const auto c = render_all<std::int16_t>(thrice, 4096, 1 << 22);
    ASSERT_FALSE(a.empty());
    // Each pass restarts on the frame after the previous one ended.
    EXPECT_EQ(c.size(), 3 * a.size());
    // Two more passes; the length also counts the tick that finds the end.
    EXPECT_NEAR(thrice.duration(), once.duration() + 2.0 * static_cast<double>(a.size() / 2) / 44100, 1.0 / 1024);
    // The first pass is the single pass.
    EXPECT_TRUE(std::equal(a.begin(), a.end(), c.begin()));
    const auto f = render_all<std::int16_t>(forever, 4096, 44100 * 10);
    EXPECT_GE(f.size(), std::size_t{2} * 44100 * 10) << "an endless song keeps rendering";
}

// A tempo factor shortens the song by its ratio, a pitch factor raises every
// voice (the square wave crosses zero twice as often an octave up); both
// stay across a seek. Solo mutes every other channel.
TEST(Song, TempoPitchFactorsAndSolo) {
    const std::vector<std::byte> file = small_song();
    auto crossings = [](const std::vector<std::int16_t>& v) {
        int n = 0;
        for (std::size_t i = 2; i < v.size(); i += 2) n += (v[i] >= 0) != (v[i - 2] >= 0);
        return n;
    };
    Song plain{std::span<const std::byte>(file)};
    const auto a = render_all<std::int16_t>(plain, 4096, 1 << 22);
    Song fast{std::span<const std::byte>(file)};
    fast.set_tempo_factor(2.0);
    EXPECT_EQ(fast.tempo_factor(), 2.0);
    const auto b = render_all<std::int16_t>(fast, 4096, 1 << 22);
    EXPECT_NEAR(static_cast<double>(b.size()) / static_cast<double>(a.size()), 0.5, 0.01);

    Song high{std::span<const std::byte>(file)};
    high.set_pitch_factor(2.0);
    const auto c = render_all<std::int16_t>(high, 4096, 1 << 22);
    ASSERT_EQ(c.size(), a.size()) << "pitch leaves the timing alone";
    const double ratio = static_cast<double>(crossings(c)) / crossings(a);
    EXPECT_NEAR(ratio, 2.0, 0.1);
    high.seek(1.0);
    EXPECT_EQ(high.pitch_factor(), 2.0);
    std::vector<std::int16_t> after(2 * 44100), plain_after(2 * 44100);
    high.render(after.data(), 44100);
    plain.seek(1.0);
    plain.render(plain_after.data(), 44100);
    EXPECT_NEAR(static_cast<double>(crossings(after)) / crossings(plain_after), 2.0, 0.1);

    for (const double bad : {0.0, 0.2, 4.5, -1.0}) {
        EXPECT_THROW(plain.set_tempo_factor(bad), SongError) << bad;
        EXPECT_THROW(plain.set_pitch_factor(bad), SongError) << bad;
    }

    Song solo{std::span<const std::byte>(file)};
    solo.solo(1);
    for (int ch = 0; ch < solo.channels(); ++ch) EXPECT_EQ(solo.muted(ch), ch != 1) << ch;
    solo.solo(Song::kNoSolo);
    for (int ch = 0; ch < solo.channels(); ++ch) EXPECT_FALSE(solo.muted(ch)) << ch;
}

// Repeats follow the song's own jump back: positions 0, 1, 2 where the last
// row of position 2 jumps back to position 1. Once is 0 1 2 (the jump back
// skipped); every repeat plays 1 2 again, never the intro at position 0.
TEST(Song, RepeatsTakeTheJumpBack) {
    kestal_test::ModSampleDesc square;
    square.name = "square";
    square.length_words = 16;
    square.loop_length_words = 16;
    for (int i = 0; i < 32; ++i) square.data.push_back(i < 16 ? 0x60 : 0xA0);
    kestal_test::ModFileBuilder b;
    b.title("jump back").sample(1, square).order({0, 1, 2});
    for (int p = 0; p < 3; ++p) b.cell(p, 0, 0, static_cast<u16>(428 - 50 * p), 1);
    b.cell(0, 15, 1, 0, 0, 0xD, 0).cell(1, 15, 1, 0, 0, 0xD, 0).cell(2, 15, 1, 0, 0, 0xB, 1);
    const std::vector<std::byte> file = as_bytes(b.bytes());
    // 16 rows of 6 ticks of 882 frames at 125 BPM and 44100 Hz.
    constexpr std::size_t kPattern = 16 * 6 * 882;
    struct Case {
        int repeat;
        std::size_t patterns;
    };
    for (const Case c : {Case{0, 3}, Case{1, 5}, Case{2, 7}}) {
        Song song{std::span<const std::byte>(file), {.repeat = c.repeat}};
        // The length counts the tick that finds the end (20 ms) as well.
        EXPECT_NEAR(song.duration(), c.patterns * kPattern / 44100.0 + 0.02, 2.0 / 1024) << "repeat " << c.repeat;
        std::vector<std::int16_t> buf(2 * kPattern);
        std::size_t frames = 0, n = 0;
        std::vector<int> orders;
        while ((n = song.render(buf.data(), kPattern / 2)) > 0) {
            frames += n;
            if (frames % kPattern == kPattern / 2) orders.push_back(song.state().order);
        }
        EXPECT_EQ(frames, c.patterns * kPattern) << "repeat " << c.repeat;
        std::vector<int> expected = {0, 1, 2};
        for (int r = 0; r < c.repeat; ++r) expected.insert(expected.end(), {1, 2});
        EXPECT_EQ(orders, expected) << "repeat " << c.repeat;
    }
    // For ever: the jump back keeps the song going past every count.
    Song forever{std::span<const std::byte>(file), {.repeat = -1}};
    const auto f = render_all<std::int16_t>(forever, 4096, 20 * kPattern);
    EXPECT_GE(f.size(), 2 * 20 * kPattern);
}

// Two sequences in one order list: positions 0 1 jump back to 0, positions
// 2 3 (never reached from 0 when jumps back end the song) jump back to 2.
TEST(Song, SubsongsAreTheIndependentSequences) {
    kestal_test::ModSampleDesc square;
    square.name = "square";
    square.length_words = 16;
    square.loop_length_words = 16;
    for (int i = 0; i < 32; ++i) square.data.push_back(i < 16 ? 0x60 : 0xA0);
    kestal_test::ModFileBuilder b;
    b.title("two songs").sample(1, square).order({0, 1, 2, 3});
    for (int p = 0; p < 4; ++p) b.cell(p, 0, 0, static_cast<u16>(428 - 40 * p), 1);
    b.cell(0, 15, 1, 0, 0, 0xD, 0).cell(1, 15, 1, 0, 0, 0xB, 0);
    b.cell(2, 15, 1, 0, 0, 0xD, 0).cell(3, 15, 1, 0, 0, 0xB, 2);
    const std::vector<std::byte> file = as_bytes(b.bytes());
    constexpr std::size_t kPattern = 16 * 6 * 882;  // frames at 44100 Hz

    Song song{std::span<const std::byte>(file)};
    ASSERT_EQ(song.subsong_count(), 2);
    const std::vector<SubsongInfo> subs = song.subsongs();
    EXPECT_EQ(subs[0].first_order, 0);
    EXPECT_EQ(subs[1].first_order, 2);
    for (const SubsongInfo& s : subs) EXPECT_NEAR(s.duration, 2 * kPattern / 44100.0, 0.03);
    EXPECT_THROW(song.select_subsong(2), SongError);
    EXPECT_THROW(song.select_subsong(-3), SongError);

    // Orders seen in the middle of every pattern of a render to the end.
    auto orders_of = [&](Song& s) {
        std::vector<int> orders;
        std::vector<std::int16_t> buf(kPattern);
        std::size_t frames = 0, n = 0;
        while ((n = s.render(buf.data(), kPattern / 2)) > 0) {
            frames += n;
            if (frames % kPattern == kPattern / 2) orders.push_back(s.state().order);
        }
        EXPECT_EQ(frames % kPattern, 0u);
        return orders;
    };
    song.select_subsong(1);
    EXPECT_EQ(song.subsong(), 1);
    EXPECT_NEAR(song.duration(), subs[1].duration, 1e-9);
    EXPECT_EQ(orders_of(song), (std::vector<int>{2, 3}));
    song.select_subsong(0);
    EXPECT_EQ(orders_of(song), (std::vector<int>{0, 1}));
    song.select_subsong(Song::kAllSubsongs);
    EXPECT_NEAR(song.duration(), subs[0].duration + subs[1].duration, 1e-9);
    EXPECT_EQ(orders_of(song), (std::vector<int>{0, 1, 2, 3}));
    // A repeat plays the selected subsong again from its own jump back.
    Song twice{std::span<const std::byte>(file), {.repeat = 1}};
    twice.select_subsong(1);
    EXPECT_EQ(orders_of(twice), (std::vector<int>{2, 3, 2, 3}));
}

// Two loop commands without a loop start in one ProTracker pattern: a loop
// that has run out leaves its start at row 0, so the second loop's command
// sends the first one round again and the pattern repeats for ever. That
// pattern is a subsong of its own; the whole song goes on past the endless
// loop with the next position, and a song whose endless loop stands at its
// last position ends there.
TEST(Song, EndlessProTrackerLoopEndsItsSubsong) {
    kestal_test::ModSampleDesc square;
    square.name = "square";
    square.length_words = 16;
    square.loop_length_words = 16;
    for (int i = 0; i < 32; ++i) square.data.push_back(i < 16 ? 0x60 : 0xA0);
    auto build = [&](const std::vector<u8>& order) {
        kestal_test::ModFileBuilder b;
        b.title("endless loop").sample(1, square).order(order);
        b.cell(0, 0, 0, 428, 1);
        b.cell(0, 2, 1, 0, 0, 0xE, 0x61).cell(0, 5, 1, 0, 0, 0xE, 0x61);
        b.cell(1, 0, 0, 320, 1).cell(2, 0, 0, 214, 1);
        return as_bytes(b.bytes());
    };
    constexpr double kRow = 6 * 882 / 44100.0;
    // Rows 0-2, 0-2 (the first loop), 3-5, then row 5 goes back to row 0
    // with the state the first jump left: 9 rows.
    constexpr double kEndless = 9 * kRow;

    const std::vector<std::byte> file = build({0, 1, 2});
    Song song{std::span<const std::byte>(file)};
    const std::vector<SubsongInfo> subs = song.subsongs();
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_EQ(subs[0].first_order, 0);
    EXPECT_EQ(subs[1].first_order, 1);
    EXPECT_NEAR(subs[0].duration, kEndless, 0.03);
    EXPECT_NEAR(subs[1].duration, 128 * kRow, 0.03);
    // The song as a whole: the endless pattern, then positions 1 and 2.
    EXPECT_NEAR(song.duration(), kEndless + 128 * kRow, 0.03);
    const auto out = render_all<std::int16_t>(song, 4096, 44100 * 60);
    EXPECT_NEAR(static_cast<double>(out.size() / 2) / 44100, kEndless + 128 * kRow, 0.03);

    const std::vector<std::byte> alone = build({0});
    Song last{std::span<const std::byte>(alone)};
    EXPECT_EQ(last.subsong_count(), 1);
    EXPECT_NEAR(last.duration(), kEndless, 0.03);
}

// S3M order lists: a sequence behind an end marker is a subsong of its own
// (the song as loaded stops at the marker), and a jump to a position above
// 127 is followed.
TEST(Song, S3mSubsongsBehindEndMarkersAndFarJumps) {
    // Four rows a pattern (a break on row 3): 4 * 6 ticks of 20 ms.
    constexpr double kPatternSeconds = 0.48;
    auto pattern = [](int command, int parameter) {
        std::vector<kestal_test::S3mEvent> p;
        p.push_back({.row = 0, .channel = 0, .note = 0x40, .instrument = 1});
        p.push_back({.row = 3, .channel = 1, .command = command, .parameter = parameter});
        return p;
    };
    kestal_test::S3mInstrument ins;
    ins.length = 64;
    ins.loop_end = 64;
    ins.flags = 0x01;
    for (int i = 0; i < 64; ++i) ins.data.push_back(i < 32 ? 0x40 : 0xC0);

    kestal_test::S3mFile marked;
    marked.instruments = {ins};
    marked.patterns = {pattern(3, 0), pattern(3, 0)};
    marked.orders = {0, 0, 255, 1, 255, 255};
    const std::vector<std::byte> a = as_bytes(marked.build());
    Song song{std::span<const std::byte>(a)};
    EXPECT_NEAR(song.duration(), 2 * kPatternSeconds, 0.03) << "the song as loaded ends at the marker";
    const std::vector<SubsongInfo> subs = song.subsongs();
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_EQ(subs[0].first_order, 0);
    EXPECT_EQ(subs[1].first_order, 3);
    EXPECT_NEAR(subs[0].duration, 2 * kPatternSeconds, 0.03);
    EXPECT_NEAR(subs[1].duration, kPatternSeconds, 0.03);
    song.select_subsong(1);
    const auto out = render_all<std::int16_t>(song, 1000, 44100 * 5);
    EXPECT_NEAR(static_cast<double>(out.size() / 2) / 44100, kPatternSeconds, 0.03);

    // Position 0 jumps to position 129, the last one: two patterns in all.
    kestal_test::S3mFile far;
    far.instruments = {ins};
    far.patterns = {pattern(2, 129), pattern(3, 0)};
    far.orders.assign(130, 0);
    far.orders[129] = 1;
    const std::vector<std::byte> b = as_bytes(far.build());
    Song jumping{std::span<const std::byte>(b)};
    EXPECT_NEAR(jumping.duration(), 2 * kPatternSeconds, 0.03);
}

// Scream Tracker 3's one loop per pattern with loop commands on two channels
// of row 3: when the second command runs out the loop that the first one
// sent back, the row still goes back, with no loop running: a jump back to
// rows already played, which ends the subsong there. When the second command
// starts a loop of its own instead, the loop plays on.
TEST(Song, S3mRowGoingBackOnASpentLoopEndsTheSubsong) {
    constexpr double kRow = 0.12;  // speed 6 at tempo 125
    kestal_test::S3mInstrument ins;
    ins.length = 64;
    ins.loop_end = 64;
    ins.flags = 0x01;
    for (int i = 0; i < 64; ++i) ins.data.push_back(i < 32 ? 0x40 : 0xC0);
    constexpr int kLoop = 19;   // S
    constexpr int kBreak = 3;   // C
    struct Case {
        int first, second;       // loop counts on channels 0 and 1
        std::vector<int> orders;  // subsongs' first positions
        std::vector<double> rows;  // their lengths in rows
    };
    const Case cases[] = {
        // Rows 0-3 once: row 3 goes back with the loop spent.
        {1, 1, {0, 1}, {4, 4}},
        {1, 2, {0, 1}, {4, 4}},
        // Rows 0-3, 0-3, then 0-3 again with the loop spent.
        {3, 1, {0, 1}, {8, 4}},
        // Rows 0-3 twice; then channel 0 ends the loop and channel 1 starts
        // one from row 4 (the loops chain): rows 4-7, then position 1.
        {2, 2, {0}, {8 + 4 + 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "SB" << c.first << " SB" << c.second);
        kestal_test::S3mFile f;
        f.instruments = {ins};
        std::vector<kestal_test::S3mEvent> p0, p1;
        p0.push_back({.row = 0, .channel = 0, .note = 0x40, .instrument = 1});
        p0.push_back({.row = 3, .channel = 0, .command = kLoop, .parameter = 0xB0 | c.first});
        p0.push_back({.row = 3, .channel = 1, .command = kLoop, .parameter = 0xB0 | c.second});
        p0.push_back({.row = 7, .channel = 2, .command = kBreak, .parameter = 0});
        p1.push_back({.row = 0, .channel = 0, .note = 0x30, .instrument = 1});
        p1.push_back({.row = 3, .channel = 2, .command = kBreak, .parameter = 0});
        f.patterns = {p0, p1};
        f.orders = {0, 1};
        const std::vector<std::byte> file = as_bytes(f.build());
        Song song{std::span<const std::byte>(file)};
        const std::vector<SubsongInfo> subs = song.subsongs();
        ASSERT_EQ(subs.size(), c.orders.size());
        double total = 0;
        for (std::size_t i = 0; i < subs.size(); ++i) {
            EXPECT_EQ(subs[i].first_order, c.orders[i]) << "subsong " << i;
            EXPECT_NEAR(subs[i].duration, c.rows[i] * kRow, 0.03) << "subsong " << i;
            total += c.rows[i] * kRow;
        }
        // The whole song plays them back to back: the refused jump back
        // goes on with the next position.
        const auto out = render_all<std::int16_t>(song, 4096, 44100 * 30);
        EXPECT_NEAR(static_cast<double>(out.size() / 2) / 44100, total, 0.03);
    }
}

// Corpus files whose order lists hold several sequences, with the subsong
// lengths a reference player gives (seconds; every one listed when the
// file's subsongs all have one length). Lengths agree within 5 % or 1 s.
// Scream Tracker 2 order list 0 2 1 over patterns of 4 rows (a break on
// row 3), one 0.1 s tick a row. Position 0 jumps to position 2 once its
// pattern ends; position 1, which nothing reaches, breaks into position 2
// as well. The second subsong ends where it reaches the rows the first one
// played: after its own 4 rows, in the finder and when played alone.
TEST(Song, SubsongEndsAtRowsAnEarlierOnePlays) {
    constexpr double kRow = 0.1;
    kestal_test::StmFile f;
    f.tempo = 0x1D;
    f.patterns = 3;
    f.orders = {0, 2, 1};
    f.samples[0].length = 64;
    f.samples[0].data.assign(64, 40);
    for (int p = 0; p < 3; ++p) {
        f.cell(p, 0, 0, kestal_test::stm_cell(0x40, 1, 64));
        f.cell(p, 3, 1, kestal_test::stm_cell(0xFF, 0, -1, 3, 0x00));
    }
    f.cell(0, 0, 2, kestal_test::stm_cell(0xFF, 0, -1, 2, 2));
    const std::vector<std::byte> file = as_bytes(f.build());

    Song song{std::span<const std::byte>(file), {.rate = 8000}};
    const std::vector<SubsongInfo> subs = song.subsongs();
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_EQ(subs[1].first_order, 1);
    // The walk counts the tick that finds the end as well.
    EXPECT_NEAR(subs[0].duration, 8 * kRow, kRow + 0.01);
    EXPECT_NEAR(subs[1].duration, 4 * kRow, kRow + 0.01);
    struct Case {
        int subsong;
        double seconds;
    };
    for (const Case c : {Case{0, 8 * kRow}, Case{1, 4 * kRow}}) {
        song.select_subsong(c.subsong);
        const auto out = render_all<std::int16_t>(song, 441, 8000 * 10);
        EXPECT_NEAR(static_cast<double>(out.size() / 2) / 8000, c.seconds, 0.005) << "subsong " << c.subsong;
    }
    // All of them back to back: the second one's 4 rows follow the first.
    song.select_subsong(Song::kAllSubsongs);
    const auto all = render_all<std::int16_t>(song, 441, 8000 * 10);
    EXPECT_NEAR(static_cast<double>(all.size() / 2) / 8000, 12 * kRow, 0.005);

    // The song as a whole goes on after the list's end with the position
    // nothing reached, up to the rows already played: the same 12 rows, and
    // its duration says so.
    Song whole{std::span<const std::byte>(file), {.rate = 8000}};
    EXPECT_NEAR(whole.duration(), 12 * kRow, kRow + 0.01);
    const auto played = render_all<std::int16_t>(whole, 441, 8000 * 10);
    EXPECT_NEAR(static_cast<double>(played.size() / 2) / 8000, 12 * kRow, 0.005);
    EXPECT_EQ(played, all);
    // Played for ever, the song is not cut into sequences: it keeps going.
    Song forever{std::span<const std::byte>(file), {.rate = 8000, .repeat = -1}};
    EXPECT_GE(render_all<std::int16_t>(forever, 441, 8000 * 5).size(), 2u * 8000 * 5);
}

TEST(Song, CorpusSubsongsMatchTheReference) {
    if (!fs::exists(fs::path(KESTAL_CORPUS_DIR) / "real")) GTEST_SKIP() << "corpus not present";
    struct Case {
        const char* file;
        int count;
        std::vector<double> seconds;
    };
    const Case cases[] = {
        {"it/m_4th_Symmetriad.it", 2, {259.861, 18.740}},
        {"it/scan_240_seq.it", 240, {0.48}},
        {"ult/m_cybocult.ult", 2, {185.400, 0.480}},
        {"mod/m_WOC92.NRU", 3, {49.799, 11.399, 191.040}},
        {"s3m/pattern_loop_mpt.s3m", 2, {0.080, 10.359}},
        {"stm/pattern_jump_st2_break.stm", 2, {1.600, 0.799}},
    };
    for (const Case& c : cases) {
        const std::vector<std::byte> file = corpus_bytes(c.file);
        Song song{std::span<const std::byte>(file)};
        const std::vector<SubsongInfo> subs = song.subsongs();
        ASSERT_EQ(static_cast<int>(subs.size()), c.count) << c.file;
        for (std::size_t i = 0; i < subs.size(); ++i) {
            const double want = c.seconds.size() == 1 ? c.seconds[0] : c.seconds[i];
            EXPECT_NEAR(subs[i].duration, want, std::max(1.0, 0.05 * want)) << c.file << " subsong " << i;
            if (i > 0) {
                EXPECT_GT(subs[i].first_order, subs[i - 1].first_order) << c.file;
            }
        }
    }
    // A song the walk cuts at the hour (one pattern on all 256 positions)
    // is one subsong: the positions it has not reached yet are its own.
    const std::vector<std::byte> endless = corpus_bytes("med/longest.med");
    EXPECT_EQ(Song{std::span<const std::byte>(endless)}.subsong_count(), 1);

    // The second subsong of the IT file plays on its own to its end.
    const std::vector<std::byte> file = corpus_bytes("it/m_4th_Symmetriad.it");
    Song second{std::span<const std::byte>(file), {.rate = 8000}};
    second.select_subsong(1);
    const auto out = render_all<std::int16_t>(second, 4096, 8000 * 60);
    EXPECT_NEAR(static_cast<double>(out.size() / 2) / 8000, 18.74, 1.0);
    EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](std::int16_t v) { return v != 0; }));

    // The STM file's second sequence runs into rows the first one plays:
    // played on its own it stops there, after its 8 rows of 0.1 s.
    const std::vector<std::byte> stm = corpus_bytes("stm/pattern_jump_st2_break.stm");
    Song joined{std::span<const std::byte>(stm), {.rate = 8000}};
    joined.select_subsong(1);
    const auto rendered = render_all<std::int16_t>(joined, 4096, 8000 * 60);
    EXPECT_NEAR(static_cast<double>(rendered.size() / 2) / 8000, 0.8, 0.01);
}

// After a seek the next ten seconds are those of a render from the start,
// and the sequencer stands where it stands there.
TEST(Song, SeekLandsWhereARenderFromTheStartIs) {
    constexpr const char* kFiles[] = {"it/m_4th_Symmetriad.it", "xm/m_dontyou.xm", "s3m/m_mm2flash.s3m",
                                      "mod/m_WOC92.NRU", "it/m_another_life.it"};
    int tested = 0;
    for (const char* name : kFiles) {
        const std::vector<std::byte> file = corpus_bytes(name);
        if (file.empty()) continue;
        SCOPED_TRACE(name);
        ++tested;
        for (const bool hq : {false, true}) {
            const SongSettings set{.rate = 44100, .high_quality = hq};
            Song ref{std::span<const std::byte>(file), set};
            const double at = std::min(30.0, ref.duration() / 2);
            const auto skip = static_cast<std::size_t>(at * set.rate);
            std::vector<float> head(skip * 2);
            ASSERT_EQ(ref.render(head.data(), skip), skip);
            const auto expect = render_all<float>(ref, 4096, 44100 * 10);
            const SongState expect_state = [&] {
                Song again{std::span<const std::byte>(file), set};
                std::vector<float> h(skip * 2);
                again.render(h.data(), skip);
                return again.state();
            }();

            Song seeking{std::span<const std::byte>(file), set};
            std::vector<float> some(44100 * 2);
            seeking.render(some.data(), 44100);  // played a while, then seeks
            seeking.seek(at);
            EXPECT_NEAR(seeking.position(), at, 1.0 / set.rate);
            const SongState s = seeking.state();
            EXPECT_EQ(s.order, expect_state.order);
            EXPECT_EQ(s.row, expect_state.row);
            EXPECT_EQ(s.speed, expect_state.speed);
            EXPECT_EQ(s.tempo, expect_state.tempo);
            const auto got = render_all<float>(seeking, 4096, 44100 * 10);
            EXPECT_GE(envelope_correlation(got, expect, set.rate), 0.95);
            EXPECT_TRUE(got == expect) << "the seek renders exactly what the song renders from there";
        }
    }
    if (tested == 0) GTEST_SKIP() << "corpus modules not found under " << KESTAL_CORPUS_DIR;
}

TEST(Song, MutedChannelIsSilent) {
    const std::vector<std::byte> file = small_song();
    Song all{std::span<const std::byte>(file)};
    Song quiet{std::span<const std::byte>(file)};
    for (int ch = 0; ch < quiet.channels(); ++ch) quiet.mute(ch, true);
    EXPECT_TRUE(quiet.muted(0));
    EXPECT_FALSE(all.muted(0));
    const auto loud = render_all<std::int16_t>(all, 4096, 44100);
    const auto silent = render_all<std::int16_t>(quiet, 4096, 44100);
    EXPECT_NE(std::count(loud.begin(), loud.end(), 0), static_cast<long>(loud.size()));
    EXPECT_EQ(std::count(silent.begin(), silent.end(), 0), static_cast<long>(silent.size()));
}

TEST(SongThreads, TwoSongsInTwoThreadsRenderAsAlone) {
    const std::vector<std::byte> a = small_song();
    std::vector<std::byte> b = corpus_bytes("xm/m_dontyou.xm");
    if (b.empty()) b = a;
    auto render = [](const std::vector<std::byte>& file, bool hq) {
        Song s{std::span<const std::byte>(file), {.rate = 48000, .high_quality = hq}};
        return render_all<float>(s, 512, 48000 * 3);
    };
    const auto alone_a = render(a, false);
    const auto alone_b = render(b, true);
    std::vector<float> got_a, got_b;
    std::thread ta([&] { got_a = render(a, false); });
    std::thread tb([&] { got_b = render(b, true); });
    ta.join();
    tb.join();
    EXPECT_TRUE(got_a == alone_a);
    EXPECT_TRUE(got_b == alone_b);
}

}  // namespace
