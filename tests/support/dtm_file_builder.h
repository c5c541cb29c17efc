// Composes Digital Tracker (DTM) files chunk by chunk for loader tests.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "kestal/types.h"

using namespace kestal;

namespace kestal_test {

struct DtmSampleDesc {
    std::string name;
    u32 length = 0;  // bytes, as stored in the description
    u32 loop_start = 0;
    u32 loop_length = 0;
    u8 finetune = 0;
    u8 volume = 64;
    u8 bits = 8;
    u32 frequency = 8363;
    std::vector<u8> data;  // the data chunk's bytes; none = no data chunk
};

struct DtmPattern {
    u16 number = 0;
    u16 rows = 64;
    std::vector<std::array<u8, 4>> cells;  // rows x channels, row by row (empty ones added)
};

// A "2.04" cell: octave, semitone 1-12 (0 none), volume 0-63, instrument 0-63,
// effect, parameter.
std::array<u8, 4> dtm_cell(u8 octave, u8 semitone, u8 volume = 0, u8 instrument = 0, u8 effect = 0,
                           u8 parameter = 0);

struct DtmFile {
    std::string title = "dtm song";
    u16 mono = 0;  // 0xFF = mono
    u16 speed = 6;
    u16 tempo = 125;
    std::string pattern_version = "2.04";  // four bytes; "" = four zero bytes (Amiga cells)
    u16 channels = 4;
    u16 pattern_count = 1;
    std::vector<u8> orders = {0};
    u16 restart = 0;
    std::vector<DtmSampleDesc> samples = {DtmSampleDesc{}};
    std::vector<DtmPattern> patterns = {DtmPattern{}};
    // SV19's ticks per beat and 32 pannings (0-180), when it is written.
    std::optional<std::pair<u16, std::array<u16, 32>>> sv19;

    std::vector<u8> build() const;
};

}  // namespace kestal_test
