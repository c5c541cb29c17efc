// The default context, the calling thread's current context, and the
// creation and release of contexts.

#include "core/context.h"

#include <new>

#include "kestal/core.h"
#include "kestal/player.h"

namespace kestal {

ContextVars ctx_initial_vars() {
    ContextVars v{};
    v.out_frequency = 44100;
    v.out_mode = MODE_16BIT | MODE_STEREO | MODE_SOFT_SFX | MODE_SOFT_MUSIC | MODE_SURROUND;
    v.out_volume = 128;
    v.out_music_volume = 128;
    v.out_sfx_volume = 128;
    v.out_reverb = 0;
    v.out_pan_separation = 128;
    v.out_device = 0;
    v.out_bpm = 125;
    v.out_player_hook = play_handle_tick;
    v.out_trace = 0;
    return v;
}

namespace detail {
ContextVars default_vars = ctx_initial_vars();
}  // namespace detail

namespace {

// The default context lives until the program ends; it is never destroyed,
// so no static destructor can reach a context that is already gone.
Context& default_context() {
    static Context* const instance = [] {
        auto* c = new Context;
        c->vars = &detail::default_vars;
        return c;
    }();
    return *instance;
}

thread_local Context* t_current = nullptr;

}  // namespace

Context& ctx() { return t_current != nullptr ? *t_current : default_context(); }

Context* ctx_default() { return &default_context(); }

Context* ctx_current() { return &ctx(); }

Context* ctx_make_current(Context* context) {
    Context* previous = &ctx();
    t_current = (context == nullptr || context == &default_context()) ? nullptr : context;
    return previous;
}

int ctx_set_rate(Context* context, u32 rate) {
    if (context == nullptr || (rate != 0 && (rate < RATE_MIN || rate > RATE_MAX))) return 1;
    context->rate = rate;
    return 0;
}

u32 ctx_rate(Context* context) { return context != nullptr ? ctx_output_rate(*context) : 0; }

ContextVars* ctx_vars(Context* context) { return context != nullptr ? context->vars : nullptr; }

Context* ctx_create() {
    auto* c = new (std::nothrow) Context;
    if (c == nullptr) return nullptr;
    c->own_vars = ctx_initial_vars();
    return c;
}

void ctx_destroy(Context* context) {
    if (context == nullptr || context == &default_context()) return;
    {
        ContextScope scope(context);
        lib_exit();
    }
    delete context;
}

void ctx_reset_default() {
    Context& c = default_context();
    c.~Context();
    new (&c) Context;
    c.vars = &detail::default_vars;
    detail::default_vars = ctx_initial_vars();
    t_current = nullptr;
}

}  // namespace kestal
