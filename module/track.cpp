// Track streams: the writer loaders build one track at a time with, and the
// reader the player walks a row's opcodes with; both are the calling
// thread's context's.
//
// A track is a run of row entries. Each entry starts with a header byte whose
// low five bits hold the entry length (header included, 1 to 31) and whose top
// three bits hold a repeat count r: the entry stands for r + 1 identical rows.
// A header byte of 0 terminates the track.

#include "kestal/track.h"

#include <cstring>
#include <new>

#include "core/context.h"
#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "module/load.h"
#include "module/track_reader.h"

namespace kestal {

namespace {

inline constexpr u16 kGrowStep = 128;
inline constexpr u8 kLengthMask = 0x1F;
inline constexpr u8 kRepeatStep = 0x20;
inline constexpr u8 kMaxRepeatHeader = 0xE0;  // repeat count 7

TrackWriter& writer() { return ctx().loading.track_writer; }
TrackReader& reader() { return ctx().loading.track_reader; }

// Makes sure that positions below `end` exist in the buffer, growing it by
// one step when `end` reaches the capacity. A failed growth marks the track
// as incomplete, so that trk_dup reports it instead of returning a track
// with rows missing.
bool ensure_room(TrackWriter& w, u32 end) {
    if (w.buffer.empty()) return false;
    if (end < w.buffer.size()) return true;
    const u32 grown = static_cast<u32>(w.buffer.size()) + kGrowStep;
    bool grew = false;
    if (grown <= 0xFFFFu) {
        try {
            w.buffer.resize(grown, 0);
            grew = true;
        } catch (const std::bad_alloc&) {
        }
    }
    if (!grew) {
        w.lost = true;
        w.lost_code = grown <= 0xFFFFu ? ERR_NO_MEMORY : ERR_LOAD_TRACK;
        return false;
    }
    return true;
}

// Makes room for `count` more bytes of the open row; false when the buffer
// cannot grow or when the row entry would exceed its maximum length.
bool reserve(TrackWriter& w, u16 count) {
    if (w.buffer.empty()) return false;
    const u32 entry_len = static_cast<u32>(w.write_pos) + count - w.row_start;
    if (entry_len > TRK_MAX_ENTRY) return false;
    return ensure_room(w, static_cast<u32>(w.write_pos) + count);
}

void put(TrackWriter& w, u8 value) { w.buffer[w.write_pos++] = value; }

}  // namespace

int trk_init() {
    TrackWriter& w = writer();
    w = TrackWriter{};
    try {
        w.buffer.assign(kGrowStep, 0);
    } catch (const std::bad_alloc&) {
        err_report(ERR_NO_MEMORY);
        return 0;
    }
    trk_reset();
    return 1;
}

void trk_cleanup() { writer() = TrackWriter{}; }

void trk_reset() {
    TrackWriter& w = writer();
    w.row_start = 0;
    w.prev_start = 0;
    w.write_pos = 1;
    w.lost = false;
    if (!w.buffer.empty()) w.buffer[0] = 0;
}

u16 trk_write_byte(u8 value) {
    TrackWriter& w = writer();
    if (!reserve(w, 1)) return 0;
    put(w, value);
    return w.write_pos;
}

u16 trk_write_word(u16 value) {
    TrackWriter& w = writer();
    if (!reserve(w, 2)) return 0;
    put(w, static_cast<u8>(value >> 8));
    put(w, static_cast<u8>(value & 0xFF));
    return w.write_pos;
}

void trk_new_row() {
    TrackWriter& w = writer();
    if (w.buffer.empty()) return;
    u8* const buf = w.buffer.data();
    const u16 len = static_cast<u16>(w.write_pos - w.row_start);
    const u8 prev = buf[w.prev_start];
    if (prev < kMaxRepeatHeader && (prev & kLengthMask) == len &&
        std::memcmp(buf + w.prev_start + 1, buf + w.row_start + 1, len - 1u) == 0) {
        // Same content as the previous entry: one more repeat of it.
        buf[w.prev_start] = static_cast<u8>(prev + kRepeatStep);
        w.write_pos = static_cast<u16>(w.row_start + 1);
        return;
    }
    // The next row opens at W with its body from W + 1: keep the write
    // position inside the buffer, as every write does.
    if (!ensure_room(w, static_cast<u32>(w.write_pos) + 1)) return;
    w.buffer[w.row_start] = static_cast<u8>(len);
    w.prev_start = w.row_start;
    w.row_start = w.write_pos;
    w.write_pos = static_cast<u16>(w.write_pos + 1);
}

u8* trk_dup() {
    TrackWriter& w = writer();
    if (w.buffer.empty()) return nullptr;
    if (w.lost) {
        // The loaders report a missing track with the code left here.
        vars().lib_error = w.lost_code;
        return nullptr;
    }
    w.buffer[w.row_start] = 0;
    u8* copy = static_cast<u8*>(mem_zalloc(w.write_pos));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, w.buffer.data(), w.write_pos);
    return copy;
}

void trk_effect(u16 opcode, u16 operand) {
    if (opcode == OP_END || opcode >= OP_COUNT) return;
    TrackWriter& w = writer();
    const u16 operands = trk_operand_counts[opcode];
    // Opcode and operands go in together or not at all, so a refused write
    // never leaves an opcode without its operands.
    if (!reserve(w, static_cast<u16>(1 + operands))) return;
    put(w, static_cast<u8>(opcode));
    if (operands == 2) {
        put(w, static_cast<u8>(operand >> 8));
        put(w, static_cast<u8>(operand & 0xFF));
    } else if (operands == 1) {
        put(w, static_cast<u8>(operand & 0xFF));
    }
}

void trk_pt_effect(u8 effect, u8 parameter) {
    if (effect > 0x0F) return;
    if (effect == 0 && parameter == 0 && (ldr_target_module().flags & MOD_ARP_MEMORY) == 0) return;
    trk_effect(static_cast<u16>(OP_PT_0 + effect), parameter);
}

void trk_vol_effect(u16 kind, u8 parameter) {
    if (kind == 0 && parameter == 0) return;
    // The two operand bytes are the kind's low byte, then the parameter.
    trk_effect(OP_VOLCOL, static_cast<u16>(((kind & 0xFF) << 8) | parameter));
}

void trk_note(u8 note) { trk_effect(OP_NOTE, note); }

void trk_instrument(u8 index) { trk_effect(OP_INSTRUMENT, index); }

u8* trk_empty_track(u16 rows) {
    trk_reset();
    for (u32 r = 0; r < rows; ++r) trk_new_row();
    return trk_dup();
}

u8* trk_find_row(u8* track, u16 row) {
    // The walk ends at the terminator or at a damaged entry of length 0, so
    // no size is needed; the bounded walk with no bound is that walk.
    return trk_find_row_bounded(track, 0xFFFFFFFFu, row);
}

u8* trk_find_row_bounded(u8* track, u32 size, u16 row) {
    if (track == nullptr) return nullptr;
    u32 offset = 0;
    u32 remaining = row;
    while (offset < size) {
        const u8 header = track[offset];
        const u8 length = header & kLengthMask;
        if (length == 0 || length > size - offset) return nullptr;
        const u32 covered = (header >> 5) + 1u;
        if (remaining < covered) return track + offset;
        remaining -= covered;
        offset += length;
    }
    return nullptr;
}

u8* trk_find_row_from(u8* track, u16 row, TrackCursor* cursor) {
    u8* entry = track;
    u32 first = 0;
    if (cursor->track == track && cursor->entry != nullptr && cursor->first_row <= row) {
        entry = cursor->entry;
        first = cursor->first_row;
    }
    *cursor = TrackCursor{};
    if (track == nullptr) return nullptr;
    // The walk of trk_find_row from an entry it passes on its way.
    for (;;) {
        const u8 length = *entry & kLengthMask;
        if (length == 0) return nullptr;
        const u32 covered = (*entry >> 5) + 1u;
        if (row - first < covered) break;
        first += covered;
        entry += length;
    }
    *cursor = TrackCursor{track, entry, static_cast<u16>(first)};
    return entry;
}

u32 trk_check(const u8* track, u32 size) {
    if (track == nullptr) return 0;
    u32 offset = 0;
    while (offset < size) {
        const u8 header = track[offset];
        if (header == 0) return offset + 1;
        const u8 length = header & kLengthMask;
        if (length == 0 || length > size - offset) return 0;
        offset += length;
    }
    return 0;
}

void trk_set_row(u8* entry) {
    TrackReader& r = reader();
    r.entry = entry;
    if (entry == nullptr) {
        r.read_pos = nullptr;
        r.end = nullptr;
        return;
    }
    r.read_pos = entry + 1;
    r.end = entry + (*entry & kLengthMask);
}

u8 trk_get_byte() {
    TrackReader& r = reader();
    u8 value = 0;
    if (r.read_pos != nullptr && r.read_pos < r.end) value = *r.read_pos++;
    r.last_byte = value;
    return value;
}

u16 trk_get_word() {
    const u16 high = trk_get_byte();
    const u16 low = trk_get_byte();
    return static_cast<u16>((high << 8) | low);
}

void trk_skip_opcode() {
    const u8 last = reader().last_byte;
    if (last >= OP_COUNT) return;
    for (u16 n = trk_operand_counts[last]; n > 0; --n) trk_get_byte();
}

}  // namespace kestal
