// Multi-byte fields of header records as a file stores them. A loader reads
// a fixed-size header in one block into a record made of these and of byte
// arrays (its size checked at compile time against the format's), then
// takes each value through the field's byte order.
//
// Internal header.
#pragma once

#include "kestal/types.h"

namespace kestal {

struct LE16 {
    u8 bytes[2];
    constexpr u16 value() const { return static_cast<u16>(bytes[0] | (bytes[1] << 8)); }
};

struct LE32 {
    u8 bytes[4];
    constexpr u32 value() const {
        return static_cast<u32>(bytes[0]) | (static_cast<u32>(bytes[1]) << 8) |
               (static_cast<u32>(bytes[2]) << 16) | (static_cast<u32>(bytes[3]) << 24);
    }
};

struct BE16 {
    u8 bytes[2];
    constexpr u16 value() const { return static_cast<u16>((bytes[0] << 8) | bytes[1]); }
};

struct BE32 {
    u8 bytes[4];
    constexpr u32 value() const {
        return (static_cast<u32>(bytes[0]) << 24) | (static_cast<u32>(bytes[1]) << 16) |
               (static_cast<u32>(bytes[2]) << 8) | static_cast<u32>(bytes[3]);
    }
};

static_assert(sizeof(LE16) == 2 && sizeof(LE32) == 4 && sizeof(BE16) == 2 && sizeof(BE32) == 4 &&
                  alignof(LE32) == 1 && alignof(BE32) == 1,
              "stored fields carry no padding");
static_assert(LE32{{0x78, 0x56, 0x34, 0x12}}.value() == 0x12345678u &&
                  BE32{{0x12, 0x34, 0x56, 0x78}}.value() == 0x12345678u &&
                  LE16{{0x34, 0x12}}.value() == 0x1234 && BE16{{0x12, 0x34}}.value() == 0x1234,
              "byte orders");

}  // namespace kestal
