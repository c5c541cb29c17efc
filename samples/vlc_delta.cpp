// Variable-length codes of byte differences. A code, read lowest bit first:
// a sign bit, then either a 1 bit and three bits x (the value x), or a 0 bit,
// n further 0 bits, a 1 bit and four bits x (the value 8 + 16n + x); a set
// sign bit inverts the value's eight bits. The values are differences summed
// modulo 256 into the sample's bytes.
#include "samples/vlc_delta.h"

namespace kestal {

namespace {

constexpr u32 kByteCountBytes = 4;

// One bit of the stream, or -1 once it has ended.
int take_bit(VlcDeltaState& s, Reader* reader) {
    if (s.bits == 0) {
        if (s.budget == 0) {
            s.ended = true;
            return -1;
        }
        --s.budget;
        const int v = reader->read_byte(reader);
        if (v < 0) {
            s.ended = true;
            s.budget = 0;
            return -1;
        }
        s.bit_buffer = static_cast<u32>(v) & 0xFFu;
        s.bits = 8;
    }
    const int bit = static_cast<int>(s.bit_buffer & 1u);
    s.bit_buffer >>= 1;
    --s.bits;
    return bit;
}

// `count` bits (at most 8), the first read the lowest; -1 once the stream ended.
int take_bits(VlcDeltaState& s, Reader* reader, u32 count) {
    int value = 0;
    for (u32 i = 0; i < count; ++i) {
        const int bit = take_bit(s, reader);
        if (bit < 0) return -1;
        value |= bit << i;
    }
    return value;
}

// One coded difference, or -1 once the stream ended. Every 0 bit of the run
// takes a bit of the stream, so a run ends with the stream at the latest.
int take_code(VlcDeltaState& s, Reader* reader) {
    const int sign = take_bit(s, reader);
    const int form = take_bit(s, reader);
    if (sign < 0 || form < 0) return -1;
    u32 value;
    if (form == 1) {
        const int x = take_bits(s, reader, 3);
        if (x < 0) return -1;
        value = static_cast<u32>(x);
    } else {
        value = 8;
        for (;;) {
            const int bit = take_bit(s, reader);
            if (bit < 0) return -1;
            if (bit == 1) break;
            value += 16;
        }
        const int x = take_bits(s, reader, 4);
        if (x < 0) return -1;
        value += static_cast<u32>(x);
    }
    if (sign == 1) value ^= 0xFFu;
    return static_cast<int>(value & 0xFFu);
}

}  // namespace

u32 smp_vlc_delta_decode(VlcDeltaState& state, Reader* reader, s16* out, u32 count, bool sixteen_bit) {
    if (reader == nullptr) state.ended = true;
    if (!state.started && !state.ended) {
        state.started = true;
        u8 raw[kByteCountBytes];
        if (!reader->read_block(reader, raw, kByteCountBytes)) {
            state.ended = true;
        } else {
            state.budget = static_cast<u32>(raw[0]) | (static_cast<u32>(raw[1]) << 8) |
                           (static_cast<u32>(raw[2]) << 16) | (static_cast<u32>(raw[3]) << 24);
        }
    }
    u32 produced = 0;
    while (produced < count && !state.ended) {
        int low = 0;
        if (sixteen_bit) {
            low = take_bits(state, reader, 8);
            if (low < 0) break;
        }
        const int diff = take_code(state, reader);
        if (diff < 0) break;
        state.running = static_cast<u8>(state.running + static_cast<u8>(diff));
        const u16 frame = sixteen_bit ? static_cast<u16>((state.running << 8) | static_cast<u32>(low))
                                      : static_cast<u16>(state.running << 8);
        out[produced++] = static_cast<s16>(frame);
    }
    return produced;
}

}  // namespace kestal
