// A host program embedding the library: it loads the module named on its
// command line, plays it once to its end through the silent driver (or into a
// WAV file given as the second argument) and prints its title and length.
//
//   kestal-embed <module> [output.wav]
//
// The program has a play_stop function and an out_mode variable of its own:
// the library's names live in namespace kestal, so the two never meet.

#include <cstdio>

#include "kestal/core.h"
#include "kestal/error.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/player.h"

// The host's own names, the same as two of the library's.
int out_mode = 0;
int play_stop() { return ++out_mode; }

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <module> [output.wav]\n", argv[0]);
        return 2;
    }
    kestal::out_trace = 0;  // no diagnostic lines from the library
    kestal::drv_register_all();
    kestal::ldr_register_all();
    kestal::out_device = kestal::drv_find_by_alias(argc > 2 ? "wav" : "nosound");
    kestal::out_mode |= kestal::MODE_SOFT_MUSIC;
    if (kestal::lib_init(argc > 2 ? argv[2] : nullptr) != 0) {
        std::fprintf(stderr, "%s: no output\n", argv[0]);
        return 1;
    }
    kestal::Module* module = kestal::ldr_load_file(argv[1], 64, 0);
    if (module == nullptr) {
        std::fprintf(stderr, "%s: %s\n", argv[1], kestal::err_text(kestal::lib_error));
        kestal::lib_exit();
        return 1;
    }
    const double length = kestal::play_song_length(module, 3600.0);
    module->loop_allowed = 0;
    kestal::play_start(module);
    // A bound keeps a song that never ends from holding the program.
    for (int updates = 0; kestal::play_active() != 0 && updates < 100000; ++updates)
        kestal::lib_update();
    std::printf("title: %s\nlength: %.2f s\n", module->title != nullptr ? module->title : "",
                length);
    kestal::play_stop();
    kestal::mod_free(module);
    kestal::lib_exit();
    // The host's own play_stop and out_mode are untouched by the library.
    return play_stop() == 1 ? 0 : 1;
}
