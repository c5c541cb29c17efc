/*
 * Produces a DIGI module with a fixed-size header, then patterns, then generated sample data.
 * Tests place cells through cell(), which grows the pattern list as needed, and build() writes
 * each pattern either raw or packed behind a row mask table. The channel count shapes both the
 * pattern storage and the cell index, so it has to be set before the first cell() call.
 */
#include "support/digi_file_builder.h"

#include <cstring>

#include "support/file_bytes.h"

using namespace kestal;

namespace kestal_test {

// The sample number is split: bit 4 goes in the first byte, the low four bits in the third. Period
// 428 (0x1AC), sample 17, effect 12 and parameter 32 give 0x11, 0xAC, 0x1C, 0x20.
std::array<u8, 4> digi_cell(u16 period, u8 sample, u8 effect, u8 parameter) {
    return {static_cast<u8>((sample & 0x10) | ((period >> 8) & 0x0F)), static_cast<u8>(period & 0xFF),
            static_cast<u8>(((sample & 0x0F) << 4) | (effect & 0x0F)), parameter};
}

DigiFile& DigiFile::cell(int pattern, int row, int channel, std::array<u8, 4> bytes) {
    // Patterns up to the requested one are created empty, so asking for pattern 2 first also makes
    // 0 and 1.
    while (patterns.size() <= static_cast<std::size_t>(pattern)) {
        patterns.emplace_back(static_cast<std::size_t>(64) * channels, std::array<u8, 4>{});
    }
    // The stored count is only ever raised here, so a larger value set by the test stays in force.
    if (patterns_stored < static_cast<int>(patterns.size())) patterns_stored = static_cast<int>(patterns.size());
    patterns[static_cast<std::size_t>(pattern)][static_cast<std::size_t>(row * channels + channel)] = bytes;
    return *this;
}

std::vector<u8> DigiFile::build() const {
    std::vector<u8> out;
    put_text(out, "DIGI Booster module", 20);
    put_text(out, "V1.6", 4);
    put8(out, 0x16);
    put8(out, channels);
    put8(out, packed ? 1 : 0);
    put_text(out, "", 19);
    // Pattern and order counts are stored less one, so a single pattern or order is written as 0.
    // Both therefore need at least one entry.
    put8(out, static_cast<u8>(patterns_stored - 1));
    put8(out, static_cast<u8>(orders.size() - 1));
    for (std::size_t i = 0; i < 128; ++i) put8(out, i < orders.size() ? orders[i] : 0);
    // Sample fields are stored column by column: all 31 lengths, then all loop starts and so on,
    // hence one loop for each field.
    for (const DigiSampleDesc& s : samples) put32_be(out, s.length);
    for (const DigiSampleDesc& s : samples) put32_be(out, s.loop_start);
    for (const DigiSampleDesc& s : samples) put32_be(out, s.loop_length);
    for (const DigiSampleDesc& s : samples) put8(out, s.volume);
    for (const DigiSampleDesc& s : samples) put8(out, s.finetune);
    put_text(out, title, 32);
    for (const DigiSampleDesc& s : samples) put_text(out, s.name, 30);
    const std::vector<std::array<u8, 4>> empty(static_cast<std::size_t>(64) * channels, std::array<u8, 4>{});
    for (int p = 0; p < patterns_stored; ++p) {
        // Patterns counted in patterns_stored but never filled are written as empty ones.
        const auto& cells = static_cast<std::size_t>(p) < patterns.size() ? patterns[static_cast<std::size_t>(p)] : empty;
        if (!packed) {
            for (const auto& c : cells) out.insert(out.end(), c.begin(), c.end());
            continue;
        }
        std::vector<u8> masks(64, 0);
        std::vector<u8> data;
        for (std::size_t row = 0; row < 64; ++row) {
            for (std::size_t c = 0; c < channels; ++c) {
                // A pattern given with fewer cells than 64 rows of every
                // channel has empty cells after its last.
                const std::size_t at = row * channels + c;
                if (at >= cells.size()) continue;
                const auto& cell = cells[at];
                if (cell == std::array<u8, 4>{}) continue;
                // The top bit stands for channel 0, so cells in channels 0 and 2 give 0xA0. One
                // byte for each row leaves room for 8 channels.
                masks[row] = static_cast<u8>(masks[row] | (0x80 >> c));
                data.insert(data.end(), cell.begin(), cell.end());
            }
        }
        // The size includes the 64 mask bytes: a pattern with two cells is stored as 72.
        put16_be(out, static_cast<u16>(64 + data.size()));
        out.insert(out.end(), masks.begin(), masks.end());
        out.insert(out.end(), data.begin(), data.end());
    }
    // Sample data: each sample's bytes count up from 1.
    for (const DigiSampleDesc& s : samples)
        for (u32 i = 0; i < s.length; ++i) put8(out, static_cast<u8>(i + 1));
    return out;
}

}  // namespace kestal_test
