#include "tools/kestal/sdl_driver.h"

#include <SDL.h>

#include <cstdlib>

#include "kestal/drivers.h"
#include "kestal/error.h"
#include "kestal/io.h"

using namespace kestal;

namespace {

// The buffer of the other drivers: the mixer's output depends on how its
// requests are cut, and with the same cut live output is the render's.
constexpr u32 SDL_UPDATE_BYTES = DRIVER_BUFFER_BYTES;

u8* g_buffer = nullptr;
SDL_AudioDeviceID g_device = 0;
u32 g_bytes_per_second = 0;
int g_peak = 0;
bool g_subsystem = false;

void close_device() {
    if (g_device != 0) SDL_CloseAudioDevice(g_device);
    g_device = 0;
    if (g_subsystem) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    g_subsystem = false;
}

int sdl_detect() { return 1; }

int sdl_init() {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        lib_error = ERR_DEVICE_INIT;
        return 1;
    }
    g_subsystem = true;
    const bool wide = (out_mode & MODE_16BIT) != 0;
    const int channels = (out_mode & MODE_STEREO) != 0 ? 2 : 1;
    SDL_AudioSpec want{};
    want.freq = out_frequency;
    want.format = wide ? AUDIO_S16LSB : AUDIO_U8;
    want.channels = static_cast<Uint8>(channels);
    want.samples = 1024;
    want.callback = nullptr;  // fed with SDL_QueueAudio
    SDL_AudioSpec have{};
    // No changes allowed: SDL converts to whatever the device needs.
    g_device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (g_device == 0) {
        close_device();
        lib_error = ERR_DEVICE_OPEN;
        return 1;
    }
    g_bytes_per_second = static_cast<u32>(out_frequency) * static_cast<u32>(channels) * (wide ? 2u : 1u);
    g_buffer = static_cast<u8*>(mem_zalloc(SDL_UPDATE_BYTES));
    if (g_buffer == nullptr) {
        close_device();
        return 1;
    }
    if (mix_init() != 0) {
        std::free(g_buffer);
        g_buffer = nullptr;
        close_device();
        return 1;
    }
    SDL_PauseAudioDevice(g_device, 0);
    return 0;
}

void sdl_shutdown() {
    mix_shutdown();
    close_device();
    std::free(g_buffer);
    g_buffer = nullptr;
}

int peak_of(const u8* bytes, u32 count) {
    int peak = 0;
    if ((out_mode & MODE_16BIT) != 0) {
        for (u32 i = 0; i + 1 < count; i += 2) {
            const int v = static_cast<s16>(static_cast<u16>(bytes[i] | bytes[i + 1] << 8));
            const int a = v < 0 ? -v : v;
            if (a > peak) peak = a;
        }
    } else {
        for (u32 i = 0; i < count; ++i) {
            const int v = (static_cast<int>(bytes[i]) - 128) * 256;
            const int a = v < 0 ? -v : v;
            if (a > peak) peak = a;
        }
    }
    return peak > 32767 ? 32767 : peak;
}

void sdl_update() {
    if (g_buffer == nullptr || g_device == 0) return;
    const u32 produced = mix_write_bytes(g_buffer, SDL_UPDATE_BYTES);
    g_peak = peak_of(g_buffer, produced);
    SDL_QueueAudio(g_device, g_buffer, produced);
}

}  // namespace

namespace kestal_tool {

u32 sdl_queued_bytes() { return g_device != 0 ? SDL_GetQueuedAudioSize(g_device) : 0; }
u32 sdl_bytes_per_second() { return g_bytes_per_second; }
void sdl_clear_queue() {
    if (g_device != 0) SDL_ClearQueuedAudio(g_device);
}
void sdl_hold(bool held) {
    if (g_device != 0) SDL_PauseAudioDevice(g_device, held ? 1 : 0);
}
int sdl_last_peak() { return g_peak; }
std::string sdl_error_text() { return SDL_GetError(); }

}  // namespace kestal_tool

constinit Driver sdl_driver = software_mixing_driver({
    .name = "SDL2",
    .version = "SDL2 audio output v1.0",
    .max_hard_voices = 0,
    .max_soft_voices = 255,
    .alias = "sdl",
    .parse_params = nullptr,
    .detect = sdl_detect,
    .init = sdl_init,
    .shutdown = sdl_shutdown,
    .reset = nullptr,
    .update = sdl_update,
});
