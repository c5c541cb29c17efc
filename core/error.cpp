// Error codes, their fixed messages and the current context's error handler.

#include <array>

#include "kestal/error.h"

#include "core/context.h"

namespace kestal {


namespace {

// Indexed by code; the texts are part of the library's interface and stay
// exactly as they are, including the two pairs that share a text.
constexpr std::array<const char*, ERR_COUNT> kErrorText = {
    "No error",
    "Could not open requested file",
    "Out of memory",
    "Dynamic linking failed",
    "Out of memory to load sample",
    "Out of sample handles to load sample",
    "Sample format not recognized",
    "Failure loading module pattern",
    "Failure loading module track",
    "Failure loading module header",
    "Failure loading sampleinfo",
    "Module format not recognized",
    "Module sample format not recognized",
    "Synthsounds not supported in MED files",
    "Compressed sample is invalid",
    "Sound device not detected",
    "Device number out of range",
    "Software mixer failure",
    "Could not open sound device",
    "This driver supports 8 bit linear output only",
    "This driver supports 16 bit linear output only",
    "This driver supports stereo output only",
    "This driver supports uLaw output (8 bit mono, 8 kHz) only",
    "Unable to set non-blocking mode for audio device",
    "Cannot find suitable AudioFile audio port",
    "Configuration (init step) of audio device failed",
    "Configuration (control step) of audio device failed",
    "Configuration (start step) of audio device failed",
    "Ultrasound driver only works in 16 bit stereo 44 KHz",
    "Ultrasound card could not be reset",
    "Could not start Ultrasound timer",
    "Unable to select 16bit-linear sample format",
    "Could not select requested sample-rate",
    "Could not select requested number of channels",
    "Unable to select audio output",
    "Unable to get audio description",
    "Could not set transmission buffer size",
    "Could not set fragment size",
    "Could not set sample size",
    "Could not set mono/stereo setting",
    "Could not set sample rate",
    "Unsupported sample rate",
    "Hardware does not support 16 bit sound",
    "Hardware does not support 8 bit sound",
    "Hardware does not support stereo sound",
    "Hardware does not support mono sound",
    "Sound device initialization failed",
    "Could not set mixing parameters",
    "Could not create playback semaphores",
    "Could not create playback timer",
    "Could not create playback thread",
    "Could not set playback priority",
    "Could not create playback buffers",
    "Could not set playback format",
    "Could not register callback",
    "Could not register event",
    "Could not create playback thread",
    "Could not initialize playback thread",
    "Invalid device handle",
    "The resource is already allocated",
    "Invalid device identifier",
    "Unsupported output format",
    "Unknown error",
    "Unsupported sample rate",
    "Could not start playback",
    "Invalid error code",
    "Library is not initialized",
    "Output frequency out of range",
    "Required pointer argument is null",
};

}  // namespace

// Maps a code to its entry in kErrorText by direct indexing, so the table's order must follow the
// numbering of the codes. The result points to a string literal: it stays valid for the whole run
// and the caller must not free it.
const char* err_text(int code) {
    // Both ends are tested while the code is still signed: -1 cast to size_t would become a huge
    // index. ERR_COUNT itself is one past the last entry, hence >=.
    if (code < 0 || code >= ERR_COUNT) return kErrorText[ERR_INVALID_CODE];
    return kErrorText[static_cast<std::size_t>(code)];
}

// Installs a handler for the calling thread's current context only; other contexts keep theirs.
// Null removes the handler, and the returned one lets a caller put the earlier handler back later.
ErrorHandler err_set_handler(ErrorHandler handler) {
    ContextVars& v = vars();
    ErrorHandler previous = v.lib_error_handler;
    v.lib_error_handler = handler;
    return previous;
}

// The code is stored before the handler runs, because the handler takes no arguments and can learn
// the code only from lib_error. The value is stored unchecked and stays there after the handler
// returns.
void err_report(int code) {
    vars().lib_error = code;
    err_call_handler();
}

// Runs the handler on the calling thread and leaves lib_error as it is. lib_init uses this when a
// driver's init fails: it calls lib_exit first, so the handler runs after the clean-up.
void err_call_handler() {
    // One copy serves both the null test and the call, so a handler may replace or remove itself
    // through err_set_handler while it runs.
    const ErrorHandler handler = vars().lib_error_handler;
    if (handler != nullptr) handler();
}

}  // namespace kestal
