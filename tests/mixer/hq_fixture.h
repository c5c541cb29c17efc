// Shared set-up for the high-quality engine's tests: output settings saved
// and restored around each test, an initialised engine with a few voices,
// sample data loaded through the real load path over a temporary file, and
// rendering into 16-bit values.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "kestal/core.h"
#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/module.h"
#include "kestal/samples.h"
#include "mixer/hq.h"

namespace mixhq_test {

inline int hook_calls = 0;
inline void counting_hook() { ++hook_calls; }

inline constexpr u16 HQ_MONO16 = MODE_16BIT | MODE_SOFT_MUSIC | MODE_HQ_MIXER;
inline constexpr u16 HQ_STEREO16 = HQ_MONO16 | MODE_STEREO;

// A loaded sample; the Sample record outlives the load because the engine's
// reality check rewrites its loop fields.
struct HqSample {
    Sample sample{};
    s16 handle = -1;
};

// Writes frames as signed 16-bit little-endian data to a temporary file and
// loads them through mix_hq_sample_load, as the pipeline does.
inline s16 hq_load(HqSample& out, const std::vector<s16>& frames, u16 play_flags = 0,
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
        handle = mix_hq_sample_load(&request, SAMPLE_KIND_SOFTWARE);
        smp_decode_end(&request);
    }
    rd_free_reader(reader);
    std::fclose(file);
    out.handle = handle;
    return handle;
}

// Starts a loaded sample on a voice with its own (reality-checked) loop.
inline void hq_play(u8 voice, const HqSample& s, u32 start = 0) {
    mix_hq_voice_play(voice, s.handle, start, s.sample.length, s.sample.loop_start,
                      s.sample.loop_end, s.sample.flags);
}

class HqEngine : public ::testing::Test {
protected:
    void SetUp() override { start(HQ_MONO16); }

    void TearDown() override {
        mix_hq_play_stop();
        mix_hq_shutdown();
        out_frequency = saved_frequency_;
        out_mode = saved_mode_;
        out_reverb = saved_reverb_;
        out_bpm = saved_bpm_;
        out_player_hook = saved_hook_;
        out_soft_voices = saved_soft_;
        mix_select_engine();
    }

    // (Re)initialises the engine for a mode, rate and voice count.
    void start(u16 mode, u16 frequency = 44100, u8 voices = 4) {
        mix_hq_play_stop();
        mix_hq_shutdown();
        out_mode = mode;
        out_frequency = frequency;
        out_bpm = 125;
        out_reverb = 0;
        out_soft_voices = voices;
        out_player_hook = counting_hook;
        hook_calls = 0;
        ASSERT_EQ(mix_hq_init(), 0);
        ASSERT_EQ(mix_hq_set_voice_count(), 0);
        ASSERT_EQ(mix_hq_play_start(), 0);
    }

    u32 frame_bytes() const {
        return ((mix_hq_mode & MODE_16BIT) ? 2u : 1u) * ((mix_hq_mode & MODE_STEREO) ? 2u : 1u);
    }

    // Mixes frames output frames of 16-bit output and returns the values
    // (interleaved left, right in stereo).
    std::vector<s16> render(u32 frames) {
        const u32 bytes = frames * frame_bytes();
        std::vector<u8> buffer(bytes);
        EXPECT_EQ(mix_hq_write_bytes(buffer.data(), bytes), bytes);
        std::vector<s16> values(bytes / 2);
        for (std::size_t k = 0; k < values.size(); ++k) {
            values[k] = static_cast<s16>(static_cast<u16>(buffer[2 * k] | (buffer[2 * k + 1] << 8)));
        }
        return values;
    }

    // Plays a sample on voice 0 at one sample frame per output frame.
    void play_at_rate(const HqSample& s, u16 volume = 256, u32 panning = 128) {
        mix_hq_voice_set_frequency(0, out_frequency);
        mix_hq_voice_set_volume(0, volume);
        mix_hq_voice_set_panning(0, panning);
        hq_play(0, s);
    }

private:
    u16 saved_frequency_ = out_frequency;
    u16 saved_mode_ = out_mode;
    u8 saved_reverb_ = out_reverb;
    u16 saved_bpm_ = out_bpm;
    PlayerHook saved_hook_ = out_player_hook;
    u8 saved_soft_ = out_soft_voices;
};

}  // namespace mixhq_test
