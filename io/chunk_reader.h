// A reader limited to one chunk of another reader's data: it reads, seeks
// and reports positions as its parent does (offsets stay those of the
// module), but never beyond the chunk. A read that would run past the
// chunk's end takes what the chunk still holds and sets the end indicator,
// as a read past the end of a file does; a seek outside the chunk fails.
//
// Internal header: the loaders read chunked formats through it.
#pragma once

#include "kestal/io.h"
#include "kestal/types.h"

namespace kestal {

struct ChunkReader : Reader {
    Reader* parent = nullptr;
    s64 start = 0;  // first byte of the chunk, in the parent's positions
    s64 end = 0;    // one past its last byte
    s64 pos = 0;    // where the next read starts
    bool ended = false;
};

// Bytes from the reader's position 0 to the end of its data (for a chunk
// reader, to the end of its chunk), or -1 when that cannot be found out. The
// position is left where it was.
s64 rd_data_size(Reader* reader);

// Makes `chunk` a reader over the `length` bytes at position `start` of
// `parent` and moves to the chunk's start. False, with nothing changed, when
// the chunk does not lie wholly inside the parent's data (a chunk reader
// parent: inside its chunk), so a length read from a damaged file can never
// widen what a loader may read.
bool rd_open_chunk(ChunkReader& chunk, Reader* parent, s64 start, s64 length);

}  // namespace kestal
