// The extended E-commands: fine slides, waveforms, finetune, pattern loop,
// retrigger, note cut and delay, pattern delay. The Impulse Tracker S-commands
// and the OctaMED F-commands come here too.
#include <algorithm>

#include "kestal/module.h"
#include "kestal/pitch.h"
#include "kestal/player.h"
#include "kestal/track.h"
#include "player/fx.h"
#include "player/quirks.h"

namespace kestal {

namespace {

// The loop state a pattern loop command works on: the channel's own, except
// in Scream Tracker 3, which keeps one loop for the whole pattern (held in
// the first channel's state).
ChannelState* loop_state(ChannelState* channel, Module* module) {
    if (play_has_quirk(*module, QUIRK_PATTERN_WIDE_LOOP) && module->channels != nullptr && module->num_channels > 0) {
        return &module->channels[0];
    }
    return channel;
}

// The channel index of a loop state; -1 when it is not one of the module's.
int loop_index(const ChannelState* loop, const Module* module) {
    if (module->channels == nullptr || loop < module->channels || loop >= module->channels + module->num_channels)
        return -1;
    return static_cast<int>(loop - module->channels);
}

// Whether a channel other than `loop` has a loop running (its count not
// yet run out).
bool other_loop_runs(const ChannelState* loop, const Module* module) {
    if (module->channels == nullptr) return false;
    for (int c = 0; c < module->num_channels; ++c) {
        const ChannelState& other = module->channels[c];
        if (&other != loop && other.loop_count != 0) return true;
    }
    return false;
}

void pattern_loop(ChannelState* channel, Module* module, u8 count) {
    ChannelState* loop = loop_state(channel, module);
    // The row this tick plays; an earlier channel's loop on the same row
    // may already have moved Module.row to its target.
    const u16 row = module->playing_row;
    const bool solo = play_has_quirk(*module, QUIRK_SOLO_LOOPS);
    if (count == 0) {
        // Remember the loop start; -1 stands for row 0.
        loop->loop_row = static_cast<i16>(row - 1);
        return;
    }
    if (loop->loop_count != 0) {
        loop->loop_count = static_cast<u16>(loop->loop_count - 1);
    } else {
        // While another channel's loop runs, this one does not start.
        if (solo && other_loop_runs(loop, module)) return;
        loop->loop_count = count;
    }
    if (loop->loop_count != 0) {
        if (loop->loop_row == -2) {
            loop->loop_row = static_cast<i16>(row - 1);
        }
        // A later channel's loop on the same row wins, whichever target the
        // earlier one chose.
        if (loop->loop_row < 0) {
            // Back to row 0: the next row advance must leave the row at 0.
            module->row_advance_skip = 1;
            module->row = 0;
        } else {
            module->row_advance_skip = 0;
            module->row = static_cast<u16>(loop->loop_row);
        }
        const u16 target = static_cast<u16>(loop->loop_row < 0 ? 0 : loop->loop_row + 1);
        // FastTracker 2 keeps the loop start as the row the next pattern
        // starts at; every position change clears it.
        if (play_has_quirk(*module, QUIRK_LOOP_START_BREAKS)) {
            module->pattern_break = target;
        }
        if (module->history != nullptr) {
            module->history->loop_jumped = 1;
            module->history->loop_target = target;
            module->history->loop_jumper = static_cast<i16>(loop_index(loop, module));
            module->history->loop_spent = 0;
        }
        return;
    }
    // The loop has run out. When it is the loop that an earlier channel's
    // command on this row sent back, the row still goes back, but with no
    // loop running.
    if (module->history != nullptr && module->history->loop_jumped != 0 &&
        module->history->loop_jumper == loop_index(loop, module))
        module->history->loop_spent = 1;
    if (solo || play_has_quirk(*module, QUIRK_FINISHED_LOOP_KEEPS_START)) {
        // The start stays where it was: the next loop command without a
        // start of its own goes back there.
    } else if (play_has_quirk(*module, QUIRK_LOOPS_CHAIN)) {
        // Impulse Tracker and Scream Tracker 3 start the next loop on the
        // row after the one that ended, so that loops in a row chain.
        loop->loop_row = static_cast<i16>(row);
    } else {
        loop->loop_row = -2;
    }
}

// A fine slide by `steps` frequency steps up (sign 1) or down (-1): the
// period becomes the one of the new frequency. A slide down past 1 Hz stays
// at 1 Hz.
void frequency_fine_slide(ChannelState* channel, u32 steps, int sign) {
    const u32 period = channel->base_period;
    if (period == 0 || steps == 0) return;
    const u32 hz = pitch_frequency(0, period);
    const u32 delta = steps * QUIRK_FREQUENCY_STEP_HZ;
    u32 target = sign > 0 ? hz + delta : (hz > delta + 1 ? hz - delta : 1u);
    // The period as the clock over the frequency, rounded: PERIOD_CLOCK is
    // the frequency of period 1.
    const u32 clock = pitch_frequency(0, 1);
    u32 next = (clock + target / 2) / target;
    if (next < 1) next = 1;
    if (next > 0xFFFF) next = 0xFFFF;
    channel->base_period = static_cast<u16>(next);
}

// Whether a note played `count` times in a row of `speed` ticks, at the
// ticks k * speed / count (rounded down) for k = 0 .. count - 1, plays again
// on `tick`. Tick 0 is the row's own note and never counts here.
bool retrigger_on_row_tick(u16 tick, u16 speed, u8 count) {
    if (tick == 0 || count == 0 || speed == 0) return false;
    const u32 k = (static_cast<u32>(tick) * count + speed - 1) / speed;
    return k < count && k * speed / count == tick;
}

}  // namespace

void fx_extended(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 c, u8 x) {
    VoiceParams& v = channel->params;
    const u8 lo = static_cast<u8>(x & 0x0F);
    switch (x >> 4) {
    case 0x1:  // fine slide up
        if (tick == 0 && v.period != 0 && play_has_quirk(*module, QUIRK_FREQUENCY_FINE_SLIDES)) {
            frequency_fine_slide(channel, lo, 1);
        } else if (tick == 0 && v.period != 0) {
            channel->base_period = static_cast<u16>(channel->base_period - lo * 4);
        }
        break;
    case 0x2:  // fine slide down
        if (tick == 0 && v.period != 0 && play_has_quirk(*module, QUIRK_FREQUENCY_FINE_SLIDES)) {
            frequency_fine_slide(channel, lo, -1);
        } else if (tick == 0 && v.period != 0) {
            channel->base_period = static_cast<u16>(channel->base_period + lo * 4);
        }
        break;
    case 0x4:  // vibrato waveform
        channel->waveforms = static_cast<u8>((channel->waveforms & 0xF0) | lo);
        break;
    case 0x5:  // set finetune
        if (v.period != 0) {
            channel->tuning = (flags & MOD_FT_PERIODS) != 0 ? static_cast<u32>(lo + 128) : FINETUNE_FREQUENCY[lo];
            channel->base_period = static_cast<u16>(pitch_period(flags, static_cast<u16>(v.note * 2), channel->tuning));
        }
        break;
    case 0x6:  // pattern loop
        // With backward jumps disabled the loop counts once per visit of the
        // row: a row repeated by a pattern delay would otherwise restart the
        // loop it has just finished, and a loop and a delay on one row would
        // never let the song end. When the song may loop anyway, the repeats
        // count as rows of their own.
        if (tick == 0 && (module->loop_allowed != 0 || module->pattern_delay_count == 0)) {
            pattern_loop(channel, module, lo);
        }
        break;
    case 0x7:  // tremolo waveform
        channel->waveforms = static_cast<u8>((channel->waveforms & 0x0F) | (lo << 4));
        break;
    case 0x8:  // panning
        fx_set_panning(module, channel, c, lo <= 8 ? static_cast<i16>(lo << 4) : static_cast<i16>(lo * 17));
        break;
    case 0x9: {  // retrigger
        if (play_has_quirk(*module, QUIRK_RETRIGGER_COUNT_PER_ROW)) {
            if (retrigger_on_row_tick(tick, module->speed, lo) && v.period != 0) v.trigger = TRIGGER_NOTE;
            break;
        }
        const bool acts = tick == 0 ? ((flags & MOD_ZERO_RETRIG) != 0 && lo == 0) : lo != 0;
        if (acts) {
            if (channel->retrig_count == 0) {
                if (v.period != 0) {
                    v.trigger = TRIGGER_NOTE;
                }
                channel->retrig_count = static_cast<i8>(lo);
            }
            channel->retrig_count = static_cast<i8>(channel->retrig_count - 1);
        }
        break;
    }
    case 0xA:  // fine volume up
        if (tick == 0) {
            channel->base_volume = static_cast<i16>(std::min(channel->base_volume + lo, 64));
        }
        break;
    case 0xB:  // fine volume down
        if (tick == 0) {
            channel->base_volume = static_cast<i16>(std::max(channel->base_volume - lo, 0));
        }
        break;
    case 0xC:  // note cut
        if (tick >= lo) {
            channel->base_volume = 0;
        }
        break;
    case 0xD:  // note delay
        if (tick == 0) {
            v.delay_ticks = lo;
            channel->note_delayed = lo != 0 ? 1 : 0;
        } else if (v.delay_ticks != 0) {
            v.delay_ticks = static_cast<u8>(v.delay_ticks - 1);
            // The held tremor starts afresh on the delayed note's tick, with
            // or without a note on the row.
            if (v.delay_ticks == 0 && play_has_quirk(*module, QUIRK_HELD_TREMOR)) channel->tremor_phase = HELD_TREMOR_FRESH;
        }
        break;
    case 0xE:  // pattern delay
        // Impulse Tracker takes the first delay of a row, the others the last.
        if (tick == 0 && module->pattern_delay_count == 0 &&
            (!play_has_quirk(*module, QUIRK_FIRST_PATTERN_DELAY) || module->pattern_delay == 0)) {
            module->pattern_delay = static_cast<u8>(lo + 1);
        }
        break;
    default:  // E0x, E3x and EFx do nothing
        break;
    }
}

int fx_pt_extended(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 c) {
    const u8 x = trk_get_byte();
    fx_extended(tick, flags, channel, module, c, x);
    return 0;
}

}  // namespace kestal
