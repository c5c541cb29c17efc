// FM instruments: the synthesiser a context keeps for the voices that play
// an FM instrument (Sample.fm_kind) instead of sample data. The core's voice
// operations steer it (core/voice.cpp): a voice that starts an FM instrument
// takes one of the chip's nine melodic channels, its frequency and volume go
// to that channel's registers, and stopping the voice releases its key. Both
// mixer engines add the chip's output into their accumulators at one point
// (opl_mix), at the output rate.
//
// Built without the emulator (KESTAL_HAVE_OPL 0), every operation here does
// nothing and FM instruments play silence.
//
// Internal header. One record per context; like the rest of the context it
// is used by one thread at a time.
#pragma once

#include <array>
#include <memory>

#include "kestal/types.h"

namespace kestal {

struct Context;
struct Module;
struct Sample;

// The chip's melodic channels (two operators each).
inline constexpr int OPL_CHANNELS = 9;
// Output frames the chip renders into its block at a time.
inline constexpr u32 OPL_BLOCK_FRAMES = 256;
// Voices that can hold a channel (voice numbers are signed 8-bit values).
inline constexpr int OPL_VOICES = 128;

// The emulator's state; defined where the emulator is included.
struct OplChip;

struct OplChannel {
    s16 voice = -1;      // the voice that holds the channel, or -1
    u32 started = 0;     // order of the last note start (the oldest is taken first)
    u16 fnum = 0;        // frequency number and block last written
    u8 block = 0;
    u8 key = 0;          // 1 while the key is down
    u8 level = 64;       // volume 0-64 last written
    u8 patch[12] = {};   // the instrument's operator settings
};

struct OplState {
    OplState();
    ~OplState();
    OplState(const OplState&) = delete;
    OplState& operator=(const OplState&) = delete;

    // The chip, made by opl_prepare; empty before and without the emulator.
    std::unique_ptr<OplChip> chip;
    u32 rate = 0;                 // output rate the chip renders at
    u32 starts = 0;               // note starts so far (OplChannel.started)
    bool sounding = false;        // a key went down since the last reset
    std::array<OplChannel, OPL_CHANNELS> channels{};
    std::array<s8, OPL_VOICES> voice_channel{};  // channel of each voice, or -1
    std::array<s16, 2 * OPL_BLOCK_FRAMES> block{};  // rendered stereo frames
};

// 1 when the library was built with the FM synthesiser, else 0.
// Thread safety: any thread.
int opl_available();

// Makes the context's chip ready at its output rate, silent, every channel
// free: allocates it the first time (the only allocation; call it outside
// the mixing path). Returns 1 when the chip is ready, 0 without the emulator
// or when the allocation failed (FM instruments then play silence).
int opl_prepare(Context& context);

// 1 when the module has an FM instrument among its samples.
bool opl_module_uses_fm(const Module& module);

// Voice operations, given the voice numbers the core validated. play starts
// the instrument's note on the voice (key down); frequency takes the voice's
// rate in Hz (the player's sample rate for the note), volume 0-256 as the
// core scaled it; stop lets the key go (the instrument's release plays);
// release frees the voice's channel (it now plays sample data). sounding
// answers whether the voice holds a channel with its key down.
void opl_voice_play(Context& context, u8 voice, const Sample& sample);
void opl_voice_frequency(Context& context, u8 voice, u32 frequency);
void opl_voice_volume(Context& context, u8 voice, u16 volume);
void opl_voice_stop(Context& context, u8 voice);
void opl_voice_release(Context& context, u8 voice);
bool opl_voice_sounding(const Context& context, u8 voice);

// Adds the chip's next frames output frames into acc (one value per frame,
// or a left and right value with stereo), each frame's values repeated over
// hold consecutive accumulator frames (the high-quality engine mixes four
// per output frame). Does nothing until a key went down. No allocation.
void opl_mix(Context& context, s32* acc, u32 frames, bool stereo, u32 hold);

// The frequency number and block the chip plays a voice rate in Hz at: the
// block is the octave, the number between 340 (C) and 680; a rate of 8363 Hz
// is middle C (block 4, 340). Exposed for the tests.
struct OplPitch {
    u16 fnum;
    u8 block;
};
OplPitch opl_pitch_for(u32 frequency);

// The operator's total-level bits for a volume 0-64: the attenuation the
// instrument gives at full volume, scaled towards silence (63) with the
// volume. Exposed for the tests.
constexpr u8 opl_scaled_level(u8 instrument_level, u8 volume) {
    const u32 loudness = 63u - (instrument_level & 0x3Fu);
    const u32 v = volume > 64 ? 64u : volume;
    return static_cast<u8>(63u - loudness * v / 64u);
}

}  // namespace kestal
