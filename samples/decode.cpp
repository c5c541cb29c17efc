// Decoding of stored sample data into the format a driver keeps: 8 or 16
// bits, signed or unsigned, little- or big-endian, delta-coded, block
// compressed or 4-bit table coded, optionally shrunk by averaging; a stereo
// sample arrives as the mixdown of its two channels. Data passes through one
// fixed work buffer of SMP_CHUNK_FRAMES values, whatever the sample's length.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kestal/core.h"
#include "kestal/error.h"
#include "kestal/samples.h"

namespace kestal {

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

// Bytes a channel of `frames` frames occupies in the file, or -1 when the size
// follows from the data only (block-compressed and Vorbis streams).
s64 stored_channel_bytes(u16 format, u32 frames) {
    if (format & (SMP_IT_PACKED | SMP_VORBIS)) return -1;
    if (format & SMP_ADPCM4) return SMP_ADPCM_TABLE_BYTES + (static_cast<s64>(frames) + 1) / 2;
    return static_cast<s64>(frames) * ((format & SMP_16BIT) ? 2 : 1);
}

// Whole units read between two stream positions, at most `limit`.
u32 units_between(s32 before, s32 after, u32 unit, u32 limit) {
    if (before < 0 || after <= before) return 0;
    const u32 n = static_cast<u32>(after - before) / unit;
    return n < limit ? n : limit;
}

// Reads the bytes behind `count` table-coded frames and turns them into 16-bit
// values: each nibble, low one first, indexes the table of signed 8-bit
// differences that is added to the running value. The table is read ahead of
// the first frame. Answers the frames produced, fewer when the data ends.
u32 adpcm_chunk(Reader* source, u32 count, s8* table, bool* have_table, s8* running,
                int* held_nibble, s16* out) {
    if (!*have_table) {
        u8 raw[SMP_ADPCM_TABLE_BYTES];
        count_read(SMP_ADPCM_TABLE_BYTES);
        if (!source->read_block(source, raw, SMP_ADPCM_TABLE_BYTES)) return 0;
        for (u32 i = 0; i < SMP_ADPCM_TABLE_BYTES; ++i) table[i] = static_cast<s8>(raw[i]);
        *have_table = true;
    }
    u8 bytes[SMP_CHUNK_FRAMES / 2 + 1];
    const u32 from_held = (*held_nibble >= 0 && count > 0) ? 1u : 0u;
    const u32 wanted = (count - from_held + 1) / 2;
    u32 have = wanted;
    if (wanted > 0) {
        const s32 before = source->position(source);
        if (!source->read_block(source, bytes, static_cast<s32>(wanted))) {
            have = units_between(before, source->position(source), 1, wanted);
        }
        count_read(wanted);
    }
    u32 produced = 0;
    u32 next_byte = 0;
    while (produced < count) {
        int nibble;
        if (*held_nibble >= 0) {
            nibble = *held_nibble;
            *held_nibble = -1;
        } else {
            if (next_byte >= have) break;
            const u8 b = bytes[next_byte++];
            nibble = b & 0x0F;
            *held_nibble = b >> 4;
        }
        *running = static_cast<s8>(static_cast<u8>(static_cast<u8>(*running) + static_cast<u8>(table[nibble])));
        out[produced++] = static_cast<s16>(*running * 256);
    }
    return produced;
}

}  // namespace

int smp_decode_begin(SampleLoadRequest* request) {
    if (request == nullptr) return 0;
    if (smp_work_buffer == nullptr) {
        smp_work_buffer = static_cast<s16*>(mem_zalloc(SMP_CHUNK_FRAMES * sizeof(s16)));
        if (smp_work_buffer == nullptr) return 0;
    }
    // Counted in frames (in bytes for table-coded data, whose frames are
    // nibbles); smp_decode_end turns what is left into bytes. The stored size
    // of compressed data is not known in advance, so nothing is skipped for it.
    const u16 format = request->src_format;
    s64 length = stored_channel_bytes(format, request->full_length);
    if (length < 0) length = 0;
    if ((format & SMP_ADPCM4) == 0 && (format & SMP_16BIT) != 0) length /= 2;
    if (format & SMP_STEREO) length *= 2;
    smp_unread_frames = length > INT32_MAX ? INT32_MAX : static_cast<i32>(length);
    smp_delta_last = 0;
    return 1;
}

void smp_decode_end(SampleLoadRequest* request) {
    if (request != nullptr && request->source != nullptr && smp_unread_frames > 0) {
        const u16 format = request->src_format;
        const s64 unit = ((format & SMP_16BIT) != 0 && (format & SMP_ADPCM4) == 0) ? 2 : 1;
        s64 bytes = static_cast<s64>(smp_unread_frames) * unit;
        if (bytes > INT32_MAX) bytes = INT32_MAX;
        request->source->seek_to(request->source, static_cast<s32>(bytes), SEEK_CUR);
    }
    smp_unread_frames = 0;
    std::free(smp_work_buffer);
    smp_work_buffer = nullptr;
}

namespace {

int decode_frames(void* dest, u32 frames, u16 src_format, u16 dst_format, i32 shrink_factor,
                  Reader* source, bool average);

// A stereo sample: the left channel is decoded into the destination, then the
// right one is averaged into it. Each channel starts where the file stores it,
// whatever the driver asked for, and the stream is left behind both.
int decode_stereo(void* dest, SampleLoadRequest* request, u32 frames) {
    Reader* source = request->source;
    const u16 src = static_cast<u16>(request->src_format & ~SMP_STEREO);
    const s64 channel = stored_channel_bytes(src, request->full_length);
    const s64 start = source != nullptr ? source->position(source) : -1;
    auto seek_channel = [&](s64 n) {
        if (channel < 0 || start < 0) return;
        const s64 target = start + n * channel;
        source->seek_to(source, static_cast<s32>(target > INT32_MAX ? INT32_MAX : target), SEEK_SET);
    };
    if (decode_frames(dest, frames, src, request->dst_format, request->shrink_factor, source, false) != 0) {
        return 1;
    }
    seek_channel(1);
    smp_delta_last = 0;
    if (decode_frames(dest, frames, src, request->dst_format, request->shrink_factor, source, true) != 0) {
        return 1;
    }
    seek_channel(2);
    if (channel >= 0) smp_unread_frames = 0;
    return 0;
}

}  // namespace

int smp_read_decoded(void* dest, SampleLoadRequest* request, u32 frames) {
    if (request == nullptr) {
        lib_error = ERR_SAMPLE_FORMAT;
        return 1;
    }
    if (request->src_format & SMP_VORBIS) return smp_vorbis_decode(dest, request, frames);
    if (request->src_format & SMP_STEREO) return decode_stereo(dest, request, frames);
    return smp_decode_frames(dest, frames, request->src_format, request->dst_format,
                             request->shrink_factor, request->source);
}

int smp_decode_frames(void* dest, u32 frames, u16 src_format, u16 dst_format,
                      i32 shrink_factor, Reader* source) {
    return decode_frames(dest, frames, src_format, dst_format, shrink_factor, source, false);
}

namespace {

// Averages a chunk into what the destination already holds (the other channel
// of a stereo sample), both in the wanted signedness; the arithmetic shift
// rounds both forms alike.
void average_into(u8* out, const s16* buf, u32 count, bool out16, bool is_signed) {
    if (out16) {
        for (u32 o = 0; o < count; ++o) {
            s16 held;
            std::memcpy(&held, out + 2 * o, sizeof held);
            s32 sum;
            if (is_signed) {
                sum = (static_cast<s32>(held) + buf[o]) >> 1;
            } else {
                sum = static_cast<s32>((static_cast<u32>(static_cast<u16>(held)) + static_cast<u16>(buf[o])) >> 1);
            }
            const s16 v = static_cast<s16>(static_cast<u16>(sum));
            std::memcpy(out + 2 * o, &v, sizeof v);
        }
    } else {
        for (u32 o = 0; o < count; ++o) {
            const u8 mine = static_cast<u8>(static_cast<u16>(buf[o]) >> 8);
            if (is_signed) {
                out[o] = static_cast<u8>((static_cast<s32>(static_cast<s8>(out[o])) + static_cast<s8>(mine)) >> 1);
            } else {
                out[o] = static_cast<u8>((static_cast<u32>(out[o]) + mine) >> 1);
            }
        }
    }
}

int decode_frames(void* dest, u32 frames, u16 src_format, u16 dst_format, i32 shrink_factor,
                  Reader* source, bool average) {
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
    const bool adpcm = !packed && (src_format & SMP_ADPCM4) != 0;
    const bool wide = !adpcm && (src_format & SMP_16BIT) != 0;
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
    // Table-coded data: the difference table, the running value and the
    // second nibble of a byte whose first one was used by the previous chunk.
    s8 table[SMP_ADPCM_TABLE_BYTES] = {};
    bool have_table = false;
    s8 running = 0;
    int held_nibble = -1;

    while (left > 0) {
        u32 chunk = min_u32(left, SMP_CHUNK_FRAMES);
        u32 got = 0;

        // Marker printed for raw 8-bit chunks of this size, before their data.
        if (out_trace != 0 && !packed && !adpcm && !wide && chunk == 744) std::printf("blahs");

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
        } else if (adpcm) {
            got = adpcm_chunk(source, chunk, table, &have_table, &running, &held_nibble, buf);
            ended = got < chunk;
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
        if (!packed && !adpcm) count_read(chunk);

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

        if (average) {
            average_into(out, buf, outs, out16, (dst_format & SMP_SIGNED) != 0);
            out += static_cast<std::size_t>(outs) * (out16 ? sizeof(s16) : 1u);
        } else if (out16) {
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

}  // namespace

}  // namespace kestal
