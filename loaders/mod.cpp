// The 31-instrument MOD loader: ProTracker modules and the multichannel and
// converted variants that share its layout but carry other signatures.
//
// File layout (all numbers big-endian): 20-byte song name, 31 sample headers of
// 30 bytes, song length, restart byte, 128 position bytes, 4-byte signature at
// offset 1080, then the patterns (64 rows of one 4-byte cell per channel) and
// the 8-bit sample data in sample order.

#include <cstring>
#include <memory>
#include <vector>

#include "core/context.h"
#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/pitch.h"
#include "kestal/samples.h"
#include "kestal/track.h"
#include "kestal/types.h"
#include "module/load.h"
#include "samples/decoder.h"
#include "loaders/mod_common.h"

namespace kestal {


namespace {

inline constexpr int MOD_NUM_SAMPLES = 31;
inline constexpr int MOD_NUM_POSITIONS = 128;
inline constexpr s32 MOD_SIGNATURE_OFFSET = 1080;
inline constexpr u32 MOD_SONG_NAME_BYTES = 20;

inline constexpr const char* DESC_PROTRACKER = "Protracker";
inline constexpr const char* DESC_STARTREKKER = "Startrekker";
inline constexpr const char* DESC_OKTALYZER = "Oktalyzer";
inline constexpr const char* DESC_OKTALYSER = "Oktalyser";
inline constexpr const char* DESC_FASTTRACKER = "Fasttracker";
inline constexpr const char* DESC_TAKETRACKER = "TakeTracker";
inline constexpr const char* DESC_DIGITAL_TRACKER = "Digital Tracker";
inline constexpr const char* DESC_ORPHEUS = "Imago Orpheus (MOD format)";

// Files marked "FA04", "FA06" or "FA08" carry four more header bytes behind the
// signature before their patterns start.
inline constexpr u32 MOD_DIGITAL_TRACKER_EXTRA = 4;

// Sample data stored as 4-bit table codes opens with the text "ADPCM".
inline constexpr u32 MOD_ADPCM_MARK_BYTES = 5;

struct ModHeader {
    u8 song_name[MOD_SONG_NAME_BYTES + 1];
    ModSampleHeader samples[MOD_NUM_SAMPLES];
    u8 song_length;
    u8 restart;  // 0 in 8-channel files marked "M.K."; not a restart position
    u8 positions[MOD_NUM_POSITIONS];
    u8 signature[4];
};

// What the signature tells about the writer.
struct ModFormat {
    // 0 ProTracker, 1 any other tracker, 2 the two-digit "CH" form (16-bit
    // samples are possible only there).
    int tracker = 0;
    bool startrekker = false;
    // Bytes between the signature and the first pattern.
    u32 header_extra = 0;
};

// One load's scratch.
struct ModLoad {
    ModHeader header{};
    ModFormat format;
    std::vector<u8> pattern;  // one pattern's cells
};

bool is_digit(u8 c) { return c >= '0' && c <= '9'; }

// Recognises the signature at offset 1080. Fills the channel count and the
// description of the tracker that wrote the file; 0 when it is not ours.
bool mod_check_signature(const u8* sig, u8* channels, const char** description, ModFormat& f) {
    f = ModFormat{};

    if (std::memcmp(sig, "M.K.", 4) == 0 || std::memcmp(sig, "M!K!", 4) == 0 ||
        std::memcmp(sig, "M&K!", 4) == 0) {
        *description = DESC_PROTRACKER;
        *channels = 4;
        return true;
    }
    if ((std::memcmp(sig, "FLT", 3) == 0 || std::memcmp(sig, "EXO", 3) == 0) && is_digit(sig[3])) {
        f.tracker = 1;
        f.startrekker = true;
        *description = DESC_STARTREKKER;
        *channels = static_cast<u8>(sig[3] - '0');
        return *channels == 4 || *channels == 8;
    }
    if (std::memcmp(sig, "OKTA", 4) == 0) {
        f.tracker = 1;
        *description = DESC_OKTALYZER;
        *channels = 8;
        return true;
    }
    if (std::memcmp(sig, "CD81", 4) == 0) {
        f.tracker = 1;
        *description = DESC_OKTALYSER;
        *channels = 8;
        return true;
    }
    if (std::memcmp(sig, "TDZ", 3) == 0 && sig[3] >= '1' && sig[3] <= '3') {
        f.tracker = 1;
        *description = DESC_TAKETRACKER;
        *channels = static_cast<u8>(sig[3] - '0');
        return true;
    }
    if (std::memcmp(sig, "FA0", 3) == 0 && (sig[3] == '4' || sig[3] == '6' || sig[3] == '8')) {
        f.tracker = 1;
        f.header_extra = MOD_DIGITAL_TRACKER_EXTRA;
        *description = DESC_DIGITAL_TRACKER;
        *channels = static_cast<u8>(sig[3] - '0');
        return true;
    }
    if (is_digit(sig[0]) && std::memcmp(sig + 1, "CHN", 3) == 0) {
        f.tracker = 1;
        *description = DESC_FASTTRACKER;
        *channels = static_cast<u8>(sig[0] - '0');
        return true;
    }
    if (is_digit(sig[0]) && is_digit(sig[1])) {
        const u8 count = static_cast<u8>((sig[0] - '0') * 10 + (sig[1] - '0'));
        if (sig[2] == 'C' && sig[3] == 'H') {
            f.tracker = 2;
            *description = DESC_FASTTRACKER;
            *channels = count;
            return true;
        }
        if (sig[2] == 'C' && sig[3] == 'N') {
            f.tracker = 1;
            *description = DESC_TAKETRACKER;
            *channels = count;
            return true;
        }
    }
    return false;
}

// Some trackers save 8-channel songs under the "M.K." signature, with a
// restart byte of 0. Such a file is told apart by its size: exactly the
// header, 8-channel patterns and the sample data, where a 4-channel file would
// be half the pattern bytes shorter. The file's size is taken rounded down
// to even, as one such tracker leaves an odd byte at the end of some files.
bool mod_is_eight_channel_mk(Load& ld, const ModHeader& h, s64 patterns) {
    if (std::memcmp(h.signature, "M.K.", 4) != 0 || h.restart != 0) return false;
    s64 sample_bytes = 0;
    for (const ModSampleHeader& s : h.samples) sample_bytes += 2 * static_cast<s64>(s.length);
    const s64 eight = MOD_SIGNATURE_OFFSET + 4 + patterns * 8 * MOD_ROWS * MOD_CELL_BYTES + sample_bytes;
    return (ld.data_size() & ~s64{1}) == eight;
}

// Whether the sample data at `pos` opens with the table-coding mark.
bool mod_has_adpcm_mark(Load& ld, s64 pos) {
    if (ld.data_size() - pos < MOD_ADPCM_MARK_BYTES + SMP_ADPCM_TABLE_BYTES) return false;
    u8 mark[MOD_ADPCM_MARK_BYTES];
    return ld.seek(static_cast<u64>(pos)) && rd_bytes(mark, MOD_ADPCM_MARK_BYTES, ld.reader) != 0 &&
           std::memcmp(mark, "ADPCM", MOD_ADPCM_MARK_BYTES) == 0;
}

bool mod_test(Load& ld) {
    u8 sig[4];
    u8 channels = 0;
    const char* description = nullptr;
    ModFormat format;
    if (!ld.seek(MOD_SIGNATURE_OFFSET) || !ld.read_bytes(sig, 4)) return false;
    return mod_check_signature(sig, &channels, &description, format);
}

// Converts one cell and writes its opcodes into the open row: instrument (or the
// volume effect that stands for it), note, effect. Answers the effect number
// after the fix-ups, which becomes the channel's last effect.
u8 mod_convert_note(ModLoad& st, Module& m, const u8* cell, u8 last_effect) {
    ModCell c = mod_split_cell(cell);
    const u8 note = mod_period_to_note(c.period);

    if (c.instrument != 0) {
        const u8 s = static_cast<u8>(c.instrument - 1);
        const ModSampleHeader& h = st.header.samples[s];
        mod_write_instrument(s, h.length, h.volume, st.format.tracker != 0, note != 0, c.effect,
                             c.parameter);
    }
    if (note != 0) trk_note(static_cast<u8>(note + MOD_NOTE_OFFSET));

    mod_fix_parameter(c.effect, c.parameter);
    mod_drop_unmatched_slide(c.effect, c.parameter, last_effect);
    trk_pt_effect(c.effect, c.parameter);
    if (c.effect == 8) m.flags |= MOD_OWN_PANNING;
    return c.effect;
}

// One channel's track of a pattern held in the buffer: `first` is the channel's
// cell in row 0 and `stride` the cells of one row.
u8* mod_convert_track(ModLoad& st, Module& m, const u8* first, u32 stride) {
    trk_reset();
    u8 last_effect = MOD_NO_LAST_EFFECT;
    const u8* cell = first;
    for (u32 row = 0; row < MOD_ROWS; ++row) {
        last_effect = mod_convert_note(st, m, cell, last_effect);
        trk_new_row();
        cell += stride * MOD_CELL_BYTES;
    }
    return trk_dup();
}

// Reads `channels` channels of one pattern into the buffer and converts them
// into the tracks starting at `*track`. Cells past the end of a truncated file
// are empty.
bool mod_read_block(Load& ld, ModLoad& st, u32 channels, u16* track) {
    u8* const buffer = st.pattern.data();
    const u32 bytes = channels * MOD_ROWS * MOD_CELL_BYTES;
    const s64 left = ld.data_size() - ld.reader->position(ld.reader);
    const u32 present = left <= 0 ? 0u : (left < bytes ? static_cast<u32>(left) : bytes);
    std::memset(buffer + present, 0, bytes - present);
    if (present > 0 && !ld.read_bytes(buffer, present)) return ld.fail(ERR_LOAD_PATTERN);
    for (u32 c = 0; c < channels; ++c) {
        u8* t = mod_convert_track(st, *ld.module, buffer + c * MOD_CELL_BYTES, channels);
        if (t == nullptr) {
            if (vars().lib_error == ERR_NONE) vars().lib_error = ERR_LOAD_TRACK;
            return false;
        }
        ld.module->tracks[(*track)++] = t;
    }
    return true;
}

bool mod_load_patterns(Load& ld, ModLoad& st) {
    Module& m = *ld.module;
    if (!ld.alloc_patterns() || !ld.alloc_tracks()) return false;

    // A file that ends inside its patterns plays with the missing cells
    // empty; one that ends before the first pattern byte holds no song.
    const s32 start = ld.reader->position(ld.reader);
    if (start < 0 || ld.data_size() - start <= 0) return ld.fail(ERR_LOAD_PATTERN);

    st.pattern.assign(static_cast<std::size_t>(m.num_channels) * MOD_ROWS * MOD_CELL_BYTES, 0);

    u16 track = 0;
    const bool split = st.format.startrekker && m.num_channels == 8;
    for (u32 p = 0; p < m.num_patterns; ++p) {
        if (split) {
            // Two 4-channel halves: channels 0-3 for all rows, then 4-7.
            if (!mod_read_block(ld, st, 4, &track) || !mod_read_block(ld, st, 4, &track)) return false;
        } else if (!mod_read_block(ld, st, m.num_channels, &track)) {
            return false;
        }
    }
    return true;
}

bool mod_load(Load& ld) {
    const int scan_hidden = ld.scan_hidden;
    Module& m = *ld.module;
    auto scratch = std::make_unique<ModLoad>();
    ModLoad& st = *scratch;
    ModHeader& h = st.header;
    const ModFormat& format = st.format;
    Reader* r = ld.reader;

    rd_bytes(h.song_name, MOD_SONG_NAME_BYTES, r);
    h.song_name[MOD_SONG_NAME_BYTES] = 0;
    for (ModSampleHeader& s : h.samples) mod_read_sample_header(ld, s);
    h.song_length = ld.read_u8();
    if (h.song_length > MOD_NUM_POSITIONS) h.song_length = MOD_NUM_POSITIONS;
    h.restart = ld.read_u8();
    rd_bytes(h.positions, MOD_NUM_POSITIONS, r);
    rd_bytes(h.signature, 4, r);

    if (ld.at_end()) return ld.fail(ERR_LOAD_HEADER);

    const char* description = nullptr;
    if (!mod_check_signature(h.signature, &m.num_channels, &description, st.format)) {
        return ld.fail(ERR_MODULE_FORMAT);
    }
    if (format.header_extra > 0 && !ld.seek(MOD_SIGNATURE_OFFSET + 4 + format.header_extra)) {
        return ld.fail(ERR_LOAD_HEADER);
    }

    m.initial_speed = 6;
    m.initial_tempo = 125;
    // Trackers timed by the vertical blank wrote this signature too: the
    // player decides from the song whether its speed commands are all
    // speeds.
    m.vblank_candidate = std::memcmp(h.signature, "M.K.", 4) == 0 ? 1 : 0;
    // The model keeps panning and volume for 64 channels; the two-digit
    // signatures could announce up to 99.
    if (m.num_channels > MAX_CHANNELS) return ld.fail(ERR_MODULE_FORMAT);

    if (format.startrekker && m.num_channels == 8) {
        bool odd = false;
        for (u8 p : h.positions) odd = odd || (p & 1) != 0;
        if (odd) {
            m.num_channels = 4;
        } else {
            for (u8& p : h.positions) p = static_cast<u8>(p >> 1);
        }
    }

    m.title = ldr_dup_string(h.song_name, MOD_SONG_NAME_BYTES + 1, 1);
    m.num_positions = h.song_length;
    m.restart_position = 0;

    // Pattern count: the highest pattern played. Positions after the song
    // length count too unless one of them holds a value of 128 or more (then
    // they are taken as junk); with scan_hidden they also extend the song.
    u32 largest = 0;
    for (u32 i = 0; i < m.num_positions; ++i) {
        if (h.positions[i] > largest) largest = h.positions[i];
    }
    bool tail_valid = true;
    for (u32 i = m.num_positions; i < MOD_NUM_POSITIONS; ++i) {
        if (h.positions[i] >= 128) tail_valid = false;
    }
    if (tail_valid) {
        const u32 declared = m.num_positions;
        for (u32 i = declared; i < MOD_NUM_POSITIONS; ++i) {
            if (h.positions[i] > largest) largest = h.positions[i];
            if (scan_hidden != 0 && h.positions[i] != 0) m.num_positions = static_cast<u16>(i + 1);
        }
    }
    m.num_patterns = static_cast<u16>(largest + 1);
    if (mod_is_eight_channel_mk(ld, h, m.num_patterns)) m.num_channels = 8;
    m.num_tracks = static_cast<u16>(m.num_patterns * m.num_channels);

    if (!ld.alloc_positions(m.num_positions)) return false;
    for (u32 i = 0; i < m.num_positions; ++i) m.positions[i] = h.positions[i];

    m.num_instruments = MOD_NUM_SAMPLES;
    m.num_samples = MOD_NUM_SAMPLES;
    if (!ld.alloc_samples()) return false;

    for (int i = 0; i < MOD_NUM_SAMPLES; ++i) {
        const ModSampleHeader& sh = h.samples[i];
        Sample& s = m.samples[i];
        s.name = ldr_dup_string(sh.name, MOD_SAMPLE_NAME_BYTES + 1, 1);
        s.speed = FINETUNE_FREQUENCY[sh.finetune & 0x0F];
        s.volume = static_cast<u8>(sh.volume & 0x7F);
        s.length = 2u * sh.length;
        s.loop_start = 2u * sh.loop_start;
        s.loop_end = s.loop_start + 2u * sh.loop_length;
        s.flags = SMP_SIGNED;
        if (format.tracker == 2 && (sh.volume & 0x80) != 0) {
            s.flags |= SMP_16BIT;
            description = DESC_ORPHEUS;
        }
        if (sh.loop_length > 2) s.flags |= SMP_LOOP;
    }

    m.rules = RULES_PROTRACKER;
    m.type_name = mem_copy_text(description, std::strlen(description));
    if (m.type_name == nullptr) return false;

    if (!mod_load_patterns(ld, st)) return false;

    // The sample data follows the patterns. Samples the file does not hold in
    // full are cut to the bytes present (none for those wholly past the end),
    // so no sample is sized or read beyond the file. Data that opens with the
    // text "ADPCM" holds 4-bit table codes; such a sample is read from behind
    // that text, the others from where the previous one ended.
    const s32 data_start = r->position(r);
    s64 pos = data_start;
    for (int i = 0; i < MOD_NUM_SAMPLES; ++i) {
        Sample& s = m.samples[i];
        if (s.length == 0) continue;
        if ((s.flags & SMP_16BIT) == 0 && mod_has_adpcm_mark(ld, pos)) {
            pos += MOD_ADPCM_MARK_BYTES;
            s.flags |= SMP_ADPCM4;
            s.seek_pos = static_cast<u32>(pos);
            pos += SMP_ADPCM_TABLE_BYTES + (static_cast<s64>(s.length) + 1) / 2;
        } else {
            pos += static_cast<s64>(s.length) * ((s.flags & SMP_16BIT) != 0 ? 2 : 1);
        }
    }
    if (!ld.seek(static_cast<u64>(data_start))) return ld.fail(ERR_LOAD_SAMPLEINFO);
    ld.limit_samples_to_data();
    return true;
}

char* mod_load_title(Load& ld) {
    u8 name[MOD_SONG_NAME_BYTES + 1];
    if (!ld.seek(0) || rd_bytes(name, MOD_SONG_NAME_BYTES, ld.reader) == 0) return nullptr;
    name[MOD_SONG_NAME_BYTES] = 0;
    return ldr_dup_string(name, MOD_SONG_NAME_BYTES + 1, 1);
}


}  // namespace

Loader loader_mod = builtin_loader<mod_test, mod_load, mod_load_title>("Standard module", "MOD (31 instruments)");

}  // namespace kestal
