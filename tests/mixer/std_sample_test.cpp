// The standard engine's sample table: loading through the pipeline, the
// reality check on loops, the tail behind the data, handle allocation and
// exhaustion, sizes, and the real-volume measure.

#include <cstdio>
#include <vector>

#include "tests/mixer/std_fixture.h"

using namespace kestal;

using namespace mixstd_test;

namespace {

constexpr u16 STEREO16 = MODE_16BIT | MODE_STEREO | MODE_SOFT_MUSIC;

// Frame i holds step * i, so an expected value can be worked out from a frame number alone. With
// the default step the values fit an s16 up to frame 3276 (32760) and would wrap after that; the
// longest ramp here is 200 frames, ending at 1990.
std::vector<s16> ramp_frames(u32 length, s16 step = 10) {
    std::vector<s16> frames(length);
    for (u32 i = 0; i < length; ++i) frames[i] = static_cast<s16>(step * static_cast<s16>(i));
    return frames;
}

class StdSample : public StdEngine {};

TEST_F(StdSample, HandlesRunOutAfter384AndFreedOnesAreReused) {
    start(STEREO16);
    const std::vector<s16> tiny = {1, 2, 3};
    // One slot more than the table has handles, so the load that must fail has a LoadedSample of
    // its own and disturbs none of the filled ones.
    std::vector<LoadedSample> samples(MIX_SAMPLE_HANDLES + 1);
    for (int h = 0; h < MIX_SAMPLE_HANDLES; ++h)
        ASSERT_EQ(load_frames(samples[h], tiny), h);
    // Cleared first, so the code checked below can only come from the refused load.
    lib_error = 0;
    EXPECT_EQ(load_frames(samples[MIX_SAMPLE_HANDLES], tiny), -1);
    EXPECT_EQ(lib_error, ERR_SAMPLE_HANDLES);

    // Handles outside the table are ignored by unload.
    for (s16 bad : {s16{-1}, s16{384}, s16{1000}}) mix_std_sample_unload(std_engine(), bad);
    // Freed as 100 then 7 but handed out again as 7 then 100, so reuse does not follow the order
    // in which handles were freed.
    mix_std_sample_unload(std_engine(), 100);
    mix_std_sample_unload(std_engine(), 7);
    EXPECT_EQ(std_engine().samples.data[7], nullptr);
    EXPECT_EQ(load_frames(samples[MIX_SAMPLE_HANDLES], tiny), 7);
    EXPECT_EQ(load_frames(samples[MIX_SAMPLE_HANDLES], tiny), 100);
    // The last handle still holds its third frame, so neither the refused load nor the unloads and
    // reuse around it touched its data.
    EXPECT_EQ(std_engine().samples.data[383][2], 3);
}

TEST_F(StdSample, HardwareKindIsRefusedWithoutAnErrorCode) {
    start(STEREO16);
    Sample sample{};
    sample.length = 10;
    // The request has no source to read from. The refusal shows only in the return value:
    // lib_error stays 0 and slot 0 stays empty.
    SampleLoadRequest request{};
    request.target = &sample;
    lib_error = 0;
    EXPECT_EQ(mix_std_sample_load(std_engine(), &request, SAMPLE_KIND_HARDWARE), -1);
    EXPECT_EQ(lib_error, 0);
    EXPECT_EQ(std_engine().samples.data[0], nullptr);
}

TEST_F(StdSample, AbsurdLengthFailsWithoutAllocating) {
    start(STEREO16);
    Sample sample{};
    // At two bytes a frame this asks for 0x80000000 bytes, one more than a signed 32-bit size can
    // hold. No source is attached, so the load has to fail on the length before it needs any data.
    sample.length = 0x40000000;
    sample.flags = SMP_16BIT | SMP_SIGNED;
    SampleLoadRequest request{};
    request.target = &sample;
    request.src_format = request.dst_format = SMP_16BIT | SMP_SIGNED;
    lib_error = 0;
    EXPECT_EQ(mix_std_sample_load(std_engine(), &request, SAMPLE_KIND_SOFTWARE), -1);
    EXPECT_EQ(lib_error, ERR_SAMPLE_MEMORY);
    EXPECT_EQ(std_engine().samples.data[0], nullptr);
}

TEST_F(StdSample, LoopRealityCheck) {
    start(STEREO16);
    // The loop end is cut from 80 to the sample's 50 frames. The start, 10, still lies before it,
    // so the loop survives, and the correction is written back to the caller's Sample.
    LoadedSample clamped;
    ASSERT_GE(load_frames(clamped, ramp_frames(50), SMP_LOOP, 10, 80), 0);
    EXPECT_EQ(clamped.sample.loop_end, 50u);
    EXPECT_TRUE(clamped.sample.flags & SMP_LOOP);

    // Start and end are both 30, so the loop has no frames and loses its loop flag.
    LoadedSample empty;
    ASSERT_GE(load_frames(empty, ramp_frames(50), SMP_LOOP | SMP_BIDI, 30, 30), 0);
    EXPECT_FALSE(empty.sample.flags & SMP_LOOP);
    EXPECT_TRUE(empty.sample.flags & SMP_BIDI);  // other playback bits stay

    // The end is cut from 90 to 50, which leaves the start, 60, behind it. The loop flag is
    // dropped, yet loop_end keeps the cut value.
    LoadedSample beyond;
    ASSERT_GE(load_frames(beyond, ramp_frames(50), SMP_LOOP, 60, 90), 0);
    EXPECT_EQ(beyond.sample.loop_end, 50u);
    EXPECT_FALSE(beyond.sample.flags & SMP_LOOP);
    // Unlooped: the tail is silent.
    for (u32 t = 0; t < MIX_SAMPLE_TAIL; ++t) EXPECT_EQ(std_engine().samples.data[beyond.handle][50 + t], 0);
}

// For a forward loop, tail frame t repeats frame loop_start + t % loop length: in the loop 20..23,
// t = 15 gives frame 20, or 200. For a ping-pong loop it mirrors frame loop_end - 1 - t, held at
// frame 0: with an end of 30, t = 0 gives frame 29, or 290.
TEST_F(StdSample, TailBehindTheLoop) {
    start(STEREO16);
    struct Case {
        const char* name;
        u16 flags;
        u32 loop_start;
        u32 loop_end;
        std::vector<s16> tail;  // the 16 frames from loop_end (or length)
    };
    // Frame i of the 40-frame sample holds 10 * i.
    const Case cases[] = {
        {"no loop", 0, 0, 0, std::vector<s16>(16, 0)},
        {"loop", SMP_LOOP, 5, 30, {50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160, 170, 180, 190, 200}},
        // A loop shorter than the tail repeats itself.
        {"short loop", SMP_LOOP, 20, 23, {200, 210, 220, 200, 210, 220, 200, 210, 220, 200, 210, 220, 200, 210, 220, 200}},
        {"ping-pong", SMP_LOOP | SMP_BIDI, 5, 30, {290, 280, 270, 260, 250, 240, 230, 220, 210, 200, 190, 180, 170, 160, 150, 140}},
        // A ping-pong loop ending before frame 16 repeats the first frame
        // where the mirror would reach before the sample.
        {"early ping-pong", SMP_LOOP | SMP_BIDI, 1, 5, {40, 30, 20, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        LoadedSample s;
        ASSERT_GE(load_frames(s, ramp_frames(40), c.flags, c.loop_start, c.loop_end), 0) << c.name;
        const s16* data = std_engine().samples.data[s.handle].get();
        // A looped sample has its tail at the loop end, over its own later frames: with a loop end
        // of 30, frame 30 reads 50 instead of 300. Only the frames before this point keep their
        // loaded values.
        const u32 from = (c.flags & SMP_LOOP) ? c.loop_end : 40;
        for (u32 t = 0; t < MIX_SAMPLE_TAIL; ++t)
            EXPECT_EQ(data[from + t], c.tail[t]) << c.name << " tail frame " << t;
        for (u32 i = 0; i < from; ++i) ASSERT_EQ(data[i], static_cast<s16>(10 * i)) << c.name;
    }
}

TEST_F(StdSample, DataIsAskedForAsSigned16Bit) {
    start(STEREO16);
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    // Each unsigned byte b becomes (b - 128) * 256: 0x00 gives -32768, 0x80 gives 0, 0xFF gives
    // 127 * 256 = 32512 and 0x40 gives -64 * 256 = -16384.
    const u8 bytes[] = {0x00, 0x80, 0xFF, 0x40};
    std::fwrite(bytes, 1, sizeof bytes, file);
    // Writing left the file position at the end; without this the reader would find no bytes.
    std::rewind(file);
    Reader* reader = rd_new_file_reader(file);
    Sample sample{};
    sample.flags = 0;  // unsigned 8-bit in the file
    sample.length = 4;
    SampleLoadRequest request{};
    request.full_length = 4;
    request.target = &sample;
    request.source = reader;
    ASSERT_EQ(smp_decode_begin(&request), 1);
    const s16 handle = mix_std_sample_load(std_engine(), &request, SAMPLE_KIND_SOFTWARE);
    // The decoder is closed before the reader it draws on, and the reader before its file. The
    // handle is asserted only after that, so a failed load still releases all three.
    smp_decode_end(&request);
    rd_free_reader(reader);
    std::fclose(file);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(request.dst_format, SMP_16BIT | SMP_SIGNED);
    EXPECT_EQ(sample.flags & SMP_FORMAT_MASK, SMP_16BIT | SMP_SIGNED);
    const s16* data = std_engine().samples.data[handle].get();
    EXPECT_EQ(data[0], -32768);
    EXPECT_EQ(data[1], 0);
    EXPECT_EQ(data[2], 32512);
    EXPECT_EQ(data[3], -16384);
}

// The length is in bytes plus 16 for the tail, added after the 16-bit doubling: 1000 + 16 = 1016
// and 1000 * 2 + 16 = 2016. The sample kind does not change the formula.
TEST_F(StdSample, RealSampleLengthAndFreeSpace) {
    start(STEREO16);
    Sample eight{};
    eight.length = 1000;
    Sample sixteen{};
    sixteen.length = 1000;
    sixteen.flags = SMP_16BIT | SMP_LOOP;
    // Doubling this length and adding 16 would wrap to 14 in 32 bits; the result is held at the
    // largest u32 instead.
    Sample huge{};
    huge.length = 0xFFFFFFFFu;
    huge.flags = SMP_16BIT;
    EXPECT_EQ(mix_std_real_sample_length(std_engine(), SAMPLE_KIND_SOFTWARE, &eight), 1016u);
    EXPECT_EQ(mix_std_real_sample_length(std_engine(), SAMPLE_KIND_HARDWARE, &sixteen), 2016u);
    EXPECT_EQ(mix_std_real_sample_length(std_engine(), SAMPLE_KIND_SOFTWARE, nullptr), 0u);
    EXPECT_EQ(mix_std_real_sample_length(std_engine(), SAMPLE_KIND_SOFTWARE, &huge), 0xFFFFFFFFu);
    EXPECT_EQ(mix_std_free_sample_space(std_engine(), SAMPLE_KIND_SOFTWARE), 0u);
    EXPECT_EQ(mix_std_free_sample_space(std_engine(), SAMPLE_KIND_HARDWARE), 0u);
}

// Initialising a running engine again must succeed and leave the table alone, or handles already
// given out would lose their data. The stored frame count is 20, without the tail.
TEST_F(StdSample, SecondInitKeepsLoadedSamples) {
    start(STEREO16);
    LoadedSample s;
    ASSERT_EQ(load_frames(s, ramp_frames(20)), 0);
    ASSERT_EQ(mix_std_init(std_engine()), 0);
    ASSERT_NE(std_engine().samples.data, nullptr);
    EXPECT_NE(std_engine().samples.data[0], nullptr);
    EXPECT_EQ(std_engine().samples.frames[0], 20u);
}

TEST_F(StdSample, RealVolumeMeasuresAroundThePosition) {
    start(STEREO16);
    LoadedSample long_one;
    ASSERT_GE(load_frames(long_one, ramp_frames(200)), 0);
    LoadedSample short_one;
    ASSERT_GE(load_frames(short_one, ramp_frames(41)), 0);
    LoadedSample negative;
    ASSERT_GE(load_frames(negative, ramp_frames(100, -10)), 0);
    struct Case {
        const LoadedSample* s;
        u32 frame;
        u32 expected;
    };
    const Case cases[] = {
        {&long_one, 100, 990},    // frames 36..99
        {&long_one, 10, 630},     // window held at the start: 0..63
        {&long_one, 199, 1980},   // frames 135..198
        {&long_one, 5000, 1990},  // beyond the data: held at the end, 136..199
        {&short_one, 30, 390},    // 41 frames, window rounded down to 40
        {&negative, 80, 790},     // only negative values: 0 is the maximum
    };
    for (const Case& c : cases) {
        // The voice fields are set directly rather than through play, so nothing has to be mixed
        // first and the position can be put far beyond the data.
        MixerVoice& v = std_engine().voices[2];
        v.playing = 1;
        v.sample_handle = c.s->handle;
        v.sample_length = c.s->sample.length;
        // Widened before the shift, since a u32 would overflow from frame 2^21 on at 2048 units a
        // frame. Frame 100 becomes 204800.
        v.position = static_cast<s64>(c.frame) << MIX_STD_FRAC_BITS;
        EXPECT_EQ(mix_std_voice_real_volume(std_engine(), 2), c.expected) << "frame " << c.frame;
    }
    // The voice still points at a loaded sample here, so the 0 comes from the playing flag alone.
    std_engine().voices[2].playing = 0;
    EXPECT_EQ(mix_std_voice_real_volume(std_engine(), 2), 0u);
    std_engine().voices[2].playing = 1;
    // Inside the 384-entry table but never loaded, so the empty slot has to be noticed even though
    // the handle is in range.
    std_engine().voices[2].sample_handle = 300;  // no data
    EXPECT_EQ(mix_std_voice_real_volume(std_engine(), 2), 0u);
}

}  // namespace
