// DigiBooster Pro modules: a file of chunks ("DBM0" and the tracker version,
// then chunks of a four-letter name and a big-endian u32 length). NAME holds
// the title, INFO the counts, SONG the order lists (the first song plays),
// INST the instruments (each naming one sample, with its volume, frequency,
// loop and panning), PATT the packed patterns, SMPL the sample data, VENV and
// PENV the volume and panning envelopes.
//
// Pattern cells: a channel number (1-based; 0 ends the row), a byte of flags
// (bit 0 note, bit 1 instrument, bits 2-3 first effect and its parameter,
// bits 4-5 the second), then the bytes the flags name. Notes hold the octave
// in the high nibble and the semitone in the low one; 0x1F releases the key.
// Effects are numbered as in ProTracker (0-F), then G=16 and on.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <vector>

#include "io/bytes.h"
#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/track.h"
#include "module/load.h"

namespace kestal {

namespace {

constexpr u32 kNameBytes = 44;
constexpr u32 kInstrumentBytes = 50;
constexpr u32 kEnvelopeBytes = 136;  // instrument number and the table
constexpr u32 kEnvelopePoints = 32;
constexpr u32 kMaxRows = 1024;
constexpr u8 kKeyOff = 0x1F;
constexpr u8 kNoValue = 0xFF;

struct ChunkHeader {
    u8 id[4];
    BE32 length;
};
static_assert(sizeof(ChunkHeader) == 8, "a chunk header is 8 bytes");

struct DbmInfo {
    BE16 instruments;
    BE16 samples;
    BE16 songs;
    BE16 patterns;
    BE16 channels;
};
static_assert(sizeof(DbmInfo) == 10, "the counts are 10 bytes");

struct DbmInstrument {
    u8 name[30];
    BE16 sample;
    BE16 volume;
    BE32 frequency;
    BE32 loop_start;
    BE32 loop_length;
    BE16 panning;  // signed, -128 (left) .. 128 (right)
    BE16 flags;    // bit 0 forward loop, bit 1 ping-pong loop
};
static_assert(sizeof(DbmInstrument) == kInstrumentBytes, "an instrument is 50 bytes");

struct DbmEnvelope {
    BE16 instrument;  // 1-based
    u8 flags;         // bit 0 on, bit 1 first sustain, bit 2 loop, bit 3 second sustain
    u8 count;
    u8 sustain1;
    u8 loop_start;
    u8 loop_end;
    u8 sustain2;
    BE16 points[kEnvelopePoints][2];  // time in ticks, value 0-64
};
static_assert(sizeof(DbmEnvelope) == kEnvelopeBytes, "an envelope is 136 bytes");

struct DbmSampleHeader {
    BE32 flags;  // bit 0 8-bit, bit 1 16-bit, bit 2 32-bit frames
    BE32 length;  // frames
};
static_assert(sizeof(DbmSampleHeader) == 8, "a sample header is 8 bytes");

// Where each chunk of interest lies (the first of its name); length 0 with
// offset 0 is absent.
struct ChunkPlace {
    u64 offset = 0;
    u64 length = 0;
    bool found = false;
};

struct DbmChunks {
    ChunkPlace name, info, song, inst, patt, smpl, venv, penv;
};

bool dbm_test(Load& ld) {
    u8 id[4];
    if (!ld.read_bytes(id, 4)) return false;
    return std::memcmp(id, "DBM0", 4) == 0;
}

void find_chunks(Load& ld, u64 size, DbmChunks& c) {
    u64 at = 8;
    while (at + sizeof(ChunkHeader) <= size) {
        ChunkHeader h;
        if (!ld.seek(at) || !ld.read_record(h)) break;
        const u64 body = at + sizeof(ChunkHeader);
        // A chunk said to run past the file keeps what the file holds.
        const u64 length = std::min<u64>(h.length.value(), size - body);
        struct Known {
            const char* id;
            ChunkPlace* place;
        };
        const Known known[] = {{"NAME", &c.name}, {"INFO", &c.info}, {"SONG", &c.song}, {"INST", &c.inst},
                               {"PATT", &c.patt}, {"SMPL", &c.smpl}, {"VENV", &c.venv}, {"PENV", &c.penv}};
        for (const Known& k : known) {
            if (std::memcmp(h.id, k.id, 4) == 0 && !k.place->found) *k.place = {body, length, true};
        }
        at = body + length;
    }
}

char* dbm_load_title(Load& ld) {
    const s64 size = ld.data_size();
    if (size < 0) return nullptr;
    DbmChunks c;
    find_chunks(ld, static_cast<u64>(size), c);
    if (!c.name.found) return nullptr;
    return ld.read_text_at(c.name.offset, static_cast<u32>(std::min<u64>(c.name.length, kNameBytes)), 1);
}

// One effect as opcodes. Left out, for want of a counterpart in the player:
// the filter (E0x), backward play (E3x), channel switches (E5x), the offset
// of E7x, the sample offset slide (O), the real BPM (S) and the echo
// settings (V-Z).
void dbm_write_effect(u8 effect, u8 parameter) {
    const u8 hi = static_cast<u8>(parameter >> 4);
    const u8 lo = static_cast<u8>(parameter & 0x0F);
    switch (effect) {
    case 0x1:  // 1Fx: fine portamento up
        if (hi == 0xF) trk_effect(OP_XM_E1, lo);
        else trk_pt_effect(0x1, parameter);
        break;
    case 0x2:
        if (hi == 0xF) trk_effect(OP_XM_E2, lo);
        else trk_pt_effect(0x2, parameter);
        break;
    case 0x5:  // with the fine volume slides xF and Fx
        trk_pt_effect(0x3, 0);
        trk_effect(OP_S3M_D, parameter);
        break;
    case 0x6:
        trk_effect(OP_XM_4, 0);
        trk_effect(OP_S3M_D, parameter);
        break;
    case 0x4:
        trk_effect(OP_XM_4, parameter);
        break;
    case 0xA:
        trk_effect(OP_S3M_D, parameter);
        break;
    case 0xC:
        trk_pt_effect(0xC, std::min<u8>(parameter, 64));
        break;
    case 0xD:
        trk_pt_effect(0xD, hi <= 9 && lo <= 9 ? static_cast<u8>(hi * 10 + lo) : parameter);
        break;
    case 0xE:
        switch (hi) {
        case 0x0: case 0x3: case 0x5: case 0x7: break;
        case 0x1: trk_effect(OP_XM_E1, lo); break;
        case 0x2: trk_effect(OP_XM_E2, lo); break;
        case 0x4: trk_pt_effect(0xE, 0xC0); break;  // the sound stops
        case 0xA: trk_effect(OP_XM_EA, lo); break;
        case 0xB: trk_effect(OP_XM_EB, lo); break;
        default: trk_pt_effect(0xE, parameter); break;
        }
        break;
    case 0xF:  // speed below 0x20, tempo from it on
        if (parameter == 0) break;
        trk_effect(parameter < 0x20 ? OP_S3M_A : OP_S3M_T, parameter);
        break;
    case 0x0: case 0x3: case 0x7: case 0x8: case 0x9: case 0xB:
        trk_pt_effect(effect, parameter);
        break;
    case 16:  // G: global volume 0-64
        trk_effect(OP_XM_G, parameter > 64 ? 128 : static_cast<u16>(parameter * 2));
        break;
    case 17:  // H: global volume slide
        trk_effect(OP_XM_H, parameter);
        break;
    case 20:  // K: key off
        trk_effect(OP_KEYFADE, parameter);
        break;
    case 21:  // L: envelope position
        trk_effect(OP_XM_L, parameter);
        break;
    case 25:  // P: panning slide
        trk_effect(OP_XM_P, parameter);
        break;
    default:
        break;
    }
}

struct DbmCell {
    u8 note = 0;
    u8 instrument = 0;
    u8 effect[2] = {kNoValue, kNoValue};
    u8 parameter[2] = {0, 0};
};

u8* dbm_convert_track(const DbmCell* cells, u32 rows) {
    trk_reset();
    for (u32 row = 0; row < rows; ++row) {
        const DbmCell& cell = cells[row];
        if (cell.note == kKeyOff) {
            trk_effect(OP_KEYFADE, 0);
        } else if (cell.note != 0 && (cell.note & 0x0F) < 12) {
            trk_note(static_cast<u8>((cell.note >> 4) * 12 + (cell.note & 0x0F)));
        }
        if (cell.instrument != 0) trk_instrument(static_cast<u8>(cell.instrument - 1));
        for (int i = 0; i < 2; ++i) {
            if (cell.effect[i] != kNoValue) dbm_write_effect(cell.effect[i], cell.parameter[i]);
        }
        trk_new_row();
    }
    return trk_dup();
}

bool read_patterns(Load& ld, const ChunkPlace& place) {
    Module& m = *ld.module;
    Chunk chunk(ld, place.offset, place.length);
    if (!chunk.ok() || !ld.seek(place.offset)) return ld.fail(ERR_LOAD_PATTERN);
    const u32 channels = m.num_channels;
    std::vector<DbmCell> cells;
    u16 next_track = 0;
    for (u32 p = 0; p < m.num_patterns; ++p) {
        const u16 rows = rd_u16_be(ld.reader);
        const u32 size = rd_u32_be(ld.reader);
        if (ld.at_end() || rows == 0 || rows > kMaxRows) return ld.fail(ERR_LOAD_PATTERN);
        const u64 start = static_cast<u64>(ld.position());
        const u64 end = start + size;
        if (end > static_cast<u64>(chunk.end())) return ld.fail(ERR_LOAD_PATTERN);
        m.pattern_rows[p] = rows;
        cells.assign(static_cast<std::size_t>(rows) * channels, DbmCell{});
        DbmCell scratch;
        u32 row = 0;
        while (row < rows && static_cast<u64>(ld.position()) < end) {
            const u8 channel = ld.read_u8();
            if (channel == 0) {
                ++row;
                continue;
            }
            const u8 flags = ld.read_u8();
            DbmCell& cell = channel <= channels ? cells[(channel - 1) * rows + row] : scratch;
            if (flags & 0x01) cell.note = ld.read_u8();
            if (flags & 0x02) cell.instrument = ld.read_u8();
            if (flags & 0x04) cell.effect[0] = ld.read_u8();
            if (flags & 0x08) cell.parameter[0] = ld.read_u8();
            if (flags & 0x10) cell.effect[1] = ld.read_u8();
            if (flags & 0x20) cell.parameter[1] = ld.read_u8();
            if ((flags & 0x0C) == 0x08) cell.effect[0] = 0;  // a parameter alone goes with effect 0
            if ((flags & 0x30) == 0x20) cell.effect[1] = 0;
            if (ld.at_end()) return ld.fail(ERR_LOAD_PATTERN);
        }
        if (!ld.seek(end)) return ld.fail(ERR_LOAD_PATTERN);
        for (u32 c = 0; c < channels; ++c) {
            u8* track = dbm_convert_track(&cells[static_cast<std::size_t>(c) * rows], rows);
            if (track == nullptr) return false;  // the allocation left ERR_NO_MEMORY
            m.tracks[next_track++] = track;
        }
    }
    return true;
}

// The data of every stored sample: where it starts, its frames and format;
// a sample the chunk does not hold in full keeps the frames it holds.
struct StoredSample {
    u32 offset = 0;
    u32 frames = 0;
    u16 flags = 0;
};

bool read_sample_data(Load& ld, const ChunkPlace& place, std::vector<StoredSample>& stored) {
    u64 at = place.offset;
    const u64 end = place.offset + place.length;
    for (StoredSample& s : stored) {
        DbmSampleHeader h;
        if (at + sizeof h > end) break;
        if (!ld.seek(at) || !ld.read_record(h)) return ld.fail(ERR_LOAD_SAMPLEINFO);
        at += sizeof h;
        const u32 flags = h.flags.value();
        const u32 unit = (flags & 0x04) ? 4 : (flags & 0x02) ? 2 : 1;
        const u64 bytes = static_cast<u64>(h.length.value()) * unit;
        const u64 held = std::min<u64>(bytes, end - at);
        // 32-bit frames are not read (they play as silence).
        if (unit != 4 && at <= 0xFFFFFFFFu) {
            s.offset = static_cast<u32>(at);
            s.frames = static_cast<u32>(held / unit);
            s.flags = SMP_SIGNED;
            if (unit == 2) s.flags |= SMP_16BIT | SMP_BIG_ENDIAN;
        }
        at += held;
    }
    return true;
}

void store_envelope(Envelope& env, const DbmEnvelope& e) {
    env.num_points = static_cast<u8>(std::min<u32>(e.count, kEnvelopePoints));
    for (u32 i = 0; i < env.num_points; ++i) {
        env.points[i].pos = static_cast<s16>(std::min<u16>(e.points[i][0].value(), 0x7FFF));
        env.points[i].value = static_cast<s16>(std::min<u16>(e.points[i][1].value(), 64) * 4);
    }
    // Positions must rise; a point that does not is moved after its predecessor.
    for (u32 i = 1; i < env.num_points; ++i) {
        if (env.points[i].pos <= env.points[i - 1].pos) env.points[i].pos = static_cast<s16>(env.points[i - 1].pos + 1);
    }
    const u8 last = env.num_points == 0 ? 0 : static_cast<u8>(env.num_points - 1);
    env.flags = 0;
    if (e.flags & 0x01) env.flags |= ENV_ON;
    if (e.flags & 0x02) {
        env.flags |= ENV_SUSTAIN;
        env.sustain_start = env.sustain_end = std::min(e.sustain1, last);
    } else if (e.flags & 0x08) {
        env.flags |= ENV_SUSTAIN;
        env.sustain_start = env.sustain_end = std::min(e.sustain2, last);
    }
    if (e.flags & 0x04) {
        env.flags |= ENV_LOOP;
        env.loop_start = std::min(e.loop_start, last);
        env.loop_end = std::max(env.loop_start, std::min(e.loop_end, last));
    }
    if (env.num_points < 2) env.flags = 0;
}

bool read_envelopes(Load& ld, const ChunkPlace& place, bool volume) {
    Module& m = *ld.module;
    if (!place.found || place.length < 2 || !ld.seek(place.offset)) return true;
    const u16 count = rd_u16_be(ld.reader);
    const u64 fits = (place.length - 2) / kEnvelopeBytes;
    for (u32 i = 0; i < count && i < fits; ++i) {
        DbmEnvelope e;
        if (!ld.read_record(e)) return ld.fail(ERR_LOAD_SAMPLEINFO);
        const u16 instrument = e.instrument.value();
        if (instrument == 0 || instrument > m.num_instruments) continue;
        Instrument& ins = m.instruments[instrument - 1];
        store_envelope(volume ? ins.vol_env : ins.pan_env, e);
    }
    return true;
}

bool dbm_load(Load& ld) {
    Module& m = *ld.module;
    const s64 data_size = ld.data_size();
    if (data_size < 8) return ld.fail(ERR_LOAD_HEADER);
    DbmChunks c;
    find_chunks(ld, static_cast<u64>(data_size), c);
    if (!c.info.found || c.info.length < sizeof(DbmInfo) || !c.song.found || !c.patt.found) {
        return ld.fail(ERR_LOAD_HEADER);
    }
    DbmInfo info;
    if (!ld.seek(c.info.offset) || !ld.read_record(info)) return ld.fail(ERR_LOAD_HEADER);
    const u16 instruments = info.instruments.value();
    const u16 samples = info.samples.value();
    const u16 patterns = info.patterns.value();
    const u16 channels = info.channels.value();
    if (patterns == 0 || channels == 0 || channels > MAX_CHANNELS || info.songs.value() == 0) {
        return ld.fail(ERR_MODULE_FORMAT);
    }
    // Each instrument and each sample takes bytes of its chunk.
    if (static_cast<u64>(instruments) * kInstrumentBytes > c.inst.length) return ld.fail(ERR_LOAD_SAMPLEINFO);
    if (static_cast<u64>(patterns) * 6 > c.patt.length) return ld.fail(ERR_LOAD_PATTERN);

    m.type_name = mem_copy_text("DigiBooster Pro", 15);
    if (m.type_name == nullptr) return false;
    if (c.name.found) {
        m.title = ld.read_text_at(c.name.offset, static_cast<u32>(std::min<u64>(c.name.length, kNameBytes)), 1);
    }
    m.rules = RULES_DIGIBOOSTER_PRO;  // FastTracker 2-like, with its own key off
    m.flags |= MOD_INSTRUMENTS | MOD_OWN_PANNING;
    m.initial_speed = 6;
    m.initial_tempo = 125;
    m.num_channels = static_cast<u8>(channels);
    for (u32 ch = 0; ch < channels; ++ch) m.panning[ch] = PAN_CENTER;

    // The first song's order list.
    if (c.song.length < kNameBytes + 2 || !ld.seek(c.song.offset + kNameBytes)) return ld.fail(ERR_LOAD_HEADER);
    const u16 order_count = rd_u16_be(ld.reader);
    if (order_count == 0 || static_cast<u64>(order_count) * 2 > c.song.length - kNameBytes - 2) {
        return ld.fail(ERR_LOAD_HEADER);
    }
    std::vector<u16> positions;
    for (u32 i = 0; i < order_count; ++i) {
        const u16 order = rd_u16_be(ld.reader);
        if (order < patterns) positions.push_back(order);
    }
    if (positions.empty()) return ld.fail(ERR_MODULE_FORMAT);
    m.num_positions = static_cast<u16>(positions.size());
    if (!ld.alloc_positions(m.num_positions)) return false;
    std::copy(positions.begin(), positions.end(), m.positions);

    // Only the samples whose headers fit the chunk can hold data.
    std::vector<StoredSample> stored(std::min<u64>(samples, c.smpl.length / sizeof(DbmSampleHeader)));
    if (c.smpl.found && !read_sample_data(ld, c.smpl, stored)) return false;

    // One sample record per instrument: its own volume, loop and panning
    // over the data of the stored sample it names.
    m.num_instruments = m.num_samples = instruments;
    if (instruments > 0) {
        if (!ld.alloc_instruments() || !ld.alloc_samples()) return false;
        if (!ld.seek(c.inst.offset)) return ld.fail(ERR_LOAD_SAMPLEINFO);
        for (u32 i = 0; i < instruments; ++i) {
            DbmInstrument h;
            if (!ld.read_record(h)) return ld.fail(ERR_LOAD_SAMPLEINFO);
            Instrument& ins = m.instruments[i];
            Sample& s = m.samples[i];
            ins.name = ldr_dup_string(h.name, sizeof h.name, 1);
            s.name = ldr_dup_string(h.name, sizeof h.name, 1);
            for (int n = 0; n < NUM_NOTES; ++n) {
                ins.sample_number[n] = static_cast<u16>(i);
                ins.sample_note[n] = static_cast<u8>(n);
            }
            s.volume = static_cast<u8>(std::min<u16>(h.volume.value(), 64));
            s.speed = h.frequency.value();
            const s16 pan = static_cast<s16>(h.panning.value());
            s.panning = static_cast<s16>(std::clamp(PAN_CENTER + pan, 0, 255));
            s.flags = SMP_OWN_PAN;
            const u16 number = h.sample.value();
            if (number == 0 || number > stored.size() || stored[number - 1].frames == 0) continue;
            const StoredSample& data = stored[number - 1];
            s.flags |= data.flags;
            s.seek_pos = data.offset;
            s.length = data.frames;
            const u32 loop_start = h.loop_start.value();
            const u32 loop_end = std::min(ldr_add_capped(loop_start, h.loop_length.value()), s.length);
            const u16 flags = h.flags.value();
            if ((flags & 0x03) != 0 && loop_start < loop_end) {
                s.loop_start = loop_start;
                s.loop_end = loop_end;
                s.flags |= SMP_LOOP;
                if (flags & 0x02) s.flags |= SMP_BIDI;
            }
        }
    }
    if (!read_envelopes(ld, c.venv, true) || !read_envelopes(ld, c.penv, false)) return false;

    m.num_patterns = patterns;
    const u32 track_count = static_cast<u32>(patterns) * channels;
    if (track_count > 0xFFFF) return ld.fail(ERR_MODULE_FORMAT);
    m.num_tracks = static_cast<u16>(track_count);
    if (!ld.alloc_tracks() || !ld.alloc_patterns()) return false;
    return read_patterns(ld, c.patt);
}


}  // namespace

Loader loader_dbm = builtin_loader<dbm_test, dbm_load, dbm_load_title>("DigiBooster Pro", "DBM (DigiBooster Pro)");

}  // namespace kestal
