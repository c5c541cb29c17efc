/*
 * Turns song, pattern and sample descriptions into either PSM layout. The older layout computes
 * its section offsets before writing, so that arithmetic has to agree with the bytes appended
 * later. The newer one nests chunks, and each body is collected in a buffer first because its
 * length is written in front of it. Both take the same pattern structures but pack rows
 * differently: one closes a row with a zero byte, the other puts a length before it.
 */
#include "support/psm_file_builder.h"

#include "support/file_bytes.h"

namespace kestal_test {

namespace {

// The length counts the body alone, not the 8 bytes of id and length. The id needs at least four
// characters, as it is read by index.
void chunk(std::vector<u8>& out, const char* id, const std::vector<u8>& body) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(id[i]));
    put32_le(out, static_cast<u32>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
}

// Packs the rows first and adds the 4-byte header once their size is known. Rows beyond
// row_entries are written as empty ones, so the data always holds p.rows rows.
std::vector<u8> old_pattern(const PsmPattern& p) {
    std::vector<u8> body;
    for (u32 r = 0; r < p.rows; ++r) {
        if (r < p.row_entries.size()) {
            for (const PsmEntry& e : p.row_entries[r]) {
                // Channel and field flags share this byte, so the channel has to stay below 32.
                // Channel 2 with a note and a volume gives 0x02 | 0x80 | 0x40 = 0xC2.
                u8 command = e.channel;
                if (e.note >= 0) command |= 0x80;
                if (e.volume >= 0) command |= 0x40;
                if (e.effect >= 0) command |= 0x20;
                body.push_back(command);
                if (e.note >= 0) {
                    body.push_back(static_cast<u8>(e.note));
                    body.push_back(e.instrument);
                }
                if (e.volume >= 0) body.push_back(static_cast<u8>(e.volume));
                if (e.effect >= 0) {
                    body.push_back(static_cast<u8>(e.effect));
                    body.push_back(e.parameter);
                }
            }
        }
        // Zero closes the row; an entry gives the same byte only on channel 0 with no field set.
        body.push_back(0);
    }
    std::vector<u8> out;
    // Header and rows together are rounded up to a multiple of 16: 64 empty rows take 64 + 4 = 68
    // bytes and are stored as 80, the rest zeros.
    const u32 size = (static_cast<u32>(body.size()) + 4 + 15) / 16 * 16;
    put16_le(out, static_cast<u16>(size));
    out.push_back(p.rows);
    out.push_back(4);
    out.insert(out.end(), body.begin(), body.end());
    out.resize(size, 0);
    return out;
}

}  // namespace

std::vector<u8> PsmOldFile::build() const {
    std::vector<u8> pats;
    for (const PsmPattern& p : patterns) {
        const std::vector<u8> b = old_pattern(p);
        pats.insert(pats.end(), b.begin(), b.end());
    }
    // The offsets follow the write order below: a 146-byte header, the orders plus a 2-byte word,
    // 32 panning bytes, the patterns, then 64 bytes per sample record. One order puts the panning
    // at 149 and the patterns at 181.
    const u32 orders_at = 146;
    const u32 pan_at = orders_at + static_cast<u32>(orders.size()) + 2;
    const u32 patterns_at = pan_at + 32;
    const u32 samples_at = patterns_at + static_cast<u32>(pats.size());
    u32 data_at = samples_at + 64 * static_cast<u32>(samples.size());

    std::vector<u8> out;
    out.insert(out.end(), {'P', 'S', 'M', 0xFE});
    put_text(out, title, 59);
    out.push_back(0x1A);
    out.push_back(0);
    out.push_back(0x10);
    out.push_back(pattern_version);
    out.push_back(speed);
    out.push_back(tempo);
    out.push_back(255);
    put16_le(out, static_cast<u16>(orders.size()));
    put16_le(out, static_cast<u16>(orders.size()));
    put16_le(out, static_cast<u16>(pattern_count >= 0 ? pattern_count : static_cast<int>(patterns.size())));
    put16_le(out, static_cast<u16>(samples.size()));
    put16_le(out, channels);
    put16_le(out, channels);
    put32_le(out, orders_at);
    put32_le(out, pan_at);
    put32_le(out, patterns_at);
    put32_le(out, samples_at);
    put32_le(out, 0);
    put32_le(out, static_cast<u32>(pats.size()));
    out.resize(146, 0);
    out.insert(out.end(), orders.begin(), orders.end());
    put16_le(out, 0);
    for (std::size_t c = 0; c < 32; ++c) out.push_back(c < panning.size() ? panning[c] : 0);
    out.insert(out.end(), pats.begin(), pats.end());
    for (const PsmSampleDesc& s : samples) {
        put_text(out, "file.smp", 13);
        put_text(out, s.name, 24);
        // data_at starts behind the last record and advances by each sample's size, so the data
        // has to be appended in this same sample order.
        put32_le(out, data_at);
        put32_le(out, 0);
        put16_le(out, s.number);
        out.push_back(s.type);
        put32_le(out, static_cast<u32>(s.data.size()));
        put32_le(out, s.loop_start);
        put32_le(out, s.loop_end);
        out.push_back(0);
        out.push_back(s.volume);
        put16_le(out, s.frequency);
        data_at += static_cast<u32>(s.data.size());
    }
    for (const PsmSampleDesc& s : samples) out.insert(out.end(), s.data.begin(), s.data.end());
    return out;
}

std::vector<u8> PsmNewFile::build() const {
    std::vector<u8> body;
    std::vector<u8> b;
    put_text(b, title, title.size());
    chunk(body, "TITL", b);
    for (const PsmPattern& p : patterns) {
        // These four bytes hold the place of the pattern's length, which is set after the rows are
        // packed and counts itself.
        b.assign(4, 0);
        put_text(b, p.name + "    ", 4);
        put16_le(b, p.rows);
        for (u32 r = 0; r < p.rows; ++r) {
            std::vector<u8> row;
            if (r < p.row_entries.size()) {
                for (const PsmEntry& e : p.row_entries[r]) {
                    u8 flags = 0;
                    if (e.note >= 0) flags |= 0xC0;
                    if (e.volume >= 0) flags |= 0x20;
                    if (e.effect >= 0) flags |= 0x10;
                    row.push_back(flags);
                    row.push_back(e.channel);
                    if (e.note >= 0) {
                        row.push_back(static_cast<u8>(e.note));
                        row.push_back(e.instrument);
                    }
                    if (e.volume >= 0) row.push_back(static_cast<u8>(e.volume));
                    if (e.effect >= 0) {
                        row.push_back(static_cast<u8>(e.effect));
                        row.push_back(e.parameter);
                    }
                }
            }
            // The row length includes its own two bytes, so an empty row stores 2.
            put16_le(b, static_cast<u16>(row.size() + 2));
            b.insert(b.end(), row.begin(), row.end());
        }
        set32_le(b, 0, static_cast<u32>(b.size()));
        chunk(body, "PBOD", b);
    }
    std::vector<u8> song;
    put_text(song, "MAINSONG ", 9);
    song.push_back(1);
    song.push_back(channels);
    std::vector<u8> prog;
    const u16 commands = static_cast<u16>(panning.size() + 1 + orders.size() + (loop_back ? 1 : 0));
    put16_le(prog, commands);
    prog.insert(prog.end(), {0x0C, 0x00, 0xFF, 0x00, 0x00, 0x01, 0x00});
    for (std::size_t i = 0; i < panning.size(); ++i) {
        const u8 flags = i < panning_flags.size() ? panning_flags[i] : 0;
        prog.insert(prog.end(), {0x0D, panning[i].first, panning[i].second, flags});
    }
    prog.insert(prog.end(), {0x07, speed, 0x08, tempo});
    for (const std::string& o : orders) {
        prog.push_back(0x01);
        put_text(prog, o + "    ", 4);
    }
    if (loop_back) prog.insert(prog.end(), {0x04, 0x00, 0x00});
    // OPLH lies inside the SONG body, so it must be complete before SONG is measured and written.
    chunk(song, "OPLH", prog);
    chunk(body, "SONG", song);
    for (const PsmSampleDesc& s : samples) {
        b.clear();
        b.push_back(s.loop ? 0x80 : 0x00);
        put_text(b, "FILENAME", 8);
        put_text(b, "INS" + std::to_string(s.number), 4);
        put_text(b, s.name, 33);
        // Zero fill fixes the sample number at offset 52, and the later fill to 96 fixes where the
        // data starts.
        b.resize(52, 0);
        put16_le(b, s.number);
        put32_le(b, static_cast<u32>(s.data.size()));
        put32_le(b, s.loop_start);
        put32_le(b, s.loop_end);
        put16_le(b, 0);
        b.push_back(s.volume);
        put32_le(b, 0);
        put16_le(b, s.frequency);
        b.resize(96, 0);
        b.insert(b.end(), s.data.begin(), s.data.end());
        chunk(body, "DSMP", b);
    }
    std::vector<u8> out = {'P', 'S', 'M', ' '};
    // The size covers the FILE tag and the chunks, but not the 8 bytes before the tag.
    put32_le(out, static_cast<u32>(body.size() + 4));
    out.insert(out.end(), {'F', 'I', 'L', 'E'});
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace kestal_test
