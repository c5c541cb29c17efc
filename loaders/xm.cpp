// Extended modules of format versions 1.02 to 1.04.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/samples.h"
#include "kestal/track.h"

namespace kestal {

namespace {

constexpr char kSignature[] = "Extended Module: ";
constexpr int kSignatureLength = 17;
constexpr int kOrderTableSize = 256;
constexpr int kEnvelopePoints = 12;
constexpr int kMappedNotes = 96;
constexpr u32 kSampleArrayStep = 64;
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

XmHeader* xm_header = nullptr;
XmSampleHeader* xm_sample_headers = nullptr;
u32* xm_sample_offsets = nullptr;
u32 xm_sample_capacity = 0;

s32 position() { return ldr_reader->position(ldr_reader); }

// Moves forward to an absolute position that the caller knows lies within
// the file.
void skip_to(s64 target) {
    if (target > position()) ldr_seek(static_cast<u64>(target));
}


bool is_adpcm(const XmSampleHeader& s) { return s.reserved == kAdpcmSampleMark; }

// Bytes the sample's data occupies in the file.
u32 stored_bytes(const XmSampleHeader& s) {
    if (!is_adpcm(s)) return s.length;
    return ldr_add_capped(SMP_ADPCM_TABLE_BYTES, s.length / 2 + (s.length & 1));
}

bool grow_sample_arrays() {
    const u32 capacity = xm_sample_capacity + kSampleArrayStep;
    void* headers = std::realloc(xm_sample_headers, sizeof(XmSampleHeader) * capacity);
    if (headers == nullptr) return false;
    xm_sample_headers = static_cast<XmSampleHeader*>(headers);
    void* offsets = std::realloc(xm_sample_offsets, sizeof(u32) * capacity);
    if (offsets == nullptr) return false;
    xm_sample_offsets = static_cast<u32*>(offsets);
    std::memset(xm_sample_headers + xm_sample_capacity, 0, sizeof(XmSampleHeader) * kSampleArrayStep);
    std::memset(xm_sample_offsets + xm_sample_capacity, 0, sizeof(u32) * kSampleArrayStep);
    xm_sample_capacity = capacity;
    return true;
}

int xm_test() {
    u8 bytes[38];
    if (!rd_bytes(bytes, 38, ldr_reader)) return 0;
    return std::memcmp(bytes, kSignature, kSignatureLength) == 0 && bytes[37] == 0x1A ? 1 : 0;
}

int xm_init() {
    xm_header = static_cast<XmHeader*>(mem_zalloc(sizeof(XmHeader)));
    return xm_header != nullptr ? 1 : 0;
}

// Runs after every load, so it also releases the temporary sample arrays,
// whether the load finished or stopped part way.
void xm_cleanup() {
    std::free(xm_header);
    xm_header = nullptr;
    std::free(xm_sample_headers);
    xm_sample_headers = nullptr;
    std::free(xm_sample_offsets);
    xm_sample_offsets = nullptr;
    xm_sample_capacity = 0;
}

char* xm_load_title() { return ldr_read_text_at(17, 21, 1); }

// Unpacks one entry; answers the number of bytes it took.
int xm_read_note(XmCell& cell) {
    cell = XmCell{};
    const u8 b = ldr_read_u8();
    if ((b & 0x80) == 0) {
        cell.note = b;
        cell.instrument = ldr_read_u8();
        cell.volume = ldr_read_u8();
        cell.effect = ldr_read_u8();
        cell.parameter = ldr_read_u8();
        return 5;
    }
    int taken = 1;
    if (b & 0x01) { cell.note = ldr_read_u8(); ++taken; }
    if (b & 0x02) { cell.instrument = ldr_read_u8(); ++taken; }
    if (b & 0x04) { cell.volume = ldr_read_u8(); ++taken; }
    if (b & 0x08) { cell.effect = ldr_read_u8(); ++taken; }
    if (b & 0x10) { cell.parameter = ldr_read_u8(); ++taken; }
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

int xm_load_patterns(bool blank_needed, u16 file_patterns) {
    Module& m = ldr_module;
    const XmHeader& h = *xm_header;
    const bool v102 = h.version == 0x0102;
    const u32 channels = m.num_channels;
    if (!ldr_alloc_tracks() || !ldr_alloc_patterns()) return 0;
    const s64 size = ldr_data_size();
    u32 next_track = 0;

    for (u16 p = 0; p < file_patterns; ++p) {
        const u32 header_length = rd_u32_le(ldr_reader);
        const u32 minimum = v102 ? 8 : 9;
        if (header_length < minimum) return ldr_fail(ERR_LOAD_PATTERN);
        if (ldr_read_u8() != 0) return ldr_fail(ERR_LOAD_PATTERN);
        const u32 rows = v102 ? static_cast<u32>(ldr_read_u8()) + 1 : rd_u16_le(ldr_reader);
        if (rows > kMaxPatternRows) return ldr_fail(ERR_LOAD_PATTERN);
        s16 packed = static_cast<s16>(rd_u16_le(ldr_reader));
        const s64 data_start = static_cast<s64>(position()) + (header_length - minimum);
        if (ldr_at_end() || data_start > size) return ldr_fail(ERR_LOAD_PATTERN);
        skip_to(data_start);
        m.pattern_rows[p] = static_cast<u16>(rows);

        if (rows == 0) {
            for (u32 c = 0; c < channels; ++c) {
                u8* track = trk_empty_track(0);
                if (track == nullptr) return 0;
                m.tracks[next_track++] = track;
            }
            continue;
        }

        XmCell* cells = static_cast<XmCell*>(mem_calloc(static_cast<std::size_t>(rows) * channels, sizeof(XmCell)));
        if (cells == nullptr) return 0;
        for (u32 row = 0; row < rows && packed != 0; ++row) {
            for (u32 c = 0; c < channels && packed != 0; ++c) {
                packed = static_cast<s16>(packed - xm_read_note(cells[c * rows + row]));
                if (packed < 0) {
                    std::free(cells);
                    return ldr_fail(ERR_LOAD_PATTERN);
                }
            }
        }
        if (ldr_at_end()) {
            std::free(cells);
            return ldr_fail(ERR_LOAD_PATTERN);
        }
        if (packed > 0) {
            if (static_cast<s64>(position()) + packed > size) {
                std::free(cells);
                return ldr_fail(ERR_LOAD_PATTERN);
            }
            skip_to(static_cast<s64>(position()) + packed);
        }
        for (u32 c = 0; c < channels; ++c) {
            u8* track = xm_convert_track(&cells[c * rows], rows);
            if (track == nullptr) {
                std::free(cells);
                return 0;
            }
            m.tracks[next_track++] = track;
        }
        std::free(cells);
    }

    if (blank_needed) {
        m.pattern_rows[file_patterns] = 64;
        for (u32 c = 0; c < channels; ++c) {
            u8* track = trk_empty_track(64);
            if (track == nullptr) return 0;
            m.tracks[next_track++] = track;
        }
    }
    return 1;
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

int xm_load_instruments() {
    Module& m = ldr_module;
    const bool v104 = xm_header->version == 0x0104;
    if (!ldr_alloc_instruments()) return 0;
    const s64 size = ldr_data_size();
    u32 data_offset = 0;

    // Instruments the file does not reach (it ends first) play nothing.
    for (u16 i = 0; i < m.num_instruments; ++i) {
        for (u16& n : m.instruments[i].sample_number) n = 0xFFFF;
    }

    for (u16 i = 0; i < m.num_instruments; ++i) {
        Instrument& ins = m.instruments[i];

        const s64 start = position();
        const u32 header_size = rd_u32_le(ldr_reader);
        const s64 end = start + header_size;
        const s64 after_size = position();
        if (end > size || end < after_size) break;

        // A header that ends the file leaves the name unread: zero first.
        u8 name[22] = {};
        rd_bytes(name, 22, ldr_reader);
        ldr_read_u8();  // type
        const u16 sample_count = rd_u16_le(ldr_reader);
        ins.name = ldr_dup_string(name, 22, 1);
        if (static_cast<s16>(header_size & 0xFFFF) <= 29) continue;

        rd_u32_le(ldr_reader);  // sample header size
        if (sample_count == 0 || sample_count > kMappedNotes) {
            skip_to(end);
            if (ldr_at_end()) return ldr_fail(ERR_LOAD_SAMPLEINFO);
            continue;
        }

        u8 sample_map[kMappedNotes] = {};
        rd_bytes(sample_map, kMappedNotes, ldr_reader);
        EnvelopeBytes vol{}, pan{};
        for (auto& point : vol.points) { point[0] = rd_u16_le(ldr_reader); point[1] = rd_u16_le(ldr_reader); }
        for (auto& point : pan.points) { point[0] = rd_u16_le(ldr_reader); point[1] = rd_u16_le(ldr_reader); }
        vol.count = ldr_read_u8();
        pan.count = ldr_read_u8();
        vol.sustain = ldr_read_u8();
        vol.loop_start = ldr_read_u8();
        vol.loop_end = ldr_read_u8();
        pan.sustain = ldr_read_u8();
        pan.loop_start = ldr_read_u8();
        pan.loop_end = ldr_read_u8();
        vol.type = ldr_read_u8();
        pan.type = ldr_read_u8();
        const u8 vib_type = ldr_read_u8();
        const u8 vib_sweep = ldr_read_u8();
        const u8 vib_depth = ldr_read_u8();
        const u8 vib_rate = ldr_read_u8();
        const u16 fadeout = rd_u16_le(ldr_reader);
        if (position() <= end) skip_to(end);
        if (vol.count > kEnvelopePoints) vol.count = kEnvelopePoints;
        if (pan.count > kEnvelopePoints) pan.count = kEnvelopePoints;
        if (ldr_at_end()) return ldr_fail(ERR_LOAD_SAMPLEINFO);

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
        if (static_cast<u32>(m.num_samples) + sample_count > 0xFFFF) return ldr_fail(ERR_LOAD_SAMPLEINFO);
        for (u16 j = 0; j < sample_count; ++j) {
            const u32 index = static_cast<u32>(m.num_samples) + j;
            if (index >= xm_sample_capacity && !grow_sample_arrays()) return ldr_fail(ERR_NO_MEMORY);
            XmSampleHeader& s = xm_sample_headers[index];
            s.length = rd_u32_le(ldr_reader);
            s.loop_start = rd_u32_le(ldr_reader);
            s.loop_length = rd_u32_le(ldr_reader);
            s.volume = ldr_read_u8();
            s.finetune = static_cast<s8>(ldr_read_u8());
            s.type = ldr_read_u8();
            s.panning = ldr_read_u8();
            s.relative_note = static_cast<s8>(ldr_read_u8());
            s.reserved = ldr_read_u8();
            std::memset(s.name, 0, sizeof s.name);  // no stale name after a short read
            rd_bytes(s.name, 22, ldr_reader);
            s.vib_type = vib_type;
            s.vib_sweep = vib_sweep;
            s.vib_depth = static_cast<u8>(vib_depth * 4);
            s.vib_rate = vib_rate;
            xm_sample_offsets[index] = data_offset;
            data_offset = ldr_add_capped(data_offset, stored_bytes(s));
            if (ldr_at_end()) return ldr_fail(ERR_LOAD_SAMPLEINFO);
            // Table codes exist for 8-bit frames only.
            if (is_adpcm(s) && (s.type & kTypeSixteenBit) != 0 && s.length != 0) {
                return ldr_fail(ERR_MODULE_SAMPLE_FORMAT);
            }
        }

        if (v104) {
            const u32 here = static_cast<u32>(position());
            for (u16 j = 0; j < sample_count; ++j) {
                u32& offset = xm_sample_offsets[m.num_samples + j];
                offset = ldr_add_capped(offset, here);
            }
            m.num_samples = static_cast<u16>(m.num_samples + sample_count);
            const s64 data_end = static_cast<s64>(here) + data_offset;
            ldr_seek(static_cast<u64>(data_end < size ? data_end : size));
        } else {
            m.num_samples = static_cast<u16>(m.num_samples + sample_count);
        }
    }

    if (m.num_samples == 0) return ldr_fail(ERR_LOAD_SAMPLEINFO);
    return 1;
}

// Some files carry each sample's data as an Ogg Vorbis stream in place of the
// delta-coded frames: the decoded length in bytes, then the stream. Such
// samples are marked for the Vorbis decoder, their length taken from that
// prefix. A stream without the prefix gives no length and fails the load.
int xm_mark_vorbis_samples() {
    Module& m = ldr_module;
    for (u16 i = 0; i < m.num_samples; ++i) {
        Sample& s = m.samples[i];
        const XmSampleHeader& x = xm_sample_headers[i];
        if (x.length < 8 || is_adpcm(x) || !ldr_seek(s.seek_pos)) continue;
        u8 head[8] = {};
        rd_bytes(head, 8, ldr_reader);
        if (std::memcmp(head, "OggS", 4) == 0) return ldr_fail(ERR_MODULE_SAMPLE_FORMAT);
        if (std::memcmp(head + 4, "OggS", 4) != 0) continue;
        const u32 decoded_bytes = static_cast<u32>(head[0]) | (static_cast<u32>(head[1]) << 8) |
                                  (static_cast<u32>(head[2]) << 16) | (static_cast<u32>(head[3]) << 24);
        const u32 frame_bytes = ((x.type & kTypeSixteenBit) ? 2u : 1u) * ((x.type & kTypeStereo) ? 2u : 1u);
        u64 frames = decoded_bytes / frame_bytes;
        const u64 most = static_cast<u64>(x.length - kVorbisLengthBytes) * kVorbisMaxFramesPerByte;
        if (frames > most) frames = most;
        s.length = static_cast<u32>(frames);
        s.seek_pos = ldr_add_capped(s.seek_pos, kVorbisLengthBytes);
        s.flags = static_cast<u16>((s.flags & ~SMP_FORMAT_MASK) | SMP_VORBIS | SMP_16BIT | SMP_SIGNED);
    }
    return 1;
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

int xm_load(int /*scan_hidden*/) {
    Module& m = ldr_module;
    XmHeader& h = *xm_header;
    Reader* r = ldr_reader;

    rd_bytes(h.signature, kSignatureLength, r);
    rd_bytes(h.module_name, 21, r);
    rd_bytes(h.tracker_name, 20, r);
    h.version = rd_u16_le(r);
    if (h.version < 0x0102 || h.version > 0x0104) return ldr_fail(ERR_MODULE_FORMAT);
    h.header_size = rd_u32_le(r);
    h.song_length = rd_u16_le(r);
    h.restart_position = rd_u16_le(r);
    h.channels = rd_u16_le(r);
    h.patterns = rd_u16_le(r);
    h.instruments = rd_u16_le(r);
    h.flags = rd_u16_le(r);
    h.speed = rd_u16_le(r);
    h.tempo = rd_u16_le(r);
    if (h.tempo == 0) return ldr_fail(ERR_MODULE_FORMAT);
    // The header size counts from its own field and covers the order table;
    // files with a shorter table let the patterns follow it directly, so the
    // table is read only as far as the header reaches and the data starts
    // where the header ends.
    u32 order_bytes = kOrderTableSize;
    if (h.header_size >= 20 && h.header_size - 20 < kOrderTableSize) order_bytes = h.header_size - 20;
    std::memset(h.orders, 0, sizeof h.orders);
    if (order_bytes > 0) rd_bytes(h.orders, static_cast<s32>(order_bytes), r);
    if (ldr_at_end()) return ldr_fail(ERR_LOAD_HEADER);
    if (h.header_size >= 20) {
        const s64 data_start = 60 + static_cast<s64>(h.header_size);
        if (data_start > ldr_data_size()) return ldr_fail(ERR_LOAD_HEADER);
        ldr_seek(static_cast<u64>(data_start));
    }

    m.initial_speed = static_cast<u8>(h.speed & 0xFF);
    m.initial_tempo = h.tempo;
    m.type_name = type_text(h);
    if (m.type_name == nullptr) return 0;

    // The pattern data interleaves every channel of a row, so a channel count
    // beyond the model's tables cannot be read partially: refuse it.
    const u8 channels = static_cast<u8>(h.channels & 0xFF);
    if (channels > MAX_CHANNELS) return ldr_fail(ERR_MODULE_FORMAT);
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

    if (!ldr_alloc_positions(static_cast<u16>(song_length + 1))) return 0;
    bool blank_needed = false;
    for (u16 i = 0; i < song_length; ++i) {
        u16 pattern = h.orders[i];
        if (pattern >= m.num_patterns) {
            pattern = m.num_patterns;
            blank_needed = true;
        }
        m.positions[i] = pattern;
    }
    const u16 file_patterns = m.num_patterns;
    if (blank_needed) {
        if (m.num_patterns == 0xFFFF) return ldr_fail(ERR_MODULE_FORMAT);
        ++m.num_patterns;
    }
    const u32 track_count = static_cast<u32>(m.num_patterns) * m.num_channels;
    if (track_count > 0xFFFF) return ldr_fail(ERR_MODULE_FORMAT);
    m.num_tracks = static_cast<u16>(track_count);

    if (h.version < 0x0104) {
        if (!xm_load_instruments()) return 0;
        if (!xm_load_patterns(blank_needed, file_patterns)) return 0;
        const u32 here = static_cast<u32>(position());
        for (u32 i = 0; i < m.num_samples; ++i) xm_sample_offsets[i] = ldr_add_capped(xm_sample_offsets[i], here);
    } else {
        if (!xm_load_patterns(blank_needed, file_patterns)) return 0;
        if (!xm_load_instruments()) return 0;
    }

    if (!ldr_alloc_samples()) return 0;
    for (u16 i = 0; i < m.num_samples; ++i) {
        const XmSampleHeader& x = xm_sample_headers[i];
        Sample& s = m.samples[i];
        s.name = ldr_dup_string(x.name, 22, 1);
        s.length = x.length;
        s.loop_start = x.loop_start;
        s.loop_end = x.loop_start + x.loop_length;
        s.volume = x.volume;
        s.speed = static_cast<u32>(static_cast<int>(x.finetune) + 128);
        s.panning = x.panning;
        s.seek_pos = xm_sample_offsets[i];
        s.vib_type = x.vib_type;
        s.vib_sweep = x.vib_sweep;
        s.vib_depth = x.vib_depth;
        s.vib_rate = x.vib_rate;
        s.flags = SMP_OWN_PAN | SMP_SIGNED;
        if (x.type & 0x03) s.flags |= SMP_LOOP;
        if (x.type & 0x02) s.flags |= SMP_BIDI;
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

    if (xm_mark_vorbis_samples() == 0) return 0;

    for (u16 i = 0; i < m.num_instruments; ++i) {
        Instrument& ins = m.instruments[i];
        for (int n = 0; n < kMappedNotes; ++n) {
            const u16 sample = ins.sample_number[n];
            if (sample < m.num_samples) {
                const int note = xm_sample_headers[sample].relative_note + n;
                ins.sample_note[n] = static_cast<u8>(note < 0 ? 0 : note);
            } else {
                ins.sample_note[n] = 255;
            }
        }
    }
    return 1;
}

}  // namespace

Loader loader_xm = {
    nullptr, "XM", "XM (FastTracker 2)", xm_init, xm_test, xm_load, xm_cleanup, xm_load_title,
};

}  // namespace kestal
