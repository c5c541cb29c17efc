// Composes MultiTracker (MTM) files byte by byte for loader tests.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "kestal/types.h"

using namespace kestal;

namespace kestal_test {

struct MtmSampleDesc {
    std::string name;
    u32 length = 0;  // bytes
    u32 loop_start = 0;
    u32 loop_end = 0;
    u8 finetune = 0;
    u8 volume = 64;
    u8 attribute = 0;  // bit 0: 16-bit data
};

// One track row: note (0 none, else 1..63), instrument 0-63, effect, parameter.
std::array<u8, 3> mtm_row(u8 note, u8 instrument = 0, u8 effect = 0, u8 parameter = 0);

struct MtmFile {
    std::string title = "mtm song";
    u8 channels = 4;
    std::array<u8, 32> panning{};
    std::vector<MtmSampleDesc> samples = {MtmSampleDesc{}};
    std::vector<u8> orders = {0};
    // Stored tracks 1..n, 64 rows of 3 bytes each, all empty to begin with.
    std::vector<std::array<u8, 192>> tracks;
    // Per pattern the 32 track numbers (0 = the empty track).
    std::vector<std::array<u16, 32>> patterns = {std::array<u16, 32>{}};
    std::string message;
    // Overrides of header fields, for damaged files; -1 = derived.
    int stored_tracks = -1;
    int last_order = -1;

    MtmFile& row(int track, int row, std::array<u8, 3> bytes);  // track 1..n
    std::vector<u8> build() const;
};

}  // namespace kestal_test
