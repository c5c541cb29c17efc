// Digital Symphony songs (little-endian). A song lists, per position and
// voice, the number of a 64-row single-voice pattern to play (or none); the
// patterns are the model's shared tracks, and every position becomes a
// pattern of its own. The sequence, the patterns (in chunks of 2000) and the
// samples may be stored packed: 13-bit LZW codes (256 restarts, 257 ends),
// or for samples an adaptive-width difference coding; stored samples are
// 8-bit logarithmic, 8-bit or 16-bit linear. Packed data is read in 32-bit
// words: a packed block takes a multiple of four bytes from its start.
//
// Header: "BASSTRAK" with 64 taken off every letter, version, voice count,
// sequence length, pattern count, text length (24 bits), then for the 63
// samples a name length byte (bit 7: the sample is blank and no more is
// stored for it) and the length in 16-bit words (24 bits); the song name,
// eight bytes of allowed effects, the sequence, the patterns, the rest of
// each sample's description with its data, the text.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <vector>

#include "core/context.h"
#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/pitch.h"
#include "kestal/track.h"
#include "io/bytes.h"
#include "loaders/dsym_packing.h"
#include "module/load.h"

namespace kestal {

namespace {

constexpr u8 kMagic[8] = {'B' - 64, 'A' - 64, 'S' - 64, 'S' - 64, 'T' - 64, 'R' - 64, 'A' - 64, 'K' - 64};
constexpr u8 kMaxVersion = 9;
constexpr int kMaxVoices = 8;
constexpr u16 kMaxPositions = 0x1000;
constexpr u16 kMaxPatterns = 0x1000;
constexpr u16 kNoPattern = 0x1000;
constexpr int kSampleCount = 63;
constexpr u32 kRows = 64;
constexpr u32 kNoteBytes = 4;
constexpr u32 kPatternBytes = kRows * kNoteBytes;
constexpr u32 kPatternsPerChunk = 2000;
constexpr u8 kNoteOffset = 35;  // note 1 (C of octave 1) plays as track note 36
constexpr u8 kMaxNote = 36;

// The finetune rates are ProTracker's, on the PAL Amiga's clock (3546895 Hz)
// instead of the NTSC one (3579545 Hz) that the player's table is built on:
// the songs play about 16 cents below that table's pitch.
constexpr u32 pal_rate(u32 rate) { return static_cast<u32>((u64{rate} * 3546895u + 3579545u / 2) / 3579545u); }
static_assert(pal_rate(8363) == 8287, "middle C on the PAL clock");

// Packing of a block or a sample.
enum : u8 {
    PACK_LOG8 = 0,
    PACK_LZW = 1,
    PACK_LINEAR8 = 2,
    PACK_LINEAR16 = 3,
    PACK_SIGMA_LINEAR = 4,
    PACK_SIGMA_LOG = 5,
};

struct DsymHeader {
    u8 magic[8];
    u8 version;
    u8 voices;
    LE16 positions;
    LE16 patterns;
    u8 text_length[3];
};
static_assert(sizeof(DsymHeader) == 17, "the header is 17 bytes");

u32 u24(const u8* b) { return static_cast<u32>(b[0]) | (static_cast<u32>(b[1]) << 8) | (static_cast<u32>(b[2]) << 16); }

u32 read_u24(Load& ld) {
    u8 b[3];
    if (!ld.read_bytes(b, 3)) return 0;
    return u24(b);
}

// A block stored plain or LZW-packed, behind its packing byte.
bool read_block(Load& ld, u32 bytes, std::vector<u8>& out) {
    const u8 packing = ld.read_u8();
    if (ld.at_end()) return false;
    if (packing == PACK_LZW) return dsym_lzw_unpack(ld, bytes, out);
    if (packing != 0) return false;
    const s64 left = ld.data_size() - ld.position();
    if (left < static_cast<s64>(bytes)) return false;
    out.resize(bytes);
    return bytes == 0 || ld.read_bytes(out.data(), bytes);
}

// One note word's effect, as the nearest player effect.
void write_effect(u8 command, u16 value) {
    const u8 low = static_cast<u8>(value & 0xFF);
    const u8 x = static_cast<u8>(value >> 8);
    const u8 z = static_cast<u8>(value & 0x0F);
    switch (command) {
        case 0x00:
        case 0x20:
            if (low != 0) {
                trk_pt_effect(0x0, low);
            } else if (x != 0) {
                trk_pt_effect(0xA, command == 0x00 ? static_cast<u8>(std::min<u8>(x, 15) << 4) : std::min<u8>(x, 15));
            }
            break;
        case 0x01: case 0x21: trk_pt_effect(0x1, low); break;
        case 0x02: case 0x22: trk_pt_effect(0x2, low); break;
        case 0x03: trk_pt_effect(0x3, low); break;
        case 0x04: trk_pt_effect(0x4, low); break;
        case 0x05: trk_pt_effect(0x5, low); break;
        case 0x06: trk_pt_effect(0x6, low); break;
        case 0x07: trk_pt_effect(0x7, low); break;
        case 0x09: trk_pt_effect(0x9, static_cast<u8>(std::min<u32>(value / 2u, 0xFF))); break;
        case 0x0A: case 0x2A: trk_pt_effect(0xA, low); break;
        case 0x0B: trk_pt_effect(0xB, static_cast<u8>(std::min<u16>(value, 0xFF))); break;
        case 0x0C: trk_pt_effect(0xC, std::min<u8>(low, 64)); break;
        case 0x0D: trk_pt_effect(0xD, std::min<u8>(low, 63)); break;
        case 0x0F: if (value != 0) trk_pt_effect(0xF, static_cast<u8>(std::min<u16>(value, 31))); break;
        case 0x11: trk_pt_effect(0xE, static_cast<u8>(0x10 | std::min<u8>(low, 15))); break;
        case 0x12: trk_pt_effect(0xE, static_cast<u8>(0x20 | std::min<u8>(low, 15))); break;
        case 0x1A:
            if (low != 0) {
                trk_pt_effect(0xE, static_cast<u8>(0x10 | std::min<u8>(low, 15)));
            } else {
                trk_pt_effect(0xE, static_cast<u8>(0xB0 | std::min<u8>(x, 15)));
            }
            break;
        case 0x1B:
            if (low != 0) {
                trk_pt_effect(0xE, static_cast<u8>(0x20 | std::min<u8>(low, 15)));
            } else {
                trk_pt_effect(0xE, static_cast<u8>(0xB0 | std::min<u8>(x, 15)));
            }
            break;
        case 0x13: trk_pt_effect(0xE, static_cast<u8>(0x30 | z)); break;
        case 0x14: trk_pt_effect(0xE, static_cast<u8>(0x40 | (z & 0x07))); break;
        case 0x15: trk_pt_effect(0xE, static_cast<u8>(0x50 | z)); break;
        case 0x16: trk_pt_effect(0xE, static_cast<u8>(0x60 | std::min<u16>(value, 15))); break;
        case 0x17: trk_pt_effect(0xE, static_cast<u8>(0x70 | (z & 0x07))); break;
        case 0x19: if (value != 0) trk_pt_effect(0xE, static_cast<u8>(0x90 | std::min<u16>(value, 15))); break;
        case 0x1C: trk_pt_effect(0xE, static_cast<u8>(0xC0 | std::min<u16>(value, 15))); break;
        case 0x1D: trk_pt_effect(0xE, static_cast<u8>(0xD0 | std::min<u16>(value, 15))); break;
        case 0x1E: trk_pt_effect(0xE, static_cast<u8>(0xE0 | std::min<u16>(value, 15))); break;
        case 0x2F:
            // Ticks per second in twentieths of a vblank's, 1000 the default
            // of 50 a second.
            if (value != 0) trk_pt_effect(0xF, static_cast<u8>(std::clamp<u32>(value * 125u / 1000u, 32, 255)));
            break;
        case 0x30:
            if ((value & 0x07) != 0) {
                trk_pt_effect(0x8, static_cast<u8>(((value & 0x07) - 1) * 255 / 6));
            } else {
                const u8 stereo = static_cast<u8>(value >> 4);
                if (stereo != 128) {
                    const int pos = stereo < 128 ? stereo : stereo - 256;  // -127..127
                    trk_pt_effect(0x8, static_cast<u8>((pos + 127) * 255 / 254));
                }
            }
            break;
        default:
            break;  // filter, line jump, inverted loops, upcalls, unset repeat: not played
    }
}

u8* convert_pattern(const u8* words, u32 samples) {
    trk_reset();
    for (u32 row = 0; row < kRows; ++row) {
        const u8* w = words + row * kNoteBytes;
        const u32 v = static_cast<u32>(w[0]) | (static_cast<u32>(w[1]) << 8) | (static_cast<u32>(w[2]) << 16) |
                      (static_cast<u32>(w[3]) << 24);
        const u8 note = static_cast<u8>(v & 0x3F);
        const u8 sample = static_cast<u8>((v >> 6) & 0x7F);
        const u8 command = static_cast<u8>((v >> 14) & 0x3F);
        const u16 value = static_cast<u16>(v >> 20);
        if (sample != 0 && sample <= samples) trk_instrument(static_cast<u8>(sample - 1));
        if (note != 0 && note <= kMaxNote) trk_note(static_cast<u8>(note + kNoteOffset));
        write_effect(command, value);
        trk_new_row();
    }
    return trk_dup();
}

bool dsym_test(Load& ld) {
    DsymHeader h;
    if (!ld.read_record(h)) return false;
    return std::memcmp(h.magic, kMagic, 8) == 0 && h.version <= kMaxVersion && h.voices >= 1 &&
           h.voices <= kMaxVoices;
}

// The song name follows the sample lengths.
bool skip_to_song_name(Load& ld) {
    if (!ld.seek(sizeof(DsymHeader))) return false;
    for (int i = 0; i < kSampleCount; ++i) {
        const u8 name_length = ld.read_u8();
        if ((name_length & 0x80) == 0) read_u24(ld);
    }
    return !ld.at_end();
}

char* dsym_load_title(Load& ld) {
    if (!skip_to_song_name(ld)) return nullptr;
    const u8 length = ld.read_u8();
    u8 name[256];
    if (length == 0 || !ld.read_bytes(name, length)) return nullptr;
    return ldr_dup_string(name, std::min<u32>(length, 64), 1);
}

struct SampleInfo {
    u8 name_length = 0;
    bool blank = true;
    u32 length = 0;  // frames
};

bool read_sample(Load& ld, u32 index, const SampleInfo& info) {
    Sample& s = ld.module->samples[index];
    u8 name[64];
    const u32 name_length = info.name_length & 0x3F;
    if (name_length != 0) {
        if (!ld.read_bytes(name, name_length)) return ld.fail(ERR_LOAD_SAMPLEINFO);
        s.name = ldr_dup_string(name, name_length, 1);
    }
    const u32 loop_start = read_u24(ld) * 2;
    const u32 loop_length = read_u24(ld) * 2;
    const u8 volume = ld.read_u8();
    const s8 finetune = static_cast<s8>(ld.read_u8());
    const u8 packing = ld.read_u8();
    if (ld.at_end()) return ld.fail(ERR_LOAD_SAMPLEINFO);
    s.volume = std::min<u8>(volume, 64);
    s.speed = pal_rate(FINETUNE_FREQUENCY[static_cast<u8>(std::clamp<int>(finetune, -8, 7)) & 0x0F]);
    if (info.length == 0) return true;

    const s64 left = std::max<s64>(0, ld.data_size() - ld.position());
    u32 frames = info.length;
    std::vector<u8> bytes;
    switch (packing) {
        case PACK_LINEAR8:
        case PACK_LINEAR16: {
            const u32 frame_bytes = packing == PACK_LINEAR16 ? 2 : 1;
            frames = static_cast<u32>(std::min<s64>(frames, left / frame_bytes));
            s.flags = SMP_SIGNED | (packing == PACK_LINEAR16 ? SMP_16BIT : 0);
            s.seek_pos = static_cast<u32>(ld.position());
            if (!ld.seek(static_cast<u64>(ld.position()) + static_cast<u64>(frames) * frame_bytes)) {
                return ld.fail(ERR_LOAD_SAMPLEINFO);
            }
            break;
        }
        case PACK_LOG8: {
            frames = static_cast<u32>(std::min<s64>(frames, left));
            bytes.resize(frames);
            if (frames != 0 && !ld.read_bytes(bytes.data(), frames)) return ld.fail(ERR_LOAD_SAMPLEINFO);
            s.flags = SMP_SIGNED | SMP_16BIT;
            ld.keep_unpacked(index, dsym_log_to_linear16(bytes));
            break;
        }
        case PACK_LZW: {
            // Each code takes nine bits at least and adds at most one byte
            // more than the code before it.
            const u64 codes = static_cast<u64>(left) * 8 / 9;
            frames = static_cast<u32>(std::min<u64>(frames, codes * (codes + 1) / 2));
            if (!dsym_lzw_unpack(ld, frames, bytes)) return ld.fail(ERR_BAD_COMPRESSED_SAMPLE);
            u8 value = 0;
            for (u8& b : bytes) b = value = static_cast<u8>(value + b);
            s.flags = SMP_SIGNED;
            ld.keep_unpacked(index, std::move(bytes));
            break;
        }
        case PACK_SIGMA_LINEAR:
        case PACK_SIGMA_LOG: {
            // One bit per frame at the narrowest.
            frames = static_cast<u32>(std::min<u64>(frames, static_cast<u64>(left) * 8));
            dsym_sigma_unpack(ld, frames, bytes);
            if (packing == PACK_SIGMA_LOG) {
                s.flags = SMP_SIGNED | SMP_16BIT;
                ld.keep_unpacked(index, dsym_log_to_linear16(bytes));
            } else {
                for (u8& b : bytes) b = static_cast<u8>(b ^ 0x80);
                s.flags = SMP_SIGNED;
                ld.keep_unpacked(index, std::move(bytes));
            }
            break;
        }
        default:
            return ld.fail(ERR_LOAD_SAMPLEINFO);
    }
    s.length = frames;
    if (loop_length > 2 && loop_start < frames) {
        s.loop_start = loop_start;
        s.loop_end = loop_start + std::min(loop_length, frames - loop_start);
        s.flags |= SMP_LOOP;
    }
    return true;
}

bool dsym_load(Load& ld) {
    Module& m = *ld.module;
    DsymHeader h;
    if (!ld.read_record(h)) return ld.fail(ERR_LOAD_HEADER);
    const u16 positions = h.positions.value();
    const u16 patterns = h.patterns.value();
    if (h.voices == 0 || h.voices > kMaxVoices || positions == 0 || positions > kMaxPositions ||
        patterns > kMaxPatterns) {
        return ld.fail(ERR_MODULE_FORMAT);
    }
    std::array<SampleInfo, kSampleCount> infos{};
    for (SampleInfo& info : infos) {
        info.name_length = ld.read_u8();
        info.blank = (info.name_length & 0x80) != 0;
        if (!info.blank) info.length = read_u24(ld) * 2;
    }
    const u8 name_length = ld.read_u8();
    u8 name[256];
    if (ld.at_end() || (name_length != 0 && !ld.read_bytes(name, name_length))) return ld.fail(ERR_LOAD_HEADER);
    u8 allowed[8];
    if (!ld.read_bytes(allowed, 8)) return ld.fail(ERR_LOAD_HEADER);

    m.rules = RULES_PROTRACKER;
    m.type_name = mem_copy_text("Digital Symphony", 16);
    if (m.type_name == nullptr) return false;
    if (name_length != 0) m.title = ldr_dup_string(name, std::min<u32>(name_length, 64), 1);
    m.initial_speed = 6;
    m.initial_tempo = 125;
    m.num_channels = h.voices;
    m.num_positions = positions;
    m.num_patterns = positions;
    m.num_tracks = static_cast<u16>(patterns + 1);  // the last one empty

    std::vector<u8> sequence;
    if (!read_block(ld, static_cast<u32>(positions) * h.voices * 2, sequence)) return ld.fail(ERR_LOAD_HEADER);

    if (!ld.alloc_positions(positions) || !ld.alloc_patterns() || !ld.alloc_tracks()) return false;
    for (u32 p = 0; p < positions; ++p) {
        m.positions[p] = static_cast<u16>(p);
        for (u32 v = 0; v < h.voices; ++v) {
            const std::size_t at = (static_cast<std::size_t>(p) * h.voices + v) * 2;
            const u16 number = static_cast<u16>(sequence[at] | (sequence[at + 1] << 8));
            m.pattern_tracks[p * h.voices + v] = number < patterns && number != kNoPattern ? number : patterns;
        }
    }

    std::vector<u8> block;
    for (u32 first = 0; first < patterns; first += kPatternsPerChunk) {
        const u32 count = std::min<u32>(kPatternsPerChunk, patterns - first);
        if (!read_block(ld, count * kPatternBytes, block)) return ld.fail(ERR_LOAD_PATTERN);
        for (u32 i = 0; i < count; ++i) {
            m.tracks[first + i] = convert_pattern(block.data() + i * kPatternBytes, kSampleCount);
            if (m.tracks[first + i] == nullptr) return ld.fail(ERR_LOAD_TRACK);
        }
    }
    m.tracks[patterns] = trk_empty_track(kRows);
    if (m.tracks[patterns] == nullptr) return ld.fail(ERR_LOAD_TRACK);

    m.num_samples = m.num_instruments = kSampleCount;
    if (!ld.alloc_samples()) return false;
    for (u32 i = 0; i < kSampleCount; ++i) {
        if (infos[i].blank) continue;
        if (!read_sample(ld, i, infos[i])) return false;
    }
    return true;
}


}  // namespace

Loader loader_dsym = builtin_loader<dsym_test, dsym_load, dsym_load_title>("DSYM", "DSYM (Digital Symphony)");

}  // namespace kestal
