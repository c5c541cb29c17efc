/*
 * Builds an MDL file as a four-byte signature, a version byte and a run of blocks, each with a
 * two-character id and a 32-bit little-endian size. The version's high nibble selects the layout:
 * zero gives fixed 32-track patterns and no instrument or envelope blocks. Tests supply track data
 * already packed, by joining the results of the mdl_ cell helpers, and may supply sample data
 * coded by mdl_code_differences. MdlFile::build() stores both unchanged, so their contents must
 * agree with the fields that describe them.
 */
#include "support/mdl_file_builder.h"

#include <algorithm>

#include "support/file_bytes.h"

using namespace kestal;

namespace kestal_test {

namespace {

void put_block(std::vector<u8>& out, const char* id, const std::vector<u8>& body) {
    put_text(out, id, 2);
    put32_le(out, static_cast<u32>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
}

// Every envelope takes the same room: 15 point pairs, with missing ones written as zeros and extra
// ones dropped, between its number and the sustain and loop bytes.
std::vector<u8> envelopes(const std::vector<MdlEnvelopeDesc>& list) {
    std::vector<u8> b;
    put8(b, static_cast<u8>(list.size()));
    for (const MdlEnvelopeDesc& e : list) {
        put8(b, e.number);
        for (std::size_t i = 0; i < 15; ++i) {
            put8(b, i < e.points.size() ? e.points[i].first : 0);
            put8(b, i < e.points.size() ? e.points[i].second : 0);
        }
        put8(b, e.sustain);
        put8(b, e.loop);
    }
    return b;
}

// Packs values least significant bit first, filling each byte from bit 0 upwards. used_ is the
// next free bit of the last byte; at 0 a new zero byte is appended, so the unused bits of the
// final byte stay 0.
class Bits {
public:
    void put(u32 value, u32 count) {
        for (u32 i = 0; i < count; ++i) {
            if (used_ == 0) bytes.push_back(0);
            if ((value >> i) & 1u) bytes.back() = static_cast<u8>(bytes.back() | (1u << used_));
            used_ = (used_ + 1) & 7u;
        }
    }
    std::vector<u8> bytes;

private:
    u32 used_ = 0;
};

}  // namespace

// The low two bits of the first byte mark a cell with fields, and bits 2 to 7 say which of the six
// follow. Note 49 with instrument 1 gives 0x0F, 49, 1. A field of 0 is left out, so an explicit
// zero cannot be expressed.
std::vector<u8> mdl_cell(u8 note, u8 instrument, u8 volume, u8 effects, u8 data1, u8 data2) {
    std::vector<u8> out = {0x03};
    const u8 fields[6] = {note, instrument, volume, effects, data1, data2};
    for (int i = 0; i < 6; ++i) {
        if (fields[i] == 0) continue;
        out[0] = static_cast<u8>(out[0] | (0x04 << i));
        out.push_back(fields[i]);
    }
    return out;
}

// Six bits hold the count less one, so count must be 1 to 64. Three empty cells give 0x08, and
// three repeats give 0x09.
std::vector<u8> mdl_empty(u8 count) { return {static_cast<u8>((count - 1) << 2)}; }
std::vector<u8> mdl_repeat(u8 count) { return {static_cast<u8>(((count - 1) << 2) | 1)}; }
// The row sits in the upper six bits and must be at most 63; row 5 gives 0x16.
std::vector<u8> mdl_copy(u8 row) { return {static_cast<u8>((row << 2) | 2)}; }

std::vector<u8> mdl_code_differences(const std::vector<u8>& differences) {
    Bits bits;
    for (u8 d : differences) {
        const u32 sign = d >= 128 ? 1 : 0;
        // Negative differences are stored as their complement, which keeps w within 0 to 127: 0xFD
        // becomes sign 1 and w 2.
        const u32 w = sign ? static_cast<u8>(d ^ 0xFF) : d;
        bits.put(sign, 1);
        if (w < 8) {
            bits.put(1, 1);
            bits.put(w, 3);
        } else {
            bits.put(0, 1);
            // Larger values use a unary count of sixteens, written as zero bits and ended by a 1,
            // then a four-bit remainder. For w = 30, w - 8 is 22: one zero, the 1, then 6.
            bits.put(0, (w - 8) / 16);
            bits.put(1, 1);
            bits.put((w - 8) % 16, 4);
        }
    }
    std::vector<u8> out(4 + bits.bytes.size());
    // The count covers only the coded bytes, not these four.
    set32_le(out, 0, static_cast<u32>(bits.bytes.size()));
    std::copy(bits.bytes.begin(), bits.bytes.end(), out.begin() + 4);
    return out;
}

std::vector<u8> MdlFile::build() const {
    const bool old_layout = (version >> 4) == 0;
    std::vector<u8> out;
    put_text(out, "DMDL", 4);
    put8(out, version);
    std::vector<u8> b;
    if (with_info) {
        put_text(b, title, 32);
        put_text(b, "composer", 20);
        // An order_count override changes only this field; the order bytes below still follow the
        // vector, so a test can make the two disagree.
        put16_le(b, static_cast<u16>(order_count >= 0 ? order_count : static_cast<int>(orders.size())));
        put16_le(b, restart);
        put8(b, volume);
        put8(b, speed);
        put8(b, tempo);
        for (u8 c : channels) put8(b, c);
        for (u8 o : orders) put8(b, o);
        // Only channels with bit 7 clear get a name, so the default setup writes four names, not
        // 32.
        for (u8 c : channels)
            if ((c & 0x80) == 0) put_text(b, "channel", 8);
        put_block(out, "IN", b);
    }
    if (!message.empty()) {
        b.assign(message.begin(), message.end());
        b.push_back(0);
        put_block(out, "ME", b);
    }
    if (with_patterns) {
        b.clear();
        put8(b, static_cast<u8>(patterns.size()));
        for (const MdlPatternDesc& p : patterns) {
            if (old_layout) {
                for (std::size_t c = 0; c < 32; ++c) put16_le(b, c < p.tracks.size() ? p.tracks[c] : 0);
            } else {
                put8(b, static_cast<u8>(p.tracks.size()));
                put8(b, p.last_row);
                put_text(b, "pattern", 16);
                for (u16 t : p.tracks) put16_le(b, t);
            }
        }
        put_block(out, "PA", b);
    }
    b.clear();
    put16_le(b, static_cast<u16>(tracks.size()));
    for (const std::vector<u8>& t : tracks) {
        // Each track is preceded by its byte length but not its number, so position in the list is
        // what identifies it.
        put16_le(b, static_cast<u16>(t.size()));
        b.insert(b.end(), t.begin(), t.end());
    }
    put_block(out, "TR", b);
    if (!old_layout) {
        b.clear();
        put8(b, static_cast<u8>(instruments.size()));
        for (const MdlInstrumentDesc& ins : instruments) {
            put8(b, ins.number);
            put8(b, static_cast<u8>(ins.samples.size()));
            put_text(b, ins.name, 32);
            for (const MdlInstrumentSampleDesc& s : ins.samples) {
                for (u8 v : {s.sample, s.last_note, s.volume, s.volume_flags, s.panning, s.panning_flags}) put8(b, v);
                put16_le(b, s.fadeout);
                for (u8 v : {s.vibrato_speed, s.vibrato_depth, s.vibrato_sweep, s.vibrato_form, u8{0}, u8{0}}) put8(b, v);
            }
        }
        put_block(out, "II", b);
        put_block(out, "VE", envelopes(volume_envelopes));
        put_block(out, "PE", envelopes(panning_envelopes));
    }
    b.clear();
    put8(b, static_cast<u8>(samples.size()));
    for (const MdlSampleDesc& s : samples) {
        put8(b, s.number);
        put_text(b, s.name, 32);
        put_text(b, "file", 8);
        if (old_layout) put16_le(b, static_cast<u16>(s.c4_speed));
        else put32_le(b, s.c4_speed);
        // An explicit length is written without touching the data. Coded or 16-bit samples need it
        // when the stored byte count is not the length to declare.
        put32_le(b, static_cast<u32>(s.length >= 0 ? s.length : static_cast<long long>(s.data.size())));
        put32_le(b, s.loop_start);
        put32_le(b, s.loop_length);
        put8(b, s.volume);
        put8(b, s.flags);
    }
    put_block(out, "IS", b);
    b.clear();
    // Sample data is joined with no separators, in the same order as the sample headers above.
    for (const MdlSampleDesc& s : samples) b.insert(b.end(), s.data.begin(), s.data.end());
    put_block(out, "SA", b);
    return out;
}

}  // namespace kestal_test
