// The built-in output drivers, and what a program needs to write its own.
//
// A driver that mixes in software (every driver of this library does) names
// only its identity and its device operations; the mixer front end
// (kestal/mixer.h) fills every sample, voice-count, output and voice slot.
// Its update asks the mixer for a buffer (mix_write_bytes) and delivers it.
// Register the record with drv_register before lib_init and select it with
// out_device = drv_find_by_alias(alias).
//
// Two ways to write one (see Driver and DriverOps in kestal/core.h):
// - software_mixing_driver(own slots without a context): the driver is
//   called on the calling thread's current context and keeps its own state;
// - driver_record(identity, &table) with a table made by
//   software_mixing_ops(own operations taking the context): each operation
//   receives the context it serves, so the driver can serve several contexts
//   (keeping per-context data through drv_context_data).
#pragma once

#include "kestal/export.h"

#include "kestal/core.h"
#include "kestal/mixer.h"

namespace kestal {

// The built-in drivers: silent (runs the mixer and discards its output),
// standard output (raw samples to descriptor 1) and WAV file writer. Their
// records fill only ops (every operation receives the context), so one
// record serves every context; each context keeps its own buffers and file.
// drv_register_all registers them in this order.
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

// A driver record of the first version: the given slots, and the mixer front
// end's operations (acting on the current context) in every other slot.
constexpr Driver software_mixing_driver(const DriverOwnSlots& own) {
#define KESTAL_MIX_RECORD_SLOT(mix, slot, Result, Neutral, Params, Args) .slot = mix_##mix,
    return Driver{
        .next = nullptr,
        .name = own.name,
        .version = own.version,
        .max_hard_voices = own.max_hard_voices,
        .max_soft_voices = own.max_soft_voices,
        .alias = own.alias,
        .parse_params = own.parse_params,
        .detect = own.detect,
        KESTAL_SAMPLE_OPS(KESTAL_MIX_RECORD_SLOT)
        .init = own.init,
        .shutdown = own.shutdown,
        .reset = own.reset,
        KESTAL_PLAY_OPS(KESTAL_MIX_RECORD_SLOT)
        .update = own.update,
        .update_paused = nullptr,
        KESTAL_VOICE_OPS(KESTAL_MIX_RECORD_SLOT)
        .ops = nullptr,
    };
#undef KESTAL_MIX_RECORD_SLOT
}

// The identity of a driver: everything of its record but the operations.
struct DriverIdentity {
    const char* name;
    const char* version;
    u8 max_hard_voices;
    u8 max_soft_voices;
    const char* alias;
};

// The driver's own operations in the context-taking version; parse_params,
// reset and update_paused may be left empty. init must call mix_init(context)
// and shutdown mix_shutdown(context); update mixes with
// mix_write_bytes(context, ...).
struct DriverOwnOps {
    void (*parse_params)(Context& context, const char* params);
    int (*detect)(Context& context);
    int (*init)(Context& context);
    void (*shutdown)(Context& context);
    int (*reset)(Context& context);
    void (*update)(Context& context);
    void (*update_paused)(Context& context);
};

// A context-taking operation table: the given operations, and the mixer
// front end's context-taking operations in every other slot.
constexpr DriverOps software_mixing_ops(const DriverOwnOps& own) {
#define KESTAL_MIX_OPS_SLOT(mix, slot, Result, Neutral, Params, Args) \
    .slot = static_cast<Result(*) KESTAL_OP_PREPEND(Context&, Params)>(mix_##mix),
    return DriverOps{
        .parse_params = own.parse_params,
        .detect = own.detect,
        KESTAL_SAMPLE_OPS(KESTAL_MIX_OPS_SLOT)
        .init = own.init,
        .shutdown = own.shutdown,
        .reset = own.reset,
        KESTAL_PLAY_OPS(KESTAL_MIX_OPS_SLOT)
        .update = own.update,
        .update_paused = own.update_paused,
        KESTAL_VOICE_OPS(KESTAL_MIX_OPS_SLOT)
    };
#undef KESTAL_MIX_OPS_SLOT
}

// A record of the context-taking version: the identity, and the table (not
// owned; it must outlive the registration). The record's own slots stay
// empty.
constexpr Driver driver_record(const DriverIdentity& identity, const DriverOps* ops) {
    Driver d{};
    d.name = identity.name;
    d.version = identity.version;
    d.max_hard_voices = identity.max_hard_voices;
    d.max_soft_voices = identity.max_soft_voices;
    d.alias = identity.alias;
    d.ops = ops;
    return d;
}

// A pointer a host's own driver may keep per context (empty in a new
// context; the library never reads it, nor releases what it points to).
// Thread safety: as the context itself.
KESTAL_API void*& drv_context_data(Context& context);

}  // namespace kestal
