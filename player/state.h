// The player's records: the channel and voice states a module's playback
// runs on, their common head, the running envelopes and the record of what
// has been played. Internal header; Module holds pointers to these records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kestal/module.h"
#include "kestal/player.h"
#include "kestal/track.h"
#include "kestal/types.h"

namespace kestal {

inline constexpr u8 TRIGGER_NONE = 0;
inline constexpr u8 TRIGGER_NOTE = 1;
inline constexpr u8 TRIGGER_SAMPLE = 2;
inline constexpr u8 TRIGGER_ENVELOPE = 4;

inline constexpr u8 KEY_RELEASED = 0x01;
inline constexpr u8 KEY_FADING = 0x02;

// Entries of Module.voices. The passes walk out_music_voices voices; the array
// is sized for every count a byte can hold, so that a later change of the
// music voice count can never take them past its end.
inline constexpr int PLAY_VOICE_SLOTS = 256;

struct VoiceParams {
    Instrument* instrument;
    Sample* sample;
    u8 sample_index;
    u8 note;
    i16 voice_volume;
    i8 channel_level;
    u16 fade_level;
    i16 panning;
    u8 trigger;
    u16 period;
    u8 note_action;
    u8 vol_env_flags;
    u8 pan_env_flags;
    u8 pitch_env_flags;
    u8 key_state;
    i16 sample_handle;
    u8 delay_ticks;
    i32 start_pos;
    // A new envelope tick position for this tick (FastTracker 2 Lxx), applied
    // by the voice update after any envelope restart; set by the effect pass.
    u8 env_pos_pending;
    u8 env_pos;
    // Resonant filter (0-127 each); without filter_on the voice is unfiltered
    // (cutoff 127, resonance 0).
    u8 filter_on;
    u8 filter_cutoff;
    u8 filter_resonance;
    u8 play_backwards;  // the voice runs backwards (set by a command, cleared by a note)
};

struct EnvelopeState {
    u8 flags;
    u8 num_points;
    u8 sustain_start;
    u8 sustain_end;
    u8 loop_start;
    u8 loop_end;
    i16 tick_pos;
    u16 index_from;
    u16 index_to;
    EnvPoint* points;
    // Sustain and loop act only on their exact points (set by the voice
    // update from QUIRK_EXACT_ENVELOPE_POINTS before the envelope runs).
    u8 exact_points;
};

struct VoiceState;

// ChannelState.tremor_phase of the held tremor (QUIRK_HELD_TREMOR) besides
// its running count (bit 7 the phase, set: on; the low bits the ticks left):
// the count was started afresh and waits for a tremor row, and a tremor row
// took it up and starts the on phase on its next tick.
inline constexpr u8 HELD_TREMOR_FRESH = 0x20;
inline constexpr u8 HELD_TREMOR_STARTED = 0x40;

struct ChannelState {
    VoiceParams params;
    VoiceState* voice;
    u8 voice_index;
    u8 muted;
    u16 fine_offset;
    u8 row_note;
    u8 prev_note;
    i16 period_set;
    i16 volume_set;
    u8 dup_action;
    u8 dup_type;
    u8* row_data;
    i8 retrig_count;
    u32 tuning;
    i16 volume;
    i16 base_volume;
    u16 base_period;
    u16 target_period;
    // Effect memories.
    u8 arp_memory;
    u8 pan_slide_memory;
    u16 slide_memory;
    u16 porta_memory;
    u8 tremor_phase;
    u8 tremor_memory;
    u8 tremor_on;  // the tremor count-down is in its on phase
    u8 tremor_muted;  // the tremor silenced the channel until a volume is set (QUIRK_HELD_TREMOR)
    u8 volslide_memory;
    i8 slide_active;
    u8 retrig_interval;
    u8 retrig_volume_mode;
    u8 waveforms;
    i8 vibrato_phase;
    u8 vibrato_speed;
    u8 vibrato_depth;
    i8 tremolo_phase;
    u8 tremolo_speed;
    u8 tremolo_depth;
    u8 fine_vol_up_memory;
    u8 fine_vol_down_memory;
    u8 fine_porta_up_memory;
    u8 fine_porta_down_memory;
    u8 xfine_up_memory;
    u8 xfine_down_memory;
    u32 offset_high;
    u16 offset_memory;
    u8 s_command_memory;
    u8 s_param_memory;
    u8 chanvol_slide_memory;
    u8 panbrello_waveform;
    u8 panbrello_phase;
    i8 panbrello_speed;
    u8 panbrello_depth;
    u16 sample_changed;
    u8 volcol_kind_memory;
    u8 volcol_param_memory;
    i16 loop_row;
    u16 loop_count;
    // Ticks of the current row before this one, counted across the repeats
    // of a pattern delay (FastTracker 2 key-off timing).
    u16 row_ticks;
    // 1 while the tone portamento has a target to reach (Impulse Tracker
    // forgets the target once it is reached).
    u8 porta_target_active;
    // Impulse Tracker keeps the global volume slide memory per channel.
    u8 global_slide_memory;
    u8 row_instrument;         // the current row carries an instrument number
    u8 row_sets_volume;        // the current row carries a volume command (OP_PT_C)
    u8 note_delayed;
    // A tone portamento ran on this tick (2: and set the speed).
    u8 porta_this_tick;           // the current row delays its note (note delay command)
    u8 filter_glide_from;      // a smooth filter macro's value at the row's start
    VoiceState* carry_voice;   // the voice of the channel's previous note
    TrackCursor row_cursor;    // where the last row lookup ended
};

struct VoiceState {
    VoiceParams params;
    EnvelopeState vol_env;
    EnvelopeState pan_env;
    EnvelopeState pitch_env;
    u16 autovib_phase;
    u16 autovib_sweep;
    u32 loudness;
    i32 attached;
    i16 owner_channel;
    u16 base_note_period;
    ChannelState* owner;
    // What the mixer voice was last told, so each change is sent once.
    u8 sustain_released;  // handed from the sustain loop to the normal loop
    u8 direction_sent;    // 1 = running backwards
    u8 filter_sent;       // a filter setting was sent since the voice was set up
    u8 sent_cutoff;
    u8 sent_resonance;
};

// What the speed and tempo commands of the whole song hold.
struct SongTempoFacts {
    // Some row holds both a speed and a tempo command (in any channels).
    u8 speed_and_tempo_row;
    // The largest speed or tempo command's operand anywhere in the song.
    u8 highest_command;
};

// Pattern-loop states kept per visit of a pattern (see PlayHistory).
inline constexpr int PLAY_LOOP_STATES = 256;

// A history position none of whose rows has bits yet.
inline constexpr u32 PLAY_HISTORY_UNSEEN = 0xFFFFFFFFu;
// The most played-row bits a history holds (2 MB): at the fastest speed and
// tempo the player runs, more than a day of rows that each start a position
// or follow one. Positions first played once the pool is spent are not
// remembered: a jump to them is followed as to music not heard yet.
inline constexpr u32 PLAY_HISTORY_MAX_BITS = 1u << 24;

// The rows the subsongs play, each marked with the first subsong that plays
// it (its index + 1; 0 for a row none plays), per order position (an empty
// list for a position none of them plays): a subsong ends where its
// sequence reaches a row that one of the `before` subsongs ahead of it plays.
struct ClaimedRows {
    std::vector<std::vector<u16>> rows;
    std::size_t before = 0;
    bool has(int position, u16 row) const {
        if (position < 0 || static_cast<std::size_t>(position) >= rows.size()) return false;
        const std::vector<u16>& r = rows[static_cast<std::size_t>(position)];
        return row < r.size() && r[row] != 0 && r[row] <= before;
    }
};

// What the sequencer has played since the song's start, so that with
// backward jumps disabled a jump to music not heard yet can be told from a
// repeat, and a pattern loop that can never end from one that will.
struct PlayHistory {
    // One bit per row of every order position played so far. A position is
    // given its bits from the pool `rows` the first time one of its rows is
    // played: row_start[p] is the first bit of position p, or
    // PLAY_HISTORY_UNSEEN while none of its rows has been played (or the
    // pool has no room left for them). row_start has num_positions entries;
    // the pool holds pool_bits bits, of which used_bits are handed out.
    u32* row_start;
    u8* rows;
    u32 pool_bits;
    u32 used_bits;
    // A whole song played with backward jumps disabled goes on after its
    // end with the first position none of its rows has reached, as the next
    // sequence of its order list. `claimed` (laid out as `rows`, as large)
    // holds the rows played before that sequence started, once
    // `claimed_active` is set: the sequence ends where it reaches one.
    u8* claimed_rows;
    u8 claimed_active;
    // Set once a repeat has started a pass: a song played more than once is
    // its first sequence played again, not cut into sequences.
    u8 repeating;
    // Fingerprints of the pattern-loop states reached by loop jumps during
    // the current visit of a pattern.
    u64 loop_states[PLAY_LOOP_STATES];
    u16 num_loop_states;
    // Set by a pattern loop that jumped back on this row, with the row the
    // jump leads to.
    u8 loop_jumped;
    u16 loop_target;
    // The channel whose loop state made that jump (-1 for none), and whether
    // a later loop command on the row ran that same loop out: the row then
    // goes back with no loop running, a jump back like any other.
    i16 loop_jumper;
    u8 loop_spent;
    // Set by a position jump on a row after a channel's loop jumped back
    // on it: the jump stands to the right of the loop.
    u8 jump_after_loop;
    // Set by a control operation that moved the position: the next row
    // start takes the move as it is.
    u8 control_move;
    // Every speed command sets the speed, also at or above the tempo
    // threshold: the song is timed by the vertical blank (decided when
    // playback is prepared, see play_decide_vblank_timing).
    u8 vblank_speeds;
    // A position jump waiting for the pattern to end (QUIRK_JUMP_AT_PATTERN_END):
    // its position + 1, or 0 for none.
    u16 pending_jump;
    // The song's speed and tempo commands, read when playback is prepared.
    SongTempoFacts tempo_facts;
    // A jump to a row already played ends the song instead of going on at
    // the next position (a subsong played on its own). Kept by
    // play_history_clear.
    u8 end_on_replay;
    // With end_on_replay, the rows earlier subsongs played (not owned; null
    // for none): a row start reaching one ends the song. Kept by
    // play_history_clear.
    const ClaimedRows* claimed;
};

// Tells whether a song marked Module.vblank_candidate is timed by the
// vertical blank: every speed command below 100, no row with both a speed
// and a tempo command, a song at least VBLANK_MIN_SECONDS long as the
// commands time it, and shorter with every command a speed. Sets
// PlayHistory.vblank_speeds then. Needs the module prepared and rewound
// (with tempo_facts read); runs the song without mixing, twice at most.
void play_decide_vblank_timing(Module* module);
inline constexpr double VBLANK_MIN_SECONDS = 480.0;
inline constexpr u8 VBLANK_HIGHEST_COMMAND = 100;  // commands stay below it

// Reads every row of every pattern of the module for its speed and tempo
// commands (OP_PT_F; at or above the tempo threshold a tempo). Uses the
// calling thread's track reader; call it outside the passes.
SongTempoFacts play_scan_speed_tempo(const Module& module);

// One independent sequence of a module's order list: the position it starts
// at and its length in seconds.
struct SubsongSpan {
    int first_position;
    double seconds;
};

// Splits the order list of a module standing at its start (as play_start or
// play_rewind leave it) into subsongs: the first starts at position 0; each
// next one at the first position holding a pattern that no earlier one
// reaches. Each is walked like play_song_length, ending at the first jump
// back to a row it played or at the first row an earlier one played, and cut at `limit_seconds` (a subsong cut there
// is the last one: where it would go on is not known). The module is left
// as it was. Empty when memory runs out (lib_error = ERR_NO_MEMORY).
// With `claimed`, the rows the first `max_count` subsongs play are marked in
// it (the walk stops after them).
std::vector<SubsongSpan> play_find_subsongs(Module* module, double limit_seconds,
                                            std::size_t max_count = SIZE_MAX, ClaimedRows* claimed = nullptr);

// Marks every row the module's history holds as played, and no subsong
// marked before, as played by subsong `index` in `into`.
void play_claim_rows(const Module& module, ClaimedRows& into, std::size_t index);

// Forgets every played row and loop state (the song starts afresh).
void play_history_clear(Module* module);

// The size of the played-row pool of a module's history (the module must
// have a history).
std::size_t play_history_bytes(const Module& module);

// The slowest tempo the module's tracker plays: 31 for Impulse Tracker
// modules, PLAY_MIN_TEMPO for all others.
u16 play_min_tempo(const Module* module);
// A tempo held to the range the module's tracker and flags allow.
u16 play_limit_tempo(u16 tempo, const Module* module);
// The tempo the module's ticks last by, in 1/65536 BPM (player/tempo.h):
// its tempo and fraction with the relative speed, held to the range the
// mixer plays (a whole tempo as play_limit_tempo holds it). Never 0.
u32 play_fine_tempo(const Module* module);
// The pattern at the current order position, or -1 when there is none: past
// the end of the order list, or an entry naming no pattern (ORDER_END, or a
// damaged list).
int play_current_pattern(const Module* module);


}  // namespace kestal
