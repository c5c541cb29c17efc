// Composes XM files byte by byte for loader tests.
#pragma once

#include <string>
#include <vector>

#include "kestal/types.h"

using namespace kestal;

namespace kestal_test {

struct XmNote {
    int row = 0;
    int channel = 0;
    u8 note = 0;
    u8 instrument = 0;
    u8 volume = 0;
    u8 effect = 0;
    u8 parameter = 0;
};

struct XmPattern {
    u16 rows = 64;
    std::vector<XmNote> notes;
    bool pack = true;           // use the flagged (compressed) form of entries
    std::vector<u8> raw;        // when non-empty, replaces the packed data
    s32 declared_size = -1;     // packed size to write; -1 = the real size
};

struct XmSample {
    std::string name = "smp";
    u32 loop_start = 0;
    u32 loop_length = 0;
    u8 volume = 64;
    s8 finetune = 0;
    u8 type = 0;                // 1 forward loop, 2 ping-pong, 0x10 16-bit
    u8 panning = 128;
    s8 relative_note = 0;
    u8 reserved = 0;
    std::vector<u8> data;       // raw (delta-coded) bytes; length is its size
    s64 length_override = -1;   // declared length in bytes; -1 = data size
};

struct XmEnvelope {
    std::vector<std::pair<u16, u16>> points;
    u8 sustain = 0;
    u8 loop_start = 0;
    u8 loop_end = 0;
    u8 type = 0;                // 1 on, 2 sustain, 4 loop
};

struct XmInstrument {
    std::string name = "ins";
    std::vector<XmSample> samples;
    u8 sample_map[96] = {};
    XmEnvelope volume_envelope;
    XmEnvelope panning_envelope;
    u8 vib_type = 0, vib_sweep = 0, vib_depth = 0, vib_rate = 0;
    u16 fadeout = 0;
    s64 header_size_override = -1;
};

struct XmFile {
    std::string title = "xm test";
    std::string tracker = "FastTracker v2.00   ";
    u16 version = 0x0104;
    u32 header_size = 276;         // below 276 the order table is shortened to match
    u16 song_length_override = 0;  // 0 = orders.size()
    u16 restart_position = 0;
    u16 channels = 4;
    u16 flags = 1;                 // linear frequencies
    u16 speed = 6;
    u16 tempo = 125;
    std::vector<u8> orders = {0};
    std::vector<XmPattern> patterns;
    std::vector<XmInstrument> instruments;

    std::vector<u8> build() const;
};

}  // namespace kestal_test
