// Throughput of the high-quality engine's output loop for 1, 4 and 32 voices,
// mono and stereo (and stereo surround), looping and one-shot samples. Each
// iteration mixes one 4096-frame request through mix_hq_write_bytes, reverb
// off, 16-bit output. The engine always interpolates, so there is no plain
// variant. Counters: output voice-frames per second and mixed (four times
// oversampled) voice-frames per second.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "kestal/core.h"
#include "kestal/io.h"
#include "kestal/module.h"
#include "kestal/samples.h"
#include "mixer/hq.h"

namespace {

constexpr u32 SAMPLE_FRAMES = 1u << 20;
constexpr u32 REQUEST_FRAMES = 4096;

void no_tick() {}

s16 load_sine(Sample& sample, bool looping) {
    std::FILE* file = std::tmpfile();
    if (file == nullptr) return -1;
    for (u32 i = 0; i < SAMPLE_FRAMES; ++i) {
        const auto v = static_cast<s16>(20000.0 * std::sin(i * 0.0123));
        const auto bits = static_cast<u16>(v);
        std::fputc(bits & 0xFF, file);
        std::fputc(bits >> 8, file);
    }
    std::rewind(file);
    Reader* reader = rd_new_file_reader(file);
    sample = Sample{};
    sample.flags = static_cast<u16>(SMP_16BIT | SMP_SIGNED | (looping ? SMP_LOOP : 0));
    sample.length = SAMPLE_FRAMES;
    sample.loop_start = looping ? 1000 : 0;
    sample.loop_end = looping ? 5000 : 0;  // a short loop turns often
    SampleLoadRequest request{};
    request.full_length = SAMPLE_FRAMES;
    request.src_format = request.dst_format = SMP_16BIT | SMP_SIGNED;
    request.target = &sample;
    request.source = reader;
    s16 handle = -1;
    if (smp_decode_begin(&request)) {
        handle = mix_hq_sample_load(&request, SAMPLE_KIND_SOFTWARE);
        smp_decode_end(&request);
    }
    rd_free_reader(reader);
    std::fclose(file);
    return handle;
}

// Args: voices, output (0 mono, 1 stereo, 2 stereo with surround voices),
// looping.
void BM_HqMix(benchmark::State& state) {
    const auto voices = static_cast<u8>(state.range(0));
    const int output = static_cast<int>(state.range(1));
    const bool looping = state.range(2) != 0;

    const u16 saved_mode = out_mode;
    const PlayerHook saved_hook = out_player_hook;
    out_mode = static_cast<u16>(MODE_16BIT | MODE_SOFT_MUSIC | MODE_HQ_MIXER |
                                (output != 0 ? MODE_STEREO : 0) |
                                (output == 2 ? MODE_SURROUND : 0));
    out_frequency = 44100;
    out_bpm = 125;
    out_reverb = 0;
    out_soft_voices = voices;
    out_player_hook = no_tick;
    if (mix_hq_init() != 0 || mix_hq_set_voice_count() != 0 || mix_hq_play_start() != 0) {
        state.SkipWithError("engine set-up failed");
        return;
    }
    Sample sample{};
    const s16 handle = load_sine(sample, looping);
    if (handle < 0) {
        state.SkipWithError("sample load failed");
        return;
    }
    auto start_all = [&] {
        for (u8 v = 0; v < voices; ++v) {
            mix_hq_voice_set_volume(v, 200);
            mix_hq_voice_set_panning(v, output == 2 ? PAN_SURROUND
                                                    : static_cast<u32>((v * 37) & 0xFF));
            // Steps from about 0.6 to 1.6 frames per output frame, none whole.
            mix_hq_voice_set_frequency(v, 26000 + 1571u * v % 44000);
            mix_hq_voice_play(v, handle, 0, sample.length, sample.loop_start, sample.loop_end,
                              sample.flags);
        }
    };
    start_all();
    const u32 frame_bytes = output != 0 ? 4 : 2;
    std::vector<u8> out(REQUEST_FRAMES * frame_bytes);
    for (auto _ : state) {
        // One-shot voices restart now and then so that they keep sounding.
        if (!looping && mix_hq_voice_get_position(0) > static_cast<s32>(SAMPLE_FRAMES / 2))
            start_all();
        benchmark::DoNotOptimize(mix_hq_write_bytes(out.data(), static_cast<u32>(out.size())));
        benchmark::ClobberMemory();
    }
    const double voice_frames = static_cast<double>(state.iterations()) * REQUEST_FRAMES * voices;
    state.counters["voice_frames"] = benchmark::Counter(voice_frames, benchmark::Counter::kIsRate);
    state.counters["mixed_voice_frames"] =
        benchmark::Counter(voice_frames * MIX_HQ_OVERSAMPLE, benchmark::Counter::kIsRate);

    mix_hq_play_stop();
    mix_hq_sample_unload(handle);
    mix_hq_shutdown();
    out_mode = saved_mode;
    out_player_hook = saved_hook;
}

BENCHMARK(BM_HqMix)
    ->ArgNames({"voices", "out", "loop"})
    ->ArgsProduct({{1, 4, 32}, {0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
