// Composes IT files byte by byte for loader tests.
#pragma once

#include <string>
#include <vector>

#include "kestal/types.h"

using namespace kestal;

namespace kestal_test {

struct ItSample {
    std::string name = "sample";
    u8 global_volume = 64;
    u8 flags = 0x01;          // 0x02 16-bit, 0x08 compressed, 0x10 loop, 0x20 sustain loop,
                              // 0x40 ping-pong loop, 0x80 ping-pong sustain loop
    u8 volume = 64;
    u8 convert = 0x01;        // 0x01 signed, 0x04 delta
    u8 panning = 32;          // bit 7: panning used
    u32 length = 0;           // frames; 0 = data size (8-bit) or half of it (16-bit)
    u32 loop_start = 0;
    u32 loop_end = 0;
    u32 c5_speed = 8363;
    u32 sustain_start = 0;
    u32 sustain_end = 0;
    u8 vib_speed = 0, vib_depth = 0, vib_rate = 0, vib_waveform = 0;
    std::vector<u8> data;
    s64 data_offset = -1;     // data offset written; -1 = where the data is placed
};

struct ItEnvelope {
    u8 flags = 0;             // 0x01 on, 0x02 loop, 0x04 sustain, 0x08 carry, 0x80 filter (pitch)
    std::vector<std::pair<s8, u16>> points;  // value, tick
    u8 loop_start = 0, loop_end = 0, sustain_start = 0, sustain_end = 0;
};

struct ItInstrument {
    std::string name = "instrument";
    u8 nna = 0, dup_type = 0, dup_action = 0;
    u16 fadeout = 0;
    s8 pp_separation = 0;
    u8 pp_center = 60;
    u8 global_volume = 128;
    u8 panning = 0x80 | 32;   // bit 7 set: not used
    u8 random_volume = 0, random_panning = 0;
    u8 filter_cutoff = 0, filter_resonance = 0;  // bit 7: the setting is used
    // note -> (note, sample) for all 120 notes; empty = every note to sample 1
    std::vector<std::pair<u8, u8>> note_table;
    ItEnvelope volume, panning_env, pitch;
    // Old layout (files made before 2.00).
    u8 old_env_flags = 0;
    std::vector<std::pair<u8, u8>> old_points;  // tick, value; ended by tick 0xFF
    u8 old_dup_check = 0;
};

struct ItFile {
    std::string title = "it test";
    u8 voice_limit = 0;       // 26th byte of the song name
    u16 cwt = 0x0214;
    u16 cmwt = 0x0214;
    u16 flags = 0x01 | 0x04;  // stereo, instruments
    u16 special = 0;
    u8 global_volume = 128;
    u8 speed = 6;
    u8 tempo = 125;
    u8 channel_panning[64];
    u8 channel_volume[64];
    std::vector<u8> orders = {0};
    std::vector<ItInstrument> instruments;
    std::vector<ItSample> samples;
    // Packed pattern data (rows of entries ended by 0), with its row count.
    // An empty data vector with rows 0 stands for a pattern stored at offset 0.
    std::vector<std::pair<u16, std::vector<u8>>> patterns;
    std::string message;      // written when special bit 0x01 is set
    bool midi_config = false; // write an embedded configuration (special bit 0x08)
    std::vector<u8> after_tables;  // written right behind the offset tables (edit history, name blocks)
    std::vector<std::string> sfx_macros;   // 16 entries when midi_config
    std::vector<std::string> zxx_macros;   // 128 entries for Z80-ZFF

    ItFile();
    std::vector<u8> build() const;
};

// Packed-row helpers for patterns: one entry for file channel (1-based).
std::vector<u8> it_entry(int channel, int mask, std::vector<u8> values);

}  // namespace kestal_test
