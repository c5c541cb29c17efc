// MultiTracker modules. The file stores single-channel tracks of 64 rows once
// each and builds every pattern as a list of track numbers, which the model's
// shared tracks hold directly.
//
// File layout (little-endian numbers): a 66-byte header ("MTM", version, song
// name, counts, 32 channel pannings), 37-byte sample headers, 128 order bytes,
// the tracks (64 rows of 3 bytes), the pattern table (32 u16 track numbers
// per pattern, 0 = the empty track), the song message in lines of 40
// characters, then the sample data in sample order.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/pitch.h"
#include "kestal/track.h"

namespace kestal {

namespace {

constexpr int kRows = 64;
constexpr u32 kRowBytes = 3;
constexpr u32 kTrackBytes = kRows * kRowBytes;
constexpr int kTableChannels = 32;  // track numbers per pattern
constexpr u32 kOrderBytes = 128;
constexpr u32 kSongNameBytes = 20;
constexpr u32 kSampleNameBytes = 22;
constexpr u32 kMessageLineWidth = 40;
constexpr u32 kHeaderBytes = 66;
constexpr u8 kMaxPanning = 15;

struct MtmHeader {
    u8 id[3];
    u8 version;
    u8 song_name[kSongNameBytes];
    u16 stored_tracks;
    u8 last_pattern;
    u8 last_order;
    u16 message_length;
    u8 sample_count;
    u8 attribute;
    u8 rows_per_track;
    u8 channel_count;
    u8 panning[kTableChannels];
};
static_assert(sizeof(MtmHeader) >= kHeaderBytes, "the header record holds the file's 66 bytes");

MtmHeader* mtm_header = nullptr;
u8* mtm_track = nullptr;  // 64 rows of 3 bytes

int mtm_test() {
    u8 id[3];
    if (!rd_bytes(id, 3, ldr_reader)) return 0;
    return std::memcmp(id, "MTM", 3) == 0 ? 1 : 0;
}

int mtm_init() {
    mtm_track = static_cast<u8*>(mem_calloc(kRows, kRowBytes));
    mtm_header = static_cast<MtmHeader*>(mem_zalloc(sizeof(MtmHeader)));
    return mtm_track != nullptr && mtm_header != nullptr ? 1 : 0;
}

void mtm_cleanup() {
    std::free(mtm_track);
    mtm_track = nullptr;
    std::free(mtm_header);
    mtm_header = nullptr;
}

char* mtm_load_title() { return ldr_read_text_at(4, kSongNameBytes, 1); }

void read_header(MtmHeader& h) {
    Reader* r = ldr_reader;
    rd_bytes(h.id, 3, r);
    h.version = ldr_read_u8();
    rd_bytes(h.song_name, kSongNameBytes, r);
    h.stored_tracks = rd_u16_le(r);
    h.last_pattern = ldr_read_u8();
    h.last_order = ldr_read_u8();
    h.message_length = rd_u16_le(r);
    h.sample_count = ldr_read_u8();
    h.attribute = ldr_read_u8();
    h.rows_per_track = ldr_read_u8();
    h.channel_count = ldr_read_u8();
    rd_bytes(h.panning, kTableChannels, r);
}

// The track in the buffer: instrument, note, ProTracker effect per row.
u8* mtm_convert_track(const u8* rows) {
    trk_reset();
    for (int row = 0; row < kRows; ++row) {
        const u8* cell = rows + row * kRowBytes;
        const u8 instrument = static_cast<u8>(((cell[0] & 0x03) << 4) | (cell[1] >> 4));
        if (instrument != 0) trk_instrument(static_cast<u8>(instrument - 1));
        if (cell[0] > 3) trk_note(static_cast<u8>((cell[0] >> 2) + 24));
        const u8 effect = static_cast<u8>(cell[1] & 0x0F);
        u8 parameter = cell[2];
        if (effect == 0xA && parameter > 15) parameter = static_cast<u8>(parameter & 0xF0);
        if (effect == 0xD) parameter = static_cast<u8>((parameter >> 4) * 10 + (parameter & 0x0F));
        trk_pt_effect(effect, parameter);
        trk_new_row();
    }
    return trk_dup();
}

int read_samples() {
    Module& m = ldr_module;
    Reader* r = ldr_reader;
    if (!ldr_alloc_samples()) return 0;
    for (u32 i = 0; i < m.num_samples; ++i) {
        u8 name[kSampleNameBytes];
        rd_bytes(name, kSampleNameBytes, r);
        const u32 length = rd_u32_le(r);
        const u32 loop_start = rd_u32_le(r);
        const u32 loop_end = rd_u32_le(r);
        const u8 finetune = ldr_read_u8();
        const u8 volume = ldr_read_u8();
        const u8 attribute = ldr_read_u8();
        if (ldr_at_end()) return ldr_fail(ERR_LOAD_SAMPLEINFO);

        Sample& s = m.samples[i];
        s.name = ldr_dup_string(name, kSampleNameBytes, 1);
        s.seek_pos = 0;
        // Finetunes are 0-15; a larger byte is taken by its low nibble.
        s.speed = FINETUNE_FREQUENCY[finetune & 0x0F];
        s.length = length;
        s.loop_start = loop_start;
        s.loop_end = loop_end;
        s.volume = volume;
        if (loop_end - loop_start > 2) s.flags |= SMP_LOOP;
        if (attribute & 0x01) {
            s.flags |= SMP_16BIT;
            s.length /= 2;
            s.loop_start /= 2;
            s.loop_end /= 2;
        }
    }
    return 1;
}

int mtm_load(int /*scan_hidden*/) {
    Module& m = ldr_module;
    Reader* r = ldr_reader;
    MtmHeader& h = *mtm_header;

    read_header(h);
    if (ldr_at_end()) return ldr_fail(ERR_LOAD_HEADER);
    // The pattern table names 32 tracks per pattern, so no more channels can
    // be filled; and one more track than stored (the empty track 0) must be
    // countable.
    if (h.channel_count > kTableChannels || h.stored_tracks == 0xFFFF) return ldr_fail(ERR_MODULE_FORMAT);

    m.rules = RULES_MULTITRACKER;
    m.initial_speed = 6;
    m.initial_tempo = 125;
    m.type_name = mem_copy_text("MTM", 3);
    if (m.type_name == nullptr) return 0;
    m.num_channels = h.channel_count;
    m.num_tracks = static_cast<u16>(h.stored_tracks + 1);
    m.title = ldr_dup_string(h.song_name, kSongNameBytes, 1);
    // The order list holds 128 entries whatever the last index says.
    m.num_positions = std::min<u16>(static_cast<u16>(h.last_order + 1), kOrderBytes);
    m.num_patterns = static_cast<u16>(h.last_pattern + 1);
    m.restart_position = 0;
    m.flags |= MOD_OWN_PANNING;
    for (int c = 0; c < kTableChannels; ++c) {
        m.panning[c] = static_cast<u16>(std::min(h.panning[c], kMaxPanning) * 16);
    }

    m.num_samples = m.num_instruments = h.sample_count;
    if (!read_samples()) return 0;

    if (!ldr_alloc_positions(m.num_positions)) return 0;
    for (u32 i = 0; i < kOrderBytes; ++i) {
        const u8 order = ldr_read_u8();
        if (i < m.num_positions) m.positions[i] = order;
    }
    if (ldr_at_end()) return ldr_fail(ERR_LOAD_HEADER);

    if (!ldr_alloc_tracks() || !ldr_alloc_patterns()) return 0;
    std::memset(mtm_track, 0, kTrackBytes);
    m.tracks[0] = mtm_convert_track(mtm_track);
    if (m.tracks[0] == nullptr) return 0;
    for (u32 t = 1; t < m.num_tracks; ++t) {
        rd_bytes(mtm_track, kTrackBytes, r);
        if (ldr_at_end()) return ldr_fail(ERR_LOAD_TRACK);
        m.tracks[t] = mtm_convert_track(mtm_track);
        if (m.tracks[t] == nullptr) return 0;  // the allocation left ERR_NO_MEMORY
    }

    // A track number past the stored tracks plays as the empty track.
    for (u32 p = 0; p < m.num_patterns; ++p) {
        for (int c = 0; c < kTableChannels; ++c) {
            u16 track = rd_u16_le(r);
            if (track >= m.num_tracks) track = 0;
            if (c < m.num_channels) m.pattern_tracks[p * m.num_channels + c] = track;
        }
    }
    if (ldr_at_end()) return ldr_fail(ERR_LOAD_PATTERN);

    if (h.message_length != 0 && !ldr_read_lined_comment(h.message_length, kMessageLineWidth)) return 0;
    ldr_limit_samples_to_data();
    return 1;
}

}  // namespace

Loader loader_mtm = {
    nullptr, "MTM", "MTM (MultiTracker Module editor)", mtm_init, mtm_test, mtm_load, mtm_cleanup, mtm_load_title,
};

}  // namespace kestal
