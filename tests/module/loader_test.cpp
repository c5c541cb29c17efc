// The load sequence driven through a made-up test format, title loading and
// the registry.
//
// Test format, little-endian:
//   0   "KTST"
//   4   u8  channels
//   5   u8  voices wanted
//   6   u16 module flags
//   8   u8  samples
//   9   8-byte title field
//   17  u16 comment length, then the comment
//   then per sample: u32 length in frames, then that many signed 8-bit frames

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes.h"
#include "core/lifecycle.h"
#include "kestal/context.h"
#include "support/mod_file_builder.h"
#include "support/module_compare.h"
#include "kestal/core.h"
#include "kestal/drivers.h"
#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/player.h"
#include "kestal/samples.h"
#include "kestal/track.h"
#include "module/track_reader.h"
#include "samples/queue.h"

using namespace kestal;

namespace {

using namespace module_test;
using Bytes = std::vector<u8>;

struct TestFormat {
    u8 channels = 4;
    u8 voices = 0;
    u16 flags = 0;
    std::vector<Bytes> samples;
    std::string title = "Title";
    std::string comment;
};

void put_u16(Bytes& b, u16 v) {
    b.push_back(static_cast<u8>(v & 0xFF));
    b.push_back(static_cast<u8>(v >> 8));
}
void put_u32(Bytes& b, u32 v) {
    put_u16(b, static_cast<u16>(v & 0xFFFF));
    put_u16(b, static_cast<u16>(v >> 16));
}

Bytes build(const TestFormat& f) {
    Bytes b = {'K', 'T', 'S', 'T', f.channels, f.voices};
    put_u16(b, f.flags);
    b.push_back(static_cast<u8>(f.samples.size()));
    std::string title = f.title;
    title.resize(8, ' ');
    b.insert(b.end(), title.begin(), title.end());
    put_u16(b, static_cast<u16>(f.comment.size()));
    b.insert(b.end(), f.comment.begin(), f.comment.end());
    for (const Bytes& s : f.samples) {
        put_u32(b, static_cast<u32>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
    }
    return b;
}

// What the test loader was asked to do and saw.
struct LoaderLog {
    int init_calls = 0, test_calls = 0, load_calls = 0, cleanup_calls = 0, title_calls = 0;
    int fail_init = 0, fail_load = 0;
    u16 preset_in_flags = 0;   // in_flags the loader itself gives sample 0
    bool drop_samples = false;  // report success with samples counted but no array
    int scan_hidden = -1;
    s32 test_position = -1;  // reader position when test was called
    s32 load_position = -1;  // reader position when load was called
    u32 positions = 1;       // order list length the loader declares
};
LoaderLog log_;

int fmt_init() {
    ++log_.init_calls;
    return log_.fail_init ? 0 : 1;
}

int fmt_test() {
    ++log_.test_calls;
    log_.test_position = ldr_reader->position(ldr_reader);
    u8 magic[4];
    if (!rd_bytes(magic, 4, ldr_reader)) return 0;
    return std::memcmp(magic, "KTST", 4) == 0 ? 1 : 0;
}

int fmt_load(int scan_hidden) {
    ++log_.load_calls;
    log_.scan_hidden = scan_hidden;
    log_.load_position = ldr_reader->position(ldr_reader);
    Reader* r = ldr_reader;
    u8 magic[4];
    if (!rd_bytes(magic, 4, r)) return 0;
    ldr_module.num_channels = static_cast<u8>(r->read_byte(r));
    ldr_module.num_voices = static_cast<u8>(r->read_byte(r));
    ldr_module.flags = rd_u16_le(r);
    ldr_module.num_samples = static_cast<u8>(r->read_byte(r));
    u8 title[8];
    if (!rd_bytes(title, 8, r)) return 0;
    const u8 type[] = "Test format";
    ldr_module.type_name = ldr_dup_string(type, sizeof(type) - 1, 1);
    ldr_module.title = ldr_dup_string(title, 8, 1);
    ldr_module.initial_speed = 6;
    ldr_module.initial_tempo = 125;

    ldr_module.num_positions = static_cast<u16>(log_.positions);
    ldr_module.num_patterns = 1;
    ldr_module.num_tracks = ldr_module.num_channels;
    if (!ldr_alloc_positions(log_.positions) || !ldr_alloc_patterns() || !ldr_alloc_tracks()) return 0;
    for (u32 c = 0; c < ldr_module.num_channels; ++c) {
        trk_reset();
        trk_note(static_cast<u8>(48 + c));
        trk_new_row();
        for (int row = 1; row < 64; ++row) trk_new_row();
        ldr_module.tracks[c] = trk_dup();
        if (ldr_module.tracks[c] == nullptr) return 0;
    }

    if (!ldr_read_comment(rd_u16_le(r))) return 0;

    if (ldr_module.num_samples != 0) {
        if (!ldr_alloc_samples()) return 0;
        for (u32 s = 0; s < ldr_module.num_samples; ++s) {
            Sample& smp = ldr_module.samples[s];
            smp.length = rd_u32_le(r);
            smp.seek_pos = static_cast<u32>(r->position(r));
            smp.flags = SMP_SIGNED;
            smp.speed = 8363;
            const u8 name[] = "smp";
            smp.name = ldr_dup_string(name, 3, 1);
            r->seek_to(r, static_cast<s32>(smp.length), SEEK_CUR);
        }
        ldr_module.samples[0].in_flags = log_.preset_in_flags;
        if (log_.drop_samples) {
            for (u32 s = 0; s < ldr_module.num_samples; ++s) std::free(ldr_module.samples[s].name);
            std::free(ldr_module.samples);
            ldr_module.samples = nullptr;
        }
    }
    if (log_.fail_load) {
        lib_error = ERR_LOAD_HEADER;
        return 0;
    }
    return 1;
}

void fmt_cleanup() { ++log_.cleanup_calls; }

char* fmt_title() {
    ++log_.title_calls;
    u8 title[8];
    ldr_reader->seek_to(ldr_reader, 9, SEEK_SET);
    if (!rd_bytes(title, 8, ldr_reader)) return nullptr;
    return ldr_dup_string(title, 8, 1);
}

Loader test_format_loader = {nullptr,  "KTST",      "Kestal test format", fmt_init,
                             fmt_test, fmt_load,    fmt_cleanup,          fmt_title};

// Registered ahead of the test format: consumes bytes in its test and never
// matches, so the test format's test shows whether the framework rewinds.
int other_test_calls = 0;
int other_test() {
    ++other_test_calls;
    u8 skip[3];
    rd_bytes(skip, 3, ldr_reader);
    return 0;
}
char* other_title() { return nullptr; }
int other_load(int) { return 0; }
Loader never_matching_loader = {nullptr,    "NONE",     "Never matching", nullptr,
                                other_test, other_load, nullptr,          other_title};

class LoadSequenceTest : public FakeDriverFixture {
protected:
    void SetUp() override {
        FakeDriverFixture::SetUp();
        ldr_register(&never_matching_loader);
        ldr_register(&test_format_loader);
        log_ = LoaderLog{};
        other_test_calls = 0;
    }

    Module* load(const TestFormat& f, int max_voices, long prefix = 0) {
        TempFile file(build(f), prefix);
        if (file.get() == nullptr) {
            ADD_FAILURE() << "no temporary file";
            return nullptr;
        }
        return ldr_load_stream(file.get(), max_voices, 0);
    }
};

TEST_F(LoadSequenceTest, LoadsAModuleWithItsSamplesTracksAndDefaults) {
    TestFormat f;
    f.samples = {{0x01, 0x02, 0xFF}, {}, {0x80, 0x7F}};
    f.comment = "one\rtwo";
    const long prefix = 37;  // the module sits inside a larger file
    const s32 base_before = rd_current_base();

    TempFile file(build(f), prefix);
    ASSERT_NE(file.get(), nullptr);
    Module* m = ldr_load_stream(file.get(), 64, 7);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(lib_error, ERR_NONE);
    EXPECT_EQ(handler_calls, 0);
    EXPECT_EQ(rd_current_base(), base_before);

    // Probing and the load both start at the module's offset 0.
    EXPECT_EQ(other_test_calls, 1);
    EXPECT_EQ(log_.test_position, 0);
    EXPECT_EQ(log_.load_position, 0);
    EXPECT_EQ(log_.scan_hidden, 7);
    EXPECT_EQ(log_.init_calls, 1);
    EXPECT_EQ(log_.cleanup_calls, 1);

    EXPECT_STREQ(m->title, "Title");
    EXPECT_STREQ(m->type_name, "Test format");
    EXPECT_STREQ(m->comment, "one\ntwo");
    EXPECT_EQ(m->initial_volume, 128);
    EXPECT_EQ(m->tempo_threshold, 33);
    for (int c = 0; c < MAX_CHANNELS; ++c) EXPECT_EQ(m->channel_volume[c], 64) << c;

    // Samples with data were loaded from their offsets relative to the
    // module start; the empty one was never handed to the driver.
    ASSERT_EQ(fake_log.load_calls, 2);
    ASSERT_EQ(fake_log.decoded.size(), 2u);
    EXPECT_EQ(fake_log.decoded[0], (std::vector<s16>{256, 512, -256}));
    EXPECT_EQ(fake_log.decoded[1], (std::vector<s16>{-32768, 32512}));
    EXPECT_EQ(m->samples[0].handle, 100);
    EXPECT_EQ(m->samples[1].handle, -1);
    EXPECT_EQ(m->samples[2].handle, 101);
    // in_flags took the stored format the loader left in flags.
    EXPECT_EQ(m->samples[0].in_flags, SMP_SIGNED);
    EXPECT_EQ(m->samples[0].flags & SMP_FORMAT_MASK, SMP_SIGNED | SMP_16BIT);
    EXPECT_EQ(smp_queues().music, nullptr);

    // The player state is prepared.
    EXPECT_NE(m->channels, nullptr);
    EXPECT_NE(m->voices, nullptr);

    // The track survives the copy-out.
    u8* entry = trk_find_row(m->tracks[m->pattern_tracks[2]], 0);
    ASSERT_NE(entry, nullptr);
    trk_set_row(entry);
    EXPECT_EQ(trk_get_byte(), OP_NOTE);
    EXPECT_EQ(trk_get_byte(), 50);

    mod_free(m);
    EXPECT_EQ(fake_log.unloaded, (std::vector<s16>{100, 101}));
}

TEST_F(LoadSequenceTest, StoredFormatSetByTheLoaderIsKept) {
    // Only an in_flags of 0 takes the value of flags.
    log_.preset_in_flags = SMP_DELTA | SMP_SIGNED;
    TestFormat f;
    f.samples = {{1}, {2}};
    Module* m = load(f, 64);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->samples[0].in_flags, SMP_DELTA | SMP_SIGNED);
    EXPECT_EQ(m->samples[1].in_flags, SMP_SIGNED);
    mod_free(m);
}

TEST_F(LoadSequenceTest, NoMatchingLoaderFailsWithFormatErrorAndRestoresTheBase) {
    const Bytes garbage = {'N', 'O', 'P', 'E', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const long prefix = 21;
    TempFile file(garbage, prefix);
    ASSERT_NE(file.get(), nullptr);
    const s32 base_before = rd_current_base();

    EXPECT_EQ(ldr_load_stream(file.get(), 64, 0), nullptr);
    EXPECT_EQ(lib_error, ERR_MODULE_FORMAT);
    EXPECT_EQ(handler_calls, 1);
    EXPECT_EQ(rd_current_base(), base_before);
    EXPECT_EQ(std::ftell(file.get()), prefix);  // rewound to where the module began
    EXPECT_EQ(log_.load_calls, 0);
    EXPECT_EQ(log_.init_calls, 0);
}

// The player's preparation refuses an order list longer than a signed
// position can count; the load fails with its code and reports it once.
TEST_F(LoadSequenceTest, RefusedPreparationCallsTheHandlerOnce) {
    log_.positions = 32768;
    EXPECT_EQ(load(TestFormat{}, 64), nullptr);
    EXPECT_EQ(lib_error, ERR_LOAD_HEADER);
    EXPECT_EQ(handler_calls, 1);
    EXPECT_EQ(smp_queues().music, nullptr);
}

// A load starts afresh: a code and a busy flag left by an earlier failure are
// cleared, both for a load that succeeds and for one the handler hears of.
TEST_F(LoadSequenceTest, StaleErrorAndBusyFlagAreClearedByALoad) {
    lib_error = ERR_UNKNOWN;
    lib_state().busy = 1;
    Module* m = load(TestFormat{}, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(lib_error, ERR_NONE);
    EXPECT_EQ(lib_state().busy, 0);
    mod_free(m);

    static int busy_seen = -1;
    busy_seen = -1;
    const ErrorHandler previous = err_set_handler(+[] { busy_seen = lib_state().busy; });
    lib_state().busy = 1;
    const Bytes garbage(16, 'x');
    TempFile file(garbage);
    ASSERT_NE(file.get(), nullptr);
    EXPECT_EQ(ldr_load_stream(file.get(), 64, 0), nullptr);
    err_set_handler(previous);
    EXPECT_EQ(busy_seen, 0) << "the handler sees the busy flag of this load";
}

// A host's loader reads ldr_reader and fills ldr_module, the default
// context's: it serves loads there and is passed over on any other context,
// where the built-in loaders still serve.
TEST(LoaderContexts, AHostLoaderServesTheDefaultContextOnly) {
    ldr_register(&test_format_loader);
    ldr_register_all();
    const Bytes host_format = build(TestFormat{});
    const Bytes mod = kestal_test::ModFileBuilder().title("other context").bytes();

    char* title = ldr_title_memory(host_format.data(), host_format.size());
    ASSERT_NE(title, nullptr);
    EXPECT_STREQ(title, "Title");
    std::free(title);

    Context* other = ctx_create();
    ASSERT_NE(other, nullptr);
    {
        ContextScope scope(other);
        EXPECT_EQ(ldr_title_memory(host_format.data(), host_format.size()), nullptr);
        EXPECT_EQ(ctx_vars(other)->lib_error, ERR_MODULE_FORMAT);
        char* mod_title = ldr_title_memory(mod.data(), mod.size());
        ASSERT_NE(mod_title, nullptr);
        EXPECT_STREQ(mod_title, "other context");
        std::free(mod_title);
        EXPECT_EQ(ctx_vars(other)->lib_error, ERR_NONE);

        // The context's own module under construction: a load the loader
        // refuses releases what it built (the record stays the load's), and
        // one that succeeds gives the module the default context gives.
        const Bytes header_only(mod.begin(), mod.begin() + 1084);
        EXPECT_EQ(ldr_load_memory(header_only.data(), header_only.size(), 0, 0), nullptr);
        EXPECT_EQ(ctx_vars(other)->lib_error, ERR_LOAD_PATTERN);
        Module* here = ldr_load_memory(mod.data(), mod.size(), 0, 0);
        ASSERT_NE(here, nullptr) << ctx_vars(other)->lib_error;
        {
            ContextScope back(ctx_default());
            Module* there = ldr_load_memory(mod.data(), mod.size(), 0, 0);
            ASSERT_NE(there, nullptr) << lib_error;
            EXPECT_EQ(kestal_test::module_difference(*here, *there), "");
            mod_free(there);
        }
        mod_free(here);
    }
    ctx_destroy(other);
}

// The probe names the loader that would read a file and loads nothing.
TEST_F(LoadSequenceTest, ProbeNamesTheLoaderWithoutLoading) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path();
    const std::string stem = "kestal-probe-" + std::to_string(getpid());
    const std::filesystem::path module = dir / (stem + ".ktst");
    const std::filesystem::path garbage = dir / (stem + ".txt");
    auto write = [](const std::filesystem::path& p, const Bytes& bytes) {
        std::FILE* f = std::fopen(p.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    };
    write(module, build(TestFormat{}));
    write(garbage, Bytes{'N', 'O', 'P', 'E', 0, 0, 0, 0});
    const s32 base_before = rd_current_base();
    Reader* const reader_before = ldr_reader;

    EXPECT_EQ(ldr_probe_file(module.c_str()), &test_format_loader);
    EXPECT_EQ(other_test_calls, 1);  // the earlier loader was asked first
    EXPECT_EQ(ldr_probe_file(garbage.c_str()), nullptr);
    EXPECT_EQ(log_.init_calls + log_.load_calls + log_.title_calls, 0);
    EXPECT_EQ(rd_current_base(), base_before);
    EXPECT_EQ(ldr_reader, reader_before);
    EXPECT_EQ(ldr_probe_file("/nonexistent/dir/none.mod"), nullptr);
    EXPECT_EQ(lib_error, ERR_FILE_OPEN);
    std::filesystem::remove(module);
    std::filesystem::remove(garbage);
}

TEST_F(LoadSequenceTest, MissingFileReportsOpenError) {
    EXPECT_EQ(ldr_load_file("/nonexistent/dir/none.mod", 64, 0), nullptr);
    EXPECT_EQ(lib_error, ERR_FILE_OPEN);
    EXPECT_EQ(handler_calls, 1);
}

TEST_F(LoadSequenceTest, FailingLoaderLeavesNothingAllocated) {
    log_.fail_load = 1;
    TestFormat f;
    f.samples = {{1, 2, 3}};
    f.comment = "message";
    const s32 base_before = rd_current_base();

    EXPECT_EQ(load(f, 64), nullptr);
    EXPECT_EQ(lib_error, ERR_LOAD_HEADER);
    EXPECT_EQ(handler_calls, 1);
    EXPECT_EQ(log_.cleanup_calls, 1);
    EXPECT_EQ(rd_current_base(), base_before);
    // The record under construction was emptied (the sanitizer build's leak
    // checker verifies that its contents were released).
    EXPECT_EQ(ldr_module.title, nullptr);
    EXPECT_EQ(ldr_module.samples, nullptr);
    EXPECT_EQ(ldr_module.tracks, nullptr);
    EXPECT_EQ(ldr_module.comment, nullptr);
    EXPECT_EQ(ldr_module.num_samples, 0);
    EXPECT_EQ(fake_log.load_calls, 0);
    EXPECT_EQ(smp_queues().music, nullptr);
}

TEST_F(LoadSequenceTest, FailingInitSkipsTheLoadButStillCleansUp) {
    log_.fail_init = 1;
    lib_error = ERR_NONE;
    EXPECT_EQ(load(TestFormat{}, 64), nullptr);
    EXPECT_EQ(log_.init_calls, 1);
    EXPECT_EQ(log_.load_calls, 0);
    EXPECT_EQ(log_.cleanup_calls, 1);
    EXPECT_EQ(handler_calls, 1);
}

TEST_F(LoadSequenceTest, TooManyChannelsIsRejected) {
    TestFormat f;
    f.channels = 65;
    EXPECT_EQ(load(f, 64), nullptr);
    EXPECT_EQ(lib_error, ERR_MODULE_FORMAT);
    EXPECT_EQ(handler_calls, 1);
    EXPECT_EQ(ldr_module.tracks, nullptr);
}

TEST_F(LoadSequenceTest, SamplesCountedWithoutAnArrayAreRejected) {
    log_.drop_samples = true;
    TestFormat f;
    f.samples = {{1, 2}, {3}};
    const s32 base_before = rd_current_base();
    EXPECT_EQ(load(f, 64), nullptr);
    EXPECT_EQ(lib_error, ERR_MODULE_FORMAT);
    EXPECT_EQ(handler_calls, 1);
    EXPECT_EQ(rd_current_base(), base_before);
    EXPECT_EQ(fake_log.load_calls, 0);
    EXPECT_EQ(smp_queues().music, nullptr);
    EXPECT_EQ(ldr_module.tracks, nullptr);
}

TEST_F(LoadSequenceTest, VoiceSetUpFollowsChannelsFlagsAndLimit) {
    struct Case {
        const char* name;
        u8 channels;
        u8 voices;
        u16 flags;
        int max_voices;
        int expected_voices;
        bool gains_nna;
    };
    const Case cases[] = {
        {"4 channels, limit 64", 4, 0, 0, 64, 4, false},
        {"32 channels, limit 16", 32, 0, 0, 16, 16, true},
        {"pooled voices, no wish", 8, 0, MOD_NEW_NOTE_ACTIONS, 64, 64, false},
        {"pooled voices, wish below the limit", 8, 20, MOD_NEW_NOTE_ACTIONS, 64, 20, false},
        {"pooled voices, wish above the limit", 8, 80, MOD_NEW_NOTE_ACTIONS, 64, 64, false},
        {"wish ignored without pooled voices", 8, 20, 0, 64, 8, false},
        {"wish below the channels", 8, 4, MOD_NEW_NOTE_ACTIONS, 64, 4, false},
        // Without pooled voices the wish still counts once the channels
        // exceed the limit.
        {"wish applies when the channels exceed the limit", 32, 8, 0, 16, 8, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestFormat f;
        f.channels = c.channels;
        f.voices = c.voices;
        f.flags = c.flags;
        const int calls_before = fake_log.set_voices_calls;
        Module* m = load(f, c.max_voices);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(out_music_voices, c.expected_voices);
        EXPECT_EQ(fake_log.set_voices_calls, calls_before + 1);
        const bool had_nna = (c.flags & MOD_NEW_NOTE_ACTIONS) != 0;
        EXPECT_EQ((m->flags & MOD_NEW_NOTE_ACTIONS) != 0, had_nna || c.gains_nna);
        mod_free(m);
    }
}

TEST_F(LoadSequenceTest, NonPositiveVoiceLimitLeavesTheVoicesAlone) {
    ASSERT_EQ(lib_set_num_voices(12, 0), 0);
    for (int max_voices : {0, -5}) {
        SCOPED_TRACE(max_voices);
        const int calls_before = fake_log.set_voices_calls;
        TestFormat f;
        f.channels = 32;
        Module* m = load(f, max_voices);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(out_music_voices, 12);
        EXPECT_EQ(fake_log.set_voices_calls, calls_before);
        EXPECT_EQ(m->flags & MOD_NEW_NOTE_ACTIONS, 0);
        mod_free(m);
    }
}

TEST_F(LoadSequenceTest, DefaultPanningUnlessTheModuleSetsItsOwn) {
    TestFormat f;
    Module* m = load(f, 64);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->panning[0], 64);
    EXPECT_EQ(m->panning[1], 192);
    EXPECT_EQ(m->panning[2], 192);
    EXPECT_EQ(m->panning[3], 64);
    // Channels beyond the module keep the hard left/right reset values.
    EXPECT_EQ(m->panning[4], 0);
    EXPECT_EQ(m->panning[5], 255);
    EXPECT_EQ(m->panning[6], 255);
    EXPECT_EQ(m->panning[7], 0);
    mod_free(m);

    f.flags = MOD_OWN_PANNING;
    m = load(f, 64);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->panning[0], 0);
    EXPECT_EQ(m->panning[1], 255);
    EXPECT_EQ(m->panning[2], 255);
    EXPECT_EQ(m->panning[3], 0);
    mod_free(m);
}

TEST_F(LoadSequenceTest, FailedVoiceSetUpDiscardsTheQueuedSamples) {
    fake_log.set_voices_result = 1;
    fake_log.set_voices_error = ERR_DEVICE_INIT;
    TestFormat f;
    f.samples = {{1, 2}, {3}};
    const s32 base_before = rd_current_base();
    EXPECT_EQ(load(f, 64), nullptr);
    EXPECT_EQ(fake_log.set_voices_calls, 1);
    // The driver's code stays, reported once by the voice set-up alone.
    EXPECT_EQ(lib_error, ERR_DEVICE_INIT);
    EXPECT_EQ(handler_calls, 1);
    EXPECT_EQ(rd_current_base(), base_before);
    EXPECT_EQ(fake_log.load_calls, 0);
    // Nothing is left queued that points into the freed module.
    EXPECT_EQ(smp_queues().music, nullptr);
    EXPECT_EQ(smp_load_all(), 0);
    EXPECT_EQ(fake_log.load_calls, 0);
    EXPECT_EQ(ldr_module.samples, nullptr);
}

TEST_F(LoadSequenceTest, FailedSampleLoadUnloadsTheSamplesAlreadyLoaded) {
    fake_log.fail_load_at = 1;
    TestFormat f;
    f.samples = {{1, 2}, {3}, {4}};
    const s32 base_before = rd_current_base();
    EXPECT_EQ(load(f, 64), nullptr);
    EXPECT_EQ(fake_log.load_calls, 2);  // the third is never tried
    EXPECT_EQ(handler_calls, 1);        // by the sample pipeline only
    EXPECT_EQ(rd_current_base(), base_before);
    EXPECT_EQ(fake_log.unloaded, (std::vector<s16>{100}));
    EXPECT_EQ(smp_queues().music, nullptr);
    EXPECT_EQ(ldr_module.samples, nullptr);
}

TEST_F(LoadSequenceTest, NextLoadAfterASuccessStartsFromAClearRecord) {
    TestFormat first;
    first.flags = MOD_OWN_PANNING | MOD_LINEAR_FREQ;
    first.comment = "first";
    Module* a = load(first, 64);
    ASSERT_NE(a, nullptr);
    TestFormat second;
    Module* b = load(second, 64);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->flags & (MOD_OWN_PANNING | MOD_LINEAR_FREQ), 0);
    EXPECT_EQ(b->comment, nullptr);
    EXPECT_NE(a->tracks, b->tracks);
    EXPECT_STREQ(a->comment, "first");
    mod_free(a);
    mod_free(b);
}

TEST_F(LoadSequenceTest, TitleOnly) {
    TestFormat f;
    f.title = "Song!";
    TempFile file(build(f), 5);
    ASSERT_NE(file.get(), nullptr);
    const s32 base_before = rd_current_base();
    char* title = ldr_title_stream(file.get());
    ASSERT_NE(title, nullptr);
    EXPECT_STREQ(title, "Song!");
    std::free(title);
    EXPECT_EQ(rd_current_base(), base_before);
    EXPECT_EQ(log_.title_calls, 1);
    EXPECT_EQ(log_.load_calls, 0);

    TempFile junk(Bytes(32, 0x11));
    ASSERT_NE(junk.get(), nullptr);
    EXPECT_EQ(ldr_title_stream(junk.get()), nullptr);
    EXPECT_EQ(lib_error, ERR_MODULE_FORMAT);
    EXPECT_EQ(handler_calls, 1);
    EXPECT_EQ(rd_current_base(), base_before);

    EXPECT_EQ(ldr_title_file("/nonexistent/dir/none.mod"), nullptr);
    EXPECT_EQ(lib_error, ERR_FILE_OPEN);
}

// ---------------------------------------------------------------- registry

int reg_test() { return 0; }
Loader reg_a = {nullptr, "A", "First listed", nullptr, reg_test, other_load, nullptr, other_title};
Loader reg_b = {nullptr, "B", "Second listed", nullptr, reg_test, other_load, nullptr, other_title};

int occurrences(const Loader* wanted) {
    int n = 0;
    for (Loader* l = ldr_first(); l != nullptr; l = l->next) n += (l == wanted) ? 1 : 0;
    return n;
}

TEST(LoaderRegistry, IgnoresEmptyLinkedAndRepeatedRecords) {
    ldr_register(&reg_a);
    ldr_register(&reg_b);
    ldr_register(&reg_a);  // already in the list, not at its end
    ldr_register(&reg_b);  // already in the list, at its end
    ldr_register(nullptr);
    Loader linked = {&reg_a, "L", "Linked", nullptr, reg_test, other_load, nullptr, other_title};
    ldr_register(&linked);

    EXPECT_EQ(occurrences(&reg_a), 1);
    EXPECT_EQ(occurrences(&reg_b), 1);
    EXPECT_EQ(occurrences(&linked), 0);
    EXPECT_EQ(reg_a.next, &reg_b);  // appended in order
}

TEST(LoaderRegistry, ListTextJoinsDescriptionsWithLineFeeds) {
    ldr_register(&reg_a);
    ldr_register(&reg_b);
    std::string expected;
    for (Loader* l = ldr_first(); l != nullptr; l = l->next) {
        expected += l->description;
        if (l->next != nullptr) expected += '\n';
    }
    char* text = ldr_list_text();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), expected);
    EXPECT_NE(std::string(text).find("First listed\nSecond listed"), std::string::npos);
    EXPECT_NE(std::string(text).back(), '\n');
    std::free(text);
}

TEST(LoaderRegistry, RegisterAllAddsTheBuiltInLoadersInOrder) {
    // Run in a child process so that this process's list stays as the other
    // tests expect it.
    EXPECT_EXIT(
        {
            ldr_register_all();
            ldr_register_all();  // a second call adds nothing
            int mods = 0;
            for (Loader* l = ldr_first(); l != nullptr; l = l->next)
                if (l == &loader_mod) ++mods;
            std::exit(mods == 1 && std::strcmp(loader_mod.type, "Standard module") == 0 &&
                              std::strcmp(loader_mod.description, "MOD (31 instruments)") == 0
                          ? 0
                          : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The eighteen built-in loaders: probing order and type and description
// texts. The registered list must be exactly these, in this order. Each
// reaches its own operations through `ops` and keeps nothing between loads,
// so none has init or cleanup; the context-less test, load and title
// slots run those operations over ldr_module and ldr_reader.
struct BuiltIn {
    const char* type;
    const char* description;
};
constexpr BuiltIn kBuiltIns[] = {
    {"669", "669 (Composer 669, Unis 669)"},
    {"AMF", "AMF (DSMI Advanced Module Format)"},
    {"DSM", "DSM (DSIK internal format)"},
    {"FAR", "FAR (Farandole Composer)"},
    {"GDM", "GDM (General DigiMusic)"},
    {"IT", "IT (Impulse Tracker)"},
    {"IMF", "IMF (Imago Orpheus)"},
    {"Standard module", "MOD (31 instruments)"},
    {"MED", "MED (OctaMED)"},
    {"MTM", "MTM (MultiTracker Module editor)"},
    {"OKT", "OKT (Amiga Oktalyzer)"},
    {"S3M", "S3M (Scream Tracker 3)"},
    {"STM", "STM (Scream Tracker)"},
    {"STX", "STX (Scream Tracker Music Interface Kit)"},
    {"ULT", "ULT (UltraTracker)"},
    {"UNI", "APUN (APlayer) and UNI (Kestal)"},
    {"XM", "XM (FastTracker 2)"},
    // PolyTracker, DigiBooster 1.x and Pro, Digitrakker.
    {"PTM", "PTM (PolyTracker)"},
    {"DIGI Booster", "DIGI (DigiBooster 1.x)"},
    {"DigiBooster Pro", "DBM (DigiBooster Pro)"},
    // Digital Tracker, MASI and Digital Symphony.
    {"DTM", "DTM (Digital Tracker)"},
    {"PSM", "PSM (MASI)"},
    {"DSYM", "DSYM (Digital Symphony)"},
    // The RIFF music of the J2B container.
    {"Galaxy Sound System", "J2B (Galaxy Sound System, AMFF and AM)"},
    {"Digitrakker", "MDL (Digitrakker)"},
    {"15-instrument module", "MOD (15 instrument)"},
};

// Describes the first way the registered list departs from kBuiltIns, or "".
std::string check_builtin_registry() {
    ldr_register_all();
    std::string expected_text;
    Loader* l = ldr_first();
    for (const BuiltIn& b : kBuiltIns) {
        if (l == nullptr) return std::string("loader ") + b.type + " not registered";
        const std::string type = l->type != nullptr ? l->type : "(none)";
        if (type != b.type) return "loader " + type + " registered where " + b.type + " belongs";
        if (l->description == nullptr || std::strcmp(l->description, b.description) != 0)
            return "loader " + type + " has description \"" +
                   (l->description != nullptr ? l->description : "(none)") + "\"";
        if (l->test == nullptr || l->load == nullptr || l->load_title == nullptr || l->ops.test == nullptr)
            return "loader " + type + " lacks test, load, load_title or its operations";
        if (l->init != nullptr || l->cleanup != nullptr) return "loader " + type + " keeps an init or cleanup";
        if (!expected_text.empty()) expected_text += '\n';
        expected_text += b.description;
        l = l->next;
    }
    if (l != nullptr) return std::string("loader ") + (l->type != nullptr ? l->type : "(none)") + " unexpected";
    char* text = ldr_list_text();
    if (text == nullptr) return "no listing text";
    const std::string listing = text;
    std::free(text);
    if (listing != expected_text) return "listing text is \"" + listing + "\"";
    return "";
}

TEST(LoaderRegistry, BuiltInLoadersFollowTheProbingOrderWithTheirTexts) {
    // In a freshly started child (the re-executing style, so no loader that
    // another test registered is in its list), leaving this process's list
    // as the other tests expect it.
    const std::string saved_style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string problem = check_builtin_registry();
            std::fprintf(stderr, "%s\n", problem.c_str());
            std::exit(problem.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, saved_style);
}

TEST(LoaderRegistry, ListTextOfOneLoaderHasNoLineFeed) {
    const std::string saved_style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ldr_register(&reg_b);
            char* text = ldr_list_text();
            const bool ok = text != nullptr && std::strcmp(text, "Second listed") == 0;
            std::free(text);
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, saved_style);
}

// ---------------------------------------------------------------- corpus

// Loads every corpus file through the registered loaders on the silent
// driver. Returns a description of the first broken promise, or "", and
// counts the files tried and the modules loaded.
std::string load_corpus(const std::filesystem::path& root, int& tried, int& loaded) {
    drv_register_all();
    out_device = drv_find_by_alias("nosound");
    if (out_device == 0 || lib_init(nullptr) != 0) return "silent driver unavailable";
    ldr_register_all();
    const s32 base = rd_current_base();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        const std::string path = entry.path().string();
        lib_error = ERR_NONE;
        ++tried;
        Module* m = ldr_load_file(path.c_str(), 64, 0);
        if (rd_current_base() != base) return path + ": base offset not restored";
        if (m == nullptr) {
            if (lib_error == ERR_NONE) return path + ": failed without an error code";
            continue;
        }
        if (m->num_channels > MAX_CHANNELS) return path + ": too many channels";
        if (m->channels == nullptr && m->num_channels != 0) return path + ": no player state";
        ++loaded;
        mod_free(m);
    }
    lib_exit();
    return "";
}

[[noreturn]] void corpus_child(const std::filesystem::path& root) {
    int tried = 0;
    int loaded = 0;
    const std::string problem = load_corpus(root, tried, loaded);
    std::fprintf(stderr, "%s\ntried %d, loaded %d\n", problem.c_str(), tried, loaded);
    std::fflush(stdout);
    std::exit(problem.empty() ? 0 : 1);
}

TEST(LoaderCorpus, EveryFileLoadsOrFailsWithAnErrorCode) {
    const std::filesystem::path root(KESTAL_CORPUS_DIR);
    if (!std::filesystem::is_directory(root)) GTEST_SKIP() << "corpus not found at " << root;
    // In a child process: the built-in loaders must not join this process's
    // registry, and a crash or a leak report fails the test instead of the run.
    // The real MOD files must load, so at least one module is expected.
    EXPECT_EXIT(corpus_child(root), ::testing::ExitedWithCode(0), "loaded [1-9]");
}

}  // namespace
