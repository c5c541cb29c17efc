// The mixer front end: every mix_ operation forwards, arguments unchanged, to
// the engine operation bound in its slot of the dispatch table.

#include "kestal/mixer.h"

#include "kestal/core.h"
#include "mixer/hq.h"
#include "mixer/std.h"

namespace kestal {

namespace {

inline constexpr MixEngineOps STD_OPS = {
    mix_std_init,
    mix_std_shutdown,
    mix_std_set_voice_count,
    mix_std_free_sample_space,
    mix_std_real_sample_length,
    mix_std_play_start,
    mix_std_play_stop,
    mix_std_sample_load,
    mix_std_sample_unload,
    mix_std_write_bytes,
    mix_std_write_silence,
    mix_std_voice_set_volume,
    mix_std_voice_get_volume,
    mix_std_voice_set_frequency,
    mix_std_voice_get_frequency,
    mix_std_voice_set_panning,
    mix_std_voice_get_panning,
    mix_std_voice_play,
    mix_std_voice_stop,
    mix_std_voice_stopped,
    mix_std_voice_get_position,
    mix_std_voice_real_volume,
    mix_std_voice_set_loop,
    mix_std_voice_set_filter,
};

inline constexpr MixEngineOps HQ_OPS = {
    mix_hq_init,
    mix_hq_shutdown,
    mix_hq_set_voice_count,
    mix_hq_free_sample_space,
    mix_hq_real_sample_length,
    mix_hq_play_start,
    mix_hq_play_stop,
    mix_hq_sample_load,
    mix_hq_sample_unload,
    mix_hq_write_bytes,
    mix_hq_write_silence,
    mix_hq_voice_set_volume,
    mix_hq_voice_get_volume,
    mix_hq_voice_set_frequency,
    mix_hq_voice_get_frequency,
    mix_hq_voice_set_panning,
    mix_hq_voice_get_panning,
    mix_hq_voice_play,
    mix_hq_voice_stop,
    mix_hq_voice_stopped,
    mix_hq_voice_get_position,
    mix_hq_voice_real_volume,
    mix_hq_voice_set_loop,
    mix_hq_voice_set_filter,
};

}  // namespace

// At program start only init and shutdown are bound, to the standard engine;
// mix_init binds the rest.
MixEngineOps mix_engine = {
    mix_std_init, mix_std_shutdown, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr,      nullptr,          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr,      nullptr,          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

int mix_select_engine() {
    const u16 mode = out_mode;
    mix_engine = (mode & MODE_HQ_MIXER) ? HQ_OPS : STD_OPS;
    return mode & MODE_HQ_MIXER;
}

int mix_init() { return mix_engine.init ? mix_engine.init() : 1; }

void mix_shutdown() {
    if (mix_engine.shutdown) mix_engine.shutdown();
}

int mix_set_voice_count() {
    return mix_engine.set_voice_count ? mix_engine.set_voice_count() : 1;
}

u32 mix_free_sample_space(int kind) {
    return mix_engine.free_sample_space ? mix_engine.free_sample_space(kind) : 0;
}

u32 mix_real_sample_length(int kind, Sample* sample) {
    return mix_engine.real_sample_length ? mix_engine.real_sample_length(kind, sample) : 0;
}

int mix_play_start() { return mix_engine.play_start ? mix_engine.play_start() : 1; }

void mix_play_stop() {
    if (mix_engine.play_stop) mix_engine.play_stop();
}

s16 mix_sample_load(SampleLoadRequest* request, int kind) {
    return mix_engine.sample_load ? mix_engine.sample_load(request, kind) : s16{-1};
}

void mix_sample_unload(s16 handle) {
    if (mix_engine.sample_unload) mix_engine.sample_unload(handle);
}

u32 mix_write_bytes(void* buffer, u32 count) {
    return mix_engine.write_bytes ? mix_engine.write_bytes(buffer, count) : 0;
}

u32 mix_write_silence(void* buffer, u32 count) {
    return mix_engine.write_silence ? mix_engine.write_silence(buffer, count) : 0;
}

void mix_voice_set_volume(u8 voice, u16 volume) {
    if (mix_engine.voice_set_volume) mix_engine.voice_set_volume(voice, volume);
}

u16 mix_voice_get_volume(u8 voice) {
    return mix_engine.voice_get_volume ? mix_engine.voice_get_volume(voice) : u16{0};
}

void mix_voice_set_frequency(u8 voice, u32 frequency) {
    if (mix_engine.voice_set_frequency) mix_engine.voice_set_frequency(voice, frequency);
}

u32 mix_voice_get_frequency(u8 voice) {
    return mix_engine.voice_get_frequency ? mix_engine.voice_get_frequency(voice) : 0;
}

void mix_voice_set_panning(u8 voice, u32 panning) {
    if (mix_engine.voice_set_panning) mix_engine.voice_set_panning(voice, panning);
}

u32 mix_voice_get_panning(u8 voice) {
    return mix_engine.voice_get_panning ? mix_engine.voice_get_panning(voice) : 0;
}

void mix_voice_play(u8 voice, s16 handle, u32 start, u32 length, u32 loop_start, u32 loop_end,
                    u16 flags) {
    if (mix_engine.voice_play)
        mix_engine.voice_play(voice, handle, start, length, loop_start, loop_end, flags);
}

void mix_voice_stop(u8 voice) {
    if (mix_engine.voice_stop) mix_engine.voice_stop(voice);
}

int mix_voice_stopped(u8 voice) {
    return mix_engine.voice_stopped ? mix_engine.voice_stopped(voice) : 1;
}

s32 mix_voice_get_position(u8 voice) {
    return mix_engine.voice_get_position ? mix_engine.voice_get_position(voice) : 0;
}

u32 mix_voice_real_volume(u8 voice) {
    return mix_engine.voice_real_volume ? mix_engine.voice_real_volume(voice) : 0;
}

void mix_voice_set_loop(u8 voice, u32 loop_start, u32 loop_end, u16 flags) {
    if (mix_engine.voice_set_loop) mix_engine.voice_set_loop(voice, loop_start, loop_end, flags);
}

void mix_voice_set_filter(u8 voice, u8 cutoff, u8 resonance) {
    if (mix_engine.voice_set_filter) mix_engine.voice_set_filter(voice, cutoff, resonance);
}

}  // namespace kestal
