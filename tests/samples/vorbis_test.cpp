// Vorbis sample data: small streams encoded here from known signals are
// decoded through the pipeline and compared with what went in (the codec is
// lossy, so within a tolerance); several channels arrive mixed down, a
// stream shorter than the sample ends in silence, and a stream behind the
// first is never taken for more of it. Without the decoder the data is
// refused with the sample-format error.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "sample_test_util.h"

#if KESTAL_TEST_VORBIS_ENCODER
#include <vorbis/vorbisenc.h>
#endif

using namespace kestal;

using smp_test::ByteReader;
using smp_test::decode16;
using smp_test::make_request;

namespace {

constexpr u16 S = SMP_SIGNED;
constexpr u16 W = SMP_16BIT;
constexpr u16 V = SMP_VORBIS | SMP_16BIT | SMP_SIGNED;

TEST(SampleVorbis, AvailabilityFollowsTheBuild) {
    EXPECT_EQ(smp_vorbis_available(), KESTAL_HAVE_VORBIS);
    if (smp_vorbis_available() != 0) return;
    ByteReader reader({'O', 'g', 'g', 'S', 0, 2});
    SampleLoadRequest req = make_request(V, S | W, 4, reader.get());
    lib_error = 0;
    std::vector<s16> out(4, 7);
    ASSERT_EQ(smp_decode_begin(&req), 1);
    EXPECT_EQ(smp_read_decoded(out.data(), &req, 4), 1);
    smp_decode_end(&req);
    EXPECT_EQ(lib_error, ERR_SAMPLE_FORMAT);
}

#if KESTAL_TEST_VORBIS_ENCODER

// Encodes channels of float samples (-1..1) as one Ogg Vorbis stream.
std::vector<u8> encode(const std::vector<std::vector<float>>& channels, int serial) {
    std::vector<u8> out;
    auto append = [&](const ogg_page& page) {
        out.insert(out.end(), page.header, page.header + page.header_len);
        out.insert(out.end(), page.body, page.body + page.body_len);
    };
    vorbis_info info;
    vorbis_info_init(&info);
    EXPECT_EQ(vorbis_encode_init_vbr(&info, static_cast<long>(channels.size()), 22050, 0.6f), 0);
    vorbis_comment comment;
    vorbis_comment_init(&comment);
    vorbis_dsp_state dsp;
    vorbis_analysis_init(&dsp, &info);
    vorbis_block block;
    vorbis_block_init(&dsp, &block);
    ogg_stream_state stream;
    ogg_stream_init(&stream, serial);
    ogg_packet header, comments, codebooks;
    vorbis_analysis_headerout(&dsp, &comment, &header, &comments, &codebooks);
    ogg_stream_packetin(&stream, &header);
    ogg_stream_packetin(&stream, &comments);
    ogg_stream_packetin(&stream, &codebooks);
    ogg_page page;
    while (ogg_stream_flush(&stream, &page) != 0) append(page);

    const int frames = static_cast<int>(channels[0].size());
    float** buffer = vorbis_analysis_buffer(&dsp, frames);
    for (std::size_t c = 0; c < channels.size(); ++c)
        for (int i = 0; i < frames; ++i) buffer[c][i] = channels[c][static_cast<std::size_t>(i)];
    vorbis_analysis_wrote(&dsp, frames);
    vorbis_analysis_wrote(&dsp, 0);
    ogg_packet packet;
    while (vorbis_analysis_blockout(&dsp, &block) == 1) {
        vorbis_analysis(&block, nullptr);
        vorbis_bitrate_addblock(&block);
        while (vorbis_bitrate_flushpacket(&dsp, &packet) != 0) {
            ogg_stream_packetin(&stream, &packet);
            while (ogg_stream_pageout(&stream, &page) != 0) append(page);
        }
    }
    while (ogg_stream_flush(&stream, &page) != 0) append(page);
    ogg_stream_clear(&stream);
    vorbis_block_clear(&block);
    vorbis_dsp_clear(&dsp);
    vorbis_comment_clear(&comment);
    vorbis_info_clear(&info);
    return out;
}

std::vector<float> sine(int frames, double amplitude, double period) {
    std::vector<float> v(static_cast<std::size_t>(frames));
    for (int i = 0; i < frames; ++i)
        v[static_cast<std::size_t>(i)] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * i / period));
    return v;
}

// Root-mean-square difference between decoded values and a float signal.
double rms_error(const std::vector<s16>& got, const std::vector<float>& want, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) {
        const double d = got[i] - 32767.0 * want[i];
        sum += d * d;
    }
    return std::sqrt(sum / static_cast<double>(to - from));
}

// Encodes the channels as one stream and decodes `frames` frames of it into
// signed 16-bit values.
std::vector<s16> round_trip(const std::vector<std::vector<float>>& channels, u32 frames) {
    const std::vector<u8> bytes = encode(channels, 1);
    ByteReader reader(bytes);
    SampleLoadRequest req = make_request(V, S | W, frames, reader.get());
    int result = -1;
    const std::vector<s16> out = decode16(req, frames, &result);
    EXPECT_EQ(result, 0);
    return out;
}

TEST(SampleVorbis, MonoStreamDecodesToItsSignal) {
    const int frames = 4000;
    const std::vector<float> signal = sine(frames, 0.5, 50.0);
    const std::vector<s16> out = round_trip({signal}, frames);
    // Within 2% of the amplitude, away from the stream's edges.
    EXPECT_LT(rms_error(out, signal, 200, frames - 200), 0.02 * 16384);
    EXPECT_GT(*std::max_element(out.begin(), out.end()), 15000);
}

TEST(SampleVorbis, StereoStreamArrivesMixedDown) {
    // Left 0.6 sine, right -0.2 of the same sine: the mixdown is 0.2 sine.
    const int frames = 4000;
    const std::vector<float> left = sine(frames, 0.6, 40.0);
    const std::vector<float> right = sine(frames, -0.2, 40.0);
    const std::vector<float> mix = sine(frames, 0.2, 40.0);
    const std::vector<s16> out = round_trip({left, right}, frames);
    EXPECT_LT(rms_error(out, mix, 200, frames - 200), 0.02 * 16384);
    const s16 peak = *std::max_element(out.begin(), out.end());
    EXPECT_GT(peak, 5500);
    EXPECT_LT(peak, 7500);
}

TEST(SampleVorbis, ShortStreamEndsInSilenceAndTheNextStreamIsNotTaken) {
    // Two streams back to back: a sample asking for more frames than the
    // first holds gets silence after it, not the second stream.
    const int frames = 1000;
    std::vector<u8> bytes = encode({sine(frames, 0.5, 25.0)}, 1);
    const std::vector<u8> second = encode({sine(frames, 0.9, 25.0)}, 2);
    bytes.insert(bytes.end(), second.begin(), second.end());
    ByteReader reader(bytes);
    SampleLoadRequest req = make_request(V, S | W, 3 * frames, reader.get());
    int result = -1;
    const std::vector<s16> out = decode16(req, 3 * frames, &result);
    ASSERT_EQ(result, 0);
    EXPECT_GT(*std::max_element(out.begin(), out.begin() + frames), 10000);
    for (int i = frames; i < 3 * frames; ++i) ASSERT_EQ(out[static_cast<std::size_t>(i)], 0) << i;
}

TEST(SampleVorbis, EightBitUnsignedDestination) {
    const int frames = 2000;
    const std::vector<float> signal = sine(frames, 0.5, 50.0);
    const std::vector<u8> bytes = encode({signal}, 1);
    ByteReader reader(bytes);
    SampleLoadRequest req = make_request(V, 0, frames, reader.get());
    int result = -1;
    const std::vector<u8> out = smp_test::decode_bytes(req, frames, &result);
    ASSERT_EQ(result, 0);
    // Centred on 0x80: the quarter-period frame holds about +0.5.
    EXPECT_NEAR(out[12 + 50 * 10], 0x80 + 64, 3);
    EXPECT_NEAR(out[37 + 50 * 10], 0x80 - 64, 3);
}

TEST(SampleVorbis, DataThatIsNoStreamIsInvalid) {
    ByteReader reader(std::vector<u8>(64, 0x42));
    SampleLoadRequest req = make_request(V, S | W, 16, reader.get());
    lib_error = 0;
    int result = -1;
    decode16(req, 16, &result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(lib_error, ERR_BAD_COMPRESSED_SAMPLE);
}

#endif

}  // namespace
