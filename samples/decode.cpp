// Decoding of stored sample data into the format a driver keeps: 8 or 16
// bits, signed or unsigned, little- or big-endian, delta-coded, block
// compressed or 4-bit table coded, optionally shrunk by averaging; a stereo
// sample arrives as the mixdown of its two channels. Data passes through one
// fixed work buffer of SMP_CHUNK_FRAMES values, whatever the sample's length.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/context.h"
#include "kestal/core.h"
#include "kestal/error.h"
#include "kestal/samples.h"
#include "samples/decoder.h"
#include "samples/vlc_delta.h"

namespace kestal {

SampleDecoder& smp_decoder() { return ctx().samples.decoder; }

namespace {

inline u32 min_u32(u32 a, u32 b) { return a < b ? a : b; }

// Takes a pass's raw frames off the unread counter. A driver may ask for more
// frames than the sample holds, so the counter stops at INT32_MIN instead of
// wrapping round to a large forward skip.
inline void count_read(u32 chunk) {
    i32& unread = smp_decoder().unread_frames;
    const s64 left = static_cast<s64>(unread) - static_cast<s64>(chunk);
    unread = left < INT32_MIN ? INT32_MIN : static_cast<i32>(left);
}

// The work buffer, allocated when not held; empty when memory runs out.
s16* work_buffer() {
    SampleDecoder& d = smp_decoder();
    if (d.work_buffer == nullptr) d.work_buffer.reset(new (std::nothrow) s16[SMP_CHUNK_FRAMES]());
    return d.work_buffer.get();
}

// Bytes a channel of `frames` frames occupies in the file, or -1 when the size
// follows from the data only (block-compressed and Vorbis streams).
s64 stored_channel_bytes(u16 format, u32 frames) {
    if (format & (SMP_IT_PACKED | SMP_VORBIS | SMP_VLC_DELTA)) return -1;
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
    if (work_buffer() == nullptr) {
        err_report(ERR_NO_MEMORY);
        return 0;
    }
    // Counted in frames (in bytes for table-coded data, whose frames are
    // nibbles); smp_decode_end turns what is left into bytes. The stored size
    // of compressed data is not known in advance, so nothing is skipped for it.
    const u16 format = request->src_format;
    s64 length = stored_channel_bytes(format, request->full_length);
    if (length < 0) length = 0;
    if ((format & SMP_ADPCM4) == 0 && (format & SMP_16BIT) != 0) length /= 2;
    if (format & SMP_STEREO) length *= 2;
    SampleDecoder& d = smp_decoder();
    d.unread_frames = length > INT32_MAX ? INT32_MAX : static_cast<i32>(length);
    d.delta_last = 0;
    return 1;
}

void smp_decode_end(SampleLoadRequest* request) {
    SampleDecoder& d = smp_decoder();
    if (request != nullptr && request->source != nullptr && d.unread_frames > 0) {
        const u16 format = request->src_format;
        const s64 unit = ((format & SMP_16BIT) != 0 && (format & SMP_ADPCM4) == 0) ? 2 : 1;
        s64 bytes = static_cast<s64>(d.unread_frames) * unit;
        if (bytes > INT32_MAX) bytes = INT32_MAX;
        request->source->seek_to(request->source, static_cast<s32>(bytes), SEEK_CUR);
    }
    d.unread_frames = 0;
    d.work_buffer.reset();
}

namespace {

bool decode_frames(void* dest, u32 frames, u16 src_format, u16 dst_format, i32 shrink_factor,
                   Reader* source, bool average);

// A stereo sample: the left channel is decoded into the destination, then the
// right one into right, or (right empty) averaged into the destination. Each channel starts where the file stores it,
// whatever the driver asked for, and the stream is left behind both.
bool decode_stereo(void* dest, void* right, SampleLoadRequest* request, u32 frames) {
    Reader* source = request->source;
    const u16 src = static_cast<u16>(request->src_format & ~SMP_STEREO);
    const s64 channel = stored_channel_bytes(src, request->full_length);
    const s64 start = source != nullptr ? source->position(source) : -1;
    auto seek_channel = [&](s64 n) {
        if (channel < 0 || start < 0) return;
        const s64 target = start + n * channel;
        source->seek_to(source, static_cast<s32>(target > INT32_MAX ? INT32_MAX : target), SEEK_SET);
    };
    if (!decode_frames(dest, frames, src, request->dst_format, request->shrink_factor, source, false)) {
        return false;
    }
    seek_channel(1);
    smp_decoder().delta_last = 0;
    if (!decode_frames(right != nullptr ? right : dest, frames, src, request->dst_format,
                       request->shrink_factor, source, right == nullptr)) {
        return false;
    }
    seek_channel(2);
    if (channel >= 0) smp_decoder().unread_frames = 0;
    return true;
}

}  // namespace

int smp_read_decoded(void* dest, SampleLoadRequest* request, u32 frames) {
    if (request == nullptr) {
        vars().lib_error = ERR_SAMPLE_FORMAT;
        return 1;
    }
    bool ok;
    if (request->src_format & SMP_VORBIS) {
        ok = smp_vorbis_decode(dest, request, frames);
    } else if (request->src_format & SMP_STEREO) {
        ok = decode_stereo(dest, nullptr, request, frames);
    } else {
        ok = smp_decode_frames(dest, frames, request->src_format, request->dst_format, request->shrink_factor,
                               request->source);
    }
    return ok ? 0 : 1;
}

int smp_read_decoded_channels(void* left, void* right, SampleLoadRequest* request, u32 frames) {
    if (request == nullptr || right == nullptr || !smp_has_two_channels(request)) {
        return smp_read_decoded(left, request, frames);
    }
    return decode_stereo(left, right, request, frames) ? 0 : 1;
}

bool smp_decode_frames(void* dest, u32 frames, u16 src_format, u16 dst_format, i32 shrink_factor,
                       Reader* source) {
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

// What a sample's data is stored as, and the state its decoding carries from
// one chunk to the next.
struct SourceData {
    Reader* source;
    bool packed;      // compressed blocks
    bool vlc;         // variable-length codes of byte differences
    bool adpcm;       // 4-bit table codes
    bool wide;        // 16-bit values
    bool big_endian;  // raw 16-bit values, high byte first
    bool delta;
    bool ended = false;  // the data ended: the rest is silence
    // Compressed data: frames and bytes left in the block, and the bit state.
    u32 block_left = 0;
    u16 budget = 0;
    PackedBitState bits{};
    // Table-coded data: the difference table, the running value and the
    // second nibble of a byte whose first one was used by the previous chunk.
    s8 table[SMP_ADPCM_TABLE_BYTES] = {};
    bool have_table = false;
    s8 running = 0;
    int held_nibble = -1;
    // Variable-length codes: the stream's state.
    VlcDeltaState vlc_state{};
};

// Compressed data: takes up to `chunk` frames of the current block (a new
// block starts when the last one is used up), cutting `chunk` at the block's
// end. Answers false for invalid data; `got` counts the frames produced.
bool packed_chunk(SourceData& d, s16* buf, u32& chunk, u32& got) {
    Reader* const source = d.source;
    smp_decoder().unread_frames = 0;
    if (d.block_left == 0) {
        // Bytes the previous block did not use are padding.
        if (d.budget > 0) {
            source->seek_to(source, d.budget, SEEK_CUR);
            d.budget = 0;
        }
        smp_packed_block_start(&d.bits, d.wide);
        d.budget = rd_u16_le(source);
        if (source->at_end(source)) {
            d.ended = true;
            d.budget = 0;
        }
        d.block_left = d.wide ? SMP_PACKED_BLOCK_FRAMES_16 : SMP_PACKED_BLOCK_FRAMES_8;
        if (d.delta) smp_decoder().delta_last = 0;
    }
    if (d.ended) return true;
    // A chunk never spans two blocks (only possible when shrinking makes the
    // chunks uneven near the end).
    chunk = min_u32(chunk, d.block_left);
    const u16 want = static_cast<u16>(chunk);
    const int n = d.wide ? smp_unpack16(&d.bits, source, buf, want, &d.budget)
                         : smp_unpack8(&d.bits, source, buf, want, &d.budget);
    if (d.bits.stream_ended) {
        d.ended = true;
        got = n > 0 ? static_cast<u32>(n) : 0u;
    } else if (n == 0) {
        return false;
    } else if (static_cast<u32>(n) != chunk) {
        vars().lib_error = ERR_BAD_COMPRESSED_SAMPLE;
        return false;
    } else {
        got = chunk;
    }
    d.block_left -= chunk;
    return true;
}

// Raw 8- or 16-bit values: `chunk` of them as signed 16-bit values; `got`
// counts those the data still held.
u32 raw_chunk(SourceData& d, s16* buf, u32 chunk) {
    Reader* const source = d.source;
    const s32 before = source->position(source);
    u32 got = chunk;
    if (d.wide) {
        const int ok = d.big_endian ? rd_s16_be_array(buf, static_cast<s32>(chunk), source)
                                    : rd_s16_le_array(buf, static_cast<s32>(chunk), source);
        if (!ok) got = units_between(before, source->position(source), 2, chunk);
    } else {
        u8* const bytes = reinterpret_cast<u8*>(buf);
        if (!source->read_block(source, bytes, static_cast<s32>(chunk))) {
            got = units_between(before, source->position(source), 1, chunk);
        }
        // Widen in place from the last value backwards: value i lands on
        // bytes 2i and 2i+1, never on a byte still to be read.
        for (u32 i = got; i-- > 0;) buf[i] = static_cast<s16>(static_cast<s8>(bytes[i]) * 256);
    }
    d.ended = got < chunk;
    // Raw passes count their frames as taken even past the end of the data,
    // so nothing is skipped beyond it afterwards.
    count_read(chunk);
    return got;
}

// Obtains one pass's values in the work buffer; `chunk` may shrink to the
// end of a compressed block. False for invalid data.
bool read_chunk(SourceData& d, s16* buf, u32& chunk, u32& got) {
    got = 0;
    if (d.ended) {
        if (!d.packed && !d.adpcm && !d.vlc) count_read(chunk);
        return true;
    }
    if (d.packed) return packed_chunk(d, buf, chunk, got);
    if (d.vlc) {
        // The stream's size is only known from the data: nothing is skipped.
        smp_decoder().unread_frames = 0;
        got = smp_vlc_delta_decode(d.vlc_state, d.source, buf, chunk, d.wide);
        d.ended = got < chunk;
        return true;
    }
    if (d.adpcm) {
        got = adpcm_chunk(d.source, chunk, d.table, &d.have_table, &d.running, &d.held_nibble, buf);
        d.ended = got < chunk;
        return true;
    }
    got = raw_chunk(d, buf, chunk);
    return true;
}

// A second running sum over the values (delta-coded data).
void integrate(s16* buf, u32 count) {
    i16& delta_last = smp_decoder().delta_last;
    u16 last = static_cast<u16>(delta_last);
    for (u32 i = 0; i < count; ++i) {
        last = static_cast<u16>(last + static_cast<u16>(buf[i]));
        buf[i] = static_cast<s16>(last);
    }
    delta_last = static_cast<i16>(last);
}

// Averages groups of `factor` values (fewer at the chunk's end) while output
// frames are still wanted; answers the outputs, left at the buffer's start.
u32 shrink_chunk(s16* buf, u32 chunk, u32 factor, u32& left) {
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
    return o;
}

// Stores `count` values at the destination, which advances: 16-bit values,
// or their high bytes, or (for the second channel of a stereo sample) the
// average with what is there.
void store_chunk(u8*& out, const s16* buf, u32 count, u16 dst_format, bool average) {
    const bool out16 = (dst_format & SMP_16BIT) != 0;
    if (average) {
        average_into(out, buf, count, out16, (dst_format & SMP_SIGNED) != 0);
        out += static_cast<std::size_t>(count) * (out16 ? sizeof(s16) : 1u);
    } else if (out16) {
        std::memcpy(out, buf, static_cast<std::size_t>(count) * sizeof(s16));
        out += static_cast<std::size_t>(count) * sizeof(s16);
    } else {
        for (u32 o = 0; o < count; ++o) out[o] = static_cast<u8>(static_cast<u16>(buf[o]) >> 8);
        out += count;
    }
}

bool decode_frames(void* dest, u32 frames, u16 src_format, u16 dst_format, i32 shrink_factor,
                   Reader* source, bool average) {
    if (frames == 0) return true;
    if (dest == nullptr) {
        vars().lib_error = ERR_SAMPLE_MEMORY;
        return false;
    }
    if (source == nullptr) {
        vars().lib_error = ERR_SAMPLE_FORMAT;
        return false;
    }
    // Normally prepared by smp_decode_begin; a caller that skipped it still
    // gets a buffer, released by the next smp_decode_end.
    s16* const buf = work_buffer();
    if (buf == nullptr) {
        err_report(ERR_NO_MEMORY);
        return false;
    }

    SourceData data{};
    data.source = source;
    data.vlc = (src_format & SMP_VLC_DELTA) != 0;
    data.packed = !data.vlc && (src_format & SMP_IT_PACKED) != 0;
    data.adpcm = !data.vlc && !data.packed && (src_format & SMP_ADPCM4) != 0;
    data.wide = !data.adpcm && (src_format & SMP_16BIT) != 0;
    data.big_endian = (src_format & SMP_BIG_ENDIAN) != 0;
    data.delta = (src_format & SMP_DELTA) != 0;
    const bool raw_8bit = !data.vlc && !data.packed && !data.adpcm && !data.wide;
    const bool flip = ((src_format ^ dst_format) & SMP_SIGNED) != 0;
    // Frames past the end of the data are silence in the wanted signedness.
    const s16 silence = (dst_format & SMP_SIGNED) ? s16{0} : s16{-32768};
    // A factor of 1 averages groups of one value: the same as no shrinking.
    const u32 factor = shrink_factor > 1 ? static_cast<u32>(shrink_factor) : 0u;

    u8* out = static_cast<u8*>(dest);
    u32 left = frames;
    while (left > 0) {
        u32 chunk = min_u32(left, SMP_CHUNK_FRAMES);
        // Marker printed for raw 8-bit chunks of this size, before their data.
        if (vars().out_trace != 0 && raw_8bit && chunk == 744) std::printf("blahs");

        u32 got = 0;
        if (!read_chunk(data, buf, chunk, got)) return false;
        if (data.delta) integrate(buf, got);
        if (flip) {
            for (u32 i = 0; i < got; ++i) buf[i] = static_cast<s16>(static_cast<u16>(buf[i]) ^ 0x8000u);
        }
        for (u32 i = got; i < chunk; ++i) buf[i] = silence;

        u32 outs = chunk;
        if (factor != 0) {
            outs = shrink_chunk(buf, chunk, factor, left);
        } else {
            left -= chunk;
        }
        store_chunk(out, buf, outs, dst_format, average);
    }

    if (data.packed && data.budget > 0 && !data.ended) source->seek_to(source, data.budget, SEEK_CUR);
    // The stream's unused bytes are passed over, as far as a seek reaches.
    if (data.vlc && data.vlc_state.budget > 0 && !data.ended) {
        const u32 rest = data.vlc_state.budget;
        source->seek_to(source, static_cast<s32>(rest > static_cast<u32>(INT32_MAX) ? INT32_MAX : rest), SEEK_CUR);
    }
    return true;
}

}  // namespace

}  // namespace kestal
