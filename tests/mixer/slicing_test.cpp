// The output does not depend on how the caller slices its requests: a song
// rendered in blocks of 128, 441, 1000, 4096 or 8192 frames gives the bytes
// of one whole render, in both engines. The gain ramps that a block boundary
// cuts go on in the next block from where they stood, and a filtered voice
// that falls silent stops its filter where its ramp ends, wherever the
// block ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "kestal/context.h"
#include "kestal/core.h"
#include "kestal/drivers.h"
#include "kestal/loader.h"
#include "kestal/mixer.h"
#include "kestal/module.h"
#include "kestal/player.h"
#include "tests/support/it_file_builder.h"
#include "tests/support/mod_file_builder.h"

using namespace kestal;

namespace {

namespace fs = std::filesystem;

constexpr u16 kStd = MODE_16BIT | MODE_STEREO | MODE_SOFT_MUSIC | MODE_SURROUND | MODE_INTERPOLATE;
constexpr u16 kHq = kStd | MODE_HQ_MIXER;
constexpr u32 kFrameBytes = 4;
constexpr std::initializer_list<u32> kBlocks = {128, 441, 1000, 4096, 8192};

#if defined(KESTAL_SANITIZED)
constexpr u32 kFrames = 44100 * 3;
constexpr u32 kFixtureFrames = 44100 * 1;
constexpr u32 kLongFrames = 44100 * 5;
#else
constexpr u32 kFrames = 44100 * 20;
constexpr u32 kFixtureFrames = 44100 * 4;
// Long enough for a filter-heavy song to reach a filtered voice that falls
// silent at a block edge (after about two and a half minutes).
constexpr u32 kLongFrames = 44100 * 170;
#endif

// Loads a module from bytes in a context of its own and renders `frames`
// frames at 44100 Hz through the silent driver in requests of `block`
// frames (the whole span in one request when block is 0).
std::vector<u8> render(const std::vector<u8>& file, u16 mode, u32 block, u32 frames = kFrames) {
    std::vector<u8> out;
    Context* context = ctx_create();
    if (context == nullptr) return out;
    {
        ContextScope scope(context);
        ContextVars& v = *ctx_vars(context);
        v.out_mode = mode;
        v.out_frequency = 44100;
        v.out_device = drv_find_by_alias("nosound");
        if (lib_init(nullptr) == 0) {
            if (Module* m = ldr_load_memory(file.data(), file.size(), 64, 0)) {
                m->loop_allowed = 0;
                play_start(m);
                out.resize(std::size_t{frames} * kFrameBytes);
                const u32 step = block == 0 ? frames : block;
                for (u32 done = 0; done < frames; done += step) {
                    const u32 n = std::min(step, frames - done);
                    mix_write_bytes(out.data() + std::size_t{done} * kFrameBytes,
                                    n * kFrameBytes);
                }
                play_stop();
                mod_free(m);
            }
            lib_exit();
        }
    }
    ctx_destroy(context);
    return out;
}

// The first sample position where two renders differ, or -1.
long first_difference(const std::vector<u8>& a, const std::vector<u8>& b) {
    const auto d = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return d.first == a.end() && d.second == b.end() ? -1 : static_cast<long>(d.first - a.begin()) / 2;
}

// Renders a module in one request and in blocks of each size, in the given
// engines, and expects the same bytes from every slicing.
void expect_slicing_independent(const std::vector<u8>& file, const std::string& what,
                                std::initializer_list<u16> modes = {kStd, kHq},
                                std::initializer_list<u32> blocks = kBlocks,
                                u32 frames = kFrames) {
    for (const u16 mode : modes) {
        const char* engine = (mode & MODE_HQ_MIXER) ? "high-quality" : "standard";
        const std::vector<u8> whole = render(file, mode, 0, frames);
        ASSERT_EQ(whole.size(), std::size_t{frames} * kFrameBytes) << what << " loads";
        ASSERT_NE(std::count(whole.begin(), whole.end(), u8{0}), static_cast<long>(whole.size()))
            << what << " sounds";
        for (const u32 block : blocks) {
            EXPECT_EQ(first_difference(render(file, mode, block, frames), whole), -1)
                << what << ", " << engine << " engine, blocks of " << block << " frames";
        }
    }
}

std::vector<u8> file_bytes(const fs::path& path) {
    std::vector<u8> out;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        u8 buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
        std::fclose(f);
    }
    return out;
}

// Four channels of a looping square wave whose volume and panning jump by
// large steps on every row and inside rows (volume slides, note cuts), so
// that gain ramps begin at every tick and block boundaries fall inside them.
std::vector<u8> ramp_fixture() {
    using kestal_test::ModFileBuilder;
    using kestal_test::ModSampleDesc;
    ModSampleDesc square;
    square.name = "square";
    square.length_words = 64;
    square.loop_start_words = 0;
    square.loop_length_words = 64;
    for (int i = 0; i < 128; ++i) square.data.push_back(static_cast<u8>((i / 16) % 2 ? 0x60 : 0xA0));
    ModFileBuilder b;
    b.sample(1, square).order({0, 0});
    for (int row = 0; row < 64; ++row) {
        const u16 period = static_cast<u16>(row % 2 ? 214 : 428);
        // Speed 2 at tempo 255: ticks of 432 frames, so the 4x mixer's
        // 256-frame ramps meet many block edges.
        if (row == 0) b.cell(0, 0, 3, 0, 0, 0xF, 2);
        b.cell(0, row, 0, row % 4 == 0 ? period : 0, row % 4 == 0 ? 1 : 0, 0xC,
               static_cast<u8>(row % 2 ? 0x40 : 0x08));
        b.cell(0, row, 1, period, 1, 0x8, static_cast<u8>(row % 2 ? 0x00 : 0xFF));
        b.cell(0, row, 2, row % 3 == 0 ? period : 0, 1, 0xA, 0xF0);
        if (row > 0) b.cell(0, row, 3, period, 1, 0xE, 0xC1);
    }
    b.cell(0, 1, 3, 0, 0, 0xF, 0xFF);
    return b.bytes();
}

// One resonant, low-cut filtered voice on a looping noise-like sample whose
// volume jumps between full and zero every row (speed 2: the ticks of 882
// frames hold the 4x mixer's 256-frame ramp and block edges after it). While
// the voice is silent its filter history stands still; when it sounds again
// the history, and so the output, shows how far the filter ran.
std::vector<u8> silent_filter_fixture() {
    using kestal_test::it_entry;
    using kestal_test::ItFile;
    using kestal_test::ItInstrument;
    using kestal_test::ItSample;
    ItFile f;
    f.speed = 2;
    f.orders = {0, 0};
    ItSample s;
    s.flags = 0x01 | 0x10;  // 8-bit, looping
    s.loop_start = 0;
    s.loop_end = 997;
    u32 seed = 12345;
    for (int i = 0; i < 997; ++i) {
        seed = seed * 1103515245u + 12345u;
        s.data.push_back(static_cast<u8>(seed >> 16));
    }
    f.samples.push_back(s);
    ItInstrument ins;
    ins.filter_cutoff = 0x80 | 40;
    ins.filter_resonance = 0x80 | 100;
    f.instruments.push_back(ins);
    std::vector<u8> rows;
    for (int row = 0; row < 64; ++row) {
        const u8 volume = row % 2 ? 0 : 64;
        const std::vector<u8> e =
            row == 0 ? it_entry(1, 0x07, {60, 1, volume}) : it_entry(1, 0x04, {volume});
        rows.insert(rows.end(), e.begin(), e.end());
        rows.push_back(0);
    }
    f.patterns.push_back({64, rows});
    return f.build();
}

class Slicing : public testing::Test {
protected:
    void SetUp() override {
        drv_register_all();
        if (ldr_first() == nullptr) ldr_register_all();
    }
};

TEST_F(Slicing, BuiltModuleRendersTheSameInAnyBlockSize) {
    expect_slicing_independent(ramp_fixture(), "built module");
}

TEST_F(Slicing, SilencedFilteredVoiceRendersTheSameInAnyBlockSize) {
    // Blocks down to one frame, so that chunk edges fall at every offset
    // after the ramp.
    expect_slicing_independent(silent_filter_fixture(), "filtered voice falling silent",
                               {kStd, kHq}, {1, 37, 128, 441, 1000, 4096}, kFixtureFrames);
}

TEST_F(Slicing, CorpusModulesRenderTheSameInAnyBlockSize) {
    // Songs of six formats with volume columns, envelopes, filters and
    // surround.
    constexpr const char* kFiles[] = {
        "it/m_4th_Symmetriad.it", "xm/m_dontyou.xm", "s3m/m_mm2flash.s3m",
        "mod/m_WOC92.NRU",        "it/m_another_life.it", "ult/m_cybocult.ult",
    };
    const fs::path real = fs::path(KESTAL_CORPUS_DIR) / "real";
    std::error_code ec;
    int tested = 0;
    for (const char* name : kFiles) {
        if (!fs::is_regular_file(real / name, ec)) continue;
        expect_slicing_independent(file_bytes(real / name), name);
        ++tested;
    }
    if (tested == 0) GTEST_SKIP() << "corpus modules not found under " << KESTAL_CORPUS_DIR;
}

TEST_F(Slicing, FilteredSongRendersTheSameInBlocksOverMinutes) {
    // The high-quality engine only: its filtered voices are the ones whose
    // state took long to show a difference.
    constexpr const char* kFile = "it/m_4th_Symmetriad.it";
    const fs::path path = fs::path(KESTAL_CORPUS_DIR) / "real" / kFile;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) GTEST_SKIP() << kFile << " not found under " << KESTAL_CORPUS_DIR;
    expect_slicing_independent(file_bytes(path), kFile, {kHq}, {441}, kLongFrames);
}

}  // namespace
