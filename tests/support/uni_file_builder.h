// Writes modules as UNI files for loader tests: a Module record of the model
// written out in the newer generation's layout ("UN06" and "APUN" versions 1
// to 6), and small files of the older generation ("UN04", "UN05") composed
// field by field.
#pragma once

#include <string>
#include <vector>

#include "kestal/module.h"
#include "kestal/types.h"

using namespace kestal;

namespace kestal_test {

// Format numbers as the loader counts them: 6 for "UN06", 256 + v for "APUN"
// version v.
inline constexpr int UNI_UN06 = 6;
inline constexpr int UNI_APUN1 = 257;
inline constexpr int UNI_APUN4 = 260;
inline constexpr int UNI_NEWEST = 262;

struct UniWriter {
    int format = UNI_NEWEST;
    std::string source_name;  // stored by formats up to APUN version 1
    std::vector<std::vector<u8>> sample_data;  // raw bytes, in sample order
    // Track bytes are written as they are instead of being numbered for the
    // format (for files with opcodes of the format's own numbering).
    bool verbatim_tracks = false;

    // The file, or empty when the module holds something the format cannot
    // store (an opcode without a number in it, a track that is absent or
    // longer than 65535 bytes).
    std::vector<u8> write(const Module& module) const;
};

// Bytes of a track stream up to and including its terminator.
u32 uni_track_length(const u8* track);

// The stored opcode for an opcode of the library's numbering in a format of
// the newer generation; -1 when the format has none for it.
int uni_stored_opcode(int format, u8 opcode);

// The older generation.
struct UniOldSample {
    u16 rate = 8363;
    s8 transpose = 0;
    u8 volume = 64;
    u8 panning = 128;
    u32 length = 0;
    u32 loop_start = 0;
    u32 loop_end = 0;
    u16 flags = 0;
    std::string name;
};

struct UniOldInstrument {
    u8 map[96] = {};  // sample index of each note, relative to the instrument's first
    u8 vol_points = 0;
    u8 pan_points = 0;
    u16 fadeout = 0;
    u8 vibrato[4] = {};  // type, sweep, depth, rate
    std::string name;
    std::vector<UniOldSample> samples;
};

struct UniOldFile {
    int format = 5;  // 4 or 5
    u8 channels = 4;
    u16 restart = 0;
    u8 speed = 6;
    u8 tempo = 125;
    u8 flags = 0;
    std::vector<u8> positions = {0};
    u8 panning[32] = {};
    std::string title = "old song";
    std::string source_name;
    std::string comment;
    std::vector<UniOldInstrument> instruments;
    std::vector<u16> pattern_rows = {64};
    std::vector<u16> pattern_tracks;  // pattern-major; default: track c for channel c
    std::vector<std::vector<u8>> tracks;  // stored bytes, terminator included
    std::vector<u8> sample_data;

    // One pattern of four empty tracks and one instrument with one sample.
    UniOldFile();
    std::vector<u8> build() const;
};

}  // namespace kestal_test
