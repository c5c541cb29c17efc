/*
 * Writes an UltraTracker file straight through in one pass, with no pointers to fill in later. The
 * version is a character, '1' to '4' in text order, and decides which optional fields appear.
 * Tracks are taken as ready-made bytes, which tests compose by joining the results of ult_event()
 * and ult_repeat().
 */
#include "support/ult_file_builder.h"

#include "support/file_bytes.h"

using namespace kestal;

namespace kestal_test {

std::vector<u8> ult_event(u8 note, u8 instrument, u8 effects, u8 parameter_b, u8 parameter_a) {
    return {note, instrument, effects, parameter_b, parameter_a};
}

std::vector<u8> ult_repeat(u8 count, u8 note, u8 instrument, u8 effects, u8 parameter_b, u8 parameter_a) {
    return {0xFC, count, note, instrument, effects, parameter_b, parameter_a};
}

std::vector<u8> UltFile::build() const {
    std::vector<u8> out;
    put_text(out, "MAS_UTrack_V00", 14);
    out.push_back(static_cast<u8>(version));
    put_text(out, title, 32);
    out.push_back(static_cast<u8>(message.size()));
    if (version >= '2') {
        for (const std::string& line : message) {
            std::string padded = line;
            // Resizing both pads a short line with spaces and cuts a long one, so each line fills
            // its 32 characters.
            padded.resize(32, ' ');
            put_text(out, padded, 32);
        }
    }
    out.push_back(static_cast<u8>(samples.size()));
    for (const UltSample& s : samples) {
        put_text(out, s.name, 32);
        put_text(out, "file.raw", 12);
        put32_le(out, s.loop_start);
        put32_le(out, s.loop_end);
        put32_le(out, s.size_start);
        put32_le(out, s.size_end);
        out.push_back(s.volume);
        out.push_back(s.flags);
        // The rate comes before the finetune and makes the version 4 sample record two bytes
        // longer.
        if (version == '4') put16_le(out, s.rate);
        put16_le(out, static_cast<u16>(s.finetune));
    }
    for (std::size_t i = 0; i < 256; ++i) out.push_back(i < orders.size() ? orders[i] : 0xFF);
    // Channels and patterns are stored less one, so 1 is written as 0. Both must be at least 1,
    // since 0 would wrap to 255.
    out.push_back(static_cast<u8>(channels - 1));
    out.push_back(static_cast<u8>(patterns - 1));
    if (version >= '3') {
        for (u8 c = 0; c < channels; ++c) out.push_back(c < pannings.size() ? pannings[c] : 8);
    }
    // Tracks run through the patterns of one channel before the next: with 2 channels and 3
    // patterns, track 4 is channel 1, pattern 1.
    const std::size_t track_count = static_cast<std::size_t>(channels) * patterns;
    for (std::size_t t = 0; t < track_count; ++t) {
        if (t < tracks.size() && !tracks[t].empty()) {
            out.insert(out.end(), tracks[t].begin(), tracks[t].end());
        } else {
            // One seven-byte repeat event stands for the 64 empty rows.
            const std::vector<u8> empty = ult_repeat(64, 0, 0, 0, 0, 0);
            out.insert(out.end(), empty.begin(), empty.end());
        }
    }
    out.insert(out.end(), sample_data.begin(), sample_data.end());
    return out;
}

}  // namespace kestal_test
