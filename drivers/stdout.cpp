// The standard-output driver: the raw mixed sample stream, without header or
// framing, written to descriptor 1 for piping into another program.

#include <unistd.h>

#include <cstdlib>

#include "kestal/drivers.h"
#include "kestal/io.h"
#include "kestal/mixer.h"

namespace {

inline constexpr u32 kBufferBytes = 32768;

u8* g_buffer = nullptr;

// Only offered when the output is redirected away from a terminal.
int stdout_detect() { return isatty(STDOUT_FILENO) == 0 ? 1 : 0; }

int stdout_init() {
    g_buffer = static_cast<u8*>(mem_zalloc(kBufferBytes));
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
    u32 produced = mix_write_bytes(g_buffer, kBufferBytes);
    if (produced > kBufferBytes) produced = kBufferBytes;
    // One unbuffered write per update; a short or failed write is not retried.
    [[maybe_unused]] ssize_t written = write(STDOUT_FILENO, g_buffer, produced);
}

}  // namespace

Driver stdout_driver = {
    .next = nullptr,
    .name = "stdout",
    .version = "Standard output driver v1.1",
    .max_hard_voices = 0,
    .max_soft_voices = 255,
    .alias = "stdout",
    .parse_params = nullptr,
    .detect = stdout_detect,
    .load_sample = mix_sample_load,
    .unload_sample = mix_sample_unload,
    .free_space = mix_free_sample_space,
    .sample_bytes = mix_real_sample_length,
    .init = stdout_init,
    .shutdown = stdout_shutdown,
    .reset = stdout_reset,
    .set_voices = mix_set_voice_count,
    .start = mix_play_start,
    .stop = mix_play_stop,
    .update = stdout_update,
    .update_paused = nullptr,
    .voice_set_volume = mix_voice_set_volume,
    .voice_get_volume = mix_voice_get_volume,
    .voice_set_frequency = mix_voice_set_frequency,
    .voice_get_frequency = mix_voice_get_frequency,
    .voice_set_panning = mix_voice_set_panning,
    .voice_get_panning = mix_voice_get_panning,
    .voice_play = mix_voice_play,
    .voice_stop = mix_voice_stop,
    .voice_stopped = mix_voice_stopped,
    .voice_get_position = mix_voice_get_position,
    .voice_real_volume = mix_voice_real_volume,
};
