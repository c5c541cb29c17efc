// Impulse Tracker effects (OP_IT_*), including the S-command family and the
// filter command.
#include <algorithm>

#include "kestal/core.h"
#include "kestal/module.h"
#include "kestal/player.h"
#include "kestal/track.h"
#include "player/fx.h"
#include "player/quirks.h"

namespace kestal {

namespace {

// Impulse Tracker vibrato on the channel's current memories; the depth scale
// differs between the normal (shift) and fine (divide) forms.
void it_vibrato_apply(ChannelState* channel, bool fine) {
    const u16 w = fx_wave_it(channel->vibrato_phase, channel->waveforms & 3);
    const u16 delta = fine ? static_cast<u16>((w * channel->vibrato_depth) / 256)
                           : static_cast<u16>(static_cast<u16>((w * channel->vibrato_depth) >> 8) << 2);
    fx_vibrato_apply(channel, delta);
}

// The channel volume slide operand: 0y down by y and x0 up by x on every
// tick, Fy down by y and xF up by x on tick 0 only; any other operand does
// not move. Returns the step, upward positive.
int it_slide_amount(u16 tick, u8 x) {
    const u8 hi = fx_hi(x);
    const u8 lo = fx_lo(x);
    if (hi == 0) {
        return -lo;
    }
    if (lo == 0) {
        return hi;
    }
    if (tick != 0) {
        return 0;
    }
    if (hi == 15) {
        return -lo;
    }
    return lo == 15 ? hi : 0;
}

}  // namespace

namespace {

// The channel's note has ended: no voice, a voice the mixer has stopped, or
// one faded out or cut.
bool voice_ended(const ChannelState* channel) {
    return channel->voice == nullptr || channel->params.fade_level == 0 ||
           lib_voice_stopped(static_cast<s8>(channel->voice_index)) != 0;
}

// Impulse Tracker tone portamento. A note under it keeps the playing voice
// (no new note action): the voice glides to the new note, and a note that
// maps to another sample starts that sample on the same voice. The envelopes
// restart only with compatible portamento and an instrument number on the
// row. Onto a note that has ended the new note simply starts. The slide
// moves the base period, so that a pitch slide on the same tick adds to it,
// and the target is forgotten once it is reached.
// With keeps_key (Impulse Tracker) the note under the portamento leaves the
// key off and fade-out of the note it slides from as they were, unless the
// envelopes restart.
void it_tone_porta(u16 tick, ChannelState* channel, bool compatible, bool keeps_key) {
    VoiceParams& v = channel->params;
    if (tick == 0) {
        if (v.trigger != TRIGGER_NOTE) {
            return;
        }
        if (channel->prev_note == 0 || v.period == 0 || voice_ended(channel)) {
            channel->porta_target_active = 0;
            return;
        }
        const u8 envelopes = compatible && channel->row_instrument != 0 ? TRIGGER_ENVELOPE : TRIGGER_NONE;
        v.trigger = static_cast<u8>((channel->sample_changed != 0 ? TRIGGER_SAMPLE : TRIGGER_NONE) | envelopes);
        if (keeps_key && envelopes == TRIGGER_NONE) v.key_state = channel->voice->params.key_state;
        channel->base_period = v.period;
        return;
    }
    if (channel->porta_target_active == 0) {
        return;
    }
    const int step = channel->porta_memory * 4;
    const int dist = static_cast<int>(channel->base_period) - static_cast<int>(channel->target_period);
    const int magnitude = dist < 0 ? -dist : dist;
    if (dist == 0 || step >= magnitude) {
        channel->base_period = channel->target_period;
        channel->porta_target_active = 0;
    } else {
        channel->base_period = static_cast<u16>(channel->base_period + (dist > 0 ? -step : step));
    }
}

}  // namespace

void fx_it_tone_porta_step(u16 tick, Module* module, ChannelState* channel, u8 x) {
    VoiceParams& v = channel->params;
    const bool impulse = module != nullptr && play_has_quirk(*module, QUIRK_IMPULSE_EFFECTS);
    const bool compatible = impulse && (module->flags & MOD_COMPAT_GXX) != 0;
    if (impulse && !compatible) {
        // One memory for the pitch slides and the portamento.
        if (x != 0) {
            channel->slide_memory = x;
        } else {
            x = static_cast<u8>(channel->slide_memory & 0xFF);
        }
        channel->porta_memory = x;
    } else if (x != 0) {
        channel->porta_memory = x;
    }
    if (impulse) {
        it_tone_porta(tick, channel, compatible, play_has_quirk(*module, QUIRK_PORTA_KEEPS_KEY));
        return;
    }
    if (channel->prev_note == 0 || v.period == 0) {
        return;
    }
    if (tick == 0) {
        if (channel->sample_changed != 0) {
            // The note switched sample: it starts normally.
            v.trigger = TRIGGER_NOTE;
            v.start_pos = -1;
        } else {
            v.trigger = v.trigger == TRIGGER_NOTE ? TRIGGER_ENVELOPE : TRIGGER_NONE;
        }
        channel->base_period = v.period;
        channel->period_set = 1;
    } else {
        fx_porta_step(channel, channel->porta_memory * 4);
    }
}

void fx_it_vibrato_step(u16 tick, ChannelState* channel, u8 x) {
    if (tick == 0) {
        fx_store_speed_depth(x, channel->vibrato_speed, channel->vibrato_depth);
    }
    if (channel->params.period != 0) {
        it_vibrato_apply(channel, false);
    }
}

int fx_it_tone_porta(u16 tick, u16, ChannelState* channel, Module* module, i16) {
    const u8 x = trk_get_byte();
    fx_it_tone_porta_step(tick, module, channel, x);
    return 0;
}

int fx_it_vibrato(u16 tick, u16, ChannelState* channel, Module*, i16) {
    const u8 x = trk_get_byte();
    fx_it_vibrato_step(tick, channel, x);
    return 0;
}

int fx_it_tremor(u16, u16, ChannelState* channel, Module* module, i16) {
    const u8 x = fx_recall(trk_get_byte(), channel->tremor_memory);
    if (play_has_quirk(*module, QUIRK_TREMOR_COUNTDOWN)) {
        // A count of 0 stands for 1.
        fx_tremor_countdown(channel, std::max(fx_hi(x), u8{1}), std::max(fx_lo(x), u8{1}));
        return 0;
    }
    // A non-zero x gives a cycle of at least one tick.
    if (x != 0) {
        fx_tremor_step(channel, fx_hi(x), fx_lo(x));
    }
    return 0;
}

int fx_it_channel_volume(u16, u16, ChannelState* channel, Module*, i16) {
    const u8 x = trk_get_byte();
    const int level = static_cast<i8>(x);
    channel->params.channel_level = static_cast<i8>(std::clamp(level, 0, 64));
    return 0;
}

int fx_it_channel_volslide(u16 tick, u16, ChannelState* channel, Module*, i16) {
    const u8 x = fx_recall(trk_get_byte(), channel->chanvol_slide_memory);
    const int level = channel->params.channel_level + it_slide_amount(tick, x);
    channel->params.channel_level = static_cast<i8>(std::clamp(level, 0, 64));
    return 0;
}

int fx_it_panslide(u16 tick, u16, ChannelState* channel, Module* module, i16) {
    const u8 x = fx_recall(trk_get_byte(), channel->pan_slide_memory);
    if (!module->pan_enabled) {
        return 0;
    }
    // The panning moves the other way, four units a step: 0y to the right.
    int p = channel->params.panning == PAN_SURROUND ? 128 : channel->params.panning;
    p -= 4 * it_slide_amount(tick, x);
    channel->params.panning = static_cast<i16>(std::clamp(p, 0, 255));
    return 0;
}

int fx_it_tempo_slide(u16, u16, ChannelState*, Module* module, i16) {
    const u8 x = trk_get_byte();
    if (module->pattern_delay_count != 0) {
        return 0;
    }
    // The step is taken in 16 bits and the result read as a signed value
    // before it is held to 1..255.
    const u16 stepped = (x & 0x10) != 0 ? static_cast<u16>(module->bpm + fx_lo(x))
                                        : static_cast<u16>(module->bpm - x);
    const int bpm = static_cast<s16>(stepped);
    module->bpm = static_cast<u16>(std::clamp(bpm, 1, 255));
    return 0;
}

int fx_it_fine_vibrato(u16 tick, u16, ChannelState* channel, Module*, i16) {
    const u8 x = trk_get_byte();
    if (tick == 0) {
        fx_store_speed_depth(x, channel->vibrato_speed, channel->vibrato_depth);
    }
    if (channel->params.period != 0) {
        it_vibrato_apply(channel, true);
    }
    return 0;
}

int fx_it_global_volslide(u16 tick, u16, ChannelState* channel, Module* module, i16) {
    // Impulse Tracker keeps the slide's memory per channel.
    u8& memory = play_has_quirk(*module, QUIRK_IMPULSE_EFFECTS) ? channel->global_slide_memory : module->global_slide;
    const u8 x = fx_recall(trk_get_byte(), memory);
    int amount;
    fx_s3m_slide_amount(tick, tick != 0, x, amount);
    module->volume = static_cast<s16>(std::clamp(module->volume + amount, 0, 128));
    return 0;
}

int fx_it_panbrello(u16 tick, u16, ChannelState* channel, Module* module, i16 c) {
    const u8 x = trk_get_byte();
    if (tick == 0) {
        if (fx_lo(x) != 0) {
            channel->panbrello_depth = fx_lo(x);
        }
        if (fx_hi(x) != 0) {
            channel->panbrello_speed = static_cast<i8>(fx_hi(x));
        }
    }
    if (!module->pan_enabled) {
        return 0;
    }
    const u8 q = channel->panbrello_phase;
    int w;
    switch (channel->panbrello_waveform) {
    case 0:
        w = PANBRELLO_SINE[q];
        break;
    case 1:
        w = q < 128 ? 64 : 0;
        break;
    case 2:
        w = (q * 8) & 255;
        break;
    case 3:
        w = fx_random(256);
        break;
    default:
        w = 0;
        break;
    }
    const int centre = (c >= 0 && c < MAX_CHANNELS) ? module->panning[c] : PAN_CENTER;
    const int p = centre + (w * channel->panbrello_depth) / 8;
    channel->params.panning = static_cast<i16>(std::clamp(p, 0, 255));
    channel->panbrello_phase = static_cast<u8>(q + static_cast<u8>(channel->panbrello_speed));
    return 0;
}

int fx_it_s_command(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 c) {
    const u8 x = trk_get_byte();
    u8 command;
    u8 lo;
    if (x == 0) {
        command = channel->s_command_memory;
        lo = channel->s_param_memory;
    } else {
        command = fx_hi(x);
        lo = fx_lo(x);
        channel->s_command_memory = command;
        channel->s_param_memory = lo;
    }
    // Both memories are nibbles; keep them so whatever was stored.
    command &= 0x0F;
    lo &= 0x0F;
    // E-command equivalents, by S-command number.
    const auto as_e = [&](u8 e) {
        fx_extended(tick, flags, channel, module, c, static_cast<u8>((e << 4) | lo));
    };
    switch (command) {
    case 0x1:
        as_e(0x3);
        break;
    case 0x2:
        as_e(0x5);
        break;
    case 0x3:
        as_e(0x4);
        break;
    case 0x4:
        as_e(0x7);
        break;
    case 0x5:
        channel->panbrello_waveform = lo;
        break;
    case 0x6:
        as_e(0xE);
        break;
    case 0x7:
        play_nna_command(module, channel, lo);
        break;
    case 0x8:
        as_e(0x8);
        break;
    case 0x9:
        // S9E and S9F play the sample forwards and backwards; the other
        // values give surround.
        if (lo == 0xE || lo == 0xF) {
            if (tick == 0) channel->params.play_backwards = lo == 0xF ? 1 : 0;
        } else {
            fx_set_panning(module, channel, c, PAN_SURROUND);
        }
        break;
    case 0xA:
        if (tick == 0) {
            channel->offset_high = static_cast<u32>(lo) << 16;
            channel->params.start_pos = static_cast<i32>(channel->offset_memory | channel->offset_high);
            fx_limit_start_pos(channel);
        }
        break;
    case 0xB:
        as_e(0x6);
        break;
    case 0xC:
        if (lo == 0) {
            lo = 1;
        }
        as_e(0xC);
        break;
    case 0xD:
        as_e(0xD);
        break;
    case 0xE:
        as_e(0xE);
        break;
    default:  // S0x and SFx do nothing
        break;
    }
    return 0;
}

int fx_it_filter(u16 tick, u16, ChannelState* channel, Module* module, i16) {
    const u8 kind = trk_get_byte();
    const u8 value = trk_get_byte();
    const u8 base = static_cast<u8>(kind & ~FILTER_SMOOTH);
    if (base != FILTER_CUTOFF && base != FILTER_RESONANCE) return 0;
    const bool cutoff = base == FILTER_CUTOFF;
    int target = value;
    if ((kind & FILTER_SMOOTH) != 0) {
        // Glide from the value at the row's start, reaching the target on
        // the row's last tick.
        const VoiceParams& p = channel->params;
        if (tick == 0) {
            const u8 open = cutoff ? 127 : 0;
            const u8 now = cutoff ? p.filter_cutoff : p.filter_resonance;
            channel->filter_glide_from = p.filter_on != 0 ? now : open;
        }
        const int ticks = module != nullptr && module->speed > 0 ? module->speed : 1;
        const int from = channel->filter_glide_from;
        target = from + ((value - from) * (tick + 1)) / ticks;
    } else if (tick != 0) {
        return 0;
    }
    if (cutoff) {
        play_set_filter(channel->params, target, -1);
    } else {
        play_set_filter(channel->params, -1, target);
    }
    return 0;
}

}  // namespace kestal
