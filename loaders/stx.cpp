// STX files: Scream Tracker 2 songs converted for the Scream Tracker music
// interface kit. They keep the STM tracker names and command numbers but store
// their patterns packed, their instruments as S3M instrument headers and
// every table behind a paragraph pointer. Modules always have 4 channels.
//
// Header layout (little-endian numbers): 20-byte song name, 8-byte tracker
// name, pattern size, the paragraphs of the pattern pointer, instrument
// pointer and order tables, the speed in the high nibble of byte 43, the
// pattern, instrument and order counts at 48, and "SCRM" at 60.

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/track.h"
#include "module/load.h"
#include "loaders/s3m_it_common.h"
#include "loaders/stm_common.h"

namespace kestal {

namespace {

constexpr int kChannels = 4;
constexpr int kRows = 64;
constexpr u32 kSongNameBytes = 20;
constexpr u32 kOrderTableOffset = 32;  // the order table starts 32 bytes into its paragraph
constexpr u32 kOrderBytes = 5;         // pattern number and 4 bytes not used
constexpr u8 kOctaveOffset = 24;
constexpr u8 kSetPanning = 24;
constexpr u16 kLengthWordVersion = 16;
constexpr u16 kPlainVersion = 17;

struct StxHeader {
    u8 song_name[kSongNameBytes];
    u8 tracker_name[STM_TRACKER_NAME_BYTES];
    u16 pattern_size;
    u16 reserved;
    u16 pattern_table;     // paragraph
    u16 instrument_table;  // paragraph
    u16 order_table;       // paragraph
    u8 reserved2[4];
    u8 master_multiplier;
    u8 speed;  // high nibble
    u8 reserved3[4];
    u16 pattern_count;
    u16 instrument_count;
    u16 order_count;
    u8 reserved4[6];
    u8 signature[4];
};

// One load's scratch.
struct StxLoad {
    S3mItState tables;
    StxHeader header{};
    std::array<S3mCell, kChannels * kRows> pattern{};  // channel-major
    std::vector<u16> pointers;                         // instruments first, then patterns
};

bool stx_test(Load& ld) {
    u8 bytes[STM_TRACKER_NAME_BYTES];
    if (!ld.seek(60) || !rd_bytes(bytes, 4, ld.reader) || std::memcmp(bytes, "SCRM", 4) != 0) return false;
    if (!ld.seek(20) || !rd_bytes(bytes, STM_TRACKER_NAME_BYTES, ld.reader)) return false;
    return stm_find_signature(bytes) != nullptr;
}

char* stx_load_title(Load& ld) { return ld.read_text_at(0, kSongNameBytes, 1); }

bool read_header(Load& ld, StxHeader& h) {
    Reader* r = ld.reader;
    rd_bytes(h.song_name, kSongNameBytes, r);
    rd_bytes(h.tracker_name, STM_TRACKER_NAME_BYTES, r);
    h.pattern_size = rd_u16_le(r);
    h.reserved = rd_u16_le(r);
    h.pattern_table = rd_u16_le(r);
    h.instrument_table = rd_u16_le(r);
    h.order_table = rd_u16_le(r);
    rd_bytes(h.reserved2, sizeof h.reserved2, r);
    h.master_multiplier = ld.read_u8();
    h.speed = ld.read_u8();
    rd_bytes(h.reserved3, sizeof h.reserved3, r);
    h.pattern_count = rd_u16_le(r);
    h.instrument_count = rd_u16_le(r);
    h.order_count = rd_u16_le(r);
    rd_bytes(h.reserved4, sizeof h.reserved4, r);
    rd_bytes(h.signature, sizeof h.signature, r);
    return !ld.at_end();
}

constexpr u64 paragraph_offset(u16 paragraph) { return static_cast<u64>(paragraph) * 16; }

// Reads `count` paragraph pointers from the table at `paragraph` into `dest`.
bool read_pointers(Load& ld, u16 paragraph, u16* dest, u16 count) {
    if (!ld.seek(paragraph_offset(paragraph))) return false;
    if (count > 0) rd_u16_le_array(dest, count, ld.reader);
    return !ld.at_end();
}

// The order table holds a pattern number in the first of every 5 bytes;
// 254 skips, 255 ends the song (stepped over with scan_hidden).
bool read_orders(Load& ld, const StxHeader& h) {
    Module& m = *ld.module;
    if (!ld.seek(paragraph_offset(h.order_table) + kOrderTableOffset)) return ld.fail(ERR_LOAD_HEADER);
    if (!ld.alloc_positions(h.order_count)) return false;
    for (u16 j = 0; j < h.order_count; ++j) {
        m.positions[j] = ld.read_u8();
        for (u32 k = 1; k < kOrderBytes; ++k) ld.read_u8();
    }
    if (ld.at_end()) return ld.fail(ERR_LOAD_HEADER);

    u16 count = 0;
    for (u16 j = 0; j < h.order_count; ++j) {
        const u16 value = m.positions[j] == FILE_ORDER_END ? ORDER_END : m.positions[j];
        m.positions[count] = value;
        if (value < FILE_ORDER_SKIP) {
            ++count;
        } else if (value == ORDER_END && ld.scan_hidden == 0) {
            break;
        }
    }
    m.num_positions = count;
    return true;
}

bool read_samples(Load& ld, const StxLoad& st) {
    Module& m = *ld.module;
    if (!ld.alloc_samples()) return false;
    for (u16 i = 0; i < m.num_samples; ++i) {
        S3mSampleHeader h;
        if (!ld.seek(paragraph_offset(st.pointers[i])) || !ldr_read_s3m_sample_header(ld, h)) {
            return ld.fail(ERR_LOAD_SAMPLEINFO);
        }
        Sample& s = m.samples[i];
        s.name = ldr_dup_string(h.name, sizeof h.name, 1);
        s.speed = stm_sample_speed(h.c2_speed);
        s.length = h.length;
        s.loop_start = h.loop_start;
        s.loop_end = h.loop_end;
        s.volume = h.volume;
        s.seek_pos = ldr_s3m_sample_offset(h);
        s.flags |= SMP_SIGNED;
        if (h.flags & 0x01) s.flags |= SMP_LOOP;
        if (h.flags & 0x04) s.flags |= SMP_16BIT;
        // Paragraph 0 is the file header; a seek position of 0 would make the
        // sample pipeline read on from wherever the previous sample ended.
        if (s.seek_pos == 0) s.length = 0;
    }
    return true;
}

u8* stx_convert_track(S3mItState& tables, Module& m, const S3mCell* cells) {
    trk_reset();
    for (int row = 0; row < kRows; ++row) {
        const S3mCell& cell = cells[row];
        // Scream Tracker 2 counts octaves from two below; note 0 is none.
        ldr_write_s3m_cell(cell, kOctaveOffset, true);
        if (cell.command == kSetPanning) {
            trk_pt_effect(0x8, cell.parameter);
            m.flags |= MOD_OWN_PANNING;
        } else {
            stm_convert_command(tables, m, cell.command, cell.parameter);
        }
        trk_new_row();
    }
    return trk_dup();
}

bool stx_load(Load& ld) {
    Module& m = *ld.module;
    auto scratch = std::make_unique<StxLoad>();
    StxLoad& st = *scratch;
    StxHeader& h = st.header;

    if (!read_header(ld, h)) return ld.fail(ERR_LOAD_HEADER);
    m.title = ldr_dup_string(h.song_name, kSongNameBytes, 1);
    m.rules = RULES_SCREAMTRACKER3;
    m.num_patterns = h.pattern_count;
    m.restart_position = 0;
    m.num_samples = m.num_instruments = h.instrument_count;
    m.initial_speed = static_cast<u8>(h.speed >> 4);
    m.initial_tempo = 125;
    m.num_channels = kChannels;
    m.flags |= MOD_SLIDE_TICK0;
    m.tempo_threshold = 32;
    // The version is told by the first pattern, and every pattern needs its
    // four track numbers to fit the track table.
    if (h.pattern_count == 0 || static_cast<u32>(h.pattern_count) * kChannels > 0xFFFF) {
        return ld.fail(ERR_MODULE_FORMAT);
    }

    const u32 pointer_count = static_cast<u32>(h.instrument_count) + h.pattern_count;
    st.pointers.assign(pointer_count, 0);
    u16* pattern_pointers = st.pointers.data() + h.instrument_count;
    if (!read_pointers(ld, h.instrument_table, st.pointers.data(), h.instrument_count) ||
        !read_pointers(ld, h.pattern_table, pattern_pointers, h.pattern_count)) {
        return ld.fail(ERR_LOAD_HEADER);
    }

    // STM2STX 1.0 wrote each pattern's length in front of its rows; 1.1 did not.
    if (!ld.seek(paragraph_offset(pattern_pointers[0]))) return ld.fail(ERR_LOAD_HEADER);
    const bool length_word = rd_u16_le(ld.reader) == h.pattern_size;
    const u16 version = length_word ? kLengthWordVersion : kPlainVersion;
    const char* type = length_word ? "STMIK 0.2 (STM2STX 1.0)" : "STMIK 0.2 (STM2STX 1.1)";
    m.type_name = mem_copy_text(type, std::strlen(type));
    if (m.type_name == nullptr) return false;

    if (!read_orders(ld, h)) return false;
    if (!read_samples(ld, st)) return false;

    m.num_tracks = static_cast<u16>(h.pattern_count * kChannels);
    if (!ld.alloc_tracks() || !ld.alloc_patterns()) return false;

    // File channels 0-3 are the module's; data for any other is discarded.
    st.tables.channel_remap.fill(-1);
    for (int c = 0; c < kChannels; ++c) st.tables.channel_remap[c] = static_cast<s8>(c);

    u16 next_track = 0;
    for (u16 p = 0; p < h.pattern_count; ++p) {
        const u64 skip = version == kLengthWordVersion ? 2 : 0;
        if (!ld.seek(paragraph_offset(pattern_pointers[p]) + skip)) return ld.fail(ERR_LOAD_PATTERN);
        if (!ldr_unpack_s3m_pattern(ld, st.tables, st.pattern.data(), kChannels)) return false;
        for (int c = 0; c < kChannels; ++c) {
            u8* track = stx_convert_track(st.tables, m, &st.pattern[static_cast<std::size_t>(c) * kRows]);
            if (track == nullptr) return false;  // the allocation left ERR_NO_MEMORY
            m.tracks[next_track++] = track;
        }
    }
    return true;
}


}  // namespace

Loader loader_stx = builtin_loader<stx_test, stx_load, stx_load_title>("STX", "STX (Scream Tracker Music Interface Kit)");

}  // namespace kestal
