// Digitrakker modules: "DMDL", a version byte (high nibble: layout, low:
// extensions), then blocks of a two-letter name and a u32 length in any
// order. IN holds the title, order list, speed and channel settings; ME the
// message; PA the patterns (each naming one track per channel); TR the
// tracks, packed; II the instruments (their samples by note range, with
// volume, panning, fade-out, vibrato and envelope numbers); VE and PE the
// volume and panning envelopes; IS the sample headers; SA the sample data,
// stored plain or as variable-length coded differences. Layout 0 files have
// no instruments (the patterns name samples), 64-row patterns of 32 tracks
// and shorter sample headers.
//
// Track cells hold a note (1 = the lowest C, 255 = key off), an instrument, a
// volume (1-255) and two effects: the first column's 1-F, the second's G-L
// (stored as 1-6) or 7-F.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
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

constexpr u32 kMagicBytes = 4;
constexpr u32 kFirstBlock = 5;
constexpr u8 kHighestLayout = 1;
constexpr u32 kTitleBytes = 32;
constexpr u32 kFileChannels = 32;
constexpr u32 kTrackRows = 256;
constexpr u32 kOldPatternRows = 64;
constexpr u32 kOldPatternBytes = 64;  // 32 track numbers
constexpr u32 kPatternNameBytes = 16;
constexpr u32 kEnvelopeCount = 64;
constexpr u32 kEnvelopePoints = 15;
constexpr u32 kInstrumentSamples = 16;
constexpr u8 kKeyOff = 255;
constexpr u8 kHighestNote = 120;
constexpr u8 kPackNone = 0;
constexpr u8 kPack8 = 1;
constexpr u8 kPack16 = 2;

struct BlockHeader {
    u8 id[2];
    LE32 length;
};
static_assert(sizeof(BlockHeader) == 6, "a block header is 6 bytes");

struct MdlInfo {
    u8 title[kTitleBytes];
    u8 composer[20];
    LE16 order_count;
    LE16 restart;
    u8 volume;  // 1-255
    u8 speed;
    u8 tempo;
    u8 channels[kFileChannels];  // bits 0-6 panning (0-127), bit 7 off
};
static_assert(sizeof(MdlInfo) == 91, "the song information is 91 bytes");

struct MdlPatternHead {
    u8 channels;
    u8 last_row;
    u8 name[kPatternNameBytes];
};
static_assert(sizeof(MdlPatternHead) == 18, "a pattern head is 18 bytes");

struct MdlInstrumentHead {
    u8 number;
    u8 samples;
    u8 name[32];
};
static_assert(sizeof(MdlInstrumentHead) == 34, "an instrument head is 34 bytes");

struct MdlInstrumentSample {
    u8 sample;
    u8 last_note;      // 0-119
    u8 volume;         // 1-255
    u8 volume_flags;   // bits 0-5 envelope, bit 6 volume used, bit 7 envelope used
    u8 panning;        // 0-127
    u8 panning_flags;  // bits 0-5 envelope, bit 6 panning used, bit 7 envelope used
    LE16 fadeout;
    u8 vibrato_speed;
    u8 vibrato_depth;
    u8 vibrato_sweep;
    u8 vibrato_form;  // 0 sine, 1 ramp down, 2 square
    u8 reserved;
    u8 pitch_flags;  // bits 0-5 envelope, bit 7 envelope used
};
static_assert(sizeof(MdlInstrumentSample) == 14, "an instrument's sample is 14 bytes");

struct MdlEnvelope {
    u8 number;
    u8 points[kEnvelopePoints][2];  // distance from the previous point (0 ends), value 0-63
    u8 sustain;                     // bits 0-3 point, bit 4 sustain on, bit 5 loop on
    u8 loop;                        // bits 0-3 start, bits 4-7 end
};
static_assert(sizeof(MdlEnvelope) == 33, "an envelope is 33 bytes");

struct MdlSampleInfo {
    u8 number;
    u8 name[32];
    u8 file_name[8];
    LE32 c4_speed;
    LE32 length;
    LE32 loop_start;
    LE32 loop_length;  // 0 = no loop
    u8 unused;
    u8 flags;  // bit 0 16-bit, bit 1 ping-pong loop, bits 2-3 packing
};
static_assert(sizeof(MdlSampleInfo) == 59, "a sample header is 59 bytes");

struct MdlOldSampleInfo {
    u8 number;
    u8 name[32];
    u8 file_name[8];
    LE16 c4_speed;
    LE32 length;
    LE32 loop_start;
    LE32 loop_length;
    u8 volume;  // 0-255
    u8 flags;
};
static_assert(sizeof(MdlOldSampleInfo) == 57, "a layout-0 sample header is 57 bytes");

struct BlockPlace {
    u64 offset = 0;
    u64 length = 0;
    bool found = false;
};

struct MdlBlocks {
    BlockPlace info, message, patterns, tracks, instruments, volume_envelopes, panning_envelopes, sample_info,
        sample_data;
};

bool mdl_test(Load& ld) {
    u8 head[kFirstBlock];
    if (!ld.read_bytes(head, kFirstBlock)) return false;
    return std::memcmp(head, "DMDL", kMagicBytes) == 0 && (head[4] >> 4) <= kHighestLayout;
}

// The first block of each name; a block said to run past the data keeps
// what the data holds, and the scan stops at a block header cut short.
void find_blocks(Load& ld, u64 size, MdlBlocks& b) {
    u64 at = kFirstBlock;
    while (at + sizeof(BlockHeader) <= size) {
        BlockHeader h;
        if (!ld.seek(at) || !ld.read_record(h)) break;
        const u64 body = at + sizeof(BlockHeader);
        const u64 length = std::min<u64>(h.length.value(), size - body);
        struct Known {
            const char* id;
            BlockPlace* place;
        };
        const Known known[] = {{"IN", &b.info},           {"ME", &b.message},           {"PA", &b.patterns},
                               {"TR", &b.tracks},         {"II", &b.instruments},       {"VE", &b.volume_envelopes},
                               {"PE", &b.panning_envelopes}, {"IS", &b.sample_info},    {"SA", &b.sample_data}};
        for (const Known& k : known) {
            if (std::memcmp(h.id, k.id, 2) == 0 && !k.place->found) *k.place = {body, length, true};
        }
        at = body + length;
    }
}

char* mdl_load_title(Load& ld) {
    const s64 size = ld.data_size();
    if (size < 0) return nullptr;
    MdlBlocks b;
    find_blocks(ld, static_cast<u64>(size), b);
    if (!b.info.found || b.info.length < kTitleBytes) return nullptr;
    return ld.read_text_at(b.info.offset, kTitleBytes, 1);
}

struct MdlCell {
    u8 note = 0;
    u8 instrument = 0;
    u8 volume = 0;
    u8 effects = 0;  // low nibble the first column's command, high nibble the second's
    u8 data[2] = {0, 0};
};

// Unpacks a track of `length` bytes at the reader into 256 cells: runs of
// empty cells, repeats of the previous cell, copies of an earlier cell and
// cells of the fields their flags name. Data that ends early or names rows
// past the last leaves the rest empty.
void unpack_track(Load& ld, u32 length, std::array<MdlCell, kTrackRows>& cells) {
    cells.fill(MdlCell{});
    u32 row = 0;
    u32 left = length;
    auto next = [&]() -> u8 {
        if (left == 0) return 0;
        --left;
        return ld.read_u8();
    };
    while (left > 0 && row < kTrackRows && !ld.at_end()) {
        const u8 b = next();
        const u32 x = b >> 2;
        switch (b & 0x03) {
        case 0:  // x + 1 empty cells
            row += x + 1;
            break;
        case 1: {  // the previous cell x + 1 more times
            const MdlCell previous = row > 0 ? cells[row - 1] : MdlCell{};
            for (u32 k = 0; k <= x && row < kTrackRows; ++k) cells[row++] = previous;
            break;
        }
        case 2:  // a copy of the cell at row x
            cells[row] = cells[x];
            ++row;
            break;
        default: {
            MdlCell c;
            if (b & 0x04) c.note = next();
            if (b & 0x08) c.instrument = next();
            if (b & 0x10) c.volume = next();
            if (b & 0x20) c.effects = next();
            if (b & 0x40) c.data[0] = next();
            if (b & 0x80) c.data[1] = next();
            cells[row++] = c;
            break;
        }
        }
    }
}

// Volume 0-255 on the player's 0-64 scale.
constexpr u8 volume_64(u32 v) { return static_cast<u8>(std::min<u32>((v + 3) / 4, 64)); }
// Panning 0-127 on the player's 0-255 scale.
constexpr s16 panning_255(u32 p) { return static_cast<s16>(std::min<u32>(p * 2, 255)); }

// Volume slides of the second column (G up, H down): xx every tick but the
// first, Fx once a row, Ex once a row at a quarter of that, all on the
// 0-255 volume scale.
void write_volume_slide(u8 parameter, bool up) {
    const u8 hi = static_cast<u8>(parameter >> 4);
    const u8 lo = static_cast<u8>(parameter & 0x0F);
    if (hi == 0xF || hi == 0xE) {
        const u32 amount = hi == 0xF ? (lo + 3u) / 4u : (lo + 15u) / 16u;
        if (amount == 0) return;
        trk_pt_effect(0xE, static_cast<u8>((up ? 0xA0 : 0xB0) | std::min<u32>(amount, 15)));
        return;
    }
    if (parameter == 0) {
        trk_effect(OP_XM_A, 0);  // the previous slide
        return;
    }
    const u8 amount = static_cast<u8>(std::min<u32>((parameter + 3u) / 4u, 15));
    trk_effect(OP_XM_A, up ? static_cast<u8>(amount << 4) : amount);
}

// Pitch slides of the first column (1 up, 2 down): xx every tick but the
// first, Fx once a row, Ex once a row in finer steps.
void write_pitch_slide(u8 parameter, bool up) {
    const u8 hi = static_cast<u8>(parameter >> 4);
    const u8 lo = static_cast<u8>(parameter & 0x0F);
    if (hi == 0xF) trk_effect(up ? OP_XM_E1 : OP_XM_E2, lo);
    else if (hi == 0xE) trk_effect(up ? OP_XM_X1 : OP_XM_X2, lo);
    else trk_pt_effect(up ? 0x1 : 0x2, parameter);
}

// The commands 7-F, in either column. `other` is the other column's
// parameter (the low byte of a long sample offset). Left out, for want of a
// counterpart in the player: the envelope selection (9xx) and the sample
// loop switch (E8x).
void write_common_effect(u8 command, u8 parameter, u8 other) {
    const u8 hi = static_cast<u8>(parameter >> 4);
    const u8 lo = static_cast<u8>(parameter & 0x0F);
    switch (command) {
    case 0x7:  // tempo
        if (parameter != 0) trk_effect(OP_S3M_T, parameter);
        break;
    case 0x8:  // panning 0-127
        trk_pt_effect(0x8, static_cast<u8>(panning_255(std::min<u8>(parameter, 0x7F))));
        break;
    case 0xB:
        trk_pt_effect(0xB, parameter);
        break;
    case 0xC:  // global volume 0-255
        trk_effect(OP_XM_G, static_cast<u16>((parameter + 1u) / 2u));
        break;
    case 0xD:  // the row in decimal digits
        trk_pt_effect(0xD, hi <= 9 && lo <= 9 ? static_cast<u8>(hi * 10 + lo) : parameter);
        break;
    case 0xE:
        switch (hi) {
        case 0x1: trk_effect(OP_XM_P, lo); break;  // panning slide left
        case 0x2: trk_effect(OP_XM_P, static_cast<u16>(lo << 4)); break;
        case 0x4: case 0x5: case 0x6: case 0x7: case 0x9: case 0xC: case 0xD: case 0xE:
            trk_pt_effect(0xE, parameter);
            break;
        case 0xA: trk_effect(OP_XM_H, static_cast<u16>(lo << 4)); break;  // global volume slide
        case 0xB: trk_effect(OP_XM_H, lo); break;
        case 0xF:  // sample offset ((x << 8) + the other column's byte) * 256
            if (lo != 0) trk_effect(OP_IT_S0, static_cast<u16>(0xA0 | lo));
            trk_pt_effect(0x9, other);
            break;
        default: break;  // E0, E3 unused; E8 the loop switch
        }
        break;
    case 0xF:
        if (parameter != 0) trk_effect(OP_S3M_A, parameter);
        break;
    default:
        break;  // 9xx envelope selection, A unused
    }
}

void write_first_effect(u8 command, u8 parameter, u8 other) {
    switch (command) {
    case 0x1: write_pitch_slide(parameter, true); break;
    case 0x2: write_pitch_slide(parameter, false); break;
    case 0x3: trk_pt_effect(0x3, parameter); break;
    case 0x4: trk_effect(OP_S3M_U, parameter); break;  // vibrato, an eighth of the ProTracker depth
    case 0x5: if (parameter != 0) trk_pt_effect(0x0, parameter); break;
    case 0x6: break;  // unused
    default: write_common_effect(command, parameter, other); break;
    }
}

void write_second_effect(u8 command, u8 parameter, u8 other) {
    switch (command) {
    case 0x1: write_volume_slide(parameter, true); break;   // G
    case 0x2: write_volume_slide(parameter, false); break;  // H
    case 0x3: trk_effect(OP_S3M_Q, parameter); break;       // I: multi retrig
    case 0x4: trk_pt_effect(0x7, parameter); break;         // J: tremolo
    case 0x5: trk_effect(OP_S3M_I, parameter); break;       // K: tremor
    case 0x6: break;                                        // L: unused
    default: write_common_effect(command, parameter, other); break;
    }
}

u8* convert_track(const std::array<MdlCell, kTrackRows>& cells, u32 rows) {
    trk_reset();
    for (u32 row = 0; row < rows; ++row) {
        const MdlCell& cell = cells[row];
        if (cell.instrument != 0) trk_instrument(static_cast<u8>(cell.instrument - 1));
        if (cell.note == kKeyOff) trk_effect(OP_KEYFADE, 0);
        else if (cell.note >= 1 && cell.note <= kHighestNote) trk_note(static_cast<u8>(cell.note - 1));
        if (cell.volume != 0) trk_vol_effect(VOLCOL_SET_VOLUME, volume_64(cell.volume));
        const u8 first = cell.effects & 0x0F;
        const u8 second = static_cast<u8>(cell.effects >> 4);
        const bool offset_first = first == 0xE && (cell.data[0] >> 4) == 0xF;
        const bool offset_second = second == 0xE && (cell.data[1] >> 4) == 0xF;
        // The column with a long sample offset takes the other's parameter,
        // whose command is then dropped.
        if (offset_first) {
            write_first_effect(first, cell.data[0], cell.data[1]);
        } else if (offset_second) {
            write_second_effect(second, cell.data[1], cell.data[0]);
        } else {
            if (first != 0) write_first_effect(first, cell.data[0], 0);
            if (second != 0) write_second_effect(second, cell.data[1], 0);
        }
        trk_new_row();
    }
    return trk_dup();
}

// Where each stored track lies (index 0 is the empty track, never stored).
struct TrackPlace {
    u64 offset = 0;
    u32 length = 0;
};

bool read_track_places(Load& ld, const BlockPlace& place, std::vector<TrackPlace>& tracks) {
    tracks.assign(1, TrackPlace{});
    if (!place.found || place.length < 2 || !ld.seek(place.offset)) return true;
    const u16 count = rd_u16_le(ld.reader);
    u64 at = place.offset + 2;
    const u64 end = place.offset + place.length;
    // Each track takes its two length bytes at least.
    tracks.reserve(std::min<u64>(count, (place.length - 2) / 2) + 1);
    for (u32 t = 0; t < count && at + 2 <= end; ++t) {
        if (!ld.seek(at)) return ld.fail(ERR_LOAD_TRACK);
        const u16 length = rd_u16_le(ld.reader);
        at += 2;
        const u64 held = std::min<u64>(length, end - at);
        tracks.push_back(TrackPlace{at, static_cast<u32>(held)});
        at += held;
    }
    return true;
}

struct PatternDesc {
    u32 rows = kOldPatternRows;
    std::vector<u16> tracks;  // one per channel, 0 = empty
};

bool read_patterns(Load& ld, const BlockPlace& place, bool old_layout, std::vector<PatternDesc>& patterns) {
    if (!place.found || place.length < 1 || !ld.seek(place.offset)) return ld.fail(ERR_LOAD_PATTERN);
    const u8 count = ld.read_u8();
    u64 at = place.offset + 1;
    const u64 end = place.offset + place.length;
    for (u32 p = 0; p < count; ++p) {
        PatternDesc desc;
        if (old_layout) {
            if (at + kOldPatternBytes > end || !ld.seek(at)) break;
            desc.tracks.resize(kFileChannels);
            for (u16& t : desc.tracks) t = rd_u16_le(ld.reader);
            at += kOldPatternBytes;
        } else {
            MdlPatternHead h;
            if (at + sizeof h > end || !ld.seek(at) || !ld.read_record(h)) break;
            at += sizeof h;
            const u32 channels = std::min<u32>(h.channels, kFileChannels);
            if (at + 2u * h.channels > end) break;
            desc.rows = h.last_row + 1u;
            desc.tracks.resize(channels);
            for (u16& t : desc.tracks) t = rd_u16_le(ld.reader);
            at += 2u * h.channels;
        }
        patterns.push_back(std::move(desc));
    }
    if (patterns.empty()) return ld.fail(ERR_LOAD_PATTERN);
    return true;
}

// An envelope of up to 15 points (the first at position 0, each further one
// its distance after the previous; a distance of 0 ends the list), values
// 0-63 on the player's 0-256 volume scale or 0-252 panning scale (32 the
// middle). Fewer than two points leave it off.
void store_envelope(Envelope& env, const MdlEnvelope& e, bool volume) {
    env = Envelope{};
    u32 pos = 0;
    u32 n = 0;
    for (u32 i = 0; i < kEnvelopePoints; ++i) {
        const u8 distance = e.points[i][0];
        if (distance == 0 && i > 0) break;
        if (i > 0) pos += distance;
        env.points[n].pos = static_cast<s16>(std::min<u32>(pos, 0x7FFF));
        const u32 value = std::min<u8>(e.points[i][1], 63);
        env.points[n].value = static_cast<s16>(volume ? (value * 256 + 31) / 63 : value * 4);
        ++n;
    }
    env.num_points = static_cast<u8>(n);
    if (n < 2) return;
    const u8 last = static_cast<u8>(n - 1);
    env.flags = ENV_ON;
    if (e.sustain & 0x10) {
        env.flags |= ENV_SUSTAIN;
        env.sustain_start = env.sustain_end = std::min<u8>(e.sustain & 0x0F, last);
    }
    if (e.sustain & 0x20) {
        env.flags |= ENV_LOOP;
        env.loop_start = std::min<u8>(e.loop & 0x0F, last);
        env.loop_end = std::max(env.loop_start, std::min<u8>(static_cast<u8>(e.loop >> 4), last));
    }
}

// The envelopes of a block, by number (absent ones stay empty).
struct EnvelopeTable {
    std::array<MdlEnvelope, kEnvelopeCount> envelopes{};
    std::array<bool, kEnvelopeCount> present{};
};

bool read_envelopes(Load& ld, const BlockPlace& place, EnvelopeTable& table) {
    if (!place.found || place.length < 1 || !ld.seek(place.offset)) return true;
    const u8 count = ld.read_u8();
    const u64 fits = (place.length - 1) / sizeof(MdlEnvelope);
    for (u32 i = 0; i < count && i < fits; ++i) {
        MdlEnvelope e;
        if (!ld.read_record(e)) return ld.fail(ERR_LOAD_SAMPLEINFO);
        if (e.number >= kEnvelopeCount) continue;
        table.envelopes[e.number] = e;
        table.present[e.number] = true;
    }
    return true;
}

// A stored sample: its header and where its data lies.
struct StoredSample {
    u8 number = 0;
    char* name = nullptr;  // handed to the first sample record using it
    u32 speed = 8363;
    u32 length = 0;  // frames
    u32 loop_start = 0;
    u32 loop_end = 0;  // 0 = no loop
    u8 volume = 64;
    u16 format = 0;
    bool bidi = false;
    u32 data_offset = 0;
    bool has_data = false;
    bool unknown_packing = false;
};

bool read_sample_info(Load& ld, const BlockPlace& place, bool old_layout, std::vector<StoredSample>& stored) {
    if (!place.found || place.length < 1 || !ld.seek(place.offset)) return true;
    const u8 count = ld.read_u8();
    const u64 record = old_layout ? sizeof(MdlOldSampleInfo) : sizeof(MdlSampleInfo);
    const u64 fits = (place.length - 1) / record;
    for (u32 i = 0; i < count && i < fits; ++i) {
        StoredSample s;
        u8 flags;
        u32 loop_length;
        if (old_layout) {
            MdlOldSampleInfo h;
            if (!ld.read_record(h)) return ld.fail(ERR_LOAD_SAMPLEINFO);
            s.number = h.number;
            s.name = ldr_dup_string(h.name, sizeof h.name, 1);
            s.speed = h.c4_speed.value();
            s.length = h.length.value();
            s.loop_start = h.loop_start.value();
            loop_length = h.loop_length.value();
            s.volume = volume_64(h.volume);
            flags = h.flags;
        } else {
            MdlSampleInfo h;
            if (!ld.read_record(h)) return ld.fail(ERR_LOAD_SAMPLEINFO);
            s.number = h.number;
            s.name = ldr_dup_string(h.name, sizeof h.name, 1);
            s.speed = h.c4_speed.value();
            s.length = h.length.value();
            s.loop_start = h.loop_start.value();
            loop_length = h.loop_length.value();
            flags = h.flags;
        }
        const u8 pack = static_cast<u8>((flags >> 2) & 0x03);
        const bool wide = pack == kPack16 || (pack == kPackNone && (flags & 0x01) != 0);
        if (pack == kPack8 || pack == kPack16) s.format = SMP_VLC_DELTA | SMP_SIGNED;
        else if (pack == kPackNone) s.format = SMP_SIGNED;
        else s.unknown_packing = true;  // its bytes are passed over; it plays silence
        if (wide) {
            // Lengths and loop points count bytes.
            s.format |= SMP_16BIT;
            s.length /= 2;
            s.loop_start /= 2;
            loop_length /= 2;
        }
        if (loop_length != 0) s.loop_end = ldr_add_capped(s.loop_start, loop_length);
        s.bidi = (flags & 0x02) != 0;
        stored.push_back(s);
    }
    return true;
}

// Places each stored sample's data in the SA block, in the order of the
// headers: plain data takes its frames, coded data its byte count and the
// bytes it names. A sample the block does not hold in full keeps what it
// holds (coded data: what the block still holds, which the decoder reads no
// further than).
void place_sample_data(Load& ld, const BlockPlace& place, std::vector<StoredSample>& stored) {
    if (!place.found) return;
    u64 at = place.offset;
    const u64 end = place.offset + place.length;
    for (StoredSample& s : stored) {
        if (s.length == 0 || at >= end) continue;
        if (at > 0x7FFFFFFFu) break;
        if (s.unknown_packing) {
            // Taken to hold its length in bytes, like plain data.
            at += std::min<u64>(s.length, end - at);
            s.length = 0;
            continue;
        }
        if (s.format & SMP_VLC_DELTA) {
            if (at + 4 > end || !ld.seek(at)) break;
            const u32 bytes = rd_u32_le(ld.reader);
            s.data_offset = static_cast<u32>(at);
            s.has_data = true;
            // Five bits at least a coded byte.
            const u64 held = std::min<u64>(bytes, end - at - 4);
            const u64 most = held * 8 / ((s.format & SMP_16BIT) ? 13 : 5);
            s.length = static_cast<u32>(std::min<u64>(s.length, most));
            at += 4 + held;
        } else {
            const u64 unit = (s.format & SMP_16BIT) ? 2 : 1;
            const u64 bytes = static_cast<u64>(s.length) * unit;
            const u64 held = std::min<u64>(bytes, end - at);
            s.data_offset = static_cast<u32>(at);
            s.has_data = true;
            s.length = static_cast<u32>(held / unit);
            at += bytes > held ? held : bytes;
        }
    }
}

// Fills a sample record from the stored sample's data; volume and panning
// are the caller's.
void describe_sample(Sample& out, StoredSample* data, bool take_name) {
    if (data == nullptr) return;
    if (take_name) {
        out.name = data->name;
        data->name = nullptr;
    }
    out.speed = data->speed;
    if (!data->has_data || data->length == 0) return;
    out.flags = static_cast<u16>(out.flags | data->format);
    out.seek_pos = data->data_offset;
    out.length = data->length;
    const u32 loop_end = std::min(data->loop_end, data->length);
    if (data->loop_end != 0 && data->loop_start < loop_end) {
        out.loop_start = data->loop_start;
        out.loop_end = loop_end;
        out.flags |= SMP_LOOP;
        if (data->bidi) out.flags |= SMP_BIDI;
    }
}

struct InstrumentDesc {
    u8 number = 0;
    char* name = nullptr;
    std::vector<MdlInstrumentSample> samples;
};

bool read_instruments(Load& ld, const BlockPlace& place, std::vector<InstrumentDesc>& instruments) {
    if (!place.found || place.length < 1 || !ld.seek(place.offset)) return true;
    const u8 count = ld.read_u8();
    u64 at = place.offset + 1;
    const u64 end = place.offset + place.length;
    for (u32 i = 0; i < count; ++i) {
        MdlInstrumentHead h;
        if (at + sizeof h > end || !ld.seek(at) || !ld.read_record(h)) break;
        at += sizeof h;
        const u64 bytes = static_cast<u64>(h.samples) * sizeof(MdlInstrumentSample);
        if (at + bytes > end) break;
        InstrumentDesc d;
        d.number = h.number;
        d.samples.resize(std::min<u32>(h.samples, kInstrumentSamples));
        for (MdlInstrumentSample& s : d.samples)
            if (!ld.read_record(s)) return ld.fail(ERR_LOAD_SAMPLEINFO);
        at += bytes;
        if (d.number == 0) continue;
        d.name = ldr_dup_string(h.name, sizeof h.name, 1);
        instruments.push_back(std::move(d));
    }
    return true;
}

// Layout 1: one sample record for each sample of each instrument, with the
// instrument's volume, panning and vibrato over the stored data.
bool build_instruments(Load& ld, std::vector<InstrumentDesc>& instruments, std::vector<StoredSample>& stored,
                       const EnvelopeTable& volume_envelopes, const EnvelopeTable& panning_envelopes) {
    Module& m = *ld.module;
    u32 highest = 0;
    u32 records = 0;
    for (const InstrumentDesc& d : instruments) {
        highest = std::max<u32>(highest, d.number);
        records += static_cast<u32>(d.samples.size());
    }
    if (highest == 0) return true;
    m.num_instruments = static_cast<u16>(highest);
    m.num_samples = static_cast<u16>(std::max<u32>(records, 1));
    if (!ld.alloc_instruments() || !ld.alloc_samples()) return false;
    // Instruments the file does not define have no sample.
    for (u32 i = 0; i < highest; ++i) {
        for (int n = 0; n < NUM_NOTES; ++n) m.instruments[i].sample_number[n] = 0xFFFF;
    }
    std::vector<bool> defined(highest, false);
    std::vector<bool> name_taken(stored.size(), false);
    u32 next = 0;
    for (InstrumentDesc& d : instruments) {
        if (defined[d.number - 1]) {
            std::free(d.name);
            d.name = nullptr;
            continue;  // a second definition of the number
        }
        defined[d.number - 1] = true;
        Instrument& ins = m.instruments[d.number - 1];
        ins.name = d.name;
        d.name = nullptr;
        int first_note = 0;
        bool have_volume_envelope = false;
        bool have_panning_envelope = false;
        for (const MdlInstrumentSample& e : d.samples) {
            const u32 index = next++;
            Sample& s = m.samples[index];
            s.panning = PAN_CENTER;
            s.volume = (e.volume_flags & 0x40) ? volume_64(e.volume) : 64;
            if (e.panning_flags & 0x40) {
                s.panning = panning_255(std::min<u8>(e.panning, 127));
                s.flags |= SMP_OWN_PAN;
            }
            static constexpr u8 kVibratoTypes[4] = {0, 2, 1, 0};  // sine, ramp down, square
            s.vib_type = kVibratoTypes[e.vibrato_form & 0x03];
            s.vib_rate = e.vibrato_speed;
            s.vib_depth = e.vibrato_depth;
            s.vib_sweep = e.vibrato_sweep;
            for (std::size_t k = 0; k < stored.size(); ++k) {
                if (stored[k].number != e.sample || e.sample == 0) continue;
                describe_sample(s, &stored[k], !name_taken[k]);
                name_taken[k] = true;
                break;
            }
            const int last_note = std::min<int>(e.last_note, NUM_NOTES - 1);
            for (int n = first_note; n <= last_note; ++n) ins.sample_number[n] = static_cast<u16>(index);
            if (last_note >= first_note) first_note = last_note + 1;
            if (e.volume_flags & 0x80 && !have_volume_envelope) {
                const u8 number = e.volume_flags & 0x3F;
                if (volume_envelopes.present[number]) {
                    store_envelope(ins.vol_env, volume_envelopes.envelopes[number], true);
                    have_volume_envelope = true;
                }
            }
            if (e.panning_flags & 0x80 && !have_panning_envelope) {
                const u8 number = e.panning_flags & 0x3F;
                if (panning_envelopes.present[number]) {
                    store_envelope(ins.pan_env, panning_envelopes.envelopes[number], false);
                    have_panning_envelope = true;
                }
            }
            if (&e == &d.samples.front()) ins.fadeout = e.fadeout.value();
        }
        // Notes above the last range play the last sample.
        if (!d.samples.empty()) {
            for (int n = first_note; n < NUM_NOTES; ++n) ins.sample_number[n] = static_cast<u16>(next - 1);
        }
    }
    return true;
}

// Layout 0: the patterns name samples; one instrument for each.
bool build_sample_instruments(Load& ld, std::vector<StoredSample>& stored) {
    Module& m = *ld.module;
    u32 highest = 0;
    for (const StoredSample& s : stored) highest = std::max<u32>(highest, s.number);
    if (highest == 0) return true;
    m.num_instruments = m.num_samples = static_cast<u16>(highest);
    if (!ld.alloc_instruments() || !ld.alloc_samples()) return false;
    for (u32 i = 0; i < highest; ++i) {
        Sample& s = m.samples[i];
        s.panning = PAN_CENTER;
        StoredSample* data = nullptr;
        for (StoredSample& d : stored) {
            if (d.number == i + 1) {
                data = &d;
                break;
            }
        }
        if (data == nullptr) continue;
        s.volume = data->volume;
        describe_sample(s, data, true);
        if (m.instruments[i].name == nullptr && s.name != nullptr) {
            m.instruments[i].name = mem_copy_text(s.name, std::strlen(s.name));
            ld.text.keep_copy(s.name, m.instruments[i].name);
        }
    }
    return true;
}

void release_names(std::vector<StoredSample>& stored, std::vector<InstrumentDesc>& instruments) {
    for (StoredSample& s : stored) std::free(s.name);
    for (InstrumentDesc& d : instruments) std::free(d.name);
}

bool mdl_load_blocks(Load& ld, const MdlBlocks& b, bool old_layout, std::vector<StoredSample>& stored,
                     std::vector<InstrumentDesc>& instruments) {
    Module& m = *ld.module;
    MdlInfo info;
    if (!ld.seek(b.info.offset) || !ld.read_record(info)) return ld.fail(ERR_LOAD_HEADER);
    u32 channels = 0;
    for (u32 c = 0; c < kFileChannels; ++c)
        if ((info.channels[c] & 0x80) == 0) channels = c + 1;
    const u16 order_count = info.order_count.value();
    if (static_cast<u64>(order_count) > b.info.length - sizeof info) return ld.fail(ERR_LOAD_HEADER);

    std::vector<PatternDesc> patterns;
    if (!read_patterns(ld, b.patterns, old_layout, patterns)) return false;
    if (!old_layout) {
        for (const PatternDesc& p : patterns) channels = std::max<u32>(channels, static_cast<u32>(p.tracks.size()));
    }
    if (channels == 0) return ld.fail(ERR_MODULE_FORMAT);

    m.type_name = mem_copy_text("Digitrakker", 11);
    if (m.type_name == nullptr) return false;
    m.title = ldr_dup_string(info.title, kTitleBytes, 1);
    m.rules = RULES_FASTTRACKER2;
    m.flags |= MOD_INSTRUMENTS | MOD_OWN_PANNING;
    m.initial_speed = info.speed != 0 ? info.speed : 6;
    m.initial_tempo = info.tempo != 0 ? info.tempo : 125;
    m.initial_volume = static_cast<u8>((info.volume + 1u) / 2u);
    m.num_channels = static_cast<u8>(channels);
    for (u32 c = 0; c < channels; ++c) {
        m.panning[c] = static_cast<u16>(panning_255(info.channels[c] & 0x7F));
        m.channel_muted[c] = (info.channels[c] & 0x80) != 0 ? 1 : 0;
    }

    // Order entries naming no stored pattern are passed over.
    std::vector<u16> positions;
    u32 restart = 0;
    if (!ld.seek(b.info.offset + sizeof info)) return ld.fail(ERR_LOAD_HEADER);
    for (u32 i = 0; i < order_count; ++i) {
        const u8 order = ld.read_u8();
        if (i == info.restart.value()) restart = static_cast<u32>(positions.size());
        if (order < patterns.size()) positions.push_back(order);
    }
    if (positions.empty()) return ld.fail(ERR_MODULE_FORMAT);
    m.num_positions = static_cast<u16>(positions.size());
    if (!ld.alloc_positions(m.num_positions)) return false;
    std::copy(positions.begin(), positions.end(), m.positions);
    m.restart_position = static_cast<u16>(restart < positions.size() ? restart : 0);

    if (b.message.found && b.message.length > 0 && b.message.length < 0x10000 && ld.seek(b.message.offset)) {
        if (!ld.read_comment(static_cast<u32>(b.message.length))) return false;
    }

    // Samples and instruments.
    if (!read_sample_info(ld, b.sample_info, old_layout, stored)) return false;
    place_sample_data(ld, b.sample_data, stored);
    if (old_layout) {
        if (!build_sample_instruments(ld, stored)) return false;
    } else {
        EnvelopeTable volume_envelopes;
        EnvelopeTable panning_envelopes;
        if (!read_envelopes(ld, b.volume_envelopes, volume_envelopes) ||
            !read_envelopes(ld, b.panning_envelopes, panning_envelopes) ||
            !read_instruments(ld, b.instruments, instruments) ||
            !build_instruments(ld, instruments, stored, volume_envelopes, panning_envelopes)) {
            return false;
        }
    }

    // Patterns: each channel's track unpacked and converted for each use.
    std::vector<TrackPlace> track_places;
    if (!read_track_places(ld, b.tracks, track_places)) return false;
    m.num_patterns = static_cast<u16>(patterns.size());
    const u32 track_count = static_cast<u32>(patterns.size()) * channels;
    m.num_tracks = static_cast<u16>(track_count);
    if (!ld.alloc_tracks() || !ld.alloc_patterns()) return false;
    std::array<MdlCell, kTrackRows> cells;
    for (u32 p = 0; p < patterns.size(); ++p) {
        const PatternDesc& desc = patterns[p];
        m.pattern_rows[p] = static_cast<u16>(desc.rows);
        for (u32 c = 0; c < channels; ++c) {
            const u16 number = c < desc.tracks.size() ? desc.tracks[c] : 0;
            cells.fill(MdlCell{});
            if (number != 0 && number < track_places.size() && ld.seek(track_places[number].offset)) {
                Chunk chunk(ld, track_places[number].offset, track_places[number].length);
                if (chunk.ok()) unpack_track(ld, track_places[number].length, cells);
            }
            u8* track = convert_track(cells, desc.rows);
            if (track == nullptr) return false;  // the allocation left ERR_NO_MEMORY
            m.tracks[p * channels + c] = track;
        }
    }
    return true;
}

bool mdl_load(Load& ld) {
    const s64 data_size = ld.data_size();
    if (data_size < static_cast<s64>(kFirstBlock)) return ld.fail(ERR_LOAD_HEADER);
    u8 head[kFirstBlock];
    if (!ld.seek(0) || !ld.read_bytes(head, kFirstBlock)) return ld.fail(ERR_LOAD_HEADER);
    const bool old_layout = (head[4] >> 4) == 0;
    MdlBlocks b;
    find_blocks(ld, static_cast<u64>(data_size), b);
    if (!b.info.found || b.info.length < sizeof(MdlInfo) || !b.patterns.found) return ld.fail(ERR_LOAD_HEADER);
    std::vector<StoredSample> stored;
    std::vector<InstrumentDesc> instruments;
    const bool ok = mdl_load_blocks(ld, b, old_layout, stored, instruments);
    release_names(stored, instruments);
    return ok;
}

}  // namespace

Loader loader_mdl = builtin_loader<mdl_test, mdl_load, mdl_load_title>("Digitrakker", "MDL (Digitrakker)");

}  // namespace kestal
