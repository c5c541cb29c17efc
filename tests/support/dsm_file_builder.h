// Composes DSIK DSM files (RIFF "DSMF") chunk by chunk for loader tests.
#pragma once

#include <string>
#include <vector>

#include "kestal/types.h"

using namespace kestal;

namespace kestal_test {

struct DsmEvent {
    int row = 0;
    int channel = 0;
    int note = -1;        // -1 = none
    int instrument = -1;  // -1 = none
    int volume = -1;      // -1 = none
    int command = -1;     // -1 = none
    u8 parameter = 0;
};

struct DsmSample {
    std::string name = "sample";
    u16 flags = 0;  // bit 0 loop, bit 1 signed
    u8 volume = 64;
    u32 loop_start = 0;
    u32 loop_end = 0;
    u16 rate = 8363;
    std::vector<u8> data;
};

struct DsmChunk {
    std::string id;
    std::vector<u8> data;
};

struct DsmFile {
    std::string title = "dsm song";
    u16 channels = 4;
    u8 speed = 6;
    u8 tempo = 125;
    u8 pan_positions[16] = {};
    std::vector<u8> orders = {0};
    std::vector<DsmSample> samples = {DsmSample{}};
    std::vector<std::vector<DsmEvent>> patterns = {{}};
    // Header counts written instead of the sizes of the lists when set.
    int order_count = -1;
    int sample_count = -1;
    int pattern_count = -1;

    // The chunks in file order: "SONG", then the samples' "INST" and the
    // patterns' "PATT" chunks. Tests may insert, drop or reorder them.
    std::vector<DsmChunk> chunks() const;
    static std::vector<u8> file(const std::vector<DsmChunk>& chunks);
    std::vector<u8> build() const { return file(chunks()); }
};

}  // namespace kestal_test
