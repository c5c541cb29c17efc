// Song lengths of the real modules of the shared corpus, played once with
// backward jumps disabled as the render tool plays them. The player is
// driven tick by tick through the silent driver without mixing, each tick
// counted at the length the mixer would give it. Only in the optimised
// build: under the sanitizers the walk through every song takes too long.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "kestal/core.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/player.h"
#include "core/context.h"
#include "mixer/std.h"

using namespace kestal;

namespace {

namespace fs = std::filesystem;

#if defined(NDEBUG) && !defined(KESTAL_SANITIZED)
constexpr bool kOptimisedBuild = true;
#else
constexpr bool kOptimisedBuild = false;
#endif

// The render tool's limit: 5000 updates of 32768 bytes of 16-bit stereo.
constexpr double kCapFrames = 5000.0 * 32768.0 / 4.0;

struct Length {
    bool loaded = false;
    bool capped = false;
    double seconds = 0;
};

// Plays the module from its start until the song ends or the render tool's
// cap is reached.
Length song_length(const fs::path& file) {
    Length r;
    if (lib_init(nullptr) != 0) return r;
    Module* m = ldr_load_file(file.c_str(), 64, 0);
    if (m != nullptr) {
        r.loaded = true;
        m->loop_allowed = 0;
        play_start(m);
        double frames = 0;
        for (;;) {
            play_handle_tick();
            if (play_active() == 0) break;
            frames += mix_std_tick_frames(mix_std_state(ctx()));
            if (frames >= kCapFrames) {
                r.capped = true;
                break;
            }
        }
        r.seconds = frames / out_frequency;
        play_stop();
        mod_free(m);
    }
    lib_exit();
    return r;
}

class SongLength : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        drv_register_all();
        ldr_register_all();
    }
    void SetUp() override {
        if (!kOptimisedBuild) GTEST_SKIP() << "song lengths are checked in the optimised build only";
        if (!fs::is_directory(real_dir())) GTEST_SKIP() << "corpus folder " << real_dir() << " is absent";
        saved_device_ = out_device;
        saved_mode_ = out_mode;
        out_device = drv_find_by_alias("nosound");
        out_mode |= MODE_SOFT_MUSIC;
    }
    void TearDown() override {
        out_device = saved_device_;
        out_mode = saved_mode_;
    }
    static fs::path real_dir() { return fs::path(KESTAL_CORPUS_DIR) / "real"; }

    u16 saved_device_ = 0;
    u16 saved_mode_ = 0;
};

// Real modules whose songs are longer than the cap whatever the tempo, with
// the reason; they must reach it.
struct LongSong {
    const char* file;
    const char* why;
};
const LongSong kLongerThanTheCap[] = {
    {"med/longest.med", "256 positions of one 3200-line block: hours at any tempo"},
};

const LongSong* longer_than_the_cap(const fs::path& file) {
    const std::string name = file.parent_path().filename().string() + "/" + file.filename().string();
    for (const LongSong& l : kLongerThanTheCap)
        if (name == l.file) return &l;
    return nullptr;
}

TEST_F(SongLength, NoRealModulePlaysToTheUpdateCap) {
    std::vector<fs::path> files;
    for (const auto& format : fs::directory_iterator(real_dir())) {
        if (!format.is_directory()) continue;
        for (const auto& entry : fs::directory_iterator(format.path())) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());

    // The note pass prints a line per channel and row; the results are
    // checked once the printing is over, so that failures show.
    std::vector<Length> lengths;
    testing::internal::CaptureStdout();
    for (const fs::path& file : files) lengths.push_back(song_length(file));
    testing::internal::GetCapturedStdout();

    int loaded = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!lengths[i].loaded) continue;  // formats without a loader yet, and the files the loaders refuse
        ++loaded;
        if (const LongSong* long_song = longer_than_the_cap(files[i])) {
            EXPECT_TRUE(lengths[i].capped) << long_song->file << " (" << long_song->why << ") ends before the cap";
            continue;
        }
        EXPECT_FALSE(lengths[i].capped) << files[i].parent_path().filename().string() << "/"
                                        << files[i].filename().string() << " plays to the render tool's cap";
    }
    EXPECT_GT(loaded, 100);
}

// Lengths measured once with this player, as above. The mature reference
// player's figures for the same files are 0.1 s longer each.
TEST_F(SongLength, NamedModulesKeepTheirLength) {
    struct Named {
        const char* file;
        double seconds;
        const char* why;
    };
    const Named named[] = {
        {"mod/ode2ptk.mod", 85.471, "jump to the current position with a break"},
        {"mod/m_APATHY.MOD", 174.080, "a plain song"},
        {"s3m/pattern_loop_mpt.s3m", 10.440, "a row going back on a loop it ran out ends the first sequence"},
        {"s3m/pattern_loop_mpt_breakjump.s3m", 2.000, "a loop runs out before a jump on its row"},
        {"s3m/m_mm2flash.s3m", 53.290, "a plain song"},
        {"xm/set_position_mid_pattdelay.xm", 4.373, "jumps during pattern delays"},
        {"it/storlek_11.it", 1.080, "pattern loops that never end"},
        {"it/storlek_17.it", 15.804, "pattern loops"},
        {"it/pattern_jump_it_samepos.it", 1.000, "jump here with a break, jump first"},
        {"it/set_position_mid_loop.it", 7.497, "jumps inside pattern loops"},
    };
    std::vector<Length> lengths;
    testing::internal::CaptureStdout();
    for (const Named& n : named) lengths.push_back(song_length(real_dir() / n.file));
    testing::internal::GetCapturedStdout();

    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const Named& n = named[i];
        EXPECT_TRUE(lengths[i].loaded) << n.file << " is missing or does not load";
        EXPECT_LE(std::fabs(lengths[i].seconds - n.seconds), 0.05 * n.seconds)
            << n.file << " (" << n.why << "): " << lengths[i].seconds << " s instead of " << n.seconds << " s";
    }
}

}  // namespace
