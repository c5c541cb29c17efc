// The context record: everything the library keeps between calls, one record
// per context (see kestal/context.h for what a host sees of it).
//
// Internal header. Each subsystem keeps its state in its own section below;
// code inside the library reaches the calling thread's context through ctx()
// and its named-variable fields through vars().
#pragma once

#include "kestal/context.h"
#include "module/load_state.h"
#include "samples/pipeline_state.h"

namespace kestal {

struct Context {
    // The named-variable fields: the default context's are the ones the
    // library's named variables are bound to, every other context's its own.
    ContextVars* vars = &own_vars;
    ContextVars own_vars{};

    // --- life cycle, voice tables and driver (core/) ---

    // --- random generator of the effects (player/) ---

    // --- sample queues and decoder scratch (samples/) ---
    SampleState samples;


    // --- mixer engines (mixer/) ---

    // --- output drivers (drivers/) ---

    // --- loading (io/, module/, loaders/) ---
    LoadingState loading;


    // --- player (player/) ---
};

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
