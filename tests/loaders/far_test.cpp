// The Farandole Composer loader on small composed files.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kestal/error.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/track.h"
#include "support/far_file_builder.h"
#include "support/loader_harness.h"

using namespace kestal;

namespace {

using kestal_test::FarCell;
using kestal_test::FarFile;
using kestal_test::FarPattern;
using kestal_test::FarSample;
using kestal_test::LoaderRun;

// Composes small Farandole songs in memory, feeds their bytes to loader_far and compares the
// module with fixed values. one_sample_song gives the common start, a song with one eight-byte
// sample, which a test changes before calling build; only the sample layout test starts from a
// bare FarFile. LoaderRun takes the loader and the bytes, and loaded is asserted before module or
// row is used. row(pattern, channel, row) gives the opcode bytes of one cell, which is how notes
// and effects are checked.
FarFile one_sample_song() {
    FarFile f;
    FarSample s;
    s.name = "bass";
    s.length = 8;
    s.data = {1, 2, 3, 4, 5, 6, 7, 8};
    f.samples.push_back(s);
    return f;
}

TEST(FarFile, RecognisesTheSignatureAndTheTextEnd) {
    std::vector<u8> bytes = one_sample_song().build();
    EXPECT_TRUE(LoaderRun(loader_far, bytes).recognised());
    std::vector<u8> bad = bytes;
    bad[3] = 'E';
    EXPECT_FALSE(LoaderRun(loader_far, bad).recognised());
    // Starts again from the good bytes, so that offset 46 is the one wrong byte and not offset 3.
    bad = bytes;
    bad[46] = 0;
    EXPECT_FALSE(LoaderRun(loader_far, bad).recognised());
    // 46 bytes are offsets 0 to 45, one short of the text end byte.
    EXPECT_FALSE(LoaderRun(loader_far, std::vector<u8>(bytes.begin(), bytes.begin() + 46)).recognised());
}

TEST(FarFile, HeaderValuesTitleAndMessage) {
    FarFile f = one_sample_song();
    f.title = "Thunder";
    f.ticks_per_row = 5;
    // Stored panning is multiplied by 16 on loading, so the highest value, 15, gives 240 and not
    // 255.
    f.panning[0] = 0;
    f.panning[1] = 15;
    f.panning[2] = 8;
    // The message is stored as fixed lines without line ends. Ten characters and 56 spaces fill
    // one line of 66, so the next word starts a new one; loading drops the padding and closes each
    // line with a carriage return.
    f.message = std::string("first line") + std::string(56, ' ') + "second";
    LoaderRun run(loader_far, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    Module& m = run.module();
    EXPECT_STREQ(m.title, "Thunder");
    EXPECT_STREQ(m.type_name, "Farandole");
    EXPECT_EQ(m.rules, RULES_FARANDOLE);
    EXPECT_EQ(m.num_channels, 16);
    EXPECT_EQ(m.initial_speed, 5);
    EXPECT_EQ(m.initial_tempo, 80);
    EXPECT_NE(m.flags & MOD_OWN_PANNING, 0);
    EXPECT_EQ(m.panning[0], 0);
    EXPECT_EQ(m.panning[1], 240);
    EXPECT_EQ(m.panning[2], 128);
    ASSERT_NE(m.comment, nullptr);
    EXPECT_STREQ(m.comment, "first line\rsecond\r");

    EXPECT_EQ(kestal_test::load_title(loader_far, f.build()), "Thunder");
}

TEST(FarFile, OrderListEndsAtItsEndMarker) {
    FarFile f = one_sample_song();
    f.patterns.push_back(FarPattern{});
    // The zeros after 0xFF are valid pattern numbers, so reading past the marker would show up as
    // extra positions.
    f.orders = {1, 0, 1, 0xFF, 0, 0, 0, 0, 0, 0};
    LoaderRun run(loader_far, f.build());
    ASSERT_TRUE(run.loaded());
    Module& m = run.module();
    ASSERT_EQ(m.num_positions, 3);
    EXPECT_EQ(m.positions[0], 1);
    EXPECT_EQ(m.positions[1], 0);
    EXPECT_EQ(m.positions[2], 1);
}

TEST(FarFile, PatternsKeepTheirStoredRowsAndAbsentOnesStayEmpty) {
    FarFile f = one_sample_song();
    FarPattern short_one;
    short_one.rows = 32;
    short_one.cells = {FarCell{31, 0, 1, 0, 0, 0}};
    FarPattern absent;
    // Zero rows mean that the file leaves the pattern out. It still holds its number, so the
    // pattern after it stays number 2.
    absent.rows = 0;
    f.patterns = {short_one, absent, FarPattern{}};
    LoaderRun run(loader_far, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    Module& m = run.module();
    EXPECT_EQ(m.num_patterns, 3);
    // Tracks are numbered pattern * 16 + channel and the absent pattern counts too: 3 * 16 = 48.
    // Track 16, checked below, is thus the first one of pattern 1.
    EXPECT_EQ(m.num_tracks, 48);
    EXPECT_EQ(m.pattern_rows[0], 32);
    EXPECT_EQ(m.pattern_rows[2], 64);
    // The last stored row plays (the break byte holds rows - 2).
    EXPECT_EQ(run.row(0, 0, 31), (std::vector<u8>{OP_INSTRUMENT, 0, OP_NOTE, 36}));
    EXPECT_EQ(m.tracks[16], nullptr);
    EXPECT_TRUE(run.row(1, 0, 0).empty());
}

// The played length is the smaller of break row + 2 and the stored rows. Break row 9 gives 11; 255
// would give 257 and is held to the 64 stored.
TEST(FarFile, TheBreakRowEndsThePatternOnTheRowAfterIt) {
    struct Case {
        int stored;
        int break_row;
        u16 played;
    };
    const Case cases[] = {
        {64, 9, 11},    // rows 0 .. 10
        {64, 0, 2},
        {64, 62, 64},   // the usual value: every stored row
        {32, 62, 32},   // past the stored rows: those stored
        {64, 255, 64},
    };
    for (const Case& c : cases) {
        FarFile f = one_sample_song();
        f.patterns[0].rows = c.stored;
        f.patterns[0].break_row = c.break_row;
        // The note sits on the last row expected to play, so a pattern cut one row early would
        // lose it. Note 1 is read back as 36: the stored number + 35.
        f.patterns[0].cells = {FarCell{c.played - 1, 0, 1, 0, 0, 0}};
        LoaderRun run(loader_far, f.build());
        ASSERT_TRUE(run.loaded()) << run.error();
        EXPECT_EQ(run.module().pattern_rows[0], c.played) << c.stored << " rows, break " << c.break_row;
        EXPECT_EQ(run.row(0, 0, static_cast<u16>(c.played - 1)), (std::vector<u8>{OP_INSTRUMENT, 0, OP_NOTE, 36}));
    }
}

TEST(FarFile, CellsBecomeOpcodes) {
    FarFile f = one_sample_song();
    f.patterns[0].cells = {
        FarCell{0, 0, 12, 4, 0, 0},      // note 12, instrument 4; volume 0 writes nothing
        FarCell{1, 0, 0, 0, 5, 0},       // volumes 1 to 16 are the levels 0 to 15: 5 -> 4 * 64 / 15
        FarCell{2, 0, 0, 0, 0, 0x37},    // tone portamento
        FarCell{3, 0, 0, 0, 0, 0x42},    // retrigger
        FarCell{4, 0, 0, 0, 0, 0x53},    // vibrato depth 3, nothing written
        FarCell{5, 0, 0, 0, 0, 0x62},    // vibrato speed 2 with depth 3
        FarCell{6, 0, 0, 0, 0, 0x74},    // volume slide up
        FarCell{7, 0, 0, 0, 0, 0x84},    // volume slide down
        FarCell{8, 0, 0, 0, 0, 0xB9},    // panning
        FarCell{9, 0, 0, 0, 0, 0xF3},    // speed
        FarCell{10, 0, 0, 0, 0, 0x15},   // pitch adjust up
        FarCell{11, 0, 0, 0, 16, 0},     // the loudest
        FarCell{12, 0, 0, 0, 1, 0},      // silence
        FarCell{13, 0, 0, 0, 17, 0},     // out of range: nothing
        FarCell{14, 0, 0, 0, 0, 0x23},   // pitch adjust down
        FarCell{15, 0, 0, 0, 0, 0xD2},   // no counterpart
        FarCell{0, 1, 0, 0, 0, 0x65},    // vibrato without a depth first: depth 1
    };
    LoaderRun run(loader_far, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    // Entry r is the whole of row r in channel 0, and an empty entry means that nothing may be
    // written. Effect digits are repacked: 0x37 becomes 7 * 16 = 0x70, and vibrato 0x62 puts speed
    // 2 above the remembered depth 3 to give 0x23.
    const std::vector<std::vector<u8>> expected = {
        {OP_INSTRUMENT, 4, OP_NOTE, 47},
        {OP_PT_C, 17},
        {OP_PT_3, 0x70},
        {OP_PT_E, 0x92},
        {},
        {OP_PT_4, 0x23},
        {OP_PT_A, 0x40},
        {OP_PT_A, 0x04},
        {OP_PT_E, 0x89},
        {OP_PT_F, 3},
        {OP_PT_E, 0x15},
        {OP_PT_C, 64},
        {OP_PT_C, 0},
        {},
        {OP_PT_E, 0x23},
        {},
    };
    for (std::size_t r = 0; r < expected.size(); ++r) EXPECT_EQ(run.row(0, 0, static_cast<u16>(r)), expected[r]) << r;
    // Row 0 comes before the depth that channel 0 sets on row 4, so speed 5 is joined to the
    // starting depth 1.
    EXPECT_EQ(run.row(0, 1, 0), (std::vector<u8>{OP_PT_4, 0x51}));
}

TEST(FarFile, OneVibratoDepthForTheWholeSong) {
    // A depth set in one channel is the depth of every channel's vibrato from
    // that row on, in the patterns after it too.
    FarFile f = one_sample_song();
    FarPattern first;
    first.rows = 8;
    // A row's depth has to be known before its vibratos are written: on row 2 channel 3 sets depth
    // 5, yet channel 0, which comes first, must already give 0x25.
    first.cells = {
        FarCell{0, 0, 0, 0, 0, 0x62},  // before any depth: 1
        FarCell{2, 3, 0, 0, 0, 0x55},  // depth 5, in another channel
        FarCell{2, 0, 0, 0, 0, 0x62},  // the same row: the row's depth
        FarCell{4, 0, 0, 0, 0, 0x63},
    };
    FarPattern second;
    second.rows = 8;
    // Row 0 sets no depth, so 0x61 shows the 5 carried over from the first pattern (0x15). On row
    // 1 channel 7 sets 7 for channel 0 as well, which gives 0x47.
    second.cells = {FarCell{0, 7, 0, 0, 0, 0x61}, FarCell{1, 7, 0, 0, 0, 0x57}, FarCell{1, 0, 0, 0, 0, 0x64}};
    f.patterns = {first, second};
    f.orders = {0, 1};
    LoaderRun run(loader_far, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    EXPECT_EQ(run.row(0, 0, 0), (std::vector<u8>{OP_PT_4, 0x21}));
    EXPECT_EQ(run.row(0, 0, 2), (std::vector<u8>{OP_PT_4, 0x25}));
    EXPECT_EQ(run.row(0, 0, 4), (std::vector<u8>{OP_PT_4, 0x35}));
    EXPECT_EQ(run.row(1, 7, 0), (std::vector<u8>{OP_PT_4, 0x15}));
    EXPECT_EQ(run.row(1, 0, 1), (std::vector<u8>{OP_PT_4, 0x47}));
}

TEST(FarFile, SustainedVibratoRunsUntilNinetyEndsIt) {
    FarFile f = one_sample_song();
    f.patterns[0].cells = {
        FarCell{0, 0, 0, 0, 0, 0x53},  // depth 3
        FarCell{1, 0, 0, 0, 0, 0x94},  // sustained, speed 4
        FarCell{3, 0, 0, 0, 0, 0x62},  // a plain vibrato takes its row
        FarCell{6, 0, 0, 0, 0, 0x90},  // ends it
    };
    LoaderRun run(loader_far, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    // Rows 2, 4 and 5 have no cell, yet the loader must repeat the opcode there: speed 4 over
    // depth 3 is 0x43. The plain vibrato replaces it on row 3 without ending it, and 0x90 already
    // clears its own row, 6.
    const std::vector<std::vector<u8>> expected = {
        {},
        {OP_PT_4, 0x43},
        {OP_PT_4, 0x43},
        {OP_PT_4, 0x23},
        {OP_PT_4, 0x43},
        {OP_PT_4, 0x43},
        {},
        {},
    };
    for (std::size_t r = 0; r < expected.size(); ++r) EXPECT_EQ(run.row(0, 0, static_cast<u16>(r)), expected[r]) << r;
}

TEST(FarFile, SampleMapAndSampleLayout) {
    FarFile f;
    // Only the sixth entry is filled in. The five before it must keep their places as empty
    // samples, or the sixth would get another number.
    f.samples.resize(6);
    FarSample wide;
    wide.name = "wide";
    wide.length = 2000;
    wide.volume = 10;
    wide.loop_start = 100;
    wide.loop_end = 1800;
    wide.type = 1;
    wide.loop_mode = 8;
    f.samples[5] = wide;
    LoaderRun run(loader_far, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    Module& m = run.module();
    ASSERT_EQ(m.num_samples, 6);
    EXPECT_EQ(m.num_instruments, 6);
    for (int i = 0; i < 5; ++i) {
        EXPECT_STREQ(m.samples[i].name, "") << i;
        EXPECT_EQ(m.samples[i].flags, SMP_SIGNED) << i;
        EXPECT_EQ(m.samples[i].length, 0u) << i;
    }
    const Sample& s = m.samples[5];
    EXPECT_STREQ(s.name, "wide");
    // 16-bit sample sizes are bytes: half as many frames.
    EXPECT_EQ(s.length, 1000u);
    // Loop points are byte offsets too and are halved with the length: 100 to 50 and 1800 to 900.
    EXPECT_EQ(s.loop_start, 50u);
    EXPECT_EQ(s.loop_end, 900u);
    EXPECT_EQ(s.volume, 40);
    EXPECT_EQ(s.speed, 8363u);
    EXPECT_EQ(s.flags, SMP_SIGNED | SMP_16BIT | SMP_LOOP);
    const std::vector<u8> bytes = f.build();
    // The sample's data ends the file, so it starts 2000 bytes, not 1000 frames, before the end.
    EXPECT_EQ(s.seek_pos, bytes.size() - 2000);
}

TEST(FarFile, DamagedFilesAreRefusedWithACode) {
    struct Case {
        const char* what;
        FarFile file;
        std::size_t cut;  // bytes kept; 0 = all
        int error;
    };
    std::vector<Case> cases;
    {
        FarFile f = one_sample_song();
        f.patterns[0].size_override = 65;  // too small for one row
        cases.push_back({"pattern size below one row", f, 0, ERR_LOAD_PATTERN});
    }
    {
        FarFile f = one_sample_song();
        // Without the sample map the pattern data comes last, so dropping 10 bytes cuts into the
        // pattern.
        f.write_sample_map = false;
        const std::size_t size = f.build().size();
        cases.push_back({"file ends in a pattern", f, size - 10, ERR_LOAD_PATTERN});
    }
    {
        FarFile f = one_sample_song();
        f.write_sample_map = false;
        cases.push_back({"no sample map", f, 0, ERR_LOAD_HEADER});
    }
    {
        FarFile f = one_sample_song();
        // This file and the next one are complete but leave nothing to play, hence the format code
        // and not that of a failed read.
        f.patterns[0].rows = 0;
        cases.push_back({"no pattern stored", f, 0, ERR_MODULE_FORMAT});
    }
    {
        FarFile f = one_sample_song();
        f.orders = {0xFF};
        cases.push_back({"empty order list", f, 0, ERR_MODULE_FORMAT});
    }
    // 90 bytes reach past offset 46, so the file is still recognised and the refusal comes from
    // the load.
    cases.push_back({"header cut short", one_sample_song(), 90, ERR_LOAD_HEADER});
    for (const Case& c : cases) {
        std::vector<u8> bytes = c.file.build();
        if (c.cut != 0) bytes.resize(c.cut);
        LoaderRun run(loader_far, bytes);
        ASSERT_TRUE(run.recognised()) << c.what;
        EXPECT_FALSE(run.loaded()) << c.what;
        EXPECT_EQ(run.error(), c.error) << c.what;
    }
}

}  // namespace
