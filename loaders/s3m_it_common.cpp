// Conversions shared by the S3M, IT and IMF loaders.

#include "loaders/s3m_it_common.h"

#include <cstring>

#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/pitch.h"
#include "kestal/track.h"
#include "module/load.h"

namespace kestal {

namespace {

// A lookup entry is read as a signed byte: negative means the order is not
// mapped to a position.
bool order_mapped(const S3mItState& st, u16 order) { return st.order_lookup[order] != ORDER_UNMAPPED; }

// Only a change of macro touches the table. sfx_active_macro starts at 0, so an SF0 before any
// other selection leaves the table as it stands.
void convert_sfx(S3mItState& st, u8 parameter) {
    const u8 macro = parameter & 0x0F;
    if (!st.zxx_filters_on || macro == st.sfx_active_macro) return;
    st.sfx_active_macro = macro;
    // Entries 0-127 take the macro's kind and keep their own value; entries 128-255 are not
    // touched by any macro.
    for (int i = 0; i < 128; ++i) st.zxx_filters[i].kind = st.sfx_filter_macro[st.sfx_active_macro];
}

}  // namespace

void ldr_number_channels(S3mItState& st, Module& m, int file_channels) {
    for (int c = 0; c < file_channels; ++c) {
        // Run this once per table: a channel that received number 0 looks marked again and would
        // be renumbered. channel_remap has 64 entries, which bounds file_channels.
        if (st.channel_remap[c] == 0) st.channel_remap[c] = static_cast<s8>(m.num_channels++);
    }
}

void ldr_build_orders(S3mItState& st, Module& m, int extra_ends) {
    const u32 count = static_cast<u32>(st.file_orders.size());
    m.num_positions = 0;
    if (m.positions != nullptr && count > 0) std::memset(m.positions, 0, sizeof(u16) * count);
    st.order_lookup.fill(ORDER_UNMAPPED);
    // The reset above comes first, so without a position array the result is an empty list with no
    // order mapped.
    if (m.positions == nullptr) return;

    for (u32 i = 0; i < count; ++i) {
        const u16 entry = st.file_orders[i];
        const u16 value = entry == FILE_ORDER_END ? ORDER_END : entry;
        // The entry is written before it is known to stay. A skip marker or a stepped-over end
        // does not advance num_positions, so the next entry overwrites it. num_positions never
        // exceeds i, which keeps the write inside the array.
        m.positions[m.num_positions] = value;
        // A dropped marker maps to the position of the next kept entry. With orders 5, 255, 7,
        // 255, 9 and extra_ends 1, the positions are 5 and 7, orders 0-3 map to 0, 1, 1, 2, and
        // order 4 stays unmapped.
        if (i < 256) st.order_lookup[i] = static_cast<u8>(m.num_positions & 0xFF);
        if (entry < FILE_ORDER_SKIP) {
            ++m.num_positions;
        } else if (entry == FILE_ORDER_END) {
            // Negative: every end marker stays in the list as an end
            // position, so the sequences it separates stay apart.
            if (extra_ends < 0) {
                ++m.num_positions;
                continue;
            }
            if (extra_ends == 0) break;
            --extra_ends;
        }
    }
}

void ldr_convert_s3m_command(S3mItState& st, Module& m, u8 command, u8 parameter, int flags) {
    const bool old = (flags & CMD_OLD_EFFECTS) != 0;
    switch (command) {
    case 1:  // A: set speed
        trk_effect(OP_S3M_A, parameter);
        break;
    case 2:  // B: position jump
        if (parameter < st.file_orders.size()) {
            // The target may lie behind the end marker that stopped the list. Rebuilding with one
            // end stepped over leaves the positions before that marker unchanged, so jumps
            // converted earlier still hold. A target behind a second end stays unmapped and the
            // jump is dropped.
            if (!order_mapped(st, parameter) && st.file_orders[parameter] != FILE_ORDER_END) {
                ldr_build_orders(st, m, 1);
            }
            if (order_mapped(st, parameter)) trk_pt_effect(0xB, st.order_lookup[parameter]);
        }
        break;
    case 3: {  // C: pattern break; Scream Tracker files give the row in decimal digits
        u8 row = parameter;
        // For example, 0x25 becomes row 25, not 37. IT files keep the byte as it is, even with old
        // effects.
        if (old && (flags & CMD_IT_FILE) == 0) row = static_cast<u8>((parameter >> 4) * 10 + (parameter & 0x0F));
        trk_pt_effect(0xD, row);
        break;
    }
    case 4:
        trk_effect(OP_S3M_D, parameter);
        break;
    case 5:
        trk_effect(OP_S3M_E, parameter);
        break;
    case 6:
        trk_effect(OP_S3M_F, parameter);
        break;
    case 7:
        if (old) trk_pt_effect(0x3, parameter);
        else trk_effect(OP_IT_G, parameter);
        break;
    case 8:
        if (old) trk_pt_effect(0x4, parameter);
        else trk_effect(OP_IT_H, parameter);
        break;
    case 9:
        trk_effect(old ? OP_S3M_I : OP_IT_I, parameter);
        break;
    case 10:  // J: arpeggio
        trk_pt_effect(0x0, parameter);
        break;
    case 11:  // K: vibrato + volume slide
        if (old) trk_pt_effect(0x4, 0);
        else trk_effect(OP_IT_H, 0);
        trk_effect(OP_S3M_D, parameter);
        break;
    case 12:  // L: tone portamento + volume slide
        if (old) trk_pt_effect(0x3, 0);
        else trk_effect(OP_IT_G, 0);
        trk_effect(OP_S3M_D, parameter);
        break;
    case 13:
        trk_effect(OP_IT_M, parameter);
        break;
    case 14:
        trk_effect(OP_IT_N, parameter);
        break;
    case 15:
        trk_pt_effect(0x9, parameter);
        break;
    case 16:
        trk_effect(OP_IT_P, parameter);
        break;
    case 17:  // Q: retrigger
        // Outside old effects, a nonzero parameter with a zero low nibble is replaced as a whole:
        // 0x30 becomes 1 and its high nibble is lost. A parameter of 0 passes through unchanged.
        if (parameter != 0 && (parameter & 0x0F) == 0 && !old) trk_effect(OP_S3M_Q, 1);
        else trk_effect(OP_S3M_Q, parameter);
        break;
    case 18:
        trk_effect(OP_S3M_R, parameter);
        break;
    case 19:  // S: extended commands; SFx selects the active filter macro
        if (parameter >= 0xF0) {
            // Nothing goes into the row. The call changes the table that later Z commands read, so
            // the outcome of a Z depends on the order in which cells are converted.
            convert_sfx(st, parameter);
        } else if (!((flags & CMD_DROP_SAX) != 0 && (parameter >> 4) == 0xA)) {
            trk_effect(OP_IT_S0, parameter);
        }
        break;
    case 20:  // T: tempo, or tempo slide below 0x20
        if (parameter >= 0x20) trk_effect(OP_S3M_T, parameter);
        else if (!old) trk_effect(OP_IT_T, parameter);
        break;
    case 21:
        trk_effect(old ? OP_S3M_U : OP_IT_U, parameter);
        break;
    case 22:  // V: set global volume
        trk_effect(OP_XM_G, parameter);
        break;
    case 23:
        trk_effect(OP_IT_W, parameter);
        break;
    case 24:  // X: set panning
        if (old) {
            // Old panning runs 0-128 and is doubled, so 64 gives 128. 128 itself needs its own
            // case because 256 does not fit a byte. Larger values become S91, Impulse Tracker's
            // surround command.
            if (parameter > 128) trk_effect(OP_IT_S0, 0x91);
            else if (parameter == 128) trk_pt_effect(0x8, 255);
            else trk_pt_effect(0x8, static_cast<u8>(parameter * 2));
        } else {
            trk_pt_effect(0x8, parameter);
        }
        break;
    case 25:
        trk_effect(OP_IT_Y, parameter);
        break;
    case 26: {  // Z: filter macro
        const ZxxFilter& filter = st.zxx_filters[parameter];
        // The operand carries the kind in its high byte and the value in its low byte; an entry of
        // kind 0 writes nothing.
        if (filter.kind != 0) trk_effect(OP_IT_Z, static_cast<u16>((filter.kind << 8) | filter.value));
        break;
    }
    case 27: {  // \: smooth filter macro (IT files), gliding to its value over the row
        const ZxxFilter& filter = st.zxx_filters[parameter];
        if ((flags & CMD_IT_FILE) != 0 && filter.kind != 0)
            trk_effect(OP_IT_Z, static_cast<u16>(((filter.kind | FILTER_SMOOTH) << 8) | filter.value));
        break;
    }
    default:  // 0, 28..254 and 255 (no command), and 27 outside IT files, write nothing
        break;
    }
}

void ldr_note_offsets_alloc(S3mItState& st, const Module& m) {
    // The table only grows, and existing offsets are kept. Size it before computing finetunes,
    // since ldr_finetune_from_frequency drops the offset of a sample outside it.
    if (m.num_samples > st.sample_note_offsets.size()) st.sample_note_offsets.resize(m.num_samples, 0);
}

namespace {

// Frequency of note (whole notes) with a finetune on the linear scale. The
// finetune may be negative: its two's-complement bits give the same low 16
// bits of the period as an arithmetic shift would.
u32 linear_note_frequency(u16 module_flags, int note, int finetune) {
    const u16 period = pitch_linear_period(static_cast<u16>(note * 2), static_cast<u32>(finetune));
    return pitch_frequency(module_flags, period);
}

// Bounds that keep the searches finite whatever frequency a file gives: the
// highest note whose linear period is still positive, and the widest finetune.
constexpr int kHighestNote = 143;
constexpr int kFinetuneLimit = 512;

}  // namespace

// Climbs note by note to the first one at or above the target, picks the nearer of that note and
// the one below, then steps the finetune until the target is reached or crossed. The result stays
// within -512 to 512.
int ldr_finetune_from_frequency(S3mItState& st, const Module& m, u32 frequency, u16 sample) {
    const u32 target = frequency >> 1;
    u32 previous = 0;
    int note = 1;
    int finetune = 0;

    u32 f = linear_note_frequency(m.flags, note, 0);
    while (f < target && note < kHighestNote) {
        previous = f;
        ++note;
        f = linear_note_frequency(m.flags, note, 0);
    }
    if (f != target) {
        // The first test guards the unsigned subtraction, because the climb can stop at
        // kHighestNote with f still below the target. A tie goes to the lower note.
        if (f > target && f - target < target - previous) {
            while (f > target && finetune > -kFinetuneLimit) {
                --finetune;
                f = linear_note_frequency(m.flags, note, finetune);
            }
        } else {
            // previous already holds this lower note's frequency at finetune 0, or 0 if the climb
            // never left note 1.
            --note;
            while (previous < target && finetune < kFinetuneLimit) {
                ++finetune;
                previous = linear_note_frequency(m.flags, note, finetune);
            }
        }
    }
    // Note 48 is the zero point because the target was halved, one octave down: a search ending on
    // note 50 stores 2.
    if (sample < st.sample_note_offsets.size()) st.sample_note_offsets[sample] = note - 48;
    return finetune;
}

// Every field of h is assigned even when the result is false, so check the result before using
// them.
bool ldr_read_s3m_sample_header(Load& ld, S3mSampleHeader& h) {
    S3mSampleRecord r{};
    const bool whole = ld.read_record(r);
    h.type = r.type;
    std::memcpy(h.file_name, r.file_name, sizeof h.file_name);
    h.data_high = r.data_high;
    h.data_low = r.data_low.value();
    h.length = r.length.value();
    h.loop_start = r.loop_start.value();
    h.loop_end = r.loop_end.value();
    h.volume = r.volume;
    h.reserved = r.reserved;
    h.packing = r.packing;
    h.flags = r.flags;
    h.c2_speed = r.c2_speed.value();
    std::memcpy(h.reserved2, r.reserved2, sizeof h.reserved2);
    std::memcpy(h.name, r.name, sizeof h.name);
    std::memcpy(h.signature, r.signature, sizeof h.signature);
    return whole;
}

void ldr_write_s3m_cell(const S3mCell& cell, u8 note_offset, bool zero_is_none) {
    constexpr u8 kNoValue = 255;
    constexpr u8 kNoteCut = 254;
    if (cell.instrument != 0 && cell.instrument != kNoValue) trk_instrument(static_cast<u8>(cell.instrument - 1));
    bool keep_volume = true;
    if (cell.note == kNoteCut) {
        trk_pt_effect(0xC, 0);
        // The cut is written as volume 0; the cell's own volume in the same row would undo it.
        keep_volume = false;
    } else if (cell.note != kNoValue && !(zero_is_none && cell.note == 0)) {
        // The high nibble is the octave: 0x45 with an offset of 24 gives 4 * 12 + 5 + 24 = 77.
        trk_note(static_cast<u8>((cell.note >> 4) * 12 + (cell.note & 0x0F) + note_offset));
    }
    if (keep_volume && cell.volume < kNoValue) trk_pt_effect(0xC, cell.volume);
}

bool ldr_unpack_s3m_pattern(Load& ld, const S3mItState& st, S3mCell* pattern, int channels) {
    constexpr int kRows = 64;
    Reader* r = ld.reader;
    std::memset(pattern, 0xFF, sizeof(S3mCell) * static_cast<std::size_t>(channels) * kRows);
    // Takes the fields of unmapped channels, so their bytes are still consumed and the next flag
    // is read from the right place.
    S3mCell scratch;
    for (int row = 0; row < kRows; ++row) {
        for (;;) {
            // The low five bits name the file channel and the high three tell which fields follow:
            // 0x61 is channel 1 with note, instrument and volume. A zero byte ends the row.
            const int flag = r->read_byte(r);
            if (flag < 0) return ld.fail(ERR_LOAD_PATTERN);
            if (flag == 0) break;
            const s8 mapped = st.channel_remap[flag & 0x1F];
            S3mCell& cell = mapped >= 0 && mapped < channels ? pattern[mapped * kRows + row] : scratch;
            if (flag & 0x20) {
                cell.note = ld.read_u8();
                cell.instrument = ld.read_u8();
            }
            if (flag & 0x40) {
                const u8 volume = ld.read_u8();
                // A stored 255 also becomes 64 here; only a volume absent from the file leaves the
                // cell at 255.
                cell.volume = volume > 64 ? 64 : volume;
            }
            if (flag & 0x80) {
                cell.command = ld.read_u8();
                cell.parameter = ld.read_u8();
            }
        }
        // The field reads above are not checked one by one, so data running out inside a cell is
        // caught here, after the row.
        if (ld.at_end()) return ld.fail(ERR_LOAD_PATTERN);
    }
    return true;
}

}  // namespace kestal
