// The library's own stored module format: the module model and its track
// streams written out as they are. Two generations: little-endian "UN04" and
// "UN05" files with instruments that own their samples, and big-endian
// "UN06" and "APUN" (versions 1 to 6) files that store the model record by
// record. The opcode numbering of the track stream grew over time, so the
// tracks of older files are renumbered as they are read.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/track.h"

namespace kestal {

namespace {

// Format numbers: 4, 5 and 6 for "UN0" followed by that digit, 256 + v for
// "APUN" version v.
constexpr int kApun = 256;
constexpr int kNewest = kApun + 6;
constexpr u32 kOldPositions = 256;
constexpr u32 kOldChannels = 32;
constexpr int kOldMappedNotes = 96;
constexpr int kOldEnvelopePoints = 12;
constexpr u32 kSampleListStep = 64;
constexpr u16 kNoSample = 0xFFFF;

// A sample record of the older generation, kept until all are read.
struct OldSample {
    u16 rate;
    s8 transpose;
    u8 volume;
    u8 panning;
    u32 length;
    u32 loop_start;
    u32 loop_end;
    u16 flags;
    char* name;
    u8 vib_type;
    u8 vib_sweep;
    u8 vib_depth;
    u8 vib_rate;
};

int uni_format = 0;
OldSample* uni_old_samples = nullptr;
u32 uni_old_count = 0;
u32 uni_old_capacity = 0;

bool big_endian() { return uni_format >= 6; }
u16 read16() { return big_endian() ? rd_u16_be(ldr_reader) : rd_u16_le(ldr_reader); }
u32 read32() { return big_endian() ? rd_u32_be(ldr_reader) : rd_u32_le(ldr_reader); }

// The format number of a signature, or 0.
int format_of(const u8* id) {
    if (std::memcmp(id, "UN0", 3) == 0 && id[3] >= '4' && id[3] <= '6') return id[3] - '0';
    if (std::memcmp(id, "APUN", 4) == 0 && id[4] == 0x01 && id[5] >= 1 && id[5] <= 6) return kApun + id[5];
    return 0;
}

int uni_init() { return 1; }

void uni_cleanup() {
    for (u32 i = 0; i < uni_old_count; ++i) std::free(uni_old_samples[i].name);
    std::free(uni_old_samples);
    uni_old_samples = nullptr;
    uni_old_count = 0;
    uni_old_capacity = 0;
}

int uni_test() {
    u8 id[6];
    if (!rd_bytes(id, 6, ldr_reader)) return 0;
    return format_of(id) != 0 ? 1 : 0;
}

// Bytes left from the reader's position to the end of the data (0 when that
// cannot be found out).
u64 bytes_left() {
    const s64 size = ldr_data_size();
    const s32 here = ldr_reader->position(ldr_reader);
    return size > here && here >= 0 ? static_cast<u64>(size - here) : 0;
}

// Whether `count` records of at least `bytes` bytes each can still be in the
// file: a count from a damaged header must not size an allocation by itself.
bool room_for(u64 count, u64 bytes) { return count * bytes <= bytes_left(); }

// A stored text: a little-endian length, then that many bytes. Empty for
// length 0; the file ending inside it shows as the reader's end.
char* read_text() {
    const u16 length = rd_u16_le(ldr_reader);
    if (length == 0 || ldr_at_end()) return nullptr;
    char* text = static_cast<char*>(mem_zalloc(static_cast<std::size_t>(length) + 1));
    if (text == nullptr) return nullptr;
    if (!rd_bytes(text, length, ldr_reader)) ldr_reader->read_byte(ldr_reader);
    return text;
}

char* uni_load_title() {
    u8 id[6];
    if (!rd_bytes(id, 6, ldr_reader)) return nullptr;
    const int f = format_of(id);
    u64 offset = 0;
    if (f == 4) offset = 304;
    else if (f == 5) offset = 306;
    else if (f == 6) offset = 24;
    else if (f == kNewest) offset = 27;
    else if (f > kApun) offset = 25;
    else return nullptr;
    if (!ldr_seek(offset)) return nullptr;
    char* title = read_text();
    if (title != nullptr && ldr_at_end()) {
        std::free(title);
        return nullptr;
    }
    return title;
}

// The tracker whose rules a stored module follows. The file does not say,
// so the module flags it keeps decide: new note actions, or instruments on
// plain (non-finetune) periods, are Impulse Tracker's; instruments on
// finetune periods, or linear periods, FastTracker 2's; finetune periods
// alone ProTracker's; anything else plays by no tracker's peculiarities.
constexpr u8 rules_from_flags(u16 flags) {
    if (flags & MOD_NEW_NOTE_ACTIONS) return RULES_IMPULSETRACKER;
    if (flags & MOD_INSTRUMENTS) return (flags & MOD_FT_PERIODS) ? RULES_FASTTRACKER2 : RULES_IMPULSETRACKER;
    if (flags & MOD_LINEAR_FREQ) return RULES_FASTTRACKER2;
    if (flags & MOD_FT_PERIODS) return RULES_PROTRACKER;
    return RULES_GENERIC;
}
static_assert(rules_from_flags(0) == RULES_GENERIC);
static_assert(rules_from_flags(MOD_FT_PERIODS | MOD_INSTRUMENTS) == RULES_FASTTRACKER2);

char* make_type_name(const char* source) {
    const char* label = uni_format < kApun ? (source != nullptr ? "KesCvt2" : "KesCvt3") : "APlayer";
    if (source == nullptr) return mem_copy_text(label, std::strlen(label));
    const std::size_t size = std::strlen(source) + 20;
    char* text = static_cast<char*>(mem_zalloc(size));
    if (text == nullptr) return nullptr;
    std::snprintf(text, size, "%s (was %s)", label, source);
    return text;
}

// Stored sample flags of the newer generation as SMP_* flags.
u16 sample_flags(u16 stored) {
    u16 flags = 0;
    if (stored & 0x0001) flags |= SMP_16BIT;
    if (stored & 0x0002) flags |= SMP_SIGNED;
    if (stored & 0x0004) flags |= SMP_STEREO;
    struct Bit {
        u16 stored;
        u16 flag;
    };
    static constexpr Bit kNewest[] = {
        {0x0008, SMP_BIG_ENDIAN}, {0x0010, SMP_DELTA},   {0x0020, SMP_IT_PACKED}, {0x0100, SMP_LOOP},
        {0x0200, SMP_BIDI},       {0x0400, SMP_REVERSE}, {0x0800, SMP_SUSTAIN},   {0x1000, SMP_OWN_PAN},
        {0x2000, SMP_UST_LOOP},
    };
    static constexpr Bit kMiddle[] = {
        {0x0008, SMP_BIG_ENDIAN}, {0x0010, SMP_DELTA},   {0x0020, SMP_IT_PACKED}, {0x0040, SMP_LOOP},
        {0x0080, SMP_BIDI},       {0x0100, SMP_REVERSE}, {0x0200, SMP_SUSTAIN},   {0x0400, SMP_OWN_PAN},
        {0x0800, SMP_UST_LOOP},
    };
    static constexpr Bit kOldest[] = {
        {0x0008, SMP_DELTA},   {0x0010, SMP_BIG_ENDIAN}, {0x0020, SMP_LOOP},    {0x0040, SMP_BIDI},
        {0x0080, SMP_SUSTAIN}, {0x0100, SMP_REVERSE},    {0x0200, SMP_OWN_PAN}, {0x0400, SMP_UST_LOOP},
    };
    const auto apply = [&](const auto& table) {
        for (const Bit& b : table)
            if (stored & b.stored) flags |= b.flag;
    };
    if (uni_format >= kApun + 4) apply(kNewest);
    else if (uni_format >= kApun + 2) apply(kMiddle);
    else apply(kOldest);
    return flags;
}

// New opcode number of a stored opcode; 0 when it has none.
u8 renumber(u8 c) {
    if (uni_format <= 5) {
        static constexpr u8 kOld[] = {OP_S3M_T, OP_XM_A, OP_XM_G, OP_XM_H, OP_XM_P};  // stored 25..29
        if (c <= 24) return c;
        return c <= 29 ? kOld[c - 25] : 0;
    }
    u32 n = c;
    if (n >= 32 && uni_format < kApun + 5) ++n;
    if (n >= 50 && uni_format < kApun + 3) ++n;
    if (n >= 54 && uni_format < kApun + 2) ++n;
    return n < OP_COUNT ? static_cast<u8>(n) : 0;
}

// Renumbers the opcodes of a stored track in place; false when the track is
// malformed: an entry or an opcode's operands run past the track's bytes or
// their entry, an opcode is unknown, or no terminator ends the track.
bool renumber_track(u8* track, u32 size) {
    if (trk_check(track, size) == 0) return false;
    u32 entry = 0;
    while (track[entry] != 0) {
        const u32 end = entry + (track[entry] & 0x1F);
        u32 at = entry + 1;
        while (at < end) {
            const u8 opcode = renumber(track[at]);
            if (opcode == OP_END) return false;
            track[at] = opcode;
            at += 1u + trk_operand_counts[opcode];
        }
        if (at != end) return false;
        entry = end;
    }
    return true;
}

int read_tracks() {
    Module& m = ldr_module;
    if (!room_for(m.num_tracks, 3)) return ldr_fail(ERR_LOAD_TRACK);
    if (!ldr_alloc_tracks()) return 0;
    for (u32 t = 0; t < m.num_tracks; ++t) {
        const u16 size = read16();
        if (size == 0 || ldr_at_end() || !room_for(size, 1)) return ldr_fail(ERR_LOAD_TRACK);
        u8* track = static_cast<u8*>(mem_zalloc(size));
        if (track == nullptr) return 0;
        m.tracks[t] = track;
        if (!rd_bytes(track, size, ldr_reader) || !renumber_track(track, size)) return ldr_fail(ERR_LOAD_TRACK);
    }
    return 1;
}

int read_patterns() {
    Module& m = ldr_module;
    if (!room_for(m.num_patterns, 2u + 2u * m.num_channels)) return ldr_fail(ERR_LOAD_PATTERN);
    if (!ldr_alloc_patterns()) return 0;
    for (u32 p = 0; p < m.num_patterns; ++p) m.pattern_rows[p] = read16();
    const u32 entries = static_cast<u32>(m.num_patterns) * m.num_channels;
    for (u32 e = 0; e < entries; ++e) m.pattern_tracks[e] = read16();
    return ldr_at_end() ? ldr_fail(ERR_LOAD_PATTERN) : 1;
}

// ---------------------------------------------------------------- newer generation

int read_new_samples() {
    Module& m = ldr_module;
    constexpr u32 kSmallestRecord = 2 + 4 + 1 + 2 + 5 * 4 + 6 + 2;
    if (!room_for(m.num_samples, kSmallestRecord)) return ldr_fail(ERR_LOAD_SAMPLEINFO);
    if (!ldr_alloc_samples()) return 0;
    for (u32 i = 0; i < m.num_samples; ++i) {
        Sample& s = m.samples[i];
        s.flags = sample_flags(read16());
        s.speed = read32();
        s.volume = ldr_read_u8();
        s.panning = static_cast<s16>(read16());
        s.length = read32();
        s.loop_start = read32();
        s.loop_end = read32();
        s.sustain_start = read32();
        s.sustain_end = read32();
        s.global_volume = ldr_read_u8();
        s.vib_flags = ldr_read_u8();
        s.vib_type = ldr_read_u8();
        s.vib_sweep = ldr_read_u8();
        s.vib_depth = ldr_read_u8();
        s.vib_rate = ldr_read_u8();
        s.name = read_text();
        if (ldr_at_end()) return ldr_fail(ERR_LOAD_SAMPLEINFO);
    }
    return 1;
}

void read_envelope(Envelope& env) {
    env.flags = ldr_read_u8();
    const u8 count = ldr_read_u8();
    env.num_points = count > MAX_ENV_POINTS ? static_cast<u8>(MAX_ENV_POINTS) : count;
    env.sustain_start = ldr_read_u8();
    env.sustain_end = ldr_read_u8();
    env.loop_start = ldr_read_u8();
    env.loop_end = ldr_read_u8();
    // UN06 stores the points in use, APUN files all 32. Points beyond the
    // 32 the model keeps are read and dropped.
    const int stored = uni_format == 6 ? count : MAX_ENV_POINTS;
    for (int p = 0; p < stored; ++p) {
        const s16 pos = static_cast<s16>(read16());
        const s16 value = static_cast<s16>(read16());
        if (p < MAX_ENV_POINTS) env.points[p] = EnvPoint{pos, value};
    }
}

int read_new_instruments() {
    Module& m = ldr_module;
    constexpr u32 kSmallestRecord = 5 + 2 + 4 + 2 + 3 * 6 + NUM_NOTES * 2 + 2;
    if (!room_for(m.num_instruments, kSmallestRecord)) return ldr_fail(ERR_LOAD_SAMPLEINFO);
    if (!ldr_alloc_instruments()) return 0;
    for (u32 i = 0; i < m.num_instruments; ++i) {
        Instrument& ins = m.instruments[i];
        ins.flags = ldr_read_u8();
        ins.nna_type = ldr_read_u8();
        ins.dup_check_action = ldr_read_u8();
        ins.dup_check_type = ldr_read_u8();
        ins.global_volume = ldr_read_u8();
        ins.panning = static_cast<s16>(read16());
        ins.pitch_pan_separation = ldr_read_u8();
        ins.pitch_pan_center = ldr_read_u8();
        ins.random_volume = ldr_read_u8();
        ins.random_panning = ldr_read_u8();
        ins.fadeout = read16();
        read_envelope(ins.vol_env);
        read_envelope(ins.pan_env);
        read_envelope(ins.pitch_env);
        const bool wide_numbers = uni_format >= kApun + 3;
        for (u16& number : ins.sample_number) number = wide_numbers ? read16() : ldr_read_u8();
        for (u8& note : ins.sample_note) note = ldr_read_u8();
        ins.name = read_text();
        if (ldr_at_end()) return ldr_fail(ERR_LOAD_SAMPLEINFO);
    }
    return 1;
}

int read_new_header() {
    Module& m = ldr_module;
    m.flags = static_cast<u16>((read16() & 0x000F) | MOD_OWN_PANNING);
    m.num_channels = ldr_read_u8();
    m.num_voices = ldr_read_u8();
    m.num_positions = read16();
    m.num_patterns = read16();
    m.num_tracks = read16();
    m.num_instruments = read16();
    m.num_samples = read16();
    m.restart_position = read16();
    m.initial_speed = ldr_read_u8();
    m.initial_tempo = ldr_read_u8();
    m.initial_volume = ldr_read_u8();
    const u16 threshold = uni_format == kNewest ? read16() : 0;
    m.tempo_threshold = threshold != 0 ? threshold : 32;
    return 1;
}

// Positions, channel panning and channel volumes of the newer generation.
int read_new_channels() {
    Module& m = ldr_module;
    if (m.num_channels > MAX_CHANNELS) return ldr_fail(ERR_LOAD_HEADER);
    for (u32 p = 0; p < m.num_positions; ++p) m.positions[p] = uni_format == 6 ? ldr_read_u8() : read16();
    for (u32 c = 0; c < m.num_channels; ++c) m.panning[c] = read16();
    for (u32 c = 0; c < m.num_channels; ++c) m.channel_volume[c] = ldr_read_u8();
    return ldr_at_end() ? ldr_fail(ERR_LOAD_HEADER) : 1;
}

// ---------------------------------------------------------------- older generation

struct OldHeader {
    u16 num_tracks;
    u8 positions[kOldPositions];
    u8 panning[kOldChannels];
};

int read_old_header(OldHeader& h) {
    Module& m = ldr_module;
    m.num_channels = ldr_read_u8();
    m.num_positions = read16();
    m.restart_position = uni_format == 5 ? read16() : 0;
    m.num_patterns = read16();
    h.num_tracks = read16();
    m.num_tracks = h.num_tracks;
    m.num_instruments = read16();
    m.initial_speed = ldr_read_u8();
    m.initial_tempo = ldr_read_u8();
    rd_bytes(h.positions, kOldPositions, ldr_reader);
    rd_bytes(h.panning, kOldChannels, ldr_reader);
    m.flags = static_cast<u16>((ldr_read_u8() & 0x03) | MOD_INSTRUMENTS | MOD_STRICT_END | MOD_OWN_PANNING);
    m.tempo_threshold = 32;
    return 1;
}

bool grow_old_samples() {
    const u32 capacity = uni_old_capacity + kSampleListStep;
    void* grown = std::realloc(uni_old_samples, sizeof(OldSample) * capacity);
    if (grown == nullptr) return false;
    uni_old_samples = static_cast<OldSample*>(grown);
    std::memset(uni_old_samples + uni_old_capacity, 0, sizeof(OldSample) * kSampleListStep);
    uni_old_capacity = capacity;
    return true;
}

void read_old_envelope(Envelope& env) {
    env.flags = ldr_read_u8();
    const u8 count = ldr_read_u8();
    env.num_points = count > kOldEnvelopePoints ? static_cast<u8>(kOldEnvelopePoints) : count;
    env.sustain_start = env.sustain_end = ldr_read_u8();
    env.loop_start = ldr_read_u8();
    env.loop_end = ldr_read_u8();
    for (int p = 0; p < kOldEnvelopePoints; ++p) {
        env.points[p].pos = static_cast<s16>(read16());
        env.points[p].value = static_cast<s16>(read16());
    }
}

int read_old_instruments() {
    Module& m = ldr_module;
    constexpr u32 kSmallestRecord = 1 + kOldMappedNotes + 2 * (5 + kOldEnvelopePoints * 4) + 4 + 2 + 2;
    if (!room_for(m.num_instruments, kSmallestRecord)) return ldr_fail(ERR_LOAD_SAMPLEINFO);
    if (!ldr_alloc_instruments()) return 0;
    u32 total = 0;
    for (u32 i = 0; i < m.num_instruments; ++i) {
        Instrument& ins = m.instruments[i];
        const u8 count = ldr_read_u8();
        for (u16& number : ins.sample_number) number = kNoSample;
        for (int n = 0; n < kOldMappedNotes; ++n) {
            const u32 number = total + ldr_read_u8();
            ins.sample_number[n] = number < kNoSample ? static_cast<u16>(number) : kNoSample;
        }
        read_old_envelope(ins.vol_env);
        read_old_envelope(ins.pan_env);
        const u8 vib_type = ldr_read_u8();
        const u8 vib_sweep = ldr_read_u8();
        const u8 vib_depth = ldr_read_u8();
        const u8 vib_rate = ldr_read_u8();
        ins.fadeout = read16();
        ins.name = read_text();
        for (u32 k = 0; k < count; ++k) {
            if (uni_old_count == uni_old_capacity && !grow_old_samples()) return ldr_fail(ERR_NO_MEMORY);
            OldSample& s = uni_old_samples[uni_old_count++];
            s.rate = read16();
            s.transpose = static_cast<s8>(ldr_read_u8());
            s.volume = ldr_read_u8();
            s.panning = ldr_read_u8();
            s.length = read32();
            s.loop_start = read32();
            s.loop_end = read32();
            s.flags = read16();
            s.name = read_text();
            s.vib_type = vib_type;
            s.vib_sweep = vib_sweep;
            s.vib_depth = vib_depth;
            s.vib_rate = vib_rate;
            if (ldr_at_end()) return ldr_fail(ERR_LOAD_SAMPLEINFO);
        }
        total += count;
        // Sample numbers are 16-bit and 0xFFFF means none.
        if (total >= kNoSample) return ldr_fail(ERR_LOAD_SAMPLEINFO);
    }
    if (total == 0 || ldr_at_end()) return ldr_fail(ERR_LOAD_SAMPLEINFO);
    m.num_samples = static_cast<u16>(total);
    return 1;
}

int convert_old_samples() {
    Module& m = ldr_module;
    if (!ldr_alloc_samples()) return 0;
    for (u32 i = 0; i < m.num_samples; ++i) {
        OldSample& o = uni_old_samples[i];
        Sample& s = m.samples[i];
        s.name = o.name;
        o.name = nullptr;
        s.length = o.length;
        s.loop_start = o.loop_start;
        s.loop_end = o.loop_end;
        s.volume = o.volume;
        s.speed = o.rate;
        s.panning = o.panning;
        s.vib_type = o.vib_type;
        s.vib_sweep = o.vib_sweep;
        s.vib_depth = o.vib_depth;
        s.vib_rate = o.vib_rate;
        static constexpr u16 kFlags[8] = {SMP_16BIT, SMP_SIGNED, SMP_DELTA, SMP_BIG_ENDIAN,
                                          SMP_LOOP,  SMP_BIDI,   SMP_SUSTAIN, SMP_REVERSE};
        s.flags = 0;
        for (int b = 0; b < 8; ++b)
            if (o.flags & (1u << b)) s.flags |= kFlags[b];
    }
    for (u32 i = 0; i < m.num_instruments; ++i) {
        Instrument& ins = m.instruments[i];
        for (int n = 0; n < NUM_NOTES; ++n) {
            const u16 number = ins.sample_number[n];
            ins.sample_note[n] =
                number < m.num_samples ? static_cast<u8>(n + uni_old_samples[number].transpose) : 255;
        }
    }
    uni_cleanup();
    return 1;
}

// An older file whose instruments each play one sample of their own on every
// note, without envelopes, is a sample-based module: it loses its
// instruments' flags and lends their names to the samples.
void drop_trivial_instruments() {
    Module& m = ldr_module;
    if (m.num_samples != m.num_instruments) return;
    for (u32 i = 0; i < m.num_instruments; ++i) {
        const Instrument& ins = m.instruments[i];
        if (ins.vol_env.num_points != 0 || ins.pan_env.num_points != 0 || ins.global_volume != 64) return;
        for (int n = 0; n < kOldMappedNotes; ++n)
            if (ins.sample_number[n] != i || ins.sample_note[n] != n) return;
    }
    m.flags = static_cast<u16>(m.flags & ~(MOD_INSTRUMENTS | MOD_STRICT_END));
    for (u32 i = 0; i < m.num_instruments; ++i) {
        std::free(m.samples[i].name);
        m.samples[i].name = m.instruments[i].name;
        m.instruments[i].name = nullptr;
    }
}

// ---------------------------------------------------------------- load

int uni_load(int) {
    Module& m = ldr_module;
    // The signature: "UN04" and "UN05" take four bytes, "UN06" five (one
    // byte skipped), "APUN" six with 0x01 and the version.
    u8 id[6] = {};
    rd_bytes(id, 4, ldr_reader);
    if (id[3] == '6') rd_bytes(id + 4, 1, ldr_reader);
    if (id[3] == 'N') rd_bytes(id + 4, 2, ldr_reader);
    uni_format = format_of(id);
    if (uni_format == 0) return ldr_fail(ERR_MODULE_FORMAT);
    OldHeader old{};
    if (uni_format <= 5) read_old_header(old);
    else read_new_header();
    if (ldr_at_end()) return ldr_fail(ERR_LOAD_HEADER);
    m.rules = rules_from_flags(m.flags);

    m.title = read_text();
    char* source = uni_format <= kApun + 1 ? read_text() : nullptr;
    m.type_name = make_type_name(source);
    std::free(source);
    if (m.type_name == nullptr) return 0;
    m.comment = read_text();

    if (ldr_at_end()) return ldr_fail(ERR_LOAD_HEADER);
    if (uni_format <= 5) {
        if (m.num_positions > kOldPositions || m.num_channels > kOldChannels) return ldr_fail(ERR_LOAD_HEADER);
        if (!ldr_alloc_positions(m.num_positions)) return 0;
        for (u32 p = 0; p < m.num_positions; ++p) m.positions[p] = old.positions[p];
        for (u32 c = 0; c < m.num_channels; ++c) m.panning[c] = old.panning[c];
    } else {
        if (!ldr_alloc_positions(m.num_positions)) return 0;
        if (!read_new_channels()) return 0;
    }
    if (uni_format < kNewest) {
        for (u32 p = 0; p < m.num_positions; ++p)
            if (m.positions[p] == 255) m.positions[p] = ORDER_END;
    }

    if (uni_format <= 5) {
        if (!read_old_instruments() || !convert_old_samples()) return 0;
        drop_trivial_instruments();
        m.rules = rules_from_flags(m.flags);
    } else {
        if (!read_new_samples()) return 0;
        if ((m.flags & MOD_INSTRUMENTS) && !read_new_instruments()) return 0;
    }

    if (!read_patterns() || !read_tracks()) return 0;
    // The sample data follows in sample order; each sample is read on from
    // where the previous one ended.
    ldr_limit_samples_to_data();
    return 1;
}

}  // namespace

Loader loader_uni = {
    nullptr, "UNI", "APUN (APlayer) and UNI (Kestal)", uni_init, uni_test, uni_load, uni_cleanup, uni_load_title,
};

}  // namespace kestal
