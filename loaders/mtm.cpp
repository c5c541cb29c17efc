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
#include <array>
#include <cstddef>
#include <cstring>

#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/pitch.h"
#include "kestal/track.h"
#include "io/bytes.h"
#include "module/load.h"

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
    LE16 stored_tracks;
    u8 last_pattern;
    u8 last_order;
    LE16 message_length;
    u8 sample_count;
    u8 attribute;
    u8 rows_per_track;
    u8 channel_count;
    u8 panning[kTableChannels];
};
static_assert(sizeof(MtmHeader) == kHeaderBytes, "the header is 66 bytes");

struct MtmSampleHeader {
    u8 name[kSampleNameBytes];
    LE32 length;
    LE32 loop_start;
    LE32 loop_end;
    u8 finetune;
    u8 volume;
    u8 attribute;
};
static_assert(sizeof(MtmSampleHeader) == 37, "a sample header is 37 bytes");

using MtmTrack = std::array<u8, kTrackBytes>;  // 64 rows of 3 bytes

bool mtm_test(Load& ld) {
    u8 id[3];
    if (!ld.read_bytes(id, 3)) return false;
    return std::memcmp(id, "MTM", 3) == 0;
}

char* mtm_load_title(Load& ld) { return ld.read_text_at(offsetof(MtmHeader, song_name), kSongNameBytes, 1); }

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

bool read_samples(Load& ld) {
    Module& m = *ld.module;
    if (!ld.alloc_samples()) return false;
    for (u32 i = 0; i < m.num_samples; ++i) {
        MtmSampleHeader h;
        if (!ld.read_record(h)) return ld.fail(ERR_LOAD_SAMPLEINFO);
        const u32 length = h.length.value();
        const u32 loop_start = h.loop_start.value();
        const u32 loop_end = h.loop_end.value();
        const u8 finetune = h.finetune;
        const u8 volume = h.volume;
        const u8 attribute = h.attribute;

        Sample& s = m.samples[i];
        s.name = ldr_dup_string(h.name, kSampleNameBytes, 1);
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
    return true;
}

bool mtm_load(Load& ld) {
    Module& m = *ld.module;
    Reader* r = ld.reader;
    MtmHeader h;
    if (!ld.read_record(h)) return ld.fail(ERR_LOAD_HEADER);
    const u16 stored_tracks = h.stored_tracks.value();
    // The pattern table names 32 tracks per pattern, so no more channels can
    // be filled; and one more track than stored (the empty track 0) must be
    // countable.
    if (h.channel_count > kTableChannels || stored_tracks == 0xFFFF) return ld.fail(ERR_MODULE_FORMAT);

    m.rules = RULES_MULTITRACKER;
    m.initial_speed = 6;
    m.initial_tempo = 125;
    m.type_name = mem_copy_text("MTM", 3);
    if (m.type_name == nullptr) return false;
    m.num_channels = h.channel_count;
    m.num_tracks = static_cast<u16>(stored_tracks + 1);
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
    if (!read_samples(ld)) return false;

    if (!ld.alloc_positions(m.num_positions)) return false;
    for (u32 i = 0; i < kOrderBytes; ++i) {
        const u8 order = ld.read_u8();
        if (i < m.num_positions) m.positions[i] = order;
    }
    if (ld.at_end()) return ld.fail(ERR_LOAD_HEADER);

    if (!ld.alloc_tracks() || !ld.alloc_patterns()) return false;
    MtmTrack track{};
    m.tracks[0] = mtm_convert_track(track.data());
    if (m.tracks[0] == nullptr) return false;
    for (u32 t = 1; t < m.num_tracks; ++t) {
        ld.read_bytes(track.data(), kTrackBytes);
        if (ld.at_end()) return ld.fail(ERR_LOAD_TRACK);
        m.tracks[t] = mtm_convert_track(track.data());
        if (m.tracks[t] == nullptr) return false;  // the allocation left ERR_NO_MEMORY
    }

    // A track number past the stored tracks plays as the empty track.
    for (u32 p = 0; p < m.num_patterns; ++p) {
        for (int c = 0; c < kTableChannels; ++c) {
            u16 track = rd_u16_le(r);
            if (track >= m.num_tracks) track = 0;
            if (c < m.num_channels) m.pattern_tracks[p * m.num_channels + c] = track;
        }
    }
    if (ld.at_end()) return ld.fail(ERR_LOAD_PATTERN);

    const u16 message_length = h.message_length.value();
    if (message_length != 0 && !ld.read_lined_comment(message_length, kMessageLineWidth)) return false;
    ld.limit_samples_to_data();
    return true;
}


}  // namespace

Loader loader_mtm = builtin_loader<mtm_test, mtm_load, mtm_load_title>("MTM", "MTM (MultiTracker Module editor)");

}  // namespace kestal
