// Farandole Composer modules: 16 channels, patterns of variable length and
// up to 64 samples, each stored right after its header.

#include <cstdlib>
#include <cstring>

#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/track.h"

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

struct FarHeader {
    u8 signature[4];
    u8 song_name[40];
    u8 eof_bytes[3];
    u16 header_length;
    u8 version;
    u8 channel_on[16];
    u8 editor_state[9];
    u8 ticks_per_row;
    u8 panning[16];
    u8 editor_marks[4];
    u16 message_length;
};

struct FarOrders {
    u8 orders[kOrderBytes];
    u8 pattern_count;
    u8 order_count;
    u8 loop_position;
    u16 pattern_sizes[kPatterns];
};

FarHeader* far_header = nullptr;
FarOrders* far_orders = nullptr;
u8* far_pattern = nullptr;

int far_test() {
    u8 id[47];
    if (!rd_bytes(id, 47, ldr_reader)) return 0;
    return std::memcmp(id, "FAR\xFE", 4) == 0 && id[44] == 0x0D && id[45] == 0x0A && id[46] == 0x1A ? 1 : 0;
}

int far_init() {
    far_header = static_cast<FarHeader*>(mem_zalloc(sizeof(FarHeader)));
    far_orders = static_cast<FarOrders*>(mem_zalloc(sizeof(FarOrders)));
    far_pattern = static_cast<u8*>(mem_zalloc(kPatternBufferBytes));
    return far_header != nullptr && far_orders != nullptr && far_pattern != nullptr ? 1 : 0;
}

void far_cleanup() {
    std::free(far_header);
    far_header = nullptr;
    std::free(far_orders);
    far_orders = nullptr;
    std::free(far_pattern);
    far_pattern = nullptr;
}

char* far_load_title() { return ldr_read_text_at(4, 40, 1); }

void read_header(FarHeader& h) {
    Reader* r = ldr_reader;
    rd_bytes(h.signature, 4, r);
    rd_bytes(h.song_name, 40, r);
    rd_bytes(h.eof_bytes, 3, r);
    h.header_length = rd_u16_le(r);
    h.version = ldr_read_u8();
    rd_bytes(h.channel_on, 16, r);
    rd_bytes(h.editor_state, 9, r);
    h.ticks_per_row = ldr_read_u8();
    rd_bytes(h.panning, 16, r);
    rd_bytes(h.editor_marks, 4, r);
    h.message_length = rd_u16_le(r);
}

void read_orders(FarOrders& o) {
    Reader* r = ldr_reader;
    rd_bytes(o.orders, kOrderBytes, r);
    o.pattern_count = ldr_read_u8();
    o.order_count = ldr_read_u8();
    o.loop_position = ldr_read_u8();
    rd_u16_le_array(o.pattern_sizes, kPatterns, r);
}

// One channel of the pattern in far_pattern as a track of `rows` rows.
u8* far_convert_track(int channel, u16 rows) {
    trk_reset();
    u8 vibrato_depth = 1;
    for (u16 row = 0; row < rows; ++row) {
        const u8* cell = far_pattern + row * kRowBytes + channel * kCellBytes;
        const u8 note = cell[0];
        const u8 instrument = cell[1];
        const u8 volume = cell[2] & 0x0F;
        const u8 command = cell[3] >> 4;
        const u8 d = cell[3] & 0x0F;
        if (note != 0) {
            trk_instrument(instrument);
            trk_note(static_cast<u8>(note + 35));
        }
        if (volume != 0) trk_pt_effect(0xC, static_cast<u8>(volume << 2));
        switch (command) {
            case 0x3: trk_pt_effect(3, static_cast<u8>(d << 4)); break;
            case 0x4: trk_pt_effect(0xE, static_cast<u8>(0x90 | d)); break;
            case 0x5: vibrato_depth = d; break;
            case 0x6: trk_pt_effect(4, static_cast<u8>((d << 4) | vibrato_depth)); break;
            case 0x7: trk_pt_effect(0xA, static_cast<u8>(d << 4)); break;
            case 0x8: trk_pt_effect(0xA, d); break;
            case 0xB: trk_pt_effect(0xE, static_cast<u8>(0x80 | d)); break;
            case 0xF: trk_pt_effect(0xF, d); break;
            default: break;
        }
        trk_new_row();
    }
    return trk_dup();
}

// Reads pattern p of `size` bytes and converts its 16 channels.
int far_read_pattern(u16 p, u16 size) {
    Module& m = ldr_module;
    // Byte 0 marks the break row and byte 1 a tempo, neither used: the rows
    // played are the rows stored, (size - 2) / 64 of them.
    ldr_read_u8();
    ldr_read_u8();
    if (size < 2 + kRowBytes) return ldr_fail(ERR_LOAD_PATTERN);
    u32 rows = (static_cast<u32>(size) - 2) / kRowBytes;
    if (rows > kMaxRows) rows = kMaxRows;
    std::memset(far_pattern, 0, kPatternBufferBytes);
    const u32 cells = (static_cast<u32>(size) - 2) / kCellBytes;
    rd_bytes(far_pattern, static_cast<s32>(cells * kCellBytes), ldr_reader);
    if (ldr_at_end()) return ldr_fail(ERR_LOAD_PATTERN);
    m.pattern_rows[p] = static_cast<u16>(rows);
    for (int c = 0; c < kChannels; ++c) {
        u8* track = far_convert_track(c, static_cast<u16>(rows));
        if (track == nullptr) return ldr_fail(ERR_LOAD_PATTERN);
        m.tracks[p * kChannels + c] = track;
    }
    return 1;
}

int far_read_samples() {
    Module& m = ldr_module;
    Reader* r = ldr_reader;
    u8 map[8];
    if (!rd_bytes(map, 8, r)) return ldr_fail(ERR_LOAD_HEADER);
    auto present = [&map](int i) { return (map[i / 8] >> (i & 7)) & 1; };
    int count = 0;
    for (int i = 0; i < kMaxSamples; ++i)
        if (present(i)) count = i + 1;
    m.num_samples = m.num_instruments = static_cast<u16>(count);
    if (!ldr_alloc_samples()) return 0;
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
        ldr_read_u8();  // finetune
        const u8 volume = ldr_read_u8();
        u32 loop_start = rd_u32_le(r);
        u32 loop_end = rd_u32_le(r);
        const u8 type = ldr_read_u8();
        const u8 loop_mode = ldr_read_u8();
        if (ldr_at_end()) return ldr_fail(ERR_LOAD_SAMPLEINFO);
        const s32 data_at = r->position(r);
        if (data_at < 0) return ldr_fail(ERR_LOAD_SAMPLEINFO);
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
        if (!ldr_seek(static_cast<u64>(s.seek_pos) + data_bytes)) {
            // Data running past what a stream position can reach: the samples
            // after it cannot be found.
            m.num_samples = static_cast<u16>(i + 1);
            break;
        }
    }
    return 1;
}

int far_load(int) {
    Module& m = ldr_module;
    FarHeader& h = *far_header;
    FarOrders& o = *far_orders;

    read_header(h);
    if (ldr_at_end()) return ldr_fail(ERR_LOAD_HEADER);
    m.type_name = mem_copy_text("Farandole", 9);
    if (m.type_name == nullptr) return 0;
    m.title = ldr_dup_string(h.song_name, 40, 1);
    m.rules = RULES_FARANDOLE;
    m.num_channels = kChannels;
    m.initial_speed = h.ticks_per_row;
    m.initial_tempo = kInitialTempo;
    m.restart_position = 0;
    m.flags |= MOD_OWN_PANNING;
    for (int c = 0; c < kChannels; ++c) m.panning[c] = static_cast<u16>((h.panning[c] & 0x0F) * 16);

    if (h.message_length != 0 && !ldr_read_lined_comment(h.message_length, kMessageWidth)) return 0;
    read_orders(o);
    if (ldr_at_end()) return ldr_fail(ERR_LOAD_HEADER);

    // The order list ends at its first end marker even when the order count
    // says more; entries after the marker are not part of the song.
    u16 positions = o.order_count;
    for (u16 i = 0; i < positions; ++i) {
        if (o.orders[i] == kOrderEnd) positions = i;
    }
    if (!ldr_alloc_positions(positions)) return 0;
    m.num_positions = positions;
    for (u16 i = 0; i < positions; ++i) m.positions[i] = o.orders[i];

    m.num_patterns = 0;
    for (int p = 0; p < kPatterns; ++p)
        if (o.pattern_sizes[p] != 0) m.num_patterns = static_cast<u16>(p + 1);
    m.num_tracks = static_cast<u16>(m.num_patterns * kChannels);

    // Patterns start at the header length; a header length that points into
    // the fixed part skips nothing.
    const u32 fixed = kFixedHeaderBytes + h.message_length;
    if (h.header_length > fixed && !ldr_seek(h.header_length)) return ldr_fail(ERR_LOAD_HEADER);

    if (!ldr_alloc_tracks() || !ldr_alloc_patterns()) return 0;
    for (u16 p = 0; p < m.num_patterns; ++p) {
        if (o.pattern_sizes[p] == 0) continue;
        if (!far_read_pattern(p, o.pattern_sizes[p])) return 0;
    }
    return far_read_samples();
}

}  // namespace

Loader loader_far = {
    nullptr, "FAR", "FAR (Farandole Composer)", far_init, far_test, far_load, far_cleanup, far_load_title,
};

}  // namespace kestal
