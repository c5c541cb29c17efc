// Scream Tracker effects (OP_S3M_*), key off and key fade, and the volume and
// pitch slides with memory that the volume column and carried slides share.
#include <algorithm>

#include "kestal/fx.h"
#include "kestal/module.h"
#include "kestal/player.h"
#include "kestal/track.h"

namespace {


// Vibrato step shared by the fine vibrato: delta = w * depth / 256.
void fine_vibrato_step(ChannelState* channel, u16 w) {
    const i8 phase = channel->vibrato_phase;
    const u16 delta = static_cast<u16>((w * channel->vibrato_depth) / 256);
    channel->params.period = phase >= 0 ? static_cast<u16>(channel->base_period + delta)
                                        : static_cast<u16>(channel->base_period - delta);
    channel->period_set = 1;
    channel->vibrato_phase = static_cast<i8>(static_cast<u8>(phase) + channel->vibrato_speed);
}

}  // namespace

void fx_s3m_volume_slide(u16 tick, u16 flags, ChannelState* channel, u8 x) {
    if (x != 0) {
        channel->volslide_memory = x;
    } else {
        x = channel->volslide_memory;
    }
    const u8 hi = fx_hi(x);
    const u8 lo = fx_lo(x);
    const bool running_tick = tick != 0 || (flags & MOD_SLIDE_TICK0) != 0;
    int volume = channel->base_volume;
    if (lo == 0) {
        if (running_tick) {
            volume += hi;
        }
    } else if (hi == 0) {
        if (running_tick) {
            volume -= lo;
        }
    } else if (lo == 15) {
        if (tick == 0) {
            volume += hi;
        }
    } else if (hi == 15) {
        if (tick == 0) {
            volume -= lo;
        }
    } else {
        // Both nibbles set: not a slide at all, and the volume is left as is.
        return;
    }
    channel->base_volume = static_cast<i16>(std::clamp(volume, 0, 64));
}

void fx_s3m_period_down(u16 tick, ChannelState* channel, u8 x) {
    if (x != 0) {
        channel->slide_memory = x;
    } else {
        x = static_cast<u8>(channel->slide_memory & 0xFF);
    }
    const u8 hi = fx_hi(x);
    const u8 lo = fx_lo(x);
    if (hi == 15) {
        if (tick == 0) {
            channel->base_period = static_cast<u16>(channel->base_period + lo * 4);
        }
    } else if (hi == 14) {
        if (tick == 0) {
            channel->base_period = static_cast<u16>(channel->base_period + lo);
        }
    } else if (tick != 0) {
        channel->base_period = static_cast<u16>(channel->base_period + x * 4);
    }
}

void fx_s3m_period_up(u16 tick, ChannelState* channel, u8 x) {
    if (x != 0) {
        channel->slide_memory = x;
    } else {
        x = static_cast<u8>(channel->slide_memory & 0xFF);
    }
    const u8 hi = fx_hi(x);
    const u8 lo = fx_lo(x);
    if (hi == 15) {
        if (tick == 0) {
            channel->base_period = static_cast<u16>(channel->base_period - lo * 4);
        }
    } else if (hi == 14) {
        if (tick == 0) {
            channel->base_period = static_cast<u16>(channel->base_period - lo);
        }
    } else if (tick != 0) {
        channel->base_period = static_cast<u16>(channel->base_period - x * 4);
    }
}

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

int fx_s3m_tremor(u16 tick, u16, ChannelState* channel, Module*, i16) {
    u8 x = trk_get_byte();
    if (x != 0) {
        channel->tremor_memory = x;
    } else {
        x = channel->tremor_memory;
        if (x == 0) {
            return 0;
        }
    }
    if (tick == 0) {
        return 0;
    }
    const unsigned on = fx_hi(x) + 1u;
    const unsigned off = fx_lo(x) + 1u;
    channel->tremor_phase = static_cast<u8>(channel->tremor_phase % (on + off));
    channel->volume = channel->tremor_phase < on ? channel->base_volume : static_cast<i16>(0);
    channel->volume_set = 1;
    channel->tremor_phase = static_cast<u8>(channel->tremor_phase + 1);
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
        module->bpm = std::max<u16>(x, 32);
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
        fine_vibrato_step(channel, fx_wave_pt(channel->vibrato_phase, channel->waveforms & 3));
    }
    return 0;
}

int fx_key_off(u16, u16, ChannelState* channel, Module*, i16) {
    VoiceParams& v = channel->params;
    v.key_state = static_cast<u8>(v.key_state | KEY_RELEASED);
    if ((v.vol_env_flags & ENV_ON) == 0 || (v.vol_env_flags & ENV_LOOP) != 0) {
        v.key_state = KEY_RELEASED | KEY_FADING;
    }
    return 0;
}

int fx_key_fade(u16 tick, u16, ChannelState* channel, Module* module, i16) {
    const u8 x = trk_get_byte();
    VoiceParams& v = channel->params;
    if (tick >= x || tick + 1 == module->speed) {
        v.key_state = KEY_RELEASED | KEY_FADING;
        if ((v.vol_env_flags & ENV_ON) == 0) {
            v.fade_level = 0;
        }
    }
    return 0;
}
