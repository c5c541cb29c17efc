// Pieces shared by the Scream Tracker 2 loaders (STM, and STX, its
// conversion for the music interface kit): the tracker names that mark the
// files, the sample rate conversion and the numbered command table.
#pragma once

#include <array>
#include <cstring>

#include "kestal/track.h"
#include "kestal/types.h"
#include "loaders/s3m_it_common.h"

namespace kestal {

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
// parameter into the open row; other numbers write nothing. From C on the
// commands mean what they mean in Scream Tracker 3 files; A sets the speed
// from its high nibble and B jumps to the position itself.
inline void stm_convert_command(S3mItState& st, Module& m, u8 command, u8 parameter) {
    switch (command) {
    case 0:  // arpeggio only with a parameter
        if (parameter != 0) trk_pt_effect(0x0, parameter);
        break;
    case 1:  // A: speed
        trk_pt_effect(0xF, static_cast<u8>(parameter >> 4));
        break;
    case 2:  // B: position jump
        trk_pt_effect(0xB, parameter);
        break;
    default:
        if (command <= 12) ldr_convert_s3m_command(st, m, command, parameter, CMD_OLD_EFFECTS);
        break;
    }
}

}  // namespace kestal
