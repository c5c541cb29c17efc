// Composes Digital Symphony (DSYM) files byte by byte for loader tests, with
// the format's LZW packing (literal codes only) for blocks and samples.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "kestal/types.h"

using namespace kestal;

namespace kestal_test {

// One note word: note 0-36, sample 0-63, effect command, 12-bit value.
u32 dsym_note(u8 note, u8 sample = 0, u8 command = 0, u16 value = 0);

// LZW codes, one literal for each byte, then the end code, padded to 4 bytes.
std::vector<u8> dsym_lzw_literals(const std::vector<u8>& bytes);

struct DsymSampleDesc {
    std::string name;
    bool blank = false;
    u32 frames = 0;  // the length stored (in 2-frame units, so even)
    u32 loop_start = 0;
    u32 loop_length = 0;
    u8 volume = 64;
    s8 finetune = 0;
    u8 packing = 2;
    std::vector<u8> data;  // as stored
};

struct DsymFile {
    std::string title = "dsym song";
    u8 version = 1;
    u8 voices = 4;
    // Per position, per voice: a pattern number (0x1000 = none).
    std::vector<std::vector<u16>> sequence = {{0, 0, 0, 0}};
    bool pack_sequence = false;
    std::vector<std::array<u32, 64>> patterns = {std::array<u32, 64>{}};
    bool pack_patterns = false;
    std::vector<DsymSampleDesc> samples;  // the first ones of the 63; the rest blank

    std::vector<u8> build() const;
};

}  // namespace kestal_test
