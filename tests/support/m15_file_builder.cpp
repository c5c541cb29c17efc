/*
 * Serialises a 15-sample module in file order: title, sample headers, song length, restart byte,
 * 128 positions, patterns, then sample data. order() and cell() edit the description and return
 * the object for chaining, and build() only reads it, so it can be called repeatedly.
 */
#include "support/m15_file_builder.h"

#include <algorithm>

#include "support/file_bytes.h"

using namespace kestal;

namespace kestal_test {

M15File::M15File() {
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i].name = "st-01:sample" + std::to_string(i + 1);
}

M15File& M15File::order(const std::vector<u8>& patterns) {
    positions.fill(0);
    const std::size_t n = std::min<std::size_t>(patterns.size(), positions.size());
    for (std::size_t i = 0; i < n; ++i) positions[i] = patterns[i];
    song_length = static_cast<u8>(n);
    return *this;
}

// A pattern is allocated on its first cell as 256 entries, 64 rows of four channels, so row 2,
// channel 3 is entry 11. Patterns skipped over stay empty, and build() writes them as zeros.
M15File& M15File::cell(int pattern, int row, int channel, std::array<u8, 4> bytes) {
    if (cells_.size() <= static_cast<std::size_t>(pattern)) cells_.resize(static_cast<std::size_t>(pattern) + 1);
    auto& p = cells_[static_cast<std::size_t>(pattern)];
    if (p.empty()) p.assign(256, std::array<u8, 4>{});
    p[static_cast<std::size_t>(row * 4 + channel)] = bytes;
    return *this;
}

std::vector<u8> M15File::build() const {
    std::vector<u8> out;
    put_text(out, title, 20);
    for (const ModSampleDesc& s : samples) {
        put_text(out, s.name, 22);
        put16_be(out, s.length_words);
        put8(out, s.finetune);
        put8(out, s.volume);
        put16_be(out, s.loop_start_words);
        put16_be(out, s.loop_length_words);
    }
    put8(out, song_length);
    put8(out, restart);
    for (u8 p : positions) put8(out, p);
    // The maximum covers all 128 position bytes, even those past song_length. Positions 0 and 2
    // give three stored patterns.
    const int count =
        stored_patterns >= 0 ? stored_patterns : *std::max_element(positions.begin(), positions.end()) + 1;
    for (int p = 0; p < count; ++p) {
        const bool have = static_cast<std::size_t>(p) < cells_.size() && !cells_[static_cast<std::size_t>(p)].empty();
        for (std::size_t c = 0; c < 256; ++c) {
            const std::array<u8, 4> b = have ? cells_[static_cast<std::size_t>(p)][c] : std::array<u8, 4>{};
            for (u8 v : b) put8(out, v);
        }
    }
    for (const ModSampleDesc& s : samples) {
        // The header's length decides the byte count: four words with five data bytes write those
        // five and three zeros, while surplus data is cut.
        for (std::size_t i = 0; i < 2u * s.length_words; ++i) put8(out, i < s.data.size() ? s.data[i] : 0);
    }
    return out;
}

}  // namespace kestal_test
