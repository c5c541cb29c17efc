// The player's clock: song time, ticks, rows and order positions, and the
// per-module playback state.

#include <cstdint>
#include <cstdlib>

#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/module.h"
#include "kestal/player.h"

Module* play_module = nullptr;

namespace {

// One tick lasts 2.5 / bpm seconds: 2560 / bpm units of 1/1024 s.
inline constexpr u32 TICK_TIME_UNITS = 2560;
inline constexpr u16 DEFAULT_SPEED = 6;
inline constexpr s16 MAX_SONG_VOLUME = 128;

u16 initial_speed_of(const Module* m) {
    if (m->initial_speed == 0) return DEFAULT_SPEED;
    if (m->initial_speed >= PLAY_MAX_SPEED) return PLAY_MAX_SPEED;
    return m->initial_speed;
}

u16 initial_tempo_of(const Module* m) { return m->initial_tempo < PLAY_MIN_TEMPO ? PLAY_MIN_TEMPO : m->initial_tempo; }

s16 initial_volume_of(const Module* m) {
    return m->initial_volume > MAX_SONG_VOLUME ? MAX_SONG_VOLUME : static_cast<s16>(m->initial_volume);
}

// The order entry at `position`, or ORDER_END when there is none.
u16 order_entry(const Module* m, int position) {
    if (m->positions == nullptr || position < 0 || position >= m->num_positions) return ORDER_END;
    return m->positions[position];
}

bool at_last_position(const Module* m) {
    const int pos = m->position;
    return pos == m->num_positions - 1 || (pos + 1 < m->num_positions && order_entry(m, pos + 1) == ORDER_END);
}

// Steps 4.1 to 4.7 of a tick: returns false when the song has just ended and
// no pass may run on this tick.
bool start_row(Module* m) {
    if (m->row_advance_skip != 0)
        m->row_advance_skip = 0;
    else
        ++m->row;
    m->tick = 0;

    if (m->pattern_delay != 0) {
        m->pattern_delay_count = m->pattern_delay;
        m->pattern_delay = 0;
    }
    if (m->pattern_delay_count != 0) {
        --m->pattern_delay_count;
        if (m->pattern_delay_count != 0 && m->row != 0) --m->row;
    }

    // A pattern without rows (only a damaged module has one) is left after
    // one row instead of holding the song at this position for ever.
    if (m->row >= m->num_rows && m->position_jump == 0) m->position_jump = 3;

    if (m->position_jump != 0) {
        m->row = m->num_rows != 0 ? static_cast<u16>(m->pattern_break % m->num_rows) : 0;
        m->row_advance_skip = 0;
        m->position = static_cast<s16>(m->position + m->position_jump - 2);
        if (m->channels != nullptr)
            for (int c = 0; c < m->num_channels; ++c) m->channels[c].loop_row = -1;
        m->position_jump = 0;
        m->pattern_break = 0;

        if (m->position >= m->num_positions || (m->position >= 0 && order_entry(m, m->position) == ORDER_END)) {
            if (m->wrap_song == 0) {
                // An end marker inside the list ends the song exactly like the
                // end of the list: left at the marker, the next row would
                // step past it and play on.
                m->position = static_cast<s16>(m->num_positions);
                return false;
            }
            m->position = static_cast<s16>(m->restart_position);
            if (m->restart_position == 0) {
                m->volume = initial_volume_of(m);
                m->speed = initial_speed_of(m);
                m->bpm = initial_tempo_of(m);
            }
        }
        if (m->position < 0) m->position = static_cast<s16>(m->num_positions - 1);
    }

    if (m->pattern_delay_count == 0) play_read_notes(m);
    return true;
}

}  // namespace

u16 play_limit_tempo(u16 tempo, u16 flags) {
    if (tempo < PLAY_MIN_TEMPO) return PLAY_MIN_TEMPO;
    if (tempo > PLAY_MAX_NARROW_TEMPO && (flags & MOD_WIDE_TEMPO) == 0) return PLAY_MAX_NARROW_TEMPO;
    return tempo;
}

int play_current_pattern(const Module* m) {
    const u16 p = order_entry(m, m->position);
    // ORDER_END is never below num_patterns.
    if (p >= m->num_patterns || m->pattern_rows == nullptr) return -1;
    return p;
}

int play_prepare(Module* module) {
    if (module == nullptr) return 1;
    // The per-channel tables of the module have room for MAX_CHANNELS, and
    // the signed position must be able to stand at the end of the order list
    // (position = num_positions) for the song to end.
    if (module->num_channels > MAX_CHANNELS || module->num_positions > INT16_MAX) {
        lib_error = ERR_LOAD_HEADER;
        return 1;
    }
    module->extended_speed = 1;
    module->pan_enabled = 1;
    module->wrap_song = 0;
    module->loop_allowed = 1;
    module->fade_last_pattern = 0;
    module->relative_speed = 0;

    if (module->num_channels > 0) {
        module->channels = static_cast<ChannelState*>(mem_calloc(module->num_channels, sizeof(ChannelState)));
        if (module->channels == nullptr) return 1;
        for (int c = 0; c < module->num_channels; ++c) module->channels[c].muted = module->channel_muted[c] != 0 ? 1 : 0;
    }
    module->voices = static_cast<VoiceState*>(mem_calloc(PLAY_VOICE_SLOTS, sizeof(VoiceState)));
    if (module->voices == nullptr) return 1;

    play_rewind(module);
    return 0;
}

void play_rewind(Module* module) {
    if (module == nullptr) return;
    if (module->channels != nullptr) {
        for (int c = 0; c < module->num_channels && c < MAX_CHANNELS; ++c) {
            ChannelState& ch = module->channels[c];
            ch.params.channel_level = static_cast<i8>(module->channel_volume[c]);
            ch.params.panning = static_cast<i16>(module->panning[c]);
        }
    }
    module->song_time = 0;
    module->time_remainder = 0;
    module->row_advance_skip = 0;
    module->position = 0;
    module->speed = initial_speed_of(module);
    module->volume = initial_volume_of(module);
    module->tick = module->speed;
    module->pattern_delay = 0;
    module->pattern_delay_count = 0;
    module->bpm = initial_tempo_of(module);
    module->real_channels = 0;
    module->row = 0;
    module->position_jump = 2;
    module->num_rows = 0xFFFF;
    module->pattern_break = 0;
}

void play_release(Module* module) {
    if (module == nullptr) return;
    if (module == play_module) play_stop();
    std::free(module->channels);
    std::free(module->voices);
    module->channels = nullptr;
    module->voices = nullptr;
}

void play_handle_tick() {
    Module* m = play_module;
    if (m == nullptr || m->suspended != 0 || m->position >= m->num_positions) return;
    if (m->channels == nullptr && m->num_channels > 0) return;
    if (m->voices == nullptr) return;

    // Song time. A tempo of 0 (never set by a sound module) counts as the
    // slowest tempo the mixer plays.
    const u32 bpm = m->bpm != 0 ? m->bpm : PLAY_MIN_TEMPO;
    m->time_remainder = static_cast<u16>(m->time_remainder + TICK_TIME_UNITS);
    m->song_time += m->time_remainder / bpm;
    m->time_remainder = static_cast<u16>(m->time_remainder % bpm);

    ++m->tick;
    if (m->tick >= m->speed) {
        if (!start_row(m)) return;
    }

    int factor = 128;
    if (m->fade_last_pattern != 0 && at_last_position(m)) {
        factor = m->num_rows != 0 ? (static_cast<int>(m->num_rows) - m->row) * 128 / m->num_rows : 0;
        if (factor < 0) factor = 0;
    }

    play_run_effects(m);
    if ((m->flags & MOD_NEW_NOTE_ACTIONS) != 0) play_apply_note_actions(m);
    play_assign_voices(m);
    play_late_nna_pass(m);
    play_update_voices(m, factor);
}
