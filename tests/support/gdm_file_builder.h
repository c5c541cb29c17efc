// Composes General DigiMusic files byte by byte for loader tests.
#pragma once

#include <string>
#include <vector>

#include "kestal/types.h"

using namespace kestal;

namespace kestal_test {

struct GdmEffect {
    int slot = 0;  // 0..3
    u8 effect = 0;
    u8 parameter = 0;
};

struct GdmEvent {
    int row = 0;
    int channel = 0;
    int note = -1;  // raw note byte (octave << 4 | note from 1); -1 = none
    u8 instrument = 0;
    std::vector<GdmEffect> effects;
};

struct GdmSample {
    std::string name = "sample";
    u32 length = 0;
    u32 loop_start = 0;
    u32 loop_end = 0;
    u8 flags = 0;  // 0x01 loop, 0x02 16-bit, 0x10 stereo
    u16 rate = 8363;
    u8 volume = 64;
    u8 panning = 255;
    std::vector<u8> data;  // raw bytes, placed back to back after the patterns
};

struct GdmFile {
    std::string title = "gdm song";
    u8 major_version = 1;
    u8 minor_version = 0;
    u8 panning_map[32];
    u8 master_volume = 64;
    u8 speed = 6;
    u8 tempo = 125;
    std::vector<u8> orders = {0};
    std::vector<GdmSample> samples = {GdmSample{}};
    std::vector<std::vector<GdmEvent>> patterns = {{}};
    // When set for a pattern, these bytes are its events (after the length word).
    std::vector<std::vector<u8>> raw_patterns;

    GdmFile();  // channels 0-3 in use
    std::vector<u8> build() const;
};

}  // namespace kestal_test
