// DSMI Advanced Module Format, versions 1.0 to 1.4: every channel of every
// pattern names a stored track through a track table, so each stored track
// is converted once and the patterns point at the converted tracks.

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "core/context.h"
#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/track.h"
#include "module/load.h"

namespace kestal {

namespace {

constexpr int kRows = 64;
constexpr int kMaxEffects = 3;
constexpr u8 kFirstVersion = 10;
constexpr u8 kLastVersion = 14;
constexpr u8 kCopyRow = 127;
constexpr u8 kSetInstrument = 128;
constexpr u8 kSetVolume = 131;
constexpr u8 kNothing = 255;
constexpr u8 kLastEffectCommand = 151;
constexpr u16 kNoTrack = 0xFFFF;

struct AmfHeader {
    u8 signature[3];
    u8 version;
    u8 song_name[32];
    u8 sample_count;
    u8 order_count;
    u16 track_count;
    u8 channel_count;
    s8 pan_positions[32];
    u8 tempo;
    u8 speed;
};

// One row of a stored track; 0 in note, instrument and volume means none,
// otherwise instrument and volume hold their value + 1.
struct AmfCell {
    u8 note;
    u8 instrument;
    u8 volume;
    u8 effect_count;
    u8 effect_codes[kMaxEffects];
    s8 effect_parameters[kMaxEffects];
};
static_assert(sizeof(AmfCell) == 10, "a cell is ten bytes");

using AmfTrack = std::array<AmfCell, kRows>;

bool amf_test(Load& ld) {
    u8 id[4];
    if (!ld.read_bytes(id, 4)) return false;
    return std::memcmp(id, "AMF", 3) == 0 && id[3] >= kFirstVersion && id[3] <= kLastVersion;
}

char* amf_load_title(Load& ld) { return ld.read_text_at(4, 32, 1); }

// Panning of a signed pan position: above 64 surround, 64 hard right,
// otherwise a linear map of -64..63 onto 0..254 (positions below -64 stay
// hard left).
u16 pan_from_position(s8 p) {
    if (p > 64) return PAN_SURROUND;
    if (p == 64) return PAN_RIGHT;
    const int pan = p * 2 + 128;
    return static_cast<u16>(pan < 0 ? 0 : pan);
}

// Reads one stored track (its event count, then three bytes an event, read
// through a reader bounded to them) into `track`.
bool amf_unpack_track(Load& ld, AmfTrack& track) {
    Reader* r = ld.reader;
    track.fill(AmfCell{});
    const u32 low = rd_u16_le(r);
    const u32 high = ld.read_u8();
    const u32 count = high * 65536 + low;
    if (ld.at_end()) return false;
    const s32 events_at = ld.position();
    if (events_at < 0) return false;
    Chunk events(ld, static_cast<u64>(events_at), static_cast<u64>(count) * 3);
    if (!events.ok()) return false;
    for (u32 e = 0; e < count; ++e) {
        const u8 row = ld.read_u8();
        const u8 command = ld.read_u8();
        const s8 value = static_cast<s8>(ld.read_u8());
        if (ld.at_end()) return false;
        if (e + 1 == count && row == 0xFF && command == 0xFF && value == -1) break;
        if (row >= kRows) return false;
        AmfCell& cell = track[row];
        if (command <= 126) {
            cell.note = command;
            cell.volume = static_cast<u8>(value + 1);
        } else if (command == kCopyRow) {
            if (value < 0 && row + value >= 0) cell = track[row + value];
        } else if (command == kSetInstrument) {
            cell.instrument = static_cast<u8>(value + 1);
        } else if (command == kSetVolume) {
            cell.volume = static_cast<u8>(value + 1);
        } else if (command != kNothing) {
            if (cell.effect_count >= kMaxEffects || command > kLastEffectCommand) return false;
            cell.effect_codes[cell.effect_count] = static_cast<u8>(command & 0x7F);
            cell.effect_parameters[cell.effect_count] = value;
            ++cell.effect_count;
        }
    }
    return true;
}

// A volume slide of signed speed p: up for p > 0, down for p < 0; `fine`
// makes it act on the first tick only.
void volume_slide(s8 p, bool fine) {
    if (p == 0) return;
    u8 parameter = 0;
    if (fine) {
        parameter = p > 0 ? static_cast<u8>(((p * 16) & 0xFF) | 0x0F) : static_cast<u8>(0xF0 | ((-p) & 0x0F));
    } else {
        parameter = p > 0 ? static_cast<u8>((p * 16) & 0xFF) : static_cast<u8>((-p) & 0x0F);
    }
    trk_effect(OP_S3M_D, parameter);
}

// A portamento of signed speed p: down (with parameter_down) for p > 0, up
// (with parameter_up) for p < 0; a speed of 0 repeats the track's last
// direction with parameter 0.
void portamento(u8 parameter_down, u8 parameter_up, s8 p, u8& memory) {
    if (p > 0) {
        trk_effect(OP_S3M_E, parameter_down);
        memory = OP_S3M_E;
    } else if (p < 0) {
        trk_effect(OP_S3M_F, parameter_up);
        memory = OP_S3M_F;
    } else if (memory != 0) {
        trk_effect(memory, 0);
    }
}

void write_effect(Load& ld, u8 code, s8 p, u8& memory, u8& volume) {
    const u8 x = static_cast<u8>(p);
    const int magnitude = p < 0 ? -p : p;
    switch (code) {
    case 1:
        trk_effect(OP_S3M_A, x);
        break;
    case 2:
        volume_slide(p, false);
        break;
    case 4:
        portamento(x, static_cast<u8>(magnitude), p, memory);
        break;
    case 6:
        trk_effect(OP_IT_G, x);
        break;
    case 7:
        trk_effect(OP_S3M_I, x);
        break;
    case 8:
        trk_pt_effect(0, x);
        break;
    case 9:
        trk_pt_effect(4, x);
        break;
    case 10:
        trk_pt_effect(3, 0);
        volume_slide(p, false);
        break;
    case 11:
        trk_pt_effect(4, 0);
        volume_slide(p, false);
        break;
    case 12:
        trk_pt_effect(0xD, x);
        break;
    case 13:
        trk_pt_effect(0xB, x);
        break;
    case 15:
        trk_effect(OP_S3M_Q, static_cast<u16>(x & 0x0F));
        break;
    case 16:
        trk_pt_effect(9, x);
        break;
    case 17:
        volume_slide(p, true);
        break;
    case 18: {
        const u8 fine = static_cast<u8>(0xF0 | (magnitude & 0x0F));
        portamento(fine, fine, p, memory);
        break;
    }
    case 19:
        trk_pt_effect(0xE, static_cast<u8>(0xD0 | (x & 0x0F)));
        break;
    case 20:
        trk_pt_effect(0xC, 0);
        volume = 0;
        break;
    case 21:
        trk_effect(OP_S3M_T, x);
        break;
    case 22: {
        const u8 extra_fine = static_cast<u8>(0xE0 | ((magnitude >> 2) & 0x0F));
        portamento(extra_fine, extra_fine, p, memory);
        break;
    }
    case 23:
        if (pan_from_position(p) == PAN_SURROUND) {
            trk_effect(OP_IT_S0, 0x91);
        } else {
            trk_pt_effect(8, static_cast<u8>(pan_from_position(p)));
        }
        ld.module->flags |= MOD_OWN_PANNING;
        break;
    default:
        break;
    }
}

// Converts an unpacked track into a 64-row track.
u8* amf_convert_track(Load& ld, const AmfTrack& track) {
    trk_reset();
    u8 memory = 0;  // the last portamento opcode of the track
    for (int row = 0; row < kRows; ++row) {
        const AmfCell& cell = track[row];
        u8 volume = cell.volume;
        if (cell.instrument != 0) trk_instrument(static_cast<u8>(cell.instrument - 1));
        if (cell.note > 12) trk_note(static_cast<u8>(cell.note - 12));
        for (int e = cell.effect_count - 1; e >= 0; --e)
            write_effect(ld, cell.effect_codes[e], cell.effect_parameters[e], memory, volume);
        if (volume != 0) trk_vol_effect(VOLCOL_SET_VOLUME, static_cast<u8>(volume - 1));
        trk_new_row();
    }
    return trk_dup();
}

bool read_header(Load& ld, AmfHeader& h) {
    Reader* r = ld.reader;
    rd_bytes(h.signature, 3, r);
    h.version = ld.read_u8();
    rd_bytes(h.song_name, 32, r);
    h.sample_count = ld.read_u8();
    h.order_count = ld.read_u8();
    h.track_count = rd_u16_le(r);
    h.channel_count = ld.read_u8();
    const int most_channels = h.version <= 11 ? 16 : 32;
    if (h.channel_count == 0 || h.channel_count > most_channels) return ld.fail(ERR_MODULE_FORMAT);

    std::memset(h.pan_positions, 0, sizeof h.pan_positions);
    if (h.version == 10) {
        u8 ignored[16];
        rd_bytes(ignored, 16, r);
    } else {
        rd_bytes(h.pan_positions, h.version <= 12 ? 16 : 32, r);
    }
    if (h.version >= 13) {
        h.tempo = ld.read_u8();
        h.speed = ld.read_u8();
        // A header cut short reads as one, not as a bad tempo or speed.
        if (ld.at_end()) return ld.fail(ERR_LOAD_HEADER);
        if (h.tempo < 32 || h.speed > 32) return ld.fail(ERR_MODULE_FORMAT);
    } else {
        h.tempo = 125;
        h.speed = 6;
    }
    return ld.at_end() ? ld.fail(ERR_LOAD_HEADER) : 1;
}

char* version_type_name(u8 version) {
    static constexpr char kName[] = "DSMI Module Format 0.0";
    char* text = mem_copy_text(kName, sizeof kName - 1);
    if (text == nullptr) return nullptr;
    text[19] = static_cast<char>('0' + version / 10);
    text[21] = static_cast<char>('0' + version % 10);
    return text;
}

void set_panning(Load& ld, const AmfHeader& h) {
    Module& m = *ld.module;
    bool own = true;
    for (int c = 0; c < 32; ++c) {
        m.panning[c] = pan_from_position(h.pan_positions[c]);
        if (m.panning[c] == PAN_SURROUND) own = false;
    }
    // A song whose channels sit exactly where the default puts them gets the
    // softer default panning instead.
    for (int c = 0; c < m.num_channels; ++c) {
        const u16 hard = ((c + 1) & 2) != 0 ? PAN_RIGHT : PAN_LEFT;
        if (m.panning[c] == hard) own = false;
    }
    if (own) m.flags |= MOD_OWN_PANNING;
}

bool read_orders(Load& ld, const AmfHeader& h) {
    Reader* r = ld.reader;
    Module& m = *ld.module;
    for (u32 i = 0; i < h.order_count; ++i) {
        if (h.version == 14) m.pattern_rows[i] = rd_u16_le(r);
        rd_u16_le_array(&m.pattern_tracks[i * m.num_channels], m.num_channels, r);
    }
    return ld.at_end() ? ld.fail(ERR_LOAD_HEADER) : 1;
}

// Sample header sizes: with 32-bit loop start and end, and with the 16-bit
// loop start alone that version 1.0 describes.
constexpr u32 kLongSampleHeader = 65;
constexpr u32 kShortSampleHeader = 59;

// Whether sample headers of `header_size` bytes from the reader's position
// describe the rest of the file: the track table and the stored tracks it
// names lie inside the data, and the sample data after them fits too. The
// reader's position is left unchanged.
bool layout_fits(Load& ld, const AmfHeader& h, u32 header_size) {
    Reader* r = ld.reader;
    const s64 size = ld.data_size();
    const s32 start = r->position(r);
    if (size < 0 || start < 0) return false;
    u64 data = 0;
    u64 at = static_cast<u64>(start);
    for (u32 i = 0; i < h.sample_count; ++i, at += header_size) {
        if (!ld.seek(at)) return false;
        const u8 type = ld.read_u8();
        if (!ld.seek(at + 50)) return false;
        const u32 length = rd_u32_le(r);
        if (type != 0) data += length;
    }
    bool fits = ld.seek(at) && !ld.at_end();
    u16 real = 0;
    for (u32 t = 0; fits && t < h.track_count; ++t) real = std::max(real, rd_u16_le(r));
    at += 2u * h.track_count;
    for (u32 k = 0; fits && k < real; ++k) {
        if (at + 3 > static_cast<u64>(size) || !ld.seek(at)) {
            fits = false;
            break;
        }
        const u32 low = rd_u16_le(r);
        const u32 high = ld.read_u8();
        at += 3 + 3 * (high * 65536 + low);
    }
    fits = fits && !ld.at_end() && at + data <= static_cast<u64>(size);
    r->seek_to(r, start, SEEK_SET);
    return fits;
}

bool read_samples(Load& ld, const AmfHeader& h) {
    Reader* r = ld.reader;
    Module& m = *ld.module;
    if (!ld.alloc_samples()) return false;
    // Version 1.0 files are written with either header size; the one that
    // accounts for the rest of the file is taken, the short one by default.
    const bool long_headers = h.version >= 11 || (!layout_fits(ld, h, kShortSampleHeader) &&
                                                  layout_fits(ld, h, kLongSampleHeader));
    for (u32 i = 0; i < m.num_samples; ++i) {
        const u8 type = ld.read_u8();
        u8 name[32];
        u8 file_name[13];
        rd_bytes(name, 32, r);
        rd_bytes(file_name, 13, r);
        const u32 data_index = rd_u32_le(r);
        const u32 length = rd_u32_le(r);
        u16 rate = rd_u16_le(r);
        const u8 volume = ld.read_u8();
        u32 loop_start = 0;
        u32 loop_end = 0;
        if (long_headers) {
            loop_start = rd_u32_le(r);
            loop_end = rd_u32_le(r);
        } else {
            loop_start = rd_u16_le(r);
            loop_end = length;
        }
        if (ld.at_end()) return ld.fail(ERR_LOAD_SAMPLEINFO);
        if (rate == 8368) rate = 8363;

        Sample& s = m.samples[i];
        s.name = ldr_dup_string(name, 32, 1);
        s.speed = rate;
        s.volume = volume;
        s.flags = 0;  // 8-bit unsigned
        if (type != 0) {
            s.seek_pos = data_index;  // placed once the data start is known
            s.length = length;
            s.loop_start = loop_start;
            s.loop_end = loop_end;
            if (loop_end - loop_start > 2) s.flags |= SMP_LOOP;
        }
    }
    return true;
}

// Reads the track table and points the patterns at the tracks that will be
// converted; answers the number of stored tracks to read, or -1.
s32 read_track_table(Load& ld, const AmfHeader& h) {
    Module& m = *ld.module;
    std::vector<u16> amf_track_table(static_cast<u32>(h.track_count) + 1, 0);
    if (h.track_count > 0) rd_u16_le_array(&amf_track_table[1], h.track_count, ld.reader);
    if (ld.at_end()) {
        ld.fail(ERR_LOAD_TRACK);
        return -1;
    }
    u16 real = 0;
    for (u32 t = 1; t <= h.track_count; ++t) real = std::max(real, amf_track_table[t]);
    // The stored tracks and the empty one after them must fit the slots.
    if (real >= m.num_tracks) {
        ld.fail(ERR_LOAD_TRACK);
        return -1;
    }
    const u32 entries = static_cast<u32>(m.num_patterns) * m.num_channels;
    for (u32 e = 0; e < entries; ++e) {
        const u16 t = m.pattern_tracks[e];
        if (t > h.track_count) {
            m.pattern_tracks[e] = real;
        } else {
            m.pattern_tracks[e] = amf_track_table[t] == 0 ? kNoTrack : static_cast<u16>(amf_track_table[t] - 1);
        }
    }
    return real;
}

// Gives each data index, in rising order, the next stretch of sample data;
// of samples sharing an index only the first (in sample order) gets data,
// and a sample whose index is 0 or shared has none, since its index is not
// a file position.
void place_sample_data(Load& ld) {
    Module& m = *ld.module;
    u32 position = static_cast<u32>(ld.reader->position(ld.reader));
    const u32 n = m.num_samples;
    u32 order[256];
    u32 count = 0;
    for (u32 i = 0; i < n; ++i) {
        if (m.samples[i].length != 0 && m.samples[i].seek_pos != 0) {
            order[count++] = i;
        } else {
            m.samples[i].seek_pos = 0;
            m.samples[i].length = 0;
        }
    }
    std::stable_sort(order, order + count,
                     [&m](u32 a, u32 b) { return m.samples[a].seek_pos < m.samples[b].seek_pos; });
    u32 previous_index = 0;
    for (u32 k = 0; k < count; ++k) {
        Sample& s = m.samples[order[k]];
        if (s.seek_pos == previous_index) {
            s.seek_pos = 0;
            s.length = 0;
            continue;
        }
        previous_index = s.seek_pos;
        s.seek_pos = position;
        position = ldr_add_capped(position, s.length);
    }
}

bool amf_load(Load& ld) {
    Module& m = *ld.module;
    AmfHeader h{};
    if (!read_header(ld, h)) return false;

    m.initial_speed = h.speed;
    m.initial_tempo = h.tempo;
    m.type_name = version_type_name(h.version);
    if (m.type_name == nullptr) return false;
    m.num_channels = h.channel_count;
    const u32 tracks = std::max<u32>(static_cast<u32>(h.order_count) * h.channel_count, h.track_count) + 1;
    if (tracks > 0xFFFF) return ld.fail(ERR_MODULE_FORMAT);
    m.num_tracks = static_cast<u16>(tracks);
    m.title = ldr_dup_string(h.song_name, 32, 1);
    m.num_positions = m.num_patterns = h.order_count;
    m.restart_position = 0;
    m.rules = RULES_DSMI;
    m.flags |= MOD_SLIDE_TICK0;
    m.tempo_threshold = 32;
    set_panning(ld, h);
    m.num_samples = m.num_instruments = h.sample_count;

    if (!ld.alloc_positions(h.order_count)) return false;
    for (u16 i = 0; i < h.order_count; ++i) m.positions[i] = i;
    if (!ld.alloc_tracks() || !ld.alloc_patterns()) return false;
    if (!read_orders(ld, h)) return false;
    if (!read_samples(ld, h)) return false;

    const s32 real = read_track_table(ld, h);
    if (real < 0) return false;
    AmfTrack cells{};
    for (s32 k = 0; k < real; ++k) {
        if (ld.at_end() || !amf_unpack_track(ld, cells)) return ld.fail(ERR_LOAD_TRACK);
        u8* track = amf_convert_track(ld, cells);
        if (track == nullptr) return vars().lib_error != ERR_NONE ? 0 : ld.fail(ERR_LOAD_TRACK);
        m.tracks[k] = track;
    }
    m.tracks[real] = trk_empty_track(kRows);
    if (m.tracks[real] == nullptr) return vars().lib_error != ERR_NONE ? 0 : ld.fail(ERR_LOAD_TRACK);

    place_sample_data(ld);
    return true;
}


}  // namespace

Loader loader_amf = builtin_loader<amf_test, amf_load, amf_load_title>("AMF", "AMF (DSMI Advanced Module Format)");

}  // namespace kestal
