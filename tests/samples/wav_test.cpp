// WAV files read as sound-effect samples: the header cases as one table over
// a recording driver, the file and path forms, and one sound played through
// the sound-effect interface and mixed.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/lifecycle.h"
#include "kestal/core.h"
#include "kestal/error.h"
#include "kestal/mixer.h"
#include "kestal/samples.h"
#include "sample_test_util.h"
#include "support/file_bytes.h"

using namespace kestal;

namespace {

using kestal_test::put16_le;
using kestal_test::put32_le;
using kestal_test::put_text;
using smp_test::ByteReader;
using Bytes = std::vector<u8>;

struct Chunk {
    std::string id;
    Bytes data;
    u32 declared = 0xFFFFFFFF;  // the length field; all-ones: the data's size
};

// Builds the 16-byte format body. The align value is taken as given and not worked out from
// channels and bits, so a case can describe a header that disagrees with itself; the byte rate
// follows from it, as 44100 * 2 = 88200.
Chunk fmt_chunk(u16 channels, u32 rate, u16 align, u16 bits, u16 tag = 1) {
    Chunk c{"fmt ", {}};
    put16_le(c.data, tag);
    put16_le(c.data, channels);
    put32_le(c.data, rate);
    put32_le(c.data, rate * align);
    put16_le(c.data, align);
    put16_le(c.data, bits);
    return c;
}

// A RIFF WAVE file of the chunks, each padded to an even length.
Bytes wav_file(const std::vector<Chunk>& chunks, const std::string& form = "WAVE") {
    Bytes body;
    for (const Chunk& c : chunks) {
        put_text(body, c.id, 4);
        // Only the length field uses the declared value. The bytes written, the padding and the
        // RIFF size follow the real data, which is how a chunk can claim 100000 bytes and hold 6.
        put32_le(body, c.declared != 0xFFFFFFFF ? c.declared : static_cast<u32>(c.data.size()));
        body.insert(body.end(), c.data.begin(), c.data.end());
        // The pad byte is not counted in the chunk's length field: 5 data bytes are declared as 5
        // but take up 6.
        if (c.data.size() % 2 != 0) body.push_back(0);
    }
    Bytes out;
    put_text(out, "RIFF", 4);
    // The RIFF size covers the four-byte form and the chunks, but not the tag and size field in
    // front of it.
    put32_le(out, static_cast<u32>(body.size() + 4));
    put_text(out, form, 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Negative values keep their two's complement bits: -1000 becomes 0xFC18.
Bytes frames16(std::initializer_list<s16> values) {
    Bytes out;
    for (s16 v : values) put16_le(out, static_cast<u16>(v));
    return out;
}

// A driver that records the first decoded frames of every sample it loads.
std::vector<std::vector<s16>> loaded;

// Asks for signed 16-bit output whatever the source holds, so the expected frames of 8-bit and
// 16-bit files can be compared in one form. The handle returned is the index into loaded, and a
// failed read gives -1 and records nothing.
s16 recording_load(SampleLoadRequest* request, int) {
    smp_want_signed(request);
    smp_want_16bit(request);
    const u32 length = request->target->length;
    std::vector<s16> data(length + 4);
    if (smp_read_decoded(data.data(), request, length) != 0) return -1;
    data.resize(length);
    loaded.push_back(data);
    return static_cast<s16>(loaded.size() - 1);
}
void recording_unload(s16) {}
u32 recording_space(int) { return 0; }
// Two bytes a frame even for 8-bit sources, since recording_load converts them to 16 bits.
u32 recording_bytes(int, Sample* s) { return s->length * 2; }

// Puts the recording driver and a known output mode in place for each test, then restores both.
// The library holds a pointer to the fixture's own driver member, so TearDown must put the old one
// back before the fixture is destroyed.
class WavReader : public testing::Test {
protected:
    void SetUp() override {
        driver.name = "recording";
        driver.load_sample = recording_load;
        driver.unload_sample = recording_unload;
        driver.free_space = recording_space;
        driver.sample_bytes = recording_bytes;
        saved_driver = lib_state().driver;
        saved_mode = out_mode;
        lib_state().driver = &driver;
        // MODE_SOFT_SFX has to be set for a load to go ahead; FileAndPathForms clears it and gets
        // a null sample.
        out_mode = static_cast<u16>(MODE_SOFT_MUSIC | MODE_SOFT_SFX | MODE_16BIT | MODE_STEREO);
        loaded.clear();
        lib_error = ERR_NONE;
    }
    void TearDown() override {
        lib_state().driver = saved_driver;
        out_mode = saved_mode;
    }

    Driver driver{};
    Driver* saved_driver = nullptr;
    u16 saved_mode = 0;
};

TEST_F(WavReader, HeaderCases) {
    const Bytes data16 = frames16({1000, -1000, 32767, -32768});
    // Unsigned bytes are centred on 0x80 and scaled by 256: 0xFF gives 0x7F * 256 = 0x7F00, 0x00
    // gives -0x8000 and 0x7F gives -0x0100.
    const Bytes data8 = {0x80, 0xFF, 0x00, 0x81, 0x7F};
    struct Case {
        const char* what;
        Bytes file;
        int error;       // ERR_NONE: a sample is returned
        u32 length;
        u32 speed;
        u16 flags;
        std::vector<s16> frames;  // the first decoded frames
    };
    Chunk list{"LIST", Bytes(5, 'x')};  // odd length: a pad byte follows
    Chunk huge{"data", Bytes(6, 0x80), 100000};  // longer than the file
    Chunk big_fmt = fmt_chunk(1, 8000, 1, 8);
    // Two bytes more than the basic 16; the reader has to step over them to find the data chunk.
    big_fmt.data.resize(18, 0);  // an extended format chunk
    Chunk odd_fmt = fmt_chunk(1, 8000, 1, 8);
    // With 17 bytes, wav_file also adds a pad byte, so both the extra byte and the pad lie before
    // the next chunk.
    odd_fmt.data.resize(17, 0);
    // Lengths are in frames, not bytes: 1000 bytes of 16-bit data make 500. Rows that expect an
    // error leave the remaining fields at zero, as they are not looked at.
    const Case cases[] = {
        {"16-bit mono", wav_file({fmt_chunk(1, 44100, 2, 16), {"data", Bytes(1000, 0)}}), ERR_NONE, 500, 44100,
         SMP_16BIT | SMP_SIGNED, {0, 0}},
        {"16-bit frames", wav_file({fmt_chunk(1, 22050, 2, 16), {"data", data16}}), ERR_NONE, 4, 22050,
         SMP_16BIT | SMP_SIGNED, {1000, -1000, 32767, -32768}},
        {"8-bit unsigned", wav_file({fmt_chunk(1, 8000, 1, 8), {"data", data8}}), ERR_NONE, 5, 8000, 0,
         {0, 0x7F00, -0x8000, 0x0100, -0x0100}},
        {"a list chunk of odd length before the data", wav_file({fmt_chunk(1, 8000, 1, 8), list, {"data", data8}}),
         ERR_NONE, 5, 8000, 0, {0, 0x7F00}},
        {"an extended format chunk", wav_file({big_fmt, {"data", data8}}), ERR_NONE, 5, 8000, 0, {0}},
        {"an odd format chunk", wav_file({odd_fmt, {"data", data8}}), ERR_NONE, 5, 8000, 0, {0}},
        {"data longer than the file", wav_file({fmt_chunk(1, 8000, 1, 8), huge}), ERR_NONE, 6, 8000, 0, {0}},
        {"stereo", wav_file({fmt_chunk(2, 44100, 4, 16), {"data", data16}}), ERR_SAMPLE_FORMAT, 0, 0, 0, {}},
        {"no channels", wav_file({fmt_chunk(0, 44100, 2, 16), {"data", data16}}), ERR_SAMPLE_FORMAT, 0, 0, 0, {}},
        {"32-bit mono", wav_file({fmt_chunk(1, 44100, 4, 32), {"data", data16}}), ERR_SAMPLE_FORMAT, 0, 0, 0, {}},
        {"float mono", wav_file({fmt_chunk(1, 44100, 4, 32, 3), {"data", data16}}), ERR_SAMPLE_FORMAT, 0, 0, 0, {}},
        {"A-law", wav_file({fmt_chunk(1, 8000, 1, 8, 6), {"data", data8}}), ERR_SAMPLE_FORMAT, 0, 0, 0, {}},
        {"two format chunks", wav_file({fmt_chunk(1, 8000, 1, 8), fmt_chunk(1, 8000, 1, 8), {"data", data8}}),
         ERR_SAMPLE_FORMAT, 0, 0, 0, {}},
        {"data before the format", wav_file({{"data", data8}, fmt_chunk(1, 8000, 1, 8)}), ERR_SAMPLE_FORMAT, 0, 0, 0,
         {}},
        {"no data chunk", wav_file({fmt_chunk(1, 8000, 1, 8)}), ERR_SAMPLE_FORMAT, 0, 0, 0, {}},
        {"not RIFF", [] { Bytes b = wav_file({fmt_chunk(1, 8000, 1, 8), {"data", {1}}}); b[0] = 'X'; return b; }(),
         ERR_SAMPLE_FORMAT, 0, 0, 0, {}},
        {"not WAVE", wav_file({fmt_chunk(1, 8000, 1, 8), {"data", {1}}}, "AVI "), ERR_SAMPLE_FORMAT, 0, 0, 0, {}},
        {"ends in the header", Bytes{'R', 'I', 'F', 'F', 0, 0}, ERR_SAMPLE_FORMAT, 0, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Emptying the record makes the next handle 0 again, which the handle check below relies
        // on.
        loaded.clear();
        lib_error = ERR_NONE;
        ByteReader reader(c.file);
        Sample* s = smp_load_wav_reader(reader.get());
        EXPECT_EQ(lib_error, c.error);
        if (c.error != ERR_NONE) {
            EXPECT_EQ(s, nullptr);
            continue;
        }
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->length, c.length);
        EXPECT_EQ(s->speed, c.speed);
        EXPECT_EQ(s->in_flags, c.flags);
        EXPECT_EQ(s->volume, 64);
        EXPECT_EQ(s->panning, 0);
        EXPECT_EQ(s->handle, 0);
        ASSERT_EQ(loaded.size(), 1u);
        // The expected frames may be just a prefix of the sample; this check keeps the range taken
        // below inside the recorded data.
        ASSERT_GE(loaded[0].size(), c.frames.size());
        EXPECT_EQ(std::vector<s16>(loaded[0].begin(), loaded[0].begin() + c.frames.size()), c.frames);
        // Frees the Sample alone; the recording driver's unload does nothing, so no driver data is
        // left behind.
        std::free(s);
    }
}

TEST_F(WavReader, FileAndPathForms) {
    const Bytes bytes = wav_file({fmt_chunk(1, 11025, 1, 8), {"data", Bytes(64, 0x90)}});
    const std::string path = testing::TempDir() + "kestal_wav_reader_test.wav";
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);

    Sample* s = smp_load_wav(path.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->length, 64u);
    EXPECT_EQ(s->speed, 11025u);
    std::free(s);

    // Without software sound effects the load returns null but sets no error, so a null result
    // alone does not mean that the file was bad.
    out_mode = static_cast<u16>(out_mode & ~MODE_SOFT_SFX);
    lib_error = ERR_NONE;
    EXPECT_EQ(smp_load_wav(path.c_str()), nullptr);
    EXPECT_EQ(lib_error, ERR_NONE);
    // The mode bit must be back before the missing path is tried, or the load would give up
    // without reporting ERR_FILE_OPEN.
    out_mode = static_cast<u16>(out_mode | MODE_SOFT_SFX);

    EXPECT_EQ(smp_load_wav("/nonexistent/dir/none.wav"), nullptr);
    EXPECT_EQ(lib_error, ERR_FILE_OPEN);
    std::remove(path.c_str());
}

// Runs against the library's own nosound driver instead of the recording one, so the sample passes
// through the real load, voice and mixing code. Drivers must be registered before the alias can be
// found, and the device and mode chosen before lib_init.
TEST(WavSoundEffect, PlaysThroughTheSoundEffectVoices) {
    drv_register_all();
    const s16 saved_device = out_device;
    const u16 saved_mode = out_mode;
    out_device = drv_find_by_alias("nosound");
    out_mode = static_cast<u16>(MODE_SOFT_MUSIC | MODE_SOFT_SFX | MODE_16BIT | MODE_STEREO);
    ASSERT_EQ(lib_init(nullptr), 0);
    ASSERT_EQ(lib_set_num_voices(0, 2), 0);

    Bytes tone;
    // A square wave that changes sign every 20 frames, starting at -12000; at 44100 frames a
    // second its 40-frame period is about 1100 Hz.
    for (int i = 0; i < 4000; ++i) put16_le(tone, static_cast<u16>((i / 20) % 2 != 0 ? 12000 : -12000));
    ByteReader reader(wav_file({fmt_chunk(1, 44100, 2, 16), {"data", tone}}));
    Sample* s = smp_load_wav_reader(reader.get());
    ASSERT_NE(s, nullptr);
    ASSERT_GE(s->handle, 0);
    EXPECT_GE(lib_sfx_play(s, 0, 0), 0);

    std::vector<s16> mixed(2048);
    // The size is in bytes: 2048 values are 4096 bytes, or 1024 stereo frames of 16 bits.
    mix_write_bytes(mixed.data(), static_cast<u32>(mixed.size() * sizeof(s16)));
    int peak = 0;
    for (s16 v : mixed) peak = std::max(peak, std::abs(static_cast<int>(v)));
    // Far below the 12000 that went in, so volume and panning may scale the sound down; the check
    // is that it reaches the output, not its exact level.
    EXPECT_GT(peak, 1000);

    // The sample is released while the library is still running, since lib_exit shuts down the
    // driver that loaded it.
    smp_free_sfx(s);
    lib_exit();
    out_device = saved_device;
    out_mode = saved_mode;
}

}  // namespace
