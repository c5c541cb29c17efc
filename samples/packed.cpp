// Compressed sample data: bit reader and the 8-bit and 16-bit block
// unpackers. Each field is either a difference added to a running value or a
// change of the field width; the decoding loop (decode.cpp) manages blocks
// and hands the unpackers one chunk at a time.
#include "core/context.h"
#include "kestal/error.h"
#include "kestal/samples.h"
#include "samples/decoder.h"

namespace kestal {

namespace {

// Working copy of the bit state, kept in locals while a chunk is unpacked.
struct BitCursor {
    u32 buffer;
    u32 buffered;
    u32 budget;
    bool ended;
    Reader* reader;
};

inline u32 take_bits(BitCursor& c, u32 count) {
    u32 x = 0;
    u32 got = 0;
    while (count > 0) {
        if (c.buffered == 0) {
            u32 byte = 0;
            if (c.budget > 0) {
                --c.budget;
                const int v = c.reader != nullptr ? c.reader->read_byte(c.reader) : -1;
                if (v < 0) {
                    // The file ended inside the block: nothing more is read.
                    c.ended = true;
                    c.budget = 0;
                } else {
                    byte = static_cast<u32>(v) & 0xFFu;
                }
            }
            c.buffer = byte;
            c.buffered = 8;
        }
        const u32 y = count < c.buffered ? count : c.buffered;
        x |= (c.buffer & ((1u << y) - 1u)) << got;
        c.buffer >>= y;
        c.buffered -= y;
        count -= y;
        got += y;
    }
    return x;
}

BitCursor load_cursor(const PackedBitState* state, Reader* reader, const u16* budget) {
    BitCursor c{};
    c.buffer = state->bit_buffer;
    c.buffered = state->bits_buffered > 8 ? 8u : state->bits_buffered;
    c.budget = *budget;
    c.ended = false;
    c.reader = reader;
    return c;
}

void store_state(PackedBitState* state, const BitCursor& c, u32 width, i16 last, u16* budget) {
    state->width = static_cast<u16>(width > 0xFFFFu ? 0xFFFFu : width);
    state->bits_buffered = static_cast<u16>(c.buffered);
    state->bit_buffer = static_cast<u8>(c.buffer);
    state->last_value = last;
    if (c.ended) state->stream_ended = 1;
    *budget = static_cast<u16>(c.budget);
}

// Sign-extends the low `width` bits of x (width 1-31), in modular arithmetic.
inline u32 sign_extend(u32 x, u32 width) {
    const u32 sign = 1u << (width - 1);
    return (x ^ sign) - sign;
}

}  // namespace

void smp_packed_block_start(PackedBitState* state, int sixteen_bit) {
    if (state == nullptr) return;
    state->width = sixteen_bit ? SMP_PACKED_WIDTH_16 : SMP_PACKED_WIDTH_8;
    state->bits_buffered = 0;
    state->last_value = 0;
    state->bit_buffer = 0;
    state->stream_ended = 0;
}

u32 smp_read_bits(PackedBitState* state, Reader* reader, u16* budget, u32 count) {
    if (state == nullptr || budget == nullptr) return 0;
    if (count > 32) count = 32;
    BitCursor c = load_cursor(state, reader, budget);
    const u32 x = take_bits(c, count);
    store_state(state, c, state->width, state->last_value, budget);
    return x;
}

namespace {

// The two unpackers differ only in the width of the sample values, BITS (8
// or 16): the widest field is BITS + 1 bits and the block starts at it, the
// field after an escape is 3 or 4 bits wide, fields of width 7 to BITS use
// the BITS values around the middle of their range as width changes, and the
// running value wraps at BITS bits. Each frame is the running value scaled
// to 16 bits.
template <u32 BITS>
int unpack(PackedBitState* state, Reader* reader, s16* dest, u16 frames, u16* budget) {
    constexpr u32 TOP = BITS + 1;
    constexpr u32 ESCAPE_BITS = BITS == 8 ? 3u : 4u;
    constexpr u32 FULL = (1u << BITS) - 1u;
    if (state == nullptr || budget == nullptr || (dest == nullptr && frames > 0)) {
        vars().lib_error = ERR_BAD_COMPRESSED_SAMPLE;
        return 0;
    }
    if (state->stream_ended) return 0;
    BitCursor c = load_cursor(state, reader, budget);
    u32 width = state->width;
    u32 last = static_cast<u16>(state->last_value) & FULL;
    u32 produced = 0;
    bool escape = false;
    // The running value as the signed BITS-bit number the state keeps.
    auto last_signed = [&] { return static_cast<i16>(static_cast<s32>(sign_extend(last, BITS))); };
    while (produced < frames) {
        if (width == 0 || width > TOP) {
            store_state(state, c, width, last_signed(), budget);
            vars().lib_error = ERR_BAD_COMPRESSED_SAMPLE;
            return 0;
        }
        u32 x = take_bits(c, escape ? ESCAPE_BITS : width);
        if (c.ended) break;
        if (escape) {
            u32 n = x + 1;
            if (n >= width) ++n;
            width = n;
            escape = false;
            continue;
        }
        if (width < 7) {
            if (x == 1u << (width - 1)) {
                escape = true;
                continue;
            }
            x = sign_extend(x, width);
        } else if (width < TOP) {
            const u32 lo = (FULL >> (TOP - width)) - BITS / 2;
            if (x > lo && x <= lo + BITS) {
                u32 n = x - lo;
                if (n >= width) ++n;
                width = n;
                continue;
            }
            if (width < BITS) x = sign_extend(x, width);
        } else if (x > FULL) {
            width = x - FULL;
            continue;
        }
        last = (last + x) & FULL;
        dest[produced++] = static_cast<s16>(static_cast<u16>(last << (16 - BITS)));
    }
    store_state(state, c, width, last_signed(), budget);
    return static_cast<int>(produced);
}

}  // namespace

int smp_unpack8(PackedBitState* state, Reader* reader, s16* dest, u16 frames, u16* budget) {
    return unpack<8>(state, reader, dest, frames, budget);
}

int smp_unpack16(PackedBitState* state, Reader* reader, s16* dest, u16 frames, u16* budget) {
    return unpack<16>(state, reader, dest, frames, budget);
}

}  // namespace kestal
