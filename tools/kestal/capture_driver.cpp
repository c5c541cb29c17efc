/*
 * Passes the mixer's output to a function chosen by the caller. Each update mixes one block into a
 * shared buffer and hands it to the sink that capture_set_sink stored. A sink that answers false
 * raises a flag, and later updates still mix but call no sink until one is set again.
 */
#include "tools/kestal/capture_driver.h"

#include <cstdlib>

#include "kestal/drivers.h"
#include "kestal/io.h"

using namespace kestal;

namespace {

u8* g_buffer = nullptr;
kestal_tool::CaptureSink g_sink = nullptr;
void* g_context = nullptr;
bool g_failed = false;

int capture_detect() { return 1; }

int capture_init() {
    g_buffer = static_cast<u8*>(mem_zalloc(DRIVER_BUFFER_BYTES));
    if (g_buffer == nullptr) return 1;
    return mix_init();
}

void capture_shutdown() {
    mix_shutdown();
    std::free(g_buffer);
    g_buffer = nullptr;
}

void capture_update() {
    // The buffer is null before init and after shutdown, so an update then does nothing.
    if (g_buffer == nullptr) return;
    const u32 produced = mix_write_bytes(g_buffer, DRIVER_BUFFER_BYTES);
    if (g_sink != nullptr && !g_failed && !g_sink(g_buffer, produced, g_context)) g_failed = true;
}

}  // namespace

namespace kestal_tool {

void capture_set_sink(CaptureSink sink, void* context) {
    g_sink = sink;
    g_context = context;
    g_failed = false;
}

bool capture_failed() { return g_failed; }

}  // namespace kestal_tool

constinit Driver capture_driver = software_mixing_driver({
    .name = "Capture",
    .version = "Capture to the kestal tool's encoder v1.0",
    .max_hard_voices = 0,
    .max_soft_voices = 255,
    .alias = "capture",
    .parse_params = nullptr,
    .detect = capture_detect,
    .init = capture_init,
    .shutdown = capture_shutdown,
    .reset = nullptr,
    .update = capture_update,
});
