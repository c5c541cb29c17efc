// The UltraTracker loader on small composed files.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestal/error.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/track.h"
#include "support/loader_harness.h"
#include "loaders/playback_fixture.h"
#include "support/ult_file_builder.h"

using namespace kestal;

namespace {

using kestal_test::LoaderRun;
using kestal_test::ult_event;
using kestal_test::ult_repeat;
using kestal_test::UltFile;
using kestal_test::UltSample;

// Joins encoded events in the given order. The format stores a track as a plain run of events, so
// no separator or count is added.
std::vector<u8> concat(std::initializer_list<std::vector<u8>> parts) {
    std::vector<u8> out;
    for (const std::vector<u8>& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(UltFile, RecognisesVersionsOneToFour) {
    for (char v : {'1', '2', '3', '4'}) {
        UltFile f;
        f.version = v;
        EXPECT_TRUE(LoaderRun(loader_ult, f.build()).recognised()) << v;
    }
    // The neighbours on both sides of the accepted range must fail, which pins down both bounds.
    for (char v : {'0', '5'}) {
        UltFile f;
        f.version = v;
        EXPECT_FALSE(LoaderRun(loader_ult, f.build()).recognised()) << v;
    }
}

TEST(UltFile, VersionDecidesTypeNameMessageHeadersAndPanning) {
    struct Case {
        char version;
        const char* type_name;
        bool message;
        bool panning;
    };
    // The message arrives with version 2 and stored channel pannings with version 3. The same
    // input goes into the four files, so a difference in the module comes from the version alone.
    const Case cases[] = {
        {'1', "Ultra Tracker v1.3", false, false},
        {'2', "Ultra Tracker v1.4", true, false},
        {'3', "Ultra Tracker v1.5", true, true},
        {'4', "Ultra Tracker v1.6", true, true},
    };
    for (const Case& c : cases) {
        UltFile f;
        f.version = c.version;
        f.title = "Cyber";
        f.message = {"hello"};
        f.channels = 2;
        f.pannings = {0, 15};
        UltSample s;
        s.rate = 22050;  // stored by version 4 only
        // Four frames of 8 bits match the four data bytes below, so the sample is not shortened on
        // loading.
        s.size_end = 4;
        f.samples = {s};
        f.sample_data = {1, 2, 3, 4};
        LoaderRun run(loader_ult, f.build());
        ASSERT_TRUE(run.loaded()) << c.version << " error " << run.error();
        Module& m = run.module();
        EXPECT_STREQ(m.type_name, c.type_name);
        EXPECT_STREQ(m.title, "Cyber");
        EXPECT_EQ(kestal_test::load_title(loader_ult, f.build()), "Cyber");
        EXPECT_EQ(m.rules, RULES_ULTRATRACKER);
        EXPECT_EQ(m.initial_speed, 6);
        EXPECT_EQ(m.initial_tempo, 125);
        if (c.message) {
            ASSERT_NE(m.comment, nullptr) << c.version;
            // Message lines are joined with a carriage return, and the last line gets one too.
            EXPECT_STREQ(m.comment, "hello\r");
        } else {
            EXPECT_EQ(m.comment, nullptr) << c.version;
        }
        EXPECT_EQ((m.flags & MOD_OWN_PANNING) != 0, c.panning) << c.version;
        if (c.panning) {
            EXPECT_EQ(m.panning[0], 0);
            // Stored pannings run from 0 to 15 and are multiplied by 16, so 15 becomes 240. Effect
            // 11 scales by 15 instead, as the effect test shows.
            EXPECT_EQ(m.panning[1], 240);
        }
        // Before version 4 there is no rate in the sample header, so 22050 is lost and the default
        // 8363 applies.
        EXPECT_EQ(m.samples[0].speed, c.version == '4' ? 22050u : 8363u) << c.version;
    }
}

TEST(UltFile, EventsRepeatsAndChannelMajorTracks) {
    UltFile f;
    f.channels = 2;
    f.patterns = 2;
    // Track order in the file: channel 0 of patterns 0 and 1, then channel 1.
    f.tracks = {
        concat({ult_repeat(4, 13, 1, 0x00, 0, 0), ult_repeat(60, 0, 0, 0, 0, 0)}),
        concat({ult_event(25, 0, 0, 0, 0), ult_repeat(63, 0, 0, 0, 0, 0)}),
        concat({ult_event(37, 0, 0, 0, 0), ult_repeat(63, 0, 0, 0, 0, 0)}),
        // A repeat running past row 64 still ends the track.
        concat({ult_repeat(0, 1, 0, 0, 0, 0), ult_repeat(70, 49, 0, 0, 0, 0)}),
    };
    LoaderRun run(loader_ult, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    Module& m = run.module();
    EXPECT_EQ(m.num_channels, 2);
    EXPECT_EQ(m.num_patterns, 2);
    EXPECT_EQ(m.num_tracks, 4);
    // Entries are indexed by pattern * channels + channel, but tracks are numbered by channel *
    // patterns + pattern. Pattern 0, channel 1 is therefore entry 1 and track 1 * 2 + 0 = 2.
    EXPECT_EQ(m.pattern_tracks[0], 0);
    EXPECT_EQ(m.pattern_tracks[1], 2);
    EXPECT_EQ(m.pattern_tracks[2], 1);
    EXPECT_EQ(m.pattern_tracks[3], 3);
    // Stored notes start at 1 and are raised by 23, so 13 becomes 36. Instrument 1 becomes index
    // 0.
    const std::vector<u8> first = {OP_INSTRUMENT, 0, OP_NOTE, 36};
    for (u16 r = 0; r < 4; ++r) EXPECT_EQ(run.row(0, 0, r), first) << r;
    EXPECT_TRUE(run.row(0, 0, 4).empty());
    EXPECT_EQ(run.row(1, 0, 0), (std::vector<u8>{OP_NOTE, 48}));
    EXPECT_EQ(run.row(0, 1, 0), (std::vector<u8>{OP_NOTE, 60}));
    EXPECT_EQ(run.row(1, 1, 0), (std::vector<u8>{OP_NOTE, 72}));
    // The entry with repeat count 0 writes no row, so note 49 starts at row 0, not row 1. Its 70
    // repeats are kept in full, which makes row 69 the last one.
    EXPECT_EQ(run.row(1, 1, 69), (std::vector<u8>{OP_NOTE, 72}));
}

TEST(UltFile, EffectsBecomeOpcodes) {
    struct Case {
        u8 effects;
        u8 parameter_b;
        u8 parameter_a;
        std::vector<u8> expected;
    };
    // The high nibble of the effects byte is effect A and the low nibble effect B, while the
    // parameter of B is stored first. Effect 9 in both slots makes one two-byte offset, 0x12 and
    // 0x34; alone, its parameter is the high byte. Effect 11 multiplies by 15, so 15 gives 225,
    // and effect 12 divides by 4, so 0x40 gives 0x10.
    const std::vector<Case> cases = {
        {0x99, 0x34, 0x12, {OP_ULT_9, 0x12, 0x34}},          // one offset from both parameters
        {0x90, 0x00, 0x12, {OP_ULT_9, 0x12, 0x00}},
        {0x09, 0x34, 0x00, {OP_ULT_9, 0x34, 0x00}},
        {0x0B, 15, 0, {OP_PT_8, 225}},
        {0x0C, 0x40, 0, {OP_PT_C, 0x10}},
        {0x30, 0, 0x20, {OP_IT_G, 0x20}},
        {0x50, 0, 0x11, {}},
        {0xA0, 0, 0x0F, {OP_PT_A, 0x0F}},
        {0x1F, 0x06, 0x05, {OP_PT_1, 0x05, OP_PT_F, 0x06}},  // effect A first, then B
        {0xF0, 0, 0x00, {OP_PT_F, 6, OP_PT_F, 125}},        // F00: speed 6 and 125 BPM
    };
    for (const Case& c : cases) {
        UltFile f;
        f.version = '2';  // no channel pannings: only effect 11 brings its own
        // One event and 63 empty rows fill the 64-row track, so the row under test has no
        // neighbour with content.
        f.tracks = {concat({ult_event(0, 0, c.effects, c.parameter_b, c.parameter_a), ult_repeat(63, 0, 0, 0, 0, 0)})};
        LoaderRun run(loader_ult, f.build());
        ASSERT_TRUE(run.loaded()) << std::hex << int(c.effects);
        EXPECT_EQ(run.row(0, 0, 0), c.expected) << std::hex << int(c.effects);
        EXPECT_EQ((run.module().flags & MOD_OWN_PANNING) != 0, c.effects == 0x0B) << std::hex << int(c.effects);
    }
}

TEST(UltFile, SampleHeadersAndDataPlacement) {
    UltFile f;
    UltSample plain;
    plain.name = "kick";
    // The length is the end minus the start, here 10 frames; the start is not an offset into the
    // data that follows the tracks. Volume 200 is divided by 4 to give 50, and finetune 100
    // doubles the base rate to 16726.
    plain.size_start = 100;
    plain.size_end = 110;  // 10 frames
    plain.volume = 200;
    plain.finetune = 100;
    UltSample wide;
    wide.name = "pad";
    // Loop points of a 16-bit sample are stored in bytes and halved on loading, 8 and 16 giving 4
    // and 8. The size already counts frames and stays 6. 0x0C holds the 16-bit and loop bits.
    wide.loop_start = 8;
    wide.loop_end = 16;
    wide.size_start = 0;
    wide.size_end = 6;  // 6 frames of 16 bits
    wide.flags = 0x0C;
    UltSample backwards;
    // An end before the start must give length 0, not a huge unsigned number. The large negative
    // finetune likewise has to stop at speed 0.
    backwards.size_start = 50;
    backwards.size_end = 40;
    backwards.finetune = -30000;
    f.samples = {plain, wide, backwards};
    // The samples need 10 bytes, 6 * 2 bytes and nothing, 22 in total.
    f.sample_data.assign(22, 0);
    LoaderRun run(loader_ult, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    Module& m = run.module();
    ASSERT_EQ(m.num_samples, 3);
    const Sample& s0 = m.samples[0];
    EXPECT_STREQ(s0.name, "kick");
    EXPECT_EQ(s0.length, 10u);
    EXPECT_EQ(s0.volume, 50);
    EXPECT_EQ(s0.speed, 16726u);
    EXPECT_EQ(s0.flags, SMP_SIGNED);
    const Sample& s1 = m.samples[1];
    EXPECT_EQ(s1.length, 6u);
    EXPECT_EQ(s1.loop_start, 4u);
    EXPECT_EQ(s1.loop_end, 8u);
    EXPECT_EQ(s1.speed, 8363u);
    EXPECT_EQ(s1.flags, SMP_SIGNED | SMP_LOOP | SMP_16BIT);
    EXPECT_EQ(m.samples[2].length, 0u);
    EXPECT_EQ(m.samples[2].speed, 0u);

    // The data follows the tracks in sample order; a sample is cut to the
    // data the file holds.
    f.sample_data.resize(15);
    // With 15 bytes left, the first sample takes 10. The remaining 5 hold two whole 16-bit frames,
    // and the odd byte is not counted.
    LoaderRun short_data(loader_ult, f.build());
    ASSERT_TRUE(short_data.loaded());
    EXPECT_EQ(short_data.module().samples[0].length, 10u);
    EXPECT_EQ(short_data.module().samples[1].length, 2u);
}

TEST(UltFile, OrderListEndsAtTheFirstEndMarker) {
    UltFile f;
    f.orders = {0, 0, 0xFF, 0};
    LoaderRun run(loader_ult, f.build());
    ASSERT_TRUE(run.loaded());
    EXPECT_EQ(run.module().num_positions, 2);
    // The end marker is not counted as a position, but the list in memory is still closed with
    // ORDER_END.
    EXPECT_EQ(run.module().positions[2], ORDER_END);

    // Without a marker the 256 stored entries are the whole list, so its length must come from the
    // fixed table size.
    f.orders.assign(256, 0);
    LoaderRun full(loader_ult, f.build());
    ASSERT_TRUE(full.loaded());
    EXPECT_EQ(full.module().num_positions, 256);
}

TEST(UltFile, DamagedFilesAreRefusedWithACode) {
    const UltFile good;
    const std::vector<u8> bytes = good.build();
    // Header 48 bytes, sample count, one 66-byte sample header, 256 orders,
    // two counts and a panning byte, then the track.
    const std::size_t samples_at = 49;
    // The offsets hold for the default file with its single sample and single channel. Changing
    // the builder's defaults moves the cuts into other sections.
    const std::size_t tracks_at = samples_at + 66 + 256 + 3;
    struct Case {
        const char* what;
        std::size_t keep;
        int error;
    };
    const Case cases[] = {
        {"ends in the header", 40, ERR_LOAD_HEADER},
        {"ends before the sample count", 48, ERR_LOAD_HEADER},
        {"ends in a sample header", samples_at + 30, ERR_LOAD_SAMPLEINFO},
        {"ends in the order list", samples_at + 66 + 100, ERR_LOAD_HEADER},
        {"ends in a track", tracks_at + 3, ERR_LOAD_TRACK},
    };
    for (const Case& c : cases) {
        LoaderRun run(loader_ult, std::vector<u8>(bytes.begin(), bytes.begin() + static_cast<long>(c.keep)));
        // The signature survives these cuts, so a refusal comes from loading and not from
        // recognition.
        ASSERT_TRUE(run.recognised()) << c.what;
        EXPECT_FALSE(run.loaded()) << c.what;
        EXPECT_EQ(run.error(), c.error) << c.what;
    }

    UltFile wide;
    wide.channels = 65;  // more than a module holds
    LoaderRun run(loader_ult, wide.build());
    EXPECT_FALSE(run.loaded());
    EXPECT_EQ(run.error(), ERR_LOAD_HEADER);

    UltFile none;
    none.samples.clear();
    LoaderRun no_samples(loader_ult, none.build());
    EXPECT_FALSE(no_samples.loaded());
    EXPECT_EQ(no_samples.error(), ERR_MODULE_FORMAT);
}

using UltPlayback = kestal_test::LoadedPlayback;

// Fxx: 01-2F set the speed and 30-FF the tempo; F00 sets speed 6 and 125 BPM.
TEST_F(UltPlayback, SpeedAndTempoCommands) {
    const struct {
        // 0x2F and 0x30 are the two sides of the speed and tempo border; the value that a command
        // does not touch must keep what row 0 set.
        u8 parameter;
        u16 speed, tempo;
    } cases[] = {{0x01, 1, 200}, {0x2F, 0x2F, 200}, {0x30, 3, 0x30}, {0xFF, 3, 0xFF}, {0x00, 6, 125}};
    for (const auto& c : cases) {
        UltFile f;
        f.version = '2';
        // Row 0 sets speed 3 and tempo 200; row 1 holds the command.
        f.tracks = {concat({ult_event(0, 0, 0xFF, 0xC8, 0x03), ult_event(0, 0, 0xF0, 0, c.parameter),
                            ult_repeat(62, 0, 0, 0, 0, 0)})};
        Module* m = play(f.build());
        ASSERT_NE(m, nullptr);
        // Row 0 sets speed 3 and so lasts three ticks; the fourth tick is the first of row 1.
        kt::run_ticks(4);  // row 0, then row 1's first tick
        EXPECT_EQ(m->speed, c.speed) << std::hex << int(c.parameter);
        EXPECT_EQ(m->bpm, c.tempo) << std::hex << int(c.parameter);
        // The framework sets the fixture up once per test, not per case. Tearing down and setting
        // up here gives the next case a fresh player, and leaves the fixture set up for the
        // framework's own final teardown.
        TearDown();
        SetUp();
    }
}

// A note with an instrument number the song has no sample for is silent; it
// does not play the previous sample again.
TEST_F(UltPlayback, NoteWithAMissingInstrumentIsSilent) {
    UltFile f;
    f.version = '2';
    f.samples[0].size_end = 1000;
    f.sample_data.assign(1000, 0x40);
    // Row 0 plays sample 1, row 1 is empty, and row 2 repeats the note with an instrument number
    // far above the one sample present.
    f.tracks = {concat({ult_event(40, 1, 0, 0, 0), ult_event(0, 0, 0, 0, 0), ult_event(40, 255, 0, 0, 0),
                        ult_repeat(61, 0, 0, 0, 0, 0)})};
    Module* m = play(f.build());
    ASSERT_NE(m, nullptr);
    // At speed 1 a row lasts one tick, so the three run_ticks calls below step through rows 0, 1
    // and 2.
    m->speed = 1;
    kt::run_ticks(1);
    // The first note must really sound, or the count of zero further down would prove nothing.
    ASSERT_EQ(kt::FakeDriver::count(kt::VoiceOp::Play), 1);
    kt::run_ticks(1);
    // Clearing the log after the empty row leaves only what row 2 causes.
    kt::FakeDriver::clear();
    kt::run_ticks(1);  // the note with instrument 255
    EXPECT_EQ(kt::FakeDriver::count(kt::VoiceOp::Play), 0);
    EXPECT_EQ(kt::FakeDriver::count(kt::VoiceOp::Stop, 0), 1);
}

}  // namespace
