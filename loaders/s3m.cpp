// Scream Tracker 3 modules (and the S3M files other trackers write).

#include <cstdlib>
#include <cstring>

#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/track.h"
#include "loaders/s3m_it_common.h"

namespace kestal {

namespace {

constexpr int kChannels = 32;
constexpr int kRows = 64;
constexpr u32 kMaxSampleLength = 64000;
// A sample's packing byte of 4 marks 4-bit table-coded 8-bit data.
constexpr u8 kPackingAdpcm = 4;
constexpr u8 kNoValue = 255;

struct S3mHeader {
    u8 song_name[28];
    u8 end_of_text;
    u8 file_type;
    u16 reserved;
    u16 order_count;
    u16 instrument_count;
    u16 pattern_count;
    u16 flags;
    u16 version;
    u16 sample_format;
    u8 signature[4];
    u8 global_volume;
    u8 initial_speed;
    u8 initial_tempo;
    u8 master_volume;
    u8 ultra_click;
    u8 panning_present;
    u8 reserved2[8];
    u16 special;
    u8 channel_settings[kChannels];
};

struct TrackerName {
    const char* text;
    int digit_position;  // -1: the text carries no version digits
};

constexpr TrackerName S3M_TRACKER_NAMES[] = {
    {"Screamtracker x.xx", 14},
    {"Imago Orpheus x.xx (S3M format)", 14},
    {"Impulse Tracker x.xx (S3M format)", 16},
    {"Unknown tracker x.xx (S3M format)", 16},
    {"Impulse Tracker 2.14p3 (S3M format)", -1},
    {"Impulse Tracker 2.14p4 (S3M format)", -1},
};

constexpr u16 kFlagFastSlides = 0x40;
constexpr u8 kPanningTablePresent = 0xFC;

S3mCell* s3m_pattern = nullptr;  // kChannels x kRows cells, channel-major
S3mHeader* s3m_header = nullptr;
u16* s3m_pointers = nullptr;
int s3m_tracker = 0;

int s3m_test() {
    u8 id[4];
    if (!ldr_seek(44)) return 0;
    if (!rd_bytes(id, 4, ldr_reader)) return 0;
    return std::memcmp(id, "SCRM", 4) == 0 ? 1 : 0;
}

int s3m_init() {
    s3m_pattern = static_cast<S3mCell*>(mem_calloc(kChannels * kRows, sizeof(S3mCell)));
    s3m_header = static_cast<S3mHeader*>(mem_zalloc(sizeof(S3mHeader)));
    if (!ldr_orders_alloc_lookup()) return 0;
    return s3m_pattern != nullptr && s3m_header != nullptr ? 1 : 0;
}

void s3m_cleanup() {
    std::free(s3m_pattern);
    s3m_pattern = nullptr;
    std::free(s3m_pointers);
    s3m_pointers = nullptr;
    std::free(s3m_header);
    s3m_header = nullptr;
    ldr_orders_free();
}

char* s3m_load_title() { return ldr_read_text_at(0, 28, 0); }

int read_header(S3mHeader& h) {
    Reader* r = ldr_reader;
    rd_bytes(h.song_name, 28, r);
    h.end_of_text = ldr_read_u8();
    h.file_type = ldr_read_u8();
    h.reserved = rd_u16_le(r);
    h.order_count = rd_u16_le(r);
    h.instrument_count = rd_u16_le(r);
    h.pattern_count = rd_u16_le(r);
    h.flags = rd_u16_le(r);
    h.version = rd_u16_le(r);
    h.sample_format = rd_u16_le(r);
    rd_bytes(h.signature, 4, r);
    h.global_volume = ldr_read_u8();
    h.initial_speed = ldr_read_u8();
    h.initial_tempo = ldr_read_u8();
    h.master_volume = ldr_read_u8();
    h.ultra_click = ldr_read_u8();
    h.panning_present = ldr_read_u8();
    rd_bytes(h.reserved2, 8, r);
    h.special = rd_u16_le(r);
    rd_bytes(h.channel_settings, kChannels, r);
    return ldr_at_end() ? 0 : 1;
}

char* tracker_type_name(u16 version) {
    int t = version >> 12;
    if (t == 0 || t >= 4) {
        t = 3;
    } else if (version >= 0x3217) {
        t = 5;
    } else if (version >= 0x3216) {
        t = 4;
    } else {
        t -= 1;
    }
    s3m_tracker = t;
    const TrackerName& name = S3M_TRACKER_NAMES[t];
    char* text = mem_copy_text(name.text, std::strlen(name.text));
    if (text != nullptr && name.digit_position >= 0) {
        const int p = name.digit_position;
        text[p] = static_cast<char>('0' + ((version >> 8) & 0xF));
        text[p + 2] = static_cast<char>('0' + ((version >> 4) & 0xF));
        text[p + 3] = static_cast<char>('0' + (version & 0xF));
    }
    return text;
}

bool channel_enabled(int channel) { return s3m_header->channel_settings[channel] < 32; }

// Seeks to a pattern's packed rows. A pointer of 0 means the pattern is
// stored empty; the answer is false then and the caller treats it as such.
bool seek_pattern(u16 pattern) {
    const u16 paragraph = s3m_pointers[s3m_header->instrument_count + pattern];
    if (paragraph == 0) return false;
    // A position the stream cannot seek to reads as the end of the data.
    if (!ldr_seek(static_cast<u64>(paragraph) * 16 + 2)) {
        ldr_reader->seek_to(ldr_reader, 0, SEEK_END);
        ldr_reader->read_byte(ldr_reader);
    }
    return true;
}

// Marks every file channel that carries data in the pattern at the reader.
int s3m_scan_channels() {
    Reader* r = ldr_reader;
    for (int row = 0; row < kRows; ++row) {
        for (;;) {
            const int flag = r->read_byte(r);
            if (flag < 0) {
                lib_error = ERR_LOAD_PATTERN;
                return 1;
            }
            if (flag == 0) break;
            const int channel = flag & 0x1F;
            if (channel_enabled(channel)) channel_remap[channel] = 0;
            int skip = 0;
            if (flag & 0x20) skip += 2;
            if (flag & 0x40) skip += 1;
            if (flag & 0x80) skip += 2;
            for (int i = 0; i < skip; ++i) r->read_byte(r);
        }
    }
    return 0;
}

// Unpacks the pattern at the reader into s3m_pattern.
int s3m_read_pattern() { return ldr_unpack_s3m_pattern(s3m_pattern, kChannels); }

u8* s3m_convert_track(const S3mCell* cells) {
    const int flags = s3m_tracker == 1 ? (CMD_OLD_EFFECTS | CMD_DROP_SAX) : CMD_OLD_EFFECTS;
    trk_reset();
    for (int row = 0; row < kRows; ++row) {
        const S3mCell& cell = cells[row];
        ldr_write_s3m_cell(cell, 0, false);
        ldr_convert_s3m_command(cell.command, cell.parameter, flags);
        trk_new_row();
    }
    return trk_dup();
}

int read_samples() {
    if (!ldr_alloc_samples()) return 0;
    for (u16 i = 0; i < s3m_header->instrument_count; ++i) {
        Sample& s = ldr_module.samples[i];
        S3mSampleHeader h;
        if (!ldr_seek(static_cast<u64>(s3m_pointers[i]) * 16) || !ldr_read_s3m_sample_header(h)) {
            return ldr_fail(ERR_LOAD_SAMPLEINFO);
        }
        u32 length = h.length;
        if (length > kMaxSampleLength) length = kMaxSampleLength;

        s.name = ldr_dup_string(h.name, sizeof h.name, 0);
        s.speed = h.c2_speed;
        s.length = length;
        s.loop_start = h.loop_start;
        s.loop_end = h.loop_end;
        s.volume = h.volume;
        s.seek_pos = ldr_s3m_sample_offset(h);
        s.flags = 0;
        if (h.flags & 0x01) s.flags |= SMP_LOOP;
        if (h.packing == kPackingAdpcm && (h.flags & 0x04) == 0) {
            // 4-bit table codes of signed 8-bit frames.
            s.flags |= SMP_ADPCM4 | SMP_SIGNED;
        } else {
            if (h.flags & 0x04) s.flags |= SMP_16BIT;
            if (s3m_header->sample_format == 1) s.flags |= SMP_SIGNED;
        }
        // Both channels follow one another, the left one first.
        if (h.flags & 0x02) s.flags |= SMP_STEREO;
        // Paragraph 0 is the file header, never sample data; a seek position
        // of 0 would make the sample pipeline read on from wherever the
        // previous sample ended.
        if (std::memcmp(h.signature, "SCRS", 4) != 0 || s.seek_pos == 0) s.length = 0;
    }
    return 1;
}

int s3m_load(int scan_hidden) {
    Reader* r = ldr_reader;
    Module& m = ldr_module;
    S3mHeader& h = *s3m_header;

    // Filter tables are process-wide; a module loaded before must not lend its
    // filter settings to this one.
    ldr_reset_filters();

    if (!read_header(h)) return ldr_fail(ERR_LOAD_HEADER);
    m.type_name = tracker_type_name(h.version);
    if (m.type_name == nullptr) return 0;
    m.title = ldr_dup_string(h.song_name, 28, 0);

    m.num_patterns = h.pattern_count;
    m.restart_position = 0;
    m.num_samples = m.num_instruments = h.instrument_count;
    m.initial_speed = h.initial_speed;
    m.initial_tempo = h.initial_tempo;
    m.initial_volume = static_cast<u8>(h.global_volume << 1);
    m.rules = RULES_SCREAMTRACKER3;
    m.flags |= MOD_ARP_MEMORY | MOD_OWN_PANNING;
    if (h.version == 0x1300 || (h.flags & kFlagFastSlides) != 0) m.flags |= MOD_SLIDE_TICK0;
    m.tempo_threshold = 32;

    if (!ldr_alloc_positions(h.order_count)) return 0;
    file_orders = static_cast<u16*>(mem_calloc(h.order_count, sizeof(u16)));
    if (file_orders == nullptr) return 0;
    for (u16 i = 0; i < h.order_count; ++i) {
        u16 order = ldr_read_u8();
        if (order >= h.pattern_count && order < FILE_ORDER_SKIP) order = FILE_ORDER_END;
        file_orders[i] = order;
    }
    if (ldr_at_end()) return ldr_fail(ERR_LOAD_HEADER);
    file_order_count = h.order_count;
    ldr_build_orders(scan_hidden);

    const u32 pointer_count = static_cast<u32>(h.instrument_count) + h.pattern_count;
    s3m_pointers = static_cast<u16*>(mem_calloc(pointer_count == 0 ? 1 : pointer_count, sizeof(u16)));
    if (s3m_pointers == nullptr) return 0;
    if (pointer_count > 0) rd_u16_le_array(s3m_pointers, static_cast<s32>(pointer_count), r);
    u8 pan_table[kChannels];
    const bool has_pan_table = h.panning_present == kPanningTablePresent;
    if (has_pan_table) rd_bytes(pan_table, kChannels, r);
    if (ldr_at_end()) return ldr_fail(ERR_LOAD_HEADER);

    if (!read_samples()) return 0;

    // Channel discovery: the channels used anywhere get dense module numbers.
    m.num_channels = 0;
    std::memset(channel_remap, -1, sizeof channel_remap);
    for (u16 p = 0; p < h.pattern_count; ++p) {
        if (!seek_pattern(p)) continue;
        if (s3m_scan_channels() != 0) return 0;
    }
    ldr_number_channels(kChannels);
    if (m.num_channels == 0 || h.pattern_count == 0) return ldr_fail(ERR_MODULE_FORMAT);

    for (int c = 0; c < kChannels; ++c) {
        if (!channel_enabled(c) || channel_remap[c] < 0) continue;
        m.panning[channel_remap[c]] = h.channel_settings[c] < 8 ? 48 : 192;
    }
    if (has_pan_table) {
        for (int c = 0; c < kChannels; ++c) {
            if (!channel_enabled(c) || channel_remap[c] < 0) continue;
            if (pan_table[c] & 0x20) m.panning[channel_remap[c]] = static_cast<u16>((pan_table[c] & 0x0F) << 4);
        }
    }

    const u32 track_count = static_cast<u32>(h.pattern_count) * m.num_channels;
    if (track_count > 0xFFFF) return ldr_fail(ERR_MODULE_FORMAT);
    m.num_tracks = static_cast<u16>(track_count);
    if (!ldr_alloc_tracks() || !ldr_alloc_patterns()) return 0;

    u16 next_track = 0;
    for (u16 p = 0; p < h.pattern_count; ++p) {
        if (seek_pattern(p)) {
            if (!s3m_read_pattern()) return 0;
        } else {
            std::memset(s3m_pattern, kNoValue, sizeof(S3mCell) * kChannels * kRows);
        }
        for (int j = 0; j < m.num_channels; ++j) {
            u8* track = s3m_convert_track(&s3m_pattern[j * kRows]);
            if (track == nullptr) return 0;  // the allocation left ERR_NO_MEMORY
            m.tracks[next_track++] = track;
        }
    }
    return 1;
}

}  // namespace

Loader loader_s3m = {
    nullptr, "S3M", "S3M (Scream Tracker 3)", s3m_init, s3m_test, s3m_load, s3m_cleanup, s3m_load_title,
};

}  // namespace kestal
