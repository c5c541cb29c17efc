// Digital Tracker songs: a big-endian chunked file. The header chunk "D.T."
// opens it; "S.Q." holds the order list, "PATT" the channel and pattern
// counts with the cell layout, "INST" the sample descriptions, then one
// "DAPT" chunk per stored pattern and one "DAIT" chunk per sample's data.
// "SV19" (later versions) adds channel pannings and the tick length; the
// name and text chunks carry nothing the player needs.
//
// Two cell layouts exist, both four bytes with ProTracker effects: the
// Amiga layout (period, instrument, effect; pattern version 0) and the
// "2.04" layout (octave and semitone in the first byte, then a six-bit
// volume, a six-bit instrument, the effect and its parameter). Semitones
// count from 1 (C) to 12 (B); 0 is no note.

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
#include "kestal/pitch.h"
#include "kestal/track.h"
#include "io/bytes.h"
#include "loaders/mod_common.h"
#include "module/load.h"

namespace kestal {

namespace {

// Turns the chunked song into the module's orders, tracks and sample descriptions. dtm_load first
// lists the chunks into a DtmState, then finds the three required ones by id and reads header,
// orders, pattern layout and instruments in that order, because each step uses what earlier ones
// stored. A single walk over the list then converts pattern chunks to one track per channel and
// ties data chunks to their samples. The seen arrays keep the first copy of a pattern or sample
// and show which never turned up, so those can be filled with empty tracks or given length 0.
constexpr u32 kChunkHeaderBytes = 8;
constexpr u32 kHeaderFixedBytes = 14;  // the header chunk's fields before the name
constexpr u32 kMaxNameBytes = 64;
constexpr u32 kOrderFixedBytes = 8;
constexpr u32 kPatternInfoBytes = 8;
constexpr u32 kInstrumentBytes = 50;
constexpr u32 kPatternDataFixedBytes = 8;
constexpr u32 kSampleDataFixedBytes = 2;
constexpr u32 kCellBytes = 4;
constexpr u16 kMaxRows = 256;
constexpr u16 kDefaultRows = 64;
constexpr u32 kDefaultFrequency = 8363;
constexpr u16 kMonoFlag = 0xFF;
constexpr u16 kPanningCentre = 90;  // of the 0-180 scale
constexpr u32 kPanningMax = 180;
constexpr u32 kStandardTicksPerBeat = 24;
constexpr int kMaxChannels = 32;
// A "2.04" cell's octave 0, semitone 1 (C) plays as this track note.
constexpr u8 kNoteBase = 0;

enum class CellLayout { amiga, v204 };

// Includes the chunk's own eight-byte header, so it is read from offset 0 of the file and not from
// a chunk body. The song name follows directly, at offset 22.
struct DtmHeader {
    u8 id[4];
    BE32 length;
    BE16 type;
    BE16 stereo;  // 0xFF = mono
    BE16 reserved;
    BE16 speed;
    BE16 tempo;
    BE32 frequency;
};
static_assert(sizeof(DtmHeader) == kChunkHeaderBytes + kHeaderFixedBytes, "the header fields are 22 bytes");

struct DtmInstrument {
    BE32 reserved;
    BE32 length;  // bytes
    u8 finetune;
    u8 volume;
    BE32 loop_start;  // bytes
    BE32 loop_length;
    u8 name[22];
    u8 stereo;
    u8 bits;
    BE32 midi_note;
    BE32 frequency;
};
static_assert(sizeof(DtmInstrument) == kInstrumentBytes, "an instrument record is 50 bytes");

// The length is already clipped to the file, so a reader that checks it before taking fields stays
// within the data present.
struct ChunkSpan {
    u8 id[4];
    u64 body;    // module offset of the body
    u32 length;  // body bytes present in the file
};

// What the reading steps share during one load. The layout is set by dtm_read_pattern_info and
// decides how instruments and cells are read. sample_seen is sized once the sample count is known,
// pattern_seen once the pattern count is.
struct DtmState {
    std::vector<ChunkSpan> chunks;
    CellLayout layout = CellLayout::amiga;
    std::vector<u8> cells;  // one pattern's cells
    std::vector<u8> pattern_seen;
    std::vector<u8> sample_seen;
};

bool chunk_is(const u8* id, const char* name) { return std::memcmp(id, name, 4) == 0; }

bool dtm_test(Load& ld) {
    DtmHeader h;
    if (!ld.read_record(h)) return false;
    return chunk_is(h.id, "D.T.") && h.length.value() >= kHeaderFixedBytes;
}

// The length test has to come before the subtraction, which is unsigned and would wrap for a chunk
// shorter than 14 bytes. A chunk length of 34 gives 20 name bytes, and longer names stop at 64.
char* dtm_load_title(Load& ld) {
    DtmHeader h;
    if (!ld.read_record(h) || h.length.value() < kHeaderFixedBytes) return nullptr;
    const u32 bytes = std::min(h.length.value() - kHeaderFixedBytes, kMaxNameBytes);
    return ld.read_text_at(sizeof(DtmHeader), bytes, 1);
}

// Lists the chunks of the file; a chunk cut short by the end of the file
// keeps the bytes present.
bool dtm_list_chunks(Load& ld, DtmState& st) {
    const s64 size = ld.data_size();
    if (size < 0) return ld.fail(ERR_LOAD_HEADER);
    u64 pos = 0;
    // Needs room for a whole chunk header, so stray bytes at the end are ignored. Each pass moves
    // on by at least eight bytes, so chunks of length 0 cannot stall the loop.
    while (pos + kChunkHeaderBytes <= static_cast<u64>(size)) {
        ChunkSpan c{};
        if (!ld.seek(pos) || !ld.read_bytes(c.id, 4)) break;
        const u32 length = rd_u32_be(ld.reader);
        c.body = pos + kChunkHeaderBytes;
        const u64 left = static_cast<u64>(size) - c.body;
        c.length = static_cast<u32>(std::min<u64>(length, left));
        st.chunks.push_back(c);
        // Steps by the declared length, not the clipped one: a chunk reaching past the end of the
        // file puts pos beyond the size and ends the list. The sum is 64-bit, so a huge length
        // cannot wrap back to an earlier offset.
        pos = c.body + length;
    }
    return true;
}

// Gives the first chunk with this id, or null; later ones with the same id are ignored. The
// pointer aims into st.chunks, so the list must not grow while it is in use.
const ChunkSpan* find_chunk(const DtmState& st, const char* id) {
    for (const ChunkSpan& c : st.chunks)
        if (chunk_is(c.id, id)) return &c;
    return nullptr;
}

bool dtm_read_header(Load& ld, const DtmState& st) {
    Module& m = *ld.module;
    const ChunkSpan& c = st.chunks.front();
    if (c.length < kHeaderFixedBytes || !ld.seek(0)) return ld.fail(ERR_LOAD_HEADER);
    DtmHeader h;
    if (!ld.read_record(h)) return ld.fail(ERR_LOAD_HEADER);
    const u16 speed = h.speed.value();
    const u16 tempo = h.tempo.value();
    // Speeds outside 1-255 fall back to 6, and tempos outside 32-255 to 125. A tempo of 20
    // therefore becomes 125, not 32.
    m.initial_speed = speed != 0 && speed < 256 ? static_cast<u8>(speed) : 6;
    m.initial_tempo = tempo >= 32 && tempo < 256 ? tempo : 125;
    const u32 name_bytes = std::min(c.length - kHeaderFixedBytes, kMaxNameBytes);
    m.title = name_bytes != 0 ? ld.read_text_at(sizeof(DtmHeader), name_bytes, 1) : nullptr;
    // Mono songs put every channel in the centre. An SV19 chunk, read later by
    // dtm_read_instruments, replaces these pannings.
    if (h.stereo.value() == kMonoFlag) {
        m.flags |= MOD_OWN_PANNING;
        for (u16& p : m.panning) p = PAN_CENTER;
    }
    return true;
}

bool dtm_read_orders(Load& ld, const ChunkSpan& c) {
    Module& m = *ld.module;
    if (c.length < kOrderFixedBytes || !ld.seek(c.body)) return ld.fail(ERR_LOAD_HEADER);
    const u16 count = rd_u16_be(ld.reader);
    const u16 restart = rd_u16_be(ld.reader);
    rd_u32_be(ld.reader);
    const u32 stored = c.length - kOrderFixedBytes;
    // The order count cannot exceed the bytes left after the eight fixed ones: a count of 128 in a
    // chunk of 108 bytes gives 100 positions. A restart beyond the resulting list becomes 0.
    m.num_positions = static_cast<u16>(std::min<u32>(count, stored));
    if (m.num_positions == 0) return ld.fail(ERR_LOAD_HEADER);
    if (!ld.alloc_positions(m.num_positions)) return false;
    for (u32 i = 0; i < m.num_positions; ++i) m.positions[i] = ld.read_u8();
    m.restart_position = restart < m.num_positions ? restart : 0;
    return !ld.at_end() || ld.fail(ERR_LOAD_HEADER);
}

// Must run after dtm_read_orders, since the pattern total depends on the positions, and before
// dtm_read_instruments, which needs the layout. A version other than the two known ones is
// refused.
bool dtm_read_pattern_info(Load& ld, DtmState& st, const ChunkSpan& c) {
    Module& m = *ld.module;
    if (c.length < kPatternInfoBytes || !ld.seek(c.body)) return ld.fail(ERR_LOAD_HEADER);
    const u16 channels = rd_u16_be(ld.reader);
    const u16 patterns = rd_u16_be(ld.reader);
    u8 version[4];
    if (!ld.read_bytes(version, 4)) return ld.fail(ERR_LOAD_HEADER);
    if (channels == 0 || channels > kMaxChannels || patterns == 0) return ld.fail(ERR_MODULE_FORMAT);
    if (std::memcmp(version, "2.04", 4) == 0) {
        st.layout = CellLayout::v204;
    } else if (std::memcmp(version, "\0\0\0\0", 4) == 0) {
        st.layout = CellLayout::amiga;
    } else {
        return ld.fail(ERR_MODULE_FORMAT);
    }
    m.num_channels = static_cast<u8>(channels);
    // Orders name patterns up to 255; the file's count may be lower.
    u32 highest = patterns;
    // With a count of 10 and an order naming pattern 12, the total becomes 13, so every position
    // has a pattern to point to. Those without a chunk get empty tracks in dtm_load.
    for (u32 i = 0; i < m.num_positions; ++i) highest = std::max<u32>(highest, m.positions[i] + 1u);
    m.num_patterns = static_cast<u16>(highest);
    m.num_tracks = static_cast<u16>(std::min<u32>(m.num_patterns * channels, 0xFFFF));
    // Keeps track numbers within 16 bits, which the casts to u16 in pattern_tracks rely on. 32
    // channels allow at most 2047 patterns.
    if (static_cast<u32>(m.num_patterns) * channels > 0xFFFF) return ld.fail(ERR_MODULE_FORMAT);
    return true;
}

// The sample descriptions, and the pannings of the optional SV19 chunk.
bool dtm_read_instruments(Load& ld, DtmState& st, const ChunkSpan& c) {
    Module& m = *ld.module;
    if (c.length < 2 || !ld.seek(c.body)) return ld.fail(ERR_LOAD_SAMPLEINFO);
    const u16 count = rd_u16_be(ld.reader);
    // Checked against the bytes present, so all records lie within the chunk before any sample is
    // allocated.
    if (count == 0 || count > (c.length - 2) / kInstrumentBytes) return ld.fail(ERR_LOAD_SAMPLEINFO);
    m.num_samples = m.num_instruments = count;
    if (!ld.alloc_samples()) return false;
    st.sample_seen.assign(count, 0);
    for (u32 i = 0; i < count; ++i) {
        DtmInstrument h;
        if (!ld.read_record(h)) return ld.fail(ERR_LOAD_SAMPLEINFO);
        Sample& s = m.samples[i];
        s.name = ldr_dup_string(h.name, sizeof h.name, 1);
        // Songs of the Amiga cell layout play their samples at the Amiga
        // rates, whatever frequency the description stores.
        const u32 stored = st.layout == CellLayout::amiga ? 0 : h.frequency.value();
        const u32 frequency = stored != 0 ? stored : kDefaultFrequency;
        // The finetune's low four bits pick a table rate, scaled by the ratio of the sample's
        // frequency to 8363. A frequency of 16726 doubles the table rate, and 8363 leaves it as it
        // is. The product is taken in 64 bits because it can exceed 32.
        s.speed = static_cast<u32>(static_cast<u64>(frequency) * FINETUNE_FREQUENCY[h.finetune & 0x0F] /
                                   kDefaultFrequency);
        s.volume = std::min<u8>(h.volume, 64);
        s.flags = SMP_SIGNED;
        u32 length = h.length.value();
        u32 loop_start = h.loop_start.value();
        u32 loop_length = h.loop_length.value();
        // The description counts bytes while the module counts frames, so 16-bit lengths and loop
        // points are halved.
        if (h.bits == 16) {
            s.flags |= SMP_16BIT | SMP_BIG_ENDIAN;
            length /= 2;
            loop_start /= 2;
            loop_length /= 2;
        }
        s.length = length;  // until its data chunk is found
        if (loop_length > 1 && loop_start < length) {
            s.loop_start = loop_start;
            // Clips the loop to the sample: length 1000, start 900 and loop length 200 give an end
            // of 1000. Bounding the loop length first also avoids overflow in the sum.
            s.loop_end = loop_start + std::min(loop_length, length - loop_start);
            if (s.loop_end - s.loop_start > 1) s.flags |= SMP_LOOP;
        }
    }
    // The chunk must hold the six bytes before the pannings and all 32 two-byte values, 70 bytes
    // in all; a shorter one is ignored.
    if (const ChunkSpan* pan = find_chunk(st, "SV19"); pan != nullptr && pan->length >= 6 + 2 * kMaxChannels) {
        if (!ld.seek(pan->body)) return ld.fail(ERR_LOAD_HEADER);
        const u16 ticks_per_beat = rd_u16_be(ld.reader);
        rd_u32_be(ld.reader);
        m.flags |= MOD_OWN_PANNING;
        for (int ch = 0; ch < kMaxChannels; ++ch) {
            const u32 p = std::min<u32>(rd_u16_be(ld.reader), kPanningMax);
            // The centre value is mapped directly, as the truncating division need not land on
            // PAN_CENTER. The ends of the scale, 0 and 180, become 0 and PAN_RIGHT.
            m.panning[ch] = p == kPanningCentre ? PAN_CENTER : static_cast<u16>(p * PAN_RIGHT / kPanningMax);
        }
        // The tempo counts beats of `ticks_per_beat` ticks; the player's of 24.
        if (ticks_per_beat != 0 && ticks_per_beat != kStandardTicksPerBeat) {
            // A tempo of 125 at 48 ticks per beat becomes 250, and at 12 it becomes 62. The result
            // is clamped because the product can leave the range 32-255.
            const u32 tempo = m.initial_tempo * ticks_per_beat / kStandardTicksPerBeat;
            m.initial_tempo = static_cast<u16>(std::clamp<u32>(tempo, 32, 255));
        }
    }
    return true;
}

// Converts one four-byte cell into events on the current track row. Both layouts are first reduced
// to the same note, instrument, volume and effect values, with 0 meaning no note, instrument or
// volume. The samples must already be described, since an instrument event takes its sample's
// length and volume. last_effect carries the effect on to the next row of the same channel.
void dtm_write_cell(const DtmState& st, const Module& m, const u8* cell, u8& last_effect) {
    u8 note = 0;
    u8 instrument = 0;
    u8 volume = 0;
    u8 effect = 0;
    u8 parameter = cell[3];
    if (st.layout == CellLayout::v204) {
        const u8 octave = static_cast<u8>(cell[0] >> 4);
        const u8 semitone = static_cast<u8>(cell[0] & 0x0F);
        // A first byte of 0x21, octave 2 and semitone 1, gives note 24. Semitones 0 and 13-15
        // leave the note empty.
        if (semitone >= 1 && semitone <= 12) note = static_cast<u8>(octave * 12 + semitone - 1 + kNoteBase);
        volume = static_cast<u8>(cell[1] >> 2);
        // The instrument number straddles two bytes: 0x83 followed by 0x5A gives volume 32,
        // instrument 53 and effect 10.
        instrument = static_cast<u8>(((cell[1] & 0x03) << 4) | (cell[2] >> 4));
        effect = static_cast<u8>(cell[2] & 0x0F);
    } else {
        const ModCell c = mod_split_cell(cell);
        const u8 period_note = mod_period_to_note(c.period);
        if (period_note != 0) note = static_cast<u8>(period_note + MOD_NOTE_OFFSET);
        instrument = c.instrument;
        effect = c.effect;
    }
    // Cells number instruments from 1 and samples are stored from 0. Numbers above the sample
    // count are skipped, which keeps the index in range.
    if (instrument != 0 && instrument <= m.num_samples) {
        const Sample& s = m.samples[instrument - 1];
        mod_write_instrument(static_cast<u8>(instrument - 1), s.length, s.volume, false, note != 0, effect,
                             parameter);
    }
    if (note != 0) trk_note(note);
    if (volume != 0) trk_vol_effect(VOLCOL_SET_VOLUME, std::min<u8>(volume, 64));
    mod_fix_parameter(effect, parameter);
    mod_drop_unmatched_slide(effect, parameter, last_effect);
    trk_pt_effect(effect, parameter);
    last_effect = effect;
}

// Chunks that are too short, out of range or repeated are skipped with true, so loading goes on.
// False is kept for a bad row count, a failed read or a track that could not be made.
bool dtm_read_pattern(Load& ld, DtmState& st, const ChunkSpan& c) {
    Module& m = *ld.module;
    if (c.length < kPatternDataFixedBytes || !ld.seek(c.body)) return true;  // nothing to take
    rd_u32_be(ld.reader);
    const u16 number = rd_u16_be(ld.reader);
    u16 rows = rd_u16_be(ld.reader);
    // A pattern the orders cannot reach, or stored twice, keeps its first copy.
    if (number >= m.num_patterns || st.pattern_seen[number] != 0) return true;
    if (rows == 0 || rows > kMaxRows) return ld.fail(ERR_LOAD_PATTERN);
    st.pattern_seen[number] = 1;
    const u32 bytes = static_cast<u32>(rows) * m.num_channels * kCellBytes;
    const u32 present = std::min(bytes, c.length - kPatternDataFixedBytes);
    // Cells missing from a short chunk stay zero and so add no notes. The buffer always covers the
    // full rows times channels, which the indexing below depends on.
    st.cells.assign(bytes, 0);
    if (present != 0 && !ld.read_bytes(st.cells.data(), present)) return ld.fail(ERR_LOAD_PATTERN);
    m.pattern_rows[number] = rows;
    for (u32 ch = 0; ch < m.num_channels; ++ch) {
        trk_reset();
        u8 last_effect = MOD_NO_LAST_EFFECT;
        for (u32 row = 0; row < rows; ++row) {
            // Cells are stored row by row but tracks are built channel by channel. With 4
            // channels, row 2 of channel 1 starts at byte (2 * 4 + 1) * 4 = 36.
            dtm_write_cell(st, m, st.cells.data() + (row * m.num_channels + ch) * kCellBytes, last_effect);
            trk_new_row();
        }
        const u32 track = number * m.num_channels + ch;
        m.tracks[track] = trk_dup();
        if (m.tracks[track] == nullptr) return ld.fail(ERR_LOAD_TRACK);
        m.pattern_tracks[track] = static_cast<u16>(track);
    }
    return true;
}

// Records where the sample's data lies and cuts its length to the frames present; the data itself
// is not read here. An unusable chunk is passed over without failing the load.
void dtm_place_sample(Load& ld, DtmState& st, const ChunkSpan& c) {
    Module& m = *ld.module;
    if (c.length < kSampleDataFixedBytes || !ld.seek(c.body)) return;
    const u16 number = rd_u16_be(ld.reader);
    if (number >= m.num_samples || st.sample_seen[number] != 0) return;
    st.sample_seen[number] = 1;
    Sample& s = m.samples[number];
    const u32 frame_bytes = (s.flags & SMP_16BIT) != 0 ? 2 : 1;
    s.length = std::min(s.length, (c.length - kSampleDataFixedBytes) / frame_bytes);
    s.seek_pos = static_cast<u32>(c.body + kSampleDataFixedBytes);
    if (s.loop_end > s.length) s.loop_end = s.length;
    // Shortening the sample can leave a loop outside it. With 500 frames left, a loop of 100-1000
    // becomes 100-500, while one of 900-1000 is dropped.
    if (s.loop_start + 1 >= s.loop_end) {
        s.loop_start = s.loop_end = 0;
        s.flags &= static_cast<u16>(~SMP_LOOP);
    }
}

bool dtm_load(Load& ld) {
    Module& m = *ld.module;
    DtmState st;
    if (!dtm_list_chunks(ld, st) || st.chunks.empty() || !chunk_is(st.chunks.front().id, "D.T.")) {
        return ld.fail(ERR_LOAD_HEADER);
    }
    const ChunkSpan* orders = find_chunk(st, "S.Q.");
    const ChunkSpan* info = find_chunk(st, "PATT");
    const ChunkSpan* instruments = find_chunk(st, "INST");
    if (orders == nullptr || info == nullptr || instruments == nullptr) return ld.fail(ERR_LOAD_HEADER);

    m.rules = RULES_DIGITAL_TRACKER;
    m.type_name = mem_copy_text("Digital Tracker", 15);
    if (m.type_name == nullptr) return false;
    if (!dtm_read_header(ld, st) || !dtm_read_orders(ld, *orders) || !dtm_read_pattern_info(ld, st, *info) ||
        !dtm_read_instruments(ld, st, *instruments)) {
        return false;
    }

    // Both allocations depend on the counts set by dtm_read_pattern_info, and the pattern walk
    // below writes straight into the arrays.
    if (!ld.alloc_patterns() || !ld.alloc_tracks()) return false;
    st.pattern_seen.assign(m.num_patterns, 0);
    for (const ChunkSpan& c : st.chunks) {
        if (chunk_is(c.id, "DAPT") && !dtm_read_pattern(ld, st, c)) return false;
        if (chunk_is(c.id, "DAIT")) dtm_place_sample(ld, st, c);
    }
    // Patterns the file does not store play as empty ones.
    for (u32 p = 0; p < m.num_patterns; ++p) {
        if (st.pattern_seen[p] != 0) continue;
        for (u32 ch = 0; ch < m.num_channels; ++ch) {
            const u32 track = p * m.num_channels + ch;
            m.tracks[track] = trk_empty_track(kDefaultRows);
            if (m.tracks[track] == nullptr) return ld.fail(ERR_LOAD_TRACK);
            m.pattern_tracks[track] = static_cast<u16>(track);
        }
    }
    // Samples without a data chunk still carry the described length and have no data position, so
    // they are made empty. This waits until the chunk walk is over, when every data chunk has been
    // seen.
    for (u32 i = 0; i < m.num_samples; ++i) {
        if (st.sample_seen[i] == 0) m.samples[i].length = 0;
    }
    return true;
}


}  // namespace

Loader loader_dtm = builtin_loader<dtm_test, dtm_load, dtm_load_title>("DTM", "DTM (Digital Tracker)");

}  // namespace kestal
