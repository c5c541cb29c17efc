// Loads a composed module file through the whole load sequence onto the
// recording test driver and plays it tick by tick, so tests can see what the
// player asks of the voices for what a loader produced.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "kestal/error.h"
#include "kestal/loader.h"
#include "kestal/player.h"
#include "support/loader_harness.h"
#include "support/module_builder.h"

using namespace kestal;

namespace kestal_test {

class LoadedPlayback : public ::testing::Test {
protected:
    void SetUp() override {
        kt::FakeDriver::install(8);
        if (ldr_first() == nullptr) ldr_register_all();
    }
    void TearDown() override {
        if (module_ != nullptr) {
            play_stop();
            mod_free(module_);
        }
        module_ = nullptr;
        if (file_ != nullptr) std::fclose(file_);
        file_ = nullptr;
        kt::FakeDriver::uninstall();
    }

    // Loads the bytes with up to 8 voices and starts playing; the recorded
    // calls are cleared so that they start with the first tick. A module
    // played before is stopped and released first.
    Module* play(const std::vector<u8>& bytes) {
        if (module_ != nullptr) {
            play_stop();
            mod_free(module_);
            module_ = nullptr;
        }
        if (file_ != nullptr) std::fclose(file_);
        file_ = nullptr;
        bytes_ = bytes;
        file_ = open_bytes(bytes_);
        module_ = ldr_load_stream(file_, 8, 0);
        EXPECT_NE(module_, nullptr) << "load failed with error " << lib_error;
        if (module_ != nullptr) {
            module_->loop_allowed = 0;
            play_start(module_);
        }
        kt::FakeDriver::clear();
        return module_;
    }

    // The volume sent to a voice on each of the next ticks.
    std::vector<u32> volumes(int voice, int ticks) {
        std::vector<u32> out;
        for (int t = 0; t < ticks; ++t) {
            kt::run_ticks(1);
            out.push_back(kt::FakeDriver::last(kt::VoiceOp::Volume, voice, 0));
        }
        return out;
    }

    Module* module_ = nullptr;

private:
    std::vector<u8> bytes_;
    std::FILE* file_ = nullptr;
};

}  // namespace kestal_test
