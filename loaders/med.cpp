// OctaMED modules of the two block formats MMD0 (3-byte cells) and MMD1
// (4-byte cells): a big-endian file of records linked by absolute offsets.
// Sampled instruments play; synthesised and hybrid sounds stay silent (a
// hybrid's sample part is steered by its synth programs, which are not run);
// a multi-octave sample plays one of its octaves, shifted by its type.

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/pitch.h"
#include "kestal/track.h"
#include "module/load.h"

namespace kestal {

namespace {

constexpr u32 kSongSamples = 63;
constexpr u32 kPositionBytes = 256;
constexpr u32 kSampleHeaderBytes = 6;  // u32 length, s16 type
constexpr u32 kMaxLength = 1296909359;
constexpr u32 kCellBytes = 4;          // grid cells: note, instrument, command, parameter
constexpr u8 kHexVolumes = 0x10;
constexpr u8 kBpmMode = 0x20;
constexpr u8 kEightChannel = 0x40;
constexpr u8 kMaxSecondaryTempo = 20;  // the most ticks per line command 09 sets
// The tempo of F01 and F02 outside beats-per-minute mode.
constexpr u16 kSlowestPulseTempo = 112;
constexpr int kNoteOffset = 35;  // MED note 1 is track note 36
constexpr u8 kHighestNote = 72;  // MED notes 1 to 72 play
constexpr s16 kFullEnvelope = 256;  // a volume envelope's full value

// Instrument types at a sample's offset.
constexpr s16 kTypeSample = 0;
constexpr s16 kTypeSynth = -1;
constexpr s16 kTypeHybrid = -2;
constexpr s16 kTypeExtSample = 7;
// Octaves held by the multi-octave types 1 to 6, in type order.
constexpr u8 kOctaves[7] = {0, 5, 3, 2, 4, 6, 7};
// Octaves a multi-octave type sounds above its lowest stored octave played
// at the written note's pitch: above, a shorter stored octave plays; below,
// the lowest one plays at a rate halved once per octave.
constexpr s8 kOctaveShift[7] = {0, 1, -1, 0, 0, 0, 0};

struct MedHeader {
    u8 id[4];
    u32 song_offset;
    u32 block_array;
    u32 sample_array;
    u32 expansion_offset;
};

struct MedSong {
    u16 loop_start[kSongSamples];   // words
    u16 loop_length[kSongSamples];  // words
    u8 volume[kSongSamples];        // default volume, 0 to 64
    s8 transpose[kSongSamples];     // semitones added to every note the sample plays
    u16 num_blocks;
    u16 song_length;
    u8 positions[kPositionBytes];
    u16 default_tempo;
    u8 flags;
    u8 flags2;
    u8 secondary_tempo;
    u8 num_samples;
};

struct MedExpansion {
    u32 sample_ext_offset;
    u16 sample_ext_count;
    u16 sample_ext_size;
    u32 annotation_offset;
    u32 annotation_length;
    u32 info_offset;
    u16 info_count;
    u16 info_size;
    u32 name_offset;
    u32 name_length;
};

// A sample's hold and decay: it plays at full volume for `hold` ticks, then
// fades out over 64 / `decay` ticks (at once with decay 0); hold 0 plays on.
struct Hold {
    u8 hold = 0;
    u8 decay = 0;
};

// One load's scratch.
struct MedLoad {
    MedHeader header{};
    MedSong song{};
    MedExpansion expansion{};
    std::vector<u32> block_offsets;
    std::vector<u32> sample_offsets;
    std::vector<u8> grid;
    std::vector<Hold> holds;  // one a sample
    s64 file_size = 0;
    bool bpm_mode = false;
    bool decimal_volumes = false;
};

// True when `bytes` bytes from `offset` lie inside the file.
bool fits(s64 file_size, u64 offset, u64 bytes) {
    return offset <= static_cast<u64>(file_size) && bytes <= static_cast<u64>(file_size) - offset;
}

// Seeks to `offset` when `bytes` bytes from there lie inside the file.
bool seek_within(Load& ld, s64 file_size, u64 offset, u64 bytes) {
    return fits(file_size, offset, bytes) && ld.seek(offset);
}

bool med_test(Load& ld) {
    u8 id[4];
    if (!ld.read_bytes(id, 4)) return false;
    return std::memcmp(id, "MMD0", 4) == 0 || std::memcmp(id, "MMD1", 4) == 0;
}

// Reads `length` bytes at `offset` as a text field; empty when they do not
// lie inside the file.
char* read_text_at(Load& ld, s64 file_size, u32 offset, u32 length) {
    if (!seek_within(ld, file_size, offset, length)) return nullptr;
    std::vector<u8> bytes(length == 0 ? 1 : length);
    if (!ld.read_bytes(bytes.data(), length)) return nullptr;
    return ldr_dup_string(bytes.data(), length, 1);
}

char* med_load_title(Load& ld) {
    const s64 file_size = ld.data_size();
    if (file_size < 0 || !ld.seek(32)) return nullptr;
    const u32 expansion = rd_u32_be(ld.reader);
    if (ld.at_end() || expansion == 0 || !seek_within(ld, file_size, static_cast<u64>(expansion) + 44, 8)) {
        return nullptr;
    }
    const u32 offset = rd_u32_be(ld.reader);
    const u32 length = rd_u32_be(ld.reader);
    return read_text_at(ld, file_size, offset, length & 0xFFFF);
}

bool read_header(Load& ld, MedHeader& h) {
    Reader* r = ld.reader;
    rd_bytes(h.id, 4, r);
    rd_u32_be(r);  // module length
    h.song_offset = rd_u32_be(r);
    rd_u32_be(r);
    h.block_array = rd_u32_be(r);
    rd_u32_be(r);
    h.sample_array = rd_u32_be(r);
    rd_u32_be(r);
    h.expansion_offset = rd_u32_be(r);
    u8 ignored[16];
    rd_bytes(ignored, 16, r);
    return !ld.at_end();
}

bool read_song(Load& ld, MedSong& s) {
    Reader* r = ld.reader;
    for (u32 i = 0; i < kSongSamples; ++i) {
        s.loop_start[i] = rd_u16_be(r);
        s.loop_length[i] = rd_u16_be(r);
        rd_u16_be(r);  // MIDI channel and preset
        s.volume[i] = ld.read_u8();
        s.transpose[i] = static_cast<s8>(ld.read_u8());
    }
    s.num_blocks = rd_u16_be(r);
    s.song_length = rd_u16_be(r);
    rd_bytes(s.positions, kPositionBytes, r);
    s.default_tempo = rd_u16_be(r);
    ld.read_u8();  // transpose
    s.flags = ld.read_u8();
    s.flags2 = ld.read_u8();
    s.secondary_tempo = ld.read_u8();
    u8 ignored[17];
    rd_bytes(ignored, 17, r);
    s.num_samples = ld.read_u8();
    return !ld.at_end();
}

void read_expansion(Load& ld, MedExpansion& e) {
    Reader* r = ld.reader;
    rd_u32_be(r);
    e.sample_ext_offset = rd_u32_be(r);
    e.sample_ext_count = rd_u16_be(r);
    e.sample_ext_size = rd_u16_be(r);
    e.annotation_offset = rd_u32_be(r);
    e.annotation_length = rd_u32_be(r);
    e.info_offset = rd_u32_be(r);
    e.info_count = rd_u16_be(r);
    e.info_size = rd_u16_be(r);
    u8 ignored[16];
    rd_bytes(ignored, 16, r);
    e.name_offset = rd_u32_be(r);
    e.name_length = rd_u32_be(r);
}

// Reads `count` u32 offsets at `at` into a new array.
// Reads `count` u32 offsets at `at` into `offsets`; false with
// ERR_LOAD_HEADER when they do not lie inside the file.
bool read_offsets(Load& ld, s64 file_size, u32 at, u32 count, std::vector<u32>& offsets) {
    if (!seek_within(ld, file_size, at, static_cast<u64>(count) * 4)) return ld.fail(ERR_LOAD_HEADER);
    offsets.assign(count == 0 ? 1 : count, 0);
    if (count > 0 && !rd_u32_be_array(offsets.data(), static_cast<s32>(count), ld.reader)) {
        return ld.fail(ERR_LOAD_HEADER);
    }
    return true;
}

// The clock of a tempo slider value outside beats-per-minute mode, in BPM:
// values 1 to 10 count timer pulses (in 8-channel mode through a table of
// their own), larger ones are 0.264 BPM a step; both rounded.
constexpr u16 kEightChannelTempo[10] = {179, 164, 152, 141, 131, 123, 116, 110, 104, 99};
constexpr u32 kPulseClock = 6u * 1773447u;  // 6 ticks of the timer's clock
constexpr u32 kPulseRate = 14500;

u16 slider_tempo(u32 t, bool eight_channel) {
    if (t == 0) return 128;
    if (t <= 10) {
        if (eight_channel) return kEightChannelTempo[t - 1];
        return static_cast<u16>((kPulseClock + kPulseRate * t / 2) / (kPulseRate * t));
    }
    const u32 bpm = (t * 1000 + 132) / 264;
    return static_cast<u16>(bpm > 0xFFFF ? 0xFFFF : bpm);
}

// Lines per beat in beats-per-minute mode.
u32 lines_per_beat(const MedSong& s) { return (s.flags2 & 0x1Fu) + 1; }

// The tempo of a beats-per-minute value at the song's lines per beat.
u16 beat_tempo(u32 bpm, const MedSong& s) {
    const u32 tempo = bpm * lines_per_beat(s) / 4;
    return static_cast<u16>(tempo > 0xFFFF ? 0xFFFF : tempo);
}

void set_speed_and_tempo(Module& m, const MedSong& s, bool bpm_mode) {
    m.initial_speed = s.secondary_tempo;
    m.flags |= MOD_WIDE_TEMPO;
    m.initial_tempo = bpm_mode ? beat_tempo(s.default_tempo, s) : slider_tempo(s.default_tempo, (s.flags & kEightChannel) != 0);
}

// Where the playable data of the sound at `offset` lies, by its type.
struct SoundData {
    bool ok;         // false: a type this loader does not know
    u32 data_at;
    u32 length;
    u32 loop_shift;  // the loop is given for data 2^loop_shift times shorter
    u32 rate_shift;  // the sample's rate is halved this many times
};

SoundData locate_sound(u32 offset, u32 length, s16 type) {
    if (type == kTypeSample || type == kTypeExtSample) return {true, offset + kSampleHeaderBytes, length, 0, 0};
    // A synthesised sound runs its volume and waveform programs, which this
    // loader does not convert; a hybrid sound's sample part (its first
    // waveform) plays under the same programs, so both are silent.
    if (type == kTypeSynth || type == kTypeHybrid) return {true, 0, 0, 0, 0};
    if (type >= 1 && type <= 6) {
        // Octaves are stored highest first, each twice as long as the one
        // before. The lowest octave holds the sound at the pitch of the
        // written note, each one stored before it an octave higher; the
        // type's shift picks a higher one or slows the lowest down.
        const u32 octaves = kOctaves[type];
        const int shift = kOctaveShift[type];
        const u32 up = shift > 0 ? static_cast<u32>(shift) : 0;
        const u32 down = shift < 0 ? static_cast<u32>(-shift) : 0;
        const u32 index = octaves - 1 - up;  // stored octaves before the one played
        const u32 first = length / ((1u << octaves) - 1);
        const u32 before = first * ((1u << index) - 1);
        return {true, offset + kSampleHeaderBytes + before, first << index, index, down};
    }
    return {false, 0, 0, 0, 0};
}

// Gives every sample an instrument of its own when any has a hold: the hold
// and decay become its volume envelope, with the points (0, 64),
// (hold - 1, 64) and (hold + 64 / decay, 0) in ticks.
bool make_hold_envelopes(Load& ld, const MedLoad& st) {
    Module& m = *ld.module;
    const bool any = std::any_of(st.holds.begin(), st.holds.end(), [](const Hold& h) { return h.hold != 0; });
    if (!any) return true;
    if (!ld.alloc_instruments()) return false;
    m.flags |= MOD_INSTRUMENTS;
    for (u16 i = 0; i < m.num_instruments; ++i) {
        Instrument& ins = m.instruments[i];
        const Sample& s = m.samples[i];
        ins.name = ldr_dup_string(reinterpret_cast<const u8*>(s.name), s.name != nullptr ? static_cast<u32>(std::strlen(s.name)) : 0, 1);
        if (ins.name == nullptr) return false;
        const Hold& h = st.holds[i];
        if (h.hold == 0) continue;
        const s16 held = static_cast<s16>(h.hold - 1);
        const s16 end = static_cast<s16>(h.hold + (h.decay == 0 ? 0 : 64 / h.decay));
        Envelope& env = ins.vol_env;
        env.flags = ENV_ON;
        env.num_points = 3;
        env.points[0] = EnvPoint{0, kFullEnvelope};
        env.points[1] = EnvPoint{held, kFullEnvelope};
        env.points[2] = EnvPoint{end, 0};
    }
    return true;
}

bool read_samples(Load& ld, MedLoad& st) {
    Module& m = *ld.module;
    const MedSong& song = st.song;
    const MedExpansion& e = st.expansion;
    const s64 file_size = st.file_size;
    const bool expansion = st.header.expansion_offset != 0;
    if (!ld.alloc_samples()) return false;
    st.holds.assign(m.num_samples, Hold{});
    std::vector<Hold>& holds = st.holds;
    for (u16 i = 0; i < m.num_samples; ++i) {
        Sample& s = m.samples[i];
        s.flags = SMP_SIGNED;
        s.volume = song.volume[i] > 64 ? 64 : song.volume[i];
        const u32 offset = st.sample_offsets[i];
        u32 rate_shift = 0;
        if (offset != 0) {
            if (!seek_within(ld, file_size, offset, kSampleHeaderBytes)) return ld.fail(ERR_LOAD_SAMPLEINFO);
            u32 length = rd_u32_be(ld.reader);
            const s16 type = rd_s16_be(ld.reader);
            if (length > kMaxLength) length = 0;
            const SoundData sound = locate_sound(offset, length, type);
            if (!sound.ok && ld.scan_hidden == 0) return ld.fail(ERR_MED_SYNTHSOUNDS);
            s.length = sound.ok ? sound.length : 0;
            s.seek_pos = sound.data_at;
            if (s.seek_pos == 0) s.length = 0;
            s.loop_start = (static_cast<u32>(song.loop_start[i]) * 2) << sound.loop_shift;
            s.loop_end = s.loop_start + ((static_cast<u32>(song.loop_length[i]) * 2) << sound.loop_shift);
            if (song.loop_length[i] > 1) s.flags |= SMP_LOOP;
            rate_shift = sound.rate_shift;
        }
        s.speed = 8363;
        if (expansion && e.sample_ext_offset != 0 && i < e.sample_ext_count && e.sample_ext_size > 1) {
            const u64 entry = static_cast<u64>(e.sample_ext_offset) + static_cast<u64>(e.sample_ext_size) * i;
            if (seek_within(ld, file_size, entry, 2)) {
                holds[i].hold = ld.read_u8();
                holds[i].decay = ld.read_u8();
            }
            if (e.sample_ext_size > 3 && seek_within(ld, file_size, entry + 3, 1))
                s.speed = FINETUNE_FREQUENCY[ld.read_u8() & 0x0F];
        }
        s.speed >>= rate_shift;
        if (expansion && e.info_offset != 0 && i < e.info_count && e.info_size > 39) {
            const u64 entry = static_cast<u64>(e.info_offset) + static_cast<u64>(e.info_size) * i;
            u8 name[40];
            if (seek_within(ld, file_size, entry, 40) && ld.read_bytes(name, 40)) s.name = ldr_dup_string(name, 40, 1);
        }
    }
    return true;
}

// A parameter in a 4-bit slot: larger values are held at 15.
u8 nibble(u8 x) { return x > 0x0F ? 0x0F : x; }

// Fxx: 00 ends the block, 01 to F0 set the tempo (in beats-per-minute mode
// 01 to 0A the ticks per line), F1 to FF are the special commands.
void write_tempo_command(const MedLoad& st, const Module& m, u8 x) {
    if (x == 0) {
        trk_pt_effect(0xD, 0);
    } else if (x == 0xF1) {
        trk_write_byte(OP_MED_F1);
    } else if (x == 0xF2) {
        trk_write_byte(OP_MED_F2);
    } else if (x == 0xF3) {
        trk_write_byte(OP_MED_F3);
    } else if (x == 0xFE) {
        // The position after the last one ends the song; a jump parameter
        // holds at most 255.
        trk_pt_effect(0xB, static_cast<u8>(m.num_positions > 255 ? 255 : m.num_positions));
    } else if (x == 0xFF) {
        trk_pt_effect(0xC, 0);
    } else if (st.bpm_mode && x <= 10) {
        // In beats-per-minute mode the small values are ticks per line.
        trk_pt_effect(0xF, x);
    } else if (x <= 0xF0) {
        u16 tempo = 0;
        if (st.bpm_mode) tempo = beat_tempo(x, st.song);
        else if (x <= 2) tempo = kSlowestPulseTempo;
        else tempo = slider_tempo(x, (st.song.flags & kEightChannel) != 0);
        trk_effect(OP_MED_SPEED, tempo);
    }
}

// The commands of 16 and above, which only MMD1 blocks hold (8-bit
// commands); those that take a nibble hold a larger parameter at 15.
void write_wide_command(u8 c, u8 x) {
    switch (c) {
        case 0x11: trk_pt_effect(0xE, static_cast<u8>(0x10 | nibble(x))); break;
        case 0x12: trk_pt_effect(0xE, static_cast<u8>(0x20 | nibble(x))); break;
        case 0x14: {
            const u8 speed = static_cast<u8>(nibble(static_cast<u8>((x >> 4) + 1)));
            trk_pt_effect(4, static_cast<u8>((speed << 4) | (x & 0x0F)));
            break;
        }
        // The finetune is a signed byte of -8 to 7: its low nibble is the
        // same value in the 4-bit form.
        case 0x15: trk_pt_effect(0xE, static_cast<u8>(0x50 | (x & 0x0F))); break;
        case 0x16: trk_pt_effect(0xE, static_cast<u8>(0x60 | nibble(x))); break;
        case 0x18: trk_pt_effect(0xE, static_cast<u8>(0xC0 | nibble(x))); break;
        case 0x19: trk_pt_effect(0x9, x); break;
        case 0x1A: trk_pt_effect(0xE, static_cast<u8>(0xA0 | nibble(x))); break;
        case 0x1B: trk_pt_effect(0xE, static_cast<u8>(0xB0 | nibble(x))); break;
        case 0x1D: trk_pt_effect(0xD, x); break;
        case 0x1E: trk_pt_effect(0xE, static_cast<u8>(0xE0 | nibble(x))); break;
        case 0x1F:
            // A high nibble delays the note by that many ticks; a low nibble
            // alone retriggers it every that many ticks.
            if ((x >> 4) != 0) trk_pt_effect(0xE, static_cast<u8>(0xD0 | (x >> 4)));
            else if (x != 0) trk_pt_effect(0xE, static_cast<u8>(0x90 | x));
            break;
        default: break;
    }
}

void write_command(const MedLoad& st, const Module& m, u8 c, u8 x) {
    switch (c) {
        case 0x0:
        case 0x1:
        case 0x2:
        case 0x3:
        case 0x4:
        case 0xA:
        case 0xB: trk_pt_effect(c, x); break;
        case 0x5: trk_pt_effect(4, static_cast<u8>((x << 4) | (x >> 4))); break;
        case 0x9:
            // Ticks per line, 1 to 20; other values are ignored.
            if (x >= 1 && x <= kMaxSecondaryTempo) {
                if (st.bpm_mode) trk_effect(OP_S3M_A, x);
                else trk_pt_effect(0xF, x);
            }
            break;
        case 0xC:
            if (st.decimal_volumes) {
                trk_pt_effect(0xC, static_cast<u8>((x >> 4) * 10 + (x & 0x0F)));
            } else {
                // Hexadecimal volumes run to 0x7F.
                trk_pt_effect(0xC, static_cast<u8>(((x & 0x7F) + 1) / 2));
            }
            break;
        case 0xD: trk_pt_effect(0xA, x); break;
        case 0xF: write_tempo_command(st, m, x); break;
        default: write_wide_command(c, x); break;  // 6, 7, 8, 0xE: no counterpart
    }
}

u8* convert_column(const MedLoad& st, const Module& m, u8 channel, u32 rows) {
    const u32 stride = static_cast<u32>(m.num_channels) * kCellBytes;
    trk_reset();
    u8 instrument = 0;  // the last one named in this column, 1-based
    for (u32 row = 0; row < rows; ++row) {
        const u8* cell = st.grid.data() + row * stride + channel * kCellBytes;
        if (cell[1] != 0) {
            instrument = cell[1];
            trk_instrument(static_cast<u8>(instrument - 1));
        }
        if (cell[0] != 0 && cell[0] <= kHighestNote) {
            // Each sample transposes the notes it plays; notes above the
            // editor's range are dropped before that.
            const int shift = instrument != 0 && instrument <= kSongSamples ? st.song.transpose[instrument - 1] : 0;
            const int note = cell[0] + kNoteOffset + shift;
            trk_note(static_cast<u8>(note < 0 ? 0 : (note >= NUM_NOTES ? NUM_NOTES - 1 : note)));
        }
        write_command(st, m, cell[2], cell[3]);
        trk_new_row();
    }
    return trk_dup();
}

struct BlockHead {
    u32 tracks;
    u32 rows;
    u32 cell_bytes;
};

// Reads a block's head and checks that its cells lie inside the file; the
// reader is left at the first cell.
bool read_block_head(Load& ld, s64 file_size, u32 offset, bool mmd1, BlockHead& b) {
    const u32 head = mmd1 ? 8 : 2;
    if (offset == 0 || !seek_within(ld, file_size, offset, head)) return false;
    if (mmd1) {
        b.tracks = rd_u16_be(ld.reader);
        b.rows = static_cast<u32>(rd_u16_be(ld.reader)) + 1;
        rd_u32_be(ld.reader);
        b.cell_bytes = 4;
    } else {
        b.tracks = ld.read_u8();
        b.rows = static_cast<u32>(ld.read_u8()) + 1;
        b.cell_bytes = 3;
    }
    if (b.tracks > MAX_CHANNELS || b.rows > 0xFFFF) return false;
    return fits(file_size, static_cast<u64>(offset) + head, static_cast<u64>(b.tracks) * b.rows * b.cell_bytes);
}

// Reads one block's cells into the grid (cleared first), through a reader
// bounded to them.
bool read_block_cells(Load& ld, MedLoad& st, const BlockHead& b, bool mmd1) {
    const s32 at = ld.position();
    if (at < 0) return false;
    Chunk cells(ld, static_cast<u64>(at), static_cast<u64>(b.tracks) * b.rows * b.cell_bytes);
    if (!cells.ok()) return false;
    std::fill(st.grid.begin(), st.grid.end(), 0);
    const u32 stride = static_cast<u32>(ld.module->num_channels) * kCellBytes;
    for (u32 row = 0; row < b.rows; ++row) {
        for (u32 t = 0; t < b.tracks; ++t) {
            u8 raw[4] = {0, 0, 0, 0};
            rd_bytes(raw, static_cast<s32>(b.cell_bytes), ld.reader);
            u8* cell = st.grid.data() + row * stride + t * kCellBytes;
            if (mmd1) {
                cell[0] = raw[0] & 0x7F;
                cell[1] = raw[1] & 0x3F;
                cell[2] = raw[2];
                cell[3] = raw[3];
            } else {
                cell[0] = raw[0] & 0x3F;
                cell[1] = static_cast<u8>((raw[1] >> 4) | (((raw[0] >> 7) & 1) << 4) | (((raw[0] >> 6) & 1) << 5));
                cell[2] = raw[1] & 0x0F;
                cell[3] = raw[2];
            }
        }
    }
    return !ld.at_end();
}

bool read_blocks(Load& ld, MedLoad& st, bool mmd1) {
    Module& m = *ld.module;
    u32 channels = 0;
    u32 max_rows = 0;
    for (u16 j = 0; j < m.num_patterns; ++j) {
        BlockHead b{};
        if (!read_block_head(ld, st.file_size, st.block_offsets[j], mmd1, b)) return ld.fail(ERR_LOAD_PATTERN);
        if (b.tracks > channels) channels = b.tracks;
        if (b.rows > max_rows) max_rows = b.rows;
    }
    m.num_channels = static_cast<u8>(channels);
    const u32 tracks = static_cast<u32>(m.num_patterns) * channels;
    if (tracks > 0xFFFF) return ld.fail(ERR_LOAD_PATTERN);
    m.num_tracks = static_cast<u16>(tracks);
    if (!ld.alloc_tracks() || !ld.alloc_patterns()) return false;
    st.grid.assign(channels * max_rows * kCellBytes == 0 ? 1 : channels * max_rows * kCellBytes, 0);

    for (u16 j = 0; j < m.num_patterns; ++j) {
        BlockHead b{};
        if (!read_block_head(ld, st.file_size, st.block_offsets[j], mmd1, b)) return ld.fail(ERR_LOAD_PATTERN);
        m.pattern_rows[j] = static_cast<u16>(b.rows);
        if (!read_block_cells(ld, st, b, mmd1)) return ld.fail(ERR_LOAD_PATTERN);
        for (u8 c = 0; c < channels; ++c) {
            u8* track = convert_column(st, m, c, b.rows);
            if (track == nullptr) return ld.fail(ERR_LOAD_PATTERN);
            m.tracks[static_cast<u32>(j) * channels + c] = track;
        }
    }
    return true;
}

bool med_load(Load& ld) {
    Module& m = *ld.module;
    auto scratch = std::make_unique<MedLoad>();
    MedLoad& st = *scratch;
    MedHeader& h = st.header;
    MedSong& song = st.song;
    MedExpansion& e = st.expansion;

    st.file_size = ld.data_size();
    const s64 file_size = st.file_size;
    if (file_size < 0) return ld.fail(ERR_LOAD_HEADER);
    if (!read_header(ld, h)) return ld.fail(ERR_LOAD_HEADER);
    if (!seek_within(ld, file_size, h.song_offset, 788) || !read_song(ld, song)) return ld.fail(ERR_LOAD_HEADER);
    // The song record holds 63 sample entries and 256 positions.
    if (song.num_samples > kSongSamples || song.song_length > kPositionBytes) return ld.fail(ERR_LOAD_HEADER);
    // An expansion record outside the file is treated as absent.
    if (h.expansion_offset != 0 && !seek_within(ld, file_size, h.expansion_offset, 52)) h.expansion_offset = 0;
    if (h.expansion_offset != 0) read_expansion(ld, e);

    if (!read_offsets(ld, file_size, h.sample_array, song.num_samples, st.sample_offsets)) return false;
    if (!read_offsets(ld, file_size, h.block_array, song.num_blocks, st.block_offsets)) return false;

    if (!ld.alloc_positions(song.song_length)) return false;
    for (u16 i = 0; i < song.song_length; ++i) m.positions[i] = song.positions[i];

    st.decimal_volumes = (song.flags & kHexVolumes) == 0;
    st.bpm_mode = (song.flags2 & kBpmMode) != 0;
    set_speed_and_tempo(m, song, st.bpm_mode);

    const bool mmd1 = h.id[3] == '1';
    m.type_name = mem_copy_text(mmd1 ? "OctaMED (MMD1)" : "OctaMED (MMD0)", 14);
    if (m.type_name == nullptr) return false;
    m.rules = RULES_OCTAMED;
    m.num_channels = 0;
    m.num_patterns = song.num_blocks;
    m.num_positions = song.song_length;
    m.num_samples = m.num_instruments = song.num_samples;
    m.restart_position = 0;

    if (h.expansion_offset != 0 && e.name_offset != 0 && e.name_length != 0) {
        m.title = read_text_at(ld, file_size, e.name_offset, e.name_length & 0xFFFF);
    }
    if (m.title == nullptr) m.title = mem_copy_text("", 0);
    if (m.title == nullptr) return false;
    if (h.expansion_offset != 0 && e.annotation_offset != 0 && e.annotation_length != 0 &&
        seek_within(ld, file_size, e.annotation_offset, 0)) {
        if (!ld.read_comment(e.annotation_length & 0xFFFF)) return false;
    }

    if (!read_samples(ld, st) || !make_hold_envelopes(ld, st)) return false;
    if (std::memcmp(h.id, "MMD0", 4) != 0 && std::memcmp(h.id, "MMD1", 4) != 0) return ld.fail(ERR_MODULE_FORMAT);
    return read_blocks(ld, st, mmd1);
}


}  // namespace

Loader loader_med = builtin_loader<med_test, med_load, med_load_title>("MED", "MED (OctaMED)");

}  // namespace kestal
