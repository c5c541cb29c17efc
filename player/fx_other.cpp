// UltraTracker, OctaMED and Oktalyzer opcodes.
#include "kestal/module.h"
#include "kestal/player.h"
#include "kestal/track.h"
#include "player/fx.h"

namespace kestal {

int fx_ult_offset(u16, u16, ChannelState* channel, Module*, i16) {
    const u16 w = trk_get_word();
    if (w != 0) {
        channel->fine_offset = w;
    }
    channel->params.start_pos = static_cast<i32>(channel->fine_offset) * 4;
    fx_limit_start_pos(channel);
    return 0;
}

int fx_med_tempo(u16, u16, ChannelState*, Module* module, i16) {
    const u16 w = trk_get_word();
    // A tempo of 0 would stop the clock; the loader never writes it, and a
    // damaged track that holds it is ignored.
    if (w != 0) {
        module->bpm = w;
    }
    return 0;
}

// The value is OR-ed into the command byte as it stands.
int fx_med_retrig_half(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 c) {
    fx_extended(tick, flags, channel, module, c, static_cast<u8>(0x90 | (module->speed >> 1)));
    return 0;
}

int fx_med_delay_half(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 c) {
    fx_extended(tick, flags, channel, module, c, static_cast<u8>(0xD0 | (module->speed >> 1)));
    return 0;
}

int fx_med_retrig_third(u16 tick, u16 flags, ChannelState* channel, Module* module, i16 c) {
    fx_extended(tick, flags, channel, module, c, static_cast<u8>(0x90 | (module->speed / 3)));
    return 0;
}

int fx_okt_arpeggio(u16 tick, u16 flags, ChannelState* channel, Module*, i16) {
    const u8 style = trk_get_byte();
    const u8 x = trk_get_byte();
    if (tick == 0 && !(x == 0 && (flags & MOD_ARP_MEMORY) != 0)) {
        channel->arp_memory = x;
    }
    if (channel->params.period != 0) {
        fx_arpeggio(tick, flags, channel, style);
    }
    return 0;
}

}  // namespace kestal
