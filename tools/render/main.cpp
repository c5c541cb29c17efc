// kestal-render: plays one module from start to end into the WAV file writer.
//
//   kestal-render <module> [driver parameters]
//
// The second argument is handed to the driver unchanged; for the WAV writer it
// is the output file name ("music.wav" when absent). The exit status is 0 on
// every path.

#include <cstdio>

#include "kestal/core.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/player.h"

namespace {

constexpr int kMaxUpdates = 5000;
constexpr long kHeaderBytes = 44;
constexpr long kUpdateBytes = 32768;
constexpr long kExpectedSize = 14492396;

}  // namespace

int main(int argc, char** argv) {
    drv_register_all();
    ldr_register_all();
    out_device = drv_find_by_alias("wav");
    out_mode |= MODE_SOFT_MUSIC;

    if (argc <= 1) return 0;

    if (lib_init(argc > 2 ? argv[2] : nullptr) != 0) {
        std::printf("Fail!");
        std::fflush(stdout);
        return 0;
    }

    Module* module = ldr_load_file(argv[1], 64, 0);
    if (module == nullptr) {
        lib_exit();
        return 0;
    }
    module->loop_allowed = 0;
    play_start(module);

    int updates = 0;
    long bytes = kHeaderBytes;
    while (play_active() != 0 && updates < kMaxUpdates) {
        if (bytes + kUpdateBytes > kExpectedSize) std::printf("blahsd");
        lib_update();
        ++updates;
        bytes += kUpdateBytes;
    }

    play_stop();
    mod_free(module);
    lib_exit();
    std::fflush(stdout);
    return 0;
}
