/*
 * Builds the RIFF module held in a J2B file, in either of two forms chosen by J2bFile::am, and
 * wraps it in the compressed outer container. Chunks are composed from the inside out: each body
 * is finished in its own buffer, then put_chunk prefixes the id and size, so no size needs
 * patching. The AM form nests instruments and samples as RIFF chunks of their own and pads odd
 * bodies, while AMFF uses plain chunks without padding. build gives the bare module, and
 * j2b_container takes those bytes as its input.
 */
#include "support/j2b_file_builder.h"

#include <algorithm>
#include <cstring>

#if KESTAL_HAVE_ZLIB
#include <zlib.h>
#endif

namespace kestal_test {

namespace {

using Bytes = std::vector<u8>;

// Keeps only the low byte; put16 and put32 rely on it to store little-endian numbers.
void put8(Bytes& b, u32 v) { b.push_back(static_cast<u8>(v)); }
void put16(Bytes& b, u32 v) {
    put8(b, v & 0xFF);
    put8(b, (v >> 8) & 0xFF);
}
void put32(Bytes& b, u32 v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
void put_text(Bytes& b, const std::string& text, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) put8(b, i < text.size() ? static_cast<u8>(text[i]) : 0);
}
void put_id(Bytes& b, const char* id) {
    for (int i = 0; i < 4; ++i) put8(b, static_cast<u8>(id[i]));
}

// A chunk of `id` around `body`, padded to an even length when asked.
void put_chunk(Bytes& out, const char* id, const Bytes& body, bool padded) {
    put_id(out, id);
    // The size leaves out the pad byte, as RIFF requires, so a reader must round odd sizes up
    // itself.
    put32(out, static_cast<u32>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    if (padded && (body.size() & 1) != 0) put8(out, 0);
}

// Packs the rows into a buffer first, since the data size is stored ahead of them. Cells are
// picked by row and each row ends with a zero byte. Channel 2 with a note and a volume gets head
// 0x62, then instrument, note and volume.
Bytes pattern_body(const J2bPatternDesc& p) {
    Bytes data;
    for (u32 row = 0; row < p.rows; ++row) {
        for (const J2bCellDesc& c : p.cells) {
            if (c.row != row) continue;
            u8 head = static_cast<u8>(c.channel & 0x1F);
            if (c.command >= 0) head |= 0x80;
            if (c.note >= 0) head |= 0x40;
            if (c.volume >= 0) head |= 0x20;
            put8(data, head);
            if (c.command >= 0) {
                // The parameter precedes the command, just as the instrument precedes the note
                // below.
                put8(data, static_cast<u32>(c.parameter));
                put8(data, static_cast<u32>(c.command));
            }
            if (c.note >= 0) {
                put8(data, static_cast<u32>(c.instrument));
                put8(data, static_cast<u32>(c.note));
            }
            if (c.volume >= 0) put8(data, static_cast<u32>(c.volume));
        }
        put8(data, 0);
    }
    Bytes body;
    put8(body, p.number);
    put32(body, static_cast<u32>(data.size()));
    // The row count is stored less one, so 64 rows become 63.
    put8(body, static_cast<u32>(p.rows - 1));
    body.insert(body.end(), data.begin(), data.end());
    return body;
}

// A negative length means the real data size; any other value is stored even if it disagrees with
// the data.
u32 sample_length(const J2bSampleDesc& s) {
    return s.length >= 0 ? static_cast<u32>(s.length) : static_cast<u32>(s.data.size());
}

// A panning of 0 or more also sets flag 0x20; a negative one leaves the bit to s.flags and is
// stored as 0.
u16 sample_flags(const J2bSampleDesc& s) { return static_cast<u16>(s.flags | (s.panning >= 0 ? 0x20 : 0)); }

Bytes amff_instrument(const J2bInstrumentDesc& ins) {
    Bytes b;
    put8(b, 0);
    put8(b, ins.number);
    put_text(b, ins.name, 28);
    put8(b, static_cast<u32>(ins.sample_count >= 0 ? ins.sample_count : static_cast<int>(ins.samples.size())));
    b.insert(b.end(), ins.sample_map.begin(), ins.sample_map.end());
    b.resize(b.size() + 74, 0);  // envelopes
    for (const J2bSampleDesc& s : ins.samples) {
        Bytes h;
        put_text(h, s.name, 28);
        put8(h, static_cast<u32>(std::max(s.panning, 0)));
        put8(h, s.volume);
        put16(h, sample_flags(s));
        put32(h, sample_length(s));
        put32(h, s.loop_start);
        put32(h, s.loop_end);
        put32(h, s.frequency);
        h.resize(h.size() + 8, 0);
        // The sample data shares the SAMP chunk with its 56-byte header, so the chunk size covers
        // both.
        h.insert(h.end(), s.data.begin(), s.data.end());
        put_chunk(b, "SAMP", h, false);
    }
    return b;
}

// Returns the form type and INST chunk without the enclosing RIFF header, which build adds. The
// samples sit inside the INST body, behind its header.
Bytes am_instrument(const J2bInstrumentDesc& ins) {
    Bytes inst;
    put32(inst, 322);
    put8(inst, 0);
    put8(inst, ins.number);
    put_text(inst, ins.name, 32);
    inst.insert(inst.end(), ins.sample_map.begin(), ins.sample_map.end());
    inst.resize(inst.size() + 166, 0);  // envelopes
    put16(inst, static_cast<u32>(ins.sample_count >= 0 ? ins.sample_count : static_cast<int>(ins.samples.size())));
    for (const J2bSampleDesc& s : ins.samples) {
        Bytes samp;
        // 64 is the size of the header bytes after this field: 32 for the name, 8 for four words,
        // 16 for four numbers and 8 zeros.
        put32(samp, 64);
        put_text(samp, s.name, 32);
        // Scales 0-64 to 0-0x7FFF, multiplying first to keep precision: 32 becomes 16383 and 64
        // becomes 32767.
        put16(samp, static_cast<u32>(std::max(s.panning, 0)) * 0x7FFF / 64);
        put16(samp, static_cast<u32>(s.volume) * 0x7FFF / 64);
        put16(samp, sample_flags(s));
        put16(samp, 0x80);
        put32(samp, sample_length(s));
        put32(samp, s.loop_start);
        put32(samp, s.loop_end);
        put32(samp, s.frequency);
        samp.resize(samp.size() + 8, 0);
        samp.insert(samp.end(), s.data.begin(), s.data.end());
        Bytes form;
        put_id(form, "AS  ");
        put_chunk(form, "SAMP", samp, true);
        put_chunk(inst, "RIFF", form, true);
    }
    Bytes form;
    put_id(form, "AI  ");
    put_chunk(form, "INST", inst, true);
    return form;
}

}  // namespace

std::vector<u8> J2bFile::build() const {
    const bool padded = am;
    Bytes body;
    put_id(body, am ? "AM  " : "AMFF");

    Bytes main;
    put_text(main, title, 64);
    put8(main, flags);
    put8(main, channels);
    put8(main, speed);
    put8(main, tempo);
    put16(main, 0x01C5);
    put16(main, 0xFF00);
    put8(main, global_volume);
    // Channels without a given panning get a default that depends on the form.
    for (u32 c = 0; c < channels; ++c) put8(main, c < pannings.size() ? pannings[c] : (am ? 0x40 : 0x20));
    put_chunk(body, am ? "INIT" : "MAIN", main, padded);

    if (with_order) {
        Bytes order;
        // Stored less one, so orders must hold at least one entry when the chunk is written.
        put8(order, static_cast<u32>(orders.size() - 1));
        order.insert(order.end(), orders.begin(), orders.end());
        put_chunk(body, "ORDR", order, padded);
    }
    for (const J2bPatternDesc& p : patterns) put_chunk(body, "PATT", pattern_body(p), padded);
    for (const J2bInstrumentDesc& ins : instruments) {
        if (am) put_chunk(body, "RIFF", am_instrument(ins), true);
        else put_chunk(body, "INST", amff_instrument(ins), false);
    }
    Bytes out;
    // No padding is needed here: the chunks of an AM body are already even, and AMFF is never
    // padded.
    put_chunk(out, "RIFF", body, false);
    return out;
}

// Returns an empty vector when compression fails or zlib is not built in, so callers must check
// for that before loading the result.
std::vector<u8> j2b_container(const std::vector<u8>& riff) {
#if KESTAL_HAVE_ZLIB
    // compressBound gives the worst case for the buffer; compress then overwrites packed_size with
    // the real size, to which the buffer is cut.
    uLongf packed_size = compressBound(static_cast<uLong>(riff.size()));
    Bytes packed(packed_size);
    if (compress(packed.data(), &packed_size, riff.data(), static_cast<uLong>(riff.size())) != Z_OK) return {};
    packed.resize(packed_size);
    // The form type sits at byte 8, behind the RIFF id and size; the length test keeps the
    // comparison inside the buffer.
    const bool am = riff.size() >= 12 && std::memcmp(riff.data() + 8, "AM  ", 4) == 0;
    Bytes out;
    put_id(out, "MUSE");
    put32(out, am ? 0xAFBEADDEu : 0xBEBAADDEu);
    // The total counts the 24-byte header, six fields of four bytes, as well as the packed data.
    put32(out, static_cast<u32>(24 + packed.size()));
    // The checksum covers the compressed bytes, not the module inside them.
    put32(out, static_cast<u32>(crc32(0L, packed.data(), static_cast<uInt>(packed.size()))));
    put32(out, static_cast<u32>(packed.size()));
    put32(out, static_cast<u32>(riff.size()));
    out.insert(out.end(), packed.begin(), packed.end());
    return out;
#else
    (void)riff;
    return {};
#endif
}

}  // namespace kestal_test
