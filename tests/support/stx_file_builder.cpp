/*
 * Lays out an STX image in 16-byte paragraphs and fills in the pointers as the places become
 * known. build() reserves the header and both pointer tables as zeros, appends the order table,
 * blank instrument headers, patterns and sample data in that order, and writes each paragraph
 * number back into its reserved slot. The padding between the parts is what lets a paragraph
 * number name the start of a part exactly.
 */
#include "support/stx_file_builder.h"

#include <algorithm>
#include <cstring>

#include "support/file_bytes.h"

using namespace kestal;

namespace kestal_test {

namespace {

constexpr u16 kUnmatchedPatternSize = 0xFFFF;

// Rounds down, so the vector must end on a 16-byte boundary when this is called: 64 bytes give
// paragraph 4, but 70 would give 4 as well.
u16 paragraph_of(const std::vector<u8>& out) { return static_cast<u16>(out.size() / 16); }

void append(std::vector<u8>& out, const std::vector<u8>& bytes) {
    for (u8 b : bytes) out.push_back(b);
}

}  // namespace

std::vector<u8> StxFile::build() const {
    const std::size_t ni = instruments.size();
    const std::size_t np = patterns.size();
    std::vector<u8> packed_first = np > 0 ? s3m_pack_pattern(patterns[0]) : std::vector<u8>{};

    std::vector<u8> out;
    out.reserve(4096);
    out.resize(64, 0);
    std::memcpy(out.data(), title.data(), std::min<std::size_t>(title.size(), 20));
    std::memcpy(&out[20], tracker.data(), std::min<std::size_t>(tracker.size(), 8));
    // The size counts the length word itself: 100 packed bytes are stored as 102, the same value
    // that leads the first pattern below. Without length words the field holds 0xFFFF.
    set16_le(out, 28, length_words ? static_cast<u16>(packed_first.size() + 2) : kUnmatchedPatternSize);
    out[43] = speed;
    set16_le(out, 48, static_cast<u16>(np));
    set16_le(out, 50, static_cast<u16>(ni));
    set16_le(out, 52, static_cast<u16>(orders.size()));
    std::memcpy(&out[60], "SCRM", 4);

    set16_le(out, 34, paragraph_of(out));  // instrument pointer table
    const std::size_t instrument_table = out.size();
    out.resize(out.size() + 2 * ni, 0);
    pad_to_paragraph(out);
    set16_le(out, 32, paragraph_of(out));  // pattern pointer table
    const std::size_t pattern_table = out.size();
    out.resize(out.size() + 2 * np, 0);
    pad_to_paragraph(out);
    set16_le(out, 36, paragraph_of(out));  // order table, 32 bytes into its paragraph
    // These 32 zero bytes come before the first order; each order then takes five bytes, its
    // number and four zeros.
    out.resize(out.size() + 32, 0);
    for (u8 order : orders) {
        put8(out, order);
        for (int i = 0; i < 4; ++i) put8(out, 0);
    }
    pad_to_paragraph(out);

    // Offsets of the blank headers are kept because a header needs its data paragraph, which is
    // not known until the patterns have been placed.
    std::vector<std::size_t> instrument_at(ni);
    for (std::size_t i = 0; i < ni; ++i) {
        instrument_at[i] = out.size();
        set16_le(out, instrument_table + 2 * i, paragraph_of(out));
        out.resize(out.size() + 80, 0);
        pad_to_paragraph(out);
    }
    for (std::size_t p = 0; p < np; ++p) {
        set16_le(out, pattern_table + 2 * p, paragraph_of(out));
        const std::vector<u8> packed = s3m_pack_pattern(patterns[p]);
        if (length_words) put16_le(out, static_cast<u16>(packed.size() + 2));
        append(out, packed);
        pad_to_paragraph(out);
    }
    for (std::size_t i = 0; i < ni; ++i) {
        const S3mInstrument& ins = instruments[i];
        // An override changes just the pointer in the header. The data is still appended at its
        // usual place, so later instruments do not move.
        const u32 data_paragraph =
            ins.data_paragraph >= 0 ? static_cast<u32>(ins.data_paragraph) : static_cast<u32>(paragraph_of(out));
        append(out, ins.data);
        pad_to_paragraph(out);
        s3m_put_instrument_header(out, instrument_at[i], ins, data_paragraph);
    }
    return out;
}

}  // namespace kestal_test
