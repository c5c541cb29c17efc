// The silent driver: runs the mixer exactly as a real output would, so the
// player advances at the same pace, and discards what it produces. It is also
// the stand-in current driver whenever the library is not initialised.

#include "core/context.h"
#include "kestal/drivers.h"
#include "mixer/alloc.h"

namespace kestal {

namespace {

int nosound_detect(Context& /*context*/) { return 1; }

int nosound_init(Context& c) {
    // Without a buffer the driver still runs; its updates then do nothing.
    c.drivers.nosound.buffer = mix_alloc<u8>(DRIVER_BUFFER_BYTES);
    return mix_init(c);
}

void nosound_shutdown(Context& c) {
    mix_shutdown(c);
    c.drivers.nosound.buffer.reset();
}

void nosound_update(Context& c) {
    u8* buffer = c.drivers.nosound.buffer.get();
    if (buffer != nullptr) mix_write_bytes(c, buffer, DRIVER_BUFFER_BYTES);
}

constexpr DriverOps kNosoundOps = software_mixing_ops({
    .parse_params = nullptr,
    .detect = nosound_detect,
    .init = nosound_init,
    .shutdown = nosound_shutdown,
    .reset = nullptr,
    .update = nosound_update,
    .update_paused = nullptr,
});

}  // namespace

constinit Driver nosound_driver = driver_record(
    {
        .name = "No Sound",
        .version = "Nosound Driver v3.0",
        .max_hard_voices = 255,
        .max_soft_voices = 255,
        .alias = "nosound",
    },
    &kNosoundOps);

void*& drv_context_data(Context& context) { return context.drivers.host_data; }

}  // namespace kestal
