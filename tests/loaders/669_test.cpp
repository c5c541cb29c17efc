// The 669 loader on small composed files: recognition, header values and song
// message, order list, samples and their tuning, cell conversion with the
// command memory, break rows, damaged files and the title.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestal/error.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/pitch.h"
#include "kestal/track.h"
#include "support/669_file_builder.h"
#include "support/loader_harness.h"

using namespace kestal;

namespace {

using kestal_test::cell_669;
using kestal_test::File669;
using kestal_test::LoaderRun;
using kestal_test::Sample669;
using Bytes = std::vector<u8>;

// Each case changes at most one thing in a file that is otherwise recognised, so the verdict can
// be put down to that change. Pairs mark the limits: tempo 32 passes and 33 fails, order 127
// passes and 128 fails.
TEST(Loader669, Recognition) {
    struct Case {
        const char* what;
        void (*change)(File669&);
        bool recognised;
    };
    const Case cases[] = {
        {"Composer 669", [](File669&) {}, true},
        {"extended 669", [](File669& f) { f.signature = "JN"; }, true},
        {"other signature", [](File669& f) { f.signature = "fi"; }, false},
        {"tempo 0", [](File669& f) { f.tempos[100] = 0; }, false},
        {"tempo 33", [](File669& f) { f.tempos[5] = 33; }, false},
        {"tempo 32", [](File669& f) { f.tempos[5] = 32; }, true},
        {"break row 64", [](File669& f) { f.breaks[127] = 64; }, false},
        {"order 128", [](File669& f) { f.orders[3] = 128; }, false},
        {"order 127", [](File669& f) { f.orders[3] = 127; }, true},
        {"65 samples", [](File669& f) { f.samples.resize(65); }, false},
    };
    for (const Case& c : cases) {
        File669 f;
        c.change(f);
        EXPECT_EQ(LoaderRun(loader_669, f.build()).recognised(), c.recognised) << c.what;
    }
    // The fixed header takes 497 bytes; a file ending before that must be refused even though its
    // signature is right.
    Bytes cut = File669().build();
    cut.resize(400);  // inside the break rows
    EXPECT_FALSE(LoaderRun(loader_669, cut).recognised());
}

TEST(Loader669, HeaderValuesAndMessage) {
    File669 f;
    f.signature = "JN";
    // The message is made of lines of 36 characters: 17 of title and 19 spaces, then a blank line,
    // then the third. Trailing spaces are dropped and each line ends in a carriage return, so the
    // blank one leaves just its return.
    f.message = std::string("Title of the song") + std::string(19, ' ') + std::string(36, ' ') + "third line";
    LoaderRun run(loader_669, f.build());
    ASSERT_TRUE(run.loaded());
    const Module& m = run.module();
    EXPECT_STREQ(m.type_name, "Extended 669");
    EXPECT_EQ(m.rules, RULES_COMPOSER669);
    EXPECT_STREQ(m.title, "Title of the song");
    ASSERT_NE(m.comment, nullptr);
    EXPECT_STREQ(m.comment, "Title of the song\r\rthird line\r");  // the empty middle line is left out
    EXPECT_EQ(m.initial_speed, 4);
    EXPECT_EQ(m.initial_tempo, 78);
    EXPECT_EQ(m.num_channels, 8);
    EXPECT_EQ(m.num_tracks, 8);
    EXPECT_EQ(m.flags, MOD_FT_PERIODS | MOD_LINEAR_FREQ);

    File669 blank;
    LoaderRun quiet(loader_669, blank.build());
    ASSERT_TRUE(quiet.loaded());
    // A blank message gives no comment at all, not an empty string.
    EXPECT_EQ(quiet.module().comment, nullptr);
    EXPECT_STREQ(quiet.module().type_name, "Composer 669");
}

// The list ends at 0xFF or at a pattern the file doesn't have, and later entries are ignored. A
// restart must lie inside the resulting list: with three positions 2 is kept, while 3 falls back
// to 0.
TEST(Loader669, OrderListAndRestart) {
    struct Case {
        std::vector<u8> orders;
        u8 restart;
        std::vector<u16> positions;
        u16 restart_position;
    };
    const Case cases[] = {
        {{0xFF}, 0, {}, 0},
        {{0, 1, 0, 0xFF, 1}, 2, {0, 1, 0}, 2},
        {{0, 1, 0, 0xFF}, 3, {0, 1, 0}, 0},  // restart at the end of the list
        {{1, 0, 2, 1}, 1, {1, 0}, 1},        // pattern 2 is not stored: the list ends
    };
    for (const Case& c : cases) {
        File669 f;
        f.patterns = 2;
        // The cases fill only the first entries; the rest must be end marks, or the last case
        // could run on past its own values.
        f.orders.fill(0xFF);
        for (std::size_t i = 0; i < c.orders.size(); ++i) f.orders[i] = c.orders[i];
        f.restart = c.restart;
        LoaderRun run(loader_669, f.build());
        ASSERT_TRUE(run.loaded());
        const Module& m = run.module();
        EXPECT_EQ(std::vector<u16>(m.positions, m.positions + m.num_positions), c.positions);
        EXPECT_EQ(m.restart_position, c.restart_position);
    }
}

TEST(Loader669, SamplesAndTheirTuning) {
    File669 f;
    // The first sample's loop end of 0xFFFFF lies far beyond its 40 bytes and means no loop, so
    // flags and loop_end come out 0. The other two end inside the sample and do loop.
    f.samples = {Sample669{"plain.smp", 40, 0, 0xFFFFF}, Sample669{"loop.smp", 40, 8, 30},
                 Sample669{"start.smp", 40, -1, 20}};
    LoaderRun run(loader_669, f.build());
    ASSERT_TRUE(run.loaded());
    const Module& m = run.module();
    const Sample* s = m.samples;
    EXPECT_STREQ(s[0].name, "plain.smp");
    EXPECT_EQ(s[0].flags, 0);  // unsigned 8-bit, no loop
    EXPECT_EQ(s[0].loop_end, 0u);
    EXPECT_EQ(s[1].flags, SMP_LOOP);
    EXPECT_EQ(s[1].loop_start, 8u);
    EXPECT_EQ(s[1].loop_end, 30u);
    EXPECT_EQ(s[2].flags, SMP_LOOP);
    EXPECT_EQ(s[2].loop_start, 0u);  // -1 stands for the start
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(s[i].volume, 64);
        EXPECT_EQ(s[i].length, 40u);
    }
    // Middle C plays at 8363 Hz, not a semitone below.
    const u16 period = pitch_period(m.flags, 48 * 2, s[0].speed);
    // The module's own flags go into both calls, so the period is turned back into a frequency on
    // the scale it was made on.
    EXPECT_EQ(pitch_frequency(m.flags, period), 8363u);

    // Each has one negative field. A loop start of -1 is valid, as start.smp shows, so -2 is the
    // nearest value to be refused.
    for (const Sample669& bad : {Sample669{"neg", -1, 0, 0}, Sample669{"loop", 10, -2, 0}, Sample669{"end", 10, 0, -5}}) {
        File669 g;
        g.samples = {bad};
        LoaderRun refused(loader_669, g.build());
        EXPECT_FALSE(refused.loaded()) << bad.name;
        EXPECT_EQ(refused.error(), ERR_LOAD_HEADER) << bad.name;
    }
}

// Notes come out 24 higher (24 becomes 48, 30 becomes 54) and volumes four times as large (10
// becomes 40, 7 becomes 28). In the third byte the high digit picks the command and the low one
// its value; 0xFF there repeats the remembered command, if there is one. A first byte of 0xFF
// leaves note and volume alone, so the 7 in row 2 has no effect.
TEST(Loader669, CellsAndCommandMemory) {
    File669 f;
    // OP_PT_F carries both settings on row 0: 78 is the tempo, and 6 from this list is the speed.
    f.tempos[0] = 6;
    f.cell(0, 0, 3, cell_669(24, 0x12, 0xA));          // note, instrument 18, volume 10
    f.cell(0, 1, 3, {0xFE, 0x07, 0xFF});                // volume only
    f.cell(0, 2, 3, {0xFF, 0x07, 0x03});                // portamento up by 3
    f.cell(0, 3, 3, {0xFF, 0x00, 0xFF});                // repeats it
    f.cell(0, 4, 3, cell_669(30, 1, 0));                // a new note clears the memory
    f.cell(0, 5, 3, {0xFF, 0x00, 0x50});                // speed 0: nothing
    f.cell(0, 6, 3, {0xFF, 0x00, 0x32});                // fine slide up, not remembered
    // The value 2 becomes 0xF2, the form in which OP_S3M_F takes a fine slide. Row 7 stays empty
    // because nothing was remembered.
    f.cell(0, 7, 3, {0xFF, 0x00, 0xFF});
    f.cell(0, 8, 3, {0xFF, 0x00, 0x45});                // vibrato
    f.cell(0, 9, 3, {0xFF, 0x00, 0xFF});
    f.cell(0, 10, 3, {0xFF, 0x00, 0x54});               // speed 4
    f.cell(0, 11, 3, {0xFF, 0x00, 0x61});               // unknown command
    f.cell(0, 12, 3, {0xFF, 0x00, 0x1A});               // portamento down
    f.cell(0, 13, 3, {0xFF, 0x00, 0x2B});               // tone portamento
    LoaderRun run(loader_669, f.build());
    ASSERT_TRUE(run.loaded());
    const std::vector<Bytes> expected = {
        {OP_PT_F, 78, OP_PT_F, 6, OP_INSTRUMENT, 0x12, OP_NOTE, 48, OP_PT_C, 40},
        {OP_PT_C, 28},
        {OP_PT_1, 3},
        {OP_PT_1, 3},
        {OP_INSTRUMENT, 1, OP_NOTE, 54, OP_PT_C, 0},
        {},
        {OP_S3M_F, 0xF2},
        {},
        {OP_PT_4, 5},
        {OP_PT_4, 5},
        {OP_PT_F, 4},
        {},
        {OP_PT_2, 0xA},
        {OP_PT_3, 0xB},
    };
    // Whole rows are compared, so an extra operation fails as surely as a missing one.
    for (u16 row = 0; row < expected.size(); ++row) EXPECT_EQ(run.row(0, 3, row), expected[row]) << row;
    EXPECT_EQ(run.row(0, 2, 0), (Bytes{OP_PT_F, 78, OP_PT_F, 6}));  // every channel sets the tempo
}

// The break value names the last row played, not the row count: 31 leaves rows 0 to 31, which
// makes 32, and row 32 must be absent from all eight tracks.
TEST(Loader669, BreakRowEndsThePattern) {
    File669 f;
    f.breaks[0] = 31;
    LoaderRun run(loader_669, f.build());
    ASSERT_TRUE(run.loaded());
    const Module& m = run.module();
    EXPECT_EQ(m.pattern_rows[0], 32);
    for (int c = 0; c < 8; ++c) {
        EXPECT_NE(trk_find_row(m.tracks[c], 31), nullptr) << c;
        EXPECT_EQ(trk_find_row(m.tracks[c], 32), nullptr) << c;
    }
}

TEST(Loader669, DamagedFiles) {
    File669 f;
    f.patterns = 2;
    Bytes bytes = f.build();
    // That is the header, one sample record, and one pattern of 64 rows by 8 channels by 3 bytes =
    // 1536. The 700 bytes left cover less than half of the second pattern.
    bytes.resize(497 + 25 + 1536 + 700);  // inside the second pattern
    LoaderRun run(loader_669, bytes);
    EXPECT_FALSE(run.loaded());
    EXPECT_EQ(run.error(), ERR_LOAD_PATTERN);

    // The lists hold 128 entries, so the last pattern here would have neither tempo nor break row.
    // Recognition and loading must both refuse it.
    File669 many;
    many.patterns = 129;  // more than the tempo and break lists hold
    LoaderRun forced(loader_669, many.build(), 0, true);
    EXPECT_FALSE(forced.recognised());
    EXPECT_FALSE(forced.loaded());
    EXPECT_EQ(forced.error(), ERR_MODULE_FORMAT);

    Bytes short_data = File669().build();
    // Sample data comes last, so the cut falls there: 16 bytes become 10. Unlike a short pattern,
    // a short sample is shortened and the module still loads.
    short_data.resize(short_data.size() - 6);
    LoaderRun cut(loader_669, short_data);
    ASSERT_TRUE(cut.loaded());
    EXPECT_EQ(cut.module().samples[0].length, 10u);  // cut to the bytes present
}

TEST(Loader669, Title) {
    File669 f;
    f.message = "Title Text";
    EXPECT_EQ(kestal_test::load_title(loader_669, f.build()), "Title Text");
    // Ten bytes are too few for a header, so no title is found.
    EXPECT_EQ(kestal_test::load_title(loader_669, Bytes(10, 'a')), "(none)");
}

}  // namespace
