// Composer 669 modules and the extended variant of the same layout: eight
// channels, up to 64 unsigned 8-bit samples, up to 128 patterns of 64 rows,
// each pattern with its own tempo and break row.
//
// File layout (little-endian numbers): "if" or "JN", a song message of three
// 36-character lines, sample and pattern counts, restart position, 128 order
// bytes, 128 tempo bytes, 128 break-row bytes (497 bytes in all); then 25-byte
// sample headers, the patterns (64 rows of 8 cells of 3 bytes) and the sample
// data in sample order.

#include <cstdlib>
#include <cstring>

#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/track.h"

namespace kestal {

namespace {

constexpr u32 kHeaderBytes = 497;
constexpr int kChannels = 8;
constexpr int kRows = 64;
constexpr u32 kCellBytes = 3;
constexpr u32 kPatternBytes = kRows * kChannels * kCellBytes;  // 1536
constexpr u32 kMaxSamples = 64;
constexpr u32 kMaxPatterns = 128;
constexpr u32 kListBytes = 128;
constexpr u32 kLineBytes = 36;
constexpr u32 kMessageLines = 3;
constexpr u32 kCommentBytes = 112;
constexpr u32 kSampleNameBytes = 13;
constexpr u8 kMaxTempo = 32;
constexpr u8 kOrderEnd = 0xFF;
constexpr u8 kNoNote = 0xFE;     // byte 0: volume only
constexpr u8 kNoCell = 0xFF;     // byte 0: neither note nor volume
constexpr u8 kNoCommand = 0xFF;  // byte 2
constexpr u8 kDefaultTempo = 78;
constexpr s32 kNoLoopEnd = 0xFFFFF;
constexpr u32 kNeutralFinetune = 128;

// Offsets into the header.
constexpr u32 kMessageAt = 2;
constexpr u32 kSampleCountAt = 110;
constexpr u32 kPatternCountAt = 111;
constexpr u32 kRestartAt = 112;
constexpr u32 kOrdersAt = 113;
constexpr u32 kTemposAt = 241;
constexpr u32 kBreaksAt = 369;

u8* m669_header = nullptr;   // the first 497 bytes of the file
u8* m669_pattern = nullptr;  // one pattern

bool valid_signature(const u8* id) { return std::memcmp(id, "if", 2) == 0 || std::memcmp(id, "JN", 2) == 0; }

int m669_test() {
    u8 header[kHeaderBytes];
    if (!rd_bytes(header, kHeaderBytes, ldr_reader)) return 0;
    if (!valid_signature(header)) return 0;
    if (header[kSampleCountAt] > kMaxSamples || header[kPatternCountAt] > kMaxPatterns) return 0;
    for (u32 i = 0; i < kListBytes; ++i) {
        const u8 order = header[kOrdersAt + i];
        const u8 tempo = header[kTemposAt + i];
        if ((order >= kMaxPatterns && order != kOrderEnd) || tempo < 1 || tempo > kMaxTempo ||
            header[kBreaksAt + i] >= kRows) {
            return 0;
        }
    }
    return 1;
}

int m669_init() {
    m669_header = static_cast<u8*>(mem_zalloc(kHeaderBytes));
    m669_pattern = static_cast<u8*>(mem_zalloc(kPatternBytes));
    return m669_header != nullptr && m669_pattern != nullptr ? 1 : 0;
}

void m669_cleanup() {
    std::free(m669_header);
    m669_header = nullptr;
    std::free(m669_pattern);
    m669_pattern = nullptr;
}

char* m669_load_title() { return ldr_read_text_at(kMessageAt, kLineBytes, 1); }

// The three message lines, trailing spaces cleared, joined by carriage
// returns; empty lines after the first are left out.
int read_comment(u8* message) {
    for (u32 l = 0; l < kMessageLines; ++l) {
        u8* line = message + l * kLineBytes;
        for (u32 i = kLineBytes; i > 0 && line[i - 1] == ' '; --i) line[i - 1] = 0;
    }
    bool any = false;
    for (u32 l = 0; l < kMessageLines; ++l) any = any || message[l * kLineBytes] != 0;
    if (!any) return 1;

    char* text = static_cast<char*>(mem_zalloc(kCommentBytes));
    if (text == nullptr) return 0;
    u32 at = 0;
    for (u32 l = 0; l < kMessageLines; ++l) {
        const u8* line = message + l * kLineBytes;
        if (l == 0 || line[0] != 0) {
            for (u32 i = 0; i < kLineBytes && line[i] != 0; ++i) text[at++] = static_cast<char>(line[i]);
        }
        text[at++] = '\r';
    }
    ldr_module.comment = text;
    return 1;
}

// One channel of the pattern in the buffer, up to and including the break
// row. The tempo of the pattern is set in its first row; a cell without
// command repeats the channel's last remembered slide or vibrato until a new
// note clears the memory.
u8* convert_channel(int channel, u8 tempo, u8 break_row) {
    trk_reset();
    trk_pt_effect(0xF, kDefaultTempo);
    trk_pt_effect(0xF, tempo);
    u8 memory = kNoCommand;
    u8 memory_parameter = 0;
    for (int row = 0; row <= break_row; ++row) {
        const u8* cell = m669_pattern + (row * kChannels + channel) * kCellBytes;
        const u8 a = cell[0];
        const u8 b = cell[1];
        const u8 c = cell[2];
        if (a < kNoNote) {
            trk_instrument(static_cast<u8>(((a & 0x03) << 4) | (b >> 4)));
            trk_note(static_cast<u8>((a >> 2) + 24));
            memory = kNoCommand;
        }
        if (a < kNoCell) trk_pt_effect(0xC, static_cast<u8>((b & 0x0F) * 4));

        u8 command = c;
        u8 parameter = static_cast<u8>(c & 0x0F);
        if (c == kNoCommand) {
            command = memory;
            parameter = memory_parameter;
        }
        if (command != kNoCommand) {
            bool remember = true;
            switch (command >> 4) {
            case 0:  // portamento up
                trk_pt_effect(0x1, parameter);
                break;
            case 1:  // portamento down
                trk_pt_effect(0x2, parameter);
                break;
            case 2:  // tone portamento
                trk_pt_effect(0x3, parameter);
                break;
            case 3:  // fine portamento up
                trk_effect(OP_S3M_F, static_cast<u8>(0xF0 | parameter));
                remember = false;
                break;
            case 4:  // vibrato
                trk_pt_effect(0x4, parameter);
                break;
            case 5:  // speed
                if (parameter != 0) trk_pt_effect(0xF, parameter);
                remember = false;
                break;
            default:
                remember = false;
                break;
            }
            if (remember) {
                memory = command;
                memory_parameter = parameter;
            }
        }
        trk_new_row();
    }
    return trk_dup();
}

struct Sample669Header {
    u8 name[kSampleNameBytes];
    s32 length;
    s32 loop_start;
    s32 loop_end;
};

bool read_sample_header(Sample669Header& h) {
    rd_bytes(h.name, kSampleNameBytes, ldr_reader);
    h.length = rd_s32_le(ldr_reader);
    h.loop_start = rd_s32_le(ldr_reader);
    h.loop_end = rd_s32_le(ldr_reader);
    if (h.loop_end == kNoLoopEnd) h.loop_end = 0;
    return !ldr_at_end();
}

int read_samples() {
    Module& m = ldr_module;
    if (!ldr_alloc_samples()) return 0;
    for (u32 i = 0; i < m.num_samples; ++i) {
        Sample669Header h;
        if (!read_sample_header(h) || h.length < 0 || h.loop_start < -1 || h.loop_end < -1) {
            return ldr_fail(ERR_LOAD_HEADER);
        }
        Sample& s = m.samples[i];
        s.name = ldr_dup_string(h.name, kSampleNameBytes, 1);
        s.seek_pos = 0;
        // Under the module's linear finetune periods the speed is a finetune
        // in which 128 is neutral; 0 would play every note a semitone flat.
        s.speed = kNeutralFinetune;
        s.length = static_cast<u32>(h.length);
        // A loop value of -1 stands for the sample's start.
        s.loop_start = h.loop_start < 0 ? 0u : static_cast<u32>(h.loop_start);
        s.loop_end = h.loop_end < 0 ? 0u : static_cast<u32>(h.loop_end);
        s.flags = h.loop_start < h.loop_end ? SMP_LOOP : 0;
        s.volume = 64;
    }
    return 1;
}

int m669_load(int /*scan_hidden*/) {
    Module& m = ldr_module;
    u8* h = m669_header;

    if (!rd_bytes(h, kHeaderBytes, ldr_reader)) return ldr_fail(ERR_LOAD_HEADER);
    // The tempo and break lists hold 128 patterns; the test has checked the
    // counts, but the lists are indexed by them here too.
    if (h[kSampleCountAt] > kMaxSamples || h[kPatternCountAt] > kMaxPatterns) return ldr_fail(ERR_MODULE_FORMAT);

    m.rules = RULES_COMPOSER669;
    m.initial_speed = 4;
    m.initial_tempo = kDefaultTempo;
    m.title = ldr_dup_string(h + kMessageAt, kLineBytes, 1);
    const char* type = std::memcmp(h, "JN", 2) == 0 ? "Extended 669" : "Composer 669";
    m.type_name = mem_copy_text(type, std::strlen(type));
    if (m.type_name == nullptr) return 0;
    m.num_channels = kChannels;
    m.num_patterns = h[kPatternCountAt];
    m.num_samples = m.num_instruments = h[kSampleCountAt];
    m.num_tracks = static_cast<u16>(m.num_patterns * kChannels);
    m.flags = MOD_FT_PERIODS | MOD_LINEAR_FREQ;

    if (!read_comment(h + kMessageAt)) return 0;

    if (!ldr_alloc_positions(kListBytes)) return 0;
    u16 count = 0;
    while (count < kListBytes && h[kOrdersAt + count] < m.num_patterns) {
        m.positions[count] = h[kOrdersAt + count];
        ++count;
    }
    m.num_positions = count;
    m.restart_position = h[kRestartAt] < count ? h[kRestartAt] : 0;

    if (!read_samples()) return 0;

    if (!ldr_alloc_patterns() || !ldr_alloc_tracks()) return 0;
    for (u32 p = 0; p < m.num_patterns; ++p) {
        // The break byte is below 64 in a file the test accepted; it is taken
        // modulo 64 so a file loaded without probing stays inside the pattern.
        const u8 break_row = static_cast<u8>(h[kBreaksAt + p] & (kRows - 1));
        m.pattern_rows[p] = static_cast<u16>(break_row + 1);
        rd_bytes(m669_pattern, kPatternBytes, ldr_reader);
        if (ldr_at_end()) return ldr_fail(ERR_LOAD_PATTERN);
        for (int c = 0; c < kChannels; ++c) {
            u8* track = convert_channel(c, h[kTemposAt + p], break_row);
            if (track == nullptr) return 0;  // the allocation left ERR_NO_MEMORY
            m.tracks[p * kChannels + c] = track;
        }
    }
    ldr_limit_samples_to_data();
    return 1;
}

}  // namespace

Loader loader_669 = {
    nullptr, "669", "669 (Composer 669, Unis 669)", m669_init, m669_test, m669_load, m669_cleanup, m669_load_title,
};

}  // namespace kestal
