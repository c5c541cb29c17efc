// Text as UTF-8: names and messages decoded with each format's character
// set, line breaks of messages as "\n", and the cleaned fields the loaders
// keep for the library's other interfaces left as they were.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kestal/kestal.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/song.hpp"
#include "module/text.h"
#include "tests/support/it_file_builder.h"
#include "tests/support/mdl_file_builder.h"
#include "tests/support/mod_file_builder.h"
#include "tests/support/mtm_file_builder.h"
#include "tests/support/s3m_file_builder.h"
#include "tests/support/xm_file_builder.h"
#include "tests/support/file_bytes.h"

using namespace kestal;

namespace {

using kestal_test::as_bytes;

// An XM song of one note whose title and first instrument's name are given.
std::vector<u8> xm_song(const std::string& title, const std::string& instrument) {
    kestal_test::XmFile f;
    f.title = title;
    kestal_test::XmPattern p;
    p.notes.push_back(kestal_test::XmNote{0, 0, 49, 1, 0, 0, 0});
    f.patterns.push_back(p);
    kestal_test::XmInstrument ins;
    ins.name = instrument;
    kestal_test::XmSample smp;
    smp.data.assign(32, 1);
    ins.samples.push_back(smp);
    f.instruments.push_back(ins);
    return f.build();
}

TEST(TextDecoding, EachCharacterSetAndLineBreakRule) {
    struct Case {
        const char* bytes;
        TextEncoding encoding;
        bool message;
        const char* utf8;
    };
    const Case cases[] = {
        // Code page 437: accented letters, a 3-byte glyph, box drawing,
        // Greek, the house at 0x7F and the no-break space at 0xFF.
        {"Caf\x82", TextEncoding::cp437, false, "Caf\xC3\xA9"},
        {"\x80\x9E\x9F", TextEncoding::cp437, false, "\xC3\x87\xE2\x82\xA7\xC6\x92"},
        {"\xB3\xC4\xDB", TextEncoding::cp437, false, "\xE2\x94\x82\xE2\x94\x80\xE2\x96\x88"},
        {"\xE0\xE1\xEA", TextEncoding::cp437, false, "\xCE\xB1\xC3\x9F\xCE\xA9"},
        {"\x7F\xFF", TextEncoding::cp437, false, "\xE2\x8C\x82\xC2\xA0"},
        // ISO 8859-1: letters are their own code points, the C1 range is
        // no text.
        {"Caf\xE9 \xDF\xFF", TextEncoding::latin1, false, "Caf\xC3\xA9 \xC3\x9F\xC3\xBF"},
        {"a\x85\x9F\x7F" "b", TextEncoding::latin1, false, "a...b"},
        {"\xA0", TextEncoding::latin1, false, "\xC2\xA0"},
        // Control bytes of a name show as in the cleaned text.
        {"a\tb\rc", TextEncoding::cp437, false, "a.b.c"},
        // Messages: CR LF, CR and LF are one line break each; tabs stay.
        {"one\r\ntwo\rthree\nfour", TextEncoding::cp437, true, "one\ntwo\nthree\nfour"},
        {"a\tb\x01\r\r", TextEncoding::latin1, true, "a\tb.\n\n"},
        {"", TextEncoding::cp437, true, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text_to_utf8(c.bytes, c.encoding, c.message), c.utf8) << "bytes: " << c.bytes;
}

TEST(TextDecoding, EveryBuiltInFormatHasOneEntry) {
    // A loader missing from the table would fall back to ISO 8859-1
    // silently; the table and the registry must name the same loaders.
    std::vector<std::string> seen;
    for (const FormatText& f : kFormatTexts) {
        EXPECT_EQ(std::count(seen.begin(), seen.end(), std::string(f.loader_type)), 0) << f.loader_type;
        seen.emplace_back(f.loader_type);
        EXPECT_EQ(f.message == MessageLines::fixed_width, f.line_width != 0) << f.loader_type;
    }
    ldr_register_all();
    for (Loader* l = ldr_first(); l != nullptr; l = l->next)
        EXPECT_NE(std::find(seen.begin(), seen.end(), std::string(l->type)), seen.end()) << l->type;
}

// Songs whose names carry bytes from 0x80 up, in several formats.
TEST(SongText, NamesAndMessagesDecodeWithTheFormatsCharacterSet) {
    struct Case {
        const char* what;
        std::vector<u8> file;
        std::string title;
        std::vector<std::string> instruments;
        std::vector<std::string> samples;
        std::string message;
    };
    std::vector<Case> cases;
    {
        kestal_test::S3mFile f;
        f.title = "Caf\x82 \x94\xE1";
        f.orders = {0, 255};
        f.patterns = {{{.row = 0, .channel = 0, .note = 0x40, .instrument = 1}}};
        kestal_test::S3mInstrument ins;
        ins.name = "Box \xDB\xDB";  // trailing high bytes stay
        ins.length = 16;
        ins.data.assign(16, 0x80);
        f.instruments.push_back(ins);
        cases.push_back({"S3M, code page 437", f.build(), "Caf\xC3\xA9 \xC3\xB6\xC3\x9F", {},
                         {"Box \xE2\x96\x88\xE2\x96\x88"}, ""});
    }
    {
        kestal_test::ItFile f;
        f.title = "\x8E\x99 song";
        kestal_test::ItInstrument ins;
        ins.name = "lead \x9C";
        f.instruments.push_back(ins);
        kestal_test::ItSample s;
        s.name = "\xE0\xE1\xE2";
        s.data.assign(32, 0);
        f.samples.push_back(s);
        f.patterns.push_back({64, std::vector<u8>(64, 0)});
        f.message = "Line one\rLine \x84two\r\x01";
        cases.push_back({"IT, code page 437", f.build(), "\xC3\x84\xC3\x96 song", {"lead \xC2\xA3"},
                         {"\xCE\xB1\xC3\x9F\xCE\x93"}, "Line one\nLine \xC3\xA4two\n."});
    }
    {
        cases.push_back({"XM, code page 437", xm_song("\xAE\xAF xm", "\xB0\xB1\xB2"), "\xC2\xAB\xC2\xBB xm",
                         {"\xE2\x96\x91\xE2\x96\x92\xE2\x96\x93"}, {}, ""});
    }
    {
        kestal_test::ModSampleDesc s;
        s.name = "\xDF\xFC\xFF";
        s.length_words = 8;
        s.data.assign(16, 0);
        kestal_test::ModFileBuilder b;
        b.title("Caf\xE9 \xC4").sample(1, s).order({0});
        b.cell(0, 0, 0, 428, 1);
        cases.push_back({"MOD, ISO 8859-1", b.bytes(), "Caf\xC3\xA9 \xC3\x84", {}, {}, ""});
        cases.back().samples = {"\xC3\x9F\xC3\xBC\xC3\xBF"};
    }
    {
        kestal_test::MtmFile f;
        f.title = "mtm \x81";
        f.samples[0].name = "\x87";
        // Two fixed-width lines of 40 characters, padded with spaces.
        f.message = std::string("first \x82") + std::string(33, ' ') + "second" + std::string(34, ' ');
        cases.push_back({"MTM, code page 437, fixed-width message", f.build(), "mtm \xC3\xBC", {}, {"\xC3\xA7"},
                         "first \xC3\xA9\nsecond\n"});
    }

    {
        // The old layout has no instruments: each is named by a copy of its
        // sample's name, which keeps the sample name's raw bytes; the song
        // message breaks its lines with CR LF.
        kestal_test::MdlFile f;
        f.version = 0x00;
        f.title = "\x9A ber";
        f.patterns = {kestal_test::MdlPatternDesc{0, {0, 1}}};
        f.tracks = {kestal_test::mdl_cell(49, 1)};
        f.samples = {kestal_test::MdlSampleDesc{1, "t\xEAte", 8000, -1, 0, 0, 100, 0, std::vector<u8>(8, 3)}};
        f.message = "one\r\ntwo \xAB\r\n";
        cases.push_back({"MDL, code page 437, copied names", f.build(), "\xC3\x9C ber", {"t\xCE\xA9te"},
                         {"t\xCE\xA9te"}, "one\ntwo \xC2\xBD\n"});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Song song(std::span<const std::byte>(as_bytes(c.file)));
        EXPECT_EQ(song.title(), c.title);
        EXPECT_EQ(song.message(), c.message);
        if (!c.instruments.empty()) {
            const std::vector<std::string> names = song.instrument_names();
            ASSERT_GE(names.size(), c.instruments.size());
            for (std::size_t i = 0; i < c.instruments.size(); ++i) EXPECT_EQ(names[i], c.instruments[i]);
        }
        if (!c.samples.empty()) {
            const std::vector<std::string> names = song.sample_names();
            ASSERT_GE(names.size(), c.samples.size());
            for (std::size_t i = 0; i < c.samples.size(); ++i) EXPECT_EQ(names[i], c.samples[i]);
        }
    }
}

TEST(SongText, CleanedFieldsStayAsBefore) {
    // The library's other interfaces read the cleaned text: high bytes as
    // '.', trailing ones dropped.
    kestal_test::S3mFile f;
    f.title = "Caf\x82s \xDB\xDB";
    f.orders = {0, 255};
    f.patterns = {{{.row = 0, .channel = 0, .note = 0x40, .instrument = 1}}};
    f.instruments.resize(1);
    const std::vector<u8> file = f.build();
    ldr_register_all();
    Module* m = ldr_load_memory(file.data(), file.size(), 0, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->title, "Caf.s");
    mod_free(m);
    Song song(std::span<const std::byte>(as_bytes(file)));
    EXPECT_EQ(song.title(), "Caf\xC3\xA9s \xE2\x96\x88\xE2\x96\x88");
}

TEST(SongText, TheCInterfaceAnswersUtf8) {
    const std::vector<u8> file = xm_song("\x9B xm", "\xE3");
    int error = -1;
    kestal_song* song = kestal_load_memory(file.data(), file.size(), nullptr, &error);
    ASSERT_NE(song, nullptr);
    EXPECT_EQ(error, 0);
    EXPECT_STREQ(kestal_title(song), "\xC2\xA2 xm");
    EXPECT_STREQ(kestal_instrument_name(song, 0), "\xCF\x80");
    kestal_free(song);
}

}  // namespace
