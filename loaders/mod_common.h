// Pieces shared by the 31- and 15-instrument MOD loaders: the sample header,
// the Amiga period table, the four-byte pattern cell layout and the parameter
// fix-ups applied before an effect is written to a track.
#pragma once

#include <array>

#include "kestal/io.h"
#include "kestal/loader.h"
#include "kestal/track.h"
#include "kestal/types.h"
#include "module/load.h"

namespace kestal {

// Seven octaves of twelve Amiga periods, strictly falling. The index of the
// first entry that is not above a cell's period, plus one, is the MOD note.
inline constexpr std::array<u16, 84> MOD_PERIOD_TABLE = {
    1712, 1616, 1524, 1440, 1356, 1280, 1208, 1140, 1076, 1016, 960, 906,
    856,  808,  762,  720,  678,  640,  604,  570,  538,  508,  480, 453,
    428,  404,  381,  360,  339,  320,  302,  285,  269,  254,  240, 226,
    214,  202,  190,  180,  170,  160,  151,  143,  135,  127,  120, 113,
    107,  101,  95,   90,   85,   80,   75,   71,   67,   63,   60,  56,
    53,   50,   47,   45,   42,   40,   37,   35,   33,   31,   30,  28,
    27,   25,   24,   22,   21,   20,   19,   18,   17,   16,   15,  14,
};

// Bytes in one stored pattern cell, and rows in one MOD pattern.
inline constexpr u32 MOD_CELL_BYTES = 4;
inline constexpr u32 MOD_ROWS = 64;

// Added to a MOD note (1..84) to give the track note, so that period 1712
// becomes note 24.
inline constexpr u8 MOD_NOTE_OFFSET = 23;

// A running "last effect" above every real effect number: the state of a
// channel at the top of a pattern.
inline constexpr u8 MOD_NO_LAST_EFFECT = 16;

inline constexpr u32 MOD_SAMPLE_NAME_BYTES = 22;

// One sample header of the file's header: name, then the big-endian length,
// finetune, volume and loop, lengths in 16-bit words.
struct ModSampleHeader {
    u8 name[MOD_SAMPLE_NAME_BYTES + 1];  // terminated
    u16 length;
    u8 finetune;
    u8 volume;
    u16 loop_start;
    u16 loop_length;
};

// Reads one 30-byte sample header at the reader.
inline void mod_read_sample_header(Load& ld, ModSampleHeader& s) {
    Reader* r = ld.reader;
    rd_bytes(s.name, MOD_SAMPLE_NAME_BYTES, r);
    s.name[MOD_SAMPLE_NAME_BYTES] = 0;
    s.length = rd_u16_be(r);
    s.finetune = ld.read_u8();
    s.volume = ld.read_u8();
    s.loop_start = rd_u16_be(r);
    s.loop_length = rd_u16_be(r);
}

struct ModCell {
    u16 period;      // 12 bits
    u8 instrument;   // 0 = none, else 1..31
    u8 effect;       // 0..15
    u8 parameter;
};

// Splits a stored cell. Bits 5-7 of the first byte are not part of any field.
constexpr ModCell mod_split_cell(const u8* cell) {
    ModCell out{};
    out.period = static_cast<u16>(((cell[0] & 0x0F) << 8) | cell[1]);
    out.instrument = static_cast<u8>((cell[0] & 0x10) | (cell[2] >> 4));
    out.effect = static_cast<u8>(cell[2] & 0x0F);
    out.parameter = cell[3];
    return out;
}

// MOD note of a period: 1..84, or 0 for no note (a period of 0, or one below
// the table's last entry).
constexpr u8 mod_period_to_note(u16 period) {
    if (period == 0) return 0;
    for (u32 i = 0; i < MOD_PERIOD_TABLE.size(); ++i) {
        if (MOD_PERIOD_TABLE[i] <= period) return static_cast<u8>(i + 1);
    }
    return 0;
}

// Parameter fix-ups of the pattern break (decimal digits), the volume slide
// (an up-and-down slide keeps only the up part) and the set-volume ceiling.
constexpr void mod_fix_parameter(u8 effect, u8& parameter) {
    switch (effect) {
        case 0xD:
            parameter = static_cast<u8>((parameter >> 4) * 10 + (parameter & 0x0F));
            break;
        case 0xA:
            if ((parameter & 0xF0) != 0 && (parameter & 0x0F) != 0) {
                parameter = static_cast<u8>(parameter & 0xF0);
            }
            break;
        case 0xC:
            if (parameter > 64) parameter = 64;
            break;
        default:
            break;
    }
}

// A slide or portamento (1, 2, 3) without parameter continues the previous
// row's effect only when that row carried the same effect; after a different
// effect it is dropped (becomes effect 0). At the top of a pattern the last
// effect is MOD_NO_LAST_EFFECT, so it is kept.
constexpr void mod_drop_unmatched_slide(u8& effect, u8 parameter, u8 last_effect) {
    if (effect >= 1 && effect <= 3 && parameter == 0 && last_effect < MOD_NO_LAST_EFFECT &&
        last_effect != effect) {
        effect = 0;
    }
}

// The instrument column of a ProTracker-style cell. A sample without data
// silences the channel (volume 0) and a set-volume in the same cell is dropped;
// otherwise the instrument is written when `always` is set, a note is present
// or the cell has an effect; a bare instrument only resets the volume to the
// sample's own.
inline void mod_write_instrument(u8 sample, u32 sample_length, u8 sample_volume, bool always,
                                 bool has_note, u8& effect, u8& parameter) {
    if (sample_length == 0) {
        trk_pt_effect(0xC, 0);
        if (effect == 0xC) {
            effect = 0;
            parameter = 0;
        }
    } else if (always || has_note || effect != 0 || parameter != 0) {
        trk_instrument(sample);
    } else {
        trk_pt_effect(0xC, static_cast<u8>(sample_volume & 0x7F));
    }
}

}  // namespace kestal
