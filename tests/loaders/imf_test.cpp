// The Imago Orpheus loader on small composed files.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kestal/error.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/track.h"
#include "support/imf_file_builder.h"
#include "support/loader_harness.h"

using namespace kestal;

namespace {

using kestal_test::ImfEntry;
using kestal_test::ImfFile;
using kestal_test::ImfInstrument;
using kestal_test::ImfPattern;
using kestal_test::ImfSample;
using kestal_test::LoaderRun;

// Builds small Imago Orpheus files in memory, loads them with loader_imf and checks the module,
// the opcode bytes of its cells or the error code. small_sample makes a 16-byte sample, a size
// that later offset checks rely on, and one_instrument_song puts one into an instrument as the
// usual starting song. A test edits that song or fills a bare ImfFile, calls build and hands the
// bytes to LoaderRun. In the file samples belong to instruments, while the module has one flat
// list, so the renumbering is checked too.
ImfSample small_sample(const std::string& name = "smp") {
    ImfSample s;
    s.name = name;
    s.length = 16;
    return s;
}

ImfFile one_instrument_song() {
    ImfFile f;
    ImfInstrument ins;
    ins.name = "piano";
    ins.samples.push_back(small_sample());
    f.instruments.push_back(ins);
    return f;
}

TEST(ImfFile, RecognisesTheSignatureAtOffset60) {
    std::vector<u8> bytes = one_instrument_song().build();
    EXPECT_TRUE(LoaderRun(loader_imf, bytes).recognised());
    // The last of the four signature bytes, 60 to 63.
    bytes[63] = '1';
    EXPECT_FALSE(LoaderRun(loader_imf, bytes).recognised());
}

TEST(ImfFile, HeaderValuesAndTitle) {
    ImfFile f = one_instrument_song();
    f.title = "Astaris";
    f.speed = 5;
    f.tempo = 128;
    f.master_volume = 48;
    f.orders = {0, 255, 0};
    LoaderRun run(loader_imf, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    Module& m = run.module();
    EXPECT_STREQ(m.title, "Astaris");
    EXPECT_STREQ(m.type_name, "Imago Orpheus");
    EXPECT_EQ(m.rules, RULES_IMAGO);
    EXPECT_EQ(m.initial_speed, 5);
    EXPECT_EQ(m.initial_tempo, 128);
    // The master volume is doubled, 48 to 96.
    EXPECT_EQ(m.initial_volume, 96);
    EXPECT_EQ(m.tempo_threshold, 32);
    EXPECT_EQ(m.flags & (MOD_INSTRUMENTS | MOD_ARP_MEMORY | MOD_OWN_PANNING),
              MOD_INSTRUMENTS | MOD_ARP_MEMORY | MOD_OWN_PANNING);
    EXPECT_EQ(m.flags & (MOD_LINEAR_FREQ | MOD_FT_PERIODS), 0);
    // Skipped orders take no position.
    EXPECT_EQ(m.num_positions, 2);

    // Bit 0 of the file's flags selects linear slides, which were off in the load above.
    f.flags = 1;
    EXPECT_NE(LoaderRun(loader_imf, f.build()).module().flags & MOD_LINEAR_FREQ, 0);

    EXPECT_EQ(kestal_test::load_title(loader_imf, f.build()), "Astaris");
}

// Status 0 is on, 1 muted and 2 off. A muted channel normally keeps its place with volume 0, as in
// the second file. The first file, with channel 0 on and the next fifteen muted, is taken as a
// song whose channels are all at full volume, 64.
TEST(ImfFile, ChannelStatusesDecideTheModuleChannels) {
    // Channel 0 on and 1 to 15 muted: all sixteen play.
    ImfFile all = one_instrument_song();
    for (int c = 0; c < 32; ++c) all.channels[c].status = c == 0 ? 0 : (c < 16 ? 1 : 2);
    LoaderRun run(loader_imf, all.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    EXPECT_EQ(run.module().num_channels, 16);
    for (int c = 0; c < 16; ++c) EXPECT_EQ(run.module().channel_volume[c], 64) << c;

    // Channels switched off take no module channel; their data is dropped.
    ImfFile f = one_instrument_song();
    for (int c = 0; c < 32; ++c) f.channels[c].status = 2;
    // Each pair is panning, then status. File channels 0, 2 and 5 close up to module channels 0, 1
    // and 2 and take their panning with them.
    f.channels[0] = {10, 0};
    f.channels[2] = {200, 1};  // muted
    f.channels[5] = {30, 0};
    // Channel 1 is off, so its note must vanish and not slip into a neighbour. The 0x41 of channel
    // 2 must arrive in module channel 1 as 4 * 12 + 1 = 49.
    f.patterns[0].entries = {ImfEntry{0, 1, 0x40, 1}, ImfEntry{0, 2, 0x41, 1}, ImfEntry{1, 5, 0x42, 1}};
    LoaderRun sparse(loader_imf, f.build());
    ASSERT_TRUE(sparse.loaded()) << sparse.error();
    Module& m = sparse.module();
    ASSERT_EQ(m.num_channels, 3);
    EXPECT_EQ(m.panning[0], 10);
    EXPECT_EQ(m.panning[1], 200);
    EXPECT_EQ(m.panning[2], 30);
    EXPECT_EQ(m.channel_volume[1], 0);
    EXPECT_EQ(m.channel_volume[2], 64);
    EXPECT_TRUE(sparse.row(0, 0, 0).empty());
    EXPECT_EQ(sparse.row(0, 1, 0), (std::vector<u8>{OP_INSTRUMENT, 0, OP_NOTE, 49}));
    EXPECT_EQ(sparse.row(0, 2, 1), (std::vector<u8>{OP_INSTRUMENT, 0, OP_NOTE, 50}));
}

TEST(ImfFile, NotesAndEffectsBecomeOpcodes) {
    struct Case {
        int effect;
        u8 x;
        std::vector<u8> expected;
    };
    // An empty list means that no opcode may be written: tempo 20 lies under the threshold of 32
    // and volume 65 over 64. Panning is doubled and capped, so 0x80 gives 255 and not 256. Effect
    // 30 reads its parameter as decimal digits, 0x12 as 12. Effect 20 has two scales: 0x20 / 4 = 8
    // gives 0xE8, while 0x48 / 4 = 18 would not fit one digit, and 0x48 / 16 = 4 gives 0xF4.
    const std::vector<Case> cases = {
        {1, 3, {OP_S3M_A, 3}},
        {2, 20, {}},
        {2, 140, {OP_S3M_T, 140}},
        {4, 8, {OP_IT_G, 8, OP_S3M_D, 0}},
        {10, 0x40, {OP_PT_8, 0x80}},
        {10, 0x80, {OP_PT_8, 255}},
        {12, 65, {}},
        {14, 0x05, {OP_S3M_D, 0xF5}},
        {14, 0x30, {OP_S3M_D, 0x3F}},
        {15, 0x30, {OP_PT_E, 0x53}},
        {20, 0x48, {OP_S3M_F, 0xF4}},
        {20, 0x20, {OP_S3M_F, 0xE8}},
        {21, 0, {OP_S3M_E, 0}},
        {26, 0, {OP_KEYOFF}},
        {30, 0x12, {OP_PT_D, 12}},
        {31, 32, {OP_XM_G, 64}},
        {33, 0x13, {OP_PT_E, 0x03}},
        {33, 0x83, {OP_PT_E, 0x73}},
        {33, 0xC2, {OP_PT_E, 0xC2}},
        {33, 0xA3, {OP_PT_E, 0x63}},
        {33, 0xB3, {OP_PT_E, 0xE3}},
        {33, 0xE0, {OP_IT_S0, 0x77, OP_IT_S0, 0x79, OP_IT_S0, 0x7B}},
        {33, 0x25, {}},
        {33, 0x05, {}},
        {22, 7, {}},
    };
    // The table goes on channel 0 and three mixed cells on channel 1, so both can start at row 0
    // without sharing a cell.
    ImfFile f = one_instrument_song();
    ImfPattern& p = f.patterns[0];
    p.entries.push_back(ImfEntry{0, 1, 0x45, 1});  // octave 4, semitone 5
    // Note off silences, and drops a set-volume in either effect column.
    p.entries.push_back(ImfEntry{1, 1, 0xA3, 0, 12, 40, 5, 4});
    p.entries.push_back(ImfEntry{2, 1, -1, 0, 12, 40, 13, 2});  // both columns, first one first
    for (std::size_t i = 0; i < cases.size(); ++i)
        p.entries.push_back(ImfEntry{static_cast<int>(i), 0, -1, 0, cases[i].effect, cases[i].x});
    LoaderRun run(loader_imf, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    // Semitones count from 0 here: 0x45 is 4 * 12 + 5 = 53.
    EXPECT_EQ(run.row(0, 1, 0), (std::vector<u8>{OP_INSTRUMENT, 0, OP_NOTE, 53}));
    // The note off is written as volume 0. The volume 40 in the first column would undo it and is
    // dropped, while the effect in the second column stays.
    EXPECT_EQ(run.row(0, 1, 1), (std::vector<u8>{OP_PT_C, 0, OP_XM_4, 4}));
    EXPECT_EQ(run.row(0, 1, 2), (std::vector<u8>{OP_PT_C, 40, OP_S3M_D, 2}));
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(run.row(0, 0, static_cast<u16>(i)), cases[i].expected) << cases[i].effect << " " << int(cases[i].x);
}

// An instrument's map counts its own samples from 0, but the module numbers samples through the
// whole file. The first instrument has two, so sample 0 of the second becomes number 2.
TEST(ImfFile, InstrumentsMapNotesToTheirOwnSamples) {
    ImfFile f;
    ImfInstrument first;
    first.samples = {small_sample("a"), small_sample("b")};
    first.map.fill(0);
    first.map[10] = 1;
    first.map[11] = 2;  // beyond its two samples: nothing plays
    first.fadeout = 512;
    first.volume = {3, 1, 0, 2, 0x03, {{0, 64}, {10, 32}, {20, 0}}};
    first.panning = {1, 0, 0, 0, 0x01, {{0, 128}}};  // one point: off
    first.pitch = {2, 0, 0, 0, 0x01, {{0, 32}, {5, 40}}};
    ImfInstrument second;
    // The length argument keeps the four zero bytes; the literal alone would end at the first zero
    // and give an empty string.
    second.signature = std::string("\0\0\0\0", 4);  // always accepted
    ImfSample wide = small_sample("wide");
    wide.length = 2000;
    wide.loop_start = 100;
    wide.loop_end = 1000;
    // The four set bits give loop, two-way loop, 16 bits and own panning. With 16 bits, length and
    // loop points turn from bytes into frames: 2000, 100 and 1000 become 1000, 50 and 500.
    wide.flags = 0x0F;
    wide.volume = 0xC0;  // bit 7 is not part of the volume
    wide.panning = 77;
    wide.rate = 22050;
    second.samples = {wide};
    f.instruments = {first, second};
    LoaderRun run(loader_imf, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    Module& m = run.module();
    ASSERT_EQ(m.num_instruments, 2);
    ASSERT_EQ(m.num_samples, 3);
    const Instrument& a = m.instruments[0];
    EXPECT_EQ(a.sample_number[0], 0);
    EXPECT_EQ(a.sample_number[10], 1);
    // A note without a sample is marked twice, by sample 0xFFFF and note 255.
    EXPECT_EQ(a.sample_number[11], 0xFFFF);
    EXPECT_EQ(a.sample_note[11], 255);
    EXPECT_EQ(a.sample_note[10], 10);
    EXPECT_EQ(a.fadeout, 512);
    EXPECT_EQ(a.vol_env.flags, ENV_ON | ENV_SUSTAIN);
    EXPECT_EQ(a.vol_env.num_points, 3);
    EXPECT_EQ(a.vol_env.loop_end, 2);
    // Volume envelopes are scaled to the player's 0..256.
    EXPECT_EQ(a.vol_env.points[0].value, 256);
    EXPECT_EQ(a.vol_env.points[1].pos, 10);
    EXPECT_EQ(a.vol_env.points[1].value, 128);
    EXPECT_EQ(a.pan_env.flags & ENV_ON, 0);
    // Panning values stay as stored, unlike volume values, which are multiplied by 4 (32 to 128).
    EXPECT_EQ(a.pan_env.points[0].value, 128);
    // Off although it has two points, so the point count that switches off the panning envelope is
    // not the reason here.
    EXPECT_EQ(a.pitch_env.flags & ENV_ON, 0);
    EXPECT_EQ(m.instruments[1].sample_number[0], 2);

    const Sample& s = m.samples[2];
    EXPECT_STREQ(s.name, "wide");
    EXPECT_EQ(s.length, 1000u);
    EXPECT_EQ(s.loop_start, 50u);
    EXPECT_EQ(s.loop_end, 500u);
    EXPECT_EQ(s.volume, 0x40);
    EXPECT_EQ(s.panning, 77);
    EXPECT_EQ(s.speed, 22050u);
    EXPECT_EQ(s.flags, SMP_SIGNED | SMP_LOOP | SMP_BIDI | SMP_16BIT | SMP_OWN_PAN);
    EXPECT_EQ(s.seek_pos, f.build().size() - 2000);
    // A sample's header stands right before its data, so from one data start to the next it is 16
    // bytes of data and a 64-byte header.
    EXPECT_EQ(m.samples[1].seek_pos, m.samples[0].seek_pos + 16 + 64);
}

TEST(ImfFile, LinearSlidesMoveNotesBySampleOffsets) {
    // Three instruments of one sample each, at 8363 Hz, an octave below it
    // and far below; every note of an instrument maps to its sample.
    ImfFile f;
    f.flags = 1;
    // The rate becomes a shift of the notes. 4182 is half of 8363 and gives 12 semitones less; 120
    // lies about 73 semitones down, so note 5 would fall below 0.
    for (u32 rate : {8363u, 4182u, 120u}) {
        ImfInstrument ins;
        ImfSample s = small_sample();
        s.rate = rate;
        ins.samples = {s};
        f.instruments.push_back(ins);
    }
    LoaderRun run(loader_imf, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    const Instrument* ins = run.module().instruments;
    for (int t : {24, 60, 100}) {
        // Compared with the first instrument and not with t, so a rounding offset shared by both
        // cancels out. The next check limits that offset to 1.
        EXPECT_EQ(ins[1].sample_note[t], ins[0].sample_note[t] - 12) << t;
        EXPECT_NEAR(ins[0].sample_note[t], t, 1) << t;
    }
    EXPECT_EQ(ins[2].sample_note[5], 0);  // limited at 0

    // Without linear slides the notes stay as they are and the rate is found in the sample's speed
    // alone.
    f.flags = 0;
    LoaderRun plain(loader_imf, f.build());
    ASSERT_TRUE(plain.loaded());
    for (int t : {5, 60}) EXPECT_EQ(plain.module().instruments[1].sample_note[t], t);
    EXPECT_EQ(plain.module().samples[1].speed, 4182u);
}

TEST(ImfFile, DamagedFilesAreRefusedWithACode) {
    struct Case {
        const char* what;
        ImfFile file;
        std::size_t keep;  // 0 = all
        int error;
    };
    std::vector<Case> cases;
    // 300 and 700 bytes both keep the signature at 60 to 63, so these files are recognised and
    // fail only while loading.
    cases.push_back({"channel table cut short", one_instrument_song(), 300, ERR_LOAD_HEADER});
    cases.push_back({"order list cut short", one_instrument_song(), 700, ERR_LOAD_HEADER});
    {
        ImfFile f = one_instrument_song();
        f.patterns[0].rows = 257;
        cases.push_back({"too many rows", f, 0, ERR_LOAD_PATTERN});
    }
    {
        ImfFile f = one_instrument_song();
        f.patterns[0].size_override = 3;
        cases.push_back({"pattern size below its head", f, 0, ERR_LOAD_PATTERN});
    }
    {
        ImfFile f = one_instrument_song();
        f.patterns[0].rows = 4;
        // A zero byte ends a row, so the data runs out before the fourth row is closed.
        f.patterns[0].raw = {0, 0, 0};  // three rows where four are declared
        cases.push_back({"packed rows short of the row count", f, 0, ERR_LOAD_PATTERN});
    }
    {
        ImfFile f = one_instrument_song();
        ImfInstrument second;
        // The bad signature is on the second instrument, so the refusal comes after a whole
        // instrument has been read.
        second.signature = "XX10";
        second.samples = {small_sample()};
        f.instruments.push_back(second);
        cases.push_back({"instrument signature", f, 0, ERR_LOAD_SAMPLEINFO});
    }
    {
        ImfFile f = one_instrument_song();
        f.instruments[0].samples[0].signature = "IX10";
        cases.push_back({"sample signature", f, 0, ERR_LOAD_SAMPLEINFO});
    }
    {
        ImfFile f = one_instrument_song();
        f.instruments[0].sample_count = 17;
        cases.push_back({"too many samples", f, 0, ERR_LOAD_SAMPLEINFO});
    }
    {
        ImfFile f = one_instrument_song();
        f.instruments[0].volume.points = 17;
        cases.push_back({"too many envelope points", f, 0, ERR_LOAD_SAMPLEINFO});
    }
    {
        ImfFile f = one_instrument_song();
        f.instruments[0].samples.clear();
        cases.push_back({"no samples", f, 0, ERR_LOAD_SAMPLEINFO});
    }
    {
        ImfFile f = one_instrument_song();
        const std::size_t size = f.build().size();
        // Takes off the 16 data bytes and the last 30 bytes of the 64-byte header before them.
        cases.push_back({"sample header cut short", f, size - 16 - 30, ERR_LOAD_SAMPLEINFO});
    }
    for (const Case& c : cases) {
        std::vector<u8> bytes = c.file.build();
        if (c.keep != 0) bytes.resize(c.keep);
        LoaderRun run(loader_imf, bytes);
        ASSERT_TRUE(run.recognised()) << c.what;
        EXPECT_FALSE(run.loaded()) << c.what;
        EXPECT_EQ(run.error(), c.error) << c.what;
    }
}

}  // namespace
