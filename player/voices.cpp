// The last pass of every tick: start triggered samples, run the envelopes,
// fade-out and auto-vibrato, and hand volume, panning and frequency of every
// voice to the core voice operations.

#include <algorithm>

#include "kestal/core.h"
#include "kestal/module.h"
#include "kestal/pitch.h"
#include "kestal/player.h"

namespace {

inline constexpr u16 MIN_PERIOD = 40;
inline constexpr u16 MAX_PERIOD = 50000;
inline constexpr u16 FULL_FADE = 32768;
inline constexpr s16 VOL_NEUTRAL = 256;
inline constexpr s16 PAN_NEUTRAL = 128;
inline constexpr s16 PITCH_NEUTRAL = 32;

// floor(64 x sin(pi x i / 128)).
constexpr s8 AUTOVIB_SINE[128] = {
    0, 1, 3, 4, 6, 7, 9, 10, 12, 14, 15, 17, 18, 20, 21, 23,
    24, 25, 27, 28, 30, 31, 32, 34, 35, 36, 38, 39, 40, 41, 42, 44,
    45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 54, 55, 56, 57, 57, 58,
    59, 59, 60, 60, 61, 61, 62, 62, 62, 63, 63, 63, 63, 63, 63, 63,
    64, 63, 63, 63, 63, 63, 63, 63, 62, 62, 62, 61, 61, 60, 60, 59,
    59, 58, 57, 57, 56, 55, 54, 54, 53, 52, 51, 50, 49, 48, 47, 46,
    45, 44, 42, 41, 40, 39, 38, 36, 35, 34, 32, 31, 30, 28, 27, 25,
    24, 23, 21, 20, 18, 17, 15, 14, 12, 10, 9, 7, 6, 4, 3, 1,
};

// The last usable point index of an envelope state (it has at least one).
u16 last_point(const EnvelopeState* s) { return static_cast<u16>(s->num_points - 1); }

s16 autovib_wave(u8 type, u16 phase) {
    switch (type) {
        case 0: {
            const s16 v = AUTOVIB_SINE[phase & 127];
            return (phase & 128) != 0 ? static_cast<s16>(-v) : v;
        }
        case 1:
            return (phase & 128) != 0 ? -64 : 64;
        case 2:
            return static_cast<s16>(63 - (((phase + 128) & 255) >> 1));
        default:
            return static_cast<s16>((((phase + 128) & 255) >> 1) - 64);
    }
}

bool drives(const VoiceState* v) { return v->owner != nullptr && v->owner->voice == v; }

}  // namespace

s16 play_apply_pan_envelope(s16 e, s16 pan) {
    const int distance = 128 - (pan > 128 ? pan - 128 : 128 - pan);
    const int v = pan + ((static_cast<int>(e) - 128) * distance) / 128;
    return static_cast<s16>(std::clamp<int>(v, 0, 255));
}

s16 play_env_start(EnvelopeState* state, const Envelope* envelope, u8 key_state) {
    // An envelope without points behaves as if it were switched off.
    if (envelope->num_points == 0) {
        *state = EnvelopeState{};
        return 0;
    }
    const u8 count = envelope->num_points > MAX_ENV_POINTS ? static_cast<u8>(MAX_ENV_POINTS) : envelope->num_points;
    const u8 last = static_cast<u8>(count - 1);
    auto point_index = [last](u8 i) { return i > last ? last : i; };

    state->flags = envelope->flags;
    state->num_points = count;
    state->sustain_start = point_index(envelope->sustain_start);
    state->sustain_end = point_index(envelope->sustain_end);
    state->loop_start = point_index(envelope->loop_start);
    state->loop_end = point_index(envelope->loop_end);
    // The points stay the instrument's: the state only refers to them.
    state->points = const_cast<EnvPoint*>(envelope->points);
    state->tick_pos = 0;
    state->index_from = 0;
    state->index_to = ((state->flags & ENV_SUSTAIN) != 0 && (key_state & KEY_RELEASED) == 0) ? 0 : 1;
    if (count >= 2 && state->points[0].pos == state->points[1].pos) {
        ++state->index_from;
        ++state->index_to;
    }
    if (state->index_from > last) state->index_from = last;
    if (state->index_to > last) state->index_to = last;
    return state->points[state->index_from].value;
}

s16 play_env_step(VoiceState* voice, EnvelopeState* state, s16 default_value) {
    if ((state->flags & ENV_ON) == 0 || state->num_points == 0 || state->points == nullptr) return default_value;
    const EnvPoint* pts = state->points;
    const u16 last = last_point(state);
    u16 a = state->index_from > last ? last : state->index_from;
    u16 b = state->index_to > last ? last : state->index_to;
    s16 p = state->tick_pos;
    const bool held = (voice->params.key_state & KEY_RELEASED) == 0;

    if ((state->flags & ENV_SUSTAIN) != 0 && state->sustain_start == state->sustain_end && held &&
        p == pts[state->sustain_start].pos)
        return pts[state->sustain_start].value;

    s16 v;
    if ((state->flags & ENV_SUSTAIN) != 0 && held && a >= state->sustain_end) {
        a = state->sustain_start;
        b = state->sustain_start == state->sustain_end ? a : static_cast<u16>(a + 1);
        if (b > last) b = last;
        p = pts[a].pos;
        v = pts[a].value;
    } else if ((state->flags & ENV_LOOP) != 0 && a >= state->loop_end) {
        a = state->loop_start;
        b = state->loop_start == state->loop_end ? a : static_cast<u16>(a + 1);
        if (b > last) b = last;
        p = pts[a].pos;
        v = pts[a].value;
    } else if (a != b) {
        v = pitch_interpolate(p, pts[a].pos, pts[b].pos, pts[a].value, pts[b].value);
    } else {
        v = pts[a].value;
    }

    if (p >= pts[last].pos) {
        if ((state->flags & ENV_END_FADE) != 0) {
            voice->params.key_state |= KEY_FADING;
            if (v == 0) voice->params.fade_level = 0;
        }
    } else {
        ++p;
        if (p >= pts[b].pos) {
            a = b;
            b = static_cast<u16>(b + 1 > last ? last : b + 1);
        }
    }
    state->index_from = a;
    state->index_to = b;
    state->tick_pos = p;
    return v;
}

void play_update_voices(Module* m, int factor) {
    m->real_channels = 0;
    m->total_channels = 0;
    if (m->voices == nullptr) return;
    const u16 flags = m->flags;
    const bool song_over = m->position >= m->num_positions;
    const u32 song_volume = static_cast<u32>(std::clamp<int>(m->volume, 0, 128));
    const u32 fade_factor = static_cast<u32>(std::clamp<int>(factor, 0, 128));
    // The tempo reaches the mixer on every tick, whether or not a voice
    // sounds yet.
    out_bpm = play_limit_tempo(static_cast<u16>(m->bpm + m->relative_speed), m);

    for (int i = 0; i < out_music_voices; ++i) {
        VoiceState* voice = &m->voices[i];
        VoiceParams& vp = voice->params;
        Sample* sample = vp.sample;
        if (sample == nullptr || sample->length == 0) continue;
        const s8 vn = static_cast<s8>(i);

        if (vp.period < MIN_PERIOD) vp.period = MIN_PERIOD;
        if (vp.period > MAX_PERIOD) vp.period = MAX_PERIOD;

        if (vp.trigger == TRIGGER_NOTE || vp.trigger == TRIGGER_SAMPLE) {
            u32 start;
            if (vp.start_pos == -1)
                start = (sample->flags & SMP_UST_LOOP) != 0 ? sample->loop_start : 0;
            else
                start = static_cast<u32>(vp.start_pos);
            lib_voice_play(vn, sample, start);
            vp.fade_level = FULL_FADE;
            voice->autovib_sweep = 0;
        }

        // The tuning of the owning channel; a voice always has an owner once
        // it holds a sample, the sample's own rate is the fallback.
        const u32 tuning = voice->owner != nullptr ? voice->owner->tuning : sample->speed;

        s16 vol = VOL_NEUTRAL;
        s16 pan = PAN_NEUTRAL;
        s16 pitch = PITCH_NEUTRAL;
        Instrument* ins = vp.instrument;
        if (ins != nullptr && (vp.trigger == TRIGGER_NOTE || vp.trigger == TRIGGER_ENVELOPE)) {
            // An envelope switched on but without points is started as off:
            // its state is cleared and the neutral value stays.
            if ((vp.vol_env_flags & ENV_ON) != 0) {
                const s16 first = play_env_start(&voice->vol_env, &ins->vol_env, vp.key_state);
                if (ins->vol_env.num_points != 0) vol = first;
            }
            if ((vp.pan_env_flags & ENV_ON) != 0) {
                const s16 first = play_env_start(&voice->pan_env, &ins->pan_env, vp.key_state);
                if (ins->pan_env.num_points != 0) pan = first;
            }
            if ((vp.pitch_env_flags & ENV_ON) != 0) {
                const s16 first = play_env_start(&voice->pitch_env, &ins->pitch_env, vp.key_state);
                if (ins->pitch_env.num_points != 0) pitch = first;
            }
            if ((voice->pitch_env.flags & ENV_ON) != 0)
                voice->base_note_period = pitch_period(flags, static_cast<u16>(vp.note * 2), tuning);
        } else {
            if ((vp.vol_env_flags & ENV_ON) != 0) vol = play_env_step(voice, &voice->vol_env, VOL_NEUTRAL);
            if ((vp.pan_env_flags & ENV_ON) != 0) pan = play_env_step(voice, &voice->pan_env, PAN_NEUTRAL);
            if ((vp.pitch_env_flags & ENV_ON) != 0) pitch = play_env_step(voice, &voice->pitch_env, PITCH_NEUTRAL);
        }
        vp.trigger = TRIGGER_NONE;

        // Volume: every factor is held to its range so the products fit.
        const u32 level = static_cast<u32>(std::clamp<int>(vp.channel_level, 0, 64));
        const u32 vv = static_cast<u32>(std::clamp<int>(vp.voice_volume, 0, 256));
        u32 t = (static_cast<u32>(vp.fade_level) * level * vv) >> 14;
        voice->loudness = t >> 2;
        t = (t * static_cast<u32>(std::clamp<int>(vol, 0, 256)) * song_volume) >> 22;
        t = song_over ? 0 : (t * fade_factor) >> 7;

        const bool muted = voice->owner_channel >= 0 && voice->owner_channel < m->num_channels &&
                           m->channels != nullptr && m->channels[voice->owner_channel].muted != 0;
        bool counted_total = false;
        bool counted_real = false;
        if (muted) {
            lib_voice_set_volume(vn, 0);
        } else {
            lib_voice_set_volume(vn, static_cast<u16>(t));
            if (t != 0 && drives(voice)) {
                ++m->real_channels;
                counted_real = true;
            }
            ++m->total_channels;
            counted_total = true;
        }

        if (vp.panning == PAN_SURROUND) {
            lib_voice_set_panning(vn, static_cast<u32>(PAN_SURROUND));
        } else {
            const s16 base_pan = static_cast<s16>(std::clamp<int>(vp.panning, 0, 255));
            if (m->pan_enabled != 0 && (voice->pan_env.flags & ENV_ON) != 0)
                lib_voice_set_panning(vn, static_cast<u32>(play_apply_pan_envelope(pan, base_pan)));
            else
                lib_voice_set_panning(vn, static_cast<u32>(base_pan));
        }

        // Auto-vibrato.
        int wave = 0;
        if (vp.period != 0 && sample->vib_depth != 0) wave = autovib_wave(sample->vib_type, voice->autovib_phase);
        if ((sample->vib_flags & 1) != 0) {
            u32 depth;
            if ((voice->autovib_sweep >> 8) < sample->vib_depth) {
                voice->autovib_sweep = static_cast<u16>(voice->autovib_sweep + sample->vib_sweep);
                depth = voice->autovib_sweep;
            } else {
                depth = static_cast<u32>(sample->vib_depth) << 8;
            }
            int v = (wave * static_cast<int>(depth)) >> 16;
            if (voice->attached != 0) {
                if ((flags & MOD_LINEAR_FREQ) == 0) v >>= 1;
                vp.period = static_cast<u16>(vp.period - v);
            }
        } else {
            int depth;
            if ((vp.key_state & KEY_RELEASED) == 0) {
                if (voice->autovib_sweep < sample->vib_sweep) {
                    depth = (voice->autovib_sweep * sample->vib_depth) / sample->vib_sweep;
                    ++voice->autovib_sweep;
                } else {
                    depth = sample->vib_depth;
                }
            } else {
                depth = voice->autovib_sweep >= sample->vib_sweep ? sample->vib_depth : 0;
            }
            const int v = (wave * depth) >> 8;
            vp.period = static_cast<u16>(vp.period - v);
        }
        voice->autovib_phase = static_cast<u16>((voice->autovib_phase + sample->vib_rate) & 255);

        // Pitch envelope.
        u16 p = vp.period;
        if ((vp.pitch_env_flags & ENV_ON) != 0 && pitch != PITCH_NEUTRAL) {
            int e = pitch - PITCH_NEUTRAL;
            const int n2 = vp.note * 2;
            if (n2 + e <= 0) e = -n2;
            int d = static_cast<int>(pitch_period(flags, static_cast<u16>(n2 + e), tuning)) -
                    static_cast<int>(voice->base_note_period);
            const u16 sum = static_cast<u16>(p + d);
            if ((d > 0 && sum <= p) || (d < 0 && sum >= p)) {
                d = 0;
                vp.key_state |= KEY_RELEASED;
            }
            p = static_cast<u16>(p + d);
        }

        if (vp.fade_level == 0) {
            lib_voice_stop(vn);
            if (counted_total) --m->total_channels;
            if (counted_real) --m->real_channels;
        } else {
            lib_voice_set_frequency(vn, pitch_frequency(flags, p));
            if (ins != nullptr && (vp.key_state & KEY_FADING) != 0)
                vp.fade_level = vp.fade_level < ins->fadeout ? 0 : static_cast<u16>(vp.fade_level - ins->fadeout);
        }
    }
}
