// Stored sample variants as each loader meets them: 4-bit table codes,
// stereo pairs of channels and Vorbis streams, composed by the formats' file
// builders and loaded through the whole load sequence onto the software
// mixer, so the tests see both what the model describes and the frames the
// mixer holds. The sample stored after a variant must come out intact: a
// wrong stored size would shift it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kestal/core.h"
#include "kestal/drivers.h"
#include "kestal/error.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/samples.h"
#include "core/context.h"
#include "mixer/std.h"
#include "support/it_file_builder.h"
#include "support/loader_harness.h"
#include "support/mod_file_builder.h"
#include "support/s3m_file_builder.h"
#include "support/xm_file_builder.h"

using namespace kestal;

namespace {

using namespace kestal_test;
using Bytes = std::vector<u8>;
using Frames = std::vector<s16>;

// A difference table of the nibble's own signed value (0..7, then -8..-1)
// followed by the given code bytes.
Bytes table_coded(const Bytes& codes) {
    Bytes out;
    for (int i = 0; i < 16; ++i) out.push_back(static_cast<u8>(i < 8 ? i : i - 16));
    out.insert(out.end(), codes.begin(), codes.end());
    return out;
}
// Codes 0x21 0xF0 0x07 over five frames: +1 +2 +0 -1 +7.
const Bytes kCodes = {0x21, 0xF0, 0x07};
const Frames kCoded = {256, 768, 768, 512, 2304};

Frames times256(std::initializer_list<int> values) {
    Frames out;
    for (int v : values) out.push_back(static_cast<s16>(v * 256));
    return out;
}

class SampleVariants : public ::testing::Test {
protected:
    void SetUp() override {
        saved_mode_ = out_mode;
        saved_device_ = out_device;
        drv_register_all();
        if (ldr_first() == nullptr) ldr_register_all();
        out_device = drv_find_by_alias("nosound");
        out_mode = static_cast<u16>(MODE_SOFT_MUSIC | MODE_16BIT | MODE_STEREO);
        ASSERT_EQ(lib_init(nullptr), 0);
    }
    void TearDown() override {
        if (module_ != nullptr) mod_free(module_);
        module_ = nullptr;
        if (file_ != nullptr) std::fclose(file_);
        file_ = nullptr;
        lib_exit();
        out_mode = saved_mode_;
        out_device = saved_device_;
    }

    static Bytes read_file(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    Module* load(const Bytes& bytes) {
        if (module_ != nullptr) mod_free(module_);
        if (file_ != nullptr) std::fclose(file_);
        bytes_ = bytes;
        file_ = open_bytes(bytes_);
        lib_error = 0;
        module_ = ldr_load_stream(file_, 8, 0);
        return module_;
    }

    // The frames the mixer holds for a sample (a stereo sample's left
    // channel).
    static Frames held(const Sample& s) {
        u32 held = 0;
        const s16* data = mix_store_find(mix_std_state(ctx()).samples, s.handle, &held);
        if (data == nullptr) return {};
        return Frames(data, data + held);
    }
    // A stereo sample's right channel as the mixer holds it; empty for a
    // mono sample.
    static Frames held_right(const Sample& s) {
        u32 held = 0;
        const SampleTable& table = mix_std_state(ctx()).samples;
        const s16* data = mix_store_find(table, s.handle, &held);
        const s16* right = mix_store_find_right(table, s.handle);
        if (data == nullptr || right == nullptr) return {};
        return Frames(right, right + held);
    }

    Module* module_ = nullptr;

private:
    Bytes bytes_;
    std::FILE* file_ = nullptr;
    u16 saved_mode_ = 0;
    s16 saved_device_ = 0;
};

// ---------------------------------------------------------------------- XM

XmFile xm_song(std::vector<XmSample> samples) {
    XmFile f;
    XmPattern p;
    p.notes.push_back(XmNote{0, 0, 49, 1, 0, 0, 0});
    f.patterns.push_back(p);
    XmInstrument ins;
    ins.samples = std::move(samples);
    for (std::size_t i = 0; i < ins.samples.size() && i < 96; ++i) ins.sample_map[i] = static_cast<u8>(i);
    f.instruments.push_back(ins);
    return f;
}

// Two frames of 8-bit delta data: 4, 8.
XmSample xm_plain() {
    XmSample s;
    s.data = {4, 4};
    return s;
}

TEST_F(SampleVariants, XmTableCodedSample) {
    XmSample coded;
    coded.reserved = 0xAD;
    coded.data = table_coded(kCodes);
    coded.length_override = 5;  // frames
    coded.loop_start = 1;
    coded.loop_length = 4;
    coded.type = 1;
    Module* m = load(xm_song({coded, xm_plain()}).build());
    ASSERT_NE(m, nullptr) << "error " << lib_error;
    const Sample& s = m->samples[0];
    EXPECT_EQ(s.in_flags & SMP_FORMAT_MASK, SMP_ADPCM4 | SMP_SIGNED);
    EXPECT_EQ(s.length, 5u);
    EXPECT_EQ(s.loop_start, 1u);
    EXPECT_EQ(s.loop_end, 5u);
    EXPECT_EQ(m->samples[1].seek_pos, s.seek_pos + 16 + 3);
    EXPECT_EQ(held(s), kCoded);
    EXPECT_EQ(held(m->samples[1]), times256({4, 8}));
}

TEST_F(SampleVariants, XmTableCodesOfSixteenBitFramesAreRefused) {
    XmSample coded;
    coded.reserved = 0xAD;
    coded.type = 0x10;
    coded.data = table_coded(kCodes);
    EXPECT_EQ(load(xm_song({coded}).build()), nullptr);
    EXPECT_EQ(lib_error, ERR_MODULE_SAMPLE_FORMAT);
}

TEST_F(SampleVariants, XmStereoSamples) {
    // Lengths and loops count the bytes of both channels; each channel is
    // delta-coded on its own.
    XmSample eight;
    eight.type = 0x20 | 1;
    eight.data = {10, 10, 30, 10};  // left 10 20, right 30 40
    eight.loop_start = 2;
    eight.loop_length = 2;
    XmSample sixteen;
    sixteen.type = 0x30;
    // left 0x1000 0x2000, right 0x3000 0x3000 (deltas, little-endian)
    sixteen.data = {0x00, 0x10, 0x00, 0x10, 0x00, 0x30, 0x00, 0x00};
    Module* m = load(xm_song({eight, sixteen, xm_plain()}).build());
    ASSERT_NE(m, nullptr) << "error " << lib_error;
    EXPECT_EQ(m->samples[0].in_flags & SMP_FORMAT_MASK, SMP_STEREO | SMP_DELTA | SMP_SIGNED);
    EXPECT_EQ(m->samples[0].length, 2u);
    EXPECT_EQ(m->samples[0].loop_start, 1u);
    EXPECT_EQ(m->samples[0].loop_end, 2u);
    EXPECT_EQ(m->samples[1].length, 2u);
    // Both channels are kept.
    Frames a = held(m->samples[0]);
    a.resize(2);
    EXPECT_EQ(a, times256({10, 20}));
    Frames b = held_right(m->samples[0]);
    b.resize(2);
    EXPECT_EQ(b, times256({30, 40}));
    EXPECT_EQ(held(m->samples[1]), (Frames{0x1000, 0x2000}));
    EXPECT_EQ(held_right(m->samples[1]), (Frames{0x3000, 0x3000}));
    EXPECT_EQ(held(m->samples[2]), times256({4, 8}));
}

TEST_F(SampleVariants, XmVorbisSampleIsMarkedAndOthersStayInPlace) {
    // A Vorbis sample: the decoded length in bytes, then the stream. What
    // the stream holds is not valid here; the loader only reads the prefix.
    XmSample vorbis;
    vorbis.type = 0x10;
    vorbis.data = {0x40, 0x00, 0x00, 0x00, 'O', 'g', 'g', 'S', 0, 2, 0, 0};
    {
        LoaderRun run(loader_xm, xm_song({vorbis, xm_plain()}).build());
        ASSERT_TRUE(run.loaded()) << "error " << run.error();
        const Sample& s = run.module().samples[0];
        EXPECT_EQ(s.flags & SMP_FORMAT_MASK, SMP_VORBIS | SMP_16BIT | SMP_SIGNED);
        EXPECT_EQ(s.length, 32u);  // 64 bytes of 16-bit frames
        EXPECT_EQ(run.module().samples[1].seek_pos, s.seek_pos - 4 + 12);
    }
    // A stream without the length in front of it cannot be sized.
    XmSample bare;
    bare.data = {'O', 'g', 'g', 'S', 0, 2, 0, 0};
    LoaderRun run(loader_xm, xm_song({bare}).build());
    EXPECT_FALSE(run.loaded());
    EXPECT_EQ(run.error(), ERR_MODULE_SAMPLE_FORMAT);
}

TEST_F(SampleVariants, XmUndecodableVorbisSampleFailsAloneOrRefusesItself) {
    // Invalid stream data: with the decoder the sample's load fails as
    // invalid compressed data; without it the sample alone is refused with
    // the sample-format error and the module still loads.
    XmSample vorbis;
    vorbis.data = {0x40, 0x00, 0x00, 0x00, 'O', 'g', 'g', 'S', 0, 2, 0, 0};
    Module* m = load(xm_song({xm_plain(), vorbis}).build());
    if (smp_vorbis_available() != 0) {
        EXPECT_EQ(m, nullptr);
        EXPECT_EQ(lib_error, ERR_BAD_COMPRESSED_SAMPLE);
    } else {
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(lib_error, ERR_SAMPLE_FORMAT);
        EXPECT_EQ(m->samples[1].handle, -1);
        EXPECT_EQ(held(m->samples[0]), times256({4, 8}));
    }
}

TEST_F(SampleVariants, XmMapEntriesBeyondTheInstrumentsSamplesPlayNothing) {
    XmFile f = xm_song({xm_plain()});
    f.instruments[0].sample_map[10] = 1;  // the instrument has one sample
    XmInstrument second;
    second.samples = {xm_plain(), xm_plain()};
    f.instruments.push_back(second);
    // A third instrument the file ends before.
    XmInstrument unreached;
    unreached.header_size_override = 0x7FFFFFF0;
    f.instruments.push_back(unreached);
    f.instruments.push_back(XmInstrument{});
    LoaderRun run(loader_xm, f.build());
    ASSERT_TRUE(run.loaded()) << "error " << run.error();
    const Module& m = run.module();
    ASSERT_EQ(m.num_instruments, 4);
    EXPECT_EQ(m.instruments[0].sample_number[0], 0);
    EXPECT_EQ(m.instruments[0].sample_number[10], 0xFFFF);
    EXPECT_EQ(m.instruments[0].sample_note[10], 255);
    EXPECT_EQ(m.instruments[1].sample_number[0], 1);
    for (int i : {2, 3}) {
        for (int n = 0; n < 96; ++n) ASSERT_EQ(m.instruments[i].sample_number[n], 0xFFFF) << i << " " << n;
    }
}

// ---------------------------------------------------------------------- IT

TEST_F(SampleVariants, ItTableCodedAndStereoSamples) {
    ItFile f;
    f.flags = 0x01;  // samples only
    Bytes rows = it_entry(1, 0x03, {60, 1});
    rows.insert(rows.end(), 64, 0);
    f.patterns = {{64, rows}};
    ItSample coded;
    coded.convert = 0xFF;
    coded.length = 5;
    coded.data = table_coded(kCodes);
    ItSample stereo;
    stereo.flags = 0x01 | 0x04;
    stereo.length = 2;
    stereo.data = {10, 20, 30, 40};
    ItSample stereo16;
    stereo16.flags = 0x01 | 0x02 | 0x04;
    stereo16.length = 2;
    stereo16.data = {0x00, 0x10, 0x00, 0x20, 0x00, 0x30, 0x00, 0x00};
    ItSample plain;
    plain.data = {4, 8};
    f.samples = {coded, stereo, stereo16, plain};
    Module* m = load(f.build());
    ASSERT_NE(m, nullptr) << "error " << lib_error;
    EXPECT_EQ(m->samples[0].in_flags & SMP_FORMAT_MASK, SMP_ADPCM4 | SMP_SIGNED);
    EXPECT_EQ(m->samples[1].in_flags & SMP_FORMAT_MASK, SMP_STEREO | SMP_SIGNED);
    EXPECT_EQ(m->samples[1].length, 2u);
    EXPECT_EQ(held(m->samples[0]), kCoded);
    // Stereo samples keep both channels.
    EXPECT_EQ(held(m->samples[1]), times256({10, 20}));
    EXPECT_EQ(held_right(m->samples[1]), times256({30, 40}));
    EXPECT_EQ(held(m->samples[2]), (Frames{0x1000, 0x2000}));
    EXPECT_EQ(held_right(m->samples[2]), (Frames{0x3000, 0x0000}));
    EXPECT_EQ(held(m->samples[3]), times256({4, 8}));
    EXPECT_TRUE(held_right(m->samples[3]).empty());
}

// --------------------------------------------------------------------- S3M

TEST_F(SampleVariants, S3mTableCodedAndStereoSamples) {
    S3mFile f;
    f.sample_format = 1;  // signed
    f.orders = {0};
    f.patterns = {{S3mEvent{0, 0, 0x40, 1, -1, -1, 0}}};
    S3mInstrument coded;
    coded.packing = 4;
    coded.length = 5;
    coded.data = table_coded(kCodes);
    S3mInstrument stereo;
    stereo.flags = 0x02;
    stereo.length = 2;
    stereo.data = {10, 20, 30, 40};
    S3mInstrument plain;
    plain.length = 2;
    plain.data = {4, 8};
    f.instruments = {coded, stereo, plain};
    Module* m = load(f.build());
    ASSERT_NE(m, nullptr) << "error " << lib_error;
    EXPECT_EQ(m->samples[0].in_flags & SMP_FORMAT_MASK, SMP_ADPCM4 | SMP_SIGNED);
    EXPECT_EQ(m->samples[1].in_flags & SMP_FORMAT_MASK, SMP_STEREO | SMP_SIGNED);
    EXPECT_EQ(held(m->samples[0]), kCoded);
    EXPECT_EQ(held(m->samples[1]), times256({10, 20}));
    EXPECT_EQ(held_right(m->samples[1]), times256({30, 40}));
    EXPECT_EQ(held(m->samples[2]), times256({4, 8}));
}

// --------------------------------------------------------------------- MOD

TEST_F(SampleVariants, ModTableCodedSampleBetweenPlainOnes) {
    ModFileBuilder b;
    b.order({0});
    ModSampleDesc first;
    first.length_words = 1;
    first.data = {1, 2};
    ModSampleDesc coded;
    coded.length_words = 3;  // six frames
    coded.data = {'A', 'D', 'P', 'C', 'M'};
    const Bytes body = table_coded({0x21, 0xF0, 0x07});
    coded.data.insert(coded.data.end(), body.begin(), body.end());
    coded.data_as_stored = true;
    ModSampleDesc last;
    last.length_words = 1;
    last.data = {3, 4};
    b.sample(1, first).sample(2, coded).sample(3, last);
    Module* m = load(b.bytes());
    ASSERT_NE(m, nullptr) << "error " << lib_error;
    EXPECT_EQ(m->samples[1].in_flags & SMP_FORMAT_MASK, SMP_ADPCM4 | SMP_SIGNED);
    EXPECT_EQ(m->samples[1].length, 6u);
    EXPECT_EQ(held(m->samples[0]), times256({1, 2}));
    EXPECT_EQ(held(m->samples[1]), (Frames{256, 768, 768, 512, 2304, 2304}));
    EXPECT_EQ(held(m->samples[2]), times256({3, 4}));

    // Cut short inside its codes: two frames per byte present.
    Bytes cut = b.bytes();
    cut.resize(cut.size() - 2 - 1);  // the last sample and the last code byte
    Module* c = load(cut);
    ASSERT_NE(c, nullptr) << "error " << lib_error;
    EXPECT_EQ(c->samples[1].length, 4u);
    EXPECT_EQ(c->samples[2].length, 0u);
    EXPECT_EQ(held(c->samples[1]), (Frames{256, 768, 768, 512}));

    // The same bytes without the mark are plain 8-bit data.
    ModFileBuilder plain;
    plain.order({0});
    ModSampleDesc text;
    text.length_words = 3;
    text.data = {'A', 'D', 'P', 'C', 'X', 0};
    plain.sample(1, text);
    Module* p = load(plain.bytes());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->samples[0].in_flags & SMP_FORMAT_MASK, SMP_SIGNED);
    EXPECT_EQ(held(p->samples[0])[0], 'A' * 256);
}

// ------------------------------------------------------------- the corpus

namespace fs = std::filesystem;

fs::path real_corpus() { return fs::path(KESTAL_CORPUS_DIR) / "real"; }

TEST_F(SampleVariants, CorpusFilesWithTheseVariantsLoadAndSound) {
    if (!fs::is_directory(real_corpus())) GTEST_SKIP() << "corpus not found at " << KESTAL_CORPUS_DIR;
    const bool vorbis = smp_vorbis_available() != 0;
    struct Case {
        const char* file;
        int channels;           // -1: not checked
        const char* type_name;  // nullptr: not checked
        u16 format;             // a stored format bit some sample has (0: none)
    };
    const Case cases[] = {
        {"mod/TDZ3.MOD", 3, "TakeTracker", 0},
        {"mod/pattern_loop_dt_breakjump.mod", 4, "Digital Tracker", 0},
        {"mod/m_fairli.mod", 4, nullptr, SMP_ADPCM4},
        {"s3m/m_mm2flash.s3m", -1, nullptr, SMP_ADPCM4},
        {"xm/m_MRHPx-HBTN_LUCiFER.xm", -1, nullptr, SMP_ADPCM4},
        {"it/m_another_life.it", -1, nullptr, SMP_ADPCM4},
        {"it/stereo.it", -1, nullptr, SMP_STEREO},
        {"it/test.it", -1, nullptr, SMP_STEREO},
        {"xm/beep.oxm", -1, nullptr, SMP_VORBIS},
        {"xm/beep2.oxm", -1, nullptr, SMP_VORBIS},
        {"xm/stereo.oxm", -1, nullptr, SMP_VORBIS},
        {"xm/jerry-boleti.oxm", -1, nullptr, SMP_VORBIS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path path = real_corpus() / c.file;
        if (!fs::exists(path)) {
            ADD_FAILURE() << "missing from the corpus";
            continue;
        }
        Module* m = load(read_file(path));
        ASSERT_NE(m, nullptr) << "error " << lib_error;
        if (c.channels >= 0) {
            EXPECT_EQ(m->num_channels, c.channels);
        }
        if (c.type_name != nullptr) {
            EXPECT_STREQ(m->type_name, c.type_name);
        }
        // Every sample of the variant reaches the mixer with sound in it, or
        // (Vorbis without the decoder) is refused alone.
        int variants = 0;
        int sounding = 0;
        for (u16 i = 0; i < m->num_samples; ++i) {
            const Sample& s = m->samples[i];
            if (c.format == 0 || (s.in_flags & c.format) == 0 || s.length == 0) continue;
            ++variants;
            if (c.format == SMP_VORBIS && !vorbis) {
                EXPECT_EQ(s.handle, -1) << "sample " << i;
                continue;
            }
            int peak = 0;
            for (s16 v : held(s)) peak = std::max(peak, std::abs(static_cast<int>(v)));
            if (peak > 256) ++sounding;
        }
        if (c.format != 0) {
            EXPECT_GT(variants, 0);
            if (c.format != SMP_VORBIS || vorbis) {
                EXPECT_EQ(sounding, variants);
            }
        }
    }
}

TEST(ModSignatures, NoOtherFormatsFileIsTakenForAModule) {
    const fs::path root = real_corpus();
    if (!fs::is_directory(root)) GTEST_SKIP() << "corpus not found at " << KESTAL_CORPUS_DIR;
    int checked = 0;
    for (const auto& dir : fs::directory_iterator(root)) {
        if (!dir.is_directory() || dir.path().filename() == "mod") continue;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            if (!entry.is_regular_file()) continue;
            SCOPED_TRACE(entry.path().string());
            std::ifstream in(entry.path(), std::ios::binary);
            const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_FALSE(LoaderRun(loader_mod, bytes).recognised());
            ++checked;
        }
    }
    if (checked == 0) GTEST_SKIP() << "no files of other formats in the corpus";
}

}  // namespace