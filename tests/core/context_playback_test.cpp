// Contexts share nothing: two threads, each with a context of its own, load
// and play two modules at once and each hears what it hears alone; a module
// renders the same bytes a second time in one process and after another one.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kestal/context.h"
#include "kestal/core.h"
#include "kestal/drivers.h"
#include "kestal/loader.h"
#include "kestal/mixer.h"
#include "kestal/module.h"
#include "kestal/player.h"

using namespace kestal;

namespace {

namespace fs = std::filesystem;

constexpr u32 kChunkBytes = 4 * 4096;

std::string corpus_file(const char* relative) {
    return (fs::path(KESTAL_CORPUS_DIR) / "real" / relative).string();
}

struct Song {
    const char* file;
    u16 mode;
};

constexpr u16 kStd = MODE_16BIT | MODE_STEREO | MODE_SOFT_MUSIC | MODE_SURROUND | MODE_INTERPOLATE;
constexpr u16 kHq = kStd | MODE_HQ_MIXER;

// Songs of four formats, among them Impulse Tracker songs with random
// waveforms and random volume and panning variation.
constexpr Song kSongs[] = {
    {"it/m_4th_Symmetriad.it", kStd},
    {"xm/m_dontyou.xm", kHq},
    {"it/m_another_life.it", kHq},
    {"s3m/m_mm2flash.s3m", kStd},
};

bool corpus_present() {
    std::error_code ec;
    for (const Song& s : kSongs)
        if (!fs::is_regular_file(corpus_file(s.file), ec)) return false;
    return true;
}

#if defined(KESTAL_SANITIZED)
constexpr int kChunks = 8;
#else
constexpr int kChunks = 60;
#endif

// Loads and plays a song on the calling thread in `context` (made current
// for the call) through the silent driver, and returns its first chunks.
std::vector<u8> render_in(Context* context, const Song& song, int chunks = kChunks) {
    ContextScope scope(context);
    ContextVars& v = *ctx_vars(context);
    v.out_mode = song.mode;
    v.out_device = drv_find_by_alias("nosound");
    std::vector<u8> out;
    if (lib_init(nullptr) != 0) return out;
    Module* m = ldr_load_file(corpus_file(song.file).c_str(), 64, 0);
    if (m != nullptr) {
        m->loop_allowed = 0;
        play_start(m);
        std::vector<u8> chunk(kChunkBytes);
        for (int k = 0; k < chunks; ++k) {
            mix_write_bytes(chunk.data(), kChunkBytes);
            out.insert(out.end(), chunk.begin(), chunk.end());
        }
        play_stop();
        mod_free(m);
    }
    lib_exit();
    return out;
}

std::vector<u8> render_alone(const Song& song) {
    Context* c = ctx_create();
    std::vector<u8> out = c != nullptr ? render_in(c, song) : std::vector<u8>{};
    ctx_destroy(c);
    return out;
}

class ContextPlayback : public testing::Test {
protected:
    void SetUp() override {
        if (!corpus_present()) GTEST_SKIP() << "corpus modules not found under " << KESTAL_CORPUS_DIR;
        drv_register_all();
        if (ldr_first() == nullptr) ldr_register_all();
    }
};

TEST_F(ContextPlayback, TwoThreadsLoadAndPlayTwoSongsEachAsAlone) {
    std::vector<std::vector<u8>> alone;
    for (const Song& s : kSongs) {
        alone.push_back(render_alone(s));
        ASSERT_EQ(alone.back().size(), std::size_t{kChunkBytes} * kChunks) << s.file;
        EXPECT_NE(std::count(alone.back().begin(), alone.back().end(), u8{0}),
                  static_cast<long>(alone.back().size()))
            << s.file << " sounds";
    }
    // Pairs of songs, each pair at once in two threads, every thread loading
    // its song itself.
    for (std::size_t a = 0; a + 1 < std::size(kSongs); a += 2) {
        std::vector<u8> got[2];
        std::thread first([&] { got[0] = render_alone(kSongs[a]); });
        std::thread second([&] { got[1] = render_alone(kSongs[a + 1]); });
        first.join();
        second.join();
        EXPECT_TRUE(got[0] == alone[a]) << kSongs[a].file;
        EXPECT_TRUE(got[1] == alone[a + 1]) << kSongs[a + 1].file;
    }
}

// The same song twice in one context, and after another song: the random
// effects draw the same values each time, so the bytes are the same.
TEST_F(ContextPlayback, ASongRendersTheSameAgainAndAfterAnother) {
    for (const Song& s : kSongs) {
        SCOPED_TRACE(s.file);
        Context* c = ctx_create();
        ASSERT_NE(c, nullptr);
        const std::vector<u8> first = render_in(c, s);
        const std::vector<u8> again = render_in(c, s);
        render_in(c, kSongs[(&s - kSongs + 1) % std::size(kSongs)], 7);
        const std::vector<u8> after_other = render_in(c, s);
        ctx_destroy(c);
        ASSERT_FALSE(first.empty());
        EXPECT_TRUE(again == first);
        EXPECT_TRUE(after_other == first);
        // The default context, which the named variables drive, agrees.
        EXPECT_TRUE(render_in(ctx_default(), s) == first);
    }
}

}  // namespace
