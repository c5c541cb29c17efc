// A host program embedding the library: it loads the module named on its
// command line, plays it once to its end through the silent driver (or into a
// WAV file given as the second argument) and prints its title and length.
//
//   kestal-embed <module> [output.wav]

#include <cstdio>

#include "kestal/core.h"
#include "kestal/error.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/player.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <module> [output.wav]\n", argv[0]);
        return 2;
    }
    out_trace = 0;  // no diagnostic lines from the library
    drv_register_all();
    ldr_register_all();
    out_device = drv_find_by_alias(argc > 2 ? "wav" : "nosound");
    out_mode |= MODE_SOFT_MUSIC;
    if (lib_init(argc > 2 ? argv[2] : nullptr) != 0) {
        std::fprintf(stderr, "%s: no output\n", argv[0]);
        return 1;
    }
    Module* module = ldr_load_file(argv[1], 64, 0);
    if (module == nullptr) {
        std::fprintf(stderr, "%s: %s\n", argv[1], err_text(lib_error));
        lib_exit();
        return 1;
    }
    module->loop_allowed = 0;
    play_start(module);
    // The song counts its own time in 1/1024 seconds; a bound keeps a song
    // that never ends from holding the program.
    for (int updates = 0; play_active() != 0 && updates < 100000; ++updates) lib_update();
    const double seconds = module->song_time / 1024.0;
    std::printf("title: %s\nlength: %.2f s\n", module->title != nullptr ? module->title : "",
                seconds);
    play_stop();
    mod_free(module);
    lib_exit();
    return 0;
}
