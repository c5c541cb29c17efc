// The standard engine's output loop: tick sizing and hook timing, silence,
// output conversions and clamping, mono/stereo/surround layout, reverb.

#include <vector>

#include "core/context.h"
#include "tests/mixer/std_fixture.h"

using namespace kestal;

using namespace mixstd_test;

namespace {

constexpr u16 MONO16 = MODE_16BIT | MODE_SOFT_MUSIC;
constexpr u16 STEREO16 = MODE_16BIT | MODE_STEREO | MODE_SOFT_MUSIC;

class StdOutput : public StdEngine {};

struct TickCase {
    u16 frequency;
    u16 bpm;
    u32 frames;
};

TEST_F(StdOutput, TickLengthFollowsRateAndTempoWithGuards) {
    start(STEREO16);
    const TickCase cases[] = {
        {44100, 125, 882},   {22050, 125, 441}, {44100, 255, 432}, {8000, 32, 625},
        {48000, 125, 960},   {44100, 0, 110250},  // zero tempo counts as 1 BPM
        {10, 255, 1},        {0, 125, 1},         // ticks never shorter than a frame
        {65535, 1, 163837},
    };
    for (const TickCase& c : cases) {
        out_frequency = c.frequency;
        out_bpm = c.bpm;
        EXPECT_EQ(mix_std_tick_frames(std_engine()), c.frames) << c.frequency << " Hz, " << c.bpm << " BPM";
    }
}

// A tempo finer than a whole BPM (the player's fine tempo) sizes the tick
// while out_bpm holds its whole part; once out_bpm is set to another tempo,
// out_bpm alone counts again.
TEST_F(StdOutput, FineTempoSizesTheTickWhileOutBpmHoldsItsWholePart) {
    start(STEREO16);
    const struct {
        const char* what;
        u16 frequency;
        u32 fine;  // ctx().out_tempo_fine, 1/65536 BPM
        u16 bpm;
        u32 frames;
    } cases[] = {
        {"125.5 BPM", 44100, 125 * 65536 + 32768, 125, 878},         // 110250 / 125.5
        {"a whole fine tempo as the whole tempo", 44100, 125 * 65536, 125, 882},
        {"below 1 BPM", 23863, 59658, 0, 65535},                      // 59657.5 / (59658 / 65536)
        {"out_bpm set to another tempo", 44100, 125 * 65536 + 32768, 100, 1102},
        {"no fine tempo", 44100, 0, 100, 1102},
    };
    for (const auto& c : cases) {
        out_frequency = c.frequency;
        ctx().out_tempo_fine = c.fine;
        out_bpm = c.bpm;
        EXPECT_EQ(mix_std_tick_frames(std_engine()), c.frames) << c.what;
    }
    ctx().out_tempo_fine = 0;
}

std::vector<s32> hook_positions;
void position_hook() {
    ++hook_calls;
    hook_positions.push_back(mix_std_voice_get_position(std_engine(), 0));
}

TEST_F(StdOutput, HookRunsAtEveryTickStartAcrossCalls) {
    start(STEREO16);
    // A voice reading one frame per output frame from frame 100 tells at
    // which output frame each hook call came.
    LoadedSample s;
    ASSERT_GE(load_frames(s, std::vector<s16>(5000, 100)), 0);
    play(0, s, 44100, 128, 100);
    out_player_hook = position_hook;
    hook_positions.clear();
    std::vector<u8> buffer(4 * 2000);
    // 1000 frames: ticks begin at frame 0 and at frame 882.
    EXPECT_EQ(mix_std_write_bytes(std_engine(), buffer.data(), 4 * 1000), 4000u);
    EXPECT_EQ(hook_calls, 2);
    EXPECT_EQ(std_engine().tick_left, 2 * 882u - 1000u);
    // The second tick is finished by the next call without another hook call.
    EXPECT_EQ(mix_std_write_bytes(std_engine(), buffer.data(), 4 * 764), 4 * 764u);
    EXPECT_EQ(hook_calls, 2);
    EXPECT_EQ(mix_std_write_bytes(std_engine(), buffer.data(), 4), 4u);
    EXPECT_EQ(hook_calls, 3);
    EXPECT_EQ(std_engine().tick_left, 881u);
    // Before any frame (the voice not yet started), after 882 and after 1764.
    EXPECT_EQ(hook_positions, (std::vector<s32>{0, 100 + 882, 100 + 1764}));
}

TEST_F(StdOutput, StepTruncatesTheScaledFrequencyToThirtyTwoBits) {
    start(MONO16);
    struct Case {
        u16 rate;
        u32 frequency;
        s64 step;
    };
    const Case cases[] = {
        {44100, 44100, 2048},    {44100, 22050, 1024},          {44100, 8363, 388},
        {8000, 8363, 2140},      {48000, 100000, 4266},
        // frequency x 2048 wraps at 2^32 from 2^21 Hz on
        {44100, 1u << 21, 0},    {44100, (1u << 21) + 44100, 2048}, {22050, 0x1FFFFF, 194783},
    };
    for (const Case& c : cases) {
        out_frequency = c.rate;
        EXPECT_EQ(mix_std_step_for(std_engine(), c.frequency), c.step) << c.frequency << " Hz at " << c.rate;
    }
}

u16 hook_bpm = 0;
void tempo_hook() {
    ++hook_calls;
    out_bpm = hook_bpm;
}

TEST_F(StdOutput, TempoSetByTheHookSizesTheTickItBegins) {
    start(STEREO16);
    out_player_hook = tempo_hook;
    hook_bpm = 250;
    std::vector<u8> buffer(4 * 441);
    mix_std_write_bytes(std_engine(), buffer.data(), 4 * 441);
    EXPECT_EQ(hook_calls, 1);
    EXPECT_EQ(std_engine().tick_left, 0u);
    hook_bpm = 0;  // a zero tempo from the player must not stall the loop
    mix_std_write_bytes(std_engine(), buffer.data(), 4);
    EXPECT_EQ(hook_calls, 2);
    EXPECT_EQ(std_engine().tick_left, 110250u - 1u);
}

TEST_F(StdOutput, NoHookWithoutSoftwareMusicMode) {
    start(MODE_16BIT | MODE_STEREO);
    std::vector<u8> buffer(4 * 1000);
    mix_std_write_bytes(std_engine(), buffer.data(), 4 * 1000);
    EXPECT_EQ(hook_calls, 0);
    EXPECT_EQ(std_engine().tick_left, 764u);
}

TEST_F(StdOutput, NoVoicesWritesSilenceAndNeverCallsTheHook) {
    start(MODE_SOFT_MUSIC, 0);  // 8-bit mono, silence is 0x80
    ASSERT_EQ(std_engine().voice_count, 0u);
    std::vector<u8> buffer(100, 0x11);
    EXPECT_EQ(mix_std_write_bytes(std_engine(), buffer.data(), 100), 100u);
    EXPECT_EQ(hook_calls, 0);
    for (u8 b : buffer) ASSERT_EQ(b, 0x80);
}

TEST_F(StdOutput, SilenceRoundsDownToWholeFrames) {
    struct Case {
        u16 mode;
        u32 count;
        u32 bytes;
        u8 fill;
    };
    const Case cases[] = {
        {MODE_16BIT | MODE_STEREO, 7, 4, 0x00},
        {MODE_16BIT, 7, 6, 0x00},
        {MODE_STEREO, 7, 6, 0x80},
        {0, 7, 7, 0x80},
    };
    for (const Case& c : cases) {
        start(c.mode);
        std::vector<u8> buffer(8, 0x55);
        EXPECT_EQ(mix_std_write_silence(std_engine(), buffer.data(), c.count), c.bytes) << c.mode;
        for (u32 i = 0; i < 8; ++i) EXPECT_EQ(buffer[i], i < c.bytes ? c.fill : 0x55) << c.mode;
        EXPECT_EQ(mix_std_write_bytes(std_engine(), buffer.data(), c.count), c.bytes) << c.mode;
        mix_std_shutdown(std_engine());
    }
}

TEST(StdConversion, SixteenBitShiftsAndClamps) {
    const s32 acc[] = {1 << 24, (1 << 24) + 5000, -(1 << 24) - 1, INT32_MIN, 512, 511, -1, -512,
                       -513, 300 << 9};
    const s16 expected[] = {32767, 32767, -32768, -32768, 1, 0, -1, -1, -2, 300};
    u8 out[2 * std::size(acc)];
    mix_std_convert_16(acc, out, std::size(acc));
    for (std::size_t i = 0; i < std::size(acc); ++i) {
        const s16 got = static_cast<s16>(static_cast<u16>(out[2 * i] | (out[2 * i + 1] << 8)));
        EXPECT_EQ(got, expected[i]) << "accumulator " << acc[i];
    }
}

TEST(StdConversion, EightBitShiftsClampsAndOffsets) {
    const s32 acc[] = {1 << 24, -(1 << 24) - 1, 0, 131072, 131071, -1, -131073, INT32_MAX};
    const u8 expected[] = {0xFF, 0x00, 0x80, 0x81, 0x80, 0x7F, 0x7E, 0xFF};
    u8 out[std::size(acc)];
    mix_std_convert_8(acc, out, std::size(acc));
    for (std::size_t i = 0; i < std::size(acc); ++i)
        EXPECT_EQ(out[i], expected[i]) << "accumulator " << acc[i];
}

// A constant sample played at the output rate gives a constant output whose
// value and layout depend on the mode and the panning.
TEST_F(StdOutput, LayoutOfMonoStereoAndSurround) {
    struct Case {
        u16 mode;
        u32 panning;
        s16 left;
        s16 right;
    };
    // gain 256 mono: (256 * 8192) >> 9 = 4096. Stereo at panning 0: left gain
    // (256 * 255) >> 8 = 255. Surround: both gains 128, right side negated.
    const Case cases[] = {
        {MONO16, 0, 4096, 0},
        {STEREO16, 0, (255 * 8192) >> 9, 0},
        {STEREO16, 255, 0, (255 * 8192) >> 9},
        {STEREO16, 128, (127 * 8192) >> 9, (128 * 8192) >> 9},
        {STEREO16, PAN_SURROUND, 2048, 2048},
        {STEREO16 | MODE_SURROUND, PAN_SURROUND, 2048, -2048},
    };
    for (const Case& c : cases) {
        start(c.mode);
        LoadedSample s;
        ASSERT_GE(load_frames(s, std::vector<s16>(4000, 8192)), 0);
        play(0, s, 44100, c.panning);
        const std::vector<s16> out = render16(100);
        const bool stereo = (c.mode & MODE_STEREO) != 0;
        for (u32 f = 0; f < 100; ++f) {
            ASSERT_EQ(out[stereo ? 2 * f : f], c.left) << "mode " << c.mode << " pan " << c.panning;
            if (stereo) {
                ASSERT_EQ(out[2 * f + 1], c.right) << "pan " << c.panning;
            }
        }
        TearDown();
    }
}

TEST_F(StdOutput, EightBitOutputOfAVoice) {
    start(MODE_STEREO | MODE_SOFT_MUSIC);
    LoadedSample s;
    ASSERT_GE(load_frames(s, std::vector<s16>(1000, -16384)), 0);
    play(0, s, 44100, 255);
    std::vector<u8> out(2 * 10);
    EXPECT_EQ(mix_std_write_bytes(std_engine(), out.data(), 2 * 10), 20u);
    // right: (255 * -16384) >> 17 = -32 (floor of -31.9) -> 96; left silent.
    for (u32 f = 0; f < 10; ++f) {
        EXPECT_EQ(out[2 * f], 0x80);
        EXPECT_EQ(out[2 * f + 1], 0x80 - 32);
    }
}

TEST_F(StdOutput, LoudVoicesClampInsteadOfWrapping) {
    start(MONO16, 8);
    LoadedSample s;
    ASSERT_GE(load_frames(s, std::vector<s16>(2000, 32767)), 0);
    LoadedSample n;
    ASSERT_GE(load_frames(n, std::vector<s16>(2000, -32768)), 0);
    for (u8 v = 0; v < 4; ++v) play(v, s, 44100);
    std::vector<s16> out = render16(50);
    for (s16 x : out) ASSERT_EQ(x, 32767);
    for (u8 v = 0; v < 4; ++v) play(v, n, 44100);
    out = render16(50);
    for (s16 x : out) ASSERT_EQ(x, -32768);
}

TEST_F(StdOutput, ReverbSettingIsClampedAtTheFirstChunk) {
    start(STEREO16);
    out_reverb = 20;
    std::vector<u8> buffer(4 * 16);
    mix_std_write_bytes(std_engine(), buffer.data(), 4 * 16);
    EXPECT_EQ(out_reverb, 15);
}

TEST_F(StdOutput, ReverbLinesAreSizedFromTheRate) {
    start(MONO16);
    const u32 expected[] = {2004, 2035, 2130, 2286, 2505, 2787, 3132, 3539};
    for (int k = 0; k < MIX_REVERB_LINES; ++k) {
        EXPECT_EQ(std_engine().reverb_left[k].length, expected[k]) << "line " << k;
        EXPECT_NE(std_engine().reverb_left[k].buffer, nullptr);
        EXPECT_NE(std_engine().reverb_right[k].buffer, nullptr);
    }
    mix_std_play_stop(std_engine());
    for (int k = 0; k < MIX_REVERB_LINES; ++k) EXPECT_EQ(std_engine().reverb_left[k].buffer, nullptr);
}

// An impulse fed through the reverb comes back after the shortest line's
// delay with the first line's sign, nothing comes back earlier, and the
// line's second echo carries the layout's feedback factor. In stereo the
// right channel stays apart from the left.
TEST_F(StdOutput, ReverbEchoesAnImpulseAfterTheShortestDelay) {
    struct Case {
        u16 mode;
        s32 feedback;  // 58 + 4 x 4 mono, 92 + 2 x 4 stereo
    };
    for (const Case& c : {Case{MONO16, 74}, Case{STEREO16, 100}}) {
        start(c.mode);
        out_reverb = 4;
        const u32 stride = (c.mode & MODE_STEREO) ? 2 : 1;
        const u32 delay = std_engine().reverb_left[0].length;  // 2004
        const u32 delay2 = std_engine().reverb_left[1].length;
        std::vector<s32> acc(4096 * stride, 0);
        acc[0] = 1 << 20;
        mix_std_reverb(std_engine(), acc.data(), 4096);
        // Frame 0: every line stores (acc >> 3); index 1 reads zeros.
        EXPECT_EQ(acc[0], 1 << 20);
        for (u32 i = 1; i + 1 < delay; ++i) ASSERT_EQ(acc[i * stride], 0) << "frame " << i;
        // Line 1 wraps back to index 0 at frame delay - 1 (the read uses the
        // new index): (2^20 >> 3) = 131072 is added. Line 2 is longer and
        // subtracts its echo a little later.
        EXPECT_EQ(acc[(delay - 1) * stride], 131072);
        EXPECT_EQ(acc[(delay2 - 1) * stride], -131072);
        // At frame delay line 1 was rewritten as (f x 131072) >> 7; no other
        // line echoes at frame 2 x delay - 1.
        EXPECT_EQ(acc[(2 * delay - 1) * stride], c.feedback * 1024) << "mode " << c.mode;
        if (stride == 2) {
            for (u32 i = 0; i < 4096; ++i) ASSERT_EQ(acc[2 * i + 1], 0) << "right, frame " << i;
        }
        EXPECT_EQ(std_engine().reverb_index, 4096u);
        TearDown();
    }
}

TEST_F(StdOutput, ReverbSaturatesInsteadOfWrapping) {
    start(STEREO16);
    out_reverb = 15;
    // Full-scale accumulators through the heaviest feedback: the lines and
    // the sums grow past the 32-bit range and must saturate, never wrap
    // round to the opposite sign.
    std::vector<s32> acc(2 * 4096);
    for (int pass = 0; pass < 8; ++pass) {
        for (std::size_t i = 0; i < acc.size(); i += 2) {
            acc[i] = INT32_MAX;
            acc[i + 1] = INT32_MIN;
        }
        mix_std_reverb(std_engine(), acc.data(), 4096);
        for (std::size_t i = 0; i < acc.size(); i += 2) {
            ASSERT_GT(acc[i], 0) << "pass " << pass << " frame " << i / 2;
            ASSERT_LT(acc[i + 1], 0) << "pass " << pass << " frame " << i / 2;
        }
    }
    EXPECT_EQ(acc[acc.size() - 2], INT32_MAX);
    EXPECT_EQ(acc.back(), INT32_MIN);
}

TEST_F(StdOutput, TinyOutputRateKeepsReverbAndTicksDefined) {
    start(MONO16);
    mix_std_play_stop(std_engine());
    out_frequency = 10;
    ASSERT_EQ(mix_std_play_start(std_engine()), 0);
    for (int k = 0; k < MIX_REVERB_LINES; ++k) EXPECT_GE(std_engine().reverb_left[k].length, 1u);
    out_reverb = 15;
    LoadedSample s;
    ASSERT_GE(load_frames(s, std::vector<s16>(32, 1000), SMP_LOOP, 0, 32), 0);
    play(0, s, 44100);
    const std::vector<s16> out = render16(300);
    EXPECT_EQ(hook_calls, 300);  // one tick per frame at 10 Hz and 125 BPM
    EXPECT_NE(out[0], 0);
}

void reinit_other_format_hook() {
    mix_std_shutdown(std_engine());
    out_mode = MODE_16BIT | MODE_STEREO | MODE_SOFT_MUSIC;
    ASSERT_EQ(mix_std_init(std_engine()), 0);
    ASSERT_EQ(mix_std_set_voice_count(std_engine()), 0);
}

// A hook that takes the engine down, or brings it up again for another
// output format, in the middle of a request: the rest of the request is
// silence in the format it began with, and nothing behind it is written.
TEST_F(StdOutput, HookThatReplacesTheEngineEndsTheRequestInSilence) {
    struct Case {
        const char* name;
        u16 mode;
        PlayerHook hook;
        u8 silence;
    };
    const Case cases[] = {
        {"shutdown, 16-bit mono", MONO16, [] { mix_std_shutdown(std_engine()); }, 0x00},
        {"re-init as 16-bit stereo from 8-bit mono", MODE_SOFT_MUSIC, reinit_other_format_hook,
         0x80},
    };
    for (const Case& c : cases) {
        start(c.mode);
        LoadedSample s;
        ASSERT_GE(load_frames(s, std::vector<s16>(4000, 8192)), 0);
        play(0, s, 44100);
        const u32 frame_bytes = (c.mode & MODE_16BIT) ? 2 : 1;
        std::vector<u8> first(882 * frame_bytes);
        mix_std_write_bytes(std_engine(), first.data(), static_cast<u32>(first.size()));  // one whole tick
        EXPECT_EQ(first[frame_bytes - 1], (c.mode & MODE_16BIT) ? 0x10 : 0x80 + 16) << c.name;
        out_player_hook = c.hook;
        const u32 request = 100 * frame_bytes;
        std::vector<u8> bytes(request + 4096, 0x33);
        EXPECT_EQ(mix_std_write_bytes(std_engine(), bytes.data(), request), request) << c.name;
        for (u32 i = 0; i < request; ++i) ASSERT_EQ(bytes[i], c.silence) << c.name << " byte " << i;
        for (u32 i = request; i < bytes.size(); ++i)
            ASSERT_EQ(bytes[i], 0x33) << c.name << ": written past the request at byte " << i;
        TearDown();
    }
}

}  // namespace
