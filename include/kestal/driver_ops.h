// The operations of an output driver and of the software mixer, listed once.
//
// Every operation the library hands to a driver, and every operation of the
// mixer front end, is one line of the lists below. The Driver record, the
// context-taking DriverOps table, software_mixing_driver, the mix_ front-end
// calls (kestal/mixer.h) and the mixer's engine tables are all generated
// from these lines, so a new operation is added in one place.
//
// Each line is X(mix_name, slot_name, Result, Neutral, (parameters), (arguments)):
//   mix_name    the mixer's name of the operation (mix_<mix_name>);
//   slot_name   the name of the Driver / DriverOps slot that carries it;
//   Result      the result type;
//   Neutral     what the mixer front end answers when no engine provides
//               the operation (empty for an operation without a result);
//   parameters  the parameter list, names included, without the context;
//   arguments   the same names as an argument list.
//
// A host normally needs none of the macros: it fills a Driver record (or a
// DriverOps table) by slot name and plugs the mixer in with
// software_mixing_driver or software_mixing_ops (kestal/drivers.h).
#pragma once

#include "kestal/types.h"

// The parameter list of an operation with a first parameter put in front:
// KESTAL_OP_PREPEND(Context& c, (u8 voice)) is (Context& c, u8 voice) and
// KESTAL_OP_PREPEND(Context& c, ()) is (Context& c).
#define KESTAL_OP_UNPAREN(...) __VA_ARGS__
#define KESTAL_OP_PREPEND_LIST(first, ...) (first __VA_OPT__(, ) __VA_ARGS__)
#define KESTAL_OP_PREPEND(first, list) KESTAL_OP_PREPEND_LIST(first, KESTAL_OP_UNPAREN list)

// --- the driver's own operations (no mixer counterpart) ---

// Probing: parse_params gets the parameter string of lib_init (may be
// empty); detect answers non-zero when the device is there.
#define KESTAL_DRIVER_PROBE_OPS(X)                                                        \
    X(parse_params, parse_params, void, , (const char* params), (params))              \
    X(detect, detect, int, 0, (), ())

// Opening: init opens the device (0 success; on failure it sets lib_error),
// shutdown closes it, reset re-opens it in place (optional: without it the
// library shuts the driver down and initialises it again).
#define KESTAL_DRIVER_OPEN_OPS(X)                                                         \
    X(init, init, int, 1, (), ())                                                       \
    X(shutdown, shutdown, void, , (), ())                                               \
    X(reset, reset, int, 1, (), ())

// Updating: update produces and delivers the next buffer of output;
// update_paused (optional) runs instead while the playing module is
// suspended.
#define KESTAL_DRIVER_UPDATE_OPS(X)                                                       \
    X(update, update, void, , (), ())                                                   \
    X(update_paused, update_paused, void, , (), ())

// --- the 24 operations of the voice interface ---

// The mixer engine's own life cycle (a driver's init and shutdown call them).
#define KESTAL_MIX_LIFE_OPS(X)                                                            \
    X(init, init, int, 1, (), ())                                                       \
    X(shutdown, shutdown, void, , (), ())

// Samples: load one from a request (a handle, or -1), unload a handle, the
// bytes free for a kind of sample and the bytes a sample takes once loaded.
#define KESTAL_SAMPLE_OPS(X)                                                              \
    X(sample_load, load_sample, s16, -1, (SampleLoadRequest * request, int kind),         \
      (request, kind))                                                                  \
    X(sample_unload, unload_sample, void, , (s16 handle), (handle))                      \
    X(free_sample_space, free_space, u32, 0, (int kind), (kind))                          \
    X(real_sample_length, sample_bytes, u32, 0, (int kind, Sample * sample), (kind, sample))

// Output: set up the voice tables for out_soft_voices (0 success), start and
// stop the output.
#define KESTAL_PLAY_OPS(X)                                                                \
    X(set_voice_count, set_voices, int, 1, (), ())                                      \
    X(play_start, start, int, 1, (), ())                                                \
    X(play_stop, stop, void, , (), ())

// The mixed output: count bytes of sound or of silence in the output format
// (whole frames; returns the bytes written).
#define KESTAL_OUTPUT_OPS(X)                                                              \
    X(write_bytes, write_bytes, u32, 0, (void* buffer, u32 count), (buffer, count))      \
    X(write_silence, write_silence, u32, 0, (void* buffer, u32 count), (buffer, count))

// Voices: numbers from 0 to out_num_voices - 1; an operation on a voice the
// driver does not have does nothing and answers 0 (voice_stopped: 1).
#define KESTAL_VOICE_OPS(X)                                                               \
    X(voice_set_volume, voice_set_volume, void, , (u8 voice, u16 volume), (voice, volume)) \
    X(voice_get_volume, voice_get_volume, u16, 0, (u8 voice), (voice))                  \
    X(voice_set_frequency, voice_set_frequency, void, , (u8 voice, u32 frequency),       \
      (voice, frequency))                                                               \
    X(voice_get_frequency, voice_get_frequency, u32, 0, (u8 voice), (voice))            \
    X(voice_set_panning, voice_set_panning, void, , (u8 voice, u32 panning),             \
      (voice, panning))                                                                 \
    X(voice_get_panning, voice_get_panning, u32, 0, (u8 voice), (voice))                \
    X(voice_play, voice_play, void, ,                                                   \
      (u8 voice, s16 handle, u32 start, u32 length, u32 loop_start, u32 loop_end,       \
       u16 flags),                                                                      \
      (voice, handle, start, length, loop_start, loop_end, flags))                      \
    X(voice_stop, voice_stop, void, , (u8 voice), (voice))                              \
    X(voice_stopped, voice_stopped, int, 1, (u8 voice), (voice))                        \
    X(voice_get_position, voice_get_position, s32, 0, (u8 voice), (voice))              \
    X(voice_real_volume, voice_real_volume, u32, 0, (u8 voice), (voice))                \
    X(voice_set_loop, voice_set_loop, void, , (u8 voice, u32 loop_start, u32 loop_end,   \
                                               u16 flags),                              \
      (voice, loop_start, loop_end, flags))                                             \
    X(voice_set_filter, voice_set_filter, void, , (u8 voice, u8 cutoff, u8 resonance),   \
      (voice, cutoff, resonance))

// All 24 operations of the mixer, in the order of its engine tables.
#define KESTAL_MIXER_OPS(X)                                                               \
    KESTAL_MIX_LIFE_OPS(X)                                                              \
    KESTAL_SAMPLE_OPS(X)                                                                \
    KESTAL_PLAY_OPS(X)                                                                  \
    KESTAL_OUTPUT_OPS(X)                                                                \
    KESTAL_VOICE_OPS(X)

// The operations a driver record carries, in the order of its slots: the
// driver's own, and the 20 of the voice interface a driver forwards (all but
// the mixer's init, shutdown and the two output writers, which only the
// driver itself calls).
#define KESTAL_DRIVER_OPS(X)                                                              \
    KESTAL_DRIVER_PROBE_OPS(X)                                                          \
    KESTAL_SAMPLE_OPS(X)                                                                \
    KESTAL_DRIVER_OPEN_OPS(X)                                                           \
    KESTAL_PLAY_OPS(X)                                                                  \
    KESTAL_DRIVER_UPDATE_OPS(X)                                                         \
    KESTAL_VOICE_OPS(X)

// A slot of a record without a context: Result (*slot)(parameters);
#define KESTAL_OP_SLOT(mix, slot, Result, Neutral, Params, Args) Result(*slot) Params;
// A slot of a record that receives the context: Result (*slot)(Context&, parameters);
#define KESTAL_OP_CONTEXT_SLOT(mix, slot, Result, Neutral, Params, Args) \
    Result(*slot) KESTAL_OP_PREPEND(Context & context, Params);
