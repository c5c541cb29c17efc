// Every module of the corpus, real and damaged, loaded through the loader
// framework into a recording driver: the pipeline must leave no request
// queued and no work buffer held, whatever the outcome, and every sample the
// driver asked for either decodes or fails as invalid compressed data.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/lifecycle.h"
#include "kestal/core.h"
#include "kestal/drivers.h"
#include "kestal/error.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/samples.h"
#include "samples/queue.h"
#include "samples/decoder.h"

using namespace kestal;

namespace {

namespace fs = std::filesystem;

struct Recorder {
    int loads = 0;
    int decode_failures = 0;
    int unexpected_errors = 0;
    s16 next_handle = 0;
};
Recorder* rec = nullptr;

s16 record_load(SampleLoadRequest* request, int) {
    ++rec->loads;
    smp_want_signed(request);
    smp_want_16bit(request);
    std::vector<s16> data(static_cast<std::size_t>(request->target->length) + 1);
    if (smp_read_decoded(data.data(), request, request->target->length) != 0) {
        ++rec->decode_failures;
        if (lib_error != ERR_BAD_COMPRESSED_SAMPLE) ++rec->unexpected_errors;
        return -1;
    }
    return static_cast<s16>(rec->next_handle++ & 0x3FFF);
}
void record_unload(s16) {}
int record_ok() { return 0; }

std::vector<fs::path> corpus_files() {
    std::vector<fs::path> files;
    const fs::path root(KESTAL_CORPUS_DIR);
    for (const char* kind : {"real", "damaged"}) {
        std::error_code ec;
        const fs::path dir = root / kind;
        if (!fs::is_directory(dir, ec)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(SampleCorpus, EveryModuleLeavesThePipelineClean) {
    const std::vector<fs::path> files = corpus_files();
    if (files.empty()) GTEST_SKIP() << "corpus not found at " << KESTAL_CORPUS_DIR;

    // The mixer's voice slots, with sample loading recorded here.
    Driver driver = software_mixing_driver({});
    driver.next = nullptr;
    driver.name = "recorder";
    driver.max_soft_voices = 255;
    driver.load_sample = record_load;
    driver.unload_sample = record_unload;
    driver.set_voices = record_ok;
    Driver* saved_driver = lib_state().driver;
    const u16 saved_mode = out_mode;
    const ErrorHandler saved_handler = err_set_handler(nullptr);
    lib_state().driver = &driver;
    out_mode = static_cast<u16>(MODE_SOFT_MUSIC | MODE_SOFT_SFX | MODE_16BIT | MODE_STEREO);
    if (ldr_first() == nullptr) ldr_register_all();

    int total_loads = 0;
    for (const fs::path& path : files) {
        SCOPED_TRACE(path.string());
        Recorder r;
        rec = &r;
        lib_error = ERR_NONE;
        testing::internal::CaptureStdout();  // per-row and decoder markers
        Module* m = ldr_load_file(path.c_str(), 64, 0);
        testing::internal::GetCapturedStdout();
        if (m == nullptr) {
            EXPECT_NE(lib_error, ERR_NONE);
        }
        EXPECT_EQ(smp_queues().music, nullptr);
        EXPECT_EQ(smp_queues().sfx, nullptr);
        EXPECT_EQ(smp_decoder().work_buffer, nullptr);
        EXPECT_EQ(r.unexpected_errors, 0);
        if (r.decode_failures > 0) {
            EXPECT_EQ(m, nullptr);
        }
        total_loads += r.loads;
        mod_free(m);
        rec = nullptr;
    }
    // The corpus holds sampled modules: the loop must have decoded some.
    EXPECT_GT(total_loads, 0);

    lib_state().driver = saved_driver;
    out_mode = saved_mode;
    err_set_handler(saved_handler);
}

}  // namespace
