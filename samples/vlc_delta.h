// Sample data stored as variable-length codes of byte differences
// (SMP_VLC_DELTA): the bit reader and the frame decoder the decoding loop
// (decode.cpp) calls chunk by chunk.
//
// Internal header.
#pragma once

#include "kestal/io.h"
#include "kestal/types.h"

namespace kestal {

// Decoding state carried from one chunk of a sample to the next.
struct VlcDeltaState {
    u32 budget = 0;      // bytes of the stream not yet taken
    u32 bit_buffer = 0;  // bits of the current byte not yet used, lowest first
    u32 bits = 0;        // how many of them there are (0-8)
    u8 running = 0;      // the running sum of the (high) byte differences
    bool started = false;  // the byte count ahead of the stream has been read
    bool ended = false;    // the stream ran out: the remaining frames are silence
};

// Decodes up to `count` frames at the reader into `out` as signed 16-bit
// values (`sixteen_bit`: each frame a plain low byte and a coded high byte;
// otherwise one coded byte). The first call reads the stream's u32 byte
// count; no byte past that count or past the reader's data is read.
// Answers the frames produced: fewer than `count` only once the stream has
// ended (state.ended set), and the frame whose code the stream cuts short is
// not produced. `state` belongs to one sample; not thread-safe across one.
u32 smp_vlc_delta_decode(VlcDeltaState& state, Reader* reader, s16* out, u32 count, bool sixteen_bit);

}  // namespace kestal
