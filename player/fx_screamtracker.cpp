// Scream Tracker effects (OP_S3M_*), key off and key fade, and the volume and
// pitch slides with memory that the volume column and carried slides share.
#include <algorithm>

#include "kestal/module.h"
#include "kestal/player.h"
#include "kestal/track.h"
#include "player/fx.h"
#include "player/quirks.h"

namespace kestal {

namespace {

// The pitch slides down (sign +1, the period grows) and up (-1). The memory
// is shared with the ProTracker slides; its low byte is the operand.
void s3m_period_slide(u16 tick, ChannelState* channel, u8 x, int sign) {
    if (x != 0) {
        channel->slide_memory = x;
    } else {
        x = static_cast<u8>(channel->slide_memory & 0xFF);
    }
    const u8 hi = fx_hi(x);
    const u8 lo = fx_lo(x);
    int amount = 0;
    if (hi == 15) {
        if (tick == 0) {
            amount = lo * 4;
        }
    } else if (hi == 14) {
        if (tick == 0) {
            amount = lo;
        }
    } else if (tick != 0) {
        amount = x * 4;
    }
    channel->base_period = static_cast<u16>(channel->base_period + sign * amount);
}

}  // namespace

bool fx_s3m_slide_amount(u16 tick, bool coarse, u8 x, int& amount) {
    const u8 hi = fx_hi(x);
    const u8 lo = fx_lo(x);
    amount = 0;
    if (lo == 0) {
        if (coarse) {
            amount = hi;
        }
    } else if (hi == 0) {
        if (coarse) {
            amount = -lo;
        }
    } else if (lo == 15) {
        if (tick == 0) {
            amount = hi;
        }
    } else if (hi == 15) {
        if (tick == 0) {
            amount = -lo;
        }
    } else {
        return false;
    }
    return true;
}

void fx_s3m_volume_slide(u16 tick, u16 flags, ChannelState* channel, u8 x) {
    x = fx_recall(x, channel->volslide_memory);
    const bool running_tick = tick != 0 || (flags & MOD_SLIDE_TICK0) != 0;
    int amount;
    // Not a slide: the volume is left as it is, not even held to its range.
    if (!fx_s3m_slide_amount(tick, running_tick, x, amount)) {
        return;
    }
    channel->base_volume = static_cast<i16>(std::clamp(channel->base_volume + amount, 0, 64));
}

void fx_s3m_period_down(u16 tick, ChannelState* channel, u8 x) { s3m_period_slide(tick, channel, x, 1); }

void fx_s3m_period_up(u16 tick, ChannelState* channel, u8 x) { s3m_period_slide(tick, channel, x, -1); }

int fx_s3m_speed(u16 tick, u16, ChannelState*, Module* module, i16) {
    u8 x = trk_get_byte();
    if (tick != 0 || module->pattern_delay_count != 0) {
        return 0;
    }
    if (x > 128) {
        x = static_cast<u8>(x - 128);
    }
    if (x != 0) {
        module->speed = x;
        module->tick = 0;
    }
    return 0;
}

int fx_s3m_volslide(u16 tick, u16 flags, ChannelState* channel, Module*, i16) {
    const u8 x = trk_get_byte();
    fx_s3m_volume_slide(tick, flags, channel, x);
    return 1;
}

int fx_s3m_slide_down(u16 tick, u16, ChannelState* channel, Module*, i16) {
    const u8 x = trk_get_byte();
    if (channel->params.period != 0) {
        fx_s3m_period_down(tick, channel, x);
    }
    return 0;
}

int fx_s3m_slide_up(u16 tick, u16, ChannelState* channel, Module*, i16) {
    const u8 x = trk_get_byte();
    if (channel->params.period != 0) {
        fx_s3m_period_up(tick, channel, x);
    }
    return 0;
}

void fx_tremor_step(ChannelState* channel, unsigned on, unsigned off) {
    channel->tremor_phase = static_cast<u8>(channel->tremor_phase % (on + off));
    channel->volume = channel->tremor_phase < on ? channel->base_volume : static_cast<i16>(0);
    channel->volume_set = 1;
    channel->tremor_phase = static_cast<u8>(channel->tremor_phase + 1);
}

void fx_tremor_countdown(ChannelState* channel, unsigned on, unsigned off) {
    if (channel->params.sample != nullptr) {
        if (channel->tremor_phase == 0) {
            channel->tremor_on = channel->tremor_on != 0 ? 0 : 1;
            channel->tremor_phase = static_cast<u8>(channel->tremor_on != 0 ? on : off);
        }
        channel->tremor_phase = static_cast<u8>(channel->tremor_phase - 1);
    }
    channel->volume = channel->tremor_on != 0 ? channel->base_volume : static_cast<i16>(0);
    channel->volume_set = 1;
}

namespace {

// The held tremor's step on a tick after the row's first: the state's bit 7
// is the phase (set: on), its low bits the ticks left; when they run out
// the phase turns, for x + 1 ticks on or y + 1 off. The silence of an off
// phase holds past the row (ChannelState.tremor_muted).
void held_tremor_step(u16 tick, ChannelState* channel, u8 x) {
    constexpr u8 ON = 0x80;
    if (tick == 0) {
        // A count started afresh begins with this row; a silence the
        // tremor left ends.
        if (channel->tremor_phase == HELD_TREMOR_FRESH) {
            channel->tremor_phase = HELD_TREMOR_STARTED;
            channel->tremor_muted = 0;
        }
        return;
    }
    if (channel->tremor_phase == HELD_TREMOR_STARTED) channel->tremor_phase = 0;  // the on phase comes next
    u8 phase = channel->tremor_phase & ON;
    int left = (channel->tremor_phase & 0x7F) - 1;
    if (left < 0) {
        left = phase != 0 ? fx_lo(x) : fx_hi(x);
        phase = phase != 0 ? 0 : ON;
    }
    channel->tremor_phase = static_cast<u8>(phase | left);
    channel->tremor_muted = phase != 0 ? 0 : 1;
    channel->volume = phase != 0 ? channel->base_volume : static_cast<i16>(0);
    channel->volume_set = 1;
}

}  // namespace

int fx_s3m_tremor(u16 tick, u16, ChannelState* channel, Module* module, i16) {
    const u8 x = fx_recall(trk_get_byte(), channel->tremor_memory);
    if (play_has_quirk(*module, QUIRK_HELD_TREMOR)) {
        held_tremor_step(tick, channel, x);
    } else if (play_has_quirk(*module, QUIRK_TREMOR_COUNTDOWN)) {
        // Impulse Tracker's tremor with old effects: x + 1 ticks on, y + 1 off.
        fx_tremor_countdown(channel, fx_hi(x) + 1u, fx_lo(x) + 1u);
    } else if (play_has_quirk(*module, QUIRK_IMPULSE_EFFECTS)) {
        // Impulse Tracker's tremor with old effects runs on every tick, also
        // at speed 1, and an empty memory reads as one tick on, one off.
        fx_tremor_step(channel, fx_hi(x) + 1u, fx_lo(x) + 1u);
    } else if (x != 0 && tick != 0) {
        fx_tremor_step(channel, fx_hi(x) + 1u, fx_lo(x) + 1u);
    }
    return 0;
}

int fx_s3m_retrig(u16 tick, u16 flags, ChannelState* channel, Module*, i16) {
    const u8 x = trk_get_byte();
    VoiceParams& v = channel->params;
    if (v.period == 0) {
        return 0;
    }
    if (x != 0) {
        channel->retrig_volume_mode = fx_hi(x);
        channel->retrig_interval = fx_lo(x);
    }
    if (channel->retrig_interval == 0) {
        return 0;
    }
    if (channel->retrig_count == 0) {
        if (v.trigger != TRIGGER_NOTE) {
            v.trigger = TRIGGER_SAMPLE;
        }
        channel->retrig_count = static_cast<i8>(channel->retrig_interval);
        if (tick != 0 || (flags & MOD_SLIDE_TICK0) != 0) {
            const u8 mode = channel->retrig_volume_mode;
            int volume = channel->base_volume;
            if (mode >= 1 && mode <= 5) {
                volume -= 1 << (mode - 1);
            } else if (mode == 6) {
                volume = volume * 2 / 3;
            } else if (mode == 7) {
                volume /= 2;
            } else if (mode >= 9 && mode <= 13) {
                volume += 1 << (mode - 9);
            } else if (mode == 14) {
                volume = volume * 3 / 2;
            } else if (mode == 15) {
                volume *= 2;
            }
            if (mode != 0) {
                channel->base_volume = static_cast<i16>(std::clamp(volume, 0, 64));
            }
        }
    }
    channel->retrig_count = static_cast<i8>(channel->retrig_count - 1);
    return 0;
}

int fx_s3m_tremolo(u16 tick, u16, ChannelState* channel, Module*, i16) {
    const u8 x = trk_get_byte();
    if (tick == 0) {
        fx_store_speed_depth(x, channel->tremolo_speed, channel->tremolo_depth);
    }
    fx_tremolo_step(tick, channel, 128);
    return 0;
}

int fx_s3m_tempo(u16 tick, u16, ChannelState*, Module* module, i16) {
    const u8 x = trk_get_byte();
    if (tick == 0 && module->pattern_delay_count == 0) {
        module->bpm = std::max<u16>(x, play_min_tempo(module));
    }
    return 0;
}

int fx_s3m_fine_vibrato(u16 tick, u16, ChannelState* channel, Module*, i16) {
    const u8 x = trk_get_byte();
    if (tick == 0) {
        fx_store_speed_depth(x, channel->vibrato_speed, channel->vibrato_depth);
        return 0;
    }
    if (channel->params.period != 0) {
        const u16 w = fx_wave_pt(channel->vibrato_phase, channel->waveforms & 3);
        fx_vibrato_apply(channel, static_cast<u16>((w * channel->vibrato_depth) / 256));
    }
    return 0;
}

int fx_key_off(u16, u16, ChannelState* channel, Module*, i16) {
    play_release_key(channel->params, channel->params.vol_env_flags);
    return 0;
}

int fx_key_fade(u16 tick, u16, ChannelState* channel, Module* module, i16) {
    const u8 x = trk_get_byte();
    VoiceParams& v = channel->params;
    if (play_has_quirk(*module, QUIRK_KEY_FADE_ON_ROW_TICK)) {
        // Once, on tick x of the row counted across the repeats of a pattern
        // delay (never when the row is shorter). Without a volume envelope
        // the volume drops to 0 and the sample runs on, so a later volume
        // command is heard again while the fade-out runs; on the row's
        // first tick the row's own volume or instrument number comes after
        // the drop and is heard.
        if (channel->row_ticks == x) {
            v.key_state = KEY_RELEASED | KEY_FADING;
            const bool row_volume_after = x == 0 && (channel->row_sets_volume != 0 || channel->row_instrument != 0);
            if ((v.vol_env_flags & ENV_ON) == 0 && !row_volume_after) {
                channel->base_volume = 0;
            }
        }
        return 0;
    }
    if (tick >= x || tick + 1 == module->speed) {
        v.key_state = KEY_RELEASED | KEY_FADING;
        if ((v.vol_env_flags & ENV_ON) == 0) {
            v.fade_level = 0;
        }
    }
    return 0;
}

}  // namespace kestal
