// Variable-length coded byte differences (SMP_VLC_DELTA) through the
// decoder, on streams written bit by bit: both code forms, inverted values,
// 16-bit frames, a stream cut short and a byte count that ends early.

#include <gtest/gtest.h>

#include <vector>

#include "kestal/module.h"
#include "sample_test_util.h"
#include "samples/vlc_delta.h"

using namespace kestal;
using smp_test::BitWriter;
using smp_test::ByteReader;

namespace {

std::vector<u8> with_count(const std::vector<u8>& bits, u32 count) {
    std::vector<u8> file(4 + bits.size());
    for (std::size_t i = 0; i < 4; ++i) file[i] = static_cast<u8>(count >> (8 * i));
    for (std::size_t i = 0; i < bits.size(); ++i) file[4 + i] = bits[i];
    return file;
}

std::vector<u8> with_count(const std::vector<u8>& bits) { return with_count(bits, static_cast<u32>(bits.size())); }

// The short form: sign, 1, three bits.
void put_short(BitWriter& w, u32 sign, u32 value) {
    w.put(sign, 1);
    w.put(1, 1);
    w.put(value, 3);
}

// The long form: sign, 0, `zeros` 0 bits, 1, four bits (8 + 16 zeros + value).
void put_long(BitWriter& w, u32 sign, u32 zeros, u32 value) {
    w.put(sign, 1);
    w.put(0, 1);
    w.put(0, zeros);
    w.put(1, 1);
    w.put(value, 4);
}

std::vector<s16> decode(const std::vector<u8>& file, u16 format, u32 frames) {
    ByteReader reader(file);
    SampleLoadRequest request = smp_test::make_request(format, SMP_16BIT | SMP_SIGNED, frames, reader.get());
    int result = -1;
    std::vector<s16> out = smp_test::decode16(request, frames, &result);
    EXPECT_EQ(result, 0);
    return out;
}

TEST(VlcDelta, CodesSumToSignedBytes) {
    // Differences 2 (short), 17 (long, one 0 bit), 238 (17 inverted), 120
    // (long, seven 0 bits), 255 (0 inverted: -1).
    BitWriter w;
    put_short(w, 0, 2);
    put_long(w, 0, 0, 9);
    put_long(w, 1, 0, 9);
    put_long(w, 0, 7, 0);
    put_short(w, 1, 0);
    const std::vector<s16> out = decode(with_count(w.bytes()), SMP_VLC_DELTA | SMP_SIGNED, 5);
    // Running sums: 2, 19, 257 = 1, 121, 120.
    const std::vector<s16> expected = {2 * 256, 19 * 256, 1 * 256, 121 * 256, 120 * 256};
    EXPECT_EQ(out, expected);
}

TEST(VlcDelta, SumsWrapRoundAtEightBits) {
    BitWriter w;
    put_long(w, 0, 7, 15);  // 135: the running byte 135 reads as -121
    put_long(w, 0, 7, 15);  // 270 wraps to 14
    const std::vector<s16> out = decode(with_count(w.bytes()), SMP_VLC_DELTA | SMP_SIGNED, 2);
    EXPECT_EQ(out[0], -121 * 256);
    EXPECT_EQ(out[1], 14 * 256);
}

TEST(VlcDelta, SixteenBitFramesTakeThePlainLowByteFirst) {
    BitWriter w;
    w.put(0x34, 8);
    put_short(w, 0, 5);     // high byte 5
    w.put(0xCD, 8);
    put_short(w, 1, 6);     // 6 inverted: -7, high byte 5 - 7 = -2
    const std::vector<s16> out = decode(with_count(w.bytes()), SMP_VLC_DELTA | SMP_SIGNED | SMP_16BIT, 2);
    EXPECT_EQ(out[0], 0x0534);
    EXPECT_EQ(out[1], static_cast<s16>(0xFECD));
}

TEST(VlcDelta, FramesPastTheStreamAreSilence) {
    BitWriter w;
    put_short(w, 0, 3);
    put_short(w, 0, 3);
    put_long(w, 0, 0, 1);
    std::vector<u8> bits = w.bytes();
    // The byte count names one byte: the first code and the start of the
    // second; the data behind the count is not read.
    const std::vector<s16> counted = decode(with_count(bits, 1), SMP_VLC_DELTA | SMP_SIGNED, 4);
    EXPECT_EQ(counted, (std::vector<s16>{3 * 256, 0, 0, 0}));
    // A count beyond the file: the file's end stops the stream.
    const std::vector<s16> cut = decode(with_count(bits, 1000), SMP_VLC_DELTA | SMP_SIGNED, 5);
    EXPECT_EQ(cut, (std::vector<s16>{3 * 256, 6 * 256, 15 * 256, 0, 0}));
    // No byte count at all.
    EXPECT_EQ(decode({0x02, 0x00}, SMP_VLC_DELTA | SMP_SIGNED, 2), (std::vector<s16>{0, 0}));
}

TEST(VlcDelta, ARunOfZeroBitsEndsWithTheStream) {
    const std::vector<u8> zeros(64, 0);
    ByteReader reader(with_count(zeros));
    VlcDeltaState state;
    s16 out[4] = {};
    EXPECT_EQ(smp_vlc_delta_decode(state, reader.get(), out, 4, false), 0u);
    EXPECT_TRUE(state.ended);
    EXPECT_EQ(state.budget, 0u);
}

TEST(VlcDelta, StateCarriesAcrossCalls) {
    BitWriter w;
    for (int i = 0; i < 6; ++i) put_short(w, 0, 1);
    ByteReader reader(with_count(w.bytes()));
    VlcDeltaState state;
    s16 out[6] = {};
    ASSERT_EQ(smp_vlc_delta_decode(state, reader.get(), out, 4, false), 4u);
    ASSERT_EQ(smp_vlc_delta_decode(state, reader.get(), out + 4, 2, false), 2u);
    EXPECT_EQ(out[3], 4 * 256);
    EXPECT_EQ(out[5], 6 * 256);
    EXPECT_FALSE(state.ended);
}

}  // namespace
