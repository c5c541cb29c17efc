/*
 * Builds an Oktalyzer song in two stages: chunks turns the song description into a list of
 * separate chunks, and okt_join writes that list after the file signature. A test can edit the
 * list in between, because the length words are only worked out when joining.
 */
#include "support/okt_file_builder.h"

#include "support/file_bytes.h"

using namespace kestal;

namespace kestal_test {

namespace {

OktChunk word_chunk(const char* id, u16 value) {
    OktChunk c{id, {}};
    put16_be(c.body, value);
    return c;
}

}  // namespace

int OktSong::channels() const {
    int n = 0;
    // A nonzero word adds two channels and a zero word one, so {1, 0, 0, 0} gives 5.
    for (u16 word : cmod) n += word != 0 ? 2 : 1;
    return n;
}

std::vector<OktChunk> OktSong::chunks() const {
    std::vector<OktChunk> out;
    OktChunk cm{"CMOD", {}};
    for (u16 word : cmod) put16_be(cm.body, word);
    out.push_back(cm);

    OktChunk samp{"SAMP", {}};
    for (const OktSampleEntry& s : samples) {
        put_text(samp.body, s.name, 20);
        put32_be(samp.body, s.length);
        put16_be(samp.body, s.loop_start_words);
        put16_be(samp.body, s.loop_length_words);
        samp.body.push_back(0);
        samp.body.push_back(s.volume);
        put16_be(samp.body, 0);
    }
    out.push_back(samp);
    if (speed >= 0) out.push_back(word_chunk("SPEE", static_cast<u16>(speed)));
    out.push_back(word_chunk("SLEN", static_cast<u16>(patterns.size())));
    out.push_back(word_chunk("PLEN", static_cast<u16>(positions.size())));
    OktChunk patt{"PATT", positions};
    // Short position lists are filled up to 128 bytes, while PLEN above keeps the real count.
    if (patt.body.size() < 128) patt.body.resize(128, 0);
    out.push_back(patt);

    const std::size_t stride = static_cast<std::size_t>(channels()) * 4;
    for (const OktPattern& p : patterns) {
        OktChunk body{"PBOD", std::vector<u8>(2 + p.rows * stride, 0)};
        body.body[0] = static_cast<u8>(p.rows >> 8);
        body.body[1] = static_cast<u8>(p.rows & 0xFF);
        for (const OktCell& c : p.cells) {
            // Cells are placed by position after the 2-byte row count: with 4 channels the stride
            // is 16, so row 2, channel 1 starts at 2 + 32 + 4 = 38.
            u8* cell = &body.body[2 + static_cast<std::size_t>(c.row) * stride + static_cast<std::size_t>(c.channel) * 4];
            cell[0] = c.note;
            cell[1] = c.instrument;
            cell[2] = c.effect;
            cell[3] = c.parameter;
        }
        out.push_back(body);
    }
    for (const OktSampleEntry& s : samples) {
        // Empty samples get no SBOD, so the bodies can be fewer than the SAMP entries.
        if (s.length != 0) out.push_back(OktChunk{"SBOD", std::vector<u8>(s.length, 0)});
    }
    return out;
}

std::vector<u8> okt_join(const std::vector<OktChunk>& chunks) {
    std::vector<u8> out;
    put_text(out, "OKTASONG", 8);
    for (const OktChunk& c : chunks) {
        put_text(out, c.id, 4);
        // An override changes the length word alone; the whole body is still written.
        put32_be(out, c.length_override >= 0 ? static_cast<u32>(c.length_override) : static_cast<u32>(c.body.size()));
        out.insert(out.end(), c.body.begin(), c.body.end());
    }
    return out;
}

}  // namespace kestal_test
