// MASI songs, in both layouts.
//
// The older layout ("PSM" and 0xFE): a 146-byte little-endian
// header with the offsets of the order list, the channel pannings, the
// patterns and the 64-byte sample headers; each sample header holds the
// offset of its data, stored as 8-bit differences unless marked raw.
//
// A pattern is its byte size (a multiple of 16, the size word included),
// its row count and channel count, then per row a list of channel entries
// closed by a zero byte: a command byte (bit 7 note and instrument, bit 6
// volume, bit 5 effect, bits 0-4 the channel) and the fields it announces.
//
// The newer layout ("PSM ", length, "FILE"): little-endian chunks. "PBOD"
// chunks hold the patterns, each named by four characters (or "PATT" and
// four more) and made of rows that open with their byte size; a row's
// entries are a flag byte (bit 7 note, bit 6 instrument, bit 5 volume, bit 4
// effect), the channel and the fields. The first "SONG" chunk holds the
// song's channel count and an "OPLH" chunk, the order list as a small
// program: 01 plays the pattern named next, 07 sets speed and tempo, 0D a
// channel's panning (with flags 2: surround), 0E an unused setting, 04
// loops back (the end of the song once played), 00 ends it. "DSMP" chunks
// hold the samples: a 96-byte header, then 8-bit differences.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <vector>

#include "core/context.h"
#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/track.h"
#include "io/bytes.h"
#include "module/load.h"

namespace kestal {

namespace {

constexpr u32 kHeaderBytes = 146;
constexpr u32 kSampleHeaderBytes = 64;
constexpr u32 kSongNameBytes = 59;
// The size word, the row count and the channel count, which the stored pattern size includes; a
// smaller size can't be valid.
constexpr u32 kPatternHeaderBytes = 4;
constexpr int kMaxChannels = 32;
// Shared limit for patterns, orders and sample slots. With at most 32 channels it keeps the track
// count at 255 * 32 = 8160 or below, well inside 16 bits.
constexpr u16 kMaxCount = 255;
constexpr u16 kMaxRows = 256;
constexpr u32 kDefaultFrequency = 8363;
constexpr u8 kMaxVolume = 64;
constexpr u8 kMaxPanning = 15;
// Note 0 (C of octave 0) plays as this track note: a semitone below where
// the note table would put it, as the songs are heard.
constexpr u8 kNoteBase = 23;
// Eight octaves of twelve. The highest note, 95, becomes track note 118; larger values count as no
// note.
constexpr u8 kNoteCount = 96;

// Sample type bits.
constexpr u8 kType16Bit = 0x04;
constexpr u8 kTypeUnsigned = 0x08;
constexpr u8 kTypeRaw = 0x10;  // clear: stored as differences
constexpr u8 kTypeBidi = 0x20;
constexpr u8 kTypeLoop = 0x80;

// Filled straight from the file's bytes, so fields must keep their order and sizes. The offsets
// that are used count from the start of the file.
struct PsmHeader {
    u8 id[4];
    u8 song_name[kSongNameBytes];
    u8 end_mark;
    u8 song_type;
    u8 song_version;
    u8 pattern_version;
    u8 speed;
    u8 tempo;
    u8 master_volume;
    LE16 song_length;
    LE16 order_count;
    LE16 pattern_count;
    LE16 sample_count;
    LE16 channels_played;
    LE16 channels_processed;
    LE32 orders_offset;
    LE32 panning_offset;
    LE32 patterns_offset;
    LE32 samples_offset;
    LE32 comments_offset;
    LE32 patterns_size;
    LE32 reserved[10];
};
static_assert(sizeof(PsmHeader) == kHeaderBytes, "the header is 146 bytes");

struct PsmSampleHeader {
    u8 file_name[13];
    u8 name[24];
    LE32 offset;
    LE32 memory;
    LE16 number;
    u8 type;
    LE32 length;
    LE32 loop_start;
    LE32 loop_end;
    u8 finetune;
    u8 volume;
    LE16 frequency;  // the rate of C in octave 2
};
static_assert(sizeof(PsmSampleHeader) == kSampleHeaderBytes, "a sample header is 64 bytes");

// One row of one channel, in a form both layouts are converted to before psm_write_tracks turns it
// into tracks. The instrument is counted from 1, with 0 for none, and the volume is raised by one
// so that a volume of 0 can be told from no volume. An effect needs its own flag because its
// number and parameter may both be 0.
struct PsmCell {
    u8 note = 0;  // track note, 0 none
    u8 instrument = 0;
    u8 volume = 0;  // 1 + volume, 0 none
    u8 effect = 0;
    u8 parameter = 0;
    bool has_effect = false;
};

// Reads up to byte 11 of id, so the caller must supply at least 12 bytes.
bool psm_is_new(const u8* id) { return std::memcmp(id, "PSM ", 4) == 0 && std::memcmp(id + 8, "FILE", 4) == 0; }

bool psm_test(Load& ld) {
    u8 id[12];
    if (!ld.read_bytes(id, 12)) return false;
    return std::memcmp(id, "PSM\xFE", 4) == 0 || psm_is_new(id);
}

char* psm_load_title(Load& ld) {
    u8 id[12];
    if (!ld.read_bytes(id, 12)) return nullptr;
    // In the older layout the title sits at a fixed place in the header; the newer one has to be
    // searched by chunk below.
    if (!psm_is_new(id)) return ld.read_text_at(offsetof(PsmHeader, song_name), kSongNameBytes, 1);
    // The newer layout: the first chunk, when it is the title.
    u8 chunk[4];
    if (!ld.read_bytes(chunk, 4) || std::memcmp(chunk, "TITL", 4) != 0) return nullptr;
    const u32 length = rd_u32_le(ld.reader);
    // The text starts at byte 20: 12 bytes of file header, then the chunk's 4-byte id and 4-byte
    // length. At most 64 characters are taken, whatever length is stored.
    return ld.read_text_at(20, std::min<u32>(length, 64), 1);
}

// The effects by their numbers: the nearest player effect, or none.
void psm_write_effect(u8 effect, u8 parameter) {
    // The slides 0x01 to 0x04 must fit one nibble, so larger values are held at 15: effect 0x01
    // with 20 becomes E with 0x1F, and effect 0x02 with 5 becomes A with 0x50.
    switch (effect) {
        case 0x01: trk_pt_effect(0xE, static_cast<u8>(0x10 | std::min<u8>(parameter, 15))); break;
        case 0x02: trk_pt_effect(0xA, static_cast<u8>(std::min<u8>(parameter, 15) << 4)); break;
        case 0x03: trk_pt_effect(0xE, static_cast<u8>(0x20 | std::min<u8>(parameter, 15))); break;
        case 0x04: trk_pt_effect(0xA, std::min<u8>(parameter, 15)); break;
        case 0x0C: trk_pt_effect(0x1, parameter); break;
        case 0x0E: trk_pt_effect(0x2, parameter); break;
        case 0x0F: trk_pt_effect(0x3, parameter); break;
        case 0x15: trk_pt_effect(0x4, parameter); break;
        case 0x2A: trk_pt_effect(0xE, static_cast<u8>(0x90 | (parameter & 0x0F))); break;
        case 0x33: trk_pt_effect(0xB, parameter); break;
        case 0x34: trk_pt_effect(0xD, parameter); break;
        // ProTracker's effect F sets the speed below 32 and the tempo from 32 up. A speed is
        // therefore held at 31 and a tempo below 32 is dropped, as either would otherwise turn
        // into the other; a speed of 0 is dropped too.
        case 0x3D: if (parameter != 0) trk_pt_effect(0xF, std::min<u8>(parameter, 31)); break;
        case 0x3E: if (parameter >= 32) trk_pt_effect(0xF, parameter); break;
        default: break;
    }
}

// Declared early because psm_write_tracks, which serves both layouts, calls it before its
// definition.
void new_write_effect(u8 effect, u8 parameter);

// Bytes of the effect's operands after its number.
constexpr u32 psm_effect_operands(u8 effect) { return effect == 0x29 ? 3 : 1; }

// Works in two passes: the first reads the headers and finds the highest sample number, the second
// fills the slots. Must run before the patterns are converted, because psm_write_tracks checks
// instruments against the sample count set here.
bool psm_read_samples(Load& ld, const PsmHeader& h) {
    Module& m = *ld.module;
    const u16 count = h.sample_count.value();
    if (count == 0 || count > kMaxCount) return ld.fail(ERR_LOAD_SAMPLEINFO);
    const s64 size = ld.data_size();
    const u64 at = h.samples_offset.value();
    // The sum is made in 64 bits so that a large offset can't wrap round and seem to lie inside
    // the file.
    if (size < 0 || at + static_cast<u64>(count) * kSampleHeaderBytes > static_cast<u64>(size)) {
        return ld.fail(ERR_LOAD_SAMPLEINFO);
    }
    std::vector<PsmSampleHeader> headers(count);
    if (!ld.seek(at)) return ld.fail(ERR_LOAD_SAMPLEINFO);
    // There may be more slots than headers: three headers numbered 1, 2 and 7 need 7 slots.
    // Starting from the header count also leaves room for headers that fall back to their place in
    // the list.
    u16 slots = count;
    for (PsmSampleHeader& s : headers) {
        if (!ld.read_record(s)) return ld.fail(ERR_LOAD_SAMPLEINFO);
        const u16 number = s.number.value();
        if (number >= 1 && number <= kMaxCount) slots = std::max(slots, number);
    }
    m.num_samples = m.num_instruments = slots;
    if (!ld.alloc_samples()) return false;
    for (u32 i = 0; i < count; ++i) {
        const PsmSampleHeader& sh = headers[i];
        // The patterns name samples by their numbers; a header without a
        // usable one keeps its place in the list.
        const u16 number = sh.number.value();
        Sample& s = m.samples[number >= 1 && number <= slots ? number - 1 : i];
        // The name doubles as the mark of a filled slot, so it has to be set for each slot that is
        // used.
        if (s.name != nullptr) continue;  // a number given twice: the first header counts
        s.name = ldr_dup_string(sh.name, sizeof sh.name, 1);
        s.speed = sh.frequency.value() != 0 ? sh.frequency.value() : kDefaultFrequency;
        s.volume = std::min(sh.volume, kMaxVolume);
        s.flags = 0;
        if ((sh.type & kTypeUnsigned) == 0) s.flags |= SMP_SIGNED;
        if ((sh.type & kTypeRaw) == 0) s.flags |= SMP_DELTA;
        u32 length = sh.length.value();
        u32 loop_start = sh.loop_start.value();
        u32 loop_end = sh.loop_end.value();
        const u32 frame_bytes = (sh.type & kType16Bit) != 0 ? 2 : 1;
        // The header counts bytes, while the module counts frames; for 16-bit samples these three
        // values are halved before they are compared with the data present.
        if (frame_bytes == 2) {
            s.flags |= SMP_16BIT;
            length /= 2;
            loop_start /= 2;
            loop_end /= 2;
        }
        const u64 offset = sh.offset.value();
        // Whole frames between the data's offset and the end of the file. In a file of 10000
        // bytes, a 16-bit sample at 9000 has 500 frames present, so a stored length of 2000 bytes,
        // or 1000 frames, is cut to 500. An offset past the end gives 0.
        const u64 present = offset < static_cast<u64>(size) ? (static_cast<u64>(size) - offset) / frame_bytes : 0;
        s.length = static_cast<u32>(std::min<u64>(length, present));
        // An offset of 0 means there is no data. The sample keeps its name, rate and volume but
        // has no length and no loop.
        if (s.length == 0 || offset == 0) {
            s.length = 0;
            continue;
        }
        s.seek_pos = static_cast<u32>(offset);
        // Measured against the shortened length, so a loop from 100 to 5000 in a sample cut to
        // 3000 frames ends at 3000.
        loop_end = std::min(loop_end, s.length);
        if ((sh.type & kTypeLoop) != 0 && loop_start + 1 < loop_end) {
            s.loop_start = loop_start;
            s.loop_end = loop_end;
            s.flags |= SMP_LOOP;
            if ((sh.type & kTypeBidi) != 0) s.flags |= SMP_BIDI;
        }
    }
    return true;
}

// One pattern's entries into per-row, per-channel cells; entries beyond the
// pattern's bytes are not read.
bool psm_read_pattern(Load& ld, u32 p, std::vector<PsmCell>& cells, std::vector<u8>& bytes) {
    Module& m = *ld.module;
    // The stored size counts from here, and the seek at the end of the method uses both to find
    // the next pattern.
    const s32 start = ld.position();
    const u16 size = rd_u16_le(ld.reader);
    const u8 rows = ld.read_u8();
    ld.read_u8();  // channels used
    if (ld.at_end() || size < kPatternHeaderBytes) return ld.fail(ERR_LOAD_PATTERN);
    // A row count of 0 stands for 64.
    const u16 row_count = rows != 0 ? rows : 64;
    m.pattern_rows[p] = row_count;
    bytes.assign(size - kPatternHeaderBytes, 0);
    const s64 left = ld.data_size() - ld.position();
    // Only bytes that are really in the file are read. When the pattern is cut off, the rows after
    // the cut stay empty instead of failing the load.
    const u32 present = static_cast<u32>(std::clamp<s64>(left, 0, static_cast<s64>(bytes.size())));
    if (present != 0 && !ld.read_bytes(bytes.data(), present)) return ld.fail(ERR_LOAD_PATTERN);
    bytes.resize(present);
    // Both buffers are reused from pattern to pattern, so each cell must be reset here or notes of
    // the pattern before would show through.
    cells.assign(static_cast<std::size_t>(row_count) * m.num_channels, PsmCell{});

    std::size_t pos = 0;
    // Gives 0 once the bytes run out. As a command, 0 closes the row, so a cut-off entry ends
    // cleanly.
    auto next = [&]() -> u8 { return pos < bytes.size() ? bytes[pos++] : 0; };
    for (u32 row = 0; row < row_count && pos < bytes.size(); ++row) {
        for (u8 command = next(); command != 0; command = next()) {
            const u8 channel = static_cast<u8>(command & 0x1F);
            PsmCell scratch;
            // Entries for channels the song doesn't have go into a throwaway cell. Their fields
            // must still be read, because an entry's length is known only from its command bits.
            PsmCell& c = channel < m.num_channels ? cells[row * m.num_channels + channel] : scratch;
            if ((command & 0x80) != 0) {
                const u8 note = next();
                c.note = note < kNoteCount ? static_cast<u8>(note + kNoteBase) : 0;
                c.instrument = next();
            }
            // A stored volume of 0 becomes 1 and 64 or more becomes 65; psm_write_tracks takes the
            // one off again.
            if ((command & 0x40) != 0) c.volume = static_cast<u8>(std::min(next(), kMaxVolume) + 1);
            if ((command & 0x20) != 0) {
                c.effect = next();
                c.parameter = next();
                for (u32 i = 1; i < psm_effect_operands(c.effect); ++i) next();
                c.has_effect = true;
            }
            if (pos >= bytes.size()) break;
        }
    }
    // Jumps by the stored size, so the next pattern is found even if the rows ended before the
    // bytes did.
    return ld.seek(static_cast<u64>(start) + size) || ld.fail(ERR_LOAD_PATTERN);
}

// Turns the row-by-row cells into one track per channel. It relies on cells holding rows times
// channels entries for pattern p, on the row count the pattern reader stored, and on the sample
// count being set. newer chooses only the effect scale; notes, instruments and volumes already
// have a common form.
bool psm_write_tracks(Load& ld, u32 p, const std::vector<PsmCell>& cells, bool newer = false) {
    Module& m = *ld.module;
    const u16 rows = m.pattern_rows[p];
    for (u32 ch = 0; ch < m.num_channels; ++ch) {
        trk_reset();
        for (u32 row = 0; row < rows; ++row) {
            const PsmCell& c = cells[row * m.num_channels + ch];
            // An instrument number beyond the sample count is dropped, while the note, volume and
            // effect of the same cell are still written.
            if (c.instrument != 0 && c.instrument <= m.num_samples) trk_instrument(static_cast<u8>(c.instrument - 1));
            if (c.note != 0) trk_note(c.note);
            if (c.volume != 0) trk_vol_effect(VOLCOL_SET_VOLUME, static_cast<u8>(c.volume - 1));
            if (c.has_effect) {
                if (newer) {
                    new_write_effect(c.effect, c.parameter);
                } else {
                    psm_write_effect(c.effect, c.parameter);
                }
            }
            trk_new_row();
        }
        // Each pattern owns its tracks, numbered in sequence: with 8 channels, channel 3 of
        // pattern 2 is track 2 * 8 + 3 = 19. Equal tracks are not shared.
        const u32 track = p * m.num_channels + ch;
        m.tracks[track] = trk_dup();
        if (m.tracks[track] == nullptr) return ld.fail(ERR_LOAD_TRACK);
        m.pattern_tracks[track] = static_cast<u16>(track);
    }
    return true;
}


// ---------------------------------------------------------------- newer layout

constexpr u32 kNewSampleHeaderBytes = 96;
// The part of the SONG chunk in front of its inner chunks; its last byte, index 10, is the channel
// count.
constexpr u32 kSongHeaderBytes = 11;
// The newer layout's notes: octave in the high nibble, semitone (0-11) in the
// low one; octave 4's C plays the sample at its own rate.
constexpr u8 kNewNoteBase = 0;
constexpr u8 kNewMaxVolume = 127;
// A channel panning command's flags: this value plays the channel in
// surround (the pan position is then ignored).
constexpr u8 kNewPanSurround = 2;

struct NewSampleHeader {
    u8 flags;  // bit 7: loop
    u8 file_name[8];
    u8 id[4];
    u8 name[33];
    u8 reserved1[6];
    LE16 number;
    LE32 length;
    LE32 loop_start;
    LE32 loop_end;
    u8 reserved2[2];
    u8 volume;  // 0-127
    u8 reserved3[4];
    LE16 frequency;
    u8 reserved4[21];
};
static_assert(sizeof(NewSampleHeader) == kNewSampleHeaderBytes, "a sample header is 96 bytes");

// A chunk found by new_list_chunks. body is the position in the file just behind the id and
// length.
struct NewChunk {
    u8 id[4];
    u64 body;
    u32 length;  // the bytes present
};

// A pattern and the name the order program calls it by. name_bytes is 4 or 8 and also tells where
// the row count starts. chunk points into the chunk list of psm_new_load, so that list must stay
// in place while patterns are read.
struct NewPattern {
    u8 name[8];
    u32 name_bytes;
    const NewChunk* chunk;
};

bool chunk_is(const u8* id, const char* name) { return std::memcmp(id, name, 4) == 0; }

// Lists the chunks between two file positions without reading their bodies. It serves both the top
// level and the inside of the SONG chunk.
std::vector<NewChunk> new_list_chunks(Load& ld, u64 from, u64 end) {
    std::vector<NewChunk> chunks;
    u64 pos = from;
    // Eight bytes for id and length must fit, which also keeps the body's start from passing end,
    // so the subtraction below can't go negative.
    while (pos + 8 <= end) {
        NewChunk c{};
        if (!ld.seek(pos) || !ld.read_bytes(c.id, 4)) break;
        const u32 length = rd_u32_le(ld.reader);
        c.body = pos + 8;
        // The length is cut to what is present, but the walk moves on by the stored one. With end
        // at 1000, a body at 900 and a stored length of 500, the chunk is listed with 100 bytes
        // and the next position, 1400, ends the loop.
        c.length = static_cast<u32>(std::min<u64>(length, end - c.body));
        chunks.push_back(c);
        pos = c.body + length;
    }
    return chunks;
}

// The newer layout's effects: the older numbers with parameters on other
// scales, as the nearest player effects.
void new_write_effect(u8 effect, u8 parameter) {
    // Volume slides are halved and held at 15, so 20 becomes 10; pitch slides lose one and are
    // halved, so 21 becomes 10; effect 0x0F is divided by four, so 40 becomes 10. Effects not
    // listed here keep their parameter and go through the older table.
    switch (effect) {
        case 0x01: trk_pt_effect(0xE, static_cast<u8>(0x10 | std::min(parameter / 2, 15))); break;
        case 0x02: trk_pt_effect(0xA, static_cast<u8>(std::min(parameter / 2, 15) << 4)); break;
        case 0x03: trk_pt_effect(0xE, static_cast<u8>(0x20 | std::min(parameter / 2, 15))); break;
        case 0x04: trk_pt_effect(0xA, static_cast<u8>(std::min(parameter / 2, 15))); break;
        case 0x0C: trk_pt_effect(0x1, static_cast<u8>(parameter > 0 ? (parameter - 1) / 2 : 0)); break;
        case 0x0E: trk_pt_effect(0x2, static_cast<u8>(parameter > 0 ? (parameter - 1) / 2 : 0)); break;
        case 0x0F: trk_pt_effect(0x3, static_cast<u8>(parameter / 4)); break;
        default: psm_write_effect(effect, parameter); break;
    }
}

// Collects the usable headers first, since the slot count depends on the highest number, then
// fills the slots. Numbers start at 0 here, unlike the older layout, so a highest number of 7
// needs 8 slots.
bool new_read_samples(Load& ld, const std::vector<NewChunk>& chunks) {
    Module& m = *ld.module;
    u32 slots = 0;
    std::vector<std::pair<NewSampleHeader, const NewChunk*>> headers;
    for (const NewChunk& c : chunks) {
        if (!chunk_is(c.id, "DSMP") || c.length < kNewSampleHeaderBytes) continue;
        NewSampleHeader h;
        if (!ld.seek(c.body) || !ld.read_record(h)) return ld.fail(ERR_LOAD_SAMPLEINFO);
        // A sample with too high a number is skipped without failing the load; it fails only when
        // no usable sample is left.
        if (h.number.value() >= kMaxCount) continue;
        slots = std::max<u32>(slots, h.number.value() + 1u);
        headers.emplace_back(h, &c);
    }
    if (slots == 0) return ld.fail(ERR_LOAD_SAMPLEINFO);
    m.num_samples = m.num_instruments = static_cast<u16>(slots);
    if (!ld.alloc_samples()) return false;
    for (const auto& [h, c] : headers) {
        Sample& s = m.samples[h.number.value()];
        if (s.name != nullptr) continue;  // a number given twice: the first sample counts
        s.name = ldr_dup_string(h.name, sizeof h.name, 1);
        s.speed = h.frequency.value() != 0 ? h.frequency.value() : kDefaultFrequency;
        // Brings 0-127 to the player's 0-64, rounding up: 127 gives 64, 100 gives 50 and 0 stays
        // 0.
        s.volume = static_cast<u8>((std::min(h.volume, kNewMaxVolume) + 1) / 2);
        s.flags = SMP_SIGNED | SMP_DELTA;
        // Chunks shorter than a header were left out above, so the subtraction can't wrap. The
        // data is 8-bit, so bytes and frames are the same here.
        s.length = std::min(h.length.value(), c->length - kNewSampleHeaderBytes);
        if (s.length == 0) continue;
        s.seek_pos = static_cast<u32>(c->body + kNewSampleHeaderBytes);
        const u32 loop_end = std::min(h.loop_end.value(), s.length);
        if ((h.flags & 0x80) != 0 && h.loop_start.value() + 1 < loop_end) {
            s.loop_start = h.loop_start.value();
            s.loop_end = loop_end;
            s.flags |= SMP_LOOP;
        }
    }
    return true;
}

// The order program of the song's OPLH chunk.
bool new_read_orders(Load& ld, const NewChunk& oplh, const std::vector<NewPattern>& patterns) {
    Module& m = *ld.module;
    constexpr u32 kProgramHeaderBytes = 9;
    if (oplh.length < kProgramHeaderBytes || !ld.seek(oplh.body + kProgramHeaderBytes)) return ld.fail(ERR_LOAD_HEADER);
    std::vector<u16> orders;
    u64 pos = oplh.body + kProgramHeaderBytes;
    const u64 end = oplh.body + oplh.length;
    bool done = false;
    // pos follows the reader by hand: one for the command byte plus its operands. The first switch
    // says how many operands to read and the second acts on them, so a new command needs a case in
    // both.
    while (!done && pos < end) {
        const u8 op = ld.read_u8();
        u8 operands[4] = {};
        u32 count = 0;
        switch (op) {
            case 0x01: count = 4; break;
            case 0x04: count = 2; break;
            case 0x07: count = 3; break;
            case 0x0D: count = 3; break;
            case 0x0E: count = 2; break;
            default: done = true; break;
        }
        // A command whose operands reach past the chunk ends the program; the orders gathered so
        // far are kept.
        if (done || pos + 1 + count > end || !ld.read_bytes(operands, count)) break;
        pos += 1 + count;
        switch (op) {
            case 0x01:
                for (u32 p = 0; p < patterns.size(); ++p) {
                    // Compares the last four characters of the name, so both "PATT0012" and a
                    // plain "0012" answer to "0012". The first match wins, and a name without a
                    // pattern adds no position.
                    if (std::memcmp(patterns[p].name + patterns[p].name_bytes - 4, operands, 4) == 0) {
                        if (orders.size() < kMaxCount) orders.push_back(static_cast<u16>(p));
                        break;
                    }
                }
                break;
            case 0x04:
                done = true;
                break;
            case 0x07:
                // A speed of 0 or a tempo below 32 leaves the earlier value in place.
                if (operands[0] != 0) m.initial_speed = operands[0];
                if (operands[2] >= 32) m.initial_tempo = operands[2];
                break;
            case 0x0D:
                if (operands[0] < kMaxChannels) {
                    m.flags |= MOD_OWN_PANNING;
                    m.panning[operands[0]] = operands[2] == kNewPanSurround ? PAN_SURROUND : operands[1];
                }
                break;
            default:
                break;
        }
    }
    if (orders.empty()) return ld.fail(ERR_LOAD_HEADER);
    m.num_positions = static_cast<u16>(orders.size());
    if (!ld.alloc_positions(m.num_positions)) return false;
    std::copy(orders.begin(), orders.end(), m.positions);
    return true;
}

// Reads one PBOD chunk into cells, which psm_write_tracks then converts. Rows the chunk doesn't
// reach stay empty, but a row count of 0 or over 256 fails the load.
bool new_read_pattern(Load& ld, u32 p, const NewPattern& pattern, std::vector<PsmCell>& cells) {
    Module& m = *ld.module;
    const NewChunk& c = *pattern.chunk;
    const u64 end = c.body + c.length;
    // Skips the 4 bytes in front of the name and the name itself; the row count follows.
    u64 pos = c.body + 4 + pattern.name_bytes;
    if (pos + 2 > end || !ld.seek(pos)) return ld.fail(ERR_LOAD_PATTERN);
    const u16 rows = rd_u16_le(ld.reader);
    if (rows == 0 || rows > kMaxRows) return ld.fail(ERR_LOAD_PATTERN);
    pos += 2;
    m.pattern_rows[p] = rows;
    cells.assign(static_cast<std::size_t>(rows) * m.num_channels, PsmCell{});
    for (u32 row = 0; row < rows && pos + 2 <= end; ++row) {
        if (!ld.seek(pos)) return ld.fail(ERR_LOAD_PATTERN);
        const u16 size = rd_u16_le(ld.reader);
        // The size includes its own two bytes, so a smaller one can't lead to a next row; the rows
        // left over stay empty.
        if (size < 2) break;
        const u64 row_end = std::min<u64>(pos + size, end);
        u64 at = pos + 2;
        // at moves on even when nothing is read, so the loop below ends at the row's end. Fields
        // cut off there come out as 0, and bytes of the next row are never taken.
        auto next = [&]() -> u8 { return at++ < row_end ? ld.read_u8() : 0; };
        while (at + 2 <= row_end) {
            const u8 flags = next();
            const u8 channel = next();
            PsmCell scratch;
            PsmCell& cell = channel < m.num_channels ? cells[row * m.num_channels + channel] : scratch;
            if ((flags & 0x80) != 0) {
                const u8 note = next();
                const u8 octave = static_cast<u8>(note >> 4);
                const u8 semitone = static_cast<u8>(note & 0x0F);
                // Octave times twelve plus semitone: 0x40 gives 48 and 0x4B gives 59. A semitone
                // above 11 or an octave above 7 gives no note.
                cell.note = semitone < 12 && octave < 8 ? static_cast<u8>(octave * 12 + semitone + kNewNoteBase) : 0;
            }
            // The file counts instruments from 0 and the cell from 1, so a stored 0 becomes 1 and
            // leads back to sample slot 0.
            if ((flags & 0x40) != 0) cell.instrument = static_cast<u8>(next() + 1);
            // Scaled like the sample volumes, then raised by one for the cell: 127 becomes 65 and
            // 0 becomes 1.
            if ((flags & 0x20) != 0) cell.volume = static_cast<u8>((std::min(next(), kNewMaxVolume) + 1) / 2 + 1);
            if ((flags & 0x10) != 0) {
                cell.effect = next();
                cell.parameter = next();
                cell.has_effect = true;
                // This one takes two operands more.
                if (cell.effect == 0x29) {
                    next();
                    next();
                }
            }
        }
        pos += size;
    }
    return true;
}

// Loads by chunk instead of by offset. One pass over the list finds the title, the patterns and
// the song, so their order in the file doesn't matter. Orders need the pattern names, and tracks
// need the channel and sample counts, which fixes the order of the steps below.
bool psm_new_load(Load& ld) {
    Module& m = *ld.module;
    const s64 size = ld.data_size();
    if (size < 12) return ld.fail(ERR_LOAD_HEADER);
    const std::vector<NewChunk> chunks = new_list_chunks(ld, 12, static_cast<u64>(size));
    m.rules = RULES_PROTRACKER;
    m.type_name = mem_copy_text("MASI", 4);
    if (m.type_name == nullptr) return false;
    m.initial_speed = 6;
    m.initial_tempo = 125;

    std::vector<NewPattern> patterns;
    const NewChunk* song = nullptr;
    for (const NewChunk& c : chunks) {
        if (chunk_is(c.id, "TITL") && m.title == nullptr && c.length != 0) {
            m.title = ld.read_text_at(c.body, std::min<u32>(c.length, 64), 1);
        }
        if (chunk_is(c.id, "SONG") && song == nullptr) song = &c;
        // Ten bytes are the least a pattern needs: 4 in front of the name, 4 of name and 2 of row
        // count. The longer name raises this to 14, and a shorter chunk named "PATT" keeps those
        // four characters as its whole name.
        if (chunk_is(c.id, "PBOD") && c.length >= 10 && patterns.size() < kMaxCount) {
            NewPattern p{};
            p.chunk = &c;
            if (!ld.seek(c.body + 4) || !ld.read_bytes(p.name, 4)) return ld.fail(ERR_LOAD_PATTERN);
            p.name_bytes = 4;
            if (chunk_is(p.name, "PATT") && c.length >= 14) {
                if (!ld.read_bytes(p.name + 4, 4)) return ld.fail(ERR_LOAD_PATTERN);
                p.name_bytes = 8;
            }
            patterns.push_back(p);
        }
    }
    if (song == nullptr || song->length < kSongHeaderBytes || patterns.empty()) return ld.fail(ERR_LOAD_HEADER);
    u8 song_header[kSongHeaderBytes];
    if (!ld.seek(song->body) || !ld.read_bytes(song_header, kSongHeaderBytes)) return ld.fail(ERR_LOAD_HEADER);
    const u8 channels = song_header[10];
    if (channels == 0 || channels > kMaxChannels) return ld.fail(ERR_MODULE_FORMAT);
    m.num_channels = channels;
    // The song's own chunks lie inside its body, behind the fixed header, and are listed up to the
    // end of the bytes present.
    const std::vector<NewChunk> parts = new_list_chunks(ld, song->body + kSongHeaderBytes, song->body + song->length);
    const NewChunk* oplh = nullptr;
    for (const NewChunk& c : parts)
        if (chunk_is(c.id, "OPLH") && oplh == nullptr) oplh = &c;
    if (oplh == nullptr) return ld.fail(ERR_LOAD_HEADER);
    if (!new_read_orders(ld, *oplh, patterns)) return false;
    if (!new_read_samples(ld, chunks)) return false;

    m.num_patterns = static_cast<u16>(patterns.size());
    m.num_tracks = static_cast<u16>(m.num_patterns * m.num_channels);
    if (!ld.alloc_patterns() || !ld.alloc_tracks()) return false;
    std::vector<PsmCell> cells;
    for (u32 p = 0; p < patterns.size(); ++p) {
        if (!new_read_pattern(ld, p, patterns[p], cells) || !psm_write_tracks(ld, p, cells, true)) return false;
    }
    return true;
}

bool psm_load(Load& ld) {
    Module& m = *ld.module;
    u8 id[12];
    if (!ld.read_bytes(id, 12)) return ld.fail(ERR_LOAD_HEADER);
    if (psm_is_new(id)) return psm_new_load(ld);
    PsmHeader h;
    if (!ld.seek(0) || !ld.read_record(h)) return ld.fail(ERR_LOAD_HEADER);
    // The larger of the two counts is used, so that entries for channels named by either have a
    // column to go to.
    const u16 channels = std::max(h.channels_played.value(), h.channels_processed.value());
    const u16 patterns = h.pattern_count.value();
    // The shorter of the two lengths sets how many orders are read.
    const u16 orders = std::min(h.order_count.value(), h.song_length.value());
    if (channels == 0 || channels > kMaxChannels || patterns == 0 || patterns > kMaxCount || orders == 0 ||
        orders > kMaxCount || h.pattern_version != 0) {
        return ld.fail(ERR_MODULE_FORMAT);
    }

    m.rules = RULES_PROTRACKER;
    m.type_name = mem_copy_text("MASI (old layout)", 17);
    if (m.type_name == nullptr) return false;
    m.title = ldr_dup_string(h.song_name, kSongNameBytes, 1);
    m.initial_speed = h.speed != 0 ? h.speed : 6;
    m.initial_tempo = h.tempo >= 32 ? h.tempo : 125;
    m.num_channels = static_cast<u8>(channels);
    m.num_patterns = patterns;
    m.num_tracks = static_cast<u16>(patterns * channels);
    m.num_positions = orders;

    if (!ld.alloc_positions(orders) || !ld.seek(h.orders_offset.value())) return ld.fail(ERR_LOAD_HEADER);
    for (u32 i = 0; i < orders; ++i) {
        const u8 order = ld.read_u8();
        // An order that names no existing pattern is kept as pattern 0, so later positions don't
        // shift.
        m.positions[i] = order < patterns ? order : 0;
    }
    if (ld.at_end()) return ld.fail(ERR_LOAD_HEADER);

    if (h.panning_offset.value() != 0) {
        if (!ld.seek(h.panning_offset.value())) return ld.fail(ERR_LOAD_HEADER);
        m.flags |= MOD_OWN_PANNING;
        for (u32 ch = 0; ch < channels; ++ch) {
            // Stretches 0-15 over 0-255, as 15 * 17 = 255; larger values are held at 15 first.
            m.panning[ch] = static_cast<u16>(std::min(ld.read_u8(), kMaxPanning) * 17);
        }
        if (ld.at_end()) return ld.fail(ERR_LOAD_HEADER);
    }

    if (!psm_read_samples(ld, h)) return false;

    if (!ld.alloc_patterns() || !ld.alloc_tracks()) return false;
    // Only the first pattern is found by its offset. psm_read_pattern leaves the reader at the
    // start of the next one, so they must be read in order without moving the reader in between.
    if (!ld.seek(h.patterns_offset.value())) return ld.fail(ERR_LOAD_PATTERN);
    std::vector<PsmCell> cells;
    std::vector<u8> bytes;
    for (u32 p = 0; p < patterns; ++p) {
        if (!psm_read_pattern(ld, p, cells, bytes) || !psm_write_tracks(ld, p, cells)) return false;
    }
    return true;
}


}  // namespace

Loader loader_psm = builtin_loader<psm_test, psm_load, psm_load_title>("PSM", "PSM (MASI)");

}  // namespace kestal
