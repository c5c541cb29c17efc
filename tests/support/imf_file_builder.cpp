/*
 * Builds an Imago Orpheus module from an ImfFile description in a single forward pass. No section
 * offsets are stored: patterns, instruments and samples follow one another, so a reader finds the
 * next item from the sizes and counts of the previous one. Fixed record widths therefore matter,
 * and a field of the wrong width shifts everything behind it. Overrides for pattern size and
 * sample count alter the stored number but not the data written.
 */
#include "support/imf_file_builder.h"

#include <algorithm>

#include "support/file_bytes.h"

using namespace kestal;

namespace kestal_test {

namespace {

// Raw bytes win over entries. Otherwise each row is its matching entries and then a zero byte. The
// mask announces what follows: channel 3 with a note and effect1 gives 0xA3, then note,
// instrument, effect1 and parameter1.
std::vector<u8> pack(const ImfPattern& p) {
    if (!p.raw.empty()) return p.raw;
    std::vector<u8> out;
    for (int row = 0; row < p.rows; ++row) {
        for (const ImfEntry& e : p.entries) {
            if (e.row != row) continue;
            u8 mask = static_cast<u8>(e.channel & 0x1F);
            if (e.note >= 0) mask |= 0x20;
            if (e.effect2 >= 0) mask |= 0x40;
            if (e.effect1 >= 0) mask |= 0x80;
            out.push_back(mask);
            if (e.note >= 0) {
                out.push_back(static_cast<u8>(e.note));
                out.push_back(e.instrument);
            }
            // The second effect comes before the first in the stream, matching mask bits 0x40 and
            // 0x80.
            if (e.effect2 >= 0) {
                out.push_back(static_cast<u8>(e.effect2));
                out.push_back(e.parameter2);
            }
            if (e.effect1 >= 0) {
                out.push_back(static_cast<u8>(e.effect1));
                out.push_back(e.parameter1);
            }
        }
        out.push_back(0);
    }
    return out;
}

// Writes 16 position and value pairs, 64 bytes in all; missing nodes become zeros and nodes past
// the sixteenth are dropped.
void put_envelope_points(std::vector<u8>& out, const ImfEnvelope& e) {
    for (std::size_t i = 0; i < 16; ++i) {
        put16_le(out, i < e.nodes.size() ? e.nodes[i].first : 0);
        put16_le(out, i < e.nodes.size() ? e.nodes[i].second : 0);
    }
}

void put_envelope_header(std::vector<u8>& out, const ImfEnvelope& e) {
    // The point count comes from e.points, not from nodes.size(), so a test that adds nodes must
    // set both.
    const u8 bytes[8] = {e.points, e.sustain, e.loop_start, e.loop_end, e.flags, 0, 0, 0};
    for (u8 b : bytes) out.push_back(b);
}

}  // namespace

ImfFile::ImfFile() {
    for (int c = 0; c < 32; ++c) channels[c].status = c < 4 ? 0 : 2;
}

std::vector<u8> ImfFile::build() const {
    std::vector<u8> out;
    put_text(out, title, 32);
    put16_le(out, static_cast<u16>(orders.size()));
    put16_le(out, static_cast<u16>(patterns.size()));
    put16_le(out, static_cast<u16>(instruments.size()));
    put16_le(out, flags);
    // The resize calls pad to absolute offsets: the speed lands at byte 48 and the signature at
    // byte 60.
    out.resize(48, 0);
    out.push_back(speed);
    out.push_back(tempo);
    out.push_back(master_volume);
    out.resize(60, 0);
    put_text(out, "IM10", 4);
    for (const ImfChannel& c : channels) {
        put_text(out, "channel", 12);
        out.push_back(0);  // chorus
        out.push_back(0);  // reverb
        out.push_back(c.panning);
        out.push_back(c.status);
    }
    for (std::size_t i = 0; i < 256; ++i) out.push_back(i < orders.size() ? orders[i] : 0xFF);
    for (const ImfPattern& p : patterns) {
        const std::vector<u8> packed = pack(p);
        // The size includes its own word and the row count, so 64 empty rows are stored as 68.
        put16_le(out, static_cast<u16>(p.size_override >= 0 ? p.size_override : packed.size() + 4));
        put16_le(out, p.rows);
        out.insert(out.end(), packed.begin(), packed.end());
    }
    for (const ImfInstrument& ins : instruments) {
        put_text(out, ins.name, 32);
        out.insert(out.end(), ins.map.begin(), ins.map.end());
        out.insert(out.end(), 8, 0);
        // The three point tables come first and the three envelope headers after them;
        // interleaving them would break the 384-byte instrument record.
        put_envelope_points(out, ins.volume);
        put_envelope_points(out, ins.panning);
        put_envelope_points(out, ins.pitch);
        put_envelope_header(out, ins.volume);
        put_envelope_header(out, ins.panning);
        put_envelope_header(out, ins.pitch);
        put16_le(out, ins.fadeout);
        put16_le(out, static_cast<u16>(ins.sample_count >= 0 ? ins.sample_count : static_cast<int>(ins.samples.size())));
        put_text(out, ins.signature, 4);
        for (const ImfSample& s : ins.samples) {
            put_text(out, s.name, 13);
            out.insert(out.end(), 3, 0);
            put32_le(out, s.length);
            put32_le(out, s.loop_start);
            put32_le(out, s.loop_end);
            put32_le(out, s.rate);
            out.push_back(s.volume);
            out.push_back(s.panning);
            out.insert(out.end(), 14, 0);
            out.push_back(s.flags);
            out.insert(out.end(), 11, 0);
            put_text(out, s.signature, 4);
            // A sample carries no data of its own, so s.length bytes of silence stand behind its
            // 64-byte header.
            out.insert(out.end(), s.length, 0);
        }
    }
    return out;
}

}  // namespace kestal_test
