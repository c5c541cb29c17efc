// Rendering through a song object against the driver path for the same
// settings (44100 Hz, 16-bit stereo, standard engine with interpolation, the
// demo module played once to its end): the driver path is the render tool's
// loop (lib_update with the WAV writer into /dev/null), the song object
// renders into the caller's buffer, int16 or float, in blocks of 4096 frames
// or of 128 (what an audio worklet asks for). Counter: output frames per
// second.

#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "kestal/core.h"
#include "kestal/drivers.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/player.h"
#include "kestal/song.hpp"

using namespace kestal;

namespace {

constexpr const char* kDemo = KESTAL_SOURCE_DIR "/examples/demo.mod";

std::vector<std::byte> demo_bytes() {
    std::ifstream in(kDemo, std::ios::binary);
    std::vector<char> raw((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::byte> out(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) out[i] = std::byte(raw[i]);
    return out;
}

void BM_DriverPath(benchmark::State& state) {
    drv_register_all();
    ldr_register_all();
    const u16 saved_mode = out_mode;
    const u16 saved_frequency = out_frequency;
    const int saved_trace = out_trace;
    out_trace = 0;
    double frames = 0;
    // The frames one render writes, counted once outside the timing.
    double demo_frames = 0;
    {
        const std::vector<std::byte> file = demo_bytes();
        Song song{std::span<const std::byte>(file), {.rate = 44100}};
        std::vector<std::int16_t> pcm(2 * 4096);
        for (std::size_t n = 4096; n == 4096;) demo_frames += static_cast<double>(n = song.render(pcm.data(), 4096));
    }
    for (auto _ : state) {
        out_device = drv_find_by_alias("wav");
        // The mode a song with the default settings mixes in.
        out_mode = MODE_16BIT | MODE_STEREO | MODE_SOFT_MUSIC | MODE_SURROUND | MODE_INTERPOLATE;
        out_frequency = 44100;
        if (lib_init("/dev/null") != 0) {
            state.SkipWithError("no output");
            break;
        }
        Module* module = ldr_load_file(kDemo, 64, 0);
        if (module == nullptr) {
            lib_exit();
            state.SkipWithError("demo module not loaded");
            break;
        }
        module->loop_allowed = 0;
        play_start(module);
        while (play_active() != 0) lib_update();
        play_stop();
        mod_free(module);
        lib_exit();
        frames += demo_frames;
    }
    out_mode = saved_mode;
    out_frequency = saved_frequency;
    out_trace = saved_trace;
    state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DriverPath)->Unit(benchmark::kMillisecond);

// Args: the sample format (0 int16, 1 float) and the frames per request.
void BM_SongObject(benchmark::State& state) {
    const std::vector<std::byte> file = demo_bytes();
    const bool as_float = state.range(0) != 0;
    const auto block = static_cast<std::size_t>(state.range(1));
    std::vector<std::int16_t> pcm(2 * block);
    std::vector<float> floats(2 * block);
    double frames = 0;
    for (auto _ : state) {
        Song song{std::span<const std::byte>(file), {.rate = 44100}};
        std::size_t n = 0;
        do {
            n = as_float ? song.render(floats.data(), block) : song.render(pcm.data(), block);
            frames += static_cast<double>(n);
        } while (n == block);
        benchmark::DoNotOptimize(pcm.data());
        benchmark::DoNotOptimize(floats.data());
    }
    state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SongObject)
    ->Args({0, 4096})
    ->Args({1, 4096})
    ->Args({0, 128})
    ->Args({1, 128})
    ->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// From the bytes to the first 1024 frames of the demo module: the load, the
// song's context and the first mixed block.
void BM_SongFirstFrames(benchmark::State& state) {
    const std::vector<std::byte> file = demo_bytes();
    std::vector<float> out(2 * 1024);
    for (auto _ : state) {
        Song song{std::span<const std::byte>(file), {.rate = 48000}};
        benchmark::DoNotOptimize(song.render(out.data(), 1024));
    }
}
BENCHMARK(BM_SongFirstFrames)->Unit(benchmark::kMicrosecond);

}  // namespace
