// Composes Imago Orpheus files byte by byte for loader tests.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "kestal/types.h"

using namespace kestal;

namespace kestal_test {

struct ImfEntry {
    int row = 0;
    int channel = 0;        // file channel 0..31
    int note = -1;          // raw note byte; -1 = none (with the instrument)
    u8 instrument = 0;
    int effect1 = -1;       // -1 = none
    u8 parameter1 = 0;
    int effect2 = -1;
    u8 parameter2 = 0;
};

struct ImfPattern {
    u16 rows = 64;
    std::vector<ImfEntry> entries;
    // When not empty, these bytes are the packed rows (the size word follows them).
    std::vector<u8> raw;
    int size_override = -1;
};

struct ImfSample {
    std::string name = "sample";
    u32 length = 0;  // bytes
    u32 loop_start = 0;
    u32 loop_end = 0;
    u32 rate = 8363;
    u8 volume = 64;
    u8 panning = 128;
    u8 flags = 0;  // 1 loop, 2 ping-pong, 4 16-bit, 8 own panning
    std::string signature = "IS10";
};

struct ImfEnvelope {
    u8 points = 0;
    u8 sustain = 0;
    u8 loop_start = 0;
    u8 loop_end = 0;
    u8 flags = 0;  // 1 on, 2 sustain, 4 loop
    std::vector<std::pair<u16, u16>> nodes;  // position, value
};

struct ImfInstrument {
    std::string name = "instrument";
    std::array<u8, 120> map{};  // instrument-local sample per note
    ImfEnvelope volume, panning, pitch;
    u16 fadeout = 0;
    std::string signature = "II10";
    int sample_count = -1;  // -1: samples.size()
    std::vector<ImfSample> samples;
};

struct ImfChannel {
    u8 panning = 128;
    u8 status = 0;  // 0 on, 1 muted, 2 off
};

struct ImfFile {
    std::string title = "imf song";
    u16 flags = 0;  // bit 0: linear slides
    u8 speed = 6;
    u8 tempo = 125;
    u8 master_volume = 64;
    std::array<ImfChannel, 32> channels;
    std::vector<u8> orders = {0};
    std::vector<ImfPattern> patterns = {ImfPattern{}};
    std::vector<ImfInstrument> instruments;

    ImfFile();  // channels 0-3 on, the rest off
    std::vector<u8> build() const;
};

}  // namespace kestal_test
