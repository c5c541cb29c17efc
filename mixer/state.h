// The state of the software mixer, one record per context: each engine's
// record (voices, accumulators, reverb lines, sample table, tick counters,
// diagnostic counters), the samples set aside across a re-initialisation of
// the driver, and the engine table the front end dispatches through.
//
// Internal header: core/context.h holds these records; the engines, the
// tests and the benchmarks reach them through mix_std_state / mix_hq_state.
#pragma once

#include <array>
#include <memory>

#include "kestal/driver_ops.h"
#include "kestal/types.h"
#include "mixer/filter.h"
#include "mixer/reverb.h"
#include "mixer/sample_store.h"

namespace kestal {

struct Context;
struct Sample;
struct SampleLoadRequest;

// Accumulator values mixed per chunk: 8192 mono frames or 4096 stereo frames.
inline constexpr u32 MIX_CHUNK_VALUES = 8192;
// Spare accumulators behind a chunk.
inline constexpr u32 MIX_ACCUM_SPARE = 32;
// Filtered voices of a chunk whose filters run side by side.
inline constexpr u32 MIX_FILTER_GROUP = 8;

// What of its sample a voice's run plays: a mono sample whole; a stereo
// sample is played as two runs over the same positions, each channel with
// its own gains and filter (the voice's record stays at MIX_CHANNEL_WHOLE
// between runs).
inline constexpr u8 MIX_CHANNEL_WHOLE = 0;
inline constexpr u8 MIX_CHANNEL_LEFT = 1;
inline constexpr u8 MIX_CHANNEL_RIGHT = 2;

struct MixerVoice {
    u8 start_pending;  // the next chunk starts the voice
    u8 playing;
    u16 sample_flags;  // SMP_LOOP, SMP_BIDI, SMP_REVERSE (toggled by ping-pong)
    s16 sample_handle;
    u32 start_frame;
    u32 sample_length;
    u32 loop_start;
    u32 loop_end;      // frame after the loop's last frame
    u32 frequency;     // Hz
    s32 volume;        // 0-256
    s32 panning;       // 0-255, or PAN_SURROUND
    s32 ramp;          // frames left of the click-removal ramp
    s32 left_gain;
    s32 right_gain;
    s32 prev_left_gain;
    s32 prev_right_gain;
    s64 position;      // 11 fraction bits
    s64 step;          // per output frame, negative when playing backwards
    VoiceFilter filter;  // resonant low-pass; bypassed until a cutoff is set
    VoiceFilter filter_right;  // the same for a stereo sample's right channel
    u8 channel;        // MIX_CHANNEL_*: what of the sample a run plays
};

struct MixerVoiceHq {
    u8 start_pending;  // the next chunk starts the voice
    u8 playing;
    u16 sample_flags;  // SMP_LOOP, SMP_BIDI, SMP_REVERSE (toggled by ping-pong)
    i16 sample_handle;
    u32 start_frame;
    u32 sample_length;
    u32 loop_start;
    u32 loop_end;      // frame after the loop's last frame
    u32 frequency;     // Hz
    i32 volume;        // 0-256
    i32 panning;       // 0-255, or PAN_SURROUND
    i32 start_fade;    // mixed frames left of the note-start fade
    i32 ramp;          // mixed frames left of the volume/panning ramp
    i32 last_left;     // last left (mono) contribution: gain x interpolated value
    i32 last_right;    // last right contribution
    i32 fade_left;     // last contributions before the note started: the
    i32 fade_right;    // note-start fade glides from these, across loop wraps
    i32 left_gain;
    i32 right_gain;
    i32 prev_left_gain;
    i32 prev_right_gain;
    i64 position;      // 28 fraction bits
    i64 step;          // per mixed frame, negative when playing backwards
    VoiceFilter filter;  // resonant low-pass at the mixing rate; bypassed until set
    VoiceFilter filter_right;  // the same for a stereo sample's right channel
    u8 channel;        // MIX_CHANNEL_*: what of the sample a run plays
};

// An engine's filtered voices of a chunk, waiting together: their values as
// read, and as filtered (one more lane for an unused one; one value more at
// the end, which the high-quality engine reads as the neighbour of the last).
struct MixFilterScratch {
    s32 x[MIX_FILTER_GROUP][MIX_CHUNK_VALUES];
    s16 y[MIX_FILTER_GROUP + 1][MIX_CHUNK_VALUES + 1];
};

// The standard engine.
struct MixStd {
    explicit MixStd(Context* context) : owner(context) {}
    MixStd(const MixStd&) = delete;
    MixStd& operator=(const MixStd&) = delete;

    Context* owner;  // the context the record belongs to (its settings)
    SampleTable samples;
    std::unique_ptr<MixerVoice[]> voices;  // voice_count entries, or empty
    u32 voice_count = 0;
    u16 mode = 0;                          // out_mode at init
    std::unique_ptr<s32[]> accum;          // MIX_CHUNK_VALUES + MIX_ACCUM_SPARE values
    std::unique_ptr<MixFilterScratch> filters;  // held with accum
    u32 chunk_frames = 0;
    u32 tick_left = 0;
    ReverbLine reverb_left[MIX_REVERB_LINES];
    ReverbLine reverb_right[MIX_REVERB_LINES];
    u32 reverb_index = 0;
    bool reverb_stereo = false;  // the reverb routine chosen at init
    u32 free_space = 0;
    // Voice stretches mixed with the 32-bit position form (a diagnostic that
    // lets the tests see both forms run).
    u64 narrow_runs = 0;
};

// The high-quality engine.
struct MixHq {
    explicit MixHq(Context* context) : owner(context) {}
    MixHq(const MixHq&) = delete;
    MixHq& operator=(const MixHq&) = delete;

    using ConvertFn = void (*)(const s32* acc, u8* out, u32 out_frames);
    using ReverbFn = void (*)(MixHq& engine, s32* acc, u32 n);

    Context* owner;  // the context the record belongs to (its settings)
    SampleTable samples;
    std::unique_ptr<MixerVoiceHq[]> voices;  // voice_count entries, or empty
    u32 voice_count = 0;
    u16 mode = 0;                            // out_mode at init
    std::unique_ptr<s32[]> accum;            // MIX_CHUNK_VALUES + MIX_ACCUM_SPARE values
    std::unique_ptr<MixFilterScratch> filters;  // held with accum
    u32 chunk_frames = 0;                    // mixed frames per chunk
    u32 tick_left = 0;                       // mixed frames left in the current tick
    ReverbLine reverb_left[MIX_REVERB_LINES];
    ReverbLine reverb_right[MIX_REVERB_LINES];
    u32 reverb_index = 0;
    u32 free_space = 0;
    // Routines picked at init by the output layout; empty before the first.
    ConvertFn convert16 = nullptr;
    ConvertFn convert8 = nullptr;
    ReverbFn reverb = nullptr;
    // Voice runs mixed with the 32-bit position form (a diagnostic the tests
    // use to make sure both forms are exercised).
    u64 narrow_runs = 0;
};

// The dispatch table behind the mix_ operations: one slot per operation of
// the voice interface, each receiving the context whose engine it runs.
// Until the first mix_init only the init and shutdown slots are filled; an
// operation whose slot is empty does nothing and returns its neutral value.
#define KESTAL_MIX_ENGINE_SLOT(mix, slot, Result, Neutral, Params, Args) \
    Result(*mix) KESTAL_OP_PREPEND(Context & context, Params);
struct MixEngineOps {
    KESTAL_MIXER_OPS(KESTAL_MIX_ENGINE_SLOT)
};
#undef KESTAL_MIX_ENGINE_SLOT

// The constant tables a context's engine pointer selects from: the standard
// and high-quality engines, and the table a context starts with (the
// standard engine's init and shutdown only).
extern const MixEngineOps mix_std_ops;
extern const MixEngineOps mix_hq_ops;
extern const MixEngineOps mix_initial_ops;

}  // namespace kestal
