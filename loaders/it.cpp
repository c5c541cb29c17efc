// Impulse Tracker modules: header, orders, MIDI filter configuration, song
// message, samples (plain and compressed) and instruments of the old and new
// layouts. The patterns are handled in it_patterns.cpp.

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/track.h"
#include "io/bytes.h"
#include "module/load.h"
#include "loaders/it_patterns.h"
#include "loaders/s3m_it_common.h"

namespace kestal {

namespace {

struct ItHeader {
    u8 signature[4];
    u8 song_name[26];
    u16 highlight;
    u16 order_count;
    u16 instrument_count;
    u16 sample_count;
    u16 pattern_count;
    u16 cwt;
    u16 cmwt;
    u16 flags;
    u16 special;
    u8 global_volume;
    u8 mix_volume;
    u8 initial_speed;
    u8 initial_tempo;
    u8 separation;
    u8 pitch_wheel;
    u16 message_length;
    u32 message_offset;
    u32 reserved;
    u8 channel_panning[64];
    u8 channel_volume[64];
};

constexpr const char* const IT_VERSION_NAMES[] = {
    "ImpulseTracker  .  ",
    "Compressed ImpulseTracker  .  ",
    "ImpulseTracker 2.14p3",
    "Compressed ImpulseTracker 2.14p3",
    "ImpulseTracker 2.14p4",
    "Compressed ImpulseTracker 2.14p4",
};

constexpr u16 kFlagStereo = 0x01;
constexpr u16 kFlagInstruments = 0x04;
constexpr u16 kFlagLinear = 0x08;
constexpr u16 kFlagOldEffects = 0x10;
constexpr u16 kFlagCompatGxx = 0x20;
constexpr u16 kSpecialMessage = 0x01;
constexpr u16 kSpecialEditHistory = 0x02;
constexpr u16 kSpecialMidiConfig = 0x08;
// A sample's conversion byte of 0xFF marks 4-bit table-coded 8-bit data.
constexpr u8 kConvertAdpcm = 0xFF;
constexpr int kEnvelopeFilePoints = 25;
constexpr int kMacroBytes = 32;

// A sample's header, at the sample's offset.
struct ItSampleHeader {
    u8 signature[4];  // "IMPS"
    u8 file_name[12];
    u8 reserved;
    u8 global_volume;
    u8 flags;
    u8 volume;
    u8 name[26];
    u8 convert;
    u8 panning;
    LE32 length;
    LE32 loop_start;
    LE32 loop_end;
    LE32 c5_speed;
    LE32 sustain_start;
    LE32 sustain_end;
    LE32 data_offset;
    u8 vib_speed;
    u8 vib_depth;
    u8 vib_rate;
    u8 vib_waveform;
};
static_assert(sizeof(ItSampleHeader) == 80, "a sample header is 80 bytes");

// One load's scratch: the order, filter and note-offset tables, the pattern
// phase's buffers and the offsets of every instrument, sample and pattern.
struct ItLoad {
    S3mItState tables;
    ItPatterns patterns;
    std::vector<u32> pointers;
};

// Panning stored as 0..64 in the low seven bits; 64 is full right. Larger
// values are not defined by the format and are kept at the right edge.
s16 file_panning(u8 value) {
    const int v = value & 0x7F;
    if (v >= 64) return 255;
    return static_cast<s16>(v * 4);
}

bool it_test(Load& ld) {
    u8 id[4];
    if (!rd_bytes(id, 4, ld.reader)) return false;
    return std::memcmp(id, "IMPM", 4) == 0;
}

char* it_load_title(Load& ld) { return ld.read_text_at(4, 26, 0); }

// Reads one 32-byte macro and keeps its letters and digits, upper-cased.
void it_read_macro(Reader* reader, char* text) {
    // A short read leaves the rest of the buffer as it was: zero it first.
    u8 raw[kMacroBytes] = {};
    rd_bytes(raw, kMacroBytes, reader);
    int kept = 0;
    for (int i = 0; i < kMacroBytes && raw[i] != 0; ++i) {
        const u8 c = raw[i];
        if (c >= 'a' && c <= 'z') text[kept++] = static_cast<char>(c - 'a' + 'A');
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) text[kept++] = static_cast<char>(c);
    }
    text[kept] = 0;
}

bool is_filter_macro(const char* text) {
    return std::strncmp(text, "F0F00", 5) == 0 && (text[5] == '0' || text[5] == '1');
}

void it_load_midi_config(S3mItState& st, Reader* reader) {
    auto& sfx_filter_macro = st.sfx_filter_macro;
    auto& zxx_filters = st.zxx_filters;
    sfx_filter_macro.fill(0);
    zxx_filters.fill(ZxxFilter{});
    if (reader != nullptr) {
        const u16 count = rd_u16_le(reader);
        reader->seek_to(reader, static_cast<s32>(count) * 8 + 288, SEEK_CUR);
        char text[kMacroBytes + 1];
        for (int i = 0; i < 16; ++i) {
            it_read_macro(reader, text);
            if (is_filter_macro(text)) sfx_filter_macro[i] = static_cast<u8>((text[5] - '0') | 0x80);
        }
        for (int i = 128; i < 256; ++i) {
            it_read_macro(reader, text);
            if (!is_filter_macro(text)) continue;
            zxx_filters[i].kind = static_cast<u8>((text[5] - '0') | 0x80);
            int value = 0;
            if (text[6] != 0) {
                value = text[6] - 48;
                if (text[7] != 0) value = (value * 16) | (text[7] - 48);
            }
            zxx_filters[i].value = static_cast<u8>(value & 0xFF);
        }
    } else {
        sfx_filter_macro[0] = FILTER_CUTOFF;
        for (int i = 128; i < 144; ++i) zxx_filters[i] = {FILTER_RESONANCE, static_cast<u8>((i - 128) * 8)};
    }
    st.sfx_active_macro = 0;
    for (int i = 0; i < 128; ++i) zxx_filters[i] = {sfx_filter_macro[0], static_cast<u8>(i)};
}

// The file's header as stored.
struct ItFileHeader {
    u8 signature[4];
    u8 song_name[26];
    LE16 highlight;
    LE16 order_count;
    LE16 instrument_count;
    LE16 sample_count;
    LE16 pattern_count;
    LE16 cwt;
    LE16 cmwt;
    LE16 flags;
    LE16 special;
    u8 global_volume;
    u8 mix_volume;
    u8 initial_speed;
    u8 initial_tempo;
    u8 separation;
    u8 pitch_wheel;
    LE16 message_length;
    LE32 message_offset;
    LE32 reserved;
    u8 channel_panning[64];
    u8 channel_volume[64];
};
static_assert(sizeof(ItFileHeader) == 192, "the header is 192 bytes");

bool read_header(Load& ld, ItHeader& h) {
    ItFileHeader f;
    if (!ld.read_record(f)) return false;
    std::memcpy(h.signature, f.signature, sizeof h.signature);
    std::memcpy(h.song_name, f.song_name, sizeof h.song_name);
    h.highlight = f.highlight.value();
    h.order_count = f.order_count.value();
    h.instrument_count = f.instrument_count.value();
    h.sample_count = f.sample_count.value();
    h.pattern_count = f.pattern_count.value();
    h.cwt = f.cwt.value();
    h.cmwt = f.cmwt.value();
    h.flags = f.flags.value();
    h.special = f.special.value();
    h.global_volume = f.global_volume;
    h.mix_volume = f.mix_volume;
    h.initial_speed = f.initial_speed;
    h.initial_tempo = f.initial_tempo;
    h.separation = f.separation;
    h.pitch_wheel = f.pitch_wheel;
    h.message_length = f.message_length.value();
    h.message_offset = f.message_offset.value();
    h.reserved = f.reserved.value();
    std::memcpy(h.channel_panning, f.channel_panning, sizeof h.channel_panning);
    std::memcpy(h.channel_volume, f.channel_volume, sizeof h.channel_volume);
    return true;
}

char* type_text(u16 cwt, u16 cmwt) {
    const int p = cmwt >= 0x0214 ? 1 : 0;
    int index = p;  // templates 0 and 1 get the version digits filled in
    if (cwt >= 0x0217 && cwt <= 0x0219) index = 4 + p;
    else if (cwt >= 0x0215) index = 2 + p;
    const char* name = IT_VERSION_NAMES[index];
    char* text = mem_copy_text(name, std::strlen(name));
    if (text != nullptr && index < 2) {
        const int d = p == 0 ? 15 : 26;
        text[d] = static_cast<char>('0' + (cwt >> 8));
        text[d + 2] = static_cast<char>('0' + ((cwt >> 4) & 0xF));
        text[d + 3] = static_cast<char>('0' + (cwt & 0xF));
    }
    return text;
}

bool load_samples(Load& ld, ItLoad& it, const ItHeader& h) {
    Module& m = *ld.module;
    for (u16 t = 0; t < m.num_samples; ++t) {
        Sample& s = m.samples[t];
        // Each header is read through a reader bounded to its 80 bytes; one
        // that does not fit in the file is refused as a whole.
        const u32 offset = it.pointers[h.instrument_count + t];
        Chunk chunk(ld, offset, sizeof(ItSampleHeader));
        ItSampleHeader header;
        if (!chunk.ok() || !ld.read_record(header)) return ld.fail(ERR_LOAD_SAMPLEINFO);
        const u8 global_volume = header.global_volume;
        const u8 flags = header.flags;
        const u8 volume = header.volume;
        const u8* name = header.name;
        const u8 convert = header.convert;
        const u8 panning = header.panning;
        const u32 length = header.length.value();
        const u32 loop_start = header.loop_start.value();
        const u32 loop_end = header.loop_end.value();
        const u32 c5_speed = header.c5_speed.value();
        const u32 sustain_start = header.sustain_start.value();
        const u32 sustain_end = header.sustain_end.value();
        const u32 data_offset = header.data_offset.value();
        const u8 vib_speed = header.vib_speed;
        const u8 vib_depth = header.vib_depth;
        const u8 vib_rate = header.vib_rate;
        const u8 vib_waveform = header.vib_waveform;
        if (ld.at_end() || c5_speed > 0x7FFFF || length > 0xFFFFFFF) return ld.fail(ERR_LOAD_SAMPLEINFO);
        if ((flags & 0x10) != 0 && (loop_start > 0xFFFFFFF || loop_end > 0xFFFFFFF)) {
            return ld.fail(ERR_LOAD_SAMPLEINFO);
        }

        s.name = ldr_dup_string(name, 26, 0);
        if (m.flags & MOD_LINEAR_FREQ) s.speed = static_cast<u32>(ldr_finetune_from_frequency(it.tables, m, c5_speed, t));
        else s.speed = c5_speed >> 1;
        s.panning = file_panning(panning);
        if (panning & 0x80) s.flags |= SMP_OWN_PAN;
        s.length = length;
        s.loop_start = loop_start;
        s.loop_end = loop_end;
        s.volume = volume;
        s.global_volume = global_volume;
        s.seek_pos = data_offset;
        // Offset 0 is the file header, never sample data. A seek position of
        // 0 would also make the sample pipeline read on from wherever the
        // previous sample ended, for as many frames as the header claims.
        if (data_offset == 0) s.length = 0;
        if (vib_rate != 0) {
            s.vib_flags |= 0x01;
            s.vib_type = vib_waveform;
            s.vib_sweep = static_cast<u8>(vib_rate * 2);
            s.vib_depth = vib_depth;
            s.vib_rate = vib_speed;
        }
        if (flags & 0x10) s.flags |= SMP_LOOP;
        if (flags & 0x40) s.flags |= SMP_BIDI;
        // The sustain loop plays while the key is held; one that encloses
        // nothing, or lies beyond what a sample can hold, is none.
        if ((flags & 0x20) != 0 && sustain_start < sustain_end && sustain_end <= 0xFFFFFFF) {
            s.flags |= SMP_SUSTAIN;
            if (flags & 0x80) s.flags |= SMP_SUSTAIN_BIDI;
            s.sustain_start = sustain_start;
            s.sustain_end = sustain_end;
        }
        if (convert == kConvertAdpcm && (flags & (0x02 | 0x08)) == 0) {
            // 4-bit table codes of 8-bit frames, whatever the writer's version.
            s.flags |= SMP_ADPCM4 | SMP_SIGNED;
        } else {
            if (flags & 0x02) s.flags |= SMP_16BIT;
            if ((flags & 0x08) != 0 && h.cwt >= 0x0214) s.flags |= SMP_IT_PACKED;
            if (h.cwt >= 0x0200) {
                if (convert & 0x01) s.flags |= SMP_SIGNED;
                if (convert & 0x04) s.flags |= SMP_DELTA;
            }
        }
        // Both channels follow one another, the left one first.
        if (flags & 0x04) s.flags |= SMP_STEREO;
    }
    return true;
}

void read_note_table(Load& ld, const S3mItState& st, Instrument& ins) {
    const Module& m = *ld.module;
    for (int n = 0; n < NUM_NOTES; ++n) {
        const u8 note = ld.read_u8();
        const u8 sample = ld.read_u8();
        ins.sample_note[n] = note;
        ins.sample_number[n] = sample == 0 ? 0xFFFF : static_cast<u16>(sample - 1);
        const u16 number = ins.sample_number[n];
        if (number >= m.num_samples) {
            ins.sample_note[n] = 255;
        } else if ((m.flags & MOD_LINEAR_FREQ) != 0 && number < st.sample_note_offsets.size()) {
            ins.sample_note[n] = ldr_limit_note(note + st.sample_note_offsets[number]);
        }
    }
}

// Offsets 28 to 303 of an instrument, alike in both layouts: the tracker
// version, sample count and a reserved byte (none used), the name, six
// reserved bytes and the note-sample table.
// Reads the name, the six bytes behind it (in the new layout the initial
// filter cutoff and resonance come first) and the note table.
void read_name_and_note_table(Load& ld, const S3mItState& st, Instrument& ins, u8 (&after_name)[6]) {
    u8 unused[4];
    rd_bytes(unused, 4, ld.reader);
    u8 name[26] = {};  // what a short read leaves unfilled stays zero
    rd_bytes(name, 26, ld.reader);
    ins.name = ldr_dup_string(name, 26, 0);
    std::memset(after_name, 0, sizeof after_name);
    rd_bytes(after_name, 6, ld.reader);
    read_note_table(ld, st, ins);
}

void read_old_instrument(Load& ld, const S3mItState& st, Instrument& ins) {
    Reader* r = ld.reader;
    u8 file_name[12];
    rd_bytes(file_name, 12, r);
    ld.read_u8();  // reserved
    const u8 env_flags = ld.read_u8();
    const u8 loop_start = ld.read_u8();
    const u8 loop_end = ld.read_u8();
    const u8 sustain_start = ld.read_u8();
    const u8 sustain_end = ld.read_u8();
    rd_u16_le(r);  // reserved
    const u16 fadeout = rd_u16_le(r);
    const u8 nna = ld.read_u8();
    const u8 dup_check = ld.read_u8();
    u8 reserved[6];
    read_name_and_note_table(ld, st, ins, reserved);
    u8 precomputed[200];
    rd_bytes(precomputed, 200, r);
    u8 pairs[kEnvelopeFilePoints * 2] = {};
    rd_bytes(pairs, sizeof pairs, r);

    ins.nna_type = nna & 3;
    ins.fadeout = static_cast<u16>(fadeout << 6);
    if (dup_check != 0) {
        ins.dup_check_type = DC_NOTE;
        ins.dup_check_action = DA_CUT;
    }
    Envelope& env = ins.vol_env;
    env.flags = ENV_END_FADE;
    if (env_flags & 0x01) env.flags |= ENV_ON;
    if (env_flags & 0x02) env.flags |= ENV_LOOP;
    if (env_flags & 0x04) env.flags |= ENV_SUSTAIN;
    env.loop_start = loop_start;
    env.loop_end = loop_end;
    env.sustain_start = sustain_start;
    env.sustain_end = sustain_end;
    if (env.flags & ENV_ON) {
        int count = 0;
        while (count < kEnvelopeFilePoints && pairs[count * 2] != 0xFF) {
            env.points[count].pos = pairs[count * 2];
            env.points[count].value = static_cast<s16>(pairs[count * 2 + 1] * 4);
            ++count;
        }
        env.num_points = static_cast<u8>(count);
    }
}

enum class EnvKind { Volume, Panning, Pitch };

void read_new_envelope(Load& ld, Envelope& env, EnvKind kind) {
    Reader* r = ld.reader;
    const u8 flags = ld.read_u8();
    u8 count = ld.read_u8();
    env.loop_start = ld.read_u8();
    env.loop_end = ld.read_u8();
    env.sustain_start = ld.read_u8();
    env.sustain_end = ld.read_u8();
    for (int i = 0; i < kEnvelopeFilePoints; ++i) {
        const u8 value = ld.read_u8();
        const u16 tick = rd_u16_le(r);
        env.points[i].pos = static_cast<s16>(tick);
        switch (kind) {
        case EnvKind::Volume:
            env.points[i].value = static_cast<s16>(value * 4);
            break;
        case EnvKind::Panning: {
            const int v = static_cast<s8>(value);
            env.points[i].value = static_cast<s16>(v == 32 ? 255 : v * 4 + 128);
            break;
        }
        case EnvKind::Pitch:
            env.points[i].value = static_cast<s16>(static_cast<s8>(value) + 32);
            break;
        }
    }
    ld.read_u8();  // reserved
    // The file holds 25 points; a larger count cannot be honoured.
    if (count > kEnvelopeFilePoints) count = kEnvelopeFilePoints;
    env.num_points = count;
    env.flags = static_cast<u8>(env.flags & ENV_END_FADE);
    if (flags & 0x01) env.flags |= ENV_ON;
    if (flags & 0x02) env.flags |= ENV_LOOP;
    if (flags & 0x04) env.flags |= ENV_SUSTAIN;
    if ((env.flags & ENV_ON) != 0 && env.num_points < 2) env.flags &= static_cast<u8>(~ENV_ON);
    if (flags & 0x08) env.flags |= ENV_CARRY;
    // A pitch envelope marked as a filter envelope drives the cutoff.
    if (kind == EnvKind::Pitch && (flags & 0x80) != 0) env.flags |= ENV_FILTER;
}

void read_new_instrument(Load& ld, const S3mItState& st, Instrument& ins, u16 cwt) {
    Reader* r = ld.reader;
    u8 file_name[12];
    rd_bytes(file_name, 12, r);
    ld.read_u8();  // reserved
    const u8 nna = ld.read_u8();
    const u8 dup_type = ld.read_u8();
    const u8 dup_action = ld.read_u8();
    const u16 fadeout = rd_u16_le(r);
    const s8 pp_separation = static_cast<s8>(ld.read_u8());
    const u8 pp_center = ld.read_u8();
    const u8 global_volume = ld.read_u8();
    const u8 panning = ld.read_u8();
    const u8 random_volume = ld.read_u8();
    const u8 random_panning = ld.read_u8();
    u8 filter[6];
    read_name_and_note_table(ld, st, ins, filter);
    // Bit 7 of each marks the setting as used.
    ins.filter_cutoff = (filter[0] & 0x80) != 0 ? filter[0] : 0;
    ins.filter_resonance = (filter[1] & 0x80) != 0 ? filter[1] : 0;

    ins.nna_type = nna & 3;
    ins.panning = file_panning(panning);
    if ((panning & 0x80) == 0) ins.flags |= INS_OWN_PAN;
    if ((static_cast<u8>(pp_separation) & 0x80) == 0) {
        ins.pitch_pan_separation = static_cast<u8>(pp_separation * 4);
        ins.pitch_pan_center = pp_center;
        ins.flags |= INS_PITCH_PAN;
    }
    ins.global_volume = static_cast<u8>(global_volume / 2);
    ins.fadeout = static_cast<u16>(fadeout << 5);
    ins.dup_check_type = dup_type;
    ins.dup_check_action = dup_action;
    if (cwt >= 0x0204) {
        ins.random_volume = random_volume;
        ins.random_panning = random_panning;
    }
    ins.vol_env.flags = ENV_END_FADE;
    read_new_envelope(ld, ins.vol_env, EnvKind::Volume);
    read_new_envelope(ld, ins.pan_env, EnvKind::Panning);
    read_new_envelope(ld, ins.pitch_env, EnvKind::Pitch);
}

bool load_instruments(Load& ld, ItLoad& it, const ItHeader& h) {
    Module& m = *ld.module;
    if (!ld.alloc_instruments()) return false;
    m.flags |= MOD_INSTRUMENTS | MOD_NEW_NOTE_ACTIONS;
    for (u16 i = 0; i < m.num_instruments; ++i) {
        if (!ld.seek(static_cast<u64>(it.pointers[i]) + 4)) return ld.fail(ERR_LOAD_SAMPLEINFO);
        Instrument& ins = m.instruments[i];
        if (h.cwt < 0x0200) read_old_instrument(ld, it.tables, ins);
        else read_new_instrument(ld, it.tables, ins, h.cwt);
        if (ld.at_end()) return ld.fail(ERR_LOAD_SAMPLEINFO);
    }
    return true;
}

bool instruments_from_samples(Load& ld, const S3mItState& st) {
    Module& m = *ld.module;
    if (!ld.alloc_instruments()) return false;
    m.flags |= MOD_INSTRUMENTS;
    for (u16 i = 0; i < m.num_instruments; ++i) {
        Instrument& ins = m.instruments[i];
        for (int n = 0; n < NUM_NOTES; ++n) {
            const u16 sample = ins.sample_number[n];
            if (sample < m.num_samples && sample < st.sample_note_offsets.size()) {
                ins.sample_note[n] = ldr_limit_note(n + st.sample_note_offsets[sample]);
            } else {
                ins.sample_note[n] = 255;
            }
        }
    }
    return true;
}

// Files of an early writer that ran pattern loops its own way: created with
// 0x0217, compatible with 0x0200, the reserved header word 0, and no
// pattern or channel name block ("PNAM", "CNAM") behind the offset tables
// and the edit history, as later versions of that writer add. The reader
// stands behind the offset tables and is put back there.
bool it_early_writer(Load& ld, const ItHeader& h) {
    if (h.cwt != 0x0217 || h.cmwt != 0x0200 || h.reserved != 0) return false;
    const s32 here = ld.position();
    if (here < 0) return false;
    u8 id[4] = {};
    bool early = true;
    if ((h.special & kSpecialEditHistory) != 0) {
        const u16 entries = rd_u16_le(ld.reader);
        early = !ld.at_end() && ld.seek(static_cast<u64>(here) + 2u + 8u * entries);
    }
    if (early && ld.read_bytes(id, sizeof id))
        early = std::memcmp(id, "PNAM", 4) != 0 && std::memcmp(id, "CNAM", 4) != 0;
    ld.seek(static_cast<u64>(here));
    return early;
}

bool it_load(Load& ld) {
    Module& m = *ld.module;
    Reader* r = ld.reader;
    // Old files set up no filter tables of their own: their Z commands find
    // the empty tables of this load's record.
    auto scratch = std::make_unique<ItLoad>();
    ItLoad& it = *scratch;
    ItHeader h{};
    if (!read_header(ld, h)) return ld.fail(ERR_LOAD_HEADER);

    m.title = ldr_dup_string(h.song_name, 26, 0);
    m.restart_position = 0;
    m.num_patterns = h.pattern_count;
    m.num_instruments = h.instrument_count;
    m.num_samples = h.sample_count;
    m.initial_speed = h.initial_speed;
    m.initial_tempo = h.initial_tempo;
    m.initial_volume = h.global_volume;
    const bool stereo = (h.flags & kFlagStereo) != 0;
    m.rules = RULES_IMPULSETRACKER;
    // The header's channel panning holds for stereo files too.
    m.flags |= MOD_ARP_MEMORY | MOD_CARRY_SLIDES | MOD_OWN_PANNING;
    m.tempo_threshold = 32;
    if (h.song_name[25] != 0) m.num_voices = static_cast<u8>(static_cast<s8>(h.song_name[25]) + 1);
    m.type_name = type_text(h.cwt, h.cmwt);
    if (m.type_name == nullptr) return false;
    if (h.flags & kFlagLinear) m.flags |= MOD_FT_PERIODS | MOD_LINEAR_FREQ;
    if (h.flags & kFlagCompatGxx) m.flags |= MOD_COMPAT_GXX;
    it.patterns.old_effects = h.cwt >= 0x0106 && (h.flags & kFlagOldEffects) != 0;

    // By file channel; they move to the module's channels once the patterns
    // have shown which channels are used.
    u16 file_panning_of[64];
    u8 file_volume_of[64];
    u8 file_muted_of[64];
    for (int c = 0; c < 64; ++c) {
        if (stereo) {
            const u8 v = h.channel_panning[c] & 0x7F;
            if (v < 64) file_panning_of[c] = static_cast<u16>(v * 4);
            else if (v == 64) file_panning_of[c] = 255;
            else if (v == 100) file_panning_of[c] = PAN_SURROUND;
            else if (v == 127) file_panning_of[c] = 128;
            else return ld.fail(ERR_LOAD_HEADER);
        } else {
            file_panning_of[c] = 128;
        }
        // Bit 7 of the panning byte marks a channel that does not sound.
        file_muted_of[c] = (h.channel_panning[c] & 0x80) != 0 ? 1 : 0;
        file_volume_of[c] = h.channel_volume[c] > 64 ? 64 : h.channel_volume[c];
        m.panning[c] = file_panning_of[c];
        m.channel_volume[c] = file_volume_of[c];
        m.channel_muted[c] = file_muted_of[c];
    }

    if (!ld.alloc_positions(h.order_count)) return false;
    std::vector<u16>& file_orders = it.tables.file_orders;
    file_orders.resize(h.order_count);
    for (u16 i = 0; i < h.order_count; ++i) {
        u16 order = ld.read_u8();
        if (order > h.pattern_count && order < FILE_ORDER_SKIP) order = FILE_ORDER_END;
        file_orders[i] = order;
    }
    if (ld.at_end()) return ld.fail(ERR_LOAD_HEADER);
    ldr_build_orders(it.tables, m, ld.scan_hidden);

    const u32 pointer_count = static_cast<u32>(h.instrument_count) + h.sample_count + h.pattern_count;
    it.pointers.assign(pointer_count == 0 ? 1 : pointer_count, 0);
    if (pointer_count > 0) rd_u32_le_array(it.pointers.data(), static_cast<s32>(pointer_count), r);
    if (ld.at_end()) return ld.fail(ERR_LOAD_HEADER);
    it.patterns.pattern_offsets = it.pointers.data() + h.instrument_count + h.sample_count;
    m.writer_loops = it_early_writer(ld, h) ? 1 : 0;

    if (h.cmwt >= 0x0216) {
        if (h.special & kSpecialMidiConfig) {
            it_load_midi_config(it.tables, r);
            if (ld.at_end()) return ld.fail(ERR_LOAD_HEADER);
        } else {
            it_load_midi_config(it.tables, nullptr);
        }
        it.tables.zxx_filters_on = true;
    }

    if ((h.special & kSpecialMessage) != 0 && h.cwt >= 0x0104 && h.message_length != 0) {
        // A message stored beyond any possible position is left out.
        if (ld.seek(h.message_offset) && !ld.read_comment(h.message_length)) return false;
    }

    if ((h.flags & kFlagInstruments) == 0) m.num_instruments = m.num_samples;
    // A song without samples (instruments only, or nothing at all) loads and
    // plays silence.
    if (m.num_samples != 0) {
        if (!ld.alloc_samples()) return false;
        ldr_note_offsets_alloc(it.tables, m);
        if (!load_samples(ld, it, h)) return false;
    }

    if (m.num_instruments != 0) {
        if (h.flags & kFlagInstruments) {
            if (!load_instruments(ld, it, h)) return false;
        } else if (m.flags & MOD_LINEAR_FREQ) {
            if (!instruments_from_samples(ld, it.tables)) return false;
        }
    }

    if (!it_load_patterns(ld, it.tables, it.patterns)) return false;
    for (int c = 0; c < 64; ++c) {
        const int k = it.tables.channel_remap[c];
        if (k < 0) continue;
        m.panning[k] = file_panning_of[c];
        m.channel_volume[k] = file_volume_of[c];
        m.channel_muted[k] = file_muted_of[c];
    }
    return true;
}


}  // namespace

Loader loader_it = builtin_loader<it_test, it_load, it_load_title>("IT", "IT (Impulse Tracker)");

}  // namespace kestal
