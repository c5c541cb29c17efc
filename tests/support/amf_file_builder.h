// Composes DSMI AMF files byte by byte for loader tests.
#pragma once

#include <string>
#include <vector>

#include "kestal/types.h"

using namespace kestal;

namespace kestal_test {

struct AmfEvent {
    u8 row = 0;
    u8 command = 0;  // 0..126 note, 127 copy, 128 instrument, 131 volume, 129.. effects
    s8 value = 0;
};

struct AmfOrder {
    u16 rows = 64;            // written by version 14 only
    std::vector<u16> tracks;  // one track number per channel (1-based; 0 = none)
};

struct AmfSample {
    u8 type = 1;
    std::string name = "sample";
    u32 data_index = 1;
    u32 length = 0;
    u16 rate = 8363;
    u8 volume = 64;
    u32 loop_start = 0;
    u32 loop_end = 0;
    std::vector<u8> data;  // written in the order of the data indices
};

struct AmfFile {
    u8 version = 14;
    std::string title = "amf song";
    u8 channels = 4;
    s8 pan_positions[32] = {};
    u8 tempo = 125;
    u8 speed = 6;
    std::vector<AmfOrder> orders;
    std::vector<AmfSample> samples = {AmfSample{}};
    // Entry n - 1 names the stored track (1-based) holding track number n.
    std::vector<u16> track_table;
    std::vector<std::vector<AmfEvent>> stored_tracks;
    // Version 10 files get the short sample headers (16-bit loop start, no
    // loop end) unless this is set.
    bool long_sample_headers = false;

    // One order of `channels` tracks numbered 1.., each stored on its own,
    // empty.
    AmfFile();
    std::vector<u8> build() const;
};

}  // namespace kestal_test
