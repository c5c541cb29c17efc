// Composes UltraTracker files byte by byte for loader tests.
#pragma once

#include <string>
#include <vector>

#include "kestal/types.h"

using namespace kestal;

namespace kestal_test {

struct UltSample {
    std::string name = "sample";
    u32 loop_start = 0;
    u32 loop_end = 0;
    u32 size_start = 0;
    u32 size_end = 0;
    u8 volume = 255;
    u8 flags = 0;  // bit 2: 16-bit, bit 3: loop
    u16 rate = 8363;  // stored only by version 4
    s16 finetune = 0;
};

struct UltFile {
    char version = '4';
    std::string title = "ult song";
    std::vector<std::string> message;  // 32-character lines
    std::vector<UltSample> samples = {UltSample{}};
    std::vector<u8> orders = {0};      // padded with 0xFF to 256
    u8 channels = 1;
    u8 patterns = 1;
    std::vector<u8> pannings;          // one per channel for versions 3 and 4
    // Events of each track, channel by channel and pattern by pattern; a
    // track left empty is written as 64 empty rows.
    std::vector<std::vector<u8>> tracks;
    std::vector<u8> sample_data;

    std::vector<u8> build() const;
};

// One row event, and an event repeated `count` times.
std::vector<u8> ult_event(u8 note, u8 instrument, u8 effects, u8 parameter_b, u8 parameter_a);
std::vector<u8> ult_repeat(u8 count, u8 note, u8 instrument, u8 effects, u8 parameter_b, u8 parameter_a);

}  // namespace kestal_test
