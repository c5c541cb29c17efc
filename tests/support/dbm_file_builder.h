// Composes DigiBooster Pro (DBM) files chunk by chunk for loader tests.
#pragma once

#include <string>
#include <vector>

#include "kestal/types.h"

using namespace kestal;

namespace kestal_test {

struct DbmInstrumentDesc {
    std::string name;
    u16 sample = 1;  // 1-based, 0 = none
    u16 volume = 64;
    u32 frequency = 8363;
    u32 loop_start = 0;
    u32 loop_length = 0;
    s16 panning = 0;
    u16 flags = 0;  // bit 0 forward loop, bit 1 ping-pong
};

struct DbmSampleDesc {
    u32 flags = 1;  // 1 8-bit, 2 16-bit, 4 32-bit
    std::vector<u8> data;
    long long frames = -1;  // -1 = from the data
};

struct DbmEnvelopeDesc {
    u16 instrument = 1;
    u8 flags = 1;
    u8 sustain1 = 0, loop_start = 0, loop_end = 0, sustain2 = 0;
    std::vector<std::pair<u16, u16>> points;
};

// A packed cell: channel (1-based), the fields given (-1 = absent).
struct DbmCellDesc {
    u16 row;
    u8 channel;
    int note = -1;
    int instrument = -1;
    int effect1 = -1, parameter1 = -1, effect2 = -1, parameter2 = -1;
};

struct DbmPatternDesc {
    u16 rows = 64;
    std::vector<DbmCellDesc> cells;
};

struct DbmFile {
    std::string title = "dbm song";
    u16 channels = 4;
    std::vector<u16> orders = {0};
    std::vector<DbmInstrumentDesc> instruments = {DbmInstrumentDesc{}};
    std::vector<DbmSampleDesc> samples = {DbmSampleDesc{1, std::vector<u8>(16, 0x10)}};
    std::vector<DbmPatternDesc> patterns = {DbmPatternDesc{}};
    std::vector<DbmEnvelopeDesc> volume_envelopes;
    std::vector<DbmEnvelopeDesc> panning_envelopes;
    // Overrides of the counts, for damaged files; -1 = derived.
    int instrument_count = -1;
    int pattern_count = -1;
    bool with_song = true;

    std::vector<u8> build() const;
};

}  // namespace kestal_test
