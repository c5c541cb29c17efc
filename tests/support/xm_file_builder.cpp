/*
 * Turns an in-memory description of an XM module into the bytes of a file, so that tests can
 * produce both well-formed and deliberately inconsistent input. The build method writes the fixed
 * header and order table, then hands patterns, instrument headers and sample data to helpers that
 * append to one shared output vector. Position in that vector is the only layout there is, so the
 * order of the writes is the file format. Override fields change the declared sizes and lengths,
 * while the bytes that follow still come from the real contents.
 */
#include "support/xm_file_builder.h"

#include "support/file_bytes.h"

using namespace kestal;

namespace kestal_test {

namespace {

std::vector<u8> pack(const XmPattern& p, u16 channels) {
    std::vector<u8> out;
    for (int row = 0; row < p.rows; ++row) {
        for (int c = 0; c < channels; ++c) {
            XmNote n;
            n.row = row;
            n.channel = c;
            // The scan does not stop at a match, so the last of several notes for one cell wins;
            // notes outside the rows or channels are dropped.
            for (const XmNote& candidate : p.notes)
                if (candidate.row == row && candidate.channel == c) n = candidate;
            if (!p.pack) {
                out.insert(out.end(), {n.note, n.instrument, n.volume, n.effect, n.parameter});
                continue;
            }
            // The high bit marks a packed entry and the low five bits tell which fields follow.
            // Note 49 with instrument 1 becomes 0x83, 49, 1; an empty cell is the single byte
            // 0x80.
            u8 flag = 0x80;
            if (n.note) flag |= 0x01;
            if (n.instrument) flag |= 0x02;
            if (n.volume) flag |= 0x04;
            if (n.effect) flag |= 0x08;
            if (n.parameter) flag |= 0x10;
            out.push_back(flag);
            if (n.note) out.push_back(n.note);
            if (n.instrument) out.push_back(n.instrument);
            if (n.volume) out.push_back(n.volume);
            if (n.effect) out.push_back(n.effect);
            if (n.parameter) out.push_back(n.parameter);
        }
    }
    return out;
}

void add_pattern(std::vector<u8>& out, const XmPattern& p, u16 channels, u16 version) {
    const std::vector<u8> data = p.raw.empty() ? pack(p, channels) : p.raw;
    // Only the declared size changes here; all of the data is still appended below.
    const u16 size = p.declared_size >= 0 ? static_cast<u16>(p.declared_size) : static_cast<u16>(data.size());
    if (version == 0x0102) {
        put32_le(out, 8);
        put8(out, 0);
        // This version keeps the row count minus one in a byte, so 64 rows are stored as 63 and
        // the header is one byte shorter.
        put8(out, static_cast<u8>(p.rows - 1));
    } else {
        put32_le(out, 9);
        put8(out, 0);
        put16_le(out, p.rows);
    }
    put16_le(out, size);
    out.insert(out.end(), data.begin(), data.end());
}

void add_envelope_points(std::vector<u8>& out, const XmEnvelope& e) {
    // Twelve slots are written whatever the number of points, since the fields after them sit at
    // fixed offsets; unused slots are zero.
    for (int i = 0; i < 12; ++i) {
        const bool present = i < static_cast<int>(e.points.size());
        put16_le(out, present ? e.points[static_cast<std::size_t>(i)].first : 0);
        put16_le(out, present ? e.points[static_cast<std::size_t>(i)].second : 0);
    }
}

u32 sample_length(const XmSample& s) {
    return s.length_override >= 0 ? static_cast<u32>(s.length_override) : static_cast<u32>(s.data.size());
}

void add_instrument_header(std::vector<u8>& out, const XmInstrument& ins) {
    const std::size_t start = out.size();
    // Without samples, or with more than 96, the header ends after the sample count and no sample
    // headers are written.
    const bool extended = !ins.samples.empty() && ins.samples.size() <= 96;
    const u32 size = extended ? 263 : 29;
    put32_le(out, ins.header_size_override >= 0 ? static_cast<u32>(ins.header_size_override) : size);
    put_text(out, ins.name, 22);
    put8(out, 0);
    put16_le(out, static_cast<u16>(ins.samples.size()));
    if (!extended) return;
    // Size of one sample header: three 4-byte fields, six single bytes and a 22-byte name.
    put32_le(out, 40);
    out.insert(out.end(), ins.sample_map, ins.sample_map + 96);
    add_envelope_points(out, ins.volume_envelope);
    add_envelope_points(out, ins.panning_envelope);
    put8(out, static_cast<u8>(ins.volume_envelope.points.size()));
    put8(out, static_cast<u8>(ins.panning_envelope.points.size()));
    put8(out, ins.volume_envelope.sustain);
    put8(out, ins.volume_envelope.loop_start);
    put8(out, ins.volume_envelope.loop_end);
    put8(out, ins.panning_envelope.sustain);
    put8(out, ins.panning_envelope.loop_start);
    put8(out, ins.panning_envelope.loop_end);
    put8(out, ins.volume_envelope.type);
    put8(out, ins.panning_envelope.type);
    put8(out, ins.vib_type);
    put8(out, ins.vib_sweep);
    put8(out, ins.vib_depth);
    put8(out, ins.vib_rate);
    put16_le(out, ins.fadeout);
    while (out.size() - start < size) out.push_back(0);
    for (const XmSample& s : ins.samples) {
        put32_le(out, sample_length(s));
        put32_le(out, s.loop_start);
        put32_le(out, s.loop_length);
        put8(out, s.volume);
        put8(out, static_cast<u8>(s.finetune));
        put8(out, s.type);
        put8(out, s.panning);
        put8(out, static_cast<u8>(s.relative_note));
        put8(out, s.reserved);
        put_text(out, s.name, 22);
    }
}

void add_sample_data(std::vector<u8>& out, const XmInstrument& ins) {
    for (const XmSample& s : ins.samples) out.insert(out.end(), s.data.begin(), s.data.end());
}

}  // namespace

std::vector<u8> XmFile::build() const {
    std::vector<u8> out;
    put_text(out, "Extended Module: ", 17);
    put_text(out, title, 20);
    put8(out, 0x1A);
    put_text(out, tracker, 20);
    put16_le(out, version);
    put32_le(out, header_size);
    put16_le(out, song_length_override ? song_length_override : static_cast<u16>(orders.size()));
    put16_le(out, restart_position);
    put16_le(out, channels);
    put16_le(out, static_cast<u16>(patterns.size()));
    put16_le(out, static_cast<u16>(instruments.size()));
    put16_le(out, flags);
    put16_le(out, speed);
    put16_le(out, tempo);
    // The header size counts its own 4 bytes and eight 2-byte fields, 20 in all. A size of 30
    // leaves 10 order entries, and one of 20 or less leaves none.
    const int table = header_size >= 276 ? 256 : static_cast<int>(header_size) - 20;
    for (int i = 0; i < table; ++i) out.push_back(i < static_cast<int>(orders.size()) ? orders[static_cast<std::size_t>(i)] : 0);

    if (version == 0x0104) {
        for (const XmPattern& p : patterns) add_pattern(out, p, channels, version);
        for (const XmInstrument& ins : instruments) {
            add_instrument_header(out, ins);
            add_sample_data(out, ins);
        }
    } else {
        // Other versions put every instrument header before the patterns and all sample data last,
        // instead of each instrument's data right after its header.
        for (const XmInstrument& ins : instruments) add_instrument_header(out, ins);
        for (const XmPattern& p : patterns) add_pattern(out, p, channels, version);
        for (const XmInstrument& ins : instruments) add_sample_data(out, ins);
    }
    return out;
}

}  // namespace kestal_test
