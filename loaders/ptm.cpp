// PolyTracker modules. The layout follows Scream Tracker 3's closely: a
// 608-byte header with the order list and the patterns' paragraph numbers,
// 80-byte instrument headers, then packed patterns of 64 rows and the sample
// data, each sample at an absolute file offset, stored as byte differences.
//
// Cells: a byte of flags and channel (0 ends the row; bit 5 note and
// instrument, bit 6 effect and parameter, bit 7 volume follow). Notes are
// 1..120 from the lowest C, 254 stops the note. Effects 0-15 are numbered as
// in ProTracker, 16-23 (G-N) are the tracker's own.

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
#include "kestal/track.h"
#include "module/load.h"

namespace kestal {

namespace {

constexpr int kRows = 64;
constexpr u32 kFileChannels = 32;
constexpr u32 kOrderSlots = 256;
constexpr u32 kPatternSlots = 128;
constexpr u32 kSongNameBytes = 28;
constexpr u16 kMaxInstruments = 255;
constexpr u8 kNoteStop = 254;
constexpr u8 kHighestNote = 120;
constexpr u8 kNoValue = 0xFF;

struct PtmHeader {
    u8 song_name[kSongNameBytes];
    u8 end_of_text;
    LE16 version;
    u8 reserved;
    LE16 order_count;
    LE16 instrument_count;
    LE16 pattern_count;
    LE16 channel_count;
    LE16 flags;
    LE16 reserved2;
    u8 id[4];
    u8 reserved3[16];
    u8 panning[kFileChannels];
    u8 orders[kOrderSlots];
    LE16 pattern_paragraphs[kPatternSlots];
};
static_assert(sizeof(PtmHeader) == 608, "the header is 608 bytes");

struct PtmInstrument {
    u8 type;
    u8 file_name[12];
    u8 volume;
    LE16 c4_speed;
    LE16 segment;
    LE32 offset;
    LE32 length;
    LE32 loop_start;
    LE32 loop_end;
    u8 internal[13];
    u8 reserved;
    u8 name[28];
    u8 id[4];
};
static_assert(sizeof(PtmInstrument) == 80, "an instrument header is 80 bytes");

constexpr u8 kTypeMask = 0x03;
constexpr u8 kTypeSample = 0x01;
constexpr u8 kTypeLoop = 0x04;
constexpr u8 kTypeBidi = 0x08;
constexpr u8 kType16Bit = 0x10;

struct PtmCell {
    u8 note = 0;
    u8 instrument = 0;
    u8 effect = kNoValue;
    u8 parameter = 0;
    u8 volume = kNoValue;
};

bool ptm_test(Load& ld) {
    u8 id[4];
    if (!ld.seek(offsetof(PtmHeader, id)) || !ld.read_bytes(id, 4)) return false;
    return std::memcmp(id, "PTMF", 4) == 0;
}

char* ptm_load_title(Load& ld) { return ld.read_text_at(0, kSongNameBytes, 1); }

// The effect of a cell as opcodes. Note slides (J-M) have no counterpart in
// the player and are left out; N (reverse play from an offset) plays forward
// from the offset.
void ptm_write_effect(u8 effect, u8 parameter) {
    switch (effect) {
    case 0x1:  // pitch up; 1Fx fine, 1Ex extra fine, as Scream Tracker's F
        trk_effect(OP_S3M_F, parameter);
        break;
    case 0x2:  // pitch down, likewise
        trk_effect(OP_S3M_E, parameter);
        break;
    case 0x8:  // unused
        break;
    case 0xA:  // volume slide with the fine forms xF and Fx
        trk_effect(OP_S3M_D, parameter);
        break;
    case 0xD:  // the row of the next pattern, in decimal digits
        trk_pt_effect(0xD, static_cast<u8>((parameter >> 4) * 10 + (parameter & 0x0F)));
        break;
    case 0x10:  // G: global volume, 0-64
        trk_effect(OP_XM_G, parameter);
        break;
    case 0x11:  // H: retrigger with a volume change
        trk_effect(OP_S3M_Q, parameter);
        break;
    case 0x12:  // I: fine vibrato
        trk_effect(OP_S3M_U, parameter);
        break;
    case 0x17:  // N: sample offset (played forward)
        trk_pt_effect(0x9, parameter);
        break;
    default:
        if (effect <= 0xF) trk_pt_effect(effect, parameter);
        break;  // J-M and unknown numbers: nothing the player has
    }
}

u8* ptm_convert_track(const PtmCell* cells) {
    trk_reset();
    for (int row = 0; row < kRows; ++row) {
        const PtmCell& cell = cells[row];
        if (cell.instrument != 0) trk_instrument(static_cast<u8>(cell.instrument - 1));
        if (cell.note == kNoteStop) {
            trk_pt_effect(0xC, 0);
        } else if (cell.note >= 1 && cell.note <= kHighestNote) {
            trk_note(static_cast<u8>(cell.note - 1));
        }
        if (cell.volume <= 64) trk_pt_effect(0xC, cell.volume);
        if (cell.effect != kNoValue) ptm_write_effect(cell.effect, cell.parameter);
        trk_new_row();
    }
    return trk_dup();
}

// Unpacks the 64 rows at the reader into cells[channel * 64 + row]. Data
// ending inside the pattern leaves the remaining rows empty.
void ptm_unpack_pattern(Load& ld, std::vector<PtmCell>& cells, u32 channels) {
    std::fill(cells.begin(), cells.end(), PtmCell{});
    PtmCell scratch;
    for (int row = 0; row < kRows; ++row) {
        for (;;) {
            const u8 flag = ld.read_u8();
            if (ld.at_end() || flag == 0) break;
            const u32 channel = flag & 0x1F;
            PtmCell& cell = channel < channels ? cells[channel * kRows + static_cast<u32>(row)] : scratch;
            if (flag & 0x20) {
                cell.note = ld.read_u8();
                cell.instrument = ld.read_u8();
            }
            if (flag & 0x40) {
                cell.effect = ld.read_u8();
                cell.parameter = ld.read_u8();
            }
            if (flag & 0x80) cell.volume = ld.read_u8();
        }
        if (ld.at_end()) return;
    }
}

bool read_instruments(Load& ld, u64 data_size) {
    Module& m = *ld.module;
    if (!ld.alloc_samples()) return false;
    for (u32 i = 0; i < m.num_samples; ++i) {
        PtmInstrument h;
        if (!ld.read_record(h)) return ld.fail(ERR_LOAD_SAMPLEINFO);
        Sample& s = m.samples[i];
        s.name = ldr_dup_string(h.name, sizeof h.name, 1);
        s.volume = std::min<u8>(h.volume, 64);
        s.speed = h.c4_speed.value();
        s.panning = PAN_CENTER;
        if ((h.type & kTypeMask) != kTypeSample) continue;
        const u32 offset = h.offset.value();
        u32 length = h.length.value();
        // Data only from inside the file.
        if (offset == 0 || offset >= data_size) continue;
        length = static_cast<u32>(std::min<u64>(length, data_size - offset));
        u32 loop_start = h.loop_start.value();
        u32 loop_end = h.loop_end.value();
        s.flags = SMP_SIGNED | SMP_DELTA;
        if (h.type & kType16Bit) {
            s.flags |= SMP_16BIT;
            length /= 2;
            loop_start /= 2;
            loop_end /= 2;
        }
        s.seek_pos = offset;
        s.length = length;
        loop_end = std::min(loop_end, length);
        if ((h.type & kTypeLoop) && loop_start < loop_end) {
            s.loop_start = loop_start;
            s.loop_end = loop_end;
            s.flags |= SMP_LOOP;
            if (h.type & kTypeBidi) s.flags |= SMP_BIDI;
        }
    }
    return true;
}

bool ptm_load(Load& ld) {
    Module& m = *ld.module;
    PtmHeader h;
    if (!ld.read_record(h)) return ld.fail(ERR_LOAD_HEADER);
    const u16 orders = h.order_count.value();
    const u16 instruments = h.instrument_count.value();
    const u16 patterns = h.pattern_count.value();
    const u16 channels = h.channel_count.value();
    if (orders == 0 || orders > kOrderSlots || instruments > kMaxInstruments || patterns == 0 ||
        patterns > kPatternSlots || channels == 0 || channels > kFileChannels) {
        return ld.fail(ERR_MODULE_FORMAT);
    }
    const s64 size = ld.data_size();
    const u64 data_size = size < 0 ? 0 : static_cast<u64>(size);

    m.type_name = mem_copy_text("PTM", 3);
    if (m.type_name == nullptr) return false;
    m.title = ldr_dup_string(h.song_name, kSongNameBytes, 1);
    m.rules = RULES_POLYTRACKER;
    m.flags |= MOD_OWN_PANNING;
    m.initial_speed = 6;
    m.initial_tempo = 125;
    m.initial_volume = 128;
    m.num_channels = static_cast<u8>(channels);
    for (u32 c = 0; c < channels; ++c) {
        const u8 pan = h.panning[c] & 0x0F;
        m.panning[c] = static_cast<u16>((pan << 4) | pan);
    }

    // Order entries naming no stored pattern are passed over.
    std::vector<u16> positions;
    for (u32 i = 0; i < orders; ++i) {
        if (h.orders[i] < patterns) positions.push_back(h.orders[i]);
    }
    if (positions.empty()) return ld.fail(ERR_MODULE_FORMAT);
    m.num_positions = static_cast<u16>(positions.size());
    if (!ld.alloc_positions(m.num_positions)) return false;
    std::copy(positions.begin(), positions.end(), m.positions);

    m.num_samples = m.num_instruments = instruments;
    if (instruments > 0 && !read_instruments(ld, data_size)) return false;

    m.num_patterns = patterns;
    m.num_tracks = static_cast<u16>(patterns * channels);
    if (!ld.alloc_tracks() || !ld.alloc_patterns()) return false;
    std::vector<PtmCell> cells(static_cast<std::size_t>(channels) * kRows);
    u16 next_track = 0;
    for (u32 p = 0; p < patterns; ++p) {
        const u64 offset = static_cast<u64>(h.pattern_paragraphs[p].value()) * 16;
        if (offset != 0 && offset < data_size && ld.seek(offset)) {
            ptm_unpack_pattern(ld, cells, channels);
        } else {
            std::fill(cells.begin(), cells.end(), PtmCell{});
        }
        for (u32 c = 0; c < channels; ++c) {
            u8* track = ptm_convert_track(&cells[c * kRows]);
            if (track == nullptr) return false;  // the allocation left ERR_NO_MEMORY
            m.tracks[next_track++] = track;
        }
    }
    return true;
}


}  // namespace

Loader loader_ptm = builtin_loader<ptm_test, ptm_load, ptm_load_title>("PTM", "PTM (PolyTracker)");

}  // namespace kestal
