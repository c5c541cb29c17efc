/*
 * Turns a FarFile description into the bytes of a Farandole module, front to back, with no field
 * patched afterwards. Sizes stored ahead of their data are therefore worked out first: the pattern
 * bodies are built in memory before the size table is written. The override fields change only the
 * number stored in the file, so a test can make a header disagree with the data behind it.
 */
#include "support/far_file_builder.h"

#include <algorithm>
#include <cstring>

#include "support/file_bytes.h"

using namespace kestal;

namespace kestal_test {

std::vector<u8> FarFile::build() const {
    std::vector<u8> out = {'F', 'A', 'R', 0xFE};
    put_text(out, title, 40);
    out.push_back(0x0D);
    out.push_back(0x0A);
    out.push_back(0x1A);
    // 869 is the 98 fixed bytes before the message, 259 for the order table and its three trailing
    // bytes, and 512 for the pattern sizes.
    put16_le(out, static_cast<u16>(header_length >= 0 ? header_length : 869 + static_cast<int>(message.size())));
    out.push_back(0x10);               // version
    out.insert(out.end(), 16, 1);      // channels on
    out.insert(out.end(), 9, 0);       // editor state
    out.push_back(ticks_per_row);
    out.insert(out.end(), panning.begin(), panning.end());
    out.insert(out.end(), 4, 0);       // marks and display mode
    put16_le(out, static_cast<u16>(message.size()));
    out.insert(out.end(), message.begin(), message.end());

    for (std::size_t i = 0; i < 256; ++i) out.push_back(i < orders.size() ? orders[i] : 0xFF);
    out.push_back(static_cast<u8>(patterns.size()));
    out.push_back(static_cast<u8>(order_count >= 0 ? order_count : static_cast<int>(orders.size())));
    out.push_back(0);  // loop position

    std::vector<std::vector<u8>> bodies;
    for (const FarPattern& p : patterns) {
        std::vector<u8> body;
        // A pattern with no rows keeps an empty body, so its size is stored as 0 and its cells are
        // ignored.
        if (p.rows > 0) {
            body.push_back(static_cast<u8>(p.break_row >= 0 ? p.break_row : p.rows - 2));  // break row
            body.push_back(0);                            // tempo
            body.resize(2 + static_cast<std::size_t>(p.rows) * 64, 0);
            for (const FarCell& c : p.cells) {
                // Row and channel must lie inside the body; row 1, channel 2 starts at 2 + 64 + 8
                // = 74.
                u8* cell = &body[2 + static_cast<std::size_t>(c.row) * 64 + static_cast<std::size_t>(c.channel) * 4];
                cell[0] = c.note;
                cell[1] = c.instrument;
                cell[2] = c.volume;
                cell[3] = c.effect;
            }
        }
        bodies.push_back(body);
    }
    for (std::size_t i = 0; i < 256; ++i) {
        u16 size = 0;
        if (i < patterns.size()) {
            size = static_cast<u16>(patterns[i].size_override >= 0 ? patterns[i].size_override : bodies[i].size());
        }
        put16_le(out, size);
    }
    for (const std::vector<u8>& body : bodies) out.insert(out.end(), body.begin(), body.end());

    if (!write_sample_map) return out;
    u8 map[8] = {};
    // Bit i & 7 of byte i / 8 marks a present sample, so sample 9 sets bit 1 of byte 1.
    for (std::size_t i = 0; i < samples.size() && i < 64; ++i)
        if (samples[i]) map[i / 8] = static_cast<u8>(map[i / 8] | (1 << (i & 7)));
    out.insert(out.end(), map, map + 8);
    for (const std::optional<FarSample>& s : samples) {
        if (!s) continue;
        put_text(out, s->name, 32);
        put32_le(out, s->length);
        out.push_back(0);  // finetune
        out.push_back(s->volume);
        put32_le(out, s->loop_start);
        put32_le(out, s->loop_end);
        out.push_back(s->type);
        out.push_back(s->loop_mode);
        std::vector<u8> data = s->data;
        // The data must fill exactly the stored length, because the next sample header follows
        // directly.
        data.resize(s->length, 0);
        out.insert(out.end(), data.begin(), data.end());
    }
    return out;
}

}  // namespace kestal_test
