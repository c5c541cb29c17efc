// General DigiMusic modules: up to 32 channels, packed 64-row patterns with
// up to four effects per cell, samples found through offsets in the header.

#include <array>
#include <cstring>
#include <memory>

#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/track.h"
#include "io/bytes.h"
#include "module/load.h"

namespace kestal {

namespace {

// An event byte carries its channel in five bits, 0 to 31, so 32 channels cover every value
// unpack_pattern can index with.
constexpr int kChannels = 32;
constexpr int kRows = 64;
constexpr int kEffectSlots = 4;
// Unpacking masks effect numbers to 0..31 and notes to 0..127, so neither can be mistaken for this
// marker. An instrument byte of 255 can, and then counts as no instrument.
constexpr u8 kEmpty = 0xFF;
constexpr u8 kNoOrders = 255;  // "number of orders - 1" of a 256-order list

// The header in host byte order, filled field by field in read_header. File bytes are not read
// straight into it, so the compiler may pad it freely.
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
    // Like the other last_ fields this is a count minus one: a stored 0 means one entry. The
    // adding of 1 is done wider than a byte, so 255 gives 256 and not 0.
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

// The header as the file stores it.
struct GdmFileHeader {
    u8 signature[4];
    u8 title[32];
    u8 musician[32];
    u8 eof_marks[3];
    u8 format_signature[4];
    u8 major_version;
    u8 minor_version;
    LE16 tracker_id;
    LE16 tracker_version;
    u8 panning_map[kChannels];
    u8 master_volume;
    u8 speed;
    u8 tempo;
    LE16 origin_format;
    LE32 order_offset;
    u8 last_order;
    LE32 pattern_offset;
    u8 last_pattern;
    LE32 sample_header_offset;
    LE32 sample_data_offset;
    u8 last_sample;
    u8 message_info[20];
};
// The record is filled straight from the file, so padding or a changed field would shift
// everything after it. The sum also puts format_signature at byte 71 (4 + 32 + 32 + 3), where
// gdm_test looks for it.
static_assert(sizeof(GdmFileHeader) == 157, "the header is 157 bytes");

// One sample's header.
struct GdmSampleHeader {
    u8 name[32];
    u8 file_name[12];
    u8 reserved;
    LE32 length;
    LE32 loop_start;
    LE32 loop_end;
    u8 flags;
    LE16 rate;
    u8 volume;
    u8 panning;
};
static_assert(sizeof(GdmSampleHeader) == 62, "a sample header is 62 bytes");

using GdmPattern = std::array<GdmCell, kChannels * kRows>;  // channel-major

// Needs both marks, the one at the start and the one at byte 71. The explicit seek to 0 makes the
// result independent of where the reader stood before.
bool gdm_test(Load& ld) {
    u8 id[4];
    if (!ld.seek(0) || !ld.read_bytes(id, 4)) return false;
    if (std::memcmp(id, "GDM\xFE", 4) != 0) return false;
    if (!ld.seek(71) || !ld.read_bytes(id, 4)) return false;
    return std::memcmp(id, "GMFS", 4) == 0;
}

// The title as the load gives it (all 32 bytes of the field), so a title-only
// listing shows what the loaded module shows.
char* gdm_load_title(Load& ld) { return ld.read_text_at(4, 32, 0); }

// Converts the multi-byte fields with value() and copies the rest, so the other functions can use
// plain integers. On a failed read h stays as the caller set it.
bool read_header(Load& ld, GdmHeader& h) {
    GdmFileHeader f;
    if (!ld.read_record(f)) return false;
    std::memcpy(h.signature, f.signature, sizeof h.signature);
    std::memcpy(h.title, f.title, sizeof h.title);
    std::memcpy(h.musician, f.musician, sizeof h.musician);
    std::memcpy(h.eof_marks, f.eof_marks, sizeof h.eof_marks);
    std::memcpy(h.format_signature, f.format_signature, sizeof h.format_signature);
    h.major_version = f.major_version;
    h.minor_version = f.minor_version;
    h.tracker_id = f.tracker_id.value();
    h.tracker_version = f.tracker_version.value();
    std::memcpy(h.panning_map, f.panning_map, sizeof h.panning_map);
    h.master_volume = f.master_volume;
    h.speed = f.speed;
    h.tempo = f.tempo;
    h.origin_format = f.origin_format.value();
    h.order_offset = f.order_offset.value();
    h.last_order = f.last_order;
    h.pattern_offset = f.pattern_offset.value();
    h.last_pattern = f.last_pattern;
    h.sample_header_offset = f.sample_header_offset.value();
    h.sample_data_offset = f.sample_data_offset.value();
    h.last_sample = f.last_sample;
    std::memcpy(h.message_info, f.message_info, sizeof h.message_info);
    return true;
}

// Patches the digits into a fresh copy of the template. Indexes 18, 20 and 21 are the 1 and the
// two x characters, so changing the text means changing them too. Version 1, minor 3 gives 1.03;
// larger numbers keep only their last digits.
char* version_type_name(u8 major, u8 minor) {
    static constexpr char kName[] = "General DigiMusic 1.xx";
    char* text = mem_copy_text(kName, sizeof kName - 1);
    if (text == nullptr) return nullptr;
    text[18] = static_cast<char>('0' + major % 10);
    text[20] = static_cast<char>('0' + (minor / 10) % 10);
    text[21] = static_cast<char>('0' + minor % 10);
    return text;
}

// 255 marks a channel that gdm_load leaves out when it looks for the highest one in use. Such a
// channel can still lie below a used one, and then gets 128, the same as value 8.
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
bool read_orders(Load& ld, const GdmHeader& h) {
    Module& m = *ld.module;
    const u16 count = static_cast<u16>(h.last_order + 1);
    if (!ld.alloc_positions(count)) return false;
    if (!ld.seek(h.order_offset)) return ld.fail(ERR_LOAD_HEADER);
    // kept trails i by the number of markers dropped, so writes through it stay inside the count
    // entries allocated.
    u16 kept = 0;
    for (u16 i = 0; i < count; ++i) {
        const u8 order = ld.read_u8();
        if (order < 254) {
            m.positions[kept++] = order;
        } else if (order == 255) {
            // This does not end the loop. A later pattern number overwrites the marker, because
            // kept has not moved: orders 3, 255, 5 end up as 3, 5 with two positions.
            m.positions[kept] = ORDER_END;
        }
    }
    m.num_positions = kept;
    return ld.at_end() ? ld.fail(ERR_LOAD_HEADER) : true;
}

// Relies on num_samples being set by gdm_load. The headers lie one after another, and the sample
// data is located by adding up lengths, since a header holds no offset of its own.
bool read_samples(Load& ld, const GdmHeader& h) {
    Module& m = *ld.module;
    if (!ld.alloc_samples()) return false;
    if (!ld.seek(h.sample_header_offset)) return ld.fail(ERR_LOAD_SAMPLEINFO);
    u32 data_offset = h.sample_data_offset;
    for (u16 i = 0; i < m.num_samples; ++i) {
        GdmSampleHeader sh;
        if (!ld.read_record(sh)) return ld.fail(ERR_LOAD_SAMPLEINFO);
        const u32 length = sh.length.value();
        const u32 loop_start = sh.loop_start.value();
        const u32 loop_end = sh.loop_end.value();
        const u8 flags = sh.flags;
        const u16 rate = sh.rate.value();
        const u8 volume = sh.volume;
        const u8 panning = sh.panning;

        Sample& s = m.samples[i];
        s.name = ldr_dup_string(sh.name, 32, 0);
        s.speed = rate;
        s.length = length;
        s.loop_start = loop_start;
        s.loop_end = loop_end;
        s.volume = volume;
        s.panning = panning;
        s.seek_pos = data_offset;
        // The data blocks follow each other in header order. With data starting at 1000 and
        // lengths 200 and 300, the samples begin at 1000 and 1200 and a third would begin at 1500.
        data_offset = ldr_add_capped(data_offset, length);
        s.flags = 0;  // unsigned data
        if (flags & 0x01) s.flags |= SMP_LOOP;
        if (flags & 0x02) s.flags |= SMP_16BIT;
        if (flags & 0x10) s.flags |= SMP_STEREO;
    }
    return true;
}

// Unpacks the pattern at the reader into `cells`. Events past the 64th row
// are read and dropped; the events are read through a reader bounded to the
// pattern's stored length, and a pattern whose length runs past the file is
// refused.
bool unpack_pattern(Load& ld, GdmPattern& cells) {
    const u16 length = rd_u16_le(ld.reader);
    if (ld.at_end()) return false;
    cells.fill(GdmCell{kEmpty, kEmpty, {{kEmpty, kEmpty}, {kEmpty, kEmpty}, {kEmpty, kEmpty}, {kEmpty, kEmpty}}});
    // The stored length counts its own two bytes. A length of 0 or 1 would wrap around when 2 is
    // taken off, so it is treated as a pattern without events.
    const u32 event_bytes = length >= 2 ? length - 2u : 0u;
    // The position has to be taken after the length word, as the bounded reader must start at the
    // first event byte.
    const s32 events_at = ld.position();
    if (events_at < 0) return false;
    Chunk events(ld, static_cast<u64>(events_at), event_bytes);
    if (!events.ok()) return false;
    u32 consumed = 0;
    int row = 0;
    // Event bytes go through this so that consumed stays equal to the bytes used; a direct
    // ld.read_u8() would make the loop run past the stored length.
    const auto next = [&consumed, &ld]() {
        ++consumed;
        return ld.read_u8();
    };
    while (consumed < event_bytes) {
        // Bits 0 to 4 are the channel, 0x20 announces a note and instrument, 0x40 announces
        // effects, and a whole byte of 0 ends the row. 0x65 is channel 5 with both parts.
        const u8 f = next();
        if (ld.at_end()) return false;
        if (f == 0) {
            ++row;
            continue;
        }
        // Neither part is present, so no data bytes follow and there is nothing to store.
        if ((f & 0x60) == 0) continue;
        GdmCell cell;
        std::memset(&cell, kEmpty, sizeof cell);
        if (f & 0x20) {
            cell.note = static_cast<u8>(next() & 0x7F);
            cell.instrument = next();
        }
        if (f & 0x40) {
            u8 e = 0;
            // Each effect byte holds its slot in the top two bits, a "more follow" bit 0x20 and
            // the effect number in the low five. 0x6A is slot 1, effect 10, with another pair
            // behind it. The at_end test stops a chain that the data cuts short.
            do {
                e = next();
                const u8 parameter = next();
                u8* slot = cell.effect[e >> 6];
                slot[0] = static_cast<u8>(e & 0x1F);
                slot[1] = parameter;
            } while ((e & 0x20) != 0 && !ld.at_end());
        }
        if (ld.at_end()) return false;
        // The cell is replaced as a whole, so a second event for the same channel and row discards
        // the first one's note and effects. Channel 3, row 10 lands at 3 * 64 + 10 = 202.
        if (row < kRows) cells[(f & 0x1F) * kRows + row] = cell;
    }
    return true;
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

// Takes effect numbers 0 to 31 as unpacked. Numbers 0, 17 and 21 to 29 have no case and are
// dropped together with their parameter.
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
        // A combined effect becomes two commands. The 0 tells the portamento to go on with its
        // earlier speed, while x belongs to the volume slide alone. Effect 6 does the same with
        // vibrato.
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
        // Doubled like the header's master volume in gdm_load, so both are on one scale: 64
        // becomes 128.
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
        // Values below 32 are not taken as tempos, in line with the tempo_threshold of 32 set in
        // gdm_load.
        if (x >= 0x20) trk_effect(OP_S3M_T, x);
        break;
    default:
        break;
    }
}

// Expects the 64 consecutive cells of one channel, which the channel-major layout provides.
// Instruments are numbered from 1 in the file and from 0 in the track. Returns null when no track
// could be made, which the caller must check.
u8* convert_track(const GdmCell* cells) {
    trk_reset();
    for (int row = 0; row < kRows; ++row) {
        const GdmCell& cell = cells[row];
        if (cell.instrument != 0 && cell.instrument != kEmpty) trk_instrument(static_cast<u8>(cell.instrument - 1));
        if (cell.note != kEmpty) {
            // The low nibble counts notes from 1; a 0 there below the first
            // octave would give no note at all.
            const int note = (cell.note >> 4) * 12 + (cell.note & 0x0F) - 1;
            // Note byte 0x41 gives 4 * 12 + 1 - 1 = 48. Byte 0x00 gives -1, which the cast would
            // turn into 255.
            if (note >= 0) trk_note(static_cast<u8>(note));
        }
        for (const auto& slot : cell.effect) {
            if (slot[0] != kEmpty) write_effect(slot[0], slot[1]);
        }
        trk_new_row();
    }
    return trk_dup();
}

// The order of steps matters: the counts must be in the module before the matching alloc call, and
// the channel count must be known before tracks are numbered. Sections are reached by the header's
// offsets, so they may lie in any order in the file.
bool gdm_load(Load& ld) {
    Module& m = *ld.module;
    GdmHeader h{};
    if (!read_header(ld, h)) return ld.fail(ERR_LOAD_HEADER);
    if (h.last_order == kNoOrders) return ld.fail(ERR_LOAD_PATTERN);

    m.type_name = version_type_name(h.major_version, h.minor_version);
    if (m.type_name == nullptr) return false;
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

    if (!read_orders(ld, h)) return false;
    if (!read_samples(ld, h)) return false;

    // The channel count reaches up to the last channel not marked 255, gaps included. If channels
    // 0, 1 and 3 are in use, highest is 3 and four channels are made; with none in use there is
    // still one.
    int highest = 0;
    for (int c = 0; c < kChannels; ++c) {
        m.panning[c] = map_panning(h.panning_map[c]);
        if (h.panning_map[c] != 255) highest = c;
    }
    m.num_channels = static_cast<u8>(highest + 1);
    m.num_tracks = static_cast<u16>(m.num_patterns * m.num_channels);

    if (!ld.alloc_tracks() || !ld.alloc_patterns()) return false;
    if (!ld.seek(h.pattern_offset)) return ld.fail(ERR_LOAD_PATTERN);
    auto cells = std::make_unique<GdmPattern>();
    u16 next_track = 0;
    for (u16 p = 0; p < m.num_patterns; ++p) {
        // Patterns have no offsets of their own; each must be read in turn to bring the reader to
        // the next.
        if (!unpack_pattern(ld, *cells)) return ld.fail(ERR_LOAD_PATTERN);
        for (int c = 0; c < m.num_channels; ++c) {
            u8* track = convert_track(&(*cells)[static_cast<std::size_t>(c) * kRows]);
            if (track == nullptr) return ld.fail(ERR_LOAD_TRACK);
            // Tracks are numbered pattern by pattern, so channel c of pattern p is p *
            // num_channels + c. Cells of channels above num_channels are unpacked but get no
            // track.
            m.tracks[next_track++] = track;
        }
    }
    return true;
}


}  // namespace

// The entry point to the functions above, which the unnamed namespace hides from other sources.
Loader loader_gdm = builtin_loader<gdm_test, gdm_load, gdm_load_title>("GDM", "GDM (General DigiMusic)");

}  // namespace kestal
