// Throughput of the standard engine's output loop: voices mixed per second
// for 1, 4 and 32 voices, mono and stereo, plain and interpolated, looping
// and one-shot samples. Each iteration mixes one 4096-frame request through
// mix_std_write_bytes, reverb off, 16-bit output.

#include <benchmark/benchmark.h>

#include <vector>

#include "bench/mixer_bench.h"
#include "kestal/core.h"
#include "kestal/module.h"
#include "mixer/std.h"
#include "tests/mixer/mix_support.h"

using namespace kestal;

namespace {

using mix_bench::REQUEST_FRAMES;
using mix_bench::SAMPLE_FRAMES;

// Args: voices, stereo, interpolate, looping, filtered (every voice through
// its resonant low-pass at cutoff 60, resonance 40).
void BM_StdMix(benchmark::State& state) {
    const auto voices = static_cast<u8>(state.range(0));
    const bool stereo = state.range(1) != 0;
    const bool interpolate = state.range(2) != 0;
    const bool looping = state.range(3) != 0;
    const bool filtered = state.range(4) != 0;

    const mix_test::SavedSettings saved;
    mix_test::set_output(static_cast<u16>(MODE_16BIT | MODE_SOFT_MUSIC |
                                          (stereo ? MODE_STEREO : 0) |
                                          (interpolate ? MODE_INTERPOLATE : 0)),
                         44100, voices, mix_bench::no_tick);
    if (mix_std_init(std_engine()) != 0 || mix_std_set_voice_count(std_engine()) != 0 || mix_std_play_start(std_engine()) != 0) {
        state.SkipWithError("engine set-up failed");
        return;
    }
    mix_test::LoadedSample loaded;
    const s16 handle = mix_bench::load_sine(mix_test::std_load, loaded, looping);
    const Sample& sample = loaded.sample;
    if (handle < 0) {
        state.SkipWithError("sample load failed");
        return;
    }
    auto start_all = [&] {
        for (u8 v = 0; v < voices; ++v) {
            mix_std_voice_set_volume(std_engine(), v, 200);
            mix_std_voice_set_panning(std_engine(), v, static_cast<u32>((v * 37) & 0xFF));
            // Steps from about 0.6 to 1.6 frames, none of them whole.
            mix_std_voice_set_frequency(std_engine(), v, 26000 + 1571u * v % 44000);
            mix_std_voice_play(std_engine(), v, handle, 0, sample.length, sample.loop_start, sample.loop_end,
                               sample.flags);
            if (filtered) mix_std_voice_set_filter(std_engine(), v, 60, 40);
        }
    };
    start_all();
    const u32 frame_bytes = stereo ? 4 : 2;
    std::vector<u8> out(REQUEST_FRAMES * frame_bytes);
    for (auto _ : state) {
        // One-shot voices restart now and then so that they keep sounding.
        if (!looping && mix_std_voice_get_position(std_engine(), 0) > static_cast<s32>(SAMPLE_FRAMES / 2))
            start_all();
        benchmark::DoNotOptimize(mix_std_write_bytes(std_engine(), out.data(), static_cast<u32>(out.size())));
        benchmark::ClobberMemory();
    }
    state.counters["voice_frames"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * REQUEST_FRAMES * voices,
        benchmark::Counter::kIsRate);

    mix_std_play_stop(std_engine());
    mix_std_sample_unload(std_engine(), handle);
    mix_std_shutdown(std_engine());
    saved.restore();
}

BENCHMARK(BM_StdMix)
    ->ArgNames({"voices", "stereo", "interp", "loop", "filter"})
    ->ArgsProduct({{1, 4, 32}, {0, 1}, {0, 1}, {0, 1}, {0}})
    ->Unit(benchmark::kMicrosecond);
// The filter's cost: the same voices with and without it.
BENCHMARK(BM_StdMix)
    ->ArgNames({"voices", "stereo", "interp", "loop", "filter"})
    ->ArgsProduct({{32}, {1}, {0, 1}, {1}, {1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
