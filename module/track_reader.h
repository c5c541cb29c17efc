// The player's side of the track stream: finding a row from where the last
// lookup ended, and the reader that walks one row entry's opcodes (the
// calling thread's context's).
//
// Internal header.
#pragma once

#include "kestal/export.h"
#include "kestal/track.h"
#include "kestal/types.h"

namespace kestal {

// trk_find_row that walks on from the cursor when it stands in the same
// track at or before the row (rows played in order cost one step each, not a
// walk from the track's start) and leaves the cursor at the entry it finds.
// The same entry as trk_find_row, or nullptr where that gives nullptr.
u8* trk_find_row_from(u8* track, u16 row, TrackCursor* cursor);
// Makes `entry` the row entry the reader walks (empty: none, every read
// gives 0).
void trk_set_row(u8* entry);
// The next byte of the entry; 0 past its end.
u8 trk_get_byte();
u16 trk_get_word();
// Skips the operands of the opcode read last.
void trk_skip_opcode();

}  // namespace kestal
