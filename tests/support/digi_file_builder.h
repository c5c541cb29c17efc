// Composes DigiBooster 1.x (DIGI) files byte by byte for loader tests.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "kestal/types.h"

using namespace kestal;

namespace kestal_test {

struct DigiSampleDesc {
    std::string name;
    u32 length = 0;  // bytes
    u32 loop_start = 0;
    u32 loop_length = 0;
    u8 volume = 64;
    u8 finetune = 0;
};

// One ProTracker cell: period, sample number, effect, parameter.
std::array<u8, 4> digi_cell(u16 period, u8 sample = 0, u8 effect = 0, u8 parameter = 0);

struct DigiFile {
    std::string title = "digi song";
    u8 channels = 4;
    bool packed = true;
    std::vector<u8> orders = {0};
    std::array<DigiSampleDesc, 31> samples{};
    // Per pattern 64 rows of `channels` cells; all empty to begin with (an
    // empty cell is left out of a packed pattern).
    std::vector<std::vector<std::array<u8, 4>>> patterns;
    int patterns_stored = 1;

    DigiFile& cell(int pattern, int row, int channel, std::array<u8, 4> bytes);
    std::vector<u8> build() const;
};

}  // namespace kestal_test
