/*
 * Builds a DBM module as a short header followed by tagged chunks with big-endian sizes. build()
 * fills one scratch buffer per chunk, hands it to put_chunk() to be framed and clears it for the
 * next. Patterns are packed on the way, leaving out absent cells and fields. Counts and frame
 * totals normally follow the lists, but a non-negative override is written as given while the data
 * stays unchanged, so header and content can be made to disagree.
 */
#include "support/dbm_file_builder.h"

#include "support/file_bytes.h"

using namespace kestal;

namespace kestal_test {

namespace {

// The size covers the body alone, not the 8 bytes of id and size before it.
void put_chunk(std::vector<u8>& out, const char* id, const std::vector<u8>& body) {
    put_text(out, id, 4);
    put32_be(out, static_cast<u32>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
}

// Serves both envelope chunks, which share one layout: a count, then 136 bytes for each envelope
// (8 of settings and 32 points of 4 bytes).
std::vector<u8> envelopes(const std::vector<DbmEnvelopeDesc>& list) {
    std::vector<u8> b;
    put16_be(b, static_cast<u16>(list.size()));
    for (const DbmEnvelopeDesc& e : list) {
        put16_be(b, e.instrument);
        put8(b, e.flags);
        put8(b, static_cast<u8>(e.points.size()));
        put8(b, e.sustain1);
        put8(b, e.loop_start);
        put8(b, e.loop_end);
        put8(b, e.sustain2);
        // The point table has a fixed size, so unused places are filled with zeros; otherwise the
        // next envelope would start at the wrong offset.
        for (std::size_t i = 0; i < 32; ++i) {
            put16_be(b, i < e.points.size() ? e.points[i].first : 0);
            put16_be(b, i < e.points.size() ? e.points[i].second : 0);
        }
    }
    return b;
}

}  // namespace

std::vector<u8> DbmFile::build() const {
    std::vector<u8> out;
    put_text(out, "DBM0", 4);
    put16_be(out, 0x0222);
    put16_be(out, 0);
    std::vector<u8> b;
    put_text(b, title, 44);
    put_chunk(out, "NAME", b);
    b.clear();
    put16_be(b, static_cast<u16>(instrument_count >= 0 ? instrument_count : static_cast<int>(instruments.size())));
    put16_be(b, static_cast<u16>(samples.size()));
    put16_be(b, 1);
    put16_be(b, static_cast<u16>(pattern_count >= 0 ? pattern_count : static_cast<int>(patterns.size())));
    put16_be(b, channels);
    put_chunk(out, "INFO", b);
    if (with_song) {
        b.clear();
        put_text(b, "first song", 44);
        put16_be(b, static_cast<u16>(orders.size()));
        for (u16 o : orders) put16_be(b, o);
        put_chunk(out, "SONG", b);
    }
    b.clear();
    for (const DbmInstrumentDesc& in : instruments) {
        put_text(b, in.name, 30);
        put16_be(b, in.sample);
        put16_be(b, in.volume);
        put32_be(b, in.frequency);
        put32_be(b, in.loop_start);
        put32_be(b, in.loop_length);
        put16_be(b, static_cast<u16>(in.panning));
        put16_be(b, in.flags);
    }
    put_chunk(out, "INST", b);
    // An empty envelope list leaves out the whole chunk instead of writing one with a count of 0.
    if (!volume_envelopes.empty()) put_chunk(out, "VENV", envelopes(volume_envelopes));
    if (!panning_envelopes.empty()) put_chunk(out, "PENV", envelopes(panning_envelopes));
    b.clear();
    for (const DbmPatternDesc& p : patterns) {
        std::vector<u8> data;
        // Scanning all cells once per row puts them in row order whatever their order in the list.
        // Cells of one row keep their list order, and a cell whose row is not below p.rows is
        // dropped.
        for (u16 row = 0; row < p.rows; ++row) {
            for (const DbmCellDesc& c : p.cells) {
                if (c.row != row) continue;
                put8(data, c.channel);
                u8 flags = 0;
                // The position in this array is the field's bit in the flags byte and also its
                // place in the stream. A cell with only note and effect1 gets flags 1 + 4 = 5,
                // followed by those two bytes. A value of 0 counts as present.
                const int fields[] = {c.note, c.instrument, c.effect1, c.parameter1, c.effect2, c.parameter2};
                for (int i = 0; i < 6; ++i)
                    if (fields[i] >= 0) flags = static_cast<u8>(flags | (1 << i));
                put8(data, flags);
                for (int f : fields)
                    if (f >= 0) put8(data, static_cast<u8>(f));
            }
            // A zero where a channel number would stand ends the row, which is why channels count
            // from 1. An empty row is just this byte.
            put8(data, 0);
        }
        put16_be(b, p.rows);
        put32_be(b, static_cast<u32>(data.size()));
        b.insert(b.end(), data.begin(), data.end());
    }
    put_chunk(out, "PATT", b);
    b.clear();
    for (const DbmSampleDesc& s : samples) {
        put32_be(b, s.flags);
        // Bytes per frame, with the 32-bit flag taking precedence: 10 bytes of data with flags 2
        // are stored as 5 frames.
        const u32 unit = (s.flags & 4) ? 4 : (s.flags & 2) ? 2 : 1;
        put32_be(b, static_cast<u32>(s.frames >= 0 ? s.frames : static_cast<long long>(s.data.size() / unit)));
        b.insert(b.end(), s.data.begin(), s.data.end());
    }
    put_chunk(out, "SMPL", b);
    return out;
}

}  // namespace kestal_test
