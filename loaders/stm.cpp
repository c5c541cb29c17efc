// Scream Tracker 2 modules and the STM files two converters write.
//
// File layout (little-endian numbers): 20-byte song name, 8-byte tracker
// name, file type (2 for a module) and the song's tempo and pattern count in
// a 48-byte header; 31 sample headers of 32 bytes; 128 order bytes; the
// patterns (64 rows of 4 cells of 4 bytes); then the signed 8-bit sample data,
// each sample starting on a 16-byte boundary.

#include <array>
#include <cstring>

#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/track.h"
#include "module/load.h"
#include "loaders/stm_common.h"
#include "player/tempo.h"

namespace kestal {

namespace {

constexpr int kSamples = 31;
constexpr int kOrders = 128;
constexpr int kChannels = 4;
constexpr int kRows = 64;
constexpr u32 kCellBytes = 4;
constexpr u32 kPatternBytes = kRows * kChannels * kCellBytes;
constexpr u32 kSongNameBytes = 20;
constexpr u8 kModuleFileType = 2;
constexpr u8 kLastOrder = 99;  // order bytes above this end the list

struct StmSampleHeader {
    u8 file_name[12];
    u8 reserved;
    u8 disk;
    u16 reserved2;
    u16 length;  // bytes
    u16 loop_start;
    u16 loop_end;
    u8 volume;
    u8 reserved3;
    u16 c_frequency;
    u8 reserved4[4];
    u16 paragraph;  // not used
};

struct StmHeader {
    u8 song_name[kSongNameBytes];
    u8 tracker_name[STM_TRACKER_NAME_BYTES];
    u8 end_of_text;
    u8 file_type;
    u8 major_version;
    u8 minor_version;
    u8 initial_tempo;  // high nibble: speed; low nibble: fine part
    u8 pattern_count;
    u8 global_volume;
    u8 reserved[13];
    StmSampleHeader samples[kSamples];
    u8 orders[kOrders];
};

using StmPattern = std::array<u8, kPatternBytes>;  // 64 rows x 4 cells of 4 bytes, row by row

bool stm_test(Load& ld) {
    u8 bytes[44];
    if (!ld.seek(20) || !rd_bytes(bytes, sizeof bytes, ld.reader)) return false;
    // Offset 29 is the file type; offset 60 carries "SCRM" in STX files.
    if (bytes[9] != kModuleFileType || std::memcmp(bytes + 40, "SCRM", 4) == 0) return false;
    return stm_find_signature(bytes) != nullptr;
}

char* stm_load_title(Load& ld) { return ld.read_text_at(0, kSongNameBytes, 1); }

void read_header(Load& ld, StmHeader& h) {
    Reader* r = ld.reader;
    rd_bytes(h.song_name, kSongNameBytes, r);
    rd_bytes(h.tracker_name, STM_TRACKER_NAME_BYTES, r);
    h.end_of_text = ld.read_u8();
    h.file_type = ld.read_u8();
    h.major_version = ld.read_u8();
    h.minor_version = ld.read_u8();
    h.initial_tempo = ld.read_u8();
}

void read_rest_of_header(Load& ld, StmHeader& h) {
    Reader* r = ld.reader;
    h.pattern_count = ld.read_u8();
    h.global_volume = ld.read_u8();
    rd_bytes(h.reserved, sizeof h.reserved, r);
    for (StmSampleHeader& s : h.samples) {
        rd_bytes(s.file_name, sizeof s.file_name, r);
        s.reserved = ld.read_u8();
        s.disk = ld.read_u8();
        s.reserved2 = rd_u16_le(r);
        s.length = rd_u16_le(r);
        s.loop_start = rd_u16_le(r);
        s.loop_end = rd_u16_le(r);
        s.volume = ld.read_u8();
        s.reserved3 = ld.read_u8();
        s.c_frequency = rd_u16_le(r);
        rd_bytes(s.reserved4, sizeof s.reserved4, r);
        s.paragraph = rd_u16_le(r);
    }
    rd_bytes(h.orders, kOrders, r);
}

// One cell: instrument, note (or note cut), volume, command.
void stm_convert_note(S3mItState& st, Module& m, const u8* cell) {
    const u8 note = cell[0];
    const u8 instrument = static_cast<u8>(cell[1] >> 3);
    const u8 volume = static_cast<u8>((cell[1] & 0x07) + ((cell[2] & 0x70) >> 1));
    bool has_volume = (cell[2] & 0x80) == 0;

    if (instrument >= 1 && instrument <= kSamples) trk_instrument(static_cast<u8>(instrument - 1));
    if (note == 252 || note == 254) {
        trk_pt_effect(0xC, 0);
        has_volume = false;
    } else if (note < 251) {
        trk_note(static_cast<u8>(((note >> 4) + 2) * 12 + (note & 0x0F)));
    }
    if (has_volume && volume <= 64) trk_pt_effect(0xC, volume);
    const u8 command = static_cast<u8>(cell[2] & 0x0F);
    if (command == 1) {
        // A: the whole tempo byte, speed and fine part (the player's
        // Scream Tracker 2 rules read both).
        trk_pt_effect(0xF, cell[3]);
    } else {
        stm_convert_command(st, m, command, cell[3]);
    }
}

bool stm_load_patterns(Load& ld) {
    Module& m = *ld.module;
    if (!ld.alloc_patterns() || !ld.alloc_tracks()) return false;
    S3mItState tables;
    StmPattern pattern{};
    u16 next_track = 0;
    for (u32 p = 0; p < m.num_patterns; ++p) {
        ld.read_bytes(pattern.data(), kPatternBytes);
        if (ld.at_end()) return ld.fail(ERR_LOAD_PATTERN);
        for (int c = 0; c < kChannels; ++c) {
            trk_reset();
            for (int row = 0; row < kRows; ++row) {
                stm_convert_note(tables, m, pattern.data() + (row * kChannels + c) * kCellBytes);
                trk_new_row();
            }
            u8* track = trk_dup();
            if (track == nullptr) return false;  // the allocation left ERR_NO_MEMORY
            m.tracks[next_track++] = track;
        }
    }
    return true;
}

// The song's tempo byte as speed (high nibble) and fine part (low nibble);
// files of versions before 2.21 write the byte in decimal digits (tens the
// speed, units the fine part).
struct StmTempo {
    u8 speed;
    u8 fine;
};

StmTempo stm_tempo_of(const StmHeader& h) {
    const bool decimal = h.major_version < 2 || (h.major_version == 2 && h.minor_version < 21);
    if (decimal) return {static_cast<u8>(h.initial_tempo / 10), static_cast<u8>(h.initial_tempo % 10)};
    return {static_cast<u8>(h.initial_tempo >> 4), static_cast<u8>(h.initial_tempo & 0x0F)};
}

constexpr u32 align16(u32 offset) { return (offset + 15u) & ~15u; }

bool stm_load(Load& ld) {
    Module& m = *ld.module;
    StmHeader h{};
    read_header(ld, h);
    if (h.initial_tempo == 0) return ld.fail(ERR_MODULE_FORMAT);
    read_rest_of_header(ld, h);
    if (ld.at_end()) return ld.fail(ERR_LOAD_HEADER);

    const StmSignature* signature = stm_find_signature(h.tracker_name);
    if (signature == nullptr) return ld.fail(ERR_MODULE_FORMAT);
    m.type_name = mem_copy_text(signature->type_name, std::strlen(signature->type_name));
    if (m.type_name == nullptr) return false;
    m.title = ldr_dup_string(h.song_name, kSongNameBytes, 1);

    m.rules = RULES_SCREAMTRACKER2;
    m.num_patterns = h.pattern_count;
    // The tracker's tick length, as a fine tempo (the speed 0 of a damaged
    // byte takes the player's default speed).
    const StmTempo tempo = stm_tempo_of(h);
    const u32 fine_tempo = st2_fine_tempo(tempo.speed, tempo.fine);
    m.initial_tempo = static_cast<u16>(fine_tempo / TEMPO_FINE_ONE);
    m.initial_tempo_fraction = static_cast<u16>(fine_tempo % TEMPO_FINE_ONE);
    m.initial_speed = tempo.speed;
    m.num_channels = kChannels;
    m.restart_position = 0;
    m.flags |= MOD_SLIDE_TICK0;
    m.tempo_threshold = 32;

    // The order list runs while its bytes name stored patterns: the first
    // byte that names a pattern the file lacks ends the song, as it does in
    // the tracker.
    if (!ld.alloc_positions(kOrders)) return false;
    u16 count = 0;
    while (count < kOrders && h.orders[count] <= kLastOrder && h.orders[count] < h.pattern_count) {
        m.positions[count] = h.orders[count];
        ++count;
    }
    m.num_positions = count;

    m.num_tracks = static_cast<u16>(h.pattern_count * kChannels);
    m.num_samples = m.num_instruments = kSamples;
    if (!ld.alloc_samples()) return false;
    if (!stm_load_patterns(ld)) return false;

    const s32 after_patterns = ld.reader->position(ld.reader);
    u32 offset = align16(after_patterns > 0 ? static_cast<u32>(after_patterns) : 0u);
    for (int i = 0; i < kSamples; ++i) {
        const StmSampleHeader& sh = h.samples[i];
        Sample& s = m.samples[i];
        s.name = ldr_dup_string(sh.file_name, sizeof sh.file_name, 1);
        s.speed = stm_sample_speed(sh.c_frequency);
        s.volume = sh.volume;
        s.length = sh.length == 1 ? 0 : sh.length;
        s.loop_start = sh.loop_start;
        s.loop_end = sh.loop_end;
        s.seek_pos = offset;
        offset = align16(offset + sh.length);
        s.flags = SMP_SIGNED;
        if (sh.loop_end != 0 && sh.loop_end != 0xFFFF) s.flags |= SMP_LOOP;
    }
    return true;
}


}  // namespace

Loader loader_stm = builtin_loader<stm_test, stm_load, stm_load_title>("STM", "STM (Scream Tracker)");

}  // namespace kestal
