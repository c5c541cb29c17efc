// Composes the RIFF music of J2B files (both versions) for loader tests, and
// wraps it in the zlib-compressed container.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "kestal/types.h"

using namespace kestal;

namespace kestal_test {

struct J2bSampleDesc {
    std::string name = "sample";
    u8 volume = 64;   // 0-64 (the second version stores it scaled to 0x7FFF)
    int panning = -1; // 0-64, -1 = the sample does not set it
    u16 flags = 0x80; // bit 2 16-bit, bit 3 loop, bit 4 ping-pong (panning adds bit 5)
    u32 loop_start = 0;
    u32 loop_end = 0;
    u32 frequency = 8363;
    std::vector<u8> data = std::vector<u8>(32, 0x40);
    long long length = -1;  // -1 = from the data
};

struct J2bInstrumentDesc {
    u8 number = 0;
    std::string name = "instrument";
    std::vector<J2bSampleDesc> samples = {J2bSampleDesc{}};
    std::array<u8, 120> sample_map{};  // sample of the instrument per note
    int sample_count = -1;             // -1 = the samples given
};

// A packed cell: channel (0-based); the fields given (-1 = absent). A note
// always comes with an instrument byte.
struct J2bCellDesc {
    u16 row = 0;
    u8 channel = 0;
    int note = -1;
    int instrument = 0;
    int volume = -1;
    int command = -1;
    int parameter = 0;
};

struct J2bPatternDesc {
    u8 number = 0;
    u16 rows = 64;
    std::vector<J2bCellDesc> cells;
};

struct J2bFile {
    bool am = false;  // false: "AMFF", true: "AM  "
    std::string title = "j2b song";
    u8 flags = 0;
    u8 channels = 4;
    u8 speed = 6;
    u8 tempo = 125;
    u8 global_volume = 128;
    std::vector<u8> pannings;  // one per channel; empty = all centred
    std::vector<u8> orders = {0};
    std::vector<J2bPatternDesc> patterns = {J2bPatternDesc{}};
    std::vector<J2bInstrumentDesc> instruments = {J2bInstrumentDesc{}};
    bool with_order = true;

    std::vector<u8> build() const;
};

// The RIFF data in a J2B container (the version mark after its form type),
// or empty when the tests were built without zlib.
std::vector<u8> j2b_container(const std::vector<u8>& riff);

}  // namespace kestal_test
