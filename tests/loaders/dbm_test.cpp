// The DBM loader on small composed files: the chunks and counts, the first
// song's order list, instruments over the stored samples, envelopes, cells
// with two effects, damaged files and the title.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestal/error.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/track.h"
#include "support/dbm_file_builder.h"
#include "support/file_bytes.h"
#include "support/loader_harness.h"
#include "support/row_loudness.h"

using namespace kestal;

namespace {

using kestal_test::DbmCellDesc;
using kestal_test::DbmEnvelopeDesc;
using kestal_test::DbmFile;
using kestal_test::DbmInstrumentDesc;
using kestal_test::DbmSampleDesc;
using kestal_test::LoaderRun;
using Bytes = std::vector<u8>;

DbmFile small_song() {
    DbmFile f;
    f.instruments[0].name = "bass";
    // The cell fields are row, channel counted from 1, note and instrument, followed by two
    // effects with their parameters. Note 0x40 holds the octave in the high digit and the semitone
    // in the low one, so it loads as 4 * 12 + 0 = 48.
    f.patterns[0].cells = {DbmCellDesc{0, 1, 0x40, 1}};
    return f;
}

TEST(DbmLoader, HeaderValues) {
    DbmFile f = small_song();
    f.title = "Pro Song";
    f.channels = 6;
    f.patterns.push_back({32, {}});
    f.orders = {1, 7, 0};  // 7 names no stored pattern
    LoaderRun run(loader_dbm, f.build());
    ASSERT_TRUE(run.recognised());
    ASSERT_TRUE(run.loaded());
    const Module& m = run.module();
    EXPECT_STREQ(m.title, "Pro Song");
    EXPECT_STREQ(m.type_name, "DigiBooster Pro");
    EXPECT_EQ(m.rules, RULES_DIGIBOOSTER_PRO);
    EXPECT_NE(m.flags & MOD_INSTRUMENTS, 0);
    EXPECT_EQ(m.num_channels, 6);
    EXPECT_EQ(m.num_patterns, 2);
    EXPECT_EQ(m.pattern_rows[0], 64);
    EXPECT_EQ(m.pattern_rows[1], 32);
    // Order 7 is dropped and the entry behind it moves up, so three orders leave two positions.
    ASSERT_EQ(m.num_positions, 2);
    EXPECT_EQ(m.positions[0], 1);
    EXPECT_EQ(m.positions[1], 0);

    Bytes other = f.build();
    other[3] = '1';
    EXPECT_FALSE(LoaderRun(loader_dbm, other).recognised());
}

TEST(DbmLoader, InstrumentsOverStoredSamples) {
    DbmFile f = small_song();
    // The first number is the size of a frame in bytes, 1, 2 or 4. Instruments name stored samples
    // from 1 and get a Sample of their own, which is why three stored samples load as five. A loop
    // is a start and a length: 10 with 500 would end at 510 and is cut to 100, while 4 with 8 ends
    // at 12.
    f.samples = {DbmSampleDesc{1, Bytes(100, 1)}, DbmSampleDesc{2, Bytes(64, 2)}, DbmSampleDesc{4, Bytes(32, 3)}};
    f.instruments = {
        DbmInstrumentDesc{"plain", 1, 40, 16000, 0, 0, -128, 0},
        DbmInstrumentDesc{"looped", 1, 90, 8363, 10, 500, 128, 1},  // loop kept to the sample, volume to 64
        DbmInstrumentDesc{"wide", 2, 64, 8363, 4, 8, 0, 2},
        DbmInstrumentDesc{"32-bit frames", 3},
        DbmInstrumentDesc{"no such sample", 9},
    };
    const Bytes bytes = f.build();
    LoaderRun run(loader_dbm, bytes);
    ASSERT_TRUE(run.loaded());
    const Module& m = run.module();
    ASSERT_EQ(m.num_samples, 5);
    ASSERT_EQ(m.num_instruments, 5);
    const Sample* s = m.samples;
    EXPECT_STREQ(m.instruments[1].name, "looped");
    EXPECT_EQ(m.instruments[1].sample_number[60], 1);
    EXPECT_EQ(m.instruments[1].sample_note[60], 60);
    EXPECT_EQ(s[0].length, 100u);
    EXPECT_EQ(s[0].speed, 16000u);
    EXPECT_EQ(s[0].volume, 40);
    // Panning in the file runs from -128 to 128 and is shifted up by 128, so -128 gives 0, and 128
    // would give 256 but is held to 255.
    EXPECT_EQ(s[0].panning, 0);
    EXPECT_EQ(s[0].flags, SMP_OWN_PAN | SMP_SIGNED);
    EXPECT_EQ(s[1].seek_pos, s[0].seek_pos);  // the same data
    EXPECT_EQ(s[1].volume, 64);
    EXPECT_EQ(s[1].panning, 255);
    EXPECT_EQ(s[1].loop_start, 10u);
    EXPECT_EQ(s[1].loop_end, 100u);
    EXPECT_EQ(s[1].flags, SMP_OWN_PAN | SMP_SIGNED | SMP_LOOP);
    EXPECT_EQ(s[2].length, 32u);
    // The offset skips the 100 data bytes of the first sample and the 8 bytes that stand before
    // the data of the second. Its 64 bytes make 32 frames of 16 bits.
    EXPECT_EQ(s[2].seek_pos, s[0].seek_pos + 100 + 8);
    EXPECT_EQ(s[2].loop_end, 12u);
    EXPECT_EQ(s[2].flags, SMP_OWN_PAN | SMP_SIGNED | SMP_16BIT | SMP_BIG_ENDIAN | SMP_LOOP | SMP_BIDI);
    // Neither 32-bit frames nor a sample number that is not stored makes the load fail; the
    // instrument is left with an empty sample.
    EXPECT_EQ(s[3].length, 0u);
    EXPECT_EQ(s[4].length, 0u);
}

TEST(DbmLoader, SampleDataCutAtTheEndOfItsChunk) {
    DbmFile f = small_song();
    // The frame count claims far more than is stored, and the length comes out as the 16 frames
    // the chunk really holds.
    f.samples[0].frames = 0x7FFFFFFF;
    LoaderRun run(loader_dbm, f.build());
    ASSERT_TRUE(run.loaded());
    EXPECT_EQ(run.module().samples[0].length, 16u);
}

TEST(DbmLoader, Envelopes) {
    DbmFile f = small_song();
    f.instruments.push_back(DbmInstrumentDesc{"second"});
    // After the instrument number and the flags come the sustain point, loop start, loop end,
    // second sustain point and the points themselves. Flag 0x01 turns the envelope on, 0x02 uses
    // the first sustain point, 0x04 the loop and 0x08 the second sustain point.
    DbmEnvelopeDesc vol{2, 0x01 | 0x02 | 0x04, 1, 0, 9, 0, {{0, 64}, {10, 32}, {10, 80}}};
    DbmEnvelopeDesc stray{7, 1, 0, 0, 0, 0, {{0, 64}, {4, 0}}};  // no such instrument
    f.volume_envelopes = {vol, stray};
    f.panning_envelopes = {DbmEnvelopeDesc{1, 0x01 | 0x08, 0, 0, 0, 1, {{0, 0}, {20, 64}}}};
    LoaderRun run(loader_dbm, f.build());
    ASSERT_TRUE(run.loaded());
    const Envelope& v = run.module().instruments[1].vol_env;
    EXPECT_EQ(v.flags, ENV_ON | ENV_SUSTAIN | ENV_LOOP);
    ASSERT_EQ(v.num_points, 3);
    EXPECT_EQ(v.points[1].pos, 10);
    // Values are multiplied by 4, so 32 becomes 128, and 80 is first cut to 64 and becomes 256.
    EXPECT_EQ(v.points[1].value, 128);
    EXPECT_EQ(v.points[2].pos, 11);     // positions rise
    EXPECT_EQ(v.points[2].value, 256);  // values kept to 64
    EXPECT_EQ(v.sustain_start, 1);
    EXPECT_EQ(v.loop_end, 2);  // kept to the last point
    EXPECT_EQ(run.module().instruments[0].vol_env.flags, 0);
    const Envelope& p = run.module().instruments[0].pan_env;
    EXPECT_EQ(p.flags, ENV_ON | ENV_SUSTAIN);  // the second sustain point
    EXPECT_EQ(p.sustain_start, 1);
}

TEST(DbmLoader, Cells) {
    struct Case {
        const char* what;
        DbmCellDesc cell;
        Bytes opcodes;
    };
    // In a cell, -1 leaves a field out. Some values change on the way: break 0x16 is read as
    // decimal digits and gives 16, global volume 0x20 is doubled to 0x40, and effect 0xF becomes a
    // speed for 0x03 but a tempo for 0x7D.
    const Case cases[] = {
        {"note and instrument", {3, 2, 0x52, 1}, {OP_NOTE, 62, OP_INSTRUMENT, 0}},
        {"key off", {3, 2, 0x1F}, {OP_KEYFADE, 0}},
        {"two effects", {3, 2, -1, -1, 0xF, 0x03, 0xF, 0x7D}, {OP_S3M_A, 3, OP_S3M_T, 0x7D}},
        {"a parameter alone goes with effect 0", {3, 2, -1, -1, -1, 0x37}, {OP_PT_0, 0x37}},
        {"fine portamento 1Fx", {3, 2, -1, -1, 0x1, 0xF4}, {OP_XM_E1, 4}},
        {"portamento down", {3, 2, -1, -1, 0x2, 0x14}, {OP_PT_2, 0x14}},
        {"volume slide with fine forms", {3, 2, -1, -1, 0xA, 0x4F}, {OP_S3M_D, 0x4F}},
        {"tone portamento and fine slide", {3, 2, -1, -1, 0x5, 0xF2}, {OP_PT_3, 0, OP_S3M_D, 0xF2}},
        {"break in decimal digits", {3, 2, -1, -1, 0xD, 0x16}, {OP_PT_D, 16}},
        {"global volume", {3, 2, -1, -1, 16, 0x20}, {OP_XM_G, 0x40}},
        {"key off effect", {3, 2, -1, -1, 20, 0x02}, {OP_KEYFADE, 2}},
        {"filter: nothing the player has", {3, 2, -1, -1, 0xE, 0x01}, {}},
        {"echo: nothing the player has", {3, 2, -1, -1, 31, 0x01}, {}},
    };
    for (const Case& c : cases) {
        DbmFile f = small_song();
        f.patterns[0].cells.push_back(c.cell);
        f.patterns[0].cells.push_back(DbmCellDesc{3, 9, 0x40, 1});  // a channel past the count is dropped
        LoaderRun run(loader_dbm, f.build());
        ASSERT_TRUE(run.loaded()) << c.what;
        // The harness counts channels from zero, so channel 2 of the cell is 1 here. The two
        // checks below make sure that the added cells changed neither the note on row 0 nor the
        // row after.
        EXPECT_EQ(run.row(0, 1, 3), c.opcodes) << c.what;
        EXPECT_EQ(run.row(0, 0, 0), (Bytes{OP_NOTE, 48, OP_INSTRUMENT, 0})) << c.what;
        EXPECT_TRUE(run.row(0, 1, 4).empty()) << c.what;
    }
}

TEST(DbmLoader, DamagedFiles) {
    const Bytes good = small_song().build();
    // Builds small_song anew for each case and applies one change, so the cases do not affect one
    // another.
    auto with = [](auto change) {
        DbmFile f = small_song();
        change(f);
        return f.build();
    };
    Bytes long_pattern = good;  // a pattern's byte count beyond its chunk
    const std::size_t patt = std::string(good.begin(), good.end()).find("PATT");
    // The chunk name and size take 8 bytes and the row count of the pattern 2, so its byte count
    // starts 10 bytes past the name. The chunk size stays as it was, which makes the two disagree.
    kestal_test::set32_be(long_pattern, patt + 10, 0x10000);
    kestal_test::expect_refused(
        loader_dbm,
        {
            {"no channels", with([](DbmFile& f) { f.channels = 0; }), ERR_MODULE_FORMAT},
            {"65 channels", with([](DbmFile& f) { f.channels = 65; }), ERR_MODULE_FORMAT},
            {"no patterns", with([](DbmFile& f) { f.pattern_count = 0; }), ERR_MODULE_FORMAT},
            {"more patterns than stored", with([](DbmFile& f) { f.pattern_count = 40; }), ERR_LOAD_PATTERN},
            {"more instruments than stored", with([](DbmFile& f) { f.instrument_count = 3; }), ERR_LOAD_SAMPLEINFO},
            {"no song", with([](DbmFile& f) { f.with_song = false; }), ERR_LOAD_HEADER},
            {"no order names a pattern", with([](DbmFile& f) { f.orders = {5}; }), ERR_MODULE_FORMAT},
            {"a pattern without rows", with([](DbmFile& f) { f.patterns[0].rows = 0; }), ERR_LOAD_PATTERN},
            {"a pattern beyond its chunk", long_pattern, ERR_LOAD_PATTERN},
            {"ends after the signature", Bytes(good.begin(), good.begin() + 8), ERR_LOAD_HEADER},
        });
}

// A key off silences a note that has no volume envelope until the next note:
// an instrument number alone does not bring it back, and a note without an
// instrument number plays the last instrument again at its own volume.
TEST(DbmLoader, KeyOffHoldsUntilTheNextNote) {
    DbmFile f;
    f.channels = 1;
    // The loop over all 32 frames keeps the note sounding. Without it the sample would end after
    // about 4 ms at 8363 Hz, and the silent rows would say nothing about the key off.
    f.instruments[0] = {"square", 1, 64, 8363, 0, 32, 0, 1};
    std::vector<u8> square(32);
    for (std::size_t i = 0; i < square.size(); ++i) square[i] = i < 16 ? 0x50 : 0xB0;
    f.samples = {DbmSampleDesc{1, square}};
    f.patterns[0].rows = 8;
    f.patterns[0].cells = {
        {0, 1, 0x40, 1},  // C-4, instrument 1
        {2, 1, 0x1F},     // key off
        {4, 1, -1, 1},    // instrument 1 alone
        {6, 1, 0x40},     // C-4 alone
    };
    const std::vector<double> rows =
        kestal_test::step_loudness(f.build(), kestal_test::row_frames(6, 125), 8);
    ASSERT_EQ(rows.size(), 8u);
    // The events fall on rows 0, 2, 4 and 6, and the loudness is checked one row after each of
    // them.
    EXPECT_GT(rows[1], 0.05) << "the first note plays";
    EXPECT_LT(rows[3], 0.001) << "the key off silences it";
    EXPECT_LT(rows[5], 0.001) << "an instrument number alone leaves it silent";
    EXPECT_GT(rows[7], 0.05) << "a note alone plays again";
    EXPECT_NEAR(rows[7], rows[1], rows[1] * 0.05) << "at the instrument's volume";
}

TEST(DbmLoader, Title) {
    DbmFile f = small_song();
    f.title = "Title Text";
    EXPECT_EQ(kestal_test::load_title(loader_dbm, f.build()), "Title Text");
    EXPECT_EQ(kestal_test::load_title(loader_dbm, Bytes(10, 'a')), "(none)");
}

}  // namespace
