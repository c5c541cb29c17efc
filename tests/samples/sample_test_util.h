// Helpers for the sample pipeline tests: readers over bytes, a request built
// by hand, the decoder run the way a driver runs it, and an LSB-first bit
// writer for compressed fixtures.
#pragma once

#include <cstdio>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/samples.h"

using namespace kestal;

namespace smp_test {

// A Reader over a temporary file holding the given bytes.
class ByteReader {
public:
    explicit ByteReader(const std::vector<u8>& bytes) {
        file_ = std::tmpfile();
        if (file_ == nullptr) return;
        if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file_);
        std::rewind(file_);
        reader_ = rd_new_file_reader(file_);
    }
    ~ByteReader() {
        rd_free_reader(reader_);
        if (file_ != nullptr) std::fclose(file_);
    }
    ByteReader(const ByteReader&) = delete;
    ByteReader& operator=(const ByteReader&) = delete;

    Reader* get() const { return reader_; }
    s32 position() const { return reader_->position(reader_); }

private:
    std::FILE* file_ = nullptr;
    Reader* reader_ = nullptr;
};

inline SampleLoadRequest make_request(u16 src, u16 dst, u32 length, Reader* reader, i32 shrink = 0) {
    SampleLoadRequest r{};
    r.src_format = src;
    r.dst_format = dst;
    r.full_length = length;
    r.shrink_factor = shrink;
    r.source = reader;
    return r;
}

// Decodes `frames` output frames the way a driver's sample load does
// (begin, one read, end). Returns the raw destination bytes; *result gets the
// smp_read_decoded result.
inline std::vector<u8> decode_bytes(SampleLoadRequest& request, u32 frames, int* result = nullptr) {
    const std::size_t unit = (request.dst_format & SMP_16BIT) ? 2 : 1;
    std::vector<u8> out(frames * unit + 8, 0xEE);
    EXPECT_EQ(smp_decode_begin(&request), 1);
    const int r = smp_read_decoded(out.data(), &request, frames);
    smp_decode_end(&request);
    if (result != nullptr) *result = r;
    // The decoder writes exactly the frames asked for, never beyond.
    for (std::size_t i = frames * unit; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "byte " << i;
    out.resize(frames * unit);
    return out;
}

inline std::vector<s16> decode16(SampleLoadRequest& request, u32 frames, int* result = nullptr) {
    const std::vector<u8> bytes = decode_bytes(request, frames, result);
    std::vector<s16> values(frames);
    if (frames > 0) std::memcpy(values.data(), bytes.data(), frames * sizeof(s16));
    return values;
}

// Writes fields least significant bit first, continuing into the next
// byte's low bits, as the compressed format stores them.
class BitWriter {
public:
    void put(u32 value, u32 bits) {
        for (u32 i = 0; i < bits; ++i) {
            if (used_ == 0) bytes_.push_back(0);
            if ((value >> i) & 1u) bytes_.back() = static_cast<u8>(bytes_.back() | (1u << used_));
            used_ = (used_ + 1) & 7u;
        }
    }
    const std::vector<u8>& bytes() const { return bytes_; }

private:
    std::vector<u8> bytes_;
    u32 used_ = 0;
};

// Appends one block: the u16 little-endian byte count, then the bit stream.
inline void append_block(std::vector<u8>& file, const std::vector<u8>& bits, int extra_count = 0) {
    const u32 count = static_cast<u32>(bits.size()) + static_cast<u32>(extra_count);
    file.push_back(static_cast<u8>(count & 0xFF));
    file.push_back(static_cast<u8>((count >> 8) & 0xFF));
    file.insert(file.end(), bits.begin(), bits.end());
}

}  // namespace smp_test
