// Contexts: one record holds everything the library keeps between calls (the
// output settings, the driver and its voice tables, the sample handles, the
// mixer engines, the error code and handler, the random generator of the
// effects, the playing module). Two contexts share nothing, so a host may
// play two modules at once, or render in two threads, one context each.
//
// The library's named variables and free functions (out_frequency, lib_init,
// ldr_load_file, play_start, ...) act on the calling thread's current
// context, which is the default context unless a ContextScope (or
// ctx_make_current) names another. The named variables are references bound
// to the fields of the default context's ContextVars, so
//     out_frequency = 48000; lib_init(nullptr);
// sets and uses the default context exactly as before, and reading
// out_frequency never sees another context's value: read a context's own
// settings through ctx_vars(ctx).
#pragma once

#include "kestal/export.h"

#include "kestal/types.h"

namespace kestal {

struct Module;
struct Reader;
struct Context;

using PlayerHook = void (*)();
using ErrorHandler = void (*)();

// The part of a context that the library's named variables reach: the output
// settings, the voice counts, the error code and handler, the playing module
// and the reader of the current load. Field names are the variables' names.
struct ContextVars {
    u16 out_frequency;
    u16 out_mode;
    u8 out_volume;
    u8 out_music_volume;
    u8 out_sfx_volume;
    u8 out_reverb;
    u8 out_pan_separation;
    u16 out_device;
    u16 out_bpm;
    PlayerHook out_player_hook;
    u8 out_trace;
    u8 out_music_voices;
    u8 out_sfx_voices;
    u8 out_hard_voices;
    u8 out_soft_voices;
    u8 out_num_voices;
    int lib_error;
    ErrorHandler lib_error_handler;
    Module* play_module;
    Reader* ldr_reader;
};

// A new context with the default settings (those a program starts with),
// no driver and nothing loaded. The caller owns it and releases it with
// ctx_destroy. Returns empty when memory runs out. Thread safety: any thread.
KESTAL_API Context* ctx_create();
// Shuts the context's driver down if it is still initialised (as lib_exit
// does) and releases the context. A null context does nothing; the default
// context is never released (ignored). The context must not be current on
// any thread, nor be used by another thread during the call.
KESTAL_API void ctx_destroy(Context* context);
// The default context, which the named variables are bound to. Never empty;
// lives until the program ends.
KESTAL_API Context* ctx_default();
// The calling thread's current context: the default context unless the
// thread made another current. Never empty.
KESTAL_API Context* ctx_current();
// Makes a context current on the calling thread (empty: the default context)
// and returns the one that was current. The library's free functions called
// on this thread then act on it. A context must be current on at most one
// thread at a time; the library takes no locks.
KESTAL_API Context* ctx_make_current(Context* context);
// The context's named-variable fields (settings, voice counts, error, playing
// module). Never empty for a valid context; owned by the context.
KESTAL_API ContextVars* ctx_vars(Context* context);

// The range of output rates a context may be given, in Hz.
inline constexpr u32 RATE_MIN = 8000;
inline constexpr u32 RATE_MAX = 192000;
// Gives the context an output rate wider than the 16-bit out_frequency
// setting: rate in Hz, RATE_MIN..RATE_MAX, or 0 to follow out_frequency
// again. The mixer and the drivers take it at the next lib_init (a driver
// already running keeps the rate it started with). Returns 0, or 1 for a
// null context or a rate outside the range (nothing changes). Thread
// safety: as every call on the context, one thread at a time.
KESTAL_API int ctx_set_rate(Context* context, u32 rate);
// The rate the context's output runs at in Hz: its rate set by
// ctx_set_rate, else out_frequency; 0 for a null context.
KESTAL_API u32 ctx_rate(Context* context);

// Makes a context current on this thread for the lifetime of the scope and
// restores the previous one at its end.
class ContextScope {
public:
    explicit ContextScope(Context* context) : previous_(ctx_make_current(context)) {}
    ~ContextScope() { ctx_make_current(previous_); }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

private:
    Context* previous_;
};

namespace detail {
// The default context's named-variable fields; reach them through the named
// variables (out_frequency, lib_error, ...) or ctx_vars(ctx_default()).
extern KESTAL_API ContextVars default_vars;
}  // namespace detail

}  // namespace kestal
