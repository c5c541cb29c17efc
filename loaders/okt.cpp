// Amiga Oktalyzer songs: a chunked big-endian file with 4 to 8 channels,
// 8-bit samples and a handful of effects, among them three arpeggio styles.

#include <vector>
#include <cstring>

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

constexpr u32 kSampleEntryBytes = 32;
// One cell is note, instrument, effect and parameter, a byte each. A pattern row holds one cell
// per channel, so the distance between two rows of the same channel is this times the channel
// count.
constexpr u32 kCellBytes = 4;
constexpr u16 kMaxPositionBytes = 128;
constexpr u32 kSampleSpeed = 8287;
// Added to nonzero notes only, because 0 in a cell means no note; the lowest stored note, 1,
// becomes track note 36.
constexpr u8 kNoteOffset = 35;

// Which of the once-only chunks have been seen.
enum : u32 {
    SEEN_CMOD = 0x01,
    SEEN_SAMP = 0x02,
    SEEN_SPEE = 0x04,
    SEEN_SLEN = 0x08,
    SEEN_PLEN = 0x10,
    SEEN_PATT = 0x20,
};

// What has to be remembered from one chunk to the next. okt_load makes one per song, okt_chunk
// updates it, and okt_load checks it again when the chunks run out.
struct OktState {
    u32 seen = 0;
    u16 patterns_read = 0;
    u16 next_sample = 0;   // the next sample an SBOD chunk may serve
    std::vector<u8> cells;  // one pattern body
};

// One sample's entry of the SAMP chunk.
struct OktSampleEntry {
    u8 name[20];
    BE32 size;
    BE16 loop_start;  // words
    BE16 loop_length;
    u8 reserved;
    u8 volume;
    BE16 mode;
};
static_assert(sizeof(OktSampleEntry) == kSampleEntryBytes, "a sample entry is 32 bytes");

// Compares exactly four bytes without looking for a terminator, so name must be at least four
// characters long.
bool chunk_is(const u8* id, const char* name) { return std::memcmp(id, name, 4) == 0; }

bool okt_test(Load& ld) {
    u8 id[8];
    if (!ld.read_bytes(id, 8)) return false;
    return std::memcmp(id, "OKTASONG", 8) == 0;
}

// Gives an empty text instead of null; okt_load sets the module's title the same way.
char* okt_load_title(Load&) { return mem_copy_text("", 0); }

// The body is four words, one per hardware channel; a nonzero word splits that channel into two on
// the same side. The words 1, 0, 0, 1 give 2 + 1 + 1 + 2 = 6 channels, panned left, left, right,
// right, left, left.
void okt_read_channels(Load& ld) {
    Module& m = *ld.module;
    constexpr u16 kSides[4] = {PAN_LEFT, PAN_RIGHT, PAN_RIGHT, PAN_LEFT};
    m.num_channels = 0;
    m.flags |= MOD_OWN_PANNING;
    for (u16 side : kSides) {
        const int added = rd_u16_be(ld.reader) != 0 ? 2 : 1;
        for (int i = 0; i < added; ++i) m.panning[m.num_channels++] = side;
    }
}

bool okt_read_samples(Load& ld, u32 length) {
    Module& m = *ld.module;
    // The number of samples is not stored but follows from the chunk's length; leftover bytes that
    // don't fill an entry are ignored.
    const u32 count = length / kSampleEntryBytes;
    if (count > 0xFFFF) return ld.fail(ERR_LOAD_SAMPLEINFO);
    m.num_samples = m.num_instruments = static_cast<u16>(count);
    if (!ld.alloc_samples()) return false;
    for (u32 i = 0; i < count; ++i) {
        Sample& s = m.samples[i];
        OktSampleEntry e;
        if (!ld.read_record(e)) return ld.fail(ERR_LOAD_SAMPLEINFO);
        u32 size = e.size.value();
        u16 loop_start = e.loop_start.value();
        u16 loop_length = e.loop_length.value();
        const u8 volume = e.volume;
        s.name = ldr_dup_string(e.name, 20, 1);
        s.speed = kSampleSpeed;
        s.flags = 0;
        s.length = s.loop_start = s.loop_end = s.seek_pos = 0;
        // An empty entry still takes up its slot, because cells name samples by position. Its
        // length of 0 also tells the SBOD handling to pass over it.
        if (size == 0) continue;
        size -= 1;
        // Loop values are stored in words and the samples are 8-bit, so doubling turns them into
        // sample positions. With a size of 1000 (999 after the step above), start 300 and length
        // 250 become 600 and 500; as 1100 is past the end, the length is cut to 399 and the loop
        // runs from 600 to 999.
        loop_start = static_cast<u16>(loop_start * 2);
        loop_length = static_cast<u16>(loop_length * 2);
        // The narrowing casts here and on the next line lose nothing: each runs only when its
        // result is smaller than a value that already fits 16 bits.
        if (loop_start > size) loop_start = static_cast<u16>(size);
        if (static_cast<u32>(loop_start) + loop_length > size) loop_length = static_cast<u16>(size - loop_start);
        if (loop_length < 2) loop_length = 0;
        s.length = size;
        s.loop_start = loop_start;
        s.loop_end = static_cast<u32>(loop_start) + loop_length;
        s.volume = volume;
        s.flags = SMP_SIGNED;
        if (loop_length != 0) s.flags |= SMP_LOOP;
    }
    return true;
}

// Converts one channel. cells points at the channel's cell in row 0, and stride leads to the same
// channel one row further down. The result is the copy trk_dup makes of the shared track buffer,
// or null, which the caller must check.
u8* okt_convert_track(const u8* cells, u32 rows, u32 stride) {
    trk_reset();
    // Rows are counted in eight bits.
    const u8 count = static_cast<u8>(rows);
    for (u8 row = 0; row < count; ++row) {
        const u8* cell = cells + row * stride;
        const u8 note = cell[0];
        const u8 e = cell[2];
        const u8 x = cell[3];
        // The instrument byte counts only beside a note; in a cell without one it is ignored.
        // Unlike the note it is passed on unchanged.
        if (note != 0) {
            trk_note(static_cast<u8>(note + kNoteOffset));
            trk_instrument(cell[1]);
        }
        switch (e) {
            case 1: trk_pt_effect(1, x); break;
            case 2: trk_pt_effect(2, x); break;
            // The three arpeggio effects become styles 3, 4 and 5. Effect 11 with parameter 0x37
            // gives the operand 0x0437.
            case 10:
            case 11:
            case 12:
                // Written as one operand word: the style, then the parameter.
                trk_effect(OP_OKT_ARP, static_cast<u16>(((e - 7) << 8) | x));
                break;
            // The target position is written in decimal digits, one per nibble: 0x25 means 20 + 5
            // = 25.
            case 25: trk_pt_effect(0xB, static_cast<u8>((x & 0x0F) + (x >> 4) * 10)); break;
            case 27: trk_write_byte(OP_KEYOFF); break;
            case 28: trk_pt_effect(0xF, static_cast<u8>(x & 0x0F)); break;
            // One effect number covers five ranges of x. Up to 64 it is a volume; above that, each
            // range of 16 picks another command and the amount counts from the range's lower
            // bound. So 70 gives OP_XM_A with 0x06, 85 gives OP_XM_A with 0x50, 100 gives OP_XM_EB
            // with 4 and 115 gives OP_XM_EA with 3. Values over 128 do nothing.
            case 31:
                if (x <= 64) {
                    trk_pt_effect(0xC, x);
                } else if (x <= 80) {
                    trk_effect(OP_XM_A, static_cast<u8>(x - 64));
                } else if (x <= 96) {
                    trk_effect(OP_XM_A, static_cast<u8>((x - 80) << 4));
                } else if (x <= 112) {
                    trk_effect(OP_XM_EB, static_cast<u8>(x - 96));
                } else if (x <= 128) {
                    trk_effect(OP_XM_EA, static_cast<u8>(x - 112));
                }
                break;
            default: break;
        }
        trk_new_row();
    }
    return trk_dup();
}

bool okt_read_pattern(Load& ld, OktState& st, u32 length) {
    Module& m = *ld.module;
    const u16 p = st.patterns_read;
    // The track table is sized at the first body, when both factors are known: okt_chunk lets no
    // PBOD through before SLEN and CMOD, and neither can come twice, so the product stays right
    // for the later patterns. 8192 patterns of 8 channels would need 65536 tracks, one too many
    // for the 16-bit count.
    if (p == 0) {
        const u32 tracks = static_cast<u32>(m.num_patterns) * m.num_channels;
        if (tracks > 0xFFFF) return ld.fail(ERR_LOAD_HEADER);
        m.num_tracks = static_cast<u16>(tracks);
        if (!ld.alloc_tracks() || !ld.alloc_patterns()) return false;
    }
    const u16 rows = rd_u16_be(ld.reader);
    const u32 stride = m.num_channels * kCellBytes;
    const u32 bytes = rows * stride;
    // The test for fewer than 2 bytes must come first, or the unsigned subtraction would wrap and
    // let an oversized pattern pass.
    if (length < 2 || bytes > length - 2) return ld.fail(ERR_LOAD_PATTERN);
    // A pattern without rows still gets one byte, so that data() points at real storage.
    st.cells.assign(bytes == 0 ? 1 : bytes, 0);
    if (ld.at_end() || !ld.read_bytes(st.cells.data(), bytes)) return ld.fail(ERR_LOAD_PATTERN);
    m.pattern_rows[p] = rows;
    for (u32 c = 0; c < m.num_channels; ++c) {
        u8* track = okt_convert_track(st.cells.data() + c * kCellBytes, rows, stride);
        if (track == nullptr) return ld.fail(ERR_LOAD_PATTERN);
        m.tracks[p * m.num_channels + c] = track;
    }
    // Counted only once every channel's track is stored, since okt_load takes this number as the
    // count of complete patterns.
    st.patterns_read = static_cast<u16>(p + 1);
    return true;
}

// Handles the chunk whose body starts at the reader (a reader bounded to the
// body); false on failure.
bool okt_chunk(Load& ld, OktState& st, const u8* id, u32 length, s64 body_at) {
    Module& m = *ld.module;
    Reader* r = ld.reader;
    struct OnceOnly {
        const char* id;
        u32 bit;
    };
    // PBOD and SBOD are missing here because they repeat, once per pattern and once per sample.
    // Refusing a second copy of the others keeps counts from changing after arrays were sized by
    // them.
    constexpr OnceOnly kOnce[] = {{"CMOD", SEEN_CMOD}, {"SAMP", SEEN_SAMP}, {"SPEE", SEEN_SPEE},
                                  {"SLEN", SEEN_SLEN}, {"PLEN", SEEN_PLEN}, {"PATT", SEEN_PATT}};
    for (const OnceOnly& once : kOnce) {
        if (!chunk_is(id, once.id)) continue;
        if (st.seen & once.bit) return ld.fail(ERR_LOAD_HEADER);
        st.seen |= once.bit;
    }
    // The fixed-size chunks must hold their values.
    if ((chunk_is(id, "CMOD") && length < 8) ||
        ((chunk_is(id, "SPEE") || chunk_is(id, "SLEN") || chunk_is(id, "PLEN")) && length < 2))
        return ld.fail(ERR_LOAD_HEADER);
    if (chunk_is(id, "CMOD")) {
        okt_read_channels(ld);
    } else if (chunk_is(id, "SAMP")) {
        return okt_read_samples(ld, length);
    } else if (chunk_is(id, "SPEE")) {
        m.initial_speed = static_cast<u8>(rd_u16_be(r) & 0xFF);
    } else if (chunk_is(id, "SLEN")) {
        m.num_patterns = rd_u16_be(r);
    } else if (chunk_is(id, "PLEN")) {
        m.num_positions = rd_u16_be(r);
    } else if (chunk_is(id, "PATT")) {
        // The order list is allocated by the count from PLEN, so that chunk has to come before
        // PATT.
        if ((st.seen & SEEN_PLEN) == 0) return ld.fail(ERR_LOAD_HEADER);
        if (m.num_positions == 0) return ld.fail(ERR_LOAD_HEADER);
        if (!ld.alloc_positions(m.num_positions)) return false;
        // Stops at whichever is reached first: the announced count, 128 entries or the end of the
        // chunk. Bytes left over are passed by okt_load's seek.
        for (u32 i = 0; i < m.num_positions && i < kMaxPositionBytes && i < length; ++i)
            m.positions[i] = ld.read_u8();
    } else if (chunk_is(id, "PBOD")) {
        if ((st.seen & SEEN_SLEN) == 0 || (st.seen & SEEN_CMOD) == 0 || st.patterns_read >= m.num_patterns)
            return ld.fail(ERR_LOAD_HEADER);
        if (!okt_read_pattern(ld, st, length)) {
            // Running out of memory keeps its own error code; other failures inside a pattern are
            // reported as a pattern error.
            if (vars().lib_error != ERR_NO_MEMORY) vars().lib_error = ERR_LOAD_PATTERN;
            return false;
        }
    } else if (chunk_is(id, "SBOD")) {
        // Sample bodies carry no number and are matched by order to the samples that have a
        // length. With lengths 100, 0 and 50, the first body goes to sample 0 and the second to
        // sample 2. A body with no sample left to take it fails the load.
        if ((st.seen & SEEN_SAMP) == 0) return ld.fail(ERR_LOAD_HEADER);
        while (st.next_sample < m.num_samples && m.samples[st.next_sample].length == 0) ++st.next_sample;
        if (st.next_sample >= m.num_samples) return ld.fail(ERR_LOAD_HEADER);
        Sample& s = m.samples[st.next_sample++];
        s.seek_pos = static_cast<u32>(body_at);
        // A body shorter than the sample holds all the data there is.
        if (length < s.length) {
            // The loop shrinks with the data. For a loop from 600 to 999, a body of 700 bytes
            // moves the end to 700; a body of 500 moves both ends to 500, and the empty loop loses
            // its flag.
            s.length = length;
            if (s.loop_end > length) s.loop_end = length;
            if (s.loop_start > length) s.loop_start = length;
            if (s.loop_end <= s.loop_start) s.flags &= static_cast<u16>(~SMP_LOOP);
        }
    }
    return true;
}

// Walks the chunks in file order, starting behind the 8-byte signature, and gives each body to
// okt_chunk. The speed set here is a default that a SPEE chunk may replace, so it must be set
// before the walk.
bool okt_load(Load& ld) {
    Module& m = *ld.module;
    Reader* r = ld.reader;
    if (!ld.seek(8)) return ld.fail(ERR_LOAD_HEADER);
    m.title = mem_copy_text("", 0);
    m.type_name = mem_copy_text("Amiga Oktalyzer", 15);
    if (m.title == nullptr || m.type_name == nullptr) return false;
    m.rules = RULES_OKTALYZER;
    m.restart_position = 0;
    m.num_positions = 0;
    m.initial_speed = 6;
    m.initial_tempo = 125;

    const s64 size = ld.data_size();
    if (size < 0) return ld.fail(ERR_LOAD_HEADER);
    OktState st;
    bool ok = true;
    for (;;) {
        u8 id[4];
        rd_bytes(id, 4, r);
        const u32 length = rd_u32_be(r);
        // A remainder too short for a chunk's id and length ends the walk without an error; the
        // checks after the loop decide whether the song is complete.
        if (ld.at_end()) break;
        const s32 here = r->position(r);
        if (here < 0) {
            ok = ld.fail(ERR_LOAD_HEADER);
            break;
        }
        const s64 body_at = here;
        // Every chunk lies inside the file: a length past its end is damage.
        // The body is read through a reader that cannot leave it.
        {
            Chunk body(ld, static_cast<u64>(body_at), length);
            if (!body.ok()) {
                ok = ld.fail(ERR_LOAD_HEADER);
                break;
            }
            if (!okt_chunk(ld, st, id, length, body_at)) {
                ok = false;
                break;
            }
        }
        // Moves on by the stored length and not by what the handler read, which skips unknown
        // chunks and unread tails alike.
        if (!ld.seek(static_cast<u64>(body_at) + length)) {
            ok = ld.fail(ERR_LOAD_HEADER);
            break;
        }
        if (body_at + length == size) break;
    }
    if (!ok) return false;
    // SPEE is left out because the speed has a default. The pattern count must match exactly:
    // fewer bodies than SLEN announced fail here, and extra ones were already refused in
    // okt_chunk.
    constexpr u32 kRequired = SEEN_CMOD | SEEN_SAMP | SEEN_SLEN | SEEN_PLEN | SEEN_PATT;
    if ((st.seen & kRequired) != kRequired || st.patterns_read != m.num_patterns) return ld.fail(ERR_LOAD_HEADER);
    return true;
}


}  // namespace

Loader loader_okt = builtin_loader<okt_test, okt_load, okt_load_title>("OKT", "OKT (Amiga Oktalyzer)");

}  // namespace kestal
