// Composes PolyTracker (PTM) files byte by byte for loader tests.
#pragma once

#include <string>
#include <vector>

#include "kestal/types.h"

using namespace kestal;

namespace kestal_test {

struct PtmInstrumentDesc {
    std::string name;
    u8 type = 1;  // bits 0-1: 1 = sample; bit 2 loop, bit 3 bidirectional, bit 4 16-bit
    u8 volume = 64;
    u16 c4_speed = 8363;
    std::vector<u8> data;  // stored bytes (differences)
    u32 loop_start = 0;
    u32 loop_end = 0;
    // Overrides for damaged files; -1 = derived.
    long long offset = -1;
    long long length = -1;
};

// One packed cell: a channel and whichever of the fields are set (-1 = absent).
struct PtmCellDesc {
    u8 row;
    u8 channel;
    int note = -1;  // with the instrument
    int instrument = 0;
    int effect = -1;  // with the parameter
    int parameter = 0;
    int volume = -1;
};

struct PtmFile {
    std::string title = "ptm song";
    u16 channels = 4;
    std::vector<u8> panning = std::vector<u8>(32, 7);
    std::vector<u8> orders = {0};
    std::vector<PtmInstrumentDesc> instruments = {PtmInstrumentDesc{}};
    std::vector<std::vector<PtmCellDesc>> patterns = {{}};
    // Overrides of header fields, for damaged files; -1 = derived.
    int order_count = -1;
    int pattern_count = -1;
    int instrument_count = -1;

    std::vector<u8> build() const;
};

}  // namespace kestal_test
