// The life-cycle record of a context: the current driver, the output state
// and the voice tables of the core (see core/lifecycle.h for the calls that
// reach it).
//
// Internal header.
#pragma once

#include <vector>

#include "kestal/types.h"

namespace kestal {

struct Driver;
struct Sample;

struct LifeState {
    // The current driver; after a failed initialisation and after lib_exit
    // the silent driver's record. Not owned.
    Driver* driver = nullptr;
    int initialized = 0;
    int output_active = 0;
    // Set while lib_init, lib_set_num_voices or lib_enable_output runs; left
    // set by a failure so that an error handler can tell.
    int busy = 0;
    // out_device at the last successful driver initialisation.
    s16 last_device = -1;
    // The sample last started on each voice (music and sound-effect voices);
    // empty until voices are set up. The records are not owned.
    std::vector<Sample*> voice_samples;
    // The flag byte of each sound-effect voice; empty without them.
    std::vector<u8> sfx_flags;
    // The driver whose voices are set up for the current counts; empty
    // whenever the driver is opened, re-opened or shut down. A voice set-up
    // asking this driver for the counts already set up changes nothing.
    const Driver* voices_set_up = nullptr;
    // Rotating position among the sound-effect voices.
    int sfx_next = 0;
    // Set while lib_reset re-initialises the driver: a software mixer then
    // keeps the samples it holds across its shutdown and the init that
    // follows.
    int keep_samples = 0;
};

}  // namespace kestal
