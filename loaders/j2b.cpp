// Galaxy Sound System music, the RIFF stream inside a J2B container (the
// container itself is opened in module/container.cpp; a bare stream loads
// too). Two versions, told apart by the RIFF form type:
//
//   "AMFF"  chunks MAIN, ORDR, PATT and INST (each INST holding SAMP chunks),
//           chunk lengths never padded;
//   "AM  "  chunks INIT, ORDR, PATT and RIFF forms "AI  " (an INST chunk,
//           holding RIFF forms "AS  " with a SAMP chunk each), every chunk
//           padded to an even length.
//
// The main header is the title, flags, the channel count, speed, tempo, two
// periods, the global volume and one panning byte per channel. The order
// list is a count less one and the pattern numbers. A pattern is its
// number, a data length, its row count less one and packed rows: a byte of
// channel (bits 0-4) and flags (0 ends the row), then the effect (parameter,
// command) for bit 7, the instrument and note for bit 6 and the volume
// (0-127) for bit 5. Notes count semitones from 1; a sample plays at its
// stored frequency on note 0x3D, and 0x80 releases the key. Pitches follow
// the period table whatever the flags say. The instruments' envelope bytes
// are skipped: their notes play without envelopes.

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

constexpr u32 kTitleBytes = 64;
constexpr u32 kMaxChannels = 32;  // five bits of channel number
constexpr u8 kKeyOff = 0x80;
constexpr u8 kNoEffect = 0xFF;
constexpr u32 kMaxSamplesPerInstrument = 255;

struct ChunkHeader {
    u8 id[4];
    LE32 length;
};
static_assert(sizeof(ChunkHeader) == 8, "a chunk header is 8 bytes");

struct RiffHeader {
    u8 id[4];
    LE32 length;
    u8 form[4];
};
static_assert(sizeof(RiffHeader) == 12, "a RIFF header is 12 bytes");

struct MainHeader {
    u8 title[kTitleBytes];
    u8 flags;
    u8 channels;
    u8 speed;
    u8 tempo;
    LE16 min_period;
    LE16 max_period;
    u8 global_volume;
};
static_assert(sizeof(MainHeader) == 73, "the main header is 73 bytes before the pannings");

struct PatternHeader {
    u8 number;
    LE32 length;
    u8 last_row;
};
static_assert(sizeof(PatternHeader) == 6, "a pattern header is 6 bytes");

// The first version's instrument, followed by its SAMP chunks.
struct AmffInstrument {
    u8 unknown;
    u8 number;
    u8 name[28];
    u8 samples;
    u8 sample_map[NUM_NOTES];
    u8 envelopes[74];
};
static_assert(sizeof(AmffInstrument) == 225, "an AMFF instrument is 225 bytes");

struct AmffSample {
    u8 name[28];
    u8 panning;  // 0-64
    u8 volume;   // 0-64
    LE16 flags;
    LE32 length;
    LE32 loop_start;
    LE32 loop_end;
    LE32 frequency;
    u8 reserved[8];
};
static_assert(sizeof(AmffSample) == 56, "an AMFF sample is 56 bytes");

// The second version's instrument, after a u32 of its own length.
struct AmInstrument {
    u8 unknown;
    u8 number;
    u8 name[32];
    u8 sample_map[NUM_NOTES];
    u8 envelopes[166];
    LE16 samples;
};
static_assert(sizeof(AmInstrument) == 322, "an AM instrument is 322 bytes");

struct AmSample {
    u8 name[32];
    LE16 panning;  // 0-0x7FFF
    LE16 volume;   // 0-0x7FFF
    LE16 flags;
    LE16 unknown;
    LE32 length;
    LE32 loop_start;
    LE32 loop_end;
    LE32 frequency;
    u8 reserved[8];
};
static_assert(sizeof(AmSample) == 64, "an AM sample is 64 bytes");

// Sample flags.
constexpr u16 kSample16Bit = 0x04;
constexpr u16 kSampleLoop = 0x08;
constexpr u16 kSampleBidi = 0x10;
constexpr u16 kSamplePanning = 0x20;

enum class Version { amff, am };

bool id_is(const u8* id, const char* name) { return std::memcmp(id, name, 4) == 0; }

bool read_version(Load& ld, Version& version) {
    RiffHeader h;
    if (!ld.seek(0) || !ld.read_record(h) || !id_is(h.id, "RIFF")) return false;
    if (id_is(h.form, "AMFF")) version = Version::amff;
    else if (id_is(h.form, "AM  ")) version = Version::am;
    else return false;
    return true;
}

bool j2b_test(Load& ld) {
    Version v;
    return read_version(ld, v);
}

// A chunk of the stream: where its body starts and how long it is, cut to
// what the enclosing data holds.
struct Place {
    u64 offset = 0;
    u64 length = 0;
};

// Visits the chunks between `begin` and `end`: visit(header, place).
template <typename Visit>
void each_chunk(Load& ld, u64 begin, u64 end, bool padded, Visit visit) {
    u64 at = begin;
    while (at + sizeof(ChunkHeader) <= end) {
        ChunkHeader h;
        if (!ld.seek(at) || !ld.read_record(h)) return;
        const u64 body = at + sizeof h;
        const u64 length = std::min<u64>(h.length.value(), end - body);
        visit(h, Place{body, length});
        at = body + length + (padded ? (length & 1) : 0);
    }
}

u64 stream_end(Load& ld) {
    const s64 size = ld.data_size();
    return size < 0 ? 0 : static_cast<u64>(size);
}

const char* main_chunk_name(Version v) { return v == Version::amff ? "MAIN" : "INIT"; }

bool find_main(Load& ld, Version v, Place& main) {
    bool found = false;
    each_chunk(ld, sizeof(RiffHeader), stream_end(ld), v == Version::am, [&](const ChunkHeader& h, Place p) {
        if (!found && id_is(h.id, main_chunk_name(v))) {
            main = p;
            found = true;
        }
    });
    return found;
}

char* j2b_load_title(Load& ld) {
    Version v;
    Place main;
    if (!read_version(ld, v) || !find_main(ld, v, main)) return nullptr;
    return ld.read_text_at(main.offset, static_cast<u32>(std::min<u64>(main.length, kTitleBytes)), 1);
}

// One effect as opcodes. Commands 0-15 are ProTracker's (F sets the speed
// only), 0x14 sets the tempo.
void j2b_write_effect(u8 command, u8 parameter) {
    switch (command) {
    case 0x0C:  // volume, on the 0-127 scale of the volume byte
        trk_pt_effect(0xC, static_cast<u8>(std::min(64, (parameter + 1) / 2)));
        break;
    case 0x0F:
        if (parameter != 0) trk_effect(OP_S3M_A, parameter);
        break;
    case 0x14:
        if (parameter >= 0x20) trk_effect(OP_S3M_T, parameter);
        break;
    default:
        if (command < 0x0F) trk_pt_effect(command, parameter);
        break;
    }
}

struct Cell {
    u8 note = 0;
    u8 instrument = 0;
    u8 volume = kNoEffect;
    u8 command = kNoEffect;
    u8 parameter = 0;
};

u8* convert_track(const Cell* cells, u32 rows) {
    trk_reset();
    for (u32 row = 0; row < rows; ++row) {
        const Cell& cell = cells[row];
        if (cell.note == kKeyOff) {
            trk_effect(OP_KEYFADE, 0);
        } else if (cell.note >= 13 && cell.note < NUM_NOTES + 13) {
            trk_note(static_cast<u8>(cell.note - 13));
        }
        if (cell.instrument != 0) trk_instrument(static_cast<u8>(cell.instrument - 1));
        if (cell.volume != kNoEffect) trk_vol_effect(VOLCOL_SET_VOLUME, static_cast<u8>(std::min(64, (cell.volume + 1) / 2)));
        if (cell.command != kNoEffect) j2b_write_effect(cell.command, cell.parameter);
        trk_new_row();
    }
    return trk_dup();
}

// Reads one pattern's rows into tracks number*channels onwards.
bool read_pattern(Load& ld, Place p) {
    Module& m = *ld.module;
    PatternHeader h;
    if (p.length < sizeof h || !ld.seek(p.offset) || !ld.read_record(h)) return ld.fail(ERR_LOAD_PATTERN);
    const u32 number = h.number;
    if (number >= m.num_patterns) return true;
    const u32 rows = static_cast<u32>(h.last_row) + 1;
    const u32 channels = m.num_channels;
    const u64 end = p.offset + p.length;
    std::vector<Cell> cells(static_cast<std::size_t>(rows) * channels);
    Cell scratch;
    u32 row = 0;
    u64 at = p.offset + sizeof h;
    auto take = [&]() -> u8 {
        if (at >= end) return 0;
        ++at;
        return ld.read_u8();
    };
    while (row < rows && at < end) {
        const u8 head = take();
        if (head == 0) {
            ++row;
            continue;
        }
        const u32 channel = head & 0x1F;
        Cell& cell = channel < channels ? cells[static_cast<std::size_t>(channel) * rows + row] : scratch;
        if (head & 0x80) {
            cell.parameter = take();
            cell.command = take();
        }
        if (head & 0x40) {
            cell.instrument = take();
            cell.note = take();
        }
        if (head & 0x20) cell.volume = take();
    }
    m.pattern_rows[number] = static_cast<u16>(rows);
    for (u32 c = 0; c < channels; ++c) {
        u8*& track = m.tracks[number * channels + c];
        if (track != nullptr) continue;  // a pattern stored twice keeps its first copy
        track = convert_track(&cells[static_cast<std::size_t>(c) * rows], rows);
        if (track == nullptr) return false;
    }
    return true;
}

// A sample as read from either version, before it becomes a record.
struct SampleInfo {
    std::array<u8, 32> name{};
    u32 name_bytes = 0;
    u8 volume = 64;      // 0-64
    s16 panning = -1;    // 0-255 when the sample sets it
    u16 flags = 0;
    u32 length = 0;
    u32 loop_start = 0;
    u32 loop_end = 0;
    u32 frequency = 8363;
    u64 data = 0;        // module offset of the frames
    u64 data_bytes = 0;  // bytes the chunk holds for them
};

// Fills the next sample record from `info`, the data cut to what its chunk
// holds.
void store_sample(Sample& s, const SampleInfo& info) {
    s.name = ldr_dup_string(info.name.data(), info.name_bytes, 1);
    s.volume = info.volume;
    s.speed = info.frequency;
    if (info.panning >= 0) {
        s.panning = info.panning;
        s.flags |= SMP_OWN_PAN;
    }
    const bool wide = (info.flags & kSample16Bit) != 0;
    const u64 unit = wide ? 2 : 1;
    const u64 frames = std::min<u64>(info.length, info.data_bytes / unit);
    if (frames == 0 || info.data > 0xFFFFFFFFu) return;
    s.seek_pos = static_cast<u32>(info.data);
    s.length = static_cast<u32>(frames);
    s.flags |= SMP_SIGNED | (wide ? SMP_16BIT : 0);
    const u32 loop_end = std::min(info.loop_end, s.length);
    if ((info.flags & kSampleLoop) != 0 && info.loop_start < loop_end) {
        s.loop_start = info.loop_start;
        s.loop_end = loop_end;
        s.flags |= SMP_LOOP;
        if (info.flags & kSampleBidi) s.flags |= SMP_BIDI;
    }
}

SampleInfo amff_sample_info(const AmffSample& h, Place p) {
    SampleInfo i;
    std::memcpy(i.name.data(), h.name, sizeof h.name);
    i.name_bytes = sizeof h.name;
    i.volume = std::min<u8>(h.volume, 64);
    i.flags = h.flags.value();
    if (i.flags & kSamplePanning) i.panning = static_cast<s16>(std::min(255, h.panning * 4));
    i.length = h.length.value();
    i.loop_start = h.loop_start.value();
    i.loop_end = h.loop_end.value();
    i.frequency = h.frequency.value();
    i.data = p.offset + sizeof h;
    i.data_bytes = p.length - sizeof h;
    return i;
}

SampleInfo am_sample_info(const AmSample& h, u64 data, u64 data_bytes) {
    SampleInfo i;
    std::memcpy(i.name.data(), h.name, sizeof h.name);
    i.name_bytes = sizeof h.name;
    i.volume = static_cast<u8>(std::min<u32>(h.volume.value(), 0x7FFF) * 64 / 0x7FFF);
    i.flags = h.flags.value();
    if (i.flags & kSamplePanning) i.panning = static_cast<s16>(std::min<u32>(h.panning.value(), 0x7FFF) * 255 / 0x7FFF);
    i.length = h.length.value();
    i.loop_start = h.loop_start.value();
    i.loop_end = h.loop_end.value();
    i.frequency = h.frequency.value();
    i.data = data;
    i.data_bytes = data_bytes;
    return i;
}

// An instrument as read, with its samples.
struct InstrumentInfo {
    u32 number = 0;
    std::array<u8, 32> name{};
    u32 name_bytes = 0;
    std::array<u8, NUM_NOTES> sample_map{};
    std::vector<SampleInfo> samples;
};

// The first version's INST chunk: the header, then its SAMP chunks.
bool read_amff_instrument(Load& ld, Place p, InstrumentInfo& ins) {
    AmffInstrument h;
    if (p.length < sizeof h || !ld.seek(p.offset) || !ld.read_record(h)) return ld.fail(ERR_LOAD_SAMPLEINFO);
    ins.number = h.number;
    std::memcpy(ins.name.data(), h.name, sizeof h.name);
    ins.name_bytes = sizeof h.name;
    std::memcpy(ins.sample_map.data(), h.sample_map, NUM_NOTES);
    const u32 wanted = h.samples;
    bool damaged = false;
    each_chunk(ld, p.offset + sizeof h, p.offset + p.length, false, [&](const ChunkHeader& c, Place s) {
        if (ins.samples.size() >= wanted || !id_is(c.id, "SAMP")) return;
        AmffSample sh;
        if (s.length < sizeof sh || !ld.seek(s.offset) || !ld.read_record(sh)) {
            damaged = true;
            return;
        }
        ins.samples.push_back(amff_sample_info(sh, s));
    });
    if (damaged) return ld.fail(ERR_LOAD_SAMPLEINFO);
    return true;
}

// The second version's "AI  " form: an INST chunk of a header length, the
// header and "AS  " forms of one SAMP chunk each.
bool read_am_instrument(Load& ld, Place form, InstrumentInfo& ins) {
    ChunkHeader inst;
    if (form.length < 4 + sizeof inst + 4 || !ld.seek(form.offset + 4) || !ld.read_record(inst) ||
        !id_is(inst.id, "INST")) {
        return ld.fail(ERR_LOAD_SAMPLEINFO);
    }
    const u64 body = form.offset + 4 + sizeof inst;
    const u64 end = std::min<u64>(body + inst.length.value(), form.offset + form.length);
    const u32 header_bytes = rd_u32_le(ld.reader);
    AmInstrument h;
    if (header_bytes < sizeof h || end - body < 4 || header_bytes > end - body - 4 || !ld.read_record(h)) {
        return ld.fail(ERR_LOAD_SAMPLEINFO);
    }
    ins.number = h.number;
    std::memcpy(ins.name.data(), h.name, sizeof h.name);
    ins.name_bytes = sizeof h.name;
    std::memcpy(ins.sample_map.data(), h.sample_map, NUM_NOTES);
    const u32 wanted = std::min<u32>(h.samples.value(), kMaxSamplesPerInstrument);
    bool damaged = false;
    each_chunk(ld, body + 4 + header_bytes, end, true, [&](const ChunkHeader& c, Place s) {
        if (ins.samples.size() >= wanted || !id_is(c.id, "RIFF")) return;
        u8 form_type[4];
        ChunkHeader samp;
        if (s.length < 4 + sizeof samp + 4 + sizeof(AmSample) || !ld.seek(s.offset) || !ld.read_bytes(form_type, 4) ||
            !id_is(form_type, "AS  ") || !ld.read_record(samp) || !id_is(samp.id, "SAMP")) {
            damaged = true;
            return;
        }
        const u64 samp_body = s.offset + 4 + sizeof samp;
        const u64 samp_end = std::min<u64>(samp_body + samp.length.value(), s.offset + s.length);
        const u32 sample_header = rd_u32_le(ld.reader);
        AmSample sh;
        if (sample_header < sizeof sh || sample_header > samp_end - samp_body - 4 || !ld.read_record(sh)) {
            damaged = true;
            return;
        }
        const u64 data = samp_body + 4 + sample_header;
        ins.samples.push_back(am_sample_info(sh, data, samp_end - data));
    });
    if (damaged) return ld.fail(ERR_LOAD_SAMPLEINFO);
    return true;
}

bool j2b_load(Load& ld) {
    Module& m = *ld.module;
    Version v;
    if (!read_version(ld, v)) return ld.fail(ERR_LOAD_HEADER);
    const bool padded = v == Version::am;
    const u64 end = stream_end(ld);

    // Where the chunks lie; the first main header and order list count.
    Place main, order;
    bool have_main = false, have_order = false;
    std::vector<Place> patterns, instruments;
    each_chunk(ld, sizeof(RiffHeader), end, padded, [&](const ChunkHeader& h, Place p) {
        if (id_is(h.id, main_chunk_name(v))) {
            if (!have_main) main = p;
            have_main = true;
        } else if (id_is(h.id, "ORDR")) {
            if (!have_order) order = p;
            have_order = true;
        } else if (id_is(h.id, "PATT")) {
            patterns.push_back(p);
        } else if (v == Version::amff ? id_is(h.id, "INST") : id_is(h.id, "RIFF")) {
            instruments.push_back(p);
        }
    });
    MainHeader h;
    if (!have_main || main.length < sizeof h || !ld.seek(main.offset) || !ld.read_record(h)) {
        return ld.fail(ERR_LOAD_HEADER);
    }
    if (h.channels == 0 || h.channels > kMaxChannels || main.length < sizeof h + h.channels) {
        return ld.fail(ERR_MODULE_FORMAT);
    }
    if (!have_order || order.length < 2) return ld.fail(ERR_LOAD_HEADER);

    const char* type = v == Version::amff ? "AMFF" : "AM";
    m.type_name = mem_copy_text(type, static_cast<u32>(std::strlen(type)));
    if (m.type_name == nullptr) return false;
    m.title = ldr_dup_string(h.title, kTitleBytes, 1);
    m.rules = RULES_GALAXY;
    m.flags |= MOD_INSTRUMENTS;
    m.num_channels = h.channels;
    m.initial_speed = h.speed != 0 ? h.speed : 6;
    m.initial_tempo = h.tempo >= 32 ? h.tempo : 125;
    m.initial_volume = std::min<u8>(h.global_volume, 128);
    for (u32 c = 0; c < h.channels; ++c) {
        const u8 pan = ld.read_u8();
        // The first version pans 0-64, the second 0-128.
        const int scaled = v == Version::amff ? pan * 4 : pan * 2;
        m.panning[c] = static_cast<u16>(std::min(255, scaled));
    }

    // The order list: a count less one, then pattern numbers.
    if (!ld.seek(order.offset)) return ld.fail(ERR_LOAD_HEADER);
    const u32 order_count = std::min<u64>(static_cast<u32>(ld.read_u8()) + 1, order.length - 1);
    std::vector<u8> orders(order_count);
    if (!ld.read_bytes(orders.data(), order_count)) return ld.fail(ERR_LOAD_HEADER);

    // Patterns are numbered by their chunks; the list names only those.
    u32 highest = 0;
    bool any_pattern = false;
    for (const Place& p : patterns) {
        if (p.length < sizeof(PatternHeader) || !ld.seek(p.offset)) continue;
        highest = std::max<u32>(highest, ld.read_u8());
        any_pattern = true;
    }
    if (!any_pattern) return ld.fail(ERR_LOAD_PATTERN);
    m.num_patterns = static_cast<u16>(highest + 1);
    std::vector<u16> positions;
    for (u8 o : orders) {
        if (o < m.num_patterns) positions.push_back(o);
    }
    if (positions.empty()) return ld.fail(ERR_MODULE_FORMAT);
    m.num_positions = static_cast<u16>(positions.size());
    if (!ld.alloc_positions(m.num_positions)) return false;
    std::copy(positions.begin(), positions.end(), m.positions);

    m.num_tracks = static_cast<u16>(m.num_patterns * m.num_channels);
    if (!ld.alloc_tracks() || !ld.alloc_patterns()) return false;
    for (const Place& p : patterns) {
        if (!read_pattern(ld, p)) return false;
    }
    // Patterns no chunk holds play as empty rows.
    for (u32 t = 0; t < m.num_tracks; ++t) {
        if (m.tracks[t] != nullptr) continue;
        m.tracks[t] = trk_empty_track(m.pattern_rows[t / m.num_channels]);
        if (m.tracks[t] == nullptr) return false;
    }

    // Instruments, placed by their numbers (the first of a number counts);
    // each one's samples follow those of the instruments before it.
    std::vector<InstrumentInfo> read;
    for (const Place& p : instruments) {
        InstrumentInfo ins;
        if (!(v == Version::amff ? read_amff_instrument(ld, p, ins) : read_am_instrument(ld, p, ins))) return false;
        const bool duplicate = std::any_of(read.begin(), read.end(), [&](const InstrumentInfo& r) { return r.number == ins.number; });
        if (!duplicate) read.push_back(std::move(ins));
    }
    u32 instrument_count = 0;
    u32 sample_count = 0;
    for (const InstrumentInfo& ins : read) {
        instrument_count = std::max(instrument_count, ins.number + 1);
        sample_count += static_cast<u32>(ins.samples.size());
    }
    if (instrument_count == 0 || sample_count == 0) return true;  // patterns without sound
    if (sample_count > 0xFFFF) return ld.fail(ERR_LOAD_SAMPLEINFO);
    m.num_instruments = static_cast<u16>(instrument_count);
    m.num_samples = static_cast<u16>(sample_count);
    if (!ld.alloc_instruments() || !ld.alloc_samples()) return false;
    u32 first = 0;
    for (const InstrumentInfo& info : read) {
        Instrument& ins = m.instruments[info.number];
        ins.name = ldr_dup_string(info.name.data(), info.name_bytes, 1);
        const u32 count = static_cast<u32>(info.samples.size());
        for (int n = 0; n < NUM_NOTES; ++n) {
            const u8 local = info.sample_map[n];
            ins.sample_number[n] = local < count ? static_cast<u16>(first + local) : 0xFFFF;
            ins.sample_note[n] = static_cast<u8>(n);
        }
        for (u32 s = 0; s < count; ++s) store_sample(m.samples[first + s], info.samples[s]);
        first += count;
    }
    // Instrument numbers no chunk holds have no sample.
    for (u32 i = 0; i < instrument_count; ++i) {
        const bool held = std::any_of(read.begin(), read.end(), [&](const InstrumentInfo& r) { return r.number == i; });
        if (!held) std::fill(std::begin(m.instruments[i].sample_number), std::end(m.instruments[i].sample_number), 0xFFFF);
    }
    return true;
}

}  // namespace

Loader loader_j2b = builtin_loader<j2b_test, j2b_load, j2b_load_title>("Galaxy Sound System",
                                                                     "J2B (Galaxy Sound System, AMFF and AM)");

}  // namespace kestal
