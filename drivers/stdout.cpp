// The standard-output driver: the raw mixed sample stream, without header or
// framing, written to descriptor 1 for piping into another program.

#include <unistd.h>

#include "core/context.h"
#include "kestal/drivers.h"
#include "mixer/alloc.h"

namespace kestal {

namespace {

// Only offered when the output is redirected away from a terminal.
int stdout_detect(Context& /*context*/) { return isatty(STDOUT_FILENO) == 0 ? 1 : 0; }

int stdout_init(Context& c) {
    c.drivers.stdout_raw.buffer = mix_alloc<u8>(DRIVER_BUFFER_BYTES);
    if (c.drivers.stdout_raw.buffer == nullptr) return 1;
    return mix_init(c);
}

void stdout_shutdown(Context& c) {
    mix_shutdown(c);
    c.drivers.stdout_raw.buffer.reset();
}

int stdout_reset(Context& c) {
    mix_shutdown(c);
    return mix_init(c);
}

void stdout_update(Context& c) {
    u8* buffer = c.drivers.stdout_raw.buffer.get();
    if (buffer == nullptr) return;
    u32 produced = mix_write_bytes(c, buffer, DRIVER_BUFFER_BYTES);
    if (produced > DRIVER_BUFFER_BYTES) produced = DRIVER_BUFFER_BYTES;
    // One unbuffered write per update; a short or failed write is not retried.
    [[maybe_unused]] ssize_t written = write(STDOUT_FILENO, buffer, produced);
}

constexpr DriverOps kStdoutOps = software_mixing_ops({
    .parse_params = nullptr,
    .detect = stdout_detect,
    .init = stdout_init,
    .shutdown = stdout_shutdown,
    .reset = stdout_reset,
    .update = stdout_update,
    .update_paused = nullptr,
});

}  // namespace

constinit Driver stdout_driver = driver_record(
    {
        .name = "stdout",
        .version = "Standard output driver v1.1",
        .max_hard_voices = 0,
        .max_soft_voices = 255,
        .alias = "stdout",
    },
    &kStdoutOps);

}  // namespace kestal
