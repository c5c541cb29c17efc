// Byte layout helpers shared by the module file builders and the output
// tests: numbers of either byte order appended, patched in place or read
// back, fixed-width text fields, and a whole file's bytes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kestal/types.h"

using namespace kestal;

namespace kestal_test {

// The bytes of a built file as the song interface takes them.
inline std::vector<std::byte> as_bytes(const std::vector<u8>& v) {
    std::vector<std::byte> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = std::byte(v[i]);
    return out;
}

inline void put8(std::vector<u8>& out, u8 v) { out.push_back(v); }

inline void put16_le(std::vector<u8>& out, u16 v) {
    out.push_back(static_cast<u8>(v & 0xFF));
    out.push_back(static_cast<u8>(v >> 8));
}

inline void put32_le(std::vector<u8>& out, u32 v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>((v >> (8 * i)) & 0xFF));
}

inline void put16_be(std::vector<u8>& out, u16 v) {
    out.push_back(static_cast<u8>(v >> 8));
    out.push_back(static_cast<u8>(v & 0xFF));
}

inline void put32_be(std::vector<u8>& out, u32 v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<u8>((v >> (8 * i)) & 0xFF));
}

inline void set32_be(std::vector<u8>& out, std::size_t at, u32 v) {
    for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<u8>((v >> (8 * (3 - i))) & 0xFF);
}

inline void set16_le(std::vector<u8>& out, std::size_t at, u16 v) {
    out[at] = static_cast<u8>(v & 0xFF);
    out[at + 1] = static_cast<u8>(v >> 8);
}

inline void set32_le(std::vector<u8>& out, std::size_t at, u32 v) {
    for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<u8>((v >> (8 * i)) & 0xFF);
}

// A text field of `width` bytes: the text cut to fit, padded with zero bytes.
inline void put_text(std::vector<u8>& out, const std::string& text, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) out.push_back(i < text.size() ? static_cast<u8>(text[i]) : 0);
}

// Reading back: a little-endian number stored at `at`, and a whole file.
inline u32 get32_le(const std::vector<u8>& in, std::size_t at) {
    return static_cast<u32>(in[at]) | static_cast<u32>(in[at + 1]) << 8 |
           static_cast<u32>(in[at + 2]) << 16 | static_cast<u32>(in[at + 3]) << 24;
}

inline std::vector<u8> file_contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace kestal_test
