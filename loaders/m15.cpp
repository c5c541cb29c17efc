// The 15-instrument modules of the first Amiga soundtrackers, which carry no
// signature. A set of plausibility checks over the header stands in for one,
// and clues in the samples and the first pattern cells tell whether the
// module follows the older rules (loop start in bytes, other effects 1 and 2).
//
// File layout (big-endian numbers): 20-byte song name, 15 sample headers of 30
// bytes, song length, restart byte, 128 position bytes (600 bytes in all); then
// the patterns (64 rows of 4 cells of 4 bytes, the instrument only in the high
// nibble of byte 2) and the 8-bit signed sample data in sample order.

#include <array>
#include <cstring>

#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/pitch.h"
#include "kestal/player.h"
#include "kestal/track.h"
#include "kestal/types.h"
#include "module/load.h"
#include "loaders/mod_common.h"

namespace kestal {

namespace {

constexpr int M15_NUM_SAMPLES = 15;
constexpr u32 M15_NUM_POSITIONS = 128;
constexpr u32 M15_SONG_NAME_BYTES = 20;
constexpr u32 M15_CHECKED_NAME_BYTES = 20;  // of a sample name's 22
constexpr u32 M15_CHANNELS = 4;
constexpr u32 M15_PATTERN_BYTES = MOD_ROWS * M15_CHANNELS * MOD_CELL_BYTES;
constexpr u8 M15_LAST_PATTERN = 63;
constexpr u16 M15_MAX_SAMPLE_WORDS = 32768;
constexpr u32 M15_MAX_ODD_NAME_BYTES = 5;  // control or high bytes a song name may hold

struct M15Header {
    u8 song_name[M15_SONG_NAME_BYTES + 1];  // terminated
    ModSampleHeader samples[M15_NUM_SAMPLES];
    u8 song_length;
    u8 restart;
    u8 positions[M15_NUM_POSITIONS];
};

// Song names that mark files of other kinds.
struct RejectSignature {
    const char* text;
    std::size_t length;
};
constexpr RejectSignature M15_REJECT_SIGNATURES[] = {{"CAKEWALK", 8}, {"SZDD", 4}};

// What the test makes of a file: whether it is one, and whether it follows
// the older rules (the load asks the same questions again).
struct M15Verdict {
    bool accepted = false;
    bool ust = false;
};

// The song name: a few control bytes or bytes from 0x80 up occur in real
// files (editors left them in), so only a name with more than
// M15_MAX_ODD_NAME_BYTES of them refuses the file; zero bytes are padding.
bool plausible_song_name(const u8* text, u32 length) {
    u32 odd = 0;
    for (u32 i = 0; i < length; ++i) {
        if (text[i] != 0 && (text[i] < 0x20 || text[i] >= 0x80)) ++odd;
    }
    return odd <= M15_MAX_ODD_NAME_BYTES;
}

// A sample name: up to its first zero byte no byte from 0x80 to 0xFE. Disk
// names with carriage returns or control bytes, a lone 0xFF, and whatever
// an editor left behind the terminating zero all occur in real files.
bool plausible_sample_name(const u8* text, u32 length) {
    for (u32 i = 0; i < length && text[i] != 0; ++i) {
        if (text[i] >= 0x80 && text[i] != 0xFF) return false;
    }
    return true;
}

// A restart byte above 127 cannot name a position: later soundtrackers keep
// the song's timer setting there, a countdown from 240 in units of 122 timer
// cycles of the 709379 Hz Amiga timer. Answers the tempo it gives (ticks of
// 2.5 / tempo seconds), or 125 for bytes that are no such setting. Settings
// from 0xB2 up give tempos above 255.
constexpr u16 m15_tempo_of(u8 restart) {
    constexpr u32 kTimerHz = 709379;
    constexpr u32 kCyclesPerStep = 122;
    constexpr u32 kSteps = 240;
    if (restart <= 127 || restart >= kSteps) return 125;
    return static_cast<u16>((kTimerHz * 5u / 2u) / (kCyclesPerStep * (kSteps - restart)));
}

bool restart_plausible(u8 restart, u8 song_length) {
    return (restart & 0xF8) == 0x78 || restart == 0x6A || restart > 127 || restart <= song_length;
}

// Reads the header at the reader, answering 0 at the first check that fails.
bool m15_read_header(Load& ld, M15Header& h) {
    Reader* r = ld.reader;
    rd_bytes(h.song_name, M15_SONG_NAME_BYTES, r);
    h.song_name[M15_SONG_NAME_BYTES] = 0;
    if (!plausible_song_name(h.song_name, M15_SONG_NAME_BYTES)) return false;

    for (ModSampleHeader& s : h.samples) {
        mod_read_sample_header(ld, s);
        if (!plausible_sample_name(s.name, M15_CHECKED_NAME_BYTES)) return false;
        if (s.finetune > 15) return false;
    }

    h.song_length = ld.read_u8();
    h.restart = ld.read_u8();
    if (h.song_length < 1 || h.song_length > M15_NUM_POSITIONS) return false;
    if (!restart_plausible(h.restart, h.song_length)) return false;

    rd_bytes(h.positions, M15_NUM_POSITIONS, r);
    for (u8 p : h.positions) {
        if (p > M15_LAST_PATTERN) return false;
    }
    return !ld.at_end();
}

// Clues in the first pattern cells: 1 when they look like the older rules, 2
// when they do not, 0 when no cell tells.
int m15_check_pattern_type(Load& ld, u32 patterns) {
    Reader* r = ld.reader;
    for (u32 i = 0; i < patterns * MOD_ROWS * M15_CHANNELS; ++i) {
        r->read_byte(r);
        r->read_byte(r);
        const u8 e = static_cast<u8>(r->read_byte(r));
        const u8 d = static_cast<u8>(r->read_byte(r));
        switch (e) {
        case 1:
            if (d > 0x1F) return 1;
            if (d < 3) return 2;
            break;
        case 2:
            return d > 0x1F ? 1 : 2;
        case 3:
            if (d != 0) return 2;
            break;
        default:
            return 2;
        }
    }
    return 0;
}

bool is_decimal_digit(u8 c) { return c >= '0' && c <= '9'; }

// The sample clues. Answers 1 to accept the file, 0 to refuse it, -1 when
// every sample looked like one of the older kind and the patterns must tell.
int classify_samples(const M15Header& h, bool& ust) {
    for (const ModSampleHeader& s : h.samples) {
        if (s.finetune != 0 || s.volume > 64) return 0;
        const u8* name = s.name;
        if (name[0] == 's' || name[0] == 'S') {
            if (std::memcmp(name, "st-", 3) != 0 && std::memcmp(name, "ST-", 3) != 0) ust = true;
        } else if (!is_decimal_digit(name[0])) {
            ust = true;
        }
        if (s.length > 4999 || s.loop_start > 9999) {
            ust = false;
            if (s.length > M15_MAX_SAMPLE_WORDS) return 0;
        }
        const u32 loop_end = static_cast<u32>(s.loop_start) + s.loop_length;
        if (loop_end > s.length && loop_end < 2u * s.length) {
            // The loop fits only when its start is taken in bytes.
            ust = true;
            return 1;
        }
        if (!ust) return 1;
    }
    return -1;
}

M15Verdict m15_examine(Load& ld) {
    M15Verdict v;
    M15Header h{};  // what a short read leaves unfilled stays zero
    if (!m15_read_header(ld, h)) return v;
    for (const RejectSignature& sig : M15_REJECT_SIGNATURES) {
        if (std::memcmp(h.song_name, sig.text, sig.length) == 0) return v;
    }
    // A restart byte of 0 is what many editors wrote; otherwise the song
    // must not be longer than the restart byte.
    if (h.restart != 0 && h.song_length > h.restart) return v;

    const int verdict = classify_samples(h, v.ust);
    if (verdict >= 0) {
        v.accepted = verdict != 0;
        return v;
    }

    u32 largest = 0;
    for (u32 i = 0; i < h.song_length; ++i) {
        if (h.positions[i] > largest) largest = h.positions[i];
    }
    const int clue = m15_check_pattern_type(ld, largest + 1);
    if (clue == 1) v.ust = true;
    if (clue == 2) v.ust = false;
    v.accepted = true;
    return v;
}

bool m15_test(Load& ld) { return m15_examine(ld).accepted; }

char* m15_load_title(Load& ld) {
    u8 name[M15_SONG_NAME_BYTES + 1];
    if (!ld.seek(0) || !rd_bytes(name, M15_SONG_NAME_BYTES, ld.reader)) return nullptr;
    name[M15_SONG_NAME_BYTES] = 0;
    return ldr_dup_string(name, M15_SONG_NAME_BYTES + 1, 1);
}

// Effects 0-3 of the older rules: 1 is the arpeggio, 2 slides up by its low
// nibble or down by its high nibble, 0 and 3 do nothing.
void write_ust_effect(u8 effect, u8 parameter) {
    switch (effect) {
    case 0:
    case 3:
        break;
    case 1:
        trk_pt_effect(0x0, parameter);
        break;
    case 2:
        if ((parameter & 0x0F) != 0) {
            trk_pt_effect(0x1, static_cast<u8>(parameter & 0x0F));
        } else if ((parameter >> 2) != 0) {
            trk_pt_effect(0x2, static_cast<u8>(parameter >> 2));
        }
        break;
    default:
        trk_pt_effect(effect, parameter);
        break;
    }
}

// Converts one cell into the open row: instrument (or the volume effect that
// stands for it), note, effect. Answers the effect after the fix-ups, the
// channel's new last effect.
u8 m15_convert_note(const M15Header& header, bool ust, Module& m, const u8* cell, u8 last_effect) {
    ModCell c = mod_split_cell(cell);
    const u8 instrument = static_cast<u8>(cell[2] >> 4);  // no fifth bit in these files
    const u8 note = mod_period_to_note(c.period);

    if (instrument != 0) {
        const u8 s = static_cast<u8>(instrument - 1);
        const ModSampleHeader& h = header.samples[s];
        mod_write_instrument(s, h.length, h.volume, false, note != 0, c.effect, c.parameter);
    }
    if (note != 0) trk_note(static_cast<u8>(note + MOD_NOTE_OFFSET));

    mod_fix_parameter(c.effect, c.parameter);
    if (ust) {
        write_ust_effect(c.effect, c.parameter);
    } else {
        mod_drop_unmatched_slide(c.effect, c.parameter, last_effect);
        // A pattern break goes to the next pattern's first row: these
        // trackers had no row parameter.
        trk_pt_effect(c.effect, c.effect == 0xD ? 0 : c.parameter);
    }
    if (c.effect == 8) m.flags |= MOD_OWN_PANNING;
    return c.effect;
}

bool m15_load_patterns(Load& ld, const M15Header& h, bool ust) {
    Module& m = *ld.module;
    if (!ld.alloc_patterns() || !ld.alloc_tracks()) return false;

    // Every pattern must be present in full: a file that ends inside the
    // pattern data is refused instead of being read as 0xFF bytes.
    const s32 start = ld.reader->position(ld.reader);
    const s64 need = static_cast<s64>(m.num_patterns) * M15_PATTERN_BYTES;
    if (start < 0 || ld.data_size() - start < need) return ld.fail(ERR_LOAD_PATTERN);

    std::array<u8, M15_PATTERN_BYTES> pattern{};
    u16 next_track = 0;
    for (u32 p = 0; p < m.num_patterns; ++p) {
        if (!ld.read_bytes(pattern.data(), M15_PATTERN_BYTES)) return ld.fail(ERR_LOAD_PATTERN);
        for (u32 channel = 0; channel < M15_CHANNELS; ++channel) {
            trk_reset();
            u8 last_effect = MOD_NO_LAST_EFFECT;
            for (u32 row = 0; row < MOD_ROWS; ++row) {
                last_effect = m15_convert_note(h, ust, m, pattern.data() + (row * M15_CHANNELS + channel) * MOD_CELL_BYTES,
                                               last_effect);
                trk_new_row();
            }
            u8* track = trk_dup();
            if (track == nullptr) return false;  // the allocation left ERR_NO_MEMORY
            m.tracks[next_track++] = track;
        }
    }
    return true;
}

bool m15_load(Load& ld) {
    const int scan_hidden = ld.scan_hidden;
    Module& m = *ld.module;
    // Which rules the file follows is the test's finding; the load asks again.
    const bool ust = m15_examine(ld).ust;
    if (!ld.seek(0)) return ld.fail(ERR_LOAD_HEADER);
    M15Header h{};
    if (!m15_read_header(ld, h)) return ld.fail(ERR_LOAD_HEADER);
    const char* type = ust ? "Ultimate Soundtracker" : "Soundtracker";
    m.type_name = mem_copy_text(type, std::strlen(type));
    if (m.type_name == nullptr) return false;
    m.rules = RULES_SOUNDTRACKER;
    m.initial_speed = 6;
    m.initial_tempo = m15_tempo_of(h.restart);
    if (m.initial_tempo > PLAY_MAX_NARROW_TEMPO) m.flags |= MOD_WIDE_TEMPO;
    m.num_channels = M15_CHANNELS;
    m.title = ldr_dup_string(h.song_name, M15_SONG_NAME_BYTES + 1, 1);

    // Every position byte is a pattern number (the header checks hold them
    // to 0-63), so those after the song length count towards the pattern
    // count too, and with scan_hidden the non-zero ones extend the song. Some
    // editors left junk there, though: when the file is too short for the
    // patterns the whole list names, only the positions of the song count.
    m.num_positions = h.song_length;
    m.restart_position = 0;
    u32 largest_played = 0;
    u32 largest_listed = 0;
    for (u32 i = 0; i < M15_NUM_POSITIONS; ++i) {
        if (i < h.song_length && h.positions[i] > largest_played) largest_played = h.positions[i];
        if (h.positions[i] > largest_listed) largest_listed = h.positions[i];
    }
    const s64 pattern_bytes = ld.data_size() - ld.reader->position(ld.reader);
    const bool tail_counts = pattern_bytes >= static_cast<s64>(largest_listed + 1) * M15_PATTERN_BYTES;
    if (tail_counts && scan_hidden != 0) {
        for (u32 i = h.song_length; i < M15_NUM_POSITIONS; ++i) {
            if (h.positions[i] != 0) m.num_positions = static_cast<u16>(i + 1);
        }
    }
    m.num_patterns = static_cast<u16>((tail_counts ? largest_listed : largest_played) + 1);
    m.num_tracks = static_cast<u16>(m.num_patterns * M15_CHANNELS);
    if (!ld.alloc_positions(m.num_positions)) return false;
    for (u32 i = 0; i < m.num_positions; ++i) m.positions[i] = h.positions[i];

    m.num_instruments = m.num_samples = M15_NUM_SAMPLES;
    if (!ld.alloc_samples()) return false;
    for (int i = 0; i < M15_NUM_SAMPLES; ++i) {
        const ModSampleHeader& sh = h.samples[i];
        Sample& s = m.samples[i];
        s.name = ldr_dup_string(sh.name, MOD_SAMPLE_NAME_BYTES + 1, 1);
        s.speed = FINETUNE_FREQUENCY[sh.finetune & 0x0F];
        s.volume = sh.volume;
        s.loop_start = ust ? sh.loop_start : 2u * sh.loop_start;
        s.loop_end = s.loop_start + 2u * sh.loop_length;
        s.length = 2u * sh.length;
        s.flags = SMP_SIGNED;
        if (ust) s.flags |= SMP_UST_LOOP;
        if (sh.loop_length > 2) s.flags |= SMP_LOOP;
    }

    if (!m15_load_patterns(ld, h, ust)) return false;
    ld.limit_samples_to_data();
    return true;
}


}  // namespace

Loader loader_m15 = builtin_loader<m15_test, m15_load, m15_load_title>("15-instrument module", "MOD (15 instrument)");

}  // namespace kestal
