#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/context.h"
#include "player/passes.h"
#include "player/random.h"
#include "support/module_builder.h"
#include "support/trace_on.h"

using namespace kestal;

namespace {

using kt::FakeDriver;
using kt::ModuleBuilder;

class PlaySongLength : public kt::PlayerTest {};

constexpr double TICK_125 = 2.5 / 125;

// Speed 3 from the first row, a break from row 15 into row 32 of the second
// pattern, whose first row sets tempo 150.
void tempo_and_break(ModuleBuilder& b) {
    b.order({0, 1});
    const int p0 = b.pattern(64);
    const int p1 = b.pattern(64);
    const int s = b.sample(1000);
    b.note(p0, 0, 0, 48).instrument(p0, 0, 0, static_cast<u8>(s));
    b.effect(p0, 0, 0, OP_PT_F, 3);
    b.effect(p0, 15, 1, OP_PT_D, 32);
    b.effect(p1, 32, 1, OP_PT_F, 150);
}

TEST_F(PlaySongLength, FollowsSpeedTempoAndBreaksAsPlaybackDoes) {
    ModuleBuilder b(2);
    tempo_and_break(b);
    Module* m = start(b);
    ASSERT_NE(m, nullptr);
    const double length = play_song_length(m, 3600);
    // 16 rows of 3 ticks at tempo 125, then the tempo row's first tick, then
    // 95 ticks at tempo 150; within a tick of the end.
    EXPECT_NEAR(length, 49 * TICK_125 + 95 * 2.5 / 150, TICK_125 + 1e-9);

    // Playback reaches exactly the same song time.
    int ticks = 0;
    while (play_active() != 0 && ticks++ < 100000) play_handle_tick();
    EXPECT_EQ(length, m->song_time / 1024.0);
}

TEST_F(PlaySongLength, BackwardJumpsAndWrappingFollowTheModulesFlags) {
    struct Case {
        const char* name;
        int loop_allowed;
        int wrap_song;
        bool ends;
    };
    const Case cases[] = {
        {"jumps back disabled", 0, 0, true},
        {"jumps back taken", 1, 0, false},
        {"order list wraps", 0, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModuleBuilder b(1);
        b.order({0, 1});
        b.pattern(64);
        const int p1 = b.pattern(64);
        b.effect(p1, 63, 0, OP_PT_B, 0);
        Module* m = b.build();
        ASSERT_NE(m, nullptr);
        play_start(m);
        m->loop_allowed = c.loop_allowed;
        m->wrap_song = c.wrap_song;
        const double length = play_song_length(m, 60);
        if (c.ends)
            EXPECT_NEAR(length, 128 * 6 * TICK_125, TICK_125 + 1e-9);
        else
            EXPECT_NEAR(length, 60.0, TICK_125);  // the limit, reached tick by tick
        play_stop();
        kt::free_module(m);
    }
}

// A forward jump from row 15 over position 1 to position 2, backward jumps
// disabled: what the sequencer has played decides the jump, so the length
// walk must leave no trace of the rows it went through. Channel 0 plays a
// vibrato of random waveform all along: every tick draws a random value, so
// the walk draws as many.
void forward_jump(ModuleBuilder& b) {
    b.order({0, 1, 2});
    const int p0 = b.pattern(64);
    const int p1 = b.pattern(64);
    const int p2 = b.pattern(32);
    const int s = b.sample(1000);
    b.note(p0, 0, 0, 48).instrument(p0, 0, 0, static_cast<u8>(s));
    b.effect(p0, 0, 0, OP_PT_E, 0x43);
    for (const int p : {p0, p1, p2})
        for (int row = 0; row < 32; ++row) b.effect(p, row, 0, OP_PT_4, row == 0 ? 0x48 : 0);
    b.effect(p0, 15, 1, OP_PT_B, 2);
    b.note(p2, 4, 1, 60).instrument(p2, 4, 1, static_cast<u8>(s));
}

struct Played {
    std::vector<kt::VoiceCall> calls;
    u32 song_time = 0;
};

// Plays to the song's end, recording the voice calls.
Played play_to_end(Module* m) {
    FakeDriver::clear();
    for (int i = 0; i < 100000 && play_active() != 0; ++i) play_handle_tick();
    return {FakeDriver::calls(), m->song_time};
}

TEST_F(PlaySongLength, LeavesPlaybackAndTheDriverAlone) {
    const kt::TraceOn trace;
    ModuleBuilder b(2);
    forward_jump(b);
    Module* m = start(b);
    ASSERT_NE(m, nullptr);
    m->loop_allowed = 0;
    kt::run_ticks(40);  // row 6, a note sounding
    const Module before = *m;
    std::vector<ChannelState> channels(m->channels, m->channels + m->num_channels);
    std::vector<VoiceState> voices(m->voices, m->voices + PLAY_VOICE_SLOTS);
    const u16 bpm = out_bpm;
    const PlayRandom random = ctx().random;
    FakeDriver::clear();

    testing::internal::CaptureStdout();
    // 16 + 32 rows of 6 ticks, within a tick.
    EXPECT_NEAR(play_song_length(m, 3600), 48 * 6 * TICK_125, TICK_125 + 1e-9);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // no trace lines

    EXPECT_EQ(std::memcmp(&before, m, sizeof before), 0);
    EXPECT_EQ(std::memcmp(channels.data(), m->channels, sizeof(ChannelState) * channels.size()), 0);
    EXPECT_EQ(std::memcmp(voices.data(), m->voices, sizeof(VoiceState) * voices.size()), 0);
    EXPECT_EQ(play_module, m);
    EXPECT_EQ(out_bpm, bpm);
    EXPECT_EQ(out_trace, 1);
    EXPECT_TRUE(FakeDriver::calls().empty()) << "a voice operation reached the driver";
    EXPECT_TRUE(ctx().random == random) << "the walk drew from the caller's random generator";

    // Playback goes on as if nothing had happened: the same voice calls and
    // the same end as a twin module played without the call.
    const Played with_call = play_to_end(m);
    play_stop();
    kt::free_module(m);
    module = nullptr;
    Module* twin = start(b);
    ASSERT_NE(twin, nullptr);
    twin->loop_allowed = 0;
    kt::run_ticks(40);
    const Played without = play_to_end(twin);
    ASSERT_EQ(with_call.calls.size(), without.calls.size());
    ASSERT_FALSE(without.calls.empty());
    for (std::size_t i = 0; i < without.calls.size(); ++i) {
        EXPECT_EQ(with_call.calls[i].op, without.calls[i].op) << i;
        EXPECT_EQ(with_call.calls[i].voice, without.calls[i].voice) << i;
        EXPECT_EQ(with_call.calls[i].value, without.calls[i].value) << i;
    }
    EXPECT_EQ(with_call.song_time, without.song_time);
}

TEST_F(PlaySongLength, NullModule) { EXPECT_EQ(play_song_length(nullptr, 10), -1.0); }

// The trace setting silences the player's per-row line.
TEST_F(PlaySongLength, TraceSettingSilencesTheRowLine) {
    const kt::TraceOn trace;
    ModuleBuilder b(2);
    b.order({0}).pattern(64);
    Module* m = start(b);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(out_trace, 1);
    testing::internal::CaptureStdout();
    play_handle_tick();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "channel 0 and track 0 Just set.\nchannel 1 and track 1 Just set.\n");
    out_trace = 0;
    for (int i = 0; i < 6; ++i) play_handle_tick();  // the next row
    testing::internal::CaptureStdout();
    for (int i = 0; i < 6; ++i) play_handle_tick();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(m->row, 2);
    out_trace = 1;
}

}  // namespace
