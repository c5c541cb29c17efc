// Composes 31-instrument MOD files byte by byte for loader, corpus and render
// tests. Everything is stored exactly as given, so tests can also build files
// that a loader must refuse (bad signatures, odd counts, truncated data).
#pragma once

#include <array>
#include <string>
#include <vector>

#include "kestal/types.h"

using namespace kestal;

namespace kestal_test {

struct ModSampleDesc {
    std::string name;
    u16 length_words = 0;
    u8 finetune = 0;
    u8 volume = 64;
    u16 loop_start_words = 0;
    u16 loop_length_words = 0;
    // Sample bytes; padded with zeros (or cut) to 2 x length_words on output.
    std::vector<u8> data;
    // Writes `data` exactly as given instead (stored forms of another size).
    bool data_as_stored = false;
};

class ModFileBuilder {
public:
    // `channels` is the number of cells per row stored in each pattern; it is
    // independent of the signature so that mismatched files can be built.
    explicit ModFileBuilder(std::string signature = "M.K.", int channels = 4);

    ModFileBuilder& title(const std::string& name);
    // Sample number 1..31.
    ModFileBuilder& sample(int number, const ModSampleDesc& desc);
    // Sets the song length byte (any value, 0..255).
    ModFileBuilder& song_length(u8 length);
    // Sets position bytes from index 0 and the song length to their count.
    ModFileBuilder& order(const std::vector<u8>& patterns);
    // Sets the restart byte (127 unless set).
    ModFileBuilder& restart(u8 value);
    // Sets one position byte without touching the song length.
    ModFileBuilder& position(int index, u8 pattern);
    // One cell: 12-bit period, instrument 0..31, effect 0..15 and parameter.
    ModFileBuilder& cell(int pattern, int row, int channel, u16 period, u8 instrument = 0,
                         u8 effect = 0, u8 parameter = 0);
    // One cell as its four stored bytes.
    ModFileBuilder& raw_cell(int pattern, int row, int channel, std::array<u8, 4> bytes);
    // Number of patterns stored; by default the highest of all 128 position
    // bytes plus one (the count a loader derives when the tail is clean).
    ModFileBuilder& stored_patterns(int count);
    // Stores 8-channel patterns as two halves (channels 0-3 for all rows, then
    // channels 4-7), the Startrekker layout.
    ModFileBuilder& split_halves(bool on);
    // Bytes stored between the signature and the first pattern (the header
    // extension some trackers write).
    ModFileBuilder& header_extension(const std::vector<u8>& bytes);

    std::vector<u8> bytes() const;

private:
    std::string signature_;
    int channels_;
    std::string title_;
    std::array<ModSampleDesc, 31> samples_{};
    u8 song_length_ = 1;
    u8 restart_ = 127;
    std::array<u8, 128> positions_{};
    int stored_patterns_ = -1;
    bool split_halves_ = false;
    std::vector<u8> header_extension_;
    // [pattern][row][channel] -> 4 bytes, grown on demand.
    std::vector<std::vector<std::array<u8, 4>>> patterns_;

    std::array<u8, 4>& at(int pattern, int row, int channel);
};

// Bytes of one cell as a MOD file stores it.
std::array<u8, 4> mod_cell_bytes(u16 period, u8 instrument, u8 effect, u8 parameter);

}  // namespace kestal_test
