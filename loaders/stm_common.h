// Pieces shared by the Scream Tracker 2 loaders (STM, and STX, its
// conversion for the music interface kit): the tracker names that mark the
// files, the sample rate conversion and the numbered command table.
#pragma once

#include <array>
#include <cstring>

#include "kestal/track.h"
#include "kestal/types.h"

struct StmSignature {
    const char* tracker;    // 8 bytes at offset 20
    const char* type_name;  // the module's type text
};

inline constexpr std::array<StmSignature, 3> STM_SIGNATURES = {{
    {"!Scream!", "Screamtracker 2"},
    {"BMOD2STM", "Converted by MOD2STM (STM format)"},
    {"WUZAMOD!", "Wuzamod (STM format)"},
}};

inline constexpr u32 STM_TRACKER_NAME_BYTES = 8;

// The signature whose tracker name the 8 bytes hold, or none.
inline const StmSignature* stm_find_signature(const u8* name) {
    for (const StmSignature& s : STM_SIGNATURES) {
        if (std::memcmp(name, s.tracker, STM_TRACKER_NAME_BYTES) == 0) return &s;
    }
    return nullptr;
}

// Scream Tracker 2 tunes a sample by the rate of its C in the octave above
// the one the player takes as middle C: 8448 Hz there is 8363 Hz here.
constexpr u32 stm_sample_speed(u32 c_frequency) { return c_frequency * 8363u / 8448u; }

// Writes command `command` (0 arpeggio, 1-12 the letters A-L) with its
// parameter into the open row; other numbers write nothing.
inline void stm_convert_command(u8 command, u8 parameter) {
    switch (command) {
    case 0:  // arpeggio only with a parameter
        if (parameter != 0) trk_pt_effect(0x0, parameter);
        break;
    case 1:  // A: speed, from the high nibble
        trk_pt_effect(0xF, static_cast<u8>(parameter >> 4));
        break;
    case 2:  // B: position jump
        trk_pt_effect(0xB, parameter);
        break;
    case 3:  // C: pattern break, row in decimal digits
        trk_pt_effect(0xD, static_cast<u8>((parameter >> 4) * 10 + (parameter & 0x0F)));
        break;
    case 4:
        trk_effect(OP_S3M_D, parameter);
        break;
    case 5:
        trk_effect(OP_S3M_E, parameter);
        break;
    case 6:
        trk_effect(OP_S3M_F, parameter);
        break;
    case 7:
        trk_pt_effect(0x3, parameter);
        break;
    case 8:
        trk_pt_effect(0x4, parameter);
        break;
    case 9:
        trk_effect(OP_S3M_I, parameter);
        break;
    case 10:  // J: arpeggio
        trk_pt_effect(0x0, parameter);
        break;
    case 11:  // K: vibrato and volume slide
        trk_pt_effect(0x4, 0);
        trk_effect(OP_S3M_D, parameter);
        break;
    case 12:  // L: tone portamento and volume slide
        trk_pt_effect(0x3, 0);
        trk_effect(OP_S3M_D, parameter);
        break;
    default:
        break;
    }
}
