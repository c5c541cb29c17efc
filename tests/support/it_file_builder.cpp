/*
 * Builds an Impulse Tracker module from an ItFile description. The header and orders come first,
 * followed by a zeroed table of offsets for instruments, samples and patterns, in that order. Each
 * object is then appended while one running pointer patches its table slot, so the loops must run
 * in the same order as the table. Sample data goes last, and its offsets are patched into the
 * sample headers through positions saved while those were written.
 */
#include "support/it_file_builder.h"

#include "support/file_bytes.h"

using namespace kestal;

namespace kestal_test {

namespace {

// Writes a fixed 82-byte envelope: six bytes of settings, 25 points of three bytes and one closing
// byte. Absent points are zero, but the stored count is the full points.size(), so keep that at 25
// or fewer.
void envelope(std::vector<u8>& o, const ItEnvelope& e) {
    put8(o, e.flags);
    put8(o, static_cast<u8>(e.points.size()));
    put8(o, e.loop_start);
    put8(o, e.loop_end);
    put8(o, e.sustain_start);
    put8(o, e.sustain_end);
    for (int i = 0; i < 25; ++i) {
        const bool present = i < static_cast<int>(e.points.size());
        put8(o, present ? static_cast<u8>(e.points[static_cast<std::size_t>(i)].first) : 0);
        put16_le(o, present ? e.points[static_cast<std::size_t>(i)].second : 0);
    }
    put8(o, 0);
}

// Writes 120 pairs of note and sample. With an empty table note n plays as itself on sample 1; a
// table that is given must hold all 120 entries.
void note_table(std::vector<u8>& o, const ItInstrument& ins) {
    for (int n = 0; n < 120; ++n) {
        if (ins.note_table.empty()) {
            put8(o, static_cast<u8>(n));
            put8(o, 1);
        } else {
            put8(o, ins.note_table[static_cast<std::size_t>(n)].first);
            put8(o, ins.note_table[static_cast<std::size_t>(n)].second);
        }
    }
}

// Both layouts put the name at byte 32 and the note table at byte 64 and differ around them. The
// old one takes its envelope from old_env_flags and old_points and ignores volume, panning_env and
// pitch.
void instrument(std::vector<u8>& o, const ItInstrument& ins, bool old_layout) {
    put_text(o, "IMPI", 4);
    put_text(o, "file", 12);
    put8(o, 0);
    if (old_layout) {
        put8(o, ins.old_env_flags);
        put8(o, 0);  // loop start
        put8(o, 0);  // loop end
        put8(o, 0);  // sustain start
        put8(o, 0);  // sustain end
        put16_le(o, 0);
        put16_le(o, ins.fadeout);
        put8(o, ins.nna);
        put8(o, ins.old_dup_check);
        put16_le(o, 0x0100);
        put8(o, 1);
        put8(o, 0);
        put_text(o, ins.name, 26);
        put_text(o, "", 6);
        note_table(o, ins);
        o.insert(o.end(), 200, 0);
        for (int i = 0; i < 25; ++i) {
            const bool present = i < static_cast<int>(ins.old_points.size());
            // Tick 0xFF ends the list, so at most 24 points leave room for an end mark.
            put8(o, present ? ins.old_points[static_cast<std::size_t>(i)].first : 0xFF);
            put8(o, present ? ins.old_points[static_cast<std::size_t>(i)].second : 0);
        }
        return;
    }
    put8(o, ins.nna);
    put8(o, ins.dup_type);
    put8(o, ins.dup_action);
    put16_le(o, ins.fadeout);
    put8(o, static_cast<u8>(ins.pp_separation));
    put8(o, ins.pp_center);
    put8(o, ins.global_volume);
    put8(o, ins.panning);
    put8(o, ins.random_volume);
    put8(o, ins.random_panning);
    put16_le(o, 0x0214);
    put8(o, 1);
    put8(o, 0);
    put_text(o, ins.name, 26);
    put8(o, ins.filter_cutoff);
    put8(o, ins.filter_resonance);
    put_text(o, "", 4);
    note_table(o, ins);
    envelope(o, ins.volume);
    envelope(o, ins.panning_env);
    envelope(o, ins.pitch);
}

}  // namespace

// With a mask, bit 7 of the channel byte tells the reader that a mask byte follows: channel 1 with
// mask 3 starts 0x81 0x03. A negative mask leaves both out, and the reader reuses that channel's
// last mask. The values are copied as given, so they must match the mask in number and order.
std::vector<u8> it_entry(int channel, int mask, std::vector<u8> values) {
    std::vector<u8> out;
    if (mask >= 0) {
        out.push_back(static_cast<u8>(channel | 0x80));
        out.push_back(static_cast<u8>(mask));
    } else {
        out.push_back(static_cast<u8>(channel));
    }
    out.insert(out.end(), values.begin(), values.end());
    return out;
}

ItFile::ItFile() {
    // Panning 32 is the centre and volume 64 is full.
    for (int c = 0; c < 64; ++c) {
        channel_panning[c] = 32;
        channel_volume[c] = 64;
    }
}

std::vector<u8> ItFile::build() const {
    std::vector<u8> o;
    put_text(o, "IMPM", 4);
    std::string name = title;
    name.resize(26, '\0');
    // The last byte of the name field carries the voice limit, so a title keeps at most 25
    // characters.
    name[25] = static_cast<char>(voice_limit);
    put_text(o, name, 26);
    put16_le(o, 0x1004);
    put16_le(o, static_cast<u16>(orders.size()));
    put16_le(o, static_cast<u16>(instruments.size()));
    put16_le(o, static_cast<u16>(samples.size()));
    put16_le(o, static_cast<u16>(patterns.size()));
    put16_le(o, cwt);
    put16_le(o, cmwt);
    put16_le(o, flags);
    // The bits for the configuration and the message follow from the data: both present with
    // special 0 gives 0x09.
    const u16 special_bits = static_cast<u16>(special | (midi_config ? 0x08 : 0) | (message.empty() ? 0 : 0x01));
    put16_le(o, special_bits);
    put8(o, global_volume);
    put8(o, 48);
    put8(o, speed);
    put8(o, tempo);
    put8(o, 128);
    put8(o, 0);
    put16_le(o, static_cast<u16>(message.size()));
    const std::size_t message_offset_at = o.size();
    put32_le(o, 0);
    put32_le(o, 0);
    o.insert(o.end(), channel_panning, channel_panning + 64);
    o.insert(o.end(), channel_volume, channel_volume + 64);
    o.insert(o.end(), orders.begin(), orders.end());
    const std::size_t pointers_at = o.size();
    const std::size_t pointer_count = instruments.size() + samples.size() + patterns.size();
    // Four bytes per object are reserved now because the offsets are known only once the objects
    // are appended.
    o.insert(o.end(), pointer_count * 4, 0);
    o.insert(o.end(), after_tables.begin(), after_tables.end());
    if (midi_config) {
        put16_le(o, 0);  // no edit history entries
        o.insert(o.end(), 288, 0);
        for (int i = 0; i < 16; ++i) {
            std::string m = i < static_cast<int>(sfx_macros.size()) ? sfx_macros[static_cast<std::size_t>(i)] : "";
            put_text(o, m, 32);
        }
        for (int i = 0; i < 128; ++i) {
            std::string m = i < static_cast<int>(zxx_macros.size()) ? zxx_macros[static_cast<std::size_t>(i)] : "";
            put_text(o, m, 32);
        }
    }
    if (!message.empty()) {
        set32_le(o, message_offset_at, static_cast<u32>(o.size()));
        put_text(o, message, message.size());
    }
    std::size_t pointer = pointers_at;
    for (const ItInstrument& ins : instruments) {
        set32_le(o, pointer, static_cast<u32>(o.size()));
        pointer += 4;
        // Only cwt selects the instrument layout; cmwt has no say in it.
        instrument(o, ins, cwt < 0x0200);
    }
    std::vector<std::size_t> data_offset_at;
    for (const ItSample& s : samples) {
        set32_le(o, pointer, static_cast<u32>(o.size()));
        pointer += 4;
        put_text(o, "IMPS", 4);
        put_text(o, "file", 12);
        put8(o, 0);
        put8(o, s.global_volume);
        put8(o, s.flags);
        put8(o, s.volume);
        put_text(o, s.name, 26);
        put8(o, s.convert);
        put8(o, s.panning);
        // The length is in frames, so 100 bytes of 16-bit data give 50. Compressed data needs an
        // explicit length, because its byte count is not its frame count.
        const u32 frames = s.length ? s.length : static_cast<u32>((s.flags & 0x02) ? s.data.size() / 2 : s.data.size());
        put32_le(o, frames);
        put32_le(o, s.loop_start);
        put32_le(o, s.loop_end);
        put32_le(o, s.c5_speed);
        put32_le(o, s.sustain_start);
        put32_le(o, s.sustain_end);
        data_offset_at.push_back(o.size());
        put32_le(o, 0);
        put8(o, s.vib_speed);
        put8(o, s.vib_depth);
        put8(o, s.vib_rate);
        put8(o, s.vib_waveform);
    }
    for (const auto& [rows, data] : patterns) {
        if (data.empty() && rows == 0) {
            // The slot stays zero but must still be skipped, or later patterns would be patched
            // into the wrong slots.
            pointer += 4;  // stored empty: offset 0
            continue;
        }
        set32_le(o, pointer, static_cast<u32>(o.size()));
        pointer += 4;
        // The stored size covers the packed data alone, without this eight-byte pattern header.
        put16_le(o, static_cast<u16>(data.size()));
        put16_le(o, rows);
        put32_le(o, 0);
        o.insert(o.end(), data.begin(), data.end());
    }
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const s64 offset = samples[i].data_offset;
        // An override changes only the stored offset; the data is still appended here. The signed
        // 64-bit field lets -1 mean unset while any 32-bit offset can be written.
        set32_le(o, data_offset_at[i], offset >= 0 ? static_cast<u32>(offset) : static_cast<u32>(o.size()));
        o.insert(o.end(), samples[i].data.begin(), samples[i].data.end());
    }
    return o;
}

}  // namespace kestal_test
