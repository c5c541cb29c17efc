// Releasing modules, and the helpers loaders use to fill the module under
// construction: allocation functions, text fields, song messages and the
// reading steps every loader shares.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fakes.h"
#include "core/lifecycle.h"
#include "kestal/core.h"
#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/player.h"
#include "player/state.h"

using namespace kestal;

namespace {

using namespace module_test;
using Bytes = std::vector<u8>;

// The copy is a malloc block of strlen plus one byte for the terminator, 6 bytes for "title". It
// must be a heap block because the record it is stored in goes to mod_free, which releases its
// texts.
char* dup_text(const char* text) {
    char* copy = static_cast<char*>(std::malloc(std::strlen(text) + 1));
    std::strcpy(copy, text);
    return copy;
}

// ---------------------------------------------------------------- mod_free

// Sample unloading goes to the current driver; the fake one records it.
class ModFreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The log is shared by all tests of this fixture, so entries from an earlier test would
        // otherwise count in the next one.
        fake_log = FakeDriverLog{};
        // The driver pointer is shared library state. It has to be read before the fake one
        // replaces it, or TearDown would put the fake back.
        saved_driver_ = lib_state().driver;
        lib_state().driver = &fake_driver;
    }
    void TearDown() override { lib_state().driver = saved_driver_; }
    Driver* saved_driver_ = nullptr;
};

TEST_F(ModFreeTest, EmptyPointerIsIgnored) {
    mod_free(nullptr);
    EXPECT_TRUE(fake_log.unloaded.empty());
}

TEST_F(ModFreeTest, ReleasesEverythingAndUnloadsOnlyLoadedSamples) {
    // This record is on the heap and mod_free takes it over, so the test has no free of its own
    // for it.
    auto* m = static_cast<Module*>(std::calloc(1, sizeof(Module)));
    ASSERT_NE(m, nullptr);
    m->title = dup_text("title");
    m->type_name = dup_text("type");
    m->comment = dup_text("comment");
    m->positions = static_cast<u16*>(std::calloc(4, sizeof(u16)));
    // num_patterns stays 0 in this record, so releasing the two pattern arrays cannot depend on
    // that count.
    m->pattern_tracks = static_cast<u16*>(std::calloc(8, sizeof(u16)));
    m->pattern_rows = static_cast<u16*>(std::calloc(2, sizeof(u16)));
    // Some track entries are empty.
    m->num_tracks = 4;
    // Entries 1 and 3 stay null. Releasing has to walk all num_tracks entries and step over the
    // gaps; stopping at the first null would leak entry 2.
    m->tracks = static_cast<u8**>(std::calloc(4, sizeof(u8*)));
    m->tracks[0] = static_cast<u8*>(std::calloc(1, 1));
    m->tracks[2] = static_cast<u8*>(std::calloc(1, 1));
    m->num_instruments = 2;
    m->instruments = static_cast<Instrument*>(std::calloc(2, sizeof(Instrument)));
    m->instruments[1].name = dup_text("ins");
    m->num_samples = 3;
    m->samples = static_cast<Sample*>(std::calloc(3, sizeof(Sample)));
    m->samples[0].handle = 7;
    m->samples[0].name = dup_text("a");
    m->samples[1].handle = -1;  // length 0, never loaded
    m->samples[1].name = dup_text("b");
    // Calloc already left 0 here, and this sample also has no name. A check for handles above 0
    // would wrongly skip it.
    m->samples[2].handle = 0;
    // Player state is released too.
    m->channels = static_cast<ChannelState*>(std::calloc(1, sizeof(ChannelState)));
    m->voices = static_cast<VoiceState*>(std::calloc(1, sizeof(VoiceState)));

    // m points to released memory after this call, so the check below looks only at the driver
    // log.
    mod_free(m);
    // Handle 0 is a valid handle; -1 is not passed on. The sanitizer build's
    // leak checker confirms that every block above was released.
    EXPECT_EQ(fake_log.unloaded, (std::vector<s16>{7, 0}));
}

TEST_F(ModFreeTest, MissingArraysWithCountsSetAreTolerated) {
    auto* m = static_cast<Module*>(std::calloc(1, sizeof(Module)));
    ASSERT_NE(m, nullptr);
    // The loader allocators read their counts from the module, so a count is set before its array
    // exists. A load that stops in between leaves this state: a count of 3 with a null array,
    // which must not be walked.
    m->num_tracks = 3;
    m->num_instruments = 2;
    m->num_samples = 5;
    mod_free(m);
    EXPECT_TRUE(fake_log.unloaded.empty());
}

TEST_F(ModFreeTest, RecordUnderConstructionIsClearedAndReusable) {
    std::memset(&ldr_module, 0, sizeof(Module));
    ldr_module.title = dup_text("building");
    ldr_module.num_samples = 1;
    // The size comes from num_samples, which therefore has to be set first. The new sample starts
    // with handle -1; the next line makes it look loaded, so that mod_free has something to
    // unload.
    ASSERT_EQ(ldr_alloc_samples(), 1);
    ldr_module.samples[0].handle = 3;
    ldr_module.num_channels = 4;
    ldr_module.initial_volume = 99;

    mod_free(&ldr_module);  // must not release the static record itself
    EXPECT_EQ(fake_log.unloaded, (std::vector<s16>{3}));
    // Comparing whole records also catches fields this test never names. A leftover num_channels
    // of 4 or a stale samples pointer would both fail it.
    const Module zero{};
    EXPECT_EQ(std::memcmp(&ldr_module, &zero, sizeof(Module)), 0);

    // Usable for the next module.
    ldr_module.num_samples = 2;
    ASSERT_EQ(ldr_alloc_samples(), 1);
    EXPECT_EQ(ldr_module.samples[1].handle, -1);
    mod_free(&ldr_module);
}

// ---------------------------------------------------------------- allocation

class AllocTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(&ldr_module, 0, sizeof(Module));
        handler_calls = 0;
        // err_set_handler hands back the handler it replaces, which TearDown reinstalls.
        saved_handler_ = err_set_handler(counting_handler);
        lib_error = ERR_NONE;
    }
    void TearDown() override {
        err_set_handler(saved_handler_);
        // Nothing here was loaded into a driver, so every handle is -1 and
        // mod_free only releases memory.
        mod_free(&ldr_module);
    }
    ErrorHandler saved_handler_ = nullptr;
};

TEST_F(AllocTest, ZeroCountsAreFormatErrorsWithoutTheHandler) {
    struct Case {
        const char* name;
        // Both members are plain function pointers, so the lambdas below cannot capture anything.
        // They reach the module through the global ldr_module instead.
        void (*prepare)();
        int (*alloc)();
    };
    const Case cases[] = {
        {"positions", [] {}, [] { return ldr_alloc_positions(0); }},
        {"patterns without patterns", [] { ldr_module.num_channels = 4; }, ldr_alloc_patterns},
        {"patterns without channels", [] { ldr_module.num_patterns = 3; }, ldr_alloc_patterns},
        {"tracks", [] {}, ldr_alloc_tracks},
        {"instruments", [] {}, ldr_alloc_instruments},
        {"samples", [] {}, ldr_alloc_samples},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing comes before prepare, so the two pattern cases have exactly one count set and
        // the other at 0. Resetting lib_error keeps the previous case's code from passing for this
        // one.
        std::memset(&ldr_module, 0, sizeof(Module));
        lib_error = ERR_NONE;
        c.prepare();
        EXPECT_EQ(c.alloc(), 0);
        EXPECT_EQ(lib_error, ERR_MODULE_FORMAT);
        EXPECT_EQ(handler_calls, 0);
    }
}

TEST_F(AllocTest, PatternsGetAnExtraPatternSixtyFourRowsAndSequentialTracks) {
    ldr_module.num_patterns = 3;
    ldr_module.num_channels = 4;
    ASSERT_EQ(ldr_alloc_patterns(), 1);
    // Three patterns plus the extra one, times 4 channels, give 16 entries. Entry p * 4 + c
    // belongs to pattern p, channel c, so pattern 2, channel 1 holds 9.
    for (u16 i = 0; i < 16; ++i) EXPECT_EQ(ldr_module.pattern_tracks[i], i);
    for (int p = 0; p < 4; ++p) EXPECT_EQ(ldr_module.pattern_rows[p], 64);
}

TEST_F(AllocTest, PatternTrackIndicesMustFitSixteenBits) {
    // 2048 patterns of 32 channels plus the extra pattern need indices up to
    // 65567, which the 16-bit entries cannot hold.
    ldr_module.num_patterns = 2048;
    ldr_module.num_channels = 32;
    EXPECT_EQ(ldr_alloc_patterns(), 0);
    EXPECT_EQ(lib_error, ERR_MODULE_FORMAT);
    // The refusal leaves no array behind, so the second attempt below starts without a block to
    // release.
    EXPECT_EQ(ldr_module.pattern_tracks, nullptr);

    // 2047 patterns of 32 channels end exactly at index 65535.
    ldr_module.num_patterns = 2047;
    // The channel count is still 32. With the extra pattern there are 2048 * 32 = 65536 entries,
    // and the last index is 65535, the largest a u16 holds.
    ASSERT_EQ(ldr_alloc_patterns(), 1);
    EXPECT_EQ(ldr_module.pattern_tracks[2047 * 32 + 31], 65535);
    EXPECT_EQ(ldr_module.pattern_rows[2047], 64);
}

TEST_F(AllocTest, ArraysAreZeroFilledWithTheirDefaults) {
    ASSERT_EQ(ldr_alloc_positions(5), 1);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ldr_module.positions[i], 0);

    ldr_module.num_tracks = 6;
    ASSERT_EQ(ldr_alloc_tracks(), 1);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(ldr_module.tracks[i], nullptr);

    ldr_module.num_instruments = 3;
    ASSERT_EQ(ldr_alloc_instruments(), 1);
    for (u16 i = 0; i < 3; ++i) {
        const Instrument& ins = ldr_module.instruments[i];
        for (int n = 0; n < NUM_NOTES; ++n) {
            // By default each note maps to itself on the sample with the instrument's own index:
            // note 60 of instrument 2 gives sample 2, note 60. ASSERT stops at the first wrong
            // note instead of reporting every one.
            ASSERT_EQ(ins.sample_number[n], i);
            ASSERT_EQ(ins.sample_note[n], n);
        }
        EXPECT_EQ(ins.global_volume, 64);
        EXPECT_EQ(ins.name, nullptr);
        EXPECT_EQ(ins.vol_env.flags, 0);
    }

    ldr_module.num_samples = 2;
    ASSERT_EQ(ldr_alloc_samples(), 1);
    for (int i = 0; i < 2; ++i) {
        const Sample& s = ldr_module.samples[i];
        EXPECT_EQ(s.panning, 128);
        EXPECT_EQ(s.volume, 64);
        EXPECT_EQ(s.global_volume, 64);
        // The handle is the one default that zero filling could not supply safely for unloading: 0
        // is a valid handle, and mod_free would pass it to the driver.
        EXPECT_EQ(s.handle, -1);
        EXPECT_EQ(s.length, 0u);
        EXPECT_EQ(s.flags, 0);
    }
    EXPECT_EQ(handler_calls, 0);
}

// ---------------------------------------------------------------- texts

TEST(DupString, CleansFixedWidthFields) {
    struct Case {
        const char* name;
        Bytes bytes;
        // Nonzero ends the text at the first zero byte. With 0, a zero byte is treated like other
        // control bytes: replaced by a full stop inside the text, dropped at its end.
        int stop_at_zero;
        std::string expected;
    };
    // Trailing bytes are dropped, not turned into full stops. In the first case the four spaces
    // go, leaving A, B, 0, C, and the inner zero then becomes the full stop of "AB.C". DEL is kept
    // as it is.
    const std::vector<Case> cases = {
        {"inner zero kept as a full stop", {'A', 'B', 0, 'C', ' ', ' ', ' ', ' '}, 0, "AB.C"},
        {"inner zero ends the text", {'A', 'B', 0, 'C', ' ', ' ', ' ', ' '}, 1, "AB"},
        {"inner spaces kept, high byte replaced", {'a', ' ', 0xE9, ' ', 'b'}, 0, "a . b"},
        {"trailing high byte dropped", {'a', 'b', 0xE9}, 0, "ab"},
        {"trailing control and zero bytes dropped", {'x', '\t', 0, '\n', ' '}, 0, "x"},
        {"control byte inside replaced", {'x', 0x07, 'y'}, 1, "x.y"},
        {"all spaces", {' ', ' ', ' '}, 0, ""},
        {"nothing", {}, 1, ""},
        {"leading zero with stop", {0, 'a', 'b'}, 1, ""},
        {"tilde and DEL", {'~', 0x7F, 'z'}, 0, "~\x7Fz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char* text = ldr_dup_string(c.bytes.empty() ? nullptr : c.bytes.data(),
                                    static_cast<u32>(c.bytes.size()), c.stop_at_zero);
        // Even an empty field gives an allocated, empty string that the caller must free, also
        // when the input pointer is null and the length is 0.
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text), c.expected);
        std::free(text);
    }
}

// Song messages are read from ldr_reader; each case gets its own file.
class CommentTest : public ::testing::Test {
protected:
    void SetUp() override { std::memset(&ldr_module, 0, sizeof(Module)); }
    void TearDown() override {
        std::free(ldr_module.comment);
        std::memset(&ldr_module, 0, sizeof(Module));
        // file_ is a member and is destroyed only after TearDown, so the file is still there when
        // its reader is released. Clearing ldr_reader keeps later code from using the released
        // reader.
        rd_free_reader(reader_);
        ldr_reader = nullptr;
    }
    void open(const std::string& content) {
        // Building the bytes from iterators keeps zero bytes inside the content, which a C string
        // copy would cut off.
        file_ = std::make_unique<TempFile>(Bytes(content.begin(), content.end()));
        ASSERT_NE(file_->get(), nullptr);
        rd_free_reader(reader_);
        reader_ = rd_new_file_reader(file_->get());
        ASSERT_NE(reader_, nullptr);
        ldr_reader = reader_;
    }
    std::unique_ptr<TempFile> file_;
    Reader* reader_ = nullptr;
};

TEST_F(CommentTest, PlainMessages) {
    struct Case {
        const char* name;
        std::string file;
        u32 length;
        const char* expected;  // nullptr: no comment
        bool at_end;
        long position_after;
    };
    // The explicit length is needed: without it the string would end at its leading zero and be
    // empty.
    const std::string with_zero("\0abc", 4);
    // A message whose first byte is zero is still read in full, so the position moves to 4. The
    // first case reads all 15 bytes without being at the end, because the end shows only once a
    // read goes past it, as in the "short" case.
    const std::vector<Case> cases = {
        {"carriage returns become line feeds", "line1\rline2\rend", 15, "line1\nline2\nend", false, 15},
        {"only the given length is read", "abcdef", 3, "abc", false, 3},
        {"first byte zero leaves no comment", with_zero, 4, nullptr, false, 4},
        {"length zero leaves no comment", "abc", 0, nullptr, false, 0},
        {"file ends early", "short", 100, "short", true, 5},
        {"huge length from a damaged file", "tiny", 0xFFFFFFFFu, "tiny", true, 4},
        {"message past the end of an empty rest", "", 10, nullptr, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::free(ldr_module.comment);
        // Without the reset, cases that expect no comment would find the released pointer of the
        // case before.
        ldr_module.comment = nullptr;
        open(c.file);
        // A missing or shortened message still counts as success, so the result is 1 in every
        // case.
        EXPECT_EQ(ldr_read_comment(c.length), 1);
        if (c.expected == nullptr) {
            EXPECT_EQ(ldr_module.comment, nullptr);
        } else {
            ASSERT_NE(ldr_module.comment, nullptr);
            EXPECT_EQ(std::string(ldr_module.comment), c.expected);
        }
        EXPECT_EQ(reader_->at_end(reader_) != 0, c.at_end);
        EXPECT_EQ(std::ftell(file_->get()), c.position_after);
    }
}

TEST_F(CommentTest, LinedMessages) {
    struct Case {
        const char* name;
        std::string file;
        u32 length, width;
        const char* expected;  // nullptr: no comment
    };
    const std::string line1 = "First line" + std::string(30, ' ');
    const std::string line2 = "  indented" + std::string(30, ' ');
    const std::string blank(80, ' ');
    // The zero cuts the first 5-byte line to "ab" and "cd" is lost; the second line is blank. The
    // result is "ab\r\r".
    const std::string with_zero = std::string("ab\0cd", 5) + std::string(5, ' ');
    // Each line loses its trailing spaces and gets a carriage return, where the plain reader gives
    // line feeds. Ten bytes at width 4 split into 4, 4 and 2. Blank lines are kept as long as some
    // line has text; otherwise there is no comment. Lines the file does not hold add nothing: 400
    // bytes at width 4 would be 100 lines, but only two appear.
    const std::vector<Case> cases = {
        {"two lines, leading spaces kept", line1 + line2, 80, 40, "First line\r  indented\r"},
        {"last line shorter than the width", "abcdefgh" "ij", 10, 4, "abcd\refgh\rij\r"},
        {"empty middle line", "ab  " "    " "cd  ", 12, 4, "ab\r\rcd\r"},
        {"every line blank", blank, 80, 40, nullptr},
        {"zero byte ends its line", with_zero, 10, 5, "ab\r\r"},
        {"length zero", "abc", 0, 10, nullptr},
        {"width zero is one line", "hello   ", 8, 0, "hello\r"},
        {"width beyond the message", "hi", 2, 1000, "hi\r"},
        {"file ends early", "abcdefgh", 400, 4, "abcd\refgh\r"},
        {"huge length from a damaged file", "abcd", 0xFFFFFFF0u, 2, "ab\rcd\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::free(ldr_module.comment);
        ldr_module.comment = nullptr;
        open(c.file);
        EXPECT_EQ(ldr_read_lined_comment(c.length, c.width), 1);
        if (c.expected == nullptr) {
            EXPECT_EQ(ldr_module.comment, nullptr);
        } else {
            ASSERT_NE(ldr_module.comment, nullptr);
            EXPECT_EQ(std::string(ldr_module.comment), c.expected);
        }
    }
}

// The reading steps measure from the module's start, which a base offset
// moves into the file, and leave the reader where they found it.
TEST_F(CommentTest, ReaderStepsWorkFromTheModuleStart) {
    open(std::string(100, 'x'));
    ASSERT_EQ(std::fseek(file_->get(), 30, SEEK_SET), 0);
    // The base is taken from the current file position, so the seek to 30 must come first. Offset
    // 5 then lands at file position 35, and the data size is 100 - 30 = 70.
    rd_set_base(reader_);
    reader_->seek_to(reader_, 5, SEEK_SET);
    EXPECT_EQ(ldr_data_size(), 70);
    EXPECT_EQ(std::ftell(file_->get()), 35);

    // 30 + 69 = 99, the last byte of the file. The refused seek below must leave this position
    // unchanged.
    EXPECT_TRUE(ldr_seek(69));
    EXPECT_EQ(std::ftell(file_->get()), 99);
    EXPECT_FALSE(ldr_seek(0x80000000u));  // no stream position
    EXPECT_EQ(std::ftell(file_->get()), 99);
    EXPECT_EQ(ldr_read_u8(), 'x');
    EXPECT_FALSE(ldr_at_end());
    // A real 0xFF byte would return the same value, so only ldr_at_end tells the two apart. It was
    // still false after the last byte had been read.
    EXPECT_EQ(ldr_read_u8(), 0xFF);  // past the end
    EXPECT_TRUE(ldr_at_end());

    lib_error = ERR_NONE;
    // ldr_fail stores the code and returns 0, the same value the allocators above return on
    // failure, so a loader can return its result directly.
    EXPECT_EQ(ldr_fail(ERR_LOAD_PATTERN), 0);
    EXPECT_EQ(lib_error, ERR_LOAD_PATTERN);
    rd_restore_base();
}

}  // namespace
