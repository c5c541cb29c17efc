// FM instruments on the context's synthesiser (see mixer/opl.h).

#include "mixer/opl.h"

#include <algorithm>
#include <new>

#include "core/context.h"
#include "kestal/module.h"

#if KESTAL_HAVE_OPL
extern "C" {
#include <adplug/nukedopl.h>
}
#endif

namespace kestal {

#if KESTAL_HAVE_OPL
struct OplChip {
    opl3_chip chip;
};
#else
struct OplChip {};
#endif

OplState::OplState() { voice_channel.fill(-1); }
OplState::~OplState() = default;

namespace {

// Middle C: a voice rate of 8363 Hz plays frequency number 340 in block 4.
constexpr u64 kMiddleCRate = 8363;
constexpr u64 kMiddleCFnum = 340;
constexpr int kMiddleCBlock = 4;
constexpr u32 kFnumOctave = 2 * kMiddleCFnum;
constexpr u16 kFnumMax = 1023;
constexpr int kBlockMax = 7;

}  // namespace

int opl_available() { return KESTAL_HAVE_OPL; }

bool opl_module_uses_fm(const Module& module) {
    if (module.samples == nullptr) return false;
    for (u16 i = 0; i < module.num_samples; ++i)
        if (module.samples[i].fm_kind != SAMPLE_FM_NONE) return true;
    return false;
}

OplPitch opl_pitch_for(u32 frequency) {
    // The number at block b is rate * 340 * 2^(4 - b) / 8363: the lowest block
    // whose number stays below an octave above C.
    const u64 scaled = static_cast<u64>(frequency) * kMiddleCFnum << kMiddleCBlock;
    for (int block = 0; block <= kBlockMax; ++block) {
        const u64 div = kMiddleCRate << block;
        const u64 fnum = (scaled + div / 2) / div;
        if (fnum < kFnumOctave || block == kBlockMax)
            return {static_cast<u16>(std::min<u64>(fnum, kFnumMax)), static_cast<u8>(block)};
    }
    return {0, 0};
}

#if KESTAL_HAVE_OPL

namespace {

// The first operator's register offset of each melodic channel; the second
// operator's is three further on.
constexpr u8 kOperatorOffset[OPL_CHANNELS] = {0x00, 0x01, 0x02, 0x08, 0x09, 0x0A, 0x10, 0x11, 0x12};
constexpr u8 kSecondOperator = 3;

// Register groups.
constexpr u16 kRegWaveEnable = 0x01;
constexpr u16 kRegCharacter = 0x20;
constexpr u16 kRegLevel = 0x40;
constexpr u16 kRegAttackDecay = 0x60;
constexpr u16 kRegSustainRelease = 0x80;
constexpr u16 kRegFnumLow = 0xA0;
constexpr u16 kRegKeyBlock = 0xB0;
constexpr u16 kRegConnection = 0xC0;
constexpr u16 kRegWave = 0xE0;
constexpr u8 kWaveEnable = 0x20;
constexpr u8 kKeyOn = 0x20;
constexpr u8 kAdditive = 0x01;      // connection bit: both operators sound
constexpr u8 kLevelBits = 0x3F;

// Indices into the instrument's twelve bytes (modulator, then carrier).
constexpr int kPatchCharacter = 0;
constexpr int kPatchLevel = 2;
constexpr int kPatchAttackDecay = 4;
constexpr int kPatchSustainRelease = 6;
constexpr int kPatchWave = 8;
constexpr int kPatchConnection = 10;

// The chip's 16-bit output into the accumulators (whose >> 9 is the 16-bit
// output): one channel at full level sounds about as loud as one sample
// voice at full volume.
constexpr s32 kOutputShift = 10;

// Register writes reach the chip spaced in time as the hardware takes them,
// so that a key let go and pressed again restarts the notes's envelopes.
void write(OplChip& chip, u16 reg, u8 value) { OPL3_WriteRegBuffered(&chip.chip, reg, value); }

void write_key(OplChip& chip, int index, const OplChannel& ch) {
    write(chip, static_cast<u16>(kRegFnumLow + index), static_cast<u8>(ch.fnum & 0xFF));
    write(chip, static_cast<u16>(kRegKeyBlock + index),
          static_cast<u8>((ch.key ? kKeyOn : 0) | (ch.block << 2) | ((ch.fnum >> 8) & 0x03)));
}

void write_levels(OplChip& chip, int index, const OplChannel& ch) {
    const u8 op = kOperatorOffset[index];
    const u8 mod = ch.patch[kPatchLevel];
    const u8 car = ch.patch[kPatchLevel + 1];
    // The carrier always follows the volume; the modulator only when it
    // sounds itself (additive connection).
    const bool additive = (ch.patch[kPatchConnection] & kAdditive) != 0;
    const u8 mod_level = additive ? opl_scaled_level(mod & kLevelBits, ch.level) : (mod & kLevelBits);
    write(chip, static_cast<u16>(kRegLevel + op), static_cast<u8>((mod & ~kLevelBits) | mod_level));
    write(chip, static_cast<u16>(kRegLevel + op + kSecondOperator),
          static_cast<u8>((car & ~kLevelBits) | opl_scaled_level(car & kLevelBits, ch.level)));
}

void write_patch(OplChip& chip, int index, const OplChannel& ch) {
    const u8 op = kOperatorOffset[index];
    constexpr u16 groups[] = {kRegCharacter, kRegAttackDecay, kRegSustainRelease, kRegWave};
    constexpr int fields[] = {kPatchCharacter, kPatchAttackDecay, kPatchSustainRelease, kPatchWave};
    for (int g = 0; g < 4; ++g) {
        write(chip, static_cast<u16>(groups[g] + op), ch.patch[fields[g]]);
        write(chip, static_cast<u16>(groups[g] + op + kSecondOperator), ch.patch[fields[g] + 1]);
    }
    write_levels(chip, index, ch);
    write(chip, static_cast<u16>(kRegConnection + index), static_cast<u8>(ch.patch[kPatchConnection] & 0x0F));
}

void reset_chip(OplState& s, u32 rate) {
    OPL3_Reset(&s.chip->chip, rate);
    OPL3_WriteReg(&s.chip->chip, kRegWaveEnable, kWaveEnable);
    s.rate = rate;
    s.starts = 0;
    s.sounding = false;
    s.channels.fill(OplChannel{});
    s.voice_channel.fill(-1);
}

OplChannel* channel_of(OplState& s, u8 voice) {
    if (voice >= OPL_VOICES || s.chip == nullptr) return nullptr;
    const s8 index = s.voice_channel[voice];
    return index < 0 ? nullptr : &s.channels[static_cast<std::size_t>(index)];
}

// The channel a note on the voice takes: its own, else a free one, else the
// one whose note started first, preferring those with the key up.
int take_channel(OplState& s, u8 voice) {
    if (const s8 own = s.voice_channel[voice]; own >= 0) return own;
    int best = -1;
    for (int i = 0; i < OPL_CHANNELS; ++i) {
        const OplChannel& ch = s.channels[static_cast<std::size_t>(i)];
        if (ch.voice < 0) return i;
        if (best < 0) {
            best = i;
            continue;
        }
        const OplChannel& b = s.channels[static_cast<std::size_t>(best)];
        if (ch.key < b.key || (ch.key == b.key && ch.started < b.started)) best = i;
    }
    return best;
}

}  // namespace

int opl_prepare(Context& context) {
    OplState& s = context.opl;
    if (s.chip == nullptr) {
        s.chip.reset(new (std::nothrow) OplChip);
        if (s.chip == nullptr) return 0;
    }
    reset_chip(s, std::max<u32>(ctx_output_rate(context), 1));
    return 1;
}

void opl_voice_play(Context& context, u8 voice, const Sample& sample) {
    OplState& s = context.opl;
    if (s.chip == nullptr || voice >= OPL_VOICES) return;
    const int index = take_channel(s, voice);
    OplChannel& ch = s.channels[static_cast<std::size_t>(index)];
    if (ch.voice >= 0 && ch.voice != voice) s.voice_channel[static_cast<std::size_t>(ch.voice)] = -1;
    ch.voice = voice;
    s.voice_channel[voice] = static_cast<s8>(index);
    ch.started = ++s.starts;
    std::copy(std::begin(sample.fm_patch), std::end(sample.fm_patch), std::begin(ch.patch));
    // The key goes up first, so that the new note's envelopes start over.
    ch.key = 0;
    write_key(*s.chip, index, ch);
    write_patch(*s.chip, index, ch);
    ch.key = 1;
    write_key(*s.chip, index, ch);
    s.sounding = true;
}

void opl_voice_frequency(Context& context, u8 voice, u32 frequency) {
    OplState& s = context.opl;
    OplChannel* ch = channel_of(s, voice);
    if (ch == nullptr) return;
    if (context.pitch_factor != Context::kFactorOne)
        frequency = static_cast<u32>(std::min<u64>(static_cast<u64>(frequency) * context.pitch_factor /
                                                   Context::kFactorOne, 0xFFFFFFFFu));
    const OplPitch p = opl_pitch_for(frequency);
    if (p.fnum == ch->fnum && p.block == ch->block) return;
    ch->fnum = p.fnum;
    ch->block = p.block;
    write_key(*s.chip, s.voice_channel[voice], *ch);
}

void opl_voice_volume(Context& context, u8 voice, u16 volume) {
    OplState& s = context.opl;
    OplChannel* ch = channel_of(s, voice);
    if (ch == nullptr) return;
    const u8 level = static_cast<u8>(std::min<u32>((static_cast<u32>(volume) + 2) / 4, 64));
    if (level == ch->level) return;
    ch->level = level;
    write_levels(*s.chip, s.voice_channel[voice], *ch);
}

void opl_voice_stop(Context& context, u8 voice) {
    OplState& s = context.opl;
    OplChannel* ch = channel_of(s, voice);
    if (ch == nullptr || ch->key == 0) return;
    ch->key = 0;
    write_key(*s.chip, s.voice_channel[voice], *ch);
}

void opl_voice_release(Context& context, u8 voice) {
    OplState& s = context.opl;
    OplChannel* ch = channel_of(s, voice);
    if (ch == nullptr) return;
    opl_voice_stop(context, voice);
    ch->voice = -1;
    s.voice_channel[voice] = -1;
}

bool opl_voice_sounding(const Context& context, u8 voice) {
    const OplState& s = context.opl;
    if (voice >= OPL_VOICES || s.chip == nullptr) return false;
    const s8 index = s.voice_channel[voice];
    return index >= 0 && s.channels[static_cast<std::size_t>(index)].key != 0;
}

void opl_mix(Context& context, s32* acc, u32 frames, bool stereo, u32 hold) {
    OplState& s = context.opl;
    if (s.chip == nullptr || !s.sounding || hold == 0) return;
    const u32 rate = std::max<u32>(ctx_output_rate(context), 1);
    // A new output rate restarts the chip (silent) at that rate.
    if (rate != s.rate) {
        reset_chip(s, rate);
        return;
    }
    while (frames > 0) {
        const u32 n = std::min(frames, OPL_BLOCK_FRAMES);
        OPL3_GenerateStream(&s.chip->chip, s.block.data(), n);
        const s16* in = s.block.data();
        for (u32 k = 0; k < n; ++k, in += 2) {
            const s32 left = s32{in[0]} * (s32{1} << kOutputShift);
            const s32 right = s32{in[1]} * (s32{1} << kOutputShift);
            for (u32 h = 0; h < hold; ++h) {
                if (stereo) {
                    acc[0] += left;
                    acc[1] += right;
                    acc += 2;
                } else {
                    *acc++ += (left + right) / 2;
                }
            }
        }
        frames -= n;
    }
}

#else  // without the emulator: FM instruments play silence

int opl_prepare(Context& /*context*/) { return 0; }
void opl_voice_play(Context& /*context*/, u8 /*voice*/, const Sample& /*sample*/) {}
void opl_voice_frequency(Context& /*context*/, u8 /*voice*/, u32 /*frequency*/) {}
void opl_voice_volume(Context& /*context*/, u8 /*voice*/, u16 /*volume*/) {}
void opl_voice_stop(Context& /*context*/, u8 /*voice*/) {}
void opl_voice_release(Context& /*context*/, u8 /*voice*/) {}
bool opl_voice_sounding(const Context& /*context*/, u8 /*voice*/) { return false; }
void opl_mix(Context& /*context*/, s32* /*acc*/, u32 /*frames*/, bool /*stereo*/, u32 /*hold*/) {}

#endif

}  // namespace kestal
