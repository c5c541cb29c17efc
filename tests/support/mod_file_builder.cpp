/*
 * Gathers the parts of a MOD file through chained setters and turns them into bytes in a single
 * pass. The setters only store values, so nothing is laid out until bytes() writes title, sample
 * headers, song length, restart byte, positions, signature, extension, patterns and sample data in
 * that order. Cells go through raw_cell() into storage that at() grows on demand, and bytes()
 * fills whatever was never set with zeros. order() and song_length() write the same length byte,
 * so the later call wins.
 */
#include "support/mod_file_builder.h"

#include <algorithm>

#include "support/file_bytes.h"

using namespace kestal;

namespace kestal_test {

namespace {

constexpr int kRows = 64;

}  // namespace

std::array<u8, 4> mod_cell_bytes(u16 period, u8 instrument, u8 effect, u8 parameter) {
    // The instrument number is split: bit 4 goes into the first byte, the low four bits into the
    // third. Period 0x1AC, instrument 17, effect 0xC and parameter 0x20 give 11 AC 1C 20. Bits
    // outside these ranges are masked off, so they cannot spill into a neighbouring field.
    return {static_cast<u8>((instrument & 0x10) | ((period >> 8) & 0x0F)), static_cast<u8>(period & 0xFF),
            static_cast<u8>(((instrument & 0x0F) << 4) | (effect & 0x0F)), parameter};
}

ModFileBuilder::ModFileBuilder(std::string signature, int channels)
    : signature_(std::move(signature)), channels_(channels) {}

ModFileBuilder& ModFileBuilder::title(const std::string& name) {
    title_ = name;
    return *this;
}

ModFileBuilder& ModFileBuilder::sample(int number, const ModSampleDesc& desc) {
    if (number >= 1 && number <= 31) samples_[static_cast<std::size_t>(number - 1)] = desc;
    return *this;
}

ModFileBuilder& ModFileBuilder::song_length(u8 length) {
    song_length_ = length;
    return *this;
}

ModFileBuilder& ModFileBuilder::order(const std::vector<u8>& patterns) {
    // Entries past the 128th are dropped, which also keeps the count within a byte. Positions
    // after the new end keep their old values and still count towards the default number of
    // patterns.
    const std::size_t n = std::min<std::size_t>(patterns.size(), positions_.size());
    for (std::size_t i = 0; i < n; ++i) positions_[i] = patterns[i];
    song_length_ = static_cast<u8>(n);
    return *this;
}

ModFileBuilder& ModFileBuilder::restart(u8 value) {
    restart_ = value;
    return *this;
}

ModFileBuilder& ModFileBuilder::position(int index, u8 pattern) {
    if (index >= 0 && index < 128) positions_[static_cast<std::size_t>(index)] = pattern;
    return *this;
}

std::array<u8, 4>& ModFileBuilder::at(int pattern, int row, int channel) {
    // Neither index is checked here; raw_cell() does that first. Setting a cell in pattern 3 first
    // leaves patterns 0 to 2 as empty vectors, which bytes() stores as zero cells.
    if (patterns_.size() <= static_cast<std::size_t>(pattern)) patterns_.resize(static_cast<std::size_t>(pattern) + 1);
    auto& cells = patterns_[static_cast<std::size_t>(pattern)];
    if (cells.empty()) cells.assign(static_cast<std::size_t>(kRows * channels_), std::array<u8, 4>{});
    return cells[static_cast<std::size_t>(row * channels_ + channel)];
}

ModFileBuilder& ModFileBuilder::cell(int pattern, int row, int channel, u16 period, u8 instrument, u8 effect,
                                     u8 parameter) {
    return raw_cell(pattern, row, channel, mod_cell_bytes(period, instrument, effect, parameter));
}

ModFileBuilder& ModFileBuilder::raw_cell(int pattern, int row, int channel, std::array<u8, 4> bytes) {
    // A cell outside the pattern is ignored silently. The pattern number has no upper limit, since
    // at() grows to fit it.
    if (pattern >= 0 && row >= 0 && row < kRows && channel >= 0 && channel < channels_) {
        at(pattern, row, channel) = bytes;
    }
    return *this;
}

ModFileBuilder& ModFileBuilder::stored_patterns(int count) {
    stored_patterns_ = count;
    return *this;
}

ModFileBuilder& ModFileBuilder::split_halves(bool on) {
    split_halves_ = on;
    return *this;
}

ModFileBuilder& ModFileBuilder::header_extension(const std::vector<u8>& bytes) {
    header_extension_ = bytes;
    return *this;
}

std::vector<u8> ModFileBuilder::bytes() const {
    std::vector<u8> out;
    put_text(out, title_, 20);
    for (const ModSampleDesc& s : samples_) {
        put_text(out, s.name, 22);
        put16_be(out, s.length_words);
        out.push_back(s.finetune);
        out.push_back(s.volume);
        put16_be(out, s.loop_start_words);
        put16_be(out, s.loop_length_words);
    }
    out.push_back(song_length_);
    out.push_back(restart_);
    out.insert(out.end(), positions_.begin(), positions_.end());
    put_text(out, signature_, 4);
    out.insert(out.end(), header_extension_.begin(), header_extension_.end());

    int count = stored_patterns_;
    // Only a negative count is derived, so stored_patterns(0) stores none. Positions {0, 2}
    // followed by zeros give 3 patterns; cells set in pattern 3 or later are then not written.
    if (count < 0) count = *std::max_element(positions_.begin(), positions_.end()) + 1;

    // cell_at returns a reference, so this zero cell has to outlive its calls.
    const std::array<u8, 4> empty{};
    for (int p = 0; p < count; ++p) {
        const bool have = static_cast<std::size_t>(p) < patterns_.size() && !patterns_[static_cast<std::size_t>(p)].empty();
        auto cell_at = [&](int row, int channel) -> const std::array<u8, 4>& {
            return have ? patterns_[static_cast<std::size_t>(p)][static_cast<std::size_t>(row * channels_ + channel)] : empty;
        };
        // The split applies to 8 channels only and is ignored otherwise. The second half starts 64
        // x 4 x 4 = 1024 bytes into the pattern.
        if (split_halves_ && channels_ == 8) {
            for (int half = 0; half < 2; ++half) {
                for (int row = 0; row < kRows; ++row) {
                    for (int c = 0; c < 4; ++c) {
                        const auto& b = cell_at(row, half * 4 + c);
                        out.insert(out.end(), b.begin(), b.end());
                    }
                }
            }
        } else {
            for (int row = 0; row < kRows; ++row) {
                for (int c = 0; c < channels_; ++c) {
                    const auto& b = cell_at(row, c);
                    out.insert(out.end(), b.begin(), b.end());
                }
            }
        }
    }

    for (const ModSampleDesc& s : samples_) {
        if (s.data_as_stored) {
            out.insert(out.end(), s.data.begin(), s.data.end());
            continue;
        }
        // Three data bytes with length_words 2 are written as those three and one zero.
        const std::size_t bytes = 2u * s.length_words;
        for (std::size_t i = 0; i < bytes; ++i) out.push_back(i < s.data.size() ? s.data[i] : 0);
    }
    return out;
}

}  // namespace kestal_test
