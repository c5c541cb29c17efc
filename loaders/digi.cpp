// DigiBooster 1.x modules: ProTracker's cells and effects for up to eight
// channels and 31 samples, with lengths in bytes and no 64 KiB limit.
//
// File layout (big-endian numbers): a 1572-byte header (signature, version,
// channel count, pattern packing flag, counts, 128 orders, the 31 samples'
// lengths, loop starts, loop lengths, volumes and finetunes as five tables,
// the song name, the sample names), the patterns, then the samples' 8-bit
// signed data in sample order. A packed pattern is its u16 byte count, 64
// row masks (bit 7 = channel 0) and the 4-byte cells the masks mark; an
// unpacked one holds every cell, row by row.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <vector>

#include "io/bytes.h"
#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/pitch.h"
#include "kestal/track.h"
#include "loaders/mod_common.h"
#include "module/load.h"

namespace kestal {

namespace {

constexpr u32 kSamples = 31;
constexpr u32 kMaxChannels = 8;
constexpr u32 kRows = MOD_ROWS;
constexpr u32 kSongNameBytes = 32;
constexpr u32 kSampleNameBytes = 30;
constexpr u32 kMaskBytes = kRows;

struct DigiHeader {
    u8 id[20];
    u8 version_text[4];
    u8 version;
    u8 channel_count;
    u8 packed;
    u8 reserved[19];
    u8 last_pattern;
    u8 last_order;
    u8 orders[128];
    BE32 length[kSamples];
    BE32 loop_start[kSamples];
    BE32 loop_length[kSamples];
    u8 volume[kSamples];
    u8 finetune[kSamples];
    u8 song_name[kSongNameBytes];
    u8 sample_name[kSamples][kSampleNameBytes];
};
static_assert(sizeof(DigiHeader) == 1572, "the header is 1572 bytes");

constexpr char kSignature[] = "DIGI Booster module";

bool digi_test(Load& ld) {
    u8 id[20];
    if (!ld.read_bytes(id, sizeof id)) return false;
    return std::memcmp(id, kSignature, sizeof kSignature) == 0;
}

char* digi_load_title(Load& ld) { return ld.read_text_at(offsetof(DigiHeader, song_name), kSongNameBytes, 1); }

// One cell as opcodes. What the player has no counterpart for is left out:
// the robot effect (8xx), the filter (E0x), backward play (E3x) and the
// offsets in 64 KiB steps (E8x); the stop of the sample (E40) cuts the note.
void digi_write_cell(const Module& m, const u8* bytes) {
    ModCell c = mod_split_cell(bytes);
    const u8 note = mod_period_to_note(c.period);
    if (c.instrument != 0) {
        const u8 s = static_cast<u8>(c.instrument - 1);
        if (s < m.num_samples) trk_instrument(s);
    }
    if (note != 0) trk_note(static_cast<u8>(note + MOD_NOTE_OFFSET));
    mod_fix_parameter(c.effect, c.parameter);
    if (c.effect == 0x8) return;
    if (c.effect == 0xE) {
        const u8 sub = static_cast<u8>(c.parameter >> 4);
        if (sub == 0x0 || sub == 0x3 || sub == 0x8) return;
        if (sub == 0x4) {
            trk_pt_effect(0xE, 0xC0);
            return;
        }
    }
    trk_pt_effect(c.effect, c.parameter);
}

bool digi_load(Load& ld) {
    Module& m = *ld.module;
    DigiHeader h;
    if (!ld.read_record(h)) return ld.fail(ERR_LOAD_HEADER);
    if (h.channel_count == 0 || h.channel_count > kMaxChannels) return ld.fail(ERR_MODULE_FORMAT);

    m.type_name = mem_copy_text("DIGI Booster", 12);
    if (m.type_name == nullptr) return false;
    m.title = ldr_dup_string(h.song_name, kSongNameBytes, 1);
    m.rules = RULES_PROTRACKER;
    m.initial_speed = 6;
    m.initial_tempo = 125;
    m.num_channels = h.channel_count;
    m.num_patterns = static_cast<u16>(h.last_pattern + 1);
    // Order entries naming no stored pattern are passed over.
    std::vector<u16> positions;
    for (u32 i = 0; i <= h.last_order && i < sizeof h.orders; ++i) {
        if (h.orders[i] < m.num_patterns) positions.push_back(h.orders[i]);
    }
    if (positions.empty()) return ld.fail(ERR_MODULE_FORMAT);
    m.num_positions = static_cast<u16>(positions.size());
    if (!ld.alloc_positions(m.num_positions)) return false;
    std::copy(positions.begin(), positions.end(), m.positions);

    m.num_samples = m.num_instruments = kSamples;
    if (!ld.alloc_samples()) return false;
    for (u32 i = 0; i < kSamples; ++i) {
        Sample& s = m.samples[i];
        s.name = ldr_dup_string(h.sample_name[i], kSampleNameBytes, 1);
        s.speed = FINETUNE_FREQUENCY[h.finetune[i] & 0x0F];
        s.volume = std::min<u8>(h.volume[i], 64);
        s.flags = SMP_SIGNED;
        s.length = h.length[i].value();
        const u32 loop_start = h.loop_start[i].value();
        const u32 loop_length = h.loop_length[i].value();
        if (loop_length > 2 && loop_start < s.length) {
            s.loop_start = loop_start;
            s.loop_end = std::min(ldr_add_capped(loop_start, loop_length), s.length);
            s.flags |= SMP_LOOP;
        }
    }

    m.num_tracks = static_cast<u16>(m.num_patterns * m.num_channels);
    if (!ld.alloc_tracks() || !ld.alloc_patterns()) return false;
    const u32 channels = m.num_channels;
    std::vector<u8> cells(static_cast<std::size_t>(kRows) * channels * MOD_CELL_BYTES);
    u16 next_track = 0;
    for (u32 p = 0; p < m.num_patterns; ++p) {
        std::fill(cells.begin(), cells.end(), 0);
        if (h.packed != 0) {
            const u16 size = rd_u16_be(ld.reader);
            if (size < kMaskBytes) return ld.fail(ERR_LOAD_PATTERN);
            const s32 start = ld.position();
            std::array<u8, kMaskBytes> masks{};
            if (!ld.read_bytes(masks.data(), kMaskBytes)) return ld.fail(ERR_LOAD_PATTERN);
            u32 left = size - kMaskBytes;
            for (u32 row = 0; row < kRows; ++row) {
                for (u32 c = 0; c < kMaxChannels; ++c) {
                    if ((masks[row] & (0x80 >> c)) == 0) continue;
                    // A cell beyond the pattern's byte count ends the pattern.
                    if (left < MOD_CELL_BYTES) return ld.fail(ERR_LOAD_PATTERN);
                    left -= MOD_CELL_BYTES;
                    u8 cell[MOD_CELL_BYTES];
                    if (!ld.read_bytes(cell, MOD_CELL_BYTES)) return ld.fail(ERR_LOAD_PATTERN);
                    if (c < channels) std::memcpy(&cells[(row * channels + c) * MOD_CELL_BYTES], cell, MOD_CELL_BYTES);
                }
            }
            if (!ld.seek(static_cast<u64>(start) + size)) return ld.fail(ERR_LOAD_PATTERN);
        } else if (!ld.read_bytes(cells.data(), static_cast<u32>(cells.size()))) {
            return ld.fail(ERR_LOAD_PATTERN);
        }
        for (u32 c = 0; c < channels; ++c) {
            trk_reset();
            for (u32 row = 0; row < kRows; ++row) {
                digi_write_cell(m, &cells[(row * channels + c) * MOD_CELL_BYTES]);
                trk_new_row();
            }
            u8* track = trk_dup();
            if (track == nullptr) return false;  // the allocation left ERR_NO_MEMORY
            m.tracks[next_track++] = track;
        }
    }
    if (ld.at_end()) return ld.fail(ERR_LOAD_PATTERN);
    ld.limit_samples_to_data();
    return true;
}


}  // namespace

Loader loader_digi = builtin_loader<digi_test, digi_load, digi_load_title>("DIGI Booster", "DIGI (DigiBooster 1.x)");

}  // namespace kestal
