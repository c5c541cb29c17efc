// The standard-output driver: the raw mixed sample stream, without header or
// framing, written to descriptor 1 for piping into another program.

#include <unistd.h>

#include <cstdlib>

#include "kestal/drivers.h"
#include "kestal/io.h"

namespace kestal {

namespace {

u8* g_buffer = nullptr;

// Only offered when the output is redirected away from a terminal.
int stdout_detect() { return isatty(STDOUT_FILENO) == 0 ? 1 : 0; }

int stdout_init() {
    g_buffer = static_cast<u8*>(mem_zalloc(DRIVER_BUFFER_BYTES));
    if (g_buffer == nullptr) return 1;
    return mix_init();
}

void stdout_shutdown() {
    mix_shutdown();
    std::free(g_buffer);
    g_buffer = nullptr;
}

int stdout_reset() {
    mix_shutdown();
    return mix_init();
}

void stdout_update() {
    if (g_buffer == nullptr) return;
    u32 produced = mix_write_bytes(g_buffer, DRIVER_BUFFER_BYTES);
    if (produced > DRIVER_BUFFER_BYTES) produced = DRIVER_BUFFER_BYTES;
    // One unbuffered write per update; a short or failed write is not retried.
    [[maybe_unused]] ssize_t written = write(STDOUT_FILENO, g_buffer, produced);
}

}  // namespace

constinit Driver stdout_driver = software_mixing_driver({
    .name = "stdout",
    .version = "Standard output driver v1.1",
    .max_hard_voices = 0,
    .max_soft_voices = 255,
    .alias = "stdout",
    .parse_params = nullptr,
    .detect = stdout_detect,
    .init = stdout_init,
    .shutdown = stdout_shutdown,
    .reset = stdout_reset,
    .update = stdout_update,
});

}  // namespace kestal
