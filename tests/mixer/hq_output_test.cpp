// High-quality engine: output conversion, tick sizing and player-hook timing,
// silence and byte accounting.

#include <array>
#include <vector>

#include "core/context.h"
#include "tests/mixer/hq_fixture.h"

using namespace kestal;

namespace mixhq_test {
namespace {

struct ConvertCase {
    std::array<s32, 4> mixed;
    s16 out16;
    u8 out8;
};

// Four mixed values make one output value: each is scaled (truncating toward
// zero) and clamped on its own, then the four are averaged with a floor.
TEST(HqConvert, FourMixedFramesMakeOneOutputFrame) {
    const ConvertCase cases[] = {
        {{0, 0, 0, 0}, 0, 0x80},
        {{1 << 24, 1 << 24, 1 << 24, 1 << 24}, 32767, 0xFF},
        {{1 << 30, 1 << 30, 1 << 30, 1 << 30}, 32767, 0xFF},
        {{-(1 << 25), -(1 << 25), -(1 << 25), -(1 << 25)}, -32768, 0x00},
        {{-1, -1, -1, -1}, 0, 0x80},
        {{-512, -512, -512, -512}, -1, 0x80},
        {{511, 512, 1023, 1024}, 1, 0x80},            // 0 + 1 + 1 + 2 = 4
        {{-512, -512, -512, 0}, -1, 0x80},            // -3 >> 2 floors to -1
        {{-131072, -131072, -131072, -131072}, -256, 0x7F},
        {{131072 * 5, 131072 * 6, 131072 * 7, 131072 * 8}, 1664, 0x80 + 6},
        {{1 << 24, 0, 0, 0}, 8191, 0x80 + 31},        // clamp before the average
        {{-(1 << 26), 0, 0, 0}, -8192, 0x80 - 32},
    };
    for (const ConvertCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.mixed[0] << " " << c.mixed[1] << " " << c.mixed[2]
                                          << " " << c.mixed[3]);
        u8 out16[2] = {0xAA, 0xAA};
        mix_hq_convert16_mono(c.mixed.data(), out16, 1);
        EXPECT_EQ(static_cast<s16>(static_cast<u16>(out16[0] | (out16[1] << 8))), c.out16);
        u8 out8 = 0xAA;
        mix_hq_convert8_mono(c.mixed.data(), &out8, 1);
        EXPECT_EQ(out8, c.out8);
    }
}

TEST(HqConvert, StereoAveragesEachChannelAndInterleaves) {
    // Mixed frames interleaved left, right: left is 512 x {1,2,3,4},
    // right is -512 x {4,4,4,4}; then a second output frame.
    const s32 acc[16] = {512, -2048, 1024, -2048, 1536, -2048, 2048, -2048,
                         0,   1 << 30, 0, 1 << 30, 0, 1 << 30, 0, 1 << 30};
    u8 out16[8] = {};
    mix_hq_convert16_stereo(acc, out16, 2);
    auto at = [&](int k) { return static_cast<s16>(static_cast<u16>(out16[2 * k] | (out16[2 * k + 1] << 8))); };
    EXPECT_EQ(at(0), 2);  // (1 + 2 + 3 + 4) >> 2
    EXPECT_EQ(at(1), -4);
    EXPECT_EQ(at(2), 0);
    EXPECT_EQ(at(3), 32767);

    u8 out8[4] = {};
    mix_hq_convert8_stereo(acc, out8, 2);
    EXPECT_EQ(out8[0], 0x80);
    EXPECT_EQ(out8[1], 0x80);  // -2048 / 131072 truncates to 0 per value
    EXPECT_EQ(out8[2], 0x80);
    EXPECT_EQ(out8[3], 0xFF);
}

using HqOutput = HqEngine;

TEST_F(HqOutput, TickLengthInMixedFrames) {
    struct Case {
        u16 rate;
        u16 bpm;
        u32 mixed;
    };
    const Case cases[] = {
        {44100, 125, 4 * 882},
        {22050, 125, 4 * 441},
        {48000, 255, 1880},       // 24000000 / 12750 = 1882, low bits cleared
        {8000, 255, 312},         // 313 with the low bits cleared
        {44100, 0, 441000},       // a zero tempo plays as tempo 1
        {10, 255, 4},             // would be 0: one output frame per tick
        {0, 125, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.bpm << " BPM");
        out_frequency = c.rate;
        out_bpm = c.bpm;
        EXPECT_EQ(mix_hq_tick_frames(hq_engine()), c.mixed);
    }
}

TEST_F(HqOutput, FineTempoSizesTheTickWhileOutBpmHoldsItsWholePart) {
    out_frequency = 44100;
    ctx().out_tempo_fine = 125 * 65536 + 32768;  // 125.5 BPM
    out_bpm = 125;
    EXPECT_EQ(mix_hq_tick_frames(hq_engine()), 3512u);  // 441000 / 125.5 = 3513.9, low bits cleared
    out_bpm = 100;  // another tempo: the fine one no longer counts
    EXPECT_EQ(mix_hq_tick_frames(hq_engine()), 4408u);  // 4410 with the low bits cleared
    ctx().out_tempo_fine = 0;
}

TEST_F(HqOutput, HookRunsAtEveryTickStartAcrossCalls) {
    HqSample s;
    ASSERT_GE(hq_load(s, std::vector<s16>(64, 100), SMP_LOOP, 0, 64), 0);
    play_at_rate(s);
    // One output frame per call: the hook runs at frames 0, 882 and 1764.
    for (u32 n = 1; n <= 2000; ++n) {
        render(1);
        ASSERT_EQ(hook_calls, static_cast<int>((n - 1) / 882 + 1)) << "after frame " << n;
    }
    // Up to the next tick boundary (frame 2646) nothing new begins; a request
    // of 1000 frames from there runs the hook at its frames 0 and 882.
    hook_calls = 0;
    render(646);
    EXPECT_EQ(hook_calls, 0);
    render(1000);
    EXPECT_EQ(hook_calls, 2);
}

TEST_F(HqOutput, HookTempoChangeSizesTheNextTick) {
    HqSample s;
    ASSERT_GE(hq_load(s, std::vector<s16>(64, 100), SMP_LOOP, 0, 64), 0);
    play_at_rate(s);
    static int calls;
    calls = 0;
    out_player_hook = [] {
        ++calls;
        out_bpm = 250;  // from the first tick on: 441 output frames
    };
    render(441);
    EXPECT_EQ(calls, 1);
    render(1);
    EXPECT_EQ(calls, 2);
}

TEST_F(HqOutput, TinyRateAndZeroTempoStillProgress) {
    start(HQ_MONO16, 10);
    HqSample s;
    ASSERT_GE(hq_load(s, std::vector<s16>(64, 100), SMP_LOOP, 0, 64), 0);
    play_at_rate(s);
    out_bpm = 255;
    render(10);
    EXPECT_EQ(hook_calls, 10);  // a 4-mixed-frame tick per output frame

    start(HQ_MONO16);
    out_bpm = 0;
    render(1000);
    EXPECT_EQ(hook_calls, 1);
}

TEST_F(HqOutput, HookOnlyWithSoftwareMusic) {
    start(MODE_16BIT | MODE_HQ_MIXER);
    render(3000);
    EXPECT_EQ(hook_calls, 0);
}

TEST_F(HqOutput, NoVoicesWritesSilenceWithoutTicks) {
    struct Case {
        u16 mode;
        u32 request;
        u32 written;
        u8 fill;
    };
    const Case cases[] = {
        {HQ_STEREO16, 1001, 1000, 0x00},
        {HQ_MONO16, 1001, 1000, 0x00},
        {MODE_SOFT_MUSIC | MODE_HQ_MIXER | MODE_STEREO, 1001, 1000, 0x80},
        {MODE_SOFT_MUSIC | MODE_HQ_MIXER, 1001, 1001, 0x80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        start(c.mode, 44100, 0);
        std::vector<u8> buffer(c.request, 0x55);
        EXPECT_EQ(mix_hq_write_bytes(hq_engine(), buffer.data(), c.request), c.written);
        for (u32 k = 0; k < c.written; ++k) ASSERT_EQ(buffer[k], c.fill) << k;
        for (u32 k = c.written; k < c.request; ++k) EXPECT_EQ(buffer[k], 0x55);
        EXPECT_EQ(hook_calls, 0);
        EXPECT_EQ(mix_hq_write_silence(hq_engine(), buffer.data(), c.request), c.written);
    }
}

TEST_F(HqOutput, WriteBytesRoundsToWholeFrames) {
    start(HQ_STEREO16);
    std::vector<u8> buffer(4099, 0x55);
    EXPECT_EQ(mix_hq_write_bytes(hq_engine(), buffer.data(), 4099), 4096u);
    EXPECT_EQ(buffer[4096], 0x55);
    EXPECT_EQ(mix_hq_write_bytes(hq_engine(), buffer.data(), 3), 0u);
}

TEST_F(HqOutput, EightBitOutputOfAVoice) {
    start(MODE_SOFT_MUSIC | MODE_HQ_MIXER | MODE_STEREO | MODE_SURROUND);
    HqSample s;
    ASSERT_GE(hq_load(s, std::vector<s16>(4000, 16384), SMP_LOOP, 0, 4000), 0);
    play_at_rate(s, 256, PAN_SURROUND);
    std::vector<u8> out(2 * 200);
    ASSERT_EQ(mix_hq_write_bytes(hq_engine(), out.data(), 400), 400u);
    // Gain 136 x 16384 = 2228224, / 131072 = 17: left +17, right -17.
    EXPECT_EQ(out[2 * 150], 0x80 + 17);
    EXPECT_EQ(out[2 * 150 + 1], 0x80 - 17);
}

}  // namespace
}  // namespace mixhq_test

namespace mixhq_test {
namespace {

void hq_reinit_other_format_hook() {
    mix_hq_shutdown(hq_engine());
    out_mode = MODE_HQ_MIXER | MODE_16BIT | MODE_STEREO | MODE_SOFT_MUSIC;
    ASSERT_EQ(mix_hq_init(hq_engine()), 0);
    ASSERT_EQ(mix_hq_set_voice_count(hq_engine()), 0);
}

// A hook that takes the engine down, or brings it up again for another
// output format, in the middle of a request: the rest of the request is
// silence in the format it began with, and nothing behind it is written.
TEST_F(HqEngine, HookThatReplacesTheEngineEndsTheRequestInSilence) {
    struct Case {
        const char* name;
        u16 mode;
        PlayerHook hook;
        u8 silence;
    };
    const Case cases[] = {
        {"shutdown, 16-bit mono", HQ_MONO16, [] { mix_hq_shutdown(hq_engine()); }, 0x00},
        {"re-init as 16-bit stereo from 8-bit mono", static_cast<u16>(HQ_MONO16 & ~MODE_16BIT),
         hq_reinit_other_format_hook, 0x80},
    };
    for (const Case& c : cases) {
        start(c.mode);
        HqSample s;
        ASSERT_GE(hq_load(s, std::vector<s16>(8000, 8192)), 0);
        play_at_rate(s);
        const u32 bytes_per_frame = frame_bytes();
        std::vector<u8> first(882 * bytes_per_frame);
        mix_hq_write_bytes(hq_engine(), first.data(), static_cast<u32>(first.size()));  // one whole tick
        out_player_hook = c.hook;
        const u32 request = 100 * bytes_per_frame;
        std::vector<u8> bytes(request + 4096, 0x33);
        EXPECT_EQ(mix_hq_write_bytes(hq_engine(), bytes.data(), request), request) << c.name;
        for (u32 i = 0; i < request; ++i) ASSERT_EQ(bytes[i], c.silence) << c.name << " byte " << i;
        for (u32 i = request; i < bytes.size(); ++i)
            ASSERT_EQ(bytes[i], 0x33) << c.name << ": written past the request at byte " << i;
        TearDown();
    }
}

TEST_F(HqEngine, NullBuffersWriteNothing) {
    EXPECT_EQ(mix_hq_write_bytes(hq_engine(), nullptr, 400), 0u);
    EXPECT_EQ(mix_hq_write_silence(hq_engine(), nullptr, 400), 0u);
}

}  // namespace
}  // namespace mixhq_test
