// Loading from bytes in memory: the same module, with the same sample data,
// as loading a file holding those bytes, and the same failures.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "kestal/samples.h"
#include "support/file_bytes.h"
#include "support/module_compare.h"
#include "support/mod_file_builder.h"

using namespace kestal;
using kestal_test::ModFileBuilder;
using kestal_test::ModSampleDesc;

namespace {

namespace fs = std::filesystem;

// Every sample the driver is asked for, decoded to signed 16-bit frames.
std::vector<std::vector<s16>>* decoded = nullptr;

s16 record_load(SampleLoadRequest* request, int) {
    smp_want_signed(request);
    smp_want_16bit(request);
    std::vector<s16> frames(static_cast<std::size_t>(request->target->length) + 1);
    if (smp_read_decoded(frames.data(), request, request->target->length) != 0) return -1;
    frames.pop_back();
    decoded->push_back(frames);
    return static_cast<s16>(decoded->size() & 0x3FFF);
}
void record_unload(s16) {}
int record_ok() { return 0; }

// The silent driver's voice slots, with sample loading recorded; the
// previous driver, mode and handler come back at the end.
class MemoryLoad : public ::testing::Test {
protected:
    void SetUp() override {
        driver_ = software_mixing_driver({});
        driver_.next = nullptr;
        driver_.name = "recorder";
        driver_.max_soft_voices = 255;
        driver_.load_sample = record_load;
        driver_.unload_sample = record_unload;
        driver_.set_voices = record_ok;
        saved_driver_ = lib_state().driver;
        saved_mode_ = out_mode;
        saved_handler_ = err_set_handler(nullptr);
        lib_state().driver = &driver_;
        out_mode = static_cast<u16>(MODE_SOFT_MUSIC | MODE_SOFT_SFX | MODE_16BIT | MODE_STEREO);
        if (ldr_first() == nullptr) ldr_register_all();
    }
    void TearDown() override {
        lib_state().driver = saved_driver_;
        out_mode = saved_mode_;
        err_set_handler(saved_handler_);
        decoded = nullptr;
    }

    // One load's outcome: the module (or none), the code left and the
    // decoded sample data.
    struct Outcome {
        Module* module = nullptr;
        int error = ERR_NONE;
        std::vector<std::vector<s16>> samples;
        ~Outcome() { mod_free(module); }
    };

    static void load_file(const fs::path& path, Outcome& out) {
        decoded = &out.samples;
        lib_error = ERR_NONE;
        out.module = ldr_load_file(path.c_str(), 64, 0);
        out.error = lib_error;
    }
    static void load_memory(const std::vector<u8>& bytes, Outcome& out) {
        decoded = &out.samples;
        lib_error = ERR_NONE;
        out.module = ldr_load_memory(bytes.data(), bytes.size(), 64, 0);
        out.error = lib_error;
    }

    // The files of one corpus folder (real or damaged), sorted.
    static std::vector<fs::path> corpus(const char* kind) {
        std::vector<fs::path> files;
        std::error_code ec;
        const fs::path dir = fs::path(KESTAL_CORPUS_DIR) / kind;
        if (!fs::is_directory(dir, ec)) return files;
        for (const auto& entry : fs::recursive_directory_iterator(dir, ec))
            if (entry.is_regular_file()) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        return files;
    }

    // Loads `path` both ways and checks that they agree: both fail with the
    // same code, or both give the same module and sample data.
    static void expect_same(const fs::path& path) {
        SCOPED_TRACE(path.string());
        Outcome from_file;
        Outcome from_memory;
        load_file(path, from_file);
        load_memory(kestal_test::file_contents(path), from_memory);
        ASSERT_EQ(from_file.module != nullptr, from_memory.module != nullptr)
            << "file error " << from_file.error << ", memory error " << from_memory.error;
        if (from_file.module == nullptr) {
            EXPECT_EQ(from_file.error, from_memory.error);
            return;
        }
        EXPECT_EQ(kestal_test::module_difference(*from_file.module, *from_memory.module), "");
        EXPECT_TRUE(from_file.samples == from_memory.samples) << "decoded sample data differs";
    }

    Driver driver_{};
    Driver* saved_driver_ = nullptr;
    u16 saved_mode_ = 0;
    ErrorHandler saved_handler_ = nullptr;
};

TEST_F(MemoryLoad, EveryRealModuleLoadsAsFromItsFile) {
    const std::vector<fs::path> files = corpus("real");
    if (files.empty()) GTEST_SKIP() << "corpus not found at " << KESTAL_CORPUS_DIR;
    int loaded = 0;
    for (const fs::path& path : files) {
        expect_same(path);
        Outcome probe;
        load_memory(kestal_test::file_contents(path), probe);
        if (probe.module != nullptr) ++loaded;
    }
    // Most real modules load; a comparison of failures alone would prove little.
    EXPECT_GT(loaded, static_cast<int>(files.size()) / 2);
}

TEST_F(MemoryLoad, EveryDamagedModuleFailsOrLoadsAsFromItsFile) {
    const std::vector<fs::path> files = corpus("damaged");
    if (files.empty()) GTEST_SKIP() << "corpus not found at " << KESTAL_CORPUS_DIR;
    for (const fs::path& path : files) expect_same(path);
}

TEST_F(MemoryLoad, TheComparisonFindsAChangedTrackByteAndSampleField) {
    ModSampleDesc first;
    first.length_words = 8;
    first.data.assign(16, 0x11);
    ModSampleDesc second = first;
    second.loop_length_words = 4;
    const std::vector<u8> bytes = ModFileBuilder()
                                      .sample(1, first)
                                      .sample(2, second)
                                      .cell(0, 0, 0, 428, 1)
                                      .cell(0, 1, 1, 214, 2, 0xC, 32)
                                      .bytes();
    Outcome a;
    Outcome b;
    load_memory(bytes, a);
    load_memory(bytes, b);
    ASSERT_NE(a.module, nullptr) << a.error;
    ASSERT_NE(b.module, nullptr) << b.error;
    ASSERT_EQ(kestal_test::module_difference(*a.module, *b.module), "");

    ASSERT_GT(b.module->num_tracks, 0);
    b.module->tracks[0][0] ^= 0x20;  // one more repeat of the first entry
    EXPECT_NE(kestal_test::module_difference(*a.module, *b.module).find("tracks[0]"), std::string::npos);
    b.module->tracks[0][0] ^= 0x20;
    ASSERT_GT(b.module->num_samples, 1);
    ++b.module->samples[1].loop_end;
    EXPECT_NE(kestal_test::module_difference(*a.module, *b.module).find("samples[1].loop_end"), std::string::npos);
}

TEST_F(MemoryLoad, BytesNoLoaderKnowsAndMissingBytesFailAsFromAFile) {
    const std::vector<u8> junk(64, 0xAA);
    Outcome from_memory;
    load_memory(junk, from_memory);
    EXPECT_EQ(from_memory.module, nullptr);
    EXPECT_EQ(from_memory.error, ERR_MODULE_FORMAT);

    // No bytes at all: nothing to recognise. Bytes missing behind a size
    // cannot be read at all.
    lib_error = ERR_NONE;
    EXPECT_EQ(ldr_load_memory(nullptr, 0, 64, 0), nullptr);
    EXPECT_EQ(lib_error, ERR_MODULE_FORMAT);
    lib_error = ERR_NONE;
    EXPECT_EQ(ldr_load_memory(nullptr, 16, 64, 0), nullptr);
    EXPECT_EQ(lib_error, ERR_FILE_OPEN);
}

TEST_F(MemoryLoad, TitleFromMemoryIsTheFilesTitle) {
    const std::vector<u8> bytes = ModFileBuilder().title("in memory").bytes();
    char* title = ldr_title_memory(bytes.data(), bytes.size());
    ASSERT_NE(title, nullptr);
    EXPECT_STREQ(title, "in memory");
    std::free(title);
}

}  // namespace
