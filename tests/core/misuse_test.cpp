// A careless host: calls out of order or with arguments no caller should
// pass get a refusal with a code of their own, and nothing is written.

#include <gtest/gtest.h>

#include <vector>

#include "fake_driver.h"
#include "kestal/core.h"
#include "kestal/error.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "support/mod_file_builder.h"

using namespace kestal;

namespace {

// Runs the library against a scripted driver and checks both halves of a refusal: the code left in
// lib_error and the state that must stay unchanged. Each test clears lib_error, makes its bad
// calls, then makes a valid call to show that the bad argument or order alone caused the refusal.
// The fixture removes the error handler for the length of a test and puts the previous one back.
class Misuse : public testing::Test {
protected:
    void SetUp() override {
        fake::reset_world();
        saved_handler_ = err_set_handler(nullptr);
    }
    void TearDown() override {
        err_set_handler(saved_handler_);
        fake::reset_world();
    }

private:
    ErrorHandler saved_handler_ = nullptr;
};

TEST_F(Misuse, OutputRatesTooLowAreRefusedBeforeTheDriverOpens) {
    for (const u16 rate : {u16{0}, u16{1}, u16{100}, static_cast<u16>(LIB_MIN_OUT_FREQUENCY - 1)}) {
        SCOPED_TRACE(rate);
        // Starting afresh for each rate keeps the init count at zero, so the device and rate have
        // to be set again after it.
        fake::reset_world();
        out_device = fake::device();
        out_frequency = rate;
        lib_error = ERR_NONE;
        EXPECT_EQ(lib_init(nullptr), 1);
        EXPECT_EQ(lib_error, ERR_OUTPUT_FREQUENCY);
        EXPECT_EQ(fake::state.inits, 0);
        EXPECT_EQ(lib_state().initialized, 0);
    }
    fake::reset_world();
    out_device = fake::device();
    // The minimum itself is accepted; the last rate in the loop, one below it, was not.
    out_frequency = LIB_MIN_OUT_FREQUENCY;
    EXPECT_EQ(lib_init(nullptr), 0);
    EXPECT_EQ(fake::state.inits, 1);
    lib_exit();
}

TEST_F(Misuse, LoadBeforeInitSaysWhy) {
    // Loaders are registered first, so a missing loader cannot be the reason for the refusal
    // below.
    ldr_register_all();
    kestal_test::ModFileBuilder b;
    b.order({0});
    kestal_test::ModSampleDesc sample;
    sample.length_words = 32;
    b.sample(1, sample);
    b.cell(0, 0, 0, 428, 1, 0, 0);
    const std::vector<u8> file = b.bytes();
    lib_error = ERR_NONE;
    EXPECT_EQ(ldr_load_memory(file.data(), file.size(), 64, 0), nullptr);
    EXPECT_EQ(lib_error, ERR_NOT_INITIALIZED);
    // Once the library is started the same bytes load.
    out_device = fake::device();
    ASSERT_EQ(lib_init(nullptr), 0);
    Module* m = ldr_load_memory(file.data(), file.size(), 64, 0);
    ASSERT_NE(m, nullptr) << lib_error;
    mod_free(m);
    lib_exit();
}

TEST_F(Misuse, SampleLoopWithNullPointersWritesNothing) {
    Sample sample{};
    sample.length = 100;
    sample.loop_start = 10;
    sample.loop_end = 90;
    sample.flags = SMP_LOOP;
    // A recognisable pattern rather than zero, so that even a stray write of 0 would show.
    constexpr u32 kUntouched = 0xDEADBEEF;
    struct Case {
        const char* label;
        bool sample, start, end, flags;
    };
    const Case cases[] = {
        {"null sample", false, true, true, true},
        {"null loop start", true, false, true, true},
        {"null loop end", true, true, false, true},
        {"null flags", true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        u32 start = kUntouched, end = kUntouched;
        u16 flags = 0xBEEF;
        lib_error = ERR_NONE;
        // Each row turns exactly one argument into a null pointer, so the other outputs are
        // writable and would reveal a partial result.
        lib_sample_loop(c.sample ? &sample : nullptr, 0, c.start ? &start : nullptr, c.end ? &end : nullptr,
                        c.flags ? &flags : nullptr);
        EXPECT_EQ(lib_error, ERR_NULL_ARGUMENT);
        EXPECT_EQ(start, kUntouched);
        EXPECT_EQ(end, kUntouched);
        EXPECT_EQ(flags, 0xBEEF);
    }
    // With all pointers valid the same sample reports its loop, 10 to 90, so the refusals above
    // were not due to the sample.
    u32 start = 0, end = 0;
    u16 flags = 0;
    lib_error = ERR_NONE;
    lib_sample_loop(&sample, 0, &start, &end, &flags);
    EXPECT_EQ(lib_error, ERR_NONE);
    EXPECT_EQ(start, 10u);
    EXPECT_EQ(end, 90u);
    EXPECT_NE(flags & SMP_LOOP, 0);
}

}  // namespace
