// The XM loader on small composed files.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestal/error.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/track.h"
#include "support/loader_harness.h"
#include "support/xm_file_builder.h"

using namespace kestal;

namespace {

using kestal_test::LoaderRun;
using kestal_test::XmFile;
using kestal_test::XmEnvelope;
using kestal_test::XmInstrument;
using kestal_test::XmNote;
using kestal_test::XmPattern;
using kestal_test::XmSample;

using Bytes = std::vector<u8>;

// Every test below starts from this song and changes one thing. Its only cell is note 49 with
// instrument 1 on row 0 of channel 0. The file counts notes and instruments from 1 and the loaded
// module from 0, so a test that reads the cell back expects note 48 and instrument 0. The 32
// sample bytes end the file, which lets tests append blocks behind them or cut them off by size.
XmFile basic_song() {
    XmFile f;
    XmPattern p;
    p.notes.push_back(XmNote{0, 0, 49, 1, 0, 0, 0});
    f.patterns.push_back(p);
    XmInstrument ins;
    XmSample s;
    s.data.assign(32, 1);
    ins.samples.push_back(s);
    f.instruments.push_back(ins);
    return f;
}

// The probe must depend on more than the signature text: byte 37, just behind the 17-byte
// signature and the 20-byte title, is enough to make it say no. The 20-byte buffer is too short to
// reach that byte at all, so the loader has to turn it down without relying on a full header.
TEST(XmLoader, Probe) {
    Bytes bytes = basic_song().build();
    EXPECT_TRUE(LoaderRun(loader_xm, bytes).recognised());
    bytes[37] = 0;
    EXPECT_FALSE(LoaderRun(loader_xm, bytes).recognised());
    Bytes tiny(20, 'E');
    EXPECT_FALSE(LoaderRun(loader_xm, tiny).recognised());
}

// The early writer whose files run pattern loops its own way: the tracker
// name the tracker itself writes, version 1.04, and a song message block
// that ends the file behind the sample data.
TEST(XmLoader, EarlyWriterFingerprint) {
    // Builds a four-letter id, a little-endian 32-bit length and the text. extra_length alters
    // only the declared length, not the bytes written: "loops" with 100 declares 105 bytes but
    // carries 5, and with -2 it declares 3. The sum is made in int so that a negative correction
    // works before the conversion to u32.
    auto block = [](const char* id, const std::string& text, int extra_length = 0) {
        Bytes b(id, id + 4);
        const u32 length = static_cast<u32>(static_cast<int>(text.size()) + extra_length);
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<u8>(length >> (8 * i)));
        b.insert(b.end(), text.begin(), text.end());
        return b;
    };
    // writer_loops is 1 only when the tracker name matches and a single "text" block ends exactly
    // at the end of the file. Each of the other rows breaks one of these conditions, so a check
    // dropped from the loader shows up under that row's description.
    const struct {
        const char* what;
        const char* tracker;
        std::vector<Bytes> tail;
        u8 writer_loops;
    } cases[] = {
        {"a message block ends the file", "FastTracker v2.00   ", {block("text", "loops")}, 1},
        {"an empty message", "FastTracker v2.00   ", {block("text", "")}, 1},
        {"nothing behind the samples", "FastTracker v2.00   ", {}, 0},
        {"a later extension block follows", "FastTracker v2.00   ", {block("text", "loops"), block("XTPM", "")}, 0},
        {"a later extension block alone", "FastTracker v2.00   ", {block("XTPM", "")}, 0},
        {"another tracker name", "MilkyTracker        ", {block("text", "loops")}, 0},
        {"the block's length runs past the end", "FastTracker v2.00   ", {block("text", "loops", 100)}, 0},
        {"the block's length falls short of the end", "FastTracker v2.00   ", {block("text", "loops", -2)}, 0},
    };
    for (const auto& c : cases) {
        XmFile f = basic_song();
        f.tracker = c.tracker;
        Bytes bytes = f.build();
        // The blocks go behind the finished file because the builder writes no trailing blocks
        // itself. With an empty tail the file ends at the sample data.
        for (const Bytes& b : c.tail) bytes.insert(bytes.end(), b.begin(), b.end());
        LoaderRun run(loader_xm, bytes);
        ASSERT_TRUE(run.loaded()) << c.what << ": " << run.error();
        EXPECT_EQ(run.module().writer_loops, c.writer_loops) << c.what;
    }
}

TEST(XmLoader, HeaderAndTypeText) {
    XmFile f = basic_song();
    f.title = "Song Title";
    f.tracker = "FastTracker 2.0     ";
    // The speed is a 16-bit field in the file, but only its low byte counts: 0x0103 loads as 3.
    // The padding spaces behind the tracker name are dropped before the format text is added to
    // it.
    f.speed = 0x0103;
    f.tempo = 140;
    f.orders = {0, 0};
    f.restart_position = 1;
    LoaderRun run(loader_xm, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    Module& m = run.module();
    EXPECT_STREQ(m.type_name, "FastTracker 2.0 (XM format 1.04)");
    EXPECT_EQ(m.rules, RULES_FASTTRACKER2);
    EXPECT_STREQ(m.title, "Song Title");
    EXPECT_EQ(m.initial_speed, 3);
    EXPECT_EQ(m.initial_tempo, 140);
    EXPECT_EQ(m.num_positions, 2);
    EXPECT_EQ(m.restart_position, 1);
    EXPECT_EQ(m.num_channels, 4);
    // MOD_LINEAR_FREQ depends on the flag word of the file, which the builder sets by default. The
    // second load below clears that word and expects only this bit to be checked as gone.
    EXPECT_EQ(m.flags, MOD_FT_PERIODS | MOD_INSTRUMENTS | MOD_STRICT_END | MOD_ZERO_RETRIG | MOD_OWN_PANNING |
                           MOD_LINEAR_FREQ);
    EXPECT_EQ(m.tempo_threshold, 32);

    f.tracker = std::string(20, ' ');
    // With two orders the valid restart positions are 0 and 1. A value equal to the length points
    // behind the last order, and the loader falls back to 0 instead of refusing the file.
    f.restart_position = 2;  // equal to the song length
    f.flags = 0;
    LoaderRun blank(loader_xm, f.build());
    ASSERT_TRUE(blank.loaded());
    EXPECT_STREQ(blank.module().type_name, "Unknown tracker (XM format 1.04)");
    EXPECT_EQ(blank.module().restart_position, 0);
    EXPECT_EQ(blank.module().flags & MOD_LINEAR_FREQ, 0);
}

TEST(XmLoader, RefusedHeaders) {
    // These are the nearest versions on either side of the accepted range 0x0102 to 0x0104; the
    // sample tests below load the versions inside it.
    const std::vector<std::pair<u16, int>> versions = {{0x0101, ERR_MODULE_FORMAT}, {0x0105, ERR_MODULE_FORMAT}};
    for (const auto& [version, code] : versions) {
        XmFile f = basic_song();
        f.version = version;
        LoaderRun run(loader_xm, f.build());
        EXPECT_FALSE(run.loaded());
        EXPECT_EQ(run.error(), code) << std::hex << version;
    }
    XmFile zero_tempo = basic_song();
    zero_tempo.tempo = 0;
    EXPECT_EQ(LoaderRun(loader_xm, zero_tempo.build()).error(), ERR_MODULE_FORMAT);

    XmFile too_wide = basic_song();
    // One more than the limit of 64 channels.
    too_wide.channels = 65;
    EXPECT_EQ(LoaderRun(loader_xm, too_wide.build()).error(), ERR_MODULE_FORMAT);

    Bytes truncated = basic_song().build();
    // The order table of a full header spans offsets 80 to 335. The fixed fields are therefore
    // complete and valid here, and the error must be the one for a short read, not the one for a
    // bad format.
    truncated.resize(200);  // ends inside the order table
    LoaderRun run(loader_xm, truncated);
    EXPECT_FALSE(run.loaded());
    EXPECT_EQ(run.error(), ERR_LOAD_HEADER);
}

TEST(XmLoader, ShortOrderTableEndsWhereTheHeaderSays) {
    XmFile f = basic_song();
    f.orders = {0, 0, 0};
    // The header size counts from its own field at offset 60: 20 bytes of fixed fields and 3 order
    // entries make 23, so the patterns start at offset 83 instead of 336. The note and the sample
    // count below come out right only if the loader moves on by this size rather than by a full
    // table of 256 orders.
    f.header_size = 23;
    LoaderRun run(loader_xm, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    EXPECT_EQ(run.module().num_positions, 3);
    EXPECT_EQ(run.row(0, 0, 0), (Bytes{OP_NOTE, 48, OP_INSTRUMENT, 0}));
    EXPECT_EQ(run.module().num_samples, 1);
}

TEST(XmLoader, VorbisStreamWithoutItsLengthIsRefused) {
    // Behind a 4-byte length the stream is a Vorbis sample; straight at the
    // start of the data there is no length to size it by.
    XmFile f = basic_song();
    // Sample bytes reach the file unchanged, so these letters are the first four bytes of the
    // sample data. The headers stay valid, and the refusal comes from looking at the data itself.
    std::vector<u8>& data = f.instruments[0].samples[0].data;
    data[0] = 'O';
    data[1] = 'g';
    data[2] = 'g';
    data[3] = 'S';
    LoaderRun run(loader_xm, f.build());
    EXPECT_FALSE(run.loaded());
    EXPECT_EQ(run.error(), ERR_MODULE_SAMPLE_FORMAT);
}

TEST(XmLoader, OrderBeyondThePatternsPlaysABlankPattern) {
    XmFile f = basic_song();
    // Order 1 names pattern 7, but the file has only pattern 0. The loader adds one blank pattern
    // of 64 rows behind the real ones and points the order at it, giving 2 patterns and, with 4
    // channels, 2 x 4 = 8 tracks.
    f.orders = {0, 7};
    LoaderRun run(loader_xm, f.build());
    ASSERT_TRUE(run.loaded());
    Module& m = run.module();
    EXPECT_EQ(m.num_patterns, 2);
    EXPECT_EQ(m.positions[1], 1);
    EXPECT_EQ(m.pattern_rows[1], 64);
    EXPECT_EQ(m.num_tracks, 8);
    for (u8 c = 0; c < 4; ++c) EXPECT_TRUE(run.row(1, c, 0).empty());
}

// One way of storing a pattern and what channel 0 must hold after loading. Only the listed rows
// are compared, and an empty list of opcodes means that the row must be blank.
struct PackingCase {
    const char* name;
    XmPattern pattern;
    std::vector<std::pair<u16, Bytes>> rows_of_channel0;  // row, expected opcodes
};

TEST(XmLoader, PatternPackings) {
    XmPattern packed;
    // Volume byte 0x30 is a set-volume command offset by 0x10, hence OP_PT_C with 0x20. Note 97 is
    // the key-off, which becomes OP_KEYFADE at tick 0 and not a note.
    packed.notes = {XmNote{0, 0, 49, 1, 0x30, 0, 0}, XmNote{2, 0, 97, 0, 0, 0, 0}};
    XmPattern unpacked = packed;
    unpacked.pack = false;
    XmPattern short_data = packed;
    // The raw bytes take the place of the notes copied from packed. Bit 7 marks a flagged entry
    // and bit 0 says that a note follows: 0x81, 49 is a note on channel 0, and each 0x80 is an
    // empty cell. Four cells fill row 0; the next entry gives row 1 note 13, loaded as 12. The
    // remaining cells have no data and must stay blank down to row 63.
    short_data.raw = {0x81, 49, 0x80, 0x80, 0x80, 0x81, 13};  // two rows' worth, then nothing
    XmPattern mixed;
    // A plain entry (note byte without the flag) followed by flagged ones.
    mixed.rows = 2;
    // The first byte, 49, has bit 7 clear, so it is itself the note and four more bytes follow:
    // instrument 1, volume 0x10 (set volume 0), effect 0x0F and parameter 6. Three empty cells
    // complete the row. In row 1, 0x83 announces a note and an instrument only. Instrument 2 is
    // converted to 1 although the song has just one instrument; the pattern conversion does not
    // check it.
    mixed.raw = {49, 1, 0x10, 0x0F, 0x06, 0x80, 0x80, 0x80, 0x83, 50, 2, 0x80, 0x80, 0x80};
    const std::vector<PackingCase> cases = {
        {"packed", packed,
         {{0, {OP_NOTE, 48, OP_INSTRUMENT, 0, OP_PT_C, 0x20}}, {1, {}}, {2, {OP_KEYFADE, 0}}}},
        {"unpacked", unpacked,
         {{0, {OP_NOTE, 48, OP_INSTRUMENT, 0, OP_PT_C, 0x20}}, {1, {}}, {2, {OP_KEYFADE, 0}}}},
        {"data ends early", short_data, {{0, {OP_NOTE, 48}}, {1, {OP_NOTE, 12}}, {2, {}}, {63, {}}}},
        {"plain and flagged", mixed, {{0, {OP_NOTE, 48, OP_INSTRUMENT, 0, OP_PT_C, 0, OP_PT_F, 6}}, {1, {OP_NOTE, 49, OP_INSTRUMENT, 1}}}},
    };
    for (const PackingCase& c : cases) {
        XmFile f = basic_song();
        f.patterns[0] = c.pattern;
        LoaderRun run(loader_xm, f.build());
        ASSERT_TRUE(run.loaded()) << c.name << " error " << run.error();
        EXPECT_EQ(run.module().pattern_rows[0], c.pattern.rows) << c.name;
        for (const auto& [row, expected] : c.rows_of_channel0) {
            EXPECT_EQ(run.row(0, 0, row), expected) << c.name << " row " << row;
        }
    }
}

TEST(XmLoader, PatternErrorsAndEmptyPatterns) {
    {
        XmFile f = basic_song();
        f.patterns[0].declared_size = 0x8000;  // reads as negative
        LoaderRun run(loader_xm, f.build());
        EXPECT_FALSE(run.loaded());
        EXPECT_EQ(run.error(), ERR_LOAD_PATTERN);
    }
    {
        XmFile f = basic_song();
        // 0x9F announces all five fields, so the entry takes 6 bytes in total. The declared size
        // ends it after 3, and reading on would take bytes that belong to whatever follows the
        // pattern.
        f.patterns[0].raw = {0x9F, 1, 2, 3, 4, 5};
        f.patterns[0].declared_size = 3;  // the entry is longer than the declared data
        LoaderRun run(loader_xm, f.build());
        EXPECT_FALSE(run.loaded());
        EXPECT_EQ(run.error(), ERR_LOAD_PATTERN);
    }
    {
        XmFile f = basic_song();
        Bytes bytes = f.build();
        // With the full order table the first pattern header starts at 60 + 276 = 336. Its four
        // length bytes are set to 4, which is less than the 9 bytes that the header's own fields
        // take.
        bytes[336] = 4;  // pattern header length below its minimum
        bytes[337] = bytes[338] = bytes[339] = 0;
        LoaderRun run(loader_xm, bytes);
        EXPECT_FALSE(run.loaded());
        EXPECT_EQ(run.error(), ERR_LOAD_PATTERN);
    }
    {
        XmFile f = basic_song();
        Bytes bytes = f.build();
        // The packing type follows the four length bytes of the pattern header. Only type 0 is
        // defined for the format.
        bytes[340] = 1;  // packing type
        EXPECT_EQ(LoaderRun(loader_xm, bytes).error(), ERR_LOAD_PATTERN);
    }
    {
        // Empty rows cost conversion work without costing file bytes: a
        // pattern may have at most 1024 rows. (Headers of 9 bytes claiming
        // 65535 rows in 1023 patterns of 64 channels kept the loader busy for
        // minutes.)
        XmFile f = basic_song();
        f.channels = 64;
        for (int p = 0; p < 8; ++p) {
            XmPattern huge;
            huge.rows = 0xFFFF;
            huge.raw = {0x80};  // one empty entry, then nothing
            f.patterns.push_back(huge);
        }
        LoaderRun run(loader_xm, f.build());
        EXPECT_FALSE(run.loaded());
        EXPECT_EQ(run.error(), ERR_LOAD_PATTERN);

        XmFile limit = basic_song();
        limit.patterns[0].rows = 1024;
        // A note in the very last row, on a channel other than 0, shows that the longest permitted
        // pattern is converted to its end and not merely accepted.
        limit.patterns[0].notes.push_back(XmNote{1023, 2, 61, 0, 0, 0, 0});
        LoaderRun longest(loader_xm, limit.build());
        ASSERT_TRUE(longest.loaded()) << longest.error();
        EXPECT_EQ(longest.module().pattern_rows[0], 1024);
        EXPECT_EQ(longest.row(0, 2, 1023), (Bytes{OP_NOTE, 60}));

        // The same song with one row more, so the two loads pin the limit from both sides.
        limit.patterns[0].rows = 1025;
        LoaderRun too_long(loader_xm, limit.build());
        EXPECT_FALSE(too_long.loaded());
        EXPECT_EQ(too_long.error(), ERR_LOAD_PATTERN);
    }
    {
        XmFile f = basic_song();
        f.patterns[0].rows = 0;
        // The cell on row 0 has to go as well, since a pattern without rows has no place for it.
        // Every channel still gets a track of its own, so code that walks a track finds a
        // terminator instead of a null pointer.
        f.patterns[0].notes.clear();
        LoaderRun run(loader_xm, f.build());
        ASSERT_TRUE(run.loaded());
        EXPECT_EQ(run.module().pattern_rows[0], 0);
        for (u16 c = 0; c < 4; ++c) {
            const u8* track = run.module().tracks[c];
            ASSERT_NE(track, nullptr);
            EXPECT_EQ(track[0], 0);  // only the terminator
        }
    }
}

TEST(XmLoader, VolumeColumnAndEffects) {
    // One cell without note or instrument, given by its three remaining bytes, and the full opcode
    // list expected for it. An empty list means that the cell must leave nothing in the track.
    struct Case {
        u8 volume, effect, parameter;
        Bytes expected;
    };
    // Volume bytes 0x10 to 0x50 set volumes 0 to 64, and 0x51 is outside that range. Above it the
    // high digit picks a command and the low digit is its amount: 0x65 becomes OP_XM_A with 0x05,
    // 0x75 the same opcode with 0x50. Slides by zero are dropped. Effect 0xD reads its parameter
    // as decimal digits, 0x12 giving 12, but keeps 0x1A as it is. Effect 16 doubles its parameter
    // and stops at 128, so 0x50 (80) does not become 160. If both columns hold a command, the
    // volume column's comes first.
    const std::vector<Case> cases = {
        {0x10, 0, 0, {OP_PT_C, 0x00}},
        {0x50, 0, 0, {OP_PT_C, 0x40}},
        {0x51, 0, 0, {}},
        {0x65, 0, 0, {OP_XM_A, 0x05}},
        {0x60, 0, 0, {}},
        {0x75, 0, 0, {OP_XM_A, 0x50}},
        {0x70, 0, 0, {}},
        {0x83, 0, 0, {OP_PT_E, 0xB3}},
        {0x93, 0, 0, {OP_PT_E, 0xA3}},
        {0xA4, 0, 0, {OP_XM_4, 0x40}},
        {0xB4, 0, 0, {OP_XM_4, 0x04}},
        {0xC8, 0, 0, {OP_PT_8, 0x80}},
        {0xD2, 0, 0, {OP_XM_P, 0x02}},
        {0xE2, 0, 0, {OP_XM_P, 0x20}},
        {0xE0, 0, 0, {}},
        {0xF3, 0, 0, {OP_PT_3, 0x30}},
        {0, 0x0, 0x37, {OP_PT_0, 0x37}},
        {0, 0x0, 0x00, {}},
        {0, 0x1, 0x02, {OP_PT_1, 0x02}},
        {0, 0x4, 0x44, {OP_XM_4, 0x44}},
        {0, 0x6, 0x01, {OP_XM_6, 0x01}},
        {0, 0xA, 0x10, {OP_XM_A, 0x10}},
        {0, 0xB, 0x02, {OP_PT_B, 0x02}},
        {0, 0xD, 0x1A, {OP_PT_D, 0x1A}},
        {0, 0xD, 0x12, {OP_PT_D, 12}},
        {0, 0xE, 0x12, {OP_XM_E1, 0x02}},
        {0, 0xE, 0x23, {OP_XM_E2, 0x03}},
        {0, 0xE, 0xA4, {OP_XM_EA, 0x04}},
        {0, 0xE, 0xB5, {OP_XM_EB, 0x05}},
        {0, 0xE, 0x62, {OP_PT_E, 0x62}},
        {0, 0xF, 0x7D, {OP_PT_F, 0x7D}},
        {0, 16, 0x20, {OP_XM_G, 0x40}},
        {0, 16, 0x50, {OP_XM_G, 128}},
        {0, 17, 0x0F, {OP_XM_H, 0x0F}},
        {0, 20, 0x03, {OP_KEYFADE, 0x03}},
        {0, 21, 0x10, {OP_XM_L, 0x10}},
        {0, 25, 0x0F, {OP_XM_P, 0x0F}},
        {0, 27, 0x23, {OP_S3M_Q, 0x23}},
        {0, 29, 0x21, {OP_S3M_I, 0x21}},
        {0, 33, 0x14, {OP_XM_X1, 0x04}},
        {0, 33, 0x25, {OP_XM_X2, 0x05}},
        {0, 33, 0x35, {}},
        {0, 18, 0x35, {}},
        {0x20, 0xC, 0x10, {OP_PT_C, 0x10, OP_PT_C, 0x10}},
    };
    for (const Case& c : cases) {
        XmFile f = basic_song();
        // This replaces the notes of basic_song, and row 5 of channel 1 is off the origin, so a
        // conversion that mixes up rows and channels fails too.
        f.patterns[0].notes = {XmNote{5, 1, 0, 0, c.volume, c.effect, c.parameter}};
        LoaderRun run(loader_xm, f.build());
        ASSERT_TRUE(run.loaded());
        EXPECT_EQ(run.row(0, 1, 5), c.expected)
            << "volume " << std::hex << int(c.volume) << " effect " << int(c.effect) << " parameter " << int(c.parameter);
    }
}

TEST(XmLoader, SamplesAndNoteMaps) {
    // Version 1.04 stores sample data behind each instrument, while the two older versions store
    // all of it at the end of the file. The same expectations must hold for both layouts, which is
    // why the seek positions are checked through the bytes they lead to.
    for (u16 version : {u16{0x0104}, u16{0x0103}, u16{0x0102}}) {
        XmFile f = basic_song();
        f.version = version;
        XmInstrument ins;
        XmSample wide;
        wide.name = "wide";
        wide.data.assign(1000, 0);
        wide.data[0] = 0x5A;
        // A 16-bit sample with a ping-pong loop. The file gives its length and loop in bytes and
        // the module in sample frames: 1000, 200 and 400 become length 500, loop start 100 and
        // loop end (200 + 400) / 2 = 300. The finetune of -16 is stored as speed -16 + 128 = 112.
        wide.type = 0x10 | 0x02;
        wide.loop_start = 200;
        wide.loop_length = 400;
        wide.finetune = -16;
        wide.panning = 40;
        wide.relative_note = -12;
        XmSample narrow;
        narrow.name = "narrow";
        narrow.data.assign(10, 0);
        // A first byte that differs from the wide sample's shows that each seek position leads to
        // its own data.
        narrow.data[0] = 0xA5;
        narrow.type = 0x01;
        narrow.relative_note = 5;
        ins.samples = {wide, narrow};
        for (int n = 0; n < 96; ++n) ins.sample_map[n] = n < 48 ? 0 : 1;
        ins.sample_map[95] = 7;  // beyond the instrument's samples
        ins.vib_type = 1;
        ins.vib_depth = 0x50;
        ins.vib_rate = 3;
        ins.vib_sweep = 9;
        ins.fadeout = 0x200;
        f.instruments.push_back(ins);

        Bytes bytes = f.build();
        LoaderRun run(loader_xm, bytes);
        ASSERT_TRUE(run.loaded()) << std::hex << version << " error " << run.error();
        Module& m = run.module();
        // Samples are numbered through the whole module: basic_song's own is 0, so wide is 1 and
        // narrow is 2. The note map of the second instrument, counted from 0 in the file, is
        // shifted by that 1.
        ASSERT_EQ(m.num_samples, 3);
        ASSERT_EQ(m.num_instruments, 2);
        const Sample& s = m.samples[1];
        EXPECT_STREQ(s.name, "wide");
        EXPECT_EQ(s.length, 500u);
        EXPECT_EQ(s.loop_start, 100u);
        EXPECT_EQ(s.loop_end, 300u);
        EXPECT_EQ(s.speed, 112u);
        EXPECT_EQ(s.panning, 40);
        // A ping-pong turn at the end reflects about the end itself.
        EXPECT_EQ(s.flags, SMP_OWN_PAN | SMP_DELTA | SMP_SIGNED | SMP_LOOP | SMP_BIDI | SMP_16BIT);
        EXPECT_EQ(s.bidi_reflect_end, 1);
        EXPECT_EQ(s.vib_type, 1);
        EXPECT_EQ(s.vib_depth, 0x40);  // depth x 4, kept to eight bits
        EXPECT_EQ(s.vib_rate, 3);
        EXPECT_EQ(s.vib_sweep, 9);
        ASSERT_LT(s.seek_pos, bytes.size());
        EXPECT_EQ(bytes[s.seek_pos], 0x5A) << std::hex << version;
        const Sample& t = m.samples[2];
        EXPECT_EQ(t.length, 10u);
        EXPECT_EQ(t.flags & (SMP_LOOP | SMP_BIDI | SMP_16BIT), SMP_LOOP);
        EXPECT_EQ(t.bidi_reflect_end, 0);
        ASSERT_LT(t.seek_pos, bytes.size());
        EXPECT_EQ(bytes[t.seek_pos], 0xA5) << std::hex << version;

        const Instrument& in = m.instruments[1];
        EXPECT_EQ(in.fadeout, 0x200);
        EXPECT_EQ(in.sample_number[0], 1);
        EXPECT_EQ(in.sample_note[0], 0);    // relative note -12 clamps at 0
        // The relative note is already included in the map: 20 - 12 = 8 for wide, and below 60 + 5
        // = 65 for narrow.
        EXPECT_EQ(in.sample_note[20], 8);
        EXPECT_EQ(in.sample_number[60], 2);
        EXPECT_EQ(in.sample_note[60], 65);
        EXPECT_EQ(in.sample_note[95], 255);  // names no sample of the module
        // The file maps 96 notes; entries behind them are filled with the marker for no sample.
        EXPECT_EQ(in.sample_number[100], 0xFFFF);
    }
}

TEST(XmLoader, DamagedSampleLengthsPlaceTheDataBeyondTheFile) {
    // Two declared lengths that add up to exactly 2^32 bytes: summed in 32
    // bits they would claim no data at all and point the samples behind them
    // back into the headers.
    for (u16 version : {u16{0x0104}, u16{0x0103}}) {
        XmFile f = basic_song();
        f.version = version;
        XmInstrument& first = f.instruments[0];
        first.samples.assign(2, XmSample{});
        // The positions are running sums of the declared lengths. The first sample starts where
        // the data starts, inside the file; the second starts 0xFFFFFFF0 bytes later, beyond its
        // end. A 32-bit sum would wrap to 0 after both.
        first.samples[0].length_override = 0xFFFFFFF0;
        first.samples[1].length_override = 0x10;
        XmInstrument second;
        second.name = "second";
        second.samples.push_back(XmSample{});
        second.samples[0].data.assign(8, 1);
        f.instruments.push_back(second);
        const Bytes bytes = f.build();
        LoaderRun run(loader_xm, bytes);
        ASSERT_TRUE(run.loaded()) << std::hex << version << " error " << run.error();
        Module& m = run.module();
        ASSERT_EQ(m.num_instruments, 2);
        if (version == 0x0104) {
            // The second instrument would lie behind 4 GiB of sample data:
            // it is not in the file, so nothing is read for it.
            EXPECT_EQ(m.num_samples, 2);
            EXPECT_EQ(m.instruments[1].name, nullptr);
        } else {
            // In the older layout every instrument header comes before the sample data, so the
            // damaged lengths do not hide the second instrument. Its name and sample are read, and
            // only the position of its data lies beyond the file.
            ASSERT_EQ(m.num_samples, 3);
            EXPECT_STREQ(m.instruments[1].name, "second");
            EXPECT_GE(m.samples[2].seek_pos, bytes.size());
        }
        EXPECT_LT(m.samples[0].seek_pos, bytes.size()) << std::hex << version;
        EXPECT_GE(m.samples[1].seek_pos, bytes.size()) << std::hex << version;
    }
}

TEST(XmLoader, InstrumentWithoutSamples) {
    XmFile f = basic_song();
    XmInstrument empty;
    empty.name = "silent";
    // Inserted in front, so the original instrument moves to index 1. The empty one uses up no
    // sample number, and the original's notes must still lead to sample 0.
    f.instruments.insert(f.instruments.begin(), empty);
    LoaderRun run(loader_xm, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    Module& m = run.module();
    EXPECT_STREQ(m.instruments[0].name, "silent");
    for (int n = 0; n < 96; ++n) EXPECT_EQ(m.instruments[0].sample_note[n], 255) << n;
    EXPECT_EQ(m.num_samples, 1);
    EXPECT_EQ(m.instruments[1].sample_number[10], 0);
}

TEST(XmLoader, EnvelopesAndTheirRepair) {
    XmFile f = basic_song();
    XmInstrument& ins = f.instruments[0];
    // Positions 4 and 14 follow 250 and so run backwards, as if only their low bytes had been
    // kept. The loader adds 256 to restore the order: 4 becomes 260 and 14 becomes 270. In the
    // panning envelope 44 becomes 300 in the same way. Volume levels are multiplied by 4, taking
    // 64 to 256.
    ins.volume_envelope.points = {{0, 64}, {250, 32}, {4, 16}, {14, 0}};
    ins.volume_envelope.type = 0x07;
    // The format has a single sustain point, while the module keeps a start and an end; both must
    // be set to it.
    ins.volume_envelope.sustain = 1;
    ins.volume_envelope.loop_start = 1;
    ins.volume_envelope.loop_end = 2;
    ins.panning_envelope.points = {{0, 32}, {200, 0}, {44, 64}};
    ins.panning_envelope.type = 0x01;
    LoaderRun run(loader_xm, f.build());
    ASSERT_TRUE(run.loaded());
    const Envelope& vol = run.module().instruments[0].vol_env;
    EXPECT_EQ(vol.flags, ENV_ON | ENV_SUSTAIN | ENV_LOOP);
    EXPECT_EQ(vol.num_points, 4);
    EXPECT_EQ(vol.sustain_start, 1);
    EXPECT_EQ(vol.sustain_end, 1);
    EXPECT_EQ(vol.loop_start, 1);
    EXPECT_EQ(vol.loop_end, 2);
    const std::vector<s16> vol_pos = {0, 250, 260, 270};
    const std::vector<s16> vol_val = {256, 128, 64, 0};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(vol.points[i].pos, vol_pos[static_cast<std::size_t>(i)]) << i;
        EXPECT_EQ(vol.points[i].value, vol_val[static_cast<std::size_t>(i)]) << i;
    }
    const Envelope& pan = run.module().instruments[0].pan_env;
    EXPECT_EQ(pan.points[2].pos, 300);

    // An envelope switched on with a single point is switched off.
    ins.volume_envelope.points = {{0, 64}};
    LoaderRun single(loader_xm, f.build());
    ASSERT_TRUE(single.loaded());
    EXPECT_EQ(single.module().instruments[0].vol_env.flags & ENV_ON, 0);
}

// An envelope holds at most 12 points, whatever count the file gives.
TEST(XmLoader, EnvelopePointCountIsHeldToTwelve) {
    XmFile f = basic_song();
    XmEnvelope& env = f.instruments[0].volume_envelope;
    // Points at 0, 10, 20 and so on up to 190. The first twelve are kept, so the last one, index
    // 11, lies at 110.
    for (u16 i = 0; i < 20; ++i) env.points.push_back({static_cast<u16>(i * 10), 32});
    env.type = 0x01;
    LoaderRun run(loader_xm, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    const Envelope& vol = run.module().instruments[0].vol_env;
    EXPECT_EQ(vol.num_points, 12);
    EXPECT_EQ(vol.points[11].pos, 110);
}

// Fills a stretch of the stack with letters, so that a buffer a later call
// leaves unfilled shows them instead of zeros.
[[gnu::noinline]] void dirty_stack() {
    volatile char block[16384];
    for (std::size_t i = 0; i < sizeof block; ++i) block[i] = 'Q';
}

// An instrument whose header ends the file after its size field has no
// name: the unread name is empty, not what the stack held before.
TEST(XmLoader, InstrumentHeaderThatEndsTheFileHasAnEmptyName) {
    XmFile f = basic_song();
    XmInstrument last;
    last.name = "gone";
    last.header_size_override = 4;
    f.instruments.push_back(last);
    Bytes bytes = f.build();
    // An instrument without samples takes 29 bytes: 4 for the size, 22 for the name, 1 for the
    // type and 2 for the sample count. Removing 25 leaves exactly the size field.
    bytes.resize(bytes.size() - 25);  // the file ends behind the size field
    // This has to come directly before the load, or other calls could overwrite the letters first.
    dirty_stack();
    LoaderRun run(loader_xm, bytes);
    ASSERT_TRUE(run.loaded()) << run.error();
    ASSERT_EQ(run.module().num_instruments, 2);
    // A name that is present but empty tells this instrument, whose header was begun, from one
    // that was never reached, which has a null name.
    ASSERT_NE(run.module().instruments[1].name, nullptr);
    EXPECT_STREQ(run.module().instruments[1].name, "");
}

TEST(XmLoader, SampleHeaderErrors) {
    {  // the file ends inside the sample headers
        XmFile f = basic_song();
        Bytes bytes = f.build();
        // Takes off the 32 bytes of sample data and 20 bytes of the 40-byte sample header before
        // it, leaving half a header.
        bytes.resize(bytes.size() - 32 - 20);
        LoaderRun run(loader_xm, bytes);
        EXPECT_FALSE(run.loaded());
        EXPECT_EQ(run.error(), ERR_LOAD_SAMPLEINFO);
    }
    {  // no sample anywhere
        XmFile f = basic_song();
        // The instrument itself is valid, and beside another one with samples it would load; a
        // module without a single sample is refused.
        f.instruments[0].samples.clear();
        LoaderRun run(loader_xm, f.build());
        EXPECT_FALSE(run.loaded());
        EXPECT_EQ(run.error(), ERR_LOAD_SAMPLEINFO);
    }
    {  // an instrument whose header claims more than the file holds ends the instrument list
        XmFile f = basic_song();
        XmInstrument broken;
        broken.header_size_override = 0x7FFFFFF0;
        f.instruments.push_back(broken);
        LoaderRun run(loader_xm, f.build());
        ASSERT_TRUE(run.loaded());
        // The count still comes from the file header, so the broken instrument keeps its slot,
        // without a name, and patterns may go on naming it.
        EXPECT_EQ(run.module().num_instruments, 2);
        EXPECT_EQ(run.module().num_samples, 1);
        EXPECT_EQ(run.module().instruments[1].name, nullptr);
    }
}

}  // namespace
