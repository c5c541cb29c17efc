// Process-wide output settings, the library life cycle and voice set-up.

#include <cstdlib>

#include "kestal/core.h"
#include "kestal/drivers.h"
#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/module.h"
#include "kestal/player.h"

namespace kestal {

// Life-cycle state.
Driver* lib_driver = nullptr;
int lib_initialized = 0;
int lib_output_active = 0;
int lib_busy = 0;
s16 lib_last_device = -1;
Sample** lib_voice_samples = nullptr;
u8* lib_sfx_flags = nullptr;
int lib_sfx_next = 0;
int lib_keep_samples = 0;

namespace {

void release_voice_arrays() {
    std::free(lib_sfx_flags);
    lib_sfx_flags = nullptr;
    std::free(lib_voice_samples);
    lib_voice_samples = nullptr;
}

// Failure at selection time: the silent driver stands in as the current one.
int fail_selection(int code) {
    err_report(code);
    lib_driver = &nosound_driver;
    return 1;
}

void call_handler_if_error() {
    if (lib_error != ERR_NONE) err_call_handler();
}

// Brings the voices under one limit down to at most `limit`: the device's
// (soft == false, counts whose soft-mixing bit is clear) or the software
// mixer's (soft == true). The totals are plain ints so a sum above 255 is
// reduced rather than wrapped. Each count is first held to the limit on its
// own; then voices are taken away a round at a time, one sound effect and
// then one music voice, down to floors of 4 and 8. When a whole round at the
// floors removes nothing but the total is still too high, the floors give
// way, so the limit is always honoured and the loop always ends.
int apply_voice_limit(bool soft, int limit) {
    const bool sfx_in = ((out_mode & MODE_SOFT_SFX) != 0) == soft;
    const bool music_in = ((out_mode & MODE_SOFT_MUSIC) != 0) == soft;
    auto total = [&] { return (sfx_in ? out_sfx_voices : 0) + (music_in ? out_music_voices : 0); };
    if (sfx_in && out_sfx_voices > limit) out_sfx_voices = static_cast<u8>(limit);
    if (music_in && out_music_voices > limit) out_music_voices = static_cast<u8>(limit);
    int sfx_floor = 4;
    int music_floor = 8;
    while (total() > limit) {
        bool removed = false;
        if (sfx_in && out_sfx_voices > sfx_floor) {
            --out_sfx_voices;
            removed = true;
            if (total() <= limit) break;
        }
        if (music_in && out_music_voices > music_floor) {
            --out_music_voices;
            removed = true;
        }
        if (!removed) {
            sfx_floor = 0;
            music_floor = 0;
        }
    }
    return total();
}

}  // namespace

// --- life cycle ----------------------------------------------------------------

int lib_init(const char* params) {
    // A second initialisation first finishes the first one: the driver's
    // output is completed and everything it holds is released before another
    // (or the same) driver is opened.
    if (lib_initialized != 0) lib_exit();
    lib_busy = 1;
    Driver* driver = nullptr;
    if (out_device == 0) {
        // Automatic selection never hands the parameters to a driver.
        params = nullptr;
        u16 number = 1;
        for (driver = drv_first(); driver != nullptr; driver = driver->next, ++number) {
            if (driver->detect != nullptr && driver->detect() != 0) break;
        }
        if (driver == nullptr) return fail_selection(ERR_DEVICE_NOT_DETECTED);
        out_device = number;
    }
    // The numbered driver, whether given or just found, is looked up and asked
    // to detect its device before it is opened.
    driver = drv_first();
    for (u16 number = 1; driver != nullptr && number < out_device; ++number) {
        driver = driver->next;
    }
    if (driver == nullptr) return fail_selection(ERR_DEVICE_RANGE);
    if (params != nullptr && driver->parse_params != nullptr) driver->parse_params(params);
    if (driver->detect == nullptr || driver->detect() == 0) {
        return fail_selection(ERR_DEVICE_NOT_DETECTED);
    }
    lib_driver = driver;
    lib_last_device = static_cast<s16>(out_device);
    if (driver->init == nullptr || driver->init() != 0) {
        lib_exit();
        err_call_handler();
        return 1;
    }
    lib_initialized = 1;
    lib_busy = 0;
    return 0;
}

void lib_exit() {
    lib_disable_output();
    // Before any lib_init there is no driver to shut down.
    if (lib_driver != nullptr && lib_driver->shutdown != nullptr) lib_driver->shutdown();
    out_music_voices = 0;
    out_sfx_voices = 0;
    out_num_voices = 0;
    lib_driver = &nosound_driver;
    release_voice_arrays();
    lib_initialized = 0;
}

int lib_reset(const char* params) {
    if (lib_initialized == 0 || lib_driver == nullptr) return lib_init(params);
    bool restart = false;
    if (lib_output_active != 0) {
        if (lib_driver->stop != nullptr) lib_driver->stop();
        restart = true;
    }
    // The voice counts a loaded module asked for, to be set up again in the
    // re-initialised driver. While the driver is re-initialised a software
    // mixer keeps the samples it holds, so the handles of loaded modules stay
    // theirs and a module loaded afterwards gets handles of its own.
    const int music = out_music_voices;
    const int sfx = out_sfx_voices;
    lib_keep_samples = 1;
    int failed = 0;
    if (lib_driver->reset == nullptr || static_cast<s32>(out_device) != lib_last_device) {
        if (lib_driver->shutdown != nullptr) lib_driver->shutdown();
        // The driver is already shut down; the initialisation must not shut
        // it down a second time.
        lib_initialized = 0;
        lib_output_active = 0;
        failed = lib_init(params);
    } else {
        failed = lib_driver->reset();
    }
    lib_keep_samples = 0;
    if (failed != 0) {
        lib_exit();
        call_handler_if_error();
        return 1;
    }
    // The voice tables went with the driver's state: set them up again.
    // Output is restarted below, not by the voice set-up.
    lib_output_active = 0;
    if ((music != 0 || sfx != 0) && lib_set_num_voices(music, sfx) != 0) return 1;
    if (restart) {
        lib_output_active = 1;
        if (lib_driver->start != nullptr) lib_driver->start();
    }
    return 0;
}

int lib_set_num_voices(int music, int sfx) {
    if (music == 0 && sfx == 0) return 1;
    if (lib_driver == nullptr) return 1;  // no driver chosen yet
    lib_busy = 1;
    int first_reset = 0;
    bool restart = false;
    if (lib_output_active != 0) {
        lib_disable_output();
        first_reset = out_num_voices;
        restart = true;
    }
    release_voice_arrays();

    if (music != -1) out_music_voices = static_cast<u8>(music);
    if (sfx != -1) out_sfx_voices = static_cast<u8>(sfx);
    out_hard_voices = static_cast<u8>(apply_voice_limit(false, lib_driver->max_hard_voices));
    out_soft_voices = static_cast<u8>(apply_voice_limit(true, lib_driver->max_soft_voices));
    out_num_voices = static_cast<u8>(out_hard_voices + out_soft_voices);

    if (lib_driver->set_voices == nullptr || lib_driver->set_voices() != 0) {
        lib_exit();
        call_handler_if_error();
        out_music_voices = 0;
        out_sfx_voices = 0;
        out_hard_voices = 0;
        out_soft_voices = 0;
        out_num_voices = 0;
        return 1;
    }

    int total = out_music_voices + out_sfx_voices;
    if (total != 0) {
        lib_voice_samples =
            static_cast<Sample**>(mem_calloc(static_cast<std::size_t>(total), sizeof(Sample*)));
    }
    if (out_sfx_voices != 0) lib_sfx_flags = static_cast<u8*>(mem_calloc(out_sfx_voices, 1));

    for (int v = first_reset; v < out_num_voices; ++v) lib_voice_stop(static_cast<s8>(v));

    lib_sfx_next = 0;
    if (restart) lib_enable_output();
    lib_busy = 0;
    return 0;
}

int lib_enable_output() {
    lib_busy = 1;
    if (lib_output_active == 0) {
        if (lib_driver == nullptr || lib_driver->start == nullptr || lib_driver->start() != 0) {
            return 1;
        }
        lib_output_active = 1;
    }
    lib_busy = 0;
    return 0;
}

void lib_disable_output() {
    if (lib_output_active != 0 && lib_driver != nullptr) {
        lib_output_active = 0;
        if (lib_driver->stop != nullptr) lib_driver->stop();
    }
}

int lib_active() { return lib_output_active; }

void lib_update() {
    if (lib_output_active == 0 || lib_driver == nullptr) return;
    if (play_module == nullptr || play_module->suspended == 0) {
        if (lib_driver->update != nullptr) lib_driver->update();
    } else if (lib_driver->update_paused != nullptr) {
        lib_driver->update_paused();
    }
}

PlayerHook lib_set_player_hook(PlayerHook hook) {
    PlayerHook previous = out_player_hook;
    out_player_hook = hook;
    return previous;
}

u32 lib_version() { return LIB_VERSION; }

int lib_threads_supported() { return 0; }

void lib_enter() {}
void lib_leave() {}

}  // namespace kestal
