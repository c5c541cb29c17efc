// The MASI loader on small composed files of both layouts: header values,
// orders and pannings, sample headers with their data, row entries and
// effects, damaged files and the title.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestal/error.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/track.h"
#include "support/file_bytes.h"
#include "support/loader_harness.h"
#include "support/psm_file_builder.h"

using namespace kestal;

namespace {

using kestal_test::LoaderRun;
using kestal_test::PsmEntry;
using kestal_test::PsmNewFile;
using kestal_test::PsmOldFile;
using kestal_test::PsmPattern;
using kestal_test::PsmSampleDesc;
using Bytes = std::vector<u8>;

// The outer list of row_entries holds rows, the inner one the entries of a row: channel, note,
// sample. Samples count from 1 in this layout and from 0 in the one new_song builds; both load as
// instrument 0.
PsmOldFile old_song() {
    PsmOldFile f;
    f.samples[0].name = "piano";
    f.samples[0].data = Bytes(32, 1);
    f.patterns[0].row_entries = {{PsmEntry{0, 24, 1}}};
    return f;
}

PsmNewFile new_song() {
    PsmNewFile f;
    PsmSampleDesc s;
    s.number = 0;
    s.name = "bass";
    s.volume = 0x7F;
    s.frequency = 16896;
    s.data = Bytes(40, 2);
    f.samples = {s};
    // The note holds the octave in its upper digit and the semitone in its lower one: 0x40 is 4 *
    // 12 + 0 = 48.
    f.patterns[0].row_entries = {{PsmEntry{1, 0x40, 0}}};
    return f;
}

TEST(PsmLoader, OldLayoutHeaderOrdersAndPanning) {
    PsmOldFile f = old_song();
    f.title = "Old Title";
    f.speed = 5;
    f.tempo = 140;
    f.patterns.push_back(PsmPattern{});
    f.patterns[1].rows = 32;
    f.orders = {1, 0, 9};  // 9 names no pattern: it plays the first
    f.panning = {0, 15, 7, 200};
    LoaderRun run(loader_psm, f.build());
    ASSERT_TRUE(run.recognised());
    ASSERT_TRUE(run.loaded());
    const Module& m = run.module();
    EXPECT_STREQ(m.title, "Old Title");
    EXPECT_STREQ(m.type_name, "MASI (old layout)");
    EXPECT_EQ(m.initial_speed, 5);
    EXPECT_EQ(m.initial_tempo, 140);
    EXPECT_EQ(m.num_channels, 4);
    EXPECT_EQ(m.num_patterns, 2);
    EXPECT_EQ(m.pattern_rows[1], 32);
    ASSERT_EQ(m.num_positions, 3);
    EXPECT_EQ(m.positions[0], 1);
    EXPECT_EQ(m.positions[2], 0);
    // The file's 0-15 is multiplied by 17 to fill 0-255: 7 gives 119 and 15 gives 255. 200 is held
    // to 15 first.
    EXPECT_EQ(m.panning[0], 0);
    EXPECT_EQ(m.panning[1], 255);
    EXPECT_EQ(m.panning[2], 119);
    EXPECT_EQ(m.panning[3], 255);
}

TEST(PsmLoader, OldLayoutSamples) {
    PsmOldFile f = old_song();
    PsmSampleDesc looped;
    looped.number = 3;  // the patterns name it 3: it takes the third slot
    looped.type = 0x80 | 0x20 | 0x10 | 0x04;  // loop, both ways, raw, 16-bit
    looped.data = Bytes(100, 0);
    looped.loop_start = 20;
    looped.loop_end = 400;  // beyond the data: held to it
    looped.volume = 90;
    looped.frequency = 0;
    f.samples.push_back(looped);
    LoaderRun run(loader_psm, f.build());
    ASSERT_TRUE(run.loaded());
    const Module& m = run.module();
    // Two headers are stored, but the highest number sets the count. The unnamed slot stays as an
    // empty sample, so the numbers in the patterns still reach the right samples.
    ASSERT_EQ(m.num_samples, 3);
    const Sample& s = m.samples[0];
    EXPECT_STREQ(s.name, "piano");
    EXPECT_EQ(s.flags, SMP_SIGNED | SMP_DELTA);  // differences, no loop
    EXPECT_EQ(s.length, 32u);
    EXPECT_EQ(s.speed, 8448u);
    EXPECT_EQ(m.samples[1].length, 0u);  // no header names slot 2
    const Sample& w = m.samples[2];
    // The raw bit 0x10 takes away the SMP_DELTA that the first sample has. In 16-bit values the
    // 100 bytes are 50 and loop start 20 is 10; loop end 400 is held to 100 and then halved to 50.
    EXPECT_EQ(w.flags, SMP_SIGNED | SMP_16BIT | SMP_LOOP | SMP_BIDI);
    EXPECT_EQ(w.length, 50u);
    EXPECT_EQ(w.loop_start, 10u);
    EXPECT_EQ(w.loop_end, 50u);
    // Volume 90 is held to the full 64, and the frequency of 0, which could give no pitch, is
    // replaced by 8363.
    EXPECT_EQ(w.volume, 64);
    EXPECT_EQ(w.speed, 8363u);
    EXPECT_EQ(w.seek_pos, s.seek_pos + 32);
}

TEST(PsmLoader, OldLayoutEntriesAndEffects) {
    struct Case {
        PsmEntry entry;
        Bytes opcodes;
    };
    // Notes gain 23: 24 gives 47, and 0 is a real note that gives 23, while -1 stands for no note
    // or volume. Volume 70 is held to 64. Speed 0x3D and tempo 0x3E share OP_PT_F, where the value
    // tells them apart: 4 is a speed, 150 a tempo. Effect 0x01 becomes an extended effect, its
    // number in the upper digit: 3 gives 0x13.
    const Case cases[] = {
        {{2, 24, 1}, {OP_INSTRUMENT, 0, OP_NOTE, 47}},
        {{2, 0, 0}, {OP_NOTE, 23}},
        {{2, 96, 0}, {}},  // beyond the note table
        {{2, -1, 0, 70}, {OP_VOLCOL, VOLCOL_SET_VOLUME, 64}},
        {{2, -1, 0, -1, 0x3D, 4}, {OP_PT_F, 4}},
        {{2, -1, 0, -1, 0x3E, 150}, {OP_PT_F, 150}},
        {{2, -1, 0, -1, 0x34, 0}, {OP_PT_D, 0}},
        {{2, -1, 0, -1, 0x0F, 0x20}, {OP_PT_3, 0x20}},
        {{2, -1, 0, -1, 0x01, 3}, {OP_PT_E, 0x13}},
        {{2, -1, 0, -1, 0x77, 3}, {}},  // no such effect
        {{9, 30, 1}, {}},  // a channel beyond the song's: dropped
    };
    for (const Case& c : cases) {
        PsmOldFile f = old_song();
        // The second entry of row 2 is the same for each case. It must load whole after the case's
        // entry, even when that one is dropped for its note, effect or channel, which shows that
        // reading goes on at the right byte.
        f.patterns[0].row_entries = {{}, {}, {c.entry, PsmEntry{3, 12, 1}}};
        LoaderRun run(loader_psm, f.build());
        ASSERT_TRUE(run.loaded());
        EXPECT_EQ(run.row(0, 2, 2), c.opcodes) << int(c.entry.channel) << " " << c.entry.note << " " << c.entry.effect;
        EXPECT_EQ(run.row(0, 3, 2), (Bytes{OP_INSTRUMENT, 0, OP_NOTE, 35}));
    }
}

TEST(PsmLoader, NewLayoutSongSamplesAndRows) {
    PsmNewFile f = new_song();
    f.title = "New Title";
    PsmPattern second;
    second.name = "P7";
    second.rows = 16;
    second.row_entries = {{}, {PsmEntry{3, 0x35, 0, 0x40, 0x0E, 9}}};
    f.patterns.push_back(second);
    // Orders name patterns by text, and a position holds the index among the stored ones: P7 is
    // stored second, so it becomes 1. The old layout plays the first pattern for an unknown order;
    // here the order disappears, which leaves two positions of three.
    f.orders = {"P7", "P0", "P9"};  // P9 is not stored: left out
    f.samples[0].loop = true;
    f.samples[0].loop_start = 4;
    f.samples[0].loop_end = 36;
    LoaderRun run(loader_psm, f.build());
    ASSERT_TRUE(run.recognised());
    ASSERT_TRUE(run.loaded());
    const Module& m = run.module();
    EXPECT_STREQ(m.title, "New Title");
    EXPECT_STREQ(m.type_name, "MASI");
    EXPECT_EQ(m.initial_speed, 3);
    EXPECT_EQ(m.initial_tempo, 110);
    EXPECT_EQ(m.num_channels, 4);
    ASSERT_EQ(m.num_positions, 2);
    EXPECT_EQ(m.positions[0], 1);
    EXPECT_EQ(m.positions[1], 0);
    EXPECT_EQ(m.pattern_rows[1], 16);
    EXPECT_NE(m.flags & MOD_OWN_PANNING, 0);
    EXPECT_EQ(m.panning[0], 0xC1);
    EXPECT_EQ(m.panning[1], 0x3F);
    const Sample& s = m.samples[0];
    EXPECT_STREQ(s.name, "bass");
    EXPECT_EQ(s.flags, SMP_SIGNED | SMP_DELTA | SMP_LOOP);
    EXPECT_EQ(s.length, 40u);
    EXPECT_EQ(s.loop_start, 4u);
    EXPECT_EQ(s.loop_end, 36u);
    // Volumes of 0-127 are brought to 0-64: 0x7F gives 64 here, and 0x40 gives 32 in the row
    // checked last.
    EXPECT_EQ(s.volume, 64);
    EXPECT_EQ(s.speed, 16896u);
    EXPECT_EQ(run.row(0, 1, 0), (Bytes{OP_INSTRUMENT, 0, OP_NOTE, 48}));
    // Sample 0, octave 3, F; volume 64 of 127; the slide's speed halved, less one.
    EXPECT_EQ(run.row(1, 3, 1), (Bytes{OP_INSTRUMENT, 0, OP_NOTE, 41, OP_VOLCOL, VOLCOL_SET_VOLUME, 32, OP_PT_2, 4}));
}


// A channel panning command's flags 2 play the channel in surround.
TEST(PsmLoader, NewLayoutSurroundChannels) {
    PsmNewFile f = new_song();
    // Channels 1 and 2 store the same position, 0x3F, so only the flags can make them load
    // differently.
    f.panning = {{0, 0xC1}, {1, 0x3F}, {2, 0x3F}, {3, 0xC1}};
    f.panning_flags = {4, 0, 2, 0};  // 4 (in real files, meaning unknown) keeps the position
    LoaderRun run(loader_psm, f.build());
    ASSERT_TRUE(run.loaded());
    const Module& m = run.module();
    EXPECT_EQ(m.panning[0], 0xC1);
    EXPECT_EQ(m.panning[1], 0x3F);
    EXPECT_EQ(m.panning[2], PAN_SURROUND) << "flags 2: surround";
    EXPECT_EQ(m.panning[3], 0xC1);
}

TEST(PsmLoader, DamagedFiles) {
    PsmOldFile wide = old_song();
    wide.channels = 33;
    PsmOldFile none = old_song();
    none.pattern_count = 0;
    PsmOldFile version = old_song();
    version.pattern_version = 1;
    Bytes cut = old_song().build();
    cut.resize(150);
    Bytes samples_beyond = old_song().build();
    // Points the sample headers at offset 16777215, far past the end of this small file. The rest
    // stays valid, so the error is that of the sample headers.
    kestal_test::set32_le(samples_beyond, 94, 0x00FFFFFFu);
    PsmNewFile no_orders = new_song();
    // No stored pattern has this name. Unknown names are left out, so the song would have no
    // position left to play and is refused.
    no_orders.orders = {"P5"};
    PsmNewFile no_channels = new_song();
    no_channels.channels = 0;
    PsmNewFile no_samples = new_song();
    no_samples.samples.clear();
    PsmNewFile rows = new_song();
    rows.patterns[0].rows = 0;
    kestal_test::expect_refused(loader_psm, {
        {"33 channels", wide.build(), ERR_MODULE_FORMAT},
        {"no patterns", none.build(), ERR_MODULE_FORMAT},
        {"the 255-channel pattern layout", version.build(), ERR_MODULE_FORMAT},
        {"ends in the orders", cut, ERR_LOAD_HEADER},
        {"sample headers beyond the file", samples_beyond, ERR_LOAD_SAMPLEINFO},
        {"newer: no order names a pattern", no_orders.build(), ERR_LOAD_HEADER},
        {"newer: no channels", no_channels.build(), ERR_MODULE_FORMAT},
        {"newer: no samples", no_samples.build(), ERR_LOAD_SAMPLEINFO},
        {"newer: a pattern of no rows", rows.build(), ERR_LOAD_PATTERN},
    });
}

TEST(PsmLoader, Title) {
    PsmOldFile f = old_song();
    f.title = "Old Title";
    EXPECT_EQ(kestal_test::load_title(loader_psm, f.build()), "Old Title");
    PsmNewFile g = new_song();
    g.title = "New Title";
    EXPECT_EQ(kestal_test::load_title(loader_psm, g.build()), "New Title");
    // The one loader reads titles from both layouts; twenty bytes with the signature of neither
    // give "(none)".
    EXPECT_EQ(kestal_test::load_title(loader_psm, Bytes(20, 'a')), "(none)");
}

}  // namespace
