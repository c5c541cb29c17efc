// Composes Oktalyzer files chunk by chunk for loader tests. The chunks of a
// song are built in the usual order and can be edited (dropped, doubled,
// reordered, cut) before they are joined into a file.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "kestal/types.h"

using namespace kestal;

namespace kestal_test {

struct OktChunk {
    std::string id;
    std::vector<u8> body;
    int length_override = -1;  // length word written; -1 = the body's size
};

struct OktSampleEntry {
    std::string name = "sample";
    u32 length = 0;  // bytes
    u16 loop_start_words = 0;
    u16 loop_length_words = 0;
    u8 volume = 64;
};

struct OktCell {
    int row = 0;
    int channel = 0;
    u8 note = 0;
    u8 instrument = 0;
    u8 effect = 0;
    u8 parameter = 0;
};

struct OktPattern {
    u16 rows = 64;
    std::vector<OktCell> cells;
};

struct OktSong {
    std::array<u16, 4> cmod = {0, 0, 0, 0};
    std::vector<OktSampleEntry> samples = {OktSampleEntry{}};
    int speed = 6;  // -1: no SPEE chunk
    std::vector<u8> positions = {0};
    std::vector<OktPattern> patterns = {OktPattern{}};

    int channels() const;
    // CMOD, SAMP, SPEE, SLEN, PLEN, PATT, the PBODs, then one SBOD per
    // sample with data (zero bytes of its length).
    std::vector<OktChunk> chunks() const;
};

std::vector<u8> okt_join(const std::vector<OktChunk>& chunks);

}  // namespace kestal_test
