// DSIK internal modules: a RIFF "DSMF" file whose "SONG" chunk holds the
// song header, each "INST" chunk one sample with its data and each "PATT"
// chunk one packed 64-row pattern. Instrument numbers are sample numbers.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/track.h"

namespace kestal {

namespace {

constexpr int kChannels = 16;
constexpr int kRows = 64;
constexpr int kOrders = 128;
constexpr u8 kEmpty = 255;
constexpr u8 kSurroundPan = 0xA4;

struct DsmSong {
    u8 name[28];
    u16 version;
    u16 flags;
    u32 reserved;
    u16 order_count;
    u16 sample_count;
    u16 pattern_count;
    u16 channel_count;
    u8 global_volume;
    u8 master_volume;
    u8 speed;
    u8 tempo;
    u8 pan_positions[kChannels];
    u8 orders[kOrders];
};

struct DsmCell {
    u8 note;
    u8 instrument;
    u8 volume;
    u8 command;
    u8 parameter;
};
static_assert(sizeof(DsmCell) == 5, "a cell is five bytes");

DsmCell* dsm_cells = nullptr;  // kChannels x kRows cells, channel-major
DsmSong* dsm_song = nullptr;
u8 dsm_chunk_id[4];
s64 dsm_chunk_start = 0;
u32 dsm_chunk_length = 0;

int dsm_init() {
    dsm_cells = static_cast<DsmCell*>(mem_calloc(kChannels * kRows, sizeof(DsmCell)));
    dsm_song = static_cast<DsmSong*>(mem_zalloc(sizeof(DsmSong)));
    return dsm_cells != nullptr && dsm_song != nullptr ? 1 : 0;
}

void dsm_cleanup() {
    std::free(dsm_cells);
    dsm_cells = nullptr;
    std::free(dsm_song);
    dsm_song = nullptr;
}

int dsm_test() {
    u8 head[12];
    if (!rd_bytes(head, 12, ldr_reader)) return 0;
    return std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "DSMF", 4) == 0 ? 1 : 0;
}

// The song name inside the first chunk, which is the "SONG" chunk.
char* dsm_load_title() { return ldr_read_text_at(20, 28, 1); }

bool wanted(const u8* id) {
    return std::memcmp(id, "SONG", 4) == 0 || std::memcmp(id, "INST", 4) == 0 || std::memcmp(id, "PATT", 4) == 0;
}

// Moves to the next chunk whose id is one the loader reads; the others are
// passed over. A chunk length that points past the data ends the walk there.
int dsm_next_chunk() {
    Reader* r = ldr_reader;
    s64 next = dsm_chunk_start + dsm_chunk_length;
    for (;;) {
        // A position the stream cannot seek to reads as the end of the data.
        if (next < 0 || !ldr_seek(static_cast<u64>(next))) return ldr_fail(ERR_LOAD_HEADER);
        rd_bytes(dsm_chunk_id, 4, r);
        const u32 length = rd_u32_le(r);
        if (ldr_at_end()) return ldr_fail(ERR_LOAD_HEADER);
        dsm_chunk_start = next + 8;
        dsm_chunk_length = length;
        if (wanted(dsm_chunk_id)) return 1;
        next = dsm_chunk_start + length;
    }
}

void read_song(DsmSong& s) {
    Reader* r = ldr_reader;
    rd_bytes(s.name, 28, r);
    s.version = rd_u16_le(r);
    s.flags = rd_u16_le(r);
    s.reserved = rd_u32_le(r);
    s.order_count = rd_u16_le(r);
    s.sample_count = rd_u16_le(r);
    s.pattern_count = rd_u16_le(r);
    s.channel_count = rd_u16_le(r);
    s.global_volume = ldr_read_u8();
    s.master_volume = ldr_read_u8();
    s.speed = ldr_read_u8();
    s.tempo = ldr_read_u8();
    rd_bytes(s.pan_positions, kChannels, r);
    rd_bytes(s.orders, kOrders, r);
}

void read_sample(Sample& s) {
    Reader* r = ldr_reader;
    u8 file_name[13];
    rd_bytes(file_name, 13, r);
    const u16 flags = rd_u16_le(r);
    const u8 volume = ldr_read_u8();
    const u32 length = rd_u32_le(r);
    const u32 loop_start = rd_u32_le(r);
    const u32 loop_end = rd_u32_le(r);
    rd_u32_le(r);  // reserved
    const u16 rate = rd_u16_le(r);
    rd_u16_le(r);  // period
    u8 name[28];
    rd_bytes(name, 28, r);
    s.name = ldr_dup_string(name, 28, 1);
    s.seek_pos = static_cast<u32>(r->position(r));
    s.speed = rate;
    s.length = length;
    s.loop_start = loop_start;
    s.loop_end = loop_end;
    s.volume = volume;
    s.flags = 0;
    if (flags & 0x01) s.flags |= SMP_LOOP;
    if (flags & 0x02) s.flags |= SMP_SIGNED;
}

int dsm_read_pattern() {
    std::memset(dsm_cells, kEmpty, sizeof(DsmCell) * kChannels * kRows);
    s32 count = rd_s16_le(ldr_reader);
    int row = 0;
    while (row < kRows) {
        const u8 flag = ldr_read_u8();
        if (ldr_at_end() || --count < 0) return ldr_fail(ERR_LOAD_PATTERN);
        if (flag == 0) {
            ++row;
            continue;
        }
        DsmCell& cell = dsm_cells[(flag & 0x0F) * kRows + row];
        if (flag & 0x80) cell.note = ldr_read_u8();
        if (flag & 0x40) cell.instrument = ldr_read_u8();
        if (flag & 0x20) cell.volume = ldr_read_u8();
        if (flag & 0x10) {
            cell.command = ldr_read_u8();
            cell.parameter = ldr_read_u8();
        }
    }
    return 1;
}

u8* dsm_convert_track(const DsmCell* cells) {
    trk_reset();
    for (int row = 0; row < kRows; ++row) {
        const DsmCell& cell = cells[row];
        if (cell.instrument != 0 && cell.instrument != kEmpty) trk_instrument(static_cast<u8>(cell.instrument - 1));
        // Notes count from 1; a 0 is no note.
        if (cell.note != kEmpty && cell.note != 0) trk_note(static_cast<u8>(cell.note - 1));
        if (cell.volume <= 64) trk_pt_effect(0xC, cell.volume);
        const u8 c = cell.command;
        const u8 p = cell.parameter;
        if (c == 8) {
            if (p == kSurroundPan) {
                trk_effect(OP_IT_S0, 0x91);
            } else if (p <= 128) {
                trk_pt_effect(8, p == 128 ? 255 : static_cast<u8>(p * 2));
            }
        } else if (c == 11) {
            if (p < 128) trk_pt_effect(0xB, p);
        } else if (c == 13) {
            trk_pt_effect(0xD, static_cast<u8>((p >> 4) * 10 + (p & 0x0F)));
        } else if (c <= 15) {
            // Commands are ProTracker's 0 to F; larger numbers name none.
            trk_pt_effect(c, p);
        }
        trk_new_row();
    }
    return trk_dup();
}

int dsm_load(int) {
    Module& m = ldr_module;
    DsmSong& s = *dsm_song;
    dsm_chunk_start = 0;
    dsm_chunk_length = 12;
    u32 samples_read = 0;
    u32 patterns_read = 0;
    u32 tracks_stored = 0;

    if (!dsm_next_chunk()) return 0;
    if (std::memcmp(dsm_chunk_id, "SONG", 4) != 0) return ldr_fail(ERR_LOAD_HEADER);
    read_song(s);
    if (ldr_at_end()) return ldr_fail(ERR_LOAD_HEADER);

    m.initial_speed = s.speed;
    m.initial_tempo = s.tempo;
    static constexpr char kTypeName[] = "DSIK DSM-format";
    m.type_name = mem_copy_text(kTypeName, sizeof kTypeName - 1);
    if (m.type_name == nullptr) return 0;
    m.num_channels = static_cast<u8>(s.channel_count & 0xFF);
    // The song record and the cell buffer hold 16 channels and 128 orders.
    if (m.num_channels > kChannels || s.order_count > kOrders) return ldr_fail(ERR_MODULE_FORMAT);
    m.num_patterns = s.pattern_count;
    const u32 tracks = static_cast<u32>(m.num_channels) * m.num_patterns;
    if (tracks > 0xFFFF) return ldr_fail(ERR_MODULE_FORMAT);
    m.num_tracks = static_cast<u16>(tracks);
    m.title = ldr_dup_string(s.name, 28, 1);
    m.restart_position = 0;
    m.rules = RULES_DSIK;
    m.flags |= MOD_OWN_PANNING;
    m.tempo_threshold = 32;

    for (int c = 0; c < kChannels; ++c) {
        const u8 p = s.pan_positions[c];
        m.panning[c] = p == kSurroundPan ? PAN_SURROUND : (p < 128 ? static_cast<u16>(p * 2) : PAN_RIGHT);
    }

    if (!ldr_alloc_positions(s.order_count)) return 0;
    m.num_positions = 0;
    for (u32 i = 0; i < s.order_count; ++i) {
        const u8 order = s.orders[i];
        m.positions[m.num_positions] = order == 255 ? ORDER_END : order;
        if (order < 254) ++m.num_positions;
    }

    m.num_samples = m.num_instruments = s.sample_count;
    if (!ldr_alloc_samples() || !ldr_alloc_tracks() || !ldr_alloc_patterns()) return 0;

    while (samples_read < m.num_instruments || patterns_read < m.num_patterns) {
        if (!dsm_next_chunk()) return 0;
        if (std::memcmp(dsm_chunk_id, "INST", 4) == 0 && samples_read < m.num_instruments) {
            read_sample(m.samples[samples_read++]);
        } else if (std::memcmp(dsm_chunk_id, "PATT", 4) == 0 && patterns_read < m.num_patterns) {
            if (!dsm_read_pattern()) return 0;
            ++patterns_read;
            for (int c = 0; c < m.num_channels; ++c) {
                u8* track = dsm_convert_track(&dsm_cells[c * kRows]);
                if (track == nullptr) return 0;  // the allocation left ERR_NO_MEMORY
                m.tracks[tracks_stored++] = track;
            }
        }
    }
    return 1;
}

}  // namespace

Loader loader_dsm = {
    nullptr, "DSM", "DSM (DSIK internal format)", dsm_init, dsm_test, dsm_load, dsm_cleanup, dsm_load_title,
};

}  // namespace kestal
