// The song length found by the sequencer alone against a render of the same
// song through the silent driver (which mixes every frame as a real output
// would). Both run one whole song per iteration, backward jumps disabled; the
// module is loaded outside the timing. Arg 0: the bundled demo (4 channels),
// 1 and 2: corpus modules when the corpus is present (a 4-channel MOD of
// 174 s, a 16-channel IT of 260 s).

#include <benchmark/benchmark.h>

#include <string>

#include "kestal/core.h"
#include "kestal/drivers.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/player.h"

using namespace kestal;

namespace {

std::string song_path(int which) {
    if (which == 0) return KESTAL_SOURCE_DIR "/examples/demo.mod";
    if (which == 1) return KESTAL_CORPUS_DIR "/real/mod/m_APATHY.MOD";
    return KESTAL_CORPUS_DIR "/real/it/m_4th_Symmetriad.it";
}

// The library on the silent driver, quiet, with the song loaded.
struct Loaded {
    Module* module = nullptr;
    u8 trace = out_trace;
    explicit Loaded(const std::string& path) {
        static bool registered = false;
        if (!registered) {
            drv_register_all();
            ldr_register_all();
            registered = true;
        }
        out_trace = 0;
        out_device = drv_find_by_alias("nosound");
        if (lib_init(nullptr) != 0) return;
        module = ldr_load_file(path.c_str(), 64, 0);
        if (module != nullptr) {
            module->loop_allowed = 0;
            play_start(module);
        }
    }
    ~Loaded() {
        play_stop();
        mod_free(module);
        lib_exit();
        out_trace = trace;
    }
};

void BM_SongLength(benchmark::State& state) {
    Loaded song(song_path(static_cast<int>(state.range(0))));
    if (song.module == nullptr) {
        state.SkipWithError("module not found or not loaded");
        return;
    }
    double seconds = 0;
    for (auto _ : state) {
        seconds = play_song_length(song.module, 3600);
        benchmark::DoNotOptimize(seconds);
    }
    state.counters["song_seconds"] = seconds;
    state.counters["songs_per_s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SongLength)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_RenderSong(benchmark::State& state) {
    const std::string path = song_path(static_cast<int>(state.range(0)));
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            Loaded song(path);
            if (song.module == nullptr) {
                state.SkipWithError("module not found or not loaded");
                return;
            }
            state.ResumeTiming();
            while (play_active() != 0) lib_update();
            seconds = song.module->song_time / 1024.0;
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    state.counters["song_seconds"] = seconds;
    state.counters["songs_per_s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RenderSong)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
