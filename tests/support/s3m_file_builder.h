// Composes S3M files byte by byte for loader tests.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "kestal/types.h"

using namespace kestal;

namespace kestal_test {

struct S3mEvent {
    int row = 0;
    int channel = 0;
    int note = -1;        // raw note byte (octave << 4 | semitone, 254 cut); -1 = none
    int instrument = 0;   // written with the note
    int volume = -1;      // -1 = none
    int command = -1;     // 1..26 = A..Z; -1 = none
    int parameter = 0;
};

struct S3mInstrument {
    std::string name = "sample";
    u32 length = 0;
    u32 loop_start = 0;
    u32 loop_end = 0;
    u8 volume = 64;
    u8 flags = 0;          // 0x01 loop, 0x02 stereo, 0x04 16-bit
    u8 packing = 0;        // 4: 4-bit table codes
    u32 c2_speed = 8363;
    bool scrs = true;      // write the "SCRS" signature
    std::vector<u8> data;  // raw sample bytes
    s32 data_paragraph = -1;  // data paragraph written; -1 = where the data is placed
    // An FM instrument when not empty: type byte (2 melodic, 3-7 percussion)
    // and its twelve operator bytes, written in place of the length and loop
    // words with the "SCRI" signature; no sample data.
    u8 fm_type = 0;
    std::vector<u8> fm_patch;
};

struct S3mFile {
    std::string title = "test song";
    u16 version = 0x1320;
    u16 flags = 0;
    u16 sample_format = 2;  // 1 signed, 2 unsigned
    u8 global_volume = 64;
    u8 initial_speed = 6;
    u8 initial_tempo = 125;
    u8 channel_settings[32];
    bool pan_table = false;
    u8 pan_bytes[32] = {};
    std::vector<u8> orders;
    std::vector<S3mInstrument> instruments;
    std::vector<std::vector<S3mEvent>> patterns;
    // When set for a pattern, these bytes replace its packed data (after the
    // length word), for damaged-data tests.
    std::vector<std::vector<u8>> raw_patterns;
    // Paragraph pointer overrides: index into instruments then patterns.
    std::vector<std::pair<int, u16>> pointer_overrides;

    S3mFile();
    std::vector<u8> build() const;
};

// Pieces shared with the builders of formats that store S3M-style data.
// Zero bytes up to the next 16-byte boundary.
void pad_to_paragraph(std::vector<u8>& out);
// The 64 packed rows of a pattern (without the leading length word).
std::vector<u8> s3m_pack_pattern(const std::vector<S3mEvent>& events);
// Writes the 80-byte instrument header at offset `at` of `out`.
void s3m_put_instrument_header(std::vector<u8>& out, std::size_t at, const S3mInstrument& ins, u32 data_paragraph);

}  // namespace kestal_test
