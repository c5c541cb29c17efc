// Composes MASI (PSM) files of both layouts byte by byte for loader tests.
#pragma once

#include <string>
#include <vector>

#include "kestal/types.h"

using namespace kestal;

namespace kestal_test {

struct PsmSampleDesc {
    std::string name;
    u16 number = 1;  // older layout: 1-based; newer: 0-based
    u8 type = 0;     // older layout's type bits
    bool loop = false;  // newer layout
    u32 loop_start = 0;
    u32 loop_end = 0xFFFFFFFFu;
    u8 volume = 64;
    u16 frequency = 8448;
    std::vector<u8> data;
};

// A channel entry of one row: note/instrument (older: note 0-95, instrument
// 1-based; newer: octave<<4|semitone, instrument 0-based), volume, effect.
struct PsmEntry {
    u8 channel = 0;
    int note = -1;  // -1: no note or instrument field
    u8 instrument = 0;
    int volume = -1;
    int effect = -1;
    u8 parameter = 0;
};

struct PsmPattern {
    std::string name = "P0";  // newer layout
    u8 rows = 64;
    std::vector<std::vector<PsmEntry>> row_entries;  // per row, from row 0
};

struct PsmOldFile {
    std::string title = "old psm";
    u8 speed = 6;
    u8 tempo = 125;
    u16 channels = 4;
    u8 pattern_version = 0;
    std::vector<u8> orders = {0};
    std::vector<u8> panning = {4, 11, 11, 4};
    std::vector<PsmSampleDesc> samples = {PsmSampleDesc{}};
    std::vector<PsmPattern> patterns = {PsmPattern{}};
    int pattern_count = -1;  // -1 = derived
    std::vector<u8> build() const;
};

struct PsmNewFile {
    std::string title = "new psm";
    u8 channels = 4;
    u8 speed = 3;
    u8 tempo = 110;
    std::vector<std::pair<u8, u8>> panning = {{0, 0xC1}, {1, 0x3F}};
    std::vector<u8> panning_flags;  // the last byte of each panning command (0 where none is given)
    std::vector<std::string> orders = {"P0"};
    bool loop_back = true;  // the program ends with a jump back
    std::vector<PsmSampleDesc> samples;
    std::vector<PsmPattern> patterns = {PsmPattern{}};
    std::vector<u8> build() const;
};

}  // namespace kestal_test
