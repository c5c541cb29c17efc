// The MTM loader on small composed files: header values, channel panning,
// sample descriptions, track conversion, the pattern table of shared tracks,
// the song message, damaged files and the title.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestal/error.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/pitch.h"
#include "kestal/track.h"
#include "support/loader_harness.h"
#include "support/mtm_file_builder.h"

using namespace kestal;

namespace {

using kestal_test::LoaderRun;
using kestal_test::mtm_row;
using kestal_test::MtmFile;
using kestal_test::MtmSampleDesc;
using Bytes = std::vector<u8>;

// The smallest song the tests vary. Stored tracks count from 1 and number 0 in a pattern means the
// empty track, so channels 0 and 3 share track 1 and channel 2 is silent. The expected values
// below rely on these numbers.
MtmFile two_track_song() {
    MtmFile f;
    f.samples[0].name = "bass";
    f.samples[0].length = 32;
    f.row(1, 0, mtm_row(12, 1));
    f.row(2, 3, mtm_row(0, 0, 0xF, 3));
    f.patterns[0] = {1, 2, 0, 1};
    return f;
}

TEST(MtmLoader, HeaderValues) {
    MtmFile f = two_track_song();
    f.title = "Song Title";
    f.orders = {0, 0, 0};
    f.panning[0] = 15;
    f.panning[1] = 8;
    f.panning[2] = 0;
    f.panning[3] = 200;  // beyond the 0-15 range: the rightmost value
    LoaderRun run(loader_mtm, f.build());
    ASSERT_TRUE(run.recognised());
    ASSERT_TRUE(run.loaded());
    const Module& m = run.module();
    EXPECT_STREQ(m.title, "Song Title");
    EXPECT_STREQ(m.type_name, "MTM");
    EXPECT_EQ(m.rules, RULES_MULTITRACKER);
    EXPECT_EQ(m.initial_speed, 6);
    EXPECT_EQ(m.initial_tempo, 125);
    EXPECT_EQ(m.num_channels, 4);
    EXPECT_EQ(m.num_tracks, 3);  // the two stored and the empty track 0
    EXPECT_EQ(m.num_patterns, 1);
    EXPECT_EQ(m.num_positions, 3);
    EXPECT_NE(m.flags & MOD_OWN_PANNING, 0);
    // The file's 0-15 is multiplied by 16, so 8 gives 128 and the rightmost value is 240, not 255.
    // 200 is held to 15 first.
    EXPECT_EQ(m.panning[0], 240);
    EXPECT_EQ(m.panning[1], 128);
    EXPECT_EQ(m.panning[2], 0);
    EXPECT_EQ(m.panning[3], 240);

    Bytes other = f.build();
    other[2] = 'X';
    EXPECT_FALSE(LoaderRun(loader_mtm, other).recognised());
}

TEST(MtmLoader, SampleDescriptions) {
    MtmFile f = two_track_song();
    MtmSampleDesc wide;
    wide.name = "wide";
    wide.length = 1000;
    wide.loop_start = 100;
    wide.loop_end = 900;
    // Attribute 1 marks 16-bit data. The file counts length and loop points in bytes, the loaded
    // sample in 16-bit values, so 1000, 100 and 900 are halved.
    wide.attribute = 1;
    wide.finetune = 3;
    wide.volume = 40;
    MtmSampleDesc tight;  // a loop of two bytes does not loop
    tight.length = 10;
    tight.loop_start = 2;
    tight.loop_end = 4;
    MtmSampleDesc loose = tight;  // three bytes do
    loose.loop_end = 5;
    f.samples = {wide, tight, loose};
    LoaderRun run(loader_mtm, f.build());
    ASSERT_TRUE(run.loaded());
    const Sample* s = run.module().samples;
    EXPECT_STREQ(s[0].name, "wide");
    EXPECT_EQ(s[0].length, 500u);
    EXPECT_EQ(s[0].loop_start, 50u);
    EXPECT_EQ(s[0].loop_end, 450u);
    EXPECT_EQ(s[0].flags, SMP_16BIT | SMP_LOOP);
    EXPECT_EQ(s[0].speed, FINETUNE_FREQUENCY[3]);
    EXPECT_EQ(s[0].volume, 40);
    EXPECT_EQ(s[1].flags, 0);
    EXPECT_EQ(s[2].flags, SMP_LOOP);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s[i].seek_pos, 0u);  // read in order after the message
}

// Each case fills row 9 of track 2, which the base song leaves empty, and reads it back through
// channel 1 of pattern 0, where that track plays.
TEST(MtmLoader, TrackRows) {
    struct Case {
        std::array<u8, 3> row;
        Bytes opcodes;
    };
    // Notes gain 24 (12 gives 36) and instruments change to a count from 0 (0x21 gives 0x20). When
    // slide A has both digits the upper one wins: 0x35 becomes 0x30. The digits of a D parameter
    // are read as decimal, so 0x12 becomes 12 and not 18. Effect 0 with parameter 0 is no effect
    // and leaves the row empty.
    const Case cases[] = {
        {mtm_row(12, 5), {OP_INSTRUMENT, 4, OP_NOTE, 36}},
        {mtm_row(1, 0x21), {OP_INSTRUMENT, 0x20, OP_NOTE, 25}},
        {mtm_row(0, 0, 0xA, 0x35), {OP_PT_A, 0x30}},
        {mtm_row(0, 0, 0xA, 0x05), {OP_PT_A, 0x05}},
        {mtm_row(0, 0, 0xD, 0x12), {OP_PT_D, 12}},
        {mtm_row(0, 0, 0x0, 0x00), {}},
        {mtm_row(0, 0, 0x0, 0x37), {OP_PT_0, 0x37}},
        {mtm_row(0, 0, 0xF, 0x06), {OP_PT_F, 6}},
    };
    for (const Case& c : cases) {
        MtmFile f = two_track_song();
        f.row(2, 9, c.row);
        LoaderRun run(loader_mtm, f.build());
        ASSERT_TRUE(run.loaded());
        SCOPED_TRACE(testing::PrintToString(c.row));
        EXPECT_EQ(run.row(0, 1, 9), c.opcodes);
    }
}

TEST(MtmLoader, PatternsShareTheStoredTracks) {
    MtmFile f = two_track_song();
    f.patterns.push_back({2, 0, 7, 1});  // track 7 is not stored
    f.orders = {0, 1};
    LoaderRun run(loader_mtm, f.build());
    ASSERT_TRUE(run.loaded());
    const Module& m = run.module();
    ASSERT_EQ(m.num_patterns, 2);
    const u16* t = m.pattern_tracks;
    // The table is flat, four entries a pattern in channel order: channel c of pattern p is entry
    // p * 4 + c. Entry 6 named track 7, beyond the two stored ones, and falls back to the empty
    // track 0.
    EXPECT_EQ(std::vector<u16>(t, t + 8), (std::vector<u16>{1, 2, 0, 1, 2, 0, 0, 1}));
    EXPECT_EQ(run.row(0, 0, 0), (Bytes{OP_INSTRUMENT, 0, OP_NOTE, 36}));
    EXPECT_EQ(run.row(1, 3, 0), run.row(0, 0, 0));
    EXPECT_EQ(run.row(0, 1, 3), (Bytes{OP_PT_F, 3}));
    // The empty track: 64 empty rows, eight entries of eight.
    for (u16 row = 0; row < 64; ++row) EXPECT_TRUE(run.row(0, 2, row).empty()) << row;
    EXPECT_EQ(m.tracks[0][0], 0xE1);
}

TEST(MtmLoader, SongMessageInFortyCharacterLines) {
    MtmFile f = two_track_song();
    // Two lines of exactly 40 characters, 10 + 30 and 8 + 32, padded with spaces and with zero
    // bytes. The text holds no line ends: the loader cuts it every 40 characters, drops the
    // padding, keeps the leading spaces and ends each line with a carriage return.
    f.message = std::string("first line") + std::string(30, ' ') + "  second" + std::string(32, '\0');
    LoaderRun run(loader_mtm, f.build());
    ASSERT_TRUE(run.loaded());
    ASSERT_NE(run.module().comment, nullptr);
    EXPECT_STREQ(run.module().comment, "first line\r  second\r");
    // The samples follow the message.
    EXPECT_EQ(run.module().samples[0].length, 32u);
}

TEST(MtmLoader, DamagedFiles) {
    const Bytes good = two_track_song().build();
    // Header (66 bytes) and one sample header (37). The order list (128), two tracks (192 each)
    // and the pattern table follow, so the cuts below would all shift if the base song gained a
    // sample.
    const std::size_t after_samples = 66 + 37;
    MtmFile wide = two_track_song();
    wide.channels = 33;
    MtmFile no_channels = two_track_song();
    no_channels.channels = 0;
    MtmFile counted = two_track_song();
    // With the empty track added this would make 65536 tracks, more than 16 bits hold. The count
    // itself is refused, hence a format error and not a track error.
    counted.stored_tracks = 0xFFFF;
    struct Case {
        const char* what;
        Bytes bytes;
        int error;
    };
    const Case cases[] = {
        {"33 channels", wide.build(), ERR_MODULE_FORMAT},
        {"no channels", no_channels.build(), ERR_MODULE_FORMAT},
        {"65535 stored tracks", counted.build(), ERR_MODULE_FORMAT},
        {"ends in the header", Bytes(good.begin(), good.begin() + 40), ERR_LOAD_HEADER},
        {"ends in a sample header", Bytes(good.begin(), good.begin() + 80), ERR_LOAD_SAMPLEINFO},
        {"ends in the order list", Bytes(good.begin(), good.begin() + after_samples + 60), ERR_LOAD_HEADER},
        {"ends in a track", Bytes(good.begin(), good.begin() + after_samples + 128 + 300), ERR_LOAD_TRACK},
        {"ends in the pattern table", Bytes(good.begin(), good.begin() + after_samples + 128 + 384 + 10),
         ERR_LOAD_PATTERN},
    };
    for (const Case& c : cases) {
        LoaderRun run(loader_mtm, c.bytes);
        EXPECT_FALSE(run.loaded()) << c.what;
        EXPECT_EQ(run.error(), c.error) << c.what;
    }
}

// The sample data ends the file, so the 12 missing bytes come off the only sample: 32 - 12 = 20.
// Unlike the cuts in DamagedFiles, this one still loads.
TEST(MtmLoader, SampleDataMissingAtTheEndIsCut) {
    Bytes bytes = two_track_song().build();
    bytes.resize(bytes.size() - 12);
    LoaderRun run(loader_mtm, bytes);
    ASSERT_TRUE(run.loaded());
    EXPECT_EQ(run.module().samples[0].length, 20u);
}

TEST(MtmLoader, Title) {
    MtmFile f = two_track_song();
    f.title = "Title Text";
    EXPECT_EQ(kestal_test::load_title(loader_mtm, f.build()), "Title Text");
    EXPECT_EQ(kestal_test::load_title(loader_mtm, Bytes(10, 'a')), "(none)");
}

}  // namespace
