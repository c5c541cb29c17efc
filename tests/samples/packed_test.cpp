// Compressed sample data: the unpackers on hand-made bit patterns, invalid
// and truncated data, block handling in the decoding loop, and round trips
// through a small encoder.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sample_test_util.h"
#include "samples/decoder.h"

using namespace kestal;

using smp_test::append_block;
using smp_test::BitWriter;
using smp_test::ByteReader;
using smp_test::decode16;
using smp_test::make_request;

namespace {

constexpr u16 S = SMP_SIGNED;
constexpr u16 W = SMP_16BIT;
constexpr u16 P = SMP_IT_PACKED;

// ---------------------------------------------------------------------------
// A greedy encoder: each difference is stored at the narrowest width that can
// hold it, with the width-change fields the decoder understands.

struct Scheme {
    u32 top;          // starting (and widest) width
    u32 escape_bits;  // width of the field after an escape
    u32 span;         // width-change codes at widths 7 .. top-1
    u32 full;         // all-ones value of a sample value
    u32 value_bits;   // 8 or 16
    u32 block;        // frames per block
};
constexpr Scheme SCHEME8{9, 3, 8, 0xFFu, 8, SMP_PACKED_BLOCK_FRAMES_8};
constexpr Scheme SCHEME16{17, 4, 16, 0xFFFFu, 16, SMP_PACKED_BLOCK_FRAMES_16};

u32 sext(u32 x, u32 w) {
    const u32 sign = 1u << (w - 1);
    return (x ^ sign) - sign;
}

u32 change_lo(const Scheme& s, u32 w) { return (s.full >> (s.top - w)) - s.span / 2; }

// What the decoder makes of field x at width w: a difference (true) or not.
bool as_difference(const Scheme& s, u32 w, u32 x, u32* diff) {
    if (w < 7) {
        if (x == 1u << (w - 1)) return false;
        *diff = sext(x, w);
    } else if (w < s.top) {
        const u32 lo = change_lo(s, w);
        if (x > lo && x <= lo + s.span) return false;
        *diff = w < s.value_bits ? sext(x, w) : x;
    } else {
        if (x > s.full) return false;
        *diff = x;
    }
    return true;
}

class Encoder {
public:
    explicit Encoder(const Scheme& s) : s_(s) {}

    // Encodes the values (8-bit values for SCHEME8) into a file of blocks.
    std::vector<u8> encode(const std::vector<s32>& values) {
        std::vector<u8> file;
        for (std::size_t start = 0; start < values.size(); start += s_.block) {
            BitWriter bits;
            u32 width = s_.top;
            u32 last = 0;
            const std::size_t end = std::min(values.size(), start + s_.block);
            for (std::size_t i = start; i < end; ++i) {
                const u32 v = static_cast<u32>(values[i]) & s_.full;
                const u32 d = (v - last) & s_.full;
                u32 w = 1;
                u32 x = 0;
                for (;; ++w) {
                    x = d & ((w >= 32) ? 0xFFFFFFFFu : ((1u << w) - 1u));
                    u32 diff = 0;
                    if (as_difference(s_, w, x, &diff) && (diff & s_.full) == d) break;
                }
                if (w != width) {
                    change(bits, width, w);
                    width = w;
                }
                widths_used.insert(w);
                bits.put(x, w);
                last = v;
            }
            append_block(file, bits.bytes());
        }
        return file;
    }

    std::set<u32> widths_used;

private:
    void change(BitWriter& bits, u32 from, u32 to) {
        if (from < 7) {
            bits.put(1u << (from - 1), from);
            bits.put(to < from ? to - 1 : to - 2, s_.escape_bits);
        } else if (from < s_.top) {
            bits.put(change_lo(s_, from) + (to < from ? to : to - 1), from);
        } else {
            bits.put(s_.full + to, from);
        }
    }
    Scheme s_;
};

// Deterministic test signal: runs of small and large steps, every amplitude.
std::vector<s32> signal(u32 frames, u32 value_bits, u32 seed) {
    std::vector<s32> out(frames);
    u32 state = seed;
    s32 v = 0;
    const s32 lo = -(1 << (value_bits - 1));
    const s32 hi = (1 << (value_bits - 1)) - 1;
    for (u32 i = 0; i < frames; ++i) {
        state = state * 1664525u + 1013904223u;
        const u32 amp_bits = (i / 97) % value_bits;  // changes every 97 frames
        const s32 amp = 1 << amp_bits;
        const s32 step = static_cast<s32>((state >> 8) % static_cast<u32>(2 * amp + 1)) - amp;
        v += step;
        if (v > hi) v = hi;
        if (v < lo) v = lo;
        // Now and then the widest difference: from 0 to the lowest value.
        if (i % 1009 == 0) v = 0;
        if (i % 1009 == 1) v = lo;
        out[i] = v;
    }
    return out;
}

// The values stored for the second delta form: differences of the signal,
// restarting from 0 at every block.
std::vector<s32> differences(const std::vector<s32>& values, u32 block) {
    std::vector<s32> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        out[i] = (i % block == 0) ? values[i] : values[i] - values[i - 1];
    }
    return out;
}

// ---------------------------------------------------------------------------

struct Unpack {
    PackedBitState state{};
    u16 budget = 0;
    std::vector<u8> file;
    explicit Unpack(const std::vector<u8>& bits, int sixteen) : file(bits) {
        smp_packed_block_start(&state, sixteen);
        budget = static_cast<u16>(bits.size());
    }
};

TEST(PackedUnpack8, WidthChangesFromTheDocumentedPatterns) {
    BitWriter bits;
    bits.put(0x105, 9);  // width 9 -> 6, no frame
    bits.put(32, 6);     // escape at width 6
    bits.put(5, 3);      // n = 6, not below 6 -> width 7
    bits.put(68, 7);     // difference -60
    bits.put(60, 7);     // width 7 -> 1
    bits.put(0, 1);      // difference 0 at width 1
    Unpack u(bits.bytes(), 0);
    ByteReader reader(u.file);
    s16 out[2] = {};
    ASSERT_EQ(smp_unpack8(&u.state, reader.get(), out, 1, &u.budget), 1);
    EXPECT_EQ(out[0], -60 * 256);
    EXPECT_EQ(u.state.width, 7);
    EXPECT_EQ(u.state.last_value, -60);
    ASSERT_EQ(smp_unpack8(&u.state, reader.get(), out + 1, 1, &u.budget), 1);
    EXPECT_EQ(out[1], -60 * 256);
    EXPECT_EQ(u.state.width, 1);
    EXPECT_EQ(u.budget, 0);
}

TEST(PackedUnpack8, DifferencesWrapAsSignedBytes) {
    BitWriter bits;
    bits.put(100, 9);
    bits.put(100, 9);  // 200 wraps to -56
    bits.put(0x0FF, 9);  // -1 -> -57
    Unpack u(bits.bytes(), 0);
    ByteReader reader(u.file);
    s16 out[3] = {};
    ASSERT_EQ(smp_unpack8(&u.state, reader.get(), out, 3, &u.budget), 3);
    EXPECT_EQ(out[0], 100 * 256);
    EXPECT_EQ(out[1], -56 * 256);
    EXPECT_EQ(out[2], -57 * 256);
}

TEST(PackedUnpack16, SeventeenBitFieldSwitchesWidth) {
    BitWriter bits;
    bits.put(0x10003, 17);  // width 17 -> 4
    bits.put(7, 4);         // +7
    bits.put(0xF, 4);       // -1
    bits.put(8, 4);         // escape at width 4
    bits.put(15, 4);        // n = 16, not below 4 -> 17
    bits.put(0x8000, 17);   // +0x8000 wraps
    Unpack u(bits.bytes(), 1);
    ByteReader reader(u.file);
    s16 out[3] = {};
    ASSERT_EQ(smp_unpack16(&u.state, reader.get(), out, 3, &u.budget), 3);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(out[1], 6);
    EXPECT_EQ(out[2], static_cast<s16>(0x8006));
    EXPECT_EQ(u.state.width, 17);
}

TEST(PackedBits, FieldsSpanBytesLowBitsFirst) {
    const std::vector<u8> bytes = {0xB4, 0x6D, 0x01};
    Unpack u(bytes, 0);
    ByteReader reader(u.file);
    EXPECT_EQ(smp_read_bits(&u.state, reader.get(), &u.budget, 3), 0x4u);    // 100
    EXPECT_EQ(smp_read_bits(&u.state, reader.get(), &u.budget, 9), 0x1B6u);  // crosses into byte 2
    EXPECT_EQ(smp_read_bits(&u.state, reader.get(), &u.budget, 12), 0x016u);
    EXPECT_EQ(u.budget, 0);
    // Past the budget only zero bits, and the stream is not touched.
    const s32 before = reader.position();
    EXPECT_EQ(smp_read_bits(&u.state, reader.get(), &u.budget, 17), 0u);
    EXPECT_EQ(reader.position(), before);
}

TEST(PackedUnpack, ZeroByteCountGivesZeroDifferencesWithoutReading) {
    const std::vector<u8> bytes = {0xFF, 0xFF, 0xFF, 0xFF};  // not part of the block
    for (int sixteen = 0; sixteen < 2; ++sixteen) {
        SCOPED_TRACE(sixteen ? "16-bit" : "8-bit");
        ByteReader reader(bytes);
        PackedBitState state{};
        smp_packed_block_start(&state, sixteen);
        u16 budget = 0;
        std::vector<s16> out(50, 99);
        const int n = sixteen ? smp_unpack16(&state, reader.get(), out.data(), 50, &budget)
                              : smp_unpack8(&state, reader.get(), out.data(), 50, &budget);
        EXPECT_EQ(n, 50);
        EXPECT_EQ(out, std::vector<s16>(50, 0));
        EXPECT_EQ(reader.position(), 0);
    }
}

TEST(PackedDecode, InvalidWidthFailsTheSample) {
    struct Case {
        const char* name;
        u16 src;
        u32 field;
        u32 field_bits;
    };
    const std::vector<Case> cases = {
        {"8-bit width 9 -> 11", P | S, 0x10A, 9},
        {"8-bit width 9 -> 256", P | S, 0x1FF, 9},
        {"16-bit width 17 -> 18", P | S | W, 0x10011, 17},
        {"16-bit width 17 -> 0x10000", P | S | W, 0x1FFFF, 17},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BitWriter bits;
        bits.put(c.field, c.field_bits);
        bits.put(0x3, 16);
        std::vector<u8> file;
        append_block(file, bits.bytes());
        ByteReader reader(file);
        SampleLoadRequest req = make_request(c.src, S | W, 4, reader.get());
        lib_error = ERR_NONE;
        int result = 0;
        decode16(req, 4, &result);
        EXPECT_EQ(result, 1);
        EXPECT_EQ(lib_error, ERR_BAD_COMPRESSED_SAMPLE);
    }
}

TEST(PackedDecode, WidestValidChangesAreAccepted) {
    BitWriter bits;
    bits.put(0x108, 9);  // width 9 -> 9
    bits.put(5, 9);
    std::vector<u8> file;
    append_block(file, bits.bytes());
    ByteReader reader(file);
    SampleLoadRequest req = make_request(P | S, S | W, 1, reader.get());
    int result = 1;
    EXPECT_EQ(decode16(req, 1, &result), (std::vector<s16>{5 * 256}));
    EXPECT_EQ(result, 0);
}

TEST(PackedDecode, TruncatedFileGivesSilenceAfterTheLastFrame) {
    for (const u16 extra : {u16{0}, SMP_DELTA}) {
        SCOPED_TRACE(extra ? "with second delta pass" : "plain");
        BitWriter bits;
        bits.put(10, 9);
        bits.put(10, 9);
        bits.put(10, 9);  // incomplete: the file ends inside this field
        std::vector<u8> file;
        append_block(file, bits.bytes(), 100);  // byte count claims 100 more
        file.pop_back();
        ByteReader reader(file);
        SampleLoadRequest req = make_request(P | S | extra, S | W, 6, reader.get());
        int result = 1;
        const std::vector<s16> out = decode16(req, 6, &result);
        EXPECT_EQ(result, 0);
        if (extra) {
            EXPECT_EQ(out, (std::vector<s16>{10 * 256, 30 * 256, 0, 0, 0, 0}));
        } else {
            EXPECT_EQ(out, (std::vector<s16>{10 * 256, 20 * 256, 0, 0, 0, 0}));
        }
    }
}

TEST(PackedDecode, MissingBlockHeaderGivesSilence) {
    ByteReader reader({0x01});
    SampleLoadRequest req = make_request(P | S | W, S | W, 3, reader.get());
    int result = 1;
    EXPECT_EQ(decode16(req, 3, &result), (std::vector<s16>{0, 0, 0}));
    EXPECT_EQ(result, 0);
}

// Two 8-bit blocks given by their first differences (the rest of each block
// decodes from zero bits beyond its byte count, holding the running value).
std::vector<u8> two_blocks(const std::vector<u32>& first, const std::vector<u32>& second) {
    std::vector<u8> file;
    for (const auto* fields : {&first, &second}) {
        BitWriter bits;
        for (const u32 f : *fields) bits.put(f, 9);
        append_block(file, bits.bytes());
    }
    return file;
}

TEST(PackedDecode, RunningValuesRestartAtEveryBlock) {
    constexpr u32 B = SMP_PACKED_BLOCK_FRAMES_8;
    const u32 frames = B + 2;
    {
        SCOPED_TRACE("unpacker sum");
        ByteReader reader(two_blocks({5}, {1}));
        SampleLoadRequest req = make_request(P | S, S | W, frames, reader.get());
        const std::vector<s16> out = decode16(req, frames);
        EXPECT_EQ(out[0], 5 * 256);
        EXPECT_EQ(out[B - 1], 5 * 256);
        EXPECT_EQ(out[B], 1 * 256);
        EXPECT_EQ(out[B + 1], 1 * 256);
    }
    {
        // Block one unpacks to 256, 0, 0, ...: its second sum stays at 256
        // up to the block's end, and block two starts again from 0.
        SCOPED_TRACE("second delta pass");
        ByteReader reader(two_blocks({1, 0xFF}, {2}));
        SampleLoadRequest req = make_request(P | S | SMP_DELTA, S | W, frames, reader.get());
        const std::vector<s16> out = decode16(req, frames);
        EXPECT_EQ(out[0], 256);
        EXPECT_EQ(out[1], 256);
        EXPECT_EQ(out[B - 1], 256);
        EXPECT_EQ(out[B], 512);
        EXPECT_EQ(out[B + 1], 1024);
    }
}

TEST(PackedDecode, UnusedBytesAtTheEndOfABlockAreSkipped) {
    // First block: switch to width 1 and store 0x8000 one-bit zeros, then two
    // bytes the fields never reach, counted in the block's byte count.
    BitWriter a;
    a.put(256, 9);  // width 9 -> 1
    for (u32 i = 0; i < SMP_PACKED_BLOCK_FRAMES_8; ++i) a.put(0, 1);
    std::vector<u8> first = a.bytes();
    first.push_back(0xFF);
    first.push_back(0xFF);
    std::vector<u8> file;
    append_block(file, first);
    BitWriter b;
    b.put(7, 9);
    append_block(file, b.bytes());
    ByteReader reader(file);
    const u32 frames = SMP_PACKED_BLOCK_FRAMES_8 + 1;
    SampleLoadRequest req = make_request(P | S, S | W, frames, reader.get());
    int result = 1;
    const std::vector<s16> out = decode16(req, frames, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out[SMP_PACKED_BLOCK_FRAMES_8 - 1], 0);
    EXPECT_EQ(out[SMP_PACKED_BLOCK_FRAMES_8], 7 * 256);
    EXPECT_EQ(reader.position(), static_cast<s32>(file.size()));
}

struct RoundTrip {
    const char* name;
    const Scheme* scheme;
    u16 src;
    u32 frames;
};

TEST(PackedDecode, RoundTripThroughEncoder) {
    const std::vector<RoundTrip> cases = {
        {"8-bit, three blocks", &SCHEME8, P | S, 2 * SMP_PACKED_BLOCK_FRAMES_8 + 1234},
        {"8-bit with second delta pass", &SCHEME8, P | S | SMP_DELTA, SMP_PACKED_BLOCK_FRAMES_8 + 999},
        {"16-bit, three blocks", &SCHEME16, P | S | W, 2 * SMP_PACKED_BLOCK_FRAMES_16 + 4321},
        {"16-bit with second delta pass", &SCHEME16, P | S | W | SMP_DELTA, SMP_PACKED_BLOCK_FRAMES_16 + 77},
        {"8-bit, shorter than one chunk", &SCHEME8, P | S, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<s32> values = signal(c.frames, c.scheme->value_bits, c.frames);
        const bool delta = (c.src & SMP_DELTA) != 0;
        Encoder enc(*c.scheme);
        const std::vector<u8> file = enc.encode(delta ? differences(values, c.scheme->block) : values);
        // The fixture must reach every width, or the test proves less.
        if (c.frames > 1000) {
            for (u32 w = 1; w <= c.scheme->top; ++w) ASSERT_TRUE(enc.widths_used.count(w)) << "width " << w;
        }
        ByteReader reader(file);
        SampleLoadRequest req = make_request(c.src, S | W, c.frames, reader.get());
        testing::internal::CaptureStdout();
        int result = 1;
        const std::vector<s16> out = decode16(req, c.frames, &result);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        ASSERT_EQ(result, 0);
        const s32 scale = c.scheme->value_bits == 8 ? 256 : 1;
        for (u32 i = 0; i < c.frames; ++i) {
            ASSERT_EQ(out[i], static_cast<s16>(values[i] * scale)) << "frame " << i;
        }
        EXPECT_EQ(reader.position(), static_cast<s32>(file.size()));
    }
}

TEST(PackedDecode, UnsignedTargetAnd8BitStorage) {
    const std::vector<s32> values = {0, 1, -1, 127, -128, 64};
    Encoder enc(SCHEME8);
    const std::vector<u8> file = enc.encode(values);
    ByteReader reader(file);
    SampleLoadRequest req = make_request(P | S, 0, 6, reader.get());
    EXPECT_EQ(smp_test::decode_bytes(req, 6), (std::vector<u8>{0x80, 0x81, 0x7F, 0xFF, 0x00, 0xC0}));
}

TEST(PackedDecode, ShrunkChunksNeverSpanTwoBlocks) {
    // Block one holds 10, block two -20. Shrinking makes the last raw chunks
    // uneven, so one of them ends past the first block's last frame.
    const u32 frames = SMP_PACKED_BLOCK_FRAMES_8 + 100;
    std::vector<s32> values(frames, 10);
    for (u32 i = SMP_PACKED_BLOCK_FRAMES_8; i < frames; ++i) values[i] = -20;
    const std::vector<u8> file = Encoder(SCHEME8).encode(values);
    ByteReader reader(file);
    SampleLoadRequest req = make_request(P | S, S | W, frames, reader.get(), 2);
    int result = 1;
    const std::vector<s16> out = decode16(req, frames / 2, &result);
    ASSERT_EQ(result, 0);
    // Every output is a block's value or a mix of the two at the boundary.
    int mixed = 0;
    for (u32 i = 0; i < out.size(); ++i) {
        if (out[i] == 10 * 256 || out[i] == -20 * 256) continue;
        ++mixed;
        EXPECT_EQ(out[i], -5 * 256) << "output " << i;
    }
    EXPECT_LE(mixed, 1);
    EXPECT_EQ(out.front(), 10 * 256);
    EXPECT_EQ(out.back(), -20 * 256);
}

TEST(PackedDecode, CompressedDataNeverPrintsTheMarker) {
    const std::vector<u8> file = Encoder(SCHEME8).encode(std::vector<s32>(744, 3));
    ByteReader reader(file);
    SampleLoadRequest req = make_request(P | S, S | W, 744, reader.get());
    testing::internal::CaptureStdout();
    decode16(req, 744);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
