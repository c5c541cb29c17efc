/*
 * Writes an MtmFile out as MTM bytes in one forward pass, with nothing patched afterwards. mtm_row
 * packs a cell, row stores it in a track, and build derives the header counts from the lists as
 * they stand, unless an override is set.
 */
#include "support/mtm_file_builder.h"

#include "support/file_bytes.h"

using namespace kestal;

namespace kestal_test {

// The instrument number is split over two bytes: note 24, instrument 18, effect 0xC gives 0x61 (24
// << 2, plus the high bits 1) and 0x2C.
std::array<u8, 3> mtm_row(u8 note, u8 instrument, u8 effect, u8 parameter) {
    return {static_cast<u8>((note << 2) | ((instrument >> 4) & 0x03)),
            static_cast<u8>(((instrument & 0x0F) << 4) | (effect & 0x0F)), parameter};
}

// Tracks count from 1, so a lower number is ignored. Missing tracks up to the requested one are
// added empty; row_number must be 0 to 63.
MtmFile& MtmFile::row(int track, int row_number, std::array<u8, 3> bytes) {
    if (track < 1) return *this;
    if (tracks.size() < static_cast<std::size_t>(track)) tracks.resize(static_cast<std::size_t>(track), {});
    auto& t = tracks[static_cast<std::size_t>(track - 1)];
    for (std::size_t i = 0; i < 3; ++i) t[static_cast<std::size_t>(row_number) * 3 + i] = bytes[i];
    return *this;
}

std::vector<u8> MtmFile::build() const {
    std::vector<u8> out;
    put_text(out, "MTM", 3);
    put8(out, 0x10);
    put_text(out, title, 20);
    put16_le(out, static_cast<u16>(stored_tracks >= 0 ? stored_tracks : static_cast<int>(tracks.size())));
    // The last pattern's index is stored, not the count: one pattern writes 0.
    put8(out, static_cast<u8>(patterns.size() - 1));
    put8(out, static_cast<u8>(last_order >= 0 ? last_order : static_cast<int>(orders.size()) - 1));
    put16_le(out, static_cast<u16>(message.size()));
    put8(out, static_cast<u8>(samples.size()));
    put8(out, 0);
    put8(out, 64);
    put8(out, channels);
    out.insert(out.end(), panning.begin(), panning.end());
    for (const MtmSampleDesc& s : samples) {
        put_text(out, s.name, 22);
        put32_le(out, s.length);
        put32_le(out, s.loop_start);
        put32_le(out, s.loop_end);
        put8(out, s.finetune);
        put8(out, s.volume);
        put8(out, s.attribute);
    }
    for (std::size_t i = 0; i < 128; ++i) put8(out, i < orders.size() ? orders[i] : 0);
    for (const auto& t : tracks) out.insert(out.end(), t.begin(), t.end());
    for (const auto& p : patterns)
        for (u16 number : p) put16_le(out, number);
    out.insert(out.end(), message.begin(), message.end());
    // Sample data: each sample's bytes count up from 1.
    for (const MtmSampleDesc& s : samples)
        for (u32 i = 0; i < s.length; ++i) put8(out, static_cast<u8>(i + 1));
    return out;
}

}  // namespace kestal_test
