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
    if (given < want) std::memset(stream + given, 0, want - given);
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

}  // namespace

namespace kestal_tool {

bool sdl_open(u32 rate, std::string& error) {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        error = std::string("cannot start the audio output: ") + SDL_GetError();
        return false;
    }
    g_subsystem = true;
    g_bytes_per_second = rate * 4u;
    g_room = -1;
    g_peak = 0;
    {
        std::lock_guard lock(g_queue_lock);
        g_queue.clear();
        g_queue_head = 0;
        g_priming = true;
        g_closing = false;
    }
    SDL_AudioSpec want{};
    want.freq = static_cast<int>(rate);
    want.format = AUDIO_S16SYS;  // the song's samples as they are in memory
    want.channels = 2;
    want.samples = 1024;
    want.callback = pull_audio;  // fed from the queue above
    SDL_AudioSpec have{};
    // No changes allowed: SDL converts to whatever the device needs. SDL
    // plays silence while a device is paused, as it is when opened: it is
    // started at once, everything else being ready.
    g_device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (g_device == 0) {
        error = std::string("cannot open the audio device: ") + SDL_GetError();
        close_device();
        return false;
    }
    SDL_PauseAudioDevice(g_device, 0);
    return true;
}

void sdl_close() { close_device(); }

}  // namespace kestal_tool

namespace {

int peak_of(const s16* samples, std::size_t count) {
    int peak = 0;
    for (std::size_t i = 0; i < count; ++i) peak = std::max(peak, samples[i] < 0 ? -samples[i] : +samples[i]);
    return std::min(peak, 32767);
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
void sdl_push(const s16* frames, std::size_t count) {
    if (g_device == 0) return;
    if (g_room >= 0) {
        count = static_cast<std::size_t>(std::min<s64>(static_cast<s64>(count), g_room / 4));
        g_room -= static_cast<s64>(count) * 4;
    }
    g_peak = peak_of(frames, 2 * count);
    if (count > 0) push_audio(reinterpret_cast<const u8*>(frames), static_cast<u32>(count * 4));
}
void sdl_limit_output(s64 bytes) { g_room = bytes < 0 ? -1 : bytes; }

}  // namespace kestal_tool
