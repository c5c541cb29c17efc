// Error texts, the handler slot and the reporting helpers.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kestal/error.h"

namespace {

int g_first_calls = 0;
int g_second_calls = 0;
int g_code_seen = -1;
void first_handler() {
    ++g_first_calls;
    g_code_seen = lib_error;
}
void second_handler() { ++g_second_calls; }

TEST(ErrorText, FixedTextsAndRange) {
    struct Case {
        int code;
        const char* text;
    };
    const Case cases[] = {
        {ERR_NONE, "No error"},
        {ERR_FILE_OPEN, "Could not open requested file"},
        {ERR_NO_MEMORY, "Out of memory"},
        {ERR_MODULE_FORMAT, "Module format not recognized"},
        {ERR_DEVICE_NOT_DETECTED, "Sound device not detected"},
        {ERR_DEVICE_RANGE, "Device number out of range"},
        {ERR_MIXER_FAILURE, "Software mixer failure"},
        {ERR_NEEDS_ULAW, "This driver supports uLaw output (8 bit mono, 8 kHz) only"},
        {ERR_UNKNOWN, "Unknown error"},
        {ERR_START_PLAYBACK, "Could not start playback"},
        {ERR_INVALID_CODE, "Invalid error code"},
        {-1, "Invalid error code"},
        {66, "Invalid error code"},
        {1000, "Invalid error code"},
        {-2147483647 - 1, "Invalid error code"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        ASSERT_NE(err_text(c.code), nullptr);
        EXPECT_STREQ(err_text(c.code), c.text);
    }
}

TEST(ErrorText, SharedTextsStaySeparateCodes) {
    EXPECT_NE(ERR_PLAYBACK_THREAD, ERR_PLAYBACK_THREAD_2);
    EXPECT_STREQ(err_text(ERR_PLAYBACK_THREAD), err_text(ERR_PLAYBACK_THREAD_2));
    EXPECT_STREQ(err_text(41), err_text(63));
    EXPECT_STREQ(err_text(63), "Unsupported sample rate");
    // Every other pair of codes has its own text, and none is empty.
    for (int a = 0; a < ERR_COUNT; ++a) {
        EXPECT_GT(std::strlen(err_text(a)), 0u) << a;
        for (int b = a + 1; b < ERR_COUNT; ++b) {
            bool shared = (a == 50 && b == 56) || (a == 41 && b == 63);
            EXPECT_EQ(std::string(err_text(a)) == err_text(b), shared) << a << " " << b;
        }
    }
}

TEST(ErrorHandler, SetReturnsThePreviousHandler) {
    ErrorHandler original = err_set_handler(first_handler);
    EXPECT_EQ(original, nullptr) << "no test leaves a handler installed";
    EXPECT_EQ(lib_error_handler, &first_handler);
    EXPECT_EQ(err_set_handler(second_handler), &first_handler);
    EXPECT_EQ(err_set_handler(nullptr), &second_handler);
    EXPECT_EQ(lib_error_handler, nullptr);
}

TEST(ErrorHandler, ReportStoresTheCodeBeforeCallingTheHandler) {
    g_first_calls = 0;
    g_code_seen = -1;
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
    EXPECT_EQ(g_first_calls, 2);
    lib_error = ERR_NONE;
}

}  // namespace
