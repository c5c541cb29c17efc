// Composes Composer 669 files byte by byte for loader tests.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "kestal/types.h"

using namespace kestal;

namespace kestal_test {

struct Sample669 {
    std::string name;
    s32 length = 0;
    s32 loop_start = 0;
    s32 loop_end = 0xFFFFF;  // no loop
};

// A cell as stored: byte 0 note and instrument high bits (0xFE volume only,
// 0xFF nothing), byte 1 instrument low bits and volume, byte 2 command
// (0xFF none).
std::array<u8, 3> cell_669(u8 note, u8 instrument, u8 volume, u8 command = 0xFF);
inline constexpr std::array<u8, 3> EMPTY_CELL_669 = {0xFF, 0x00, 0xFF};

struct File669 {
    std::string signature = "if";
    std::string message;  // 108 bytes, padded with spaces
    std::vector<Sample669> samples = {Sample669{"smp", 16}};
    u8 restart = 0;
    std::array<u8, 128> orders;
    std::array<u8, 128> tempos;
    std::array<u8, 128> breaks;
    int patterns = 1;

    File669();
    File669& cell(int pattern, int row, int channel, std::array<u8, 3> bytes);
    std::vector<u8> build() const;

private:
    std::vector<std::vector<std::array<u8, 3>>> cells_;
};

}  // namespace kestal_test
