// The GDM loader on small composed files.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kestal/error.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/track.h"
#include "support/file_bytes.h"
#include "support/gdm_file_builder.h"
#include "support/loader_harness.h"

using namespace kestal;

namespace {

using kestal_test::GdmEffect;
using kestal_test::GdmEvent;
using kestal_test::GdmFile;
using kestal_test::GdmSample;
using kestal_test::LoaderRun;
using Bytes = std::vector<u8>;

// Builds small General DigiMusic files in memory, loads them with loader_gdm and checks the
// module, the opcode bytes of its cells or the error code. A bare GdmFile already makes a good
// file, so a test sets only the fields it is about; some damage is done by patching or cutting the
// finished bytes. LoaderRun does the loading, and module and row are read once loaded has been
// asserted. In the first test each case patches a fresh copy, so one wrong byte explains each
// refusal.
TEST(GdmFile, RefusedHeaders) {
    const Bytes good = GdmFile().build();
    EXPECT_TRUE(LoaderRun(loader_gdm, good).recognised());
    struct Case {
        const char* what;
        std::size_t at;
        u8 value;
    };
    const Case cases[] = {
        {"first signature letter", 0, 'X'},
        {"signature end byte", 3, 0xFF},
        {"format signature", 71, 'X'},
        {"format signature end", 74, 'T'},
    };
    for (const Case& c : cases) {
        Bytes bytes = good;
        bytes[c.at] = c.value;
        EXPECT_FALSE(LoaderRun(loader_gdm, bytes).recognised()) << c.what;
    }
    // 73 bytes end at offset 72, inside the format signature, which is tested above from 71 to 74.
    EXPECT_FALSE(LoaderRun(loader_gdm, Bytes(good.begin(), good.begin() + 73)).recognised()) << "short file";
}

TEST(GdmFile, HeaderValuesTitleAndRules) {
    GdmFile f;
    // The title uses all 32 characters, so the loader cannot count on a zero after it in the file.
    f.title = "A title of exactly thirty-two ch";
    f.major_version = 1;
    f.minor_version = 5;
    f.master_volume = 50;
    f.speed = 4;
    f.tempo = 140;
    const Bytes bytes = f.build();
    LoaderRun run(loader_gdm, bytes);
    ASSERT_TRUE(run.loaded()) << run.error();
    const Module& m = run.module();
    // The minor version takes two digits: 5 gives 1.05, not 1.5.
    EXPECT_STREQ(m.type_name, "General DigiMusic 1.05");
    EXPECT_STREQ(m.title, "A title of exactly thirty-two ch");
    EXPECT_EQ(m.rules, RULES_DIGIMUSIC);
    EXPECT_EQ(m.initial_speed, 4);
    EXPECT_EQ(m.initial_tempo, 140);
    // The master volume is doubled, 50 to 100.
    EXPECT_EQ(m.initial_volume, 100);
    EXPECT_EQ(m.tempo_threshold, 32);
    // Compared whole and not through a mask, so one more flag set by the loader fails here.
    EXPECT_EQ(m.flags, MOD_OWN_PANNING | MOD_SLIDE_TICK0);
    EXPECT_EQ(m.num_samples, 1);
    EXPECT_EQ(m.num_instruments, 1);

    // A title-only load gives the same text as the load.
    EXPECT_EQ(kestal_test::load_title(loader_gdm, bytes), std::string(m.title));
    // Twenty bytes cannot hold the 32-character title, so there is no title to give.
    EXPECT_EQ(kestal_test::load_title(loader_gdm, Bytes(bytes.begin(), bytes.begin() + 20)), "(none)");
}

TEST(GdmFile, PanningMapGivesPanningAndChannelCount) {
    GdmFile f;
    // 16 stands for surround and 255 for an unused channel. The scale of the others is not one
    // factor: 1 and 3 give 8 and 24, while 8 gives the centre, 128, and 15 gives 255.
    const u8 map[] = {0, 8, 15, 16, 3, 255, 255, 1};
    std::fill(std::begin(f.panning_map), std::end(f.panning_map), u8{255});
    std::copy(std::begin(map), std::end(map), f.panning_map);
    LoaderRun run(loader_gdm, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    const Module& m = run.module();
    const u16 expected[] = {0, 128, 255, PAN_SURROUND, 24, 128, 128, 8};
    for (int c = 0; c < 8; ++c) EXPECT_EQ(m.panning[c], expected[c]) << c;
    // Channels are counted up to the last used one, at index 7. Channels 5 and 6 are unused but
    // lie before it, so they keep their places with centre panning.
    EXPECT_EQ(m.num_channels, 8);
    EXPECT_EQ(m.num_tracks, 8);

    // With no channel in use the module still gets one, centred.
    std::fill(std::begin(f.panning_map), std::end(f.panning_map), u8{255});
    LoaderRun silent(loader_gdm, f.build());
    ASSERT_TRUE(silent.loaded());
    EXPECT_EQ(silent.module().num_channels, 1);
    EXPECT_EQ(silent.module().panning[0], 128);
}

TEST(GdmFile, MarkersLeaveTheOrderList) {
    GdmFile f;
    f.patterns.resize(2);
    // Neither 254 nor 255 is a pattern number. 254 is skipped without ending the list, so the 1
    // after it becomes the second position.
    f.orders = {0, 254, 1, 255};
    LoaderRun run(loader_gdm, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    ASSERT_EQ(run.module().num_positions, 2);
    EXPECT_EQ(run.module().positions[0], 0);
    EXPECT_EQ(run.module().positions[1], 1);
    EXPECT_EQ(run.module().num_patterns, 2);
}

TEST(GdmFile, SampleHeadersAndDataOffsets) {
    GdmFile f;
    f.samples.clear();
    GdmSample a;
    a.name = "first";
    a.length = 100;
    a.data.assign(100, 0x80);
    a.rate = 22050;
    a.volume = 40;
    a.panning = 7;
    GdmSample b;
    b.name = "second";
    b.length = 200;
    b.loop_start = 10;
    b.loop_end = 150;
    // The three set bits give loop, 16 bits and stereo. Length and loop points must still come
    // through as stored (200, 10, 150), not divided by sample width or channels.
    b.flags = 0x13;
    b.data.assign(200, 0x80);
    f.samples = {a, b};
    const Bytes bytes = f.build();
    LoaderRun run(loader_gdm, bytes);
    ASSERT_TRUE(run.loaded()) << run.error();
    const Module& m = run.module();
    // Sample data closes the file without gaps, 100 + 200 bytes, so the first sample starts 300
    // bytes before the end and the second 100 bytes later.
    const u32 data_start = static_cast<u32>(bytes.size() - 300);
    EXPECT_STREQ(m.samples[0].name, "first");
    EXPECT_EQ(m.samples[0].seek_pos, data_start);
    EXPECT_EQ(m.samples[0].speed, 22050u);
    EXPECT_EQ(m.samples[0].volume, 40);
    EXPECT_EQ(m.samples[0].panning, 7);
    EXPECT_EQ(m.samples[0].flags, 0);
    EXPECT_EQ(m.samples[1].seek_pos, data_start + 100);
    EXPECT_EQ(m.samples[1].length, 200u);
    EXPECT_EQ(m.samples[1].loop_start, 10u);
    EXPECT_EQ(m.samples[1].loop_end, 150u);
    EXPECT_EQ(m.samples[1].flags, SMP_LOOP | SMP_16BIT | SMP_STEREO);
}

TEST(GdmFile, CellsAndEffectsBecomeOpcodes) {
    struct Case {
        u8 effect;
        u8 parameter;
        Bytes written;
    };
    // Case i is written to row i of channel 0 and read back there. Effects 5 and 6 need two
    // opcodes, a slide with parameter 0 and a volume slide. Effect 14 is chosen by its high digit
    // and keeps the low one: 0x13 becomes 0xF3 and 0x85 becomes 0xE5. Tempo 0x1F is 31, just under
    // the threshold of 32, and is dropped.
    const std::vector<Case> cases = {
        {1, 0x12, {OP_S3M_F, 0x12}},
        {2, 0x34, {OP_S3M_E, 0x34}},
        {3, 0x05, {OP_IT_G, 0x05}},
        {4, 0x48, {OP_IT_H, 0x48}},
        {5, 0x20, {OP_IT_G, 0, OP_S3M_D, 0x20}},
        {6, 0x02, {OP_IT_H, 0, OP_S3M_D, 0x02}},
        {7, 0x33, {OP_S3M_R, 0x33}},
        {8, 0x21, {OP_S3M_I, 0x21}},
        {9, 0x10, {OP_PT_9, 0x10}},
        {10, 0x0F, {OP_S3M_D, 0x0F}},
        {11, 3, {OP_PT_B, 3}},
        {12, 40, {OP_PT_C, 40}},
        {13, 0x10, {OP_PT_D, 0x10}},
        {14, 0x13, {OP_S3M_F, 0xF3}},
        {14, 0x24, {OP_S3M_E, 0xF4}},
        {14, 0x62, {OP_IT_S0, 0xB2}},
        {14, 0x85, {OP_S3M_F, 0xE5}},
        {14, 0x96, {OP_S3M_E, 0xE6}},
        {14, 0x31, {OP_PT_E, 0x31}},
        {14, 0x42, {OP_PT_E, 0x42}},
        {14, 0x57, {OP_PT_E, 0x57}},
        {14, 0x71, {OP_PT_E, 0x71}},
        {14, 0xA3, {OP_PT_E, 0xA3}},
        {14, 0xB4, {OP_PT_E, 0xB4}},
        {14, 0xC2, {OP_PT_E, 0xC2}},
        {14, 0xD1, {OP_PT_E, 0xD1}},
        {14, 0xE3, {OP_PT_E, 0xE3}},
        {14, 0x05, {}},
        {14, 0xF5, {}},
        {15, 3, {OP_S3M_A, 3}},
        {16, 0x37, {OP_PT_0, 0x37}},
        {16, 0, {}},
        {17, 0x11, {}},
        {18, 0x13, {OP_S3M_Q, 0x13}},
        {19, 32, {OP_XM_G, 64}},
        {20, 0x44, {OP_IT_U, 0x44}},
        {30, 0x84, {OP_PT_E, 0x84}},
        {30, 0x14, {}},
        {31, 0x80, {OP_S3M_T, 0x80}},
        {31, 0x1F, {}},
        {25, 0x11, {}},
    };
    // With one case to a row, the 64 rows of a pattern limit the table.
    ASSERT_LE(cases.size(), 64u);
    GdmFile f;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        f.patterns[0].push_back(
            GdmEvent{static_cast<int>(i), 0, -1, 0, {GdmEffect{1, cases[i].effect, cases[i].parameter}}});
    }
    LoaderRun run(loader_gdm, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(run.row(0, 0, static_cast<u16>(i)), cases[i].written)
            << "effect " << int(cases[i].effect) << " parameter " << std::hex << int(cases[i].parameter);
    }
}

TEST(GdmFile, NotesInstrumentsAndSlotsInOrder) {
    GdmFile f;
    f.patterns[0] = {
        GdmEvent{0, 1, 0x41, 2, {}},
        GdmEvent{1, 1, 0x0C, 0, {}},  // octave 0, twelfth note
        GdmEvent{2, 1, 0x00, 0xFF, {}},  // note 0 and instrument 0xFF give nothing
        GdmEvent{3, 1, -1, 0, {GdmEffect{3, 15, 5}, GdmEffect{0, 1, 2}}},
    };
    LoaderRun run(loader_gdm, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    // The high digit is the octave and the low one counts notes from 1: 0x41 is 4 * 12 + 1 - 1 =
    // 48. Instruments count from 1 too, so 2 becomes 1.
    EXPECT_EQ(run.row(0, 1, 0), (Bytes{OP_INSTRUMENT, 1, OP_NOTE, 48}));
    EXPECT_EQ(run.row(0, 1, 1), (Bytes{OP_NOTE, 11}));
    EXPECT_TRUE(run.row(0, 1, 2).empty());
    // Effects are written by slot, whatever their order in the file.
    EXPECT_EQ(run.row(0, 1, 3), (Bytes{OP_S3M_F, 2, OP_S3M_A, 5}));
}

// Surplus rows are no error: the file loads, but the late event must not land on a real row, as it
// would if row 70 wrapped round to 6.
TEST(GdmFile, EventsPastTheLastRowAreDropped) {
    GdmFile f;
    Bytes events(70, 0);  // 70 row ends, then an event on "row 70"
    events.insert(events.end(), {0x20, 0x41, 1, 0});
    f.raw_patterns = {events};
    f.patterns[0] = {};
    LoaderRun run(loader_gdm, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    for (u8 c = 0; c < 4; ++c)
        for (u16 row = 0; row < 64; ++row) EXPECT_TRUE(run.row(0, c, row).empty()) << int(c) << " " << row;
}

TEST(GdmFile, DamagedFilesGiveTheirErrorCodes) {
    const Bytes good = GdmFile().build();
    std::vector<kestal_test::RefusedFile> cases;
    // 120 bytes keep both signatures, the second of which ends at 74, but not the whole header.
    cases.push_back({"ends in the header", Bytes(good.begin(), good.begin() + 120), ERR_LOAD_HEADER});
    {
        GdmFile f;
        f.orders.assign(256, 0);
        cases.push_back({"256 orders", f.build(), ERR_LOAD_PATTERN});
    }
    {
        Bytes b = good;
        // The order list offset, stored at 118, now points just past the last byte of the file.
        kestal_test::set32_le(b, 118, static_cast<u32>(b.size()));
        cases.push_back({"order list past the end", b, ERR_LOAD_HEADER});
    }
    {
        Bytes b = good;
        // The offset stored at 128 now leaves 20 bytes to the end of the file, so the header read
        // starts inside the file and runs out.
        kestal_test::set32_le(b, 128, static_cast<u32>(b.size() - 20));
        cases.push_back({"sample header cut short", b, ERR_LOAD_SAMPLEINFO});
    }
    {
        GdmFile f;
        f.patterns[0] = {GdmEvent{10, 0, 0x41, 1, {}}};
        Bytes b = f.build();
        b.resize(b.size() - 60);  // into the packed rows (no sample data)
        cases.push_back({"pattern cut short", b, ERR_LOAD_PATTERN});
    }
    kestal_test::expect_refused(loader_gdm, cases);
}

}  // namespace
