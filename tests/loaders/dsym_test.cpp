// The Digital Symphony loader on small composed files: the sequence of
// per-voice patterns, note words and effects, samples of every stored and
// packed kind, the unpackers on their own, damaged files and the title.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/pitch.h"
#include "kestal/track.h"
#include "loaders/dsym_packing.h"
#include "module/load.h"
#include "support/dsym_file_builder.h"
#include "support/loader_harness.h"

using namespace kestal;

namespace {

using kestal_test::dsym_lzw_literals;
using kestal_test::dsym_note;
using kestal_test::DsymFile;
using kestal_test::DsymSampleDesc;
using kestal_test::LoaderRun;
using Bytes = std::vector<u8>;

// The difference-coded stream of 32 frames at 0xFF, then 32 at 0x00.
const Bytes kSquareStream = {0x01, 0xFF, 0x01, 0x81, 0x20, 0x44, 0xFA, 0xFF, 0xFF,
                             0x67, 0xFF, 0xFF, 0xFF, 0x3F, 0x00, 0x00, 0x00};

// Builds the valid song that the tests below alter one aspect at a time. It has two voices, two
// positions and two stored patterns. The sequence entry 0x1000 names no stored pattern and so
// stands for an empty one. Notes are placed on rows 0 and 3, which leaves other rows free for a
// test's own words.
DsymFile small_song() {
    DsymFile f;
    f.voices = 2;
    f.sequence = {{0, 1}, {0x1000, 0}};
    f.patterns.assign(2, {});
    f.patterns[0][0] = dsym_note(1, 1);
    f.patterns[1][3] = dsym_note(36, 0, 0x0C, 0x30);
    DsymSampleDesc s;
    s.name = "raw";
    s.frames = 8;
    s.data = Bytes(8, 0x10);
    f.samples = {s};
    return f;
}

// Runs an unpacker over bytes in memory.
struct Unpack {
    // Members are initialised in declaration order, and this constructor depends on it: the reader
    // is opened on the struct's own copy of the bytes, and the Load takes the module and the
    // reader. Moving data or reader below ld would hand over something not yet set up.
    explicit Unpack(const Bytes& bytes) : data(bytes), reader(rd_new_memory_reader(data.data(), data.size())), ld(m, reader, 0) {}
    ~Unpack() { rd_free_reader(reader); }
    Bytes data;
    Module m{};
    Reader* reader;
    Load ld;
};

// Each position becomes a pattern, and its voices refer to tracks by number, so a stored pattern
// used twice is converted once and shared.
TEST(DsymLoader, SequenceBecomesPatternsOfSharedTracks) {
    DsymFile f = small_song();
    f.title = "Symphony";
    LoaderRun run(loader_dsym, f.build());
    ASSERT_TRUE(run.recognised());
    ASSERT_TRUE(run.loaded());
    const Module& m = run.module();
    EXPECT_STREQ(m.title, "Symphony");
    EXPECT_STREQ(m.type_name, "Digital Symphony");
    EXPECT_EQ(m.num_channels, 2);
    EXPECT_EQ(m.num_positions, 2);
    EXPECT_EQ(m.num_patterns, 2);
    EXPECT_EQ(m.num_tracks, 3);  // the two stored and an empty one
    // The table runs pattern by pattern with one entry per voice: tracks 0 and 1 for the first,
    // then 2 and 0 for the second. Track 2 is the empty one that 0x1000 turned into, and track 0
    // appears in both patterns.
    EXPECT_EQ(std::vector<u16>(m.pattern_tracks, m.pattern_tracks + 4), (std::vector<u16>{0, 1, 2, 0}));
    EXPECT_EQ(run.row(0, 0, 0), (Bytes{OP_INSTRUMENT, 0, OP_NOTE, 36}));
    // Stored notes are raised by 35, so the highest, 36, becomes 71 and the lowest, 1, becomes 36.
    EXPECT_EQ(run.row(0, 1, 3), (Bytes{OP_NOTE, 71, OP_PT_C, 0x30}));
    EXPECT_TRUE(run.row(1, 0, 0).empty());

    // The same song with its sequence and patterns packed.
    f.pack_sequence = true;
    f.pack_patterns = true;
    LoaderRun packed(loader_dsym, f.build());
    ASSERT_TRUE(packed.loaded());
    EXPECT_EQ(std::vector<u16>(packed.module().pattern_tracks, packed.module().pattern_tracks + 4),
              (std::vector<u16>{0, 1, 2, 0}));
    EXPECT_EQ(packed.row(0, 1, 3), (Bytes{OP_NOTE, 71, OP_PT_C, 0x30}));
    // Samples lie at the end of the file, so a correct length here shows that reading went on at
    // the right place after the packed parts.
    EXPECT_EQ(packed.module().samples[0].length, 8u);
}

TEST(DsymLoader, NoteWords) {
    struct Case {
        u32 word;
        Bytes opcodes;
    };
    // Parameters are rescaled or held to what the opcode can take. Volume 0x050 is 80 and is held
    // to 64, and speed 0x100 is held to 31. Tempo 0x7D0 is 2000, and an eighth of it is 250.
    // Offset 0x010 is 16 steps of 128 frames, 2048 in all, which is 8 steps of 256.
    const Case cases[] = {
        {dsym_note(13, 2), {OP_INSTRUMENT, 1, OP_NOTE, 48}},
        {dsym_note(37), {}},                     // beyond the note range
        {dsym_note(0, 100), {}},                 // a sample beyond the 63 is none
        {dsym_note(0, 0, 0x00, 0x037), {OP_PT_0, 0x37}},
        {dsym_note(0, 0, 0x20, 0x300), {OP_PT_A, 0x03}},
        {dsym_note(0, 0, 0x0C, 0x050), {OP_PT_C, 64}},
        {dsym_note(0, 0, 0x0F, 0x100), {OP_PT_F, 31}},
        {dsym_note(0, 0, 0x2F, 0x7D0), {OP_PT_F, 250}},  // twice the default rate
        {dsym_note(0, 0, 0x09, 0x010), {OP_PT_9, 0x08}},  // 128-frame steps
        {dsym_note(0, 0, 0x30, 0x007), {OP_PT_8, 255}},
        {dsym_note(0, 0, 0x1A, 0x200), {OP_PT_E, 0xB2}},
        {dsym_note(0, 0, 0x2B, 0x010), {}},  // line jump: not played
    };
    for (const Case& c : cases) {
        DsymFile f = small_song();
        // Stored pattern 1 is voice 1 of the first position, which is why the result is read from
        // pattern 0, channel 1. Row 5 is empty in the base song, so only the word under test can
        // write opcodes there.
        f.patterns[1][5] = c.word;
        LoaderRun run(loader_dsym, f.build());
        ASSERT_TRUE(run.loaded());
        EXPECT_EQ(run.row(0, 1, 5), c.opcodes) << std::hex << c.word;
    }
}

TEST(DsymLoader, SamplesOfEveryPacking) {
    DsymFile f = small_song();
    DsymSampleDesc blank;
    blank.blank = true;
    DsymSampleDesc wide;  // 16-bit linear, in place in the file
    wide.packing = 3;
    wide.frames = 4;
    wide.data = Bytes(8, 1);
    wide.loop_start = 2;
    // The loop would end at 102, far past the 4 frames. It is kept but held to the sample's end,
    // so the flag stays set and loop_end is 4.
    wide.loop_length = 100;
    wide.finetune = -2;
    DsymSampleDesc lzw;  // differences 1, 1, 1, ...: a ramp
    lzw.packing = 1;
    lzw.frames = 6;
    lzw.data = dsym_lzw_literals(Bytes(6, 1));
    DsymSampleDesc square;
    square.packing = 4;
    square.frames = 64;
    square.data = kSquareStream;
    DsymSampleDesc logs;
    logs.packing = 0;
    logs.frames = 2;
    logs.data = {0xFE, 0xFF};
    // The braces copy the raw sample before the assignment replaces the vector, so naming
    // f.samples[0] on both sides works.
    f.samples = {f.samples[0], blank, wide, lzw, square, logs};
    LoaderRun run(loader_dsym, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    const Sample* s = run.module().samples;
    EXPECT_EQ(s[0].flags, SMP_SIGNED);
    EXPECT_NE(s[0].seek_pos, 0u);
    EXPECT_EQ(s[1].length, 0u);
    EXPECT_EQ(s[2].flags, SMP_SIGNED | SMP_16BIT | SMP_LOOP);
    EXPECT_EQ(s[2].seek_pos, s[0].seek_pos + 8 + 9);  // raw data carries no padding
    EXPECT_EQ(s[2].loop_end, 4u);
    EXPECT_EQ(s[0].speed, 8287u) << "finetune 0: 8363 Hz on the PAL clock";
    EXPECT_EQ(s[2].speed, 8157u) << "finetune -2: 8232 Hz on the PAL clock";
    EXPECT_EQ(s[3].length, 6u);
    EXPECT_EQ(s[3].flags, SMP_SIGNED);
    EXPECT_EQ(s[4].length, 64u);
    // Logarithmic bytes are expanded to 16 bits each, and the length still counts frames: two
    // bytes in, two frames out.
    EXPECT_EQ(s[5].flags, SMP_SIGNED | SMP_16BIT);
    EXPECT_EQ(s[5].length, 2u);
}

TEST(DsymLoader, Unpackers) {
    {
        Unpack u(dsym_lzw_literals({5, 6, 7}));
        Bytes out;
        // Five bytes are asked for but the stream holds three, so the rest is filled with zeros
        // and the call still succeeds.
        EXPECT_TRUE(dsym_lzw_unpack(u.ld, 5, out));
        EXPECT_EQ(out, (Bytes{5, 6, 7, 0, 0}));
        // The 36 bits reach into the fifth byte, and rounding up to four-byte words leaves the
        // reader at 8.
        EXPECT_EQ(u.ld.position(), 8);  // 36 bits, to the next word
    }
    {
        // Code 258 before it is defined by two codes: invalid.
        Unpack u({0x02, 0x04, 0x00, 0x00});
        Bytes out;
        EXPECT_FALSE(dsym_lzw_unpack(u.ld, 4, out));
    }
    {
        Bytes stream = kSquareStream;
        // The extra byte stands for whatever follows in a file. The unpacker must stop before it:
        // one run length byte and four words of four bytes make 17.
        stream.push_back(0x55);
        Unpack u(stream);
        Bytes out;
        dsym_sigma_unpack(u.ld, 64, out);
        ASSERT_EQ(out.size(), 64u);
        for (int i = 0; i < 64; ++i) EXPECT_EQ(out[i], i < 32 ? 0xFF : 0x00) << i;
        EXPECT_EQ(u.ld.position(), 17);  // the words after the run length byte
    }
    {
        // A stream cut short repeats its last frame.
        Unpack u(Bytes(kSquareStream.begin(), kSquareStream.begin() + 4));
        Bytes out;
        dsym_sigma_unpack(u.ld, 64, out);
        ASSERT_EQ(out.size(), 64u);
        // The complete stream ends in 0x00, so 0xFF here can only come from repeating the last
        // frame decoded before the cut.
        EXPECT_EQ(out[63], 0xFF);
    }
    // The lowest bit holds the sign: 0xFE and 0xFF give the low-byte-first words 0x7B80 and
    // 0x8480, which are 31616 and -31616. Code 0x01 has no magnitude and gives 0.
    EXPECT_EQ(dsym_log_to_linear16({0xFE, 0xFF, 0x01}), (Bytes{0x80, 0x7B, 0x80, 0x84, 0x00, 0x00}));
}

TEST(DsymLoader, DamagedFiles) {
    DsymFile no_positions = small_song();
    no_positions.sequence.clear();
    DsymFile bad_packing = small_song();
    bad_packing.samples[0].packing = 7;
    Bytes bad_lzw_song = small_song().build();
    DsymFile bad_lzw = small_song();
    bad_lzw.samples[0].packing = 1;
    // These are the bytes that dsym_lzw_unpack rejects in the test above; here the loader has to
    // turn that failure into its own error code.
    bad_lzw.samples[0].data = {0x02, 0x04, 0x00, 0x00};
    Bytes cut = small_song().build();
    cut.resize(cut.size() - 20);
    Bytes nine = small_song().build();
    nine[9] = 9;  // voices
    kestal_test::expect_refused(loader_dsym, {
        {"no positions", no_positions.build(), ERR_MODULE_FORMAT},
        {"an unknown sample packing", bad_packing.build(), ERR_LOAD_SAMPLEINFO},
        {"invalid LZW codes", bad_lzw.build(), ERR_BAD_COMPRESSED_SAMPLE},
        {"ends in the sample description", cut, ERR_LOAD_SAMPLEINFO},
    });
    // Too many voices already fail recognition, so this case has no load error to compare and
    // stays outside the table.
    EXPECT_FALSE(LoaderRun(loader_dsym, nine).recognised());
}

TEST(DsymLoader, Title) {
    DsymFile f = small_song();
    f.title = "Title Text";
    EXPECT_EQ(kestal_test::load_title(loader_dsym, f.build()), "Title Text");
    // Ten bytes that aren't a song give the placeholder title instead of an error.
    EXPECT_EQ(kestal_test::load_title(loader_dsym, Bytes(10, 'a')), "(none)");
}

}  // namespace
