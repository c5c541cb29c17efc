// Extended modules of format versions 1.02 to 1.04.

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/samples.h"
#include "kestal/track.h"
#include "io/bytes.h"
#include "module/load.h"
#include "samples/decoder.h"

namespace kestal {

namespace {

constexpr char kSignature[] = "Extended Module: ";
constexpr int kSignatureLength = 17;
constexpr int kOrderTableSize = 256;
constexpr int kEnvelopePoints = 12;
constexpr int kMappedNotes = 96;
// Most rows a pattern may have. The row count is a 16-bit field, but every
// row of every channel is converted even when the file stores nothing for it,
// so a few bytes of pattern headers claiming 65535 rows each would keep the
// loader busy for minutes; files are written with at most 256 (or, by some
// trackers, 1024) rows.
constexpr u32 kMaxPatternRows = 1024;
// A reserved byte of 0xAD marks 8-bit sample data stored as 4-bit table
// codes: a 16-byte difference table, then two frames a byte. The header's
// length then counts frames, not stored bytes.
constexpr u8 kAdpcmSampleMark = 0xAD;
// Sample type bits.
constexpr u8 kTypeSixteenBit = 0x10;
constexpr u8 kTypeStereo = 0x20;
// A Vorbis-coded sample's data: the decoded length in bytes (u32), then the
// Ogg stream. The decoded length is held to this many frames per stored byte,
// far beyond what the codec reaches, so a damaged length sizes no huge buffer.
constexpr u32 kVorbisLengthBytes = 4;
constexpr u32 kVorbisMaxFramesPerByte = 128;

struct XmHeader {
    u8 signature[kSignatureLength];
    u8 module_name[21];
    u8 tracker_name[20];
    u16 version;
    u32 header_size;
    u16 song_length;
    u16 restart_position;
    u16 channels;
    u16 patterns;
    u16 instruments;
    u16 flags;
    u16 speed;
    u16 tempo;
    u8 orders[kOrderTableSize];
};

struct XmCell {
    u8 note;
    u8 instrument;
    u8 volume;
    u8 effect;
    u8 parameter;
};

struct XmSampleHeader {
    u32 length;
    u32 loop_start;
    u32 loop_length;
    u8 volume;
    s8 finetune;
    u8 type;
    u8 panning;
    s8 relative_note;
    u8 reserved;
    u8 name[22];
    u8 vib_type;
    u8 vib_sweep;
    u8 vib_depth;
    u8 vib_rate;
};

// The fixed part of the header as the file stores it; the order table
// follows, as long as the header size says.
struct XmFileHeader {
    u8 signature[kSignatureLength];
    u8 module_name[21];  // 20 bytes of name, then 0x1A
    u8 tracker_name[20];
    LE16 version;
    LE32 header_size;
    LE16 song_length;
    LE16 restart_position;
    LE16 channels;
    LE16 patterns;
    LE16 instruments;
    LE16 flags;
    LE16 speed;
    LE16 tempo;
};
static_assert(sizeof(XmFileHeader) == 80, "the fixed header is 80 bytes");

// One load's scratch: the header and every sample's header and data offset.
struct XmLoad {
    XmHeader header{};
    std::vector<XmSampleHeader> sample_headers;
    std::vector<u32> sample_offsets;
};

s32 position(Load& ld) { return ld.position(); }

// Moves forward to an absolute position that the caller knows lies within
// the file.
void skip_to(Load& ld, s64 target) {
    if (target > position(ld)) ld.seek(static_cast<u64>(target));
}


bool is_adpcm(const XmSampleHeader& s) { return s.reserved == kAdpcmSampleMark; }

// Bytes the sample's data occupies in the file.
u32 stored_bytes(const XmSampleHeader& s) {
    if (!is_adpcm(s)) return s.length;
    return ldr_add_capped(SMP_ADPCM_TABLE_BYTES, s.length / 2 + (s.length & 1));
}

bool xm_test(Load& ld) {
    u8 bytes[38];
    if (!ld.read_bytes(bytes, 38)) return false;
    return std::memcmp(bytes, kSignature, kSignatureLength) == 0 && bytes[37] == 0x1A;
}

char* xm_load_title(Load& ld) { return ld.read_text_at(17, 21, 1); }

// Unpacks one entry; answers the number of bytes it took.
int xm_read_note(Load& ld, XmCell& cell) {
    cell = XmCell{};
    const u8 b = ld.read_u8();
    if ((b & 0x80) == 0) {
        cell.note = b;
        cell.instrument = ld.read_u8();
        cell.volume = ld.read_u8();
        cell.effect = ld.read_u8();
        cell.parameter = ld.read_u8();
        return 5;
    }
    int taken = 1;
    if (b & 0x01) { cell.note = ld.read_u8(); ++taken; }
    if (b & 0x02) { cell.instrument = ld.read_u8(); ++taken; }
    if (b & 0x04) { cell.volume = ld.read_u8(); ++taken; }
    if (b & 0x08) { cell.effect = ld.read_u8(); ++taken; }
    if (b & 0x10) { cell.parameter = ld.read_u8(); ++taken; }
    return taken;
}

void convert_volume_column(u8 v) {
    const u8 x = v & 0x0F;
    switch (v >> 4) {
    case 0x1: case 0x2: case 0x3: case 0x4:
        trk_pt_effect(0xC, static_cast<u8>(v - 0x10));
        break;
    case 0x5:
        if (v == 0x50) trk_pt_effect(0xC, 0x40);
        break;
    case 0x6:
        if (x != 0) trk_effect(OP_XM_A, x);
        break;
    case 0x7:
        if (x != 0) trk_effect(OP_XM_A, static_cast<u16>(x << 4));
        break;
    case 0x8:
        trk_pt_effect(0xE, static_cast<u8>(0xB0 + x));
        break;
    case 0x9:
        trk_pt_effect(0xE, static_cast<u8>(0xA0 + x));
        break;
    case 0xA:
        trk_effect(OP_XM_4, static_cast<u16>(x << 4));
        break;
    case 0xB:
        trk_effect(OP_XM_4, x);
        break;
    case 0xC:
        trk_pt_effect(0x8, static_cast<u8>(x << 4));
        break;
    case 0xD:
        if (x != 0) trk_effect(OP_XM_P, x);
        break;
    case 0xE:
        if (x != 0) trk_effect(OP_XM_P, static_cast<u16>(x << 4));
        break;
    case 0xF:
        trk_pt_effect(0x3, static_cast<u8>(x << 4));
        break;
    default:
        break;
    }
}

void convert_effect(u8 e, u8 d) {
    const u8 hi = d >> 4;
    const u8 lo = d & 0x0F;
    switch (e) {
    case 0x0: case 0x1: case 0x2: case 0x3: case 0x5: case 0x7: case 0x8: case 0x9:
    case 0xB: case 0xC: case 0xF:
        trk_pt_effect(e, d);
        break;
    case 0xD:  // pattern break: the row is given in decimal digits when it can be
        trk_pt_effect(0xD, hi <= 9 && lo <= 9 ? static_cast<u8>(hi * 10 + lo) : d);
        break;
    case 0x4:
        trk_effect(OP_XM_4, d);
        break;
    case 0x6:
        trk_effect(OP_XM_6, d);
        break;
    case 0xA:
        trk_effect(OP_XM_A, d);
        break;
    case 0xE:
        switch (hi) {
        case 0x1: trk_effect(OP_XM_E1, lo); break;
        case 0x2: trk_effect(OP_XM_E2, lo); break;
        case 0xA: trk_effect(OP_XM_EA, lo); break;
        case 0xB: trk_effect(OP_XM_EB, lo); break;
        default: trk_pt_effect(0xE, d); break;
        }
        break;
    case 16:  // G: global volume
        trk_effect(OP_XM_G, d > 64 ? 128 : static_cast<u16>(d * 2));
        break;
    case 17:
        trk_effect(OP_XM_H, d);
        break;
    case 20:
        trk_effect(OP_KEYFADE, d);
        break;
    case 21:
        trk_effect(OP_XM_L, d);
        break;
    case 25:
        trk_effect(OP_XM_P, d);
        break;
    case 27:
        trk_effect(OP_S3M_Q, d);
        break;
    case 29:
        trk_effect(OP_S3M_I, d);
        break;
    case 33:
        if (hi == 1) trk_effect(OP_XM_X1, lo);
        else if (hi == 2) trk_effect(OP_XM_X2, lo);
        break;
    default:
        break;
    }
}

u8* xm_convert_track(const XmCell* cells, u32 rows) {
    trk_reset();
    for (u32 row = 0; row < rows; ++row) {
        const XmCell& cell = cells[row];
        if (cell.note >= 1 && cell.note <= 96) trk_note(static_cast<u8>(cell.note - 1));
        else if (cell.note >= 97) trk_effect(OP_KEYFADE, 0);
        if (cell.instrument != 0) trk_instrument(static_cast<u8>(cell.instrument - 1));
        convert_volume_column(cell.volume);
        convert_effect(cell.effect, cell.parameter);
        trk_new_row();
    }
    return trk_dup();
}

bool xm_load_patterns(Load& ld, const XmHeader& h, bool blank_needed, u16 file_patterns) {
    Module& m = *ld.module;
    const bool v102 = h.version == 0x0102;
    const u32 channels = m.num_channels;
    if (!ld.alloc_tracks() || !ld.alloc_patterns()) return false;
    const s64 size = ld.data_size();
    u32 next_track = 0;

    for (u16 p = 0; p < file_patterns; ++p) {
        const u32 header_length = rd_u32_le(ld.reader);
        const u32 minimum = v102 ? 8 : 9;
        if (header_length < minimum) return ld.fail(ERR_LOAD_PATTERN);
        if (ld.read_u8() != 0) return ld.fail(ERR_LOAD_PATTERN);
        const u32 rows = v102 ? static_cast<u32>(ld.read_u8()) + 1 : rd_u16_le(ld.reader);
        if (rows > kMaxPatternRows) return ld.fail(ERR_LOAD_PATTERN);
        s16 packed = static_cast<s16>(rd_u16_le(ld.reader));
        const s64 data_start = static_cast<s64>(position(ld)) + (header_length - minimum);
        if (ld.at_end() || data_start > size) return ld.fail(ERR_LOAD_PATTERN);
        skip_to(ld, data_start);
        m.pattern_rows[p] = static_cast<u16>(rows);

        if (rows == 0) {
            for (u32 c = 0; c < channels; ++c) {
                u8* track = trk_empty_track(0);
                if (track == nullptr) return false;
                m.tracks[next_track++] = track;
            }
            continue;
        }

        XmCell* cells = static_cast<XmCell*>(mem_calloc(static_cast<std::size_t>(rows) * channels, sizeof(XmCell)));
        if (cells == nullptr) return false;
        for (u32 row = 0; row < rows && packed != 0; ++row) {
            for (u32 c = 0; c < channels && packed != 0; ++c) {
                packed = static_cast<s16>(packed - xm_read_note(ld, cells[c * rows + row]));
                if (packed < 0) {
                    std::free(cells);
                    return ld.fail(ERR_LOAD_PATTERN);
                }
            }
        }
        if (ld.at_end()) {
            std::free(cells);
            return ld.fail(ERR_LOAD_PATTERN);
        }
        if (packed > 0) {
            if (static_cast<s64>(position(ld)) + packed > size) {
                std::free(cells);
                return ld.fail(ERR_LOAD_PATTERN);
            }
            skip_to(ld, static_cast<s64>(position(ld)) + packed);
        }
        for (u32 c = 0; c < channels; ++c) {
            u8* track = xm_convert_track(&cells[c * rows], rows);
            if (track == nullptr) {
                std::free(cells);
                return false;
            }
            m.tracks[next_track++] = track;
        }
        std::free(cells);
    }

    if (blank_needed) {
        m.pattern_rows[file_patterns] = 64;
        for (u32 c = 0; c < channels; ++c) {
            u8* track = trk_empty_track(64);
            if (track == nullptr) return false;
            m.tracks[next_track++] = track;
        }
    }
    return true;
}

// Repairs envelope positions whose high byte was lost: positions must rise.
void xm_fix_envelope(EnvPoint* points, int count) {
    s16 old = points[0].pos;
    for (int i = 1; i < count; ++i) {
        const s16 prev = points[i - 1].pos;
        const s16 read = points[i].pos;
        if (read < prev && read < 256) {
            s16 repaired;
            if (read > old) repaired = static_cast<s16>(read + (prev - old));
            else repaired = static_cast<s16>(read | ((prev + 256) & 0xFF00));
            old = read;
            points[i].pos = repaired;
        } else {
            old = read;
        }
    }
}

struct EnvelopeBytes {
    u16 points[kEnvelopePoints][2];
    u8 count;
    u8 sustain;
    u8 loop_start;
    u8 loop_end;
    u8 type;
};

void store_envelope(Envelope& env, const EnvelopeBytes& src) {
    for (int i = 0; i < kEnvelopePoints; ++i) {
        env.points[i].pos = static_cast<s16>(src.points[i][0]);
        env.points[i].value = static_cast<s16>(static_cast<u16>(src.points[i][1] * 4u));
    }
    env.flags = 0;
    if (src.type & 0x01) env.flags |= ENV_ON;
    if (src.type & 0x02) env.flags |= ENV_SUSTAIN;
    if (src.type & 0x04) env.flags |= ENV_LOOP;
    env.sustain_start = env.sustain_end = src.sustain;
    env.loop_start = src.loop_start;
    env.loop_end = src.loop_end;
    env.num_points = src.count;
    if ((env.flags & ENV_ON) != 0 && env.num_points < 2) env.flags &= static_cast<u8>(~ENV_ON);
    if ((env.flags & ENV_ON) != 0) xm_fix_envelope(env.points, env.num_points);
}

bool xm_load_instruments(Load& ld, XmLoad& st) {
    Module& m = *ld.module;
    const bool v104 = st.header.version == 0x0104;
    // Every instrument header starts with its 4-byte size: a count beyond
    // what the rest of the file can hold names instruments that are not
    // there, and their records are not made.
    const s64 left = ld.data_size() - position(ld);
    const s64 most = left > 0 ? left / 4 : 0;
    if (m.num_instruments > most) m.num_instruments = static_cast<u16>(most > 0 ? most : 1);
    if (!ld.alloc_instruments()) return false;
    const s64 size = ld.data_size();
    u32 data_offset = 0;

    // Instruments the file does not reach (it ends first) play nothing.
    for (u16 i = 0; i < m.num_instruments; ++i) {
        for (u16& n : m.instruments[i].sample_number) n = 0xFFFF;
    }

    for (u16 i = 0; i < m.num_instruments; ++i) {
        Instrument& ins = m.instruments[i];

        const s64 start = position(ld);
        const u32 header_size = rd_u32_le(ld.reader);
        const s64 end = start + header_size;
        const s64 after_size = position(ld);
        if (end > size || end < after_size) break;

        // A header that ends the file leaves the name unread: zero first.
        u8 name[22] = {};
        rd_bytes(name, 22, ld.reader);
        ld.read_u8();  // type
        const u16 sample_count = rd_u16_le(ld.reader);
        ins.name = ldr_dup_string(name, 22, 1);
        if (static_cast<s16>(header_size & 0xFFFF) <= 29) continue;

        rd_u32_le(ld.reader);  // sample header size
        if (sample_count == 0 || sample_count > kMappedNotes) {
            skip_to(ld, end);
            if (ld.at_end()) return ld.fail(ERR_LOAD_SAMPLEINFO);
            continue;
        }

        u8 sample_map[kMappedNotes] = {};
        rd_bytes(sample_map, kMappedNotes, ld.reader);
        EnvelopeBytes vol{}, pan{};
        for (auto& point : vol.points) { point[0] = rd_u16_le(ld.reader); point[1] = rd_u16_le(ld.reader); }
        for (auto& point : pan.points) { point[0] = rd_u16_le(ld.reader); point[1] = rd_u16_le(ld.reader); }
        vol.count = ld.read_u8();
        pan.count = ld.read_u8();
        vol.sustain = ld.read_u8();
        vol.loop_start = ld.read_u8();
        vol.loop_end = ld.read_u8();
        pan.sustain = ld.read_u8();
        pan.loop_start = ld.read_u8();
        pan.loop_end = ld.read_u8();
        vol.type = ld.read_u8();
        pan.type = ld.read_u8();
        const u8 vib_type = ld.read_u8();
        const u8 vib_sweep = ld.read_u8();
        const u8 vib_depth = ld.read_u8();
        const u8 vib_rate = ld.read_u8();
        const u16 fadeout = rd_u16_le(ld.reader);
        if (position(ld) <= end) skip_to(ld, end);
        if (vol.count > kEnvelopePoints) vol.count = kEnvelopePoints;
        if (pan.count > kEnvelopePoints) pan.count = kEnvelopePoints;
        if (ld.at_end()) return ld.fail(ERR_LOAD_SAMPLEINFO);

        // A map entry beyond the instrument's own samples plays nothing; it
        // must not reach into the next instrument's.
        for (int n = 0; n < kMappedNotes; ++n) {
            ins.sample_number[n] =
                sample_map[n] < sample_count ? static_cast<u16>(sample_map[n] + m.num_samples) : u16{0xFFFF};
        }
        ins.fadeout = fadeout;
        store_envelope(ins.vol_env, vol);
        store_envelope(ins.pan_env, pan);

        if (v104) data_offset = 0;
        if (static_cast<u32>(m.num_samples) + sample_count > 0xFFFF) return ld.fail(ERR_LOAD_SAMPLEINFO);
        for (u16 j = 0; j < sample_count; ++j) {
            const u32 index = static_cast<u32>(m.num_samples) + j;
            if (index >= st.sample_headers.size()) {
                st.sample_headers.resize(index + 1, XmSampleHeader{});
                st.sample_offsets.resize(index + 1, 0);
            }
            XmSampleHeader& s = st.sample_headers[index];
            s.length = rd_u32_le(ld.reader);
            s.loop_start = rd_u32_le(ld.reader);
            s.loop_length = rd_u32_le(ld.reader);
            s.volume = ld.read_u8();
            s.finetune = static_cast<s8>(ld.read_u8());
            s.type = ld.read_u8();
            s.panning = ld.read_u8();
            s.relative_note = static_cast<s8>(ld.read_u8());
            s.reserved = ld.read_u8();
            std::memset(s.name, 0, sizeof s.name);  // no stale name after a short read
            rd_bytes(s.name, 22, ld.reader);
            s.vib_type = vib_type;
            s.vib_sweep = vib_sweep;
            s.vib_depth = static_cast<u8>(vib_depth * 4);
            s.vib_rate = vib_rate;
            st.sample_offsets[index] = data_offset;
            data_offset = ldr_add_capped(data_offset, stored_bytes(s));
            if (ld.at_end()) return ld.fail(ERR_LOAD_SAMPLEINFO);
            // Table codes exist for 8-bit frames only.
            if (is_adpcm(s) && (s.type & kTypeSixteenBit) != 0 && s.length != 0) {
                return ld.fail(ERR_MODULE_SAMPLE_FORMAT);
            }
        }

        if (v104) {
            const u32 here = static_cast<u32>(position(ld));
            for (u16 j = 0; j < sample_count; ++j) {
                u32& offset = st.sample_offsets[m.num_samples + j];
                offset = ldr_add_capped(offset, here);
            }
            m.num_samples = static_cast<u16>(m.num_samples + sample_count);
            const s64 data_end = static_cast<s64>(here) + data_offset;
            ld.seek(static_cast<u64>(data_end < size ? data_end : size));
        } else {
            m.num_samples = static_cast<u16>(m.num_samples + sample_count);
        }
    }

    if (m.num_samples == 0) return ld.fail(ERR_LOAD_SAMPLEINFO);
    return true;
}

// Some files carry each sample's data as an Ogg Vorbis stream in place of the
// delta-coded frames: the decoded length in bytes, then the stream. Such
// samples are marked for the Vorbis decoder, their length taken from that
// prefix. A stream without the prefix gives no length and fails the load.
bool xm_mark_vorbis_samples(Load& ld, const XmLoad& st) {
    Module& m = *ld.module;
    for (u16 i = 0; i < m.num_samples; ++i) {
        Sample& s = m.samples[i];
        const XmSampleHeader& x = st.sample_headers[i];
        if (x.length < 8 || is_adpcm(x) || !ld.seek(s.seek_pos)) continue;
        u8 head[8] = {};
        rd_bytes(head, 8, ld.reader);
        if (std::memcmp(head, "OggS", 4) == 0) return ld.fail(ERR_MODULE_SAMPLE_FORMAT);
        if (std::memcmp(head + 4, "OggS", 4) != 0) continue;
        const u32 decoded_bytes = static_cast<u32>(head[0]) | (static_cast<u32>(head[1]) << 8) |
                                  (static_cast<u32>(head[2]) << 16) | (static_cast<u32>(head[3]) << 24);
        const u32 frame_bytes = ((x.type & kTypeSixteenBit) ? 2u : 1u) * ((x.type & kTypeStereo) ? 2u : 1u);
        u64 frames = decoded_bytes / frame_bytes;
        // The stream can be no longer than what the file holds from its start.
        const s64 size = ld.data_size();
        const u64 left = size > static_cast<s64>(s.seek_pos) ? static_cast<u64>(size) - s.seek_pos : 0;
        const u64 stored = x.length < left ? x.length : left;
        if (stored <= kVorbisLengthBytes) return ld.fail(ERR_LOAD_SAMPLEINFO);
        const u64 most = (stored - kVorbisLengthBytes) * kVorbisMaxFramesPerByte;
        if (frames > most) frames = most;
        s.length = static_cast<u32>(frames);
        s.seek_pos = ldr_add_capped(s.seek_pos, kVorbisLengthBytes);
        s.flags = static_cast<u16>((s.flags & ~SMP_FORMAT_MASK) | SMP_VORBIS | SMP_16BIT | SMP_SIGNED);
    }
    return true;
}

char* type_text(const XmHeader& h) {
    char tracker[21];
    std::memcpy(tracker, h.tracker_name, 20);
    tracker[20] = 0;
    for (int i = 20; i >= 0; --i) {
        const s8 c = static_cast<s8>(tracker[i]);
        if (c > 0x20) break;
        tracker[i] = 0;
    }
    const char* name = tracker[0] != 0 ? tracker : "Unknown tracker";
    char text[64];
    std::snprintf(text, sizeof text, "%s (XM format %d.%02d)", name, h.version >> 8, h.version & 0xFF);
    return mem_copy_text(text, std::strlen(text));
}

// Reads the header and the order table and moves to where the header ends;
// false with the code set when the header is refused.
bool read_header(Load& ld, XmHeader& h) {
    // Bytes a short file lacks read as 0xFF, as single byte reads give them,
    // so the checks below refuse such a file as they refuse a damaged one.
    XmFileHeader f;
    std::memset(&f, 0xFF, sizeof f);
    ld.read_record(f);
    std::memcpy(h.signature, f.signature, sizeof h.signature);
    std::memcpy(h.module_name, f.module_name, sizeof h.module_name);
    std::memcpy(h.tracker_name, f.tracker_name, sizeof h.tracker_name);
    h.version = f.version.value();
    if (h.version < 0x0102 || h.version > 0x0104) return ld.fail(ERR_MODULE_FORMAT);
    h.header_size = f.header_size.value();
    h.song_length = f.song_length.value();
    h.restart_position = f.restart_position.value();
    h.channels = f.channels.value();
    h.patterns = f.patterns.value();
    h.instruments = f.instruments.value();
    h.flags = f.flags.value();
    h.speed = f.speed.value();
    h.tempo = f.tempo.value();
    if (h.tempo == 0) return ld.fail(ERR_MODULE_FORMAT);
    // The header size counts from its own field and covers the order table;
    // files with a shorter table let the patterns follow it directly, so the
    // table is read only as far as the header reaches and the data starts
    // where the header ends.
    u32 order_bytes = kOrderTableSize;
    if (h.header_size >= 20 && h.header_size - 20 < kOrderTableSize) order_bytes = h.header_size - 20;
    std::memset(h.orders, 0, sizeof h.orders);
    if (order_bytes > 0) ld.read_bytes(h.orders, order_bytes);
    if (ld.at_end()) return ld.fail(ERR_LOAD_HEADER);
    if (h.header_size >= 20) {
        const s64 data_start = 60 + static_cast<s64>(h.header_size);
        if (data_start > ld.data_size()) return ld.fail(ERR_LOAD_HEADER);
        ld.seek(static_cast<u64>(data_start));
    }
    return true;
}

// The module's header fields and its order list; positions naming a
// pattern the file lacks play an empty one added after the others. Sets
// `blank_needed` and the count of patterns the file stores.
bool set_song(Load& ld, const XmHeader& h, bool& blank_needed, u16& file_patterns) {
    Module& m = *ld.module;
    m.initial_speed = static_cast<u8>(h.speed & 0xFF);
    m.initial_tempo = h.tempo;
    m.type_name = type_text(h);
    if (m.type_name == nullptr) return false;

    // The pattern data interleaves every channel of a row, so a channel count
    // beyond the model's tables cannot be read partially: refuse it.
    const u8 channels = static_cast<u8>(h.channels & 0xFF);
    if (channels > MAX_CHANNELS) return ld.fail(ERR_MODULE_FORMAT);
    m.num_channels = channels;
    m.num_patterns = h.patterns;
    m.title = ldr_dup_string(h.module_name, 20, 1);

    // The order table holds 256 entries; a longer song length has nothing
    // behind it.
    const u16 song_length = h.song_length > kOrderTableSize ? kOrderTableSize : h.song_length;
    m.num_positions = song_length;
    m.restart_position = h.restart_position < song_length ? h.restart_position : 0;
    m.num_instruments = h.instruments;
    m.rules = RULES_FASTTRACKER2;
    m.flags |= MOD_FT_PERIODS | MOD_INSTRUMENTS | MOD_STRICT_END | MOD_ZERO_RETRIG | MOD_OWN_PANNING;
    if (h.flags & 0x01) m.flags |= MOD_LINEAR_FREQ;
    m.tempo_threshold = 32;
    for (int c = 0; c < m.num_channels; ++c) m.channel_volume[c] = 64;

    if (!ld.alloc_positions(static_cast<u16>(song_length + 1))) return false;
    blank_needed = false;
    for (u16 i = 0; i < song_length; ++i) {
        u16 pattern = h.orders[i];
        if (pattern >= m.num_patterns) {
            pattern = m.num_patterns;
            blank_needed = true;
        }
        m.positions[i] = pattern;
    }
    file_patterns = m.num_patterns;
    if (blank_needed) {
        if (m.num_patterns == 0xFFFF) return ld.fail(ERR_MODULE_FORMAT);
        ++m.num_patterns;
    }
    const u32 track_count = static_cast<u32>(m.num_patterns) * m.num_channels;
    if (track_count > 0xFFFF) return ld.fail(ERR_MODULE_FORMAT);
    m.num_tracks = static_cast<u16>(track_count);
    return true;
}

// The module's sample records from the sample headers.
bool convert_samples(Load& ld, const XmLoad& st) {
    Module& m = *ld.module;
    if (!ld.alloc_samples()) return false;
    for (u16 i = 0; i < m.num_samples; ++i) {
        const XmSampleHeader& x = st.sample_headers[i];
        Sample& s = m.samples[i];
        s.name = ldr_dup_string(x.name, 22, 1);
        s.length = x.length;
        s.loop_start = x.loop_start;
        s.loop_end = x.loop_start + x.loop_length;
        s.volume = x.volume;
        s.speed = static_cast<u32>(static_cast<int>(x.finetune) + 128);
        s.panning = x.panning;
        s.seek_pos = st.sample_offsets[i];
        s.relative_note = x.relative_note;
        s.vib_type = x.vib_type;
        s.vib_sweep = x.vib_sweep;
        s.vib_depth = x.vib_depth;
        s.vib_rate = x.vib_rate;
        s.flags = SMP_OWN_PAN | SMP_SIGNED;
        if (x.type & 0x03) s.flags |= SMP_LOOP;
        // The tracker's ping-pong turn reflects about the loop's end: a
        // cycle is twice the loop's length.
        if (x.type & 0x02) {
            s.flags |= SMP_BIDI;
            s.bidi_reflect_end = 1;
        }
        if (is_adpcm(x)) {
            // Lengths and loops already count frames.
            s.flags |= SMP_ADPCM4;
        } else {
            // Lengths and loops count bytes of every channel.
            s.flags |= SMP_DELTA;
            u32 shift = 0;
            if (x.type & kTypeSixteenBit) {
                s.flags |= SMP_16BIT;
                ++shift;
            }
            if (x.type & kTypeStereo) {
                s.flags |= SMP_STEREO;
                ++shift;
            }
            s.length >>= shift;
            s.loop_start >>= shift;
            s.loop_end >>= shift;
        }
    }
    return true;
}

// Every instrument note plays its sample's note moved by the sample's
// relative note.
void set_sample_notes(Module& m, const XmLoad& st) {
    for (u16 i = 0; i < m.num_instruments; ++i) {
        Instrument& ins = m.instruments[i];
        for (int n = 0; n < kMappedNotes; ++n) {
            const u16 sample = ins.sample_number[n];
            if (sample < m.num_samples) {
                const int note = st.sample_headers[sample].relative_note + n;
                ins.sample_note[n] = static_cast<u8>(note < 0 ? 0 : note);
            } else {
                ins.sample_note[n] = 255;
            }
        }
    }
}

// Files of an early writer that ran pattern loops its own way: the tracker
// name field says "FastTracker v2.00", the version is 1.04, and the sample
// data is followed by a song message block ("text", its length, the text)
// that ends the file - later versions of that writer add further blocks,
// and the tracker named never writes a message block. The reader stands
// behind the sample data; its position afterwards is of no use.
bool xm_early_writer(Load& ld, const XmHeader& h) {
    constexpr char kName[] = "FastTracker v2.00   ";
    if (h.version != 0x0104 || std::memcmp(h.tracker_name, kName, sizeof h.tracker_name) != 0) return false;
    const s64 size = ld.data_size();
    const s64 here = ld.position();
    if (size < 0 || here < 0 || size - here < 8) return false;
    u8 block[8];
    if (!ld.read_bytes(block, sizeof block) || std::memcmp(block, "text", 4) != 0) return false;
    const u32 length = static_cast<u32>(block[4]) | static_cast<u32>(block[5]) << 8 |
                       static_cast<u32>(block[6]) << 16 | static_cast<u32>(block[7]) << 24;
    return static_cast<s64>(length) == size - here - 8;
}

bool xm_load(Load& ld) {
    Module& m = *ld.module;
    auto scratch = std::make_unique<XmLoad>();
    XmLoad& st = *scratch;
    XmHeader& h = st.header;

    if (!read_header(ld, h)) return false;
    bool blank_needed = false;
    u16 file_patterns = 0;
    if (!set_song(ld, h, blank_needed, file_patterns)) return false;

    // Files before version 1.04 store the instruments ahead of the patterns
    // and all sample data behind them.
    if (h.version < 0x0104) {
        if (!xm_load_instruments(ld, st)) return false;
        if (!xm_load_patterns(ld, h, blank_needed, file_patterns)) return false;
        const u32 here = static_cast<u32>(position(ld));
        for (u32 i = 0; i < m.num_samples; ++i) st.sample_offsets[i] = ldr_add_capped(st.sample_offsets[i], here);
    } else {
        if (!xm_load_patterns(ld, h, blank_needed, file_patterns)) return false;
        if (!xm_load_instruments(ld, st)) return false;
        m.writer_loops = xm_early_writer(ld, h) ? 1 : 0;
    }

    if (!convert_samples(ld, st)) return false;
    if (!xm_mark_vorbis_samples(ld, st)) return false;
    set_sample_notes(m, st);
    return true;
}


}  // namespace

Loader loader_xm = builtin_loader<xm_test, xm_load, xm_load_title>("XM", "XM (FastTracker 2)");

}  // namespace kestal
