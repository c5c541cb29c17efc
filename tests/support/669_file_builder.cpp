/*
 * Assembles the bytes of a 669 module in memory from a description that tests fill in. Cells are
 * stored sparsely by pattern, and build() writes them out between the sample headers and the
 * sample data. The pattern count written comes from patterns, which cell() does not raise, so a
 * cell in a pattern at or beyond that count is left out.
 */
#include "support/669_file_builder.h"

#include "support/file_bytes.h"

using namespace kestal;

namespace kestal_test {

// The instrument is split over two bytes: note 5, instrument 0x12 and volume 9 give 0x15, 0x29.
std::array<u8, 3> cell_669(u8 note, u8 instrument, u8 volume, u8 command) {
    return {static_cast<u8>((note << 2) | ((instrument >> 4) & 0x03)),
            static_cast<u8>(((instrument & 0x0F) << 4) | (volume & 0x0F)), command};
}

File669::File669() {
    orders.fill(0xFF);
    orders[0] = 0;
    tempos.fill(4);
    breaks.fill(63);
}

File669& File669::cell(int pattern, int row, int channel, std::array<u8, 3> bytes) {
    if (cells_.size() <= static_cast<std::size_t>(pattern)) cells_.resize(static_cast<std::size_t>(pattern) + 1);
    // Patterns skipped by the resize stay empty and are written as empty cells.
    auto& p = cells_[static_cast<std::size_t>(pattern)];
    if (p.empty()) p.assign(64 * 8, EMPTY_CELL_669);
    p[static_cast<std::size_t>(row * 8 + channel)] = bytes;
    return *this;
}

std::vector<u8> File669::build() const {
    std::vector<u8> out;
    put_text(out, signature, 2);
    // The message is cut or padded with spaces to exactly 108 bytes.
    for (std::size_t i = 0; i < 108; ++i) put8(out, i < message.size() ? static_cast<u8>(message[i]) : ' ');
    put8(out, static_cast<u8>(samples.size()));
    put8(out, static_cast<u8>(patterns));
    put8(out, restart);
    out.insert(out.end(), orders.begin(), orders.end());
    out.insert(out.end(), tempos.begin(), tempos.end());
    out.insert(out.end(), breaks.begin(), breaks.end());
    for (const Sample669& s : samples) {
        put_text(out, s.name, 13);
        put32_le(out, static_cast<u32>(s.length));
        put32_le(out, static_cast<u32>(s.loop_start));
        put32_le(out, static_cast<u32>(s.loop_end));
    }
    for (int p = 0; p < patterns; ++p) {
        const bool have = static_cast<std::size_t>(p) < cells_.size() && !cells_[static_cast<std::size_t>(p)].empty();
        for (std::size_t c = 0; c < 64 * 8; ++c) {
            const std::array<u8, 3> b = have ? cells_[static_cast<std::size_t>(p)][c] : EMPTY_CELL_669;
            out.insert(out.end(), b.begin(), b.end());
        }
    }
    for (const Sample669& s : samples)
        for (s32 i = 0; i < s.length; ++i) put8(out, 0x80);
    return out;
}

}  // namespace kestal_test
