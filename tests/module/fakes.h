// Test doubles for the module tests: an output driver that records the sample
// operations it receives, an error-handler counter, and temporary files.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kestal/core.h"
#include "kestal/error.h"
#include "kestal/samples.h"

using namespace kestal;

namespace module_test {

struct FakeDriverLog {
    int load_calls = 0;
    int set_voices_calls = 0;
    int set_voices_result = 0;  // 0 success, 1 failure
    int set_voices_error = 0;   // code a failing set_voices leaves in lib_error
    int fail_load_at = -1;      // index of the load call that fails, -1 none
    s16 next_handle = 100;
    std::vector<s16> unloaded;
    std::vector<std::vector<s16>> decoded;  // frames of each loaded sample
};

inline FakeDriverLog fake_log;

inline s16 fake_load_sample(SampleLoadRequest* request, int) {
    const int index = fake_log.load_calls++;
    if (index == fake_log.fail_load_at) return -1;
    smp_want_signed(request);
    smp_want_16bit(request);
    std::vector<s16> frames(request->target->length);
    if (smp_read_decoded(frames.data(), request, request->target->length) != 0) return -1;
    fake_log.decoded.push_back(frames);
    return fake_log.next_handle++;
}
inline void fake_unload_sample(s16 handle) { fake_log.unloaded.push_back(handle); }
inline int fake_set_voices() {
    ++fake_log.set_voices_calls;
    if (fake_log.set_voices_result != 0) lib_error = fake_log.set_voices_error;
    return fake_log.set_voices_result;
}
inline u32 fake_zero_kind(int) { return 0; }
inline u32 fake_sample_bytes(int, Sample*) { return 0; }
inline int fake_ok() { return 0; }
inline int fake_detect() { return 1; }
inline void fake_nothing() {}
inline void fake_voice_u16(u8, u16) {}
inline u16 fake_voice_get_u16(u8) { return 0; }
inline void fake_voice_u32(u8, u32) {}
inline u32 fake_voice_get_u32(u8) { return 0; }
inline void fake_voice_play(u8, s16, u32, u32, u32, u32, u16) {}
inline void fake_voice(u8) {}
inline int fake_voice_stopped(u8) { return 1; }
inline s32 fake_voice_position(u8) { return 0; }

inline Driver fake_driver = {
    nullptr, "Recording test driver", "1", 0, 255, "recording",
    nullptr, fake_detect, fake_load_sample, fake_unload_sample, fake_zero_kind,
    fake_sample_bytes, fake_ok, fake_nothing, fake_ok, fake_set_voices, fake_ok, fake_nothing,
    fake_nothing, nullptr, fake_voice_u16, fake_voice_get_u16, fake_voice_u32,
    fake_voice_get_u32, fake_voice_u32, fake_voice_get_u32, fake_voice_play, fake_voice,
    fake_voice_stopped, fake_voice_position, fake_voice_get_u32, nullptr, nullptr,
};

// Device number of the fake driver, registering it on first use.
inline u16 fake_driver_number() {
    drv_register(&fake_driver);
    u16 number = 1;
    for (Driver* d = drv_first(); d != nullptr; d = d->next, ++number)
        if (d == &fake_driver) return number;
    return 0;
}

inline int handler_calls = 0;
inline void counting_handler() { ++handler_calls; }

// Initialises the library on the fake driver and counts error-handler calls.
class FakeDriverFixture : public ::testing::Test {
protected:
    void SetUp() override {
        fake_log = FakeDriverLog{};
        saved_device_ = out_device;
        out_device = fake_driver_number();
        ASSERT_NE(out_device, 0);
        ASSERT_EQ(lib_init(nullptr), 0);
        handler_calls = 0;
        saved_handler_ = err_set_handler(counting_handler);
    }
    void TearDown() override {
        err_set_handler(saved_handler_);
        lib_exit();
        out_device = saved_device_;
    }

    u16 saved_device_ = 0;
    ErrorHandler saved_handler_ = nullptr;
};

// A temporary file holding `prefix` filler bytes and then `bytes`, positioned
// at the end of the prefix. Closed on destruction.
class TempFile {
public:
    explicit TempFile(const std::vector<u8>& bytes, long prefix = 0) {
        file_ = std::tmpfile();
        if (file_ == nullptr) return;
        for (long i = 0; i < prefix; ++i) std::fputc(0xAA, file_);
        if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file_);
        std::fflush(file_);
        std::fseek(file_, prefix, SEEK_SET);
    }
    ~TempFile() {
        if (file_ != nullptr) std::fclose(file_);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    std::FILE* get() const { return file_; }

private:
    std::FILE* file_ = nullptr;
};

}  // namespace module_test
