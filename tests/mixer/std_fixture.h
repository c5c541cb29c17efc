// Shared set-up for the standard engine's tests: output settings saved and
// restored around each test, an initialised engine with a few voices, and
// sample data loaded through the real load path over a temporary file.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "kestal/core.h"
#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/module.h"
#include "kestal/samples.h"
#include "mixer/std.h"

namespace mixstd_test {

inline int hook_calls = 0;
inline void counting_hook() { ++hook_calls; }

struct SavedSettings {
    u16 frequency = out_frequency;
    u16 mode = out_mode;
    u8 reverb = out_reverb;
    u16 bpm = out_bpm;
    PlayerHook hook = out_player_hook;
    u8 soft = out_soft_voices;

    void restore() const {
        out_frequency = frequency;
        out_mode = mode;
        out_reverb = reverb;
        out_bpm = bpm;
        out_player_hook = hook;
        out_soft_voices = soft;
    }
};

// A loaded sample: the Sample record must outlive the load, since the
// engine's reality check rewrites its loop fields.
struct LoadedSample {
    Sample sample{};
    s16 handle = -1;
};

// Writes frames as signed 16-bit little-endian data to a temporary file and
// loads them through mix_std_sample_load, as the pipeline does.
inline s16 load_frames(LoadedSample& out, const std::vector<s16>& frames, u16 play_flags = 0,
                       u32 loop_start = 0, u32 loop_end = 0) {
    std::FILE* file = std::tmpfile();
    if (file == nullptr) return -1;
    for (s16 v : frames) {
        const u16 bits = static_cast<u16>(v);
        std::fputc(bits & 0xFF, file);
        std::fputc(bits >> 8, file);
    }
    std::rewind(file);
    Reader* reader = rd_new_file_reader(file);
    out.sample = Sample{};
    out.sample.flags = static_cast<u16>(SMP_16BIT | SMP_SIGNED | play_flags);
    out.sample.length = static_cast<u32>(frames.size());
    out.sample.loop_start = loop_start;
    out.sample.loop_end = loop_end;
    SampleLoadRequest request{};
    request.full_length = out.sample.length;
    request.full_loop_start = loop_start;
    request.full_loop_end = loop_end;
    request.src_format = SMP_16BIT | SMP_SIGNED;
    request.dst_format = request.src_format;
    request.target = &out.sample;
    request.source = reader;
    s16 handle = -1;
    if (smp_decode_begin(&request)) {
        handle = mix_std_sample_load(&request, SAMPLE_KIND_SOFTWARE);
        smp_decode_end(&request);
    }
    rd_free_reader(reader);
    std::fclose(file);
    out.handle = handle;
    return handle;
}

// Engine initialised for a mode with a number of voices, reverb lines
// allocated, the counting hook installed, 44100 Hz at 125 BPM.
class StdEngine : public ::testing::Test {
protected:
    void start(u16 mode, u8 voices = 4) {
        out_mode = mode;
        out_frequency = 44100;
        out_bpm = 125;
        out_reverb = 0;
        out_soft_voices = voices;
        out_player_hook = counting_hook;
        hook_calls = 0;
        ASSERT_EQ(mix_std_init(), 0);
        ASSERT_EQ(mix_std_set_voice_count(), 0);
        ASSERT_EQ(mix_std_play_start(), 0);
    }

    void TearDown() override {
        mix_std_play_stop();
        if (mix_std_sample_data != nullptr)
            for (int h = 0; h < MIX_SAMPLE_HANDLES; ++h) mix_std_sample_unload(static_cast<s16>(h));
        mix_std_shutdown();
        saved.restore();
        mix_select_engine();
    }

    // Starts a sample on a voice at full volume and the given frequency.
    void play(u8 voice, const LoadedSample& s, u32 frequency, u32 panning = 128, u32 start = 0) {
        mix_std_voice_set_volume(voice, 256);
        mix_std_voice_set_panning(voice, panning);
        mix_std_voice_set_frequency(voice, frequency);
        mix_std_voice_play(voice, s.handle, start, s.sample.length, s.sample.loop_start,
                           s.sample.loop_end, s.sample.flags);
        mix_std_voices[voice].ramp = 0;
    }

    // Mixes frames of 16-bit output and returns the samples as numbers.
    std::vector<s16> render16(u32 frames) {
        const u32 channels = (mix_std_mode & MODE_STEREO) ? 2 : 1;
        std::vector<u8> bytes(frames * channels * 2);
        const u32 written = mix_std_write_bytes(bytes.data(), static_cast<u32>(bytes.size()));
        EXPECT_EQ(written, bytes.size());
        std::vector<s16> values(frames * channels);
        for (std::size_t i = 0; i < values.size(); ++i)
            values[i] = static_cast<s16>(static_cast<u16>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
        return values;
    }

    SavedSettings saved;
};

}  // namespace mixstd_test
