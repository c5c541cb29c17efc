// The player: per-channel and per-voice playback records, the sequencer and
// the passes it runs every tick.
#pragma once

#include "kestal/export.h"

#include "kestal/context.h"

#include "kestal/module.h"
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
};

struct VoiceState;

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

// The module being played, empty when nothing plays.
inline Module*& play_module = detail::default_vars.play_module;

// Pattern-loop states kept per visit of a pattern (see PlayHistory).
inline constexpr int PLAY_LOOP_STATES = 256;

// What the sequencer has played since the song's start, so that with
// backward jumps disabled a jump to music not heard yet can be told from a
// repeat, and a pattern loop that can never end from one that will.
struct PlayHistory {
    // One bit per row of every order position: bit row_start[p] + r is set
    // once row r of position p has been played. row_start has
    // num_positions + 1 entries.
    u32* row_start;
    u8* rows;
    // Fingerprints of the pattern-loop states reached by loop jumps during
    // the current visit of a pattern.
    u64 loop_states[PLAY_LOOP_STATES];
    u16 num_loop_states;
    // Set by a pattern loop that jumped back on this row, with the row the
    // jump leads to.
    u8 loop_jumped;
    u16 loop_target;
    // Set by a control operation that moved the position: the next row
    // start takes the move as it is.
    u8 control_move;
};

// Forgets every played row and loop state (the song starts afresh).
KESTAL_API void play_history_clear(Module* module);

// Tempo and speed limits: the slowest tempo the mixer plays (one less for
// Impulse Tracker modules, see play_min_tempo), the fastest tempo without
// MOD_WIDE_TEMPO, and the most ticks a row may have.
inline constexpr u16 PLAY_MIN_TEMPO = 32;
inline constexpr u16 PLAY_MAX_NARROW_TEMPO = 255;
inline constexpr u16 PLAY_MAX_SPEED = 32;

// The slowest tempo the module's tracker plays: 31 for Impulse Tracker
// modules, PLAY_MIN_TEMPO for all others.
KESTAL_API u16 play_min_tempo(const Module* module);
// A tempo held to the range the module's tracker and flags allow.
KESTAL_API u16 play_limit_tempo(u16 tempo, const Module* module);
// The pattern at the current order position, or -1 when there is none: past
// the end of the order list, or an entry naming no pattern (ORDER_END, or a
// damaged list).
KESTAL_API int play_current_pattern(const Module* module);

// Sequencer.
KESTAL_API int play_prepare(Module* module);
KESTAL_API void play_rewind(Module* module);
KESTAL_API void play_release(Module* module);
KESTAL_API void play_handle_tick();

// The length of the song in seconds as its song time counts it, found by
// running the sequencer (play_handle_tick) tick by tick from the module's
// current playback state to the song's end, without mixing: during the run no
// voice operation reaches the driver (every voice reads as ended) and no
// trace is printed. The song's own
// flags decide where it ends (loop_allowed, wrap_song); a song still playing
// after `limit_seconds` answers the time reached then. Afterwards the
// module's playback state, play_module, lib_driver, lib_voice_samples and
// out_bpm are as they were; the
// random effects have drawn from rand(). Answers -1 for a null module or when
// the state cannot be saved (ERR_NO_MEMORY).
KESTAL_API double play_song_length(Module* module, double limit_seconds);

// Passes run by every tick, in this order.
KESTAL_API void play_read_notes(Module* module);
KESTAL_API void play_run_effects(Module* module);
KESTAL_API void play_apply_note_actions(Module* module);
KESTAL_API void play_assign_voices(Module* module);
KESTAL_API void play_late_nna_pass(Module* module);
KESTAL_API void play_update_voices(Module* module, int fade_factor);

// Random numbers: (range x r) / 32768 for r drawn from rand() reduced to 15
// bits, that is 0 .. range - 1.
KESTAL_API int fx_random(int range);

// Runs one channel's effect opcodes of the current row through the dispatch
// table; returns the OR of the handlers' results (1 = explicit volume slide).
KESTAL_API int play_dispatch_effects(Module* module, int channel_index, ChannelState* channel);
// Chooses a music voice for a new note: a free one, else the quietest
// stealable one; -1 when none may be taken.
KESTAL_API int play_find_voice(Module* module);
// The S7x past-note / new-note-action / envelope switch commands.
KESTAL_API void play_nna_command(Module* module, ChannelState* channel, u8 x);
// The channel's resonant filter: cutoff and resonance 0-127, a negative value
// keeping the one set; the first setting starts from the open filter.
KESTAL_API void play_set_filter(VoiceParams& params, int cutoff, int resonance);
// A note of an instrument with its own filter settings applies them.
KESTAL_API void play_apply_instrument_filter(ChannelState* channel, const Instrument* instrument);
// Key off: the key is released, and the fade-out starts at once unless the
// volume envelope (by env_flags) is on and does not loop.
KESTAL_API void play_release_key(VoiceParams& params, u8 env_flags);

// Envelopes of the voice update.
// Tick n of an envelope outputs its position n: play_env_start outputs
// position 0 (its first point), each play_env_step the next position. The
// voice's key state decides whether a sustain holds; the end of an envelope
// with ENV_END_FADE starts the voice's fade-out.
KESTAL_API s16 play_env_start(EnvelopeState* state, const Envelope* envelope, VoiceState* voice);
KESTAL_API s16 play_env_step(VoiceState* voice, EnvelopeState* state, s16 default_value);
// Moves a running envelope to a tick position, held to its last point; the
// next step outputs the value there.
KESTAL_API void play_env_set_position(EnvelopeState* state, int position);
KESTAL_API s16 play_apply_pan_envelope(s16 envelope_value, s16 panning);
// A new note's envelope continues the one of the channel's previous voice
// (from) when it carries and is the same instrument's; true when it did.
KESTAL_API bool play_env_carry(VoiceState* voice, EnvelopeState* state, const Envelope* envelope,
                    const VoiceState* from, EnvelopeState VoiceState::*which);
// The voice's loop and direction follow its key and its channel: a released
// key leaves the sustain loop, a change of direction is sent once.
KESTAL_API void play_update_voice_loop(VoiceState* voice, s8 voice_number);
// The voice's filter setting, its cutoff scaled by a filter envelope value
// 0-64 (negative: none), sent to the mixer when it changes.
KESTAL_API void play_update_voice_filter(VoiceState* voice, s8 voice_number, int envelope);

// Control interface. The selectors of the mute operations; any other first
// argument is a channel number and the range arguments are not used.
inline constexpr int CHAN_RANGE_OUTSIDE = 32000;
inline constexpr int CHAN_RANGE_INSIDE = 32001;

KESTAL_API void play_start(Module* module);
KESTAL_API void play_stop();
KESTAL_API int play_active();
KESTAL_API void play_skip_forward();
KESTAL_API void play_skip_back();
KESTAL_API void play_jump_to(u16 position);
KESTAL_API void play_channels_mute(int arg, int first = 0, int last = 0);
KESTAL_API void play_channels_unmute(int arg, int first = 0, int last = 0);
KESTAL_API void play_channels_toggle(int arg, int first = 0, int last = 0);
KESTAL_API int play_channel_is_muted(u8 channel);
KESTAL_API int play_channel_voice_index(u8 channel);
KESTAL_API u16 play_channel_current_period(u8 channel);
KESTAL_API int play_is_paused();
KESTAL_API void play_pause_toggle();
KESTAL_API void play_set_ticks_per_row(u16 speed);
KESTAL_API void play_set_bpm(u16 tempo);
KESTAL_API void play_set_song_volume(s16 volume);
KESTAL_API Module* play_current_module();

}  // namespace kestal
