// The library's own stored module format: the module model and its track
// streams written out as they are. Two generations: little-endian "UN04" and
// "UN05" files with instruments that own their samples, and big-endian
// "UN06" and "APUN" (versions 1 to 6) files that store the model record by
// record. The opcode numbering of the track stream grew over time, so the
// tracks of older files are renumbered as they are read.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/track.h"
#include "module/load.h"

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

// One load's state: the format number and the older generation's sample
// records, kept until all are read.
struct UniLoad {
    explicit UniLoad(Load& load) : ld(load) {}
    UniLoad(const UniLoad&) = delete;
    UniLoad& operator=(const UniLoad&) = delete;
    ~UniLoad() {
        for (OldSample& s : old_samples) std::free(s.name);
    }

    Load& ld;
    int format = 0;
    std::vector<OldSample> old_samples;

    bool big_endian() const { return format >= 6; }
    u16 read16() { return big_endian() ? rd_u16_be(ld.reader) : rd_u16_le(ld.reader); }
    u32 read32() { return big_endian() ? rd_u32_be(ld.reader) : rd_u32_le(ld.reader); }
};

// The format number of a signature, or 0.
int format_of(const u8* id) {
    if (std::memcmp(id, "UN0", 3) == 0 && id[3] >= '4' && id[3] <= '6') return id[3] - '0';
    if (std::memcmp(id, "APUN", 4) == 0 && id[4] == 0x01 && id[5] >= 1 && id[5] <= 6) return kApun + id[5];
    return 0;
}

bool uni_test(Load& ld) {
    u8 id[6];
    if (!ld.read_bytes(id, 6)) return false;
    return format_of(id) != 0;
}

// Bytes left from the reader's position to the end of the data (0 when that
// cannot be found out).
u64 bytes_left(UniLoad& u) {
    Load& ld = u.ld;
    const s64 size = ld.data_size();
    const s32 here = ld.reader->position(ld.reader);
    return size > here && here >= 0 ? static_cast<u64>(size - here) : 0;
}

// Whether `count` records of at least `bytes` bytes each can still be in the
// file: a count from a damaged header must not size an allocation by itself.
bool room_for(UniLoad& u, u64 count, u64 bytes) { return count * bytes <= bytes_left(u); }

// A stored text: a little-endian length, then that many bytes. Empty for
// length 0; the file ending inside it shows as the reader's end.
char* read_text(UniLoad& u) {
    Load& ld = u.ld;
    const u16 length = rd_u16_le(ld.reader);
    if (length == 0 || ld.at_end()) return nullptr;
    char* text = static_cast<char*>(mem_zalloc(static_cast<std::size_t>(length) + 1));
    if (text == nullptr) return nullptr;
    if (!rd_bytes(text, length, ld.reader)) ld.reader->read_byte(ld.reader);
    return text;
}

char* uni_load_title(Load& ld) {
    UniLoad u(ld);
    u8 id[6];
    if (!rd_bytes(id, 6, ld.reader)) return nullptr;
    const int f = format_of(id);
    u64 offset = 0;
    if (f == 4) offset = 304;
    else if (f == 5) offset = 306;
    else if (f == 6) offset = 24;
    else if (f == kNewest) offset = 27;
    else if (f > kApun) offset = 25;
    else return nullptr;
    if (!ld.seek(offset)) return nullptr;
    char* title = read_text(u);
    if (title != nullptr && ld.at_end()) {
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

char* make_type_name(UniLoad& u, const char* source) {
    const char* label = u.format < kApun ? (source != nullptr ? "KesCvt2" : "KesCvt3") : "APlayer";
    if (source == nullptr) return mem_copy_text(label, std::strlen(label));
    const std::size_t size = std::strlen(source) + 20;
    char* text = static_cast<char*>(mem_zalloc(size));
    if (text == nullptr) return nullptr;
    std::snprintf(text, size, "%s (was %s)", label, source);
    return text;
}

// Stored sample flags of the newer generation as SMP_* flags.
u16 sample_flags(UniLoad& u, u16 stored) {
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
    if (u.format >= kApun + 4) apply(kNewest);
    else if (u.format >= kApun + 2) apply(kMiddle);
    else apply(kOldest);
    return flags;
}

// New opcode number of a stored opcode; 0 when it has none.
u8 renumber(UniLoad& u, u8 c) {
    if (u.format <= 5) {
        static constexpr u8 kOld[] = {OP_S3M_T, OP_XM_A, OP_XM_G, OP_XM_H, OP_XM_P};  // stored 25..29
        if (c <= 24) return c;
        return c <= 29 ? kOld[c - 25] : 0;
    }
    u32 n = c;
    if (n >= 32 && u.format < kApun + 5) ++n;
    if (n >= 50 && u.format < kApun + 3) ++n;
    if (n >= 54 && u.format < kApun + 2) ++n;
    return n < OP_COUNT ? static_cast<u8>(n) : 0;
}

// Renumbers the opcodes of a stored track in place; false when the track is
// malformed: an entry or an opcode's operands run past the track's bytes or
// their entry, an opcode is unknown, or no terminator ends the track.
bool renumber_track(UniLoad& u, u8* track, u32 size) {
    if (trk_check(track, size) == 0) return false;
    u32 entry = 0;
    while (track[entry] != 0) {
        const u32 end = entry + (track[entry] & 0x1F);
        u32 at = entry + 1;
        while (at < end) {
            const u8 opcode = renumber(u, track[at]);
            if (opcode == OP_END) return false;
            track[at] = opcode;
            at += 1u + trk_operand_counts[opcode];
        }
        if (at != end) return false;
        entry = end;
    }
    return true;
}

bool read_tracks(UniLoad& u) {
    Load& ld = u.ld;
    Module& m = *ld.module;
    if (!room_for(u, m.num_tracks, 3)) return ld.fail(ERR_LOAD_TRACK);
    if (!ld.alloc_tracks()) return false;
    for (u32 t = 0; t < m.num_tracks; ++t) {
        const u16 size = u.read16();
        if (size == 0 || ld.at_end() || !room_for(u, size, 1)) return ld.fail(ERR_LOAD_TRACK);
        u8* track = static_cast<u8*>(mem_zalloc(size));
        if (track == nullptr) return false;
        m.tracks[t] = track;
        if (!rd_bytes(track, size, ld.reader) || !renumber_track(u, track, size)) return ld.fail(ERR_LOAD_TRACK);
    }
    return true;
}

bool read_patterns(UniLoad& u) {
    Load& ld = u.ld;
    Module& m = *ld.module;
    if (!room_for(u, m.num_patterns, 2u + 2u * m.num_channels)) return ld.fail(ERR_LOAD_PATTERN);
    if (!ld.alloc_patterns()) return false;
    for (u32 p = 0; p < m.num_patterns; ++p) m.pattern_rows[p] = u.read16();
    const u32 entries = static_cast<u32>(m.num_patterns) * m.num_channels;
    for (u32 e = 0; e < entries; ++e) m.pattern_tracks[e] = u.read16();
    return ld.at_end() ? ld.fail(ERR_LOAD_PATTERN) : 1;
}

// ---------------------------------------------------------------- newer generation

bool read_new_samples(UniLoad& u) {
    Load& ld = u.ld;
    Module& m = *ld.module;
    constexpr u32 kSmallestRecord = 2 + 4 + 1 + 2 + 5 * 4 + 6 + 2;
    if (!room_for(u, m.num_samples, kSmallestRecord)) return ld.fail(ERR_LOAD_SAMPLEINFO);
    if (!ld.alloc_samples()) return false;
    for (u32 i = 0; i < m.num_samples; ++i) {
        Sample& s = m.samples[i];
        s.flags = sample_flags(u, u.read16());
        s.speed = u.read32();
        s.volume = ld.read_u8();
        s.panning = static_cast<s16>(u.read16());
        s.length = u.read32();
        s.loop_start = u.read32();
        s.loop_end = u.read32();
        s.sustain_start = u.read32();
        s.sustain_end = u.read32();
        s.global_volume = ld.read_u8();
        s.vib_flags = ld.read_u8();
        s.vib_type = ld.read_u8();
        s.vib_sweep = ld.read_u8();
        s.vib_depth = ld.read_u8();
        s.vib_rate = ld.read_u8();
        s.name = read_text(u);
        if (ld.at_end()) return ld.fail(ERR_LOAD_SAMPLEINFO);
    }
    return true;
}

void read_envelope(UniLoad& u, Envelope& env) {
    Load& ld = u.ld;
    env.flags = ld.read_u8();
    const u8 count = ld.read_u8();
    env.num_points = count > MAX_ENV_POINTS ? static_cast<u8>(MAX_ENV_POINTS) : count;
    env.sustain_start = ld.read_u8();
    env.sustain_end = ld.read_u8();
    env.loop_start = ld.read_u8();
    env.loop_end = ld.read_u8();
    // UN06 stores the points in use, APUN files all 32. Points beyond the
    // 32 the model keeps are read and dropped.
    const int stored = u.format == 6 ? count : MAX_ENV_POINTS;
    for (int p = 0; p < stored; ++p) {
        const s16 pos = static_cast<s16>(u.read16());
        const s16 value = static_cast<s16>(u.read16());
        if (p < MAX_ENV_POINTS) env.points[p] = EnvPoint{pos, value};
    }
}

bool read_new_instruments(UniLoad& u) {
    Load& ld = u.ld;
    Module& m = *ld.module;
    constexpr u32 kSmallestRecord = 5 + 2 + 4 + 2 + 3 * 6 + NUM_NOTES * 2 + 2;
    if (!room_for(u, m.num_instruments, kSmallestRecord)) return ld.fail(ERR_LOAD_SAMPLEINFO);
    if (!ld.alloc_instruments()) return false;
    for (u32 i = 0; i < m.num_instruments; ++i) {
        Instrument& ins = m.instruments[i];
        ins.flags = ld.read_u8();
        ins.nna_type = ld.read_u8();
        ins.dup_check_action = ld.read_u8();
        ins.dup_check_type = ld.read_u8();
        ins.global_volume = ld.read_u8();
        ins.panning = static_cast<s16>(u.read16());
        ins.pitch_pan_separation = ld.read_u8();
        ins.pitch_pan_center = ld.read_u8();
        ins.random_volume = ld.read_u8();
        ins.random_panning = ld.read_u8();
        ins.fadeout = u.read16();
        read_envelope(u, ins.vol_env);
        read_envelope(u, ins.pan_env);
        read_envelope(u, ins.pitch_env);
        const bool wide_numbers = u.format >= kApun + 3;
        for (u16& number : ins.sample_number) number = wide_numbers ? u.read16() : ld.read_u8();
        for (u8& note : ins.sample_note) note = ld.read_u8();
        ins.name = read_text(u);
        if (ld.at_end()) return ld.fail(ERR_LOAD_SAMPLEINFO);
    }
    return true;
}

bool read_new_header(UniLoad& u) {
    Load& ld = u.ld;
    Module& m = *ld.module;
    m.flags = static_cast<u16>((u.read16() & 0x000F) | MOD_OWN_PANNING);
    m.num_channels = ld.read_u8();
    m.num_voices = ld.read_u8();
    m.num_positions = u.read16();
    m.num_patterns = u.read16();
    m.num_tracks = u.read16();
    m.num_instruments = u.read16();
    m.num_samples = u.read16();
    m.restart_position = u.read16();
    m.initial_speed = ld.read_u8();
    m.initial_tempo = ld.read_u8();
    m.initial_volume = ld.read_u8();
    const u16 threshold = u.format == kNewest ? u.read16() : 0;
    m.tempo_threshold = threshold != 0 ? threshold : 32;
    return true;
}

// Positions, channel panning and channel volumes of the newer generation.
bool read_new_channels(UniLoad& u) {
    Load& ld = u.ld;
    Module& m = *ld.module;
    if (m.num_channels > MAX_CHANNELS) return ld.fail(ERR_LOAD_HEADER);
    for (u32 p = 0; p < m.num_positions; ++p) m.positions[p] = u.format == 6 ? ld.read_u8() : u.read16();
    for (u32 c = 0; c < m.num_channels; ++c) m.panning[c] = u.read16();
    for (u32 c = 0; c < m.num_channels; ++c) m.channel_volume[c] = ld.read_u8();
    return ld.at_end() ? ld.fail(ERR_LOAD_HEADER) : 1;
}

// ---------------------------------------------------------------- older generation

struct OldHeader {
    u16 num_tracks;
    u8 positions[kOldPositions];
    u8 panning[kOldChannels];
};

bool read_old_header(UniLoad& u, OldHeader& h) {
    Load& ld = u.ld;
    Module& m = *ld.module;
    m.num_channels = ld.read_u8();
    m.num_positions = u.read16();
    m.restart_position = u.format == 5 ? u.read16() : 0;
    m.num_patterns = u.read16();
    h.num_tracks = u.read16();
    m.num_tracks = h.num_tracks;
    m.num_instruments = u.read16();
    m.initial_speed = ld.read_u8();
    m.initial_tempo = ld.read_u8();
    rd_bytes(h.positions, kOldPositions, ld.reader);
    rd_bytes(h.panning, kOldChannels, ld.reader);
    m.flags = static_cast<u16>((ld.read_u8() & 0x03) | MOD_INSTRUMENTS | MOD_STRICT_END | MOD_OWN_PANNING);
    m.tempo_threshold = 32;
    return true;
}


void read_old_envelope(UniLoad& u, Envelope& env) {
    Load& ld = u.ld;
    env.flags = ld.read_u8();
    const u8 count = ld.read_u8();
    env.num_points = count > kOldEnvelopePoints ? static_cast<u8>(kOldEnvelopePoints) : count;
    env.sustain_start = env.sustain_end = ld.read_u8();
    env.loop_start = ld.read_u8();
    env.loop_end = ld.read_u8();
    for (int p = 0; p < kOldEnvelopePoints; ++p) {
        env.points[p].pos = static_cast<s16>(u.read16());
        env.points[p].value = static_cast<s16>(u.read16());
    }
}

bool read_old_instruments(UniLoad& u) {
    Load& ld = u.ld;
    Module& m = *ld.module;
    constexpr u32 kSmallestRecord = 1 + kOldMappedNotes + 2 * (5 + kOldEnvelopePoints * 4) + 4 + 2 + 2;
    if (!room_for(u, m.num_instruments, kSmallestRecord)) return ld.fail(ERR_LOAD_SAMPLEINFO);
    if (!ld.alloc_instruments()) return false;
    u32 total = 0;
    for (u32 i = 0; i < m.num_instruments; ++i) {
        Instrument& ins = m.instruments[i];
        const u8 count = ld.read_u8();
        for (u16& number : ins.sample_number) number = kNoSample;
        for (int n = 0; n < kOldMappedNotes; ++n) {
            const u32 number = total + ld.read_u8();
            ins.sample_number[n] = number < kNoSample ? static_cast<u16>(number) : kNoSample;
        }
        read_old_envelope(u, ins.vol_env);
        read_old_envelope(u, ins.pan_env);
        const u8 vib_type = ld.read_u8();
        const u8 vib_sweep = ld.read_u8();
        const u8 vib_depth = ld.read_u8();
        const u8 vib_rate = ld.read_u8();
        ins.fadeout = u.read16();
        ins.name = read_text(u);
        for (u32 k = 0; k < count; ++k) {
            OldSample& s = u.old_samples.emplace_back();
            s.rate = u.read16();
            s.transpose = static_cast<s8>(ld.read_u8());
            s.volume = ld.read_u8();
            s.panning = ld.read_u8();
            s.length = u.read32();
            s.loop_start = u.read32();
            s.loop_end = u.read32();
            s.flags = u.read16();
            s.name = read_text(u);
            s.vib_type = vib_type;
            s.vib_sweep = vib_sweep;
            s.vib_depth = vib_depth;
            s.vib_rate = vib_rate;
            if (ld.at_end()) return ld.fail(ERR_LOAD_SAMPLEINFO);
        }
        total += count;
        // Sample numbers are 16-bit and 0xFFFF means none.
        if (total >= kNoSample) return ld.fail(ERR_LOAD_SAMPLEINFO);
    }
    if (total == 0 || ld.at_end()) return ld.fail(ERR_LOAD_SAMPLEINFO);
    m.num_samples = static_cast<u16>(total);
    return true;
}

bool convert_old_samples(UniLoad& u) {
    Load& ld = u.ld;
    Module& m = *ld.module;
    if (!ld.alloc_samples()) return false;
    for (u32 i = 0; i < m.num_samples; ++i) {
        OldSample& o = u.old_samples[i];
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
                number < m.num_samples ? static_cast<u8>(n + u.old_samples[number].transpose) : 255;
        }
    }
    for (OldSample& o : u.old_samples) std::free(std::exchange(o.name, nullptr));
    u.old_samples.clear();
    return true;
}

// An older file whose instruments each play one sample of their own on every
// note, without envelopes, is a sample-based module: it loses its
// instruments' flags and lends their names to the samples.
void drop_trivial_instruments(UniLoad& u) {
    Load& ld = u.ld;
    Module& m = *ld.module;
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

bool uni_load(Load& ld) {
    Module& m = *ld.module;
    UniLoad u(ld);
    // The signature: "UN04" and "UN05" take four bytes, "UN06" five (one
    // byte skipped), "APUN" six with 0x01 and the version.
    u8 id[6] = {};
    rd_bytes(id, 4, ld.reader);
    if (id[3] == '6') rd_bytes(id + 4, 1, ld.reader);
    if (id[3] == 'N') rd_bytes(id + 4, 2, ld.reader);
    u.format = format_of(id);
    if (u.format == 0) return ld.fail(ERR_MODULE_FORMAT);
    OldHeader old{};
    if (u.format <= 5) read_old_header(u, old);
    else read_new_header(u);
    if (ld.at_end()) return ld.fail(ERR_LOAD_HEADER);
    m.rules = rules_from_flags(m.flags);

    m.title = read_text(u);
    char* source = u.format <= kApun + 1 ? read_text(u) : nullptr;
    m.type_name = make_type_name(u, source);
    std::free(source);
    if (m.type_name == nullptr) return false;
    m.comment = read_text(u);

    if (ld.at_end()) return ld.fail(ERR_LOAD_HEADER);
    if (u.format <= 5) {
        if (m.num_positions > kOldPositions || m.num_channels > kOldChannels) return ld.fail(ERR_LOAD_HEADER);
        if (!ld.alloc_positions(m.num_positions)) return false;
        for (u32 p = 0; p < m.num_positions; ++p) m.positions[p] = old.positions[p];
        for (u32 c = 0; c < m.num_channels; ++c) m.panning[c] = old.panning[c];
    } else {
        if (!ld.alloc_positions(m.num_positions)) return false;
        if (!read_new_channels(u)) return false;
    }
    if (u.format < kNewest) {
        for (u32 p = 0; p < m.num_positions; ++p)
            if (m.positions[p] == 255) m.positions[p] = ORDER_END;
    }

    if (u.format <= 5) {
        if (!read_old_instruments(u) || !convert_old_samples(u)) return false;
        drop_trivial_instruments(u);
        m.rules = rules_from_flags(m.flags);
    } else {
        if (!read_new_samples(u)) return false;
        if ((m.flags & MOD_INSTRUMENTS) && !read_new_instruments(u)) return false;
    }

    if (!read_patterns(u) || !read_tracks(u)) return false;
    // The sample data follows in sample order; each sample is read on from
    // where the previous one ended.
    ld.limit_samples_to_data();
    return true;
}


}  // namespace

Loader loader_uni = builtin_loader<uni_test, uni_load, uni_load_title>("UNI", "APUN (APlayer) and UNI (Kestal)");

}  // namespace kestal
