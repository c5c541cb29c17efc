// Byte layout helpers shared by the module file builders: numbers of either
// byte order appended or patched in place, and fixed-width text fields.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "kestal/types.h"

namespace kestal_test {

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

}  // namespace kestal_test
