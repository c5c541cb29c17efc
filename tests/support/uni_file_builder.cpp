/*
 * Produces UNI files of two generations that share little beyond the stored-text form.
 * UniWriter::write() walks a Module in file order, big-endian apart from text lengths, and lets
 * the format number choose field widths, flag bits and opcode numbers. Track opcodes are
 * translated on a copy by searching for the stored number that maps to the library's one, and a
 * track that cannot be stored makes the whole result empty. UniOldFile::build() writes its own
 * plain fields little-endian and takes track bytes as given.
 */
#include "support/uni_file_builder.h"

#include <cstring>

#include "kestal/track.h"
#include "support/file_bytes.h"

using namespace kestal;

namespace kestal_test {

namespace {

// A stored text: little-endian length, then the bytes.
void put_stored_text(std::vector<u8>& out, const char* text) {
    // Null is stored like an empty text, as a zero length with no bytes after it.
    const std::size_t length = text != nullptr ? std::strlen(text) : 0;
    put16_le(out, static_cast<u16>(length));
    for (std::size_t i = 0; i < length; ++i) out.push_back(static_cast<u8>(text[i]));
}

// The opcode of the library's numbering that a stored opcode stands for.
int renumbered(int format, int c) {
    // Each step tests the number as already raised by the steps before, so their order matters. In
    // format 257, stored 49 becomes 50 and then 51, while 52 becomes 53, 54 and then 55. Library
    // opcodes 32, 50 and 54 are therefore never reached there, and from format 261 on the numbers
    // are unchanged.
    if (c >= 32 && format < 261) ++c;
    if (c >= 50 && format < 259) ++c;
    if (c >= 54 && format < 258) ++c;
    return c;
}

// Pairs a flag of the library with the bit that stands for it in the file.
struct FlagBit {
    u16 flag;
    u16 stored;
};

// SMP_* flags above the three shared low bits, and their stored bits, by format.
std::vector<FlagBit> sample_flag_bits(int format) {
    // The newest layout is tested first, so each later test sees just the formats below the
    // previous limit.
    if (format >= 260)
        return {{SMP_BIG_ENDIAN, 0x0008}, {SMP_DELTA, 0x0010},   {SMP_IT_PACKED, 0x0020}, {SMP_LOOP, 0x0100},
                {SMP_BIDI, 0x0200},       {SMP_REVERSE, 0x0400}, {SMP_SUSTAIN, 0x0800},   {SMP_OWN_PAN, 0x1000},
                {SMP_UST_LOOP, 0x2000}};
    if (format >= 258)
        return {{SMP_BIG_ENDIAN, 0x0008}, {SMP_DELTA, 0x0010},   {SMP_IT_PACKED, 0x0020}, {SMP_LOOP, 0x0040},
                {SMP_BIDI, 0x0080},       {SMP_REVERSE, 0x0100}, {SMP_SUSTAIN, 0x0200},   {SMP_OWN_PAN, 0x0400},
                {SMP_UST_LOOP, 0x0800}};
    // Formats 6 and 257 end up here. Delta and big-endian trade places compared with the later
    // layouts, and there is no bit for SMP_IT_PACKED.
    return {{SMP_DELTA, 0x0008},   {SMP_BIG_ENDIAN, 0x0010}, {SMP_LOOP, 0x0020},    {SMP_BIDI, 0x0040},
            {SMP_SUSTAIN, 0x0080}, {SMP_REVERSE, 0x0100},    {SMP_OWN_PAN, 0x0200}, {SMP_UST_LOOP, 0x0400}};
}

// A flag without a row for the format is dropped without notice. A looped 16-bit sample is stored
// as 0x0101 in format 262, 0x0041 in 258 and 0x0021 in 6.
u16 stored_sample_flags(int format, u16 flags) {
    u16 stored = 0;
    if (flags & SMP_16BIT) stored |= 0x0001;
    if (flags & SMP_SIGNED) stored |= 0x0002;
    if (flags & SMP_STEREO) stored |= 0x0004;
    for (const FlagBit& b : sample_flag_bits(format))
        if (flags & b.flag) stored |= b.stored;
    return stored;
}

void put_envelope(std::vector<u8>& out, int format, const Envelope& env) {
    put8(out, env.flags);
    put8(out, env.num_points);
    put8(out, env.sustain_start);
    put8(out, env.sustain_end);
    put8(out, env.loop_start);
    put8(out, env.loop_end);
    // UN06 stores just the points in use, so its envelopes vary in size; the other formats write
    // the full array whatever num_points says.
    const int points = format == UNI_UN06 ? env.num_points : MAX_ENV_POINTS;
    for (int p = 0; p < points; ++p) {
        put16_be(out, static_cast<u16>(env.points[p].pos));
        put16_be(out, static_cast<u16>(env.points[p].value));
    }
}

}  // namespace

int uni_stored_opcode(int format, u8 opcode) {
    // Searches for the inverse of renumbered(). That mapping rises strictly, so at most one stored
    // number can match: in format 257, library opcode 33 is stored as 32, and 32 itself gives -1.
    // Starting at 1 leaves out zero, the byte that ends a track.
    for (int c = 1; c < 256; ++c)
        if (renumbered(format, c) == opcode) return c;
    return -1;
}

// The low five bits of an entry's first byte give its length, that byte included. A track of 0x03,
// two more bytes and 0 is 4 bytes long. A nonzero first byte must have a nonzero length, or the
// walk would not advance.
u32 uni_track_length(const u8* track) {
    u32 at = 0;
    while (track[at] != 0) at += track[at] & 0x1F;
    return at + 1;
}

std::vector<u8> UniWriter::write(const Module& m) const {
    std::vector<u8> out;
    if (format == UNI_UN06) {
        out.insert(out.end(), {'U', 'N', '0', '6', 0});
    } else {
        // The version byte is the format number less 256, so 262 is stored as 6.
        out.insert(out.end(), {'A', 'P', 'U', 'N', 0x01, static_cast<u8>(format - 256)});
    }
    put16_be(out, m.flags);
    put8(out, m.num_channels);
    put8(out, m.num_voices);
    put16_be(out, m.num_positions);
    put16_be(out, m.num_patterns);
    put16_be(out, m.num_tracks);
    put16_be(out, m.num_instruments);
    put16_be(out, m.num_samples);
    put16_be(out, m.restart_position);
    put8(out, m.initial_speed);
    put8(out, static_cast<u8>(m.initial_tempo));
    put8(out, m.initial_volume);
    if (format == UNI_NEWEST) put16_be(out, m.tempo_threshold);
    put_stored_text(out, m.title);
    if (format <= UNI_APUN1) put_stored_text(out, source_name.c_str());
    put_stored_text(out, m.comment);

    for (u32 p = 0; p < m.num_positions; ++p) {
        // The end marker becomes 255 for formats before the newest, which keeps the library's own
        // value. The narrowing to one byte for UN06 comes after this replacement.
        const u16 position = m.positions[p] == ORDER_END && format < UNI_NEWEST ? 255 : m.positions[p];
        if (format == UNI_UN06) put8(out, static_cast<u8>(position));
        else put16_be(out, position);
    }
    for (u32 c = 0; c < m.num_channels; ++c) put16_be(out, m.panning[c]);
    for (u32 c = 0; c < m.num_channels; ++c) put8(out, m.channel_volume[c]);

    for (u32 i = 0; i < m.num_samples; ++i) {
        const Sample& s = m.samples[i];
        put16_be(out, stored_sample_flags(format, s.flags));
        put32_be(out, s.speed);
        put8(out, s.volume);
        put16_be(out, static_cast<u16>(s.panning));
        for (u32 v : {s.length, s.loop_start, s.loop_end, s.sustain_start, s.sustain_end}) put32_be(out, v);
        for (u8 v : {s.global_volume, s.vib_flags, s.vib_type, s.vib_sweep, s.vib_depth, s.vib_rate}) put8(out, v);
        put_stored_text(out, s.name);
    }
    // The instrument count in the header is written either way; the flag decides whether any
    // records follow.
    if (m.flags & MOD_INSTRUMENTS) {
        for (u32 i = 0; i < m.num_instruments; ++i) {
            const Instrument& ins = m.instruments[i];
            for (u8 v : {ins.flags, ins.nna_type, ins.dup_check_action, ins.dup_check_type, ins.global_volume})
                put8(out, v);
            put16_be(out, static_cast<u16>(ins.panning));
            for (u8 v : {ins.pitch_pan_separation, ins.pitch_pan_center, ins.random_volume, ins.random_panning})
                put8(out, v);
            put16_be(out, ins.fadeout);
            put_envelope(out, format, ins.vol_env);
            put_envelope(out, format, ins.pan_env);
            put_envelope(out, format, ins.pitch_env);
            for (u16 number : ins.sample_number) {
                // Sample numbers take two bytes from format 259 on. Earlier formats keep the low
                // byte, so there a number has to stay below 256.
                if (format >= 259) put16_be(out, number);
                else put8(out, static_cast<u8>(number));
            }
            for (u8 note : ins.sample_note) put8(out, note);
            put_stored_text(out, ins.name);
        }
    }

    for (u32 p = 0; p < m.num_patterns; ++p) put16_be(out, m.pattern_rows[p]);
    for (u32 e = 0; e < static_cast<u32>(m.num_patterns) * m.num_channels; ++e) put16_be(out, m.pattern_tracks[e]);
    for (u32 t = 0; t < m.num_tracks; ++t) {
        const u8* track = m.tracks[t];
        // An empty result drops what has been written so far, so a caller gets a whole file or
        // nothing.
        if (track == nullptr) return {};
        const u32 length = uni_track_length(track);
        if (length > 0xFFFF) return {};
        // The module is const, so opcodes are replaced in a copy. One byte replaces one byte, so
        // entry lengths and the track length measured above stay valid.
        std::vector<u8> bytes(track, track + length);
        if (!verbatim_tracks) {
            for (u32 entry = 0; bytes[entry] != 0; entry += bytes[entry] & 0x1F) {
                const u32 end = entry + (bytes[entry] & 0x1F);
                // Starts after the entry's length byte and steps from opcode to opcode, so
                // operands are not mistaken for opcodes.
                for (u32 at = entry + 1; at < end;) {
                    const u8 opcode = bytes[at];
                    const int stored = uni_stored_opcode(format, opcode);
                    // The range check must come before the operand table is indexed below.
                    if (stored < 0 || opcode >= OP_COUNT) return {};
                    bytes[at] = static_cast<u8>(stored);
                    // Operands are counted by the library's opcode, read before the stored number
                    // replaced it.
                    at += 1u + trk_operand_counts[opcode];
                }
            }
        }
        put16_be(out, static_cast<u16>(length));
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    // Sample bytes are joined as given, without a check against the lengths in the sample records.
    for (const std::vector<u8>& data : sample_data) out.insert(out.end(), data.begin(), data.end());
    return out;
}

UniOldFile::UniOldFile() {
    UniOldInstrument ins;
    ins.name = "instrument";
    UniOldSample s;
    s.name = "sample";
    ins.samples.push_back(s);
    instruments.push_back(ins);
    // Gives each default channel its own track, so pattern_tracks and tracks have one entry per
    // channel. A test that changes channels afterwards has to adjust both lists.
    for (u16 c = 0; c < channels; ++c) {
        pattern_tracks.push_back(c);
        tracks.push_back({0x01, 0});  // one empty row
    }
}

std::vector<u8> UniOldFile::build() const {
    // The format becomes the last character of the signature, so 5 gives "UN05".
    std::vector<u8> out = {'U', 'N', '0', static_cast<u8>('0' + format)};
    put8(out, channels);
    put16_le(out, static_cast<u16>(positions.size()));
    if (format == 5) put16_le(out, restart);
    put16_le(out, static_cast<u16>(pattern_rows.size()));
    put16_le(out, static_cast<u16>(tracks.size()));
    put16_le(out, static_cast<u16>(instruments.size()));
    put8(out, speed);
    put8(out, tempo);
    // The position table has a fixed 256 slots, and those past the last position are zero.
    for (std::size_t p = 0; p < 256; ++p) put8(out, p < positions.size() ? positions[p] : 0);
    out.insert(out.end(), panning, panning + 32);
    put8(out, flags);
    put_stored_text(out, title.c_str());
    put_stored_text(out, source_name.c_str());
    put_stored_text(out, comment.c_str());
    for (const UniOldInstrument& ins : instruments) {
        put8(out, static_cast<u8>(ins.samples.size()));
        out.insert(out.end(), ins.map, ins.map + 96);
        // Both envelopes use one fixed shape. A point count above zero sets the flags byte to 1,
        // and twelve points are written whatever the count, at positions 0, 10 and so on to 110
        // with value 32.
        for (u8 points : {ins.vol_points, ins.pan_points}) {
            put8(out, points != 0 ? 1 : 0);  // flags
            put8(out, points);
            put8(out, 0);  // sustain point
            put8(out, 0);  // loop start
            put8(out, 0);  // loop end
            for (int p = 0; p < 12; ++p) {
                put16_le(out, static_cast<u16>(p * 10));
                put16_le(out, 32);
            }
        }
        out.insert(out.end(), ins.vibrato, ins.vibrato + 4);
        put16_le(out, ins.fadeout);
        put_stored_text(out, ins.name.c_str());
        for (const UniOldSample& s : ins.samples) {
            put16_le(out, s.rate);
            put8(out, static_cast<u8>(s.transpose));
            put8(out, s.volume);
            put8(out, s.panning);
            put32_le(out, s.length);
            put32_le(out, s.loop_start);
            put32_le(out, s.loop_end);
            put16_le(out, s.flags);
            put_stored_text(out, s.name.c_str());
        }
    }
    for (u16 rows : pattern_rows) put16_le(out, rows);
    for (u16 t : pattern_tracks) put16_le(out, t);
    for (const std::vector<u8>& track : tracks) {
        // The length word counts the stored bytes with their terminator, so the default empty row
        // is written as length 2.
        put16_le(out, static_cast<u16>(track.size()));
        out.insert(out.end(), track.begin(), track.end());
    }
    out.insert(out.end(), sample_data.begin(), sample_data.end());
    return out;
}

}  // namespace kestal_test
