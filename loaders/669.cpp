// Composer 669 modules and the extended variant of the same layout: eight
// channels, up to 64 unsigned 8-bit samples, up to 128 patterns of 64 rows,
// each pattern with its own tempo and break row.
//
// File layout (little-endian numbers): "if" or "JN", a song message of three
// 36-character lines, sample and pattern counts, restart position, 128 order
// bytes, 128 tempo bytes, 128 break-row bytes (497 bytes in all); then 25-byte
// sample headers, the patterns (64 rows of 8 cells of 3 bytes) and the sample
// data in sample order.

#include <array>
#include <cstddef>
#include <cstring>

#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/track.h"
#include "io/bytes.h"
#include "module/load.h"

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

// The file's header.
struct Header669 {
    u8 signature[2];
    u8 message[kMessageLines * kLineBytes];
    u8 sample_count;
    u8 pattern_count;
    u8 restart;
    u8 orders[kListBytes];
    u8 tempos[kListBytes];
    u8 breaks[kListBytes];
};
static_assert(sizeof(Header669) == kHeaderBytes, "the header is 497 bytes");

// One sample header; the loop end 0xFFFFF stands for none.
struct SampleHeader669 {
    u8 name[kSampleNameBytes];
    LE32 length;
    LE32 loop_start;
    LE32 loop_end;
};
static_assert(sizeof(SampleHeader669) == 25, "a sample header is 25 bytes");

using Pattern669 = std::array<u8, kPatternBytes>;

bool valid_signature(const u8* id) { return std::memcmp(id, "if", 2) == 0 || std::memcmp(id, "JN", 2) == 0; }

bool m669_test(Load& ld) {
    Header669 h;
    if (!ld.read_record(h)) return false;
    if (!valid_signature(h.signature)) return false;
    if (h.sample_count > kMaxSamples || h.pattern_count > kMaxPatterns) return false;
    for (u32 i = 0; i < kListBytes; ++i) {
        const u8 order = h.orders[i];
        const u8 tempo = h.tempos[i];
        if ((order >= kMaxPatterns && order != kOrderEnd) || tempo < 1 || tempo > kMaxTempo || h.breaks[i] >= kRows) {
            return false;
        }
    }
    return true;
}

char* m669_load_title(Load& ld) { return ld.read_text_at(offsetof(Header669, message), kLineBytes, 1); }

// The three message lines, trailing spaces cleared, joined by carriage
// returns; empty lines after the first are left out.
bool read_comment(Load& ld, u8* message) {
    for (u32 l = 0; l < kMessageLines; ++l) {
        u8* line = message + l * kLineBytes;
        for (u32 i = kLineBytes; i > 0 && line[i - 1] == ' '; --i) line[i - 1] = 0;
    }
    bool any = false;
    for (u32 l = 0; l < kMessageLines; ++l) any = any || message[l * kLineBytes] != 0;
    if (!any) return true;

    char* text = static_cast<char*>(mem_zalloc(kCommentBytes));
    if (text == nullptr) return false;
    u32 at = 0;
    for (u32 l = 0; l < kMessageLines; ++l) {
        const u8* line = message + l * kLineBytes;
        if (l == 0 || line[0] != 0) {
            for (u32 i = 0; i < kLineBytes && line[i] != 0; ++i) text[at++] = static_cast<char>(line[i]);
        }
        text[at++] = '\r';
    }
    ld.module->comment = text;
    return true;
}

// One channel of the pattern in the buffer, up to and including the break
// row. The tempo of the pattern is set in its first row; a cell without
// command repeats the channel's last remembered slide or vibrato until a new
// note clears the memory.
u8* convert_channel(const Pattern669& pattern, int channel, u8 tempo, u8 break_row) {
    trk_reset();
    trk_pt_effect(0xF, kDefaultTempo);
    trk_pt_effect(0xF, tempo);
    u8 memory = kNoCommand;
    u8 memory_parameter = 0;
    for (int row = 0; row <= break_row; ++row) {
        const u8* cell = pattern.data() + (row * kChannels + channel) * kCellBytes;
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

struct Sample669 {
    u8 name[kSampleNameBytes];
    s32 length;
    s32 loop_start;
    s32 loop_end;
};

bool read_sample_header(Load& ld, Sample669& s) {
    SampleHeader669 h;
    if (!ld.read_record(h)) return false;
    std::memcpy(s.name, h.name, sizeof s.name);
    s.length = static_cast<s32>(h.length.value());
    s.loop_start = static_cast<s32>(h.loop_start.value());
    s.loop_end = static_cast<s32>(h.loop_end.value());
    if (s.loop_end == kNoLoopEnd) s.loop_end = 0;
    return true;
}

bool read_samples(Load& ld) {
    Module& m = *ld.module;
    if (!ld.alloc_samples()) return false;
    for (u32 i = 0; i < m.num_samples; ++i) {
        Sample669 h;
        if (!read_sample_header(ld, h) || h.length < 0 || h.loop_start < -1 || h.loop_end < -1) {
            return ld.fail(ERR_LOAD_HEADER);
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
    return true;
}

bool m669_load(Load& ld) {
    Module& m = *ld.module;
    Header669 h;
    if (!ld.read_record(h)) return ld.fail(ERR_LOAD_HEADER);
    // The tempo and break lists hold 128 patterns; the test has checked the
    // counts, but the lists are indexed by them here too.
    if (h.sample_count > kMaxSamples || h.pattern_count > kMaxPatterns) return ld.fail(ERR_MODULE_FORMAT);

    m.rules = RULES_COMPOSER669;
    m.initial_speed = 4;
    m.initial_tempo = kDefaultTempo;
    m.title = ldr_dup_string(h.message, kLineBytes, 1);
    const char* type = std::memcmp(h.signature, "JN", 2) == 0 ? "Extended 669" : "Composer 669";
    m.type_name = mem_copy_text(type, std::strlen(type));
    if (m.type_name == nullptr) return false;
    m.num_channels = kChannels;
    m.num_patterns = h.pattern_count;
    m.num_samples = m.num_instruments = h.sample_count;
    m.num_tracks = static_cast<u16>(m.num_patterns * kChannels);
    m.flags = MOD_FT_PERIODS | MOD_LINEAR_FREQ;

    if (!read_comment(ld, h.message)) return false;

    if (!ld.alloc_positions(kListBytes)) return false;
    u16 count = 0;
    while (count < kListBytes && h.orders[count] < m.num_patterns) {
        m.positions[count] = h.orders[count];
        ++count;
    }
    m.num_positions = count;
    m.restart_position = h.restart < count ? h.restart : 0;

    if (!read_samples(ld)) return false;

    if (!ld.alloc_patterns() || !ld.alloc_tracks()) return false;
    Pattern669 pattern;
    for (u32 p = 0; p < m.num_patterns; ++p) {
        // The break byte is below 64 in a file the test accepted; it is taken
        // modulo 64 so a file loaded without probing stays inside the pattern.
        const u8 break_row = static_cast<u8>(h.breaks[p] & (kRows - 1));
        m.pattern_rows[p] = static_cast<u16>(break_row + 1);
        ld.read_bytes(pattern.data(), kPatternBytes);
        if (ld.at_end()) return ld.fail(ERR_LOAD_PATTERN);
        for (int c = 0; c < kChannels; ++c) {
            u8* track = convert_channel(pattern, c, h.tempos[p], break_row);
            if (track == nullptr) return false;  // the allocation left ERR_NO_MEMORY
            m.tracks[p * kChannels + c] = track;
        }
    }
    ld.limit_samples_to_data();
    return true;
}


}  // namespace

Loader loader_669 = builtin_loader<m669_test, m669_load, m669_load_title>("669", "669 (Composer 669, Unis 669)");

}  // namespace kestal
