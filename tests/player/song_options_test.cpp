// Load options of the song object and the C interface: the formats a load
// tries, and loading only the header.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kestal/error.h"
#include "kestal/kestal.h"
#include "kestal/song.hpp"
#include "tests/support/s3m_file_builder.h"
#include "tests/support/xm_file_builder.h"
#include "tests/support/file_bytes.h"

using namespace kestal;

namespace {

using kestal_test::as_bytes;

// One pattern of one note, with a code page 437 title.
std::vector<u8> s3m_song() {
    kestal_test::S3mFile f;
    f.title = "scan \x8E";
    f.orders = {0, 255};
    f.patterns = {{{.row = 0, .channel = 0, .note = 0x40, .instrument = 1}}};
    kestal_test::S3mInstrument ins;
    ins.length = 64;
    ins.data.assign(64, 0xC0);
    f.instruments.push_back(ins);
    return f.build();
}

int load_code(const std::vector<std::byte>& bytes, const LoadOptions& options) {
    try {
        Song song(std::span<const std::byte>(bytes), {}, options);
        return ERR_NONE;
    } catch (const SongError& e) {
        return e.code();
    }
}

TEST(SongLoadOptions, FormatListChoosesTheLoaders) {
    const std::vector<std::byte> s3m = as_bytes(s3m_song());
    struct Case {
        std::vector<std::string> formats;
        int code;
    };
    const Case cases[] = {
        {{}, ERR_NONE},
        {{"S3M"}, ERR_NONE},
        {{"xm", "s3m"}, ERR_NONE},       // any case, any order
        {{"IT"}, ERR_MODULE_FORMAT},     // a known format that does not take the data
        {{"IT", "XM"}, ERR_MODULE_FORMAT},
        {{"S3M", "nonesuch"}, ERR_MIXING_PARAMETERS},  // a name no loader has
    };
    for (const Case& c : cases) {
        std::string names;
        for (const std::string& f : c.formats) names += f + " ";
        EXPECT_EQ(load_code(s3m, LoadOptions{.formats = c.formats}), c.code) << names;
    }
    // The names are those the songs answer.
    const std::vector<std::string> types = Song::format_types();
    EXPECT_NE(std::find(types.begin(), types.end(), "S3M"), types.end());
    EXPECT_EQ(Song(std::span<const std::byte>(s3m)).format_type(), "S3M");
}

TEST(SongLoadOptions, FormatListHoldsForDurationAndSubsongs) {
    // The walks behind duration() and subsongs() load the song again, with
    // the same format list and in full: they answer what the plain song
    // answers.
    const std::vector<std::byte> s3m = as_bytes(s3m_song());
    Song plain{std::span<const std::byte>(s3m)};
    Song chosen(std::span<const std::byte>(s3m), {}, LoadOptions{.formats = {"S3M"}});
    EXPECT_DOUBLE_EQ(chosen.duration(), plain.duration());
    EXPECT_GT(chosen.duration(), 0.0);
    EXPECT_EQ(chosen.subsong_count(), plain.subsong_count());
}

TEST(SongLoadOptions, HeaderOnlyReadsTitleAndFormat) {
    const std::vector<u8> file = s3m_song();
    const std::vector<std::byte> whole = as_bytes(file);
    Song full{std::span<const std::byte>(whole)};
    Song header(std::span<const std::byte>(whole), {}, LoadOptions{.header_only = true});
    EXPECT_EQ(header.title(), full.title());
    EXPECT_EQ(header.title(), "scan \xC3\x84");
    EXPECT_EQ(header.format_type(), "S3M");
    EXPECT_EQ(header.format(), "S3M");
    EXPECT_EQ(header.channels(), 0);
    EXPECT_TRUE(header.sample_names().empty());
    EXPECT_EQ(header.duration(), 0.0);
    EXPECT_EQ(header.subsong_count(), 1);
    std::vector<float> out(2 * 1024, 1.0f);
    EXPECT_EQ(header.render(out.data(), 1024), 0u);
    header.seek(1.0);
    header.select_subsong(0);
    EXPECT_EQ(header.render(out.data(), 1024), 0u);

    // The header alone: the patterns and samples are cut off, which a full
    // load refuses and a header scan does not read.
    const std::vector<std::byte> cut(whole.begin(), whole.begin() + 0x60);
    EXPECT_NE(load_code(cut, {}), ERR_NONE);
    Song scanned(std::span<const std::byte>(cut), {}, LoadOptions{.header_only = true});
    EXPECT_EQ(scanned.title(), "scan \xC3\x84");

    // Data no format takes fails a header scan as it fails a load.
    const std::vector<std::byte> noise(200, std::byte{0x11});
    EXPECT_EQ(load_code(noise, LoadOptions{.header_only = true}), ERR_MODULE_FORMAT);
    EXPECT_EQ(load_code(whole, LoadOptions{.formats = {"XM"}, .header_only = true}), ERR_MODULE_FORMAT);
}

TEST(SongLoadOptions, TheCInterfaceTakesTheSameOptions) {
    const std::vector<u8> file = s3m_song();
    kestal_load_options options;
    kestal_load_options_default(&options);
    EXPECT_EQ(options.formats, nullptr);
    EXPECT_EQ(options.header_only, 0);

    struct Case {
        const char* formats;
        int code;
    };
    const Case cases[] = {
        {"", ERR_NONE}, {"S3M", ERR_NONE}, {" xm , s3m ", ERR_NONE}, {"IT,XM", ERR_MODULE_FORMAT},
        {"S3M,nonesuch", ERR_MIXING_PARAMETERS},
    };
    for (const Case& c : cases) {
        options.formats = c.formats;
        int error = -1;
        kestal_song* song = kestal_load_memory_with(file.data(), file.size(), nullptr, &options, &error);
        EXPECT_EQ(error, c.code) << '"' << c.formats << '"';
        EXPECT_EQ(song != nullptr, c.code == ERR_NONE) << '"' << c.formats << '"';
        kestal_free(song);
    }

    options.formats = "s3m";
    options.header_only = 1;
    int error = -1;
    kestal_song* song = kestal_load_memory_with(file.data(), 0x60, nullptr, &options, &error);
    ASSERT_NE(song, nullptr);
    EXPECT_EQ(error, 0);
    EXPECT_STREQ(kestal_title(song), "scan \xC3\x84");
    EXPECT_STREQ(kestal_format_type(song), "S3M");
    float out[64];
    EXPECT_EQ(kestal_render_float(song, out, 32, 2), 0u);
    kestal_free(song);
}

TEST(SongLoadOptionsThreads, FormatListsOfSongsInTwoThreadsStayApart) {
    // The format list belongs to the song's context: one thread's list
    // never decides another thread's load.
    const std::vector<std::byte> s3m = as_bytes(s3m_song());
    int accepted = 0;
    int refused = 0;
    std::thread a([&] {
        for (int i = 0; i < 40; ++i) accepted += load_code(s3m, LoadOptions{.formats = {"S3M"}}) == ERR_NONE ? 1 : 0;
    });
    std::thread b([&] {
        for (int i = 0; i < 40; ++i)
            refused += load_code(s3m, LoadOptions{.formats = {"IT"}, .header_only = (i % 2) != 0}) == ERR_MODULE_FORMAT;
    });
    a.join();
    b.join();
    EXPECT_EQ(accepted, 40);
    EXPECT_EQ(refused, 40);
}

}  // namespace
