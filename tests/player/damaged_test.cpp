// A damaged module must play without reading out of bounds, dividing by zero
// or stalling. These tests are most telling in the sanitizer build.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/loader.h"
#include "support/module_builder.h"
#include "support/trace_on.h"
#include "player/passes.h"

using namespace kestal;

namespace {

using kt::FakeDriver;
using kt::ModuleBuilder;
using kt::VoiceOp;

class Damaged : public kt::PlayerTest {};

TEST_F(Damaged, OutOfRangeInstrumentAndSampleNumbersAreIgnored) {
    ModuleBuilder b(3);
    b.order({0}).speed(1).flags(MOD_INSTRUMENTS);
    const int p = b.pattern(4);
    b.sample(1000);
    const int ins = b.add_instrument();
    b.instrument_at(ins).sample_number[60] = 500;  // no such sample
    b.note(p, 0, 0, 48).instrument(p, 0, 0, 0);
    b.note(p, 1, 0, 60);                          // maps to sample 500
    b.note(p, 0, 1, 48).instrument(p, 0, 1, 9);   // no such instrument
    b.note(p, 0, 2, 200).instrument(p, 0, 2, 0);  // note beyond the 120-note map
    start(b);
    play_handle_tick();
    EXPECT_EQ(module->channels[0].params.sample, &module->samples[0]);
    // The note alone plays sample 0, as with no instrument at all.
    EXPECT_EQ(module->channels[1].params.instrument, nullptr);
    EXPECT_EQ(module->channels[1].params.sample_index, 0);
    EXPECT_EQ(module->channels[2].params.sample, nullptr);
    play_handle_tick();
    // The unmapped note keeps the previous sample and restarts it.
    EXPECT_EQ(module->channels[0].params.sample, &module->samples[0]);
    EXPECT_EQ(FakeDriver::count(VoiceOp::Play, 0), 2);
}

TEST_F(Damaged, SampleNumberBeyondTheSamplesWithoutInstruments) {
    ModuleBuilder b(1);
    b.order({0}).speed(1);
    const int p = b.pattern(4);
    b.sample(1000);
    b.note(p, 0, 0, 48).instrument(p, 0, 0, 0);
    start(b);
    module->num_instruments = 10;  // more instrument numbers than samples
    ASSERT_EQ(module->tracks[0][3], OP_INSTRUMENT);
    module->tracks[0][4] = 7;  // row 0 now names instrument 7
    kt::run_ticks(4);
    EXPECT_EQ(module->channels[0].params.sample, nullptr);
}

TEST_F(Damaged, PositionsPastThePatternsPlayAsEmptyAndTheSongEnds) {
    const kt::TraceOn trace;
    ModuleBuilder b(2);
    b.order({0, 7, 0xFFFE, 0}).speed(1);
    const int p = b.pattern(2);
    const int s = b.sample(1000);
    b.note(p, 0, 0, 48).instrument(p, 0, 0, static_cast<u8>(s));
    start(b);
    testing::internal::CaptureStdout();
    int ticks = 0;
    while (play_active() != 0 && ticks < 100) {
        play_handle_tick();
        ++ticks;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(play_active(), 0);
    EXPECT_LT(ticks, 20);
    // A position without a pattern names no track: track number num_tracks.
    EXPECT_NE(out.find("channel 1 and track 2 Just set."), std::string::npos);
}

TEST_F(Damaged, TrackIndicesPastTheTracksAndEmptyTracks) {
    ModuleBuilder b(2);
    b.order({0}).speed(1);
    const int p = b.pattern(4);
    b.sample(1000);
    b.note(p, 0, 0, 48).instrument(p, 0, 0, 0);
    start(b);
    module->pattern_tracks[0] = 900;
    std::free(module->tracks[1]);
    module->tracks[1] = nullptr;
    kt::run_ticks(8);
    EXPECT_EQ(module->channels[0].row_data, nullptr);
    EXPECT_EQ(module->channels[1].row_data, nullptr);
    EXPECT_EQ(play_active(), 0);
}

TEST_F(Damaged, UnknownOpcodesEndTheRow) {
    ModuleBuilder b(1);
    b.order({0}).speed(2);
    b.pattern(2);
    start(b);
    // One row: an opcode number past the table, then bytes that would
    // otherwise be read as opcodes.
    auto* track = static_cast<u8*>(mem_zalloc(8));
    ASSERT_NE(track, nullptr);
    const u8 bytes[] = {0x05, 200, OP_NOTE, 48, 99, 0x01, 0x00};
    for (std::size_t i = 0; i < sizeof bytes; ++i) track[i] = bytes[i];
    std::free(module->tracks[0]);
    module->tracks[0] = track;
    kt::run_ticks(4);
    EXPECT_EQ(module->channels[0].row_note, 0);
}

TEST_F(Damaged, PatternWithoutRowsDoesNotHoldTheSong) {
    ModuleBuilder b(1);
    b.order({0, 1}).speed(1);
    b.pattern(4);
    b.pattern(4);
    start(b);
    module->pattern_rows[0] = 0;
    int ticks = 0;
    while (play_active() != 0 && ticks < 100) {
        play_handle_tick();
        ++ticks;
    }
    EXPECT_EQ(play_active(), 0);
    EXPECT_LT(ticks, 10);
}

TEST_F(Damaged, TempoZeroAndEnvelopesWithoutPoints) {
    ModuleBuilder b(1);
    b.order({0}).flags(MOD_INSTRUMENTS);
    const int p = b.pattern(8);
    b.sample(100000);
    const int ins = b.add_instrument();
    Instrument& in = b.instrument_at(ins);
    in.vol_env.flags = ENV_ON | ENV_SUSTAIN | ENV_LOOP;
    in.pan_env.flags = ENV_ON;
    in.pitch_env.flags = ENV_ON;
    in.vol_env.sustain_start = 30;
    in.vol_env.loop_end = 31;
    b.note(p, 0, 0, 48).instrument(p, 0, 0, static_cast<u8>(ins));
    start(b);
    module->bpm = 0;
    kt::run_ticks(12);
    EXPECT_GT(module->song_time, 0u);
    // The envelopes act as if they were off: full volume, centre, no bend.
    EXPECT_EQ(FakeDriver::last(VoiceOp::Volume, 0), 256u);
    EXPECT_EQ(FakeDriver::last(VoiceOp::Panning, 0), 128u);
    EXPECT_EQ(FakeDriver::last(VoiceOp::Frequency, 0), 8363u);
    EXPECT_EQ(out_bpm, 32);
}

TEST_F(Damaged, TooManyChannelsFailsToPrepare) {
    Module m{};
    m.num_channels = MAX_CHANNELS + 1;
    lib_error = ERR_NONE;
    EXPECT_EQ(play_prepare(&m), 1);
    EXPECT_EQ(lib_error, ERR_LOAD_HEADER);
    EXPECT_EQ(m.channels, nullptr);
    EXPECT_EQ(m.voices, nullptr);
}

// The order position is a signed 16-bit number: it can count the positions
// of at most 32767 entries and still reach the end of the list. A longer
// list is refused; the longest accepted one plays to its end.
TEST_F(Damaged, OrderListLongerThanPositionsCanCountIsRefused) {
    for (const u16 count : {u16{32768}, u16{40000}, u16{65535}}) {
        Module m{};
        m.num_channels = 1;
        m.num_positions = count;
        lib_error = ERR_NONE;
        EXPECT_EQ(play_prepare(&m), 1) << count;
        EXPECT_EQ(lib_error, ERR_LOAD_HEADER) << count;
        play_release(&m);
    }

    ModuleBuilder b(1);
    b.order({0}).speed(1);
    b.pattern(1);
    module = b.build();
    ASSERT_NE(module, nullptr);
    play_release(module);
    const u16 longest = 32767;
    std::free(module->positions);
    module->positions = static_cast<u16*>(mem_calloc(longest, sizeof(u16)));
    ASSERT_NE(module->positions, nullptr);
    module->num_positions = longest;
    ASSERT_EQ(play_prepare(module), 0);
    play_start(module);
    testing::internal::CaptureStdout();
    int ticks = 0;
    while (play_active() != 0 && ticks < 40000) {
        play_handle_tick();
        ++ticks;
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(play_active(), 0);
    EXPECT_EQ(ticks, longest + 1);  // one row per position, then the ending tick
    EXPECT_EQ(module->position, static_cast<s16>(longest));
}

TEST_F(Damaged, MoreMusicVoicesThanAtPrepareStaySafe) {
    ModuleBuilder b(4);
    b.order({0}).speed(1).flags(MOD_INSTRUMENTS | MOD_NEW_NOTE_ACTIONS);
    const int p = b.pattern(8);
    b.sample(100000);
    const int ins = b.add_instrument();
    b.instrument_at(ins).nna_type = NA_CONTINUE;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 4; ++c) b.note(p, r, c, static_cast<u8>(40 + r)).instrument(p, r, c, 0);
    start(b);
    lib_set_num_voices(200, 0);
    kt::run_ticks(8);
    EXPECT_GT(FakeDriver::count(VoiceOp::Play), 0);
}

// Every module of the damaged and real corpus, played for a while through
// the recording driver: whatever the loader accepts must play safely.
TEST_F(Damaged, CorpusModulesPlaySafely) {
    namespace fs = std::filesystem;
    const fs::path root = KESTAL_CORPUS_DIR;
    if (!fs::exists(root)) GTEST_SKIP() << "no module corpus at " << root;
    ldr_register_all();
    int loaded = 0;
    for (const char* kind : {"damaged", "real"}) {
        const fs::path dir = root / kind;
        if (!fs::exists(dir)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            if (!entry.is_regular_file()) continue;
            Module* m = ldr_load_file(entry.path().c_str(), 64, 0);
            if (m == nullptr) continue;
            ++loaded;
            m->loop_allowed = 0;
            play_start(m);
            testing::internal::CaptureStdout();
            for (int t = 0; t < 600 && play_active() != 0; ++t) play_handle_tick();
            testing::internal::GetCapturedStdout();
            play_stop();
            kt::free_module(m);
            FakeDriver::clear();
        }
    }
    if (loaded == 0) GTEST_SKIP() << "no corpus module could be loaded";
    std::printf("%d corpus modules played\n", loaded);
}

}  // namespace
