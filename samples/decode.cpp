// Decoding of stored sample data into the format a driver keeps: 8 or 16
// bits, signed or unsigned, little- or big-endian, delta-coded or block
// compressed, optionally shrunk by averaging. Data passes through one fixed
// work buffer of SMP_CHUNK_FRAMES values, whatever the sample's length.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kestal/core.h"
#include "kestal/error.h"
#include "kestal/samples.h"

s16* smp_work_buffer = nullptr;
i32 smp_unread_frames = 0;
i16 smp_delta_last = 0;

namespace {

inline u32 min_u32(u32 a, u32 b) { return a < b ? a : b; }

// Takes a pass's raw frames off the unread counter. A driver may ask for more
// frames than the sample holds, so the counter stops at INT32_MIN instead of
// wrapping round to a large forward skip.
inline void count_read(u32 chunk) {
    const s64 left = static_cast<s64>(smp_unread_frames) - static_cast<s64>(chunk);
    smp_unread_frames = left < INT32_MIN ? INT32_MIN : static_cast<i32>(left);
}

// Whole units read between two stream positions, at most `limit`.
u32 units_between(s32 before, s32 after, u32 unit, u32 limit) {
    if (before < 0 || after <= before) return 0;
    const u32 n = static_cast<u32>(after - before) / unit;
    return n < limit ? n : limit;
}

}  // namespace

int smp_decode_begin(SampleLoadRequest* request) {
    if (request == nullptr) return 0;
    if (smp_work_buffer == nullptr) {
        smp_work_buffer = static_cast<s16*>(mem_zalloc(SMP_CHUNK_FRAMES * sizeof(s16)));
        if (smp_work_buffer == nullptr) return 0;
    }
    // Counted in frames; smp_decode_end turns what is left into bytes. The
    // stored size of compressed data is not known in advance, so nothing is
    // skipped for it.
    const u32 length = (request->src_format & SMP_IT_PACKED) ? 0u : request->full_length;
    smp_unread_frames = length > static_cast<u32>(INT32_MAX) ? INT32_MAX : static_cast<i32>(length);
    smp_delta_last = 0;
    return 1;
}

void smp_decode_end(SampleLoadRequest* request) {
    if (request != nullptr && request->source != nullptr && smp_unread_frames > 0) {
        const s64 unit = (request->src_format & SMP_16BIT) ? 2 : 1;
        s64 bytes = static_cast<s64>(smp_unread_frames) * unit;
        if (bytes > INT32_MAX) bytes = INT32_MAX;
        request->source->seek_to(request->source, static_cast<s32>(bytes), SEEK_CUR);
    }
    smp_unread_frames = 0;
    std::free(smp_work_buffer);
    smp_work_buffer = nullptr;
}

int smp_read_decoded(void* dest, SampleLoadRequest* request, u32 frames) {
    if (request == nullptr) {
        lib_error = ERR_SAMPLE_FORMAT;
        return 1;
    }
    return smp_decode_frames(dest, frames, request->src_format, request->dst_format,
                             request->shrink_factor, request->source);
}

int smp_decode_frames(void* dest, u32 frames, u16 src_format, u16 dst_format,
                      i32 shrink_factor, Reader* source) {
    if (frames == 0) return 0;
    if (dest == nullptr) {
        lib_error = ERR_SAMPLE_MEMORY;
        return 1;
    }
    if (source == nullptr) {
        lib_error = ERR_SAMPLE_FORMAT;
        return 1;
    }
    if (smp_work_buffer == nullptr) {
        // Normally prepared by smp_decode_begin; a caller that skipped it
        // still gets a buffer, released by the next smp_decode_end.
        smp_work_buffer = static_cast<s16*>(mem_zalloc(SMP_CHUNK_FRAMES * sizeof(s16)));
        if (smp_work_buffer == nullptr) return 1;
    }

    s16* const buf = smp_work_buffer;
    u8* out = static_cast<u8*>(dest);
    const bool packed = (src_format & SMP_IT_PACKED) != 0;
    const bool wide = (src_format & SMP_16BIT) != 0;
    const bool big_endian = (src_format & SMP_BIG_ENDIAN) != 0;
    const bool delta = (src_format & SMP_DELTA) != 0;
    const bool flip = ((src_format ^ dst_format) & SMP_SIGNED) != 0;
    const bool out16 = (dst_format & SMP_16BIT) != 0;
    // Frames past the end of the data are silence in the wanted signedness.
    const s16 silence = (dst_format & SMP_SIGNED) ? s16{0} : s16{-32768};
    // A factor of 1 averages groups of one value: the same as no shrinking.
    const u32 factor = shrink_factor > 1 ? static_cast<u32>(shrink_factor) : 0u;

    u32 left = frames;
    u32 block_left = 0;
    u16 budget = 0;
    PackedBitState bits{};
    bool ended = false;

    while (left > 0) {
        u32 chunk = min_u32(left, SMP_CHUNK_FRAMES);
        u32 got = 0;

        // Marker printed for raw 8-bit chunks of this size, before their data.
        if (out_trace != 0 && !packed && !wide && chunk == 744) std::printf("blahs");

        if (ended) {
            got = 0;
        } else if (packed) {
            smp_unread_frames = 0;
            if (block_left == 0) {
                // Bytes the previous block did not use are padding.
                if (budget > 0) {
                    source->seek_to(source, budget, SEEK_CUR);
                    budget = 0;
                }
                smp_packed_block_start(&bits, wide);
                budget = rd_u16_le(source);
                if (source->at_end(source)) {
                    ended = true;
                    budget = 0;
                }
                block_left = wide ? SMP_PACKED_BLOCK_FRAMES_16 : SMP_PACKED_BLOCK_FRAMES_8;
                if (delta) smp_delta_last = 0;
            }
            if (!ended) {
                // A chunk never spans two blocks (only possible when shrinking
                // makes the chunks uneven near the end).
                chunk = min_u32(chunk, block_left);
                const u16 want = static_cast<u16>(chunk);
                const int n = wide ? smp_unpack16(&bits, source, buf, want, &budget)
                                   : smp_unpack8(&bits, source, buf, want, &budget);
                if (bits.stream_ended) {
                    ended = true;
                    got = n > 0 ? static_cast<u32>(n) : 0u;
                } else if (n == 0) {
                    return 1;
                } else if (static_cast<u32>(n) != chunk) {
                    lib_error = ERR_BAD_COMPRESSED_SAMPLE;
                    return 1;
                } else {
                    got = chunk;
                }
                block_left -= chunk;
            }
        } else if (wide) {
            const s32 before = source->position(source);
            const int ok = big_endian ? rd_s16_be_array(buf, static_cast<s32>(chunk), source)
                                      : rd_s16_le_array(buf, static_cast<s32>(chunk), source);
            got = chunk;
            if (!ok) {
                got = units_between(before, source->position(source), 2, chunk);
                ended = got < chunk;
            }
        } else {
            u8* const bytes = reinterpret_cast<u8*>(buf);
            const s32 before = source->position(source);
            got = chunk;
            if (!source->read_block(source, bytes, static_cast<s32>(chunk))) {
                got = units_between(before, source->position(source), 1, chunk);
                ended = got < chunk;
            }
            // Widen in place from the last value backwards: value i lands on
            // bytes 2i and 2i+1, never on a byte still to be read.
            for (u32 i = got; i-- > 0;) buf[i] = static_cast<s16>(static_cast<s8>(bytes[i]) * 256);
        }
        // Raw passes count their frames as taken even past the end of the
        // data, so nothing is skipped beyond it afterwards.
        if (!packed) count_read(chunk);

        if (delta) {
            u16 last = static_cast<u16>(smp_delta_last);
            for (u32 i = 0; i < got; ++i) {
                last = static_cast<u16>(last + static_cast<u16>(buf[i]));
                buf[i] = static_cast<s16>(last);
            }
            smp_delta_last = static_cast<i16>(last);
        }
        if (flip) {
            for (u32 i = 0; i < got; ++i) buf[i] = static_cast<s16>(static_cast<u16>(buf[i]) ^ 0x8000u);
        }
        for (u32 i = got; i < chunk; ++i) buf[i] = silence;

        u32 outs = chunk;
        if (factor != 0) {
            u32 i = 0;
            u32 o = 0;
            while (i < chunk && left > 0) {
                const u32 take = min_u32(factor, chunk - i);
                s32 sum = 0;
                for (u32 k = 0; k < take; ++k) sum += buf[i + k];
                buf[o++] = static_cast<s16>(sum / static_cast<s32>(take));
                i += take;
                --left;
            }
            outs = o;
        } else {
            left -= chunk;
        }

        if (out16) {
            std::memcpy(out, buf, static_cast<std::size_t>(outs) * sizeof(s16));
            out += static_cast<std::size_t>(outs) * sizeof(s16);
        } else {
            for (u32 o = 0; o < outs; ++o) out[o] = static_cast<u8>(static_cast<u16>(buf[o]) >> 8);
            out += outs;
        }
    }

    if (packed && budget > 0 && !ended) source->seek_to(source, budget, SEEK_CUR);
    return 0;
}
