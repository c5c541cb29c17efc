// Shared set-up for the standard engine's tests: output settings saved and
// restored around each test, an initialised engine with a few voices, and
// sample data loaded through the real load path over a temporary file.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "kestal/core.h"
#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/module.h"
#include "kestal/samples.h"
#include "mixer/std.h"
#include "tests/mixer/mix_support.h"

using namespace kestal;

namespace mixstd_test {

using mix_test::counting_hook;
using mix_test::hook_calls;
using mix_test::LoadedSample;
using mix_test::SavedSettings;

// Loads frames through mix_std_sample_load (see mix_test::load_frames_with).
inline s16 load_frames(LoadedSample& out, const std::vector<s16>& frames, u16 play_flags = 0,
                       u32 loop_start = 0, u32 loop_end = 0) {
    return mix_test::load_frames_with(mix_test::std_load, out, frames, play_flags, loop_start,
                                      loop_end);
}

// Engine initialised for a mode with a number of voices, reverb lines
// allocated, the counting hook installed, 44100 Hz at 125 BPM.
class StdEngine : public ::testing::Test {
protected:
    void start(u16 mode, u8 voices = 4) {
        mix_test::set_output(mode, 44100, voices);
        ASSERT_EQ(mix_std_init(std_engine()), 0);
        ASSERT_EQ(mix_std_set_voice_count(std_engine()), 0);
        ASSERT_EQ(mix_std_play_start(std_engine()), 0);
    }

    void TearDown() override {
        mix_std_play_stop(std_engine());
        if (std_engine().samples.data != nullptr)
            for (int h = 0; h < MIX_SAMPLE_HANDLES; ++h) mix_std_sample_unload(std_engine(), static_cast<s16>(h));
        mix_std_shutdown(std_engine());
        saved.restore();
        mix_select_engine();
    }

    // Starts a sample on a voice at full volume and the given frequency.
    void play(u8 voice, const LoadedSample& s, u32 frequency, u32 panning = 128, u32 start = 0) {
        mix_std_voice_set_volume(std_engine(), voice, 256);
        mix_std_voice_set_panning(std_engine(), voice, panning);
        mix_std_voice_set_frequency(std_engine(), voice, frequency);
        mix_std_voice_play(std_engine(), voice, s.handle, start, s.sample.length, s.sample.loop_start,
                           s.sample.loop_end, mix_test::voice_flags(s.sample));
        std_engine().voices[voice].ramp = 0;
    }

    // Mixes frames of 16-bit output and returns the samples as numbers.
    std::vector<s16> render16(u32 frames) {
        const u32 channels = (std_engine().mode & MODE_STEREO) ? 2 : 1;
        std::vector<u8> bytes(frames * channels * 2);
        const u32 written = mix_std_write_bytes(std_engine(), bytes.data(), static_cast<u32>(bytes.size()));
        EXPECT_EQ(written, bytes.size());
        return mix_test::values_16(bytes);
    }

    SavedSettings saved;
};

}  // namespace mixstd_test
