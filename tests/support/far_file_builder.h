// Composes Farandole Composer files byte by byte for loader tests.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "kestal/types.h"

using namespace kestal;

namespace kestal_test {

struct FarCell {
    int row = 0;
    int channel = 0;
    u8 note = 0;
    u8 instrument = 0;
    u8 volume = 0;  // the volume byte as stored
    u8 effect = 0;  // command << 4 | parameter
};

struct FarPattern {
    int rows = 64;
    std::vector<FarCell> cells;
    int size_override = -1;  // pattern size written in the header; -1 = the real size
    int break_row = -1;      // the break byte; -1 = rows - 2
};

struct FarSample {
    std::string name = "sample";
    u32 length = 0;  // bytes
    u8 volume = 15;
    u32 loop_start = 0;
    u32 loop_end = 0;
    u8 type = 0;       // bit 0: 16-bit
    u8 loop_mode = 0;  // bit 3: loop
    std::vector<u8> data;  // padded or cut to `length`
};

struct FarFile {
    std::string title = "far song";
    u8 ticks_per_row = 4;
    std::array<u8, 16> panning{};
    std::string message;
    std::vector<u8> orders = {0};
    int order_count = -1;  // -1: orders.size()
    std::vector<FarPattern> patterns = {FarPattern{}};
    // Up to 64 entries; an empty entry is a sample absent from the map.
    std::vector<std::optional<FarSample>> samples;
    bool write_sample_map = true;
    int header_length = -1;  // -1: 869 + message length

    std::vector<u8> build() const;
};

}  // namespace kestal_test
