// A bench for the effect handlers: one module with a few channels, no driver
// and no sequencer. A row is given as its opcode bytes; the bench puts them in
// a track row entry, reads them back through the track reader and runs each
// opcode through the dispatch table, as the player's effect pass does.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "player/fx.h"
#include "kestal/module.h"
#include "kestal/player.h"
#include "kestal/track.h"

using namespace kestal;

namespace fxt {

// What a channel held at the end of one tick's effect pass.
struct TickOut {
    u16 period;
    i16 volume;
    i16 base_volume;
    u8 trigger;
    i16 panning;
};

struct FxBench {
    static constexpr int kChannels = 4;

    Module module{};
    ChannelState channels[kChannels]{};
    std::vector<VoiceState> voices = std::vector<VoiceState>(PLAY_VOICE_SLOTS);
    Sample samples[2]{};
    u16 positions[4] = {0, 1, 2, 3};
    u16 pattern_rows[4] = {64, 64, 64, 64};
    std::vector<u8> entry;

    FxBench() {
        module.num_channels = kChannels;
        module.channels = channels;
        module.voices = voices.data();
        module.num_positions = 4;
        module.num_patterns = 4;
        module.positions = positions;
        module.pattern_rows = pattern_rows;
        module.speed = 6;
        module.bpm = 125;
        module.volume = 128;
        module.initial_volume = 128;
        module.tempo_threshold = 33;
        module.extended_speed = 1;
        module.pan_enabled = 1;
        module.loop_allowed = 1;
        for (int c = 0; c < kChannels; ++c) {
            ChannelState& ch = channels[c];
            ch.params.panning = 128;
            ch.params.fade_level = 32768;
            ch.params.channel_level = 64;
            ch.params.start_pos = -1;
            ch.loop_row = -1;
            ch.base_volume = ch.volume = 64;
            ch.tuning = 8363;
            module.panning[c] = 128;
            module.channel_volume[c] = 64;
        }
        samples[0].length = 10000;
        samples[0].speed = 8363;
        samples[0].volume = 64;
        samples[1].length = 10000;
        samples[1].loop_start = 2000;
        samples[1].loop_end = 10000;
        samples[1].flags = SMP_LOOP;
    }

    ChannelState& ch(int c = 0) { return channels[c]; }

    // Puts a channel on a sounding note with the given period.
    void play_note(int c, u8 note, u16 period) {
        ChannelState& s = channels[c];
        s.params.note = note;
        s.row_note = note;
        s.params.period = period;
        s.base_period = period;
        s.target_period = period;
        s.params.sample = &samples[0];
    }

    // Runs the opcodes of one row on one tick; returns the OR of the handlers'
    // results. period_set / volume_set are left for the caller to inspect.
    int tick(u16 t, const std::vector<u8>& body, int c = 0) {
        // The row start of a row's first tick reads the row at Module.row.
        if (t == 0) module.playing_row = module.row;
        set_entry(body);
        ChannelState& s = channels[c];
        s.period_set = 0;
        s.volume_set = 0;
        int explicit_slide = 0;
        for (u8 op = trk_get_byte(); op != OP_END; op = trk_get_byte()) {
            explicit_slide |= fx_dispatch[op < OP_COUNT ? op : 0](t, module.flags, &s, &module, static_cast<i16>(c));
        }
        return explicit_slide;
    }

    // One tick with the effect pass's final step: the tick's period and
    // volume fall back to the base values when no effect set them.
    TickOut tick_out(u16 t, const std::vector<u8>& body, int c = 0) {
        tick(t, body, c);
        ChannelState& s = channels[c];
        if (!s.period_set) {
            s.params.period = s.base_period;
        }
        if (!s.volume_set) {
            s.volume = s.base_volume;
        }
        TickOut out{s.params.period, s.volume, s.base_volume, s.params.trigger, s.params.panning};
        return out;
    }

    // All ticks of one row (module.speed of them).
    std::vector<TickOut> row(const std::vector<u8>& body, int c = 0) {
        std::vector<TickOut> out;
        for (u16 t = 0; t < module.speed; ++t) {
            out.push_back(tick_out(t, body, c));
            // The voice pass consumes the trigger every tick.
            channels[c].params.trigger = TRIGGER_NONE;
        }
        return out;
    }

    void set_entry(const std::vector<u8>& body) {
        entry.assign(1, static_cast<u8>(body.size() + 1));
        entry.insert(entry.end(), body.begin(), body.end());
        entry.push_back(0);
        trk_set_row(entry.data());
    }
};

template <typename T, typename F>
std::vector<T> collect(const std::vector<TickOut>& ticks, F field) {
    std::vector<T> values;
    for (const TickOut& t : ticks) {
        values.push_back(static_cast<T>(field(t)));
    }
    return values;
}

inline std::vector<u16> periods(const std::vector<TickOut>& t) {
    return collect<u16>(t, [](const TickOut& o) { return o.period; });
}
inline std::vector<int> volumes(const std::vector<TickOut>& t) {
    return collect<int>(t, [](const TickOut& o) { return o.volume; });
}
inline std::vector<int> base_volumes(const std::vector<TickOut>& t) {
    return collect<int>(t, [](const TickOut& o) { return o.base_volume; });
}
inline std::vector<int> pannings(const std::vector<TickOut>& t) {
    return collect<int>(t, [](const TickOut& o) { return o.panning; });
}

}  // namespace fxt
