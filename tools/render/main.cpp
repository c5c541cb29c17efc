// kestal-render: plays one module from start to end into the WAV file writer.
//
//   kestal-render <module> [driver parameters]
//
// The second argument is handed to the driver unchanged; for the WAV writer it
// is the output file name ("music.wav" when absent). The exit status is 0 on
// every path.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "kestal/core.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/player.h"

using namespace kestal;

namespace {

constexpr int kMaxUpdates = 5000;
constexpr long kHeaderBytes = 44;
constexpr long kUpdateBytes = 32768;
constexpr long kExpectedSize = 14492396;
// The WAV writer's output file when no name is given.
constexpr const char* kDefaultOutput = "music.wav";

// Descriptors 0 to 2 are taken by /dev/null where the caller left them
// closed, so no file the tool or the library opens lands on one of them (the
// trace lines would otherwise be written into the WAV data).
void hold_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is the one found closed.
        if (open("/dev/null", O_RDWR) < 0) return;
    }
}

// Whether the output would replace the module: both name one existing file
// (same device and inode), whatever the spelling of the paths.
bool same_file(const char* module_path, const char* output_path) {
    struct stat module_info {};
    struct stat output_info {};
    if (stat(module_path, &module_info) != 0 || stat(output_path, &output_info) != 0) return false;
    return module_info.st_dev == output_info.st_dev && module_info.st_ino == output_info.st_ino;
}

}  // namespace

int main(int argc, char** argv) {
    hold_standard_descriptors();
    // A reader that goes away, or a file that may grow no further, makes the
    // writes fail on the ordinary path instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    drv_register_all();
    ldr_register_all();
    out_device = drv_find_by_alias("wav");
    out_mode |= MODE_SOFT_MUSIC;
    // The tool's output shows the library's trace lines among its own.
    out_trace = 1;

    if (argc <= 1) return 0;

    const char* params = argc > 2 ? argv[2] : nullptr;
    const char* output = params != nullptr && params[0] != '\0' ? params : kDefaultOutput;
    // Opening the output truncates it: a module that is its own output would
    // be lost before it is read.
    if (same_file(argv[1], output) || lib_init(params) != 0) {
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
