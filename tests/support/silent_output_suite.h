// A test suite that loads modules into the silent driver: the drivers and
// loaders registered and the library initialised once for the whole suite,
// shut down after its last test.
#pragma once

#include <gtest/gtest.h>

#include "kestal/core.h"
#include "kestal/loader.h"

namespace kestal_test {

class SilentOutputSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        kestal::drv_register_all();
        kestal::out_device = kestal::drv_find_by_alias("nosound");
        initialised_ = kestal::out_device != 0 && kestal::lib_init(nullptr) == 0;
        kestal::ldr_register_all();
    }
    static void TearDownTestSuite() {
        if (initialised_) kestal::lib_exit();
    }
    void SetUp() override { ASSERT_TRUE(initialised_) << "the silent driver did not start"; }
    static inline bool initialised_ = false;
};

}  // namespace kestal_test
