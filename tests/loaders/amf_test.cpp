// The AMF loader on small composed files.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kestal/error.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/track.h"
#include "support/amf_file_builder.h"
#include "support/loader_harness.h"

using namespace kestal;

namespace {

using kestal_test::AmfEvent;
using kestal_test::AmfFile;
using kestal_test::AmfSample;
using kestal_test::LoaderRun;
using Bytes = std::vector<u8>;

// A file whose first stored track (channel 0 of order 0) holds `events`.
AmfFile with_track(std::vector<AmfEvent> events, u8 version = 14) {
    AmfFile f;
    f.version = version;
    // Replaces the first stored track and keeps the rest of the default file, which must therefore
    // already hold at least one stored track.
    f.stored_tracks[0] = std::move(events);
    return f;
}

TEST(AmfFile, RecognisesVersions10To14) {
    // The range runs two versions past the accepted ones on both sides, so that a limit moved by
    // one shows up.
    for (int version = 8; version <= 16; ++version) {
        AmfFile f;
        f.version = static_cast<u8>(version);
        EXPECT_EQ(LoaderRun(loader_amf, f.build()).recognised(), version >= 10 && version <= 14) << version;
    }
    Bytes bytes = AmfFile().build();
    bytes[1] = 'X';
    EXPECT_FALSE(LoaderRun(loader_amf, bytes).recognised());
    EXPECT_FALSE(LoaderRun(loader_amf, Bytes{'A', 'M', 'F'}).recognised());
}

TEST(AmfFile, HeaderLimits) {
    struct Case {
        u8 version;
        u8 channels;
        u8 tempo;
        u8 speed;
        int error;  // ERR_NONE: loads
    };
    // The rows stand on both sides of the limits: versions 10 and 11 refuse 17 channels, version
    // 12 takes them, version 14 goes up to 32, and no channels at all is refused. Tempo 31 fails
    // where 32 passes, and speed 32 passes where 33 fails.
    const Case cases[] = {
        {10, 16, 125, 6, ERR_NONE},
        {10, 17, 125, 6, ERR_MODULE_FORMAT},
        {11, 17, 125, 6, ERR_MODULE_FORMAT},
        {12, 17, 125, 6, ERR_NONE},
        {14, 32, 125, 6, ERR_NONE},
        {14, 33, 125, 6, ERR_MODULE_FORMAT},
        {14, 0, 125, 6, ERR_MODULE_FORMAT},
        {13, 4, 31, 6, ERR_MODULE_FORMAT},
        {13, 4, 32, 32, ERR_NONE},
        {13, 4, 125, 33, ERR_MODULE_FORMAT},
    };
    for (const Case& c : cases) {
        AmfFile f;
        f.version = c.version;
        f.channels = c.channels;
        f.tempo = c.tempo;
        f.speed = c.speed;
        // The order gets one track number per channel, so that it agrees with the channel count in
        // the header.
        f.orders[0].tracks.assign(c.channels, 1);
        LoaderRun run(loader_amf, f.build());
        EXPECT_EQ(run.loaded(), c.error == ERR_NONE) << int(c.version) << " " << int(c.channels);
        if (c.error != ERR_NONE) {
            EXPECT_EQ(run.error(), c.error) << int(c.version) << " " << int(c.channels);
        }
    }
}

TEST(AmfFile, HeaderValuesTitleAndRules) {
    AmfFile f;
    f.title = "Song name";
    f.tempo = 140;
    f.speed = 3;
    const Bytes bytes = f.build();
    LoaderRun run(loader_amf, bytes);
    ASSERT_TRUE(run.loaded()) << run.error();
    const Module& m = run.module();
    EXPECT_STREQ(m.type_name, "DSMI Module Format 1.4");
    EXPECT_STREQ(m.title, "Song name");
    EXPECT_EQ(kestal_test::load_title(loader_amf, bytes), std::string("Song name"));
    EXPECT_EQ(m.rules, RULES_DSMI);
    EXPECT_EQ(m.initial_tempo, 140);
    EXPECT_EQ(m.initial_speed, 3);
    EXPECT_EQ(m.tempo_threshold, 32);
    EXPECT_NE(m.flags & MOD_SLIDE_TICK0, 0);
    EXPECT_EQ(m.num_positions, 1);
    EXPECT_EQ(m.num_patterns, 1);
    EXPECT_EQ(m.num_tracks, 5);  // four track numbers, plus one

    f.version = 11;  // no tempo or speed in the file
    // The builder object still carries tempo 140 and speed 3 from above, so getting 125 and 6
    // shows that the loader falls back to its defaults for version 11 instead of taking the values
    // from other bytes.
    LoaderRun old(loader_amf, f.build());
    ASSERT_TRUE(old.loaded()) << old.error();
    EXPECT_STREQ(old.module().type_name, "DSMI Module Format 1.1");
    EXPECT_EQ(old.module().initial_tempo, 125);
    EXPECT_EQ(old.module().initial_speed, 6);
}

TEST(AmfFile, PanPositionsAndOwnPanning) {
    AmfFile f;
    f.channels = 6;
    const s8 pans[] = {-64, 0, 63, 64, 100, -100};
    std::copy(std::begin(pans), std::end(pans), f.pan_positions);
    f.orders[0].tracks.assign(6, 1);
    LoaderRun run(loader_amf, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    // The values follow (position + 64) * 2: -64 gives 0, 0 gives 128 and 63 gives 254. Position
    // 64 would give 256 and is held to 255, 100 stands for surround, and -100 ends at 0 instead of
    // going negative.
    const u16 expected[] = {0, 128, 254, 255, PAN_SURROUND, 0};
    for (int c = 0; c < 6; ++c) EXPECT_EQ(run.module().panning[c], expected[c]) << c;
    // A surround position means the module does not keep its own panning.
    EXPECT_EQ(run.module().flags & MOD_OWN_PANNING, 0);

    struct Case {
        std::vector<s8> pans;
        bool own;
    };
    // One channel at its default side is enough to clear the flag, even when the others differ
    // from the default. In the last row both channels are hard, but neither is on its default
    // side.
    const Case cases[] = {
        {{-32, 32, 32, -32}, true},
        {{-64, 0, 0, 0}, false},  // channel 0 exactly hard left, as the default puts it
        {{0, 64, 0, 0}, false},   // channel 1 exactly hard right
        {{64, -64, 0, 0}, true},  // hard, but on the other sides
    };
    for (const Case& c : cases) {
        AmfFile g;
        std::copy(c.pans.begin(), c.pans.end(), g.pan_positions);
        LoaderRun r(loader_amf, g.build());
        ASSERT_TRUE(r.loaded()) << r.error();
        EXPECT_EQ((r.module().flags & MOD_OWN_PANNING) != 0, c.own) << int(c.pans[0]) << " " << int(c.pans[1]);
    }
}

TEST(AmfFile, TrackTablePointsPatternsAtStoredTracks) {
    AmfFile f;
    f.channels = 4;
    f.orders = {{32, {1, 2, 0, 9}}, {64, {2, 2, 3, 1}}};
    f.track_table = {2, 1, 0};  // track 1 in stored track 2, track 2 in 1, track 3 nowhere
    f.stored_tracks = {{AmfEvent{0, 60, -1}}, {AmfEvent{1, 61, -1}}};
    LoaderRun run(loader_amf, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    const Module& m = run.module();
    EXPECT_EQ(m.num_tracks, 9);  // two orders of four channels, plus one
    EXPECT_EQ(m.pattern_rows[0], 32);
    EXPECT_EQ(m.pattern_rows[1], 64);
    // Order entries pass through two one-based steps. Track 1 finds 2 in the table, which is
    // stored track index 1; track 2 finds 1, index 0. Track 0, and track 3 whose table entry is 0,
    // become 0xFFFF for no track. Track 9 lies past the three table entries and becomes 2, the
    // index after the two stored tracks.
    const u16 expected[] = {1, 0, 0xFFFF, 2, 0, 0, 0xFFFF, 1};
    for (int e = 0; e < 8; ++e) EXPECT_EQ(m.pattern_tracks[e], expected[e]) << e;
    // Channel 0 uses stored track index 1, whose event is on row 1; channel 1 uses index 0, with
    // its event on row 0. Notes in the file lie 12 above those in the track, so 61 is written as
    // 49 and 60 as 48.
    EXPECT_EQ(run.row(0, 0, 1), (Bytes{OP_NOTE, 49}));
    EXPECT_EQ(run.row(0, 1, 0), (Bytes{OP_NOTE, 48}));
    // Track numbers beyond the table lead to the empty track after the stored ones.
    ASSERT_NE(m.tracks[2], nullptr);
    for (u16 row = 0; row < 64; ++row) EXPECT_TRUE(run.row(0, 3, row).empty());
}

TEST(AmfFile, EventsFillTheRows) {
    // An event is a row, a command and a signed parameter. Commands below 127 are notes with the
    // volume as parameter, where -1 means none. Command 127 copies the row at the distance in the
    // parameter: row 5 with -5 takes row 0, while row 6 with -7 points at row -1. Command 128 sets
    // the instrument, and the effects start at 129.
    AmfFile f = with_track({
        AmfEvent{0, 60, 31},    // note 60 (track note 48), volume 31
        AmfEvent{0, 128, 2},    // instrument 3
        AmfEvent{1, 50, -1},    // note without volume
        AmfEvent{2, 131, 10},   // volume alone
        AmfEvent{5, 127, -5},   // copy of row 0
        AmfEvent{6, 127, -7},   // before the track's start: nothing
        AmfEvent{7, 12, -1},    // note 12 and below play nothing
        AmfEvent{8, 129, 5},    // effect 1, speed
        AmfEvent{8, 255, 0},    // nothing
        AmfEvent{0xFF, 0xFF, -1},
    });
    LoaderRun run(loader_amf, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    // The opcodes do not keep the order of the events: the instrument is written before the note,
    // although the note comes first in the file. It is written as 2 because the track counts
    // instruments from zero.
    const Bytes row0 = {OP_INSTRUMENT, 2, OP_NOTE, 48, OP_VOLCOL, VOLCOL_SET_VOLUME, 31};
    EXPECT_EQ(run.row(0, 0, 0), row0);
    EXPECT_EQ(run.row(0, 0, 1), (Bytes{OP_NOTE, 38}));
    EXPECT_EQ(run.row(0, 0, 2), (Bytes{OP_VOLCOL, VOLCOL_SET_VOLUME, 10}));
    EXPECT_EQ(run.row(0, 0, 5), row0);
    EXPECT_TRUE(run.row(0, 0, 6).empty());
    EXPECT_TRUE(run.row(0, 0, 7).empty());
    EXPECT_EQ(run.row(0, 0, 8), (Bytes{OP_S3M_A, 5}));
}

TEST(AmfFile, EffectsBecomeOpcodes) {
    struct Case {
        u8 code;
        s8 parameter;
        Bytes written;
    };
    // The sign picks a direction: code 2 puts 3 in the high nibble as 0x30 and -5 in the low one
    // as 0x05. Code 22 divides by four, so 8 becomes 0xE2 and -12 becomes 0xE3. Codes 4 and 18
    // choose between E and F, and with 0 they take the direction of the portamento before, so
    // those rows must stay behind their negative ones.
    const std::vector<Case> cases = {
        {1, 4, {OP_S3M_A, 4}},
        {2, 3, {OP_S3M_D, 0x30}},
        {2, -5, {OP_S3M_D, 0x05}},
        {2, 0, {}},
        {4, 7, {OP_S3M_E, 7}},
        {4, -9, {OP_S3M_F, 9}},
        {4, 0, {OP_S3M_F, 0}},  // repeats the last direction
        {6, 0x20, {OP_IT_G, 0x20}},
        {7, 0x31, {OP_S3M_I, 0x31}},
        {8, 0x37, {OP_PT_0, 0x37}},
        {9, 0x44, {OP_PT_4, 0x44}},
        {10, 2, {OP_PT_3, 0, OP_S3M_D, 0x20}},
        {11, -2, {OP_PT_4, 0, OP_S3M_D, 0x02}},
        {11, 0, {OP_PT_4, 0}},
        {12, 16, {OP_PT_D, 16}},
        {13, 3, {OP_PT_B, 3}},
        {15, 0x23, {OP_S3M_Q, 0x03}},
        {16, 0x40, {OP_PT_9, 0x40}},
        {17, 3, {OP_S3M_D, 0x3F}},
        {17, -3, {OP_S3M_D, 0xF3}},
        {18, 2, {OP_S3M_E, 0xF2}},
        {18, -2, {OP_S3M_F, 0xF2}},
        {18, 0, {OP_S3M_F, 0}},
        {19, 0x23, {OP_PT_E, 0xD3}},
        {21, 0x7D, {OP_S3M_T, 0x7D}},
        {22, 8, {OP_S3M_E, 0xE2}},
        {22, -12, {OP_S3M_F, 0xE3}},
        {23, 0, {OP_PT_8, 128}},
        {23, 64, {OP_PT_8, 255}},
        {23, -64, {OP_PT_8, 0}},
        {23, 100, {OP_IT_S0, 0x91}},
        {5, 5, {}},
        {14, 5, {}},
    };
    std::vector<AmfEvent> events;
    // Case i goes to row i of a single track. This keeps the portamento memory alive between cases
    // and limits the table to 64 of them, since an event on row 64 is refused. The command byte is
    // 128 plus the code, so code 23 is written as 151.
    for (std::size_t i = 0; i < cases.size(); ++i)
        events.push_back(AmfEvent{static_cast<u8>(i), static_cast<u8>(128 + cases[i].code), cases[i].parameter});
    LoaderRun run(loader_amf, with_track(events).build());
    ASSERT_TRUE(run.loaded()) << run.error();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(run.row(0, 0, static_cast<u16>(i)), cases[i].written)
            << "code " << int(cases[i].code) << " parameter " << int(cases[i].parameter);
    }
    EXPECT_NE(run.module().flags & MOD_OWN_PANNING, 0) << "a panning effect gives the module its own panning";
}

TEST(AmfFile, EffectOrderMemoryAndVolumeCut) {
    // Note 4 is among the notes that play nothing, so row 0 keeps just its effects. Command 150
    // with 4 is written as 0xE1, a quarter of 4 under 0xE0, and it also sets the direction that
    // the portamento with 0 on row 3 takes up.
    AmfFile f = with_track({
        AmfEvent{0, 4, 31},      // note and volume
        AmfEvent{0, 129, 3},     // first effect
        AmfEvent{0, 148, 0},     // set volume 0: the row's volume goes
        AmfEvent{1, 132, 0},     // portamento 0 before any portamento: nothing
        AmfEvent{2, 150, 4},     // extra fine down
        AmfEvent{3, 132, 0},     // repeats it
    });
    LoaderRun run(loader_amf, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    // Effects run from the last one in the file to the first.
    EXPECT_EQ(run.row(0, 0, 0), (Bytes{OP_PT_C, 0, OP_S3M_A, 3}));
    EXPECT_TRUE(run.row(0, 0, 1).empty());
    EXPECT_EQ(run.row(0, 0, 2), (Bytes{OP_S3M_E, 0xE1}));
    EXPECT_EQ(run.row(0, 0, 3), (Bytes{OP_S3M_E, 0}));
}

TEST(AmfFile, SampleHeadersAndDataOrder) {
    AmfFile f;
    AmfSample a;
    a.name = "second data";
    a.data_index = 2;
    a.length = 4;
    a.data = {0xB0, 0xB1, 0xB2, 0xB3};
    a.rate = 8368;
    a.volume = 50;
    a.loop_start = 1;
    a.loop_end = 4;
    AmfSample b;
    b.name = "first data";
    b.data_index = 1;
    b.length = 3;
    b.data = {0xA0, 0xA1, 0xA2};
    b.loop_start = 1;
    b.loop_end = 3;  // a loop of two frames is no loop
    AmfSample none;
    none.type = 0;
    none.name = "empty";
    none.length = 50;
    AmfSample shared = b;  // the same data index as b: no data of its own
    shared.name = "shared";
    shared.data.clear();
    f.samples = {a, b, none, shared};
    const Bytes bytes = f.build();
    LoaderRun run(loader_amf, bytes);
    ASSERT_TRUE(run.loaded()) << run.error();
    const Module& m = run.module();
    ASSERT_EQ(m.num_samples, 4);
    EXPECT_EQ(m.num_instruments, 4);
    const Sample& s0 = m.samples[0];
    EXPECT_STREQ(s0.name, "second data");
    EXPECT_EQ(s0.speed, 8363u);
    EXPECT_EQ(s0.volume, 50);
    EXPECT_EQ(s0.flags, SMP_LOOP);
    ASSERT_EQ(s0.length, 4u);
    EXPECT_EQ(bytes[s0.seek_pos], 0xB0);
    const Sample& s1 = m.samples[1];
    EXPECT_EQ(s1.flags, 0);
    ASSERT_EQ(s1.length, 3u);
    EXPECT_EQ(bytes[s1.seek_pos], 0xA0);
    // The three bytes of b lie directly before those of a, because the data is stored in the order
    // of the data indexes and not of the headers. Handing it out in header order would give both
    // samples the wrong bytes.
    EXPECT_EQ(s1.seek_pos + 3, s0.seek_pos);
    EXPECT_STREQ(m.samples[2].name, "empty");
    // Type 0 means there is no data, so the length of 50 in the header is ignored.
    EXPECT_EQ(m.samples[2].length, 0u);
    EXPECT_EQ(m.samples[3].length, 0u);
    EXPECT_EQ(m.samples[3].seek_pos, 0u);
}

TEST(AmfFile, Version10SampleHeadersOfEitherSize) {
    for (const bool long_headers : {false, true}) {
        AmfFile f;
        f.version = 10;
        f.long_sample_headers = long_headers;
        AmfSample s;
        s.length = 40;
        s.loop_start = 8;
        s.loop_end = 20;
        s.data.assign(40, 0x80);
        f.samples = {s, s};
        // The test looks at the second sample because its header starts where the first one ends.
        // A wrong choice of header size would misplace it and what follows, including the track
        // that row 0 is read from.
        f.samples[1].data_index = 2;
        f.stored_tracks[0] = {AmfEvent{0, 60, -1}};
        LoaderRun run(loader_amf, f.build());
        ASSERT_TRUE(run.loaded()) << long_headers << " " << run.error();
        const Sample& loaded = run.module().samples[1];
        EXPECT_EQ(loaded.length, 40u) << long_headers;
        EXPECT_EQ(loaded.loop_start, 8u) << long_headers;
        // The short headers have no loop end: the loop runs to the end.
        EXPECT_EQ(loaded.loop_end, long_headers ? 20u : 40u) << long_headers;
        EXPECT_EQ(run.row(0, 0, 0), (Bytes{OP_NOTE, 48})) << long_headers;
    }
}

TEST(AmfFile, DamagedFilesGiveTheirErrorCodes) {
    std::vector<kestal_test::RefusedFile> cases;
    const Bytes good = with_track({AmfEvent{0, 60, -1}}).build();
    // These offsets depend on how long the builder makes the parts of its default version 14 file.
    // When that file changes, the numbers have to move along, or a cut falls into another part and
    // gives another error code.
    cases.push_back({"ends in the header", Bytes(good.begin(), good.begin() + 60), ERR_LOAD_HEADER});
    cases.push_back({"ends in the orders", Bytes(good.begin(), good.begin() + 80), ERR_LOAD_HEADER});
    cases.push_back({"ends in a sample header", Bytes(good.begin(), good.begin() + 120), ERR_LOAD_SAMPLEINFO});
    cases.push_back({"ends in the track table", Bytes(good.begin(), good.begin() + 153), ERR_LOAD_TRACK});
    cases.push_back({"ends in a track", Bytes(good.begin(), good.end() - 4), ERR_LOAD_TRACK});
    {
        AmfFile f;
        f.orders.clear();
        cases.push_back({"no orders", f.build(), ERR_MODULE_FORMAT});
    }
    // Rows run from 0 to 63, one row takes at most three effects, and the effect codes end at 23,
    // so command 152, which is code 24, is refused. Command 255 is an exception and is skipped, as
    // EventsFillTheRows shows.
    const std::vector<std::pair<const char*, std::vector<AmfEvent>>> bad_tracks = {
        {"row 64", {AmfEvent{64, 60, -1}}},
        {"end marker before the last event", {AmfEvent{0xFF, 0xFF, -1}, AmfEvent{0, 60, -1}}},
        {"a fourth effect", {AmfEvent{0, 129, 1}, AmfEvent{0, 129, 2}, AmfEvent{0, 129, 3}, AmfEvent{0, 129, 4}}},
        {"command 152", {AmfEvent{0, 152, 1}}},
    };
    for (const auto& [what, events] : bad_tracks) cases.push_back({what, with_track(events).build(), ERR_LOAD_TRACK});
    {
        AmfFile f;
        f.track_table = {1, 2, 3, 40};  // names more stored tracks than the slots hold
        cases.push_back({"track table beyond the slots", f.build(), ERR_LOAD_TRACK});
    }
    kestal_test::expect_refused(loader_amf, cases);
}

}  // namespace
