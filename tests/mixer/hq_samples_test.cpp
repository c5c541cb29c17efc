// High-quality engine: sample loading (tails behind the data, the reality
// check of loop points, handles and their exhaustion, failures), engine
// hand-over and life cycle.

#include <vector>

#include "tests/mixer/hq_fixture.h"

using namespace kestal;

namespace mixhq_test {
namespace {

using HqSamples = HqEngine;

// Loads generated 16-bit data into the engine's sample table and checks the stored frames, the
// handle given out and lib_error, then takes the engine through stop, shutdown, init and start to
// see what survives. The helper here gives frame i the value 100 x (i + 1), so no frame is zero
// and each value names its frame: 1100 can only be frame 10. That holds for up to 327 frames,
// after which s16 overflows. Life-cycle tests set out_mode before calling init, since init picks
// the engine from it.
std::vector<s16> distinct(u32 frames) {
    std::vector<s16> v(frames);
    for (u32 i = 0; i < frames; ++i) v[i] = static_cast<s16>(100 * (static_cast<s32>(i) + 1));
    return v;
}

TEST_F(HqSamples, TailBehindTheData) {
    const std::vector<s16> src = distinct(40);
    struct Case {
        const char* what;
        u16 flags;
        u32 loop_start;
        u32 loop_end;
        std::vector<s16> tail;  // frames from loop_end (or the length) on
    };
    // Builds an expected tail from frame indexes into src; a negative index stands for a silent
    // frame.
    auto frames = [&](std::initializer_list<int> idx) {
        std::vector<s16> v;
        for (int i : idx) v.push_back(i < 0 ? s16{0} : src[static_cast<std::size_t>(i)]);
        return v;
    };
    // Tail frame t is loop_start + t modulo the loop length for a forward loop, and loop_end - 1 -
    // t, held at 0, for a ping-pong one. With a ping-pong loop of 20 to 24, t = 15 gives 24 - 1 -
    // 15 = 8.
    const Case cases[] = {
        {"one-shot", 0, 0, 0, frames({-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1})},
        {"loop", SMP_LOOP, 2, 30, frames({2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17})},
        {"ping-pong", SMP_LOOP | SMP_BIDI, 2, 30,
         frames({29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14})},
        // The mirror runs on past the loop start into the frames before it.
        {"ping-pong shorter than the tail", SMP_LOOP | SMP_BIDI, 20, 24,
         frames({23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8})},
        // Mirrored frames before the sample's first frame hold frame 0.
        {"ping-pong ending before frame 16", SMP_LOOP | SMP_BIDI, 1, 4,
         frames({3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"ping-pong from frame 0", SMP_LOOP | SMP_BIDI, 0, 3,
         frames({2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"loop shorter than the tail", SMP_LOOP, 36, 40,
         frames({36, 37, 38, 39, 36, 37, 38, 39, 36, 37, 38, 39, 36, 37, 38, 39})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HqSample s;
        ASSERT_GE(hq_load(s, src, c.flags, c.loop_start, c.loop_end), 0);
        const s16* data = hq_engine().samples.data[s.handle].get();
        EXPECT_EQ(hq_engine().samples.frames[s.handle], 40u);
        // A looped sample gets its tail at the loop end, even when data follows there. With a loop
        // end of 30, tail frames 0 to 9 replace data frames 30 to 39, so only the frames before
        // the loop end still match the source.
        const u32 from = (c.flags & SMP_LOOP) ? c.loop_end : 40;
        for (u32 i = 0; i < from; ++i) ASSERT_EQ(data[i], src[i]) << i;
        for (u32 t = 0; t < 16; ++t) EXPECT_EQ(data[from + t], c.tail[t]) << t;
        mix_hq_sample_unload(hq_engine(), s.handle);
    }
}

TEST_F(HqSamples, RealityCheckOfLoopPoints) {
    HqSample s;
    ASSERT_GE(hq_load(s, distinct(40), SMP_LOOP, 10, 500), 0);
    EXPECT_EQ(s.sample.loop_end, 40u);
    EXPECT_NE(s.sample.flags & SMP_LOOP, 0);
    EXPECT_EQ(s.sample.flags & SMP_FORMAT_MASK, SMP_16BIT | SMP_SIGNED);
    EXPECT_EQ(hq_engine().samples.data[s.handle][40], 1100);  // the loop start repeated

    HqSample t;
    // The end is pulled back from 500 to 40 first, which leaves a loop from 40 to 40. An empty
    // loop loses its flag and the sample becomes a one-shot.
    ASSERT_GE(hq_load(t, distinct(40), SMP_LOOP | SMP_BIDI, 40, 500), 0);
    EXPECT_EQ(t.sample.loop_end, 40u);
    EXPECT_EQ(t.sample.flags & SMP_LOOP, 0);
    EXPECT_EQ(hq_engine().samples.data[t.handle][40], 0);  // no loop: a silent tail
}

TEST_F(HqSamples, HandlesAreTheLowestFreeEntriesUntilExhausted) {
    std::vector<HqSample> loaded(MIX_SAMPLE_HANDLES);
    for (int h = 0; h < MIX_SAMPLE_HANDLES; ++h) {
        ASSERT_EQ(hq_load(loaded[static_cast<std::size_t>(h)], {1, 2, 3}), h);
    }
    lib_error = ERR_NONE;
    HqSample extra;
    EXPECT_EQ(hq_load(extra, {1, 2, 3}), -1);
    EXPECT_EQ(lib_error, ERR_SAMPLE_HANDLES);

    // Freed in the order 100, 7, so that getting 7 back first shows the lowest free entry wins,
    // not the earliest freed.
    mix_hq_sample_unload(hq_engine(), 100);
    mix_hq_sample_unload(hq_engine(), 7);
    mix_hq_sample_unload(hq_engine(), -1);    // ignored
    mix_hq_sample_unload(hq_engine(), 384);   // ignored
    EXPECT_EQ(hq_load(extra, {4, 5}), 7);
    EXPECT_EQ(hq_engine().samples.data[7][1], 5);
    EXPECT_EQ(hq_load(extra, {4, 5}), 100);
}

TEST_F(HqSamples, LoadFailures) {
    Sample sample{};
    sample.length = 10;
    sample.flags = SMP_16BIT | SMP_SIGNED;
    SampleLoadRequest request{};
    request.full_length = 10;
    request.src_format = request.dst_format = SMP_16BIT | SMP_SIGNED;
    // The request only points at the sample, so a later change to sample.length reaches the next
    // load without rebuilding the request.
    request.target = &sample;

    // Cleared first to show that a hardware sample is refused without an error code being set.
    lib_error = ERR_NONE;
    EXPECT_EQ(mix_hq_sample_load(hq_engine(), &request, SAMPLE_KIND_HARDWARE), -1);
    EXPECT_EQ(lib_error, ERR_NONE);

    // No stream to decode from: the decoder fails and the entry stays free.
    EXPECT_EQ(mix_hq_sample_load(hq_engine(), &request, SAMPLE_KIND_SOFTWARE), -1);
    EXPECT_NE(lib_error, ERR_NONE);
    EXPECT_EQ(hq_engine().samples.data[0], nullptr);

    // A length no file of sample data can hold.
    sample.length = MIX_MAX_SAMPLE_FRAMES + 1;
    lib_error = ERR_NONE;
    EXPECT_EQ(mix_hq_sample_load(hq_engine(), &request, SAMPLE_KIND_SOFTWARE), -1);
    EXPECT_EQ(lib_error, ERR_SAMPLE_MEMORY);

    EXPECT_EQ(mix_hq_sample_load(hq_engine(), nullptr, SAMPLE_KIND_SOFTWARE), -1);
    HqSample s;
    // Handle 0 is still free, so none of the failed loads above kept an entry.
    EXPECT_EQ(hq_load(s, {1, 2}), 0);
}

TEST_F(HqSamples, SampleSpaceAndLength) {
    EXPECT_EQ(mix_hq_free_sample_space(hq_engine(), SAMPLE_KIND_SOFTWARE), 0u);
    EXPECT_EQ(mix_hq_free_sample_space(hq_engine(), SAMPLE_KIND_HARDWARE), 0u);
    Sample s{};
    s.length = 1000;
    s.flags = SMP_16BIT;
    // The length is in bytes: 1000 frames x 2 + 16 = 2016. The 16 is added after the doubling, so
    // the 8-bit sample below gives 1000 + 16.
    EXPECT_EQ(mix_hq_real_sample_length(hq_engine(), SAMPLE_KIND_SOFTWARE, &s), 2016u);
    s.flags = SMP_SIGNED;
    EXPECT_EQ(mix_hq_real_sample_length(hq_engine(), SAMPLE_KIND_SOFTWARE, &s), 1016u);
    s.length = 0xFFFFFFFFu;
    s.flags = SMP_16BIT;
    // Doubling this length passes 32 bits, and a wrapped sum would come out as 14. The result is
    // held at the largest u32 instead.
    EXPECT_EQ(mix_hq_real_sample_length(hq_engine(), SAMPLE_KIND_SOFTWARE, &s), 0xFFFFFFFFu);
    EXPECT_EQ(mix_hq_real_sample_length(hq_engine(), SAMPLE_KIND_SOFTWARE, nullptr), 0u);
}

TEST_F(HqSamples, InitHandsOverToTheStandardEngine) {
    mix_hq_play_stop(hq_engine());
    mix_hq_shutdown(hq_engine());
    out_mode = MODE_16BIT | MODE_STEREO | MODE_SOFT_MUSIC;
    EXPECT_EQ(mix_hq_init(hq_engine()), 0);
    // Without MODE_HQ_MIXER in out_mode, this init sets up the standard engine and leaves its own
    // tables unallocated. The cleanup therefore has to go to std_engine.
    EXPECT_EQ(hq_engine().accum, nullptr);
    EXPECT_EQ(hq_engine().samples.data, nullptr);
    EXPECT_NE(std_engine().accum, nullptr);
    EXPECT_EQ(out_mode & MODE_INTERPOLATE, 0);
    mix_std_shutdown(std_engine());
}

TEST_F(HqSamples, InterpolationFlagIsKeptOn) {
    out_mode = static_cast<u16>(out_mode & ~MODE_INTERPOLATE);
    ASSERT_EQ(mix_hq_set_voice_count(hq_engine()), 0);
    EXPECT_NE(out_mode & MODE_INTERPOLATE, 0);
    // Cleared a second time because setting the voice count has just restored it; starting
    // playback must restore it on its own as well.
    out_mode = static_cast<u16>(out_mode & ~MODE_INTERPOLATE);
    mix_hq_play_stop(hq_engine());
    ASSERT_EQ(mix_hq_play_start(hq_engine()), 0);
    EXPECT_NE(out_mode & MODE_INTERPOLATE, 0);
    EXPECT_NE(hq_engine().mode & MODE_INTERPOLATE, 0);

    // Switching it off while playing changes nothing: values between the
    // sample frames are still interpolated.
    HqSample s;
    std::vector<s16> ramp(400);
    for (u32 i = 0; i < 400; ++i) ramp[i] = static_cast<s16>(64 * i);
    ASSERT_GE(hq_load(s, ramp), 0);
    play_at_rate(s);
    out_mode = static_cast<u16>(out_mode & ~MODE_INTERPOLATE);
    const std::vector<s16> out = render(200);
    // Output frame 150 averages mixed frames 600 to 603, a quarter sample frame apart: 9600, 9616,
    // 9632 and 9648, halved to 4800, 4808, 4816 and 4824, mean 4812. Without interpolation all
    // four would read frame 150 and give 4800.
    EXPECT_EQ(out[150], 32 * 150 + 12);
}

TEST_F(HqSamples, ReinitKeepsLoadedSamples) {
    HqSample s;
    ASSERT_EQ(hq_load(s, {11, 22, 33}), 0);
    s16* data = hq_engine().samples.data[0].get();
    ASSERT_EQ(mix_hq_init(hq_engine()), 0);
    // The same pointer, not just equal contents, shows that a second init leaves the sample table
    // in place.
    EXPECT_EQ(hq_engine().samples.data[0].get(), data);
    EXPECT_EQ(hq_engine().samples.data[0][2], 33);
}

TEST_F(HqSamples, FrontEndReachesThisEngine) {
    mix_hq_play_stop(hq_engine());
    mix_hq_shutdown(hq_engine());
    out_mode = HQ_STEREO16;
    out_soft_voices = 2;
    ASSERT_EQ(mix_init(), 0);
    ASSERT_EQ(mix_set_voice_count(), 0);
    mix_voice_set_frequency(1, 12345);
    EXPECT_EQ(hq_engine().voices[1].frequency, 12345u);
    out_mode = static_cast<u16>(out_mode & ~MODE_HQ_MIXER);  // not consulted until the next init
    // This test loads no sample under handle 3. Nothing is rendered either, so the call only has
    // to mark voice 0 as waiting to start, in this engine's own voice table.
    mix_voice_play(0, 3, 0, 10, 0, 0, 0);
    EXPECT_EQ(hq_engine().voices[0].start_pending, 1);
    out_mode = HQ_STEREO16;
    mix_shutdown();
    EXPECT_EQ(hq_engine().voices, nullptr);
}

}  // namespace
}  // namespace mixhq_test
