// The silent driver: runs the mixer exactly as a real output would, so the
// player advances at the same pace, and discards what it produces. It is also
// the stand-in current driver whenever the library is not initialised.

#include <cstdlib>

#include "kestal/drivers.h"
#include "kestal/io.h"
#include "kestal/mixer.h"

namespace {

inline constexpr u32 kBufferBytes = 32768;

u8* g_buffer = nullptr;

int nosound_detect() { return 1; }

int nosound_init() {
    // Without a buffer the driver still runs; its updates then do nothing.
    g_buffer = static_cast<u8*>(mem_zalloc(kBufferBytes));
    return mix_init();
}

void nosound_shutdown() {
    mix_shutdown();
    std::free(g_buffer);
    g_buffer = nullptr;
}

void nosound_update() {
    if (g_buffer != nullptr) mix_write_bytes(g_buffer, kBufferBytes);
}

}  // namespace

Driver nosound_driver = {
    .next = nullptr,
    .name = "No Sound",
    .version = "Nosound Driver v3.0",
    .max_hard_voices = 255,
    .max_soft_voices = 255,
    .alias = "nosound",
    .parse_params = nullptr,
    .detect = nosound_detect,
    .load_sample = mix_sample_load,
    .unload_sample = mix_sample_unload,
    .free_space = mix_free_sample_space,
    .sample_bytes = mix_real_sample_length,
    .init = nosound_init,
    .shutdown = nosound_shutdown,
    .reset = nullptr,
    .set_voices = mix_set_voice_count,
    .start = mix_play_start,
    .stop = mix_play_stop,
    .update = nosound_update,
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
