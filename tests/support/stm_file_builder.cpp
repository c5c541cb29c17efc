/*
 * Builds an STM image front to back in one growing byte vector, so each field's place follows from
 * what was written before it. Cells set through cell() gather in cells_, a store that grows by
 * pattern, and build() later reads it without changing it. Patterns that were never touched come
 * out as empty cells, so a test describes just what it cares about. Cells set in a pattern
 * numbered at or above the patterns field are kept but not written.
 */
#include "support/stm_file_builder.h"

#include <cstring>

#include "support/file_bytes.h"

using namespace kestal;

namespace kestal_test {

std::array<u8, 4> stm_cell(u8 note, u8 instrument, int volume, u8 command, u8 parameter) {
    // The volume is split over two bytes. Volume 45 with instrument 3 and command 2 gives a second
    // byte of 0x1D (3 << 3 | 5) and a third of 0x52 (5 << 4 | 2). No volume sets bit 7 of the
    // third byte, which lifts the value past 127.
    const u8 v = volume < 0 ? 0 : static_cast<u8>(volume);
    u8 b2 = static_cast<u8>((((v >> 3) & 0x07) << 4) | (command & 0x0F));
    if (volume < 0) b2 |= 0x80;
    return {note, static_cast<u8>((instrument << 3) | (v & 0x07)), b2, parameter};
}

StmFile& StmFile::cell(int pattern, int row, int channel, std::array<u8, 4> bytes) {
    if (cells_.size() <= static_cast<std::size_t>(pattern)) cells_.resize(static_cast<std::size_t>(pattern) + 1);
    auto& p = cells_[static_cast<std::size_t>(pattern)];
    // The first cell set in a pattern fills the whole pattern with empty cells, so the others need
    // no setting. Row 2, channel 1 is then index 9.
    if (p.empty()) p.assign(256, stm_cell(0xFF));
    p[static_cast<std::size_t>(row * 4 + channel)] = bytes;
    return *this;
}

std::vector<u8> StmFile::build() const {
    std::vector<u8> out;
    put_text(out, title, 20);
    put_text(out, tracker, 8);
    put8(out, 0x1A);
    put8(out, file_type);
    put8(out, major_version);
    put8(out, minor_version);
    put8(out, tempo);
    put8(out, static_cast<u8>(patterns));
    put8(out, 64);
    for (int i = 0; i < 13; ++i) put8(out, 0);
    for (const StmSampleDesc& s : samples) {
        put_text(out, s.name, 12);
        put8(out, 0);
        put8(out, 0);
        put16_le(out, 0);
        put16_le(out, s.length);
        put16_le(out, s.loop_start);
        put16_le(out, s.loop_end);
        put8(out, s.volume);
        put8(out, 0);
        put16_le(out, s.c_frequency);
        put32_le(out, 0);
        put16_le(out, 0);
    }
    // Overwrites four bytes already written for the first sample record, so the file keeps its
    // size and later offsets do not move.
    if (scrm_at_60) std::memcpy(&out[60], "SCRM", 4);
    for (std::size_t i = 0; i < 128; ++i) put8(out, i < orders.size() ? orders[i] : 99);
    for (int p = 0; p < patterns; ++p) {
        const bool have = static_cast<std::size_t>(p) < cells_.size() && !cells_[static_cast<std::size_t>(p)].empty();
        for (std::size_t c = 0; c < 256; ++c) {
            const std::array<u8, 4> b = have ? cells_[static_cast<std::size_t>(p)][c] : stm_cell(0xFF);
            out.insert(out.end(), b.begin(), b.end());
        }
    }
    for (const StmSampleDesc& s : samples) {
        while (out.size() % 16 != 0) put8(out, 0);
        // A length of 5 with 3 data bytes writes those 3 and two zeros; data past the length is
        // dropped.
        for (std::size_t i = 0; i < s.length; ++i) put8(out, i < s.data.size() ? s.data[i] : 0);
    }
    return out;
}

}  // namespace kestal_test
