// The context record: everything the library keeps between calls, one record
// per context (see kestal/context.h for what a host sees of it).
//
// Internal header. Each subsystem keeps its state in its own section below;
// code inside the library reaches the calling thread's context through ctx()
// and its named-variable fields through vars().
#pragma once

#include "core/life_state.h"
#include "drivers/state.h"
#include "kestal/context.h"
#include "mixer/opl.h"
#include "mixer/state.h"
#include "module/load_state.h"
#include "player/random.h"
#include "samples/pipeline_state.h"

namespace kestal {

struct Context {
    // The named-variable fields: the default context's are the ones the
    // library's named variables are bound to, every other context's its own.
    ContextVars* vars = &own_vars;
    ContextVars own_vars{};

    // --- life cycle, voice tables and driver (core/) ---
    LifeState life;


    // --- random generator of the effects (player/) ---
    // Restarted by play_start; the song-length walk draws from its own
    // context's.
    PlayRandom random;

    // --- sample queues and decoder scratch (samples/) ---
    SampleState samples;


    // --- mixer engines (mixer/) ---
    // The engine table the mix_ operations dispatch through (one of the
    // constant tables of mixer/state.h; never empty).
    const MixEngineOps* mix_engine = &mix_initial_ops;
    MixStd mix_std{this};
    MixHq mix_hq{this};
    SampleAside mix_aside;
    // The FM synthesiser of the voices that play FM instruments; both
    // engines add its output.
    OplState opl;


    // --- output drivers (drivers/) ---
    DriverStates drivers;


    // --- loading (io/, module/, loaders/) ---
    LoadingState loading;


    // --- player (player/) ---
    // The tempo the player last gave the mixer, in 1/65536 BPM (a fine
    // tempo, player/tempo.h): it counts while out_bpm holds its whole part;
    // once out_bpm is set to another tempo, out_bpm alone counts.
    u32 out_tempo_fine = 0;


    // --- output rate ---
    // The output rate in Hz a host set for this context (ctx_set_rate,
    // RATE_MIN..RATE_MAX); 0 follows the 16-bit out_frequency setting.
    u32 rate = 0;

    // --- playback factors ---
    // Tick length and voice pitch as written scaled by these, in units of
    // 1/65536 (kFactorOne = as written): a tempo factor of 2 plays ticks
    // half as long, a pitch factor of 2 plays every voice an octave higher.
    static constexpr u32 kFactorOne = 65536;
    u32 tempo_factor = kFactorOne;
    u32 pitch_factor = kFactorOne;
};

// The rate the context's mixer and drivers produce, in Hz: its wide rate
// when set, else out_frequency.
inline u32 ctx_output_rate(const Context& context) {
    return context.rate != 0 ? context.rate : context.vars->out_frequency;
}

// The tempo the context's mixer times its ticks by, in 1/65536 BPM: the
// player's fine tempo while out_bpm holds its whole part, else out_bpm (a
// tempo of 0 counts as the slowest whole tempo, 1). Never 0.
inline u64 ctx_fine_tempo(const Context& context) {
    constexpr u32 one = 65536;
    const u32 bpm = context.vars->out_bpm;
    if (context.out_tempo_fine != 0 && context.out_tempo_fine / one == bpm) return context.out_tempo_fine;
    return static_cast<u64>(bpm != 0 ? bpm : 1u) * one;
}

// The settings a context starts with (those of a program that has just
// started).
ContextVars ctx_initial_vars();

// The calling thread's current context.
Context& ctx();
// The current context's named-variable fields.
inline ContextVars& vars() { return *ctx().vars; }

// Test support: the default context returned to the state a program starts
// with (every setting, table and engine record fresh). Nothing may be
// current on another thread.
void ctx_reset_default();

}  // namespace kestal
