// Error codes, their fixed messages and the process-wide error handler.
#pragma once

#include "kestal/export.h"

#include "kestal/context.h"

#include "kestal/types.h"

namespace kestal {

enum : int {
    ERR_NONE = 0,
    ERR_FILE_OPEN = 1,
    ERR_NO_MEMORY = 2,
    ERR_DYNAMIC_LINK = 3,
    ERR_SAMPLE_MEMORY = 4,
    ERR_SAMPLE_HANDLES = 5,
    ERR_SAMPLE_FORMAT = 6,
    ERR_LOAD_PATTERN = 7,
    ERR_LOAD_TRACK = 8,
    ERR_LOAD_HEADER = 9,
    ERR_LOAD_SAMPLEINFO = 10,
    ERR_MODULE_FORMAT = 11,
    ERR_MODULE_SAMPLE_FORMAT = 12,
    ERR_MED_SYNTHSOUNDS = 13,
    ERR_BAD_COMPRESSED_SAMPLE = 14,
    ERR_DEVICE_NOT_DETECTED = 15,
    ERR_DEVICE_RANGE = 16,
    ERR_MIXER_FAILURE = 17,
    ERR_DEVICE_OPEN = 18,
    ERR_NEEDS_8BIT_LINEAR = 19,
    ERR_NEEDS_16BIT_LINEAR = 20,
    ERR_NEEDS_STEREO = 21,
    ERR_NEEDS_ULAW = 22,
    ERR_NONBLOCKING_MODE = 23,
    ERR_AUDIOFILE_PORT = 24,
    ERR_CONFIG_INIT_STEP = 25,
    ERR_CONFIG_CONTROL_STEP = 26,
    ERR_CONFIG_START_STEP = 27,
    ERR_ULTRASOUND_FORMAT = 28,
    ERR_ULTRASOUND_RESET = 29,
    ERR_ULTRASOUND_TIMER = 30,
    ERR_SELECT_16BIT_LINEAR = 31,
    ERR_SELECT_RATE = 32,
    ERR_SELECT_CHANNELS = 33,
    ERR_SELECT_OUTPUT = 34,
    ERR_AUDIO_DESCRIPTION = 35,
    ERR_TRANSMISSION_BUFFER = 36,
    ERR_FRAGMENT_SIZE = 37,
    ERR_SAMPLE_SIZE = 38,
    ERR_CHANNEL_MODE = 39,
    ERR_SET_RATE = 40,
    ERR_RATE_UNSUPPORTED = 41,
    ERR_NO_16BIT_HARDWARE = 42,
    ERR_NO_8BIT_HARDWARE = 43,
    ERR_NO_STEREO_HARDWARE = 44,
    ERR_NO_MONO_HARDWARE = 45,
    ERR_DEVICE_INIT = 46,
    ERR_MIXING_PARAMETERS = 47,
    ERR_PLAYBACK_SEMAPHORES = 48,
    ERR_PLAYBACK_TIMER = 49,
    ERR_PLAYBACK_THREAD = 50,
    ERR_PLAYBACK_PRIORITY = 51,
    ERR_PLAYBACK_BUFFERS = 52,
    ERR_PLAYBACK_FORMAT = 53,
    ERR_REGISTER_CALLBACK = 54,
    ERR_REGISTER_EVENT = 55,
    ERR_PLAYBACK_THREAD_2 = 56,
    ERR_PLAYBACK_THREAD_INIT = 57,
    ERR_BAD_DEVICE_HANDLE = 58,
    ERR_RESOURCE_BUSY = 59,
    ERR_BAD_DEVICE_ID = 60,
    ERR_OUTPUT_FORMAT = 61,
    ERR_UNKNOWN = 62,
    ERR_RATE_UNSUPPORTED_2 = 63,
    ERR_START_PLAYBACK = 64,
    ERR_INVALID_CODE = 65,
    // Misuse of the interface by the host.
    ERR_NOT_INITIALIZED = 66,   // a load before lib_init
    ERR_OUTPUT_FREQUENCY = 67,  // lib_init with out_frequency outside the range the mixer plays
    ERR_NULL_ARGUMENT = 68,     // a null pointer where an object is required
};

inline constexpr int ERR_COUNT = 69;


inline int& lib_error = detail::default_vars.lib_error;
inline ErrorHandler& lib_error_handler = detail::default_vars.lib_error_handler;

// Message text for a code; codes outside 0..ERR_COUNT-1 give the "Invalid error code" text.
KESTAL_API const char* err_text(int code);
// Installs a new handler (empty removes it) and returns the previous one.
KESTAL_API ErrorHandler err_set_handler(ErrorHandler handler);
// Stores a code in lib_error, then calls the installed handler if there is one.
KESTAL_API void err_report(int code);
// Calls the installed handler, if any, without touching lib_error.
KESTAL_API void err_call_handler();

}  // namespace kestal
