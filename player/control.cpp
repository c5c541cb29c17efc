// The operations a program drives the player with: start and stop, moving
// between order positions, muting, tempo, speed and song volume, and queries.

#include "core/context.h"
#include "mixer/opl.h"
#include "kestal/core.h"
#include "kestal/module.h"
#include "kestal/player.h"
#include "player/passes.h"

namespace kestal {

namespace {

enum class MuteChange { Set, Clear, Toggle };

void change_mute(MuteChange change, int arg, int first, int last) {
    Module* m = vars().play_module;
    if (m == nullptr || m->channels == nullptr) return;
    const int count = m->num_channels;
    auto apply = [m, change](int c) {
        u8& muted = m->channels[c].muted;
        muted = change == MuteChange::Set ? 1 : (change == MuteChange::Clear ? 0 : static_cast<u8>(muted != 0 ? 0 : 1));
    };
    if (arg == CHAN_RANGE_INSIDE || arg == CHAN_RANGE_OUTSIDE) {
        if ((first == 0 && last == 0) || first > last || last >= count) return;
        for (int c = 0; c < count; ++c) {
            const bool inside = c >= first && c <= last;
            if (inside == (arg == CHAN_RANGE_INSIDE)) apply(c);
        }
        return;
    }
    if (arg >= 0 && arg < count) apply(arg);
}

// The common part of the position operations: silence everything and make
// the next tick start a row at the position the caller set up. A pattern
// delay or loop in progress belongs to the row left behind: the target
// position starts afresh, its first row read, and the played rows are
// forgotten so that the song plays on from there.
void restart_at_position(Module* m) {
    m->pattern_break = 0;
    m->tick = m->speed;
    m->pattern_delay = 0;
    m->pattern_delay_count = 0;
    m->row_advance_skip = 0;
    play_history_clear(m);
    if (m->history != nullptr) m->history->control_move = 1;
    if (m->voices != nullptr) {
        const int voices = vars().out_music_voices;
        for (int v = 0; v < voices; ++v) {
            lib_voice_stop(static_cast<s8>(v));
            m->voices[v].params.instrument = nullptr;
            m->voices[v].params.sample = nullptr;
        }
    }
    if (m->channels != nullptr) {
        for (int c = 0; c < m->num_channels; ++c) {
            m->channels[c].params.instrument = nullptr;
            m->channels[c].params.sample = nullptr;
        }
    }
    m->suspended = 0;
}

}  // namespace

void play_start(Module* module) {
    if (module == nullptr) return;
    if (lib_active() == 0) lib_enable_output();
    module->suspended = 0;
    ContextVars& v = vars();
    if (module != v.play_module) {
        if (v.play_module != nullptr) v.play_module->suspended = 1;
        for (int voice = 0; voice < v.out_music_voices; ++voice) lib_voice_stop(static_cast<s8>(voice));
        // A song that starts draws its random values from the start of the
        // sequence, whatever played before.
        ctx().random.seed(PlayRandom::START_SEED);
        // FM instruments need the synthesiser, made ready (and silent) here,
        // outside the mixing path; a song started again while it plays
        // keeps its notes, on the chip as on the other voices.
        if (opl_module_uses_fm(*module)) opl_prepare(ctx());
    }
    v.play_module = module;
}

void play_stop() {
    ContextVars& v = vars();
    if (v.out_sfx_voices == 0) lib_disable_output();
    if (v.play_module != nullptr) v.play_module->suspended = 1;
    v.play_module = nullptr;
}

int play_active() {
    const Module* m = vars().play_module;
    return m != nullptr && m->position < m->num_positions ? 1 : 0;
}

void play_skip_forward() {
    Module* m = vars().play_module;
    if (m == nullptr) return;
    m->suspended = 1;
    m->position_jump = 3;
    restart_at_position(m);
}

void play_skip_back() {
    Module* m = vars().play_module;
    if (m == nullptr) return;
    m->suspended = 1;
    m->position_jump = 1;
    restart_at_position(m);
}

void play_jump_to(u16 position) {
    Module* m = vars().play_module;
    if (m == nullptr) return;
    m->suspended = 1;
    if (position >= m->num_positions) position = m->num_positions;
    m->position_jump = 2;
    m->position = static_cast<s16>(position);
    restart_at_position(m);
    if (position == 0) play_rewind(m);
}

void play_channels_mute(int arg, int first, int last) { change_mute(MuteChange::Set, arg, first, last); }

void play_channels_unmute(int arg, int first, int last) { change_mute(MuteChange::Clear, arg, first, last); }

void play_channels_toggle(int arg, int first, int last) { change_mute(MuteChange::Toggle, arg, first, last); }

int play_channel_is_muted(u8 channel) {
    const Module* m = vars().play_module;
    if (m == nullptr || channel >= m->num_channels || m->channels == nullptr) return 1;
    return m->channels[channel].muted;
}

int play_channel_voice_index(u8 channel) {
    const Module* m = vars().play_module;
    if (m == nullptr) return 0;
    if (channel >= m->num_channels || m->channels == nullptr) return -1;
    return m->channels[channel].voice_index;
}

u16 play_channel_current_period(u8 channel) {
    const Module* m = vars().play_module;
    if (m == nullptr || channel >= m->num_channels || m->channels == nullptr) return 0;
    return m->channels[channel].params.period;
}

int play_is_paused() {
    const Module* m = vars().play_module;
    return m != nullptr ? m->suspended : 1;
}

void play_pause_toggle() {
    Module* m = vars().play_module;
    if (m != nullptr) m->suspended = m->suspended != 0 ? 0 : 1;
}

void play_set_ticks_per_row(u16 speed) {
    Module* m = vars().play_module;
    if (m == nullptr) return;
    m->speed = speed == 0 ? 1 : (speed >= PLAY_MAX_SPEED ? PLAY_MAX_SPEED : speed);
}

void play_set_bpm(u16 tempo) {
    Module* m = vars().play_module;
    if (m == nullptr) return;
    m->bpm = play_limit_tempo(tempo, m);
    m->bpm_fraction = 0;
}

void play_set_song_volume(s16 volume) {
    Module* m = vars().play_module;
    if (m == nullptr) return;
    m->volume = volume < 0 ? 0 : (volume > 128 ? 128 : volume);
}

Module* play_current_module() { return vars().play_module; }

}  // namespace kestal
