// The PTM loader on small composed files: header values and channel panning,
// the order list, instrument descriptions and where their data lies, the
// packed cells and their effects, damaged files and the title.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestal/error.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/track.h"
#include "support/loader_harness.h"
#include "support/row_loudness.h"
#include "support/ptm_file_builder.h"

using namespace kestal;

namespace {

using kestal_test::LoaderRun;
using kestal_test::PtmCellDesc;
using kestal_test::PtmFile;
using kestal_test::PtmInstrumentDesc;
using Bytes = std::vector<u8>;

// The song the tests start from: one pattern with a single cell in row 0 of channel 0. Note 49 and
// instrument 1 load as OP_NOTE 48 and OP_INSTRUMENT 0, since the loader counts both from zero.
// Each test changes its own copy before build(), and some check this cell or the name "lead", so a
// change here moves their expected values.
PtmFile small_song() {
    PtmFile f;
    f.instruments[0].name = "lead";
    f.instruments[0].data = Bytes(40, 1);
    f.patterns[0] = {PtmCellDesc{0, 0, 49, 1}};
    return f;
}

// Every channel keeps a pattern loop of its own; a loop that has run out
// starts the channel's next one on the row after it, and the start stays
// when the pattern changes (so a later loop command may "jump back" to a
// row below it, which only goes on).
TEST(PtmLoader, PatternLoopsOfEachChannelChain) {
    PtmFile f = small_song();
    f.channels = 2;
    f.orders = {0, 1};
    // Channel 0 plays row 1 twice, then has row 2 as its next start. Channel 1 loops from row 3 to
    // row 0, so channel 0 meets its E61 a third time, now aimed at row 2, and simply goes on. The
    // E61 in row 0 of the second pattern finishes that loop, which is why row 1 follows it there.
    // E6F on channel 1 aims at row 4, left over from the first pattern, so it repeats nothing.
    f.patterns = {
        {{1, 0, -1, 0, 0xE, 0x61}, {2, 0, -1, 0, 0xE, 0x60}, {3, 1, -1, 0, 0xE, 0x61}, {5, 1, -1, 0, 0xD, 0}},
        {{0, 0, -1, 0, 0xE, 0x61}, {3, 1, -1, 0, 0xE, 0x6F}, {5, 1, -1, 0, 0xD, 0}},
    };
    // Rows 6 to 63 do not appear, because the break in row 5 leaves each pattern there.
    const std::vector<std::pair<int, int>> expected = {
        {0, 0}, {0, 1}, {0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 0}, {0, 1}, {0, 2},
        {0, 3}, {0, 4}, {0, 5}, {1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5},
    };
    EXPECT_EQ(kestal_test::played_rows(f.build(), kestal_test::row_frames(6, 125), 100), expected);
}

TEST(PtmLoader, HeaderValues) {
    PtmFile f = small_song();
    f.title = "Poly Song";
    f.channels = 3;
    // One value per channel, spread over 0 to 255 by a factor of 0x11: 7 becomes 0x77 and 15
    // becomes 0xFF. The fourth value lies past the three channels in use.
    f.panning = {0, 7, 15, 3};
    f.patterns.push_back({});
    f.orders = {1, 9, 0, 255};  // 9 and 255 name no stored pattern
    LoaderRun run(loader_ptm, f.build());
    ASSERT_TRUE(run.recognised());
    ASSERT_TRUE(run.loaded());
    const Module& m = run.module();
    EXPECT_STREQ(m.title, "Poly Song");
    EXPECT_STREQ(m.type_name, "PTM");
    EXPECT_EQ(m.rules, RULES_POLYTRACKER);
    EXPECT_EQ(m.initial_speed, 6);
    EXPECT_EQ(m.initial_tempo, 125);
    EXPECT_EQ(m.num_channels, 3);
    EXPECT_EQ(m.num_patterns, 2);
    // Two patterns times three channels.
    EXPECT_EQ(m.num_tracks, 6);
    // The 9 is skipped and does not end the song, so the 0 behind it still becomes a position.
    ASSERT_EQ(m.num_positions, 2);
    EXPECT_EQ(m.positions[0], 1);
    EXPECT_EQ(m.positions[1], 0);
    EXPECT_NE(m.flags & MOD_OWN_PANNING, 0);
    EXPECT_EQ(m.panning[0], 0);
    EXPECT_EQ(m.panning[1], 0x77);
    EXPECT_EQ(m.panning[2], 0xFF);

    Bytes other = f.build();
    // Byte 47 is the last letter of the signature at bytes 44 to 47; one wrong letter is enough to
    // turn the file away.
    other[47] = 'X';
    EXPECT_FALSE(LoaderRun(loader_ptm, other).recognised());
}

TEST(PtmLoader, InstrumentDescriptions) {
    PtmFile f = small_song();
    PtmInstrumentDesc looped;
    looped.name = "pad";
    // In the type, 1 marks a sample, 4 a loop and 8 a loop that runs both ways; 16, used further
    // down, marks 16-bit data.
    looped.type = 1 | 4 | 8;
    looped.volume = 80;  // above 64: the loudest volume
    looped.c4_speed = 16000;
    looped.data = Bytes(100, 2);
    looped.loop_start = 10;
    looped.loop_end = 300;  // past the data: kept to the sample
    PtmInstrumentDesc wide;
    wide.type = 1 | 4 | 16;
    wide.data = Bytes(64, 3);
    wide.loop_start = 8;
    wide.loop_end = 40;
    PtmInstrumentDesc no_sample;  // instrument information only
    no_sample.type = 0;
    no_sample.data = Bytes(16, 4);
    PtmInstrumentDesc unlooped;  // loop bit clear: the loop points are ignored
    unlooped.data = Bytes(20, 5);
    unlooped.loop_end = 20;
    // This order fixes the sample indices 0 to 4 and the order of the data blocks, on which the
    // seek_pos checks rely.
    f.instruments = {f.instruments[0], looped, wide, no_sample, unlooped};
    const Bytes bytes = f.build();
    LoaderRun run(loader_ptm, bytes);
    ASSERT_TRUE(run.loaded());
    const Module& m = run.module();
    ASSERT_EQ(m.num_samples, 5);
    const Sample* s = m.samples;
    EXPECT_STREQ(s[0].name, "lead");
    EXPECT_EQ(s[0].length, 40u);
    EXPECT_EQ(s[0].flags, SMP_SIGNED | SMP_DELTA);
    // The data blocks close the file, so the first one starts at the file size less all five
    // lengths. The 16 bytes of no_sample count too: they are stored, although that entry loads
    // with length 0.
    EXPECT_EQ(s[0].seek_pos, bytes.size() - 40 - 100 - 64 - 16 - 20);
    EXPECT_EQ(s[1].seek_pos, s[0].seek_pos + 40);
    EXPECT_EQ(s[1].volume, 64);
    EXPECT_EQ(s[1].speed, 16000u);
    EXPECT_EQ(s[1].loop_start, 10u);
    EXPECT_EQ(s[1].loop_end, 100u);
    EXPECT_EQ(s[1].flags, SMP_SIGNED | SMP_DELTA | SMP_LOOP | SMP_BIDI);
    EXPECT_EQ(s[2].length, 32u);  // 16-bit frames
    // Loop points are given in bytes and kept in frames, like the length: 8 becomes 4 and 40
    // becomes 20.
    EXPECT_EQ(s[2].loop_start, 4u);
    EXPECT_EQ(s[2].loop_end, 20u);
    EXPECT_EQ(s[2].flags, SMP_SIGNED | SMP_DELTA | SMP_16BIT | SMP_LOOP);
    EXPECT_EQ(s[3].length, 0u);
    EXPECT_EQ(s[4].length, 20u);
    EXPECT_EQ(s[4].flags & SMP_LOOP, 0);
}

TEST(PtmLoader, SampleDataOutsideTheFile) {
    PtmFile f = small_song();
    PtmInstrumentDesc beyond;
    beyond.data = Bytes(8, 1);
    // Far past the end of so small a file: the sample loads with length 0 and the song still
    // loads.
    beyond.offset = 0x7FFFFFF0;
    PtmInstrumentDesc long_one;  // claims more than the file holds
    long_one.data = Bytes(30, 1);
    long_one.length = 0x40000000;
    // long_one has to come last. Its 30 bytes then run up to the end of the file, so cutting the
    // claimed length to what is left gives 30.
    f.instruments = {beyond, long_one};
    LoaderRun run(loader_ptm, f.build());
    ASSERT_TRUE(run.loaded());
    EXPECT_EQ(run.module().samples[0].length, 0u);
    EXPECT_EQ(run.module().samples[1].length, 30u);
}

TEST(PtmLoader, Cells) {
    // A cell lists row, channel, note, instrument, effect, parameter and volume; -1 as note or
    // effect and 0 as instrument leave that part out. The cases all use row 5 of channel 1, and
    // opcodes holds the bytes expected there, empty when the cell writes nothing.
    struct Case {
        const char* what;
        PtmCellDesc cell;
        Bytes opcodes;
    };
    const Case cases[] = {
        {"note and instrument", {5, 1, 49, 2}, {OP_INSTRUMENT, 1, OP_NOTE, 48}},
        {"lowest note", {5, 1, 1, 0}, {OP_NOTE, 0}},
        {"note stop", {5, 1, 254, 0}, {OP_PT_C, 0}},
        {"volume", {5, 1, -1, 0, -1, 0, 33}, {OP_PT_C, 33}},
        {"volume above 64 is none", {5, 1, -1, 0, -1, 0, 65}, {}},
        {"pitch up, fine forms as Scream Tracker's", {5, 1, -1, 0, 0x1, 0xF3}, {OP_S3M_F, 0xF3}},
        {"pitch down", {5, 1, -1, 0, 0x2, 0x10}, {OP_S3M_E, 0x10}},
        {"tone portamento", {5, 1, -1, 0, 0x3, 0x20}, {OP_PT_3, 0x20}},
        {"volume slide with fine forms", {5, 1, -1, 0, 0xA, 0x3F}, {OP_S3M_D, 0x3F}},
        {"break row in decimal digits", {5, 1, -1, 0, 0xD, 0x12}, {OP_PT_D, 12}},
        {"extended", {5, 1, -1, 0, 0xE, 0xC3}, {OP_PT_E, 0xC3}},
        {"speed", {5, 1, -1, 0, 0xF, 0x04}, {OP_PT_F, 0x04}},
        {"global volume", {5, 1, -1, 0, 0x10, 0x20}, {OP_XM_G, 0x20}},
        {"retrigger", {5, 1, -1, 0, 0x11, 0x83}, {OP_S3M_Q, 0x83}},
        {"fine vibrato", {5, 1, -1, 0, 0x12, 0x44}, {OP_S3M_U, 0x44}},
        {"note slide: nothing the player has", {5, 1, -1, 0, 0x13, 0x44}, {}},
        {"reverse from an offset plays forward", {5, 1, -1, 0, 0x17, 0x02}, {OP_PT_9, 0x02}},
        {"unknown effect", {5, 1, -1, 0, 0x40, 0x02}, {}},
        {"all three", {5, 1, 13, 1, 0x4, 0x33, 10}, {OP_INSTRUMENT, 0, OP_NOTE, 12, OP_PT_C, 10, OP_PT_4, 0x33}},
    };
    for (const Case& c : cases) {
        PtmFile f = small_song();
        f.patterns[0].push_back(c.cell);
        f.patterns[0].push_back(PtmCellDesc{5, 9, 49, 1});  // a channel past the count is dropped
        LoaderRun run(loader_ptm, f.build());
        ASSERT_TRUE(run.loaded()) << c.what;
        EXPECT_EQ(run.row(0, 1, 5), c.opcodes) << c.what;
        // The song's first cell must come through unchanged and row 6 stay empty: neither the
        // tested cell nor the dropped one may shift what is read around it.
        EXPECT_EQ(run.row(0, 0, 0), (Bytes{OP_INSTRUMENT, 0, OP_NOTE, 48})) << c.what;
        EXPECT_TRUE(run.row(0, 1, 6).empty()) << c.what;
    }
}

TEST(PtmLoader, PatternCutShortKeepsItsRows) {
    PtmFile f = small_song();
    // Without sample data the pattern is the last thing in the file, so the cut below reaches it.
    // Rows 2 to 63 are empty and take one end byte each, 62 in all, so removing 60 spares the cell
    // in row 1.
    f.instruments[0].data.clear();
    f.patterns[0].push_back(PtmCellDesc{1, 2, 61, 1});
    Bytes bytes = f.build();
    bytes.resize(bytes.size() - 60);  // the last rows' end bytes
    LoaderRun run(loader_ptm, bytes);
    ASSERT_TRUE(run.loaded());
    EXPECT_EQ(run.row(0, 2, 1), (Bytes{OP_INSTRUMENT, 0, OP_NOTE, 60}));
    // A row lost in the cut reads as empty and is no error.
    EXPECT_TRUE(run.row(0, 2, 63).empty());
}

TEST(PtmLoader, DamagedHeaders) {
    const Bytes good = small_song().build();
    // Applies one change to a fresh song, so a refusal can only come from that change. The count
    // fields set below overrule the number of entries really held.
    auto with = [](auto change) {
        PtmFile f = small_song();
        change(f);
        return f.build();
    };
    // The header takes 608 bytes and an instrument record 80, so 400 bytes end inside the first
    // and 650 inside the second.
    kestal_test::expect_refused(
        loader_ptm,
        {
            {"no channels", with([](PtmFile& f) { f.channels = 0; }), ERR_MODULE_FORMAT},
            {"33 channels", with([](PtmFile& f) { f.channels = 33; }), ERR_MODULE_FORMAT},
            {"no patterns", with([](PtmFile& f) { f.pattern_count = 0; }), ERR_MODULE_FORMAT},
            {"129 patterns", with([](PtmFile& f) { f.pattern_count = 129; }), ERR_MODULE_FORMAT},
            {"257 orders", with([](PtmFile& f) { f.order_count = 257; }), ERR_MODULE_FORMAT},
            {"256 instruments", with([](PtmFile& f) { f.instrument_count = 256; }), ERR_MODULE_FORMAT},
            {"no order names a pattern", with([](PtmFile& f) { f.orders = {3}; }), ERR_MODULE_FORMAT},
            {"ends in the header", Bytes(good.begin(), good.begin() + 400), ERR_LOAD_HEADER},
            {"ends in an instrument", Bytes(good.begin(), good.begin() + 650), ERR_LOAD_SAMPLEINFO},
        });
}

TEST(PtmLoader, Title) {
    PtmFile f = small_song();
    f.title = "Title Text";
    EXPECT_EQ(kestal_test::load_title(loader_ptm, f.build()), "Title Text");
    // Ten bytes cannot reach the signature, so the result must not be made from the letters in the
    // buffer.
    EXPECT_EQ(kestal_test::load_title(loader_ptm, Bytes(10, 'a')), "(none)");
}

}  // namespace
