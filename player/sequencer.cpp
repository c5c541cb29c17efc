// The player's clock: song time, ticks, rows and order positions, and the
// per-module playback state.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/context.h"
#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/module.h"
#include "kestal/player.h"
#include "player/passes.h"
#include "player/quirks.h"
#include "player/tempo.h"

namespace kestal {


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

u16 initial_tempo_of(const Module* m) {
    const u16 lowest = play_min_tempo(m);
    return m->initial_tempo < lowest ? lowest : m->initial_tempo;
}

// Sets the module's tempo to the song's first: a fine tempo as it is (the
// tracker's tick length gave it; play_fine_tempo holds it to the range the
// mixer plays), a whole one held to the slowest tempo.
void start_tempo(Module* m) {
    if (play_has_quirk(*m, QUIRK_ST2_TEMPO)) {
        m->bpm = m->initial_tempo;
        m->bpm_fraction = m->initial_tempo_fraction;
        return;
    }
    m->bpm = initial_tempo_of(m);
    m->bpm_fraction = 0;
}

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

// Rows of the pattern at `position`; 0 where the position names none.
u16 rows_at(const Module* m, int position) {
    const u16 p = order_entry(m, position);
    if (p >= m->num_patterns || m->pattern_rows == nullptr) return 0;
    return m->pattern_rows[p];
}

bool row_played(const Module* m, int position, u16 row) {
    const PlayHistory* h = m->history;
    if (h == nullptr || h->row_start == nullptr || position < 0 || position >= m->num_positions) return false;
    const u32 first = h->row_start[position];
    if (first == PLAY_HISTORY_UNSEEN || row >= rows_at(m, position)) return false;
    const u32 bit = first + row;
    return (h->rows[bit >> 3] & (1u << (bit & 7))) != 0;
}

void mark_played(Module* m) {
    PlayHistory* h = m->history;
    const int position = m->position;
    if (h == nullptr || h->row_start == nullptr || position < 0 || position >= m->num_positions) return;
    const u32 rows = rows_at(m, position);
    if (m->row >= rows) return;
    u32 first = h->row_start[position];
    if (first == PLAY_HISTORY_UNSEEN) {
        // The position's first played row: its bits come from the pool.
        if (rows > h->pool_bits - h->used_bits) return;
        first = h->used_bits;
        h->row_start[position] = first;
        h->used_bits += rows;
    }
    const u32 bit = first + m->row;
    h->rows[bit >> 3] = static_cast<u8>(h->rows[bit >> 3] | (1u << (bit & 7)));
}

// The row a jump or break pending on this row leads to: its position and
// the break row, which starts the target pattern only if that pattern has
// so many rows.
u16 target_row(const Module* m, int position) {
    return m->pattern_break < rows_at(m, position) ? m->pattern_break : 0;
}

// Decides a jump or break that the effects of the row just played set up,
// once all of them have run (a break may come before or after the jump on
// the row). A jump to the very row being played does nothing. With backward
// jumps disabled, a jump or break is followed only to a row not played yet
// in this run; otherwise it is refused and the song goes on with the next
// position, as after a refused jump back, so that every run ends.
void decide_jump(Module* m) {
    const int target = m->position + m->position_jump - 2;
    if (target < 0 || target >= m->num_positions || order_entry(m, target) == ORDER_END) return;  // the song ends
    const u16 row = target_row(m, target);
    if (target == m->playing_position && row == m->playing_row) {
        m->position = m->playing_position;
        m->row = static_cast<u16>(m->playing_row + 1);
        m->position_jump = 0;
        m->pattern_break = 0;
        return;
    }
    if (m->loop_allowed == 0 && row_played(m, target, row)) {
        if (m->loop_passes > 0) {
            // The jump back starts another pass: it is taken, and the rows
            // played so far count as not played in the new pass.
            --m->loop_passes;
            play_history_clear(m);
            m->history->repeating = 1;
            return;
        }
        if (m->history != nullptr && m->history->end_on_replay != 0) {
            m->position = static_cast<s16>(m->num_positions);
            m->position_jump = 2;
            m->pattern_break = 0;
            return;
        }
        m->position = m->playing_position;
        m->position_jump = 3;
        m->pattern_break = 0;
    }
}

// Fingerprint of the sequencing state a pattern loop jump leaves behind: the
// row it leads to, the pattern delay and every channel's loop count. Loops
// that lead to the same row with the same counts a second time in one visit
// of a pattern repeat for ever, as they do in the tracker.
u64 loop_fingerprint(const Module* m) {
    u64 h = 14695981039346656037ull;
    auto mix = [&h](u32 v) {
        for (int i = 0; i < 4; ++i) {
            h ^= (v >> (8 * i)) & 0xFF;
            h *= 1099511628211ull;
        }
    };
    mix(m->row);
    mix(m->pattern_delay_count);
    if (m->channels != nullptr) {
        for (int c = 0; c < m->num_channels; ++c) mix(m->channels[c].loop_count);
    }
    return h;
}

// Records the state a loop jump led to; true when it was reached before.
bool loop_state_repeats(Module* m) {
    PlayHistory* h = m->history;
    const u64 f = loop_fingerprint(m);
    for (u16 i = 0; i < h->num_loop_states; ++i) {
        if (h->loop_states[i] == f) return true;
    }
    // A full table starts again: a loop that repeats for ever still shows
    // its repeat within the next PLAY_LOOP_STATES jumps unless its cycle is
    // longer than that.
    if (h->num_loop_states == PLAY_LOOP_STATES) h->num_loop_states = 0;
    h->loop_states[h->num_loop_states++] = f;
    return false;
}

bool row_claimed(const Module* m, int position, u16 row) {
    const PlayHistory* h = m->history;
    if (h == nullptr || h->claimed_active == 0 || h->claimed_rows == nullptr || h->row_start == nullptr ||
        position < 0 || position >= m->num_positions)
        return false;
    const u32 first = h->row_start[position];
    if (first == PLAY_HISTORY_UNSEEN || row >= rows_at(m, position)) return false;
    const u32 bit = first + row;
    return (h->claimed_rows[bit >> 3] & (1u << (bit & 7))) != 0;
}

// A whole song played once with backward jumps disabled, where its rule set
// has QUIRK_PLAYS_LATER_SEQUENCES, at the end of a
// sequence of its order list: goes on with the first position holding a
// pattern that none of the rows played so far reaches (at its row 0), the
// rows played so far claimed, so that the new sequence ends where it
// reaches one of them. False when there is no such position (or the
// history cannot tell one), and for a subsong played on its own.
bool next_sequence(Module* m) {
    if (!play_has_quirk(*m, QUIRK_PLAYS_LATER_SEQUENCES)) return false;
    PlayHistory* h = m->history;
    if (h == nullptr || h->row_start == nullptr || h->rows == nullptr || h->claimed_rows == nullptr) return false;
    if (m->loop_allowed != 0 || m->wrap_song != 0 || m->loop_passes > 0 || h->repeating != 0 || h->end_on_replay != 0)
        return false;
    for (int p = 0; p < m->num_positions; ++p) {
        if (h->row_start[p] != PLAY_HISTORY_UNSEEN) continue;
        const u16 rows = rows_at(m, p);
        if (rows == 0) continue;
        // Without room for its bits the sequence could not be told apart.
        if (rows > h->pool_bits - h->used_bits) return false;
        std::memcpy(h->claimed_rows, h->rows, h->used_bits / 8 + 1);
        h->claimed_active = 1;
        h->num_loop_states = 0;
        h->pending_jump = 0;
        m->position = static_cast<s16>(p);
        m->row = 0;
        m->row_advance_skip = 0;
        m->pattern_break = 0;
        m->position_jump = 0;
        if (m->channels != nullptr)
            for (int c = 0; c < m->num_channels; ++c) {
                m->channels[c].loop_count = 0;
                m->channels[c].loop_row = -1;
            }
        return true;
    }
    return false;
}

// The order list has ended (or a loop can never end): stop the song, or
// with wrap_song start again at the restart position. Returns false when the
// song has stopped.
bool end_of_song(Module* m) {
    const bool another_pass = m->wrap_song == 0 && m->loop_allowed == 0 && m->loop_passes > 0;
    if (another_pass) --m->loop_passes;
    if (m->wrap_song == 0 && !another_pass) {
        // Left at an end marker inside the list, the next row would step
        // past it and play on: the song stands at the end of the list.
        m->position = static_cast<s16>(m->num_positions);
        return false;
    }
    m->position = static_cast<s16>(m->restart_position);
    if (m->restart_position == 0) {
        m->volume = initial_volume_of(m);
        m->speed = initial_speed_of(m);
        start_tempo(m);
    }
    play_history_clear(m);
    if (another_pass && m->history != nullptr) m->history->repeating = 1;
    return true;
}

// Steps 4.1 to 4.7 of a tick: returns false when the song has just ended and
// no pass may run on this tick.
bool start_row(Module* m) {
    // A jump or break set by an effect is decided here; a control
    // operation's move and the end of a pattern are taken as they are.
    bool loop_jumped = false;
    bool by_control = false;
    if (m->history != nullptr) {
        loop_jumped = m->history->loop_jumped != 0;
        by_control = m->history->control_move != 0;
        m->history->loop_jumped = 0;
        m->history->control_move = 0;
        // With backward jumps disabled, a loop jump whose loop ran out on
        // the same row is a jump back to rows already played: refused (the
        // song goes on with a jump or break of the row, else with the next
        // position), ending a subsong played on its own, or starting the
        // next pass of a repeat.
        if (loop_jumped && m->history->loop_spent != 0 && m->loop_allowed == 0 && !by_control) {
            loop_jumped = false;
            if (m->loop_passes > 0) {
                --m->loop_passes;
                play_history_clear(m);
                m->history->repeating = 1;
            } else if (m->position_jump != 0 && m->history->end_on_replay == 0) {
                m->row_advance_skip = 0;
                m->row = m->playing_row;
            } else {
                m->row_advance_skip = 0;
                m->pattern_break = 0;
                m->position_jump = m->history->end_on_replay != 0 ? 2 : 3;
                m->position = m->history->end_on_replay != 0 ? static_cast<s16>(m->num_positions) : m->playing_position;
            }
        }
        m->history->loop_spent = 0;
        m->history->loop_jumper = -1;
    }
    // Impulse Tracker and Scream Tracker 3 take a pattern loop's jump back
    // before a jump or break on the same row, in whichever channels they
    // stand: the jump or break acts once the loop has run out.
    // In Impulse Tracker a jump in a channel to the right of the loop wins;
    // the loop counts stay as they are.
    const bool jump_wins = m->history != nullptr && m->history->jump_after_loop != 0 &&
                           play_has_quirk(*m, QUIRK_LATER_JUMP_BEATS_LOOP);
    if (m->history != nullptr) m->history->jump_after_loop = 0;
    // With one loop at a time, a loop that a jump beat runs no more.
    if (jump_wins && m->channels != nullptr && play_has_quirk(*m, QUIRK_SOLO_LOOPS))
        for (int c = 0; c < m->num_channels; ++c) m->channels[c].loop_count = 0;
    if (loop_jumped && m->position_jump != 0 && !by_control && !jump_wins &&
        play_has_quirk(*m, QUIRK_LOOP_BEFORE_JUMP)) {
        m->position = m->playing_position;
        m->position_jump = 0;
        m->pattern_break = 0;
        const u16 target = m->history->loop_target;
        m->row_advance_skip = target == 0 ? 1 : 0;
        m->row = target == 0 ? 0 : static_cast<u16>(target - 1);
    }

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

    // Scream Tracker 2 takes a position jump once the pattern ends: at a
    // break (whose row starts the jump's pattern) or after its last row. A
    // control operation's move forgets it.
    if (m->history != nullptr && m->history->pending_jump != 0) {
        if (by_control) {
            m->history->pending_jump = 0;
        } else if (m->position_jump != 0 || m->row >= m->num_rows) {
            m->position = static_cast<s16>(m->history->pending_jump - 1);
            m->position_jump = 2;
            m->history->pending_jump = 0;
        }
    }

    if (m->position_jump != 0 && !by_control) decide_jump(m);

    // A pattern without rows (only a damaged module has one) is left after
    // one row instead of holding the song at this position for ever.
    if (m->row >= m->num_rows && m->position_jump == 0) m->position_jump = 3;

    // With backward jumps disabled, pattern loops that have come back to a
    // state they were in would repeat for ever, as they do in the tracker.
    // A subsong played on its own ends there; a whole song goes on with the
    // next position, where the next sequence of its order list starts (as
    // after a refused jump back), with no loop running.
    if (m->position_jump == 0 && loop_jumped && m->loop_allowed == 0 && loop_state_repeats(m)) {
        if (m->loop_passes > 0) {
            // The endless loop plays on as the next pass.
            --m->loop_passes;
            play_history_clear(m);
            m->history->repeating = 1;
        } else if (m->history->end_on_replay != 0) {
            m->position = static_cast<s16>(m->num_positions);
            m->position_jump = 2;
        } else {
            m->position = m->playing_position;
            m->position_jump = 3;
            m->row_advance_skip = 0;
            if (m->channels != nullptr)
                for (int c = 0; c < m->num_channels; ++c) m->channels[c].loop_count = 0;
        }
    }

    if (m->position_jump != 0) {
        m->row_advance_skip = 0;
        m->position = static_cast<s16>(m->position + m->position_jump - 2);
        // Impulse Tracker keeps the loop start across pattern changes.
        if (m->channels != nullptr && !play_has_quirk(*m, QUIRK_LOOP_START_KEPT))
            for (int c = 0; c < m->num_channels; ++c) m->channels[c].loop_row = -1;
        m->position_jump = 0;
        const u16 break_row = m->pattern_break;
        m->pattern_break = 0;
        if (m->history != nullptr) m->history->num_loop_states = 0;

        bool next = false;
        if (m->position >= m->num_positions || (m->position >= 0 && order_entry(m, m->position) == ORDER_END)) {
            next = next_sequence(m);
            if (!next && !end_of_song(m)) return false;
        }
        if (m->position < 0) m->position = static_cast<s16>(m->num_positions - 1);
        // The break row counts in the pattern that starts: beyond its rows
        // the pattern starts at row 0.
        if (!next) m->row = break_row < rows_at(m, m->position) ? break_row : 0;
    }

    // A later sequence of a whole song ends where it reaches a row played
    // before it started; the song goes on with the next one, if any.
    if (row_claimed(m, m->position, m->row) && !next_sequence(m)) {
        m->position = static_cast<s16>(m->num_positions);
        if (!end_of_song(m)) return false;
    }

    // A subsong played on its own ends where its sequence reaches a row an
    // earlier subsong plays: the rest is that subsong's music.
    if (m->history != nullptr && m->history->end_on_replay != 0 && m->history->claimed != nullptr &&
        m->history->claimed->has(m->position, m->row)) {
        m->position = static_cast<s16>(m->num_positions);
        if (!end_of_song(m)) return false;
    }

    m->playing_position = m->position;
    m->playing_row = m->row;
    mark_played(m);
    if (m->pattern_delay_count == 0)
        play_read_notes(m);
    else if (play_has_quirk(*m, QUIRK_DELAY_REPEATS_NOTE))
        play_repeat_delayed_notes(m);
    return true;
}

// A pool of one bit for every row of every order position's pattern, held to
// PLAY_HISTORY_MAX_BITS: bits are handed to the positions as they are
// played, so a long order list over a long pattern costs only what is heard.
// Positions fit a signed 16-bit count (checked by play_prepare) and rows a
// 16-bit one, so the total fits 32 bits.
bool alloc_history(Module* m) {
    m->history = static_cast<PlayHistory*>(mem_zalloc(sizeof(PlayHistory)));
    if (m->history == nullptr) return false;
    PlayHistory* h = m->history;
    const u32 entries = m->num_positions > 0 ? static_cast<u32>(m->num_positions) : 1u;
    h->row_start = static_cast<u32*>(mem_calloc(entries, sizeof(u32)));
    if (h->row_start == nullptr) return false;
    u32 bits = 0;
    for (int p = 0; p < m->num_positions && bits < PLAY_HISTORY_MAX_BITS; ++p) bits += rows_at(m, p);
    h->pool_bits = bits < PLAY_HISTORY_MAX_BITS ? bits : PLAY_HISTORY_MAX_BITS;
    h->rows = static_cast<u8*>(mem_calloc(h->pool_bits / 8 + 1, 1));
    if (h->rows == nullptr) return false;
    // The rows claimed by earlier sequences: only rule sets that play the
    // later sequences of a whole song need them (every reader allows for
    // their absence).
    if (!play_has_quirk(*m, QUIRK_PLAYS_LATER_SEQUENCES)) return true;
    h->claimed_rows = static_cast<u8*>(mem_calloc(h->pool_bits / 8 + 1, 1));
    return h->claimed_rows != nullptr;
}

void free_history(Module* m) {
    if (m->history == nullptr) return;
    std::free(m->history->row_start);
    std::free(m->history->rows);
    std::free(m->history->claimed_rows);
    std::free(m->history);
    m->history = nullptr;
}

}  // namespace

std::size_t play_history_bytes(const Module& module) {
    return module.history->pool_bits / 8 + 1;
}

void play_history_clear(Module* module) {
    if (module == nullptr || module->history == nullptr) return;
    PlayHistory* h = module->history;
    // Only the bits handed out can be set.
    if (h->rows != nullptr) std::memset(h->rows, 0, h->used_bits / 8 + 1);
    if (h->claimed_rows != nullptr) std::memset(h->claimed_rows, 0, h->used_bits / 8 + 1);
    h->claimed_active = 0;
    h->repeating = 0;
    if (h->row_start != nullptr) {
        const int entries = module->num_positions > 0 ? module->num_positions : 1;
        std::fill_n(h->row_start, entries, PLAY_HISTORY_UNSEEN);
    }
    h->used_bits = 0;
    h->num_loop_states = 0;
    h->loop_jumped = 0;
    h->loop_jumper = -1;
    h->loop_spent = 0;
    h->jump_after_loop = 0;
    h->control_move = 0;
    h->pending_jump = 0;
}

void play_claim_rows(const Module& module, ClaimedRows& into, std::size_t index) {
    if (module.num_positions <= 0) return;
    const auto count = static_cast<std::size_t>(module.num_positions);
    if (into.rows.size() < count) into.rows.resize(count);
    const PlayHistory* h = module.history;
    if (h == nullptr || h->row_start == nullptr || h->rows == nullptr) return;
    for (int p = 0; p < module.num_positions; ++p) {
        if (h->row_start[p] == PLAY_HISTORY_UNSEEN) continue;
        const u16 rows = rows_at(&module, p);
        for (u16 r = 0; r < rows; ++r) {
            if (!row_played(&module, p, r)) continue;
            std::vector<u16>& owners = into.rows[static_cast<std::size_t>(p)];
            if (owners.size() < rows) owners.resize(rows, 0);
            if (owners[r] == 0) owners[r] = static_cast<u16>(index + 1);
        }
    }
}

u16 play_min_tempo(const Module* module) {
    // Impulse Tracker plays tempo 31; the other trackers start at 32.
    return module != nullptr && play_has_quirk(*module, QUIRK_TEMPO_31) ? PLAY_MIN_TEMPO - 1 : PLAY_MIN_TEMPO;
}

u32 play_fine_tempo(const Module* module) {
    if (!play_has_quirk(*module, QUIRK_ST2_TEMPO)) {
        const u16 tempo = play_limit_tempo(static_cast<u16>(module->bpm + module->relative_speed), module);
        return static_cast<u32>(tempo) * TEMPO_FINE_ONE;
    }
    const s64 fine = static_cast<s64>(module->bpm) * TEMPO_FINE_ONE + module->bpm_fraction +
                     static_cast<s64>(module->relative_speed) * TEMPO_FINE_ONE;
    return static_cast<u32>(std::clamp<s64>(fine, TEMPO_FINE_MIN, TEMPO_FINE_MAX));
}

u16 play_limit_tempo(u16 tempo, const Module* module) {
    const u16 lowest = play_min_tempo(module);
    if (tempo < lowest) return lowest;
    const u16 flags = module != nullptr ? module->flags : 0;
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
        vars().lib_error = ERR_LOAD_HEADER;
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
    if (!alloc_history(module)) return 1;
    module->history->tempo_facts = play_scan_speed_tempo(*module);

    play_rewind(module);
    play_decide_vblank_timing(module);
    return 0;
}

void play_rewind(Module* module) {
    if (module == nullptr) return;
    if (module->channels != nullptr) {
        for (int c = 0; c < module->num_channels && c < MAX_CHANNELS; ++c) {
            ChannelState& ch = module->channels[c];
            ch.params.channel_level = static_cast<i8>(module->channel_volume[c]);
            ch.params.panning = static_cast<i16>(module->panning[c]);
            // The song's start forgets every pattern loop.
            ch.loop_row = -1;
            ch.loop_count = 0;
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
    start_tempo(module);
    module->real_channels = 0;
    module->row = 0;
    module->position_jump = 2;
    module->num_rows = 0xFFFF;
    module->pattern_break = 0;
    module->playing_position = 0;
    module->playing_row = 0;
    play_history_clear(module);
    // The first row start moves to the song's start, not a jump of the song.
    if (module->history != nullptr) module->history->control_move = 1;
}

void play_release(Module* module) {
    if (module == nullptr) return;
    if (module == vars().play_module) play_stop();
    std::free(module->channels);
    std::free(module->voices);
    module->channels = nullptr;
    module->voices = nullptr;
    free_history(module);
}

void play_handle_tick() {
    Module* m = vars().play_module;
    if (m == nullptr || m->suspended != 0 || m->position >= m->num_positions) return;
    if (m->channels == nullptr && m->num_channels > 0) return;
    if (m->voices == nullptr) return;

    // Song time. A tempo of 0 (never set by a sound module) counts as the
    // slowest tempo the mixer plays.
    if (play_has_quirk(*m, QUIRK_ST2_TEMPO)) {
        // A fine tempo: counted in 1/256 BPM, below which the remainder
        // stays (at most 255 BPM: it fits 16 bits).
        const u32 tempo = std::max<u32>(play_fine_tempo(m) / (TEMPO_FINE_ONE / 256u), 1u);
        const u32 units = m->time_remainder + TICK_TIME_UNITS * 256u;
        m->song_time += units / tempo;
        m->time_remainder = static_cast<u16>(units % tempo);
    } else {
        const u32 bpm = m->bpm != 0 ? m->bpm : PLAY_MIN_TEMPO;
        m->time_remainder = static_cast<u16>(m->time_remainder + TICK_TIME_UNITS);
        m->song_time += m->time_remainder / bpm;
        m->time_remainder = static_cast<u16>(m->time_remainder % bpm);
    }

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

}  // namespace kestal
