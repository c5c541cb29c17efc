// Error texts, the handler slot and the reporting helpers.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kestal/error.h"

using namespace kestal;

namespace {

// The tests check the code-to-text look-up, the slot that holds the error handler and the helpers
// that report through it. A handler takes no arguments, so the two here leave their evidence in
// file-level variables: call counts, and the code found in lib_error at the moment of the call.
// These variables, lib_error and the handler slot outlive a single test, so a test resets the ones
// it compares and empties the slot before it ends.
int g_first_calls = 0;
int g_second_calls = 0;
int g_code_seen = -1;
// Copies lib_error during the call, so a test can tell whether the code was already stored when
// the handler ran.
void first_handler() {
    ++g_first_calls;
    g_code_seen = lib_error;
}
void second_handler() { ++g_second_calls; }

TEST(ErrorText, EveryCodeHasItsFixedTextAndOthersAreInvalid) {
    // The last rows probe outside the table on both sides: -1, ERR_COUNT, 1000 and the smallest
    // int. That one is written as -2147483647 - 1 because 2147483648 does not fit an int, so it
    // cannot simply be negated.
    struct Case {
        int code;
        const char* text;
    };
    // Every code with its fixed text, then codes outside the table.
    const Case cases[] = {
        {ERR_NONE, "No error"},
        {ERR_FILE_OPEN, "Could not open requested file"},
        {ERR_NO_MEMORY, "Out of memory"},
        {ERR_DYNAMIC_LINK, "Dynamic linking failed"},
        {ERR_SAMPLE_MEMORY, "Out of memory to load sample"},
        {ERR_SAMPLE_HANDLES, "Out of sample handles to load sample"},
        {ERR_SAMPLE_FORMAT, "Sample format not recognized"},
        {ERR_LOAD_PATTERN, "Failure loading module pattern"},
        {ERR_LOAD_TRACK, "Failure loading module track"},
        {ERR_LOAD_HEADER, "Failure loading module header"},
        {ERR_LOAD_SAMPLEINFO, "Failure loading sampleinfo"},
        {ERR_MODULE_FORMAT, "Module format not recognized"},
        {ERR_MODULE_SAMPLE_FORMAT, "Module sample format not recognized"},
        {ERR_MED_SYNTHSOUNDS, "Synthsounds not supported in MED files"},
        {ERR_BAD_COMPRESSED_SAMPLE, "Compressed sample is invalid"},
        {ERR_DEVICE_NOT_DETECTED, "Sound device not detected"},
        {ERR_DEVICE_RANGE, "Device number out of range"},
        {ERR_MIXER_FAILURE, "Software mixer failure"},
        {ERR_DEVICE_OPEN, "Could not open sound device"},
        {ERR_NEEDS_8BIT_LINEAR, "This driver supports 8 bit linear output only"},
        {ERR_NEEDS_16BIT_LINEAR, "This driver supports 16 bit linear output only"},
        {ERR_NEEDS_STEREO, "This driver supports stereo output only"},
        {ERR_NEEDS_ULAW, "This driver supports uLaw output (8 bit mono, 8 kHz) only"},
        {ERR_NONBLOCKING_MODE, "Unable to set non-blocking mode for audio device"},
        {ERR_AUDIOFILE_PORT, "Cannot find suitable AudioFile audio port"},
        {ERR_CONFIG_INIT_STEP, "Configuration (init step) of audio device failed"},
        {ERR_CONFIG_CONTROL_STEP, "Configuration (control step) of audio device failed"},
        {ERR_CONFIG_START_STEP, "Configuration (start step) of audio device failed"},
        {ERR_ULTRASOUND_FORMAT, "Ultrasound driver only works in 16 bit stereo 44 KHz"},
        {ERR_ULTRASOUND_RESET, "Ultrasound card could not be reset"},
        {ERR_ULTRASOUND_TIMER, "Could not start Ultrasound timer"},
        {ERR_SELECT_16BIT_LINEAR, "Unable to select 16bit-linear sample format"},
        {ERR_SELECT_RATE, "Could not select requested sample-rate"},
        {ERR_SELECT_CHANNELS, "Could not select requested number of channels"},
        {ERR_SELECT_OUTPUT, "Unable to select audio output"},
        {ERR_AUDIO_DESCRIPTION, "Unable to get audio description"},
        {ERR_TRANSMISSION_BUFFER, "Could not set transmission buffer size"},
        {ERR_FRAGMENT_SIZE, "Could not set fragment size"},
        {ERR_SAMPLE_SIZE, "Could not set sample size"},
        {ERR_CHANNEL_MODE, "Could not set mono/stereo setting"},
        {ERR_SET_RATE, "Could not set sample rate"},
        {ERR_RATE_UNSUPPORTED, "Unsupported sample rate"},
        {ERR_NO_16BIT_HARDWARE, "Hardware does not support 16 bit sound"},
        {ERR_NO_8BIT_HARDWARE, "Hardware does not support 8 bit sound"},
        {ERR_NO_STEREO_HARDWARE, "Hardware does not support stereo sound"},
        {ERR_NO_MONO_HARDWARE, "Hardware does not support mono sound"},
        {ERR_DEVICE_INIT, "Sound device initialization failed"},
        {ERR_MIXING_PARAMETERS, "Could not set mixing parameters"},
        {ERR_PLAYBACK_SEMAPHORES, "Could not create playback semaphores"},
        {ERR_PLAYBACK_TIMER, "Could not create playback timer"},
        {ERR_PLAYBACK_THREAD, "Could not create playback thread"},
        {ERR_PLAYBACK_PRIORITY, "Could not set playback priority"},
        {ERR_PLAYBACK_BUFFERS, "Could not create playback buffers"},
        {ERR_PLAYBACK_FORMAT, "Could not set playback format"},
        {ERR_REGISTER_CALLBACK, "Could not register callback"},
        {ERR_REGISTER_EVENT, "Could not register event"},
        {ERR_PLAYBACK_THREAD_2, "Could not create playback thread"},
        {ERR_PLAYBACK_THREAD_INIT, "Could not initialize playback thread"},
        {ERR_BAD_DEVICE_HANDLE, "Invalid device handle"},
        {ERR_RESOURCE_BUSY, "The resource is already allocated"},
        {ERR_BAD_DEVICE_ID, "Invalid device identifier"},
        {ERR_OUTPUT_FORMAT, "Unsupported output format"},
        {ERR_UNKNOWN, "Unknown error"},
        {ERR_RATE_UNSUPPORTED_2, "Unsupported sample rate"},
        {ERR_START_PLAYBACK, "Could not start playback"},
        {ERR_INVALID_CODE, "Invalid error code"},
        {-1, "Invalid error code"},
        {ERR_NOT_INITIALIZED, "Library is not initialized"},
        {ERR_OUTPUT_FREQUENCY, "Output frequency out of range"},
        {ERR_NULL_ARGUMENT, "Required pointer argument is null"},
        {ERR_COUNT, "Invalid error code"},
        {1000, "Invalid error code"},
        {-2147483647 - 1, "Invalid error code"},
    };
    for (const Case& c : cases) {
        // Several rows expect the same text, so the trace adds the number that tells which of them
        // failed.
        SCOPED_TRACE(c.code);
        // A null text ends the test here; a wrong text below is only recorded and the remaining
        // rows still run.
        ASSERT_NE(err_text(c.code), nullptr);
        EXPECT_STREQ(err_text(c.code), c.text);
    }
}

// Callers may tell codes apart by number even where the text is the same, so the numbers have to
// differ while the texts match.
TEST(ErrorText, SharedTextsStaySeparateCodes) {
    EXPECT_NE(ERR_PLAYBACK_THREAD, ERR_PLAYBACK_THREAD_2);
    EXPECT_STREQ(err_text(ERR_PLAYBACK_THREAD), err_text(ERR_PLAYBACK_THREAD_2));
    // 41 and 63 are the numbers of the two codes for an unsupported sample rate; the next line
    // pins the text they share.
    EXPECT_STREQ(err_text(41), err_text(63));
    EXPECT_STREQ(err_text(63), "Unsupported sample rate");
    // Every other pair of codes has its own text, and none is empty.
    for (int a = 0; a < ERR_COUNT; ++a) {
        EXPECT_GT(std::strlen(err_text(a)), 0u) << a;
        // Starting at a + 1 compares each pair once and no code with itself. The outer loop stops
        // below ERR_COUNT, so the answer for numbers outside the table, which equals the text of
        // ERR_INVALID_CODE, does not count as a duplicate.
        for (int b = a + 1; b < ERR_COUNT; ++b) {
            // Since a is smaller than b, the lower number has to stand first in each pair. A new
            // code that reuses an existing text needs its pair added here.
            bool shared = (a == 50 && b == 56) || (a == 41 && b == 63);
            // The std::string makes this a comparison of characters rather than of pointers.
            // Comparing the result with shared checks both directions: listed pairs must match and
            // others must not.
            EXPECT_EQ(std::string(err_text(a)) == err_text(b), shared) << a << " " << b;
        }
    }
}

// Walks the slot from empty to first, to second and back to empty; each call must hand back what
// the one before it installed.
TEST(ErrorHandler, SetReturnsThePreviousHandler) {
    ErrorHandler original = err_set_handler(first_handler);
    EXPECT_EQ(original, nullptr) << "no test leaves a handler installed";
    EXPECT_EQ(lib_error_handler, &first_handler);
    EXPECT_EQ(err_set_handler(second_handler), &first_handler);
    // Null is a valid argument: it empties the slot and still returns the handler that was there.
    EXPECT_EQ(err_set_handler(nullptr), &second_handler);
    EXPECT_EQ(lib_error_handler, nullptr);
}

TEST(ErrorHandler, ReportStoresTheCodeBeforeCallingTheHandler) {
    g_first_calls = 0;
    g_code_seen = -1;
    // If the handler ran before the store, first_handler would record this ERR_NONE instead of
    // ERR_LOAD_HEADER.
    lib_error = ERR_NONE;
    err_set_handler(first_handler);
    err_report(ERR_LOAD_HEADER);
    EXPECT_EQ(lib_error, ERR_LOAD_HEADER);
    EXPECT_EQ(g_first_calls, 1);
    EXPECT_EQ(g_code_seen, ERR_LOAD_HEADER);

    err_call_handler();  // leaves the code alone
    EXPECT_EQ(g_first_calls, 2);
    EXPECT_EQ(lib_error, ERR_LOAD_HEADER);
    err_set_handler(nullptr);

    // Without a handler a failure only stores its code.
    testing::internal::CaptureStdout();
    err_report(ERR_NO_MEMORY);
    err_call_handler();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(lib_error, ERR_NO_MEMORY);
    // Still 2 after two more reports, so the removed handler was not called again.
    EXPECT_EQ(g_first_calls, 2);
    // lib_error outlives the test, so the stored failure is cleared for whatever runs next.
    lib_error = ERR_NONE;
}

}  // namespace
