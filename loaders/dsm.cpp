// DSIK internal modules: a RIFF "DSMF" file whose "SONG" chunk holds the
// song header, each "INST" chunk one sample with its data and each "PATT"
// chunk one packed 64-row pattern. Instrument numbers are sample numbers.

#include <cstdio>
#include <algorithm>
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

constexpr int kChannels = 16;
constexpr int kRows = 64;
constexpr int kOrders = 128;
constexpr u8 kEmpty = 255;
constexpr u8 kSurroundPan = 0xA4;

// The body of the "SONG" chunk.
struct DsmSong {
    u8 name[28];
    LE16 version;
    LE16 flags;
    LE32 reserved;
    LE16 order_count;
    LE16 sample_count;
    LE16 pattern_count;
    LE16 channel_count;
    u8 global_volume;
    u8 master_volume;
    u8 speed;
    u8 tempo;
    u8 pan_positions[kChannels];
    u8 orders[kOrders];
};
static_assert(sizeof(DsmSong) == 192, "the song record is 192 bytes");

// The start of an "INST" chunk; the sample data follows.
struct DsmInstrument {
    u8 file_name[13];
    LE16 flags;
    u8 volume;
    LE32 length;
    LE32 loop_start;
    LE32 loop_end;
    LE32 reserved;
    LE16 rate;
    LE16 period;
    u8 name[28];
};
static_assert(sizeof(DsmInstrument) == 64, "an instrument header is 64 bytes");

struct DsmCell {
    u8 note;
    u8 instrument;
    u8 volume;
    u8 command;
    u8 parameter;
};
static_assert(sizeof(DsmCell) == 5, "a cell is five bytes");

using DsmPattern = std::array<DsmCell, kChannels * kRows>;  // channel-major

// Where the chunk walk stands: the id, body start and length of the chunk
// found last.
struct DsmChunkPlace {
    u8 id[4] = {};
    s64 start = 0;
    u32 length = 12;  // the RIFF header ahead of the first chunk
};

bool dsm_test(Load& ld) {
    u8 head[12];
    if (!ld.read_bytes(head, 12)) return false;
    return std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "DSMF", 4) == 0;
}

// The song name inside the first chunk, which is the "SONG" chunk.
char* dsm_load_title(Load& ld) { return ld.read_text_at(20, 28, 1); }

bool wanted(const u8* id) {
    return std::memcmp(id, "SONG", 4) == 0 || std::memcmp(id, "INST", 4) == 0 || std::memcmp(id, "PATT", 4) == 0;
}

// Moves to the next chunk whose id is one the loader reads; the others are
// passed over. A chunk length that points past the data ends the walk there.
bool dsm_next_chunk(Load& ld, DsmChunkPlace& chunk) {
    Reader* r = ld.reader;
    s64 next = chunk.start + chunk.length;
    for (;;) {
        // A position the stream cannot seek to reads as the end of the data.
        if (next < 0 || !ld.seek(static_cast<u64>(next))) return ld.fail(ERR_LOAD_HEADER);
        rd_bytes(chunk.id, 4, r);
        const u32 length = rd_u32_le(r);
        if (ld.at_end()) return ld.fail(ERR_LOAD_HEADER);
        chunk.start = next + 8;
        chunk.length = length;
        if (wanted(chunk.id)) return true;
        next = chunk.start + length;
    }
}

// Reads the sample header at the start of an instrument chunk (the reader
// bounded to the chunk); the data follows it.
void read_sample(Load& ld, Sample& s) {
    DsmInstrument h{};
    ld.read_record(h);
    const u16 flags = h.flags.value();
    s.name = ldr_dup_string(h.name, 28, 1);
    s.seek_pos = static_cast<u32>(ld.position());
    const u16 rate = h.rate.value();
    const u32 length = h.length.value();
    const u32 loop_start = h.loop_start.value();
    const u32 loop_end = h.loop_end.value();
    const u8 volume = h.volume;
    s.speed = rate;
    s.length = length;
    s.loop_start = loop_start;
    s.loop_end = loop_end;
    s.volume = volume;
    s.flags = 0;
    if (flags & 0x01) s.flags |= SMP_LOOP;
    if (flags & 0x02) s.flags |= SMP_SIGNED;
}

bool dsm_read_pattern(Load& ld, DsmPattern& cells) {
    cells.fill(DsmCell{kEmpty, kEmpty, kEmpty, kEmpty, kEmpty});
    s32 count = rd_s16_le(ld.reader);
    int row = 0;
    while (row < kRows) {
        const u8 flag = ld.read_u8();
        if (ld.at_end() || --count < 0) return ld.fail(ERR_LOAD_PATTERN);
        if (flag == 0) {
            ++row;
            continue;
        }
        DsmCell& cell = cells[(flag & 0x0F) * kRows + row];
        if (flag & 0x80) cell.note = ld.read_u8();
        if (flag & 0x40) cell.instrument = ld.read_u8();
        if (flag & 0x20) cell.volume = ld.read_u8();
        if (flag & 0x10) {
            cell.command = ld.read_u8();
            cell.parameter = ld.read_u8();
        }
    }
    return true;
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

bool dsm_load(Load& ld) {
    Module& m = *ld.module;
    DsmChunkPlace chunk;
    u32 samples_read = 0;
    u32 patterns_read = 0;
    u32 tracks_stored = 0;

    if (!dsm_next_chunk(ld, chunk)) return false;
    if (std::memcmp(chunk.id, "SONG", 4) != 0) return ld.fail(ERR_LOAD_HEADER);
    // The song record is read from its chunk: a chunk that runs past the
    // file, or is too short to hold the record, is refused.
    DsmSong s{};
    {
        Chunk body(ld, static_cast<u64>(chunk.start), chunk.length);
        if (!body.ok() || !ld.read_record(s)) return ld.fail(ERR_LOAD_HEADER);
    }
    const u16 order_count = s.order_count.value();
    const u16 sample_count = s.sample_count.value();
    const u16 pattern_count = s.pattern_count.value();
    const u16 channel_count = s.channel_count.value();

    m.initial_speed = s.speed;
    m.initial_tempo = s.tempo;
    static constexpr char kTypeName[] = "DSIK DSM-format";
    m.type_name = mem_copy_text(kTypeName, sizeof kTypeName - 1);
    if (m.type_name == nullptr) return false;
    m.num_channels = static_cast<u8>(channel_count & 0xFF);
    // The song record and the cell buffer hold 16 channels and 128 orders.
    if (m.num_channels > kChannels || order_count > kOrders) return ld.fail(ERR_MODULE_FORMAT);
    m.num_patterns = pattern_count;
    const u32 tracks = static_cast<u32>(m.num_channels) * m.num_patterns;
    if (tracks > 0xFFFF) return ld.fail(ERR_MODULE_FORMAT);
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

    if (!ld.alloc_positions(order_count)) return false;
    m.num_positions = 0;
    for (u32 i = 0; i < order_count; ++i) {
        const u8 order = s.orders[i];
        m.positions[m.num_positions] = order == 255 ? ORDER_END : order;
        if (order < 254) ++m.num_positions;
    }

    m.num_samples = m.num_instruments = sample_count;
    if (!ld.alloc_samples() || !ld.alloc_tracks() || !ld.alloc_patterns()) return false;

    auto cells = std::make_unique<DsmPattern>();
    while (samples_read < m.num_instruments || patterns_read < m.num_patterns) {
        if (!dsm_next_chunk(ld, chunk)) return false;
        if (std::memcmp(chunk.id, "INST", 4) == 0 && samples_read < m.num_instruments) {
            // The header is read from the chunk; sample data that the file
            // does not hold in full is cut to what is there when it loads.
            const s64 size = ld.data_size();
            const s64 left = size > chunk.start ? size - chunk.start : 0;
            Chunk body(ld, static_cast<u64>(chunk.start), static_cast<u64>(std::min<s64>(chunk.length, left)));
            if (!body.ok()) return ld.fail(ERR_LOAD_SAMPLEINFO);
            read_sample(ld, m.samples[samples_read++]);
        } else if (std::memcmp(chunk.id, "PATT", 4) == 0 && patterns_read < m.num_patterns) {
            // A pattern chunk that runs past the file is refused.
            Chunk body(ld, static_cast<u64>(chunk.start), chunk.length);
            if (!body.ok() || !dsm_read_pattern(ld, *cells)) return ld.fail(ERR_LOAD_PATTERN);
            ++patterns_read;
            for (int c = 0; c < m.num_channels; ++c) {
                u8* track = dsm_convert_track(&(*cells)[static_cast<std::size_t>(c) * kRows]);
                if (track == nullptr) return false;  // the allocation left ERR_NO_MEMORY
                m.tracks[tracks_stored++] = track;
            }
        }
    }
    return true;
}


}  // namespace

Loader loader_dsm = builtin_loader<dsm_test, dsm_load, dsm_load_title>("DSM", "DSM (DSIK internal format)");

}  // namespace kestal
