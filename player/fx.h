// Effect handlers: the dispatch table that maps every track opcode to the
// routine that carries it out on a channel, tick by tick. Internal header.
#pragma once

#include "kestal/module.h"
#include "kestal/track.h"
#include "module/track_reader.h"
#include "kestal/types.h"
#include "player/passes.h"
#include "player/state.h"

namespace kestal {

// tick = Module.tick, flags = Module.flags. Returns 1 when the handler performed
// an explicit volume slide, 0 otherwise. A handler reads all its operands with
// trk_get_byte / trk_get_word before deciding whether to act.
using FxHandler = int (*)(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);

// One handler per opcode 0..OP_COUNT-1.
extern const FxHandler fx_dispatch[OP_COUNT];

int fx_none(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);

// ---------------------------------------------------------------------------
// Operands and memories.

// The high and low nibble of an operand byte.
inline constexpr u8 fx_hi(u8 x) { return static_cast<u8>(x >> 4); }
inline constexpr u8 fx_lo(u8 x) { return static_cast<u8>(x & 0x0F); }

// An effect memory: a non-zero operand is stored and used, 0 repeats the
// stored one.
inline u8 fx_recall(u8 x, u8& memory) {
    if (x != 0) memory = x;
    return memory;
}

// Vibrato and tremolo memory: a non-zero low nibble is the new depth, a
// non-zero high nibble the new speed (stored times four).
inline void fx_store_speed_depth(u8 x, u8& speed, u8& depth) {
    if (fx_lo(x) != 0) depth = fx_lo(x);
    if (fx_hi(x) != 0) speed = static_cast<u8>((x & 0xF0) >> 2);
}

// ---------------------------------------------------------------------------
// Waveform tables.

// Half a sine cycle, 32 steps: floor(255 * sin(pi * i / 32)).
inline constexpr u8 VIBRATO_SINE[32] = {
    0,   24,  49,  74,  97,  120, 141, 161, 180, 197, 212, 224, 235, 244, 250, 253,
    255, 253, 250, 244, 235, 224, 212, 197, 180, 161, 141, 120, 97,  74,  49,  24,
};

// A full sine cycle, 256 steps: round(64 * sin(2 pi * i / 256)).
inline constexpr s8 PANBRELLO_SINE[256] = {
    0,   2,   3,   5,   6,   8,   9,   11,  12,  14,  16,  17,  19,  20,  22,  23,
    24,  26,  27,  29,  30,  32,  33,  34,  36,  37,  38,  39,  41,  42,  43,  44,
    45,  46,  47,  48,  49,  50,  51,  52,  53,  54,  55,  56,  56,  57,  58,  59,
    59,  60,  60,  61,  61,  62,  62,  62,  63,  63,  63,  64,  64,  64,  64,  64,
    64,  64,  64,  64,  64,  64,  63,  63,  63,  62,  62,  62,  61,  61,  60,  60,
    59,  59,  58,  57,  56,  56,  55,  54,  53,  52,  51,  50,  49,  48,  47,  46,
    45,  44,  43,  42,  41,  39,  38,  37,  36,  34,  33,  32,  30,  29,  27,  26,
    24,  23,  22,  20,  19,  17,  16,  14,  12,  11,  9,   8,   6,   5,   3,   2,
    0,   -2,  -3,  -5,  -6,  -8,  -9,  -11, -12, -14, -16, -17, -19, -20, -22, -23,
    -24, -26, -27, -29, -30, -32, -33, -34, -36, -37, -38, -39, -41, -42, -43, -44,
    -45, -46, -47, -48, -49, -50, -51, -52, -53, -54, -55, -56, -56, -57, -58, -59,
    -59, -60, -60, -61, -61, -62, -62, -62, -63, -63, -63, -64, -64, -64, -64, -64,
    -64, -64, -64, -64, -64, -64, -63, -63, -63, -62, -62, -62, -61, -61, -60, -60,
    -59, -59, -58, -57, -56, -56, -55, -54, -53, -52, -51, -50, -49, -48, -47, -46,
    -45, -44, -43, -42, -41, -39, -38, -37, -36, -34, -33, -32, -30, -29, -27, -26,
    -24, -23, -22, -20, -19, -17, -16, -14, -12, -11, -9,  -8,  -6,  -5,  -3,  -2,
};

// Waveform magnitude for a vibrato or tremolo phase, with the ProTracker and
// Scream Tracker numbering (0 sine, 1 ramp, 2 square, 3 random). The caller
// adds it for a phase >= 0 and subtracts it for a negative phase.
u16 fx_wave_pt(i8 phase, u8 waveform);
// The same with the Impulse Tracker numbering (0 sine, 1 square, 2 ramp, 3 random).
u16 fx_wave_it(i8 phase, u8 waveform);

// ---------------------------------------------------------------------------
// Shared routines.

// Arpeggio on arp_memory; style 0 ProTracker, 3..5 the Oktalyzer variants,
// 1 and 2 keep the note.
void fx_arpeggio(u16 tick, u16 flags, ChannelState* channel, u8 style);
// Tone portamento step by porta_memory.
void fx_tone_slide(u16 tick, ChannelState* channel);
// Moves the period and the base period `step` units toward target_period;
// a step that would pass the target lands on it.
void fx_porta_step(ChannelState* channel, int step);
// ProTracker vibrato step.
void fx_vibrato(u16 tick, ChannelState* channel);
// The common end of every vibrato: this tick's period is base_period plus
// delta for a phase >= 0, minus delta for a negative phase; then the phase
// advances by the vibrato speed.
void fx_vibrato_apply(ChannelState* channel, u16 delta);
// One tremolo step on the channel's volume: the waveform sample times the
// depth over the divisor (64 for ProTracker, 128 for Scream Tracker), added or
// taken by the phase's sign, then the phase advances on ticks after the first.
void fx_tremolo_step(u16 tick, ChannelState* channel, u16 divisor);
// One tick of a tremor cycle: `on` ticks at the base volume, then `off`
// ticks silent (on + off is never 0).
void fx_tremor_step(ChannelState* channel, unsigned on, unsigned off);
// One tick of a running tremor count-down (Impulse Tracker): when the count
// runs out the phase turns and the count restarts with that phase's length
// (`on` or `off`, both at least 1). It counts only while the channel has a
// sample; a channel that has never run one starts with its on phase.
void fx_tremor_countdown(ChannelState* channel, unsigned on, unsigned off);
// ProTracker volume slide step (no memory).
void fx_volume_slide(ChannelState* channel, u8 x);
// Extended E-subcommands.
void fx_extended(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index, u8 x);
// Scream Tracker volume slide with memory.
void fx_s3m_volume_slide(u16 tick, u16 flags, ChannelState* channel, u8 x);
// The Scream Tracker slide operand, shared with the Impulse Tracker global
// volume slide: x0 slides up by x and 0y down by y on the ticks where
// `coarse` holds, xF up by x and Fy down by y on tick 0 only. Sets amount
// (0 on a tick the slide skips) and returns true; returns false, amount 0,
// for an operand with both nibbles set otherwise, which is no slide at all.
bool fx_s3m_slide_amount(u16 tick, bool coarse, u8 x, int& amount);
// Scream Tracker pitch slides with memory (shared with the ProTracker slides).
void fx_s3m_period_down(u16 tick, ChannelState* channel, u8 x);
void fx_s3m_period_up(u16 tick, ChannelState* channel, u8 x);
// Impulse Tracker tone portamento and vibrato on an operand already read;
// shared with the volume column. The module's rules and flags decide whether
// the portamento memory is the pitch slides' and whether a portamento note
// restarts the envelopes.
void fx_it_tone_porta_step(u16 tick, Module* module, ChannelState* channel, u8 x);
void fx_it_vibrato_step(u16 tick, ChannelState* channel, u8 x);
// Sample offset bookkeeping shared by the offset commands: limits start_pos
// to the channel's sample.
void fx_limit_start_pos(ChannelState* channel);
// The panning commands: when panning effects are enabled, the channel's
// panning and its default panning in the module both become p.
void fx_set_panning(Module* module, ChannelState* channel, i16 channel_index, i16 p);

// ---------------------------------------------------------------------------
// Handlers, opcodes 3..29.
int fx_pt_arpeggio(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_pt_porta_up(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_pt_porta_down(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_pt_tone_porta(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_pt_vibrato(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_pt_tone_porta_volslide(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_pt_vibrato_volslide(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_pt_tremolo(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_pt_panning(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_pt_sample_offset(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_pt_volslide(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_pt_position_jump(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_pt_set_volume(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_pt_pattern_break(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_pt_extended(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_pt_speed_tempo(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_s3m_speed(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_s3m_volslide(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_s3m_slide_down(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_s3m_slide_up(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_s3m_tremor(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_s3m_retrig(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_s3m_tremolo(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_s3m_tempo(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_s3m_fine_vibrato(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_key_off(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_key_fade(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);

// Handlers, opcodes 30..61.
int fx_volume_column(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_xm_vibrato_volslide(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_xm_volslide(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_xm_fine_porta_up(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_xm_fine_porta_down(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_xm_fine_vol_up(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_xm_fine_vol_down(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_xm_global_volume(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_xm_global_volslide(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_xm_envelope_position(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_xm_panslide(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_xm_xfine_porta_up(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_xm_xfine_porta_down(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_it_tone_porta(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_it_vibrato(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_it_tremor(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_it_channel_volume(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_it_channel_volslide(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_it_panslide(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_it_tempo_slide(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_it_fine_vibrato(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_it_global_volslide(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_it_panbrello(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_it_s_command(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
// Zxx through the module's filter macros: the channel's cutoff or resonance.
int fx_it_filter(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_ult_offset(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_med_tempo(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_med_retrig_half(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_med_delay_half(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_med_retrig_third(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);
int fx_okt_arpeggio(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 channel_index);

}  // namespace kestal
