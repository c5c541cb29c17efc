// The MDL loader on small composed files: the song information, packed
// tracks shared between patterns, the effect columns, instruments over note
// ranges with their envelopes, plain and coded sample data, the older layout
// without instruments, damaged files and the title.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestal/error.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/track.h"
#include "support/file_bytes.h"
#include "support/loader_harness.h"
#include "support/mdl_file_builder.h"
#include "samples/sample_test_util.h"

using namespace kestal;

namespace {

using kestal_test::LoaderRun;
using kestal_test::mdl_cell;
using kestal_test::mdl_copy;
using kestal_test::mdl_empty;
using kestal_test::mdl_repeat;
using kestal_test::MdlEnvelopeDesc;
using kestal_test::MdlFile;
using kestal_test::MdlInstrumentDesc;
using kestal_test::MdlInstrumentSampleDesc;
using kestal_test::MdlPatternDesc;
using kestal_test::MdlSampleDesc;
using Bytes = std::vector<u8>;

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Base song that the tests alter. The pattern's 63 is the index of its last row, so it has 64
// rows. Track numbers start at 1 and 0 leaves a channel empty, so channel 0 plays tracks[0]. Notes
// and instruments count from 1 as well: mdl_cell(49, 1) loads as note 48 of instrument 0.
MdlFile small_song() {
    MdlFile f;
    f.patterns = {MdlPatternDesc{63, {1, 0, 0, 0}}};
    f.tracks = {mdl_cell(49, 1)};
    return f;
}

// Uses values whose stored and loaded scales differ: the volume is halved (128 gives 64) and
// panning is doubled (127 gives 254). Bit 0x80 in a channel byte switches the channel off. A
// channel that is off below the last one in use is loaded as muted instead of removed, so the
// channels after it keep their numbers.
TEST(MdlLoader, SongInformation) {
    MdlFile f = small_song();
    f.title = "Digi Song";
    f.speed = 4;
    f.tempo = 140;
    f.volume = 128;
    f.channels = MdlFile::default_channels();
    f.channels[1] = 0x80 | 10;  // off, yet below the last channel on
    f.channels[2] = 127;
    f.channels[5] = 0;          // the last channel on: six channels
    f.patterns.push_back(MdlPatternDesc{31, {0, 1}});
    // Dropping the 9 shortens the list to 1, 0, 1, so the restart index has to move with it:
    // stored entry 2 becomes position 1.
    f.orders = {1, 9, 0, 1};  // 9 names no pattern
    f.restart = 2;            // the entry of pattern 0, after the one passed over
    LoaderRun run(loader_mdl, f.build());
    ASSERT_TRUE(run.recognised());
    ASSERT_TRUE(run.loaded());
    const Module& m = run.module();
    EXPECT_STREQ(m.title, "Digi Song");
    EXPECT_STREQ(m.type_name, "Digitrakker");
    EXPECT_EQ(m.rules, RULES_FASTTRACKER2);
    EXPECT_NE(m.flags & MOD_INSTRUMENTS, 0);
    EXPECT_EQ(m.initial_speed, 4);
    EXPECT_EQ(m.initial_tempo, 140);
    EXPECT_EQ(m.initial_volume, 64);
    EXPECT_EQ(m.num_channels, 6);
    EXPECT_EQ(m.panning[0], 128);
    EXPECT_EQ(m.panning[2], 254);
    EXPECT_EQ(m.panning[5], 0);
    EXPECT_EQ(m.channel_muted[1], 1);
    EXPECT_EQ(m.channel_muted[0], 0);
    EXPECT_EQ(m.num_patterns, 2);
    EXPECT_EQ(m.pattern_rows[0], 64);
    EXPECT_EQ(m.pattern_rows[1], 32);
    ASSERT_EQ(m.num_positions, 3);
    EXPECT_EQ(m.positions[0], 1);
    EXPECT_EQ(m.positions[1], 0);
    EXPECT_EQ(m.positions[2], 1);
    EXPECT_EQ(m.restart_position, 1);
    // Track 1 serves both patterns, in different channels.
    EXPECT_EQ(run.row(0, 0, 0), (Bytes{OP_INSTRUMENT, 0, OP_NOTE, 48}));
    EXPECT_EQ(run.row(1, 1, 0), (Bytes{OP_INSTRUMENT, 0, OP_NOTE, 48}));
    EXPECT_TRUE(run.row(1, 0, 0).empty());

    // Each literal is four letters and a version byte. Five bytes are copied, so the terminating
    // zero stays out of the file. The first literal changes the version and the second a letter;
    // either is enough for a refusal.
    for (const char* signature : {"DMDL\x21", "DMDX\x11"}) {
        Bytes other = f.build();
        std::copy(signature, signature + 5, other.begin());
        EXPECT_FALSE(LoaderRun(loader_mdl, other).recognised()) << signature;
    }
}

// A packed track is a stream of cells, empty runs, repeats of the row before and copies of an
// earlier row, unpacked from row 0 on. The pieces here take 1, 2, 1, 2, 1 and 1 rows, so the
// stream ends with row 7 and row 8 has to come out empty.
TEST(MdlLoader, TrackPacking) {
    MdlFile f = small_song();
    // Row 0 a cell, rows 1-2 empty, rows 3-5 repeat row 0... no: row 3 a
    // second cell, rows 4-5 its repeats, row 6 a copy of row 0, row 7 a
    // cell with an effect only.
    f.tracks = {join({mdl_cell(13, 2, 0), mdl_empty(2), mdl_cell(255), mdl_repeat(2), mdl_copy(0),
                      mdl_cell(0, 0, 0, 0x0F, 0x08)})};
    f.instruments.push_back(MdlInstrumentDesc{2});
    LoaderRun run(loader_mdl, f.build());
    ASSERT_TRUE(run.loaded());
    EXPECT_EQ(run.row(0, 0, 0), (Bytes{OP_INSTRUMENT, 1, OP_NOTE, 12}));
    EXPECT_TRUE(run.row(0, 0, 1).empty());
    EXPECT_TRUE(run.row(0, 0, 2).empty());
    for (u16 row : {3, 4, 5}) EXPECT_EQ(run.row(0, 0, row), (Bytes{OP_KEYFADE, 0})) << row;
    EXPECT_EQ(run.row(0, 0, 6), (Bytes{OP_INSTRUMENT, 1, OP_NOTE, 12}));
    EXPECT_EQ(run.row(0, 0, 7), (Bytes{OP_S3M_A, 8}));
    EXPECT_TRUE(run.row(0, 0, 8).empty());
}

TEST(MdlLoader, DamagedTracksStayInsideTheirRows) {
    MdlFile f = small_song();
    f.patterns = {MdlPatternDesc{63, {1, 2, 3, 7}}};  // track 7 is not stored
    // The first track skips 64 + 64 + 64 + 60 = 252 rows and then asks for 64 repeats, which would
    // run on to row 316. Unpacking has to stop at the track's end without failing the load.
    f.tracks = {
        join({mdl_empty(64), mdl_empty(64), mdl_empty(64), mdl_empty(60), mdl_repeat(64), mdl_cell(1)}),
        {0x0F, 49},  // a cell whose instrument byte is missing
        join({mdl_copy(63), mdl_cell(50)}),  // a copy of a row not yet filled
    };
    LoaderRun run(loader_mdl, f.build());
    ASSERT_TRUE(run.loaded());
    EXPECT_TRUE(run.row(0, 0, 63).empty());
    EXPECT_EQ(run.row(0, 1, 0), (Bytes{OP_NOTE, 48}));
    // Copying an unfilled row gives an empty row but still uses up row 0, which puts the next cell
    // on row 1.
    EXPECT_TRUE(run.row(0, 2, 0).empty());
    EXPECT_EQ(run.row(0, 2, 1), (Bytes{OP_NOTE, 49}));
    EXPECT_TRUE(run.row(0, 3, 0).empty());
}

// A cell has two effect columns with a data byte each, and both codes share one byte: 0xF3 is code
// 3 in the first column, using data1, and code F in the second, using data2. The first column's
// opcodes come first in the row.
TEST(MdlLoader, EffectColumns) {
    struct Case {
        const char* what;
        u8 effects, data1, data2;
        Bytes opcodes;
    };
    // Values change scale on the way. Volume slides are divided by four, so 0x20 becomes 8 in the
    // upper nibble. Global volume 255 becomes 128, and the break row 0x32 reads as 3 * 10 + 2. A
    // long sample offset uses both data bytes, the low nibble of 0xF1 for the high part and 0x23
    // for the rest, so the code 1 in the second column is not run as a volume slide.
    const Case cases[] = {
        {"slide up", 0x01, 0x30, 0, {OP_PT_1, 0x30}},
        {"fine slide down", 0x02, 0xF3, 0, {OP_XM_E2, 3}},
        {"extra fine slide up", 0x01, 0xE5, 0, {OP_XM_X1, 5}},
        {"vibrato, an eighth of the ProTracker depth", 0x04, 0x48, 0, {OP_S3M_U, 0x48}},
        {"arpeggio", 0x05, 0x37, 0, {OP_PT_0, 0x37}},
        {"tempo", 0x07, 0x90, 0, {OP_S3M_T, 0x90}},
        {"panning 0-127", 0x08, 0x7F, 0, {OP_PT_8, 254}},
        {"global volume 0-255", 0x0C, 0xFF, 0, {OP_XM_G, 128}},
        {"pattern loop", 0x0E, 0x63, 0, {OP_PT_E, 0x63}},
        {"break to a row in decimal digits", 0x0D, 0x32, 0, {OP_PT_D, 32}},
        {"panning slide right", 0x0E, 0x24, 0, {OP_XM_P, 0x40}},
        {"global volume slide down", 0x0E, 0xB2, 0, {OP_XM_H, 2}},
        {"envelope selection: nothing the player has", 0x09, 0x41, 0, {}},
        {"sample loop switch: nothing the player has", 0x0E, 0x81, 0, {}},
        {"volume slide up (0-255 scale)", 0x10, 0, 0x20, {OP_XM_A, 0x80}},
        {"volume slide down", 0x20, 0, 0x08, {OP_XM_A, 0x02}},
        {"fine volume slide up", 0x10, 0, 0xF8, {OP_PT_E, 0xA2}},
        {"multi retrig", 0x30, 0, 0x43, {OP_S3M_Q, 0x43}},
        {"tremolo", 0x40, 0, 0x56, {OP_PT_7, 0x56}},
        {"tremor", 0x50, 0, 0x23, {OP_S3M_I, 0x23}},
        {"speed in the second column", 0xF0, 0, 0x03, {OP_S3M_A, 3}},
        {"both columns", 0xF3, 0x10, 0x04, {OP_PT_3, 0x10, OP_S3M_A, 4}},
        {"long sample offset takes the other byte", 0x1E, 0xF1, 0x23, {OP_IT_S0, 0xA1, OP_PT_9, 0x23}},
        {"short sample offset", 0xE0, 0x40, 0xF0, {OP_PT_9, 0x40}},
    };
    for (const Case& c : cases) {
        MdlFile f = small_song();
        // The effect sits on row 1, apart from the note, so that row holds the effect's opcodes
        // and nothing else.
        f.tracks = {join({mdl_cell(49, 1), mdl_cell(0, 0, 0, c.effects, c.data1, c.data2)})};
        LoaderRun run(loader_mdl, f.build());
        ASSERT_TRUE(run.loaded()) << c.what;
        EXPECT_EQ(run.row(0, 0, 1), c.opcodes) << c.what;
    }
    MdlFile f = small_song();
    f.tracks = {mdl_cell(49, 1, 128)};
    LoaderRun run(loader_mdl, f.build());
    ASSERT_TRUE(run.loaded());
    EXPECT_EQ(run.row(0, 0, 0), (Bytes{OP_INSTRUMENT, 0, OP_NOTE, 48, OP_VOLCOL, VOLCOL_SET_VOLUME, 32}));
}

// An instrument lists its samples by the highest note each one serves, and each entry becomes a
// module sample of its own, in stored order. Instrument 2 comes first and takes samples 0 and 1;
// instrument 1 follows with sample 2, a second entry for the same data. The instruments themselves
// are placed by number, so "split" is at index 1.
TEST(MdlLoader, InstrumentsOverNoteRanges) {
    MdlFile f = small_song();
    f.samples = {MdlSampleDesc{3, "low", 16000, -1, 2, 8, 0, 0x02, Bytes(20, 1)},
                 MdlSampleDesc{5, "high", 8363, -1, 0, 0, 0, 0, Bytes(10, 2)}};
    MdlInstrumentSampleDesc low{3, 47, 128, 0x40 | 0x80 | 1, 127, 0x40, 300, 4, 8, 2, 1};
    MdlInstrumentSampleDesc high{5, 59, 200, 0x00, 0, 0};
    f.instruments = {MdlInstrumentDesc{2, "split", {low, high}}, MdlInstrumentDesc{1, "second", {high}}};
    // Each point stores its distance from the one before, and the first is placed at 0 whatever it
    // stores: 1, 10, 5 become 0, 10, 15. Values 0-63 are stretched to 0-256. The flag byte has the
    // sustain point in its low bits, with 0x10 for sustain and 0x20 for the loop; the loop byte
    // holds the end point 2 in its upper nibble.
    f.volume_envelopes = {MdlEnvelopeDesc{1, {{1, 63}, {10, 32}, {5, 0}}, 0x10 | 0x20 | 1, 0x20}};
    LoaderRun run(loader_mdl, f.build());
    ASSERT_TRUE(run.loaded());
    const Module& m = run.module();
    ASSERT_EQ(m.num_instruments, 2);
    ASSERT_EQ(m.num_samples, 3);
    const Instrument& split = m.instruments[1];
    EXPECT_STREQ(split.name, "split");
    EXPECT_EQ(split.sample_number[0], 0);
    EXPECT_EQ(split.sample_number[47], 0);
    EXPECT_EQ(split.sample_number[48], 1);
    EXPECT_EQ(split.sample_number[119], 1);  // above the last range: the last sample
    EXPECT_EQ(split.fadeout, 300);
    EXPECT_EQ(m.instruments[0].sample_number[60], 2);
    const Sample& s = m.samples[0];
    EXPECT_STREQ(s.name, "low");
    EXPECT_EQ(s.speed, 16000u);
    EXPECT_EQ(s.volume, 32);
    EXPECT_EQ(s.panning, 254);
    EXPECT_EQ(s.flags, SMP_SIGNED | SMP_OWN_PAN | SMP_LOOP | SMP_BIDI);
    EXPECT_EQ(s.loop_start, 2u);
    EXPECT_EQ(s.loop_end, 10u);
    EXPECT_EQ(s.vib_rate, 4);
    EXPECT_EQ(s.vib_depth, 8);
    EXPECT_EQ(s.vib_type, 2);  // ramp down
    EXPECT_EQ(m.samples[1].volume, 64);  // volume not used: full
    EXPECT_EQ(m.samples[1].seek_pos, m.samples[2].seek_pos);  // the same data
    EXPECT_EQ(m.samples[1].seek_pos, s.seek_pos + 20);
    const Envelope& v = split.vol_env;
    EXPECT_EQ(v.flags, ENV_ON | ENV_SUSTAIN | ENV_LOOP);
    ASSERT_EQ(v.num_points, 3);
    EXPECT_EQ(v.points[0].pos, 0);
    EXPECT_EQ(v.points[1].pos, 10);
    EXPECT_EQ(v.points[2].pos, 15);
    EXPECT_EQ(v.points[0].value, 256);
    EXPECT_EQ(v.points[2].value, 0);
    EXPECT_EQ(v.sustain_start, 1);
    EXPECT_EQ(v.loop_end, 2);
    EXPECT_EQ(m.instruments[0].vol_env.flags, 0);
}

TEST(MdlLoader, SampleData) {
    MdlFile f = small_song();
    const Bytes coded = kestal_test::mdl_code_differences({1, 2, 3});
    // The number before the data gives the format: 0x01 is 16-bit, 0x04 coded 8-bit, 0x08 coded
    // 16-bit. For "wide", 24 bytes are 12 frames, and the loop of 8 bytes from byte 4 runs from
    // frame 2 to frame 6.
    f.samples = {
        MdlSampleDesc{1, "wide", 8363, -1, 4, 8, 0, 0x01, Bytes(24, 0)},
        MdlSampleDesc{2, "coded", 8363, 3, 0, 0, 0, 0x04, coded},
        MdlSampleDesc{3, "coded wide", 8363, 0x100000, 0, 0, 0, 0x08, kestal_test::mdl_code_differences({9})},
        MdlSampleDesc{4, "unknown packing", 8363, -1, 0, 0, 0, 0x0C, Bytes(4, 0)},
        MdlSampleDesc{5, "past the block", 8363, 1000, 0, 0, 0, 0, Bytes(6, 0)},
    };
    f.instruments.clear();
    for (u8 n = 1; n <= 5; ++n) f.instruments.push_back(MdlInstrumentDesc{n, "i", {MdlInstrumentSampleDesc{n}}});
    LoaderRun run(loader_mdl, f.build());
    ASSERT_TRUE(run.loaded());
    const Sample* s = run.module().samples;
    EXPECT_EQ(s[0].length, 12u);  // lengths count bytes
    EXPECT_EQ(s[0].loop_start, 2u);
    EXPECT_EQ(s[0].loop_end, 6u);
    EXPECT_EQ(s[0].flags & SMP_FORMAT_MASK, SMP_SIGNED | SMP_16BIT);
    EXPECT_EQ(s[1].seek_pos, s[0].seek_pos + 24);  // at the byte count
    EXPECT_EQ(s[1].length, 3u);
    EXPECT_EQ(s[1].flags & SMP_FORMAT_MASK, SMP_VLC_DELTA | SMP_SIGNED);
    // A length beyond what the coded bytes can hold (13 bits a frame at least).
    EXPECT_EQ(s[2].length, 0u);
    EXPECT_EQ(s[2].flags & SMP_FORMAT_MASK, 0);
    EXPECT_EQ(s[3].length, 0u);
    EXPECT_EQ(s[4].length, 6u);  // what the block holds, behind the unknown packing's bytes
    // The 5 is the size of the "coded wide" data and the 4 that of the unknown packing: samples
    // that load silent still move the offset on.
    EXPECT_EQ(s[4].seek_pos, s[1].seek_pos + coded.size() + 5 + 4);
}

// Hands the loaded offset, length and format to the sample decoder, to show that they describe the
// coded data. The plain sample puts 7 other bytes ahead of it, and the instrument names sample 2
// alone, which makes that one module sample 0.
TEST(MdlLoader, CodedSampleDecodesFromItsDataOffset) {
    MdlFile f = small_song();
    f.samples = {MdlSampleDesc{1, "plain", 8363, -1, 0, 0, 0, 0, Bytes(7, 0x55)},
                 MdlSampleDesc{2, "coded", 8363, 4, 0, 0, 0, 0x04, kestal_test::mdl_code_differences({5, 250, 40, 0})}};
    f.instruments = {MdlInstrumentDesc{1, "i", {MdlInstrumentSampleDesc{2}}}};
    const Bytes bytes = f.build();
    LoaderRun run(loader_mdl, bytes);
    ASSERT_TRUE(run.loaded());
    const Sample& s = run.module().samples[0];
    ASSERT_EQ(s.length, 4u);
    smp_test::ByteReader reader(bytes);
    reader.get()->seek_to(reader.get(), static_cast<s32>(s.seek_pos), SEEK_SET);
    // The source format is cut down to its format bits. The output is 16-bit, so each 8-bit value
    // comes out times 256, and the stored difference 250 counts as -6.
    SampleLoadRequest request = smp_test::make_request(static_cast<u16>(s.flags & SMP_FORMAT_MASK),
                                                       SMP_16BIT | SMP_SIGNED, s.length, reader.get());
    // Running sums of 5, -6, 40, 0.
    EXPECT_EQ(smp_test::decode16(request, 4), (std::vector<s16>{5 * 256, -1 * 256, 39 * 256, 39 * 256}));
}

// Each sample becomes the instrument of the same number. Sample 2 is the one stored here, so it
// lands at index 1 and index 0 is filled with a silent sample. The pattern's row value 0 still
// gives 64 rows, and the volume comes from the sample itself: 100 / 4 = 25.
TEST(MdlLoader, OldLayoutSamplesAreInstruments) {
    MdlFile f = small_song();
    f.version = 0x00;
    f.patterns = {MdlPatternDesc{0, {0, 1}}};
    f.channels = MdlFile::default_channels();
    f.samples = {MdlSampleDesc{2, "old", 8000, -1, 0, 0, 100, 0, Bytes(8, 3)}};
    LoaderRun run(loader_mdl, f.build());
    ASSERT_TRUE(run.loaded());
    const Module& m = run.module();
    EXPECT_EQ(m.num_channels, 4);
    EXPECT_EQ(m.pattern_rows[0], 64);
    EXPECT_EQ(run.row(0, 1, 0), (Bytes{OP_INSTRUMENT, 0, OP_NOTE, 48}));
    ASSERT_EQ(m.num_instruments, 2);
    EXPECT_EQ(m.samples[1].speed, 8000u);
    EXPECT_EQ(m.samples[1].volume, 25);
    EXPECT_EQ(m.samples[1].length, 8u);
    EXPECT_STREQ(m.instruments[1].name, "old");
    EXPECT_EQ(m.samples[0].length, 0u);
}

TEST(MdlLoader, DamagedFiles) {
    auto with = [](auto change) {
        MdlFile f = small_song();
        change(f);
        return f.build();
    };
    const Bytes good = small_song().build();
    // Blocks that are missing or end too early give a load error, while ERR_MODULE_FORMAT stands
    // for files that can be read but leave nothing to play: no position once the order 4 is
    // dropped, or no channel in use.
    kestal_test::expect_refused(
        loader_mdl,
        {
            {"no song information", with([](MdlFile& f) { f.with_info = false; }), ERR_LOAD_HEADER},
            {"no patterns", with([](MdlFile& f) { f.with_patterns = false; }), ERR_LOAD_HEADER},
            {"a pattern count beyond the block", with([](MdlFile& f) { f.patterns.clear(); }), ERR_LOAD_PATTERN},
            {"an order count beyond the block", with([](MdlFile& f) { f.order_count = 200; }), ERR_LOAD_HEADER},
            {"no order names a pattern", with([](MdlFile& f) { f.orders = {4}; }), ERR_MODULE_FORMAT},
            {"no channel",
             with([](MdlFile& f) {
                 f.channels.fill(0x80);
                 f.patterns[0].tracks.clear();
             }),
             ERR_MODULE_FORMAT},
            {"ends after the signature", Bytes(good.begin(), good.begin() + 5), ERR_LOAD_HEADER},
            {"ends inside the song information", Bytes(good.begin(), good.begin() + 40), ERR_LOAD_HEADER},
        });
}

TEST(MdlLoader, Title) {
    MdlFile f = small_song();
    f.title = "Title Text";
    EXPECT_EQ(kestal_test::load_title(loader_mdl, f.build()), "Title Text");
    EXPECT_EQ(kestal_test::load_title(loader_mdl, Bytes{'D', 'M', 'D', 'L', 0x11}), "(none)");
}

}  // namespace
