// The passes the sequencer runs every tick and the routines they share with
// the effect handlers. Internal header.
#pragma once

#include "kestal/module.h"
#include "kestal/types.h"
#include "player/state.h"

namespace kestal {

// Passes run by every tick, in this order.
void play_read_notes(Module* module);
// On a repeat of a row by a pattern delay: the notes of the channels whose
// row delays its note are read again, so that they sound again.
void play_repeat_delayed_notes(Module* module);
void play_run_effects(Module* module);
void play_apply_note_actions(Module* module);
void play_assign_voices(Module* module);
void play_late_nna_pass(Module* module);
void play_update_voices(Module* module, int fade_factor);

// Random numbers: (range x r) / 32768 for r drawn from the current context's
// generator reduced to 15 bits, that is 0 .. range - 1.
int fx_random(int range);

// Runs one channel's effect opcodes of the current row through the dispatch
// table; returns the OR of the handlers' results (1 = explicit volume slide).
int play_dispatch_effects(Module* module, int channel_index, ChannelState* channel);
// Chooses a music voice for a new note: a free one, else the quietest
// stealable one; -1 when none may be taken.
int play_find_voice(Module* module);
// The S7x past-note / new-note-action / envelope switch commands.
void play_nna_command(Module* module, ChannelState* channel, u8 x);
// The channel's resonant filter: cutoff and resonance 0-127, a negative value
// keeping the one set; the first setting starts from the open filter.
void play_set_filter(VoiceParams& params, int cutoff, int resonance);
// A note of an instrument with its own filter settings applies them.
void play_apply_instrument_filter(ChannelState* channel, const Instrument* instrument);
// Key off: the key is released, and the fade-out starts at once unless the
// volume envelope (by env_flags) is on and does not loop.
void play_release_key(VoiceParams& params, u8 env_flags);

// Envelopes of the voice update.
// Tick n of an envelope outputs its position n: play_env_start outputs
// position 0 (its first point), each play_env_step the next position. The
// voice's key state decides whether a sustain holds; the end of an envelope
// with ENV_END_FADE starts the voice's fade-out.
s16 play_env_start(EnvelopeState* state, const Envelope* envelope, VoiceState* voice);
s16 play_env_step(VoiceState* voice, EnvelopeState* state, s16 default_value);
// Moves a running envelope to a tick position, held to its last point; the
// next step outputs the value there.
void play_env_set_position(EnvelopeState* state, int position);
s16 play_apply_pan_envelope(s16 envelope_value, s16 panning);
// A new note's envelope continues the one of the channel's previous voice
// (from) when it carries and is the same instrument's; true when it did.
bool play_env_carry(VoiceState* voice, EnvelopeState* state, const Envelope* envelope,
                    const VoiceState* from, EnvelopeState VoiceState::*which);
// The voice's loop and direction follow its key and its channel: a released
// key leaves the sustain loop, a change of direction is sent once.
void play_update_voice_loop(VoiceState* voice, s8 voice_number);
// The voice's filter setting, its cutoff scaled by a filter envelope value
// 0-64 (negative: none), sent to the mixer when it changes.
void play_update_voice_filter(VoiceState* voice, s8 voice_number, int envelope);

}  // namespace kestal
