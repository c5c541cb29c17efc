// The player: what a host drives playback with. A loaded module (Module,
// kestal/module.h) carries its own playback state, prepared by the loader
// framework; the functions below start and stop it, move between its order
// positions, mute channels and change its tempo, speed and song volume. The
// mixer calls play_handle_tick once per tick while a module plays.
//
// Every function acts on the calling thread's current context (kestal/
// context.h): its playing module, its driver and its voices. Two contexts
// may play two modules in two threads; within one context the calls are made
// from one thread at a time, and the library takes no locks. A module is
// played by one context at a time.
#pragma once

#include "kestal/export.h"

#include "kestal/context.h"

#include "kestal/module.h"
#include "kestal/types.h"

namespace kestal {

// The module the default context plays, empty when it plays none (the
// current context's is play_current_module()).
inline Module*& play_module = detail::default_vars.play_module;

// Tempo and speed limits: the slowest tempo the mixer plays (one less for
// Impulse Tracker modules), the fastest tempo without MOD_WIDE_TEMPO, and the
// most ticks a row may have.
inline constexpr u16 PLAY_MIN_TEMPO = 32;
inline constexpr u16 PLAY_MAX_NARROW_TEMPO = 255;
inline constexpr u16 PLAY_MAX_SPEED = 32;

// ---------------------------------------------------------------------------
// Preparation and the tick (the loader framework and the mixer call these; a
// host that composes a module in memory calls play_prepare itself).

// Allocates the module's channel, voice and history records (owned by the
// module, released by play_release or mod_free) and sets the playback state
// to the song's start. Returns 0 on success, 1 on failure: a null module, a
// module with more than MAX_CHANNELS channels or more than 32767 order
// positions (lib_error = ERR_LOAD_HEADER), or no memory (ERR_NO_MEMORY; the
// records already allocated stay with the module for play_release).
KESTAL_API int play_prepare(Module* module);
// Returns the module's playback state to the song's start: position 0, the
// initial speed, tempo and song volume, song time 0, channel volumes and
// pannings from the module. A null module is ignored.
KESTAL_API void play_rewind(Module* module);
// Stops the module if the current context plays it and releases its channel,
// voice and history records (the pointers become empty). A null module is
// ignored. mod_free calls it.
KESTAL_API void play_release(Module* module);
// One tick of the current context's playing module: song time, rows and
// order positions, notes, effects and the voice update, which sends volume,
// panning and frequency of every voice to the context's driver and the tempo
// to out_bpm. Does nothing without a playing module, while it is paused, or
// once its song has ended. The context's default out_player_hook.
KESTAL_API void play_handle_tick();

// The length of the song in seconds as its song time counts it, found by
// running the sequencer tick by tick from the module's current playback
// state to the song's end, without mixing. The song's own flags decide where
// it ends (loop_allowed, wrap_song); a song still playing after
// `limit_seconds` answers the time reached then.
//
// The run works on a copy of the module's playback state inside a context of
// its own that has no driver: the module, the caller's context (its playing
// module, driver, voices, out_bpm, trace setting and the random generator of
// the effects) are left exactly as they were, and nothing is printed.
// Answers -1 for a null module, or when memory runs out (lib_error =
// ERR_NO_MEMORY in the current context). The module must not be played by
// another thread during the call.
KESTAL_API double play_song_length(Module* module, double limit_seconds);

// ---------------------------------------------------------------------------
// Control interface. Every operation acts on the current context's playing
// module; those that need one do nothing without it, and the queries then
// answer the fixed values given.

// Makes the module the current context's playing one and starts the
// driver's output if it is not running. Another module that was playing is
// paused (its suspended flag set) and every music voice is stopped; the
// random values of the effects then start afresh, so a song's render does
// not depend on what played before. Playback continues from the module's
// current playback state (right after loading: the song's start). Starting
// the module already playing only ends its pause. A null module is ignored.
// The module stays the caller's; it must outlive its playing (play_stop or
// mod_free end it).
KESTAL_API void play_start(Module* module);
// Pauses the playing module and makes none play; stops the driver's output
// unless sound-effect voices are configured. Voices are not stopped.
KESTAL_API void play_stop();
// 1 while a module plays and its song has not ended, else 0.
KESTAL_API int play_active();
// The next order position, the previous one (from the first: the last), or
// `position` (held to the song's end: a position at or past the end of the
// order list ends the song). The move takes effect at the next tick, which
// starts the position's first row; every music voice is stopped and a pause
// ends. play_jump_to(0) also rewinds the song (play_rewind).
KESTAL_API void play_skip_forward();
KESTAL_API void play_skip_back();
KESTAL_API void play_jump_to(u16 position);

// The selectors of the mute operations: the channels inside or outside the
// range first..last. Any other first argument is a channel number and the
// range arguments are not used.
inline constexpr int CHAN_RANGE_OUTSIDE = 32000;
inline constexpr int CHAN_RANGE_INSIDE = 32001;

// Mute, unmute or toggle one channel (arg = its number) or a range (arg =
// CHAN_RANGE_INSIDE or CHAN_RANGE_OUTSIDE, first..last). A channel number out
// of range, or a range with first > last, last past the module's channels or
// first = last = 0, changes nothing. A muted channel keeps playing silently.
KESTAL_API void play_channels_mute(int arg, int first = 0, int last = 0);
KESTAL_API void play_channels_unmute(int arg, int first = 0, int last = 0);
KESTAL_API void play_channels_toggle(int arg, int first = 0, int last = 0);
// 1 when the channel is muted; 1 also without a playing module or for a
// channel out of range.
KESTAL_API int play_channel_is_muted(u8 channel);
// The voice the channel last drove; -1 for a channel out of range, 0
// without a playing module.
KESTAL_API int play_channel_voice_index(u8 channel);
// The channel's current period; 0 without a playing module or for a
// channel out of range.
KESTAL_API u16 play_channel_current_period(u8 channel);
// 1 while the playing module is paused, and without a playing module.
KESTAL_API int play_is_paused();
// Pauses a playing module or ends its pause.
KESTAL_API void play_pause_toggle();
// Ticks per row: 0 gives 1, above PLAY_MAX_SPEED gives PLAY_MAX_SPEED. The
// current row's tick count is not restarted.
KESTAL_API void play_set_ticks_per_row(u16 speed);
// Tempo, held to the range the module's tracker and flags allow (see
// PLAY_MIN_TEMPO, PLAY_MAX_NARROW_TEMPO); the mixer takes it at the next tick.
KESTAL_API void play_set_bpm(u16 tempo);
// Song volume 0..128 (values outside are held to the range).
KESTAL_API void play_set_song_volume(s16 volume);
// The current context's playing module, empty when none plays. The module
// stays owned by whoever loaded it.
KESTAL_API Module* play_current_module();

}  // namespace kestal
