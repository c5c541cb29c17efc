// Conversions shared by the S3M and IT loaders (and the IMF loader): the
// lettered A-Z commands into track opcodes, the file order list into the
// module's positions, the Z-command filter tables, and the per-sample note
// offsets of linear-slide modules.
#pragma once

#include <array>
#include <cstring>
#include <vector>

#include "io/bytes.h"
#include "kestal/module.h"
#include "kestal/track.h"
#include "kestal/types.h"
#include "module/load.h"

namespace kestal {

// Flags for ldr_convert_s3m_command.
inline constexpr int CMD_OLD_EFFECTS = 0x1;  // old (Scream Tracker) effect semantics
inline constexpr int CMD_IT_FILE = 0x2;      // the command comes from an IT file
inline constexpr int CMD_DROP_SAX = 0x4;     // S commands SAx are dropped

inline constexpr u16 FILE_ORDER_SKIP = 254;
inline constexpr u16 FILE_ORDER_END = 255;

// One cell of an unpacked S3M/IT pattern; every byte is 255 when the file
// gives no value.
struct S3mCell {
    u8 note;
    u8 instrument;
    u8 volume;
    u8 command;
    u8 parameter;
};

// The instrument header of S3M files (and of STX files, which share it), at
// the instrument's paragraph.
struct S3mSampleHeader {
    u8 type;
    u8 file_name[12];
    u8 data_high;  // data paragraph, high byte
    u16 data_low;  // data paragraph, low word
    u32 length;
    u32 loop_start;
    u32 loop_end;
    u8 volume;
    u8 reserved;
    u8 packing;
    u8 flags;  // 0x01 loop, 0x04 16-bit
    u32 c2_speed;
    u8 reserved2[12];
    u8 name[28];
    u8 signature[4];  // "SCRS" for a sample
};

// The same header as the file stores it.
struct S3mSampleRecord {
    u8 type;
    u8 file_name[12];
    u8 data_high;
    LE16 data_low;
    LE32 length;
    LE32 loop_start;
    LE32 loop_end;
    u8 volume;
    u8 reserved;
    u8 packing;
    u8 flags;
    LE32 c2_speed;
    u8 reserved2[12];
    u8 name[28];
    u8 signature[4];
};
static_assert(sizeof(S3mSampleRecord) == 80, "an instrument header is 80 bytes");

struct ZxxFilter {
    u8 kind;   // 0 none, FILTER_CUTOFF or FILTER_RESONANCE
    u8 value;
};

inline constexpr u8 ORDER_UNMAPPED = 0xFF;

// The tables of one S3M, IT, STX or STM load: the file's order list and
// where each order went, the filter macros, the per-sample note offsets and
// the channel numbering. Each load makes its own.
struct S3mItState {
    std::vector<u16> file_orders;
    // File order -> position; ORDER_UNMAPPED (negative as a signed byte) is
    // not mapped.
    std::array<u8, 256> order_lookup;
    std::array<ZxxFilter, 256> zxx_filters{};
    std::array<u8, 16> sfx_filter_macro{};
    u8 sfx_active_macro = 0;
    bool zxx_filters_on = false;
    // Note offset of each sample (linear-slide modules), sized by
    // ldr_note_offsets_alloc.
    std::vector<s32> sample_note_offsets;
    // File channel -> module channel, -1 when the channel is not in use.
    std::array<s8, 64> channel_remap{};

    S3mItState() { order_lookup.fill(ORDER_UNMAPPED); }
};

// Gives each of the first `file_channels` channels that a pattern scan marked
// (entry 0) the next module channel number, in file-channel order, counting
// them into Module.num_channels.
void ldr_number_channels(S3mItState& st, Module& m, int file_channels);

// Appends the opcodes of one lettered command (1..26 = A..Z, 255 = none) to
// the row being written.
void ldr_convert_s3m_command(S3mItState& st, Module& m, u8 command, u8 parameter, int flags);

// Rebuilds Module.num_positions, Module.positions and order_lookup from
// file_orders. Module.positions must hold as many entries as file_orders.
// The list stops at the end marker after `extra_ends` of them were stepped
// over; with extra_ends negative every end marker is kept as an end
// position (ORDER_END) and the list runs to its last entry.
void ldr_build_orders(S3mItState& st, Module& m, int extra_ends);

// Sizes the note offset table to the module's sample count (new entries 0).
void ldr_note_offsets_alloc(S3mItState& st, const Module& m);

// A note moved by a sample's note offset, kept to 0..255 (255 plays nothing).
inline u8 ldr_limit_note(int note) { return static_cast<u8>(note < 0 ? 0 : (note > 255 ? 255 : note)); }

// Finetune of a sample's middle-C frequency for linear-slide modules; stores
// the sample's note offset in sample_note_offsets.
int ldr_finetune_from_frequency(S3mItState& st, const Module& m, u32 frequency, u16 sample);

// Reads an instrument header at the reader; false when the data ended in it.
bool ldr_read_s3m_sample_header(Load& ld, S3mSampleHeader& header);

// File offset of an instrument's sample data (its paragraph times 16).
constexpr u32 ldr_s3m_sample_offset(const S3mSampleHeader& header) {
    return ((static_cast<u32>(header.data_high) << 16) | header.data_low) << 4;
}

// Writes the instrument, the note (or the note cut, which drops the volume)
// and the volume of an unpacked cell into the open row. The note is octave x
// 12 + semitone + `note_offset`; with `zero_is_none` a note byte of 0 is no
// note.
void ldr_write_s3m_cell(const S3mCell& cell, u8 note_offset, bool zero_is_none);

// Unpacks the 64 packed rows at the reader into `pattern` (cells channel-major,
// 64 rows a channel, every byte 255 where the file gives no value). Data of a
// file channel that channel_remap does not map below `channels` is read and
// discarded. False with ERR_LOAD_PATTERN when the data ends.
bool ldr_unpack_s3m_pattern(Load& ld, const S3mItState& st, S3mCell* pattern, int channels);

}  // namespace kestal
