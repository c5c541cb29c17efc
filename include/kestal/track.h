// Track streams: the compact per-channel byte streams of note and effect
// opcodes a module's patterns are made of, and the writer a loader builds
// them with (the calling thread's context's, one track at a time: trk_reset,
// the row's opcodes, trk_new_row for every row, trk_dup for the finished
// track). Part of the interface for writing a loader (kestal/loader.h).
#pragma once

#include "kestal/export.h"

#include "kestal/types.h"

namespace kestal {

enum : u8 {
    OP_END = 0,
    OP_NOTE = 1,
    OP_INSTRUMENT = 2,
    OP_PT_0 = 3,
    OP_PT_1,
    OP_PT_2,
    OP_PT_3,
    OP_PT_4,
    OP_PT_5,
    OP_PT_6,
    OP_PT_7,
    OP_PT_8,
    OP_PT_9,
    OP_PT_A,
    OP_PT_B,
    OP_PT_C,
    OP_PT_D,
    OP_PT_E,
    OP_PT_F = 18,
    OP_S3M_A = 19,
    OP_S3M_D = 20,
    OP_S3M_E = 21,
    OP_S3M_F = 22,
    OP_S3M_I = 23,
    OP_S3M_Q = 24,
    OP_S3M_R = 25,
    OP_S3M_T = 26,
    OP_S3M_U = 27,
    OP_KEYOFF = 28,
    OP_KEYFADE = 29,
    OP_VOLCOL = 30,
    OP_XM_4 = 31,
    OP_XM_6 = 32,
    OP_XM_A = 33,
    OP_XM_E1 = 34,
    OP_XM_E2 = 35,
    OP_XM_EA = 36,
    OP_XM_EB = 37,
    OP_XM_G = 38,
    OP_XM_H = 39,
    OP_XM_L = 40,
    OP_XM_P = 41,
    OP_XM_X1 = 42,
    OP_XM_X2 = 43,
    OP_IT_G = 44,
    OP_IT_H = 45,
    OP_IT_I = 46,
    OP_IT_M = 47,
    OP_IT_N = 48,
    OP_IT_P = 49,
    OP_IT_T = 50,
    OP_IT_U = 51,
    OP_IT_W = 52,
    OP_IT_Y = 53,
    OP_IT_Z = 54,
    OP_IT_S0 = 55,
    OP_ULT_9 = 56,
    OP_MED_SPEED = 57,
    OP_MED_F1 = 58,
    OP_MED_F2 = 59,
    OP_MED_F3 = 60,
    OP_OKT_ARP = 61,
};

inline constexpr int OP_COUNT = 62;

// Volume-column kinds: the first operand of OP_VOLCOL.
enum : u8 {
    VOLCOL_SET_VOLUME = 1,
    VOLCOL_SET_PANNING = 2,
    VOLCOL_VOLUME_SLIDE = 3,
    VOLCOL_PITCH_DOWN = 4,
    VOLCOL_PITCH_UP = 5,
    VOLCOL_TONE_PORTA = 6,
    VOLCOL_VIBRATO = 7,
};

// Operand byte count of every opcode, indexed by opcode.
inline constexpr u16 trk_operand_counts[OP_COUNT] = {
    0,                                               // OP_END
    1, 1,                                            // OP_NOTE, OP_INSTRUMENT
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // OP_PT_0 .. OP_PT_F
    1, 1, 1, 1, 1, 1, 1, 1, 1,                       // OP_S3M_A .. OP_S3M_U
    0,                                               // OP_KEYOFF
    1,                                               // OP_KEYFADE
    2,                                               // OP_VOLCOL: kind, parameter
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,           // OP_XM_4 .. OP_XM_X2
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1,                    // OP_IT_G .. OP_IT_Y
    2,                                               // OP_IT_Z
    1,                                               // OP_IT_S0
    2,                                               // OP_ULT_9
    2,                                               // OP_MED_SPEED
    0, 0, 0,                                         // OP_MED_F1 .. OP_MED_F3
    2,                                               // OP_OKT_ARP
};
// The first operand of OP_IT_Z: what the second one sets on the channel's
// resonant filter.
inline constexpr u8 FILTER_CUTOFF = 0x80;
inline constexpr u8 FILTER_RESONANCE = 0x81;
// Added to either kind: the setting glides from the channel's value to the
// operand over the ticks of the row.
inline constexpr u8 FILTER_SMOOTH = 0x10;

static_assert(trk_operand_counts[OP_VOLCOL] == 2 && trk_operand_counts[OP_IT_Z] == 2 &&
                  trk_operand_counts[OP_IT_S0] == 1 && trk_operand_counts[OP_ULT_9] == 2 &&
                  trk_operand_counts[OP_MED_SPEED] == 2 && trk_operand_counts[OP_MED_F1] == 0 &&
                  trk_operand_counts[OP_MED_F3] == 0 && trk_operand_counts[OP_OKT_ARP] == 2 &&
                  trk_operand_counts[OP_KEYOFF] == 0 && trk_operand_counts[OP_XM_X2] == 1,
              "operand table out of step with the opcode numbers");

// Longest row entry, header byte included.
inline constexpr u16 TRK_MAX_ENTRY = 31;

// Writer. A row entry never grows beyond TRK_MAX_ENTRY bytes: a write that
// would make it longer is refused (nothing written, result 0), and the effect
// emitters write an opcode together with its operands or not at all.
KESTAL_API int trk_init();
KESTAL_API void trk_cleanup();
KESTAL_API void trk_reset();
KESTAL_API u16 trk_write_byte(u8 value);
KESTAL_API u16 trk_write_word(u16 value);
KESTAL_API void trk_new_row();
KESTAL_API u8* trk_dup();
KESTAL_API void trk_effect(u16 opcode, u16 operand);
KESTAL_API void trk_pt_effect(u8 effect, u8 parameter);
KESTAL_API void trk_vol_effect(u16 kind, u8 parameter);
KESTAL_API void trk_note(u8 note);
KESTAL_API void trk_instrument(u8 index);
// A whole track of `rows` empty rows (reset, the rows, then trk_dup); empty
// when it cannot be finished.
KESTAL_API u8* trk_empty_track(u16 rows);

// Finding rows. trk_find_row stops at the terminator or at an entry whose
// length field is 0 (a damaged entry), so it always ends; for a stream of
// known size trk_find_row_bounded also never looks past `size` bytes and
// only returns entries that lie wholly inside them.
KESTAL_API u8* trk_find_row(u8* track, u16 row);
KESTAL_API u8* trk_find_row_bounded(u8* track, u32 size, u16 row);
// Checks the entry structure of a stream of `size` bytes: every entry has a
// length of 1 to 31 and lies inside the block, and a terminator ends the
// stream inside the block. Returns the stream's length with its terminator,
// or 0 when it is malformed.
KESTAL_API u32 trk_check(const u8* track, u32 size);
// Where a row lookup ended: the entry found and the first row it covers, in
// the track it was found in (empty when it found nothing).
struct TrackCursor {
    u8* track;
    u8* entry;
    u16 first_row;
};

}  // namespace kestal
