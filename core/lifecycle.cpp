// The library life cycle and voice set-up, on the calling thread's current
// context.

#include "core/lifecycle.h"

#include "core/context.h"
#include "kestal/core.h"
#include "kestal/drivers.h"
#include "kestal/error.h"
#include "kestal/module.h"
#include "kestal/player.h"

namespace kestal {

namespace {

void release_voice_arrays(LifeState& life) {
    life.sfx_flags = {};
    life.voice_samples = {};
}

// Failure at selection time: the silent driver stands in as the current one.
int fail_selection(LifeState& life, int code) {
    err_report(code);
    life.driver = &nosound_driver;
    return 1;
}

void call_handler_if_error() {
    if (vars().lib_error != ERR_NONE) err_call_handler();
}

// Brings the voices under one limit down to at most `limit`: the device's
// (soft == false, counts whose soft-mixing bit is clear) or the software
// mixer's (soft == true). The totals are plain ints so a sum above 255 is
// reduced rather than wrapped. Each count is first held to the limit on its
// own; then voices are taken away a round at a time, one sound effect and
// then one music voice, down to floors of 4 and 8. When a whole round at the
// floors removes nothing but the total is still too high, the floors give
// way, so the limit is always honoured and the loop always ends.
int apply_voice_limit(u16 mode, u8& sfx, u8& music, bool soft, int limit) {
    const bool sfx_in = ((mode & MODE_SOFT_SFX) != 0) == soft;
    const bool music_in = ((mode & MODE_SOFT_MUSIC) != 0) == soft;
    auto total = [&] { return (sfx_in ? sfx : 0) + (music_in ? music : 0); };
    if (sfx_in && sfx > limit) sfx = static_cast<u8>(limit);
    if (music_in && music > limit) music = static_cast<u8>(limit);
    int sfx_floor = 4;
    int music_floor = 8;
    while (total() > limit) {
        bool removed = false;
        if (sfx_in && sfx > sfx_floor) {
            --sfx;
            removed = true;
            if (total() <= limit) break;
        }
        if (music_in && music > music_floor) {
            --music;
            removed = true;
        }
        if (!removed) {
            sfx_floor = 0;
            music_floor = 0;
        }
    }
    return total();
}

// The five voice counts a request for music and sfx voices (-1 keeps a
// count) comes to under the driver's limits.
struct VoiceCounts {
    u8 music;
    u8 sfx;
    u8 hard;
    u8 soft;
    u8 total;
    bool operator==(const VoiceCounts&) const = default;
};

VoiceCounts counts_for(const ContextVars& v, const Driver& driver, int music, int sfx) {
    VoiceCounts n{v.out_music_voices, v.out_sfx_voices, 0, 0, 0};
    if (music != -1) n.music = static_cast<u8>(music);
    if (sfx != -1) n.sfx = static_cast<u8>(sfx);
    n.hard = static_cast<u8>(apply_voice_limit(v.out_mode, n.sfx, n.music, false,
                                               driver.max_hard_voices));
    n.soft = static_cast<u8>(apply_voice_limit(v.out_mode, n.sfx, n.music, true,
                                               driver.max_soft_voices));
    n.total = static_cast<u8>(n.hard + n.soft);
    return n;
}

VoiceCounts current_counts(const ContextVars& v) {
    return {v.out_music_voices, v.out_sfx_voices, v.out_hard_voices, v.out_soft_voices,
            v.out_num_voices};
}

void store_counts(ContextVars& v, const VoiceCounts& n) {
    v.out_music_voices = n.music;
    v.out_sfx_voices = n.sfx;
    v.out_hard_voices = n.hard;
    v.out_soft_voices = n.soft;
    v.out_num_voices = n.total;
}

// Whether a voice set-up would find every table as it is: the driver is
// initialised, its voices are set up for exactly these counts and the
// core's arrays are sized for them. Loading a second module that asks for
// the voices already there must not cut the one playing.
bool voices_already_set_up(const LifeState& life, const ContextVars& v, const VoiceCounts& n) {
    if (life.initialized == 0 || life.voices_set_up != life.driver) return false;
    if (current_counts(v) != n) return false;
    const std::size_t entries = std::size_t{n.music} + n.sfx;
    return entries != 0 && life.voice_samples.size() == entries &&
           life.sfx_flags.size() == n.sfx;
}

}  // namespace

// --- life cycle ----------------------------------------------------------------

int lib_init(const char* params) {
    Context& c = ctx();
    LifeState& life = c.life;
    ContextVars& v = *c.vars;
    // A second initialisation first finishes the first one: the driver's
    // output is completed and everything it holds is released before another
    // (or the same) driver is opened.
    if (life.initialized != 0) lib_exit();
    life.busy = 1;
    life.voices_set_up = nullptr;
    // Below this rate the mixer's tick and filter arithmetic has no sound
    // to make; a rate of 0 would divide by it.
    if (v.out_frequency < LIB_MIN_OUT_FREQUENCY) return fail_selection(life, ERR_OUTPUT_FREQUENCY);
    Driver* driver = nullptr;
    if (v.out_device == 0) {
        // Automatic selection never hands the parameters to a driver.
        params = nullptr;
        u16 number = 1;
        for (driver = drv_first(); driver != nullptr; driver = driver->next, ++number) {
            if (drv_has_detect(*driver) && drv_detect(c, *driver) != 0) break;
        }
        if (driver == nullptr) return fail_selection(life, ERR_DEVICE_NOT_DETECTED);
        v.out_device = number;
    }
    // The numbered driver, whether given or just found, is looked up and asked
    // to detect its device before it is opened.
    driver = drv_first();
    for (u16 number = 1; driver != nullptr && number < v.out_device; ++number) {
        driver = driver->next;
    }
    if (driver == nullptr) return fail_selection(life, ERR_DEVICE_RANGE);
    if (params != nullptr && drv_has_parse_params(*driver)) drv_parse_params(c, *driver, params);
    if (!drv_has_detect(*driver) || drv_detect(c, *driver) == 0) {
        return fail_selection(life, ERR_DEVICE_NOT_DETECTED);
    }
    life.driver = driver;
    life.last_device = static_cast<s16>(v.out_device);
    if (!drv_has_init(*driver) || drv_init(c, *driver) != 0) {
        lib_exit();
        err_call_handler();
        return 1;
    }
    life.initialized = 1;
    life.busy = 0;
    return 0;
}

void lib_exit() {
    Context& c = ctx();
    LifeState& life = c.life;
    lib_disable_output();
    // Before any lib_init there is no driver to shut down.
    if (life.driver != nullptr && drv_has_shutdown(*life.driver)) drv_shutdown(c, *life.driver);
    c.vars->out_music_voices = 0;
    c.vars->out_sfx_voices = 0;
    c.vars->out_num_voices = 0;
    life.driver = &nosound_driver;
    release_voice_arrays(life);
    life.voices_set_up = nullptr;
    life.initialized = 0;
}

int lib_reset(const char* params) {
    Context& c = ctx();
    LifeState& life = c.life;
    ContextVars& v = *c.vars;
    if (life.initialized == 0 || life.driver == nullptr) return lib_init(params);
    Driver& driver = *life.driver;
    bool restart = false;
    if (life.output_active != 0) {
        if (drv_has_stop(driver)) drv_stop(c, driver);
        restart = true;
    }
    // The voice counts a loaded module asked for, to be set up again in the
    // re-initialised driver. While the driver is re-initialised a software
    // mixer keeps the samples it holds, so the handles of loaded modules stay
    // theirs and a module loaded afterwards gets handles of its own.
    const int music = v.out_music_voices;
    const int sfx = v.out_sfx_voices;
    life.keep_samples = 1;
    life.voices_set_up = nullptr;
    int failed = 0;
    if (!drv_has_reset(driver) || static_cast<s32>(v.out_device) != life.last_device) {
        if (drv_has_shutdown(driver)) drv_shutdown(c, driver);
        // The driver is already shut down; the initialisation must not shut
        // it down a second time.
        life.initialized = 0;
        life.output_active = 0;
        failed = lib_init(params);
    } else {
        failed = drv_reset(c, driver);
    }
    life.keep_samples = 0;
    if (failed != 0) {
        lib_exit();
        call_handler_if_error();
        return 1;
    }
    // The voice tables went with the driver's state: set them up again.
    // Output is restarted below, not by the voice set-up.
    life.output_active = 0;
    if ((music != 0 || sfx != 0) && lib_set_num_voices(music, sfx) != 0) return 1;
    if (restart) {
        life.output_active = 1;
        if (drv_has_start(*life.driver)) drv_start(c, *life.driver);
    }
    return 0;
}

int lib_set_num_voices(int music, int sfx) {
    Context& c = ctx();
    LifeState& life = c.life;
    ContextVars& v = *c.vars;
    if (music == 0 && sfx == 0) return 1;
    // No driver chosen yet: lib_init was never called in this context.
    if (life.driver == nullptr) {
        err_report(ERR_NOT_INITIALIZED);
        return 1;
    }
    life.busy = 1;
    Driver& driver = *life.driver;
    const VoiceCounts wanted = counts_for(v, driver, music, sfx);
    if (voices_already_set_up(life, v, wanted)) {
        // Nothing to set up again: the voices, the samples they play and the
        // output go on undisturbed.
        life.busy = 0;
        return 0;
    }

    int first_reset = 0;
    bool restart = false;
    if (life.output_active != 0) {
        lib_disable_output();
        first_reset = v.out_num_voices;
        restart = true;
    }
    release_voice_arrays(life);
    life.voices_set_up = nullptr;
    store_counts(v, wanted);

    if (!drv_has_set_voices(driver) || drv_set_voices(c, driver) != 0) {
        lib_exit();
        call_handler_if_error();
        store_counts(v, VoiceCounts{});
        return 1;
    }

    const int total = v.out_music_voices + v.out_sfx_voices;
    life.voice_samples.assign(static_cast<std::size_t>(total), nullptr);
    life.sfx_flags.assign(v.out_sfx_voices, 0);
    life.voices_set_up = life.driver;

    for (int voice = first_reset; voice < v.out_num_voices; ++voice)
        lib_voice_stop(static_cast<s8>(voice));

    life.sfx_next = 0;
    if (restart) lib_enable_output();
    life.busy = 0;
    return 0;
}

int lib_enable_output() {
    Context& c = ctx();
    LifeState& life = c.life;
    life.busy = 1;
    if (life.output_active == 0) {
        if (life.driver == nullptr || !drv_has_start(*life.driver) ||
            drv_start(c, *life.driver) != 0) {
            return 1;
        }
        life.output_active = 1;
    }
    life.busy = 0;
    return 0;
}

void lib_disable_output() {
    Context& c = ctx();
    LifeState& life = c.life;
    if (life.output_active != 0 && life.driver != nullptr) {
        life.output_active = 0;
        if (drv_has_stop(*life.driver)) drv_stop(c, *life.driver);
    }
}

int lib_active() { return lib_state().output_active; }

void lib_update() {
    Context& c = ctx();
    LifeState& life = c.life;
    if (life.output_active == 0 || life.driver == nullptr) return;
    const Module* playing = c.vars->play_module;
    if (playing == nullptr || playing->suspended == 0) {
        if (drv_has_update(*life.driver)) drv_update(c, *life.driver);
    } else if (drv_has_update_paused(*life.driver)) {
        drv_update_paused(c, *life.driver);
    }
}

PlayerHook lib_set_player_hook(PlayerHook hook) {
    ContextVars& v = vars();
    PlayerHook previous = v.out_player_hook;
    v.out_player_hook = hook;
    return previous;
}

u32 lib_version() { return LIB_VERSION; }

// Each context is a library of its own: a thread that makes a context current
// may use the library beside threads using other contexts.
int lib_threads_supported() { return 1; }

void lib_enter() {}
void lib_leave() {}

}  // namespace kestal
