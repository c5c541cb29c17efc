// The S3M loader on small composed files.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kestal/error.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/track.h"
#include "support/loader_harness.h"
#include "support/s3m_file_builder.h"

using namespace kestal;

namespace {

using kestal_test::LoaderRun;
using kestal_test::S3mEvent;
using kestal_test::S3mFile;
using kestal_test::S3mInstrument;

// The song the tests start from: one order, one instrument whose 16 bytes fill exactly one
// paragraph, and one note. An event lists row, channel, note, instrument, volume, command and
// parameter, with -1 for a volume or command that is absent. Note 0x40 packs octave 4 and semitone
// 0 and loads as 4 * 12 + 0 = 48; instrument 1 becomes index 0.
S3mFile one_pattern_song() {
    S3mFile f;
    f.orders = {0};
    S3mInstrument ins;
    ins.name = "lead";
    ins.length = 16;
    ins.data.assign(16, 0x80);
    f.instruments.push_back(ins);
    f.patterns.push_back({S3mEvent{0, 0, 0x40, 1, -1, -1, 0}});
    return f;
}

TEST(S3mFile, RecognisesOnlyTheScrmSignature) {
    std::vector<u8> bytes = one_pattern_song().build();
    EXPECT_TRUE(LoaderRun(loader_s3m, bytes).recognised());
    // Byte 47 is the last letter of the signature at bytes 44 to 47. The 46-byte file below ends
    // before it and is refused as well.
    bytes[47] = 'N';
    EXPECT_FALSE(LoaderRun(loader_s3m, bytes).recognised());
    std::vector<u8> short_file(46, 0);
    EXPECT_FALSE(LoaderRun(loader_s3m, short_file).recognised());
}

TEST(S3mFile, TrackerNamesFromTheVersionWord) {
    // The top digit of the word picks the tracker and the other three give the version, so 0x1320
    // reads as 3.20. For Impulse Tracker, 0x3216 and 0x3217 stand for patch levels of 2.14, and
    // 0x3FFF gets the same name as 0x3217. In 0x1A20 the digit 0xA is printed as the character ten
    // places after '0', which is ':'.
    const std::vector<std::pair<u16, std::string>> cases = {
        {0x1320, "Screamtracker 3.20"},
        {0x2000, "Imago Orpheus 0.00 (S3M format)"},
        {0x3215, "Impulse Tracker 2.15 (S3M format)"},
        {0x3216, "Impulse Tracker 2.14p3 (S3M format)"},
        {0x3217, "Impulse Tracker 2.14p4 (S3M format)"},
        {0x3FFF, "Impulse Tracker 2.14p4 (S3M format)"},
        {0x5123, "Unknown tracker 1.23 (S3M format)"},
        {0x0123, "Unknown tracker 1.23 (S3M format)"},
        {0x1A20, "Screamtracker :.20"},
    };
    for (const auto& [version, name] : cases) {
        S3mFile f = one_pattern_song();
        f.version = version;
        LoaderRun run(loader_s3m, f.build());
        ASSERT_TRUE(run.loaded()) << std::hex << version;
        EXPECT_STREQ(run.module().type_name, name.c_str()) << std::hex << version;
        // S3M files play by Scream Tracker 3 rules whichever tracker saved them.
        EXPECT_EQ(run.module().rules, RULES_SCREAMTRACKER3) << std::hex << version;
    }
}

TEST(S3mFile, HeaderValues) {
    S3mFile f = one_pattern_song();
    f.title = "My Song";
    f.global_volume = 0x50;
    f.initial_speed = 3;
    f.initial_tempo = 150;
    LoaderRun run(loader_s3m, f.build());
    ASSERT_TRUE(run.loaded());
    Module& m = run.module();
    EXPECT_STREQ(m.title, "My Song");
    EXPECT_EQ(m.initial_volume, 0xA0);
    EXPECT_EQ(m.initial_speed, 3);
    EXPECT_EQ(m.initial_tempo, 150);
    EXPECT_EQ(m.tempo_threshold, 32);
    EXPECT_EQ(m.num_samples, 1);
    EXPECT_EQ(m.num_instruments, 1);
    EXPECT_EQ(m.flags & (MOD_ARP_MEMORY | MOD_OWN_PANNING), MOD_ARP_MEMORY | MOD_OWN_PANNING);
    // The plain song has neither of the two things that switch this on, version 0x1300 and header
    // flag 0x40.
    EXPECT_EQ(m.flags & MOD_SLIDE_TICK0, 0);

    f.global_volume = 0x90;  // doubled and kept to eight bits
    // 0x90 doubled is 0x120, which leaves 0x20.
    EXPECT_EQ(LoaderRun(loader_s3m, f.build()).module().initial_volume, 0x20);
}

TEST(S3mFile, FastSlidesFromVersionOrFlag) {
    S3mFile f = one_pattern_song();
    f.version = 0x1300;
    EXPECT_NE(LoaderRun(loader_s3m, f.build()).module().flags & MOD_SLIDE_TICK0, 0);
    // A version that does not bring fast slides by itself, so here the flag alone must set
    // MOD_SLIDE_TICK0.
    f.version = 0x1320;
    f.flags = 0x40;
    EXPECT_NE(LoaderRun(loader_s3m, f.build()).module().flags & MOD_SLIDE_TICK0, 0);
}

TEST(S3mFile, OrdersBeyondThePatternsEndTheSong) {
    S3mFile f = one_pattern_song();
    f.patterns.push_back({});
    // With two patterns stored, 254 is skipped as a marker, and order 2 names no pattern and so
    // ends the list. The 0 behind it is not reached in a plain load.
    f.orders = {0, 254, 1, 2, 0};
    LoaderRun run(loader_s3m, f.build());
    ASSERT_TRUE(run.loaded());
    EXPECT_EQ(run.module().num_positions, 2);
    EXPECT_EQ(run.module().positions[0], 0);
    EXPECT_EQ(run.module().positions[1], 1);
    EXPECT_EQ(run.module().positions[2], ORDER_END);

    // The last argument allows one extra end: the order behind the end takes its place, which
    // gives the positions 0, 1, 0.
    LoaderRun hidden(loader_s3m, f.build(), 1);
    ASSERT_TRUE(hidden.loaded());
    EXPECT_EQ(hidden.module().num_positions, 3);
}

TEST(S3mFile, SampleDescriptions) {
    S3mFile f = one_pattern_song();
    // Format 1 stands for signed sample data and is the reason for SMP_SIGNED in the checks below.
    f.sample_format = 1;
    S3mInstrument looped;
    looped.name = "loop";
    looped.length = 100000;
    looped.loop_start = 10;
    looped.loop_end = 90000;
    looped.volume = 48;
    // Bit 0x01 is the loop and bit 0x04 is 16-bit data.
    looped.flags = 0x05;
    looped.c2_speed = 22050;
    f.instruments.push_back(looped);
    S3mInstrument unsigned_data;
    unsigned_data.name = "adlib";
    unsigned_data.length = 32;
    // This switch decides the case, not the variable's name: without the sample signature the
    // entry keeps its name and its place in the list but gets length 0.
    unsigned_data.scrs = false;
    f.instruments.push_back(unsigned_data);
    // Paragraph 0 is the file header: no sample data can start there.
    S3mInstrument nowhere;
    nowhere.name = "nowhere";
    nowhere.length = 5000;
    nowhere.data_paragraph = 0;
    f.instruments.push_back(nowhere);

    LoaderRun run(loader_s3m, f.build());
    ASSERT_TRUE(run.loaded());
    Module& m = run.module();
    ASSERT_EQ(m.num_samples, 4);
    const Sample& s0 = m.samples[0];
    EXPECT_STREQ(s0.name, "lead");
    EXPECT_EQ(s0.length, 16u);
    EXPECT_EQ(s0.flags, SMP_SIGNED);
    // Data positions are stored in paragraphs of 16 bytes, so a position that is not a multiple of
    // 16 would mean a wrong conversion.
    EXPECT_EQ(s0.seek_pos % 16, 0u);
    EXPECT_NE(s0.seek_pos, 0u);
    const Sample& s1 = m.samples[1];
    // The length is limited to 64000, while the loop end comes through as stored.
    EXPECT_EQ(s1.length, 64000u);
    EXPECT_EQ(s1.loop_start, 10u);
    EXPECT_EQ(s1.loop_end, 90000u);
    EXPECT_EQ(s1.volume, 48);
    EXPECT_EQ(s1.speed, 22050u);
    EXPECT_EQ(s1.flags, SMP_LOOP | SMP_16BIT | SMP_SIGNED);
    const Sample& s2 = m.samples[2];
    EXPECT_STREQ(s2.name, "adlib");
    EXPECT_EQ(s2.length, 0u);
    EXPECT_STREQ(m.samples[3].name, "nowhere");
    EXPECT_EQ(m.samples[3].length, 0u);
}

TEST(S3mFile, UsedChannelsAreNumberedDensely) {
    S3mFile f = one_pattern_song();
    // Settings 0 to 7 are left channels and 8 to 15 right ones; 255 marks a channel as unused.
    for (int c = 0; c < 32; ++c) f.channel_settings[c] = static_cast<u8>(c < 16 ? c : 255);
    f.channel_settings[20] = 40;  // disabled: its data is read and dropped
    // The event on channel 20 carries note, instrument, volume and command, the longest form a
    // packed cell can take. All its bytes have to be read even though they are dropped, or the
    // reader would lose its place in the pattern.
    f.patterns[0] = {S3mEvent{0, 2, 0x40, 1, -1, -1, 0}, S3mEvent{1, 9, 0x41, 1, -1, -1, 0},
                     S3mEvent{2, 20, 0x42, 1, 30, 1, 3}};
    LoaderRun run(loader_s3m, f.build());
    ASSERT_TRUE(run.loaded());
    Module& m = run.module();
    // Only enabled channels with data count: 2 and 9 become 0 and 1. Their settings 2 and 9 put
    // them on the left (48) and on the right (192).
    EXPECT_EQ(m.num_channels, 2);
    EXPECT_EQ(m.panning[0], 48);
    EXPECT_EQ(m.panning[1], 192);
    EXPECT_EQ(m.num_tracks, 2);
    EXPECT_EQ(run.row(0, 0, 0), (std::vector<u8>{OP_INSTRUMENT, 0, OP_NOTE, 48}));
    EXPECT_EQ(run.row(0, 1, 1), (std::vector<u8>{OP_INSTRUMENT, 0, OP_NOTE, 49}));
    // The dropped event must not turn up in either of the channels that remain.
    EXPECT_TRUE(run.row(0, 0, 2).empty());
    EXPECT_TRUE(run.row(0, 1, 2).empty());
}

TEST(S3mFile, PanningTableOverridesTheChannelSide) {
    S3mFile f = one_pattern_song();
    f.pan_table = true;
    f.pan_bytes[0] = 0x20 | 0x03;
    f.pan_bytes[1] = 0x0F;  // bit 0x20 clear: keep the side's panning
    // Channel 1 needs an event of its own: a channel without data gets no number and so no panning
    // entry to check.
    f.patterns[0].push_back(S3mEvent{0, 1, 0x40, 1, -1, -1, 0});
    LoaderRun run(loader_s3m, f.build());
    ASSERT_TRUE(run.loaded());
    EXPECT_EQ(run.module().panning[0], 0x30);
    EXPECT_EQ(run.module().panning[1], 192);
}

TEST(S3mFile, CellsBecomeOpcodesInRowOrder) {
    S3mFile f = one_pattern_song();
    // Note 0x52 is octave 5, semitone 2, so 5 * 12 + 2 = 62, and volume 70 is held to 64. The cut
    // in row 1 becomes volume 0 in place of the cell's 32. Instruments 2 and 3 pass through as 1
    // and 2 although the song has just one, so cells are not checked against the instrument count.
    f.patterns[0] = {
        S3mEvent{0, 0, 0x52, 2, 70, 4, 0x0A},   // instrument, note, volume capped, command
        S3mEvent{1, 0, 254, 0, 32, -1, 0},      // note cut drops the cell's volume
        S3mEvent{2, 0, -1, 0, 10, -1, 0},       // volume alone
        S3mEvent{3, 0, -1, 0, -1, 3, 0x21},     // C21: break to row 21
        S3mEvent{4, 0, 255, 3, -1, -1, 0},      // no note, instrument 3
    };
    LoaderRun run(loader_s3m, f.build());
    ASSERT_TRUE(run.loaded());
    EXPECT_EQ(run.row(0, 0, 0), (std::vector<u8>{OP_INSTRUMENT, 1, OP_NOTE, 62, OP_PT_C, 64, OP_S3M_D, 0x0A}));
    EXPECT_EQ(run.row(0, 0, 1), (std::vector<u8>{OP_PT_C, 0}));
    EXPECT_EQ(run.row(0, 0, 2), (std::vector<u8>{OP_PT_C, 10}));
    EXPECT_EQ(run.row(0, 0, 3), (std::vector<u8>{OP_PT_D, 21}));
    EXPECT_EQ(run.row(0, 0, 4), (std::vector<u8>{OP_INSTRUMENT, 2}));
    // The last row must be there and be empty, though the events stop at row 4.
    EXPECT_TRUE(run.row(0, 0, 63).empty());
}

TEST(S3mFile, OnlyOrpheusFilesDropSaxCommands) {
    S3mFile f = one_pattern_song();
    f.patterns[0][0].command = 19;
    f.patterns[0][0].parameter = 0xA3;
    // The leading 2 marks an Orpheus file. The same cell is loaded again under 0x1320, where the
    // command stays, so the version alone makes the difference.
    f.version = 0x2100;
    EXPECT_EQ(LoaderRun(loader_s3m, f.build()).row(0, 0, 0), (std::vector<u8>{OP_INSTRUMENT, 0, OP_NOTE, 48}));
    f.version = 0x1320;
    EXPECT_EQ(LoaderRun(loader_s3m, f.build()).row(0, 0, 0),
              (std::vector<u8>{OP_INSTRUMENT, 0, OP_NOTE, 48, OP_IT_S0, 0xA3}));
}

TEST(S3mFile, EmptyPatternPointerIsAnEmptyPattern) {
    S3mFile f = one_pattern_song();
    f.patterns.push_back({S3mEvent{5, 0, 0x40, 1, -1, -1, 0}});
    f.orders = {0, 1};
    // The index runs over the instrument pointers first and then the patterns: 0 is the
    // instrument, 1 the first pattern and 2 the second. The event given for row 5 is therefore
    // never reached.
    f.pointer_overrides = {{2, 0}};  // second pattern stored empty
    LoaderRun run(loader_s3m, f.build());
    ASSERT_TRUE(run.loaded());
    EXPECT_EQ(run.module().num_patterns, 2);
    for (u16 row = 0; row < 64; ++row) EXPECT_TRUE(run.row(1, 0, row).empty()) << row;
}

TEST(S3mFile, DamagedFilesGiveTheirErrorCodes) {
    const std::vector<u8> good = one_pattern_song().build();

    {  // the file ends inside the header
        // The fixed part of the header is 96 bytes long, so 80 bytes end inside it.
        std::vector<u8> bytes(good.begin(), good.begin() + 80);
        LoaderRun run(loader_s3m, bytes);
        EXPECT_FALSE(run.loaded());
        EXPECT_EQ(run.error(), ERR_LOAD_HEADER);
    }
    {  // no orders
        S3mFile f = one_pattern_song();
        f.orders.clear();
        LoaderRun run(loader_s3m, f.build());
        EXPECT_FALSE(run.loaded());
        EXPECT_EQ(run.error(), ERR_MODULE_FORMAT);
    }
    {  // the instrument header lies beyond the end of the file
        S3mFile f = one_pattern_song();
        // The pointer counts paragraphs: 0xF000 * 16 is 983040, far past the end of this file.
        // Index 0 is the instrument's pointer; the next block uses index 1, the pattern's, and
        // gets the pattern error.
        f.pointer_overrides = {{0, 0xF000}};
        LoaderRun run(loader_s3m, f.build());
        EXPECT_FALSE(run.loaded());
        EXPECT_EQ(run.error(), ERR_LOAD_SAMPLEINFO);
    }
    {  // the pattern lies beyond the end of the file
        S3mFile f = one_pattern_song();
        f.pointer_overrides = {{1, 0xF000}};
        LoaderRun run(loader_s3m, f.build());
        EXPECT_FALSE(run.loaded());
        EXPECT_EQ(run.error(), ERR_LOAD_PATTERN);
    }
    {  // packed rows that never end
        S3mFile f = one_pattern_song();
        // A row ends with a zero byte, and there is none here. 0x21 announces a note and an
        // instrument, so the reader takes three bytes at a time until the file runs out.
        f.raw_patterns = {std::vector<u8>(40, 0x21)};
        std::vector<u8> bytes = f.build();
        // The sample's 16 bytes would otherwise follow, and the reader would run on into them.
        bytes.resize(bytes.size() - 16);  // drop the sample data paragraph, end inside the pattern
        LoaderRun run(loader_s3m, bytes);
        EXPECT_FALSE(run.loaded());
        EXPECT_EQ(run.error(), ERR_LOAD_PATTERN);
    }
    {  // no channel carries data
        S3mFile f = one_pattern_song();
        // The pattern is still there, but with no data on any channel none is numbered, and a song
        // with no channels is refused.
        f.patterns[0].clear();
        LoaderRun run(loader_s3m, f.build());
        EXPECT_FALSE(run.loaded());
        EXPECT_EQ(run.error(), ERR_MODULE_FORMAT);
    }
    {  // every channel disabled
        S3mFile f = one_pattern_song();
        // Here the pattern does hold a note, but its channel is switched off, which leads to the
        // same refusal.
        for (u8& setting : f.channel_settings) setting = 255;
        LoaderRun run(loader_s3m, f.build());
        EXPECT_FALSE(run.loaded());
        EXPECT_EQ(run.error(), ERR_MODULE_FORMAT);
    }
}

TEST(S3mFile, TitleOnly) {
    S3mFile f = one_pattern_song();
    f.title = "Title Text";
    std::vector<u8> bytes = f.build();
    std::FILE* file = kestal_test::open_bytes(bytes);
    Reader* reader = rd_new_file_reader(file);
    // load_title() takes no argument and reads through this global, so it has to be set before the
    // call.
    ldr_reader = reader;
    char* title = loader_s3m.load_title();
    ASSERT_NE(title, nullptr);
    EXPECT_STREQ(title, "Title Text");
    // The title is handed over to the caller, who releases it with std::free.
    std::free(title);
    // The reader works on the file, so it goes first; the file is closed separately afterwards.
    rd_free_reader(reader);
    std::fclose(file);
}

}  // namespace
