// ProTracker effects (opcodes OP_PT_0 .. OP_PT_F except E) and the slide,
// vibrato and arpeggio routines the other trackers' handlers share.
#include <algorithm>

#include "kestal/module.h"
#include "kestal/pitch.h"
#include "kestal/player.h"
#include "kestal/track.h"
#include "player/fx.h"
#include "player/quirks.h"
#include "player/tempo.h"

namespace kestal {

namespace {

// Portamento up (sign -1) or down (+1) by slide_memory, which holds the
// operand times four.
// With `every_tick` the row's first tick slides too.
void pt_porta(u16 tick, ChannelState* channel, u8 x, int sign, bool every_tick) {
    if (tick == 0 && x != 0) {
        channel->slide_memory = static_cast<u16>(x * 4);
    }
    if ((tick != 0 || every_tick) && channel->params.period != 0) {
        channel->base_period = static_cast<u16>(channel->base_period + sign * channel->slide_memory);
    }
}

}  // namespace

void fx_arpeggio(u16 tick, u16 flags, ChannelState* channel, u8 style) {
    const u8 memory = channel->arp_memory;
    if (memory == 0) {
        return;
    }
    const u8 hi = fx_hi(memory);
    const u8 lo = fx_lo(memory);
    u8 n = channel->params.note;
    const unsigned d = tick % 3u;
    switch (style) {
    case 0:
        if (d == 1) {
            n = static_cast<u8>(n + hi);
        } else if (d == 2) {
            n = static_cast<u8>(n + lo);
        }
        break;
    case 3:
        if (d == 0) {
            n = static_cast<u8>(n - hi);
        } else if (d == 2) {
            n = static_cast<u8>(n + lo);
        }
        break;
    case 4:
        if ((tick & 3u) == 1) {
            n = static_cast<u8>(n + lo);
        } else if ((tick & 3u) == 3) {
            n = static_cast<u8>(n - hi);
        }
        break;
    case 5:
        if (tick != 0) {
            if (d == 1) {
                n = static_cast<u8>(n - hi);
            } else if (d == 2) {
                n = static_cast<u8>(n + lo);
            }
        }
        break;
    default:
        break;
    }
    channel->params.period = static_cast<u16>(pitch_period(flags, static_cast<u16>(n * 2), channel->tuning));
    channel->period_set = 1;
}

void fx_tone_slide(u16 tick, ChannelState* channel) {
    VoiceParams& v = channel->params;
    if (v.fade_level == 0) {
        // The voice has faded out: the sample has to start again.
        v.trigger = v.trigger == TRIGGER_NOTE ? TRIGGER_NOTE : TRIGGER_SAMPLE;
    } else {
        // A new note under tone portamento only restarts the envelopes, as
        // does an instrument alone that restarts them (FastTracker 2).
        v.trigger = (v.trigger == TRIGGER_NOTE || v.trigger == TRIGGER_ENVELOPE) ? TRIGGER_ENVELOPE : TRIGGER_NONE;
    }
    if (tick == 0) {
        channel->base_period = v.period;
        channel->period_set = 1;
    } else {
        fx_porta_step(channel, channel->porta_memory);
    }
}

void fx_porta_step(ChannelState* channel, int step) {
    VoiceParams& v = channel->params;
    const int dist = static_cast<int>(v.period) - static_cast<int>(channel->target_period);
    const int magnitude = dist < 0 ? -dist : dist;
    if (dist == 0 || step > magnitude) {
        v.period = channel->target_period;
        channel->base_period = channel->target_period;
    } else {
        const int toward = dist > 0 ? -step : step;
        channel->base_period = static_cast<u16>(channel->base_period + toward);
        v.period = static_cast<u16>(v.period + toward);
    }
    channel->period_set = 1;
}

void fx_vibrato_apply(ChannelState* channel, u16 delta) {
    const i8 phase = channel->vibrato_phase;
    channel->params.period = phase >= 0 ? static_cast<u16>(channel->base_period + delta)
                                        : static_cast<u16>(channel->base_period - delta);
    channel->period_set = 1;
    channel->vibrato_phase = static_cast<i8>(static_cast<u8>(phase) + channel->vibrato_speed);
}

void fx_vibrato(u16 tick, ChannelState* channel) {
    if (tick == 0) {
        return;
    }
    const u16 w = fx_wave_pt(channel->vibrato_phase, channel->waveforms & 3);
    fx_vibrato_apply(channel, static_cast<u16>(static_cast<u16>((w * channel->vibrato_depth) >> 7) << 2));
}

void fx_volume_slide(ChannelState* channel, u8 x) {
    const u8 lo = fx_lo(x);
    if (lo != 0) {
        channel->base_volume = static_cast<i16>(std::max(channel->base_volume - lo, 0));
    } else {
        channel->base_volume = static_cast<i16>(std::min(channel->base_volume + fx_hi(x), 64));
    }
}

void fx_limit_start_pos(ChannelState* channel) {
    const Sample* sample = channel->params.sample;
    if (sample == nullptr || channel->params.start_pos < 0) {
        return;
    }
    if (static_cast<u32>(channel->params.start_pos) > sample->length) {
        const u32 limit = (sample->flags & (SMP_LOOP | SMP_BIDI)) != 0 ? sample->loop_start : sample->length;
        // Lengths are frame counts well below 2^31; keep the value non-negative
        // whatever a damaged sample header holds.
        channel->params.start_pos = static_cast<i32>(std::min<u32>(limit, 0x7FFFFFFF));
    }
}

int fx_pt_arpeggio(u16 tick, u16 flags, ChannelState* channel, Module*, i16) {
    const u8 x = trk_get_byte();
    if (tick == 0 && !(x == 0 && (flags & MOD_ARP_MEMORY) != 0)) {
        channel->arp_memory = x;
    }
    if (channel->params.period != 0) {
        fx_arpeggio(tick, flags, channel, 0);
    }
    return 0;
}

int fx_pt_porta_up(u16 tick, u16, ChannelState* channel, Module* module, i16) {
    pt_porta(tick, channel, trk_get_byte(), -1, play_has_quirk(*module, QUIRK_SLIDES_ON_EVERY_TICK));
    return 0;
}

int fx_pt_porta_down(u16 tick, u16, ChannelState* channel, Module* module, i16) {
    pt_porta(tick, channel, trk_get_byte(), 1, play_has_quirk(*module, QUIRK_SLIDES_ON_EVERY_TICK));
    return 0;
}

int fx_pt_tone_porta(u16 tick, u16, ChannelState* channel, Module* module, i16) {
    const u8 x = trk_get_byte();
    if (channel->porta_this_tick != 0 && play_has_quirk(*module, QUIRK_DOUBLE_TONE_PORTA)) {
        // A second tone portamento on the row (the effect after the volume
        // column's): its operand is ignored, and the first one's speed,
        // when that set one, doubles and stays in the memory.
        if (tick == 0 && channel->porta_this_tick == 2) channel->porta_memory = static_cast<u16>(channel->porta_memory * 2);
        channel->porta_this_tick = 1;
        return 0;
    }
    channel->porta_this_tick = tick == 0 && x != 0 ? 2 : 1;
    if (tick == 0 && x != 0) {
        channel->porta_memory = static_cast<u16>(x * 4);
    }
    if (channel->params.period != 0) {
        fx_tone_slide(tick, channel);
    }
    return 0;
}

int fx_pt_vibrato(u16 tick, u16, ChannelState* channel, Module*, i16) {
    const u8 x = trk_get_byte();
    if (tick == 0) {
        fx_store_speed_depth(x, channel->vibrato_speed, channel->vibrato_depth);
    }
    if (channel->params.period != 0) {
        fx_vibrato(tick, channel);
    }
    return 0;
}

int fx_pt_tone_porta_volslide(u16 tick, u16, ChannelState* channel, Module*, i16) {
    const u8 x = trk_get_byte();
    if (channel->params.period != 0) {
        fx_tone_slide(tick, channel);
    }
    if (tick != 0) {
        fx_volume_slide(channel, x);
    }
    return 0;
}

int fx_pt_vibrato_volslide(u16 tick, u16, ChannelState* channel, Module*, i16) {
    const u8 x = trk_get_byte();
    if (channel->params.period != 0) {
        fx_vibrato(tick, channel);
    }
    if (tick != 0) {
        fx_volume_slide(channel, x);
    }
    return 0;
}

void fx_tremolo_step(u16 tick, ChannelState* channel, u16 divisor) {
    const i8 phase = channel->tremolo_phase;
    const u16 w = fx_wave_pt(phase, static_cast<u8>((channel->waveforms >> 4) & 3));
    const u16 delta = static_cast<u16>((w * channel->tremolo_depth) / divisor);
    if (phase >= 0) {
        channel->volume = static_cast<i16>(std::min(channel->base_volume + delta, 64));
    } else {
        channel->volume = static_cast<i16>(std::max(channel->base_volume - delta, 0));
    }
    channel->volume_set = 1;
    if (tick != 0) {
        channel->tremolo_phase = static_cast<i8>(static_cast<u8>(phase) + channel->tremolo_speed);
    }
}

int fx_pt_tremolo(u16 tick, u16, ChannelState* channel, Module*, i16) {
    const u8 x = trk_get_byte();
    if (tick == 0) {
        fx_store_speed_depth(x, channel->tremolo_speed, channel->tremolo_depth);
    }
    if (channel->params.period != 0) fx_tremolo_step(tick, channel, 64);
    return 0;
}

void fx_set_panning(Module* module, ChannelState* channel, i16 c, i16 p) {
    if (!module->pan_enabled) {
        return;
    }
    if (c >= 0 && c < MAX_CHANNELS) {
        module->panning[c] = static_cast<u16>(p);
    }
    channel->params.panning = p;
}

int fx_pt_panning(u16, u16, ChannelState* channel, Module* module, i16 c) {
    fx_set_panning(module, channel, c, trk_get_byte());
    return 0;
}

int fx_pt_sample_offset(u16 tick, u16, ChannelState* channel, Module* module, i16) {
    const u8 x = trk_get_byte();
    if (tick != 0) {
        return 0;
    }
    if (x != 0) {
        channel->offset_memory = static_cast<u16>(x << 8);
    }
    channel->params.start_pos = static_cast<i32>(channel->offset_memory | channel->offset_high);
    // FastTracker 2 silences a note whose offset lies past the end of its
    // sample, looped or not: the voice update stops it instead of starting.
    if (!play_has_quirk(*module, QUIRK_OFFSET_PAST_END_SILENT)) {
        fx_limit_start_pos(channel);
    }
    return 0;
}

int fx_pt_volslide(u16 tick, u16, ChannelState* channel, Module*, i16) {
    const u8 x = trk_get_byte();
    if (tick != 0) {
        fx_volume_slide(channel, x);
    }
    return 0;
}

int fx_pt_position_jump(u16 tick, u16, ChannelState*, Module* module, i16) {
    const u8 x = trk_get_byte();
    if (tick != 0 || module->pattern_delay_count != 0) {
        return 0;
    }
    // Whether the jump is followed (a jump to the row being played is not,
    // nor, without loop permission, one to a row played before; with a
    // break on the row it may lead into the current pattern) is decided at
    // the next row start, once every channel's effects of the row have run.
    if (module->position == static_cast<int>(module->num_positions) - 1) {
        module->volume = static_cast<s16>(std::min<int>(module->initial_volume, 128));
    }
    if (module->history != nullptr && play_has_quirk(*module, QUIRK_JUMP_AT_PATTERN_END)) {
        // The jump waits for the pattern's end (the sequencer takes it).
        module->history->pending_jump = static_cast<u16>(x + 1);
        return 0;
    }
    if (x >= module->num_positions && module->wrap_song != 0) {
        // A jump past the order list is the song's end. A song that wraps
        // plays the rest of the row and starts again at the next row start
        // (the jump leads to the end of the list there); one that does not
        // ends here.
        module->position_jump = static_cast<s16>(module->num_positions - module->position + 2);
    } else {
        module->position = x;
        module->position_jump = 2;
    }
    module->row = 0;
    if (module->history != nullptr && module->history->loop_jumped != 0) module->history->jump_after_loop = 1;
    return 0;
}

int fx_pt_set_volume(u16 tick, u16, ChannelState* channel, Module* module, i16) {
    const u8 x = trk_get_byte();
    if (tick != 0) {
        return 0;
    }
    if (x == 255) {
        channel->row_note = 0;
        if (play_has_quirk(*module, QUIRK_IMPULSE_EFFECTS)) {
            // A note cut stops the note at once; the channel volume stays,
            // and an instrument number beside it selects the instrument
            // without starting its sample.
            channel->params.fade_level = 0;
            channel->params.trigger = TRIGGER_NONE;
        } else {
            channel->base_volume = 0;
        }
    } else {
        channel->base_volume = static_cast<i16>(std::min<int>(x, 64));
    }
    return 0;
}

int fx_pt_pattern_break(u16 tick, u16, ChannelState*, Module* module, i16) {
    const u8 x = trk_get_byte();
    if (tick != 0 || module->pattern_delay_count != 0) {
        return 0;
    }
    // The row counts in the pattern that starts; the sequencer bounds it.
    module->pattern_break = x;
    if (module->position_jump == 0) {
        // A break in the last position wraps to the start only when the song
        // may loop: without loop permission every break moves forward, so the
        // song is sure to end.
        const bool last_position = module->position == static_cast<int>(module->num_positions) - 1;
        if (last_position && x != 0 && module->loop_allowed) {
            module->position = 0;
            module->position_jump = 2;
        } else {
            module->position_jump = 3;
        }
    }
    return 0;
}

namespace {

// The defaults a speed or tempo command sets the other one back to.
constexpr u16 RESET_SPEED = 6;
constexpr u16 RESET_TEMPO = 125;

// Whether speed and tempo commands set the other one back to its default:
// the module's rules say so and no row of the song holds both.
bool speed_tempo_resets(const Module& module) {
    if (!play_has_quirk(module, QUIRK_SPEED_TEMPO_RESET)) return false;
    return module.history == nullptr || module.history->tempo_facts.speed_and_tempo_row == 0;
}

}  // namespace

int fx_pt_speed_tempo(u16 tick, u16, ChannelState*, Module* module, i16) {
    const u8 x = trk_get_byte();
    if (tick != 0 || module->pattern_delay_count != 0) {
        return 0;
    }
    if (play_has_quirk(*module, QUIRK_ST2_TEMPO)) {
        // The whole tempo byte: the speed, and with it the fine part the
        // tick length (a speed of 0 leaves both as they are).
        const u8 speed = fx_hi(x);
        if (speed == 0) return 0;
        const u32 fine = st2_fine_tempo(speed, fx_lo(x));
        module->speed = speed;
        module->bpm = static_cast<u16>(fine / TEMPO_FINE_ONE);
        module->bpm_fraction = static_cast<u16>(fine % TEMPO_FINE_ONE);
        module->tick = 0;
        return 0;
    }
    if (module->history != nullptr && module->history->vblank_speeds != 0) {
        // Timed by the vertical blank: every command is a speed.
        if (x != 0) {
            module->speed = x;
            module->tick = 0;
        }
        return 0;
    }
    const u16 threshold = module->tempo_threshold;
    const bool resets = speed_tempo_resets(*module);
    if (module->extended_speed && x >= threshold) {
        // A tempo of 0 would stop the clock; it is never set.
        if (x != 0) {
            module->bpm = x;
            if (resets) module->speed = RESET_SPEED;
        }
    } else if (x != 0) {
        if (x >= threshold) {
            module->speed = static_cast<u16>(std::max(static_cast<int>(threshold) - 1, 1));
        } else {
            module->speed = x;
        }
        if (resets) module->bpm = RESET_TEMPO;
        module->tick = 0;
    }
    return 0;
}

}  // namespace kestal
