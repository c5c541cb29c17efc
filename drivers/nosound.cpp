// The silent driver: runs the mixer exactly as a real output would, so the
// player advances at the same pace, and discards what it produces. It is also
// the stand-in current driver whenever the library is not initialised.

#include <cstdlib>

#include "kestal/drivers.h"
#include "kestal/io.h"

namespace kestal {

namespace {

u8* g_buffer = nullptr;

int nosound_detect() { return 1; }

int nosound_init() {
    // Without a buffer the driver still runs; its updates then do nothing.
    g_buffer = static_cast<u8*>(mem_zalloc(DRIVER_BUFFER_BYTES));
    return mix_init();
}

void nosound_shutdown() {
    mix_shutdown();
    std::free(g_buffer);
    g_buffer = nullptr;
}

void nosound_update() {
    if (g_buffer != nullptr) mix_write_bytes(g_buffer, DRIVER_BUFFER_BYTES);
}

}  // namespace

constinit Driver nosound_driver = software_mixing_driver({
    .name = "No Sound",
    .version = "Nosound Driver v3.0",
    .max_hard_voices = 255,
    .max_soft_voices = 255,
    .alias = "nosound",
    .parse_params = nullptr,
    .detect = nosound_detect,
    .init = nosound_init,
    .shutdown = nosound_shutdown,
    .reset = nullptr,
    .update = nosound_update,
});

}  // namespace kestal
