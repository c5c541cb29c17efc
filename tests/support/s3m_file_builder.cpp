/*
 * Lays out an S3M file from a description of its header, instruments and patterns. Because
 * pointers count 16-byte paragraphs, build pads before each block it points to, collects the
 * pointers while appending and writes them into their reserved table last. Instrument headers are
 * reserved as zeros and filled in at the end too, when the place of their sample data is known.
 * The packing and header helpers can also be used by themselves.
 */
#include "support/s3m_file_builder.h"

#include <algorithm>
#include <cstring>

#include "support/file_bytes.h"

using namespace kestal;

namespace kestal_test {

void pad_to_paragraph(std::vector<u8>& out) {
    while (out.size() % 16 != 0) out.push_back(0);
}

// Packs 64 rows, taking events in any order. Fields follow the flag byte as note and instrument,
// volume, then command and parameter, each group present only if its flag is set.
std::vector<u8> s3m_pack_pattern(const std::vector<S3mEvent>& events) {
    std::vector<u8> packed;
    for (int row = 0; row < 64; ++row) {
        std::vector<S3mEvent> in_row;
        for (const S3mEvent& e : events)
            if (e.row == row) in_row.push_back(e);
        // The sort is stable so that several events on one channel and row keep the order the test
        // gave them.
        std::stable_sort(in_row.begin(), in_row.end(),
                         [](const S3mEvent& a, const S3mEvent& b) { return a.channel < b.channel; });
        for (const S3mEvent& e : in_row) {
            u8 flag = static_cast<u8>(e.channel & 0x1F);
            if (e.note >= 0) flag |= 0x20;
            if (e.volume >= 0) flag |= 0x40;
            if (e.command >= 0) flag |= 0x80;
            packed.push_back(flag);
            if (e.note >= 0) {
                packed.push_back(static_cast<u8>(e.note));
                packed.push_back(static_cast<u8>(e.instrument));
            }
            if (e.volume >= 0) packed.push_back(static_cast<u8>(e.volume));
            if (e.command >= 0) {
                packed.push_back(static_cast<u8>(e.command));
                packed.push_back(static_cast<u8>(e.parameter));
            }
        }
        // A zero byte ends the row, so a pattern without events packs to 64 bytes.
        packed.push_back(0);
    }
    return packed;
}

// Fills the header at offset h, where 80 zeroed bytes must already exist. Fields not set here, and
// the rest of a short name, rely on those zeros.
void s3m_put_instrument_header(std::vector<u8>& out, std::size_t h, const S3mInstrument& ins, u32 data_paragraph) {
    out[h] = 1;
    // The paragraph number is split, high part first: 0x12345 stores 0x01 here and 0x2345 in the
    // next word.
    out[h + 13] = static_cast<u8>(data_paragraph >> 16);
    set16_le(out, h + 14, static_cast<u16>(data_paragraph & 0xFFFF));
    set32_le(out, h + 16, ins.length);
    set32_le(out, h + 20, ins.loop_start);
    set32_le(out, h + 24, ins.loop_end);
    out[h + 28] = ins.volume;
    out[h + 30] = ins.packing;
    out[h + 31] = ins.flags;
    set32_le(out, h + 32, ins.c2_speed);
    std::memcpy(&out[h + 48], ins.name.data(), std::min<std::size_t>(ins.name.size(), 28));
    if (ins.scrs) std::memcpy(&out[h + 76], "SCRS", 4);
    // An FM instrument replaces the sample fields written above: the data pointer is cleared, the
    // 12 patch bytes cover length and both loop points, and the tag becomes SCRI whatever scrs
    // says. This has to come last.
    if (ins.fm_type != 0) {
        out[h] = ins.fm_type;
        out[h + 13] = 0;
        set16_le(out, h + 14, 0);
        for (std::size_t i = 0; i < 12; ++i) out[h + 16 + i] = i < ins.fm_patch.size() ? ins.fm_patch[i] : 0;
        out[h + 30] = 0;
        out[h + 31] = 0;
        std::memcpy(&out[h + 76], "SCRI", 4);
    }
}

S3mFile::S3mFile() {
    // Channels 0-3 in use (left, right, right, left), the rest disabled.
    for (int c = 0; c < 32; ++c) channel_settings[c] = 255;
    channel_settings[0] = 0;
    channel_settings[1] = 8;
    channel_settings[2] = 9;
    channel_settings[3] = 1;
}

std::vector<u8> S3mFile::build() const {
    const std::size_t ni = instruments.size();
    const std::size_t np = patterns.size();
    std::vector<u8> out(96, 0);
    std::memcpy(out.data(), title.data(), std::min<std::size_t>(title.size(), 28));
    out[28] = 0x1A;
    out[29] = 16;
    set16_le(out, 32, static_cast<u16>(orders.size()));
    set16_le(out, 34, static_cast<u16>(ni));
    set16_le(out, 36, static_cast<u16>(np));
    set16_le(out, 38, flags);
    set16_le(out, 40, version);
    set16_le(out, 42, sample_format);
    std::memcpy(&out[44], "SCRM", 4);
    out[48] = global_volume;
    out[49] = initial_speed;
    out[50] = initial_tempo;
    out[51] = 0xB0;
    out[52] = 0;
    out[53] = pan_table ? 0xFC : 0;
    std::memcpy(&out[64], channel_settings, 32);
    for (u8 order : orders) out.push_back(order);
    // The table's place is kept because its entries are known only after all blocks are laid out.
    // It holds the instruments first, then the patterns.
    const std::size_t pointer_at = out.size();
    out.resize(out.size() + 2 * (ni + np), 0);
    if (pan_table) out.insert(out.end(), pan_bytes, pan_bytes + 32);
    pad_to_paragraph(out);

    std::vector<u16> pointers(ni + np, 0);
    std::vector<std::size_t> instrument_at(ni);
    for (std::size_t i = 0; i < ni; ++i) {
        instrument_at[i] = out.size();
        // A block at byte 112 gets pointer 7; the padding before it keeps this division exact.
        pointers[i] = static_cast<u16>(out.size() / 16);
        out.resize(out.size() + 80, 0);
        pad_to_paragraph(out);
    }
    for (std::size_t p = 0; p < np; ++p) {
        pointers[ni + p] = static_cast<u16>(out.size() / 16);
        // A non-empty raw pattern is written as given instead of the packed events; an empty one
        // counts as not set.
        std::vector<u8> packed =
            p < raw_patterns.size() && !raw_patterns[p].empty() ? raw_patterns[p] : s3m_pack_pattern(patterns[p]);
        const std::size_t at = out.size();
        out.resize(out.size() + 2, 0);
        // The length word counts itself, so an empty pattern of 64 packed bytes stores 66.
        set16_le(out, at, static_cast<u16>(packed.size() + 2));
        out.insert(out.end(), packed.begin(), packed.end());
        pad_to_paragraph(out);
    }
    for (std::size_t i = 0; i < ni; ++i) {
        const S3mInstrument& ins = instruments[i];
        const std::size_t h = instrument_at[i];
        // The position is read before the data is appended. An override changes only the stored
        // number; the data still goes here.
        const u32 data_paragraph =
            ins.data_paragraph >= 0 ? static_cast<u32>(ins.data_paragraph) : static_cast<u32>(out.size() / 16);
        out.insert(out.end(), ins.data.begin(), ins.data.end());
        pad_to_paragraph(out);
        s3m_put_instrument_header(out, h, ins, data_paragraph);
    }
    // Overrides come after the real pointers are collected, so they win. Their index runs over
    // both kinds: with 2 instruments, index 2 is the first pattern.
    for (const auto& [index, value] : pointer_overrides) pointers[static_cast<std::size_t>(index)] = value;
    for (std::size_t i = 0; i < pointers.size(); ++i) set16_le(out, pointer_at + 2 * i, pointers[i]);
    return out;
}

}  // namespace kestal_test
