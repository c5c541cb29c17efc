/*
 * Writes a Digital Symphony module from a song description, packing sequence and patterns with LZW
 * on request. The packer uses literal codes only, so it never compresses, yet it has to widen its
 * codes in step with the table a decoder would build. build() first writes all 63 sample slots,
 * then sequence, patterns and sample bodies, and blank samples must be skipped alike in the slots
 * and the bodies.
 */
#include "support/dsym_file_builder.h"

#include "support/file_bytes.h"

namespace kestal_test {

namespace {

void put24(std::vector<u8>& out, u32 v) {
    out.push_back(static_cast<u8>(v & 0xFF));
    out.push_back(static_cast<u8>((v >> 8) & 0xFF));
    out.push_back(static_cast<u8>((v >> 16) & 0xFF));
}

}  // namespace

// Fields are packed from bit 0 up with widths of 6, 7 (plus one unused bit), 6 and 12 bits. Note
// 1, sample 2, command 3 and value 4 give 0x40C081. Bits beyond a field's width are cut off.
u32 dsym_note(u8 note, u8 sample, u8 command, u16 value) {
    return static_cast<u32>(note & 0x3F) | (static_cast<u32>(sample & 0x7F) << 6) |
           (static_cast<u32>(command & 0x3F) << 14) | (static_cast<u32>(value & 0xFFF) << 20);
}

std::vector<u8> dsym_lzw_literals(const std::vector<u8>& bytes) {
    std::vector<u8> out;
    u32 buffer = 0;
    u32 held = 0;
    // The code width follows the decoder's table, which grows by one entry
    // with every code after the first.
    u32 width = 9;
    u32 next = 258;
    u32 index = 0;
    auto code = [&](u32 c) {
        // Codes are packed low bits first. Fewer than 8 bits remain from the previous call, so
        // adding at most 13 always fits in 32.
        buffer |= c << held;
        held += width;
        if (index++ >= 1 && next < 8192) {
            ++next;
            // The first 255 codes use 9 bits; the last of them brings next to 512, so code 256 is
            // the first with 10. Growth stops at 13 bits.
            if (next >= (1u << width) && width < 13) ++width;
        }
        while (held >= 8) {
            out.push_back(static_cast<u8>(buffer & 0xFF));
            buffer >>= 8;
            held -= 8;
        }
    };
    for (u8 b : bytes) code(b);
    code(257);
    // Writes the last partial byte, its unused high bits zero.
    if (held > 0) out.push_back(static_cast<u8>(buffer & 0xFF));
    while (out.size() % 4 != 0) out.push_back(0);
    return out;
}

std::vector<u8> DsymFile::build() const {
    std::vector<u8> out;
    // Letters are stored as their place in the alphabet, so B becomes 2 and A becomes 1.
    for (char c : std::string("BASSTRAK")) out.push_back(static_cast<u8>(c - 64));
    out.push_back(version);
    out.push_back(voices);
    put16_le(out, static_cast<u16>(sequence.size()));
    put16_le(out, static_cast<u16>(patterns.size()));
    put24(out, 0);
    for (std::size_t i = 0; i < 63; ++i) {
        // A blank slot is this single byte, with no name and no length after it.
        if (i >= samples.size() || samples[i].blank) {
            out.push_back(0x80);
            continue;
        }
        // Names carry a length and no terminator; the characters themselves come later with the
        // sample body.
        out.push_back(static_cast<u8>(samples[i].name.size()));
        put24(out, samples[i].frames / 2);
    }
    out.push_back(static_cast<u8>(title.size()));
    put_text(out, title, title.size());
    out.resize(out.size() + 8, 0xFF);
    std::vector<u8> seq;
    for (const auto& position : sequence)
        for (u16 p : position) put16_le(seq, p);
    out.push_back(pack_sequence ? 1 : 0);
    const std::vector<u8> seq_stored = pack_sequence ? dsym_lzw_literals(seq) : seq;
    out.insert(out.end(), seq_stored.begin(), seq_stored.end());
    // Without patterns the packing byte is left out too, not just the data.
    if (!patterns.empty()) {
        std::vector<u8> pats;
        for (const auto& p : patterns)
            for (u32 w : p) put32_le(pats, w);
        out.push_back(pack_patterns ? 1 : 0);
        const std::vector<u8> stored = pack_patterns ? dsym_lzw_literals(pats) : pats;
        out.insert(out.end(), stored.begin(), stored.end());
    }
    for (const DsymSampleDesc& s : samples) {
        if (s.blank) continue;
        put_text(out, s.name, s.name.size());
        put24(out, s.loop_start / 2);
        put24(out, s.loop_length / 2);
        out.push_back(s.volume);
        out.push_back(static_cast<u8>(s.finetune));
        // This only labels the data. The bytes after it are copied as given, so the test must
        // supply them already in that packing.
        out.push_back(s.packing);
        out.insert(out.end(), s.data.begin(), s.data.end());
    }
    return out;
}

}  // namespace kestal_test
