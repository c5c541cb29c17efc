/*
 * Serialises a song description held in memory into the bytes of an AMF module. The constructor
 * sets up a minimal song in which order, track table and stored tracks agree, and build() writes
 * header, orders, sample headers, track table, tracks and sample data in that order. Header counts
 * come from the vectors at build time, so a test edits the lists and has no count to keep in step.
 */
#include "support/amf_file_builder.h"

#include <algorithm>

#include "support/file_bytes.h"

using namespace kestal;

namespace kestal_test {

AmfFile::AmfFile() {
    AmfOrder order;
    // Runs with the default of 4 channels, giving tracks 1 to 4. Changing channels later does not
    // resize the order, the table or the stored tracks.
    for (u16 c = 1; c <= channels; ++c) {
        order.tracks.push_back(c);
        track_table.push_back(c);
        stored_tracks.emplace_back();
    }
    orders.push_back(order);
}

std::vector<u8> AmfFile::build() const {
    std::vector<u8> out = {'A', 'M', 'F', version};
    put_text(out, title, 32);
    put8(out, static_cast<u8>(samples.size()));
    put8(out, static_cast<u8>(orders.size()));
    put16_le(out, static_cast<u16>(track_table.size()));
    put8(out, channels);
    const int pans = version >= 13 ? 32 : 16;
    for (int c = 0; c < pans; ++c) put8(out, static_cast<u8>(version == 10 ? 0 : pan_positions[c]));
    if (version >= 13) {
        put8(out, tempo);
        put8(out, speed);
    }
    for (const AmfOrder& o : orders) {
        if (version == 14) put16_le(out, o.rows);
        for (u16 t : o.tracks) put16_le(out, t);
    }
    const bool long_headers = version >= 11 || long_sample_headers;
    for (const AmfSample& s : samples) {
        put8(out, s.type);
        put_text(out, s.name, 32);
        put_text(out, "file.smp", 13);
        put32_le(out, s.data_index);
        put32_le(out, s.length);
        put16_le(out, s.rate);
        put8(out, s.volume);
        if (long_headers) {
            put32_le(out, s.loop_start);
            put32_le(out, s.loop_end);
        } else {
            put16_le(out, static_cast<u16>(s.loop_start));
        }
    }
    for (u16 t : track_table) put16_le(out, t);
    for (const std::vector<AmfEvent>& track : stored_tracks) {
        // The event count takes 24 bits, low 16 first: 65537 events are written as 1 and then 1.
        put16_le(out, static_cast<u16>(track.size() & 0xFFFF));
        put8(out, static_cast<u8>(track.size() >> 16));
        for (const AmfEvent& e : track) {
            put8(out, e.row);
            put8(out, e.command);
            put8(out, static_cast<u8>(e.value));
        }
    }
    std::vector<const AmfSample*> by_index;
    for (const AmfSample& s : samples)
        if (s.type != 0) by_index.push_back(&s);
    // Headers stay in list order while data follows data_index. The stable sort keeps samples with
    // equal indices in list order.
    std::stable_sort(by_index.begin(), by_index.end(),
                     [](const AmfSample* a, const AmfSample* b) { return a->data_index < b->data_index; });
    for (const AmfSample* s : by_index) out.insert(out.end(), s->data.begin(), s->data.end());
    return out;
}

}  // namespace kestal_test
