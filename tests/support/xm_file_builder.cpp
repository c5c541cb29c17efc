#include "support/xm_file_builder.h"

#include <algorithm>
#include <cstring>

namespace kestal_test {

namespace {

void add8(std::vector<u8>& out, u8 v) { out.push_back(v); }
void add16(std::vector<u8>& out, u16 v) {
    out.push_back(static_cast<u8>(v & 0xFF));
    out.push_back(static_cast<u8>(v >> 8));
}
void add32(std::vector<u8>& out, u32 v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>((v >> (8 * i)) & 0xFF));
}
void add_text(std::vector<u8>& out, const std::string& text, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) out.push_back(i < text.size() ? static_cast<u8>(text[i]) : 0);
}

std::vector<u8> pack(const XmPattern& p, u16 channels) {
    std::vector<u8> out;
    for (int row = 0; row < p.rows; ++row) {
        for (int c = 0; c < channels; ++c) {
            XmNote n;
            n.row = row;
            n.channel = c;
            for (const XmNote& candidate : p.notes)
                if (candidate.row == row && candidate.channel == c) n = candidate;
            if (!p.pack) {
                out.insert(out.end(), {n.note, n.instrument, n.volume, n.effect, n.parameter});
                continue;
            }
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
    const u16 size = p.declared_size >= 0 ? static_cast<u16>(p.declared_size) : static_cast<u16>(data.size());
    if (version == 0x0102) {
        add32(out, 8);
        add8(out, 0);
        add8(out, static_cast<u8>(p.rows - 1));
    } else {
        add32(out, 9);
        add8(out, 0);
        add16(out, p.rows);
    }
    add16(out, size);
    out.insert(out.end(), data.begin(), data.end());
}

void add_envelope_points(std::vector<u8>& out, const XmEnvelope& e) {
    for (int i = 0; i < 12; ++i) {
        const bool present = i < static_cast<int>(e.points.size());
        add16(out, present ? e.points[static_cast<std::size_t>(i)].first : 0);
        add16(out, present ? e.points[static_cast<std::size_t>(i)].second : 0);
    }
}

u32 sample_length(const XmSample& s) {
    return s.length_override >= 0 ? static_cast<u32>(s.length_override) : static_cast<u32>(s.data.size());
}

void add_instrument_header(std::vector<u8>& out, const XmInstrument& ins) {
    const std::size_t start = out.size();
    const bool extended = !ins.samples.empty() && ins.samples.size() <= 96;
    const u32 size = extended ? 263 : 29;
    add32(out, ins.header_size_override >= 0 ? static_cast<u32>(ins.header_size_override) : size);
    add_text(out, ins.name, 22);
    add8(out, 0);
    add16(out, static_cast<u16>(ins.samples.size()));
    if (!extended) return;
    add32(out, 40);
    out.insert(out.end(), ins.sample_map, ins.sample_map + 96);
    add_envelope_points(out, ins.volume_envelope);
    add_envelope_points(out, ins.panning_envelope);
    add8(out, static_cast<u8>(ins.volume_envelope.points.size()));
    add8(out, static_cast<u8>(ins.panning_envelope.points.size()));
    add8(out, ins.volume_envelope.sustain);
    add8(out, ins.volume_envelope.loop_start);
    add8(out, ins.volume_envelope.loop_end);
    add8(out, ins.panning_envelope.sustain);
    add8(out, ins.panning_envelope.loop_start);
    add8(out, ins.panning_envelope.loop_end);
    add8(out, ins.volume_envelope.type);
    add8(out, ins.panning_envelope.type);
    add8(out, ins.vib_type);
    add8(out, ins.vib_sweep);
    add8(out, ins.vib_depth);
    add8(out, ins.vib_rate);
    add16(out, ins.fadeout);
    while (out.size() - start < size) out.push_back(0);
    for (const XmSample& s : ins.samples) {
        add32(out, sample_length(s));
        add32(out, s.loop_start);
        add32(out, s.loop_length);
        add8(out, s.volume);
        add8(out, static_cast<u8>(s.finetune));
        add8(out, s.type);
        add8(out, s.panning);
        add8(out, static_cast<u8>(s.relative_note));
        add8(out, s.reserved);
        add_text(out, s.name, 22);
    }
}

void add_sample_data(std::vector<u8>& out, const XmInstrument& ins) {
    for (const XmSample& s : ins.samples) out.insert(out.end(), s.data.begin(), s.data.end());
}

}  // namespace

std::vector<u8> XmFile::build() const {
    std::vector<u8> out;
    add_text(out, "Extended Module: ", 17);
    add_text(out, title, 20);
    add8(out, 0x1A);
    add_text(out, tracker, 20);
    add16(out, version);
    add32(out, header_size);
    add16(out, song_length_override ? song_length_override : static_cast<u16>(orders.size()));
    add16(out, restart_position);
    add16(out, channels);
    add16(out, static_cast<u16>(patterns.size()));
    add16(out, static_cast<u16>(instruments.size()));
    add16(out, flags);
    add16(out, speed);
    add16(out, tempo);
    const int table = header_size >= 276 ? 256 : static_cast<int>(header_size) - 20;
    for (int i = 0; i < table; ++i) out.push_back(i < static_cast<int>(orders.size()) ? orders[static_cast<std::size_t>(i)] : 0);

    if (version == 0x0104) {
        for (const XmPattern& p : patterns) add_pattern(out, p, channels, version);
        for (const XmInstrument& ins : instruments) {
            add_instrument_header(out, ins);
            add_sample_data(out, ins);
        }
    } else {
        for (const XmInstrument& ins : instruments) add_instrument_header(out, ins);
        for (const XmPattern& p : patterns) add_pattern(out, p, channels, version);
        for (const XmInstrument& ins : instruments) add_sample_data(out, ins);
    }
    return out;
}

}  // namespace kestal_test
