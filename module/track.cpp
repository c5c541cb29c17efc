// Track streams: the process-wide writer loaders use to build one track at a
// time, and the process-wide reader the player uses to walk a row's opcodes.
//
// A track is a run of row entries. Each entry starts with a header byte whose
// low five bits hold the entry length (header included, 1 to 31) and whose top
// three bits hold a repeat count r: the entry stands for r + 1 identical rows.
// A header byte of 0 terminates the track.

#include "kestal/track.h"

#include <cstdlib>
#include <cstring>

#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/loader.h"
#include "kestal/module.h"

namespace kestal {

namespace {

inline constexpr u16 kGrowStep = 128;
inline constexpr u8 kLengthMask = 0x1F;
inline constexpr u8 kRepeatStep = 0x20;
inline constexpr u8 kMaxRepeatHeader = 0xE0;  // repeat count 7

struct TrackWriter {
    u8* buffer;
    u16 capacity;
    u16 write_pos;   // W: where the next byte goes
    u16 row_start;   // R: header byte of the open row
    u16 prev_start;  // P: header byte of the previous entry
    bool lost;       // the buffer could not grow: the track is incomplete
    int lost_code;   // why: ERR_NO_MEMORY, or ERR_LOAD_TRACK past the largest track
};

struct TrackReader {
    const u8* entry;
    const u8* read_pos;
    const u8* end;
    u8 last_byte;
};

TrackWriter writer{};
TrackReader reader{};

// Makes sure that positions below `end` exist in the buffer, growing it by
// one step when `end` reaches the capacity. A failed growth marks the track
// as incomplete, so that trk_dup reports it instead of returning a track
// with rows missing.
bool ensure_room(u32 end) {
    if (writer.buffer == nullptr) return false;
    if (end < writer.capacity) return true;
    const u32 grown = static_cast<u32>(writer.capacity) + kGrowStep;
    void* bigger = grown <= 0xFFFFu ? std::realloc(writer.buffer, grown) : nullptr;
    if (bigger == nullptr) {
        writer.lost = true;
        writer.lost_code = grown <= 0xFFFFu ? ERR_NO_MEMORY : ERR_LOAD_TRACK;
        return false;
    }
    writer.buffer = static_cast<u8*>(bigger);
    std::memset(writer.buffer + writer.capacity, 0, kGrowStep);
    writer.capacity = static_cast<u16>(grown);
    return true;
}

// Makes room for `count` more bytes of the open row; false when the buffer
// cannot grow or when the row entry would exceed its maximum length.
bool reserve(u16 count) {
    if (writer.buffer == nullptr) return false;
    const u32 entry_len = static_cast<u32>(writer.write_pos) + count - writer.row_start;
    if (entry_len > TRK_MAX_ENTRY) return false;
    return ensure_room(static_cast<u32>(writer.write_pos) + count);
}

void put(u8 value) { writer.buffer[writer.write_pos++] = value; }

}  // namespace

int trk_init() {
    std::free(writer.buffer);
    writer = TrackWriter{};
    writer.buffer = static_cast<u8*>(mem_zalloc(kGrowStep));
    if (writer.buffer == nullptr) return 0;
    writer.capacity = kGrowStep;
    trk_reset();
    return 1;
}

void trk_cleanup() {
    std::free(writer.buffer);
    writer = TrackWriter{};
}

void trk_reset() {
    writer.row_start = 0;
    writer.prev_start = 0;
    writer.write_pos = 1;
    writer.lost = false;
    if (writer.buffer != nullptr) writer.buffer[0] = 0;
}

u16 trk_write_byte(u8 value) {
    if (!reserve(1)) return 0;
    put(value);
    return writer.write_pos;
}

u16 trk_write_word(u16 value) {
    if (!reserve(2)) return 0;
    put(static_cast<u8>(value >> 8));
    put(static_cast<u8>(value & 0xFF));
    return writer.write_pos;
}

void trk_new_row() {
    if (writer.buffer == nullptr) return;
    u8* const buf = writer.buffer;
    const u16 len = static_cast<u16>(writer.write_pos - writer.row_start);
    const u8 prev = buf[writer.prev_start];
    if (prev < kMaxRepeatHeader && (prev & kLengthMask) == len &&
        std::memcmp(buf + writer.prev_start + 1, buf + writer.row_start + 1, len - 1u) == 0) {
        // Same content as the previous entry: one more repeat of it.
        buf[writer.prev_start] = static_cast<u8>(prev + kRepeatStep);
        writer.write_pos = static_cast<u16>(writer.row_start + 1);
        return;
    }
    // The next row opens at W with its body from W + 1: keep the write
    // position inside the buffer, as every write does.
    if (!ensure_room(static_cast<u32>(writer.write_pos) + 1)) return;
    writer.buffer[writer.row_start] = static_cast<u8>(len);
    writer.prev_start = writer.row_start;
    writer.row_start = writer.write_pos;
    writer.write_pos = static_cast<u16>(writer.write_pos + 1);
}

u8* trk_dup() {
    if (writer.buffer == nullptr) return nullptr;
    if (writer.lost) {
        // The loaders report a missing track with the code left here.
        lib_error = writer.lost_code;
        return nullptr;
    }
    writer.buffer[writer.row_start] = 0;
    u8* copy = static_cast<u8*>(mem_zalloc(writer.write_pos));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, writer.buffer, writer.write_pos);
    return copy;
}

void trk_effect(u16 opcode, u16 operand) {
    if (opcode == OP_END || opcode >= OP_COUNT) return;
    const u16 operands = trk_operand_counts[opcode];
    // Opcode and operands go in together or not at all, so a refused write
    // never leaves an opcode without its operands.
    if (!reserve(static_cast<u16>(1 + operands))) return;
    put(static_cast<u8>(opcode));
    if (operands == 2) {
        put(static_cast<u8>(operand >> 8));
        put(static_cast<u8>(operand & 0xFF));
    } else if (operands == 1) {
        put(static_cast<u8>(operand & 0xFF));
    }
}

void trk_pt_effect(u8 effect, u8 parameter) {
    if (effect > 0x0F) return;
    if (effect == 0 && parameter == 0 && (ldr_module.flags & MOD_ARP_MEMORY) == 0) return;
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
    reader.entry = entry;
    if (entry == nullptr) {
        reader.read_pos = nullptr;
        reader.end = nullptr;
        return;
    }
    reader.read_pos = entry + 1;
    reader.end = entry + (*entry & kLengthMask);
}

u8 trk_get_byte() {
    u8 value = 0;
    if (reader.read_pos != nullptr && reader.read_pos < reader.end) value = *reader.read_pos++;
    reader.last_byte = value;
    return value;
}

u16 trk_get_word() {
    const u16 high = trk_get_byte();
    const u16 low = trk_get_byte();
    return static_cast<u16>((high << 8) | low);
}

void trk_skip_opcode() {
    if (reader.last_byte >= OP_COUNT) return;
    for (u16 n = trk_operand_counts[reader.last_byte]; n > 0; --n) trk_get_byte();
}

}  // namespace kestal
