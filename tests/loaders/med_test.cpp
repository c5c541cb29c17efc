// The OctaMED loader on small composed files.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kestal/error.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/pitch.h"
#include "kestal/track.h"
#include "support/file_bytes.h"
#include "support/loader_harness.h"
#include "support/med_file_builder.h"

using namespace kestal;

namespace {

using kestal_test::LoaderRun;
using kestal_test::MedBlock;
using kestal_test::MedCell;
using kestal_test::MedFile;
using kestal_test::med_sound;
using kestal_test::MedSound;

// Recognition looks at the signature: its last character, in byte 3, tells the block formats
// apart, and a '2' there is refused although the rest of the file is unchanged.
TEST(MedFile, RecognisesBothBlockFormats) {
    MedFile f;
    EXPECT_TRUE(LoaderRun(loader_med, f.build()).recognised());
    f.mmd1 = true;
    EXPECT_TRUE(LoaderRun(loader_med, f.build()).recognised());
    std::vector<u8> bytes = f.build();
    bytes[3] = '2';
    EXPECT_FALSE(LoaderRun(loader_med, bytes).recognised());
}

// The primary tempo is read in several ways. From 11 up it is divided by 0.264; from 1 to 10 it
// counts timer pulses, 733.8 / tempo, unless flag 0x40 selects the 8-channel table; 0 gives 128.
// With bit 0x20 in flags2 it is in beats per minute, and the low bits hold the lines per beat less
// one: 125 with 0x27 gives 125 * 8 / 4 = 250.
TEST(MedFile, TempoConversion) {
    struct Case {
        u16 tempo;
        u8 flags;
        u8 flags2;
        u8 secondary;
        u8 speed;
        u16 bpm;
    };
    const Case cases[] = {
        {33, 0x00, 0x00, 6, 6, 125},  // 33 / 0.264
        {20, 0x00, 0x00, 6, 6, 76},   // 75.76, rounded
        {240, 0x00, 0x00, 6, 6, 909},
        {6, 0x00, 0x00, 6, 6, 122},   // timer pulses: 733.8 / 6
        {1, 0x00, 0x00, 6, 6, 734},
        {10, 0x00, 0x00, 6, 6, 73},
        {3, 0x40, 0x00, 6, 6, 152},   // 8-channel mode: a table of its own
        {10, 0x40, 0x00, 6, 6, 99},
        {11, 0x40, 0x00, 6, 6, 42},   // above 10 as in 4-channel mode
        {0, 0x00, 0x00, 3, 3, 128},
        {125, 0x00, 0x27, 6, 6, 250},  // 8 lines per beat: twice the beats, the song's speed kept
        {120, 0x00, 0x23, 6, 6, 120},  // 4 lines per beat
        {100, 0x00, 0x25, 0, 0, 150},  // 6 lines per beat
        {60, 0x00, 0x20, 3, 3, 15},    // 1 line per beat: below the player's floor, kept as written
    };
    for (const Case& c : cases) {
        MedFile f;
        f.tempo = c.tempo;
        f.flags = c.flags;
        f.flags2 = c.flags2;
        f.secondary_tempo = c.secondary;
        LoaderRun run(loader_med, f.build());
        ASSERT_TRUE(run.loaded()) << c.tempo << " error " << run.error();
        // The secondary tempo is the speed and is kept as stored, 0 included.
        EXPECT_EQ(run.module().initial_speed, c.speed) << c.tempo;
        EXPECT_EQ(run.module().initial_tempo, c.bpm) << c.tempo << " flags " << int(c.flags) << " " << int(c.flags2);
        // Results such as 909 don't fit in a byte, so the module has to be marked for the wide
        // tempo range.
        EXPECT_NE(run.module().flags & MOD_WIDE_TEMPO, 0) << c.tempo;
    }
}

TEST(MedFile, TextsAndPositions) {
    MedFile f;
    f.mmd1 = true;
    f.song_name = "Memories";
    f.annotation = "line one\rline two";
    f.positions = {0, 0, 0};
    LoaderRun run(loader_med, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    Module& m = run.module();
    EXPECT_STREQ(m.type_name, "OctaMED (MMD1)");
    EXPECT_EQ(m.rules, RULES_OCTAMED);
    EXPECT_STREQ(m.title, "Memories");
    ASSERT_NE(m.comment, nullptr);
    EXPECT_STREQ(m.comment, "line one\nline two");
    EXPECT_EQ(m.num_positions, 3);
    EXPECT_EQ(m.flags & MOD_INSTRUMENTS, 0);

    EXPECT_EQ(kestal_test::load_title(loader_med, f.build()), "Memories");

    // Without the expansion record the title is empty, but the file still loads and its type name
    // is unaffected.
    f.expansion = false;
    LoaderRun bare(loader_med, f.build());
    ASSERT_TRUE(bare.loaded());
    EXPECT_STREQ(bare.module().title, "");
    EXPECT_STREQ(bare.module().type_name, "OctaMED (MMD1)");
}

// Each block becomes a pattern, and the module takes the 8 channels of the widest one. Both
// patterns then have 8 tracks, 2 * 8 = 16 in all, and those the narrow block lacks are empty. A
// note is loaded as note + 35 + the sample's transpose: 1 + 35 - 12 = 24.
TEST(MedFile, BlocksOfBothLayoutsBecomeTracks) {
    for (bool mmd1 : {false, true}) {
        MedFile f;
        f.mmd1 = mmd1;
        f.sounds.assign(63, med_sound(0, std::vector<u8>(4, 0)));
        f.sounds[49].transpose = -12;
        MedBlock wide;
        wide.tracks = 8;
        wide.rows = 16;
        // A cell is row, track, note, instrument, command and value. The cell on row 1 names no
        // instrument, so its note takes the transpose of row 0's: 13 + 35 - 12 = 36.
        wide.cells = {MedCell{0, 7, 1, 50, 0, 0}, MedCell{1, 7, 13, 0, 0, 0}, MedCell{2, 0, 24, 2, 0, 0}};
        MedBlock narrow;
        narrow.tracks = 4;
        narrow.rows = 32;
        narrow.cells = {MedCell{31, 3, 12, 1, 0, 0}};
        f.blocks = {wide, narrow};
        f.positions = {0, 1};
        LoaderRun run(loader_med, f.build());
        ASSERT_TRUE(run.loaded()) << mmd1 << " error " << run.error();
        Module& m = run.module();
        EXPECT_EQ(m.num_channels, 8);
        EXPECT_EQ(m.num_tracks, 16);
        EXPECT_EQ(m.pattern_rows[0], 16);
        EXPECT_EQ(m.pattern_rows[1], 32);
        // Instrument 50 needs both high instrument bits of an MMD0 cell; its
        // sample transposes the notes down an octave, also the next one
        // played without an instrument.
        EXPECT_EQ(run.row(0, 7, 0), (std::vector<u8>{OP_INSTRUMENT, 49, OP_NOTE, 24}));
        EXPECT_EQ(run.row(0, 7, 1), (std::vector<u8>{OP_NOTE, 36}));
        EXPECT_EQ(run.row(0, 0, 2), (std::vector<u8>{OP_INSTRUMENT, 1, OP_NOTE, 59}));
        EXPECT_EQ(run.row(1, 3, 31), (std::vector<u8>{OP_INSTRUMENT, 0, OP_NOTE, 47}));
        for (u8 c = 4; c < 8; ++c) EXPECT_TRUE(run.row(1, c, 31).empty()) << int(c);
    }
}

// Puts one command on each row of a single track and loads the table twice, because two header
// settings change what a value means.
TEST(MedFile, CommandsBecomeOpcodes) {
    struct Case {
        u8 command;
        u8 x;
        std::vector<u8> decimal;      // with decimal volumes, tempo mode
        std::vector<u8> bpm_and_hex;  // with hexadecimal volumes, beats-per-minute mode
    };
    // Command 5 swaps its nibbles, 0x12 to 0x21. A decimal volume reads 0x7F as 7 * 10 + 15 = 85;
    // a hexadecimal one is halved and rounded up, (127 + 1) / 2 = 64. OP_MED_SPEED carries the
    // tempo high byte first: 240 / 0.264 = 909 is 0x038D. As commands the values 1 and 2 both give
    // 112, while a header tempo of 1 gives 734. In beats-per-minute mode the values up to 10
    // become OP_PT_F and 20 is the tempo itself.
    const std::vector<Case> cases = {
        {0x1, 0x05, {OP_PT_1, 5}, {OP_PT_1, 5}},
        {0x5, 0x12, {OP_PT_4, 0x21}, {OP_PT_4, 0x21}},
        {0x6, 0x12, {}, {}},
        {0x9, 0x06, {OP_PT_F, 6}, {OP_S3M_A, 6}},
        {0x9, 0x14, {OP_PT_F, 20}, {OP_S3M_A, 20}},
        {0x9, 0x00, {}, {}},  // ticks per line are 1 to 20
        {0x9, 0x15, {}, {}},
        {0x9, 0x40, {}, {}},
        {0xC, 0x32, {OP_PT_C, 32}, {OP_PT_C, 25}},  // hexadecimal volumes run to 0x7F
        {0xC, 0x7F, {OP_PT_C, 85}, {OP_PT_C, 64}},
        {0xC, 0x01, {OP_PT_C, 1}, {OP_PT_C, 1}},
        {0xC, 0x00, {OP_PT_C, 0}, {OP_PT_C, 0}},
        {0xD, 0x03, {OP_PT_A, 3}, {OP_PT_A, 3}},
        {0xF, 0x00, {OP_PT_D, 0}, {OP_PT_D, 0}},
        {0xF, 0xF1, {OP_MED_F1}, {OP_MED_F1}},
        {0xF, 0xF2, {OP_MED_F2}, {OP_MED_F2}},
        {0xF, 0xF3, {OP_MED_F3}, {OP_MED_F3}},
        {0xF, 0xFE, {OP_PT_B, 2}, {OP_PT_B, 2}},  // past the last position: the end
        {0xF, 0xFF, {OP_PT_C, 0}, {OP_PT_C, 0}},
        // Outside beats-per-minute mode every value sets the tempo.
        {0xF, 0x01, {OP_MED_SPEED, 0, 112}, {OP_PT_F, 1}},
        {0xF, 0x02, {OP_MED_SPEED, 0, 112}, {OP_PT_F, 2}},
        {0xF, 0x03, {OP_MED_SPEED, 0, 245}, {OP_PT_F, 3}},
        {0xF, 0x05, {OP_MED_SPEED, 0, 147}, {OP_PT_F, 5}},
        {0xF, 0x0A, {OP_MED_SPEED, 0, 73}, {OP_PT_F, 10}},
        {0xF, 0x14, {OP_MED_SPEED, 0, 76}, {OP_MED_SPEED, 0, 20}},
        {0xF, 0x40, {OP_MED_SPEED, 0, 242}, {OP_MED_SPEED, 0, 0x40}},
        {0xF, 0xF0, {OP_MED_SPEED, 0x03, 0x8D}, {OP_MED_SPEED, 0, 0xF0}},
        {0xF, 0xF8, {}, {}},
    };
    for (bool bpm_and_hex : {false, true}) {
        MedFile f;
        f.secondary_tempo = 5;
        // 0x10 selects hexadecimal volumes. Below, 0x23 is beats-per-minute mode with four lines
        // per beat, which leaves a tempo value unscaled.
        f.flags = bpm_and_hex ? 0x10 : 0;
        f.flags2 = bpm_and_hex ? 0x23 : 0;
        // With two positions, 2 is the first one past the end, the jump target expected for 0xFE.
        f.positions = {0, 0};
        f.blocks[0].tracks = 1;
        // A case's index is also its row, so the results can be read back by the same index.
        for (std::size_t i = 0; i < cases.size(); ++i)
            f.blocks[0].cells.push_back(MedCell{static_cast<int>(i), 0, 0, 0, cases[i].command, cases[i].x});
        LoaderRun run(loader_med, f.build());
        ASSERT_TRUE(run.loaded()) << run.error();
        for (std::size_t i = 0; i < cases.size(); ++i) {
            EXPECT_EQ(run.row(0, 0, static_cast<u16>(i)), bpm_and_hex ? cases[i].bpm_and_hex : cases[i].decimal)
                << std::hex << int(cases[i].command) << " " << int(cases[i].x) << (bpm_and_hex ? " bpm" : "");
        }
    }
}

TEST(MedFile, EightBitCommandsOfMmd1Blocks) {
    struct Case {
        u8 command;
        u8 x;
        std::vector<u8> opcodes;
    };
    // Many of these become a ProTracker E command, whose value has a single nibble: 0x20 and 0x40
    // are held at 15, and finetune -2 keeps its low nibble, 0xE. Vibrato raises the speed nibble
    // by one, 0x25 to 0x35, but 0xF5 stays because 15 is the highest. In 0x1F a delay in the upper
    // nibble wins over the lower one, so 0x30 and 0x32 give the same bytes.
    const std::vector<Case> cases = {
        {0x11, 0x03, {OP_PT_E, 0x13}},
        {0x11, 0x20, {OP_PT_E, 0x1F}},  // held at 15 in the 4-bit slot
        {0x12, 0x04, {OP_PT_E, 0x24}},
        {0x14, 0x25, {OP_PT_4, 0x35}},  // vibrato at speed x + 1
        {0x14, 0xF5, {OP_PT_4, 0xF5}},
        {0x15, 0x03, {OP_PT_E, 0x53}},
        {0x15, 0xFE, {OP_PT_E, 0x5E}},  // finetune -2
        {0x16, 0x02, {OP_PT_E, 0x62}},
        {0x18, 0x05, {OP_PT_E, 0xC5}},
        {0x19, 0x80, {OP_PT_9, 0x80}},
        {0x1A, 0x02, {OP_PT_E, 0xA2}},
        {0x1B, 0x40, {OP_PT_E, 0xBF}},
        {0x1D, 0x10, {OP_PT_D, 0x10}},
        {0x1E, 0x03, {OP_PT_E, 0xE3}},
        {0x1F, 0x30, {OP_PT_E, 0xD3}},  // a note delay
        {0x1F, 0x32, {OP_PT_E, 0xD3}},
        {0x1F, 0x04, {OP_PT_E, 0x94}},  // only a low nibble: a retrigger
        {0x1F, 0x00, {}},
        {0x1C, 0x05, {}},
        // With the full byte read, 1F0x is no tempo command.
        {0x0F, 0x05, {OP_MED_SPEED, 0, 147}},
    };
    MedFile f;
    f.mmd1 = true;
    f.blocks[0].tracks = 1;
    for (std::size_t i = 0; i < cases.size(); ++i)
        f.blocks[0].cells.push_back(MedCell{static_cast<int>(i), 0, 0, 0, cases[i].command, cases[i].x});
    LoaderRun run(loader_med, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(run.row(0, 0, static_cast<u16>(i)), cases[i].opcodes)
            << std::hex << int(cases[i].command) << " " << int(cases[i].x);
    }
}

// A default volume is held at 64 at most, and 0 is kept as a real volume, not taken for a missing
// one. The note limit of 72 is checked before the transpose: note 73 would come out as 73 + 35 -
// 24 = 84, yet it is dropped and its instrument number stays in the row.
TEST(MedFile, DefaultVolumesAndTheNoteRange) {
    for (bool mmd1 : {false, true}) {
        MedFile f;
        f.mmd1 = mmd1;
        f.sounds = {med_sound(0, std::vector<u8>(8, 0)), med_sound(0, std::vector<u8>(8, 0)),
                    med_sound(0, std::vector<u8>(8, 0))};
        f.sounds[0].volume = 20;
        f.sounds[1].volume = 0;
        f.sounds[2].volume = 200;  // beyond the range: the loudest
        f.sounds[1].transpose = -24;
        f.blocks[0].tracks = 1;
        f.blocks[0].cells = {MedCell{0, 0, 63, 2, 0, 0}};
        if (mmd1) {
            f.blocks[0].cells.push_back(MedCell{1, 0, 72, 2, 0, 0});
            f.blocks[0].cells.push_back(MedCell{2, 0, 73, 2, 0, 0});
            f.blocks[0].cells.push_back(MedCell{3, 0, 127, 2, 0, 0});
        }
        LoaderRun run(loader_med, f.build());
        ASSERT_TRUE(run.loaded()) << run.error();
        EXPECT_EQ(run.module().samples[0].volume, 20);
        EXPECT_EQ(run.module().samples[1].volume, 0);
        EXPECT_EQ(run.module().samples[2].volume, 64);
        EXPECT_EQ(run.row(0, 0, 0), (std::vector<u8>{OP_INSTRUMENT, 1, OP_NOTE, 63 + 35 - 24}));
        if (!mmd1) continue;  // MMD0 cells hold notes up to 63
        // Above 72 a note is dropped, not brought into range by the sample's
        // transpose.
        EXPECT_EQ(run.row(0, 0, 1), (std::vector<u8>{OP_INSTRUMENT, 1, OP_NOTE, 72 + 35 - 24}));
        EXPECT_EQ(run.row(0, 0, 2), (std::vector<u8>{OP_INSTRUMENT, 1}));
        EXPECT_EQ(run.row(0, 0, 3), (std::vector<u8>{OP_INSTRUMENT, 1}));
    }
}

// All the kinds share one file, so an index in f.sounds is also the module's sample index, and a
// silent or absent sound has to hold its slot for the later ones to keep their numbers. Sample
// data starts 6 bytes into its record. Loops are given in words: start 10 and length 20 become
// bytes 20 to 60.
TEST(MedFile, SoundsOfEveryKindLoad) {
    MedFile f;
    MedSound plain = med_sound(0, std::vector<u8>(100, 1), 10, 20);
    plain.finetune = 0x0F;
    plain.name = "lead";
    MedSound synth = med_sound(-1, {});
    MedSound hybrid = med_sound(-2, std::vector<u8>(50, 2), 0, 25);
    // Three octaves of 10, 20 and 40 bytes, highest first: the lowest is
    // played an octave down (at half the rate), with the loop given for the
    // highest scaled to it.
    MedSound three_octaves = med_sound(2, std::vector<u8>(70, 3), 2, 3);
    MedSound absent;
    absent.present = false;
    MedSound one_word_loop = med_sound(0, std::vector<u8>(8, 4), 0, 1);
    // Five octaves of 2 to 32 bytes: the one above the lowest plays (16
    // bytes after 2 + 4 + 8), its loop scaled by 8.
    MedSound five_octaves = med_sound(1, std::vector<u8>(62, 5), 1, 1);
    f.sounds = {plain, synth, hybrid, three_octaves, absent, one_word_loop, five_octaves};
    // Kept in a variable and built before the checks, which compare seek_pos with the offsets in
    // f.sound_at.
    const std::vector<u8> bytes = f.build();
    LoaderRun run(loader_med, bytes);
    ASSERT_TRUE(run.loaded()) << run.error();
    Module& m = run.module();
    ASSERT_EQ(m.num_samples, 7);
    EXPECT_EQ(m.num_instruments, 7);

    const Sample& s0 = m.samples[0];
    EXPECT_EQ(s0.length, 100u);
    EXPECT_EQ(s0.seek_pos, f.sound_at[0] + 6);
    EXPECT_EQ(s0.loop_start, 20u);
    EXPECT_EQ(s0.loop_end, 60u);
    EXPECT_EQ(s0.flags, SMP_SIGNED | SMP_LOOP);
    EXPECT_EQ(s0.volume, 64);
    EXPECT_EQ(s0.speed, FINETUNE_FREQUENCY[15]);
    EXPECT_STREQ(s0.name, "lead");

    EXPECT_EQ(m.samples[1].length, 0u);
    EXPECT_EQ(m.samples[1].speed, 8363u);

    // A hybrid sound's sample part plays under its synth programs: silent
    // like a synthesised sound.
    EXPECT_EQ(m.samples[2].length, 0u);

    // The two higher octaves take 10 + 20 = 30 bytes. The lowest is four times as long as the
    // highest, so the loop's 2 and 3 words, 4 and 6 bytes, scale to start 16 and length 24, which
    // ends at byte 40.
    const Sample& s3 = m.samples[3];
    EXPECT_EQ(s3.length, 40u);
    EXPECT_EQ(s3.seek_pos, f.sound_at[3] + 6 + 30);
    EXPECT_EQ(s3.loop_start, 16u);
    EXPECT_EQ(s3.loop_end, 40u);
    EXPECT_EQ(s3.speed, 8363u / 2);

    const Sample& s6 = m.samples[6];
    EXPECT_EQ(s6.length, 16u);
    EXPECT_EQ(s6.seek_pos, f.sound_at[6] + 6 + 14);
    EXPECT_EQ(s6.loop_start, 16u);
    EXPECT_EQ(s6.loop_end, 32u);
    EXPECT_EQ(s6.speed, 8363u);

    EXPECT_EQ(m.samples[4].length, 0u);
    EXPECT_EQ(m.samples[5].flags, SMP_SIGNED);  // a one-word loop is no loop

    // A module of synthesised sounds only loads, silent.
    MedFile silent;
    silent.sounds = {synth};
    EXPECT_TRUE(LoaderRun(loader_med, silent.build()).loaded());
}

// Type 8 is not one the loader knows, and by default it stops the load. With 1 as the third
// argument the file loads: the unknown sound is silent in its slot and the one before it keeps its
// data.
TEST(MedFile, UnknownSoundTypesAreRefusedUnlessHiddenDataIsScanned) {
    MedFile f;
    f.sounds = {med_sound(0, std::vector<u8>(8, 0)), med_sound(8, std::vector<u8>(8, 0))};
    LoaderRun run(loader_med, f.build());
    EXPECT_FALSE(run.loaded());
    EXPECT_EQ(run.error(), ERR_MED_SYNTHSOUNDS);
    LoaderRun hidden(loader_med, f.build(), 1);
    ASSERT_TRUE(hidden.loaded());
    EXPECT_EQ(hidden.module().samples[1].length, 0u);
    EXPECT_EQ(hidden.module().samples[0].length, 8u);
}

TEST(MedFile, DamagedFilesAreRefusedWithACode) {
    using kestal_test::set16_le;
    using kestal_test::set32_be;
    struct Case {
        const char* what;
        // Gets the built MedFile for the offsets of its parts and changes the bytes in place. A
        // plain function pointer is enough because the lambdas capture nothing.
        void (*damage)(const MedFile&, std::vector<u8>&);
        int error;
    };
    // In the song length case 0x00010101 writes 1 as the block count and 257 as the length, one
    // more than the 256 entries of the list. A block array that starts two bytes before the file's
    // end has no room for its first four-byte pointer.
    const Case cases[] = {
        {"header cut short", [](const MedFile&, std::vector<u8>& b) { b.resize(30); }, ERR_LOAD_HEADER},
        {"song record outside the file", [](const MedFile&, std::vector<u8>& b) { set32_be(b, 8, 0x7FFFFF00); },
         ERR_LOAD_HEADER},
        {"more than 63 samples", [](const MedFile& f, std::vector<u8>& b) { b[f.song_at + 787] = 64; },
         ERR_LOAD_HEADER},
        {"song length beyond the position list",
         [](const MedFile& f, std::vector<u8>& b) { set32_be(b, f.song_at + 504, 0x00010101); }, ERR_LOAD_HEADER},
        {"sample array outside the file", [](const MedFile&, std::vector<u8>& b) { set32_be(b, 24, 0x80000000); },
         ERR_LOAD_HEADER},
        {"block array outside the file",
         [](const MedFile&, std::vector<u8>& b) { set32_be(b, 16, static_cast<u32>(b.size() - 2)); }, ERR_LOAD_HEADER},
        {"sound outside the file",
         [](const MedFile& f, std::vector<u8>& b) { set32_be(b, f.sample_array_at, static_cast<u32>(b.size())); },
         ERR_LOAD_SAMPLEINFO},
        {"block outside the file",
         [](const MedFile& f, std::vector<u8>& b) { set32_be(b, f.block_array_at, 0x7FFFFFF0); }, ERR_LOAD_PATTERN},
        {"block pointer 0", [](const MedFile& f, std::vector<u8>& b) { set32_be(b, f.block_array_at, 0); },
         ERR_LOAD_PATTERN},
        {"block with more tracks than a module holds",
         [](const MedFile& f, std::vector<u8>& b) { b[f.block_at[0]] = 65; }, ERR_LOAD_PATTERN},
        {"block lines running past the file",
         [](const MedFile& f, std::vector<u8>& b) { b[f.block_at[0] + 1] = 200; }, ERR_LOAD_PATTERN},
        {"no blocks", [](const MedFile& f, std::vector<u8>& b) { set16_le(b, f.song_at + 504, 0); },
         ERR_MODULE_FORMAT},
    };
    for (const Case& c : cases) {
        MedFile f;
        // The file has to be built first, since the damage functions look up song_at, block_at and
        // the other offsets for these bytes.
        std::vector<u8> bytes = f.build();
        c.damage(f, bytes);
        LoaderRun run(loader_med, bytes);
        // The damage leaves the signature alone, so the refusal has to come from loading and not
        // from recognition.
        ASSERT_TRUE(run.recognised()) << c.what;
        EXPECT_FALSE(run.loaded()) << c.what;
        EXPECT_EQ(run.error(), c.error) << c.what;
    }
}

}  // namespace
