// IT pattern data: a first pass over all patterns finds the channels in use
// and numbers them densely, a second unpacks each pattern (with its
// per-channel masks and remembered values) and converts it into tracks.

#include "loaders/it_patterns.h"

#include <cstring>

#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/track.h"
#include "module/load.h"

namespace kestal {

namespace {

constexpr u8 kIT_PORTA_SPEEDS[] = {0, 1, 4, 8, 16, 32, 64, 96, 128, 255};

constexpr u8 kNoValue = 255;
constexpr u8 kNoteCut = 254;
constexpr u8 kKeyOff = 253;
// Note values from 120 up to the file's 253 fade the note out; a file's 253
// is kept as this one, since 253 stands for the file's key off (255) here.
constexpr u8 kNoteFade = 252;

int read_byte(Load& ld) { return ld.reader->read_byte(ld.reader); }

// Reads the row count and reserved bytes of the pattern at offset.
bool read_pattern_header(Load& ld, u32 offset, u32& rows) {
    if (!ld.seek(offset)) return false;
    rd_u16_le(ld.reader);  // packed length
    rows = rd_u16_le(ld.reader);
    rd_u32_le(ld.reader);  // reserved
    return !ld.at_end();
}

// Volume-column value to a volume-column opcode. Values the format leaves
// undefined (125-127, 213-238, 240-254) carry no volume-column effect.
void convert_volume(u8 v) {
    if (v <= 64) trk_vol_effect(VOLCOL_SET_VOLUME, v);
    else if (v == 65 || v == 75) trk_vol_effect(VOLCOL_VOLUME_SLIDE, 0);
    else if (v <= 74) trk_vol_effect(VOLCOL_VOLUME_SLIDE, static_cast<u8>(((v - 65) << 4) + 0x0F));
    else if (v <= 84) trk_vol_effect(VOLCOL_VOLUME_SLIDE, static_cast<u8>(0xF0 + (v - 75)));
    else if (v <= 94) trk_vol_effect(VOLCOL_VOLUME_SLIDE, static_cast<u8>((v - 85) << 4));
    else if (v <= 104) trk_vol_effect(VOLCOL_VOLUME_SLIDE, static_cast<u8>(v - 95));
    else if (v <= 114) trk_vol_effect(VOLCOL_PITCH_DOWN, static_cast<u8>(v - 105));
    else if (v <= 124) trk_vol_effect(VOLCOL_PITCH_UP, static_cast<u8>(v - 115));
    else if (v <= 127) return;
    else if (v <= 192) trk_vol_effect(VOLCOL_SET_PANNING, v == 192 ? 255 : static_cast<u8>((v - 128) * 4));
    else if (v <= 202) trk_vol_effect(VOLCOL_TONE_PORTA, kIT_PORTA_SPEEDS[v - 193]);
    else if (v <= 212) trk_vol_effect(VOLCOL_VIBRATO, static_cast<u8>(v - 203));
}

}  // namespace

bool it_scan_channels(Load& ld, S3mItState& st, ItPatterns& it, u32 rows) {
    u32 row = 0;
    do {
        const int b = read_byte(ld);
        if (b < 0) return ld.fail(ERR_LOAD_PATTERN);
        if (b == 0) {
            ++row;
            continue;
        }
        const int c = (b - 1) & 63;
        st.channel_remap[c] = 0;
        if (b & 0x80) it.channel_mask[c] = static_cast<u8>(read_byte(ld));
        const u8 mask = it.channel_mask[c];
        int skip = 0;
        if (mask & 0x01) skip += 1;
        if (mask & 0x02) skip += 1;
        if (mask & 0x04) skip += 1;
        if (mask & 0x08) skip += 2;
        for (int i = 0; i < skip; ++i) read_byte(ld);
    } while (row < rows);
    return true;
}

bool it_read_pattern(Load& ld, S3mItState& st, ItPatterns& it, u32 rows) {
    const u32 channels = ld.module->num_channels;
    std::memset(it.cells.data(), kNoValue, sizeof(S3mCell) * it.cells.size());
    u32 row = 0;
    do {
        const int b = read_byte(ld);
        if (b < 0) return ld.fail(ERR_LOAD_PATTERN);
        if (b == 0) {
            ++row;
            continue;
        }
        const s8 m = st.channel_remap[(b - 1) & 63];
        // The scan mapped every channel it saw; an entry it did not see (its
        // bytes were read under another mask) is read and dropped.
        S3mCell scratch_cell{};
        S3mCell scratch_last{};
        u8 scratch_mask = 0;
        const bool mapped = m >= 0 && row < IT_MAX_ROWS;
        S3mCell& cell = mapped ? it.cells[row * channels + static_cast<u32>(m)] : scratch_cell;
        S3mCell& last = m >= 0 ? it.last_cell[m] : scratch_last;
        u8& mask = m >= 0 ? it.channel_mask[m] : scratch_mask;
        if (b & 0x80) mask = static_cast<u8>(read_byte(ld));
        if (mask & 0x01) {
            u8 note = static_cast<u8>(read_byte(ld));
            if (note == 255) note = kKeyOff;
            else if (note == kKeyOff) note = kNoteFade;
            cell.note = last.note = note;
        }
        if (mask & 0x02) cell.instrument = last.instrument = static_cast<u8>(read_byte(ld));
        if (mask & 0x04) cell.volume = last.volume = static_cast<u8>(read_byte(ld));
        if (mask & 0x08) {
            cell.command = last.command = static_cast<u8>(read_byte(ld));
            cell.parameter = last.parameter = static_cast<u8>(read_byte(ld));
        }
        if (mask & 0x10) cell.note = last.note;
        if (mask & 0x20) cell.instrument = last.instrument;
        if (mask & 0x40) cell.volume = last.volume;
        if (mask & 0x80) {
            cell.command = last.command;
            cell.parameter = last.parameter;
        }
    } while (row < rows);
    if (ld.at_end()) return ld.fail(ERR_LOAD_PATTERN);

    for (u32 j = 0; j < channels; ++j) {
        u8* track = it_convert_track(st, *ld.module, it, &it.cells[j], rows);
        if (track == nullptr) return false;
        ld.module->tracks[it.track_count++] = track;
    }
    return true;
}

u8* it_convert_track(S3mItState& st, Module& m, const ItPatterns& it, const S3mCell* first, u32 rows) {
    const u32 stride = m.num_channels;
    const int flags = CMD_IT_FILE | (it.old_effects ? CMD_OLD_EFFECTS : 0);
    trk_reset();
    for (u32 r = 0; r < rows; ++r) {
        const S3mCell& cell = first[r * stride];
        bool keep_volume = true;
        if (cell.note == kKeyOff) {
            trk_write_byte(OP_KEYOFF);
        } else if (cell.note == kNoteCut) {
            trk_pt_effect(0xC, 255);
            keep_volume = false;
        } else if (cell.note != kNoValue) {
            trk_note(cell.note);
        }
        // Instruments 1-99 are the format's own; files from other trackers
        // also number up to 252, which are passed on (the player ignores an
        // instrument the module does not have). 0 and 254 name none.
        const u8 i = cell.instrument;
        if (i == kKeyOff) {
            trk_write_byte(OP_KEYOFF);
        } else if (i >= 1 && i <= 252) {
            trk_instrument(static_cast<u8>(i - 1));
        }
        if (keep_volume) convert_volume(cell.volume);
        ldr_convert_s3m_command(st, m, cell.command, cell.parameter, flags);
        trk_new_row();
    }
    return trk_dup();
}

bool it_load_patterns(Load& ld, S3mItState& st, ItPatterns& it) {
    Module& m = *ld.module;
    m.num_channels = 0;
    st.channel_remap.fill(-1);

    for (u16 p = 0; p < m.num_patterns; ++p) {
        const u32 offset = it.pattern_offsets[p];
        if (offset == 0) continue;
        u32 rows = 0;
        if (!read_pattern_header(ld, offset, rows) || rows > IT_MAX_ROWS) return ld.fail(ERR_LOAD_PATTERN);
        if (!it_scan_channels(ld, st, it, rows)) return false;
    }
    ldr_number_channels(st, m, IT_CHANNELS);
    // A song whose patterns are all empty still plays (silently) on one channel.
    if (m.num_channels == 0) m.num_channels = 1;

    const u32 track_count = static_cast<u32>(m.num_patterns) * m.num_channels;
    if (track_count > 0xFFFF) return ld.fail(ERR_MODULE_FORMAT);
    m.num_tracks = static_cast<u16>(track_count);
    if (m.num_voices != 0 && m.num_voices < m.num_channels) m.num_voices = m.num_channels;
    if (!ld.alloc_patterns() || !ld.alloc_tracks()) return false;

    for (u16 p = 0; p < m.num_patterns; ++p) {
        const u32 offset = it.pattern_offsets[p];
        if (offset == 0) {
            m.pattern_rows[p] = 64;
            for (u32 c = 0; c < m.num_channels; ++c) {
                u8* track = trk_empty_track(64);
                if (track == nullptr) return false;
                m.tracks[it.track_count++] = track;
            }
            continue;
        }
        u32 rows = 0;
        if (!read_pattern_header(ld, offset, rows) || rows > IT_MAX_ROWS) return ld.fail(ERR_LOAD_PATTERN);
        m.pattern_rows[p] = static_cast<u16>(rows);
        if (!it_read_pattern(ld, st, it, rows)) return false;
    }
    return true;
}

}  // namespace kestal
