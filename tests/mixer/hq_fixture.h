// Shared set-up for the high-quality engine's tests: output settings saved
// and restored around each test, an initialised engine with a few voices,
// sample data loaded through the real load path over a temporary file, and
// rendering into 16-bit values.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "kestal/core.h"
#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/module.h"
#include "kestal/samples.h"
#include "mixer/hq.h"
#include "tests/mixer/mix_support.h"

using namespace kestal;

namespace mixhq_test {

using mix_test::counting_hook;
using mix_test::hook_calls;

inline constexpr u16 HQ_MONO16 = MODE_16BIT | MODE_SOFT_MUSIC | MODE_HQ_MIXER;
inline constexpr u16 HQ_STEREO16 = HQ_MONO16 | MODE_STEREO;

using HqSample = mix_test::LoadedSample;

// Loads frames through mix_hq_sample_load (see mix_test::load_frames_with).
inline s16 hq_load(HqSample& out, const std::vector<s16>& frames, u16 play_flags = 0,
                   u32 loop_start = 0, u32 loop_end = 0) {
    return mix_test::load_frames_with(mix_test::hq_load, out, frames, play_flags, loop_start,
                                      loop_end);
}

// Starts a loaded sample on a voice with its own (reality-checked) loop.
inline void hq_play(u8 voice, const HqSample& s, u32 start = 0) {
    mix_hq_voice_play(hq_engine(), voice, s.handle, start, s.sample.length, s.sample.loop_start,
                      s.sample.loop_end, mix_test::voice_flags(s.sample));
}

class HqEngine : public ::testing::Test {
protected:
    void SetUp() override { start(HQ_MONO16); }

    void TearDown() override {
        mix_hq_play_stop(hq_engine());
        mix_hq_shutdown(hq_engine());
        saved_.restore();
        mix_select_engine();
    }

    // (Re)initialises the engine for a mode, rate and voice count.
    void start(u16 mode, u16 frequency = 44100, u8 voices = 4) {
        mix_hq_play_stop(hq_engine());
        mix_hq_shutdown(hq_engine());
        mix_test::set_output(mode, frequency, voices);
        ASSERT_EQ(mix_hq_init(hq_engine()), 0);
        ASSERT_EQ(mix_hq_set_voice_count(hq_engine()), 0);
        ASSERT_EQ(mix_hq_play_start(hq_engine()), 0);
    }

    u32 frame_bytes() const {
        return ((hq_engine().mode & MODE_16BIT) ? 2u : 1u) * ((hq_engine().mode & MODE_STEREO) ? 2u : 1u);
    }

    // Mixes frames output frames of 16-bit output and returns the values
    // (interleaved left, right in stereo).
    std::vector<s16> render(u32 frames) {
        const u32 bytes = frames * frame_bytes();
        std::vector<u8> buffer(bytes);
        EXPECT_EQ(mix_hq_write_bytes(hq_engine(), buffer.data(), bytes), bytes);
        return mix_test::values_16(buffer);
    }

    // Plays a sample on voice 0 at one sample frame per output frame.
    void play_at_rate(const HqSample& s, u16 volume = 256, u32 panning = 128) {
        mix_hq_voice_set_frequency(hq_engine(), 0, out_frequency);
        mix_hq_voice_set_volume(hq_engine(), 0, volume);
        mix_hq_voice_set_panning(hq_engine(), 0, panning);
        hq_play(0, s);
    }

private:
    mix_test::SavedSettings saved_;
};

}  // namespace mixhq_test
