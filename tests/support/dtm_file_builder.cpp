/*
 * Assembles a DTM module as a run of big-endian chunks: song header, orders, an optional SV19
 * block, pattern and sample tables, then one chunk for each pattern and each sample with data.
 * build() reuses one body buffer, which is cleared before every chunk and framed by chunk(). The
 * pattern count is a field of its own and is not derived from the pattern list, so a test adding
 * patterns has to set it as well.
 */
#include "support/dtm_file_builder.h"

#include "support/file_bytes.h"

namespace kestal_test {

namespace {

// Copies exactly four characters, so the id needs that many. The size excludes the 8 bytes of id
// and size.
void chunk(std::vector<u8>& out, const char* id, const std::vector<u8>& body) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(id[i]));
    put32_be(out, static_cast<u32>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
}

}  // namespace

// Volume has six bits (0 to 63) and shares its byte with the top two bits of the instrument.
// Octave 3, semitone 5, volume 40, instrument 18, effect 12 and parameter 7 give 0x35, 0xA1, 0x2C,
// 0x07.
std::array<u8, 4> dtm_cell(u8 octave, u8 semitone, u8 volume, u8 instrument, u8 effect, u8 parameter) {
    return {static_cast<u8>((octave << 4) | semitone), static_cast<u8>((volume << 2) | ((instrument >> 4) & 3)),
            static_cast<u8>(((instrument & 0x0F) << 4) | (effect & 0x0F)), parameter};
}

std::vector<u8> DtmFile::build() const {
    std::vector<u8> out;
    std::vector<u8> b;
    put16_be(b, 0);
    put16_be(b, mono);
    put16_be(b, 0);
    put16_be(b, speed);
    put16_be(b, tempo);
    put32_be(b, 8363);
    put_text(b, title, 20);
    chunk(out, "D.T.", b);

    b.clear();
    put16_be(b, static_cast<u16>(orders.size()));
    put16_be(b, restart);
    put32_be(b, 0);
    // Always 128 entries, zero after the last order, while the count written above keeps the real
    // list size.
    for (std::size_t i = 0; i < 128; ++i) b.push_back(i < orders.size() ? orders[i] : 0);
    chunk(out, "S.Q.", b);

    if (sv19) {
        b.clear();
        put16_be(b, sv19->first);
        put32_be(b, 0);
        for (u16 p : sv19->second) put16_be(b, p);
        b.resize(b.size() + 32, 0);
        chunk(out, "SV19", b);
    }

    b.clear();
    put16_be(b, channels);
    put16_be(b, pattern_count);
    // The version field takes 4 bytes either way; without a version string it is zero.
    if (pattern_version.empty()) {
        put32_be(b, 0);
    } else {
        put_text(b, pattern_version, 4);
    }
    chunk(out, "PATT", b);

    b.clear();
    put16_be(b, static_cast<u16>(samples.size()));
    for (const DtmSampleDesc& s : samples) {
        put32_be(b, 0);
        put32_be(b, s.length);
        put8(b, s.finetune);
        put8(b, s.volume);
        put32_be(b, s.loop_start);
        put32_be(b, s.loop_length);
        put_text(b, s.name, 22);
        put8(b, 0);
        put8(b, s.bits);
        put32_be(b, 0);
        put32_be(b, s.frequency);
    }
    chunk(out, "INST", b);

    for (const DtmPattern& p : patterns) {
        b.clear();
        put32_be(b, 0xFFFFFFFFu);
        // Each pattern carries its own number, so the list may be out of order or have gaps.
        put16_be(b, p.number);
        put16_be(b, p.rows);
        // The cell total follows from rows and channels, not from the list: missing cells are
        // written as zeros and surplus ones are ignored.
        const std::size_t cells = static_cast<std::size_t>(p.rows) * channels;
        for (std::size_t i = 0; i < cells; ++i) {
            const std::array<u8, 4> c = i < p.cells.size() ? p.cells[i] : std::array<u8, 4>{};
            b.insert(b.end(), c.begin(), c.end());
        }
        chunk(out, "DAPT", b);
    }
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // A sample without data keeps its INST entry but gets no data chunk. The others are stored
        // under their zero-based list index, so skipping one does not renumber the rest.
        if (samples[i].data.empty()) continue;
        b.clear();
        put16_be(b, static_cast<u16>(i));
        b.insert(b.end(), samples[i].data.begin(), samples[i].data.end());
        chunk(out, "DAIT", b);
    }
    return out;
}

}  // namespace kestal_test
