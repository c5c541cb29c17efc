// Song length without mixing: the sequencer runs alone between a save and a
// restore of the playback state, so the length follows playback exactly.

#include <cstdlib>
#include <cstring>

#include "kestal/core.h"
#include "core/lifecycle.h"
#include "kestal/io.h"
#include "kestal/module.h"
#include "kestal/player.h"

namespace kestal {

namespace {

// Stands in for the driver while the sequencer runs alone: it mixes nothing,
// and every voice reads as ended, as if each sample had played out, so that
// the voice search finds free voices the way a long playback does.
void no_voice_op(u8) {}
void no_voice_set(u8, u32) {}
void no_voice_volume(u8, u16) {}
u16 no_voice_get_volume(u8) { return 0; }
u32 no_voice_get(u8) { return 0; }
void no_voice_play(u8, s16, u32, u32, u32, u32, u16) {}
int every_voice_stopped(u8) { return 1; }
s32 no_voice_position(u8) { return 0; }

constinit Driver sequencer_only = {
    .next = nullptr,
    .name = "Sequencer only",
    .version = "Sequencer only",
    .max_hard_voices = 0,
    .max_soft_voices = 0,
    .alias = nullptr,
    .parse_params = nullptr,
    .detect = nullptr,
    .load_sample = nullptr,
    .unload_sample = nullptr,
    .free_space = nullptr,
    .sample_bytes = nullptr,
    .init = nullptr,
    .shutdown = nullptr,
    .reset = nullptr,
    .set_voices = nullptr,
    .start = nullptr,
    .stop = nullptr,
    .update = nullptr,
    .update_paused = nullptr,
    .voice_set_volume = no_voice_volume,
    .voice_get_volume = no_voice_get_volume,
    .voice_set_frequency = no_voice_set,
    .voice_get_frequency = no_voice_get,
    .voice_set_panning = no_voice_set,
    .voice_get_panning = no_voice_get,
    .voice_play = no_voice_play,
    .voice_stop = no_voice_op,
    .voice_stopped = every_voice_stopped,
    .voice_get_position = no_voice_position,
    .voice_real_volume = no_voice_get,
    .voice_set_loop = nullptr,
    .voice_set_filter = nullptr,
};

// Everything a tick may change, besides the mixer.
struct SavedPlayback {
    Module module;
    ChannelState* channels;
    VoiceState* voices;
    Sample** voice_samples;  // the core's record of each voice's sample
    PlayHistory history;     // the played-row record and its bits
    u8* history_rows;
    u32 history_bytes;
    Module* playing;
    Driver* driver;
    u16 bpm;
    u8 trace;
};

void release(SavedPlayback& saved) {
    std::free(saved.channels);
    std::free(saved.voices);
    std::free(saved.voice_samples);
    std::free(saved.history_rows);
}

bool save(SavedPlayback& saved, Module* m) {
    saved = SavedPlayback{};
    saved.module = *m;
    if (m->channels != nullptr && m->num_channels > 0) {
        saved.channels = static_cast<ChannelState*>(mem_calloc(m->num_channels, sizeof(ChannelState)));
        if (saved.channels == nullptr) return false;
        std::memcpy(saved.channels, m->channels, sizeof(ChannelState) * m->num_channels);
    }
    if (m->voices != nullptr) {
        saved.voices = static_cast<VoiceState*>(mem_calloc(PLAY_VOICE_SLOTS, sizeof(VoiceState)));
        if (saved.voices == nullptr) {
            release(saved);
            return false;
        }
        std::memcpy(saved.voices, m->voices, sizeof(VoiceState) * PLAY_VOICE_SLOTS);
    }
    // lib_set_num_voices sizes the core's array for the music and effect
    // voices; lib_voice_play writes the music voices' entries.
    if (!lib_state().voice_samples.empty() && out_music_voices > 0) {
        saved.voice_samples = static_cast<Sample**>(mem_calloc(out_music_voices, sizeof(Sample*)));
        if (saved.voice_samples == nullptr) {
            release(saved);
            return false;
        }
        std::memcpy(saved.voice_samples, lib_state().voice_samples.data(), sizeof(Sample*) * out_music_voices);
    }
    // The sequencer marks the rows it plays; the marks decide later jumps.
    if (m->history != nullptr) {
        saved.history = *m->history;
        if (m->history->rows != nullptr && m->history->row_start != nullptr) {
            saved.history_bytes = m->history->row_start[m->num_positions] / 8 + 1;
            saved.history_rows = static_cast<u8*>(mem_zalloc(saved.history_bytes));
            if (saved.history_rows == nullptr) {
                release(saved);
                return false;
            }
            std::memcpy(saved.history_rows, m->history->rows, saved.history_bytes);
        }
    }
    saved.playing = play_module;
    saved.driver = lib_state().driver;
    saved.bpm = out_bpm;
    saved.trace = out_trace;
    return true;
}

void restore(SavedPlayback& saved, Module* m) {
    // The arrays are the module's own; the channels' and voices' pointers
    // into one another and into the module stay valid.
    ChannelState* channels = m->channels;
    VoiceState* voices = m->voices;
    *m = saved.module;
    if (saved.channels != nullptr) std::memcpy(channels, saved.channels, sizeof(ChannelState) * m->num_channels);
    if (saved.voices != nullptr) std::memcpy(voices, saved.voices, sizeof(VoiceState) * PLAY_VOICE_SLOTS);
    if (m->history != nullptr) {
        *m->history = saved.history;
        if (saved.history_rows != nullptr) std::memcpy(m->history->rows, saved.history_rows, saved.history_bytes);
    }
    if (saved.voice_samples != nullptr && !lib_state().voice_samples.empty())
        std::memcpy(lib_state().voice_samples.data(), saved.voice_samples, sizeof(Sample*) * out_music_voices);
    release(saved);
    play_module = saved.playing;
    lib_state().driver = saved.driver;
    out_bpm = saved.bpm;
    out_trace = saved.trace;
}

}  // namespace

double play_song_length(Module* module, double limit_seconds) {
    if (module == nullptr) return -1.0;
    SavedPlayback saved;
    if (!save(saved, module)) return -1.0;

    // The core's voice operations reach the stand-in instead of the driver:
    // the mixer is left as it is and nothing is mixed.
    lib_state().driver = &sequencer_only;
    out_trace = 0;
    play_module = module;
    module->suspended = 0;
    // The song's time follows the sequencer alone: with no music voice the
    // note, voice and envelope passes have nothing to do.
    const u8 music_voices = out_music_voices;
    out_music_voices = 0;

    const double limit_units = limit_seconds > 0 ? limit_seconds * 1024.0 : 0.0;
    while (play_active() != 0 && static_cast<double>(module->song_time) < limit_units) {
        const u32 time = module->song_time;
        const u16 remainder = module->time_remainder;
        const u16 tick = module->tick;
        const u16 row = module->row;
        const s16 position = module->position;
        play_handle_tick();
        // A tick that changes nothing (a module the tick handler refuses to
        // play) would never end.
        if (module->song_time == time && module->time_remainder == remainder && module->tick == tick &&
            module->row == row && module->position == position)
            break;
    }
    const double seconds = static_cast<double>(module->song_time) / 1024.0;
    out_music_voices = music_voices;
    restore(saved, module);
    return seconds;
}

}  // namespace kestal
