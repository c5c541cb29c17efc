// Song length without mixing: the sequencer runs alone on a copy-and-restore
// of the module's playback state, so the length follows playback exactly.

#include <cstdlib>
#include <cstring>

#include "kestal/core.h"
#include "kestal/io.h"
#include "kestal/module.h"
#include "kestal/player.h"

namespace {

// Everything a tick may change, besides the mixer.
struct SavedPlayback {
    Module module;
    ChannelState* channels;
    VoiceState* voices;
    Module* playing;
    u16 bpm;
    u8 num_voices;
    u8 trace;
};

bool save(SavedPlayback& saved, Module* m) {
    saved.module = *m;
    saved.channels = nullptr;
    saved.voices = nullptr;
    if (m->channels != nullptr && m->num_channels > 0) {
        saved.channels = static_cast<ChannelState*>(mem_calloc(m->num_channels, sizeof(ChannelState)));
        if (saved.channels == nullptr) return false;
        std::memcpy(saved.channels, m->channels, sizeof(ChannelState) * m->num_channels);
    }
    if (m->voices != nullptr) {
        saved.voices = static_cast<VoiceState*>(mem_calloc(PLAY_VOICE_SLOTS, sizeof(VoiceState)));
        if (saved.voices == nullptr) {
            std::free(saved.channels);
            return false;
        }
        std::memcpy(saved.voices, m->voices, sizeof(VoiceState) * PLAY_VOICE_SLOTS);
    }
    saved.playing = play_module;
    saved.bpm = out_bpm;
    saved.num_voices = out_num_voices;
    saved.trace = out_trace;
    return true;
}

void restore(const SavedPlayback& saved, Module* m) {
    // The arrays are the module's own; the channels' and voices' pointers
    // into one another and into the module stay valid.
    ChannelState* channels = m->channels;
    VoiceState* voices = m->voices;
    *m = saved.module;
    if (saved.channels != nullptr) std::memcpy(channels, saved.channels, sizeof(ChannelState) * m->num_channels);
    if (saved.voices != nullptr) std::memcpy(voices, saved.voices, sizeof(VoiceState) * PLAY_VOICE_SLOTS);
    std::free(saved.channels);
    std::free(saved.voices);
    play_module = saved.playing;
    out_bpm = saved.bpm;
    out_num_voices = saved.num_voices;
    out_trace = saved.trace;
}

}  // namespace

double play_song_length(Module* module, double limit_seconds) {
    if (module == nullptr) return -1.0;
    SavedPlayback saved{};
    if (!save(saved, module)) return -1.0;

    // Without voices the core forwards no voice operation to the driver: the
    // mixer is left as it is and nothing is mixed.
    out_num_voices = 0;
    out_trace = 0;
    play_module = module;
    module->suspended = 0;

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
    restore(saved, module);
    return seconds;
}
