// The built-in output drivers, and what a program needs to write its own.
//
// A driver that mixes in software (every driver of this library does) names
// only its identity and its device operations; software_mixing_driver fills
// every sample, voice-count, output and voice slot with the mixer front end's
// operations. Its update asks the mixer for a buffer (mix_write_bytes) and
// delivers it. Register the record with drv_register before lib_init and
// select it with out_device = drv_find_by_alias(alias).
#pragma once

#include "kestal/export.h"

#include "kestal/core.h"
#include "kestal/mixer.h"

namespace kestal {

extern KESTAL_API Driver nosound_driver;
extern KESTAL_API Driver stdout_driver;
extern KESTAL_API Driver wav_driver;

// Bytes the built-in drivers move per update.
inline constexpr u32 DRIVER_BUFFER_BYTES = 32768;

// The parts of a Driver record that differ from one driver to the next.
// parse_params, reset and the voice limits may be left empty or zero as
// Driver's slot contracts allow; init must call mix_init and shutdown
// mix_shutdown.
struct DriverOwnSlots {
    const char* name;
    const char* version;
    u8 max_hard_voices;
    u8 max_soft_voices;
    const char* alias;
    void (*parse_params)(const char* params);
    int (*detect)();
    int (*init)();
    void (*shutdown)();
    int (*reset)();
    void (*update)();
};

constexpr Driver software_mixing_driver(const DriverOwnSlots& own) {
    return Driver{
        .next = nullptr,
        .name = own.name,
        .version = own.version,
        .max_hard_voices = own.max_hard_voices,
        .max_soft_voices = own.max_soft_voices,
        .alias = own.alias,
        .parse_params = own.parse_params,
        .detect = own.detect,
        .load_sample = mix_sample_load,
        .unload_sample = mix_sample_unload,
        .free_space = mix_free_sample_space,
        .sample_bytes = mix_real_sample_length,
        .init = own.init,
        .shutdown = own.shutdown,
        .reset = own.reset,
        .set_voices = mix_set_voice_count,
        .start = mix_play_start,
        .stop = mix_play_stop,
        .update = own.update,
        .update_paused = nullptr,
        .voice_set_volume = mix_voice_set_volume,
        .voice_get_volume = mix_voice_get_volume,
        .voice_set_frequency = mix_voice_set_frequency,
        .voice_get_frequency = mix_voice_get_frequency,
        .voice_set_panning = mix_voice_set_panning,
        .voice_get_panning = mix_voice_get_panning,
        .voice_play = mix_voice_play,
        .voice_stop = mix_voice_stop,
        .voice_stopped = mix_voice_stopped,
        .voice_get_position = mix_voice_get_position,
        .voice_real_volume = mix_voice_real_volume,
        .voice_set_loop = mix_voice_set_loop,
        .voice_set_filter = mix_voice_set_filter,
    };
}

}  // namespace kestal
