// The J2B music loader on small composed files of both versions: the main
// header, the order list, packed cells, instruments placed by number over
// their samples, damaged files, the title, and a file inside its container
// loading as the bare stream does.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestal/core.h"
#include "kestal/drivers.h"
#include "kestal/error.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/track.h"
#include "support/file_bytes.h"
#include "support/j2b_file_builder.h"
#include "support/loader_harness.h"
#include "support/module_compare.h"
#include "support/silent_output_suite.h"

using namespace kestal;

namespace {

using kestal_test::J2bCellDesc;
using kestal_test::J2bFile;
using kestal_test::J2bInstrumentDesc;
using kestal_test::J2bPatternDesc;
using kestal_test::J2bSampleDesc;
using kestal_test::LoaderRun;
using Bytes = std::vector<u8>;

// Also the type_name the header test expects of the module, so these strings are more than trace
// labels.
const char* version_name(bool am) { return am ? "AM" : "AMFF"; }

TEST(J2bLoader, HeaderValuesOfBothVersions) {
    for (const bool am : {false, true}) {
        SCOPED_TRACE(version_name(am));
        J2bFile f;
        f.am = am;
        f.title = "Galaxy Song";
        f.channels = 3;
        f.speed = 4;
        f.tempo = 97;
        f.global_volume = 100;
        // AM keeps panning on a scale up to 0x80 and AMFF on one up to 0x40; both centres, 0x40
        // and 0x20, must come out as 128.
        f.pannings = {0, am ? u8{0x40} : u8{0x20}, am ? u8{0x80} : u8{0x40}};
        // Pattern chunks carry their own numbers, so the count is the highest plus one, 3,
        // although two chunks are present.
        f.patterns = {J2bPatternDesc{0, 64, {}}, J2bPatternDesc{2, 16, {}}};
        f.orders = {2, 1, 0, 9};  // 1 is numbered below the highest but held by no chunk; 9 is past it
        LoaderRun run(loader_j2b, f.build());
        ASSERT_TRUE(run.recognised());
        ASSERT_TRUE(run.loaded());
        const Module& m = run.module();
        EXPECT_STREQ(m.title, "Galaxy Song");
        EXPECT_STREQ(m.type_name, version_name(am));
        EXPECT_EQ(m.rules, RULES_GALAXY);
        EXPECT_NE(m.flags & MOD_INSTRUMENTS, 0);
        EXPECT_EQ(m.flags & MOD_LINEAR_FREQ, 0);
        EXPECT_EQ(m.num_channels, 3);
        EXPECT_EQ(m.initial_speed, 4);
        EXPECT_EQ(m.initial_tempo, 97);
        EXPECT_EQ(m.initial_volume, 100);
        EXPECT_EQ(m.panning[0], PAN_LEFT);
        EXPECT_EQ(m.panning[1], 128);
        EXPECT_EQ(m.panning[2], PAN_RIGHT);
        ASSERT_EQ(m.num_patterns, 3);
        EXPECT_EQ(m.pattern_rows[0], 64);
        EXPECT_EQ(m.pattern_rows[2], 16);
        EXPECT_EQ(m.pattern_rows[1], 64);  // held by no chunk: empty rows
        ASSERT_EQ(m.num_positions, 3);
        EXPECT_EQ(m.positions[0], 2);
        EXPECT_EQ(m.positions[1], 1);
        EXPECT_EQ(m.positions[2], 0);
        EXPECT_TRUE(run.row(1, 0, 0).empty());
    }
}

TEST(J2bLoader, RecognisesOnlyItsFormTypes) {
    const Bytes good = J2bFile{}.build();
    EXPECT_TRUE(LoaderRun(loader_j2b, good).recognised());
    // The form type follows the four-byte id and the four-byte size of a RIFF stream, so it starts
    // at offset 8.
    Bytes wave = good;
    std::copy_n("WAVE", 4, wave.begin() + 8);
    Bytes not_riff = good;
    not_riff[0] = 'X';
    EXPECT_FALSE(LoaderRun(loader_j2b, wave).recognised());
    EXPECT_FALSE(LoaderRun(loader_j2b, not_riff).recognised());
    // Ten bytes end inside the form type.
    EXPECT_FALSE(LoaderRun(loader_j2b, Bytes(good.begin(), good.begin() + 10)).recognised());
}

TEST(J2bLoader, CellsBecomeOpcodes) {
    // The cell's fields run row, channel, note, instrument, volume, command, parameter. A note or
    // volume of -1 and an instrument of 0 leave that part out of the expected opcodes.
    struct Case {
        const char* what;
        J2bCellDesc cell;
        Bytes opcodes;
    };
    // Stored notes lie 13 above the module's: 0x3D is 61 and becomes 48. Instrument 2 becomes
    // index 1. Volumes shrink from 0-127 to 0-64 in the column and in command 0x0C alike, so 20
    // gives 10.
    const std::vector<Case> cases = {
        {"note and instrument", {0, 1, 0x3D, 2}, {OP_NOTE, 48, OP_INSTRUMENT, 1}},
        {"lowest note", {0, 1, 13, 1}, {OP_NOTE, 0, OP_INSTRUMENT, 0}},
        {"key off", {0, 1, 0x80, 0}, {OP_KEYFADE, 0}},
        {"volume on the 0-127 scale", {0, 1, -1, 0, 127}, {OP_VOLCOL, VOLCOL_SET_VOLUME, 64}},
        {"half volume", {0, 1, -1, 0, 64}, {OP_VOLCOL, VOLCOL_SET_VOLUME, 32}},
        {"speed", {0, 1, -1, 0, -1, 0x0F, 4}, {OP_S3M_A, 4}},
        {"tempo", {0, 1, -1, 0, -1, 0x14, 0x90}, {OP_S3M_T, 0x90}},
        {"volume slide", {0, 1, -1, 0, -1, 0x0A, 0x05}, {OP_PT_A, 0x05}},
        {"volume effect", {0, 1, -1, 0, -1, 0x0C, 0x7F}, {OP_PT_C, 64}},
        {"everything", {0, 1, 0x31, 3, 20, 0x09, 0x10}, {OP_NOTE, 36, OP_INSTRUMENT, 2, OP_VOLCOL, VOLCOL_SET_VOLUME, 10, OP_PT_9, 0x10}},
        {"unknown command", {0, 1, -1, 0, -1, 0x30, 0x11}, {}},
    };
    for (const bool am : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(version_name(am)) + ": " + c.what);
            J2bFile f;
            f.am = am;
            J2bCellDesc cell = c.cell;
            cell.row = 3;
            // A cell on a channel the header does not have is read past.
            f.patterns[0].cells = {J2bCellDesc{3, 9, 0x40, 1, 64, 0x0F, 3}, cell, J2bCellDesc{4, 0, 0x3D, 1}};
            LoaderRun run(loader_j2b, f.build());
            ASSERT_TRUE(run.loaded());
            EXPECT_EQ(run.row(0, 1, 3), c.opcodes);
            // The cell on row 4 shows that reading stayed in step. Had the cell on channel 9 or an
            // unknown command used up the wrong number of bytes, this row would not decode to note
            // 48 with instrument 0.
            EXPECT_EQ(run.row(0, 0, 4), (Bytes{OP_NOTE, 48, OP_INSTRUMENT, 0}));
            EXPECT_TRUE(run.row(0, 1, 4).empty());
        }
    }
}

TEST(J2bLoader, InstrumentsByNumberOverTheirSamples) {
    for (const bool am : {false, true}) {
        SCOPED_TRACE(version_name(am));
        J2bFile f;
        f.am = am;
        // After the name come volume, panning, flags, loop start, loop end, rate and frame data.
        // In the flags, 0x08 marks a loop, 0x10 added to it makes the loop run both ways, and 0x04
        // means 16-bit frames. The fill values differ from sample to sample, so a byte read at
        // seek_pos tells whose frames lie there.
        J2bSampleDesc plain{"plain", 40, -1, 0x80, 0, 0, 16000, Bytes(100, 1)};
        J2bSampleDesc looped{"looped", 64, 64, 0x88, 10, 500, 8363, Bytes(64, 2)};  // loop end cut to the sample
        J2bSampleDesc bidi{"ping-pong", 64, 0, 0x98, 4, 8, 8363, Bytes(16, 3)};
        J2bSampleDesc wide{"wide", 80, -1, 0x84, 0, 0, 8363, Bytes(40, 4)};
        J2bSampleDesc short_data{"cut", 64, -1, 0x80, 0, 0, 8363, Bytes(20, 5)};
        short_data.length = 5000;  // more frames than the chunk holds
        J2bInstrumentDesc first{3, "three", {plain, looped}, {}};
        // Note 60 picks the second sample; 7 is beyond the instrument's two, so note 61 must read
        // 0xFFFF, no sample.
        first.sample_map[60] = 1;
        first.sample_map[61] = 7;  // names no sample of the instrument
        J2bInstrumentDesc second{1, "one", {bidi, wide, short_data}, {}};
        // Its third sample follows the two of the first chunk, so the module-wide index is 2 + 2 =
        // 4.
        second.sample_map.fill(2);
        J2bInstrumentDesc again{3, "three again", {plain}, {}};  // a number already read keeps its first chunk
        f.instruments = {first, second, again};
        LoaderRun run(loader_j2b, f.build());
        ASSERT_TRUE(run.loaded());
        const Module& m = run.module();
        // The highest number, 3, makes four slots. The samples come to 2 + 3 = 5, since the
        // repeated chunk must add none.
        ASSERT_EQ(m.num_instruments, 4);
        ASSERT_EQ(m.num_samples, 5);
        EXPECT_STREQ(m.instruments[3].name, "three");
        EXPECT_STREQ(m.instruments[1].name, "one");
        // Numbers no chunk holds play nothing.
        EXPECT_EQ(m.instruments[0].sample_number[48], 0xFFFF);
        EXPECT_EQ(m.instruments[2].sample_number[48], 0xFFFF);
        // Samples follow in chunk order; the maps index into each instrument's own.
        EXPECT_EQ(m.instruments[3].sample_number[0], 0);
        EXPECT_EQ(m.instruments[3].sample_number[60], 1);
        EXPECT_EQ(m.instruments[3].sample_number[61], 0xFFFF);
        EXPECT_EQ(m.instruments[1].sample_number[0], 4);
        EXPECT_EQ(m.instruments[1].sample_note[50], 50);

        const Sample* s = m.samples;
        EXPECT_STREQ(s[0].name, "plain");
        EXPECT_EQ(s[0].length, 100u);
        EXPECT_EQ(s[0].speed, 16000u);
        EXPECT_EQ(s[0].flags & (SMP_LOOP | SMP_OWN_PAN | SMP_16BIT), 0);
        EXPECT_NE(s[0].flags & SMP_SIGNED, 0);
        EXPECT_NEAR(s[0].volume, 40, am ? 1 : 0);

        EXPECT_EQ(s[1].loop_start, 10u);
        EXPECT_EQ(s[1].loop_end, 64u);
        EXPECT_NE(s[1].flags & SMP_LOOP, 0);
        EXPECT_EQ(s[1].flags & SMP_BIDI, 0);
        EXPECT_NE(s[1].flags & SMP_OWN_PAN, 0);
        // Sample panning of 64 is the right end and 0, on the next sample, the left; -1 on the
        // first leaves SMP_OWN_PAN clear.
        EXPECT_EQ(s[1].panning, PAN_RIGHT);

        EXPECT_NE(s[2].flags & SMP_BIDI, 0);
        EXPECT_NE(s[2].flags & SMP_OWN_PAN, 0);
        EXPECT_EQ(s[2].panning, PAN_LEFT);

        EXPECT_NE(s[3].flags & SMP_16BIT, 0);
        EXPECT_EQ(s[3].length, 20u);  // 40 bytes of 16-bit frames
        EXPECT_EQ(s[3].volume, 64);   // stored louder than the scale goes

        EXPECT_EQ(s[4].length, 20u);
        // The frames start after the sample's header, inside the stream.
        const Bytes bytes = f.build();
        // Adding one to the size lets the frames finish exactly at the end of the file. It is an
        // ASSERT because the next lines index the buffer with seek_pos.
        ASSERT_LT(s[4].seek_pos + 20, bytes.size() + 1);
        EXPECT_EQ(bytes[s[4].seek_pos], 5);
        EXPECT_EQ(bytes[s[3].seek_pos], 4);
    }
}

TEST(J2bLoader, PatternsWithoutInstrumentsLoadSilent) {
    J2bFile f;
    // An empty instrument list is valid input, whereas RefusesDamagedFiles expects an empty
    // pattern list to fail with ERR_LOAD_PATTERN.
    f.instruments.clear();
    LoaderRun run(loader_j2b, f.build());
    ASSERT_TRUE(run.loaded());
    EXPECT_EQ(run.module().num_samples, 0);
}

TEST(J2bLoader, RefusesDamagedFiles) {
    for (const bool am : {false, true}) {
        SCOPED_TRACE(version_name(am));
        J2bFile base;
        base.am = am;
        J2bFile no_channels = base;
        no_channels.channels = 0;
        J2bFile too_many = base;
        too_many.channels = 33;
        J2bFile no_order = base;
        no_order.with_order = false;
        J2bFile no_pattern = base;
        no_pattern.patterns.clear();
        J2bFile order_past = base;
        // The header test drops one order past the patterns and still loads; here both fall away,
        // no position is left, and the file is refused.
        order_past.orders = {5, 6};
        J2bFile few_samples = base;
        few_samples.instruments[0].sample_count = 1;
        few_samples.instruments[0].samples.clear();
        // A main header cut short: its chunk holds fewer bytes than it needs.
        Bytes short_main = base.build();
        // The first chunk starts at offset 12, so its size field is at 16. The bytes stay, but the
        // chunk claims just 40 of them.
        kestal_test::set32_le(short_main, 16, 40);
        // Streams cut inside the last sample's frames, and inside its header.
        auto cut_by = [&](std::size_t bytes) {
            Bytes b = base.build();
            b.resize(b.size() - bytes);
            // The RIFF size counts the bytes after the first eight. Matching it to the shortened
            // stream makes the loss show up in the sample and not as a wrong total.
            kestal_test::set32_le(b, 4, static_cast<u32>(b.size() - 8));
            return b;
        };
        // The frames end the file and take 32 bytes: cutting 10 leaves the 22 checked below, while
        // cutting 50 removes the frames and 18 bytes of the header in front of them.
        const Bytes cut_frames = cut_by(10);
        const Bytes cut_header = cut_by(50);
        kestal_test::expect_refused(loader_j2b, {
            {"no channels", no_channels.build(), ERR_MODULE_FORMAT},
            {"33 channels", too_many.build(), ERR_MODULE_FORMAT},
            {"no order list", no_order.build(), ERR_LOAD_HEADER},
            {"no pattern", no_pattern.build(), ERR_LOAD_PATTERN},
            {"orders past the patterns", order_past.build(), ERR_MODULE_FORMAT},
            {"main header cut short", short_main, ERR_LOAD_HEADER},
            {"sample header cut short", cut_header, ERR_LOAD_SAMPLEINFO},
        });
        // Cut inside the frames, the sample keeps those the stream holds.
        LoaderRun run(loader_j2b, cut_frames);
        ASSERT_TRUE(run.loaded());
        EXPECT_EQ(run.module().samples[0].length, 22u);
        EXPECT_EQ(run.module().samples[0].seek_pos + 22, cut_frames.size());
        // An instrument that promises a sample it does not hold has none.
        LoaderRun few(loader_j2b, few_samples.build());
        ASSERT_TRUE(few.loaded());
        EXPECT_EQ(few.module().num_samples, 0);
    }
}

TEST(J2bLoader, TitleOnly) {
    for (const bool am : {false, true}) {
        J2bFile f;
        f.am = am;
        f.title = "Only The Title";
        EXPECT_EQ(kestal_test::load_title(loader_j2b, f.build()), "Only The Title");
        J2bFile untitled = f;
        untitled.title = std::string(64, 'x');
        EXPECT_EQ(kestal_test::load_title(loader_j2b, untitled.build()), std::string(64, 'x'));
    }
}

// ldr_load_memory is given no loader, so this test covers finding the format and unwrapping the
// container as well as parsing the stream.
class J2bContainerLoad : public kestal_test::SilentOutputSuite {};

TEST_F(J2bContainerLoad, LoadsAsTheBareStream) {
    if (KESTAL_HAVE_ZLIB == 0) GTEST_SKIP() << "built without zlib";
    ASSERT_TRUE(initialised_);
    for (const bool am : {false, true}) {
        SCOPED_TRACE(version_name(am));
        J2bFile f;
        f.am = am;
        f.patterns[0].cells = {J2bCellDesc{0, 0, 0x3D, 1, 100}};
        const Bytes riff = f.build();
        const Bytes packed = kestal_test::j2b_container(riff);
        ASSERT_FALSE(packed.empty());
        Module* bare = ldr_load_memory(riff.data(), riff.size(), 64, 0);
        Module* wrapped = ldr_load_memory(packed.data(), packed.size(), 64, 0);
        ASSERT_NE(bare, nullptr);
        ASSERT_NE(wrapped, nullptr);
        // An empty string means the modules agree. This is an EXPECT so that a difference still
        // lets the test free both modules, which it owns.
        EXPECT_EQ(kestal_test::module_difference(*bare, *wrapped), "");
        mod_free(bare);
        mod_free(wrapped);
    }
}

}  // namespace
