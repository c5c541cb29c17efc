#include "tools/kestal/sdl_driver.h"

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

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
// Bytes still to be queued (the rest of the song); no bound when negative.
s64 g_room = -1;

// The queue between the tool's thread and SDL's audio thread. SDL's own
// queue hands out silence whenever it is empty, also before the first
// buffer has arrived, which puts a period of silence before the music; this
// one makes the audio thread wait for the first buffer after the device
// starts or the queue is cleared, and only later shortfalls become silence.
// The wait lasts until the first buffer arrives or the device closes (the
// first buffer may take a while: the module is loaded and measured after the
// device opens); PRIME_WAIT only bounds it against a tool that never feeds.
constexpr auto PRIME_WAIT = std::chrono::seconds(30);
std::mutex g_queue_lock;
std::condition_variable g_queue_filled;
std::vector<u8> g_queue;
std::size_t g_queue_head = 0;  // bytes of g_queue already played
bool g_priming = true;
bool g_closing = false;  // the device is closing: stop waiting for buffers
u8 g_silence = 0;

std::size_t queued_locked() { return g_queue.size() - g_queue_head; }

void SDLCALL pull_audio(void*, Uint8* stream, int length) {
    const auto want = static_cast<std::size_t>(length);
    std::unique_lock lock(g_queue_lock);
    if (g_priming)
        g_queue_filled.wait_for(lock, PRIME_WAIT, [want] { return g_closing || queued_locked() >= want; });
    const std::size_t given = std::min(want, queued_locked());
    if (given > 0) {
        std::memcpy(stream, g_queue.data() + g_queue_head, given);
        g_queue_head += given;
        g_priming = false;
    }
    if (given < want) std::memset(stream + given, g_silence, want - given);
    // Played bytes are dropped once they are half the queue.
    if (g_queue_head > 0 && g_queue_head * 2 >= g_queue.size()) {
        g_queue.erase(g_queue.begin(), g_queue.begin() + static_cast<std::ptrdiff_t>(g_queue_head));
        g_queue_head = 0;
    }
}

void push_audio(const u8* bytes, u32 count) {
    {
        std::lock_guard lock(g_queue_lock);
        g_queue.insert(g_queue.end(), bytes, bytes + count);
    }
    g_queue_filled.notify_one();
}

void close_device() {
    {
        std::lock_guard lock(g_queue_lock);
        g_closing = true;
    }
    g_queue_filled.notify_all();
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
    g_room = -1;
    {
        std::lock_guard lock(g_queue_lock);
        g_queue.clear();
        g_queue_head = 0;
        g_priming = true;
        g_closing = false;
        g_silence = wide ? 0 : 0x80;
    }
    SDL_AudioSpec want{};
    want.freq = out_frequency;
    want.format = wide ? AUDIO_S16LSB : AUDIO_U8;
    want.channels = static_cast<Uint8>(channels);
    want.samples = 1024;
    want.callback = pull_audio;  // fed from the queue above
    SDL_AudioSpec have{};
    // No changes allowed: SDL converts to whatever the device needs. SDL
    // plays silence while a device is paused, as it is when opened: it is
    // started at once, everything else being ready.
    g_device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (g_device == 0) {
        mix_shutdown();
        std::free(g_buffer);
        g_buffer = nullptr;
        close_device();
        lib_error = ERR_DEVICE_OPEN;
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
    u32 produced = mix_write_bytes(g_buffer, SDL_UPDATE_BYTES);
    if (g_room >= 0) {
        // The last buffer of the song is cut where the song ends.
        produced = static_cast<u32>(std::min<s64>(produced, g_room));
        g_room -= produced;
    }
    g_peak = peak_of(g_buffer, produced);
    if (produced > 0) push_audio(g_buffer, produced);
}

}  // namespace

namespace kestal_tool {

u32 sdl_queued_bytes() {
    std::lock_guard lock(g_queue_lock);
    return static_cast<u32>(queued_locked());
}
u32 sdl_bytes_per_second() { return g_bytes_per_second; }
void sdl_clear_queue() {
    std::lock_guard lock(g_queue_lock);
    g_queue.clear();
    g_queue_head = 0;
    g_priming = true;
}
void sdl_hold(bool held) {
    if (g_device != 0) SDL_PauseAudioDevice(g_device, held ? 1 : 0);
}
int sdl_last_peak() { return g_peak; }
void sdl_limit_output(s64 bytes) { g_room = bytes < 0 ? -1 : bytes; }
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
