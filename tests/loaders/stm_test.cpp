// The STM loader on small composed files: recognition, header values, the
// order list, the sample layout, cell conversion, damaged files and the title.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestal/error.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/track.h"
#include "support/loader_harness.h"
#include "support/stm_file_builder.h"

using namespace kestal;

namespace {

using kestal_test::LoaderRun;
using kestal_test::stm_cell;
using kestal_test::StmFile;
using Bytes = std::vector<u8>;

// The three refused rows each differ from the accepted "!Scream!" row in a single field: the file
// type, the mark at offset 60 or the letter case of the tracker text. A loader that stops checking
// one of them fails exactly that row. The text is thus compared case-sensitively.
TEST(StmLoader, RecognitionAndTypeTexts) {
    struct Case {
        const char* tracker;
        u8 file_type;
        bool scrm;
        const char* type_name;  // nullptr: refused
    };
    const Case cases[] = {
        {"!Scream!", 2, false, "Screamtracker 2"},
        {"BMOD2STM", 2, false, "Converted by MOD2STM (STM format)"},
        {"WUZAMOD!", 2, false, "Wuzamod (STM format)"},
        {"!Scream!", 1, false, nullptr},  // a song file, not a module
        {"!Scream!", 2, true, nullptr},   // an STX file
        {"!SCREAM!", 2, false, nullptr},
    };
    for (const Case& c : cases) {
        StmFile f;
        f.tracker = c.tracker;
        f.file_type = c.file_type;
        f.scrm_at_60 = c.scrm;
        LoaderRun run(loader_stm, f.build());
        SCOPED_TRACE(c.tracker);
        EXPECT_EQ(run.recognised(), c.type_name != nullptr);
        // A refused file has no module to look at, so the checks below run only for the accepted
        // texts.
        if (c.type_name == nullptr) continue;
        ASSERT_TRUE(run.loaded());
        EXPECT_STREQ(run.module().type_name, c.type_name);
        EXPECT_EQ(run.module().rules, RULES_SCREAMTRACKER2);
    }
    // Input too short to hold the header must be turned down, not treated as an error of its own.
    EXPECT_FALSE(LoaderRun(loader_stm, Bytes(40, 0)).recognised());
}

// The composed file has one pattern of four channels and each channel of a pattern becomes a track
// of its own, hence four tracks. The 31 samples and instruments are counted whether or not their
// slots hold data.
TEST(StmLoader, HeaderValues) {
    StmFile f;
    f.title = "Song Name";
    f.tempo = 0x60;
    LoaderRun run(loader_stm, f.build());
    ASSERT_TRUE(run.loaded());
    const Module& m = run.module();
    EXPECT_STREQ(m.title, "Song Name");
    EXPECT_EQ(m.initial_speed, 6);
    EXPECT_EQ(m.initial_tempo, 125);
    EXPECT_EQ(m.num_channels, 4);
    EXPECT_EQ(m.num_samples, 31);
    EXPECT_EQ(m.num_instruments, 31);
    EXPECT_EQ(m.num_tracks, 4);
    EXPECT_EQ(m.tempo_threshold, 32);
    EXPECT_NE(m.flags & MOD_SLIDE_TICK0, 0);
    EXPECT_EQ(m.flags & MOD_OWN_PANNING, 0);  // the framework's soft panning applies
}

// The tempo byte's speed: its high nibble from version 2.21 on, its tens in
// the decimal digits of older files.
TEST(StmLoader, SpeedFromTheTempoByte) {
    // The same byte 0x60 (96) shows both readings: for 2.21 its high nibble gives 6, for 2.10 it
    // is 96 / 10 = 9. Version 3.0 guards the comparison: its minor number is below 21, yet the
    // major number makes it newer, so the nibble reading applies. The low nibble or last digit
    // does not reach the speed: 0x3A gives 3 and 125 gives 12.
    const struct {
        u8 major, minor, tempo, speed;
    } cases[] = {{2, 21, 0x60, 6}, {2, 21, 0x3A, 3}, {2, 21, 0x96, 9}, {2, 20, 60, 6},
                 {2, 20, 96, 9}, {2, 10, 0x60, 9}, {1, 30, 125, 12}, {3, 0, 0x60, 6}};
    for (const auto& c : cases) {
        StmFile f;
        f.major_version = c.major;
        f.minor_version = c.minor;
        f.tempo = c.tempo;
        LoaderRun run(loader_stm, f.build());
        ASSERT_TRUE(run.loaded());
        EXPECT_EQ(run.module().initial_speed, c.speed) << int(c.major) << "." << int(c.minor) << " " << int(c.tempo);
    }
}

TEST(StmLoader, OrderList) {
    struct Case {
        std::vector<u8> orders;
        int patterns;
        std::vector<u16> positions;
    };
    // 128 entries that all name existing patterns: the list has no end mark, so its full size has
    // to bound the song.
    std::vector<u8> all(128);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<u8>(i % 3);
    // The first entry that names no existing pattern ends the list, and valid entries after it are
    // dropped: {2, 0, 1, 5, 1} with three patterns keeps 2, 0, 1. If the very first entry is such
    // a one, as 3 is here, the module still loads, with no positions.
    const Case cases[] = {
        {{0, 1, 2, 99}, 3, {0, 1, 2}},  // a missing pattern ends the song
        {{0, 1, 255}, 3, {0, 1}},
        {{2, 0, 1, 5, 1}, 3, {2, 0, 1}},
        {{3, 0, 1}, 3, {}},
        {all, 3, std::vector<u16>(all.begin(), all.end())},
    };
    for (const Case& c : cases) {
        StmFile f;
        f.orders = c.orders;
        f.patterns = c.patterns;
        LoaderRun run(loader_stm, f.build());
        ASSERT_TRUE(run.loaded());
        const Module& m = run.module();
        // The count is asserted before the positions are copied, because the copy below takes its
        // range from that count. With zero positions the range is empty.
        ASSERT_EQ(m.num_positions, c.positions.size());
        EXPECT_EQ(std::vector<u16>(m.positions, m.positions + m.num_positions), c.positions);
    }
}

// Sample positions are worked out by adding up the lengths, each rounded up to 16 bytes, so one
// wrong size would move every later sample.
TEST(StmLoader, SampleLayoutFollowsThePatternsOnParagraphs) {
    StmFile f;
    f.samples[0].name = "first.smp";
    f.samples[0].length = 100;
    f.samples[0].c_frequency = 8448;
    f.samples[0].volume = 50;
    f.samples[1].length = 1;  // a one-byte sample holds nothing
    f.samples[2].length = 40;
    f.samples[2].loop_start = 8;
    f.samples[2].loop_end = 32;
    f.samples[2].c_frequency = 16896;
    LoaderRun run(loader_stm, f.build());
    ASSERT_TRUE(run.loaded());
    const Sample* s = run.module().samples;
    // The order list ends at 1168, and the one pattern takes 64 rows * 4 channels * 4 bytes =
    // 1024, giving 2192 = 137 * 16.
    const u32 data = 1168 + 1024;  // already a multiple of 16
    EXPECT_STREQ(s[0].name, "first.smp");
    EXPECT_EQ(s[0].seek_pos, data);
    EXPECT_EQ(s[0].length, 100u);
    // Stored rates are rescaled so that 8448 becomes 8363; the third sample's 16896 is twice that
    // and gives 2 * 8363 = 16726.
    EXPECT_EQ(s[0].speed, 8363u);
    EXPECT_EQ(s[0].volume, 50);
    EXPECT_EQ(s[0].flags, SMP_SIGNED);
    // 100 bytes round up to 112. The one-byte sample loads with length 0 but still takes up its 16
    // bytes in the file, which puts the third sample at 112 + 16 = 128.
    EXPECT_EQ(s[1].seek_pos, data + 112);
    EXPECT_EQ(s[1].length, 0u);
    EXPECT_EQ(s[2].seek_pos, data + 128);
    EXPECT_EQ(s[2].speed, 16726u);
    EXPECT_EQ(s[2].flags, SMP_SIGNED | SMP_LOOP);
    EXPECT_EQ(s[2].loop_start, 8u);
    EXPECT_EQ(s[2].loop_end, 32u);
}

TEST(StmLoader, CellConversion) {
    struct Case {
        std::array<u8, 4> cell;
        Bytes opcodes;
    };
    // Notes hold the octave in the high nibble: 0x24 is 2 * 12 + 4 = 28, and 24 is added to give
    // 52. Instrument numbers become zero-based, so 3 is written as 2. The break row is read as
    // decimal digits, 0x12 meaning row 12. Commands 11 and 12 turn into two opcodes: the vibrato
    // or tone slide with parameter 0, then the volume slide with the cell's own parameter.
    const Case cases[] = {
        {stm_cell(0x24, 3), {OP_INSTRUMENT, 2, OP_NOTE, 52}},
        {stm_cell(0x24, 0, 40), {OP_NOTE, 52, OP_PT_C, 40}},
        {stm_cell(254, 0, 40), {OP_PT_C, 0}},  // note cut drops the volume
        {stm_cell(252), {OP_PT_C, 0}},
        {stm_cell(251, 0, 12), {OP_PT_C, 12}},  // no note
        {stm_cell(0xFF, 0, 63), {OP_PT_C, 63}},  // volume bits 0-2 in byte 1, 3-5 in byte 2
        {{0xFF, 0x07, 0xF0, 0x00}, {}},          // bit 7 of byte 2: no volume
        {stm_cell(0xFF, 0, -1, 0, 0x37), {OP_PT_0, 0x37}},
        {stm_cell(0xFF, 0, -1, 0, 0), {}},
        {stm_cell(0xFF, 0, -1, 1, 0x6D), {OP_PT_F, 0x6D}},  // the whole tempo byte: speed and fine part
        {stm_cell(0xFF, 0, -1, 2, 3), {OP_PT_B, 3}},
        {stm_cell(0xFF, 0, -1, 3, 0x12), {OP_PT_D, 12}},
        {stm_cell(0xFF, 0, -1, 4, 0x0F), {OP_S3M_D, 0x0F}},
        {stm_cell(0xFF, 0, -1, 5, 0x10), {OP_S3M_E, 0x10}},
        {stm_cell(0xFF, 0, -1, 6, 0x10), {OP_S3M_F, 0x10}},
        {stm_cell(0xFF, 0, -1, 7, 0x20), {OP_PT_3, 0x20}},
        {stm_cell(0xFF, 0, -1, 8, 0x44), {OP_PT_4, 0x44}},
        {stm_cell(0xFF, 0, -1, 9, 0x44), {OP_S3M_I, 0x44}},
        {stm_cell(0xFF, 0, -1, 10, 0x47), {OP_PT_0, 0x47}},
        {stm_cell(0xFF, 0, -1, 11, 0x02), {OP_PT_4, 0, OP_S3M_D, 0x02}},
        {stm_cell(0xFF, 0, -1, 12, 0x20), {OP_PT_3, 0, OP_S3M_D, 0x20}},
        {stm_cell(0xFF, 0, -1, 13, 0x20), {}},
    };
    for (const Case& c : cases) {
        StmFile f;
        // The builder takes pattern, row, channel, while run.row() below takes the channel before
        // the row. Both name row 5 of channel 2.
        f.cell(0, 5, 2, c.cell);
        LoaderRun run(loader_stm, f.build());
        ASSERT_TRUE(run.loaded());
        SCOPED_TRACE(testing::PrintToString(c.cell));
        EXPECT_EQ(run.row(0, 2, 5), c.opcodes);
        EXPECT_TRUE(run.row(0, 1, 5).empty());  // other channels keep their own cells
    }
}

TEST(StmLoader, DamagedFiles) {
    StmFile f;
    f.patterns = 2;
    f.orders = {0, 1};
    // The cut cases below are prefixes of this intact file, so the place of the cut is the one
    // thing wrong with them.
    const Bytes good = f.build();
    struct Case {
        const char* what;
        Bytes bytes;
        int error;
    };
    StmFile no_tempo = f;
    no_tempo.tempo = 0;
    StmFile no_patterns = f;
    no_patterns.patterns = 0;
    // The order list spans bytes 1040 to 1167, so 600 bytes end before it and 1100 inside it. In
    // the last case 1500 bytes follow the order list: the first pattern's 1024 and only 476 of the
    // second's.
    const Case cases[] = {
        {"tempo 0", no_tempo.build(), ERR_MODULE_FORMAT},
        {"no patterns", no_patterns.build(), ERR_MODULE_FORMAT},
        {"ends in the sample headers", Bytes(good.begin(), good.begin() + 600), ERR_LOAD_HEADER},
        {"ends in the order list", Bytes(good.begin(), good.begin() + 1100), ERR_LOAD_HEADER},
        {"ends in the second pattern", Bytes(good.begin(), good.begin() + 1168 + 1500), ERR_LOAD_PATTERN},
    };
    for (const Case& c : cases) {
        LoaderRun run(loader_stm, c.bytes, 0, true);
        EXPECT_FALSE(run.loaded()) << c.what;
        EXPECT_EQ(run.error(), c.error) << c.what;
    }
}

TEST(StmLoader, Title) {
    StmFile f;
    f.title = "Title Text";
    EXPECT_EQ(kestal_test::load_title(loader_stm, f.build()), "Title Text");
    // Bytes that are not a recognised module give the placeholder text, not their own characters.
    EXPECT_EQ(kestal_test::load_title(loader_stm, Bytes(10, 'a')), "(none)");
}

}  // namespace
