// The volume column: one opcode carrying a kind and a parameter, with a memory
// of both that a blank entry repeats.
#include <algorithm>

#include "kestal/module.h"
#include "kestal/player.h"
#include "kestal/track.h"
#include "player/fx.h"
#include "player/quirks.h"

namespace kestal {

namespace {

// Impulse Tracker's volume-column pitch slides are the E and F commands with
// four times the value, sharing their memory; they never slide finely.
void it_pitch_slide(u16 tick, ChannelState* channel, u8 x, int sign) {
    u8 amount = static_cast<u8>(x * 4);
    if (amount != 0) {
        channel->slide_memory = amount;
    } else {
        amount = static_cast<u8>(channel->slide_memory & 0xFF);
    }
    if (tick != 0) {
        channel->base_period = static_cast<u16>(channel->base_period + sign * amount * 4);
    }
}

}  // namespace

int fx_volume_column(u16 tick, u16 flags, ChannelState* channel, Module* module, i16) {
    u8 kind = trk_get_byte();
    u8 x = trk_get_byte();
    if (kind != 0 || x != 0) {
        channel->volcol_kind_memory = kind;
        channel->volcol_param_memory = x;
    } else {
        kind = channel->volcol_kind_memory;
        x = channel->volcol_param_memory;
    }
    VoiceParams& v = channel->params;
    switch (kind) {
    case VOLCOL_SET_VOLUME:
        if (tick == 0) {
            channel->base_volume = static_cast<i16>(std::min<int>(x, 64));
        }
        break;
    case VOLCOL_SET_PANNING:
        if (module->pan_enabled) {
            v.panning = x;
        }
        break;
    case VOLCOL_VOLUME_SLIDE:
        fx_s3m_volume_slide(tick, flags, channel, x);
        return 1;
    case VOLCOL_PITCH_DOWN:
    case VOLCOL_PITCH_UP:
        if (v.period == 0) {
            break;
        }
        if (play_has_quirk(*module, QUIRK_IMPULSE_EFFECTS)) {
            it_pitch_slide(tick, channel, x, kind == VOLCOL_PITCH_DOWN ? 1 : -1);
        } else if (kind == VOLCOL_PITCH_DOWN) {
            fx_s3m_period_down(tick, channel, x);
        } else {
            fx_s3m_period_up(tick, channel, x);
        }
        break;
    case VOLCOL_TONE_PORTA:
        fx_it_tone_porta_step(tick, module, channel, x);
        break;
    case VOLCOL_VIBRATO:
        fx_it_vibrato_step(tick, channel, x);
        break;
    default:  // kind 0 and unknown kinds do nothing
        break;
    }
    return 0;
}

}  // namespace kestal
