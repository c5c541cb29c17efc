// The DIGI loader on small composed files: header values, the order list,
// sample descriptions with lengths in bytes, packed and unpacked patterns,
// the effects the player has no counterpart for, damaged files and the
// title.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestal/error.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/pitch.h"
#include "kestal/track.h"
#include "support/digi_file_builder.h"
#include "support/loader_harness.h"

using namespace kestal;

namespace {

using kestal_test::digi_cell;
using kestal_test::DigiFile;
using kestal_test::LoaderRun;
using Bytes = std::vector<u8>;

DigiFile small_song() {
    DigiFile f;
    f.samples[0].name = "kick";
    f.samples[0].length = 24;
    // The builder's cell() takes pattern, row and channel, while the harness's row() takes
    // pattern, channel and row, so the cell at row 2 of channel 3 is read back as row(0, 3, 2).
    // Period 428 loads as note 48; half of it, 214, is an octave higher at 60.
    f.cell(0, 0, 0, digi_cell(428, 1));
    f.cell(0, 2, 3, digi_cell(0, 0, 0xF, 3));
    return f;
}

TEST(DigiLoader, HeaderValues) {
    DigiFile f = small_song();
    f.title = "Booster";
    f.channels = 8;
    f.cell(1, 0, 7, digi_cell(214, 1));
    f.orders = {1, 0, 5};  // 5 names no stored pattern
    LoaderRun run(loader_digi, f.build());
    ASSERT_TRUE(run.recognised());
    ASSERT_TRUE(run.loaded());
    const Module& m = run.module();
    EXPECT_STREQ(m.title, "Booster");
    EXPECT_STREQ(m.type_name, "DIGI Booster");
    EXPECT_EQ(m.rules, RULES_PROTRACKER);
    EXPECT_EQ(m.num_channels, 8);
    EXPECT_EQ(m.num_patterns, 2);
    // Two patterns of eight channels make 16 tracks, with none added for an empty one.
    EXPECT_EQ(m.num_tracks, 16);
    ASSERT_EQ(m.num_positions, 2);
    EXPECT_EQ(m.positions[0], 1);
    EXPECT_EQ(m.positions[1], 0);
    EXPECT_EQ(run.row(1, 7, 0), (Bytes{OP_INSTRUMENT, 0, OP_NOTE, 60}));

    Bytes other = f.build();
    other[3] = 'X';
    EXPECT_FALSE(LoaderRun(loader_digi, other).recognised());
}

TEST(DigiLoader, SampleDescriptions) {
    DigiFile f = small_song();
    // The numbers are length, loop start, loop length, volume and finetune, with the lengths in
    // bytes. The loop end is the sum, 1000 + 60000 = 61000; for the last sample 4 + 100 goes past
    // the end and is cut to 10.
    f.samples[1] = {"long", 70000, 1000, 60000, 80, 0x0E};  // beyond 64 KiB, volume above 64
    f.samples[2] = {"tiny loop", 10, 2, 2, 30, 0};         // a loop of two bytes does not loop
    f.samples[3] = {"past end", 10, 4, 100, 30, 0};        // the loop kept to the sample
    LoaderRun run(loader_digi, f.build());
    ASSERT_TRUE(run.loaded());
    const Sample* s = run.module().samples;
    EXPECT_STREQ(s[0].name, "kick");
    EXPECT_EQ(s[0].length, 24u);
    EXPECT_EQ(s[0].flags, SMP_SIGNED);
    EXPECT_EQ(s[1].length, 70000u);
    EXPECT_EQ(s[1].loop_start, 1000u);
    EXPECT_EQ(s[1].loop_end, 61000u);
    EXPECT_EQ(s[1].flags, SMP_SIGNED | SMP_LOOP);
    EXPECT_EQ(s[1].volume, 64);
    EXPECT_EQ(s[1].speed, FINETUNE_FREQUENCY[0x0E]);
    EXPECT_EQ(s[2].flags, SMP_SIGNED);
    EXPECT_EQ(s[3].loop_end, 10u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(s[i].seek_pos, 0u) << i;  // read in order after the patterns
}

TEST(DigiLoader, Cells) {
    struct Case {
        const char* what;
        std::array<u8, 4> cell;
        Bytes opcodes;
    };
    // Volume 0x70 is 112 and is held to 64, and break 0x21 is read as the decimal digits 21.
    // Stopping the sample becomes a note cut at tick 0, 0xC0. Effects without a counterpart leave
    // the row empty and do not make the load fail.
    const Case cases[] = {
        {"note and sample", digi_cell(856, 1), {OP_INSTRUMENT, 0, OP_NOTE, 36}},
        {"sample above 16", digi_cell(0, 17, 0, 0), {OP_INSTRUMENT, 16}},
        {"volume slide", digi_cell(0, 0, 0xA, 0x0F), {OP_PT_A, 0x0F}},
        {"break row in decimal digits", digi_cell(0, 0, 0xD, 0x21), {OP_PT_D, 21}},
        {"set volume above 64", digi_cell(0, 0, 0xC, 0x70), {OP_PT_C, 64}},
        {"retrace", digi_cell(0, 0, 0xE, 0x93), {OP_PT_E, 0x93}},
        {"stop the sample", digi_cell(0, 0, 0xE, 0x40), {OP_PT_E, 0xC0}},
        {"robot: nothing the player has", digi_cell(0, 0, 0x8, 0x21), {}},
        {"filter", digi_cell(0, 0, 0xE, 0x01), {}},
        {"backward play", digi_cell(0, 0, 0xE, 0x31), {}},
        {"offset in 64 KiB steps", digi_cell(0, 0, 0xE, 0x82), {}},
    };
    // Both ways of storing a pattern have to give the same rows, so the whole table runs through
    // each.
    for (const bool packed : {true, false}) {
        for (const Case& c : cases) {
            DigiFile f = small_song();
            f.packed = packed;
            f.cell(0, 9, 2, c.cell);
            LoaderRun run(loader_digi, f.build());
            ASSERT_TRUE(run.loaded()) << c.what;
            EXPECT_EQ(run.row(0, 2, 9), c.opcodes) << c.what << (packed ? " packed" : " unpacked");
            EXPECT_EQ(run.row(0, 0, 0), (Bytes{OP_INSTRUMENT, 0, OP_NOTE, 48})) << c.what;
            EXPECT_EQ(run.row(0, 3, 2), (Bytes{OP_PT_F, 3})) << c.what;
            // The sample data comes after the patterns, so a pattern read that took too many bytes
            // would leave fewer than 24 for the sample.
            EXPECT_EQ(run.module().samples[0].length, 24u) << c.what;
        }
    }
}

TEST(DigiLoader, DamagedFiles) {
    const Bytes good = small_song().build();
    DigiFile wide = small_song();
    wide.channels = 9;
    DigiFile none = small_song();
    none.channels = 0;
    DigiFile nowhere = small_song();
    nowhere.orders = {4};
    Bytes short_count = good;  // a pattern whose byte count is smaller than its masks
    // Bytes 1572 and 1573 hold the byte count of the first pattern, high byte first. A packed
    // pattern starts with 64 bytes of masks, one per row, so a count of 10 ends inside them. The
    // count of 68 below leaves room for one cell of 4 bytes, while small_song marks two.
    short_count[1572] = 0;
    short_count[1573] = 10;
    Bytes cells_beyond = good;  // masks marking more cells than the count holds
    cells_beyond[1573] = 64 + 4;
    kestal_test::expect_refused(loader_digi,
                                {
                                    {"nine channels", wide.build(), ERR_MODULE_FORMAT},
                                    {"no channels", none.build(), ERR_MODULE_FORMAT},
                                    {"no order names a pattern", nowhere.build(), ERR_MODULE_FORMAT},
                                    {"ends in the header", Bytes(good.begin(), good.begin() + 1000), ERR_LOAD_HEADER},
                                    {"ends in a pattern", Bytes(good.begin(), good.begin() + 1600), ERR_LOAD_PATTERN},
                                    {"pattern shorter than its masks", short_count, ERR_LOAD_PATTERN},
                                    {"cells beyond the pattern", cells_beyond, ERR_LOAD_PATTERN},
                                });
}

TEST(DigiLoader, SampleDataMissingAtTheEndIsCut) {
    Bytes bytes = small_song().build();
    // The sample data is the last part of the file, so the cut takes 10 of its 24 bytes and leaves
    // 14. Unlike a cut inside a pattern, this still loads.
    bytes.resize(bytes.size() - 10);
    LoaderRun run(loader_digi, bytes);
    ASSERT_TRUE(run.loaded());
    EXPECT_EQ(run.module().samples[0].length, 14u);
}

TEST(DigiLoader, Title) {
    DigiFile f = small_song();
    f.title = "Title Text";
    EXPECT_EQ(kestal_test::load_title(loader_digi, f.build()), "Title Text");
    // Ten bytes without the signature give the placeholder text as the title.
    EXPECT_EQ(kestal_test::load_title(loader_digi, Bytes(10, 'a')), "(none)");
}

}  // namespace
