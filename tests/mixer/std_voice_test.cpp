// The standard engine's voices: starting and stopping, one-shot, looped,
// ping-pong and reversed play, ramps, the 32/64-bit routine forms, hostile
// voice parameters, and voice numbers outside the table.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tests/mixer/std_fixture.h"

using namespace kestal;

using namespace mixstd_test;

namespace {

constexpr u16 MONO16 = MODE_16BIT | MODE_SOFT_MUSIC;
constexpr u16 STEREO16 = MODE_16BIT | MODE_STEREO | MODE_SOFT_MUSIC;

// Frame i holds 1000 * (i + 1); at volume 256 in 16-bit mono a frame mixed
// at the output rate comes out as 500 * (i + 1), so the output names the
// frame that was read (-1 for silence). The values wrap beyond frame 31, so
// tests that name frames stay below it.
std::vector<s16> numbered(u32 length) {
    std::vector<s16> frames(length);
    for (u32 i = 0; i < length; ++i) frames[i] = static_cast<s16>(1000 * (i + 1));
    return frames;
}

std::vector<int> frames_read(const std::vector<s16>& out) {
    std::vector<int> read;
    for (s16 x : out) read.push_back(x / 500 - 1);
    return read;
}

class StdVoice : public StdEngine {};

TEST_F(StdVoice, OneShotMixesEachFrameOnceThenStops) {
    start(MONO16);
    LoadedSample s;
    ASSERT_GE(load_frames(s, numbered(10)), 0);
    play(0, s, 44100);
    EXPECT_EQ(mix_std_voice_stopped(std_engine(), 0), 1);  // pending until the next chunk
    const std::vector<int> read = frames_read(render16(14));
    const std::vector<int> expected = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, -1, -1, -1, -1};
    EXPECT_EQ(read, expected);
    EXPECT_EQ(std_engine().voices[0].step, 2048);
    EXPECT_EQ(mix_std_voice_stopped(std_engine(), 0), 1);
    EXPECT_EQ(mix_std_voice_get_position(std_engine(), 0), 0);
}

TEST_F(StdVoice, LoopAndPingPongTurns) {
    struct Case {
        const char* name;
        u16 flags;
        u32 start;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {"forward loop", SMP_LOOP, 0, {0, 1, 2, 3, 4, 5, 2, 3, 4, 5, 2, 3, 4, 5}},
        // The last frame is played twice, the first once: a cycle of 2L - 1.
        {"ping-pong", SMP_LOOP | SMP_BIDI, 0, {0, 1, 2, 3, 4, 5, 5, 4, 3, 2, 3, 4, 5, 5, 4, 3}},
        {"reverse one-shot", SMP_REVERSE, 7, {7, 6, 5, 4, 3, 2, 1, 0, -1, -1}},
        // Backwards the wrap lands on the loop's last frame, every 4 frames.
        // Frames 6 and 7 lie behind the loop end and hold the tail written at
        // load: the loop's start repeated (frames 2, 3), or its end mirrored
        // (frames 5, 4) for a ping-pong loop.
        {"reverse loop", SMP_LOOP | SMP_REVERSE, 7, {3, 2, 5, 4, 3, 2, 5, 4, 3, 2, 5, 4, 3, 2}},
        {"reverse ping-pong", SMP_LOOP | SMP_BIDI | SMP_REVERSE, 7,
         {4, 5, 5, 4, 3, 2, 3, 4, 5, 5, 4, 3, 2, 3}},
    };
    for (const Case& c : cases) {
        start(MONO16);
        LoadedSample s;
        ASSERT_GE(load_frames(s, numbered(8), static_cast<u16>(c.flags & ~SMP_REVERSE), 2, 6), 0);
        mix_std_voice_set_volume(std_engine(), 0, 256);
        mix_std_voice_set_frequency(std_engine(), 0, 44100);
        mix_std_voice_play(std_engine(), 0, s.handle, c.start, 8, 2, 6, c.flags);
        std_engine().voices[0].ramp = 0;
        const std::vector<int> read =
            frames_read(render16(static_cast<u32>(c.expected.size())));
        EXPECT_EQ(read, c.expected) << c.name;
        TearDown();
    }
}

TEST_F(StdVoice, OneShotPlaysItsLastPositionWhereverTheRequestEnds) {
    // A one-shot voice whose steps land exactly on its last position (the
    // last fraction of its last frame going forwards, frame 0 going
    // backwards) plays that position whether it falls inside a request or
    // opens one; the request size only decides where the output is cut.
    struct Case {
        const char* name;
        u16 flags;
        u32 length;
        u32 start;
        u32 frequency;
        std::vector<int> expected;
    };
    const Case cases[] = {
        // A step of 2047/2048 frame: frame 6, then the last fraction of
        // frame 6 (almost frame 7's value), then the end of 7 frames.
        {"forward onto the last fraction", 0, 7, 6, 44080, {6, 6, -1, -1}},
        {"backwards onto frame 0", SMP_REVERSE, 8, 3, 44100, {3, 2, 1, 0, -1, -1}},
    };
    for (const Case& c : cases) {
        for (const u32 block : {0u, 1u, 2u}) {
            start(MONO16);
            LoadedSample s;
            ASSERT_GE(load_frames(s, numbered(8)), 0);
            mix_std_voice_set_volume(std_engine(), 0, 256);
            mix_std_voice_set_frequency(std_engine(), 0, c.frequency);
            mix_std_voice_play(std_engine(), 0, s.handle, c.start, c.length, 0, 0, c.flags);
            std_engine().voices[0].ramp = 0;
            const u32 frames = static_cast<u32>(c.expected.size());
            std::vector<int> read;
            for (u32 done = 0; done < frames;) {
                const u32 n = block == 0 ? frames : std::min(block, frames - done);
                for (const int f : frames_read(render16(n))) read.push_back(f);
                done += n;
            }
            EXPECT_EQ(read, c.expected) << c.name << ", requests of " << block << " frames";
            TearDown();
        }
    }
}

TEST_F(StdVoice, ReverseLoopStandingOnItsStartKeepsPlaying) {
    // Whole-frame steps end a request exactly on the loop start; the looping
    // voice plays that frame and wraps instead of stopping there.
    start(MONO16);
    LoadedSample s;
    ASSERT_GE(load_frames(s, numbered(8), SMP_LOOP, 2, 6), 0);
    mix_std_voice_set_volume(std_engine(), 0, 256);
    mix_std_voice_set_frequency(std_engine(), 0, 44100);
    mix_std_voice_play(std_engine(), 0, s.handle, 7, 8, 2, 6, SMP_LOOP | SMP_REVERSE);
    std_engine().voices[0].ramp = 0;
    EXPECT_EQ(frames_read(render16(5)), (std::vector<int>{3, 2, 5, 4, 3}));
    EXPECT_EQ(std_engine().voices[0].position, 2 * 2048);
    EXPECT_EQ(frames_read(render16(5)), (std::vector<int>{2, 5, 4, 3, 2}));
    EXPECT_EQ(mix_std_voice_stopped(std_engine(), 0), 0);
}

TEST_F(StdVoice, PingPongReflectsTheOvershoot) {
    start(MONO16);
    LoadedSample s;
    ASSERT_GE(load_frames(s, numbered(32), SMP_LOOP | SMP_BIDI, 10, 30), 0);
    MixerVoice v{};
    v.playing = 1;
    v.sample_handle = s.handle;
    v.sample_length = 32;
    v.loop_start = 10;
    v.loop_end = 30;
    v.sample_flags = SMP_LOOP | SMP_BIDI;
    v.frequency = 44100;
    v.volume = 256;
    const s64 stop = 30 * 2048;  // first position past the loop
    v.position = stop + 100;
    std::vector<s32> acc(4, 0);
    mix_std_run_voice(std_engine(), &v, acc.data(), 1, false);
    EXPECT_TRUE(v.sample_flags & SMP_REVERSE);
    EXPECT_EQ(v.step, -2048);
    // Mirrored about the middle of frame 29: 100 units before its start
    // (frame 28), then one step further back.
    EXPECT_EQ(acc[0], 256 * 29000);
    EXPECT_EQ(v.position, stop - 2048 - 100 - 2048);
}

// Backwards past the start of a forward loop, the position moves up by whole
// loop lengths into the loop: an overshoot of up to one loop length d lands
// d before the loop's end, so exactly one loop length lands on the loop start.
TEST_F(StdVoice, ReverseLoopWrapFoldsByWholeLoopLengths) {
    start(MONO16);
    LoadedSample s;
    ASSERT_GE(load_frames(s, numbered(8), SMP_LOOP, 2, 6), 0);
    const s64 ls = 2 * 2048;
    const s64 le = 6 * 2048;  // first position past the loop
    const s64 len = le - ls;  // four frames exactly
    struct Case {
        s64 overshoot;
        s64 expect;  // position mixed, before the step
    };
    const Case cases[] = {{100, le - 100}, {len, ls}, {2 * len, ls}, {len + 100, le - 100}};
    for (const Case& c : cases) {
        MixerVoice v{};
        v.playing = 1;
        v.sample_handle = s.handle;
        v.sample_length = 8;
        v.loop_start = 2;
        v.loop_end = 6;
        v.sample_flags = SMP_LOOP | SMP_REVERSE;
        v.frequency = 44100;
        v.volume = 256;
        v.position = ls - c.overshoot;
        std::vector<s32> acc(2, 0);
        mix_std_run_voice(std_engine(), &v, acc.data(), 1, false);
        const s32 frame = static_cast<s32>(c.expect >> 11);
        EXPECT_EQ(acc[0], 256 * 1000 * (frame + 1)) << "overshoot " << c.overshoot;
        EXPECT_EQ(v.position, c.expect - 2048) << "overshoot " << c.overshoot;
        EXPECT_EQ(v.playing, 1);
    }
}

TEST_F(StdVoice, StartIsTakenAtTheNextChunkEvenAfterAStop) {
    start(MONO16);
    LoadedSample s;
    ASSERT_GE(load_frames(s, numbered(100)), 0);
    play(1, s, 44100, 128, 20);
    EXPECT_EQ(mix_std_voice_stopped(std_engine(), 1), 1);
    mix_std_voice_stop(std_engine(), 1);
    const std::vector<int> read = frames_read(render16(3));
    EXPECT_EQ(read, (std::vector<int>{20, 21, 22}));
    EXPECT_EQ(mix_std_voice_stopped(std_engine(), 1), 0);
    EXPECT_EQ(mix_std_voice_get_position(std_engine(), 1), 23);
    mix_std_voice_stop(std_engine(), 1);
    EXPECT_EQ(frames_read(render16(2)), (std::vector<int>{-1, -1}));
    EXPECT_EQ(mix_std_voice_get_position(std_engine(), 1), 23);
}

TEST_F(StdVoice, ZeroFrequencyAndZeroStepStopTheVoice) {
    start(MONO16);
    LoadedSample s;
    ASSERT_GE(load_frames(s, numbered(100)), 0);
    play(0, s, 0);
    render16(4);
    EXPECT_EQ(mix_std_voice_stopped(std_engine(), 0), 1);
    // 10 Hz at 44100 Hz gives a step of 0: the voice stops where it is.
    play(0, s, 10, 128, 33);
    render16(4);
    EXPECT_EQ(mix_std_voice_stopped(std_engine(), 0), 1);
    EXPECT_EQ(mix_std_voice_get_position(std_engine(), 0), 33);
}

TEST_F(StdVoice, SilentVoiceOnlyAdvances) {
    start(MONO16);
    LoadedSample s;
    ASSERT_GE(load_frames(s, numbered(1000)), 0);
    play(0, s, 88200);
    mix_std_voice_set_volume(std_engine(), 0, 0);
    const std::vector<s16> out = render16(100);
    for (s16 x : out) ASSERT_EQ(x, 0);
    EXPECT_EQ(mix_std_voice_get_position(std_engine(), 0), 200);
    EXPECT_EQ(mix_std_voice_stopped(std_engine(), 0), 0);
}

TEST_F(StdVoice, RampStartsOnlyForLargeChanges) {
    start(STEREO16);
    struct Case {
        bool volume;  // else panning
        u32 from;
        u32 to;
        bool ramps;
    };
    const Case cases[] = {
        {true, 10, 50, true},  {true, 10, 42, false}, {true, 50, 10, true},
        {true, 42, 10, false}, {false, 0, 49, true},  {false, 0, 48, false},
        {false, 200, 151, true}, {false, 128, PAN_SURROUND, true},
    };
    for (const Case& c : cases) {
        if (c.volume)
            mix_std_voice_set_volume(std_engine(), 0, static_cast<u16>(c.from));
        else
            mix_std_voice_set_panning(std_engine(), 0, c.from);
        std_engine().voices[0].ramp = 0;
        if (c.volume) {
            mix_std_voice_set_volume(std_engine(), 0, static_cast<u16>(c.to));
            EXPECT_EQ(mix_std_voice_get_volume(std_engine(), 0), c.to);
        } else {
            mix_std_voice_set_panning(std_engine(), 0, c.to);
            EXPECT_EQ(mix_std_voice_get_panning(std_engine(), 0), c.to);
        }
        EXPECT_EQ(std_engine().voices[0].ramp, c.ramps ? MIX_RAMP_STD : 0)
            << (c.volume ? "volume " : "panning ") << c.from << " -> " << c.to;
    }
}

TEST_F(StdVoice, RampGlidesFromThePreviousGainWhenInterpolating) {
    start(MONO16 | MODE_INTERPOLATE);
    LoadedSample s;
    ASSERT_GE(load_frames(s, std::vector<s16>(4000, 4096)), 0);
    play(0, s, 44100);
    mix_std_voice_set_volume(std_engine(), 0, 64);
    std_engine().voices[0].ramp = 0;
    render16(882);  // one whole tick at gain 64
    mix_std_voice_set_volume(std_engine(), 0, 256);
    ASSERT_EQ(std_engine().voices[0].ramp, 64);
    const std::vector<s16> out = render16(100);
    EXPECT_EQ(out[0], (64 * 4096) >> 9);  // starts at the old level
    EXPECT_EQ(out[63], ((16384 - 192) * 4096 >> 6) >> 9);
    for (int k = 1; k < 64; ++k) ASSERT_GT(out[k], out[k - 1]) << "frame " << k;
    for (int k = 64; k < 100; ++k) ASSERT_EQ(out[k], (256 * 4096) >> 9);
    EXPECT_EQ(std_engine().voices[0].ramp, 0);
}

// A panning change ramps each side from its own previous gain; surround
// output takes the previous gain of the side whose current gain it uses
// (the left one, as both are equal).
TEST_F(StdVoice, PanningRampStartsFromEachSidesPreviousGain) {
    struct Case {
        const char* name;
        u16 mode;
        u32 from;
        u32 to;
        s16 first_left, first_right;  // first ramped frame
        s16 last_left, last_right;    // after the ramp
    };
    // A constant 8192 at gain g gives (g x 8192) >> 9 = 16 g.
    const Case cases[] = {
        {"stereo left to right", STEREO16, 0, 255, 255 * 16, 0, 0, 255 * 16},
        {"surround from the left", STEREO16 | MODE_SURROUND, 0, PAN_SURROUND, 255 * 16,
         -255 * 16, 128 * 16, -128 * 16},
        {"surround from the right", STEREO16 | MODE_SURROUND, 255, PAN_SURROUND, 0, 0, 128 * 16,
         -128 * 16},
    };
    for (const Case& c : cases) {
        start(static_cast<u16>(c.mode | MODE_INTERPOLATE));
        LoadedSample s;
        ASSERT_GE(load_frames(s, std::vector<s16>(4000, 8192)), 0);
        play(0, s, 44100, c.from);
        render16(882);
        mix_std_voice_set_panning(std_engine(), 0, c.to);
        ASSERT_EQ(std_engine().voices[0].ramp, MIX_RAMP_STD) << c.name;
        const std::vector<s16> out = render16(100);
        EXPECT_EQ(out[0], c.first_left) << c.name;
        EXPECT_EQ(out[1], c.first_right) << c.name;
        for (u32 f = 64; f < 100; ++f) {
            ASSERT_EQ(out[2 * f], c.last_left) << c.name << " frame " << f;
            ASSERT_EQ(out[2 * f + 1], c.last_right) << c.name << " frame " << f;
        }
        TearDown();
    }
}

TEST_F(StdVoice, PlainRoutinesLeaveTheRampPending) {
    start(MONO16);
    LoadedSample s;
    ASSERT_GE(load_frames(s, std::vector<s16>(4000, 4096)), 0);
    play(0, s, 44100);
    mix_std_voice_set_volume(std_engine(), 0, 64);
    std_engine().voices[0].ramp = 0;
    render16(882);
    mix_std_voice_set_volume(std_engine(), 0, 256);
    const std::vector<s16> out = render16(10);
    EXPECT_EQ(out[0], (256 * 4096) >> 9);
    EXPECT_EQ(std_engine().voices[0].ramp, 64);
}

TEST_F(StdVoice, InterpolationBlendsNeighbours) {
    start(MONO16 | MODE_INTERPOLATE);
    LoadedSample s;
    ASSERT_GE(load_frames(s, {0, 8192, 0, -8192}), 0);
    play(0, s, 22050);  // half a frame per output frame
    const std::vector<s16> out = render16(9);
    // Frames 0, 0.5, 1, ... 3.5; frame 4 is the silent tail.
    const std::vector<s16> expected = {0, 2048, 4096, 2048, 0, -2048, -4096, -2048, 0};
    EXPECT_EQ(out, expected);
}

// Runs two copies of a voice side by side, one free to use the 32-bit forms
// and one held to the 64-bit forms, and compares everything they produce.
void expect_forms_agree(MixerVoice v, u32 chunks, u32 frames, u16 mode, const char* name) {
    MixerVoice wide = v;
    const u32 stride = (mode & MODE_STEREO) ? 2 : 1;
    for (u32 c = 0; c < chunks; ++c) {
        const u32 n = frames - (c % 7) * 13;
        std::vector<s32> a(n * stride, 0);
        std::vector<s32> b(n * stride, 0);
        mix_std_run_voice(std_engine(), &v, a.data(), n, false);
        mix_std_run_voice(std_engine(), &wide, b.data(), n, true);
        ASSERT_EQ(a, b) << name << " chunk " << c;
        ASSERT_EQ(v.position, wide.position) << name << " chunk " << c;
        ASSERT_EQ(v.sample_flags, wide.sample_flags) << name;
        ASSERT_EQ(v.playing, wide.playing) << name;
        ASSERT_EQ(v.ramp, wide.ramp) << name;
    }
}

TEST_F(StdVoice, ThirtyTwoAndSixtyFourBitFormsAgree) {
    std::vector<s16> noise(5000);
    u32 seed = 12345;
    for (s16& x : noise) {
        seed = seed * 1103515245u + 12345u;
        x = static_cast<s16>(seed >> 16);
    }
    const u16 modes[] = {MONO16, MONO16 | MODE_INTERPOLATE, STEREO16,
                         STEREO16 | MODE_INTERPOLATE, STEREO16 | MODE_SURROUND,
                         STEREO16 | MODE_SURROUND | MODE_INTERPOLATE};
    const u16 loops[] = {0, SMP_LOOP, SMP_LOOP | SMP_BIDI, SMP_REVERSE, SMP_LOOP | SMP_REVERSE,
                         SMP_LOOP | SMP_BIDI | SMP_REVERSE};
    for (u16 mode : modes) {
        start(mode);
        LoadedSample s;
        ASSERT_GE(load_frames(s, noise, SMP_LOOP, 1000, 4321), 0);
        for (u16 flags : loops) {
            MixerVoice v{};
            v.start_pending = 1;
            v.sample_handle = s.handle;
            v.start_frame = 2500;
            v.sample_length = 5000;
            v.loop_start = 1000;
            v.loop_end = 4321;
            v.sample_flags = flags;
            v.frequency = 37777;
            v.volume = 200;
            v.panning = (mode & MODE_SURROUND) ? PAN_SURROUND : 77;
            v.ramp = 64;
            v.left_gain = 3;
            v.right_gain = 250;
            const u64 before = std_engine().narrow_runs;
            expect_forms_agree(v, 20, 700, mode, "noise");
            EXPECT_GT(std_engine().narrow_runs, before) << "the 32-bit form never ran";
        }
        TearDown();
    }
}

TEST_F(StdVoice, FormsAgreeAcrossTheThirtyTwoBitLimit) {
    start(STEREO16 | MODE_INTERPOLATE);
    const u32 length = 1100000;  // positions beyond 2^31 units
    std::vector<s16> ramp(length);
    for (u32 i = 0; i < length; ++i) ramp[i] = static_cast<s16>((i * 7) & 0x7FFF);
    LoadedSample s;
    ASSERT_GE(load_frames(s, ramp, SMP_LOOP | SMP_BIDI, 1040000, length), 0);
    for (u16 flags : {u16{0}, u16(SMP_LOOP | SMP_BIDI)}) {
        MixerVoice v{};
        v.start_pending = 1;
        v.sample_handle = s.handle;
        v.start_frame = 1047000;  // about 1600 frames below 2^31 units
        v.sample_length = length;
        v.loop_start = 1040000;
        v.loop_end = length;
        v.sample_flags = flags;
        v.frequency = 44100 * 3;
        v.volume = 256;
        v.panning = 40;
        const u64 before = std_engine().narrow_runs;
        expect_forms_agree(v, 60, 500, STEREO16, "long");
        EXPECT_GT(std_engine().narrow_runs, before);
    }
}

// Voice parameters that no well-formed module produces. Every one must keep
// the reads inside the sample's data (the sanitizer build checks) and leave
// the voice stopped or inside the sample.
TEST_F(StdVoice, HostileParametersStayInBounds) {
    struct Case {
        const char* name;
        s16 handle;  // -2: the loaded sample
        u32 start;
        u32 length;
        u32 loop_start;
        u32 loop_end;
        u16 flags;
        u32 frequency;
    };
    const Case cases[] = {
        {"loop end beyond length", -2, 0, 16, 4, 1000, SMP_LOOP, 44100},
        {"empty loop", -2, 0, 16, 10, 10, SMP_LOOP, 44100},
        {"inverted loop", -2, 0, 16, 12, 5, SMP_LOOP | SMP_BIDI, 44100},
        {"loop end 0", -2, 0, 16, 0, 0, SMP_LOOP, 44100},
        {"length beyond data", -2, 0, 100000, 0, 0, 0, 44100},
        {"looped length beyond data", -2, 0, 100000, 50000, 99999, SMP_LOOP, 44100},
        {"zero length", -2, 0, 0, 0, 0, SMP_LOOP, 44100},
        {"huge step, 1-frame loop", -2, 0, 16, 7, 8, SMP_LOOP, 0xFFFFFFFFu},
        {"huge step, 1-frame ping-pong", -2, 0, 16, 7, 8, SMP_LOOP | SMP_BIDI, 0x001FFFFFu},
        {"huge step backwards", -2, 15, 16, 3, 5, SMP_LOOP | SMP_REVERSE, 0x001FFFFFu},
        {"huge step backwards ping-pong", -2, 15, 16, 3, 5,
         SMP_LOOP | SMP_BIDI | SMP_REVERSE, 0x0010FFFFu},
        {"start beyond length", -2, 5000, 16, 0, 0, 0, 44100},
        {"start beyond length backwards", -2, 5000, 16, 0, 0, SMP_REVERSE, 44100},
        {"start beyond loop backwards", -2, 5000, 16, 2, 9, SMP_LOOP | SMP_REVERSE, 44100},
        {"frequency wraps to 0", -2, 0, 16, 0, 16, SMP_LOOP, 1u << 21},
        {"handle beyond table", 500, 0, 16, 0, 0, 0, 44100},
        {"negative handle", -1, 0, 16, 0, 0, 0, 44100},
        {"unloaded handle", 200, 0, 16, 0, 0, 0, 44100},
    };
    for (u16 mode : {u16(STEREO16 | MODE_INTERPOLATE), u16(MONO16)}) {
        start(mode);
        LoadedSample s;
        ASSERT_GE(load_frames(s, numbered(16)), 0);
        for (const Case& c : cases) {
            const s16 handle = c.handle == -2 ? s.handle : c.handle;
            mix_std_voice_set_volume(std_engine(), 0, 256);
            mix_std_voice_set_frequency(std_engine(), 0, c.frequency);
            mix_std_voice_play(std_engine(), 0, handle, c.start, c.length, c.loop_start, c.loop_end, c.flags);
            for (int k = 0; k < 5; ++k) {
                const std::vector<s16> out = render16(1000);
                // In plain mono every output value is one of the frames
                // (500 * (i + 1)) or the silent tail; anything else was read
                // from outside the sample.
                if (!(std_engine().mode & MODE_STEREO)) {
                    for (s16 x : out) {
                        ASSERT_TRUE(x >= 0 && x <= 8000 && x % 500 == 0) << c.name << ": " << x;
                    }
                }
            }
            // The stored position may lie up to one step past a bound (the
            // next run wraps it), never further.
            const s64 pos = std_engine().voices[0].position;
            const s64 step = std_engine().voices[0].step < 0 ? -std_engine().voices[0].step
                                                        : std_engine().voices[0].step;
            EXPECT_GE(pos, -step) << c.name;
            EXPECT_LE(pos, 16 * 2048 + step) << c.name;
            if (c.flags & SMP_LOOP && c.loop_start < 16 && c.loop_start < c.loop_end &&
                c.length >= 16 && c.frequency != (1u << 21) && c.handle == -2) {
                EXPECT_EQ(mix_std_voice_stopped(std_engine(), 0), 0) << c.name << " should keep looping";
            }
        }
        TearDown();
    }
}

TEST_F(StdVoice, VoiceNumbersBeyondTheTableAreIgnored) {
    start(STEREO16, 4);
    LoadedSample s;
    ASSERT_GE(load_frames(s, numbered(100)), 0);
    const MixerVoice before = std_engine().voices[3];
    auto same = [](const MixerVoice& a, const MixerVoice& b) {
        return a.volume == b.volume && a.frequency == b.frequency && a.panning == b.panning &&
               a.start_pending == b.start_pending && a.sample_handle == b.sample_handle;
    };
    for (u8 voice : {u8{4}, u8{200}, u8{255}}) {
        mix_std_voice_set_volume(std_engine(), voice, 100);
        mix_std_voice_set_frequency(std_engine(), voice, 1234);
        mix_std_voice_set_panning(std_engine(), voice, 3);
        mix_std_voice_play(std_engine(), voice, s.handle, 0, 100, 0, 0, 0);
        mix_std_voice_stop(std_engine(), voice);
        EXPECT_EQ(mix_std_voice_get_volume(std_engine(), voice), 0);
        EXPECT_EQ(mix_std_voice_get_frequency(std_engine(), voice), 0u);
        EXPECT_EQ(mix_std_voice_get_panning(std_engine(), voice), 0u);
        EXPECT_EQ(mix_std_voice_stopped(std_engine(), voice), 1);
        EXPECT_EQ(mix_std_voice_get_position(std_engine(), voice), 0);
        EXPECT_EQ(mix_std_voice_real_volume(std_engine(), voice), 0u);
    }
    EXPECT_TRUE(same(before, std_engine().voices[3]));
    for (s16 x : render16(50)) ASSERT_EQ(x, 0);
}

TEST_F(StdVoice, VoiceTableSetup) {
    start(STEREO16, 5);
    MixerVoice* table = std_engine().voices.get();
    ASSERT_EQ(std_engine().voice_count, 5u);
    for (u8 v = 0; v < 5; ++v) {
        EXPECT_EQ(mix_std_voice_get_frequency(std_engine(), v), 10000u);
        EXPECT_EQ(mix_std_voice_get_panning(std_engine(), v), v % 2 ? 0u : 255u);
        EXPECT_EQ(mix_std_voice_stopped(std_engine(), v), 1);
    }
    out_soft_voices = 0;  // keeps the table
    EXPECT_EQ(mix_std_set_voice_count(std_engine()), 0);
    EXPECT_EQ(std_engine().voices.get(), table);
    EXPECT_EQ(std_engine().voice_count, 5u);
    out_soft_voices = 255;
    EXPECT_EQ(mix_std_set_voice_count(std_engine()), 0);
    EXPECT_EQ(std_engine().voice_count, 255u);
    EXPECT_EQ(mix_std_voice_get_frequency(std_engine(), 254), 10000u);
    EXPECT_EQ(mix_std_voice_get_panning(std_engine(), 254), 255u);
}

}  // namespace
