/*
 * Checks how envelopes are played and how a tick turns channel and voice state into mixer calls.
 * The first tests call play_env_start and then play_env_step directly on local state, where the
 * start call gives the value of tick 0 and each step gives the next tick. The VoiceUpdate tests
 * instead build a small module, start it and run whole ticks, then compare what FakeDriver
 * recorded, or the module's own fields, with numbers worked out by hand. The module has to be
 * fully set up before it is started, and a tick must have played the note before a test changes
 * channel or voice state. Such a change shows from the next tick on.
 */
#include <gtest/gtest.h>

#include <vector>

#include "kestal/pitch.h"
#include "support/module_builder.h"
#include "player/passes.h"

using namespace kestal;

namespace {

using kt::FakeDriver;
using kt::ModuleBuilder;
using kt::VoiceOp;
using kt::make_envelope;


// Values of an envelope over `ticks` ticks: the start value, then steps.
std::vector<int> run_envelope(const Envelope& env, VoiceState& voice, int ticks, int release_at = -1) {
    // The result has one value for the start and one for each tick from 1 to ticks - 1. A
    // release_at of 0 has no effect, because the loop begins at tick 1; the default -1 never
    // matches.
    std::vector<int> values;
    EnvelopeState state{};
    values.push_back(play_env_start(&state, &env, &voice));
    for (int t = 1; t < ticks; ++t) {
        // The flag is set before the step, so the value at index release_at is the first one
        // computed with the key up. It stays set in the caller's voice afterwards, which is why a
        // run with a release gets its own VoiceState.
        if (t == release_at) voice.params.key_state |= KEY_RELEASED;
        // 999 is the incoming value, which comes back unchanged when the envelope is off. No
        // expected list contains it, so an envelope that wrongly counts as off shows up at once.
        values.push_back(play_env_step(&voice, &state, 999));
    }
    return values;
}

TEST(Envelope, InterpolatesAndHoldsTheLastPoint) {
    // From 0 to 64 in 4 ticks is +16 a tick, and from 64 to 32 in 2 ticks is -16 a tick. From tick
    // 6 on the value stays 32.
    const Envelope env = make_envelope(ENV_ON, {{0, 0}, {4, 64}, {6, 32}});
    VoiceState voice{};
    // Tick n outputs position n: no tick repeats the first point.
    const std::vector<int> want = {0, 16, 32, 48, 64, 48, 32, 32, 32, 32};
    EXPECT_EQ(run_envelope(env, voice, 10), want);
    // Without ENV_END_FADE, reaching the last point must leave the key state alone.
    EXPECT_EQ(voice.params.key_state, 0);
}

// With exact points (FastTracker 2) a sustain or loop acts only when the
// position stands on its point: a loop of length 0 never loops, a loop
// ending on the sustain point runs on once the key is up, and a position
// set past a loop's end runs on. Without them each of these goes back.
TEST(Envelope, ExactPointsActOnlyOnTheirPoint) {
    const struct {
        const char* what;
        bool exact;
        u8 flags;
        u8 sustain, loop_start, loop_end;
        int release_at;  // tick of the key release (-1: never)
        int set_position;  // position set after the start (-1: none)
        std::vector<int> want;
    } cases[] = {
        {"loop of length 0", true, ENV_ON | ENV_LOOP, 0, 1, 1, -1, -1, {64, 56, 48, 40, 32, 24, 16, 8, 0, 0}},
        {"loop of length 0, inexact", false, ENV_ON | ENV_LOOP, 0, 1, 1, -1, -1, {64, 56, 48, 40, 32, 32, 32, 32, 32, 32}},
        {"sustain on the loop end, key up", true, ENV_ON | ENV_LOOP | ENV_SUSTAIN, 1, 0, 1, 6, -1,
         {64, 56, 48, 40, 32, 32, 32, 24, 16, 8}},
        {"sustain on the loop end, key up, inexact", false, ENV_ON | ENV_LOOP | ENV_SUSTAIN, 1, 0, 1, 6, -1,
         {64, 56, 48, 40, 32, 32, 32, 64, 56, 48}},
        {"a loop runs while on its points", true, ENV_ON | ENV_LOOP, 0, 0, 1, -1, -1, {64, 56, 48, 40, 32, 64, 56, 48, 40, 32}},
        {"position past the loop end", true, ENV_ON | ENV_LOOP, 0, 0, 1, -1, 6, {64, 16, 8, 0, 0, 0, 0, 0, 0, 0}},
        {"position past the loop end, inexact", false, ENV_ON | ENV_LOOP, 0, 0, 1, -1, 6, {64, 16, 64, 56, 48, 40, 32, 64, 56, 48}},
    };
    for (const auto& c : cases) {
        // The points fall by 8 a tick: 64 at position 0, 32 at position 4, 0 at position 8. Each
        // expected list can be read as positions this way, for example 40 is position 3.
        Envelope env = make_envelope(c.flags, {{0, 64}, {4, 32}, {8, 0}});
        env.sustain_start = env.sustain_end = c.sustain;
        env.loop_start = c.loop_start;
        env.loop_end = c.loop_end;
        VoiceState voice{};
        EnvelopeState state{};
        // Set before play_env_start, so the start call has to keep this field while it sets up the
        // rest of the state.
        state.exact_points = c.exact ? 1 : 0;
        std::vector<int> values{play_env_start(&state, &env, &voice)};
        // The next step outputs the set position itself and not the one after it: position 6 gives
        // 32 - 2 x 8 = 16, which is the second value in both position cases. The inexact case goes
        // back to 64 one tick later.
        if (c.set_position >= 0) play_env_set_position(&state, c.set_position);
        for (int t = 1; t < 10; ++t) {
            if (t == c.release_at) voice.params.key_state |= KEY_RELEASED;
            values.push_back(play_env_step(&voice, &state, 999));
        }
        EXPECT_EQ(values, c.want) << c.what;
    }
}

TEST(Envelope, SustainPointHoldsUntilRelease) {
    Envelope env = make_envelope(ENV_ON | ENV_SUSTAIN, {{0, 0}, {2, 20}, {4, 40}, {6, 0}});
    // Equal start and end make the sustain a single point. Index 2 is the point at position 4,
    // with value 40; these fields count points, not ticks.
    env.sustain_start = env.sustain_end = 2;
    VoiceState voice{};
    const std::vector<int> held = run_envelope(env, voice, 12);
    EXPECT_EQ(held, (std::vector<int>{0, 10, 20, 30, 40, 40, 40, 40, 40, 40, 40, 40}));
    VoiceState released{};
    // The key goes up on tick 8, yet that tick still outputs the held 40. The position moves on
    // from there, so tick 9 gives 20, halfway to the last point, and tick 10 gives 0.
    const std::vector<int> after = run_envelope(env, released, 12, 8);
    EXPECT_EQ(after, (std::vector<int>{0, 10, 20, 30, 40, 40, 40, 40, 40, 20, 0, 0}));
}

TEST(Envelope, SustainLoopRepeatsUntilReleaseThenRunsOn) {
    Envelope env = make_envelope(ENV_ON | ENV_SUSTAIN, {{0, 0}, {2, 20}, {4, 40}, {6, 60}, {8, 0}});
    env.sustain_start = 1;
    env.sustain_end = 3;
    VoiceState held{};
    // Point 3's value is output, then the envelope goes back to point 1: a
    // cycle of positions 2 to 6, five ticks.
    EXPECT_EQ(run_envelope(env, held, 14), (std::vector<int>{0, 10, 20, 30, 40, 50, 60, 20, 30, 40, 50, 60, 20, 30}));
    VoiceState released{};
    // Released on tick 9, in the middle of a cycle at value 40. The envelope does not jump: it
    // goes on through 50 and 60, then passes point 3 towards the last point with 30 and 0.
    EXPECT_EQ(run_envelope(env, released, 14, 9),
              (std::vector<int>{0, 10, 20, 30, 40, 50, 60, 20, 30, 40, 50, 60, 30, 0}));
}

TEST(Envelope, LoopRepeatsBetweenItsPoints) {
    Envelope env = make_envelope(ENV_ON | ENV_LOOP, {{0, 64}, {2, 0}, {4, 32}, {8, 0}});
    env.loop_start = 1;
    env.loop_end = 2;
    VoiceState voice{};
    // Positions 2 to 4 in turn, the loop's end point included.
    const std::vector<int> v = run_envelope(env, voice, 12);
    EXPECT_EQ(v, (std::vector<int>{64, 32, 0, 16, 32, 0, 16, 32, 0, 16, 32, 0}));
    // A loop over positions 0 to 11 repeats every 12 ticks.
    Envelope twelve = make_envelope(ENV_ON | ENV_LOOP, {{0, 0}, {11, 220}});
    twelve.loop_start = 0;
    twelve.loop_end = 1;
    VoiceState other{};
    const std::vector<int> w = run_envelope(twelve, other, 26);
    // The slope is 220 / 11 = 20 a tick, so tick 11 gives 220 and tick 12 is back at 0. 26 ticks
    // cover two full cycles and the start of a third, which would expose a cycle of 11 or 13
    // ticks.
    for (int t = 0; t < 26; ++t) EXPECT_EQ(w[t], 20 * (t % 12)) << t;
}

TEST(Envelope, EndFadeStartsTheFadeOutAtTheLastPoint) {
    const Envelope env = make_envelope(ENV_ON | ENV_END_FADE, {{0, 64}, {2, 0}});
    VoiceState voice{};
    // Starts at full level so that the drop to 0 checked at the end is a real change; a zeroed
    // VoiceState would already hold 0.
    voice.params.fade_level = 32768;
    // Two ticks output 64 and 32 and stop short of the last point, so no fade may have begun. The
    // same voice is then used again with a new envelope state.
    run_envelope(env, voice, 2);
    EXPECT_EQ(voice.params.key_state, 0);
    EnvelopeState state{};
    play_env_start(&state, &env, &voice);
    EXPECT_EQ(play_env_step(&voice, &state, 0), 32);
    EXPECT_EQ(voice.params.key_state, 0);
    // The last point, on tick 2, starts the fade-out; its value 0 ends it.
    EXPECT_EQ(play_env_step(&voice, &state, 0), 0);
    EXPECT_EQ(voice.params.key_state, KEY_FADING);
    EXPECT_EQ(voice.params.fade_level, 0);
}

TEST(Envelope, DamagedEnvelopesStayInsideTheirPoints) {
    // No points: behaves as off.
    Envelope none = make_envelope(ENV_ON | ENV_SUSTAIN | ENV_LOOP, {});
    EnvelopeState state{};
    VoiceState voice{};
    play_env_start(&state, &none, &voice);
    EXPECT_EQ(play_env_step(&voice, &state, 77), 77);
    // Point indices and a point count past the table are held to the points.
    Envelope wild = make_envelope(ENV_ON | ENV_SUSTAIN | ENV_LOOP, {{0, 10}, {3, 20}});
    wild.sustain_start = 200;
    wild.sustain_end = 250;
    wild.loop_start = 40;
    wild.loop_end = 3;
    EnvelopeState s2{};
    EXPECT_EQ(play_env_start(&s2, &wild, &voice), 10);
    // The envelope is 3 ticks long, so 50 steps go far past its end and through whatever sustain
    // or loop jump the bad indices lead to. An interpolated value between the two points must lie
    // within 10 and 20.
    for (int i = 0; i < 50; ++i) {
        const s16 v = play_env_step(&voice, &s2, 0);
        ASSERT_TRUE(v >= 10 && v <= 20) << v;
        ASSERT_LT(s2.index_from, 2);
        ASSERT_LT(s2.index_to, 2);
    }
    Envelope many = make_envelope(ENV_ON, {{0, 1}, {1, 2}});
    many.num_points = 200;
    EnvelopeState s3{};
    play_env_start(&s3, &many, &voice);
    // The count kept in the state is what matters here: the envelope still says 200, and the start
    // call must cut its own copy to the table size.
    EXPECT_LE(s3.num_points, MAX_ENV_POINTS);
}

TEST(Envelope, PanEnvelopeSwingsWithinTheNearerEdge) {
    const struct {
        s16 e, pan, want;
    } cases[] = {{192, 32, 48}, {128, 77, 77}, {255, 128, 255}, {0, 128, 0}, {0, 200, 144}, {255, 0, 0}};
    for (const auto& c : cases) EXPECT_EQ(play_apply_pan_envelope(c.e, c.pan), c.want) << c.e << "," << c.pan;
}

// Fixture with a builder that a test fills, through base() or by hand, and then passes to start().
// Tests that need several modules in a row make their own builder and free each module themselves.
class VoiceUpdate : public kt::PlayerTest {
protected:
    // One channel, instruments, a long sample and note 48 on row 0.
    ModuleBuilder& base(u16 flags = MOD_INSTRUMENTS) {
        // Speed 1 makes a row last one tick, so ticks and rows can be counted alike. The
        // instrument is added even when flags is 0; the vibrato tests that pass 0 work through
        // sample s instead.
        b.order({0}).speed(1).flags(flags);
        p = b.pattern(64);
        s = b.sample(1000000);
        i = b.add_instrument();
        b.note(p, 0, 0, 48).instrument(p, 0, 0, static_cast<u8>(i));
        return b;
    }
    ModuleBuilder b{1};
    int p = 0, s = 0, i = 0;
};

TEST_F(VoiceUpdate, FadeOutOf1024TakesThirtyTwoTicksThenStops) {
    base();
    b.instrument_at(i).fadeout = 1024;
    start(b);
    play_handle_tick();
    EXPECT_EQ(module->voices[0].params.fade_level, 32768);
    // Set on the channel while the level is read from the voice, so the test relies on the tick
    // carrying the channel's state over to its voice.
    module->channels[0].params.key_state = KEY_RELEASED | KEY_FADING;
    for (int t = 1; t <= 32; ++t) {
        play_handle_tick();
        ASSERT_EQ(module->voices[0].params.fade_level, 32768 - 1024 * t) << t;
    }
    // After 32 ticks the level is 32768 - 32 x 1024 = 0, but the voice has not been stopped yet.
    // The Stop comes on the following tick, which also takes the voice off the channel count.
    EXPECT_EQ(FakeDriver::count(VoiceOp::Stop, 0), 0);
    play_handle_tick();
    EXPECT_EQ(FakeDriver::count(VoiceOp::Stop, 0), 1);
    EXPECT_EQ(module->total_channels, 0);
}

TEST_F(VoiceUpdate, VolumeEnvelopeScalesTheVoiceVolume) {
    base();
    Envelope& env = b.instrument_at(i).vol_env;
    env = make_envelope(ENV_ON | ENV_SUSTAIN, {{0, 256}, {2, 128}, {4, 64}});
    env.sustain_start = env.sustain_end = 1;
    start(b);
    std::vector<u32> volumes;
    for (int t = 0; t < 6; ++t) {
        play_handle_tick();
        volumes.push_back(FakeDriver::last(VoiceOp::Volume, 0));
    }
    // 256 is full scale here, so the envelope value comes out directly as the volume. 192 is
    // halfway between the first two points, and 128 is the sustain point at position 2.
    EXPECT_EQ(volumes, (std::vector<u32>{256, 192, 128, 128, 128, 128}));
    module->channels[0].params.key_state = KEY_RELEASED;
    // Three ticks are needed: the first still outputs the held 128, then come 96 and 64.
    kt::run_ticks(3);
    EXPECT_EQ(FakeDriver::last(VoiceOp::Volume, 0), 64u);
}

TEST_F(VoiceUpdate, AutoVibratoSineFollowsThePhase) {
    // Without MOD_LINEAR_FREQ the pitch is an Amiga period and the frequency is 14317456 / period.
    // Note 48 has period 1712, which gives 8363, and a smaller period is a higher pitch.
    base(0);
    Sample& smp = b.sample_at(s);
    smp.vib_type = 0;
    smp.vib_depth = 128;
    // The phase moves by 64 a tick out of 256, so four ticks visit the quarter points of the wave.
    smp.vib_rate = 64;
    start(b);
    std::vector<u32> freqs;
    for (int t = 0; t < 4; ++t) {
        play_handle_tick();
        freqs.push_back(FakeDriver::last(VoiceOp::Frequency, 0));
    }
    // Phase 0, 64 (peak 64 -> period - 32), 128 (0), 192 (-64 -> period + 32).
    EXPECT_EQ(freqs, (std::vector<u32>{14317456u / 1712, 14317456u / 1680, 14317456u / 1712, 14317456u / 1744}));
}

TEST_F(VoiceUpdate, AutoVibratoSweepRampsTheDepth) {
    base(0);
    Sample& smp = b.sample_at(s);
    smp.vib_type = 1;  // square: +-64
    smp.vib_depth = 64;
    smp.vib_sweep = 4;
    // Rate 0 keeps the phase at 0, where the square wave stays at +64. The depth is then the only
    // thing that changes from tick to tick.
    smp.vib_rate = 0;
    start(b);
    std::vector<u32> freqs;
    for (int t = 0; t < 6; ++t) {
        play_handle_tick();
        freqs.push_back(FakeDriver::last(VoiceOp::Frequency, 0));
    }
    // depth 0, 16, 32, 48, 64, 64: v = 64 x depth / 256.
    std::vector<u32> want;
    // A depth of 48 gives 64 x 48 / 256 = 12, so period 1700; the full depth gives 16, so period
    // 1696. The first tick has depth 0 and plays the plain note.
    for (int d : {0, 16, 32, 48, 64, 64}) want.push_back(14317456u / (1712u - static_cast<u32>(64 * d / 256)));
    EXPECT_EQ(freqs, want);
}

TEST_F(VoiceUpdate, AutoVibratoRampAndReverseRampWaveforms) {
    // Rate 64: phases 0, 64, 128, 192; depth 255 without sweep.
    const struct {
        u8 type;
        std::vector<u32> periods;
    } cases[] = {{2, {1713, 1745, 1650, 1682}}, {3, {1712, 1681, 1776, 1744}}};
    for (const auto& c : cases) {
        ModuleBuilder mb(1);
        mb.order({0}).speed(1);
        const int pat = mb.pattern(8);
        const int smp = mb.sample(1000000);
        mb.sample_at(smp).vib_type = c.type;
        mb.sample_at(smp).vib_depth = 255;
        mb.sample_at(smp).vib_rate = 64;
        mb.note(pat, 0, 0, 48).instrument(pat, 0, 0, static_cast<u8>(smp));
        Module* m = mb.build();
        ASSERT_NE(m, nullptr);
        play_start(m);
        std::vector<u32> freqs;
        for (int t = 0; t < 4; ++t) {
            play_handle_tick();
            freqs.push_back(FakeDriver::last(VoiceOp::Frequency, 0));
        }
        std::vector<u32> want;
        for (u32 period : c.periods) want.push_back(14317456u / period);
        EXPECT_EQ(freqs, want) << "type " << int(c.type);
        kt::free_module(m);
    }
}

TEST_F(VoiceUpdate, AutoVibratoSweepStopsWhenTheKeyIsReleased) {
    // Square wave +64, depth 64, sweep over 4 ticks. Released during the
    // sweep the vibrato vanishes; released after it, it keeps its depth.
    const struct {
        int release_after;
        u32 period;
    } cases[] = {{1, 1712}, {6, 1712 - 16}};
    for (const auto& c : cases) {
        ModuleBuilder mb(1);
        mb.order({0}).speed(1);
        const int pat = mb.pattern(64);
        const int smp = mb.sample(1000000);
        mb.sample_at(smp).vib_type = 1;
        mb.sample_at(smp).vib_depth = 64;
        mb.sample_at(smp).vib_sweep = 4;
        mb.note(pat, 0, 0, 48).instrument(pat, 0, 0, static_cast<u8>(smp));
        Module* m = mb.build();
        ASSERT_NE(m, nullptr);
        play_start(m);
        kt::run_ticks(c.release_after);
        m->channels[0].params.key_state = KEY_RELEASED;
        // Ten ticks are more than the sweep needs, so a sweep that kept running after the release
        // would reach period 1696 and fail the first case.
        kt::run_ticks(10);
        EXPECT_EQ(FakeDriver::last(VoiceOp::Frequency, 0), 14317456u / c.period) << c.release_after;
        kt::free_module(m);
    }
}

TEST_F(VoiceUpdate, AutoVibratoWithSweepIn256thsOfTheDepth) {
    // vib_flags bit 0: the sweep counts in 1/256 of the depth. Square wave
    // +64, depth 64, sweep 255 per tick: v = (64 x sweep) >> 16 while the
    // sweep runs, 16 once it is done; halved on Amiga periods, and only
    // applied while the channel still drives the voice.
    const struct {
        u16 flags;
        bool detach;
        u32 at_tick8;
        u32 at_tick99;
    } cases[] = {
        {0, false, 1711, 1704},
        {MOD_LINEAR_FREQ, false, 1710, 1696},
        {0, true, 1712, 1712},
    };
    for (const auto& c : cases) {
        ModuleBuilder mb(1);
        mb.order({0}).speed(1).flags(c.flags);
        // The test runs 100 ticks at one row a tick. 128 rows hold them all, so the note on row 0
        // does not come round again and restart the sweep.
        const int pat = mb.pattern(128);
        const int smp = mb.sample(1000000);
        mb.sample_at(smp).vib_flags = 1;
        mb.sample_at(smp).vib_type = 1;
        mb.sample_at(smp).vib_depth = 64;
        mb.sample_at(smp).vib_sweep = 255;
        mb.note(pat, 0, 0, 48).instrument(pat, 0, 0, static_cast<u8>(smp));
        Module* m = mb.build();
        ASSERT_NE(m, nullptr);
        play_start(m);
        play_handle_tick();
        // Done after the first tick, since the note must have taken a voice first. That tick's v
        // is (64 x 255) >> 16 = 0, so a detached voice stays at period 1712.
        if (c.detach) m->voices[0].attached = 0;
        // Nine ticks have now run, counted from tick 0, and the sweep stands at 9 x 255 = 2295. v
        // is (64 x 2295) >> 16 = 2, so the linear period is 1710 and the Amiga one, with v halved,
        // is 1711.
        kt::run_ticks(8);
        EXPECT_EQ(FakeDriver::last(VoiceOp::Frequency, 0), pitch_frequency(c.flags, c.at_tick8)) << c.flags;
        // This reaches tick 99. The sweep ends at 64 x 256 = 16384, which 65 ticks of 255 pass, so
        // v is 16, or 8 on Amiga periods.
        kt::run_ticks(91);
        EXPECT_EQ(FakeDriver::last(VoiceOp::Frequency, 0), pitch_frequency(c.flags, c.at_tick99)) << c.flags;
        kt::free_module(m);
    }
}

TEST_F(VoiceUpdate, VolumeChainFromChannelToMixer) {
    // voice_volume = (volume x sample gv x instrument gv) >> 10, or
    // (volume x sample gv) >> 4 without instruments; then fade, channel
    // level, envelope and song volume.
    const struct {
        bool instruments;
        u8 channel_volume, song_volume, sample_volume, sample_gv, instrument_gv;
        u32 loudness, volume;
    } cases[] = {
        {true, 32, 64, 48, 32, 48, 1152, 18},
        {true, 64, 128, 64, 64, 64, 8192, 256},
        {false, 64, 128, 64, 32, 0, 4096, 128},
        {false, 64, 200, 64, 64, 0, 8192, 256},  // song volume above 128 is held to 128
        {false, 16, 128, 10, 64, 0, 320, 10},
    };
    for (const auto& c : cases) {
        ModuleBuilder mb(1);
        mb.order({0}).speed(1).flags(c.instruments ? MOD_INSTRUMENTS : 0);
        mb.channel_volume(0, c.channel_volume).song_volume(c.song_volume);
        const int pat = mb.pattern(4);
        const int smp = mb.sample(1000000, 8363, c.sample_volume);
        mb.sample_at(smp).global_volume = c.sample_gv;
        if (c.instruments) mb.instrument_at(mb.add_instrument()).global_volume = c.instrument_gv;
        mb.note(pat, 0, 0, 48).instrument(pat, 0, 0, 0);
        Module* m = mb.build();
        ASSERT_NE(m, nullptr);
        play_start(m);
        play_handle_tick();
        EXPECT_EQ(m->voices[0].loudness, c.loudness) << int(c.channel_volume) << "/" << int(c.sample_volume);
        EXPECT_EQ(FakeDriver::last(VoiceOp::Volume, 0), c.volume) << int(c.channel_volume) << "/" << int(c.sample_volume);
        kt::free_module(m);
    }
}

TEST_F(VoiceUpdate, PitchEnvelopeMovesByHalfNotes) {
    base();
    Envelope& env = b.instrument_at(i).pitch_env;
    // 32 is the centre of a pitch envelope and leaves the note at 8363.
    env = make_envelope(ENV_ON, {{0, 32}, {1, 34}});
    start(b);
    play_handle_tick();
    EXPECT_EQ(FakeDriver::last(VoiceOp::Frequency, 0), 8363u);
    kt::run_ticks(2);
    // +2 half-notes: one semitone up.
    EXPECT_EQ(FakeDriver::last(VoiceOp::Frequency, 0), 14317456u / pitch_amiga_period(98, 8363));
}

TEST_F(VoiceUpdate, TempoIsHandedToTheMixer) {
    const struct {
        u16 bpm;
        s16 relative;
        u16 flags;
        u16 want;
    } cases[] = {{250, 10, 0, 255}, {250, 10, MOD_WIDE_TEMPO, 260}, {125, 0, 0, 125}, {40, -20, 0, 32}};
    base();
    start(b);
    for (const auto& c : cases) {
        module->bpm = c.bpm;
        module->relative_speed = c.relative;
        // The assignment replaces the whole flag word, so MOD_INSTRUMENTS has to be put back for
        // the module that is already playing.
        module->flags = static_cast<u16>(MOD_INSTRUMENTS | c.flags);
        play_handle_tick();
        EXPECT_EQ(out_bpm, c.want) << c.bpm << "+" << c.relative;
    }
}

TEST_F(VoiceUpdate, StartPositions) {
    b.order({0}).speed(1);
    p = b.pattern(4);
    const int plain = b.sample(1000);
    const int ust = b.sample(1000);
    b.sample_at(ust).flags |= SMP_UST_LOOP;
    // With SMP_UST_LOOP the sample starts at its loop start, so Play is expected at 300 and not at
    // 0.
    b.sample_at(ust).loop_start = 300;
    const int empty = b.sample(0);
    b.note(p, 0, 0, 48).instrument(p, 0, 0, static_cast<u8>(plain));
    b.note(p, 1, 0, 48).instrument(p, 1, 0, static_cast<u8>(ust));
    b.note(p, 2, 0, 48).instrument(p, 2, 0, static_cast<u8>(empty));
    start(b);
    play_handle_tick();
    EXPECT_EQ(FakeDriver::last(VoiceOp::Play, 0), 0u);
    play_handle_tick();
    EXPECT_EQ(FakeDriver::last(VoiceOp::Play, 0), 300u);
    // Clears the record so that the exact call count below covers a single tick.
    FakeDriver::clear();
    // A note on a sample without data stops the voice (the previous sample
    // would play on out of reach) and sends the mixer nothing else.
    play_handle_tick();
    ASSERT_EQ(FakeDriver::calls().size(), 1u);
    EXPECT_EQ(FakeDriver::calls()[0].op, VoiceOp::Stop);
    EXPECT_EQ(FakeDriver::calls()[0].voice, 0);
    FakeDriver::clear();
    // Row 3 is empty and the voice is already stopped, so the tick must not send even a volume or
    // frequency.
    play_handle_tick();
    EXPECT_TRUE(FakeDriver::calls().empty());
}

TEST_F(VoiceUpdate, MutedVoiceThatFadesOutKeepsTheCountsInRange) {
    base();
    start(b);
    play_handle_tick();
    play_channels_mute(0);
    // Both copies of the level are set to 0, so the tick finds a finished fade whether it reads
    // the channel or the voice.
    module->channels[0].params.fade_level = 0;  // cut on the next tick
    module->voices[0].params.fade_level = 0;
    play_handle_tick();
    // Nothing clears the record after the mute, so muting and fading out together may send just
    // one Stop. The voice must also leave both counts once: taken off twice, a count would not end
    // at 0.
    EXPECT_EQ(FakeDriver::count(VoiceOp::Stop, 0), 1);
    EXPECT_EQ(module->total_channels, 0);
    EXPECT_EQ(module->real_channels, 0);
}

}  // namespace
