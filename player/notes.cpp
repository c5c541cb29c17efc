// Notes, instruments and voices: the note pass at every row start, the effect
// pass, new note actions and duplicate checks, and the binding of channels
// to mixer voices.

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/context.h"
#include "kestal/core.h"
#include "kestal/module.h"
#include "kestal/pitch.h"
#include "kestal/player.h"
#include "kestal/track.h"
#include "player/fx.h"
#include "player/quirks.h"

namespace kestal {

namespace {

inline constexpr u32 STEAL_LIMIT = 56000;
inline constexpr u32 NO_CANDIDATE = 0xFFFFFF;

}  // namespace

void play_release_key(VoiceParams& params, u8 env_flags) {
    params.key_state |= KEY_RELEASED;
    if ((env_flags & ENV_ON) == 0 || (env_flags & ENV_LOOP) != 0) params.key_state = KEY_RELEASED | KEY_FADING;
}

int fx_random(int range) {
    const s64 wide = static_cast<s64>(range) * static_cast<s64>(ctx().random.next() & 0x7FFF);
    const s32 product = static_cast<s32>(static_cast<u32>(static_cast<u64>(wide) & 0xFFFFFFFFu));
    return static_cast<int>(static_cast<double>(product) / 32768.0);
}

namespace {

// What the opcodes of one channel's row held for the note pass.
struct RowNotes {
    bool note;             // a note to play
    bool instrument;       // an instrument number the module has
    bool bad_instrument;   // an instrument number the module does not have
    bool fade;             // an Impulse Tracker note fade (a note value above the note range)
    bool key_off;          // a key off on the row's first tick (OP_KEYFADE 0)
    bool effect_key_off;   // that key off is the row's effect: it follows the instrument number
    Instrument* previous;  // the channel's instrument before the row
};

// The highest note a sample's relative note may move a note to: the tracker
// counts notes from 1 (0 is no note) and keeps a moved note below 120, so
// the highest of our notes counted from 0 is 118.
inline constexpr int HIGHEST_MOVED_NOTE = NUM_NOTES - 2;

// Whether a note moved by its sample's relative note stays in the note
// range (FastTracker 2). Under tone portamento the channel's sample gives
// the relative note, else the sample the row's instrument (or the channel's
// last one) maps the note to; a note with no such sample passes.
bool note_in_range(const Module* m, const ChannelState* ch, u8 note, bool tone_porta) {
    const Sample* sample = nullptr;
    if (tone_porta) {
        sample = ch->params.sample;
    } else if (ch->params.sample_index < m->num_instruments && m->instruments != nullptr && note < NUM_NOTES &&
               (m->flags & MOD_INSTRUMENTS) != 0) {
        const u16 s = m->instruments[ch->params.sample_index].sample_number[note];
        if (s < m->num_samples && m->samples != nullptr) sample = &m->samples[s];
    }
    if (sample == nullptr) return true;
    const int moved = static_cast<int>(note) + sample->relative_note;
    return moved >= 0 && moved <= HIGHEST_MOVED_NOTE;
}

// The held tremor at a row start: an instrument number starts the count
// afresh, except on a row whose effect is a key off on its first tick (the
// key off stands in for the row's note, and the instrument restarts
// nothing). A silence the tremor left stays until a tremor row takes the
// fresh count up.
void held_tremor_row(ChannelState* ch, const RowNotes& row) {
    if (row.instrument && !row.effect_key_off) ch->tremor_phase = HELD_TREMOR_FRESH;
}

// Reads the note and instrument opcodes of the row, skipping the others.
RowNotes read_row_opcodes(Module* m, ChannelState* ch) {
    RowNotes row{};
    row.previous = ch->params.instrument;
    const Quirks quirks = play_quirks(*m);
    const bool note_fade = (quirks & QUIRK_NOTE_FADE) != 0;
    const bool strict = (quirks & QUIRK_MISSING_INSTRUMENT_SILENT) != 0;
    const bool held_tremor = (quirks & QUIRK_HELD_TREMOR) != 0;
    const bool tremor_runs_on = (quirks & QUIRK_TREMOR_COUNTDOWN) != 0 || held_tremor;
    bool sets_volume = false;
    // The note takes effect once the whole row is read, as whether it plays
    // can depend on the row's instrument and effects.
    bool has_note = false;
    u8 note = 0;
    bool tone_porta = false;
    for (u8 op = trk_get_byte(); op != OP_END; op = trk_get_byte()) {
        if (op == OP_NOTE) {
            const u8 n = trk_get_byte();
            if (note_fade && n >= NUM_NOTES) {
                row.fade = true;
                continue;
            }
            has_note = true;
            note = n;
        } else if (op == OP_PT_3 || op == OP_PT_5) {
            tone_porta = true;
            trk_skip_opcode();
        } else if (op == OP_PT_C) {
            sets_volume = true;
            trk_skip_opcode();
        } else if (op == OP_INSTRUMENT) {
            const u8 i = trk_get_byte();
            if (i < m->num_instruments) {
                const bool use_instruments = (m->flags & MOD_INSTRUMENTS) != 0 && m->instruments != nullptr;
                ch->params.instrument = use_instruments ? &m->instruments[i] : nullptr;
                ch->retrig_count = 0;
                if (!tremor_runs_on) ch->tremor_phase = 0;
                ch->fine_offset = 0;
                ch->params.sample_index = i;
                row.instrument = true;
                row.bad_instrument = false;
            } else {
                // Impulse Tracker and FastTracker 2 remember the number, so
                // that later notes without one stay silent as well.
                if (strict) ch->params.sample_index = i;
                row.bad_instrument = true;
                row.instrument = false;
            }
        } else if (op == OP_KEYFADE) {
            if (trk_get_byte() == 0) {
                row.key_off = true;
                // The loaders write a key off note ahead of the instrument
                // number and effects after it.
                if (row.instrument) row.effect_key_off = true;
            }
        } else if (op >= OP_COUNT) {
            // Not an opcode: the rest of the row cannot be read in step.
            break;
        } else {
            trk_skip_opcode();
        }
    }
    ch->row_sets_volume = sets_volume ? 1 : 0;
    if (has_note && (quirks & QUIRK_NOTE_RANGE_CHECKED) != 0 && !note_in_range(m, ch, note, tone_porta)) has_note = false;
    if (has_note) {
        ch->prev_note = ch->row_note;
        ch->row_note = note;
        ch->params.trigger = TRIGGER_NOTE;
        ch->params.start_pos = -1;
        ch->slide_active = 0;
        if ((ch->waveforms & 0x80) == 0) ch->tremolo_phase = 0;
        if ((ch->waveforms & 0x08) == 0) ch->vibrato_phase = 0;
        if (ch->panbrello_waveform == 0) ch->panbrello_phase = 0;
        ch->porta_target_active = 1;
        ch->params.play_backwards = 0;
        row.note = true;
    }
    if (held_tremor) held_tremor_row(ch, row);
    return row;
}

// An instrument number without a note (FastTracker 2): the playing sample's
// default volume and panning come back, and the envelopes, fade-out and key
// of the instrument playing restart (not on a row whose key goes off at once).
// The number itself waits for the next note.
void instrument_waits_for_note(Module* m, int c, ChannelState* ch, const RowNotes& row) {
    const Sample* sample = ch->params.sample;
    ch->params.instrument = row.previous;
    ch->volume = ch->base_volume = sample->volume;
    ch->params.panning = static_cast<i16>((sample->flags & SMP_OWN_PAN) != 0 ? sample->panning : m->panning[c]);
    if (!row.key_off) {
        ch->params.key_state = 0;
        ch->params.trigger = TRIGGER_ENVELOPE;
    }
}

// An instrument number without a note restarts the envelopes of the
// instrument it selects (with QUIRK_INSTRUMENT_RESTARTS_ENVELOPES).
void restart_envelopes_alone(ChannelState* ch, const RowNotes& row, Quirks quirks) {
    if ((quirks & QUIRK_INSTRUMENT_RESTARTS_ENVELOPES) == 0 || row.note || !row.instrument) return;
    if (ch->params.instrument != nullptr && ch->params.trigger == TRIGGER_NONE) ch->params.trigger = TRIGGER_ENVELOPE;
}

// Selects the sample of the row's note or instrument and takes over its
// settings; with nothing to select the channel is left as it is (or, where
// a note has no sample, without one).
void select_sample(Module* m, int c, ChannelState* ch, const RowNotes& row) {
    const Quirks quirks = play_quirks(*m);
    // Impulse Tracker and FastTracker 2 play silence for a note whose
    // instrument or sample does not exist; other rules keep the previous one.
    const bool strict = (quirks & QUIRK_MISSING_INSTRUMENT_SILENT) != 0;
    const bool waits_for_note = (quirks & QUIRK_INSTRUMENT_WAITS_FOR_NOTE) != 0;
    if (strict && row.note && row.bad_instrument) {
        ch->params.instrument = nullptr;
        ch->params.sample = nullptr;
        return;
    }
    if (!row.note && !row.instrument) return;
    // FastTracker 2, an instrument number alone (on a channel that has
    // played nothing yet it selects as elsewhere).
    if (waits_for_note && !row.note && row.previous != nullptr && ch->params.sample != nullptr) {
        instrument_waits_for_note(m, c, ch, row);
        return;
    }
    if (waits_for_note && !row.instrument && ch->params.instrument != nullptr) {
        // A note alone plays the instrument last named, also when that
        // number came on a row without a note.
        const u8 i = ch->params.sample_index;
        ch->params.instrument = i < m->num_instruments && m->instruments != nullptr ? &m->instruments[i] : nullptr;
    }

    Instrument* ins = ch->params.instrument;
    Sample* sample = nullptr;
    if (ins != nullptr) {
        // A note outside the 120-note map selects no sample, like a note
        // the instrument maps to no sample.
        const u16 s = ch->row_note < NUM_NOTES ? ins->sample_number[ch->row_note] : 0xFFFF;
        if (s < m->num_samples && m->samples != nullptr) {
            sample = &m->samples[s];
            ch->params.note = ins->sample_note[ch->row_note];
        }
    } else if (!(strict && (m->flags & MOD_INSTRUMENTS) != 0) && ch->params.sample_index < m->num_samples &&
               m->samples != nullptr) {
        ch->params.note = ch->row_note;
        sample = &m->samples[ch->params.sample_index];
    }
    if (sample == nullptr) {
        if (strict && row.note) ch->params.sample = nullptr;
        return;
    }

    if (sample != ch->params.sample) {
        // Impulse Tracker starts a new sample that an instrument number alone
        // selects, at the channel's current note.
        if ((quirks & QUIRK_INSTRUMENT_SWITCHES_SAMPLE) != 0 && !row.note && ch->params.sample != nullptr) {
            ch->params.trigger = TRIGGER_NOTE;
            ch->params.start_pos = -1;
        }
        ch->params.sample = sample;
        ch->sample_changed = ch->params.period;
    }

    int pan = static_cast<int>(m->panning[c]);
    if ((sample->flags & SMP_OWN_PAN) != 0)
        pan = sample->panning;
    else if (ins != nullptr && (ins->flags & INS_OWN_PAN) != 0)
        pan = ins->panning;

    ch->params.sample_handle = sample->handle;
    ch->tuning = sample->speed;

    if (ins != nullptr) {
        if (m->pan_enabled != 0 && (ins->flags & INS_PITCH_PAN) != 0 && pan != PAN_SURROUND) {
            pan += ((static_cast<int>(ch->row_note) - ins->pitch_pan_center) * ins->pitch_pan_separation) / 8;
            pan = std::clamp<int>(pan, 0, 255);
        }
        ch->params.pitch_env_flags = ins->pitch_env.flags;
        ch->params.vol_env_flags = ins->vol_env.flags;
        ch->params.pan_env_flags = ins->pan_env.flags;
        ch->params.note_action = ins->nna_type;
        ch->dup_action = ins->dup_check_action;
        ch->dup_type = ins->dup_check_type;
        if (row.note) play_apply_instrument_filter(ch, ins);
    } else {
        ch->params.pitch_env_flags = 0;
        ch->params.vol_env_flags = 0;
        ch->params.pan_env_flags = 0;
        ch->params.note_action = 0;
        ch->dup_action = 0;
        ch->dup_type = 0;
    }

    restart_envelopes_alone(ch, row, quirks);

    if (row.instrument) {
        ch->volume = ch->base_volume = sample->volume;
        if (ins != nullptr) {
            if (ins->random_volume != 0) {
                const int sv = sample->volume;
                const int v = sv + (sv * (ins->random_volume * fx_random(512))) / 25600;
                ch->volume = ch->base_volume = static_cast<i16>(std::clamp<int>(v, 0, 64));
            }
            // The random value is drawn whenever panning may vary, even
            // for a variation of 0 %.
            if (m->pan_enabled != 0 && pan != PAN_SURROUND) {
                pan += (pan * (ins->random_panning * fx_random(512))) / 25600;
                pan = std::clamp<int>(pan, 0, 255);
            }
        }
    }
    ch->params.panning = static_cast<i16>(pan);

    if (row.note || (quirks & QUIRK_INSTRUMENT_KEEPS_PITCH) == 0) {
        const u16 period = pitch_period(m->flags, static_cast<u16>(ch->params.note * 2), ch->tuning);
        ch->base_period = period;
        ch->target_period = period;
    }
    if (waits_for_note && !row.instrument) {
        // FastTracker 2: a note alone restarts the sample only; envelopes,
        // fade-out and key run on (a channel that has not sounded yet starts
        // them all).
        if (ch->voice != nullptr) ch->params.trigger = TRIGGER_SAMPLE;
    } else {
        ch->params.key_state = 0;
    }
}

// The note pass of one channel whose row has been found.
void read_channel_notes(Module* m, int c, ChannelState* ch) {
    trk_set_row(ch->row_data);
    const RowNotes row = read_row_opcodes(m, ch);
    ch->row_instrument = row.instrument ? 1 : 0;
    select_sample(m, c, ch, row);
    // A note fade starts the fade-out and leaves the sustain held.
    if (row.fade) ch->params.key_state |= KEY_FADING;
}

}  // namespace

void play_read_notes(Module* m) {
    // The row count is taken once for the row, so that it follows the
    // position also in a module without channels. A position without a
    // pattern plays as a pattern without data or rows.
    const int pattern = play_current_pattern(m);
    m->num_rows = pattern >= 0 ? m->pattern_rows[pattern] : 0;
    for (int c = 0; c < m->num_channels; ++c) {
        ChannelState* ch = &m->channels[c];
        u16 track = m->num_tracks;
        ch->row_data = nullptr;
        if (pattern >= 0 && m->pattern_tracks != nullptr) {
            track = m->pattern_tracks[static_cast<u32>(pattern) * m->num_channels + static_cast<u32>(c)];
            if (track < m->num_tracks && m->tracks != nullptr) ch->row_data = trk_find_row_from(m->tracks[track], m->row, &ch->row_cursor);
        }
        if (vars().out_trace != 0) std::printf("channel %d and track %d Just set.\n", c, static_cast<int>(track));

        ch->sample_changed = 0;
        ch->row_ticks = 0;
        ch->row_instrument = 0;
        ch->row_sets_volume = 0;
        if (m->tick == 0) {
            // An Impulse Tracker note delayed past its row never plays.
            if (ch->params.delay_ticks != 0 && play_has_quirk(*m, QUIRK_LATE_DELAY_DROPS_NOTE))
                ch->params.trigger = TRIGGER_NONE;
            ch->params.delay_ticks = 0;
        }
        ch->note_delayed = 0;
        if (ch->row_data == nullptr) continue;
        read_channel_notes(m, c, ch);
    }
}

void play_repeat_delayed_notes(Module* m) {
    for (int c = 0; c < m->num_channels; ++c) {
        ChannelState* ch = &m->channels[c];
        if (ch->note_delayed != 0 && ch->row_data != nullptr) read_channel_notes(m, c, ch);
    }
}

void play_set_filter(VoiceParams& params, int cutoff, int resonance) {
    if (params.filter_on == 0) {
        params.filter_cutoff = 127;
        params.filter_resonance = 0;
        params.filter_on = 1;
    }
    if (cutoff >= 0) params.filter_cutoff = static_cast<u8>(std::min(cutoff, 127));
    if (resonance >= 0) params.filter_resonance = static_cast<u8>(std::min(resonance, 127));
}

void play_apply_instrument_filter(ChannelState* ch, const Instrument* ins) {
    const int cutoff = (ins->filter_cutoff & INS_FILTER_SET) != 0 ? ins->filter_cutoff & 0x7F : -1;
    const int resonance =
        (ins->filter_resonance & INS_FILTER_SET) != 0 ? ins->filter_resonance & 0x7F : -1;
    if (cutoff >= 0 || resonance >= 0) play_set_filter(ch->params, cutoff, resonance);
}

int play_dispatch_effects(Module* m, int c, ChannelState* ch) {
    int explicit_slide = 0;
    for (u8 op = trk_get_byte(); op != OP_END; op = trk_get_byte()) {
        if (op >= OP_COUNT) break;
        const FxHandler handler = fx_dispatch[op];
        if (handler == nullptr) {
            trk_skip_opcode();
            continue;
        }
        if (handler != fx_none) ch->slide_active = 0;
        explicit_slide |= handler(m->tick, m->flags, ch, m, static_cast<i16>(c));
    }
    return explicit_slide;
}

void play_run_effects(Module* m) {
    for (int c = 0; c < m->num_channels; ++c) {
        ChannelState* ch = &m->channels[c];
        if (ch->voice != nullptr) {
            ch->params.fade_level = ch->voice->params.fade_level;
            ch->params.period = ch->voice->params.period;
            if (ch->params.trigger == TRIGGER_SAMPLE) ch->params.key_state = ch->voice->params.key_state;
        }
        ch->params.env_pos_pending = 0;
        ch->porta_this_tick = 0;
        if (ch->row_data == nullptr) {
            ++ch->row_ticks;
            continue;
        }
        trk_set_row(ch->row_data);
        ch->volume_set = 0;
        ch->period_set = 0;

        const int explicit_slide = play_dispatch_effects(m, c, ch);
        ++ch->row_ticks;
        if ((m->flags & MOD_CARRY_SLIDES) != 0) {
            if (explicit_slide == 0 && ch->slide_active != 0)
                fx_s3m_volume_slide(m->tick, m->flags, ch, 0);  // the slide's memory
            else if (ch->base_volume != 0)
                ch->slide_active = static_cast<i8>(explicit_slide);
        }

        if (ch->period_set == 0) ch->params.period = ch->base_period;
        if (ch->volume_set == 0) ch->volume = ch->tremor_muted != 0 ? static_cast<i16>(0) : ch->base_volume;

        const Sample* s = ch->params.sample;
        if (s != nullptr) {
            int v;
            if (ch->params.instrument != nullptr)
                v = (ch->volume * s->global_volume * ch->params.instrument->global_volume) >> 10;
            else
                v = (ch->volume * s->global_volume) >> 4;
            ch->params.voice_volume = static_cast<i16>(std::clamp<int>(v, 0, 256));
        }
    }
}

void play_apply_note_actions(Module* m) {
    const int voices = vars().out_music_voices;
    for (int c = 0; c < m->num_channels; ++c) {
        ChannelState* ch = &m->channels[c];
        if (ch->params.trigger != TRIGGER_NOTE) continue;

        VoiceState* v = ch->voice;
        // A new note whose envelopes carry on takes them from this voice.
        ch->carry_voice = v;
        if (v != nullptr && (v->params.note_action & 3) != NA_CUT) {
            ch->voice = nullptr;
            v->attached = 0;
            switch (v->params.note_action & 3) {
                case NA_OFF:
                    play_release_key(v->params, v->params.vol_env_flags);
                    break;
                case NA_FADE:
                    v->params.key_state |= KEY_FADING;
                    break;
                default:
                    break;
            }
        }

        if (ch->dup_type == DC_OFF) continue;
        for (int j = 0; j < voices; ++j) {
            VoiceState* d = &m->voices[j];
            // The voice's own fields first: the mixer is only asked about
            // the channel's voices.
            if (d->owner_channel != c || d->params.sample_index != ch->params.sample_index) continue;
            if (lib_voice_stopped(static_cast<s8>(j)) != 0) continue;
            bool duplicate = false;
            switch (ch->dup_type) {
                case DC_NOTE:
                    duplicate = d->params.note == ch->params.note;
                    break;
                case DC_SAMPLE:
                    duplicate = d->params.sample_handle == ch->params.sample_handle;
                    break;
                case DC_INSTRUMENT:
                    duplicate = true;
                    break;
                default:
                    break;
            }
            if (!duplicate) continue;
            switch (ch->dup_action) {
                case DA_CUT:
                    d->params.fade_level = 0;
                    break;
                case DA_OFF:
                    play_release_key(d->params, d->params.vol_env_flags);
                    break;
                case DA_FADE:
                    d->params.key_state |= KEY_FADING;
                    break;
                default:
                    break;
            }
        }
    }
}

int play_find_voice(Module* m) {
    const int count = vars().out_music_voices;
    for (int j = 0; j < count; ++j) {
        const u8 trig = m->voices[j].params.trigger;
        if ((trig == TRIGGER_NONE || trig == TRIGGER_ENVELOPE) && lib_voice_stopped(static_cast<s8>(j)) != 0) return j;
    }
    u32 best = NO_CANDIDATE;
    int result = -1;
    for (int j = 0; j < count; ++j) {
        const VoiceState* v = &m->voices[j];
        if (v->params.sample == nullptr) return j;
        const u8 trig = v->params.trigger;
        if (trig != TRIGGER_NONE && trig != TRIGGER_ENVELOPE) continue;
        u32 k = v->loudness;
        if ((v->params.sample->flags & SMP_LOOP) != 0) k *= 2;
        if (v->owner != nullptr && v->owner->voice == v) k *= 4;
        if (k < best) {
            best = k;
            result = j;
        }
    }
    return best > STEAL_LIMIT ? -1 : result;
}

void play_assign_voices(Module* m) {
    const bool pooled = (m->flags & MOD_NEW_NOTE_ACTIONS) != 0;
    const int voices = vars().out_music_voices;
    // The channel takes voice v (or keeps none when v is -1).
    auto take_voice = [m](ChannelState* ch, int c, int v) {
        if (v != -1) {
            ch->voice_index = static_cast<u8>(v);
            ch->voice = &m->voices[v];
        }
        VoiceState* voice = ch->voice;
        if (voice == nullptr) return;
        // A voice taken from another channel is lost to that channel.
        if (voice->attached != 0 && voice->owner != nullptr && voice->owner != ch) voice->owner->voice = nullptr;
        voice->owner = ch;
        voice->owner_channel = static_cast<i16>(c);
        voice->attached = 1;
    };
    for (int c = 0; c < m->num_channels; ++c) {
        ChannelState* ch = &m->channels[c];
        if (ch->params.delay_ticks != 0) continue;

        const u8 trigger = ch->params.trigger;
        if (trigger == TRIGGER_NOTE) {
            if (pooled)
                take_voice(ch, c, ch->voice == nullptr ? play_find_voice(m) : -1);
            else
                take_voice(ch, c, c < voices ? c : -1);
        }
        if (ch->voice != nullptr) ch->voice->params = ch->params;
        ch->params.trigger = TRIGGER_NONE;
    }
}

void play_late_nna_pass(Module* m) {
    for (int c = 0; c < m->num_channels; ++c) {
        ChannelState* ch = &m->channels[c];
        if (ch->row_data == nullptr) continue;
        trk_set_row(ch->row_data);
        for (u8 op = trk_get_byte(); op != OP_END; op = trk_get_byte()) {
            if (op >= OP_COUNT) break;
            if (op == OP_IT_S0) {
                const u8 x = trk_get_byte();
                if ((x >> 4) == 7) play_nna_command(m, ch, static_cast<u8>(x & 0x0F));
            } else {
                trk_skip_opcode();
            }
        }
    }
}

void play_nna_command(Module* m, ChannelState* ch, u8 x) {
    if (m == nullptr || ch == nullptr) return;
    if (x <= 2) {
        if (m->voices == nullptr) return;
        const int voices = vars().out_music_voices;
        for (int j = 0; j < voices; ++j) {
            VoiceState* v = &m->voices[j];
            if (v->owner != ch) continue;
            if (x == 0)
                v->params.fade_level = 0;
            else if (x == 1)
                play_release_key(v->params, v->vol_env.flags);
            else
                v->params.key_state |= KEY_FADING;
        }
        return;
    }
    if (x <= 6) {
        static constexpr u8 actions[4] = {NA_CUT, NA_CONTINUE, NA_OFF, NA_FADE};
        ch->params.note_action = static_cast<u8>((ch->params.note_action & ~3u) | actions[x - 3]);
        return;
    }
    VoiceState* v = ch->voice;
    if (v == nullptr || x > 12) return;
    u8* flags = x <= 8 ? &v->params.vol_env_flags : (x <= 10 ? &v->params.pan_env_flags : &v->params.pitch_env_flags);
    if ((x & 1) != 0)
        *flags = static_cast<u8>(*flags & ~ENV_ON);
    else
        *flags = static_cast<u8>(*flags | ENV_ON);
}

}  // namespace kestal
