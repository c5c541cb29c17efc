// The packings of Digital Symphony data: 13-bit LZW codes and the adaptive
// difference coding of samples, and the logarithmic sample scale.

#include "loaders/dsym_packing.h"

#include <algorithm>

namespace kestal {

namespace {

constexpr u32 kLzwClear = 256;
constexpr u32 kLzwEnd = 257;
constexpr u32 kLzwFirst = 258;
constexpr u32 kLzwMaxBits = 13;
constexpr u32 kLzwTableSize = 1u << kLzwMaxBits;

// The difference coding's widest field.
constexpr u32 kSigmaMaxBits = 9;

// Bits of the stream, lowest first; past the end of the data they read as
// zero and `ended` is set. The reader is left after the last byte taken.
class BitReader {
public:
    explicit BitReader(Load& ld) : ld_(ld) {}
    u32 read(u32 count) {
        while (held_ < count) {
            const u8 byte = ld_.read_u8();
            if (ld_.at_end()) {
                ended = true;
                return 0;
            }
            buffer_ |= static_cast<u32>(byte) << held_;
            held_ += 8;
        }
        const u32 value = buffer_ & ((1u << count) - 1);
        buffer_ >>= count;
        held_ -= count;
        return value;
    }
    bool ended = false;

private:
    Load& ld_;
    u32 buffer_ = 0;
    u32 held_ = 0;
};

// Moves the reader to the start of the next 32-bit word counted from
// `start`, where a packed block's words begin.
void align_to_word(Load& ld, u64 start) {
    const s32 here = ld.position();
    if (here >= 0 && static_cast<u64>(here) >= start) ld.seek(start + (static_cast<u64>(here) - start + 3) / 4 * 4);
}

}  // namespace

// Decodes an LZW block into at most `limit` bytes (the rest of `out` zero
// up to `limit`); false when the codes are not a valid stream or the data
// ends before the end code.
bool dsym_lzw_unpack(Load& ld, u32 limit, std::vector<u8>& out) {
    out.clear();
    const s32 start = ld.position();
    std::vector<u16> prefix(kLzwTableSize);
    std::vector<u8> suffix(kLzwTableSize);
    std::vector<u8> first(kLzwTableSize);
    std::vector<u16> length(kLzwTableSize);
    std::vector<u8> stack(kLzwTableSize);
    for (u32 c = 0; c < 256; ++c) {
        suffix[c] = first[c] = static_cast<u8>(c);
        length[c] = 1;
    }
    BitReader bits(ld);
    u32 width = 9;
    u32 next = kLzwFirst;
    u32 previous = kLzwTableSize;  // none
    bool ok = false;
    for (;;) {
        const u32 code = bits.read(width);
        if (bits.ended) break;
        if (code == kLzwClear) {
            width = 9;
            next = kLzwFirst;
            previous = kLzwTableSize;
            continue;
        }
        if (code == kLzwEnd) {
            ok = true;
            break;
        }
        u32 entry = code;
        u8 extra = 0;
        bool repeat = false;
        if (code >= next || code == kLzwClear || code == kLzwEnd) {
            // Only the code about to be defined may be used before it is.
            if (code != next || previous == kLzwTableSize) break;
            entry = previous;
            extra = first[previous];
            repeat = true;
        }
        // Spell the entry out backwards.
        u32 n = 0;
        for (u32 c = entry; n < kLzwTableSize; ++n) {
            stack[n] = suffix[c];
            if (c < 256) {
                ++n;
                break;
            }
            c = prefix[c];
        }
        for (u32 i = n; i > 0; --i)
            if (out.size() < limit) out.push_back(stack[i - 1]);
        if (repeat && out.size() < limit) out.push_back(extra);
        const u8 head = first[entry];
        if (previous != kLzwTableSize && next < kLzwTableSize) {
            prefix[next] = static_cast<u16>(previous);
            suffix[next] = repeat ? extra : head;
            first[next] = first[previous];
            length[next] = static_cast<u16>(std::min<u32>(length[previous] + 1u, 0xFFFF));
            ++next;
            if (next >= (1u << width) && width < kLzwMaxBits) ++width;
        }
        previous = repeat ? next - 1 : code;
    }
    out.resize(limit, 0);
    align_to_word(ld, start >= 0 ? static_cast<u64>(start) : 0);
    return ok;
}

// The adaptive-width difference coding: the longest run of narrow values
// before the field narrows, the first value in 8 bits, then per frame a
// field whose low bit is the sign of the difference and whose other bits
// its size; a field of 0 widens the fields by one bit. Frames the data
// does not hold are left as the last value. Bytes are unsigned.
void dsym_sigma_unpack(Load& ld, u32 frames, std::vector<u8>& out) {
    out.assign(frames, 0);
    if (frames == 0) return;
    const u32 max_run = std::max<u32>(1, ld.read_u8());
    const s32 start = ld.position();
    BitReader bits(ld);
    u8 value = static_cast<u8>(bits.read(8));
    out[0] = value;
    u32 width = 8;
    u32 run = 0;
    u32 filled = 1;
    while (filled < frames && !bits.ended) {
        const u32 field = bits.read(width);
        if (bits.ended) break;
        if (field == 0) {
            if (width < kSigmaMaxBits) ++width;
            run = 0;
            continue;
        }
        const u32 size = field >> 1;
        value = static_cast<u8>((field & 1) != 0 ? value - size : value + size);
        out[filled++] = value;
        if ((field >> (width - 1)) == 0) {
            if (++run >= max_run && width > 1) {
                --width;
                run = 0;
            }
        } else {
            run = 0;
        }
    }
    std::fill(out.begin() + filled, out.end(), value);
    align_to_word(ld, start >= 0 ? static_cast<u64>(start) : 0);
}

std::vector<u8> dsym_log_to_linear16(const std::vector<u8>& log) {
    std::vector<u8> out(log.size() * 2);
    for (std::size_t i = 0; i < log.size(); ++i) {
        const u16 v = static_cast<u16>(dsym_log_to_linear(log[i]));
        out[2 * i] = static_cast<u8>(v & 0xFF);
        out[2 * i + 1] = static_cast<u8>(v >> 8);
    }
    return out;
}


}  // namespace kestal
