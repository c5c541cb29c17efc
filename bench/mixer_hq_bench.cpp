// Throughput of the high-quality engine's output loop for 1, 4 and 32 voices,
// mono and stereo (and stereo surround), looping and one-shot samples. Each
// iteration mixes one 4096-frame request through mix_hq_write_bytes, reverb
// off, 16-bit output. The engine always interpolates, so there is no plain
// variant. Counters: output voice-frames per second and mixed (four times
// oversampled) voice-frames per second.

#include <benchmark/benchmark.h>

#include <vector>

#include "bench/mixer_bench.h"
#include "kestal/core.h"
#include "kestal/module.h"
#include "mixer/hq.h"
#include "tests/mixer/mix_support.h"

using namespace kestal;

namespace {

using mix_bench::REQUEST_FRAMES;
using mix_bench::SAMPLE_FRAMES;

// Args: voices, output (0 mono, 1 stereo, 2 stereo with surround voices),
// looping.
void BM_HqMix(benchmark::State& state) {
    const auto voices = static_cast<u8>(state.range(0));
    const int output = static_cast<int>(state.range(1));
    const bool looping = state.range(2) != 0;
    const bool filtered = state.range(3) != 0;

    const mix_test::SavedSettings saved;
    mix_test::set_output(static_cast<u16>(MODE_16BIT | MODE_SOFT_MUSIC | MODE_HQ_MIXER |
                                          (output != 0 ? MODE_STEREO : 0) |
                                          (output == 2 ? MODE_SURROUND : 0)),
                         44100, voices, mix_bench::no_tick);
    if (mix_hq_init(hq_engine()) != 0 || mix_hq_set_voice_count(hq_engine()) != 0 || mix_hq_play_start(hq_engine()) != 0) {
        state.SkipWithError("engine set-up failed");
        return;
    }
    mix_test::LoadedSample loaded;
    const s16 handle = mix_bench::load_sine(mix_test::hq_load, loaded, looping);
    const Sample& sample = loaded.sample;
    if (handle < 0) {
        state.SkipWithError("sample load failed");
        return;
    }
    auto start_all = [&] {
        for (u8 v = 0; v < voices; ++v) {
            mix_hq_voice_set_volume(hq_engine(), v, 200);
            mix_hq_voice_set_panning(hq_engine(), v, output == 2 ? PAN_SURROUND
                                                    : static_cast<u32>((v * 37) & 0xFF));
            // Steps from about 0.6 to 1.6 frames per output frame, none whole.
            mix_hq_voice_set_frequency(hq_engine(), v, 26000 + 1571u * v % 44000);
            mix_hq_voice_play(hq_engine(), v, handle, 0, sample.length, sample.loop_start, sample.loop_end,
                              sample.flags);
            if (filtered) mix_hq_voice_set_filter(hq_engine(), v, 60, 40);
        }
    };
    start_all();
    const u32 frame_bytes = output != 0 ? 4 : 2;
    std::vector<u8> out(REQUEST_FRAMES * frame_bytes);
    for (auto _ : state) {
        // One-shot voices restart now and then so that they keep sounding.
        if (!looping && mix_hq_voice_get_position(hq_engine(), 0) > static_cast<s32>(SAMPLE_FRAMES / 2))
            start_all();
        benchmark::DoNotOptimize(mix_hq_write_bytes(hq_engine(), out.data(), static_cast<u32>(out.size())));
        benchmark::ClobberMemory();
    }
    const double voice_frames = static_cast<double>(state.iterations()) * REQUEST_FRAMES * voices;
    state.counters["voice_frames"] = benchmark::Counter(voice_frames, benchmark::Counter::kIsRate);
    state.counters["mixed_voice_frames"] =
        benchmark::Counter(voice_frames * MIX_HQ_OVERSAMPLE, benchmark::Counter::kIsRate);

    mix_hq_play_stop(hq_engine());
    mix_hq_sample_unload(hq_engine(), handle);
    mix_hq_shutdown(hq_engine());
    saved.restore();
}

BENCHMARK(BM_HqMix)
    ->ArgNames({"voices", "out", "loop", "filter"})
    ->ArgsProduct({{1, 4, 32}, {0, 1, 2}, {0, 1}, {0}})
    ->Unit(benchmark::kMicrosecond);
// The filter's cost: the same voices with and without it.
BENCHMARK(BM_HqMix)
    ->ArgNames({"voices", "out", "loop", "filter"})
    ->ArgsProduct({{32}, {1}, {1}, {1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
