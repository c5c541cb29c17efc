// A scripted output driver for the core tests: every slot records what it
// was given and answers what the test asks for. It is registered behind the
// built-in drivers and selected through out_device.
#pragma once

#include <string>
#include <vector>

#include "core/context.h"
#include "core/lifecycle.h"
#include "kestal/core.h"
#include "kestal/drivers.h"
#include "kestal/error.h"

using namespace kestal;

namespace fake {

struct PlayCall {
    u8 voice;
    s16 handle;
    u32 start, length, loop_start, loop_end;
    u16 flags;
};

struct State {
    // Answers.
    int detect_result = 1;
    int init_result = 0;
    int init_error = ERR_NONE;  // stored in lib_error by a failing init
    int reset_result = 0;
    int set_voices_result = 0;
    int set_voices_error = ERR_NONE;
    int start_result = 0;
    std::vector<int> stopped;  // per voice answer of voice_stopped
    // Records.
    std::vector<std::string> params;
    int detects = 0, inits = 0, shutdowns = 0, resets = 0, set_voices = 0;
    int starts = 0, stops = 0, updates = 0, paused_updates = 0;
    std::vector<u8> stopped_voices;
    std::vector<PlayCall> plays;
    int last_volume = -1, last_panning = -1;
    long long last_frequency = -1;
    int last_kind = -1;
};

inline State state;

inline void parse_params(const char* p) { state.params.emplace_back(p); }
inline int detect() {
    ++state.detects;
    return state.detect_result;
}
inline int init() {
    ++state.inits;
    if (state.init_result != 0) lib_error = state.init_error;
    return state.init_result;
}
inline void shutdown() { ++state.shutdowns; }
inline int reset() {
    ++state.resets;
    return state.reset_result;
}
inline int set_voices() {
    ++state.set_voices;
    if (state.set_voices_result != 0) lib_error = state.set_voices_error;
    return state.set_voices_result;
}
inline int start() {
    ++state.starts;
    return state.start_result;
}
inline void stop() { ++state.stops; }
inline void update() { ++state.updates; }
inline void update_paused() { ++state.paused_updates; }
inline s16 load_sample(SampleLoadRequest*, int kind) {
    state.last_kind = kind;
    return 7;
}
inline void unload_sample(s16) {}
inline u32 free_space(int kind) {
    state.last_kind = kind;
    return 1000u + static_cast<u32>(kind);
}
inline u32 sample_bytes(int kind, Sample*) {
    state.last_kind = kind;
    return 2000u + static_cast<u32>(kind);
}
inline void set_volume(u8, u16 v) { state.last_volume = v; }
inline u16 get_volume(u8 voice) { return static_cast<u16>(100 + voice); }
inline void set_frequency(u8, u32 f) { state.last_frequency = f; }
inline u32 get_frequency(u8 voice) { return 8000u + voice; }
inline void set_panning(u8, u32 p) { state.last_panning = static_cast<int>(p); }
inline u32 get_panning(u8 voice) { return 10u + voice; }
inline void play(u8 voice, s16 handle, u32 start, u32 length, u32 loop_start, u32 loop_end,
                 u16 flags) {
    state.plays.push_back({voice, handle, start, length, loop_start, loop_end, flags});
}
inline void voice_stop(u8 voice) { state.stopped_voices.push_back(voice); }
inline int voice_stopped(u8 voice) {
    return voice < state.stopped.size() ? state.stopped[voice] : 0;
}
inline s32 position(u8 voice) { return 300 + voice; }
inline u32 real_volume(u8 voice) { return 400u + voice; }

inline Driver record = {
    nullptr, "Fake", "Fake driver v0.1", 0, 255, "fake",
    parse_params, detect, load_sample, unload_sample, free_space, sample_bytes,
    init, shutdown, reset, set_voices, start, stop, update, update_paused,
    set_volume, get_volume, set_frequency, get_frequency, set_panning, get_panning,
    play, voice_stop, voice_stopped, position, real_volume, nullptr, nullptr, nullptr,
};

// Device number of the fake record once registered.
inline u16 device() { return drv_find_by_alias("fake"); }

// Puts the library and the fake back into a known state for each test: the
// default context as a program starts with it (no driver, no voices, the
// initial settings), the built-in drivers and the fake registered, and the
// fake's answers and records cleared. The error handler a test installed
// stays installed.
inline void reset_world() {
    if (lib_state().driver == &record) lib_exit();
    const ErrorHandler handler = lib_error_handler;
    ctx_reset_default();
    lib_error_handler = handler;
    drv_register_all();
    drv_register(&record);
    record.max_hard_voices = 0;
    record.max_soft_voices = 255;
    record.reset = reset;
    record.voice_get_position = position;
    record.voice_real_volume = real_volume;
    state = State{};
}

}  // namespace fake
