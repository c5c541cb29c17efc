/*
 * Builds an MMD0 or MMD1 file in one growing buffer. Records are appended in sequence, and each
 * one's start is noted so that the pointers to it can be filled in: the sound and block offset
 * arrays follow the data they index, and the header's offsets are patched last. Offsets in the
 * header, expansion record and arrays count from the start of the file. The positions kept in the
 * mutable members describe the latest build() only, so damage a file using the values from its own
 * build.
 */
#include "support/med_file_builder.h"

#include <utility>

#include "support/file_bytes.h"

using namespace kestal;

namespace kestal_test {

namespace {

// 278 + 256 = 534 bytes, counting the six-byte length and type header.
constexpr u32 kSynthBytes = 278 + 64 * 4;  // synth head, tables and waveform offsets

void put_block(std::vector<u8>& out, const MedBlock& b, bool mmd1) {
    if (mmd1) {
        put16_be(out, b.tracks);
        // Both formats store the last row's number instead of the row count, so 64 rows are
        // written as 63.
        put16_be(out, static_cast<u16>(b.rows - 1));
        put32_be(out, 0);
    } else {
        out.push_back(static_cast<u8>(b.tracks));
        out.push_back(static_cast<u8>(b.rows - 1));
    }
    const std::size_t cell_bytes = mmd1 ? 4 : 3;
    const std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(b.rows) * b.tracks * cell_bytes, 0);
    for (const MedCell& c : b.cells) {
        // Cells are stored row by row: with four tracks, row 2, track 1 is cell 9. The index is
        // used as given, so row and track must lie inside the block. A later cell for the same
        // place replaces the earlier one.
        u8* cell = &out[start + (static_cast<std::size_t>(c.row) * b.tracks + c.track) * cell_bytes];
        if (mmd1) {
            cell[0] = c.note;
            cell[1] = c.instrument;
            cell[2] = c.command;
            cell[3] = c.parameter;
        } else {
            // Three bytes leave six bits for the note and four for the command. The instrument's
            // bits 4 and 5 move to bits 7 and 6 here, and its low four go in the next byte.
            // Instrument 0x15 therefore sets 0x80 here and 0x5 in the upper half of the next byte.
            cell[0] = static_cast<u8>((c.note & 0x3F) | ((c.instrument & 0x10) << 3) | ((c.instrument & 0x20) << 1));
            cell[1] = static_cast<u8>(((c.instrument & 0x0F) << 4) | (c.command & 0x0F));
            cell[2] = c.parameter;
        }
    }
}

}  // namespace

MedSound med_sound(s16 type, std::vector<u8> data, u16 loop_start_words, u16 loop_length_words) {
    MedSound s;
    s.type = type;
    s.data = std::move(data);
    s.loop_start_words = loop_start_words;
    s.loop_length_words = loop_length_words;
    return s;
}

std::vector<u8> MedFile::build() const {
    std::vector<u8> out(52, 0);
    out[0] = 'M';
    out[1] = 'M';
    out[2] = 'D';
    out[3] = mmd1 ? '1' : '0';

    // Song record.
    song_at = static_cast<u32>(out.size());
    // The record has 63 fixed eight-byte slots whatever the number of sounds. Slots without a
    // sound keep volume 64 and zeros elsewhere, and sounds past the 63rd get no slot.
    for (std::size_t i = 0; i < 63; ++i) {
        const MedSound* s = i < sounds.size() ? &sounds[i] : nullptr;
        put16_be(out, s != nullptr ? s->loop_start_words : 0);
        put16_be(out, s != nullptr ? s->loop_length_words : 0);
        out.push_back(0);  // MIDI channel
        out.push_back(0);  // MIDI preset
        out.push_back(s != nullptr ? s->volume : 64);
        out.push_back(s != nullptr ? static_cast<u8>(s->transpose) : 0);
    }
    put16_be(out, static_cast<u16>(blocks.size()));
    put16_be(out, static_cast<u16>(positions.size()));
    for (std::size_t i = 0; i < 256; ++i) out.push_back(i < positions.size() ? positions[i] : 0);
    put16_be(out, tempo);
    out.push_back(0);  // transpose
    out.push_back(flags);
    out.push_back(flags2);
    out.push_back(secondary_tempo);
    out.insert(out.end(), 17, 0);
    out.push_back(static_cast<u8>(sounds.size()));

    // Expansion record and what it points to.
    u32 expansion_at = 0;
    // Without an expansion record its header offset stays 0, and names, annotation, hold, decay
    // and finetune are not written.
    if (expansion) {
        expansion_at = static_cast<u32>(out.size());
        // Reserves the record as zeros, since the positions it must hold are known only once the
        // data behind it is appended.
        out.resize(out.size() + 84, 0);
        const u32 name_at = static_cast<u32>(out.size());
        out.insert(out.end(), song_name.begin(), song_name.end());
        const u32 annotation_at = static_cast<u32>(out.size());
        out.insert(out.end(), annotation.begin(), annotation.end());
        const u32 sample_ext_at = static_cast<u32>(out.size());
        for (const MedSound& s : sounds) {
            const u8 entry[4] = {s.hold, s.decay, 0, s.finetune};
            for (u8 b : entry) out.push_back(b);
        }
        const u32 info_at = static_cast<u32>(out.size());
        for (const MedSound& s : sounds) put_text(out, s.name, 40);
        set32_be(out, expansion_at + 4, sample_ext_at);
        out[expansion_at + 8] = 0;
        // Counts and entry sizes here are big-endian 16-bit values; only the low byte is set, as
        // the high one is already 0.
        out[expansion_at + 9] = static_cast<u8>(sounds.size());
        out[expansion_at + 11] = 4;  // entry size
        // An empty text gets offset 0. Neither text is given a terminating zero, so the stored
        // length marks its end.
        set32_be(out, expansion_at + 12, annotation.empty() ? 0 : annotation_at);
        set32_be(out, expansion_at + 16, static_cast<u32>(annotation.size()));
        set32_be(out, expansion_at + 20, info_at);
        out[expansion_at + 25] = static_cast<u8>(sounds.size());
        out[expansion_at + 27] = 40;  // entry size
        set32_be(out, expansion_at + 44, song_name.empty() ? 0 : name_at);
        set32_be(out, expansion_at + 48, static_cast<u32>(song_name.size()));
    }

    // Sounds, then their offset array.
    sound_at.clear();
    for (const MedSound& s : sounds) {
        if (!s.present) {
            // An absent sound still takes an entry, which keeps the array's indices in step with
            // the sound list.
            sound_at.push_back(0);
            continue;
        }
        const u32 at = static_cast<u32>(out.size());
        sound_at.push_back(at);
        if (s.type == -1 || s.type == -2) {
            put32_be(out, kSynthBytes);
            put16_be(out, static_cast<u16>(s.type));
            // Pads the synth part with zeros up to 534 bytes from the sound's start, leaving all
            // 64 waveform offsets 0. A pure synth sound ends here and its data is ignored.
            out.resize(at + kSynthBytes, 0);
            if (s.type == -2) {
                // This offset counts from the start of the sound, not the file, and 534 is where
                // the sample part begins with its own length and type.
                set32_be(out, at + 278, kSynthBytes);  // first waveform: the sample part
                put32_be(out, static_cast<u32>(s.data.size()));
                put16_be(out, 0);
                out.insert(out.end(), s.data.begin(), s.data.end());
            }
        } else {
            put32_be(out, static_cast<u32>(s.data.size()));
            put16_be(out, static_cast<u16>(s.type));
            out.insert(out.end(), s.data.begin(), s.data.end());
        }
    }
    sample_array_at = static_cast<u32>(out.size());
    for (u32 at : sound_at) put32_be(out, at);

    // Blocks, then their offset array.
    block_at.clear();
    for (const MedBlock& b : blocks) {
        block_at.push_back(static_cast<u32>(out.size()));
        put_block(out, b, mmd1);
    }
    block_array_at = static_cast<u32>(out.size());
    for (u32 at : block_at) put32_be(out, at);

    // Every record is in place by now, so the header can be completed; bytes not set here or at
    // the top remain 0.
    set32_be(out, 8, song_at);
    set32_be(out, 16, block_array_at);
    set32_be(out, 24, sample_array_at);
    set32_be(out, 32, expansion_at);
    return out;
}

}  // namespace kestal_test
