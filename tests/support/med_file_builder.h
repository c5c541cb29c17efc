// Composes OctaMED MMD0 and MMD1 files byte by byte for loader tests: the
// header, the song record, an optional expansion record, the sample and
// block offset arrays, the sounds and the blocks.
#pragma once

#include <string>
#include <vector>

#include "kestal/types.h"

using namespace kestal;

namespace kestal_test {

struct MedCell {
    int row = 0;
    int track = 0;
    u8 note = 0;
    u8 instrument = 0;  // 1-based, 0 = none
    u8 command = 0;
    u8 parameter = 0;
};

struct MedBlock {
    u16 tracks = 4;
    u16 rows = 64;
    std::vector<MedCell> cells;
};

struct MedSound {
    s16 type = 0;                // 0 sample, -1 synth, -2 hybrid, 1-7 multi-octave kinds
    std::vector<u8> data;        // sample bytes (for a hybrid sound, its sample part)
    u16 loop_start_words = 0;
    u16 loop_length_words = 0;
    s8 transpose = 0;
    u8 volume = 64;              // default volume, 0 to 64
    u8 finetune = 0;             // written in the expansion's sample entries
    u8 hold = 0;                 // written in the expansion's sample entries
    u8 decay = 0;
    std::string name;            // written in the expansion's instrument entries
    bool present = true;         // false: offset 0
};

MedSound med_sound(s16 type, std::vector<u8> data, u16 loop_start_words = 0, u16 loop_length_words = 0);

struct MedFile {
    bool mmd1 = false;
    u16 tempo = 33;
    u8 flags = 0;        // 0x10: hexadecimal volumes; 0x40: 8-channel mode
    u8 flags2 = 0;       // 0x20: beats-per-minute mode; bits 0-4 lines per beat - 1
    u8 secondary_tempo = 6;
    std::vector<u8> positions = {0};
    std::vector<MedSound> sounds = {med_sound(0, std::vector<u8>(16, 0))};
    std::vector<MedBlock> blocks = {MedBlock{}};
    bool expansion = true;
    std::string song_name = "med song";
    std::string annotation;

    // Where build() put things, for tests that damage them.
    mutable u32 song_at = 0;
    mutable u32 sample_array_at = 0;
    mutable u32 block_array_at = 0;
    mutable std::vector<u32> sound_at;
    mutable std::vector<u32> block_at;

    std::vector<u8> build() const;
};

}  // namespace kestal_test
