// General DigiMusic modules: up to 32 channels, packed 64-row patterns with
// up to four effects per cell, samples found through offsets in the header.

#include <cstdlib>
#include <cstring>

#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/track.h"

namespace kestal {

namespace {

constexpr int kChannels = 32;
constexpr int kRows = 64;
constexpr int kEffectSlots = 4;
constexpr u8 kEmpty = 0xFF;
constexpr u8 kNoOrders = 255;  // "number of orders - 1" of a 256-order list

struct GdmHeader {
    u8 signature[4];
    u8 title[32];
    u8 musician[32];
    u8 eof_marks[3];
    u8 format_signature[4];
    u8 major_version;
    u8 minor_version;
    u16 tracker_id;
    u16 tracker_version;
    u8 panning_map[kChannels];
    u8 master_volume;
    u8 speed;
    u8 tempo;
    u16 origin_format;
    u32 order_offset;
    u8 last_order;
    u32 pattern_offset;
    u8 last_pattern;
    u32 sample_header_offset;
    u32 sample_data_offset;
    u8 last_sample;
    u8 message_info[20];
};

// One unpacked cell: note, instrument, then four effect/parameter pairs;
// every byte 0xFF when the pattern gives no value.
struct GdmCell {
    u8 note;
    u8 instrument;
    u8 effect[kEffectSlots][2];
};
static_assert(sizeof(GdmCell) == 10, "a cell is ten bytes");

GdmHeader* gdm_header = nullptr;
GdmCell* gdm_cells = nullptr;  // kChannels x kRows cells, channel-major

int gdm_init() {
    gdm_cells = static_cast<GdmCell*>(mem_calloc(kChannels * kRows, sizeof(GdmCell)));
    gdm_header = static_cast<GdmHeader*>(mem_zalloc(sizeof(GdmHeader)));
    return gdm_cells != nullptr && gdm_header != nullptr ? 1 : 0;
}

void gdm_cleanup() {
    std::free(gdm_cells);
    gdm_cells = nullptr;
    std::free(gdm_header);
    gdm_header = nullptr;
}

int gdm_test() {
    u8 id[4];
    if (!ldr_seek(0) || !rd_bytes(id, 4, ldr_reader)) return 0;
    if (std::memcmp(id, "GDM\xFE", 4) != 0) return 0;
    if (!ldr_seek(71) || !rd_bytes(id, 4, ldr_reader)) return 0;
    return std::memcmp(id, "GMFS", 4) == 0 ? 1 : 0;
}

// The title as the load gives it (all 32 bytes of the field), so a title-only
// listing shows what the loaded module shows.
char* gdm_load_title() { return ldr_read_text_at(4, 32, 0); }

int read_header(GdmHeader& h) {
    Reader* r = ldr_reader;
    rd_bytes(h.signature, 4, r);
    rd_bytes(h.title, 32, r);
    rd_bytes(h.musician, 32, r);
    rd_bytes(h.eof_marks, 3, r);
    rd_bytes(h.format_signature, 4, r);
    h.major_version = ldr_read_u8();
    h.minor_version = ldr_read_u8();
    h.tracker_id = rd_u16_le(r);
    h.tracker_version = rd_u16_le(r);
    rd_bytes(h.panning_map, kChannels, r);
    h.master_volume = ldr_read_u8();
    h.speed = ldr_read_u8();
    h.tempo = ldr_read_u8();
    h.origin_format = rd_u16_le(r);
    h.order_offset = rd_u32_le(r);
    h.last_order = ldr_read_u8();
    h.pattern_offset = rd_u32_le(r);
    h.last_pattern = ldr_read_u8();
    h.sample_header_offset = rd_u32_le(r);
    h.sample_data_offset = rd_u32_le(r);
    h.last_sample = ldr_read_u8();
    rd_bytes(h.message_info, 20, r);
    return ldr_at_end() ? 0 : 1;
}

char* version_type_name(u8 major, u8 minor) {
    static constexpr char kName[] = "General DigiMusic 1.xx";
    char* text = mem_copy_text(kName, sizeof kName - 1);
    if (text == nullptr) return nullptr;
    text[18] = static_cast<char>('0' + major % 10);
    text[20] = static_cast<char>('0' + (minor / 10) % 10);
    text[21] = static_cast<char>('0' + minor % 10);
    return text;
}

u16 map_panning(u8 value) {
    switch (value) {
    case 0:
        return 0;
    case 8:
        return 128;
    case 15:
        return 255;
    case 16:
        return PAN_SURROUND;
    case 255:
        return 128;
    default:
        return static_cast<u16>(value * 8);
    }
}

// Reads the order list and keeps the pattern numbers, dropping the skip (254)
// and end (255) markers.
int read_orders(const GdmHeader& h) {
    Module& m = ldr_module;
    const u16 count = static_cast<u16>(h.last_order + 1);
    if (!ldr_alloc_positions(count)) return 0;
    if (!ldr_seek(h.order_offset)) return ldr_fail(ERR_LOAD_HEADER);
    u16 kept = 0;
    for (u16 i = 0; i < count; ++i) {
        const u8 order = ldr_read_u8();
        if (order < 254) {
            m.positions[kept++] = order;
        } else if (order == 255) {
            m.positions[kept] = ORDER_END;
        }
    }
    m.num_positions = kept;
    return ldr_at_end() ? ldr_fail(ERR_LOAD_HEADER) : 1;
}

int read_samples(const GdmHeader& h) {
    Reader* r = ldr_reader;
    Module& m = ldr_module;
    if (!ldr_alloc_samples()) return 0;
    if (!ldr_seek(h.sample_header_offset)) return ldr_fail(ERR_LOAD_SAMPLEINFO);
    u32 data_offset = h.sample_data_offset;
    for (u16 i = 0; i < m.num_samples; ++i) {
        u8 name[32];
        u8 file_name[12];
        rd_bytes(name, 32, r);
        rd_bytes(file_name, 12, r);
        ldr_read_u8();  // skipped byte
        const u32 length = rd_u32_le(r);
        const u32 loop_start = rd_u32_le(r);
        const u32 loop_end = rd_u32_le(r);
        const u8 flags = ldr_read_u8();
        const u16 rate = rd_u16_le(r);
        const u8 volume = ldr_read_u8();
        const u8 panning = ldr_read_u8();
        if (ldr_at_end()) return ldr_fail(ERR_LOAD_SAMPLEINFO);

        Sample& s = m.samples[i];
        s.name = ldr_dup_string(name, 32, 0);
        s.speed = rate;
        s.length = length;
        s.loop_start = loop_start;
        s.loop_end = loop_end;
        s.volume = volume;
        s.panning = panning;
        s.seek_pos = data_offset;
        data_offset = ldr_add_capped(data_offset, length);
        s.flags = 0;  // unsigned data
        if (flags & 0x01) s.flags |= SMP_LOOP;
        if (flags & 0x02) s.flags |= SMP_16BIT;
        if (flags & 0x10) s.flags |= SMP_STEREO;
    }
    return 1;
}

// Unpacks the pattern at the reader into gdm_cells. Events past the 64th row
// are read and dropped.
int unpack_pattern() {
    const u16 length = rd_u16_le(ldr_reader);
    std::memset(gdm_cells, kEmpty, sizeof(GdmCell) * kChannels * kRows);
    const u32 event_bytes = length >= 2 ? length - 2u : 0u;
    u32 consumed = 0;
    int row = 0;
    const auto next = [&consumed]() {
        ++consumed;
        return ldr_read_u8();
    };
    while (consumed < event_bytes) {
        const u8 f = next();
        if (ldr_at_end()) return 0;
        if (f == 0) {
            ++row;
            continue;
        }
        if ((f & 0x60) == 0) continue;
        GdmCell cell;
        std::memset(&cell, kEmpty, sizeof cell);
        if (f & 0x20) {
            cell.note = static_cast<u8>(next() & 0x7F);
            cell.instrument = next();
        }
        if (f & 0x40) {
            u8 e = 0;
            do {
                e = next();
                const u8 parameter = next();
                u8* slot = cell.effect[e >> 6];
                slot[0] = static_cast<u8>(e & 0x1F);
                slot[1] = parameter;
            } while ((e & 0x20) != 0 && !ldr_at_end());
        }
        if (ldr_at_end()) return 0;
        if (row < kRows) gdm_cells[(f & 0x1F) * kRows + row] = cell;
    }
    return 1;
}

// The extended command (effect 14), by the high nibble of its parameter.
void write_extended(u8 x) {
    const u8 d = static_cast<u8>(x & 0x0F);
    switch (x >> 4) {
    case 0x1:
        trk_effect(OP_S3M_F, static_cast<u16>(0xF0 | d));
        break;
    case 0x2:
        trk_effect(OP_S3M_E, static_cast<u16>(0xF0 | d));
        break;
    case 0x6:
        trk_effect(OP_IT_S0, static_cast<u16>(0xB0 | d));
        break;
    case 0x8:
        trk_effect(OP_S3M_F, static_cast<u16>(0xE0 | d));
        break;
    case 0x9:
        trk_effect(OP_S3M_E, static_cast<u16>(0xE0 | d));
        break;
    // Glissando, vibrato waveform, finetune, tremolo waveform and the fine
    // volume slides share their numbers with the ProTracker E command.
    case 0x3:
    case 0x4:
    case 0x5:
    case 0x7:
    case 0xA:
    case 0xB:
    case 0xC:
    case 0xD:
    case 0xE:
        trk_pt_effect(0xE, x);
        break;
    default:  // E0x, EFx: nothing
        break;
    }
}

void write_effect(u8 e, u8 x) {
    switch (e) {
    case 1:
        trk_effect(OP_S3M_F, x);
        break;
    case 2:
        trk_effect(OP_S3M_E, x);
        break;
    case 3:
        trk_effect(OP_IT_G, x);
        break;
    case 4:
        trk_effect(OP_IT_H, x);
        break;
    case 5:
        trk_effect(OP_IT_G, 0);
        trk_effect(OP_S3M_D, x);
        break;
    case 6:
        trk_effect(OP_IT_H, 0);
        trk_effect(OP_S3M_D, x);
        break;
    case 7:
        trk_effect(OP_S3M_R, x);
        break;
    case 8:
        trk_effect(OP_S3M_I, x);
        break;
    case 9:
        trk_pt_effect(9, x);
        break;
    case 10:
        trk_effect(OP_S3M_D, x);
        break;
    case 11:
        trk_pt_effect(0xB, x);
        break;
    case 12:
        trk_pt_effect(0xC, x);
        break;
    case 13:
        trk_pt_effect(0xD, x);
        break;
    case 14:
        write_extended(x);
        break;
    case 15:
        trk_effect(OP_S3M_A, x);
        break;
    case 16:
        trk_pt_effect(0, x);
        break;
    case 18:
        trk_effect(OP_S3M_Q, x);
        break;
    case 19:
        trk_effect(OP_XM_G, static_cast<u16>(x * 2));
        break;
    case 20:
        trk_effect(OP_IT_U, x);
        break;
    case 30:
        // Panning sub-commands; only 8x (set panning) has a meaning.
        if ((x >> 4) == 0x8) trk_pt_effect(0xE, x);
        break;
    case 31:
        if (x >= 0x20) trk_effect(OP_S3M_T, x);
        break;
    default:
        break;
    }
}

u8* convert_track(const GdmCell* cells) {
    trk_reset();
    for (int row = 0; row < kRows; ++row) {
        const GdmCell& cell = cells[row];
        if (cell.instrument != 0 && cell.instrument != kEmpty) trk_instrument(static_cast<u8>(cell.instrument - 1));
        if (cell.note != kEmpty) {
            // The low nibble counts notes from 1; a 0 there below the first
            // octave would give no note at all.
            const int note = (cell.note >> 4) * 12 + (cell.note & 0x0F) - 1;
            if (note >= 0) trk_note(static_cast<u8>(note));
        }
        for (const auto& slot : cell.effect) {
            if (slot[0] != kEmpty) write_effect(slot[0], slot[1]);
        }
        trk_new_row();
    }
    return trk_dup();
}

int gdm_load(int) {
    Module& m = ldr_module;
    GdmHeader& h = *gdm_header;

    if (!read_header(h)) return ldr_fail(ERR_LOAD_HEADER);
    if (h.last_order == kNoOrders) return ldr_fail(ERR_LOAD_PATTERN);

    m.type_name = version_type_name(h.major_version, h.minor_version);
    if (m.type_name == nullptr) return 0;
    m.title = ldr_dup_string(h.title, 32, 0);
    m.num_patterns = static_cast<u16>(h.last_pattern + 1);
    m.restart_position = 0;
    m.num_samples = m.num_instruments = static_cast<u16>(h.last_sample + 1);
    m.initial_speed = h.speed;
    m.initial_tempo = h.tempo;
    m.initial_volume = static_cast<u8>(h.master_volume * 2);
    m.rules = RULES_DIGIMUSIC;
    m.flags |= MOD_OWN_PANNING | MOD_SLIDE_TICK0;
    m.tempo_threshold = 32;

    if (!read_orders(h)) return 0;
    if (!read_samples(h)) return 0;

    int highest = 0;
    for (int c = 0; c < kChannels; ++c) {
        m.panning[c] = map_panning(h.panning_map[c]);
        if (h.panning_map[c] != 255) highest = c;
    }
    m.num_channels = static_cast<u8>(highest + 1);
    m.num_tracks = static_cast<u16>(m.num_patterns * m.num_channels);

    if (!ldr_alloc_tracks() || !ldr_alloc_patterns()) return 0;
    if (!ldr_seek(h.pattern_offset)) return ldr_fail(ERR_LOAD_PATTERN);
    u16 next_track = 0;
    for (u16 p = 0; p < m.num_patterns; ++p) {
        if (!unpack_pattern()) return ldr_fail(ERR_LOAD_PATTERN);
        for (int c = 0; c < m.num_channels; ++c) {
            u8* track = convert_track(&gdm_cells[c * kRows]);
            if (track == nullptr) return ldr_fail(ERR_LOAD_TRACK);
            m.tracks[next_track++] = track;
        }
    }
    return 1;
}

}  // namespace

Loader loader_gdm = {
    nullptr, "GDM", "GDM (General DigiMusic)", gdm_init, gdm_test, gdm_load, gdm_cleanup, gdm_load_title,
};

}  // namespace kestal
