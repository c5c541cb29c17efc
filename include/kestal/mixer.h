// The software mixer front end: the operations a driver that mixes in
// software plugs into its record (software_mixing_driver and
// software_mixing_ops in kestal/drivers.h do it for every slot) and calls
// from its own init, shutdown and update.
//
// Each of the 24 operations of the voice interface (listed with their
// contracts in kestal/driver_ops.h) comes in two forms:
//   mix_<name>(Context& context, arguments...)  acts on that context's mixer;
//   mix_<name>(arguments...)                    acts on the calling thread's
//                                               current context.
// They forward, arguments unchanged, to the engine the context's output mode
// selected at its last mix_init or mix_shutdown (MODE_HQ_MIXER: the
// high-quality engine, else the standard one). Before the first mix_init
// only init and shutdown reach an engine; every other operation does nothing
// and returns its neutral value (0; -1 for a sample load; 1 for
// mix_voice_stopped, mix_init, mix_set_voice_count and mix_play_start).
//
// mix_init (0 success, 1 failure with lib_error set) is called by a driver's
// init, mix_shutdown by its shutdown; mix_write_bytes(buffer, count) mixes
// count bytes (whole output frames) into the caller's buffer, running the
// player hook at every tick, and returns the bytes written. The buffer stays
// the caller's. Thread safety: a context's mixer must be used by one thread
// at a time; two contexts can mix in two threads at once.
#pragma once

#include "kestal/export.h"

#include "kestal/context.h"
#include "kestal/driver_ops.h"
#include "kestal/module.h"
#include "kestal/samples.h"
#include "kestal/types.h"

namespace kestal {

#define KESTAL_MIX_DECLARE(mix, slot, Result, Neutral, Params, Args) \
    KESTAL_API Result mix_##mix Params;                              \
    KESTAL_API Result mix_##mix KESTAL_OP_PREPEND(Context& context, Params);
KESTAL_MIXER_OPS(KESTAL_MIX_DECLARE)
#undef KESTAL_MIX_DECLARE

// Binds the context's engine table to the engine its out_mode selects and
// returns the mode's MODE_HQ_MIXER bit (0 for the standard engine).
KESTAL_API int mix_select_engine();
KESTAL_API int mix_select_engine(Context& context);

}  // namespace kestal
