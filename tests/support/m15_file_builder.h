// Composes 15-instrument MOD files byte by byte for loader tests. Samples and
// cells use the 31-instrument builder's descriptions and cell layout.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "kestal/types.h"
#include "support/mod_file_builder.h"

using namespace kestal;

namespace kestal_test {

struct M15File {
    std::string title = "old song";
    // Plain soundtracker samples by default: names of the "st-" disks.
    std::array<ModSampleDesc, 15> samples;
    u8 song_length = 1;
    u8 restart = 0x78;
    std::array<u8, 128> positions{};
    int stored_patterns = -1;  // -1: the highest position byte plus one

    M15File();
    // Sets position bytes from index 0 and the song length to their count.
    M15File& order(const std::vector<u8>& patterns);
    M15File& cell(int pattern, int row, int channel, std::array<u8, 4> bytes);
    std::vector<u8> build() const;

private:
    std::vector<std::vector<std::array<u8, 4>>> cells_;
};

}  // namespace kestal_test
