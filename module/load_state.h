// What a context keeps for loading between calls: the reader base offset,
// the load in progress, the track writer loaders build tracks with and the
// track reader the player walks a row's opcodes with.
//
// Internal header (the context's loading section, see core/context.h).
#pragma once

#include <string>
#include <vector>

#include "kestal/types.h"

namespace kestal {

class Load;

// Builds one track at a time (trk_* writer calls). The buffer is empty until
// trk_init and again after trk_cleanup.
struct TrackWriter {
    std::vector<u8> buffer;
    u16 write_pos = 0;   // W: where the next byte goes
    u16 row_start = 0;   // R: header byte of the open row
    u16 prev_start = 0;  // P: header byte of the previous entry
    bool lost = false;   // the buffer could not grow: the track is incomplete
    int lost_code = 0;   // why: ERR_NO_MEMORY, or ERR_LOAD_TRACK past the largest track
};

// Walks the opcodes of one row entry (trk_set_row, trk_get_byte, ...).
struct TrackReader {
    const u8* entry = nullptr;
    const u8* read_pos = nullptr;
    const u8* end = nullptr;
    u8 last_byte = 0;
};

struct LoadingState {
    // Where offset 0 of the readers lies in their data, and the base before
    // it (rd_set_base, rd_restore_base).
    s32 reader_base = 0;
    s32 previous_reader_base = 0;
    // The load running on this context, while a load call runs.
    Load* current = nullptr;
    TrackWriter track_writer;
    TrackReader track_reader;
    // The formats loads on this context try: loader type names (Loader.type)
    // compared without regard to case; empty tries every format.
    std::vector<std::string> formats;
};

}  // namespace kestal
