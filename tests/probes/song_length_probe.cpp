// A small host for the tests that measure the library from outside: loads
// one module with the silent driver, walks its song length and prints it.
//
//   kestal-song-length-probe <module> [limit seconds]
//
// Exit status 0 with the length on standard output, 2 when the module does
// not load (the library's error code is printed).

#include <cstdio>
#include <cstdlib>

#include "kestal/core.h"
#include "kestal/error.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/player.h"

using namespace kestal;

int main(int argc, char** argv) {
    if (argc < 2) return 1;
    const double limit = argc > 2 ? std::strtod(argv[2], nullptr) : 3600.0;
    drv_register_all();
    ldr_register_all();
    out_device = drv_find_by_alias("nosound");
    if (lib_init(nullptr) != 0) return 1;
    Module* module = ldr_load_file(argv[1], 64, 0);
    if (module == nullptr) {
        std::printf("error %d\n", lib_error);
        lib_exit();
        return 2;
    }
    std::printf("%.3f\n", play_song_length(module, limit));
    mod_free(module);
    lib_exit();
    return 0;
}
