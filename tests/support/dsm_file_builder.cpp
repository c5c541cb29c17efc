/*
 * Composes a DSM module in two stages: chunks() turns the song into a list of tagged chunks, and
 * file() wraps any such list in a RIFF header. The split lets a test change the list in between,
 * while build() simply joins both stages. Song counts follow the lists unless an override is set,
 * and pattern events are packed row by row with a flag byte telling which fields follow.
 */
#include "support/dsm_file_builder.h"

#include "support/file_bytes.h"

using namespace kestal;

namespace kestal_test {

std::vector<DsmChunk> DsmFile::chunks() const {
    std::vector<DsmChunk> out;
    DsmChunk song{"SONG", {}};
    std::vector<u8>& s = song.data;
    put_text(s, title, 28);
    put16_le(s, 1);  // version
    put16_le(s, 0);  // flags
    put32_le(s, 0);  // reserved
    // An override of 0 is honoured, since only negative values mean that the list size is used.
    put16_le(s, static_cast<u16>(order_count >= 0 ? order_count : static_cast<int>(orders.size())));
    put16_le(s, static_cast<u16>(sample_count >= 0 ? sample_count : static_cast<int>(samples.size())));
    put16_le(s, static_cast<u16>(pattern_count >= 0 ? pattern_count : static_cast<int>(patterns.size())));
    put16_le(s, channels);
    put8(s, 64);
    put8(s, 64);
    put8(s, speed);
    put8(s, tempo);
    s.insert(s.end(), pan_positions, pan_positions + 16);
    // The order table has 128 places whatever the count says; unused ones are 0 and orders past
    // 128 are not written.
    for (std::size_t i = 0; i < 128; ++i) put8(s, i < orders.size() ? orders[i] : 0);
    out.push_back(song);

    for (const DsmSample& smp : samples) {
        DsmChunk inst{"INST", {}};
        std::vector<u8>& d = inst.data;
        put_text(d, "file.smp", 13);
        put16_le(d, smp.flags);
        put8(d, smp.volume);
        // The length comes from the data itself, so the header and the bytes appended after it
        // agree.
        put32_le(d, static_cast<u32>(smp.data.size()));
        put32_le(d, smp.loop_start);
        put32_le(d, smp.loop_end);
        put32_le(d, 0);
        put16_le(d, smp.rate);
        put16_le(d, 0);
        put_text(d, smp.name, 28);
        d.insert(d.end(), smp.data.begin(), smp.data.end());
        out.push_back(inst);
    }

    for (const std::vector<DsmEvent>& events : patterns) {
        std::vector<u8> packed;
        // Counts flag bytes, including the one that ends each row, but no field bytes. An empty
        // pattern therefore has 64.
        int flags = 0;
        for (int row = 0; row < 64; ++row) {
            // Rows come out in ascending order however the events are listed; an event outside
            // rows 0 to 63 matches no pass and is left out.
            for (const DsmEvent& e : events) {
                if (e.row != row) continue;
                // The low four bits hold the channel and the high four say which fields follow.
                // Channel 2 with a note and a volume gives 0x80 + 0x20 + 2 = 0xA2, then the note
                // and volume bytes in that order.
                u8 f = static_cast<u8>(e.channel & 0x0F);
                if (e.note >= 0) f |= 0x80;
                if (e.instrument >= 0) f |= 0x40;
                if (e.volume >= 0) f |= 0x20;
                if (e.command >= 0) f |= 0x10;
                packed.push_back(f);
                ++flags;
                if (e.note >= 0) packed.push_back(static_cast<u8>(e.note));
                if (e.instrument >= 0) packed.push_back(static_cast<u8>(e.instrument));
                if (e.volume >= 0) packed.push_back(static_cast<u8>(e.volume));
                // Command and parameter share one flag bit, so the parameter is written only
                // together with a command.
                if (e.command >= 0) {
                    packed.push_back(static_cast<u8>(e.command));
                    packed.push_back(e.parameter);
                }
            }
            // A zero flag byte closes the row, so an event on channel 0 needs at least one field
            // to be told apart from it.
            packed.push_back(0);
            ++flags;
        }
        DsmChunk patt{"PATT", {}};
        put16_le(patt.data, static_cast<u16>(flags));
        patt.data.insert(patt.data.end(), packed.begin(), packed.end());
        out.push_back(patt);
    }
    return out;
}

std::vector<u8> DsmFile::file(const std::vector<DsmChunk>& chunks) {
    // Bytes 4 to 7 are a placeholder, because the RIFF size is known only after the chunks are
    // appended.
    std::vector<u8> out = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'D', 'S', 'M', 'F'};
    for (const DsmChunk& c : chunks) {
        put_text(out, c.id, 4);
        put32_le(out, static_cast<u32>(c.data.size()));
        out.insert(out.end(), c.data.begin(), c.data.end());
    }
    // RIFF does not count its own tag and size field, hence the 8. With no chunks the file has 12
    // bytes and the size is 4.
    set32_le(out, 4, static_cast<u32>(out.size() - 8));
    return out;
}

}  // namespace kestal_test
