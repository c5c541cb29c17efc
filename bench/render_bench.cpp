// Whole-module renders through the WAV writer, as kestal-render does them:
// load, play to the end, write the file. The bundled demo module (four
// channels, where the writer's share is largest) and a corpus module with
// filtered voices and one whose instruments are all FM instruments, each
// into a file and into /dev/null, which leaves out the
// file system's cost. Counter: output frames per second.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "kestal/core.h"
#include "kestal/drivers.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/player.h"

using namespace kestal;

namespace {

const char* const kModules[] = {
    KESTAL_SOURCE_DIR "/examples/demo.mod",
    KESTAL_CORPUS_DIR "/real/it/m_another_life.it",
    // Nine FM channels: the synthesiser's share (silent without it).
    KESTAL_CORPUS_DIR "/real/s3m/adlib.s3m-corrupted",
};

// The player's trace lines go to standard output; a render discards them, as
// they would be by a caller of kestal-render, and the figures stay readable.
struct QuietStdout {
    int saved = -1;
    QuietStdout() {
        std::fflush(stdout);
        saved = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            close(null);
        }
    }
    ~QuietStdout() {
        std::fflush(stdout);
        if (saved >= 0) {
            dup2(saved, 1);
            close(saved);
        }
    }
};

// Renders a module to the end; returns the output frames, or -1.
long render(const char* module_path, const char* out_path) {
    const QuietStdout quiet;
    out_device = drv_find_by_alias("wav");
    out_mode |= MODE_SOFT_MUSIC;
    if (lib_init(out_path) != 0) return -1;
    Module* module = ldr_load_file(module_path, 64, 0);
    if (module == nullptr) {
        lib_exit();
        return -1;
    }
    module->loop_allowed = 0;
    play_start(module);
    long updates = 0;
    while (play_active() != 0 && updates < 5000) {
        lib_update();
        ++updates;
    }
    play_stop();
    mod_free(module);
    lib_exit();
    return updates * 32768 / 4;
}

// Args: module (index into kModules), output (0 a file, 1 /dev/null).
void BM_RenderModule(benchmark::State& state) {
    drv_register_all();
    ldr_register_all();
    const char* module_path = kModules[state.range(0)];
    const std::string file = std::string("/tmp/kestal_bench_render_") +
                             std::to_string(state.range(0)) + ".wav";
    const char* out_path = state.range(1) != 0 ? "/dev/null" : file.c_str();
    const u16 saved_mode = out_mode;
    double frames = 0;
    for (auto _ : state) {
        // Each render writes a new file, as a first render does.
        std::remove(file.c_str());
        const long n = render(module_path, out_path);
        if (n < 0) {
            state.SkipWithError("module not rendered (corpus absent?)");
            break;
        }
        frames += static_cast<double>(n);
    }
    std::remove(file.c_str());
    out_mode = saved_mode;
    state.counters["frames"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_RenderModule)
    ->ArgNames({"module", "null"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
