// High-quality engine: oversampled interpolation, note-start fade and glide,
// gain ramps, panning and surround, loop and ping-pong turns, one-shot ends,
// and the guards that keep damaged voice parameters inside the sample.

#include <algorithm>
#include <vector>

#include "tests/mixer/hq_fixture.h"

using namespace kestal;

namespace mixhq_test {
namespace {

using HqVoice = HqEngine;

constexpr s64 ONE = MIX_HQ_FRAC_ONE;

std::vector<s16> linear_ramp(u32 frames, s16 slope) {
    std::vector<s16> v(frames);
    for (u32 i = 0; i < frames; ++i) v[i] = static_cast<s16>(slope * static_cast<s32>(i));
    return v;
}

TEST_F(HqVoice, InterpolatesFourTimesPerOutputFrameAfterTheFadeIn) {
    HqSample s;
    ASSERT_GE(hq_load(s, linear_ramp(400, 64)), 0);
    play_at_rate(s);
    const std::vector<s16> out = render(390);
    // Mixed frame j sits a quarter frame further on: value 16 j, gain 256.
    // Once the fade is over, output frame m averages 8 (4m .. 4m+3).
    for (u32 m = 64; m < 390; ++m) ASSERT_EQ(out[m], static_cast<s16>(32 * m + 12)) << m;
    // During the fade, mixed frame j contributes (256 j x 16 j) >> 8 = 16 j^2.
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[32], 524);  // (512 + 520 + 528 + 536) >> 2
    for (u32 m = 1; m < 64; ++m) EXPECT_LE(out[m - 1], out[m]) << m;
    EXPECT_LT(out[63], 32 * 63 + 12);
}

TEST_F(HqVoice, NewNoteGlidesFromThePreviousLevel) {
    HqSample a;
    HqSample b;
    ASSERT_GE(hq_load(a, std::vector<s16>(2000, 8000), SMP_LOOP, 0, 2000), 0);
    ASSERT_GE(hq_load(b, std::vector<s16>(2000, -8000), SMP_LOOP, 0, 2000), 0);
    play_at_rate(a);
    EXPECT_EQ(render(300)[299], 4000);  // 256 x 8000 / 512

    // The new note starts at the old level and reaches its own over 64
    // output frames: mixed frame j gives 8000 x (256 - 2j).
    hq_play(0, b);
    std::vector<s16> out = render(100);
    EXPECT_EQ(out[0], 3952);  // (4000 + 3968 + 3937 + 3906) >> 2
    EXPECT_EQ(out[32], -47);
    for (u32 m = 1; m < 64; ++m) EXPECT_GT(out[m - 1], out[m]) << m;
    EXPECT_EQ(out[64], -4000);

    // A stopped voice keeps its last contribution for the next note.
    mix_hq_voice_stop(hq_engine(), 0);
    EXPECT_EQ(render(10)[9], 0);
    hq_play(0, a);
    EXPECT_EQ(render(1)[0], -3953);  // the same fade mirrored; the average floors

    // A fresh voice fades in from silence: mixed frame j gives -8000 j.
    mix_hq_voice_set_frequency(hq_engine(), 1, out_frequency);
    mix_hq_voice_set_volume(hq_engine(), 1, 256);
    mix_hq_voice_stop(hq_engine(), 0);
    hq_play(1, b);
    out = render(70);
    EXPECT_EQ(out[0], -23);  // (0 - 15 - 31 - 46) >> 2
    EXPECT_EQ(out[69], -4000);
}

TEST_F(HqVoice, SilentVoiceForgetsItsLevel) {
    HqSample a;
    HqSample b;
    ASSERT_GE(hq_load(a, std::vector<s16>(2000, 8000), SMP_LOOP, 0, 2000), 0);
    ASSERT_GE(hq_load(b, std::vector<s16>(2000, -8000), SMP_LOOP, 0, 2000), 0);
    play_at_rate(a);
    render(300);
    mix_hq_voice_set_volume(hq_engine(), 0, 0);
    render(100);  // the ramp to 0, then silent runs that clear the level
    EXPECT_EQ(hq_engine().voices[0].last_left, 0);
    EXPECT_EQ(mix_hq_voice_stopped(hq_engine(), 0), 0);
    mix_hq_voice_set_volume(hq_engine(), 0, 256);
    hq_play(0, b);
    EXPECT_EQ(render(1)[0], -23);
}

TEST_F(HqVoice, VolumeChangeRampsOver256MixedFrames) {
    HqSample a;
    ASSERT_GE(hq_load(a, std::vector<s16>(2000, 8000), SMP_LOOP, 0, 2000), 0);
    play_at_rate(a);
    render(300);
    mix_hq_voice_set_volume(hq_engine(), 0, 0);
    EXPECT_EQ(hq_engine().voices[0].ramp, 256);
    const std::vector<s16> out = render(100);
    // Mixed frame j has ramp r = 256 - j left and contributes 8000 r.
    EXPECT_EQ(out[0], 3976);   // (4000 + 3984 + 3968 + 3953) >> 2
    EXPECT_EQ(out[32], 1976);  // (2000 + 1984 + 1968 + 1953) >> 2
    EXPECT_EQ(out[64], 0);
    EXPECT_EQ(out[99], 0);
    EXPECT_EQ(hq_engine().voices[0].ramp, 0);
}

TEST_F(HqVoice, StereoAndSurroundRampEachChannel) {
    struct Case {
        const char* what;
        u16 mode;
        u32 panning;
        bool to_right;  // else the volume falls to 0
        s16 first_left, first_right, mid_left, mid_right, end_left, end_right;
    };
    const Case cases[] = {
        // Left gain 255 -> 0 and right gain 0 -> 255 over 256 mixed frames.
        {"panning left to right", HQ_STEREO16, 0, true, 3960, 23, 1968, 2015, 0, 3984},
        // One contribution, added left and subtracted right.
        {"surround fading out", HQ_STEREO16 | MODE_SURROUND, PAN_SURROUND, false, 2112, -2113,
         1049, -1050, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start(c.mode);
        HqSample a;
        ASSERT_GE(hq_load(a, std::vector<s16>(2000, 8000), SMP_LOOP, 0, 2000), 0);
        play_at_rate(a, 256, c.panning);
        render(300);
        if (c.to_right) {
            mix_hq_voice_set_panning(hq_engine(), 0, 255);
        } else {
            mix_hq_voice_set_volume(hq_engine(), 0, 0);
        }
        const std::vector<s16> out = render(100);
        EXPECT_EQ(out[0], c.first_left);
        EXPECT_EQ(out[1], c.first_right);
        EXPECT_EQ(out[64], c.mid_left);
        EXPECT_EQ(out[65], c.mid_right);
        EXPECT_EQ(out[180], c.end_left);
        EXPECT_EQ(out[181], c.end_right);
    }
}

TEST_F(HqVoice, RampThresholds) {
    struct Case {
        bool volume;  // else panning
        u32 from;
        u32 to;
        s32 ramp;
    };
    const Case cases[] = {
        {true, 10, 50, 256}, {true, 10, 42, 0},   {true, 50, 10, 256}, {true, 43, 10, 256},
        {false, 100, 148, 0}, {false, 100, 149, 256}, {false, 200, 151, 256},
        {false, 128, 512, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.volume ? "volume " : "panning ") << c.from
                                          << " -> " << c.to);
        MixerVoiceHq& v = hq_engine().voices[2];
        if (c.volume) {
            v.volume = static_cast<i32>(c.from);
            v.ramp = 0;
            mix_hq_voice_set_volume(hq_engine(), 2, static_cast<u16>(c.to));
            EXPECT_EQ(mix_hq_voice_get_volume(hq_engine(), 2), c.to);
        } else {
            v.panning = static_cast<i32>(c.from);
            v.ramp = 0;
            mix_hq_voice_set_panning(hq_engine(), 2, c.to);
            EXPECT_EQ(mix_hq_voice_get_panning(hq_engine(), 2), c.to);
        }
        EXPECT_EQ(v.ramp, c.ramp);
    }
}

TEST_F(HqVoice, GainsByPanningAndSurround) {
    struct Case {
        u16 mode;
        u32 panning;
        s16 left;
        s16 right;
    };
    const Case cases[] = {
        {HQ_STEREO16 | MODE_SURROUND, PAN_SURROUND, 2125, -2125},  // gain 136, opposite signs
        {HQ_STEREO16, PAN_SURROUND, 2125, 2125},
        {HQ_STEREO16 | MODE_SURROUND, 0, 3984, 0},                 // gain 255 x 8000 / 512
        {HQ_STEREO16, 255, 0, 3984},
        {HQ_STEREO16, 128, 1984, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " panning " << c.panning);
        start(c.mode);
        HqSample a;
        ASSERT_GE(hq_load(a, std::vector<s16>(2000, 8000), SMP_LOOP, 0, 2000), 0);
        play_at_rate(a, 256, c.panning);
        const std::vector<s16> out = render(200);
        EXPECT_EQ(out[2 * 150], c.left);
        EXPECT_EQ(out[2 * 150 + 1], c.right);
    }
    EXPECT_EQ(hq_engine().voices[0].left_gain, 127);
}

TEST_F(HqVoice, SurroundFollowsTheModeTakenAtInit) {
    start(HQ_STEREO16);
    out_mode = static_cast<u16>(out_mode | MODE_SURROUND);  // too late for this run
    HqSample a;
    ASSERT_GE(hq_load(a, std::vector<s16>(2000, 8000), SMP_LOOP, 0, 2000), 0);
    play_at_rate(a, 256, PAN_SURROUND);
    const std::vector<s16> out = render(200);
    EXPECT_EQ(out[300], 2125);
    EXPECT_EQ(out[301], 2125);
}

TEST_F(HqVoice, OneShotMixesEachFrameOnceAndStops) {
    HqSample s;
    ASSERT_GE(hq_load(s, std::vector<s16>(100, 8000)), 0);
    play_at_rate(s);
    EXPECT_EQ(mix_hq_voice_stopped(hq_engine(), 0), 1);  // not started before the next chunk
    std::vector<s16> out = render(100);
    EXPECT_EQ(out[98], 4000);
    EXPECT_EQ(out[99], 2500);  // the last quarter frames interpolate towards the zero tail
    EXPECT_EQ(mix_hq_voice_stopped(hq_engine(), 0), 0);
    EXPECT_EQ(mix_hq_voice_get_position(hq_engine(), 0), 100);
    out = render(10);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(mix_hq_voice_stopped(hq_engine(), 0), 1);
    EXPECT_EQ(mix_hq_voice_get_position(hq_engine(), 0), 0);
    EXPECT_EQ(mix_hq_voice_real_volume(hq_engine(), 0), 0u);
}

TEST_F(HqVoice, PlayThenStopBeforeTheChunkStillStarts) {
    HqSample s;
    ASSERT_GE(hq_load(s, std::vector<s16>(1000, 8000)), 0);
    play_at_rate(s);
    mix_hq_voice_stop(hq_engine(), 0);
    EXPECT_EQ(render(100)[99], 4000);
    EXPECT_EQ(mix_hq_voice_stopped(hq_engine(), 0), 0);
}

TEST_F(HqVoice, ForwardLoopWraps) {
    HqSample s;
    ASSERT_GE(hq_load(s, linear_ramp(100, 1), SMP_LOOP, 20, 60), 0);
    play_at_rate(s);
    // 60 frames up to the loop end, then 30 more from the loop start.
    render(90);
    EXPECT_EQ(mix_hq_voice_get_position(hq_engine(), 0), 50);
    EXPECT_EQ(mix_hq_voice_stopped(hq_engine(), 0), 0);
    render(4000);
    EXPECT_EQ(mix_hq_voice_stopped(hq_engine(), 0), 0);
    const s32 pos = mix_hq_voice_get_position(hq_engine(), 0);
    EXPECT_GE(pos, 20);
    EXPECT_LT(pos, 60);
}

TEST_F(HqVoice, PingPongRunsBetweenTheLoopBounds) {
    HqSample s;
    ASSERT_GE(hq_load(s, linear_ramp(100, 100), SMP_LOOP | SMP_BIDI, 20, 60), 0);
    play_at_rate(s);
    render(70);  // 60 frames up, then 10 back down
    EXPECT_NE(hq_engine().voices[0].sample_flags & SMP_REVERSE, 0);
    EXPECT_EQ(mix_hq_voice_get_position(hq_engine(), 0), 49);
    std::vector<s16> out = render(40);  // reaches the loop start and turns again
    EXPECT_EQ(hq_engine().voices[0].sample_flags & SMP_REVERSE, 0);
    // The output follows the ramp down and up again (value 100 x frame / 2).
    EXPECT_GT(out[0], out[20]);
    EXPECT_LT(out[30], out[39]);
    EXPECT_GE(*std::min_element(out.begin(), out.end()), 950);
}

struct TurnCase {
    const char* what;
    u16 flags;
    s64 position;  // relative to the loop's bounds, see below
    bool from_end;
    s64 expect;    // position after the turn, before the step
    bool expect_reverse;
};

// Boundary handling on a run of one frame with a silent voice: the position
// only turns and then steps.
TEST_F(HqVoice, TurnsAtTheLoopBounds) {
    HqSample s;
    ASSERT_GE(hq_load(s, std::vector<s16>(100, 1), SMP_LOOP, 20, 60), 0);
    const s64 stop = 60 * ONE;  // first position past the loop
    const s64 ls = 20 * ONE;
    const s64 len = stop - ls;  // 40 frames exactly
    const s64 cycle = 2 * len - ONE;  // a ping-pong cycle: the last frame twice
    // A ping-pong turn at the end mirrors about the middle of the last frame.
    const s64 mirror = stop - ONE;
    const TurnCase cases[] = {
        {"ping-pong at the end", SMP_LOOP | SMP_BIDI, stop + 100, true, mirror - 100, true},
        {"ping-pong at the start", SMP_LOOP | SMP_BIDI | SMP_REVERSE, ls - 100, false, ls + 100,
         false},
        {"loop at the end", SMP_LOOP, stop + 100, true, ls + 100, false},
        {"reverse loop at the start", SMP_LOOP | SMP_REVERSE, ls - 100, false, stop - 100, true},
        {"overshoot of three loops", SMP_LOOP, stop + 3 * len + 5, true, ls + 5, false},
        {"ping-pong overshoot of a whole cycle", SMP_LOOP | SMP_BIDI, stop + cycle + 7, true,
         mirror - 7, true},
        {"ping-pong overshoot of one and a half", SMP_LOOP | SMP_BIDI, stop + len + len / 2, true,
         ls + ONE + len / 2, false},
    };
    for (const TurnCase& c : cases) {
        SCOPED_TRACE(c.what);
        MixerVoiceHq v{};
        v.playing = 1;
        v.sample_handle = s.handle;
        v.sample_length = 100;
        v.loop_start = 20;
        v.loop_end = 60;
        v.sample_flags = c.flags;
        v.frequency = out_frequency;
        const s64 step = ONE / 4;
        v.step = (c.flags & SMP_REVERSE) ? -step : step;
        v.position = c.position;
        s32 acc[2] = {};
        mix_hq_run_voice(hq_engine(), &v, acc, 1, MIX_HQ_MONO, false);
        EXPECT_EQ((v.sample_flags & SMP_REVERSE) != 0, c.expect_reverse);
        EXPECT_EQ(v.step, c.expect_reverse ? -step : step);
        EXPECT_EQ(v.position, c.expect + v.step);
        EXPECT_EQ(v.playing, 1);
    }
}

TEST_F(HqVoice, ExtremeFrequencyOnAOneFrameLoopStaysInside) {
    for (u16 flags : {static_cast<u16>(SMP_LOOP), static_cast<u16>(SMP_LOOP | SMP_BIDI)}) {
        SCOPED_TRACE(flags);
        HqSample s;
        std::vector<s16> frames(8, 0);
        frames[5] = 1234;
        ASSERT_GE(hq_load(s, frames, flags, 5, 6), 0);
        play_at_rate(s);
        mix_hq_voice_set_frequency(hq_engine(), 0, 0xFFFFFFFFu);
        const std::vector<s16> out = render(300);
        EXPECT_EQ(out[299], 617);  // only frame 5 and its copy in the tail are ever read
        EXPECT_EQ(mix_hq_voice_stopped(hq_engine(), 0), 0);
        EXPECT_EQ(mix_hq_voice_real_volume(hq_engine(), 0), 1234u);
        mix_hq_sample_unload(hq_engine(), s.handle);
    }
}

TEST_F(HqVoice, DamagedVoiceParametersStayInsideTheSample) {
    HqSample s;
    ASSERT_GE(hq_load(s, std::vector<s16>(100, 8000)), 0);
    mix_hq_voice_set_frequency(hq_engine(), 0, out_frequency);
    mix_hq_voice_set_volume(hq_engine(), 0, 256);

    // Loop end far beyond the data: loops at the data's end.
    mix_hq_voice_play(hq_engine(), 0, s.handle, 0, 100, 10, 5000, SMP_LOOP);
    render(400);
    EXPECT_EQ(mix_hq_voice_stopped(hq_engine(), 0), 0);
    EXPECT_GE(mix_hq_voice_get_position(hq_engine(), 0), 10);
    EXPECT_LT(mix_hq_voice_get_position(hq_engine(), 0), 100);

    // A length longer than the data loaded ends with the data.
    mix_hq_voice_play(hq_engine(), 0, s.handle, 0, 100000, 0, 0, 0);
    render(101);
    EXPECT_EQ(mix_hq_voice_stopped(hq_engine(), 0), 1);

    // A backwards start beyond the end begins at the last frame.
    mix_hq_voice_play(hq_engine(), 0, s.handle, 5000, 100, 0, 0, SMP_REVERSE);
    render(50);
    EXPECT_EQ(mix_hq_voice_stopped(hq_engine(), 0), 0);
    EXPECT_EQ(mix_hq_voice_get_position(hq_engine(), 0), 49);
    render(60);
    EXPECT_EQ(mix_hq_voice_stopped(hq_engine(), 0), 1);

    // A start beyond the end of a one-shot ends at once.
    mix_hq_voice_play(hq_engine(), 0, s.handle, 100, 100, 0, 0, 0);
    render(1);
    EXPECT_EQ(mix_hq_voice_stopped(hq_engine(), 0), 1);

    // A loop start at or past the loop end plays as a one-shot.
    mix_hq_voice_play(hq_engine(), 0, s.handle, 0, 100, 70, 70, SMP_LOOP | SMP_BIDI);
    render(101);
    EXPECT_EQ(mix_hq_voice_stopped(hq_engine(), 0), 1);

    // Panning and volume beyond their ranges are held to them.
    mix_hq_voice_play(hq_engine(), 0, s.handle, 0, 100, 0, 0, 0);
    mix_hq_voice_set_volume(hq_engine(), 0, 60000);
    EXPECT_EQ(render(80)[79], 4000);
}

TEST_F(HqVoice, MissingOrEmptyDataStopsTheVoice) {
    HqSample empty;
    ASSERT_GE(hq_load(empty, {}), 0);
    for (s16 handle : {empty.handle, static_cast<s16>(200), static_cast<s16>(-5),
                       static_cast<s16>(1000)}) {
        SCOPED_TRACE(handle);
        hq_engine().voices[0].last_left = 777;
        mix_hq_voice_play(hq_engine(), 0, handle, 0, 50, 0, 50, SMP_LOOP);
        mix_hq_voice_set_frequency(hq_engine(), 0, out_frequency);
        mix_hq_voice_set_volume(hq_engine(), 0, 256);
        const std::vector<s16> out = render(20);
        EXPECT_EQ(mix_hq_voice_stopped(hq_engine(), 0), 1);
        for (s16 v : out) EXPECT_EQ(v, 0);
    }
    EXPECT_EQ(hq_engine().voices[0].last_left, 0);
}

TEST_F(HqVoice, ReverseLoopStandingOnItsStartKeepsPlaying) {
    // Integer steps land exactly on the loop start at a chunk's end; the
    // voice must go on looping.
    HqSample s;
    ASSERT_GE(hq_load(s, std::vector<s16>(64, 500), SMP_LOOP, 16, 48), 0);
    MixerVoiceHq& v = hq_engine().voices[0];
    mix_hq_voice_set_frequency(hq_engine(), 0, 4u * out_frequency);  // one frame per mixed frame
    mix_hq_voice_set_volume(hq_engine(), 0, 256);
    mix_hq_voice_play(hq_engine(), 0, s.handle, 40, 64, 16, 48, SMP_LOOP | SMP_REVERSE);
    render(6);  // 24 mixed frames: from frame 40 down to frame 16
    EXPECT_EQ(v.position, 16 * ONE);
    render(4);
    EXPECT_EQ(mix_hq_voice_stopped(hq_engine(), 0), 0);
    // Frame 16 is played, then the wrap to the loop's last frame and 15
    // frames more.
    EXPECT_EQ(v.position, (47 - 15) * ONE);
}

TEST_F(HqVoice, ReverseOneShotPlaysFrameZeroWhereverTheRequestEnds) {
    // One sample frame per mixed frame, backwards from frame 300: output
    // frames 0 to 74 play frames 300 down to 1, and output frame 75 opens on
    // frame 0 when the requests are 1 or 3 frames long. Frame 0 is played
    // either way (a quarter of a full frame's 4000), then the voice stops.
    std::vector<s16> whole;
    for (const u32 block : {0u, 1u, 3u, 7u}) {
        start(HQ_MONO16);
        HqSample s;
        ASSERT_GE(hq_load(s, std::vector<s16>(400, 8000)), 0);
        mix_hq_voice_set_frequency(hq_engine(), 0, 4u * out_frequency);
        mix_hq_voice_set_volume(hq_engine(), 0, 256);
        mix_hq_voice_play(hq_engine(), 0, s.handle, 300, 400, 0, 0, SMP_REVERSE);
        constexpr u32 frames = 80;
        std::vector<s16> out;
        for (u32 done = 0; done < frames;) {
            const u32 n = block == 0 ? frames : std::min(block, frames - done);
            for (const s16 x : render(n)) out.push_back(x);
            done += n;
        }
        EXPECT_EQ(out[74], 4000) << "requests of " << block << " frames";
        EXPECT_EQ(out[75], 1000) << "requests of " << block << " frames";
        EXPECT_EQ(out[76], 0) << "requests of " << block << " frames";
        EXPECT_EQ(mix_hq_voice_stopped(hq_engine(), 0), 1);
        if (block == 0) whole = out;
        EXPECT_EQ(out, whole) << "requests of " << block << " frames";
    }
}

TEST_F(HqVoice, ReverseStartPastTheLoopEndPlaysDownFromThere) {
    // Frames beyond the loop end but inside the data are played on the way
    // down to the loop; only a start beyond the data is pulled back.
    HqSample s;
    ASSERT_GE(hq_load(s, linear_ramp(100, 1), SMP_LOOP, 20, 60), 0);
    MixerVoiceHq& v = hq_engine().voices[0];
    mix_hq_voice_set_frequency(hq_engine(), 0, out_frequency);  // a quarter frame per mixed frame
    mix_hq_voice_set_volume(hq_engine(), 0, 256);
    mix_hq_voice_play(hq_engine(), 0, s.handle, 80, 100, 20, 60, SMP_LOOP | SMP_REVERSE);
    render(10);
    EXPECT_EQ(v.position, 70 * ONE);
    render(50);  // 80 down to the loop start at 20
    EXPECT_EQ(v.position, 20 * ONE);
    render(20);  // frame 20, then the wrap to the loop end
    EXPECT_EQ(mix_hq_voice_stopped(hq_engine(), 0), 0);
    EXPECT_NE(v.sample_flags & SMP_REVERSE, 0);
    // One mixed frame at 20, the wrap to a quarter frame before the loop's
    // end, then 79 more: 20 frames below the end.
    EXPECT_EQ(v.position, 60 * ONE - 20 * ONE);
}

TEST_F(HqVoice, RealVolumeLooksAroundThePosition) {
    HqSample s;
    ASSERT_GE(hq_load(s, linear_ramp(1000, 1), SMP_LOOP, 0, 1000), 0);
    HqSample shorter;
    std::vector<s16> alternating(40);
    for (u32 i = 0; i < 40; ++i) alternating[i] = static_cast<s16>((i & 1) ? -1000 : 700 + i);
    ASSERT_GE(hq_load(shorter, alternating, SMP_LOOP, 0, 40), 0);

    play_at_rate(s);
    render(10);
    EXPECT_EQ(mix_hq_voice_real_volume(hq_engine(), 0), 63u);  // frames 0..63
    render(290);
    EXPECT_EQ(mix_hq_voice_real_volume(hq_engine(), 0), 299u);  // frames 236..299
    hq_play(0, shorter);
    render(5);
    EXPECT_EQ(mix_hq_voice_real_volume(hq_engine(), 0), 1738u);  // all 40 frames: 738 - (-1000)
    mix_hq_voice_stop(hq_engine(), 0);
    EXPECT_EQ(mix_hq_voice_real_volume(hq_engine(), 0), 0u);
}

TEST_F(HqVoice, VoiceNumbersBeyondTheTableAreIgnored) {
    mix_hq_voice_set_volume(hq_engine(), 4, 100);
    mix_hq_voice_set_frequency(hq_engine(), 200, 100);
    mix_hq_voice_set_panning(hq_engine(), 4, 10);
    mix_hq_voice_play(hq_engine(), 4, 0, 0, 10, 0, 0, 0);
    mix_hq_voice_stop(hq_engine(), 4);
    EXPECT_EQ(mix_hq_voice_get_volume(hq_engine(), 4), 0);
    EXPECT_EQ(mix_hq_voice_get_frequency(hq_engine(), 4), 0u);
    EXPECT_EQ(mix_hq_voice_get_panning(hq_engine(), 4), 0u);
    EXPECT_EQ(mix_hq_voice_stopped(hq_engine(), 4), 1);
    EXPECT_EQ(mix_hq_voice_get_position(hq_engine(), 255), 0);
    EXPECT_EQ(mix_hq_voice_real_volume(hq_engine(), 4), 0u);
    // The table's defaults.
    EXPECT_EQ(mix_hq_voice_get_frequency(hq_engine(), 3), 10000u);
    EXPECT_EQ(mix_hq_voice_get_panning(hq_engine(), 0), 255u);
    EXPECT_EQ(mix_hq_voice_get_panning(hq_engine(), 1), 0u);
}

}  // namespace
}  // namespace mixhq_test
