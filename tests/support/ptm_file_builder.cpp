/*
 * Writes a PtmFile as PTM bytes: header, order and segment tables, instrument records, packed
 * patterns, then sample data. Pattern and sample positions are not known when the tables are
 * written, so build leaves zeros there, remembers where the tables start and patches the entries
 * as each block is appended. Overrides change the stored numbers only, not the data written.
 */
#include "support/ptm_file_builder.h"

#include "support/file_bytes.h"

using namespace kestal;

namespace kestal_test {

namespace {

// Each row scans the whole cell list, so cells may come in any row order, and those sharing a row
// keep their list order. A cell with a row above 63 is never written.
void put_pattern(std::vector<u8>& out, const std::vector<PtmCellDesc>& cells) {
    for (u8 row = 0; row < 64; ++row) {
        for (const PtmCellDesc& c : cells) {
            if (c.row != row) continue;
            u8 flag = static_cast<u8>(c.channel & 0x1F);
            if (c.note >= 0) flag |= 0x20;
            if (c.effect >= 0) flag |= 0x40;
            if (c.volume >= 0) flag |= 0x80;
            put8(out, flag);
            if (c.note >= 0) {
                put8(out, static_cast<u8>(c.note));
                put8(out, static_cast<u8>(c.instrument));
            }
            if (c.effect >= 0) {
                put8(out, static_cast<u8>(c.effect));
                put8(out, static_cast<u8>(c.parameter));
            }
            if (c.volume >= 0) put8(out, static_cast<u8>(c.volume));
        }
        // Zero ends the row, even an empty one, so a pattern without cells takes 64 bytes.
        put8(out, 0);
    }
}

void align16(std::vector<u8>& out) {
    while (out.size() % 16 != 0) out.push_back(0);
}

}  // namespace

std::vector<u8> PtmFile::build() const {
    std::vector<u8> out;
    put_text(out, title, 28);
    put8(out, 26);
    put16_le(out, 0x0203);
    put8(out, 0);
    put16_le(out, static_cast<u16>(order_count >= 0 ? order_count : static_cast<int>(orders.size())));
    put16_le(out, static_cast<u16>(instrument_count >= 0 ? instrument_count : static_cast<int>(instruments.size())));
    put16_le(out, static_cast<u16>(pattern_count >= 0 ? pattern_count : static_cast<int>(patterns.size())));
    put16_le(out, channels);
    put16_le(out, 0);
    put16_le(out, 0);
    put_text(out, "PTMF", 4);
    put_text(out, "", 16);
    for (std::size_t c = 0; c < 32; ++c) put8(out, c < panning.size() ? panning[c] : 0);
    for (std::size_t i = 0; i < 256; ++i) put8(out, i < orders.size() ? orders[i] : 0xFF);
    const std::size_t segments_at = out.size();
    for (int i = 0; i < 128; ++i) put16_le(out, 0);

    const std::size_t instruments_at = out.size();
    for (const PtmInstrumentDesc& in : instruments) {
        put8(out, in.type);
        put_text(out, "", 12);
        put8(out, in.volume);
        put16_le(out, in.c4_speed);
        put16_le(out, 0);
        put32_le(out, 0);  // offset, patched below
        put32_le(out, static_cast<u32>(in.length >= 0 ? in.length : static_cast<long long>(in.data.size())));
        put32_le(out, in.loop_start);
        put32_le(out, in.loop_end);
        put_text(out, "", 14);
        put_text(out, in.name, 28);
        put_text(out, "PTMS", 4);
    }
    for (std::size_t p = 0; p < patterns.size(); ++p) {
        align16(out);
        // Positions are stored in units of 16 bytes, hence the alignment just before. With one
        // instrument the first pattern starts at 608 + 80 = 688 and its entry is 43.
        set16_le(out, segments_at + 2 * p, static_cast<u16>(out.size() / 16));
        put_pattern(out, patterns[p]);
    }
    for (std::size_t i = 0; i < instruments.size(); ++i) {
        const PtmInstrumentDesc& in = instruments[i];
        // An instrument record is 80 bytes long with its data offset at byte 18; both numbers must
        // follow any change to the fields written above.
        const std::size_t header = instruments_at + 80 * i;
        // Unlike patterns, samples are located by a plain byte offset and need no alignment. The
        // offset is taken before the data is appended.
        set32_le(out, header + 18, static_cast<u32>(in.offset >= 0 ? in.offset : static_cast<long long>(out.size())));
        out.insert(out.end(), in.data.begin(), in.data.end());
    }
    return out;
}

}  // namespace kestal_test
