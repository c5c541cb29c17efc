// Imago Orpheus modules: up to 32 channels, instruments with volume, panning
// and pitch envelopes, 8- and 16-bit samples and two effect columns per cell.

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "core/context.h"
#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/track.h"
#include "module/load.h"
#include "loaders/s3m_it_common.h"

namespace kestal {

namespace {

constexpr int kChannels = 32;
constexpr u16 kMaxRows = 256;
// A cell is note, instrument, first effect and parameter, second effect and parameter.
constexpr u32 kCellBytes = 6;
// 32 * 256 * 6 = 49152 bytes, sized for the longest pattern so that one buffer serves them all.
constexpr u32 kGridBytes = kChannels * kMaxRows * kCellBytes;
constexpr u32 kOrderBytes = 256;
constexpr u8 kNoValue = 255;
constexpr u8 kNoteOff = 160;
// Lies above every real sample number: read_instruments allows at most 65535 samples, so the last
// possible number is 65534.
constexpr u16 kNoSample = 0xFFFF;
constexpr int kEnvelopePoints = 16;
constexpr u16 kMaxInstrumentSamples = 16;
constexpr u8 kSetVolume = 12;

// A muted channel keeps its place in the module at volume 0, while one that is off loses it and
// its events are skipped.
enum : u8 { STATUS_ON = 0, STATUS_MUTED = 1, STATUS_OFF = 2 };

struct ImfHeader {
    u8 song_name[32];
    u16 order_count;
    u16 pattern_count;
    u16 instrument_count;
    u16 flags;
    u8 initial_speed;
    u8 initial_tempo;
    u8 master_volume;
};

struct ImfChannel {
    u8 panning;
    u8 status;
};

// The fields of a 64-byte sample header the module uses, and where its data is.
struct ImfSampleHeader {
    u8 name[13];
    u32 length;
    u32 loop_start;
    u32 loop_end;
    u32 rate;
    u8 volume;
    u8 panning;
    u8 flags;
    u32 data_offset;
};

struct ImfEnvelopeHeader {
    u8 points;
    u8 sustain;
    u8 loop_start;
    u8 loop_end;
    u8 flags;
};

// One load's scratch.
struct ImfLoad {
    S3mItState tables;
    std::vector<u8> grid = std::vector<u8>(kGridBytes);  // kChannels columns of kMaxRows cells
    std::array<s8, kChannels> remap{};                    // file channel -> module channel
    std::vector<ImfSampleHeader> samples;
};

// The mark sits at byte 60, the last four bytes of the 64-byte block ahead of the channel
// settings.
bool imf_test(Load& ld) {
    u8 id[4];
    if (!ld.seek(60)) return false;
    if (!ld.read_bytes(id, 4)) return false;
    return std::memcmp(id, "IM10", 4) == 0;
}

// Takes 31 of the 32 bytes, as imf_load does, so listing and module show the same title.
char* imf_load_title(Load& ld) { return ld.read_text_at(0, 31, 1); }

// Reads 52 bytes and does no checking; the caller tests at_end once for the whole header and then
// seeks to 64, past the remaining bytes.
void read_header(Load& ld, ImfHeader& h) {
    Reader* r = ld.reader;
    rd_bytes(h.song_name, 32, r);
    h.order_count = rd_u16_le(r);
    h.pattern_count = rd_u16_le(r);
    h.instrument_count = rd_u16_le(r);
    h.flags = rd_u16_le(r);
    u8 ignored[8];
    rd_bytes(ignored, 8, r);
    h.initial_speed = ld.read_u8();
    h.initial_tempo = ld.read_u8();
    h.master_volume = ld.read_u8();
    ld.read_u8();
}

// The 32 channel settings: channels switched off take no module channel.
bool read_channels(ImfLoad& st, Load& ld) {
    Module& m = *ld.module;
    ImfChannel channels[kChannels];
    for (ImfChannel& ch : channels) {
        u8 name_and_effects[14];
        rd_bytes(name_and_effects, 14, ld.reader);
        ch.panning = ld.read_u8();
        ch.status = ld.read_u8();
    }
    if (ld.at_end()) return ld.fail(ERR_LOAD_HEADER);
    // Files that mute every channel but the first beside it have them all on.
    bool rest_muted = true;
    // Looks at channels 1 to 15 only; the upper sixteen neither count nor change. A single one
    // that is not muted leaves the settings as stored.
    for (int c = 1; c < 16; ++c) rest_muted = rest_muted && channels[c].status == STATUS_MUTED;
    if (channels[0].status == STATUS_ON && rest_muted) {
        for (int c = 1; c < 16; ++c) channels[c].status = STATUS_ON;
    }
    m.num_channels = 0;
    for (int f = 0; f < kChannels; ++f) {
        if (channels[f].status == STATUS_OFF) {
            st.remap[f] = -1;
            continue;
        }
        // Module channels are numbered without gaps. Statuses on, off, muted give remap values 0,
        // -1, 1, and panning and volume are stored under the new number.
        const u8 c = m.num_channels++;
        st.remap[f] = static_cast<s8>(c);
        m.panning[c] = channels[f].panning;
        m.channel_volume[c] = channels[f].status == STATUS_ON ? 64 : 0;
    }
    return true;
}

bool read_orders(Load& ld, u16 order_count) {
    Module& m = *ld.module;
    u8 orders[kOrderBytes];
    // The table takes 256 bytes whatever the order count says, and reading all of it leaves the
    // reader at the first pattern.
    rd_bytes(orders, kOrderBytes, ld.reader);
    if (ld.at_end()) return ld.fail(ERR_LOAD_HEADER);
    const u32 used = order_count < kOrderBytes ? order_count : kOrderBytes;
    // Counted first because the allocation needs the exact number. Both loops must apply the same
    // test, or the second would write beyond the positions allocated.
    u16 count = 0;
    for (u32 i = 0; i < used; ++i)
        if (orders[i] != kNoValue) ++count;
    if (!ld.alloc_positions(count)) return false;
    m.num_positions = count;
    u16 next = 0;
    for (u32 i = 0; i < used; ++i)
        if (orders[i] != kNoValue) m.positions[next++] = orders[i];
    return true;
}

// Unpacks `bytes` bytes of packed rows into the grid.
bool read_pattern(ImfLoad& st, Load& ld, u32 bytes, u16 rows) {
    // The grid still holds the previous pattern, and cells without an event must read as empty.
    std::fill(st.grid.begin(), st.grid.end(), kNoValue);
    u8 scratch[kCellBytes];
    u32 used = 0;
    u16 row = 0;
    auto next = [&used, &ld]() {
        ++used;
        return ld.read_u8();
    };
    while (used < bytes && row < rows) {
        const u8 mask = next();
        if (ld.at_end()) return ld.fail(ERR_LOAD_PATTERN);
        if (mask == 0) {
            ++row;
            continue;
        }
        const s8 c = st.remap[mask & 0x1F];
        // Events of a channel that is off go to scratch: their bytes have to be consumed to keep
        // in step with the packed data. Columns are 256 cells apart even in shorter patterns.
        u8* cell = c >= 0 ? st.grid.data() + (static_cast<u32>(c) * kMaxRows + row) * kCellBytes : scratch;
        // The mask selects parts independently of each other. 0xA2 is channel 2 with note,
        // instrument and first effect, so four bytes follow it; bit 0x40 would add the second
        // effect. The file stores the second effect ahead of the first.
        if (mask & 0x20) {
            const u8 note = next();
            // Everything from 160 up is folded into one value, so convert_column has a single
            // note-off to test for.
            cell[0] = note >= kNoteOff ? kNoteOff : note;
            cell[1] = next();
        }
        if (mask & 0x40) {
            cell[4] = next();
            cell[5] = next();
        }
        if (mask & 0x80) {
            cell[2] = next();
            cell[3] = next();
        }
    }
    // Byte count and row count must run out together. Leftover bytes or missing rows mean the
    // packed data does not match its header.
    if (ld.at_end() || used != bytes || row != rows) return ld.fail(ERR_LOAD_PATTERN);
    return true;
}

// One IMF effect with its parameter.
void imf_effect(u8 effect, u8 x) {
    // Used by effects 20 and 21. An S3M fine step is four times an extra fine one, so the two
    // halves join up: 60 becomes 0xEF, 15 extra fine steps, and 64 becomes 0xF4, 4 fine steps,
    // equal to 16 extra fine ones.
    const u8 fine = x >= 64 ? static_cast<u8>((x >> 4) + 0xF0) : static_cast<u8>((x >> 2) | 0xE0);
    const u8 y = x & 0x0F;
    switch (effect) {
        case 1: trk_effect(OP_S3M_A, x); break;
        case 2:
            if (x >= 32) trk_effect(OP_S3M_T, x);
            break;
        case 3: trk_effect(OP_IT_G, x); break;
        case 4:
            // The portamento takes the parameter here; the 0 makes the volume slide reuse its last
            // value.
            trk_effect(OP_IT_G, x);
            trk_effect(OP_S3M_D, 0);
            break;
        case 5: trk_effect(OP_XM_4, x); break;
        case 6: trk_effect(OP_XM_6, x); break;
        case 7: trk_effect(OP_IT_U, x); break;
        case 8: trk_effect(OP_S3M_R, x); break;
        case 9: trk_pt_effect(0, x); break;
        // Doubles 0..127 to 0..254. From 128 on the doubled value would not fit a byte, so it is
        // held at 255.
        case 10: trk_pt_effect(8, (x & 0x80) != 0 ? 255 : static_cast<u8>(x * 2)); break;
        case 11: trk_effect(OP_XM_P, x); break;
        case 12:
            if (x <= 64) trk_pt_effect(0xC, x);
            break;
        case 13: trk_effect(OP_S3M_D, x); break;
        // A nibble of F marks a fine slide: 0x05 becomes 0xF5, down by 5, and 0x40 becomes 0x4F,
        // up by 4. If both nibbles are set the upper one wins, 0x43 also giving 0x4F. 0 stays 0 to
        // keep the last slide.
        case 14: trk_effect(OP_S3M_D, x == 0 ? 0 : (x < 16 ? (x | 0xF0) : (x | 0x0F))); break;
        case 15: trk_pt_effect(0xE, static_cast<u8>(0x50 + (x >> 4))); break;
        case 18: trk_effect(OP_S3M_F, x); break;
        case 19: trk_effect(OP_S3M_E, x); break;
        case 20: trk_effect(OP_S3M_F, x != 0 ? fine : 0); break;
        case 21: trk_effect(OP_S3M_E, x != 0 ? fine : 0); break;
        case 24: trk_pt_effect(9, x); break;
        case 26: trk_write_byte(OP_KEYOFF); break;
        case 27: trk_effect(OP_S3M_Q, x); break;
        case 28: trk_effect(OP_S3M_I, x); break;
        case 29: trk_pt_effect(0xB, x); break;
        // The nibbles are two decimal digits: 0x12 means row 12, not 18.
        case 30: trk_pt_effect(0xD, static_cast<u8>((x & 0x0F) + (x >> 4) * 10)); break;
        case 31:
            if (x <= 64) trk_effect(OP_XM_G, static_cast<u8>(x * 2));
            break;
        case 32: trk_effect(OP_XM_H, x); break;
        case 33:
            switch (x >> 4) {
                // These three sit one number higher than their ProTracker E counterparts, so 16 is
                // taken off: 0x52 becomes 0x42.
                case 1:
                case 5:
                case 8: trk_pt_effect(0xE, static_cast<u8>(x - 16)); break;
                case 3:
                case 12:
                case 13:
                case 15: trk_pt_effect(0xE, x); break;
                case 10: trk_pt_effect(0xE, static_cast<u8>(0x60 | y)); break;
                case 11: trk_pt_effect(0xE, static_cast<u8>(0xE0 | y)); break;
                // In IT, S77, S79 and S7B switch off the volume, panning and pitch envelope in
                // turn.
                case 14:
                    // Every envelope off.
                    trk_effect(OP_IT_S0, 0x77);
                    trk_effect(OP_IT_S0, 0x79);
                    trk_effect(OP_IT_S0, 0x7B);
                    break;
                default: break;  // 0 and 2, 4, 6, 7, 9: no counterpart
            }
            break;
        default: break;
    }
}

// Works on the grid as read_pattern left it, so it must run before the next pattern is unpacked.
// Returns null when no track could be made.
u8* convert_column(ImfLoad& st, int channel, u16 rows) {
    trk_reset();
    for (u16 row = 0; row < rows; ++row) {
        u8 cell[kCellBytes];
        // A copy, because the note-off handling below blanks effects and the grid should stay as
        // read.
        std::memcpy(cell, st.grid.data() + (static_cast<u32>(channel) * kMaxRows + row) * kCellBytes, kCellBytes);
        if (cell[1] != 0 && cell[1] != kNoValue) trk_instrument(static_cast<u8>(cell[1] - 1));
        if (cell[0] != kNoValue) {
            if (cell[0] == kNoteOff) {
                // A note-off is written as volume 0. A set volume in either effect column of the
                // row would come after it and make the note audible again, so it is blanked.
                trk_pt_effect(0xC, 0);
                if (cell[2] == kSetVolume) cell[2] = kNoValue;
                if (cell[4] == kSetVolume) cell[4] = kNoValue;
            } else {
                // The low nibble counts semitones from 0: 0x45 is 4 * 12 + 5 = 53.
                trk_note(static_cast<u8>((cell[0] >> 4) * 12 + (cell[0] & 0x0F)));
            }
        }
        imf_effect(cell[2], cell[3]);
        imf_effect(cell[4], cell[5]);
        trk_new_row();
    }
    return trk_dup();
}

bool read_patterns(ImfLoad& st, Load& ld) {
    Module& m = *ld.module;
    u16 next_track = 0;
    for (u16 p = 0; p < m.num_patterns; ++p) {
        const u16 size = rd_u16_le(ld.reader);
        const u16 rows = rd_u16_le(ld.reader);
        // The size counts its own four header bytes, so less than 4 would wrap in the subtraction
        // below. The row limit keeps read_pattern inside a grid column.
        if (ld.at_end() || rows > kMaxRows || size < 4) return ld.fail(ERR_LOAD_PATTERN);
        m.pattern_rows[p] = rows;
        if (!read_pattern(st, ld, static_cast<u32>(size) - 4, rows)) return false;
        for (int c = 0; c < m.num_channels; ++c) {
            u8* track = convert_column(st, c, rows);
            if (track == nullptr) {
                // Keeps an error that is already set, since that one is closer to the cause.
                if (vars().lib_error == ERR_NONE) vars().lib_error = ERR_LOAD_PATTERN;
                return false;
            }
            m.tracks[next_track++] = track;
        }
    }
    return true;
}

// All 16 points are stored whatever number is in use; the used count comes later, in the
// envelope's header.
void read_envelope_points(Load& ld, Envelope& env) {
    for (int i = 0; i < kEnvelopePoints; ++i) {
        env.points[i].pos = static_cast<s16>(rd_u16_le(ld.reader));
        env.points[i].value = static_cast<s16>(rd_u16_le(ld.reader));
    }
}

ImfEnvelopeHeader read_envelope_header(Load& ld) {
    ImfEnvelopeHeader e{};
    e.points = ld.read_u8();
    e.sustain = ld.read_u8();
    e.loop_start = ld.read_u8();
    e.loop_end = ld.read_u8();
    e.flags = ld.read_u8();
    u8 ignored[3];
    rd_bytes(ignored, 3, ld.reader);
    return e;
}

void store_envelope(Envelope& env, const ImfEnvelopeHeader& e) {
    env.flags = 0;
    if (e.flags & 0x01) env.flags |= ENV_ON;
    if (e.flags & 0x02) env.flags |= ENV_SUSTAIN;
    if (e.flags & 0x04) env.flags |= ENV_LOOP;
    // The file has one sustain point, so the sustain range starts and ends on it.
    env.sustain_start = env.sustain_end = e.sustain;
    env.loop_start = e.loop_start;
    env.loop_end = e.loop_end;
    env.num_points = e.points;
    // An envelope needs two points to run between, so a shorter one is switched off even if its
    // flag is set.
    if (e.points < 2) env.flags &= static_cast<u8>(~ENV_ON);
}


// Reads exactly 64 bytes, after which the sample's data begins. On success the reader stands
// behind that data, at the next sample or instrument header.
bool read_sample_header(Load& ld, ImfSampleHeader& s) {
    Reader* r = ld.reader;
    rd_bytes(s.name, 13, r);
    u8 ignored[14];
    rd_bytes(ignored, 3, r);
    s.length = rd_u32_le(r);
    s.loop_start = rd_u32_le(r);
    s.loop_end = rd_u32_le(r);
    s.rate = rd_u32_le(r);
    s.volume = static_cast<u8>(ld.read_u8() & 0x7F);
    s.panning = ld.read_u8();
    rd_bytes(ignored, 14, r);
    s.flags = ld.read_u8();
    rd_bytes(ignored, 11, r);
    u8 signature[4];
    rd_bytes(signature, 4, r);
    if (ld.at_end()) return ld.fail(ERR_LOAD_SAMPLEINFO);
    // Either of the two marks is accepted; anything else means the reader is no longer at a sample
    // header.
    if (std::memcmp(signature, "IS10", 4) != 0 && std::memcmp(signature, "IW10", 4) != 0)
        return ld.fail(ERR_LOAD_SAMPLEINFO);
    const s32 here = r->position(r);
    if (here < 0) return ld.fail(ERR_LOAD_SAMPLEINFO);
    s.data_offset = static_cast<u32>(here);
    // The data of a sample longer than a stream can reach runs to the end.
    if (!ld.seek(static_cast<u64>(here) + s.length)) r->seek_to(r, 0, SEEK_END);
    return true;
}

// Each instrument is followed by its own sample headers, each with its data behind it, so
// everything is read in one forward pass. total counts the samples so far and is the module number
// of the next one.
bool read_instruments(ImfLoad& st, Load& ld) {
    Module& m = *ld.module;
    Reader* r = ld.reader;
    if (!ld.alloc_instruments()) return false;
    u32 total = 0;
    bool any_signature = true;  // the first instrument, or one after an empty one
    for (u16 i = 0; i < m.num_instruments; ++i) {
        Instrument& ins = m.instruments[i];
        for (u16& s : ins.sample_number) s = kNoSample;
        u8 name[32];
        rd_bytes(name, 32, r);
        ins.name = ldr_dup_string(name, 31, 1);
        u8 map[NUM_NOTES];
        rd_bytes(map, NUM_NOTES, r);
        u8 ignored[8];
        rd_bytes(ignored, 8, r);
        read_envelope_points(ld, ins.vol_env);
        read_envelope_points(ld, ins.pan_env);
        read_envelope_points(ld, ins.pitch_env);
        // The three headers come after all three point tables, so they are held in locals until
        // their point counts have been checked.
        const ImfEnvelopeHeader vol = read_envelope_header(ld);
        const ImfEnvelopeHeader pan = read_envelope_header(ld);
        const ImfEnvelopeHeader pitch = read_envelope_header(ld);
        const u16 fadeout = rd_u16_le(r);
        const u16 count = rd_u16_le(r);
        u8 signature[4];
        rd_bytes(signature, 4, r);
        if (ld.at_end()) return ld.fail(ERR_LOAD_SAMPLEINFO);
        constexpr u8 kZeros[4] = {0, 0, 0, 0};
        // A wrong mark is tolerated only where any_signature says so; a mark of four zero bytes
        // passes anywhere.
        if (!any_signature && std::memcmp(signature, "II10", 4) != 0 && std::memcmp(signature, kZeros, 4) != 0)
            return ld.fail(ERR_LOAD_SAMPLEINFO);
        if (count > kMaxInstrumentSamples || vol.points > kEnvelopePoints || pan.points > kEnvelopePoints ||
            pitch.points > kEnvelopePoints)
            return ld.fail(ERR_LOAD_SAMPLEINFO);
        any_signature = count == 0;

        // A map entry names one of this instrument's own samples, 0 to
        // count - 1; anything else plays nothing.
        for (int t = 0; t < NUM_NOTES; ++t) {
            // Turns the instrument's own number into a module-wide one: if the first instrument
            // has 3 samples, entry 1 of the second is sample 4. Other notes keep kNoSample.
            if (map[t] < count) ins.sample_number[t] = static_cast<u16>(total + map[t]);
        }
        ins.fadeout = fadeout;
        store_envelope(ins.vol_env, vol);
        store_envelope(ins.pan_env, pan);
        store_envelope(ins.pitch_env, pitch);
        // Volume envelopes run 0..64 in the file and 0..256 in the player.
        for (EnvPoint& point : ins.vol_env.points) {
            // Limited before scaling, so stray values stay in range: -5 gives 0, 32 gives 128 and
            // 100 gives 256.
            const int v = point.value < 0 ? 0 : (point.value > 64 ? 64 : point.value);
            point.value = static_cast<s16>(v * 4);
        }
        ins.pitch_env.flags &= static_cast<u8>(~ENV_ON);  // pitch envelopes are not played

        // Sample numbers are 16 bits wide. Testing here, before the samples are added, also keeps
        // numbers clear of kNoSample.
        if (total + count > 0xFFFF) return ld.fail(ERR_LOAD_SAMPLEINFO);
        for (u16 s = 0; s < count; ++s) {
            st.samples.emplace_back();
            if (!read_sample_header(ld, st.samples[total])) return false;
            ++total;
        }
    }
    m.num_samples = static_cast<u16>(total);
    return true;
}

// Runs last, since it needs the samples gathered in read_instruments and the linear frequency
// flag. A module without samples is refused.
bool convert_samples(ImfLoad& st, Load& ld) {
    Module& m = *ld.module;
    if (m.num_samples == 0) return ld.fail(ERR_LOAD_SAMPLEINFO);
    if (!ld.alloc_samples()) return false;
    // Has to come before the sample loop, which passes these tables on in linear frequency mode.
    ldr_note_offsets_alloc(st.tables, m);
    for (u16 i = 0; i < m.num_samples; ++i) {
        const ImfSampleHeader& h = st.samples[i];
        Sample& s = m.samples[i];
        s.name = ldr_dup_string(h.name, 12, 1);
        s.length = h.length;
        s.loop_start = h.loop_start;
        s.loop_end = h.loop_end;
        s.volume = h.volume;
        s.speed = (m.flags & MOD_LINEAR_FREQ) != 0
                      ? static_cast<u32>(ldr_finetune_from_frequency(st.tables, m, h.rate * 2, i))
                      : h.rate;
        s.panning = h.panning;
        s.seek_pos = h.data_offset;
        s.flags |= SMP_SIGNED;
        if (h.flags & 0x01) s.flags |= SMP_LOOP;
        if (h.flags & 0x02) s.flags |= SMP_BIDI;
        if (h.flags & 0x08) s.flags |= SMP_OWN_PAN;
        // Lengths and loop points are bytes in the file and frames in the module, so 16-bit
        // samples halve them. The halving belongs here, as read_sample_header needs the byte
        // length to skip the data.
        if (h.flags & 0x04) {
            s.flags |= SMP_16BIT;
            s.length /= 2;
            s.loop_start /= 2;
            s.loop_end /= 2;
        }
    }
    for (u16 i = 0; i < m.num_instruments; ++i) {
        Instrument& ins = m.instruments[i];
        for (int t = 0; t < NUM_NOTES; ++t) {
            const u16 number = ins.sample_number[t];
            // Also catches kNoSample, which is never below num_samples, and so guards the table
            // lookup below.
            if (number >= m.num_samples) {
                ins.sample_note[t] = 255;
            } else if (m.flags & MOD_LINEAR_FREQ) {
                // The offset is added to the note already in the entry, so this must run only once
                // for each instrument. The sample loop above has to be finished, as any instrument
                // may refer to any sample number.
                ins.sample_note[t] = ldr_limit_note(ins.sample_note[t] + st.tables.sample_note_offsets[number]);
            } else {
                ins.sample_note[t] = static_cast<u8>(t);
            }
        }
    }
    return true;
}

bool imf_load(Load& ld) {
    Module& m = *ld.module;
    // Owned by this function and released on every return, failed loads included.
    auto scratch = std::make_unique<ImfLoad>();
    ImfLoad& st = *scratch;
    ImfHeader h{};
    read_header(ld, h);
    // Byte 64 is where the channel settings start; the fields read so far end before it.
    if (ld.at_end() || !ld.seek(64)) return ld.fail(ERR_LOAD_HEADER);

    m.title = ldr_dup_string(h.song_name, 31, 1);
    m.type_name = mem_copy_text("Imago Orpheus", 13);
    if (m.type_name == nullptr) return false;
    m.rules = RULES_IMAGO;
    m.num_patterns = h.pattern_count;
    m.num_instruments = h.instrument_count;
    m.restart_position = 0;
    m.initial_speed = h.initial_speed;
    m.initial_tempo = h.initial_tempo;
    m.initial_volume = static_cast<u8>(h.master_volume * 2);
    m.flags |= MOD_INSTRUMENTS | MOD_ARP_MEMORY | MOD_OWN_PANNING;
    if (h.flags & 0x01) m.flags |= MOD_LINEAR_FREQ;
    m.tempo_threshold = 32;

    if (!read_channels(st, ld) || !read_orders(ld, h.order_count)) return false;
    // Multiplied in 32 bits because num_tracks has only 16: 2048 patterns of 32 channels make
    // 65536 tracks, which would be stored as 0.
    const u32 tracks = static_cast<u32>(m.num_patterns) * m.num_channels;
    if (tracks > 0xFFFF) return ld.fail(ERR_LOAD_PATTERN);
    m.num_tracks = static_cast<u16>(tracks);
    if (!ld.alloc_tracks() || !ld.alloc_patterns()) return false;
    // Patterns, instruments and samples carry no offsets to find them by, so these calls must
    // follow the file's order, each starting where the one before stopped.
    if (!read_patterns(st, ld)) return false;
    if (!read_instruments(st, ld)) return false;
    return convert_samples(st, ld);
}


}  // namespace

Loader loader_imf = builtin_loader<imf_test, imf_load, imf_load_title>("IMF", "IMF (Imago Orpheus)");

}  // namespace kestal
