// The UNI loader: modules of the model written as UNI files and loaded back,
// the opcode renumbering of older files, the older generation's instruments,
// and damaged files.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestal/core.h"
#include "kestal/drivers.h"
#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/player.h"
#include "kestal/samples.h"
#include "kestal/track.h"
#include "support/loader_harness.h"
#include "support/module_builder.h"
#include "support/uni_file_builder.h"

using namespace kestal;

namespace {

using kestal_test::LoaderRun;
using kestal_test::UNI_APUN1;
using kestal_test::UNI_APUN4;
using kestal_test::UNI_NEWEST;
using kestal_test::UNI_UN06;
using kestal_test::UniOldFile;
using kestal_test::UniOldInstrument;
using kestal_test::UniOldSample;
using kestal_test::UniWriter;
using Bytes = std::vector<u8>;

// The two formats the round trips use: the newest, and the oldest of the
// newer generation.
constexpr int kRoundTripFormats[] = {UNI_NEWEST, UNI_UN06};

// The length leaves out the terminating zero, as strlen does.
char* text(const char* s) { return mem_copy_text(s, std::strlen(s)); }

// An instrument module that uses every record the layout stores.
Module* instrument_module() {
    kt::ModuleBuilder b(3);
    // The own-panning flag lies outside the low four bits that are compared after loading; the
    // loader sets it itself.
    b.flags(MOD_FT_PERIODS | MOD_LINEAR_FREQ | MOD_INSTRUMENTS | MOD_NEW_NOTE_ACTIONS | MOD_OWN_PANNING);
    b.speed(5).tempo(140).song_volume(100).restart(1);
    // Panning and volume get unequal values per channel, with the surround mark among them, so
    // swapped or clamped entries show up.
    b.channel_panning(0, 10).channel_panning(1, PAN_SURROUND).channel_panning(2, 240);
    b.channel_volume(1, 33);
    // ORDER_END is placed as an ordinary entry and counted among the positions, so the comparison
    // covers how the mark is stored.
    b.order({1, 0, ORDER_END});
    // Different row counts make a fixed pattern length fail the comparison.
    const int p0 = b.pattern(64);
    const int p1 = b.pattern(32);
    const int s0 = b.sample(100, 22050, 50);
    const int s1 = b.sample(2000, 8363, 64);
    b.add_instrument();
    b.add_instrument();
    b.note(p0, 0, 0, 48).instrument(p0, 0, 0, 1).volcol(p0, 0, 0, VOLCOL_SET_PANNING, 12);
    b.effect(p0, 1, 0, OP_IT_S0, 0x91).effect(p0, 1, 0, OP_S3M_D, 0x0F);
    // Three commands share one cell, and the key-off has no operand, so reader and writer must
    // agree on where each opcode ends.
    b.effect(p0, 2, 1, OP_XM_X1, 3).effect(p0, 2, 1, OP_IT_Y, 0x44).effect(p0, 2, 1, OP_KEYOFF);
    // 0x1234 and 0x0102 fill two operand bytes while OP_MED_F2 has none, so the operand widths 0,
    // 1 and 2 occur in this module.
    b.effect(p1, 3, 2, OP_ULT_9, 0x1234).effect(p1, 3, 2, OP_MED_F2).effect(p1, 4, 2, OP_OKT_ARP, 0x0102);
    b.effect(p1, 5, 1, OP_IT_W, 0x20).effect(p1, 6, 0, OP_PT_E, 0x93);

    Sample& a = b.sample_at(s0);
    // The sample flags are spread over two samples with different sets. A bit that is lost or
    // moved to another one then changes at least one of them.
    a.flags = SMP_16BIT | SMP_SIGNED | SMP_BIG_ENDIAN | SMP_LOOP | SMP_BIDI | SMP_OWN_PAN;
    a.panning = 77;
    a.loop_start = 10;
    a.loop_end = 90;
    a.global_volume = 40;
    // The vibrato fields count from 1 to 5 so that two exchanged fields cannot compare equal.
    a.vib_flags = 1;
    a.vib_type = 2;
    a.vib_sweep = 3;
    a.vib_depth = 4;
    a.vib_rate = 5;
    Sample& c = b.sample_at(s1);
    c.flags = SMP_SIGNED | SMP_STEREO | SMP_DELTA | SMP_SUSTAIN | SMP_REVERSE | SMP_UST_LOOP | SMP_LOOP;
    c.sustain_start = 100;
    c.sustain_end = 1500;

    Instrument& i0 = b.instrument_at(0);
    i0.flags = INS_OWN_PAN | INS_PITCH_PAN;
    // The instrument fields also get unequal values where they are plain numbers, for the same
    // reason as the vibrato fields.
    i0.nna_type = NA_FADE;
    i0.dup_check_action = DA_OFF;
    i0.dup_check_type = DC_SAMPLE;
    i0.global_volume = 50;
    i0.panning = 200;
    i0.pitch_pan_separation = 8;
    i0.pitch_pan_center = 60;
    i0.random_volume = 10;
    i0.random_panning = 20;
    i0.fadeout = 1024;
    i0.vol_env.flags = ENV_ON | ENV_SUSTAIN | ENV_LOOP;
    i0.vol_env.num_points = 3;
    // Sustain start and end on the same point hold a single point, while the loop spans points 0
    // to 2.
    i0.vol_env.sustain_start = i0.vol_env.sustain_end = 1;
    i0.vol_env.loop_start = 0;
    i0.vol_env.loop_end = 2;
    i0.vol_env.points[0] = {0, 64};
    i0.vol_env.points[1] = {10, 32};
    // Position 300 needs more than one byte and -5 needs a sign, so reading points as unsigned
    // bytes would fail here. The pitch envelope does the same with -2 and 1000.
    i0.vol_env.points[2] = {300, -5};
    i0.pitch_env.flags = ENV_ON | ENV_END_FADE;
    i0.pitch_env.num_points = 2;
    i0.pitch_env.points[0] = {0, 32};
    i0.pitch_env.points[1] = {-2, 1000};
    // Notes below 60 use the first sample and the rest the second. The note map runs backwards,
    // note 0 giving 119 and note 60 giving 59, so an index shifted by one is noticed.
    for (int n = 0; n < NUM_NOTES; ++n) {
        i0.sample_number[n] = static_cast<u16>(n < 60 ? s0 : s1);
        i0.sample_note[n] = static_cast<u8>(119 - n);
    }
    Instrument& i1 = b.instrument_at(1);
    // The second instrument has a single-point panning envelope and otherwise keeps the builder's
    // values, which tests records that are mostly unset.
    i1.pan_env.flags = ENV_ON;
    i1.pan_env.num_points = 1;
    i1.pan_env.points[0] = {5, 20};

    // The texts and the values below are set on the composed module directly, so composing has to
    // come first. The caller owns the result and releases it with kt::free_module.
    Module* m = b.compose();
    if (m == nullptr) return nullptr;
    m->title = text("Round trip");
    m->comment = text("line one\nline two");
    // 24 voices differ from the 3 channels, so storing one count for both would be caught.
    m->num_voices = 24;
    // 40 differs from the 32 that a format without this field yields, which lets the comparison
    // tell a stored threshold from the default.
    m->tempo_threshold = 40;
    // Sample 1 and instrument 0 get no name here, so absent texts go through the round trip beside
    // present ones.
    m->samples[0].name = text("first sample");
    m->instruments[1].name = text("second instrument");
    return m;
}

// Envelope fields the layout stores; `all_points` when the format writes
// every point, not only those in use.
void expect_same_envelope(const Envelope& a, const Envelope& b, bool all_points, const std::string& where) {
    EXPECT_EQ(a.flags, b.flags) << where;
    EXPECT_EQ(a.num_points, b.num_points) << where;
    EXPECT_EQ(a.sustain_start, b.sustain_start) << where;
    EXPECT_EQ(a.sustain_end, b.sustain_end) << where;
    EXPECT_EQ(a.loop_start, b.loop_start) << where;
    EXPECT_EQ(a.loop_end, b.loop_end) << where;
    // The unused points are compared too if the format stores them. Otherwise the count comes from
    // the original and the points behind it are left out.
    const int points = all_points ? MAX_ENV_POINTS : a.num_points;
    for (int p = 0; p < points; ++p) {
        EXPECT_EQ(a.points[p].pos, b.points[p].pos) << where << " point " << p;
        EXPECT_EQ(a.points[p].value, b.points[p].value) << where << " point " << p;
    }
}

void expect_same_text(const char* a, const char* b, const std::string& where) {
    EXPECT_EQ(std::string(a != nullptr ? a : "(none)"), std::string(b != nullptr ? b : "(none)")) << where;
}

// Every field the layout of `format` stores is the same in both modules.
void expect_same_stored_fields(const Module& a, const Module& b, int format) {
    const std::string f = "format " + std::to_string(format);
    // Just the low four module flags are stored, and the loader adds own panning. `a` is the
    // original and `b` the loaded module; the masks make the order of the arguments matter.
    EXPECT_EQ(b.flags, (a.flags & 0x000F) | MOD_OWN_PANNING) << f;
    expect_same_text(a.title, b.title, f + " title");
    expect_same_text(a.comment, b.comment, f + " comment");
    EXPECT_EQ(a.num_channels, b.num_channels) << f;
    EXPECT_EQ(a.num_voices, b.num_voices) << f;
    EXPECT_EQ(a.num_positions, b.num_positions) << f;
    EXPECT_EQ(a.num_patterns, b.num_patterns) << f;
    EXPECT_EQ(a.num_tracks, b.num_tracks) << f;
    EXPECT_EQ(a.num_instruments, b.num_instruments) << f;
    EXPECT_EQ(a.num_samples, b.num_samples) << f;
    EXPECT_EQ(a.restart_position, b.restart_position) << f;
    EXPECT_EQ(a.initial_speed, b.initial_speed) << f;
    EXPECT_EQ(a.initial_tempo, b.initial_tempo) << f;
    EXPECT_EQ(a.initial_volume, b.initial_volume) << f;
    // The older format has no threshold field, so the expected value switches to the default 32.
    EXPECT_EQ(b.tempo_threshold, format == UNI_NEWEST ? a.tempo_threshold : 32) << f;
    for (u32 p = 0; p < a.num_positions; ++p) EXPECT_EQ(a.positions[p], b.positions[p]) << f << " position " << p;
    for (u32 c = 0; c < a.num_channels; ++c) {
        EXPECT_EQ(a.panning[c], b.panning[c]) << f << " channel " << c;
        EXPECT_EQ(a.channel_volume[c], b.channel_volume[c]) << f << " channel " << c;
    }
    for (u32 p = 0; p < a.num_patterns; ++p) EXPECT_EQ(a.pattern_rows[p], b.pattern_rows[p]) << f << " pattern " << p;
    for (u32 e = 0; e < static_cast<u32>(a.num_patterns) * a.num_channels; ++e)
        EXPECT_EQ(a.pattern_tracks[e], b.pattern_tracks[e]) << f << " pattern track " << e;
    for (u32 t = 0; t < a.num_tracks; ++t) {
        // The length is taken from the original track and used for both, so bytes that follow the
        // end of the loaded track are not compared.
        const u32 length = kestal_test::uni_track_length(a.tracks[t]);
        // A missing track would crash the byte comparison. The assertion leaves only this helper;
        // the calling test carries on.
        ASSERT_NE(b.tracks[t], nullptr) << f << " track " << t;
        EXPECT_EQ(Bytes(a.tracks[t], a.tracks[t] + length), Bytes(b.tracks[t], b.tracks[t] + length))
            << f << " track " << t;
    }
    for (u32 i = 0; i < a.num_samples; ++i) {
        const Sample& x = a.samples[i];
        const Sample& y = b.samples[i];
        const std::string w = f + " sample " + std::to_string(i);
        EXPECT_EQ(x.flags, y.flags) << w;
        EXPECT_EQ(x.speed, y.speed) << w;
        EXPECT_EQ(x.volume, y.volume) << w;
        EXPECT_EQ(x.panning, y.panning) << w;
        EXPECT_EQ(x.length, y.length) << w;
        EXPECT_EQ(x.loop_start, y.loop_start) << w;
        EXPECT_EQ(x.loop_end, y.loop_end) << w;
        EXPECT_EQ(x.sustain_start, y.sustain_start) << w;
        EXPECT_EQ(x.sustain_end, y.sustain_end) << w;
        EXPECT_EQ(x.global_volume, y.global_volume) << w;
        EXPECT_EQ(x.vib_flags, y.vib_flags) << w;
        EXPECT_EQ(x.vib_type, y.vib_type) << w;
        EXPECT_EQ(x.vib_sweep, y.vib_sweep) << w;
        EXPECT_EQ(x.vib_depth, y.vib_depth) << w;
        EXPECT_EQ(x.vib_rate, y.vib_rate) << w;
        expect_same_text(x.name, y.name, w + " name");
    }
    // Without the flag the instrument records are not part of the layout, so there is nothing to
    // compare.
    if ((a.flags & MOD_INSTRUMENTS) == 0) return;
    for (u32 i = 0; i < a.num_instruments; ++i) {
        const Instrument& x = a.instruments[i];
        const Instrument& y = b.instruments[i];
        const std::string w = f + " instrument " + std::to_string(i);
        EXPECT_EQ(x.flags, y.flags) << w;
        EXPECT_EQ(x.nna_type, y.nna_type) << w;
        EXPECT_EQ(x.dup_check_action, y.dup_check_action) << w;
        EXPECT_EQ(x.dup_check_type, y.dup_check_type) << w;
        EXPECT_EQ(x.global_volume, y.global_volume) << w;
        EXPECT_EQ(x.panning, y.panning) << w;
        EXPECT_EQ(x.pitch_pan_separation, y.pitch_pan_separation) << w;
        EXPECT_EQ(x.pitch_pan_center, y.pitch_pan_center) << w;
        EXPECT_EQ(x.random_volume, y.random_volume) << w;
        EXPECT_EQ(x.random_panning, y.random_panning) << w;
        EXPECT_EQ(x.fadeout, y.fadeout) << w;
        // UN06 stores only the envelope points in use; the other format of the round trips stores
        // the full array.
        const bool all_points = format != UNI_UN06;
        expect_same_envelope(x.vol_env, y.vol_env, all_points, w + " volume envelope");
        expect_same_envelope(x.pan_env, y.pan_env, all_points, w + " panning envelope");
        expect_same_envelope(x.pitch_env, y.pitch_env, all_points, w + " pitch envelope");
        for (int n = 0; n < NUM_NOTES; ++n) {
            EXPECT_EQ(x.sample_number[n], y.sample_number[n]) << w << " note " << n;
            EXPECT_EQ(x.sample_note[n], y.sample_note[n]) << w << " note " << n;
        }
        expect_same_text(x.name, y.name, w + " name");
    }
}

TEST(UniFile, RecognisedSignatures) {
    struct Case {
        Bytes head;
        bool recognised;
    };
    // Versions just outside the accepted ranges are tried on both sides: UN03 and UN07, and minor
    // versions 0 and 7 of APUN. The last head stops one byte before the minor version and must be
    // refused.
    const Case cases[] = {
        {{'U', 'N', '0', '4', 0, 0}, true},  {{'U', 'N', '0', '5', 0, 0}, true},
        {{'U', 'N', '0', '6', 0, 0}, true},  {{'U', 'N', '0', '3', 0, 0}, false},
        {{'U', 'N', '0', '7', 0, 0}, false}, {{'A', 'P', 'U', 'N', 1, 1}, true},
        {{'A', 'P', 'U', 'N', 1, 6}, true},  {{'A', 'P', 'U', 'N', 1, 0}, false},
        {{'A', 'P', 'U', 'N', 1, 7}, false}, {{'A', 'P', 'U', 'N', 2, 1}, false},
        {{'A', 'P', 'U', 'N', 1}, false},
    };
    for (const Case& c : cases) {
        // The label prints the minor version, or -1 for the head that is too short to have one.
        EXPECT_EQ(LoaderRun(loader_uni, c.head).recognised(), c.recognised)
            << std::string(c.head.begin(), c.head.begin() + 4) << " " << (c.head.size() > 5 ? int(c.head[5]) : -1);
    }
}

TEST(UniRoundTrip, EveryStoredFieldComesBack) {
    Module* original = instrument_module();
    ASSERT_NE(original, nullptr);
    for (const int format : kRoundTripFormats) {
        UniWriter writer;
        writer.format = format;
        writer.source_name = "Impulse Tracker";
        // 100 frames of 16 bits take the 200 bytes given for the first sample, and the second gets
        // one byte for each of its 2000 length units.
        writer.sample_data = {Bytes(200, 1), Bytes(2000, 2)};
        const Bytes bytes = writer.write(*original);
        ASSERT_FALSE(bytes.empty()) << format;
        LoaderRun run(loader_uni, bytes);
        ASSERT_TRUE(run.recognised()) << format;
        ASSERT_TRUE(run.loaded()) << format << " error " << run.error();
        expect_same_stored_fields(*original, run.module(), format);
        // The source name is visible in the type name of the older format only; the newest one
        // gives the plain name.
        EXPECT_STREQ(run.module().type_name, format == UNI_UN06 ? "KesCvt2 (was Impulse Tracker)" : "APlayer");
        // New note actions decide the rules, even though this module also sets the period and
        // linear flags that lead to other rules without them.
        EXPECT_EQ(run.module().rules, RULES_IMPULSETRACKER) << "new note actions";
        EXPECT_EQ(kestal_test::load_title(loader_uni, bytes), std::string("Round trip")) << format;
    }
    kt::free_module(original);
}

TEST(UniRoundTrip, OlderFormatsStoreLessOfTheModel) {
    Module* original = instrument_module();
    ASSERT_NE(original, nullptr);
    UniWriter writer;
    writer.format = UNI_UN06;
    // Opcodes added after UN06 have no number in it.
    for (const u8 opcode : {OP_XM_6, OP_IT_T, OP_IT_Z})
        EXPECT_EQ(kestal_test::uni_stored_opcode(UNI_UN06, opcode), -1) << int(opcode);
    kt::ModuleBuilder b(1);
    b.order({0});
    const int p = b.pattern(1);
    b.sample(1);
    b.effect(p, 0, 0, OP_IT_T, 0x10);
    Module* later_opcode = b.compose();
    ASSERT_NE(later_opcode, nullptr);
    // The writer returns no bytes at all for an opcode it cannot express, rather than a file that
    // leaves the command out. The same module is accepted once the format is the newest.
    EXPECT_TRUE(writer.write(*later_opcode).empty());
    writer.format = UNI_NEWEST;
    EXPECT_FALSE(writer.write(*later_opcode).empty());
    kt::free_module(later_opcode);

    // UN06 keeps no tempo threshold and one byte per position and per
    // note's sample number.
    original->positions[0] = 300;
    original->instruments[0].sample_number[5] = 0x0101;
    writer.format = UNI_UN06;
    writer.sample_data = {Bytes(200, 1), Bytes(2000, 2)};
    LoaderRun run(loader_uni, writer.write(*original));
    ASSERT_TRUE(run.loaded()) << run.error();
    EXPECT_EQ(run.module().tempo_threshold, 32);
    EXPECT_EQ(run.module().positions[0], 300 & 0xFF);
    EXPECT_EQ(run.module().instruments[0].sample_number[5], 1);
    kt::free_module(original);
}

TEST(UniFile, RulesFollowTheStoredFlags) {
    struct Case {
        u16 flags;
        u8 rules;
    };
    // The new-note-action cases give Impulse Tracker rules, as do instruments without the period
    // flag. Linear frequencies, or periods together with instruments, give Fasttracker 2, periods
    // alone Protracker, and no stored flag the generic rules.
    const Case cases[] = {
        {0, RULES_GENERIC},
        {MOD_FT_PERIODS, RULES_PROTRACKER},
        {MOD_LINEAR_FREQ, RULES_FASTTRACKER2},
        {MOD_FT_PERIODS | MOD_INSTRUMENTS, RULES_FASTTRACKER2},
        {MOD_FT_PERIODS | MOD_LINEAR_FREQ | MOD_INSTRUMENTS, RULES_FASTTRACKER2},
        {MOD_INSTRUMENTS, RULES_IMPULSETRACKER},
        {MOD_INSTRUMENTS | MOD_NEW_NOTE_ACTIONS, RULES_IMPULSETRACKER},
        {MOD_FT_PERIODS | MOD_LINEAR_FREQ | MOD_INSTRUMENTS | MOD_NEW_NOTE_ACTIONS, RULES_IMPULSETRACKER},
        {MOD_STRICT_END | MOD_ZERO_RETRIG, RULES_GENERIC},  // flags the file does not keep
    };
    for (const Case& c : cases) {
        kt::ModuleBuilder b(1);
        b.flags(c.flags).order({0});
        b.pattern(1);
        b.sample(1);
        // A module that claims instruments needs at least one, since the flag makes the instrument
        // records part of the file.
        if (c.flags & MOD_INSTRUMENTS) b.add_instrument();
        Module* m = b.compose();
        ASSERT_NE(m, nullptr);
        LoaderRun run(loader_uni, UniWriter{}.write(*m));
        ASSERT_TRUE(run.loaded()) << std::hex << c.flags << " error " << run.error();
        EXPECT_EQ(run.module().rules, c.rules) << std::hex << c.flags;
        kt::free_module(m);
    }
}

TEST(UniFile, TypeNameFromTheFormatAndSourceName) {
    struct Case {
        int format;
        std::string source;
        const char* type_name;
    };
    // The source name counts for UN06 and the first APUN version; from 258 on it is ignored. The
    // number 258 is major version 1 and minor version 2, 1 * 256 + 2. An empty source drops the
    // bracketed part and, for UN06, changes the name itself.
    const Case cases[] = {
        {UNI_UN06, "Scream Tracker 3", "KesCvt2 (was Scream Tracker 3)"},
        {UNI_UN06, "", "KesCvt3"},
        {UNI_APUN1, "Protracker", "APlayer (was Protracker)"},
        {UNI_APUN1, "", "APlayer"},
        {258, "ignored", "APlayer"},
        {UNI_NEWEST, "ignored", "APlayer"},
    };
    kt::ModuleBuilder b(1);
    b.order({0});
    b.pattern(1);
    b.sample(1);
    Module* m = b.compose();
    ASSERT_NE(m, nullptr);
    // One module serves the whole table, so the type name can depend only on the format and source
    // given to the writer.
    for (const Case& c : cases) {
        UniWriter writer;
        writer.format = c.format;
        writer.source_name = c.source;
        LoaderRun run(loader_uni, writer.write(*m));
        ASSERT_TRUE(run.loaded()) << c.format << " error " << run.error();
        EXPECT_STREQ(run.module().type_name, c.type_name) << c.format;
    }
    kt::free_module(m);
}

// A one-track module whose track holds the stored opcodes as they are.
Bytes file_with_stored_opcodes(int format, const Bytes& body) {
    kt::ModuleBuilder b(1);
    b.order({0});
    b.pattern(1);
    b.sample(1);
    Module* m = b.compose();
    // The composed track is replaced by a new allocation that the module then owns, so
    // kt::free_module releases it with the rest.
    std::free(m->tracks[0]);
    // Two bytes beyond the body hold the row's length byte in front and the track's terminating
    // zero behind, which the zeroed allocation already provides.
    m->tracks[0] = static_cast<u8*>(mem_zalloc(body.size() + 2));
    // The length byte counts itself: a body of 9 bytes is stored with 10.
    m->tracks[0][0] = static_cast<u8>(body.size() + 1);
    std::memcpy(m->tracks[0] + 1, body.data(), body.size());
    UniWriter writer;
    writer.format = format;
    // Without this setting the writer would translate the opcodes into the format's numbering, and
    // the loader's renumbering would not be tested on the raw values.
    writer.verbatim_tracks = true;
    Bytes bytes = writer.write(*m);
    kt::free_module(m);
    return bytes;
}

TEST(UniFile, OpcodesOfOlderFilesAreRenumbered) {
    struct Case {
        int format;
        Bytes stored;
        Bytes loaded;
    };
    // Opcodes inserted in later versions shift the numbers behind them. Stored 32 means OP_XM_A up
    // to UNI_APUN4 and OP_XM_6 from 261 on; OP_IT_U moves from 49 to 50. Stored 53 also changes
    // its width: it is OP_ULT_9 with two operand bytes in the first APUN version and OP_IT_S0 with
    // one in 258.
    const Case cases[] = {
        {UNI_UN06, {31, 1, 32, 2, 49, 3, 53, 4, 5}, {OP_XM_4, 1, OP_XM_A, 2, OP_IT_U, 3, OP_ULT_9, 4, 5}},
        {UNI_APUN1, {32, 2, 49, 3, 53, 4, 5}, {OP_XM_A, 2, OP_IT_U, 3, OP_ULT_9, 4, 5}},
        {258, {32, 2, 49, 3, 53, 4}, {OP_XM_A, 2, OP_IT_U, 3, OP_IT_S0, 4}},
        {UNI_APUN4, {32, 2, 50, 3}, {OP_XM_A, 2, OP_IT_U, 3}},
        {261, {32, 2, 50, 3}, {OP_XM_6, 2, OP_IT_T, 3}},
        {UNI_NEWEST, {32, 2, 50, 3}, {OP_XM_6, 2, OP_IT_T, 3}},
    };
    for (const Case& c : cases) {
        LoaderRun run(loader_uni, file_with_stored_opcodes(c.format, c.stored));
        ASSERT_TRUE(run.loaded()) << c.format << " error " << run.error();
        EXPECT_EQ(run.row(0, 0, 0), c.loaded) << c.format;
    }
}

TEST(UniFile, MalformedTracksAreRefused) {
    struct Case {
        const char* what;
        int format;
        Bytes stored;
    };
    // Operands are checked against the row's length, so OP_IT_Z with a single byte left is
    // refused. Range is checked after renumbering: 59 is a small enough number as stored, but
    // lands past the last opcode once shifted.
    const Case cases[] = {
        {"opcode 0 in a row", UNI_NEWEST, {0, 1}},
        {"opcode 62", UNI_NEWEST, {62, 1}},
        {"opcode 59 renumbered past the last", UNI_UN06, {59}},
        {"operand beyond the row", UNI_NEWEST, {OP_NOTE, 48, OP_IT_Z, 1}},
    };
    for (const Case& c : cases) {
        LoaderRun run(loader_uni, file_with_stored_opcodes(c.format, c.stored));
        EXPECT_FALSE(run.loaded()) << c.what;
        EXPECT_EQ(run.error(), ERR_LOAD_TRACK) << c.what;
    }
}

TEST(UniOldFile, HeaderTextsAndTitle) {
    UniOldFile f;
    f.format = 5;
    // Format 5 keeps the restart position. The format 4 file built below from the same values
    // gives 0.
    f.restart = 1;
    f.speed = 4;
    f.tempo = 150;
    f.flags = 0x03 | 0xF0;  // only the two low bits count
    // 255 is the stored end mark. It is translated to ORDER_END and still counts as a position.
    f.positions = {0, 255};
    f.panning[1] = 200;
    f.title = "Old title";
    f.source_name = "Fasttracker 2";
    f.comment = "Hello";
    const Bytes bytes = f.build();
    LoaderRun run(loader_uni, bytes);
    ASSERT_TRUE(run.loaded()) << run.error();
    const Module& m = run.module();
    EXPECT_STREQ(m.type_name, "KesCvt2 (was Fasttracker 2)");
    EXPECT_STREQ(m.title, "Old title");
    EXPECT_STREQ(m.comment, "Hello");
    EXPECT_EQ(m.restart_position, 1);
    EXPECT_EQ(m.initial_speed, 4);
    EXPECT_EQ(m.initial_tempo, 150);
    EXPECT_EQ(m.tempo_threshold, 32);
    ASSERT_EQ(m.num_positions, 2);
    EXPECT_EQ(m.positions[1], ORDER_END);
    EXPECT_EQ(m.panning[1], 200);
    // One instrument playing its one sample on every note: no instruments.
    EXPECT_EQ(m.flags, MOD_FT_PERIODS | MOD_LINEAR_FREQ | MOD_OWN_PANNING);
    EXPECT_EQ(m.rules, RULES_FASTTRACKER2);
    // With the instrument gone, the expected sample name is "instrument".
    EXPECT_STREQ(m.samples[0].name, "instrument");
    EXPECT_EQ(kestal_test::load_title(loader_uni, bytes), std::string("Old title"));

    // The same object is rebuilt as format 4, so the changed type name and restart position can be
    // traced to the format and the cleared source name.
    f.format = 4;
    f.source_name.clear();
    const Bytes four = f.build();
    LoaderRun old(loader_uni, four);
    ASSERT_TRUE(old.loaded()) << old.error();
    EXPECT_STREQ(old.module().type_name, "KesCvt3");
    EXPECT_EQ(old.module().restart_position, 0);
    EXPECT_EQ(kestal_test::load_title(loader_uni, four), std::string("Old title"));
}

TEST(UniOldFile, InstrumentsOwnTheirSamples) {
    UniOldFile f;
    f.instruments.clear();
    UniOldInstrument a;
    a.name = "two samples";
    // Vibrato belongs to the instrument in this generation and is handed to its samples: entry 0
    // becomes vib_type and entry 3 vib_rate. The third sample belongs to the other instrument and
    // must keep 0.
    a.vibrato[0] = 1;
    a.vibrato[3] = 9;
    a.fadeout = 300;
    UniOldSample low;
    low.name = "low";
    low.length = 10;
    // The transposition ends up in the note map: note 0 plays 0 + 12 = 12 on this sample, and note
    // 50 plays 50 - 2 = 48 on the other.
    low.transpose = 12;
    // The eight flag bits are divided between the two samples, three here and five on the other,
    // so a bit mapped to the wrong model flag shows in one of them.
    low.flags = 0x01 | 0x02 | 0x10;
    low.rate = 22050;
    UniOldSample high = low;
    high.name = "high";
    high.transpose = -2;
    high.flags = 0x04 | 0x08 | 0x20 | 0x40 | 0x80;
    a.samples = {low, high};
    // Notes 48 to 95 go to the second sample. The map numbers samples within the instrument, and
    // the loader turns that into an index over the whole module.
    for (int n = 48; n < 96; ++n) a.map[n] = 1;
    UniOldInstrument b;
    b.name = "enveloped";
    // The volume envelope is something a bare sample cannot express.
    b.vol_points = 2;
    b.samples = {low};
    f.instruments = {a, b};
    LoaderRun run(loader_uni, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    const Module& m = run.module();
    ASSERT_EQ(m.num_samples, 3);
    EXPECT_NE(m.flags & MOD_INSTRUMENTS, 0);
    EXPECT_NE(m.flags & MOD_STRICT_END, 0);
    const Instrument& i0 = m.instruments[0];
    EXPECT_STREQ(i0.name, "two samples");
    EXPECT_EQ(i0.fadeout, 300);
    EXPECT_EQ(i0.sample_number[0], 0);
    EXPECT_EQ(i0.sample_note[0], 12);
    EXPECT_EQ(i0.sample_number[50], 1);
    EXPECT_EQ(i0.sample_note[50], 48);
    // Note 100 lies above the mapped notes. It gets 0xFFFF and 255, values that stand for no
    // sample and no note.
    EXPECT_EQ(i0.sample_number[100], 0xFFFF);
    EXPECT_EQ(i0.sample_note[100], 255);
    EXPECT_EQ(m.instruments[1].sample_number[10], 2) << "numbered after the first instrument's samples";
    EXPECT_EQ(m.instruments[1].vol_env.num_points, 2);
    EXPECT_EQ(m.instruments[1].vol_env.points[1].pos, 10);
    EXPECT_EQ(m.samples[0].flags, SMP_16BIT | SMP_SIGNED | SMP_LOOP);
    EXPECT_EQ(m.samples[1].flags, SMP_DELTA | SMP_BIG_ENDIAN | SMP_BIDI | SMP_SUSTAIN | SMP_REVERSE);
    EXPECT_EQ(m.samples[1].vib_type, 1);
    EXPECT_EQ(m.samples[1].vib_rate, 9);
    EXPECT_EQ(m.samples[2].vib_type, 0);
    EXPECT_EQ(m.samples[0].speed, 22050u);
    EXPECT_STREQ(m.samples[1].name, "high");
}

TEST(UniOldFile, OpcodesAreRenumbered) {
    UniOldFile f;
    // 0x0D is 13: the length byte itself and six opcodes with one operand each. The closing 0 ends
    // the track. This generation has its own numbering, in which 24 to 29 become opcodes of the
    // current model.
    f.tracks[0] = {0x0D, 24, 1, 25, 2, 26, 3, 27, 4, 28, 5, 29, 6, 0};
    LoaderRun run(loader_uni, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    EXPECT_EQ(run.row(0, 0, 0), (Bytes{OP_S3M_Q, 1, OP_S3M_T, 2, OP_XM_A, 3, OP_XM_G, 4, OP_XM_H, 5, OP_XM_P, 6}));

    // 30 is one past the last opcode tested above and has no translation, so the whole track is
    // refused.
    f.tracks[0] = {0x03, 30, 1, 0};
    LoaderRun bad(loader_uni, f.build());
    EXPECT_FALSE(bad.loaded());
    EXPECT_EQ(bad.error(), ERR_LOAD_TRACK);
}

TEST(UniFile, DamagedFilesGiveTheirErrorCodes) {
    // The cuts are fixed offsets into the file made from instrument_module. Longer texts or more
    // samples there would move the sections, and a cut could then land in another one and give
    // another error code.
    std::vector<kestal_test::RefusedFile> cases;
    Module* m = instrument_module();
    ASSERT_NE(m, nullptr);
    UniWriter writer;
    const Bytes good = writer.write(*m);
    cases.push_back({"ends in the header", Bytes(good.begin(), good.begin() + 20), ERR_LOAD_HEADER});
    cases.push_back({"ends in the texts", Bytes(good.begin(), good.begin() + 40), ERR_LOAD_HEADER});
    cases.push_back({"ends in the sample records", Bytes(good.begin(), good.begin() + 120), ERR_LOAD_SAMPLEINFO});
    cases.push_back({"ends in the instruments", Bytes(good.begin(), good.begin() + 400), ERR_LOAD_SAMPLEINFO});
    // This writer has no sample data, so the file ends with the tracks and ten missing bytes fall
    // inside them.
    cases.push_back({"ends in the tracks", Bytes(good.begin(), good.end() - 10), ERR_LOAD_TRACK});
    {
        Bytes wide = good;
        // The count is patched in the finished file, because the test needs a header that lies
        // about a module that is otherwise intact.
        wide[8] = 65;  // the channel count
        cases.push_back({"65 channels", wide, ERR_LOAD_HEADER});
    }
    {
        UniOldFile f;
        // The older generation has the lower limit: 33 channels are too many for it, while the
        // newer header is tested with 65.
        f.channels = 33;
        cases.push_back({"older header with 33 channels", f.build(), ERR_LOAD_HEADER});
    }
    {
        UniOldFile f;
        f.instruments[0].samples.clear();
        cases.push_back({"older file without samples", f.build(), ERR_LOAD_SAMPLEINFO});
    }
    {
        UniOldFile f;
        f.tracks[1].clear();  // size 0: absent
        cases.push_back({"absent track", f.build(), ERR_LOAD_TRACK});
    }
    {
        UniOldFile f;
        // 0x01 is a row that contains just its own length byte. After two such rows the data ends
        // where a terminating zero must stand.
        f.tracks[1] = {0x01, 0x01};  // no terminator
        cases.push_back({"track without terminator", f.build(), ERR_LOAD_TRACK});
    }
    kestal_test::expect_refused(loader_uni, cases);
    kt::free_module(m);
}

// ---------------------------------------------------------------- rendering

// Renders through the WAV writer: `load` makes the module ready to play
// between lib_init and play_start. The file's bytes, or empty on failure.
Bytes render(const std::function<Module*()>& load, int updates) {
    drv_register_all();
    const std::string wav = ::testing::TempDir() + "kestal_uni_round_trip.wav";
    out_device = drv_find_by_alias("wav");
    out_mode |= MODE_SOFT_MUSIC;
    // Loading comes after initialisation, since the samples are handed to the active driver. If
    // initialisation fails, nothing has been loaded that needs releasing.
    if (lib_init(wav.c_str()) != 0) return {};
    Module* m = load();
    if (m != nullptr) {
        // Without this a song with a restart could run until the update limit; the loop below
        // stops at whichever comes first.
        m->loop_allowed = 0;
        play_start(m);
        for (int u = 0; u < updates && play_active() != 0; ++u) lib_update();
        // Playback stops before the module is freed, as the player still refers to it.
        play_stop();
        mod_free(m);
    }
    // The writer is shut down before the file is read, so that the output is complete.
    lib_exit();
    Bytes out;
    if (std::FILE* f = std::fopen(wav.c_str(), "rb")) {
        for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) out.push_back(static_cast<u8>(c));
        std::fclose(f);
    }
    std::remove(wav.c_str());
    // After mod_free the pointer is only compared with null, to tell a failed load from a rendered
    // song, and is not followed.
    return m != nullptr ? out : Bytes{};
}

// The load sequence's steps after a loader, for a module composed in code:
// its samples read from `data` at their offsets, as many voices as channels,
// the player prepared.
Module* prepare_composed(Module* m, Bytes& data, std::FILE*& file, Reader*& reader) {
    // File and reader are handed back through the references. They must stay open until the
    // samples have been loaded, so the caller closes them after rendering.
    file = kestal_test::open_bytes(data);
    reader = rd_new_file_reader(file);
    // Registering just notes the samples down; their data is read in smp_load_all below. Empty
    // samples have no data to fetch.
    for (u32 i = 0; i < m->num_samples; ++i)
        if (m->samples[i].length != 0) smp_register(&m->samples[i], SMP_TYPE_MUSIC, reader);
    // The chain stops at the first failing step. The module is then freed here, so a null result
    // leaves the caller nothing to release.
    if (lib_set_num_voices(m->num_channels, -1) != 0 || smp_load_all() != 0 || play_prepare(m) != 0) {
        mod_free(m);
        return nullptr;
    }
    return m;
}

// A sample-based module with no module flag beyond its own panning, so that
// its playback depends only on what every UNI version stores.
Module* sample_module(Bytes& data, std::vector<Bytes>& per_sample) {
    kt::ModuleBuilder b(4);
    b.flags(MOD_OWN_PANNING).speed(4).tempo(150).song_volume(96);
    b.channel_panning(0, 30).channel_panning(1, 220).channel_panning(2, 128).channel_panning(3, 90);
    b.channel_volume(2, 40);
    // Two short patterns and an end mark, with notes, slides, an arpeggio and a panning command
    // spread over four channels, so that a field lost in the file is likely to change the sound.
    b.order({0, 1, ORDER_END});
    const int p0 = b.pattern(32);
    const int p1 = b.pattern(16);
    const int square = b.sample(64, 8363, 60);
    const int ramp = b.sample(200, 16000, 64);
    b.note(p0, 0, 0, 48).instrument(p0, 0, 0, static_cast<u8>(square));
    b.note(p0, 0, 1, 55).instrument(p0, 0, 1, static_cast<u8>(ramp));
    b.effect(p0, 4, 0, OP_S3M_D, 0x02);
    b.note(p0, 8, 2, 60).instrument(p0, 8, 2, static_cast<u8>(square)).effect(p0, 8, 2, OP_PT_C, 30);
    b.note(p0, 16, 3, 43).instrument(p0, 16, 3, static_cast<u8>(ramp)).effect(p0, 16, 3, OP_PT_0, 0x37);
    b.note(p1, 0, 0, 50).instrument(p1, 0, 0, static_cast<u8>(ramp)).effect(p1, 2, 0, OP_PT_1, 3);
    b.effect(p1, 8, 1, OP_PT_8, 250);
    Module* m = b.compose();
    if (m == nullptr) return nullptr;
    m->tempo_threshold = 32;  // what every version gives
    per_sample.clear();
    // The 16 filler bytes make the first sample start at offset 16 and the second at 16 + 64 = 80.
    data.assign(16, 0);  // no sample starts at offset 0
    for (u32 i = 0; i < m->num_samples; ++i) {
        Sample& s = m->samples[i];
        s.flags = s.in_flags = SMP_SIGNED;
        s.handle = -1;
        // The first sample is a square wave, 0x50 and 0xB0 being +80 and -80 as signed bytes. The
        // second is a sawtooth that wraps at 256: frame 51 gives 255 and frame 52 gives 4.
        Bytes frames;
        for (u32 f = 0; f < s.length; ++f)
            frames.push_back(static_cast<u8>(i == 0 ? (f < 32 ? 0x50 : 0xB0) : (f * 5) & 0xFF));
        // The offset is taken before the frames are appended; the other order would point behind
        // them.
        s.seek_pos = static_cast<u32>(data.size());
        data.insert(data.end(), frames.begin(), frames.end());
        per_sample.push_back(frames);
    }
    // The loop covers the full 64 frames, so the short square wave keeps sounding until the next
    // note.
    m->samples[0].flags |= SMP_LOOP;
    m->samples[0].loop_start = 0;
    m->samples[0].loop_end = 64;
    return m;
}

TEST(UniRoundTrip, RendersTheSameBytes) {
    Bytes data;
    std::vector<Bytes> per_sample;
    std::FILE* file = nullptr;
    Reader* reader = nullptr;
    // This first rendering, made without any UNI file, is the reference for the loaded modules
    // below.
    const Bytes expected = render(
        [&]() {
            Module* m = sample_module(data, per_sample);
            return m != nullptr ? prepare_composed(m, data, file, reader) : nullptr;
        },
        20);
    // The reader works on the file, so it is released first and the file closed after it.
    if (reader != nullptr) rd_free_reader(reader);
    if (file != nullptr) std::fclose(file);
    // 44 bytes is the size of a plain WAV header, so a longer file contains audio.
    ASSERT_GT(expected.size(), 44u) << "the composed module did not render";
    // Samples are 16-bit little-endian: 0xF4 followed by 0x01 is 500. Two silent files would be
    // identical, so the reference must have an audible peak before equality means anything.
    long peak = 0;
    for (std::size_t i = 44; i + 1 < expected.size(); i += 2)
        peak = std::max(peak, std::labs(static_cast<s16>(expected[i] | (expected[i + 1] << 8))));
    ASSERT_GT(peak, 500) << "the composed module renders silence";

    for (const int format : kRoundTripFormats) {
        // The module is built anew for each format, since the first one was freed after rendering.
        // It goes only to the writer, and what is played is the module the loader returns.
        Bytes scratch;
        Module* m = sample_module(scratch, per_sample);
        ASSERT_NE(m, nullptr);
        UniWriter writer;
        writer.format = format;
        writer.sample_data = per_sample;
        Bytes uni = writer.write(*m);
        kt::free_module(m);
        ASSERT_FALSE(uni.empty());
        std::FILE* f = nullptr;
        const Bytes got = render(
            [&]() {
                // Registration is done once; a second pass of the loop finds the list already
                // filled.
                if (ldr_first() == nullptr) ldr_register_all();
                f = kestal_test::open_bytes(uni);
                Module* loaded = ldr_load_stream(f, 64, 0);
                EXPECT_NE(loaded, nullptr) << format << " error " << lib_error;
                if (loaded != nullptr) {
                    // Generic rules add no playback flags, which the byte comparison depends on:
                    // the composed module has none either.
                    EXPECT_EQ(loaded->rules, RULES_GENERIC);
                }
                return loaded;
            },
            20);
        // The handle lives outside the lambda because the file has to stay open until render has
        // finished with the loaded module.
        if (f != nullptr) std::fclose(f);
        EXPECT_EQ(got.size(), expected.size()) << format;
        // Comparing inside EXPECT_TRUE keeps a failure from printing two whole audio files; the
        // size check above already shows a difference in length.
        EXPECT_TRUE(got == expected) << "format " << format << " renders differently";
    }
}

}  // namespace
