/*
 * Builds a General DigiMusic module from a GdmFile description. The header is written first with
 * zeros where the section offsets belong, and the position of each such field is remembered. As
 * the orders, sample headers, patterns and sample data are appended, the current output size is
 * patched into the matching field. Patterns go through pack_pattern unless the test supplies raw
 * bytes for them.
 */
#include "support/gdm_file_builder.h"

#include <algorithm>
#include <cstring>

#include "support/file_bytes.h"

using namespace kestal;

namespace kestal_test {

namespace {

// Packs 64 rows, each ended by a zero byte. Events are picked by row, so they need not be sorted,
// but those in one row keep their vector order and a row outside 0-63 is dropped. An event on
// channel 0 needs a note or an effect, since its flag byte would otherwise be the row end.
std::vector<u8> pack_pattern(const std::vector<GdmEvent>& events) {
    std::vector<u8> packed;
    for (int row = 0; row < 64; ++row) {
        for (const GdmEvent& e : events) {
            if (e.row != row) continue;
            u8 flag = static_cast<u8>(e.channel & 0x1F);
            if (e.note >= 0) flag |= 0x20;
            if (!e.effects.empty()) flag |= 0x40;
            packed.push_back(flag);
            if (e.note >= 0) {
                packed.push_back(static_cast<u8>(e.note));
                packed.push_back(e.instrument);
            }
            for (std::size_t i = 0; i < e.effects.size(); ++i) {
                const GdmEffect& fx = e.effects[i];
                u8 code = static_cast<u8>((fx.slot << 6) | (fx.effect & 0x1F));
                // Bit 0x20 says another effect follows: slot 1, effect 3 with a successor is
                // stored as 0x63.
                if (i + 1 < e.effects.size()) code |= 0x20;
                packed.push_back(code);
                packed.push_back(fx.parameter);
            }
        }
        packed.push_back(0);
    }
    return packed;
}

}  // namespace

GdmFile::GdmFile() {
    std::fill(std::begin(panning_map), std::end(panning_map), u8{255});
    panning_map[0] = 0;
    panning_map[1] = 15;
    panning_map[2] = 15;
    panning_map[3] = 0;
}

std::vector<u8> GdmFile::build() const {
    std::vector<u8> out;
    out.insert(out.end(), {'G', 'D', 'M', 0xFE});
    put_text(out, title, 32);
    put_text(out, "musician", 32);
    out.insert(out.end(), {0x0D, 0x0A, 0x1A, 'G', 'M', 'F', 'S'});
    put8(out, major_version);
    put8(out, minor_version);
    put16_le(out, 0);
    put16_le(out, 0);
    out.insert(out.end(), panning_map, panning_map + 32);
    put8(out, master_volume);
    put8(out, speed);
    put8(out, tempo);
    put16_le(out, 0);
    const std::size_t order_field = out.size();
    put32_le(out, 0);
    // Counts are stored less one, so a single order gives 0; the vectors must not be empty.
    put8(out, static_cast<u8>(orders.size() - 1));
    const std::size_t pattern_field = out.size();
    put32_le(out, 0);
    put8(out, static_cast<u8>(patterns.size() - 1));
    const std::size_t sample_header_field = out.size();
    put32_le(out, 0);
    const std::size_t sample_data_field = out.size();
    put32_le(out, 0);
    put8(out, static_cast<u8>(samples.size() - 1));
    out.resize(out.size() + 20, 0);  // message, scroller and graphic fields

    set32_le(out, order_field, static_cast<u32>(out.size()));
    out.insert(out.end(), orders.begin(), orders.end());

    set32_le(out, sample_header_field, static_cast<u32>(out.size()));
    for (const GdmSample& s : samples) {
        put_text(out, s.name, 32);
        put_text(out, "file.raw", 12);
        put8(out, 0);
        put32_le(out, s.length);
        put32_le(out, s.loop_start);
        put32_le(out, s.loop_end);
        put8(out, s.flags);
        put16_le(out, s.rate);
        put8(out, s.volume);
        put8(out, s.panning);
    }

    set32_le(out, pattern_field, static_cast<u32>(out.size()));
    for (std::size_t p = 0; p < patterns.size(); ++p) {
        const std::vector<u8> events =
            p < raw_patterns.size() && !raw_patterns[p].empty() ? raw_patterns[p] : pack_pattern(patterns[p]);
        // The length word counts itself: an empty pattern packs to 64 row ends and is stored as
        // 66.
        put16_le(out, static_cast<u16>(events.size() + 2));
        out.insert(out.end(), events.begin(), events.end());
    }

    set32_le(out, sample_data_field, static_cast<u32>(out.size()));
    // Only the start of the whole block is recorded in the header; s.length is written
    // independently of the size of s.data.
    for (const GdmSample& s : samples) out.insert(out.end(), s.data.begin(), s.data.end());
    return out;
}

}  // namespace kestal_test
