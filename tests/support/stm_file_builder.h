// Composes Scream Tracker 2 (STM) files byte by byte for loader tests.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "kestal/types.h"

using namespace kestal;

namespace kestal_test {

struct StmSampleDesc {
    std::string name;
    u16 length = 0;  // bytes
    u16 loop_start = 0;
    u16 loop_end = 0xFFFF;  // 0xFFFF: no loop
    u8 volume = 64;
    u16 c_frequency = 8448;
    std::vector<u8> data;  // padded or cut to `length`
};

// Bytes of one pattern cell: note byte (0xFF none), instrument 0-31, volume
// 0-63 or -1 for none, command 0-15 and parameter.
std::array<u8, 4> stm_cell(u8 note, u8 instrument = 0, int volume = -1, u8 command = 0, u8 parameter = 0);

struct StmFile {
    std::string title = "stm song";
    std::string tracker = "!Scream!";
    u8 file_type = 2;
    u8 tempo = 0x60;
    u8 major_version = 2;
    u8 minor_version = 21;
    // Order bytes from the start; the rest of the 128 are 99 (end).
    std::vector<u8> orders = {0};
    std::array<StmSampleDesc, 31> samples{};
    // Patterns stored; each is 64 rows of 4 cells, all empty to begin with.
    int patterns = 1;
    // Extra bytes after the 48-byte header, to show offset 60 ("SCRM").
    bool scrm_at_60 = false;

    StmFile& cell(int pattern, int row, int channel, std::array<u8, 4> bytes);
    std::vector<u8> build() const;

private:
    std::vector<std::vector<std::array<u8, 4>>> cells_;
};

}  // namespace kestal_test
