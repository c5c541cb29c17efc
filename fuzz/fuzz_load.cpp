// libFuzzer entry point: loads an arbitrary byte buffer through the loader
// framework (every registered loader gets to probe it), plays what loads for a
// few updates through the silent driver, which runs the mixer and the player
// exactly as a real output would, and frees everything again.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "kestal/core.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/player.h"

namespace {

// Each update mixes 32768 bytes (about 0.19 s at the default output), which
// runs a few dozen player ticks.
constexpr int kUpdates = 8;

bool library_ready() {
    static const bool ready = [] {
        drv_register_all();
        ldr_register_all();
        out_device = drv_find_by_alias("nosound");
        out_mode |= MODE_SOFT_MUSIC;
        return lib_init(nullptr) == 0;
    }();
    return ready;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || !library_ready()) return 0;

    // fmemopen wants a writable buffer even for reading.
    std::vector<std::uint8_t> copy(data, data + size);
    std::FILE* file = fmemopen(copy.data(), copy.size(), "rb");
    if (file == nullptr) return 0;

    Module* module = ldr_load_stream(file, 64, 0);
    std::fclose(file);
    if (module == nullptr) return 0;

    module->loop_allowed = 0;
    play_start(module);
    for (int i = 0; i < kUpdates && play_active() != 0; ++i) lib_update();
    play_stop();
    mod_free(module);
    return 0;
}
