// UltraTracker modules (format versions 1 to 4): tracks stored channel by
// channel with a run-length repeat code, two effects per row.

#include <cstring>

#include "core/context.h"
#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/track.h"
#include "module/load.h"

namespace kestal {

namespace {

// Recognises a module by its signature and rebuilds it in the library's model. ult_load reads the
// file front to back, because where a section starts depends on the counts and the version before
// it. ult_read_track expands stored events into rows, which ult_write_row and ult_effect send to
// the shared track writer between trk_reset and trk_dup. The version digit decides whether a
// message, sample rates and channel panning are read.
constexpr u32 kSignatureBytes = 14;
constexpr u16 kRows = 64;
constexpr u8 kRepeatCode = 0xFC;
constexpr u8 kOrderEnd = 0xFF;
constexpr u16 kOrderBytes = 256;
constexpr u32 kMessageWidth = 32;
constexpr s32 kFinetuneDivisor = 567290;
constexpr u8 kDefaultSpeed = 6;
constexpr u8 kDefaultTempo = 125;
constexpr u16 kTempoThreshold = 0x30;  // speed commands end at 2F

// The fields stand in file order: effect B's parameter comes before effect A's, although A has the
// high nibble. A note or instrument of 0 means none.
struct UltEvent {
    u8 note;
    u8 instrument;
    u8 effects;  // high nibble effect A, low nibble effect B
    u8 parameter_b;
    u8 parameter_a;
};

bool ult_test(Load& ld) {
    u8 id[kSignatureBytes + 1];
    if (!rd_bytes(id, kSignatureBytes + 1, ld.reader)) return false;
    return std::memcmp(id, "MAS_UTrack_V00", kSignatureBytes) == 0 && id[kSignatureBytes] >= '1' &&
           id[kSignatureBytes] <= '4';
}

// The title directly follows the 15 signature bytes, so it can be read without loading the module.
char* ult_load_title(Load& ld) { return ld.read_text_at(15, 32, 1); }

// One effect of an event. `other` is the event's other effect number, which
// decides how the paired sample-offset effect 9 is written.
void ult_effect(Load& ld, u8 e, u8 x, bool is_a, const UltEvent& ev) {
    const u8 a = ev.effects >> 4;
    const u8 b = ev.effects & 0x0F;
    switch (e) {
        case 3: trk_effect(OP_IT_G, x); break;
        case 5: break;
        case 9:
            if (is_a) {
                // Two 9s in one event make a single offset, A's parameter being the high byte: A
                // 0x12 with B 0x34 gives 0x1234. Without a 9 in B the low byte is 0, giving
                // 0x1200.
                trk_effect(OP_ULT_9, static_cast<u16>((ev.parameter_a << 8) | (b == 9 ? ev.parameter_b : 0)));
            } else if (a != 9) {
                // Reached only when A is not 9. Otherwise A's call has already written both
                // parameters, and a second write would give the row two offsets.
                trk_effect(OP_ULT_9, static_cast<u16>(ev.parameter_b << 8));
            }
            break;
        case 11:
            // A parameter of 15 becomes 225. The flag is set while tracks are being read, so the
            // module's flags are not final until the last track is done.
            trk_pt_effect(8, static_cast<u8>(x * 15));
            ld.module->flags |= MOD_OWN_PANNING;
            break;
        // Scales 0-255 to 0-63, as is done for the sample volumes.
        case 12: trk_pt_effect(12, static_cast<u8>(x >> 2)); break;
        case 15:
            // 01-2F set the speed, 30-FF the tempo (the module's tempo
            // threshold); F00 sets both back to their defaults.
            if (x == 0) {
                // Both defaults go out as effect 15. The module's threshold of 0x30 tells them
                // apart: 6 lies below it, 125 (0x7D) above.
                trk_pt_effect(15, kDefaultSpeed);
                trk_pt_effect(15, kDefaultTempo);
            } else {
                trk_pt_effect(15, x);
            }
            break;
        default: trk_pt_effect(e, x); break;  // 0-2, 4, 6-8, 10, 13-15
    }
}

void ult_write_row(Load& ld, const UltEvent& ev) {
    if (ev.instrument != 0) trk_instrument(static_cast<u8>(ev.instrument - 1));
    // Stored notes count from 1, so the lowest, 1, becomes 24.
    if (ev.note != 0) trk_note(static_cast<u8>(ev.note + 23));
    ult_effect(ld, ev.effects >> 4, ev.parameter_a, true, ev);
    ult_effect(ld, ev.effects & 0x0F, ev.parameter_b, false, ev);
    trk_new_row();
}

// Reads one track's events until at least 64 rows are written.
u8* ult_read_track(Load& ld) {
    trk_reset();
    u32 rows = 0;
    while (rows < kRows) {
        u8 first = ld.read_u8();
        u32 repeat = 1;
        // The repeat code stands where the note would, followed by the count and then the real
        // note. FC 05 19 starts an event with note 25, written as five equal rows. A count of 0
        // writes nothing and the loop reads on.
        if (first == kRepeatCode) {
            repeat = ld.read_u8();
            first = ld.read_u8();
        }
        UltEvent ev{};
        ev.note = first;
        ev.instrument = ld.read_u8();
        ev.effects = ld.read_u8();
        ev.parameter_b = ld.read_u8();
        ev.parameter_a = ld.read_u8();
        // Checked before any row is written, so an event cut off by the end of the file never
        // reaches the track.
        if (ld.at_end()) {
            ld.fail(ERR_LOAD_TRACK);
            return nullptr;
        }
        for (u32 i = 0; i < repeat; ++i) ult_write_row(ld, ev);
        rows += repeat;
    }
    return trk_dup();
}

bool ult_read_samples(Load& ld, char version) {
    Module& m = *ld.module;
    Reader* r = ld.reader;
    for (u16 i = 0; i < m.num_samples; ++i) {
        Sample& s = m.samples[i];
        u8 name[32];
        u8 file_name[12];
        rd_bytes(name, 32, r);
        // The file name is not kept, but its 12 bytes must be read to reach the loop fields.
        rd_bytes(file_name, 12, r);
        u32 loop_start = rd_u32_le(r);
        u32 loop_end = rd_u32_le(r);
        const u32 size_start = rd_u32_le(r);
        const u32 size_end = rd_u32_le(r);
        const u8 volume = ld.read_u8();
        const u8 flags = ld.read_u8();
        // Only version 4 stores a rate, which makes its records 66 bytes long instead of 64.
        // Reading it for older versions would shift every later field.
        const u32 rate = version == '4' ? rd_u16_le(r) : 8363;
        const s16 finetune = rd_s16_le(r);
        if (ld.at_end()) return ld.fail(ERR_LOAD_SAMPLEINFO);

        s.name = ldr_dup_string(name, 32, 1);
        const s64 rate64 = rate;
        const s64 speed = rate64 + rate64 * ((rate64 * finetune) / kFinetuneDivisor);
        // A finetune far below any real one would give a negative rate.
        s.speed = speed < 0 ? 0 : static_cast<u32>(speed);
        // An end before the start is a damaged header: no data.
        s.length = size_end > size_start ? size_end - size_start : 0;
        s.volume = static_cast<u8>(volume >> 2);
        s.flags = SMP_SIGNED;
        if (flags & 0x08) s.flags |= SMP_LOOP;
        if (flags & 0x04) {
            s.flags |= SMP_16BIT;
            // Loop points of 16-bit samples are halved, so a stored 2000 becomes 1000.
            loop_start /= 2;
            loop_end /= 2;
        }
        s.loop_start = loop_start;
        s.loop_end = loop_end;
    }
    return true;
}

bool ult_load(Load& ld) {
    Module& m = *ld.module;
    Reader* r = ld.reader;
    u8 signature[kSignatureBytes + 1];
    u8 song_name[32];
    rd_bytes(signature, kSignatureBytes + 1, r);
    rd_bytes(song_name, 32, r);
    const u8 message_lines = ld.read_u8();
    if (ld.at_end()) return ld.fail(ERR_LOAD_HEADER);
    // The signature is not compared again here, so the digit is '1' to '4' only if ult_test
    // accepted the file.
    const char version = static_cast<char>(signature[kSignatureBytes]);

    char type_name[] = "Ultra Tracker v1.x";
    // Replaces the final 'x': the array's last byte is the terminator, the one before it the 'x'.
    // Digit '1' gives "v1.3" and '4' gives "v1.6".
    type_name[sizeof type_name - 2] = static_cast<char>(version + 2);
    m.type_name = ldr_dup_string(reinterpret_cast<const u8*>(type_name), sizeof type_name - 1, 0);
    if (m.type_name == nullptr) return false;
    m.rules = RULES_ULTRATRACKER;
    m.initial_speed = kDefaultSpeed;
    m.initial_tempo = kDefaultTempo;
    m.tempo_threshold = kTempoThreshold;
    m.restart_position = 0;

    const u32 message_bytes = static_cast<u32>(message_lines) * kMessageWidth;
    // In version 1 the line count is read but no text is taken, and the sample count follows at
    // once.
    if (version >= '2') {
        if (message_lines != 0 && !ld.read_lined_comment(message_bytes, kMessageWidth)) return false;
    }
    const u8 sample_count = ld.read_u8();
    if (ld.at_end()) return ld.fail(ERR_LOAD_HEADER);
    m.title = ldr_dup_string(song_name, 32, 1);
    m.num_samples = m.num_instruments = sample_count;
    if (!ld.alloc_samples()) return false;
    if (!ult_read_samples(ld, version)) return false;

    if (!ld.alloc_positions(kOrderBytes)) return false;
    u8 orders[kOrderBytes];
    rd_bytes(orders, kOrderBytes, r);
    // Stands when the table has no end marker, as the loop below then never shortens it.
    m.num_positions = kOrderBytes;
    // A negative scan_hidden keeps the entries behind the end marker, the
    // markers as end positions.
    if (ld.scan_hidden < 0) {
        // The count ends after the last entry that is not a marker: 0, 1, FF, 2 and then only FF
        // gives 4 positions here, but 2 in the loop below.
        m.num_positions = 0;
        for (u16 i = 0; i < kOrderBytes; ++i) {
            m.positions[i] = orders[i] == kOrderEnd ? ORDER_END : orders[i];
            if (orders[i] != kOrderEnd) m.num_positions = static_cast<u16>(i + 1);
        }
    }
    for (u16 i = 0; i < kOrderBytes && ld.scan_hidden >= 0; ++i) {
        if (orders[i] == kOrderEnd) {
            m.positions[i] = ORDER_END;
            m.num_positions = i;
            break;
        }
        m.positions[i] = orders[i];
    }

    // Both counts are stored less one, so they can reach 256 and stay in 32 bits until the channel
    // limit is checked.
    const u32 channels = static_cast<u32>(ld.read_u8()) + 1;
    const u32 patterns = static_cast<u32>(ld.read_u8()) + 1;
    if (ld.at_end()) return ld.fail(ERR_LOAD_HEADER);
    // The channel tables of a module have room for MAX_CHANNELS.
    if (channels > MAX_CHANNELS) return ld.fail(ERR_LOAD_HEADER);
    m.num_channels = static_cast<u8>(channels);
    m.num_patterns = static_cast<u16>(patterns);
    m.num_tracks = static_cast<u16>(channels * patterns);
    if (!ld.alloc_tracks() || !ld.alloc_patterns()) return false;
    for (u32 p = 0; p < patterns; ++p) {
        // The file holds all patterns of channel 0, then all of channel 1, while the table is
        // ordered by pattern. With 4 channels and 10 patterns, pattern 3 of channel 2 is slot 14
        // and track 23.
        for (u32 c = 0; c < channels; ++c) m.pattern_tracks[p * channels + c] = static_cast<u16>(c * patterns + p);
    }
    if (version >= '3') {
        // These bytes lie between the counts and the tracks, so they must be read before the first
        // track. The low nibble gives 0 to 240.
        for (u32 c = 0; c < channels; ++c) m.panning[c] = static_cast<u16>((ld.read_u8() & 0x0F) * 16);
        m.flags |= MOD_OWN_PANNING;
    }

    for (u16 t = 0; t < m.num_tracks; ++t) {
        u8* track = ult_read_track(ld);
        if (track == nullptr) {
            // A track cut short has already set its own error, which must be kept. With none set,
            // the copy made by trk_dup is what failed.
            if (vars().lib_error == ERR_NONE) vars().lib_error = ERR_NO_MEMORY;
            return false;
        }
        m.tracks[t] = track;
    }
    // The sample data follows the tracks, in sample order.
    ld.limit_samples_to_data();
    return true;
}


}  // namespace

Loader loader_ult = builtin_loader<ult_test, ult_load, ult_load_title>("ULT", "ULT (UltraTracker)");

}  // namespace kestal
