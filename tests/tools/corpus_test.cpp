// Renders every module of the shared corpus in-process: the real modules of
// each format must load and produce a valid WAV file with sound in it, the
// damaged ones must either be refused with an error code or render safely.
// Each render is bounded so the suite stays quick under the sanitizers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kestal/core.h"
#include "kestal/error.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/player.h"
#include "kestal/samples.h"

using namespace kestal;

namespace {

namespace fs = std::filesystem;

// Formats whose corpus folders are rendered: one line per format.
const char* const kFormats[] = {
    "mod",
    "s3m",
    "xm",
    "it",
    "mod15",
    "stm",
    "stx",
    "669",
    "mtm",
    "gdm",
    "amf",
    "imf",
    "med",
    "okt",
    "far",
    "ult",
    // Modules inside archives and game containers (damaged files only).
    "archive",
    "umx",
    // PolyTracker, DigiBooster 1.x and Pro, Digitrakker.
    "ptm",
    "digi",
    "dbm",
    // Digital Tracker, MASI and Digital Symphony.
    "dtm",
    "psm",
    "dsym",
    // Galaxy Sound System music in J2B containers (and bare).
    "j2b",
    "mdl",
};

// Updates rendered per module: 32768 bytes each, about 0.19 s of 16-bit
// stereo at 44100 Hz, so 64 updates are 12 seconds of music.
constexpr int kMaxUpdates = 64;
constexpr u32 kUpdateBytes = 32768;

// Real modules that need not load, or that load but hold no sound, with the
// reason checked against the file itself.
struct Exception {
    const char* format;
    const char* file;
    bool may_fail_to_load;
    bool may_be_silent;
    const char* reason;
    // Applies only to a library built without the Vorbis decoder.
    bool only_without_vorbis = false;
};

const Exception kExceptions[] = {
    // Startrekker files whose instruments are synthesised from a companion
    // file: every sample length in the header is 0 and the file ends with the
    // patterns, so there is nothing to play.
    {"mod", "flt_am_envelope.mod", false, true, "no sample data (synthesised instruments)"},
    {"mod", "flt_am_period_fall.mod", false, true, "no sample data (synthesised instruments)"},
    {"mod", "m_zob-the-zob.mod", false, true, "no sample data (synthesised instruments)"},
    // Every sample is a Vorbis stream: without the decoder they are refused
    // one by one and the module loads without sound.
    {"xm", "beep.oxm", false, true, "Vorbis samples only", true},
    {"xm", "beep2.oxm", false, true, "Vorbis samples only", true},
    {"xm", "stereo.oxm", false, true, "Vorbis samples only", true},
    // Instruments of the synthesiser kind only ("SCRI" headers): no sample data.
    {"s3m", "adlib.s3m-corrupted", false, true, "synthesiser instruments only"},
    // Order-list tests without sound: the only sample is empty, or the single
    // pattern is stored empty.
    {"it", "scan_240_seq.it", false, true, "its only sample has length 0"},
    {"it", "test.it", false, true, "its only pattern is stored empty"},
    // A break leads past the only note of the next pattern: nothing sounds
    // (the mature player's render is silent too).
    {"it", "set_position_mid_break.it", false, true, "the break skips every note"},
    // Samples looped in step against each other cancel out once loops repeat
    // exactly (the mature player's render is silent too).
    {"it", "sample_sync.it", false, true, "samples in step cancel each other"},
    // Its only instrument is a synthesised sound, which plays silent.
    {"med", "med_synth_diff_speeds.med", false, true, "synthesised instruments only"},
};

const Exception* find_exception(const std::string& format, const std::string& file) {
    for (const Exception& e : kExceptions) {
        if (e.only_without_vorbis && smp_vorbis_available() != 0) continue;
        if (format == e.format && file == e.file) return &e;
    }
    return nullptr;
}

struct RenderResult {
    bool initialised = false;
    bool loaded = false;
    int load_error = 0;
    int updates = 0;
    bool wav_valid = false;
    u32 data_length = 0;
    long peak = 0;
    std::string wav_problem;
};

u32 le32(const u8* p) {
    return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
           (static_cast<u32>(p[3]) << 24);
}

u16 le16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }

// Checks the header of a 16-bit stereo WAV file written by the disk writer and
// finds the loudest sample of its data.
void inspect_wav(const std::string& path, RenderResult& r) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        r.wav_problem = "no output file";
        return;
    }
    std::vector<u8> bytes;
    u8 chunk[8192];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
    std::fclose(f);

    if (bytes.size() < 44) {
        r.wav_problem = "file shorter than the header";
        return;
    }
    const u8* h = bytes.data();
    if (std::string(reinterpret_cast<const char*>(h), 4) != "RIFF" ||
        std::string(reinterpret_cast<const char*>(h + 8), 4) != "WAVE" ||
        std::string(reinterpret_cast<const char*>(h + 12), 4) != "fmt " ||
        std::string(reinterpret_cast<const char*>(h + 36), 4) != "data") {
        r.wav_problem = "bad chunk identifiers";
        return;
    }
    r.data_length = le32(h + 40);
    if (le32(h + 4) != r.data_length + 36) {
        r.wav_problem = "RIFF size does not match the data length";
        return;
    }
    if (bytes.size() != 44u + r.data_length) {
        r.wav_problem = "file size does not match the data length";
        return;
    }
    if (le16(h + 20) != 1 || le16(h + 22) != 2 || le16(h + 34) != 16) {
        r.wav_problem = "not 16-bit stereo PCM";
        return;
    }
    for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) {
        const long v = static_cast<s16>(le16(h + i));
        r.peak = std::max(r.peak, std::labs(v));
    }
    r.wav_valid = true;
}

// Initialises the library on the WAV writer, loads and plays the module for
// at most kMaxUpdates updates with backward jumps disabled, shuts down and
// inspects the output file.
RenderResult render(const fs::path& module_path, const std::string& wav_path) {
    RenderResult r;
    out_device = drv_find_by_alias("wav");
    out_mode |= MODE_SOFT_MUSIC;
    if (lib_init(wav_path.c_str()) != 0) return r;
    r.initialised = true;

    Module* m = ldr_load_file(module_path.c_str(), 64, 0);
    r.load_error = lib_error;
    if (m != nullptr) {
        r.loaded = true;
        m->loop_allowed = 0;
        play_start(m);
        while (play_active() != 0 && r.updates < kMaxUpdates) {
            lib_update();
            ++r.updates;
        }
        play_stop();
        mod_free(m);
    }
    lib_exit();
    inspect_wav(wav_path, r);
    std::remove(wav_path.c_str());
    return r;
}

std::vector<fs::path> corpus_files(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

class CorpusRender : public ::testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite() {
        drv_register_all();
        ldr_register_all();
    }

    fs::path folder(const char* kind) const { return fs::path(KESTAL_CORPUS_DIR) / kind / GetParam(); }
    std::string wav_path() const {
        // One file per test and format, so that tests run in parallel never share one.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        return ::testing::TempDir() + "kestal_corpus_" + name + ".wav";
    }
};

TEST_P(CorpusRender, RealModulesProduceSound) {
    const fs::path dir = folder("real");
    if (!fs::is_directory(dir)) GTEST_SKIP() << "corpus folder " << dir << " is absent";
    const std::vector<fs::path> files = corpus_files(dir);
    if (files.empty()) GTEST_SKIP() << "corpus folder " << dir << " is empty";

    for (const fs::path& file : files) {
        const std::string name = file.filename().string();
        SCOPED_TRACE(name);
        const Exception* ex = find_exception(GetParam(), name);
        const RenderResult r = render(file, wav_path());
        ASSERT_TRUE(r.initialised) << "lib_init failed, lib_error " << lib_error;
        EXPECT_TRUE(r.wav_valid) << r.wav_problem;
        if (!r.loaded) {
            EXPECT_TRUE(ex != nullptr && ex->may_fail_to_load) << "did not load, lib_error " << r.load_error << " ("
                                                               << err_text(r.load_error) << ")";
            EXPECT_EQ(r.data_length, 0u);
            continue;
        }
        EXPECT_GT(r.updates, 0);
        EXPECT_EQ(r.data_length, static_cast<u32>(r.updates) * kUpdateBytes);
        if (ex == nullptr || !ex->may_be_silent) {
            EXPECT_GT(r.peak, 64) << "rendered output is silent";
        }
    }
}

TEST_P(CorpusRender, DamagedModulesFailOrRenderSafely) {
    const fs::path dir = folder("damaged");
    if (!fs::is_directory(dir)) GTEST_SKIP() << "corpus folder " << dir << " is absent";
    const std::vector<fs::path> files = corpus_files(dir);
    if (files.empty()) GTEST_SKIP() << "corpus folder " << dir << " is empty";

    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        const RenderResult r = render(file, wav_path());
        ASSERT_TRUE(r.initialised) << "lib_init failed, lib_error " << lib_error;
        EXPECT_TRUE(r.wav_valid) << r.wav_problem;
        if (!r.loaded) {
            EXPECT_NE(r.load_error, ERR_NONE) << "refused without an error code";
            EXPECT_EQ(r.data_length, 0u);
        } else {
            EXPECT_LE(r.updates, kMaxUpdates);
            EXPECT_EQ(r.data_length, static_cast<u32>(r.updates) * kUpdateBytes);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, CorpusRender, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
