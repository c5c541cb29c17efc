// Decoding of uncompressed and table-coded sample data: every format bit
// against known bytes, stereo mixdown, short data, shrinking, the 744-frame
// marker and stream positioning.
#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sample_test_util.h"
#include "support/trace_on.h"
#include "samples/decoder.h"

using namespace kestal;

using smp_test::ByteReader;
using smp_test::decode16;
using smp_test::decode_bytes;
using smp_test::make_request;

namespace {

constexpr u16 S = SMP_SIGNED;
constexpr u16 W = SMP_16BIT;

struct Decode16Case {
    const char* name;
    u16 src;
    std::vector<u8> bytes;
    u32 frames;
    std::vector<s16> expected;
};

TEST(SampleDecode, FormatsToSigned16) {
    const std::vector<Decode16Case> cases = {
        {"signed 8-bit", S, {0x00, 0x01, 0x7F, 0x80, 0xFF}, 5, {0, 256, 32512, -32768, -256}},
        {"unsigned 8-bit", 0, {0x00, 0x80, 0xFF}, 3, {-32768, 0, 32512}},
        {"signed 8-bit delta", S | SMP_DELTA, {1, 1, 1}, 3, {256, 512, 768}},
        {"8-bit delta wraps at 16 bits", S | SMP_DELTA, {0x7F, 0x01, 0xFF}, 3, {32512, -32768, 32512}},
        {"unsigned 8-bit delta: summed, then centred", SMP_DELTA, {0x80, 0x01}, 2, {0, 256}},
        {"signed 16-bit little-endian", S | W, {0x34, 0x12, 0xFF, 0xFF, 0x00, 0x80}, 3, {0x1234, -1, -32768}},
        {"signed 16-bit big-endian", S | W | SMP_BIG_ENDIAN, {0x12, 0x34, 0xFF, 0xFE, 0x80, 0x00}, 3,
         {0x1234, -2, -32768}},
        {"unsigned 16-bit", W, {0x00, 0x80, 0x00, 0x00, 0xFF, 0xFF}, 3, {0, -32768, 32767}},
        {"unsigned 16-bit big-endian", W | SMP_BIG_ENDIAN, {0x80, 0x01, 0x7F, 0xFF}, 2, {1, -1}},
        {"signed 16-bit delta", S | W | SMP_DELTA, {0x00, 0x01, 0x00, 0x01, 0xFF, 0x7D}, 3, {256, 512, 32767}},
        {"16-bit delta wraps", S | W | SMP_DELTA, {0xFF, 0x7F, 0x01, 0x00}, 2, {32767, -32768}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ByteReader reader(c.bytes);
        ASSERT_NE(reader.get(), nullptr);
        SampleLoadRequest req = make_request(c.src, S | W, c.frames, reader.get());
        int result = -1;
        EXPECT_EQ(decode16(req, c.frames, &result), c.expected);
        EXPECT_EQ(result, 0);
    }
}

struct Decode8Case {
    const char* name;
    u16 src;
    u16 dst;
    std::vector<u8> bytes;
    std::vector<u8> expected;
};

TEST(SampleDecode, FormatsTo8Bit) {
    const std::vector<Decode8Case> cases = {
        {"signed 16-bit into unsigned 8-bit: high byte, bit 7 flipped", S | W, 0,
         {0x34, 0x12, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0x7F}, {0x92, 0x00, 0x7F, 0xFF}},
        {"signed 16-bit into signed 8-bit: high byte", S | W, S, {0x34, 0x12, 0x00, 0x80, 0xFF, 0xFF},
         {0x12, 0x80, 0xFF}},
        {"signed 8-bit kept", S, S, {0x00, 0x7F, 0x80, 0xFF}, {0x00, 0x7F, 0x80, 0xFF}},
        {"unsigned 8-bit into signed 8-bit", 0, S, {0x00, 0x80, 0xFF}, {0x80, 0x00, 0x7F}},
        {"unsigned 8-bit kept", 0, 0, {0x00, 0x80, 0xFF}, {0x00, 0x80, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ByteReader reader(c.bytes);
        const u32 frames = static_cast<u32>(c.expected.size());
        SampleLoadRequest req = make_request(c.src, c.dst, frames, reader.get());
        EXPECT_EQ(decode_bytes(req, frames), c.expected);
    }
}

TEST(SampleDecode, SignedInto16BitUnsigned) {
    ByteReader reader({0x00, 0x7F, 0x80});
    SampleLoadRequest req = make_request(S, W, 3, reader.get());
    EXPECT_EQ(decode16(req, 3), (std::vector<s16>{-32768, -256, 0}));
}

// Frames past the end of the file are silence in the wanted signedness, and
// never stale values from an earlier chunk of the work buffer.
TEST(SampleDecode, ShortDataDecodesAsSilence) {
    {
        SCOPED_TRACE("signed 8-bit, 2 of 4 frames present");
        ByteReader reader({0x10, 0x20});
        SampleLoadRequest req = make_request(S, S | W, 4, reader.get());
        int result = -1;
        EXPECT_EQ(decode16(req, 4, &result), (std::vector<s16>{0x1000, 0x2000, 0, 0}));
        EXPECT_EQ(result, 0);
    }
    {
        SCOPED_TRACE("unsigned 8-bit into signed: silence is 0, not -32768");
        ByteReader reader({0xC0});
        SampleLoadRequest req = make_request(0, S | W, 3, reader.get());
        EXPECT_EQ(decode16(req, 3), (std::vector<s16>{0x4000, 0, 0}));
    }
    {
        SCOPED_TRACE("into unsigned 8-bit: silence is 0x80");
        ByteReader reader({0x10});
        SampleLoadRequest req = make_request(S, 0, 3, reader.get());
        EXPECT_EQ(decode_bytes(req, 3), (std::vector<u8>{0x90, 0x80, 0x80}));
    }
    {
        SCOPED_TRACE("16-bit with a half frame at the end");
        ByteReader reader({0x01, 0x02, 0x03});
        SampleLoadRequest req = make_request(S | W, S | W, 3, reader.get());
        EXPECT_EQ(decode16(req, 3), (std::vector<s16>{0x0201, 0, 0}));
    }
    {
        SCOPED_TRACE("big-endian 16-bit, nothing present");
        ByteReader reader({});
        SampleLoadRequest req = make_request(S | W | SMP_BIG_ENDIAN, S | W, 2, reader.get());
        EXPECT_EQ(decode16(req, 2), (std::vector<s16>{0, 0}));
    }
    {
        SCOPED_TRACE("delta data does not hold its last value past the end");
        ByteReader reader({1, 1});
        SampleLoadRequest req = make_request(S | SMP_DELTA, S | W, 4, reader.get());
        EXPECT_EQ(decode16(req, 4), (std::vector<s16>{256, 512, 0, 0}));
    }
}

TEST(SampleDecode, ShortDataInSecondChunk) {
    // 2100 bytes of data for a 3000-frame sample: the first chunk is full,
    // the second has 52 real frames, the rest must not repeat chunk one.
    std::vector<u8> bytes(2100);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(1 + i % 100);
    ByteReader reader(bytes);
    SampleLoadRequest req = make_request(S, S | W, 3000, reader.get());
    const std::vector<s16> out = decode16(req, 3000);
    for (u32 i = 0; i < 2100; ++i) ASSERT_EQ(out[i], static_cast<s16>(bytes[i] * 256)) << "frame " << i;
    for (u32 i = 2100; i < 3000; ++i) ASSERT_EQ(out[i], 0) << "frame " << i;
}

TEST(SampleDecode, LongSampleAcrossChunks) {
    // 16-bit big-endian ramp over several chunks, with a last partial chunk.
    const u32 frames = 2 * SMP_CHUNK_FRAMES + 77;
    std::vector<u8> bytes;
    for (u32 i = 0; i < frames; ++i) {
        const u16 v = static_cast<u16>(i * 13u);
        bytes.push_back(static_cast<u8>(v >> 8));
        bytes.push_back(static_cast<u8>(v & 0xFF));
    }
    ByteReader reader(bytes);
    SampleLoadRequest req = make_request(S | W | SMP_BIG_ENDIAN, S | W, frames, reader.get());
    const std::vector<s16> out = decode16(req, frames);
    for (u32 i = 0; i < frames; ++i) ASSERT_EQ(out[i], static_cast<s16>(static_cast<u16>(i * 13u))) << i;
}

TEST(SampleDecode, ShrinkAveragesGroups) {
    {
        // 10 output frames at factor 2: raw chunks of 10, 5, 2 and 1 frames.
        std::vector<u8> bytes(20);
        for (u8 i = 0; i < 20; ++i) bytes[i] = i;
        ByteReader reader(bytes);
        SampleLoadRequest req = make_request(S, S | W, 20, reader.get(), 2);
        EXPECT_EQ(decode16(req, 10),
                  (std::vector<s16>{128, 640, 1152, 1664, 2176, 2688, 3200, 3584, 3968, 4352}));
    }
    {
        // Two outputs take a raw chunk of 2 (one group), then one of 1.
        SCOPED_TRACE("sums are divided truncating toward zero");
        ByteReader reader({0xFD, 0xFF, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00});
        SampleLoadRequest req = make_request(S | W, S | W, 4, reader.get(), 2);
        EXPECT_EQ(decode16(req, 2), (std::vector<s16>{-1, 3}));
    }
    {
        // Centred first, then averaged: 0x10 and 0x20 give 0x98, then 0x30 alone.
        SCOPED_TRACE("factor 3 into unsigned 8-bit");
        ByteReader reader({0x10, 0x20, 0x30, 0x7F, 0x7F, 0x7F});
        SampleLoadRequest req = make_request(S, 0, 6, reader.get(), 3);
        EXPECT_EQ(decode_bytes(req, 2), (std::vector<u8>{0x98, 0xB0}));
    }
    {
        SCOPED_TRACE("a factor far above the chunk averages the whole chunk into one frame");
        std::vector<u8> bytes(4000, 0x08);
        ByteReader reader(bytes);
        SampleLoadRequest req = make_request(S, S | W, 4000, reader.get(), 1 << 30);
        EXPECT_EQ(decode16(req, 2), (std::vector<s16>{0x0800, 0x0800}));
    }
}

TEST(SampleDecode, MarkerPrintedForRaw8BitChunksOf744) {
    const kt::TraceOn trace;
    struct Case {
        const char* name;
        u16 src;
        u32 frames;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"8-bit, 744 frames", S, 744, "blahs"},
        {"8-bit unsigned, 2048 + 744 frames", 0, 2048 + 744, "blahs"},
        {"8-bit, 745 frames", S, 745, ""},
        {"16-bit, 744 frames", S | W, 744, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> bytes(c.frames * 2, 0);
        ByteReader reader(bytes);
        SampleLoadRequest req = make_request(c.src, S | W, c.frames, reader.get());
        testing::internal::CaptureStdout();
        decode16(req, c.frames);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
    }
}

TEST(SampleDecode, MarkerComesBeforeTheSecondChunkIsRead) {
    const kt::TraceOn trace;
    // With 2048 + 744 frames the marker belongs to the second chunk: a reader
    // that prints on every byte read shows where it falls.
    std::vector<u8> bytes(2048 + 744, 0);
    ByteReader reader(bytes);
    Reader wrapped = *reader.get();
    static Reader* inner;
    inner = reader.get();
    wrapped.read_block = [](Reader*, void* buffer, s32 length) {
        std::printf("[%d]", static_cast<int>(length));
        return inner->read_block(inner, buffer, length);
    };
    SampleLoadRequest req = make_request(S, S | W, 2048 + 744, &wrapped);
    testing::internal::CaptureStdout();
    decode16(req, 2048 + 744);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[2048]blahs[744]");
}

TEST(SampleDecode, BeginAndEndPlaceTheStreamAfterTheSample) {
    struct Case {
        const char* name;
        u16 src;
        u32 full_length;
        u32 frames_read;
        s32 expected_position;
    };
    // A driver that reads fewer frames than the sample holds still leaves
    // the stream at the end of the sample's data, in bytes of the stored format.
    const std::vector<Case> cases = {
        {"8-bit, 40 of 100 frames read", S, 100, 40, 100},
        {"16-bit, 40 of 100 frames read", S | W, 100, 40, 200},
        {"16-bit, all frames read", S | W, 100, 100, 200},
        {"8-bit, nothing read", S, 100, 0, 100},
        {"8-bit, data ends in the first of three chunks: no skip past it", S, 5000, 5000, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> bytes(300, 0x11);
        ByteReader reader(bytes);
        SampleLoadRequest req = make_request(c.src, S | W, c.full_length, reader.get());
        std::vector<s16> out(c.full_length);
        smp_decoder().delta_last = 123;
        ASSERT_EQ(smp_decode_begin(&req), 1);
        EXPECT_NE(smp_decoder().work_buffer, nullptr);
        EXPECT_EQ(smp_decoder().delta_last, 0);
        EXPECT_EQ(smp_decoder().unread_frames, static_cast<i32>(c.full_length));
        EXPECT_EQ(smp_read_decoded(out.data(), &req, c.frames_read), 0);
        smp_decode_end(&req);
        EXPECT_EQ(smp_decoder().work_buffer, nullptr);
        EXPECT_EQ(reader.position(), c.expected_position);
    }
}

TEST(SampleDecode, UnreadCounterDoesNotWrapIntoAForwardSkip) {
    // A driver that asks for far more frames than the sample holds drives the
    // counter towards its lowest value; it must stay negative.
    ByteReader reader(std::vector<u8>(2048, 0x01));
    SampleLoadRequest req = make_request(S, S | W, 0, reader.get());
    std::vector<s16> out(SMP_CHUNK_FRAMES);
    ASSERT_EQ(smp_decode_begin(&req), 1);
    smp_decoder().unread_frames = INT32_MIN + 10;
    EXPECT_EQ(smp_read_decoded(out.data(), &req, SMP_CHUNK_FRAMES), 0);
    EXPECT_LT(smp_decoder().unread_frames, 0);
    smp_decode_end(&req);
    EXPECT_EQ(reader.position(), 2048);
}

TEST(SampleDecode, DeltaRestartsForEverySample) {
    ByteReader reader({1, 1, 1, 1});
    SampleLoadRequest a = make_request(S | SMP_DELTA, S | W, 2, reader.get());
    SampleLoadRequest b = make_request(S | SMP_DELTA, S | W, 2, reader.get());
    EXPECT_EQ(decode16(a, 2), (std::vector<s16>{256, 512}));
    EXPECT_EQ(decode16(b, 2), (std::vector<s16>{256, 512}));
}

TEST(SampleDecode, MissingBufferOrStreamFails) {
    ByteReader reader({1, 2});
    SampleLoadRequest req = make_request(S, S | W, 2, reader.get());
    ASSERT_EQ(smp_decode_begin(&req), 1);
    EXPECT_EQ(smp_read_decoded(nullptr, &req, 2), 1);
    s16 out[2] = {7, 7};
    EXPECT_EQ(smp_read_decoded(out, nullptr, 2), 1);
    SampleLoadRequest no_source = make_request(S, S | W, 2, nullptr);
    EXPECT_EQ(smp_read_decoded(out, &no_source, 2), 1);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(smp_read_decoded(out, &req, 0), 0);
    smp_decode_end(&req);
    EXPECT_EQ(smp_decode_begin(nullptr), 0);
}

// ------------------------------------------------------- 4-bit table codes

// A difference table of the nibble's own signed value: 0..7, then -8..-1.
std::vector<u8> signed_nibble_table() {
    std::vector<u8> t;
    for (int i = 0; i < 16; ++i) t.push_back(static_cast<u8>(i < 8 ? i : i - 16));
    return t;
}

std::vector<u8> with_table(std::vector<u8> data) {
    std::vector<u8> bytes = signed_nibble_table();
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

TEST(SampleDecodeAdpcm, NibblesIndexTheTableLowNibbleFirst) {
    // 0x21: +1 then +2; 0xF0: +0 then -1; 0x07: +7 (the high nibble is
    // beyond the sample's five frames). A marker byte follows the data.
    ByteReader reader(with_table({0x21, 0xF0, 0x07, 0x5A}));
    SampleLoadRequest req = make_request(S | SMP_ADPCM4, S | W, 5, reader.get());
    int result = -1;
    EXPECT_EQ(decode16(req, 5, &result), (std::vector<s16>{256, 768, 768, 512, 2304}));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(reader.position(), 16 + 3);
}

TEST(SampleDecodeAdpcm, RunningValueWrapsAtEightBits) {
    // +7 eighteen times: 126, then 133 wraps to -123.
    std::vector<u8> data(9, 0x77);
    ByteReader reader(with_table(data));
    SampleLoadRequest req = make_request(S | SMP_ADPCM4, S | W, 18, reader.get());
    const std::vector<s16> out = decode16(req, 18);
    EXPECT_EQ(out[17], 126 * 256);
    ByteReader more(with_table(std::vector<u8>(10, 0x77)));
    SampleLoadRequest longer = make_request(S | SMP_ADPCM4, S | W, 19, more.get());
    EXPECT_EQ(decode16(longer, 19)[18], -123 * 256);
}

TEST(SampleDecodeAdpcm, StreamEndsAfterTheDataWhateverWasRead) {
    // A driver that takes fewer frames leaves the stream behind the sample's
    // table and all its bytes, so the next sample starts in the right place.
    ByteReader reader(with_table({0x11, 0x11, 0x11, 0x11, 0x5A}));
    SampleLoadRequest req = make_request(S | SMP_ADPCM4, S | W, 7, reader.get());
    EXPECT_EQ(decode16(req, 2), (std::vector<s16>{256, 512}));
    EXPECT_EQ(reader.position(), 16 + 4);
}

TEST(SampleDecodeAdpcm, MissingDataIsSilence) {
    // Only one byte after the table: two frames, then silence; no table at
    // all: silence throughout.
    ByteReader reader(with_table({0x21}));
    SampleLoadRequest req = make_request(S | SMP_ADPCM4, S | W, 4, reader.get());
    int result = -1;
    EXPECT_EQ(decode16(req, 4, &result), (std::vector<s16>{256, 768, 0, 0}));
    EXPECT_EQ(result, 0);
    ByteReader empty(std::vector<u8>{1, 2, 3});
    SampleLoadRequest none = make_request(S | SMP_ADPCM4, S | W, 3, empty.get());
    EXPECT_EQ(decode16(none, 3, &result), (std::vector<s16>{0, 0, 0}));
    EXPECT_EQ(result, 0);
}

TEST(SampleDecodeAdpcm, SecondChunkContinuesTheNibbleStream) {
    // With shrinking the chunks are uneven, so one may end on the low nibble
    // of a byte; the next must start on its high nibble. Every byte is 0x10:
    // +0 then +1, so raw frame i holds (i + 1) / 2. Factor 3 over 4099 raw
    // frames gives 1367 outputs in raw chunks of 1367 (odd), 456, 152, ...
    const u32 raw = 4099;
    std::vector<u8> data((raw + 1) / 2, 0x10);
    ByteReader reader(with_table(data));
    SampleLoadRequest req = make_request(S | SMP_ADPCM4, S | W, raw, reader.get(), 3);
    const u32 outputs = 1367;
    const std::vector<s16> out = decode16(req, outputs);
    auto value = [](u32 i) { return static_cast<s32>(static_cast<s8>(static_cast<u8>((i + 1) / 2))) * 256; };
    auto group = [&](u32 first) { return static_cast<s16>((value(first) + value(first + 1) + value(first + 2)) / 3); };
    // The first chunk's groups: raw frames 3k..3k+2.
    for (u32 k : {0u, 1u, 100u, 454u}) EXPECT_EQ(out[k], group(3 * k)) << k;
    // Past the odd first chunk (raw frames 0..1366) the values go on from
    // raw frame 1367 instead of skipping half a byte.
    EXPECT_EQ(out[456], group(1367));
    EXPECT_EQ(out[457], group(1370));
}

// ------------------------------------------------------------------ stereo

TEST(SampleDecodeStereo, ChannelsAreAveragedIntoOne) {
    struct Case {
        const char* name;
        u16 src;
        u16 dst;
        std::vector<u8> bytes;  // left channel, right channel, then a marker
        u32 frames;
        std::vector<u8> expected;  // destination bytes
        s32 end;                   // stream position afterwards
    };
    auto le = [](std::vector<s16> v) {
        std::vector<u8> b;
        for (s16 x : v) {
            b.push_back(static_cast<u8>(static_cast<u16>(x) & 0xFF));
            b.push_back(static_cast<u8>(static_cast<u16>(x) >> 8));
        }
        return b;
    };
    const std::vector<Case> cases = {
        {"signed 8-bit", S | SMP_STEREO, S | W, {10, 20, 30, 40, 30, 40, 50, 60, 0x5A}, 4,
         le({20 * 256, 30 * 256, 40 * 256, 50 * 256}), 8},
        {"opposite channels cancel", S | SMP_STEREO, S | W, {100, 0x9C, 0x9C, 100, 0x5A}, 2, le({0, 0}), 4},
        {"unsigned 8-bit", SMP_STEREO, S | W, {0x80, 0xFF, 0x00, 0xFF, 0x5A}, 2, le({-64 * 256, 127 * 256}), 4},
        // The right channel's delta coding starts again from zero.
        {"8-bit delta", S | SMP_DELTA | SMP_STEREO, S | W, {10, 10, 20, 20, 0x5A}, 2, le({15 * 256, 30 * 256}), 4},
        {"16-bit little-endian", S | W | SMP_STEREO, S | W, {0x00, 0x10, 0x00, 0x20, 0x00, 0x30, 0x00, 0x00, 0x5A},
         2, le({0x2000, 0x1000}), 8},
        {"into unsigned 8-bit", S | SMP_STEREO, 0, {0x40, 0xC0, 0x20, 0xC0, 0x5A}, 2, {0xB0, 0x40}, 4},
        {"into signed 8-bit", S | SMP_STEREO, S, {0x40, 0xC0, 0x20, 0xC0, 0x5A}, 2, {0x30, 0xC0}, 4},
        // Table codes: each channel has its own table and running value.
        {"table-coded", S | SMP_ADPCM4 | SMP_STEREO, S | W,
         [] {
             std::vector<u8> b = with_table({0x21});
             std::vector<u8> r = with_table({0x33});
             b.insert(b.end(), r.begin(), r.end());
             b.push_back(0x5A);
             return b;
         }(),
         2, le({2 * 256, 4 * 256 + 128}), 34},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ByteReader reader(c.bytes);
        SampleLoadRequest req = make_request(c.src, c.dst, c.frames, reader.get());
        int result = -1;
        EXPECT_EQ(decode_bytes(req, c.frames, &result), c.expected);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(reader.position(), c.end);
    }
}

TEST(SampleDecodeStereo, CompressedChannelsFollowOneAnother) {
    // Each channel is its own run of compressed blocks: differences +10 +10
    // on the left, +30 +10 on the right (9-bit fields).
    std::vector<u8> file;
    for (u32 first : {10u, 30u}) {
        smp_test::BitWriter bits;
        bits.put(first, 9);
        bits.put(10, 9);
        smp_test::append_block(file, bits.bytes());
    }
    const std::size_t end = file.size();
    file.push_back(0x5A);
    ByteReader reader(file);
    SampleLoadRequest req = make_request(S | SMP_IT_PACKED | SMP_STEREO, S | W, 2, reader.get());
    int result = -1;
    EXPECT_EQ(decode16(req, 2, &result), (std::vector<s16>{20 * 256, 30 * 256}));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(reader.position(), static_cast<s32>(end));
}

TEST(SampleDecodeStereo, FewerFramesStillFindTheRightChannelAndTheEnd) {
    // Four frames a channel; a driver asking for two reads the right
    // channel's first two, and the stream stops behind all eight bytes.
    ByteReader reader({10, 20, 30, 40, 50, 60, 70, 80, 0x5A});
    SampleLoadRequest req = make_request(S | SMP_STEREO, S | W, 4, reader.get());
    EXPECT_EQ(decode16(req, 2), (std::vector<s16>{30 * 256, 40 * 256}));
    EXPECT_EQ(reader.position(), 8);
}

TEST(SampleDecodeStereo, MissingPartOfTheRightChannelIsSilence) {
    // Three frames a channel; of the right one only the first is stored.
    ByteReader reader({40, 80, 120, 20});
    SampleLoadRequest req = make_request(S | SMP_STEREO, S | W, 3, reader.get());
    int result = -1;
    EXPECT_EQ(decode16(req, 3, &result), (std::vector<s16>{30 * 256, 40 * 256, 60 * 256}));
    EXPECT_EQ(result, 0);
}

}  // namespace