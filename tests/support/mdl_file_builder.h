// Composes Digitrakker (MDL) files block by block for loader tests, with the
// track packing and the variable-length coding of sample differences.
#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "kestal/types.h"

using namespace kestal;

namespace kestal_test {

struct MdlInstrumentSampleDesc {
    u8 sample = 1;
    u8 last_note = 119;
    u8 volume = 255;
    u8 volume_flags = 0x40;  // bits 0-5 envelope, bit 6 volume used, bit 7 envelope used
    u8 panning = 64;
    u8 panning_flags = 0;
    u16 fadeout = 0;
    u8 vibrato_speed = 0, vibrato_depth = 0, vibrato_sweep = 0, vibrato_form = 0;
};

struct MdlInstrumentDesc {
    u8 number = 1;
    std::string name = "instrument";
    std::vector<MdlInstrumentSampleDesc> samples = {MdlInstrumentSampleDesc{}};
};

struct MdlSampleDesc {
    u8 number = 1;
    std::string name = "sample";
    u32 c4_speed = 8363;
    long long length = -1;  // bytes (frames of plain 8-bit data); -1 = the data's size
    u32 loop_start = 0, loop_length = 0;
    u8 volume = 255;  // layout 0 only
    u8 flags = 0;     // bit 0 16-bit, bit 1 ping-pong, bits 2-3 packing
    std::vector<u8> data;  // stored as given (coded data with its byte count)
};

struct MdlEnvelopeDesc {
    u8 number = 0;
    std::vector<std::pair<u8, u8>> points;  // distance, value
    u8 sustain = 0, loop = 0;
};

struct MdlPatternDesc {
    u8 last_row = 63;
    std::vector<u16> tracks = {1};  // layout 1: one per channel; layout 0: up to 32
};

struct MdlFile {
    u8 version = 0x11;
    std::string title = "mdl song";
    u16 restart = 0;
    u8 volume = 255, speed = 6, tempo = 125;
    std::array<u8, 32> channels = default_channels();
    std::vector<u8> orders = {0};
    int order_count = -1;  // -1 = orders.size()
    std::vector<MdlPatternDesc> patterns = {MdlPatternDesc{}};
    std::vector<std::vector<u8>> tracks;  // packed track data, tracks 1 and on
    std::vector<MdlInstrumentDesc> instruments = {MdlInstrumentDesc{}};
    std::vector<MdlSampleDesc> samples = {MdlSampleDesc{1, "sample", 8363, -1, 0, 0, 255, 0, std::vector<u8>(16, 0x20)}};
    std::vector<MdlEnvelopeDesc> volume_envelopes, panning_envelopes;
    std::string message;
    bool with_info = true;
    bool with_patterns = true;

    static std::array<u8, 32> default_channels() {
        std::array<u8, 32> c{};
        c.fill(0x80);
        for (int i = 0; i < 4; ++i) c[static_cast<std::size_t>(i)] = 64;
        return c;
    }
    std::vector<u8> build() const;
};

// One packed cell holding the fields that are not 0.
std::vector<u8> mdl_cell(u8 note, u8 instrument = 0, u8 volume = 0, u8 effects = 0, u8 data1 = 0, u8 data2 = 0);
// The packing's other codes: empty cells, repeats of the previous cell, a
// copy of the cell at `row`.
std::vector<u8> mdl_empty(u8 count);
std::vector<u8> mdl_repeat(u8 count);
std::vector<u8> mdl_copy(u8 row);

// Codes byte differences (8-bit) as the coded sample data, byte count first.
std::vector<u8> mdl_code_differences(const std::vector<u8>& differences);

}  // namespace kestal_test
