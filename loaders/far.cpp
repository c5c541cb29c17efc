// Farandole Composer modules: 16 channels, patterns of variable length and
// up to 64 samples, each stored right after its header.

#include <cstring>
#include <vector>

#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/track.h"
#include "io/bytes.h"
#include "module/load.h"

namespace kestal {

namespace {

constexpr int kChannels = 16;
constexpr u32 kCellBytes = 4;
constexpr u32 kRowBytes = kChannels * kCellBytes;
constexpr u32 kFixedHeaderBytes = 869;  // 98-byte first header + orders, counts and sizes
constexpr u32 kOrderBytes = 256;
constexpr int kPatterns = 256;
constexpr int kMaxSamples = 64;
constexpr u16 kMaxRows = 256;
constexpr u32 kPatternBufferBytes = 65536;
constexpr u8 kOrderEnd = 0xFF;
constexpr u8 kMessageWidth = 66;
constexpr u16 kInitialTempo = 80;
constexpr u8 kVolumeLevels = 16;

struct FarHeader {
    u8 signature[4];
    u8 song_name[40];
    u8 eof_bytes[3];
    LE16 header_length;
    u8 version;
    u8 channel_on[16];
    u8 editor_state[9];
    u8 ticks_per_row;
    u8 panning[16];
    u8 editor_marks[4];
    LE16 message_length;
};
static_assert(sizeof(FarHeader) == 98, "the first header is 98 bytes");

// The order list, pattern count and pattern sizes after the song message.
struct FarOrders {
    u8 orders[kOrderBytes];
    u8 pattern_count;
    u8 order_count;
    u8 loop_position;
    LE16 pattern_sizes[kPatterns];
};
static_assert(sizeof(FarHeader) + sizeof(FarOrders) == kFixedHeaderBytes, "the fixed headers are 869 bytes");

using FarPattern = std::vector<u8>;  // kPatternBufferBytes

bool far_test(Load& ld) {
    u8 id[47];
    if (!ld.read_bytes(id, 47)) return false;
    return std::memcmp(id, "FAR\xFE", 4) == 0 && id[44] == 0x0D && id[45] == 0x0A && id[46] == 0x1A;
}

char* far_load_title(Load& ld) { return ld.read_text_at(4, 40, 1); }

// The vibrato depth is one value for the whole song, set by command 5 in any
// channel: depths[row] is the depth after that row's commands, starting from
// `depth` (the last pattern's) and leaving the pattern's last in it.
std::vector<u8> far_vibrato_depths(const FarPattern& pattern, u16 rows, u8& depth) {
    std::vector<u8> depths(rows);
    for (u16 row = 0; row < rows; ++row) {
        for (int c = 0; c < kChannels; ++c) {
            const u8 effect = pattern[row * kRowBytes + c * kCellBytes + 3];
            if ((effect >> 4) == 0x5) depth = effect & 0x0F;
        }
        depths[row] = depth;
    }
    return depths;
}

// One channel of the pattern in far_pattern as a track of `rows` rows.
u8* far_convert_track(const FarPattern& pattern, const std::vector<u8>& depths, int channel, u16 rows) {
    trk_reset();
    // A sustained vibrato's speed (command 9): it plays on every row until a
    // 90 ends it; 0 = none.
    u8 sustained = 0;
    for (u16 row = 0; row < rows; ++row) {
        const u8* cell = pattern.data() + row * kRowBytes + channel * kCellBytes;
        const u8 note = cell[0];
        const u8 instrument = cell[1];
        const u8 volume = cell[2];
        const u8 command = cell[3] >> 4;
        const u8 d = cell[3] & 0x0F;
        if (note != 0) {
            trk_instrument(instrument);
            trk_note(static_cast<u8>(note + 35));
        }
        // Volumes 1 to 16 stand for the levels 0 to 15.
        if (volume >= 1 && volume <= kVolumeLevels) {
            trk_pt_effect(0xC, static_cast<u8>((volume - 1) * 64 / (kVolumeLevels - 1)));
        }
        switch (command) {
            // Pitch adjusts: a step of the frequency on the row, adding up
            // over the rows that carry them.
            case 0x1: trk_pt_effect(0xE, static_cast<u8>(0x10 | d)); break;
            case 0x2: trk_pt_effect(0xE, static_cast<u8>(0x20 | d)); break;
            case 0x3: trk_pt_effect(3, static_cast<u8>(d << 4)); break;
            case 0x4: trk_pt_effect(0xE, static_cast<u8>(0x90 | d)); break;
            case 0x6: trk_pt_effect(4, static_cast<u8>((d << 4) | depths[row])); break;
            case 0x9: sustained = d; break;
            case 0x7: trk_pt_effect(0xA, static_cast<u8>(d << 4)); break;
            case 0x8: trk_pt_effect(0xA, d); break;
            case 0xB: trk_pt_effect(0xE, static_cast<u8>(0x80 | d)); break;
            case 0xF: trk_pt_effect(0xF, d); break;
            default: break;
        }
        if (sustained != 0 && command != 0x6) trk_pt_effect(4, static_cast<u8>((sustained << 4) | depths[row]));
        trk_new_row();
    }
    return trk_dup();
}

// Reads pattern p of `size` bytes and converts its 16 channels.
bool far_read_pattern(Load& ld, FarPattern& pattern, u16 p, u16 size, u8& vibrato_depth) {
    Module& m = *ld.module;
    // Byte 0 is the break row: the pattern plays up to the row after it
    // (rows 0 .. break + 1), never past the rows stored, (size - 2) / 64 of
    // them. Byte 1 is a tempo the tracker no longer uses.
    const u8 break_row = ld.read_u8();
    ld.read_u8();
    if (size < 2 + kRowBytes) return ld.fail(ERR_LOAD_PATTERN);
    u32 rows = (static_cast<u32>(size) - 2) / kRowBytes;
    if (rows > kMaxRows) rows = kMaxRows;
    const u32 played = static_cast<u32>(break_row) + 2;
    pattern.assign(kPatternBufferBytes, 0);
    const u32 cells = (static_cast<u32>(size) - 2) / kCellBytes;
    ld.read_bytes(pattern.data(), cells * kCellBytes);
    if (ld.at_end()) return ld.fail(ERR_LOAD_PATTERN);
    if (played < rows) rows = played;
    m.pattern_rows[p] = static_cast<u16>(rows);
    const std::vector<u8> depths = far_vibrato_depths(pattern, static_cast<u16>(rows), vibrato_depth);
    for (int c = 0; c < kChannels; ++c) {
        u8* track = far_convert_track(pattern, depths, c, static_cast<u16>(rows));
        if (track == nullptr) return ld.fail(ERR_LOAD_PATTERN);
        m.tracks[p * kChannels + c] = track;
    }
    return true;
}

bool far_read_samples(Load& ld) {
    Module& m = *ld.module;
    Reader* r = ld.reader;
    u8 map[8];
    if (!rd_bytes(map, 8, r)) return ld.fail(ERR_LOAD_HEADER);
    auto present = [&map](int i) { return (map[i / 8] >> (i & 7)) & 1; };
    int count = 0;
    for (int i = 0; i < kMaxSamples; ++i)
        if (present(i)) count = i + 1;
    m.num_samples = m.num_instruments = static_cast<u16>(count);
    if (!ld.alloc_samples()) return false;
    for (int i = 0; i < count; ++i) {
        Sample& s = m.samples[i];
        s.speed = 8363;
        s.flags = SMP_SIGNED;
        if (!present(i)) {
            s.name = ldr_dup_string(nullptr, 0, 1);
            continue;
        }
        u8 name[32];
        rd_bytes(name, 32, r);
        u32 length = rd_u32_le(r);
        ld.read_u8();  // finetune
        const u8 volume = ld.read_u8();
        u32 loop_start = rd_u32_le(r);
        u32 loop_end = rd_u32_le(r);
        const u8 type = ld.read_u8();
        const u8 loop_mode = ld.read_u8();
        if (ld.at_end()) return ld.fail(ERR_LOAD_SAMPLEINFO);
        const s32 data_at = r->position(r);
        if (data_at < 0) return ld.fail(ERR_LOAD_SAMPLEINFO);
        s.name = ldr_dup_string(name, 32, 1);
        s.seek_pos = static_cast<u32>(data_at);
        // The data length and the loop are counted in bytes; 16-bit samples
        // hold half as many frames.
        const u32 data_bytes = length;
        if (type & 0x01) {
            s.flags |= SMP_16BIT;
            length /= 2;
            loop_start /= 2;
            loop_end /= 2;
        }
        s.length = length;
        s.loop_start = loop_start;
        s.loop_end = loop_end;
        s.volume = static_cast<u8>(volume > 16 ? 64 : volume * 4);
        if (loop_mode & 0x08) s.flags |= SMP_LOOP;
        if (!ld.seek(static_cast<u64>(s.seek_pos) + data_bytes)) {
            // Data running past what a stream position can reach: the samples
            // after it cannot be found.
            m.num_samples = static_cast<u16>(i + 1);
            break;
        }
    }
    return true;
}

bool far_load(Load& ld) {
    Module& m = *ld.module;
    FarHeader h;
    if (!ld.read_record(h)) return ld.fail(ERR_LOAD_HEADER);
    const u16 message_length = h.message_length.value();
    m.type_name = mem_copy_text("Farandole", 9);
    if (m.type_name == nullptr) return false;
    m.title = ldr_dup_string(h.song_name, 40, 1);
    m.rules = RULES_FARANDOLE;
    m.num_channels = kChannels;
    m.initial_speed = h.ticks_per_row;
    m.initial_tempo = kInitialTempo;
    m.restart_position = 0;
    m.flags |= MOD_OWN_PANNING;
    for (int c = 0; c < kChannels; ++c) m.panning[c] = static_cast<u16>((h.panning[c] & 0x0F) * 16);

    if (message_length != 0 && !ld.read_lined_comment(message_length, kMessageWidth)) return false;
    FarOrders o;
    if (!ld.read_record(o)) return ld.fail(ERR_LOAD_HEADER);

    // The order list ends at its first end marker even when the order count
    // says more; entries after the marker are not part of the song.
    u16 positions = o.order_count;
    for (u16 i = 0; i < positions; ++i) {
        if (o.orders[i] == kOrderEnd) positions = i;
    }
    if (!ld.alloc_positions(positions)) return false;
    m.num_positions = positions;
    for (u16 i = 0; i < positions; ++i) m.positions[i] = o.orders[i];

    m.num_patterns = 0;
    for (int p = 0; p < kPatterns; ++p)
        if (o.pattern_sizes[p].value() != 0) m.num_patterns = static_cast<u16>(p + 1);
    m.num_tracks = static_cast<u16>(m.num_patterns * kChannels);

    // Patterns start at the header length; a header length that points into
    // the fixed part skips nothing.
    const u32 fixed = kFixedHeaderBytes + message_length;
    const u16 header_length = h.header_length.value();
    if (header_length > fixed && !ld.seek(header_length)) return ld.fail(ERR_LOAD_HEADER);

    if (!ld.alloc_tracks() || !ld.alloc_patterns()) return false;
    FarPattern pattern;
    u8 vibrato_depth = 1;  // until a command 5 sets one
    for (u16 p = 0; p < m.num_patterns; ++p) {
        const u16 size = o.pattern_sizes[p].value();
        if (size == 0) continue;
        if (!far_read_pattern(ld, pattern, p, size, vibrato_depth)) return false;
    }
    return far_read_samples(ld);
}


}  // namespace

Loader loader_far = builtin_loader<far_test, far_load, far_load_title>("FAR", "FAR (Farandole Composer)");

}  // namespace kestal
