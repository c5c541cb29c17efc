// The IT loader: header, orders, filter configuration, message, samples and
// instruments of both layouts, on small composed files.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestal/error.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/track.h"
#include "loaders/s3m_it_common.h"
#include "support/it_file_builder.h"
#include "support/loader_harness.h"

using namespace kestal;

namespace {

using kestal_test::it_entry;
using kestal_test::ItFile;
using kestal_test::ItInstrument;
using kestal_test::ItSample;
using kestal_test::LoaderRun;
using Bytes = std::vector<u8>;

ItFile basic_song() {
    ItFile f;
    ItSample s;
    s.data.assign(32, 0);
    f.samples.push_back(s);
    f.instruments.push_back(ItInstrument{});
    Bytes data = it_entry(1, 0x03, {60, 1});
    data.insert(data.end(), 64, 0);
    f.patterns.push_back({64, data});
    return f;
}

TEST(ItLoader, Probe) {
    Bytes bytes = basic_song().build();
    EXPECT_TRUE(LoaderRun(loader_it, bytes).recognised());
    bytes[3] = 'N';
    EXPECT_FALSE(LoaderRun(loader_it, bytes).recognised());
}

// The early writer whose files run pattern loops its own way: created with
// 0x0217, compatible with 0x0200, and no name block behind the offset
// tables (and the edit history, when the header announces one).
TEST(ItLoader, EarlyWriterFingerprint) {
    const Bytes no_history = {0, 0};
    const Bytes one_entry = {1, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    auto with = [](Bytes a, const char* id) {
        a.insert(a.end(), id, id + 4);
        a.insert(a.end(), 4, 0);
        return a;
    };
    const struct {
        const char* what;
        u16 cwt, cmwt, special;
        Bytes after_tables;
        u8 writer_loops;
    } cases[] = {
        {"an empty edit history", 0x0217, 0x0200, 0x02, no_history, 1},
        {"a history entry", 0x0217, 0x0200, 0x02, one_entry, 1},
        {"no history, no block", 0x0217, 0x0200, 0x00, {}, 1},
        {"pattern names after the history", 0x0217, 0x0200, 0x02, with(no_history, "PNAM"), 0},
        {"channel names after a history entry", 0x0217, 0x0200, 0x02, with(one_entry, "CNAM"), 0},
        {"pattern names without a history", 0x0217, 0x0200, 0x00, with({}, "PNAM"), 0},
        {"compatible with 0x0214", 0x0217, 0x0214, 0x02, no_history, 0},
        {"created with 0x0214", 0x0214, 0x0200, 0x02, no_history, 0},
    };
    for (const auto& c : cases) {
        ItFile f = basic_song();
        f.cwt = c.cwt;
        f.cmwt = c.cmwt;
        f.special = c.special;
        f.after_tables = c.after_tables;
        LoaderRun run(loader_it, f.build());
        ASSERT_TRUE(run.loaded()) << c.what << ": " << run.error();
        EXPECT_EQ(run.module().writer_loops, c.writer_loops) << c.what;
    }
}

TEST(ItLoader, TypeTextFromTheVersions) {
    const std::vector<std::tuple<u16, u16, std::string>> cases = {
        {0x0214, 0x0200, "ImpulseTracker 2.14"},
        {0x0214, 0x0214, "Compressed ImpulseTracker 2.14"},
        {0x0216, 0x0200, "ImpulseTracker 2.14p3"},
        {0x0218, 0x0214, "Compressed ImpulseTracker 2.14p4"},
        {0x0300, 0x0200, "ImpulseTracker 2.14p3"},
        {0x0100, 0x0200, "ImpulseTracker 1.00"},
        {0x0213, 0x0100, "ImpulseTracker 2.13"},
    };
    for (const auto& [cwt, cmwt, text] : cases) {
        ItFile f = basic_song();
        f.cwt = cwt;
        f.cmwt = cmwt;
        LoaderRun run(loader_it, f.build());
        ASSERT_TRUE(run.loaded()) << std::hex << cwt << " error " << run.error();
        EXPECT_STREQ(run.module().type_name, text.c_str()) << std::hex << cwt << " " << cmwt;
        EXPECT_EQ(run.module().rules, RULES_IMPULSETRACKER);
    }
}

TEST(ItLoader, HeaderValuesAndFlags) {
    ItFile f = basic_song();
    f.title = "An IT song";
    f.global_volume = 100;
    f.speed = 4;
    f.tempo = 140;
    f.flags = 0x01 | 0x04 | 0x08;
    f.channel_volume[0] = 40;
    f.channel_volume[1] = 90;  // beyond the channel volume range
    LoaderRun run(loader_it, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    Module& m = run.module();
    EXPECT_STREQ(m.title, "An IT song");
    EXPECT_EQ(m.initial_volume, 100);
    EXPECT_EQ(m.initial_speed, 4);
    EXPECT_EQ(m.initial_tempo, 140);
    EXPECT_EQ(m.tempo_threshold, 32);
    // Stereo too keeps its own channel panning.
    EXPECT_EQ(m.flags & (MOD_ARP_MEMORY | MOD_CARRY_SLIDES | MOD_FT_PERIODS | MOD_LINEAR_FREQ | MOD_INSTRUMENTS |
                         MOD_NEW_NOTE_ACTIONS | MOD_OWN_PANNING),
              MOD_ARP_MEMORY | MOD_CARRY_SLIDES | MOD_FT_PERIODS | MOD_LINEAR_FREQ | MOD_INSTRUMENTS |
                  MOD_NEW_NOTE_ACTIONS | MOD_OWN_PANNING);
    EXPECT_EQ(m.channel_volume[0], 40);
    EXPECT_EQ(m.channel_volume[1], 64);
}

TEST(ItLoader, ChannelPanning) {
    ItFile mono = basic_song();
    mono.flags = 0x04;
    mono.channel_panning[0] = 0;
    LoaderRun run(loader_it, mono.build());
    ASSERT_TRUE(run.loaded());
    EXPECT_NE(run.module().flags & MOD_OWN_PANNING, 0);
    for (int c = 0; c < 64; ++c) EXPECT_EQ(run.module().panning[c], 128) << c;

    ItFile stereo = basic_song();
    const u8 table[] = {0, 32, 64, 100, 127, 0x80 | 16};
    for (int c = 0; c < 6; ++c) stereo.channel_panning[c] = table[c];
    LoaderRun st(loader_it, stereo.build());
    ASSERT_TRUE(st.loaded());
    const u16 expected[] = {0, 128, 255, PAN_SURROUND, 128, 64};
    for (int c = 0; c < 6; ++c) EXPECT_EQ(st.module().panning[c], expected[c]) << c;

    // The panning, volume and mute of a file channel go with it to the
    // module channel it becomes; bit 7 of the panning mutes the channel.
    ItFile sparse = basic_song();
    sparse.channel_panning[1] = 16;
    sparse.channel_volume[1] = 20;
    sparse.channel_panning[3] = 0x80 | 48;
    sparse.channel_volume[3] = 30;
    Bytes data = it_entry(2, 0x03, {60, 1});
    const Bytes fourth = it_entry(4, 0x03, {60, 1});
    data.insert(data.end(), fourth.begin(), fourth.end());
    data.insert(data.end(), 64, 0);
    sparse.patterns[0] = {64, data};
    LoaderRun moved(loader_it, sparse.build());
    ASSERT_TRUE(moved.loaded()) << moved.error();
    const Module& sm = moved.module();
    ASSERT_EQ(sm.num_channels, 2);
    EXPECT_EQ(sm.panning[0], 64);
    EXPECT_EQ(sm.panning[1], 192);
    EXPECT_EQ(sm.channel_volume[0], 20);
    EXPECT_EQ(sm.channel_volume[1], 30);
    EXPECT_EQ(sm.channel_muted[0], 0);
    EXPECT_EQ(sm.channel_muted[1], 1);

    stereo.channel_panning[7] = 70;
    LoaderRun bad(loader_it, stereo.build());
    EXPECT_FALSE(bad.loaded());
    EXPECT_EQ(bad.error(), ERR_LOAD_HEADER);
}

TEST(ItLoader, OrdersAndTheSparePattern) {
    ItFile f = basic_song();
    f.patterns.push_back(f.patterns[0]);
    f.orders = {0, 1, 2, 3, 254, 1};
    LoaderRun run(loader_it, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    Module& m = run.module();
    EXPECT_EQ(m.num_positions, 3);
    EXPECT_EQ(m.positions[2], 2);  // equal to the pattern count: the spare empty pattern
    EXPECT_EQ(m.positions[3], ORDER_END);

    ItFile none = basic_song();
    none.orders.clear();
    EXPECT_EQ(LoaderRun(loader_it, none.build()).error(), ERR_MODULE_FORMAT);
}

TEST(ItLoader, SampleHeaders) {
    ItFile f = basic_song();
    f.samples.clear();
    ItSample a;
    a.name = "first";
    a.c5_speed = 16726;
    a.flags = 0x01 | 0x02 | 0x10 | 0x40;
    a.convert = 0x01 | 0x04;
    a.panning = 0x80 | 64;
    a.loop_start = 4;
    a.loop_end = 12;
    a.volume = 50;
    a.global_volume = 30;
    a.vib_speed = 5;
    a.vib_depth = 6;
    a.vib_rate = 200;
    a.vib_waveform = 2;
    a.data.assign(64, 0);
    a.data[0] = 0x77;
    ItSample b;
    b.flags = 0x01 | 0x08;  // compressed
    b.panning = 20;
    b.data.assign(8, 0);
    f.samples = {a, b};
    Bytes bytes = f.build();
    LoaderRun run(loader_it, bytes);
    ASSERT_TRUE(run.loaded()) << run.error();
    Module& m = run.module();
    ASSERT_EQ(m.num_samples, 2);
    const Sample& s = m.samples[0];
    EXPECT_STREQ(s.name, "first");
    EXPECT_EQ(s.speed, 8363u);
    EXPECT_EQ(s.length, 32u);
    EXPECT_EQ(s.loop_start, 4u);
    EXPECT_EQ(s.loop_end, 12u);
    EXPECT_EQ(s.volume, 50);
    EXPECT_EQ(s.global_volume, 30);
    EXPECT_EQ(s.panning, 255);
    EXPECT_EQ(s.flags, SMP_16BIT | SMP_LOOP | SMP_BIDI | SMP_SIGNED | SMP_DELTA | SMP_OWN_PAN);
    EXPECT_EQ(s.vib_flags, 0x01);
    EXPECT_EQ(s.vib_type, 2);
    EXPECT_EQ(s.vib_sweep, 144);  // rate x 2 kept to eight bits
    EXPECT_EQ(s.vib_depth, 6);
    EXPECT_EQ(s.vib_rate, 5);
    ASSERT_LT(s.seek_pos, bytes.size());
    EXPECT_EQ(bytes[s.seek_pos], 0x77);
    EXPECT_EQ(m.samples[1].flags, SMP_IT_PACKED | SMP_SIGNED);
    EXPECT_EQ(m.samples[1].panning, 80);
    EXPECT_EQ(m.samples[1].vib_flags, 0);

    // Before version 2.14 the compressed flag is not honoured; before 2.00
    // samples are unsigned and never delta-coded.
    f.cwt = 0x0213;
    EXPECT_EQ(LoaderRun(loader_it, f.build()).module().samples[1].flags, SMP_SIGNED);
    f.cwt = 0x01FF;
    f.instruments[0].old_points.clear();
    LoaderRun old(loader_it, f.build());
    ASSERT_TRUE(old.loaded()) << old.error();
    EXPECT_EQ(old.module().samples[0].flags, SMP_16BIT | SMP_LOOP | SMP_BIDI | SMP_OWN_PAN);
}

TEST(ItLoader, SampleHeaderLimits) {
    struct Case {
        const char* what;
        ItSample sample;
    };
    ItSample fast;
    fast.c5_speed = 0x80000;
    ItSample long_sample;
    long_sample.length = 0x10000000;
    ItSample far_loop;
    far_loop.flags = 0x11;
    far_loop.loop_end = 0x10000000;
    for (const Case& c : {Case{"rate", fast}, Case{"length", long_sample}, Case{"loop", far_loop}}) {
        ItFile f = basic_song();
        f.samples = {c.sample};
        LoaderRun run(loader_it, f.build());
        EXPECT_FALSE(run.loaded()) << c.what;
        EXPECT_EQ(run.error(), ERR_LOAD_SAMPLEINFO) << c.what;
    }
    // A loop beyond the limits of an unlooped sample is not looked at.
    ItFile f = basic_song();
    far_loop.flags = 0x01;
    f.samples = {far_loop};
    EXPECT_TRUE(LoaderRun(loader_it, f.build()).loaded());

    // Offset 0 holds the file header, so a sample said to start there has no
    // data, however long its header says it is (here 2^27 - 1 frames, which a
    // seek position of 0 would have read from wherever the stream stood).
    ItSample nowhere;
    nowhere.length = 0x7FFFFFF;
    nowhere.data_offset = 0;
    f = basic_song();
    f.samples.insert(f.samples.begin(), nowhere);
    LoaderRun run(loader_it, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    EXPECT_EQ(run.module().samples[0].length, 0u);
    EXPECT_EQ(run.module().samples[1].length, 32u);
}

TEST(ItLoader, NewLayoutInstrument) {
    ItFile f = basic_song();
    ItSample second;
    second.data.assign(8, 0);
    f.samples.push_back(second);
    ItInstrument ins;
    ins.name = "piano";
    ins.nna = 0x06;  // only the low two bits count
    ins.dup_type = DC_SAMPLE;
    ins.dup_action = DA_FADE;
    ins.fadeout = 256;
    ins.pp_separation = -8;
    ins.pp_center = 60;
    ins.global_volume = 100;
    ins.panning = 32;
    ins.random_volume = 10;
    ins.random_panning = 20;
    ins.note_table.assign(120, {0, 0});
    ins.note_table[60] = {62, 2};
    ins.note_table[61] = {61, 9};  // a sample the module does not have
    ins.volume.flags = 0x07;
    ins.volume.points = {{64, 0}, {32, 10}, {0, 20}};
    ins.volume.sustain_start = ins.volume.sustain_end = 1;
    ins.panning_env.flags = 0x01;
    ins.panning_env.points = {{-32, 0}, {0, 5}, {32, 9}};
    ins.pitch.flags = 0x81;  // a filter envelope
    ins.pitch.points = {{0, 0}, {16, 8}};
    f.instruments = {ins};
    LoaderRun run(loader_it, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    const Instrument& in = run.module().instruments[0];
    EXPECT_STREQ(in.name, "piano");
    EXPECT_EQ(in.nna_type, 2);
    EXPECT_EQ(in.dup_check_type, DC_SAMPLE);
    EXPECT_EQ(in.dup_check_action, DA_FADE);
    EXPECT_EQ(in.fadeout, 256 << 5);
    EXPECT_EQ(in.flags, INS_OWN_PAN);  // separation -8 has bit 7 set: no pitch-pan
    EXPECT_EQ(in.panning, 128);
    EXPECT_EQ(in.global_volume, 50);
    EXPECT_EQ(in.random_volume, 10);
    EXPECT_EQ(in.random_panning, 20);
    EXPECT_EQ(in.sample_number[60], 1);
    EXPECT_EQ(in.sample_note[60], 62);
    EXPECT_EQ(in.sample_number[0], 0xFFFF);
    EXPECT_EQ(in.sample_note[0], 255);
    EXPECT_EQ(in.sample_note[61], 255);
    EXPECT_EQ(in.vol_env.flags, ENV_ON | ENV_LOOP | ENV_SUSTAIN | ENV_END_FADE);
    EXPECT_EQ(in.vol_env.num_points, 3);
    EXPECT_EQ(in.vol_env.points[1].pos, 10);
    EXPECT_EQ(in.vol_env.points[0].value, 256);
    EXPECT_EQ(in.vol_env.sustain_start, 1);
    EXPECT_EQ(in.pan_env.points[0].value, 0);
    EXPECT_EQ(in.pan_env.points[1].value, 128);
    EXPECT_EQ(in.pan_env.points[2].value, 255);
    // A filter envelope stays on, marked as driving the cutoff.
    EXPECT_EQ(in.pitch_env.flags, ENV_ON | ENV_FILTER);
    EXPECT_EQ(in.pitch_env.points[1].value, 48);
    EXPECT_EQ(in.filter_cutoff, 0);  // no initial filter
    EXPECT_EQ(in.filter_resonance, 0);

    // Pitch-pan with a positive separation, and the random variations of
    // files made before 2.04 are left at zero.
    f.instruments[0].pp_separation = 8;
    f.cwt = 0x0203;
    LoaderRun older(loader_it, f.build());
    ASSERT_TRUE(older.loaded());
    const Instrument& o = older.module().instruments[0];
    EXPECT_EQ(o.flags, INS_OWN_PAN | INS_PITCH_PAN);
    EXPECT_EQ(o.pitch_pan_separation, 32);
    EXPECT_EQ(o.pitch_pan_center, 60);
    EXPECT_EQ(o.random_volume, 0);
}

// What shapes the sound beyond notes and effects: the compatible-portamento
// header flag, the instrument's initial filter, envelope carry, and sample
// sustain loops (one that encloses nothing is none).
TEST(ItLoader, FilterCarrySustainAndPortamentoFlags) {
    ItFile f = basic_song();
    f.flags = 0x01 | 0x04 | 0x20;
    f.instruments[0].filter_cutoff = 0x80 | 40;
    f.instruments[0].filter_resonance = 100;  // bit 7 clear: not used
    f.instruments[0].volume.flags = 0x01 | 0x08;
    f.instruments[0].volume.points = {{64, 0}, {0, 10}};
    ItSample looped = f.samples[0];
    looped.flags = 0x01 | 0x20 | 0x80;
    looped.sustain_start = 4;
    looped.sustain_end = 12;
    ItSample empty_sustain = f.samples[0];
    empty_sustain.flags = 0x01 | 0x20;
    empty_sustain.sustain_start = empty_sustain.sustain_end = 8;
    f.samples = {looped, empty_sustain};
    LoaderRun run(loader_it, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    const Module& m = run.module();
    EXPECT_NE(m.flags & MOD_COMPAT_GXX, 0);
    EXPECT_EQ(m.instruments[0].filter_cutoff, INS_FILTER_SET | 40);
    EXPECT_EQ(m.instruments[0].filter_resonance, 0);
    EXPECT_EQ(m.instruments[0].vol_env.flags, ENV_ON | ENV_CARRY | ENV_END_FADE);
    EXPECT_EQ(m.samples[0].flags & (SMP_SUSTAIN | SMP_SUSTAIN_BIDI), SMP_SUSTAIN | SMP_SUSTAIN_BIDI);
    EXPECT_EQ(m.samples[0].sustain_start, 4u);
    EXPECT_EQ(m.samples[0].sustain_end, 12u);
    EXPECT_EQ(m.samples[1].flags & SMP_SUSTAIN, 0);

    f.flags = 0x01 | 0x04;
    LoaderRun plain(loader_it, f.build());
    ASSERT_TRUE(plain.loaded());
    EXPECT_EQ(plain.module().flags & MOD_COMPAT_GXX, 0);
}

TEST(ItLoader, OldLayoutInstrument) {
    ItFile f = basic_song();
    f.cwt = 0x0100;
    ItInstrument ins;
    ins.old_env_flags = 0x01 | 0x04;
    ins.old_points = {{0, 64}, {10, 32}};  // then 0xFF ends the list
    ins.old_dup_check = 1;
    ins.fadeout = 10;
    ins.nna = 3;
    f.instruments = {ins};
    LoaderRun run(loader_it, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    const Instrument& in = run.module().instruments[0];
    EXPECT_EQ(in.vol_env.flags, ENV_ON | ENV_SUSTAIN | ENV_END_FADE);
    EXPECT_EQ(in.vol_env.num_points, 2);
    EXPECT_EQ(in.vol_env.points[1].pos, 10);
    EXPECT_EQ(in.vol_env.points[1].value, 128);
    EXPECT_EQ(in.fadeout, 10 << 6);
    EXPECT_EQ(in.dup_check_type, DC_NOTE);
    EXPECT_EQ(in.dup_check_action, DA_CUT);
    EXPECT_EQ(in.nna_type, 3);
    EXPECT_EQ(in.global_volume, 64);  // default kept
}

TEST(ItLoader, SampleModeWithLinearSlidesGetsInstruments) {
    ItFile f = basic_song();
    f.instruments.clear();
    f.flags = 0x01 | 0x08;
    LoaderRun run(loader_it, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    Module& m = run.module();
    EXPECT_NE(m.flags & MOD_INSTRUMENTS, 0);
    EXPECT_EQ(m.flags & MOD_NEW_NOTE_ACTIONS, 0);
    ASSERT_EQ(m.num_instruments, 1);
    // The same note offset applies to every note of the sample: a C-5 rate
    // of 8363 Hz is 11 notes below the linear scale's reference note, with
    // no finetune.
    EXPECT_EQ(m.samples[0].speed, 0u);
    EXPECT_EQ(m.instruments[0].sample_note[60], 49);
    EXPECT_EQ(m.instruments[0].sample_note[61], 50);
    EXPECT_EQ(m.instruments[0].sample_note[5], 0);  // limited at 0

    // With instruments, the note table's notes get the offset of the sample
    // they name; a rate of 8400 Hz keeps the note offset with finetune 10.
    ItFile g = basic_song();
    g.flags = 0x01 | 0x04 | 0x08;
    g.samples[0].c5_speed = 8400;
    g.instruments[0].note_table.assign(120, {0, 0});
    g.instruments[0].note_table[60] = {62, 1};
    g.instruments[0].note_table[3] = {3, 1};
    LoaderRun with(loader_it, g.build());
    ASSERT_TRUE(with.loaded()) << with.error();
    EXPECT_EQ(with.module().samples[0].speed, 10u);
    EXPECT_EQ(with.module().instruments[0].sample_note[60], 51);
    EXPECT_EQ(with.module().instruments[0].sample_note[3], 0);
    EXPECT_EQ(with.module().instruments[0].sample_note[4], 255);  // names no sample
}

TEST(ItLoader, FilterMacros) {
    // Without an embedded configuration: Z00-Z7F cutoff, Z80-Z8F resonance.
    ItFile f = basic_song();
    f.cmwt = 0x0216;
    Bytes data;
    for (u8 param : {u8{0x10}, u8{0x80}, u8{0x8F}, u8{0x90}}) {
        Bytes e = it_entry(1, 0x08, {26, param});
        data.insert(data.end(), e.begin(), e.end());
        data.push_back(0);
    }
    // The smooth form of the macro command (27) takes the same table.
    Bytes smooth = it_entry(1, 0x08, {27, 0x30});
    data.insert(data.end(), smooth.begin(), smooth.end());
    data.push_back(0);
    f.patterns[0] = {5, data};
    LoaderRun run(loader_it, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    EXPECT_EQ(run.row(0, 0, 0), (Bytes{OP_IT_Z, FILTER_CUTOFF, 0x10}));
    EXPECT_EQ(run.row(0, 0, 1), (Bytes{OP_IT_Z, FILTER_RESONANCE, 0}));
    EXPECT_EQ(run.row(0, 0, 2), (Bytes{OP_IT_Z, FILTER_RESONANCE, 120}));
    EXPECT_TRUE(run.row(0, 0, 3).empty());
    EXPECT_EQ(run.row(0, 0, 4), (Bytes{OP_IT_Z, FILTER_CUTOFF | FILTER_SMOOTH, 0x30}));

    // An embedded configuration: spaces and case do not matter, letters count
    // by their code.
    f.midi_config = true;
    f.sfx_macros.assign(16, "");
    f.sfx_macros[0] = "F0F000z";
    f.zxx_macros.assign(128, "");
    f.zxx_macros[0] = "f0 f0 01 7f";
    f.zxx_macros[15] = "F0F000";  // kind digit without value digits
    LoaderRun embedded(loader_it, f.build());
    ASSERT_TRUE(embedded.loaded()) << embedded.error();
    EXPECT_EQ(embedded.row(0, 0, 0), (Bytes{OP_IT_Z, FILTER_CUTOFF, 0x10}));
    EXPECT_EQ(embedded.row(0, 0, 1), (Bytes{OP_IT_Z, FILTER_RESONANCE, 0x76}));
    EXPECT_EQ(embedded.row(0, 0, 2), (Bytes{OP_IT_Z, FILTER_CUTOFF, 0}));

    // Files before 2.16 set up no tables: their Z commands write nothing,
    // whatever the module loaded before had configured.
    f.cmwt = 0x0214;
    LoaderRun older(loader_it, f.build());
    ASSERT_TRUE(older.loaded());
    for (u16 row = 0; row < 4; ++row) EXPECT_TRUE(older.row(0, 0, row).empty()) << row;
}

TEST(ItLoader, SongsWithoutSamplesLoad) {
    ItFile instruments_only = basic_song();
    instruments_only.samples.clear();
    LoaderRun run(loader_it, instruments_only.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    EXPECT_EQ(run.module().num_samples, 0);
    ASSERT_EQ(run.module().num_instruments, 1);
    EXPECT_EQ(run.module().instruments[0].sample_number[60], 0);  // names a sample the song lacks
    EXPECT_EQ(run.module().instruments[0].sample_note[60], 255);

    ItFile empty = basic_song();
    empty.samples.clear();
    empty.instruments.clear();
    empty.flags = 0x01 | 0x08;  // sample mode, linear slides
    LoaderRun bare(loader_it, empty.build());
    ASSERT_TRUE(bare.loaded()) << bare.error();
    EXPECT_EQ(bare.module().num_samples, 0);
    EXPECT_EQ(bare.module().num_instruments, 0);
}

TEST(ItLoader, SongMessage) {
    ItFile f = basic_song();
    f.message = "line one\rline two";
    LoaderRun run(loader_it, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    ASSERT_NE(run.module().comment, nullptr);
    EXPECT_STREQ(run.module().comment, "line one\nline two");
}

TEST(ItLoader, TruncatedFiles) {
    const Bytes good = basic_song().build();
    struct Case {
        std::size_t keep;
        int error;
    };
    // Header, orders and pointer table, then the instrument header.
    for (const Case& c : {Case{100, ERR_LOAD_HEADER}, Case{193, ERR_LOAD_HEADER}, Case{200, ERR_LOAD_HEADER}}) {
        Bytes bytes(good.begin(), good.begin() + static_cast<long>(c.keep));
        LoaderRun run(loader_it, bytes);
        EXPECT_FALSE(run.loaded()) << c.keep;
        EXPECT_EQ(run.error(), c.error) << c.keep;
    }
    Bytes bytes(good.begin(), good.begin() + 300);  // inside the instrument
    LoaderRun run(loader_it, bytes);
    EXPECT_FALSE(run.loaded());
    EXPECT_EQ(run.error(), ERR_LOAD_SAMPLEINFO);
}

}  // namespace
