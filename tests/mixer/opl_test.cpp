// FM instruments: an S3M song with one melodic FM instrument beside a sample
// sounds through the synthesiser in both engines (and falls silent at a note
// cut), the same bytes every time it plays; without the synthesiser the FM
// note is silent and the sample plays as before. The mapping of voice rates
// to the chip's frequency numbers and of volumes to operator levels.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "kestal/context.h"
#include "kestal/core.h"
#include "kestal/drivers.h"
#include "kestal/loader.h"
#include "kestal/mixer.h"
#include "kestal/module.h"
#include "kestal/player.h"
#include "mixer/opl.h"
#include "support/s3m_file_builder.h"

using namespace kestal;

namespace {

namespace fs = std::filesystem;

constexpr u16 kStd = MODE_16BIT | MODE_STEREO | MODE_SOFT_MUSIC | MODE_INTERPOLATE;
constexpr u16 kHq = kStd | MODE_HQ_MIXER;
constexpr u32 kFrameBytes = 4;

// A sine-like organ tone that holds while the key is down: modulator at the
// base frequency and quiet, carrier at full level, fast attack, sustained.
const std::vector<u8> kOrganPatch = {0x01, 0x21, 0x10, 0x00, 0xF0, 0xF0, 0x77, 0x77, 0x00, 0x00, 0x00, 0x00};

constexpr int kSampleChannel = 0;
constexpr int kFmChannel = 2;
constexpr int kCutRow = 8;

// Channel 0 plays a looped square wave from row 0; with `fm`, channel 2 (an
// FM channel) plays the organ from row 0 and cuts it on row 8.
std::vector<u8> song(bool fm, u8 fm_type = 2) {
    kestal_test::S3mFile f;
    f.channel_settings[kFmChannel] = 16;  // the first FM melodic channel
    kestal_test::S3mInstrument square;
    square.name = "square";
    square.length = 64;
    square.loop_end = 64;
    square.flags = 0x01;
    for (int i = 0; i < 64; ++i) square.data.push_back(i < 32 ? 0xA0 : 0x60);
    kestal_test::S3mInstrument organ;
    organ.name = "organ";
    organ.fm_type = fm_type;
    organ.fm_patch = kOrganPatch;
    f.instruments = {square, organ};
    f.orders = {0};
    std::vector<kestal_test::S3mEvent> events;
    events.push_back({.row = 0, .channel = kSampleChannel, .note = 0x40, .instrument = 1, .volume = 32});
    if (fm) {
        events.push_back({.row = 0, .channel = kFmChannel, .note = 0x40, .instrument = 2});
        events.push_back({.row = kCutRow, .channel = kFmChannel, .note = 254});
    }
    f.patterns = {events};
    return f.build();
}

// The first `frames` output frames of the song, rendered in a context of its
// own through the silent driver.
std::vector<s16> render(const std::vector<u8>& bytes, u16 mode, u32 frames, int plays = 1) {
    Context* c = ctx_create();
    std::vector<s16> out;
    {
        ContextScope scope(c);
        ContextVars& v = *ctx_vars(c);
        v.out_mode = mode;
        v.out_device = drv_find_by_alias("nosound");
        if (lib_init(nullptr) == 0) {
            for (int p = 0; p < plays; ++p) {
                Module* m = ldr_load_memory(bytes.data(), bytes.size(), 16, 0);
                EXPECT_NE(m, nullptr);
                if (m == nullptr) break;
                m->loop_allowed = 0;
                play_start(m);
                std::vector<u8> chunk(frames * kFrameBytes);
                mix_write_bytes(chunk.data(), static_cast<u32>(chunk.size()));
                for (u32 k = 0; k < frames * 2; ++k)
                    out.push_back(static_cast<s16>(chunk[2 * k] | (chunk[2 * k + 1] << 8)));
                play_stop();
                mod_free(m);
            }
            lib_exit();
        }
    }
    ctx_destroy(c);
    return out;
}

// Root mean square of a - b (or of a alone) over the frames [from, to).
double rms(const std::vector<s16>& a, const std::vector<s16>* b, u32 from, u32 to) {
    double sum = 0;
    for (u32 k = 2 * from; k < 2 * to && k < a.size(); ++k) {
        const double d = a[k] - (b != nullptr ? (*b)[k] : 0);
        sum += d * d;
    }
    return std::sqrt(sum / (2.0 * (to - from)));
}

// The library initialised on the silent driver in a context of its own,
// current for the object's life.
class Library {
public:
    Library() : context_(ctx_create()), scope_(context_) {
        ctx_vars(context_)->out_device = drv_find_by_alias("nosound");
        EXPECT_EQ(lib_init(nullptr), 0);
    }
    ~Library() { lib_exit(); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

private:
    struct Owned {
        Context* c;
        ~Owned() { ctx_destroy(c); }
    };
    Context* context_;
    Owned owned_{context_};
    ContextScope scope_;
};

class FmInstruments : public testing::Test {
protected:
    void SetUp() override {
        drv_register_all();
        if (ldr_first() == nullptr) ldr_register_all();
    }
    // 44100 Hz, 125 BPM, speed 6: a row lasts 0.12 s.
    static constexpr u32 kRowFrames = 5292;
    static constexpr u32 kFrames = 12 * kRowFrames;
};

TEST_F(FmInstruments, LoaderReadsTheOperatorBytes) {
    Library library;
    const std::vector<u8> bytes = song(true);
    Module* m = ldr_load_memory(bytes.data(), bytes.size(), 16, 0);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->num_samples, 2);
    EXPECT_EQ(m->samples[0].fm_kind, SAMPLE_FM_NONE);
    const Sample& organ = m->samples[1];
    EXPECT_EQ(organ.fm_kind, SAMPLE_FM_MELODIC);
    EXPECT_EQ(std::vector<u8>(organ.fm_patch, organ.fm_patch + 12), kOrganPatch);
    EXPECT_EQ(organ.length, 0u) << "an FM instrument has no sample data";
    EXPECT_EQ(organ.volume, 64);
    EXPECT_EQ(organ.speed, 8363u);
    mod_free(m);

    // A percussion instrument needs the chip's rhythm mode: it stays a
    // silent, empty instrument.
    const std::vector<u8> drum = song(true, 3);
    m = ldr_load_memory(drum.data(), drum.size(), 16, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->samples[1].fm_kind, SAMPLE_FM_NONE);
    EXPECT_EQ(m->samples[1].length, 0u);
    mod_free(m);
}

TEST_F(FmInstruments, SoundInBothEnginesUntilTheNoteCut) {
    if (!opl_available()) GTEST_SKIP() << "built without the FM synthesiser (KESTAL_WITH_OPL off or adplug missing)";
    for (const u16 mode : {kStd, kHq}) {
        SCOPED_TRACE(mode == kHq ? "high-quality engine" : "standard engine");
        const std::vector<s16> plain = render(song(false), mode, kFrames);
        const std::vector<s16> with_fm = render(song(true), mode, kFrames);
        ASSERT_EQ(plain.size(), with_fm.size());
        // The sample channel plays in both.
        EXPECT_GT(rms(plain, nullptr, kRowFrames, 2 * kRowFrames), 500.0);
        // The FM note adds a clear tone while it is held...
        const double held = rms(with_fm, &plain, kRowFrames, kCutRow * kRowFrames);
        EXPECT_GT(held, 500.0);
        // ...and next to nothing a row after its cut.
        const double after = rms(with_fm, &plain, (kCutRow + 1) * kRowFrames, kFrames);
        EXPECT_LT(after, held / 50);
    }
}

TEST_F(FmInstruments, PlayTheSameBytesEveryTime) {
    if (!opl_available()) GTEST_SKIP() << "built without the FM synthesiser (KESTAL_WITH_OPL off or adplug missing)";
    // In a context of its own the song gives the same bytes each time.
    const std::vector<s16> once = render(song(true), kStd, kFrames);
    EXPECT_EQ(render(song(true), kStd, kFrames), once);
    // Played twice in one context the chip starts over with the song: what
    // the FM note adds to the sample channel is the same both times (the
    // sample voice itself may start from where the first play left it).
    const std::vector<s16> fm = render(song(true), kStd, kFrames, 2);
    const std::vector<s16> plain = render(song(false), kStd, kFrames, 2);
    ASSERT_EQ(fm.size(), 4u * kFrames);
    ASSERT_EQ(plain.size(), fm.size());
    std::vector<int> added[2];
    for (int p = 0; p < 2; ++p)
        for (u32 k = 0; k < 2 * kFrames; ++k) added[p].push_back(fm[p * 2 * kFrames + k] - plain[p * 2 * kFrames + k]);
    EXPECT_EQ(added[0], added[1]);
    EXPECT_GT(rms(once, nullptr, kRowFrames, 2 * kRowFrames), 500.0);
}

TEST_F(FmInstruments, StartingThePlayingSongAgainKeepsItsNotes) {
    if (!opl_available()) GTEST_SKIP() << "built without the FM synthesiser (KESTAL_WITH_OPL off or adplug missing)";
    const std::vector<s16> straight = render(song(true), kStd, kFrames);
    // The same song with play_start called again for it after two rows.
    std::vector<s16> restarted;
    Context* c = ctx_create();
    {
        ContextScope scope(c);
        ctx_vars(c)->out_mode = kStd;
        ctx_vars(c)->out_device = drv_find_by_alias("nosound");
        ASSERT_EQ(lib_init(nullptr), 0);
        const std::vector<u8> bytes = song(true);
        Module* m = ldr_load_memory(bytes.data(), bytes.size(), 16, 0);
        ASSERT_NE(m, nullptr);
        m->loop_allowed = 0;
        play_start(m);
        for (const u32 frames : {2 * kRowFrames, kFrames - 2 * kRowFrames}) {
            std::vector<u8> chunk(frames * kFrameBytes);
            mix_write_bytes(chunk.data(), static_cast<u32>(chunk.size()));
            for (u32 k = 0; k < frames * 2; ++k)
                restarted.push_back(static_cast<s16>(chunk[2 * k] | (chunk[2 * k + 1] << 8)));
            play_start(m);
        }
        play_stop();
        mod_free(m);
        lib_exit();
    }
    ctx_destroy(c);
    EXPECT_EQ(restarted, straight);
}

TEST_F(FmInstruments, SilentWithoutTheSynthesiserWhileTheSamplePlays) {
    if (opl_available()) GTEST_SKIP() << "built with the FM synthesiser: covered by SoundInBothEnginesUntilTheNoteCut";
    for (const u16 mode : {kStd, kHq}) {
        const std::vector<s16> plain = render(song(false), mode, kFrames);
        const std::vector<s16> with_fm = render(song(true), mode, kFrames);
        EXPECT_GT(rms(plain, nullptr, kRowFrames, 2 * kRowFrames), 500.0);
        EXPECT_EQ(with_fm, plain);
    }
}

TEST_F(FmInstruments, CorpusSongWithFmInstrumentsSounds) {
    const fs::path path = fs::path(KESTAL_CORPUS_DIR) / "real" / "s3m" / "adlib.s3m-corrupted";
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) GTEST_SKIP() << "corpus song not found: " << path.string();
    std::vector<u8> bytes;
    {
        std::FILE* f = std::fopen(path.string().c_str(), "rb");
        ASSERT_NE(f, nullptr);
        int ch;
        while ((ch = std::fgetc(f)) != EOF) bytes.push_back(static_cast<u8>(ch));
        std::fclose(f);
    }
    {
        Library library;
        Module* m = ldr_load_memory(bytes.data(), bytes.size(), 64, 0);
        ASSERT_NE(m, nullptr) << "loads with or without the synthesiser";
        int fm = 0;
        for (u16 i = 0; i < m->num_samples; ++i) fm += m->samples[i].fm_kind == SAMPLE_FM_MELODIC;
        EXPECT_EQ(fm, 30);
        mod_free(m);
    }
    if (!opl_available()) GTEST_SKIP() << "built without the FM synthesiser: the song loads, its FM notes are silent";
    // Every instrument the song plays is an FM instrument: the first seconds
    // sound only through the synthesiser.
    const std::vector<s16> out = render(bytes, kStd, 8 * 44100);
    EXPECT_GT(rms(out, nullptr, 0, 8 * 44100), 300.0);
}

// A voice rate of 8363 Hz is middle C; each octave is a block, the number
// stays within C..B of its block; the extremes are held to the chip's range.
TEST(OplPitch, RatesMapToBlocksAndNumbers) {
    struct Case {
        u32 hz;
        u16 fnum;
        u8 block;
    };
    constexpr Case cases[] = {
        {8363, 340, 4},    // C-4
        {16726, 340, 5},   // C-5
        {4182, 340, 3},    // C-3
        {15787, 642, 4},   // B-4
        {8860, 360, 4},    // C#-4
        {100, 65, 0},      // below the lowest block's C
        {0, 0, 0},
        {2000000, 1023, 7},  // above the chip's range
    };
    for (const Case& c : cases) {
        const OplPitch p = opl_pitch_for(c.hz);
        EXPECT_EQ(p.fnum, c.fnum) << c.hz << " Hz";
        EXPECT_EQ(p.block, c.block) << c.hz << " Hz";
    }
}

TEST(OplPitch, VolumeScalesTheOperatorLevelTowardsSilence) {
    struct Case {
        u8 level, volume, expected;
    };
    constexpr Case cases[] = {
        {0, 64, 0}, {0, 0, 63}, {0, 32, 32}, {20, 64, 20}, {20, 0, 63}, {63, 64, 63}, {0, 200, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(opl_scaled_level(c.level, c.volume), c.expected) << int{c.level} << " at " << int{c.volume};
}

}  // namespace
