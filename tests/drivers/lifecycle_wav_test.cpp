// The library life cycle over the WAV writer and the real mixer, with a
// module loaded: re-initialising keeps what the module and the output file
// rely on.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/lifecycle.h"
#include "kestal/core.h"
#include "kestal/drivers.h"
#include "kestal/error.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/player.h"
#include "mixer/std.h"
#include "support/file_bytes.h"
#include "support/loader_harness.h"
#include "support/mod_file_builder.h"

using namespace kestal;

namespace fs = std::filesystem;
using kestal_test::file_contents;
using kestal_test::get32_le;
using kestal_test::ModFileBuilder;
using kestal_test::ModSampleDesc;

namespace {

// Whether any 16-bit value of the WAV data is not silence.
bool has_sound(const std::vector<u8>& wav) {
    for (std::size_t at = 44; at + 1 < wav.size(); at += 2) {
        if (wav[at] != 0 || wav[at + 1] != 0) return true;
    }
    return false;
}

// A 4-channel module whose looping square wave is struck again on every row,
// so every stretch of output has sound.
std::vector<u8> square_module() {
    ModSampleDesc square;
    square.name = "square";
    square.length_words = 32;
    square.loop_start_words = 0;
    square.loop_length_words = 32;
    for (int i = 0; i < 64; ++i) square.data.push_back(i < 32 ? 0x60 : 0xA0);
    ModFileBuilder b;
    b.sample(1, square).order({0});
    for (int row = 0; row < 64; ++row) b.cell(0, row, 0, 428, 1);
    return b.bytes();
}

class LifecycleWav : public testing::Test {
protected:
    void SetUp() override {
        drv_register_all();
        ldr_register_all();
        saved_cwd_ = fs::current_path();
        char pattern[] = "/tmp/kestal-lifecycle-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        fs::current_path(dir_);
        lib_error = ERR_NONE;
        out_mode = MODE_16BIT | MODE_STEREO | MODE_SOFT_SFX | MODE_SOFT_MUSIC | MODE_SURROUND;
        out_frequency = 44100;
        out_device = drv_find_by_alias("wav");
    }
    void TearDown() override {
        if (play_module != nullptr) play_stop();
        for (Module* m : modules_) mod_free(m);
        if (lib_state().initialized != 0) lib_exit();
        out_device = 0;
        fs::current_path(saved_cwd_);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    Module* load(std::vector<u8> bytes) {
        std::FILE* file = kestal_test::open_bytes(bytes);
        if (file == nullptr) return nullptr;
        Module* m = ldr_load_stream(file, 64, 0);
        std::fclose(file);
        if (m != nullptr) modules_.push_back(m);
        return m;
    }
    void release(Module* m) {
        std::erase(modules_, m);
        mod_free(m);
    }

    fs::path dir_;

private:
    fs::path saved_cwd_;
    std::vector<Module*> modules_;
};

// A reset re-initialises the WAV writer (it has no reset slot): the module
// keeps its voices and its samples, plays on into the new file, and a module
// loaded afterwards gets handles of its own, so freeing the first one leaves
// the second one sounding.
TEST_F(LifecycleWav, ResetWithAModuleLoadedKeepsVoicesAndSamples) {
    ASSERT_EQ(lib_init("reset.wav"), 0);
    Module* first = load(square_module());
    ASSERT_NE(first, nullptr);
    const s16 first_handle = first->samples[0].handle;
    ASSERT_GE(first_handle, 0);
    play_start(first);
    for (int i = 0; i < 3; ++i) lib_update();

    ASSERT_EQ(lib_reset(nullptr), 0);
    EXPECT_EQ(out_music_voices, 4);
    EXPECT_EQ(out_num_voices, 4);
    EXPECT_EQ(mix_std_state(ctx()).voice_count, 4u) << "the mixer's voice table is set up again";
    ASSERT_NE(mix_std_state(ctx()).samples.data, nullptr);
    EXPECT_NE(mix_std_state(ctx()).samples.data[first_handle], nullptr) << "the sample data survives";
    EXPECT_EQ(lib_state().output_active, 1);

    for (int i = 0; i < 3; ++i) lib_update();
    play_stop();

    Module* second = load(square_module());
    ASSERT_NE(second, nullptr);
    const s16 second_handle = second->samples[0].handle;
    EXPECT_NE(second_handle, first_handle);
    release(first);
    EXPECT_NE(mix_std_state(ctx()).samples.data[second_handle], nullptr)
        << "freeing the first module leaves the second one's sample";
    play_start(second);
    for (int i = 0; i < 2; ++i) lib_update();
    play_stop();
    lib_exit();

    // The file was truncated by the reset and holds what was played after it.
    std::vector<u8> wav = file_contents(dir_ / "reset.wav");
    ASSERT_EQ(wav.size(), 44u + 5u * 32768u);
    EXPECT_EQ(get32_le(wav, 40), 5u * 32768u);
    EXPECT_TRUE(has_sound(std::vector<u8>(wav.begin(), wav.begin() + 44 + 3 * 32768)))
        << "the module plays on after the reset";
    EXPECT_TRUE(has_sound(std::vector<u8>(wav.begin() + 3 * 32768, wav.end())))
        << "the module loaded after the reset plays";
}

// Freeing a module, or a sound effect, clears the voice entries that point
// at its samples; a later voice call reaches no freed record.
TEST_F(LifecycleWav, FreedSamplesLeaveNoVoiceEntries) {
    ASSERT_EQ(lib_init("free.wav"), 0);
    Module* m = load(square_module());
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(lib_set_num_voices(-1, 2), 0);
    ASSERT_FALSE(lib_state().voice_samples.empty());
    lib_voice_play(1, &m->samples[0], 0);
    ASSERT_EQ(lib_state().voice_samples[1], &m->samples[0]);

    auto* effect = static_cast<Sample*>(std::calloc(1, sizeof(Sample)));
    ASSERT_NE(effect, nullptr);
    *effect = m->samples[0];
    effect->handle = -1;
    const s8 sfx_voice = lib_sfx_play(effect, 0, 0);
    ASSERT_GE(sfx_voice, 4);
    ASSERT_EQ(lib_state().voice_samples[sfx_voice], effect);

    release(m);
    EXPECT_EQ(lib_state().voice_samples[1], nullptr);
    EXPECT_EQ(lib_state().voice_samples[sfx_voice], effect) << "entries of other samples stay";
    lib_voice_set_frequency(1, 22050);

    smp_free_sfx(effect);
    EXPECT_EQ(lib_state().voice_samples[sfx_voice], nullptr);
    lib_voice_set_frequency(sfx_voice, 22050);
}

// A second lib_init finishes the first output before opening the next one,
// and a second lib_init that fails still shuts the first driver down.
TEST_F(LifecycleWav, InitWhileInitialisedFinishesTheFirstOutput) {
    ASSERT_EQ(lib_init("first.wav"), 0);
    ASSERT_EQ(lib_set_num_voices(4, 0), 0);
    ASSERT_EQ(lib_enable_output(), 0);
    lib_update();
    lib_update();
    ASSERT_EQ(lib_init("second.wav"), 0);
    std::vector<u8> first = file_contents(dir_ / "first.wav");
    ASSERT_EQ(first.size(), 44u + 2u * 32768u);
    EXPECT_EQ(get32_le(first, 40), 2u * 32768u);
    EXPECT_EQ(fs::file_size(dir_ / "second.wav"), 44u);

    ASSERT_EQ(lib_set_num_voices(4, 0), 0);
    ASSERT_EQ(lib_enable_output(), 0);
    lib_update();
    out_device = 9;
    EXPECT_EQ(lib_init(nullptr), 1);
    EXPECT_EQ(lib_error, ERR_DEVICE_RANGE);
    EXPECT_EQ(lib_state().driver, &nosound_driver);
    std::vector<u8> second = file_contents(dir_ / "second.wav");
    ASSERT_EQ(second.size(), 44u + 32768u);
    EXPECT_EQ(get32_le(second, 40), 32768u) << "the first driver was shut down";
}

}  // namespace
