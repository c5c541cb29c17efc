// The Digital Tracker loader on small composed files: header and order
// values, pannings and tick length of the later versions, both cell layouts,
// sample descriptions matched to their data chunks, patterns stored twice or
// short, damaged files and the title.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kestal/error.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/pitch.h"
#include "kestal/track.h"
#include "support/dtm_file_builder.h"
#include "support/file_bytes.h"
#include "support/loader_harness.h"
#include "support/row_loudness.h"

using namespace kestal;

namespace {

using kestal_test::dtm_cell;
using kestal_test::DtmFile;
using kestal_test::DtmPattern;
using kestal_test::DtmSampleDesc;
using kestal_test::LoaderRun;
using Bytes = std::vector<u8>;

DtmFile small_song() {
    DtmFile f;
    f.samples[0].name = "lead";
    f.samples[0].length = 16;
    f.samples[0].data = Bytes(16, 0x40);
    f.patterns[0].cells.assign(64 * 4, {});
    f.patterns[0].cells[0] = dtm_cell(4, 1, 0, 1);
    return f;
}

// Pattern loops follow Impulse Tracker's rules: the loop start is kept when
// the pattern changes, a loop goes back before a break on its row, and a
// position jump in a channel right of the loop wins over it.
TEST(DtmLoader, PatternLoops) {
    using Rows = std::vector<std::pair<int, int>>;
    struct Command {
        u8 pattern, row, channel, effect, parameter;
    };
    const struct {
        const char* what;
        std::vector<Command> commands;
        Rows rows;
    } cases[] = {
        {"the start set in the previous pattern",
         {{0, 1, 0, 0xE, 0x60}, {0, 2, 0, 0xD, 0x00}, {1, 3, 0, 0xE, 0x61}},
         {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 1}, {1, 2}, {1, 3}}},
        {"a break on the loop's row",
         {{0, 1, 0, 0xE, 0x60}, {0, 2, 0, 0xE, 0x61}, {0, 2, 1, 0xD, 0x00}},
         {{0, 0}, {0, 1}, {0, 2}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}, {1, 3}}},
        {"a jump right of the loop",
         {{0, 1, 0, 0xE, 0x60}, {0, 2, 0, 0xE, 0x61}, {0, 2, 1, 0xB, 0x01}},
         {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}, {1, 3}}},
    };
    for (const auto& c : cases) {
        DtmFile f = small_song();
        f.channels = 2;
        f.pattern_count = 2;
        f.orders = {0, 1};
        f.patterns = {DtmPattern{0, 4, {}}, DtmPattern{1, 4, {}}};
        for (DtmPattern& p : f.patterns) p.cells.assign(4 * 2, {});
        for (const Command& k : c.commands)
            f.patterns[k.pattern].cells[k.row * 2 + k.channel] = dtm_cell(0, 0, 0, 0, k.effect, k.parameter);
        EXPECT_EQ(kestal_test::played_rows(f.build(), kestal_test::row_frames(6, 125), 40), c.rows) << c.what;
    }
}

TEST(DtmLoader, HeaderAndOrders) {
    DtmFile f = small_song();
    f.title = "Song Title";
    f.speed = 8;
    f.tempo = 110;
    f.pattern_count = 2;
    f.orders = {1, 0, 3};  // pattern 3 is beyond the count: it plays empty
    f.restart = 2;
    LoaderRun run(loader_dtm, f.build());
    ASSERT_TRUE(run.recognised());
    ASSERT_TRUE(run.loaded());
    const Module& m = run.module();
    EXPECT_STREQ(m.title, "Song Title");
    EXPECT_STREQ(m.type_name, "Digital Tracker");
    EXPECT_EQ(m.rules, RULES_DIGITAL_TRACKER);
    EXPECT_EQ(m.initial_speed, 8);
    EXPECT_EQ(m.initial_tempo, 110);
    EXPECT_EQ(m.num_channels, 4);
    EXPECT_EQ(m.num_positions, 3);
    EXPECT_EQ(m.restart_position, 2);
    EXPECT_EQ(m.num_patterns, 4);
    EXPECT_EQ(m.num_tracks, 16);
    EXPECT_EQ(m.positions[2], 3);
    EXPECT_EQ(m.pattern_rows[3], 64);
    EXPECT_TRUE(run.row(3, 0, 0).empty());
    EXPECT_EQ(m.flags & MOD_OWN_PANNING, 0);  // stereo without pannings: the Amiga sides

    // A speed and tempo of 0 (left to the first row's effects) play at 6 and 125.
    f.speed = 0;
    f.tempo = 0;
    LoaderRun defaults(loader_dtm, f.build());
    ASSERT_TRUE(defaults.loaded());
    EXPECT_EQ(defaults.module().initial_speed, 6);
    EXPECT_EQ(defaults.module().initial_tempo, 125);

    Bytes other = f.build();
    other[1] = ',';
    EXPECT_FALSE(LoaderRun(loader_dtm, other).recognised());
}

TEST(DtmLoader, PanningsMonoAndTickLength) {
    DtmFile f = small_song();
    std::array<u16, 32> pan{};
    pan.fill(90);
    pan[0] = 0;
    pan[1] = 180;
    pan[2] = 45;
    pan[3] = 900;  // beyond the scale: the rightmost value
    f.sv19 = {{48, pan}};
    LoaderRun run(loader_dtm, f.build());
    ASSERT_TRUE(run.loaded());
    const Module& m = run.module();
    EXPECT_NE(m.flags & MOD_OWN_PANNING, 0);
    EXPECT_EQ(m.panning[0], PAN_LEFT);
    EXPECT_EQ(m.panning[1], PAN_RIGHT);
    EXPECT_EQ(m.panning[2], 63);
    EXPECT_EQ(m.panning[3], PAN_RIGHT);
    EXPECT_EQ(m.panning[4], PAN_CENTER);
    // 48 ticks to the beat: a tempo of 125 ticks twice as fast as the player's beat of 24.
    EXPECT_EQ(m.initial_tempo, 250);

    DtmFile mono = small_song();
    mono.mono = 0xFF;
    LoaderRun centred(loader_dtm, mono.build());
    ASSERT_TRUE(centred.loaded());
    EXPECT_NE(centred.module().flags & MOD_OWN_PANNING, 0);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(centred.module().panning[c], PAN_CENTER) << c;
}

TEST(DtmLoader, Cells204) {
    struct Case {
        std::array<u8, 4> cell;
        Bytes opcodes;
    };
    const Case cases[] = {
        {dtm_cell(4, 1, 0, 1), {OP_INSTRUMENT, 0, OP_NOTE, 48}},
        {dtm_cell(5, 12), {OP_NOTE, 71}},  // B of octave 5
        {dtm_cell(5, 0), {}},               // semitone 0: no note
        {dtm_cell(5, 13), {}},              // beyond B: no note
        {dtm_cell(0, 0, 48), {OP_VOLCOL, VOLCOL_SET_VOLUME, 48}},
        {dtm_cell(3, 10, 20, 2, 0xA, 0x35), {OP_INSTRUMENT, 1, OP_NOTE, 45, OP_VOLCOL, VOLCOL_SET_VOLUME, 20, OP_PT_A, 0x30}},
        {dtm_cell(0, 0, 0, 0, 0xD, 0x12), {OP_PT_D, 12}},
        {dtm_cell(0, 0, 0, 0, 0xE, 0x62), {OP_PT_E, 0x62}},
        {dtm_cell(0, 0, 0, 0, 0xF, 0x7D), {OP_PT_F, 0x7D}},
        {dtm_cell(0, 0, 0, 9), {}},  // an instrument beyond the descriptions is dropped
    };
    for (const Case& c : cases) {
        DtmFile f = small_song();
        f.samples.push_back(f.samples[0]);
        f.patterns[0].cells[5 * 4 + 2] = c.cell;
        LoaderRun run(loader_dtm, f.build());
        ASSERT_TRUE(run.loaded());
        SCOPED_TRACE(testing::PrintToString(c.cell));
        EXPECT_EQ(run.row(0, 2, 5), c.opcodes);
    }
}

TEST(DtmLoader, AmigaCellsPlayAtAmigaRates) {
    DtmFile f = small_song();
    f.pattern_version = "";
    f.samples[0].frequency = 19668;
    f.samples[0].finetune = 3;
    // Period 428 with sample 1, then period 214 with a set-volume effect.
    f.patterns[0].cells[0] = {0x01, 0xAC, 0x10, 0x00};
    f.patterns[0].cells[4] = {0x00, 0xD6, 0x0C, 0x50};
    LoaderRun run(loader_dtm, f.build());
    ASSERT_TRUE(run.loaded());
    EXPECT_EQ(run.row(0, 0, 0), (Bytes{OP_INSTRUMENT, 0, OP_NOTE, 48}));
    EXPECT_EQ(run.row(0, 0, 1), (Bytes{OP_NOTE, 60, OP_PT_C, 64}));
    EXPECT_EQ(run.module().samples[0].speed, FINETUNE_FREQUENCY[3]);

    // The "2.04" layout plays the stored frequency.
    DtmFile later = small_song();
    later.samples[0].frequency = 19668;
    LoaderRun stored(loader_dtm, later.build());
    ASSERT_TRUE(stored.loaded());
    EXPECT_EQ(stored.module().samples[0].speed, 19668u);
}

TEST(DtmLoader, SamplesMatchTheirDataChunks) {
    DtmFile f = small_song();
    DtmSampleDesc wide;
    wide.name = "wide";
    wide.bits = 16;
    wide.length = 40;
    wide.loop_start = 8;
    wide.loop_length = 100;  // runs past the end: held to it
    wide.volume = 80;
    wide.data = Bytes(40, 1);
    DtmSampleDesc cut;
    cut.length = 1000;  // only 10 bytes stored
    cut.loop_start = 500;
    cut.loop_length = 100;
    cut.data = Bytes(10, 2);
    DtmSampleDesc missing;  // no data chunk
    missing.length = 50;
    f.samples = {f.samples[0], wide, cut, missing};
    LoaderRun run(loader_dtm, f.build());
    ASSERT_TRUE(run.loaded());
    const Sample* s = run.module().samples;
    EXPECT_STREQ(s[1].name, "wide");
    EXPECT_EQ(s[1].flags, SMP_SIGNED | SMP_16BIT | SMP_BIG_ENDIAN | SMP_LOOP);
    EXPECT_EQ(s[1].length, 20u);
    EXPECT_EQ(s[1].loop_start, 4u);
    EXPECT_EQ(s[1].loop_end, 20u);
    EXPECT_EQ(s[1].volume, 64);
    EXPECT_EQ(s[2].length, 10u);
    EXPECT_EQ(s[2].flags & SMP_LOOP, 0);  // its loop lies beyond the data present
    EXPECT_EQ(s[3].length, 0u);
    EXPECT_NE(s[0].seek_pos, 0u);
    EXPECT_EQ(s[1].seek_pos, s[0].seek_pos + 16 + 8 + 2);
}

TEST(DtmLoader, PatternsStoredTwiceOrShort) {
    DtmFile f = small_song();
    DtmPattern again;  // pattern 0 once more: the first copy counts
    again.cells.assign(64 * 4, dtm_cell(6, 1));
    DtmPattern short_one;
    short_one.number = 1;
    short_one.rows = 8;
    short_one.cells.assign(8 * 4, {});
    short_one.cells[7 * 4 + 3] = dtm_cell(2, 5);
    DtmPattern stray;  // a number no order can reach
    stray.number = 40;
    f.pattern_count = 2;
    f.orders = {0, 1};
    f.patterns = {f.patterns[0], again, short_one, stray};
    LoaderRun run(loader_dtm, f.build());
    ASSERT_TRUE(run.loaded());
    EXPECT_EQ(run.row(0, 0, 0), (Bytes{OP_INSTRUMENT, 0, OP_NOTE, 48}));
    EXPECT_TRUE(run.row(0, 1, 0).empty());
    EXPECT_EQ(run.module().pattern_rows[1], 8);
    EXPECT_EQ(run.row(1, 3, 7), (Bytes{OP_NOTE, 28}));
}

TEST(DtmLoader, DamagedFiles) {
    DtmFile wide = small_song();
    wide.channels = 33;
    DtmFile none = small_song();
    none.channels = 0;
    DtmFile version = small_song();
    version.pattern_version = "2.06";
    DtmFile no_orders = small_song();
    no_orders.orders.clear();
    DtmFile rows = small_song();
    rows.patterns[0].rows = 0;
    Bytes counted = small_song().build();
    // The instrument count claims more records than the chunk holds.
    const std::size_t inst = (8 + 34) + (8 + 136) + (8 + 8);
    counted[inst + 8 + 1] = 9;
    Bytes headless = small_song().build();
    headless.resize(8 + 18);  // the header chunk is cut; no chunk follows
    DtmFile lost = small_song();
    Bytes lost_bytes = lost.build();
    std::memcpy(lost_bytes.data() + 8 + 34, "XXXX", 4);  // the order chunk renamed
    kestal_test::expect_refused(loader_dtm, {
        {"33 channels", wide.build(), ERR_MODULE_FORMAT},
        {"no channels", none.build(), ERR_MODULE_FORMAT},
        {"an unknown cell layout", version.build(), ERR_MODULE_FORMAT},
        {"no orders", no_orders.build(), ERR_LOAD_HEADER},
        {"a pattern of no rows", rows.build(), ERR_LOAD_PATTERN},
        {"instruments beyond their chunk", counted, ERR_LOAD_SAMPLEINFO},
        {"ends in the header", headless, ERR_LOAD_HEADER},
        {"no order chunk", lost_bytes, ERR_LOAD_HEADER},
    });
}

TEST(DtmLoader, Title) {
    DtmFile f = small_song();
    f.title = "Title Text";
    EXPECT_EQ(kestal_test::load_title(loader_dtm, f.build()), "Title Text");
    EXPECT_EQ(kestal_test::load_title(loader_dtm, Bytes(10, 'a')), "(none)");
}

}  // namespace
