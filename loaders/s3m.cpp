// Scream Tracker 3 modules (and the S3M files other trackers write).

#include <cstring>
#include <memory>
#include <vector>

#include "core/context.h"
#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/track.h"
#include "module/load.h"
#include "loaders/s3m_it_common.h"

namespace kestal {

namespace {

// Turns a Scream Tracker 3 file into the player's module in one forward pass over the header,
// orders and pointers, then by seeking to sample headers and patterns. Each pattern is visited
// twice: a scan first finds which of the 32 file channels carry data, since the module's channel
// count and track numbers depend on it, and a second visit unpacks the cells and converts them
// channel by channel into tracks. One scratch object carries the header, pointers, channel map and
// recognised tracker between the steps.
constexpr int kChannels = 32;
constexpr int kRows = 64;
constexpr u32 kMaxSampleLength = 64000;
// A sample's packing byte of 4 marks 4-bit table-coded 8-bit data.
constexpr u8 kPackingAdpcm = 4;
constexpr u8 kNoValue = 255;
// An instrument of type 2 is a melodic FM instrument.
constexpr u8 kTypeFmMelodic = 2;

// An in-memory copy of the 96-byte header, filled field by field in read_header, so neither the
// compiler's padding nor the machine's byte order affects what is read.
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

// For texts with version digits, digit_position is the index of the first x; the dot follows it,
// so the two later digits go to positions +2 and +3.
struct TrackerName {
    const char* text;
    int digit_position;  // -1: the text carries no version digits
};

// tracker_type_name picks entries by index and s3m_convert_track compares against index 1, so the
// order of the rows matters.
constexpr TrackerName S3M_TRACKER_NAMES[] = {
    {"Screamtracker x.xx", 14},
    {"Imago Orpheus x.xx (S3M format)", 14},
    {"Impulse Tracker x.xx (S3M format)", 16},
    {"Unknown tracker x.xx (S3M format)", 16},
    {"Impulse Tracker 2.14p3 (S3M format)", -1},
    {"Impulse Tracker 2.14p4 (S3M format)", -1},
};

constexpr u16 kFlagFastSlides = 0x40;
// The 32-byte panning table is read after the pointers when panning_present holds exactly this
// value; otherwise the channel settings alone decide the panning.
constexpr u8 kPanningTablePresent = 0xFC;

// One load's scratch.
struct S3mLoad {
    // Holds the file's order list and channel_remap, which the shared S3M/IT helpers work on
    // together with this loader.
    S3mItState tables;
    S3mHeader header{};
    // Channel-major means a channel's 64 rows lie together, at channel * 64 + row: channel 3
    // starts at cell 192, and its address can be passed straight to s3m_convert_track.
    std::vector<S3mCell> pattern = std::vector<S3mCell>(kChannels * kRows);  // channel-major
    std::vector<u16> pointers;  // instrument paragraphs, then pattern paragraphs
    int tracker = 0;            // index of the writer's name
};

bool s3m_test(Load& ld) {
    u8 id[4];
    // The signature follows the 28-byte name, two single bytes and seven 16-bit words: 28 + 2 + 14
    // = 44.
    if (!ld.seek(44)) return false;
    if (!rd_bytes(id, 4, ld.reader)) return false;
    return std::memcmp(id, "SCRM", 4) == 0;
}

char* s3m_load_title(Load& ld) { return ld.read_text_at(0, 28, 0); }

bool read_header(Load& ld, S3mHeader& h) {
    Reader* r = ld.reader;
    rd_bytes(h.song_name, 28, r);
    h.end_of_text = ld.read_u8();
    h.file_type = ld.read_u8();
    h.reserved = rd_u16_le(r);
    h.order_count = rd_u16_le(r);
    h.instrument_count = rd_u16_le(r);
    h.pattern_count = rd_u16_le(r);
    h.flags = rd_u16_le(r);
    h.version = rd_u16_le(r);
    h.sample_format = rd_u16_le(r);
    rd_bytes(h.signature, 4, r);
    h.global_volume = ld.read_u8();
    h.initial_speed = ld.read_u8();
    h.initial_tempo = ld.read_u8();
    h.master_volume = ld.read_u8();
    h.ultra_click = ld.read_u8();
    h.panning_present = ld.read_u8();
    rd_bytes(h.reserved2, 8, r);
    h.special = rd_u16_le(r);
    rd_bytes(h.channel_settings, kChannels, r);
    // The individual reads go unchecked; a file that ends inside the header is caught by this
    // single test.
    return !ld.at_end();
}

// The top four bits of the version select the writer and the lower twelve its version digits.
// 0x1320 gives t = 1, so entry 0, and the text becomes "Screamtracker 3.20". The chosen index
// stays in st.tracker for the track conversion, so this has to run before any pattern is
// converted. The returned text is a fresh copy, null if the allocation failed.
char* tracker_type_name(S3mLoad& st, u16 version) {
    int t = version >> 12;
    if (t == 0 || t >= 4) {
        // Writers 0 and 4 or above have no entry of their own and share the unknown one. Handling
        // them first keeps the version comparisons below from matching numbers such as 0x4000.
        t = 3;
    } else if (version >= 0x3217) {
        // 0x3217 has to be tested before 0x3216, since the second test would accept it too.
        t = 5;
    } else if (version >= 0x3216) {
        t = 4;
    } else {
        t -= 1;
    }
    st.tracker = t;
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

// Settings of 32 and above mark a channel as switched off; its data takes no part in the channel
// numbering or the panning.
bool channel_enabled(const S3mLoad& st, int channel) { return st.header.channel_settings[channel] < 32; }

// Seeks to a pattern's packed rows. A pointer of 0 means the pattern is
// stored empty; the answer is false then and the caller treats it as such.
bool seek_pattern(Load& ld, const S3mLoad& st, u16 pattern) {
    // Instrument pointers come first in the shared array, so with 10 instruments the pointer of
    // pattern 3 is entry 13.
    const u16 paragraph = st.pointers[st.header.instrument_count + pattern];
    if (paragraph == 0) return false;
    // A position the stream cannot seek to reads as the end of the data.
    if (!ld.seek(static_cast<u64>(paragraph) * 16 + 2)) {
        ld.reader->seek_to(ld.reader, 0, SEEK_END);
        ld.reader->read_byte(ld.reader);
    }
    return true;
}

// Marks every file channel that carries data in the pattern at the reader.
bool s3m_scan_channels(Load& ld, S3mLoad& st) {
    Reader* r = ld.reader;
    for (int row = 0; row < kRows; ++row) {
        for (;;) {
            const int flag = r->read_byte(r);
            // A pattern cut short ends the whole load here, during the scan, before any track is
            // built.
            if (flag < 0) return ld.fail(ERR_LOAD_PATTERN);
            if (flag == 0) break;
            const int channel = flag & 0x1F;
            // 0 merely marks the channel as used, against the -1 set beforehand;
            // ldr_number_channels turns the marks into dense numbers once all patterns are
            // scanned.
            if (channel_enabled(st, channel)) st.tables.channel_remap[channel] = 0;
            // The data bytes must be stepped over exactly, or the next one would be taken for a
            // flag byte. Flag 0xE3 is channel 3 with note and instrument (2), volume (1) and
            // command with parameter (2), so 5 bytes are skipped.
            int skip = 0;
            if (flag & 0x20) skip += 2;
            if (flag & 0x40) skip += 1;
            if (flag & 0x80) skip += 2;
            for (int i = 0; i < skip; ++i) r->read_byte(r);
        }
    }
    return true;
}

// Builds the track of one channel from 64 consecutive cells. The track writer is shared state, so
// it is reset first, and each row is closed even when its cell is empty, to keep the row count.
// Returns null when the copy cannot be allocated.
u8* s3m_convert_track(S3mLoad& st, Module& m, const S3mCell* cells) {
    // Entry 1 of the name table is Imago Orpheus; its files get the extra flag CMD_DROP_SAX.
    const int flags = st.tracker == 1 ? (CMD_OLD_EFFECTS | CMD_DROP_SAX) : CMD_OLD_EFFECTS;
    trk_reset();
    for (int row = 0; row < kRows; ++row) {
        const S3mCell& cell = cells[row];
        ldr_write_s3m_cell(cell, 0, false);
        ldr_convert_s3m_command(st.tables, m, cell.command, cell.parameter, flags);
        trk_new_row();
    }
    return trk_dup();
}

// An FM instrument: its twelve operator bytes lie where a sample keeps its
// length and loop points; it has no sample data. Type 2 is a melodic
// instrument; the percussion types (3 to 7) need the chip's rhythm mode and
// are left silent.
void read_fm_instrument(const S3mSampleHeader& h, Sample& s) {
    const u32 words[3] = {h.length, h.loop_start, h.loop_end};
    // Takes the words apart from the lowest byte up, which restores the file's byte order: i = 5
    // yields bits 8 to 15 of loop_start, the sixth operator byte.
    for (int i = 0; i < 12; ++i) s.fm_patch[i] = static_cast<u8>(words[i / 4] >> (8 * (i % 4)));
    s.fm_kind = SAMPLE_FM_MELODIC;
    s.length = 0;
    s.loop_start = 0;
    s.loop_end = 0;
    s.seek_pos = 0;
    s.flags = 0;
}

// Needs the pointers loaded and the module's sample count set. It seeks to each header, so the
// reader's position is lost afterwards.
bool read_samples(Load& ld, const S3mLoad& st) {
    if (!ld.alloc_samples()) return false;
    for (u16 i = 0; i < st.header.instrument_count; ++i) {
        Sample& s = ld.module->samples[i];
        S3mSampleHeader h;
        if (!ld.seek(static_cast<u64>(st.pointers[i]) * 16) || !ldr_read_s3m_sample_header(ld, h)) {
            return ld.fail(ERR_LOAD_SAMPLEINFO);
        }
        u32 length = h.length;
        // Longer samples are cut, not refused: a length of 70000 becomes 64000.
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
        // Table-coded data counts as signed whatever the header's sample format says; a 16-bit
        // sample is never treated as packed.
        if (h.packing == kPackingAdpcm && (h.flags & 0x04) == 0) {
            // 4-bit table codes of signed 8-bit frames.
            s.flags |= SMP_ADPCM4 | SMP_SIGNED;
        } else {
            if (h.flags & 0x04) s.flags |= SMP_16BIT;
            if (st.header.sample_format == 1) s.flags |= SMP_SIGNED;
        }
        // Both channels follow one another, the left one first.
        if (h.flags & 0x02) s.flags |= SMP_STEREO;
        // Comes after the ordinary fields so that read_fm_instrument can clear the length, loop
        // and flags set from what are really operator bytes. Name, speed and volume stay. The
        // continue passes by the check for a sample signature.
        if (h.type == kTypeFmMelodic) {
            read_fm_instrument(h, s);
            continue;
        }
        // Paragraph 0 is the file header, never sample data; a seek position
        // of 0 would make the sample pipeline read on from wherever the
        // previous sample ended.
        if (std::memcmp(h.signature, "SCRS", 4) != 0 || s.seek_pos == 0) s.length = 0;
    }
    return true;
}

bool s3m_load(Load& ld) {
    Reader* r = ld.reader;
    Module& m = *ld.module;
    auto scratch = std::make_unique<S3mLoad>();
    S3mLoad& st = *scratch;
    S3mHeader& h = st.header;

    if (!read_header(ld, h)) return ld.fail(ERR_LOAD_HEADER);
    m.type_name = tracker_type_name(st, h.version);
    if (m.type_name == nullptr) return false;
    m.title = ldr_dup_string(h.song_name, 28, 0);

    m.num_patterns = h.pattern_count;
    m.restart_position = 0;
    m.num_samples = m.num_instruments = h.instrument_count;
    m.initial_speed = h.initial_speed;
    m.initial_tempo = h.initial_tempo;
    // The file counts global volume to 64, the module to 128.
    m.initial_volume = static_cast<u8>(h.global_volume << 1);
    m.rules = RULES_SCREAMTRACKER3;
    m.flags |= MOD_ARP_MEMORY | MOD_OWN_PANNING;
    if (h.version == 0x1300 || (h.flags & kFlagFastSlides) != 0) m.flags |= MOD_SLIDE_TICK0;
    m.tempo_threshold = 32;

    if (!ld.alloc_positions(h.order_count)) return false;
    std::vector<u16>& file_orders = st.tables.file_orders;
    file_orders.resize(h.order_count);
    for (u16 i = 0; i < h.order_count; ++i) {
        u16 order = ld.read_u8();
        // An entry naming a pattern the file does not have ends the song there: with 10 patterns,
        // entry 12 becomes FILE_ORDER_END. Values from FILE_ORDER_SKIP up are markers and pass
        // unchanged.
        if (order >= h.pattern_count && order < FILE_ORDER_SKIP) order = FILE_ORDER_END;
        file_orders[i] = order;
    }
    if (ld.at_end()) return ld.fail(ERR_LOAD_HEADER);
    ldr_build_orders(st.tables, m, ld.scan_hidden);

    const u32 pointer_count = static_cast<u32>(h.instrument_count) + h.pattern_count;
    st.pointers.assign(pointer_count == 0 ? 1 : pointer_count, 0);
    // Orders, pointers and panning table follow one another in the file, so all are read before
    // read_samples starts to seek.
    if (pointer_count > 0) rd_u16_le_array(st.pointers.data(), static_cast<s32>(pointer_count), r);
    u8 pan_table[kChannels];
    const bool has_pan_table = h.panning_present == kPanningTablePresent;
    if (has_pan_table) rd_bytes(pan_table, kChannels, r);
    if (ld.at_end()) return ld.fail(ERR_LOAD_HEADER);

    if (!read_samples(ld, st)) return false;

    // Channel discovery: the channels used anywhere get dense module numbers.
    m.num_channels = 0;
    auto& channel_remap = st.tables.channel_remap;
    channel_remap.fill(-1);
    for (u16 p = 0; p < h.pattern_count; ++p) {
        if (!seek_pattern(ld, st, p)) continue;
        if (!s3m_scan_channels(ld, st)) return false;
    }
    ldr_number_channels(st.tables, m, kChannels);
    if (m.num_channels == 0 || h.pattern_count == 0) return ld.fail(ERR_MODULE_FORMAT);

    for (int c = 0; c < kChannels; ++c) {
        if (!channel_enabled(st, c) || channel_remap[c] < 0) continue;
        // Default panning from the channel's setting: 0 to 7 are left channels, 8 to 31 right
        // ones.
        m.panning[channel_remap[c]] = h.channel_settings[c] < 8 ? 48 : 192;
    }
    if (has_pan_table) {
        for (int c = 0; c < kChannels; ++c) {
            if (!channel_enabled(st, c) || channel_remap[c] < 0) continue;
            // Bit 5 says that the entry holds a position; without it the left or right default
            // from the loop above stays. The low four bits are scaled to the module's range: 0x2C
            // gives 12 * 16 = 192.
            if (pan_table[c] & 0x20) m.panning[channel_remap[c]] = static_cast<u16>((pan_table[c] & 0x0F) << 4);
        }
    }

    const u32 track_count = static_cast<u32>(h.pattern_count) * m.num_channels;
    // Track numbers are 16 bits wide. The product is formed in 32 bits so that, for example, 2048
    // patterns of 32 channels, 65536 tracks, are refused instead of wrapping to 0.
    if (track_count > 0xFFFF) return ld.fail(ERR_MODULE_FORMAT);
    m.num_tracks = static_cast<u16>(track_count);
    if (!ld.alloc_tracks() || !ld.alloc_patterns()) return false;

    u16 next_track = 0;
    for (u16 p = 0; p < h.pattern_count; ++p) {
        if (seek_pattern(ld, st, p)) {
            if (!ldr_unpack_s3m_pattern(ld, st.tables, st.pattern.data(), kChannels)) return false;
        } else {
            // Fills the cells with the empty value; otherwise a pattern stored as empty would
            // repeat the cells of the one unpacked before it.
            std::memset(st.pattern.data(), kNoValue, sizeof(S3mCell) * st.pattern.size());
        }
        for (int j = 0; j < m.num_channels; ++j) {
            u8* track = s3m_convert_track(st, m, &st.pattern[static_cast<std::size_t>(j) * kRows]);
            if (track == nullptr) return false;  // the allocation left ERR_NO_MEMORY
            // Tracks are stored pattern by pattern, channels in order within each: with 4
            // channels, channel 1 of pattern 2 is track 9.
            m.tracks[next_track++] = track;
        }
    }
    return true;
}


}  // namespace

Loader loader_s3m = builtin_loader<s3m_test, s3m_load, s3m_load_title>("S3M", "S3M (Scream Tracker 3)");

}  // namespace kestal
