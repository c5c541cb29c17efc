// The STX loader on small composed files: recognition against the STM and S3M
// loaders, the two converter versions, the order list, header values, samples,
// cell conversion, damaged files and the title.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestal/error.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/track.h"
#include "support/loader_harness.h"
#include "support/stx_file_builder.h"

using namespace kestal;

namespace {

using kestal_test::LoaderRun;
using kestal_test::S3mEvent;
using kestal_test::S3mInstrument;
using kestal_test::StxFile;
using Bytes = std::vector<u8>;

// The tests copy this song and change single values, so its numbers return in their expectations.
// The event puts note 0x31 with instrument 1 on row 0 of channel 1; -1 marks a volume or command
// the cell leaves out.
StxFile one_note_song() {
    StxFile f;
    f.instruments[0].name = "lead";
    f.instruments[0].length = 16;
    f.instruments[0].data.assign(16, 0x10);
    // Speeds are scaled by 8363/8448 on loading: this one becomes 8363, and the 16896 of the
    // Samples test becomes 16726.
    f.instruments[0].c2_speed = 8448;
    f.patterns[0] = {S3mEvent{0, 1, 0x31, 1, -1, -1, 0}};
    return f;
}

TEST(StxLoader, RecognisedByItsOwnLoaderOnly) {
    const Bytes bytes = one_note_song().build();
    EXPECT_TRUE(LoaderRun(loader_stx, bytes).recognised());
    EXPECT_FALSE(LoaderRun(loader_stm, bytes).recognised());
    EXPECT_FALSE(LoaderRun(loader_s3m, bytes).recognised());

    StxFile other = one_note_song();
    other.tracker = "!Scream?";
    EXPECT_FALSE(LoaderRun(loader_stx, other.build()).recognised());
    Bytes no_scrm = bytes;
    // Offset 63 holds the last letter of the SCRM signature, so one changed byte there must be
    // enough to refuse the file.
    no_scrm[63] = 'N';
    EXPECT_FALSE(LoaderRun(loader_stx, no_scrm).recognised());
    // Sixty-two bytes end before the signature is complete.
    EXPECT_FALSE(LoaderRun(loader_stx, Bytes(62, 0)).recognised());
}

TEST(StxLoader, HeaderValues) {
    StxFile f = one_note_song();
    f.title = "Song Name";
    f.tracker = "BMOD2STM";
    LoaderRun run(loader_stx, f.build());
    ASSERT_TRUE(run.loaded());
    const Module& m = run.module();
    EXPECT_STREQ(m.title, "Song Name");
    EXPECT_EQ(m.rules, RULES_SCREAMTRACKER3);
    EXPECT_EQ(m.initial_speed, 6);
    EXPECT_EQ(m.initial_tempo, 125);
    EXPECT_EQ(m.num_channels, 4);
    EXPECT_EQ(m.num_tracks, 4);
    EXPECT_EQ(m.num_samples, 1);
    EXPECT_EQ(m.tempo_threshold, 32);
    EXPECT_NE(m.flags & MOD_SLIDE_TICK0, 0);
    // No cell here carries a panning command, so the flag stays clear; CellConversion shows
    // command 24 setting it.
    EXPECT_EQ(m.flags & MOD_OWN_PANNING, 0);
}

TEST(StxLoader, BothConverterVersionsReadTheSameRows) {
    for (bool length_words : {true, false}) {
        StxFile f = one_note_song();
        f.length_words = length_words;
        LoaderRun run(loader_stx, f.build());
        ASSERT_TRUE(run.loaded()) << length_words;
        EXPECT_STREQ(run.module().type_name, length_words ? "STMIK 0.2 (STM2STX 1.0)" : "STMIK 0.2 (STM2STX 1.1)");
        // A note byte holds the octave in its high nibble and the semitone in its low one: 0x31
        // gives 3 * 12 + 1 + 24 = 61. Instrument 1 becomes index 0.
        EXPECT_EQ(run.row(0, 1, 0), (Bytes{OP_INSTRUMENT, 0, OP_NOTE, 61})) << length_words;
        // Reading one layout as the other would shift the packed bytes and could leave stray
        // cells, so the other 63 rows must be empty.
        for (u16 row = 1; row < 64; ++row) EXPECT_TRUE(run.row(0, 1, row).empty()) << row;
    }
}

TEST(StxLoader, OrderList) {
    StxFile f = one_note_song();
    f.orders = {0, 254, 1, 255, 2};  // pattern numbers are not checked against the patterns
    LoaderRun run(loader_stx, f.build());
    ASSERT_TRUE(run.loaded());
    // 254 is skipped and 255 ends the list, which leaves patterns 0 and 1.
    EXPECT_EQ(std::vector<u16>(run.module().positions, run.module().positions + run.module().num_positions),
              (std::vector<u16>{0, 1}));
    // With 1 as the third argument, reading goes on past 255. Both marks are still dropped, and
    // the 2 behind the end mark is kept.
    LoaderRun hidden(loader_stx, f.build(), 1);
    ASSERT_TRUE(hidden.loaded());
    EXPECT_EQ(std::vector<u16>(hidden.module().positions, hidden.module().positions + hidden.module().num_positions),
              (std::vector<u16>{0, 1, 2}));
}

TEST(StxLoader, Samples) {
    StxFile f = one_note_song();
    S3mInstrument wide;
    wide.name = "wide";
    wide.length = 8;
    wide.loop_start = 2;
    wide.loop_end = 6;
    // 0x05 combines the loop and 16-bit bits. Length and loop points count frames, so 8 frames
    // need the 16 data bytes set below.
    wide.flags = 0x05;
    wide.volume = 33;
    wide.c2_speed = 16896;
    wide.scrs = false;  // the signature is not needed
    wide.data.assign(16, 0);
    f.instruments.push_back(wide);
    LoaderRun run(loader_stx, f.build());
    ASSERT_TRUE(run.loaded());
    const Sample* s = run.module().samples;
    EXPECT_STREQ(s[0].name, "lead");
    EXPECT_EQ(s[0].speed, 8363u);
    EXPECT_EQ(s[0].flags, SMP_SIGNED);
    EXPECT_EQ(s[0].length, 16u);
    EXPECT_GT(s[0].seek_pos, 0u);
    // The file points to sample data in units of 16 bytes, hence the multiple of 16. The first
    // sample fills exactly one unit, so the second starts 16 bytes later.
    EXPECT_EQ(s[0].seek_pos % 16, 0u);
    EXPECT_EQ(s[1].seek_pos, s[0].seek_pos + 16);
    EXPECT_EQ(s[1].speed, 16726u);
    EXPECT_EQ(s[1].flags, SMP_SIGNED | SMP_LOOP | SMP_16BIT);
    EXPECT_EQ(s[1].length, 8u);
    EXPECT_EQ(s[1].loop_start, 2u);
    EXPECT_EQ(s[1].loop_end, 6u);
    EXPECT_EQ(s[1].volume, 33);
}

TEST(StxLoader, CellConversion) {
    struct Case {
        S3mEvent event;
        Bytes opcodes;
        bool own_panning;
    };
    // Volume 70 is clamped to 64. Command 1 takes its speed from the high nibble, 0x60 giving 6,
    // and command 3 reads its parameter as decimal digits, 0x12 giving 12. Command 11 becomes a
    // vibrato without a new value plus a volume slide, while 13 and 23 produce nothing.
    const Case cases[] = {
        {{0, 0, 0x31, 0, -1, -1, 0}, {OP_NOTE, 61}, false},
        {{0, 0, 0x00, 2, -1, -1, 0}, {OP_INSTRUMENT, 1}, false},  // note 0: none
        {{0, 0, 254, 0, 40, -1, 0}, {OP_PT_C, 0}, false},         // cut drops the volume
        {{0, 0, -1, 0, 70, -1, 0}, {OP_PT_C, 64}, false},
        {{0, 0, -1, 0, -1, 1, 0x60}, {OP_PT_F, 6}, false},
        {{0, 0, -1, 0, -1, 3, 0x12}, {OP_PT_D, 12}, false},
        {{0, 0, -1, 0, -1, 11, 0x02}, {OP_PT_4, 0, OP_S3M_D, 0x02}, false},
        {{0, 0, -1, 0, -1, 24, 0x80}, {OP_PT_8, 0x80}, true},
        {{0, 0, -1, 0, -1, 13, 0x80}, {}, false},
        {{0, 0, -1, 0, -1, 23, 0x80}, {}, false},
        {{0, 5, 0x31, 1, 20, 4, 0x80}, {}, false},  // channel 5 is read and dropped
    };
    for (const Case& c : cases) {
        StxFile f = one_note_song();
        // The second event is a probe: it decodes correctly only if the reader consumed exactly
        // the bytes of the first one, even when that cell was dropped.
        f.patterns[0] = {c.event, S3mEvent{1, 3, 0x40, 1, -1, -1, 0}};
        LoaderRun run(loader_stx, f.build());
        ASSERT_TRUE(run.loaded());
        SCOPED_TRACE(testing::PrintToString(c.opcodes));
        EXPECT_EQ(run.row(0, 0, 0), c.opcodes);
        EXPECT_EQ(run.row(0, 3, 1), (Bytes{OP_INSTRUMENT, 0, OP_NOTE, 72}));  // the next entry is found
        EXPECT_EQ((run.module().flags & MOD_OWN_PANNING) != 0, c.own_panning);
    }
}

TEST(StxLoader, DamagedFiles) {
    const Bytes good = one_note_song().build();
    StxFile no_orders = one_note_song();
    no_orders.orders.clear();
    StxFile no_patterns = one_note_song();
    no_patterns.patterns.clear();
    StxFile far_sample = one_note_song();
    Bytes far_bytes = far_sample.build();
    // Byte 34 is the low byte of the instrument table's position in 16-byte units. The entry
    // becomes 0xFFF0, which is offset 1048320.
    far_bytes[far_bytes[34] * 16] = 0xF0;  // the instrument pointer points past the end
    far_bytes[far_bytes[34] * 16 + 1] = 0xFF;
    const std::size_t pattern_table = static_cast<std::size_t>(good[32] | (good[33] << 8)) * 16;
    // The pattern table is found first, then its first entry, both as little-endian words times
    // 16. Keeping three bytes from there cuts inside the pattern.
    const std::size_t pattern_at = static_cast<std::size_t>(good[pattern_table] | (good[pattern_table + 1] << 8)) * 16;
    struct Case {
        const char* what;
        Bytes bytes;
        int error;
    };
    const Case cases[] = {
        {"ends in the header", Bytes(good.begin(), good.begin() + 50), ERR_LOAD_HEADER},
        {"no orders", no_orders.build(), ERR_MODULE_FORMAT},
        {"no patterns", no_patterns.build(), ERR_MODULE_FORMAT},
        {"instrument past the end", far_bytes, ERR_LOAD_SAMPLEINFO},
        {"ends in the pattern", Bytes(good.begin(), good.begin() + pattern_at + 3), ERR_LOAD_PATTERN},
    };
    for (const Case& c : cases) {
        LoaderRun run(loader_stx, c.bytes, 0, true);
        EXPECT_FALSE(run.loaded()) << c.what;
        EXPECT_EQ(run.error(), c.error) << c.what;
    }
}

TEST(StxLoader, Title) {
    StxFile f = one_note_song();
    f.title = "Title Text";
    EXPECT_EQ(kestal_test::load_title(loader_stx, f.build()), "Title Text");
    EXPECT_EQ(kestal_test::load_title(loader_stx, Bytes(10, 'a')), "(none)");
}

}  // namespace
