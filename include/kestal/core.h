// The output settings, the library life cycle, the voice interface and the
// driver registry: what a host and a host's own driver use.
#pragma once

#include "kestal/export.h"

#include "kestal/context.h"
#include "kestal/driver_ops.h"

#include "kestal/types.h"

namespace kestal {

struct Sample;
struct SampleLoadRequest;

// Output mode flags (out_mode).
inline constexpr u16 MODE_16BIT = 0x0001;
inline constexpr u16 MODE_STEREO = 0x0002;
inline constexpr u16 MODE_SOFT_SFX = 0x0004;
inline constexpr u16 MODE_SOFT_MUSIC = 0x0008;
inline constexpr u16 MODE_HQ_MIXER = 0x0010;
inline constexpr u16 MODE_SURROUND = 0x0100;
inline constexpr u16 MODE_INTERPOLATE = 0x0200;
inline constexpr u16 MODE_REVERSE = 0x0400;

// Sample types handed to the library's sample operations.
inline constexpr int SMP_TYPE_MUSIC = 0;
inline constexpr int SMP_TYPE_SFX = 1;
// Sample kinds handed to drivers.
inline constexpr int SAMPLE_KIND_HARDWARE = 0;
inline constexpr int SAMPLE_KIND_SOFTWARE = 1;

inline constexpr u8 SFX_PROTECTED = 0x01;

inline constexpr u32 LIB_VERSION = 0x3010A;


// Output settings.
inline u16& out_frequency = detail::default_vars.out_frequency;
inline u16& out_mode = detail::default_vars.out_mode;
inline u8& out_volume = detail::default_vars.out_volume;
inline u8& out_music_volume = detail::default_vars.out_music_volume;
inline u8& out_sfx_volume = detail::default_vars.out_sfx_volume;
inline u8& out_reverb = detail::default_vars.out_reverb;
inline u8& out_pan_separation = detail::default_vars.out_pan_separation;
inline u16& out_device = detail::default_vars.out_device;
inline u16& out_bpm = detail::default_vars.out_bpm;
inline PlayerHook& out_player_hook = detail::default_vars.out_player_hook;
// Diagnostic trace prints on standard output (the player's line per channel
// and row, the sample decoder's chunk marker): 1 prints them, 0 silences
// them. Off by default; the render tool turns them on.
inline u8& out_trace = detail::default_vars.out_trace;

// Voice counts.
inline u8& out_music_voices = detail::default_vars.out_music_voices;
inline u8& out_sfx_voices = detail::default_vars.out_sfx_voices;
inline u8& out_hard_voices = detail::default_vars.out_hard_voices;
inline u8& out_soft_voices = detail::default_vars.out_soft_voices;
inline u8& out_num_voices = detail::default_vars.out_num_voices;

// Output drivers. A driver is a record of data (name, version, voice limits,
// alias) and operation slots, registered with drv_register and selected
// through out_device. The slots come in two versions:
//
// - the context-taking table DriverOps, reached through the record's ops
//   field: every operation receives the context it acts on, so a driver can
//   keep its state per context and serve several contexts at once (the
//   built-in drivers are written this way and fill only ops);
// - the record's own slots, without a context: a driver that fills only these
//   (ops empty) works as before; its operations are called on whichever
//   context is current on the calling thread and it keeps its own state.
//
// For each operation the library calls the DriverOps slot when the record
// has an ops table with that slot filled, else the record's own slot. The
// operations, their order and their contracts are listed once in
// kestal/driver_ops.h: parse_params, detect, load_sample, unload_sample,
// free_space, sample_bytes, init, shutdown, reset, set_voices, start, stop,
// update, update_paused and the voice_ operations (voice_set_loop and
// voice_set_filter are optional: drivers without them play sustain loops as
// plain loops and never filter).
struct DriverOps {
    KESTAL_DRIVER_OPS(KESTAL_OP_CONTEXT_SLOT)
};

// Output driver record: data and operation slots (see above). The layout of
// every field before ops is that of the first version of the interface.
struct Driver {
    Driver* next;
    const char* name;
    const char* version;
    u8 max_hard_voices;
    u8 max_soft_voices;
    const char* alias;
    KESTAL_DRIVER_OPS(KESTAL_OP_SLOT)
    // The context-taking operations; empty for a driver of the first
    // version (a record that does not name the field leaves it empty). Not
    // owned: the table must outlive the record's registration.
    const DriverOps* ops = nullptr;
};

// Life cycle. Every call below acts on the calling thread's current context
// (kestal/context.h); a context must be used by one thread at a time, and
// different contexts may be used in different threads at once.
//
// Opens the driver numbered out_device (1 = first registered; 0 = the first
// whose detect answers, the parameters then dropped), handing it the
// parameter string (may be empty; not kept). 0 success, 1 failure with
// lib_error set, the handler called and the silent driver standing in. A
// second call first shuts the open driver down. An out_frequency below
// LIB_MIN_OUT_FREQUENCY is refused with ERR_OUTPUT_FREQUENCY before any
// driver is opened.
KESTAL_API int lib_init(const char* params);
// The lowest output rate lib_init accepts, in Hz.
inline constexpr u16 LIB_MIN_OUT_FREQUENCY = 4000;
// Stops the output, shuts the driver down and clears the voice counts; the
// silent driver stands in afterwards. Safe before any lib_init.
KESTAL_API void lib_exit();
// Re-opens the driver (its reset, or a shutdown and lib_init when it has none
// or out_device changed) keeping the voice counts, the loaded samples and the
// output state. 0 success, 1 failure (the library is then shut down).
KESTAL_API int lib_reset(const char* params);
// Sets up music and sound-effect voices (-1 keeps a count; both 0 is refused
// with 1) under the driver's limits; 0 success, 1 failure (the library is
// then shut down). A request for the counts already set up changes nothing:
// playing voices go on undisturbed. Before lib_init it answers 1 with
// lib_error = ERR_NOT_INITIALIZED, and so a load that asks for voices
// answers no module with that code.
KESTAL_API int lib_set_num_voices(int music, int sfx);
// Starts the driver's output (0 success, 1 when its start fails) and stops it.
KESTAL_API int lib_enable_output();
KESTAL_API void lib_disable_output();
// Whether the output is started.
KESTAL_API int lib_active();
// Has the driver produce and deliver its next buffer (its paused update while
// the playing module is suspended); nothing while the output is stopped.
KESTAL_API void lib_update();
// Replaces the hook the mixer calls once per tick; returns the previous one.
KESTAL_API PlayerHook lib_set_player_hook(PlayerHook hook);
// 0x3010A.
KESTAL_API u32 lib_version();
// 1: each context may be used in a thread of its own (one thread per context
// at a time; the library takes no locks).
KESTAL_API int lib_threads_supported();
// Do nothing (kept for callers that bracket their calls with them).
KESTAL_API void lib_enter();
KESTAL_API void lib_leave();

// Voice interface; voice numbers are signed bytes, invalid ones do nothing
// (getters answer 0, lib_voice_get_panning PAN_CENTER). Volumes 0-256 are
// scaled by the master and group volumes, pannings 0-255 (or PAN_SURROUND)
// by the separation, frequencies in Hz divided by the sample's div_factor.
// The Sample records are the caller's and must outlive the voices playing
// them (see lib_forget_samples). A sample with an FM instrument (fm_kind)
// plays on the context's FM synthesiser, prepared by play_start, instead of
// the driver (silent in a build without it); lib_voice_stopped answers 0
// while its key is down.
KESTAL_API void lib_voice_set_volume(s8 voice, u16 volume);
KESTAL_API u16 lib_voice_get_volume(s8 voice);
KESTAL_API void lib_voice_set_frequency(s8 voice, u32 frequency);
KESTAL_API u32 lib_voice_get_frequency(s8 voice);
KESTAL_API void lib_voice_set_panning(s8 voice, u32 panning);
KESTAL_API u32 lib_voice_get_panning(s8 voice);
KESTAL_API void lib_voice_play(s8 voice, Sample* sample, u32 start);
KESTAL_API void lib_voice_play_guarded(s8 voice, Sample* sample, u32 start);
KESTAL_API void lib_voice_stop(s8 voice);
KESTAL_API int lib_voice_stopped(s8 voice);
KESTAL_API s32 lib_voice_get_position(s8 voice);
KESTAL_API u32 lib_voice_real_volume(s8 voice);
// The voice's loop and direction replaced without moving it: bounds, and the
// SMP_LOOP, SMP_BIDI and SMP_REVERSE bits of flags.
KESTAL_API void lib_voice_set_loop(s8 voice, u32 loop_start, u32 loop_end, u16 flags);
// Hands a voice whose sample has a sustain loop over to the sample's normal
// loop (or to its end, without one): the key of the note was released.
KESTAL_API void lib_voice_release_sustain(s8 voice);
// Plays the voice forwards or backwards from where it stands, in the loop
// its sample plays while the key is held (sustain_held) or after.
KESTAL_API void lib_voice_set_direction(s8 voice, int backwards, int sustain_held);
// The loop a voice playing a sample runs in: the sustain loop while the key
// is held and the sample has one, else the normal loop (bounds held to the
// sample's length), with the SMP_LOOP and SMP_BIDI bits to match. With a
// null sample or output pointer nothing is written and lib_error is set to
// ERR_NULL_ARGUMENT (the handler is called).
KESTAL_API void lib_sample_loop(const Sample* sample, int sustain_held, u32* loop_start, u32* loop_end,
                     u16* flags);
// The voice's resonant low-pass filter: cutoff and resonance 0-127; cutoff
// 127 with resonance 0 is no filter.
KESTAL_API void lib_voice_set_filter(s8 voice, u8 cutoff, u8 resonance);
// Starts a sound effect on the next free sound-effect voice (one marked
// SFX_PROTECTED only once it has ended); returns the voice, or -1.
KESTAL_API s8 lib_sfx_play(Sample* sample, u32 start, u8 flags);
// Before count Sample records from first on are released: every voice still
// playing one of them is stopped and its entry in the voice table cleared,
// so no voice operation reaches the released records or their handles.
KESTAL_API void lib_forget_samples(const Sample* first, u32 count);

// Sample forwarding to the current driver; type is SMP_TYPE_MUSIC or
// SMP_TYPE_SFX. A load decodes the request (which stays the caller's) and
// returns the driver's handle, or -1.
KESTAL_API s16 lib_sample_load(SampleLoadRequest* request, int type);
KESTAL_API void lib_sample_unload(s16 handle);
// Bytes free for samples of a type, and bytes a sample will take.
KESTAL_API u32 lib_free_sample_space(int type);
KESTAL_API u32 lib_real_sample_length(int type, Sample* sample);
// Converts count unsigned 8-bit values in place to mu-law codes.
KESTAL_API void lib_u8_to_ulaw(u8* buffer, u32 count);

// Driver registry: one list for the whole process (register drivers before
// any thread uses a context; the list is only read afterwards).
//
// Appends a record (not owned; it must live as long as it is registered). A
// record without name or version, one already linked, or one already in the
// list is ignored.
KESTAL_API void drv_register(Driver* driver);
// Registers the built-in drivers: silent, standard output, WAV writer.
KESTAL_API void drv_register_all();
// The number (from 1) of the first driver whose alias matches, ignoring
// case; 0 when none does.
KESTAL_API u16 drv_find_by_alias(const char* alias);
// One line per driver, "number version"; the caller frees the text with the
// standard release function. Empty without drivers or memory.
KESTAL_API char* drv_list_text();
// The value of the atom name=value (or name itself for a bare atom, when
// implicit is set) in a comma-separated parameter string; the caller frees
// the text. Empty when absent.
KESTAL_API char* drv_param_atom(const char* name, const char* params, int implicit);
// The first registered driver (follow next for the rest), or empty.
KESTAL_API Driver* drv_first();

}  // namespace kestal
