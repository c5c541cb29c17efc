// The output path keeps its state per context: a module keeps playing,
// byte for byte, while a second one is loaded and prepared, and two contexts
// mixing in two threads produce what each produces alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/lifecycle.h"
#include "kestal/context.h"
#include "kestal/core.h"
#include "kestal/drivers.h"
#include "kestal/loader.h"
#include "kestal/mixer.h"
#include "kestal/module.h"
#include "kestal/player.h"
#include "mixer/std.h"

using namespace kestal;

namespace {

namespace fs = std::filesystem;

// Bytes mixed per call: a little under a tenth of a second of 16-bit stereo
// at 44100 Hz, so that a load lands between two calls.
constexpr u32 kChunkBytes = 4 * 4096;

std::string corpus_file(const char* relative) {
    return (fs::path(KESTAL_CORPUS_DIR) / relative).string();
}

bool corpus_has(std::initializer_list<const char*> files) {
    std::error_code ec;
    for (const char* f : files) {
        if (!fs::is_regular_file(corpus_file(f), ec)) return false;
    }
    return true;
}

// The current context with the silent driver open.
void open_silent_output() {
    drv_register_all();
    if (ldr_first() == nullptr) ldr_register_all();
    ctx_vars(ctx_current())->out_device = drv_find_by_alias("nosound");
    ASSERT_EQ(lib_init(nullptr), 0);
}

std::vector<u8> mix_chunks(int chunks) {
    std::vector<u8> out;
    std::vector<u8> chunk(kChunkBytes);
    for (int k = 0; k < chunks; ++k) {
        EXPECT_EQ(mix_write_bytes(chunk.data(), kChunkBytes), kChunkBytes);
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    return out;
}

// The first `chunks` chunks of a module played through the default context;
// with `second` given, that module is loaded and prepared (not played) after
// `load_after` chunks while the first one goes on playing.
std::vector<u8> render_default(const char* module, int chunks, const char* second = nullptr,
                               int load_after = 0, u8* voices_after_load = nullptr) {
    ctx_reset_default();
    open_silent_output();
    Module* playing = ldr_load_file(corpus_file(module).c_str(), 64, 0);
    EXPECT_NE(playing, nullptr) << module;
    if (playing == nullptr) return {};
    play_start(playing);
    std::vector<u8> out = mix_chunks(second != nullptr ? load_after : chunks);
    if (second != nullptr) {
        const u8 voices_before = out_num_voices;
        Module* next = ldr_load_file(corpus_file(second).c_str(), 64, 0);
        EXPECT_NE(next, nullptr) << second;
        if (voices_after_load != nullptr) *voices_after_load = out_num_voices;
        EXPECT_EQ(out_num_voices, voices_before);
        const std::vector<u8> rest = mix_chunks(chunks - load_after);
        out.insert(out.end(), rest.begin(), rest.end());
        mod_free(next);
    }
    play_stop();
    lib_exit();
    mod_free(playing);
    ctx_reset_default();
    return out;
}

// Index of the first byte where two renders differ, or -1.
long first_difference(const std::vector<u8>& a, const std::vector<u8>& b) {
    if (a.size() != b.size()) return static_cast<long>(std::min(a.size(), b.size()));
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return static_cast<long>(i);
    return -1;
}

TEST(ContextOutput, PreloadingASecondModuleLeavesThePlayingOneUntouched) {
    struct Case {
        const char* playing;
        const char* preloaded;
    };
    const Case cases[] = {
        {"real/mod/m_APATHY.MOD", "real/mod/m_ZONE-2A.mod"},
        {"real/mod/m_ZONE-2A.mod", "real/mod/m_APATHY.MOD"},
    };
    if (!corpus_has({cases[0].playing, cases[0].preloaded}))
        GTEST_SKIP() << "corpus modules not found under " << KESTAL_CORPUS_DIR;
    constexpr int kChunks = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.playing);
        const std::vector<u8> alone = render_default(c.playing, kChunks);
        ASSERT_EQ(alone.size(), std::size_t{kChunkBytes} * kChunks);
        // Not silence: the comparison below would hold for two silent renders.
        EXPECT_NE(std::count(alone.begin(), alone.end(), u8{0}), static_cast<long>(alone.size()));
        for (int load_after : {1, 12}) {
            SCOPED_TRACE(load_after);
            u8 voices = 0;
            const std::vector<u8> preloaded =
                render_default(c.playing, kChunks, c.preloaded, load_after, &voices);
            EXPECT_EQ(voices, 4);
            EXPECT_EQ(first_difference(alone, preloaded), -1);
        }
    }
}

// A load that asks for another number of voices sets the voices up again, as
// the voice set-up always has: the tables follow the new counts.
TEST(ContextOutput, PreloadWithOtherVoiceCountsSetsTheVoicesUpAgain) {
    if (!corpus_has({"real/mod/m_APATHY.MOD"}))
        GTEST_SKIP() << "corpus modules not found under " << KESTAL_CORPUS_DIR;
    ctx_reset_default();
    open_silent_output();
    Module* first = ldr_load_file(corpus_file("real/mod/m_APATHY.MOD").c_str(), 64, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(out_music_voices, 4);
    EXPECT_EQ(mix_std_state(ctx()).voice_count, 4u);
    Module* second = ldr_load_file(corpus_file("real/mod/m_APATHY.MOD").c_str(), 2, 0);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(out_music_voices, 2);
    EXPECT_EQ(mix_std_state(ctx()).voice_count, 2u);
    EXPECT_EQ(lib_state().voice_samples.size(), 2u);
    lib_exit();
    mod_free(second);
    mod_free(first);
    ctx_reset_default();
}

// A scripted score over a loaded module's samples: every tick some voices
// start a sample, others change pitch, volume or panning. It drives the
// current context's voices through the library's voice interface, as the
// player does, from the mixer's tick hook.
struct Score {
    Module* module = nullptr;
    int tick = 0;
};
thread_local Score* t_score = nullptr;

void score_tick() {
    Score& s = *t_score;
    const int t = s.tick++;
    const int samples = s.module->num_samples;
    for (int v = 0; v < 4; ++v) {
        const auto voice = static_cast<s8>(v);
        if (t % (3 + v) == 0) {
            Sample* sample = &s.module->samples[(t / 3 + 5 * v) % samples];
            lib_voice_play(voice, sample, 0);
            lib_voice_set_volume(voice, static_cast<u16>(96 + 40 * v));
            lib_voice_set_panning(voice, static_cast<u32>((64 * v + 7 * t) & 0xFF));
        }
        lib_voice_set_frequency(voice, static_cast<u32>(8363 + 700 * v + 37 * (t % 29)));
    }
}

// A context with the silent driver, a module loaded into it (its samples in
// the context's mixer) and the score as its tick hook.
struct ScoredContext {
    Context* context = nullptr;
    Module* module = nullptr;
    Score score;

    bool open(const char* file, u16 mode) {
        context = ctx_create();
        if (context == nullptr) return false;
        ContextScope scope(context);
        ContextVars& v = *ctx_vars(context);
        v.out_mode = mode;
        v.out_device = drv_find_by_alias("nosound");
        if (lib_init(nullptr) != 0) return false;
        module = ldr_load_file(corpus_file(file).c_str(), 64, 0);
        if (module == nullptr || module->num_samples == 0) return false;
        if (lib_set_num_voices(4, -1) != 0 || lib_enable_output() != 0) return false;
        score.module = module;
        v.out_player_hook = score_tick;
        return true;
    }

    // Mixes chunks on the calling thread, with the context current.
    std::vector<u8> render(int chunks) {
        ContextScope scope(context);
        t_score = &score;
        std::vector<u8> out = mix_chunks(chunks);
        t_score = nullptr;
        return out;
    }

    ~ScoredContext() {
        if (context != nullptr) {
            {
                ContextScope scope(context);
                lib_exit();
            }
            ctx_destroy(context);
        }
        mod_free(module);
    }
};

// Two contexts mix in two threads at once, each its own module's samples in
// its own engine and mode: each output is the one the context gives alone on
// this thread. The modules are loaded on this thread first (the loader's own
// state is still shared), so the threads only mix.
TEST(ContextOutput, TwoContextsMixInTwoThreadsAsAlone) {
    struct Setup {
        const char* file;
        u16 mode;
    };
    const Setup setups[] = {
        {"real/mod/m_APATHY.MOD", MODE_16BIT | MODE_STEREO | MODE_SOFT_MUSIC | MODE_INTERPOLATE},
        {"real/mod/m_ZONE-2A.mod", MODE_16BIT | MODE_STEREO | MODE_SOFT_MUSIC | MODE_HQ_MIXER},
    };
    if (!corpus_has({setups[0].file, setups[1].file}))
        GTEST_SKIP() << "corpus modules not found under " << KESTAL_CORPUS_DIR;
    drv_register_all();
    if (ldr_first() == nullptr) ldr_register_all();
#if defined(KESTAL_SANITIZED)
    constexpr int kChunks = 6;
#else
    constexpr int kChunks = 30;
#endif

    std::vector<u8> alone[2];
    for (int k = 0; k < 2; ++k) {
        ScoredContext c;
        ASSERT_TRUE(c.open(setups[k].file, setups[k].mode)) << setups[k].file;
        alone[k] = c.render(kChunks);
        EXPECT_NE(std::count(alone[k].begin(), alone[k].end(), u8{0}),
                  static_cast<long>(alone[k].size()))
            << "the score sounds";
    }
    EXPECT_NE(first_difference(alone[0], alone[1]), -1) << "two different renders";

    ScoredContext contexts[2];
    for (int k = 0; k < 2; ++k)
        ASSERT_TRUE(contexts[k].open(setups[k].file, setups[k].mode)) << setups[k].file;
    std::vector<u8> threaded[2];
    std::thread first([&] { threaded[0] = contexts[0].render(kChunks); });
    std::thread second([&] { threaded[1] = contexts[1].render(kChunks); });
    first.join();
    second.join();
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(setups[k].file);
        EXPECT_EQ(first_difference(alone[k], threaded[k]), -1);
    }
}

// A host's driver written against the context-taking operations: each
// context's output goes to the buffer that context's data points to.
struct Capture {
    Context* initialised_for = nullptr;
    std::vector<u8> bytes;
};

int capture_detect(Context&) { return 1; }
int capture_init(Context& c) {
    static_cast<Capture*>(drv_context_data(c))->initialised_for = &c;
    return mix_init(c);
}
void capture_shutdown(Context& c) { mix_shutdown(c); }
void capture_update(Context& c) {
    auto* capture = static_cast<Capture*>(drv_context_data(c));
    std::vector<u8> chunk(kChunkBytes);
    const u32 produced = mix_write_bytes(c, chunk.data(), kChunkBytes);
    capture->bytes.insert(capture->bytes.end(), chunk.begin(), chunk.begin() + produced);
}
constexpr DriverOps kCaptureOps = software_mixing_ops({
    .parse_params = nullptr,
    .detect = capture_detect,
    .init = capture_init,
    .shutdown = capture_shutdown,
    .reset = nullptr,
    .update = capture_update,
    .update_paused = nullptr,
});
Driver g_capture_driver = driver_record(
    {.name = "Capture", .version = "Context capture v1", .max_hard_voices = 0,
     .max_soft_voices = 255, .alias = "context-capture"},
    &kCaptureOps);

TEST(ContextOutput, ContextTakingHostDriverServesTheContextItIsGiven) {
    if (!corpus_has({"real/mod/m_ZONE-2A.mod"}))
        GTEST_SKIP() << "corpus modules not found under " << KESTAL_CORPUS_DIR;
    drv_register_all();
    drv_register(&g_capture_driver);
    if (ldr_first() == nullptr) ldr_register_all();
    constexpr int kUpdates = 8;
    // The reference: the same score mixed by hand in a context of its own.
    ScoredContext reference;
    ASSERT_TRUE(reference.open("real/mod/m_ZONE-2A.mod", MODE_16BIT | MODE_STEREO | MODE_SOFT_MUSIC));
    const std::vector<u8> expected = reference.render(kUpdates);

    Context* c = ctx_create();
    ASSERT_NE(c, nullptr);
    Capture capture;
    drv_context_data(*c) = &capture;
    Module* m = nullptr;
    {
        ContextScope scope(c);
        ContextVars& v = *ctx_vars(c);
        v.out_mode = MODE_16BIT | MODE_STEREO | MODE_SOFT_MUSIC;
        v.out_device = drv_find_by_alias("context-capture");
        ASSERT_EQ(lib_init(nullptr), 0);
        EXPECT_EQ(capture.initialised_for, c);
        EXPECT_EQ(lib_state().driver, &g_capture_driver);
        m = ldr_load_file(corpus_file("real/mod/m_ZONE-2A.mod").c_str(), 64, 0);
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(lib_enable_output(), 0);
        Score score{m, 0};
        v.out_player_hook = score_tick;
        t_score = &score;
        for (int k = 0; k < kUpdates; ++k) lib_update();
        t_score = nullptr;
        lib_exit();
    }
    EXPECT_EQ(first_difference(expected, capture.bytes), -1);
    EXPECT_EQ(lib_state().driver == &g_capture_driver, false) << "the default context never used it";
    ctx_destroy(c);
    mod_free(m);
}

// Each thread's default is the default context; a context made current on
// one thread is not current on another, and a fresh context has the initial
// settings and nothing open.
TEST(ContextOutput, ThreadsSeeTheirOwnCurrentContext) {
    Context* made = ctx_create();
    ASSERT_NE(made, nullptr);
    {
        ContextScope scope(made);
        EXPECT_EQ(&ctx(), made);
        EXPECT_EQ(lib_state().driver, nullptr);
        EXPECT_EQ(lib_state().initialized, 0);
        EXPECT_EQ(ctx().mix_engine, &mix_initial_ops);
        Context* seen = nullptr;
        std::thread other([&] { seen = ctx_current(); });
        other.join();
        EXPECT_EQ(seen, ctx_default());
    }
    EXPECT_EQ(ctx_current(), ctx_default());
    ctx_destroy(made);
}

}  // namespace
