// FastTracker effects (OP_XM_*): volume slides with memory, fine and extra-fine
// portamentos, global volume, envelope position and panning slide.
#include <algorithm>

#include "kestal/module.h"
#include "kestal/player.h"
#include "kestal/track.h"
#include "player/fx.h"
#include "player/quirks.h"

namespace kestal {

namespace {

void xm_volume_slide(u16 tick, ChannelState* channel, u8 x) {
    x = fx_recall(x, channel->volslide_memory);
    if (tick == 0) {
        return;
    }
    if (x > 15) {
        channel->base_volume = static_cast<i16>(std::min(channel->base_volume + fx_hi(x), 64));
    } else {
        channel->base_volume = static_cast<i16>(std::max(channel->base_volume - fx_lo(x), 0));
    }
}

// Moves a running envelope to a position, limited to the envelope's last
// point. The position picks the point whose pos becomes tick_pos; the index
// is held within the envelope's points whatever the operand.
void set_envelope_position(EnvelopeState* state, u8 x) {
    if (state->points == nullptr || state->num_points == 0) {
        return;
    }
    const int count = std::min<int>(state->num_points, MAX_ENV_POINTS);
    const EnvPoint* points = state->points;
    int index = std::min<int>(x, std::max<int>(points[count - 1].pos, 0));
    index = std::min(index, count - 1);
    state->tick_pos = points[index].pos;
}

// Fine portamento up (sign -1) or down (+1) on tick 0 by the memory times four.
void fine_porta(u16 tick, ChannelState* channel, u8 x, u8& memory, int sign) {
    if (tick != 0) {
        return;
    }
    if (x != 0) {
        memory = x;
    }
    if (channel->params.period != 0) {
        channel->base_period = static_cast<u16>(channel->base_period + sign * memory * 4);
    }
}

// Extra-fine portamento up (sign -1) or down (+1) on tick 0, on this tick's
// period and the base period alike.
void xfine_porta(u16 tick, ChannelState* channel, u8 x, u8& memory, int sign) {
    const int amount = sign * fx_recall(x, memory);
    if (tick == 0 && channel->params.period != 0) {
        channel->params.period = static_cast<u16>(channel->params.period + amount);
        channel->base_period = static_cast<u16>(channel->base_period + amount);
        channel->period_set = 1;
    }
}

}  // namespace

int fx_xm_vibrato_volslide(u16 tick, u16, ChannelState* channel, Module*, i16) {
    const u8 x = trk_get_byte();
    if (channel->params.period != 0) {
        fx_vibrato(tick, channel);
    }
    xm_volume_slide(tick, channel, x);
    return 0;
}

int fx_xm_volslide(u16 tick, u16, ChannelState* channel, Module*, i16) {
    const u8 x = trk_get_byte();
    xm_volume_slide(tick, channel, x);
    return 0;
}

int fx_xm_fine_porta_up(u16 tick, u16, ChannelState* channel, Module*, i16) {
    fine_porta(tick, channel, trk_get_byte(), channel->fine_porta_up_memory, -1);
    return 0;
}

int fx_xm_fine_porta_down(u16 tick, u16, ChannelState* channel, Module*, i16) {
    fine_porta(tick, channel, trk_get_byte(), channel->fine_porta_down_memory, 1);
    return 0;
}

int fx_xm_fine_vol_up(u16 tick, u16, ChannelState* channel, Module*, i16) {
    const u8 x = trk_get_byte();
    if (tick == 0 && x != 0) {
        channel->fine_vol_up_memory = x;
    }
    channel->base_volume = static_cast<i16>(std::min(channel->base_volume + channel->fine_vol_up_memory, 64));
    return 0;
}

int fx_xm_fine_vol_down(u16 tick, u16, ChannelState* channel, Module*, i16) {
    const u8 x = trk_get_byte();
    if (tick == 0 && x != 0) {
        channel->fine_vol_down_memory = x;
    }
    channel->base_volume = static_cast<i16>(std::max(channel->base_volume - channel->fine_vol_down_memory, 0));
    return 0;
}

int fx_xm_global_volume(u16 tick, u16, ChannelState*, Module* module, i16) {
    const u8 x = trk_get_byte();
    if (play_has_quirk(*module, QUIRK_IMPULSE_EFFECTS)) {
        // Impulse Tracker: 0 to 0x80 on the first tick of the row, so that a
        // slide on the row goes on from it; larger values are ignored.
        if (tick == 0 && x <= 128) {
            module->volume = x;
        }
        return 0;
    }
    module->volume = static_cast<s16>(std::min(x * 2, 128));
    return 0;
}

int fx_xm_global_volslide(u16 tick, u16, ChannelState*, Module* module, i16) {
    u8 x = trk_get_byte();
    if (tick == 0) {
        return 0;
    }
    x = fx_recall(x, module->global_slide);
    if (fx_hi(x) != 0) {
        x &= 0xF0;
    }
    const int volume = module->volume + (fx_hi(x) - fx_lo(x)) * 2;
    module->volume = static_cast<s16>(std::clamp(volume, 0, 128));
    return 0;
}

int fx_xm_envelope_position(u16 tick, u16, ChannelState* channel, Module* module, i16) {
    const u8 x = trk_get_byte();
    if (play_has_quirk(*module, QUIRK_LATE_ENVELOPE_POSITION)) {
        // A tick position, handed to the voice update so that it also holds
        // on the row of a note, after the envelopes restart.
        if (tick == 0 && channel->params.instrument != nullptr) {
            channel->params.env_pos_pending = 1;
            channel->params.env_pos = x;
        }
        return 0;
    }
    if (tick != 0 || channel->params.instrument == nullptr || channel->voice == nullptr) {
        return 0;
    }
    set_envelope_position(&channel->voice->vol_env, x);
    set_envelope_position(&channel->voice->pan_env, x);
    return 0;
}

int fx_xm_panslide(u16 tick, u16, ChannelState* channel, Module* module, i16) {
    u8 x = trk_get_byte();
    if (!module->pan_enabled) {
        return 0;
    }
    x = fx_recall(x, channel->pan_slide_memory);
    if (tick == 0) {
        return 0;
    }
    int p = channel->params.panning == PAN_SURROUND ? 128 : channel->params.panning;
    p += fx_hi(x);
    if (fx_hi(x) == 0) {
        p -= fx_lo(x);
    }
    channel->params.panning = static_cast<i16>(std::clamp(p, 0, 255));
    return 0;
}

int fx_xm_xfine_porta_up(u16 tick, u16, ChannelState* channel, Module*, i16) {
    xfine_porta(tick, channel, trk_get_byte(), channel->xfine_up_memory, -1);
    return 0;
}

int fx_xm_xfine_porta_down(u16 tick, u16, ChannelState* channel, Module*, i16) {
    xfine_porta(tick, channel, trk_get_byte(), channel->xfine_down_memory, 1);
    return 0;
}

}  // namespace kestal
