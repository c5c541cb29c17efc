// The last pass of every tick: start triggered samples, run the envelopes,
// fade-out and auto-vibrato, and hand volume, panning and frequency of every
// voice to the core voice operations.

#include <algorithm>

#include "core/context.h"
#include "kestal/core.h"
#include "kestal/module.h"
#include "kestal/pitch.h"
#include "kestal/player.h"
#include "player/passes.h"
#include "player/quirks.h"
#include "player/tempo.h"

namespace kestal {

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

namespace {

// The envelope's value at its current position.
s16 env_value(const EnvelopeState* s) {
    const EnvPoint* pts = s->points;
    const u16 last = last_point(s);
    const u16 a = s->index_from > last ? last : s->index_from;
    const u16 b = s->index_to > last ? last : s->index_to;
    if (a == b) return pts[a].value;
    return pitch_interpolate(s->tick_pos, pts[a].pos, pts[b].pos, pts[a].value, pts[b].value);
}

// Puts the envelope on point `from` of a sustain or loop running to point `to`.
void env_jump(EnvelopeState* s, u16 from, u16 to) {
    const u16 last = last_point(s);
    const u16 a = from > last ? last : from;
    u16 b = from == to ? a : static_cast<u16>(a + 1);
    if (b > last) b = last;
    s->index_from = a;
    s->index_to = b;
    s->tick_pos = s->points[a].pos;
}

// The sustain and loop of an envelope with exact points: each acts only when
// the position stands on its point; a loop of length 0, or one ending on the
// sustain point once the key is up, never goes back. True when it jumped.
bool exact_point_jump(EnvelopeState* s, bool held) {
    const EnvPoint* pts = s->points;
    const u16 last = last_point(s);
    const auto pos_of = [pts, last](u16 i) { return pts[i > last ? last : i].pos; };
    if ((s->flags & ENV_SUSTAIN) != 0 && held && s->tick_pos == pos_of(s->sustain_end)) {
        env_jump(s, s->sustain_start, s->sustain_end);
        return true;
    }
    if ((s->flags & ENV_LOOP) == 0 || s->tick_pos != pos_of(s->loop_end)) return false;
    if (pos_of(s->loop_start) == pos_of(s->loop_end)) return false;
    if ((s->flags & ENV_SUSTAIN) != 0 && !held && s->sustain_end == s->loop_end) return false;
    env_jump(s, s->loop_start, s->loop_end);
    return true;
}

// Moves the envelope on from the position whose value `v` was just output,
// so that the next tick outputs the next position. A sustain (while the key
// is held) or a loop whose end point was just output goes back to its start
// point; a sustain point holds; the last point holds, and with ENV_END_FADE
// starts the fade-out there (at once when its value is 0).
void env_advance(VoiceState* voice, EnvelopeState* s, s16 v) {
    const EnvPoint* pts = s->points;
    const u16 last = last_point(s);
    u16 a = s->index_from > last ? last : s->index_from;
    u16 b = s->index_to > last ? last : s->index_to;
    const bool held = (voice->params.key_state & KEY_RELEASED) == 0;

    if (s->exact_points != 0) {
        if (exact_point_jump(s, held)) return;
    } else {
        if ((s->flags & ENV_SUSTAIN) != 0 && held && a >= s->sustain_end) {
            env_jump(s, s->sustain_start, s->sustain_end);
            return;
        }
        if ((s->flags & ENV_LOOP) != 0 && a >= s->loop_end) {
            env_jump(s, s->loop_start, s->loop_end);
            return;
        }
    }
    s16 p = s->tick_pos;
    if (p >= pts[last].pos) {
        if ((s->flags & ENV_END_FADE) != 0) {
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
    s->index_from = a;
    s->index_to = b;
    s->tick_pos = p;
}

}  // namespace

s16 play_env_start(EnvelopeState* state, const Envelope* envelope, VoiceState* voice) {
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
    state->index_to = 1;
    if (count >= 2 && state->points[0].pos == state->points[1].pos) {
        ++state->index_from;
        ++state->index_to;
    }
    if (state->index_from > last) state->index_from = last;
    if (state->index_to > last) state->index_to = last;
    // The start tick outputs the first point and moves on, so that tick n of
    // the note outputs position n.
    const s16 v = state->points[state->index_from].value;
    env_advance(voice, state, v);
    return v;
}

s16 play_env_step(VoiceState* voice, EnvelopeState* state, s16 default_value) {
    if ((state->flags & ENV_ON) == 0 || state->num_points == 0 || state->points == nullptr) return default_value;
    const s16 v = env_value(state);
    env_advance(voice, state, v);
    return v;
}

void play_env_set_position(EnvelopeState* state, int position) {
    if (state->points == nullptr || state->num_points == 0) return;
    const u16 last = last_point(state);
    const EnvPoint* pts = state->points;
    const s16 p = static_cast<s16>(std::clamp<int>(position, 0, std::max<int>(pts[last].pos, 0)));
    u16 a = 0;
    while (a < last && pts[a + 1].pos <= p) ++a;
    state->index_from = a;
    state->index_to = static_cast<u16>(a < last ? a + 1 : last);
    state->tick_pos = p;
}

bool play_env_carry(VoiceState* voice, EnvelopeState* state, const Envelope* envelope,
                    const VoiceState* from, EnvelopeState VoiceState::*which) {
    if ((envelope->flags & ENV_CARRY) == 0 || from == nullptr) return false;
    const EnvelopeState& previous = from->*which;
    // Only an envelope of the same instrument that was running carries on.
    if (previous.points != envelope->points || (previous.flags & ENV_ON) == 0) return false;
    if (from != voice) *state = previous;
    return true;
}

void play_update_voice_loop(VoiceState* voice, s8 vn) {
    const VoiceParams& vp = voice->params;
    const int held = (vp.key_state & KEY_RELEASED) == 0 ? 1 : 0;
    if (!held && voice->sustain_released == 0) {
        // The key went up: a sustain loop hands over to the normal loop.
        lib_voice_release_sustain(vn);
        voice->sustain_released = 1;
    }
    const u8 backwards = vp.play_backwards != 0 ? 1 : 0;
    if (backwards != voice->direction_sent) {
        lib_voice_set_direction(vn, backwards, held);
        voice->direction_sent = backwards;
    }
}

void play_update_voice_filter(VoiceState* voice, s8 vn, int envelope) {
    const VoiceParams& vp = voice->params;
    int cutoff = vp.filter_on != 0 ? vp.filter_cutoff : 127;
    const u8 resonance = vp.filter_on != 0 ? vp.filter_resonance : 0;
    // A filter envelope's 0-64 scales the cutoff down from its setting.
    if (envelope >= 0) cutoff = cutoff * envelope / 64;
    const u8 c = static_cast<u8>(std::clamp(cutoff, 0, 127));
    if (voice->filter_sent == 0 && c == 127 && resonance == 0) return;  // never filtered
    if (voice->filter_sent != 0 && voice->sent_cutoff == c && voice->sent_resonance == resonance) return;
    lib_voice_set_filter(vn, c, resonance);
    voice->filter_sent = 1;
    voice->sent_cutoff = c;
    voice->sent_resonance = resonance;
}

namespace {

// One of a voice's three envelopes: its running state, the instrument's
// envelope, the flag that switches it on, its neutral value, and whether an
// envelope position command moves it.
struct EnvelopeSlot {
    EnvelopeState VoiceState::*state;
    Envelope Instrument::*envelope;
    u8 VoiceParams::*flags;
    s16 neutral;
    bool takes_position;
};

constexpr EnvelopeSlot VOLUME_ENVELOPE{&VoiceState::vol_env, &Instrument::vol_env, &VoiceParams::vol_env_flags,
                                       VOL_NEUTRAL, true};
constexpr EnvelopeSlot PANNING_ENVELOPE{&VoiceState::pan_env, &Instrument::pan_env, &VoiceParams::pan_env_flags,
                                        PAN_NEUTRAL, true};
constexpr EnvelopeSlot PITCH_ENVELOPE{&VoiceState::pitch_env, &Instrument::pitch_env, &VoiceParams::pitch_env_flags,
                                      PITCH_NEUTRAL, false};

// What this tick does to the envelopes of a voice.
struct EnvelopeTick {
    const Instrument* instrument;  // set whenever restart or new_position is
    bool restart;                  // the note restarts them
    const VoiceState* carry;       // the voice whose envelopes a carrying one continues
    bool new_position;             // an envelope position command is pending
    bool stand_still;              // the envelopes output their value without moving on
    bool exact_points;             // QUIRK_EXACT_ENVELOPE_POINTS
};

// The value an envelope outputs at its position, without moving it on.
s16 envelope_value_now(const EnvelopeState* state, s16 neutral) {
    if ((state->flags & ENV_ON) == 0 || state->num_points == 0 || state->points == nullptr) return neutral;
    return env_value(state);
}

// One envelope's value on this tick; the neutral value while it is off. A
// restart starts it at its first point (or continues the channel's previous
// voice's, for an envelope that carries on; one without points stays
// neutral); a pending position then moves it and this tick outputs the
// value there; otherwise it steps on.
s16 run_envelope(VoiceState* voice, const EnvelopeSlot& slot, const EnvelopeTick& tick) {
    EnvelopeState* state = &(voice->*slot.state);
    state->exact_points = tick.exact_points ? 1 : 0;
    const bool on = (voice->params.*slot.flags & ENV_ON) != 0;
    s16 value = slot.neutral;
    if (tick.restart && on) {
        const Envelope* envelope = &(tick.instrument->*slot.envelope);
        if (play_env_carry(voice, state, envelope, tick.carry, slot.state))
            value = play_env_step(voice, state, slot.neutral);
        else if (const s16 first = play_env_start(state, envelope, voice); envelope->num_points != 0)
            value = first;
    }
    if (tick.new_position && slot.takes_position) {
        play_env_set_position(state, voice->params.env_pos);
        if (on) value = play_env_step(voice, state, slot.neutral);
    } else if (!tick.restart && on) {
        value = tick.stand_still ? envelope_value_now(state, slot.neutral) : play_env_step(voice, state, slot.neutral);
    }
    return value;
}

// Starts the voice's sample at the note's start position: the sample
// offset, else the loop start of a sample that plays from it, else 0 (the
// last frame when the note plays backwards). With QUIRK_OFFSET_PAST_END_SILENT
// an offset at or past the end silences the note, looped or not.
void start_sample(VoiceState* voice, s8 vn, Sample* sample, Quirks quirks) {
    const VoiceParams& vp = voice->params;
    if (sample->fm_kind != SAMPLE_FM_NONE) {
        // An FM instrument has no frames to start from.
        lib_voice_play(vn, sample, 0);
        voice->sustain_released = 0;
        voice->direction_sent = 0;
        return;
    }
    u32 start;
    if (vp.start_pos == -1)
        start = (sample->flags & SMP_UST_LOOP) != 0 ? sample->loop_start : 0;
    else
        start = static_cast<u32>(vp.start_pos);
    if (vp.play_backwards != 0 && start == 0) start = sample->length - 1;
    if ((quirks & QUIRK_OFFSET_PAST_END_SILENT) != 0 && start >= sample->length)
        lib_voice_stop(vn);
    else
        lib_voice_play(vn, sample, start);
    voice->sustain_released = 0;
    voice->direction_sent = 0;
}

// The auto-vibrato's change of the voice's period on this tick; advances its
// phase and sweep.
int auto_vibrato(VoiceState* voice, const Sample* sample, u16 flags) {
    const VoiceParams& vp = voice->params;
    int wave = 0;
    if (vp.period != 0 && sample->vib_depth != 0) wave = autovib_wave(sample->vib_type, voice->autovib_phase);
    int change = 0;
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
            change = v;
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
        change = (wave * depth) >> 8;
    }
    voice->autovib_phase = static_cast<u16>((voice->autovib_phase + sample->vib_rate) & 255);
    return change;
}

// The period with the pitch envelope's value applied: the envelope moves the
// note by half-notes from its base period. A move that would wrap the period
// is dropped and releases the key.
u16 pitch_envelope_period(VoiceState* voice, s16 pitch, u16 flags, u32 tuning) {
    VoiceParams& vp = voice->params;
    const u16 p = vp.period;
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
    return static_cast<u16>(p + d);
}

// The panning sent to the mixer: surround as it is, else the voice's
// panning moved by a running panning envelope (when panning effects apply).
u32 voice_panning(const Module* m, const VoiceState* voice, s16 envelope) {
    const VoiceParams& vp = voice->params;
    if (vp.panning == PAN_SURROUND) return static_cast<u32>(PAN_SURROUND);
    const s16 base = static_cast<s16>(std::clamp<int>(vp.panning, 0, 255));
    if (m->pan_enabled != 0 && (voice->pan_env.flags & ENV_ON) != 0)
        return static_cast<u32>(play_apply_pan_envelope(envelope, base));
    return static_cast<u32>(base);
}

}  // namespace

void play_update_voices(Module* m, int factor) {
    m->real_channels = 0;
    m->total_channels = 0;
    if (m->voices == nullptr) return;
    const u16 flags = m->flags;
    const Quirks quirks = play_quirks(*m);
    const bool song_over = m->position >= m->num_positions;
    const u32 song_volume = static_cast<u32>(std::clamp<int>(m->volume, 0, 128));
    const u32 fade_factor = static_cast<u32>(std::clamp<int>(factor, 0, 128));
    // The tempo reaches the mixer on every tick, whether or not a voice
    // sounds yet.
    const u32 fine_tempo = play_fine_tempo(m);
    vars().out_bpm = static_cast<u16>(fine_tempo / TEMPO_FINE_ONE);
    ctx().out_tempo_fine = fine_tempo;
    // A note without an instrument number keeps the fade-out and the
    // auto-vibrato running, as it keeps the envelopes.
    const bool fade_follows_envelopes = (quirks & QUIRK_INSTRUMENT_WAITS_FOR_NOTE) != 0;

    const int voices = vars().out_music_voices;
    for (int i = 0; i < voices; ++i) {
        VoiceState* voice = &m->voices[i];
        VoiceParams& vp = voice->params;
        const s8 vn = static_cast<s8>(i);
        Sample* sample = vp.sample;
        const u8 trigger = vp.trigger;
        const bool starts_sample = (trigger & (TRIGGER_NOTE | TRIGGER_SAMPLE)) != 0;
        if (sample == nullptr || (sample->length == 0 && sample->fm_kind == SAMPLE_FM_NONE)) {
            // A note on a missing or empty sample is silent: left alone, the
            // mixer would go on with the previous sample out of the player's
            // reach.
            if (starts_sample) lib_voice_stop(vn);
            vp.trigger = TRIGGER_NONE;
            continue;
        }

        vp.period = std::clamp(vp.period, MIN_PERIOD, MAX_PERIOD);

        Instrument* ins = vp.instrument;
        const bool restarts_envelopes = ins != nullptr && (trigger & (TRIGGER_NOTE | TRIGGER_ENVELOPE)) != 0;
        if (starts_sample) start_sample(voice, vn, sample, quirks);
        play_update_voice_loop(voice, vn);
        if (fade_follows_envelopes ? restarts_envelopes : starts_sample) {
            vp.fade_level = FULL_FADE;
            voice->autovib_sweep = 0;
        }

        // The tuning of the owning channel; a voice always has an owner once
        // it holds a sample, the sample's own rate is the fallback.
        const u32 tuning = voice->owner != nullptr ? voice->owner->tuning : sample->speed;

        // Envelopes that carry on continue from the previous note's voice.
        EnvelopeTick envelopes{};
        envelopes.instrument = ins;
        envelopes.restart = restarts_envelopes;
        envelopes.carry = restarts_envelopes && (trigger & TRIGGER_NOTE) != 0 && voice->owner != nullptr
                              ? voice->owner->carry_voice
                              : nullptr;
        envelopes.new_position =
            (quirks & QUIRK_LATE_ENVELOPE_POSITION) != 0 && vp.env_pos_pending != 0 && ins != nullptr;
        envelopes.stand_still = (quirks & QUIRK_ENVELOPES_SKIP_ROW_START) != 0 && m->tick == 0;
        envelopes.exact_points = (quirks & QUIRK_EXACT_ENVELOPE_POINTS) != 0;
        const s16 vol = run_envelope(voice, VOLUME_ENVELOPE, envelopes);
        const s16 pan = run_envelope(voice, PANNING_ENVELOPE, envelopes);
        const s16 pitch = run_envelope(voice, PITCH_ENVELOPE, envelopes);
        if (restarts_envelopes && (voice->pitch_env.flags & ENV_ON) != 0)
            voice->base_note_period = pitch_period(flags, static_cast<u16>(vp.note * 2), tuning);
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
        lib_voice_set_panning(vn, voice_panning(m, voice, pan));

        vp.period = static_cast<u16>(vp.period - auto_vibrato(voice, sample, flags));

        // Resonant filter: the channel's setting, its cutoff scaled by a filter
        // envelope (which then leaves the pitch alone).
        const bool filter_env = (vp.pitch_env_flags & ENV_ON) != 0 && (voice->pitch_env.flags & ENV_FILTER) != 0;
        play_update_voice_filter(voice, vn, filter_env ? std::clamp<int>(pitch, 0, 64) : -1);

        u16 p = vp.period;
        if (!filter_env && (vp.pitch_env_flags & ENV_ON) != 0 && pitch != PITCH_NEUTRAL)
            p = pitch_envelope_period(voice, pitch, flags, tuning);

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

}  // namespace kestal
