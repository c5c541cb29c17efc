// The high-quality mixing engine (see mixer/hq.h).
//
// Every output frame is mixed as four frames at four times the output rate,
// with positions and steps in 28-bit fixed point and linear interpolation
// between neighbouring sample frames. The chunk loop mirrors the standard
// engine; the loop, ping-pong and end rules of a voice run
// (mixer/engine_common.h), the reverb (mixer/reverb.h) and the sample table
// (mixer/sample_store.h) are the ones the standard engine uses. The voice
// routines add a note-start fade (from the voice's last contribution to the
// new note) and a 256-frame gain ramp.

#include "mixer/hq.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/context.h"
#include "kestal/core.h"
#include "kestal/error.h"
#include "kestal/mixer.h"
#include "mixer/alloc.h"
#include "mixer/engine_common.h"
#include "mixer/vector.h"

namespace kestal {

namespace {

using ConvertFn = MixHq::ConvertFn;

// The settings of the engine's context.
inline ContextVars& settings(const MixHq& e) { return *e.owner->vars; }

inline constexpr s32 HQ_RAMP = MIX_RAMP_HQ;
inline constexpr s32 HQ_MAX_VOLUME = 256;
inline constexpr u32 HQ_MONO_CHUNK = MIX_CHUNK_VALUES;
inline constexpr u32 HQ_STEREO_CHUNK = MIX_CHUNK_VALUES / 2;
inline constexpr s64 HQ_NARROW_LIMIT = std::numeric_limits<s32>::max();  // 2^31 - 1

inline bool voice_valid(const MixHq& e, u8 voice) {
    return e.voices != nullptr && voice < e.voice_count;
}

// Position types of the two routine forms. The 32-bit form keeps position
// and step in 32 bits (wrapping unsigned arithmetic, read back as signed);
// the 64-bit form keeps them in 64 bits. Reads only ever happen at positions
// that are not negative, so the index and fraction come out the same.
inline s64 widen(u32 p) { return static_cast<s64>(static_cast<s32>(p)); }
inline s64 widen(s64 p) { return p; }

template <typename P>
inline s32 interpolate(const s16* s, P pos) {
    const std::size_t i = static_cast<std::size_t>(pos >> MIX_HQ_FRAC_BITS);
    const s64 f = static_cast<s64>(pos & MIX_HQ_FRAC_MASK);
    const s32 a = s[i];
    const s32 b = s[i + 1];
    // (a * (1 - f) + b * f) >> 28, written with one product.
    return a + static_cast<s32>((static_cast<s64>(b - a) * f) >> MIX_HQ_FRAC_BITS);
}

// Mixes n frames from position pos with step, writing from acc[0]; updates
// the voice's ramp, fade and last contributions and returns the new position.
// With UNIT set, s holds one value per mixed frame (pos 0, step one frame,
// every fraction zero): the steady part multiplies the values as they are
// instead of interpolating them, which gives the same sums.
template <typename P, int FAMILY, bool FILTER, bool UNIT = false>
s64 mix_frames(MixerVoiceHq& v, const s16* s, s32* acc, u32 n, s64 pos64, s64 step64) {
    // The value the voice plays at a position, through its filter when it
    // has one.
    auto value = [&](P p) -> s32 {
        const s32 x = interpolate(s, p);
        if constexpr (FILTER) {
            return mix_filter_step(v.filter, x);
        } else {
            return x;
        }
    };
    P pos = static_cast<P>(pos64);
    const P step = static_cast<P>(step64);
    const s32 gl = v.left_gain;
    const s32 gr = v.right_gain;
    const s64 pl = v.prev_left_gain;
    const s64 pr = v.prev_right_gain;
    const s64 last_l = v.fade_left;
    const s64 last_r = v.fade_right;
    s32 ramp = v.ramp;
    s32 fade = v.start_fade;
    s32 val = 0;
    u32 j = 0;

    // Gain ramp from the previous gains to the current ones.
    if (ramp > 0) {
        const u32 stop = std::min<u32>(n, static_cast<u32>(ramp));
        for (; j < stop; ++j, --ramp) {
            val = value(pos);
            pos += step;
            const s64 wl = pl * ramp + s64{gl} * (HQ_RAMP - ramp);
            const s32 cl = static_cast<s32>((wl * val) >> 8);
            if constexpr (FAMILY == MIX_HQ_MONO) {
                acc[j] += cl;
            } else if constexpr (FAMILY == MIX_HQ_STEREO) {
                const s64 wr = pr * ramp + s64{gr} * (HQ_RAMP - ramp);
                acc[2 * j] += cl;
                acc[2 * j + 1] += static_cast<s32>((wr * val) >> 8);
            } else {
                acc[2 * j] += cl;
                acc[2 * j + 1] -= cl;
            }
        }
    }
    // Note-start fade from the voice's last contribution to the new note.
    if (ramp == 0 && fade > 0 && j < n) {
        const u32 stop = j + std::min<u32>(n - j, static_cast<u32>(fade));
        for (; j < stop; ++j, --fade) {
            val = value(pos);
            pos += step;
            const s32 cl =
                static_cast<s32>((s64{gl} * (HQ_RAMP - fade) * val + last_l * fade) >> 8);
            if constexpr (FAMILY == MIX_HQ_MONO) {
                acc[j] += cl;
            } else if constexpr (FAMILY == MIX_HQ_STEREO) {
                acc[2 * j] += cl;
                acc[2 * j + 1] +=
                    static_cast<s32>((s64{gr} * (HQ_RAMP - fade) * val + last_r * fade) >> 8);
            } else {
                acc[2 * j] += cl;
                acc[2 * j + 1] -= cl;
            }
        }
    }
    // Steady state: loads, multiply-adds and the position step only. Gains
    // are at most 256 and values 16-bit, so a product stays below 2^23 and
    // even 255 voices cannot overflow an accumulator. The 64-bit form of an
    // unfiltered voice runs the vector loops where the build has them.
    if constexpr (UNIT) {
        static_assert(!FILTER && std::is_same_v<P, s64>);
        if (j < n) {
            constexpr int ch = FAMILY == MIX_HQ_MONO ? MIX_VEC_MONO : MIX_VEC_STEREO;
            const s32 right = FAMILY == MIX_HQ_STEREO ? gr : -gl;
            mix_vec_values<ch>(s + j, acc + ch * j, n - j, gl, right);
            pos += static_cast<P>(n - j) * step;
            val = s[n - 1];
            j = n;
        }
    } else if constexpr (!FILTER && std::is_same_v<P, s64>) {
        if (j < n) {
            constexpr int ch = FAMILY == MIX_HQ_MONO ? MIX_VEC_MONO : MIX_VEC_STEREO;
            const s32 right = FAMILY == MIX_HQ_STEREO ? gr : -gl;
            pos = mix_vec_hq<ch>(s, acc + ch * j, pos, step, n - j, gl, right, val);
            j = n;
        }
    }
    if constexpr (FAMILY == MIX_HQ_MONO) {
        for (; j < n; ++j) {
            val = value(pos);
            pos += step;
            acc[j] += gl * val;
        }
    } else if constexpr (FAMILY == MIX_HQ_STEREO) {
        for (; j < n; ++j) {
            val = value(pos);
            pos += step;
            acc[2 * j] += gl * val;
            acc[2 * j + 1] += gr * val;
        }
    } else {
        for (; j < n; ++j) {
            val = value(pos);
            pos += step;
            const s32 c = gl * val;
            acc[2 * j] += c;
            acc[2 * j + 1] -= c;
        }
    }

    v.ramp = ramp;
    v.start_fade = fade;
    v.last_left = gl * val;
    if constexpr (FAMILY == MIX_HQ_STEREO) v.last_right = gr * val;
    if constexpr (FAMILY == MIX_HQ_SURROUND) v.last_right = gl * val;
    return widen(pos);
}

template <int FAMILY>
s64 mix_span(MixerVoiceHq& v, const s16* s, s32* acc, u32 n, s64 pos, s64 step, bool narrow) {
    if (v.filter.active) {
        if (narrow) return mix_frames<u32, FAMILY, true>(v, s, acc, n, pos, step);
        return mix_frames<s64, FAMILY, true>(v, s, acc, n, pos, step);
    }
    if (narrow) return mix_frames<u32, FAMILY, false>(v, s, acc, n, pos, step);
    return mix_frames<s64, FAMILY, false>(v, s, acc, n, pos, step);
}

// The voice's gains for this chunk; the ramp glides from the previous ones.
// A ramp an earlier chunk began, with the gains unchanged since, goes on
// from the gains it started at, so the output does not depend on where the
// caller's requests or the chunks end.
void set_gains(MixerVoiceHq& v, bool stereo) {
    // Volumes and pannings outside their ranges are held to them, which keeps
    // every product of the routines in 32 bits.
    const s32 vol = std::clamp<s32>(v.volume, 0, HQ_MAX_VOLUME);
    s32 left = vol;
    s32 right = v.right_gain;
    if (!stereo) {
        left = vol;
    } else if (v.panning == PAN_SURROUND) {
        left = (vol * 256) / 480;
        right = left;
    } else {
        const s32 pan = std::clamp<s32>(v.panning, PAN_LEFT, PAN_RIGHT);
        left = ((PAN_RIGHT - pan) * vol) >> 8;
        right = (vol * pan) >> 8;
    }
    const bool ramp_running = v.ramp > 0 && v.ramp < HQ_RAMP;
    if (ramp_running && left == v.left_gain && right == v.right_gain) return;
    v.prev_left_gain = v.left_gain;
    v.prev_right_gain = v.right_gain;
    v.left_gain = left;
    v.right_gain = right;
}

// A chunk's start of a voice: a pending note starts at its first frame,
// fading in from the voice's last contributions; a voice without a
// frequency stops. Returns whether the voice plays.
bool start_if_pending(MixerVoiceHq& v) {
    if (v.start_pending) {
        v.position = static_cast<s64>(v.start_frame) * MIX_HQ_FRAC_ONE;
        v.start_pending = 0;
        v.playing = 1;
        v.start_fade = HQ_RAMP;
        v.fade_left = v.last_left;
        v.fade_right = v.last_right;
        v.ramp = 0;
    }
    if (v.frequency == 0) v.playing = 0;
    return v.playing != 0;
}

bool run_voice(MixHq& e, MixerVoiceHq& v, s32* acc, u32 n, int family, bool force_wide,
               s32* gather, u32& gathered);

// A filtered voice whose values for the chunk were gathered, waiting for its
// filter to run beside others and for the filtered values to be mixed.
struct FilterWait {
    MixerVoiceHq* voice;
    const s32* x;  // interpolated values, unfiltered
    u32 frames;    // values gathered: the voice played that many frames
    int family;
};

// The frames of n that a voice's gain ramp and note-start fade take, from
// the first, as mix_frames spends them.
u32 lead_frames(const MixerVoiceHq& v, u32 n) {
    const u32 ramp = v.ramp > 0 ? static_cast<u32>(v.ramp) : 0u;
    if (ramp >= n) return n;
    const u32 fade = v.start_fade > 0 ? static_cast<u32>(v.start_fade) : 0u;
    return ramp + std::min(n - ramp, fade);
}

// Mixes frames from to to of a waiting voice's filtered values y (one per
// mixed frame) into acc.
void mix_filtered_range(const FilterWait& w, const s16* y, s32* acc, u32 from, u32 to) {
    if (to <= from) return;
    MixerVoiceHq& v = *w.voice;
    const u32 n = to - from;
    switch (w.family) {
        case MIX_HQ_MONO:
            mix_frames<s64, MIX_HQ_MONO, false, true>(v, y + from, acc + from, n, 0,
                                                      MIX_HQ_FRAC_ONE);
            break;
        case MIX_HQ_STEREO:
            mix_frames<s64, MIX_HQ_STEREO, false, true>(v, y + from, acc + 2 * from, n, 0,
                                                        MIX_HQ_FRAC_ONE);
            break;
        default:
            mix_frames<s64, MIX_HQ_SURROUND, false, true>(v, y + from, acc + 2 * from, n, 0,
                                                          MIX_HQ_FRAC_ONE);
            break;
    }
}

// Runs the waiting voices' filters over their values, side by side where
// the build has the vector loops, and mixes the filtered values: the voice's
// routines read them as a sample played one frame per mixed frame (every
// fraction zero), so the gain ramp and the note-start fade apply as they do
// to a voice mixed frame by frame through its filter.
void mix_filtered(MixFilterScratch& scratch, const FilterWait* waits, u32 count, s32* acc) {
    if (count == 0) return;
    VoiceFilter* f[MIX_FILTER_GROUP];
    const s32* x[MIX_FILTER_GROUP];
    s16* y[MIX_FILTER_GROUP];
    u32 frames[MIX_FILTER_GROUP];
    for (u32 i = 0; i < count; ++i) {
        f[i] = &waits[i].voice->filter;
        x[i] = waits[i].x;
        y[i] = scratch.y[i];
        frames[i] = waits[i].frames;
    }
    mix_vec_filter_group(f, x, y, frames, count, scratch.y[MIX_FILTER_GROUP]);
    // The shared stretch: past every voice's ramp and fade, before any
    // voice's end; mixed for all voices together, the rest voice by voice.
    u32 shared_from = 0;
    u32 shared_to = waits[0].frames;
    const s16* ys[MIX_FILTER_GROUP];
    s32 gl[MIX_FILTER_GROUP];
    s32 gr[MIX_FILTER_GROUP];
    for (u32 i = 0; i < count; ++i) {
        const FilterWait& w = waits[i];
        const MixerVoiceHq& v = *w.voice;
        y[i][w.frames] = 0;  // the neighbour of the last value, read with a zero weight
        shared_from = std::max(shared_from, lead_frames(v, w.frames));
        shared_to = std::min(shared_to, w.frames);
        ys[i] = y[i];
        gl[i] = v.left_gain;
        gr[i] = w.family == MIX_HQ_STEREO ? v.right_gain : -v.left_gain;
    }
    if (shared_to <= shared_from) shared_from = shared_to = 0;
    for (u32 i = 0; i < count; ++i) mix_filtered_range(waits[i], y[i], acc, 0, shared_from);
    if (waits[0].family == MIX_HQ_MONO)
        mix_vec_values_group<MIX_VEC_MONO>(ys, gl, gr, count, shared_from, shared_to, acc);
    else
        mix_vec_values_group<MIX_VEC_STEREO>(ys, gl, gr, count, shared_from, shared_to, acc);
    for (u32 i = 0; i < count; ++i) {
        const FilterWait& w = waits[i];
        if (w.frames > shared_to) {
            mix_filtered_range(w, y[i], acc, shared_to, w.frames);
        } else if (w.frames > 0) {
            // The last value was mixed in the shared stretch: the voice's
            // last contributions as mix_frames leaves them.
            MixerVoiceHq& v = *w.voice;
            const s32 val = y[i][w.frames - 1];
            v.last_left = v.left_gain * val;
            if (w.family == MIX_HQ_STEREO) v.last_right = v.right_gain * val;
            if (w.family == MIX_HQ_SURROUND) v.last_right = v.left_gain * val;
        }
    }
}

// A channel's share of a stereo sample's voice: in stereo output each
// channel goes to its own side; in mono or surround output each plays at
// half the gains. The note-start fade's glide from the voice's last
// contributions is played by one channel only for each side.
void channel_gains(MixerVoiceHq& v, int family) {
    const bool first = v.channel == MIX_CHANNEL_LEFT;
    if (family == MIX_HQ_STEREO) {
        if (first) {
            v.right_gain = 0;
            v.prev_right_gain = 0;
            v.fade_right = 0;
        } else {
            v.left_gain = 0;
            v.prev_left_gain = 0;
            v.fade_left = 0;
        }
        return;
    }
    v.left_gain = first ? v.left_gain / 2 : v.left_gain - v.left_gain / 2;
    v.prev_left_gain = first ? v.prev_left_gain / 2 : v.prev_left_gain - v.prev_left_gain / 2;
    if (!first) {
        v.fade_left = 0;
        v.fade_right = 0;
    }
}

// Runs a voice as run_voice does; a voice playing a stereo sample runs twice
// over the same positions, once for each channel (with its own filter and
// gains), and is not gathered: its last contributions are the sums of the
// channels'. Returns whether the voice was gathered.
bool run_any_voice(MixHq& e, MixerVoiceHq& v, s32* acc, u32 n, int family, bool force_wide,
                   s32* gather, u32& gathered) {
    if (mix_store_find_right(e.samples, v.sample_handle) == nullptr)
        return run_voice(e, v, acc, n, family, force_wide, gather, gathered);
    const MixerVoiceHq before = v;
    MixerVoiceHq right = v;
    right.channel = MIX_CHANNEL_RIGHT;
    right.filter = v.filter_right;
    channel_gains(right, family);
    v.channel = MIX_CHANNEL_LEFT;
    channel_gains(v, family);
    run_voice(e, v, acc, n, family, force_wide, nullptr, gathered);
    run_voice(e, right, acc, n, family, force_wide, nullptr, gathered);
    v.channel = MIX_CHANNEL_WHOLE;
    v.filter_right = right.filter;
    v.left_gain = before.left_gain;
    v.right_gain = before.right_gain;
    v.prev_left_gain = before.prev_left_gain;
    v.prev_right_gain = before.prev_right_gain;
    v.fade_left = before.fade_left;
    v.fade_right = before.fade_right;
    v.last_left += right.last_left;
    v.last_right += right.last_right;
    gathered = 0;
    return false;
}

void mix_chunk(MixHq& e, u8* out, u32 n, u16 mode) {
    if (e.accum == nullptr || e.filters == nullptr || e.voices == nullptr || e.mode != mode) {
        // The hook shut the engine down, or re-initialised it for another
        // output format, in the middle of a request: the caller's buffer was
        // sized for the old format, so the rest of it becomes silence.
        mix_fill_silence(out, n / MIX_HQ_OVERSAMPLE * mix_frame_bytes(mode), mode);
        return;
    }
    const bool stereo = (e.mode & MODE_STEREO) != 0;
    const u32 count = stereo ? 2 * n : n;
    s32* acc = e.accum.get();
    std::memset(acc, 0, count * sizeof(s32));

    const int base = stereo ? MIX_HQ_STEREO : MIX_HQ_MONO;
    const bool surround = stereo && (e.mode & MODE_SURROUND) != 0;
    // Filtered voices wait in groups, so that their filters run side by
    // side; the others are mixed straight away.
    FilterWait waits[MIX_FILTER_GROUP];
    u32 waiting = 0;
    for (u32 k = 0; k < e.voice_count; ++k) {
        MixerVoiceHq& v = e.voices[k];
        if (!start_if_pending(v)) continue;
        v.step = mix_hq_step_for(e, v.frequency);
        if (v.sample_flags & SMP_REVERSE) v.step = -v.step;
        set_gains(v, stereo);
        const int family = (surround && v.panning == PAN_SURROUND) ? MIX_HQ_SURROUND : base;
        s32* x = e.filters->x[waiting];
        u32 gathered = 0;
        if (run_any_voice(e, v, acc, n, family, false, x, gathered)) {
            waits[waiting] = FilterWait{&v, x, gathered, family};
            if (++waiting == MIX_FILTER_GROUP) {
                mix_filtered(*e.filters, waits, waiting, acc);
                waiting = 0;
            }
        }
    }
    mix_filtered(*e.filters, waits, waiting, acc);
    opl_mix(*e.owner, acc, n / MIX_HQ_OVERSAMPLE, stereo, MIX_HQ_OVERSAMPLE);

    u8& reverb = settings(e).out_reverb;
    if (reverb != 0) {
        if (reverb > 15) reverb = 15;
        e.reverb(e, acc, n);
    }

    const ConvertFn convert = (e.mode & MODE_16BIT) ? e.convert16 : e.convert8;
    convert(acc, out, n / MIX_HQ_OVERSAMPLE);
}



}  // namespace

u32 mix_hq_tick_frames(const MixHq& e) {
    // The tempo in 1/65536 BPM (a zero tempo plays as the slowest whole one).
    const u64 fine_tempo = ctx_fine_tempo(*e.owner);
    const u64 factor = e.owner->tempo_factor != 0 ? e.owner->tempo_factor : Context::kFactorOne;
    const u64 wide = static_cast<u64>(ctx_output_rate(*e.owner)) * 125u * 4u * Context::kFactorOne * 65536u /
                     (fine_tempo * 50u * factor);
    u32 frames = wide < 0xFFFFFFFFu ? static_cast<u32>(wide) : 0xFFFFFFFFu;
    frames &= ~3u;
    return frames != 0 ? frames : static_cast<u32>(MIX_HQ_OVERSAMPLE);
}

i64 mix_hq_step_for(const MixHq& e, u32 frequency) {
    const u32 out_rate = ctx_output_rate(*e.owner);
    const s64 rate = out_rate != 0 ? out_rate : 1;
    s64 f = frequency;
    if (e.owner->pitch_factor != Context::kFactorOne)
        f = std::min<s64>(f * e.owner->pitch_factor / Context::kFactorOne, 0xFFFFFFFFll);
    return (f << 26) / rate;
}

namespace {

// Runs a voice over n mixed frames into acc, as mix_hq_run_voice does. With
// gather set and the voice filtered and sounding, its interpolated values go
// to gather instead (one per frame, from zero), unfiltered and unmixed, and
// gathered is set to their count (the frames the voice played); returns
// whether that happened.
bool run_voice(MixHq& e, MixerVoiceHq& v, s32* acc, u32 n, int family, bool force_wide,
               s32* gather, u32& gathered) {
    u32 held = 0;
    const s16* data = mix_store_find(e.samples, v.sample_handle, &held);
    if (data != nullptr && v.channel == MIX_CHANNEL_RIGHT)
        data = mix_store_find_right(e.samples, v.sample_handle);
    if (data == nullptr) {
        v.playing = 0;
        v.position = 0;
        v.last_left = 0;
        v.last_right = 0;
        return false;
    }
    const VoiceBounds bounds = mix_voice_bounds(v.sample_length, held, v.loop_start, v.loop_end,
                                                v.sample_flags, MIX_HQ_FRAC_BITS);
    const u32 stride = family == MIX_HQ_MONO ? 1u : 2u;
    // The filter runs at the mixing rate, four times the output rate.
    mix_filter_prepare(v.filter, ctx_output_rate(*e.owner) * MIX_HQ_OVERSAMPLE);
    // The volume holds for the chunk, so every run of a gathered voice is
    // mixed; its gain ramp is spent when the filtered values are.
    const bool gathering = gather != nullptr && v.filter.active && v.volume != 0 &&
                           v.channel == MIX_CHANNEL_WHOLE;
    gathered = 0;

    // The step's sign follows the direction flag.
    bool reverse = (v.sample_flags & SMP_REVERSE) != 0;
    if (reverse != (v.step < 0)) v.step = -v.step;

    u32 left = n;
    while (left > 0) {
        s64 pos = v.position;
        const bool was_reverse = reverse;
        if (!mix_voice_turn(bounds, pos, reverse)) {
            v.playing = 0;
            v.position = 0;
            return gathering;
        }
        if (reverse != was_reverse) {
            v.sample_flags = static_cast<u16>(v.sample_flags ^ SMP_REVERSE);
            v.step = -v.step;
        }
        v.position = pos;

        const s64 step = v.step;
        const u32 frames = mix_voice_span(bounds, pos, step, reverse, left);
        if (frames == 0) {
            v.playing = 0;
            return gathering;
        }
        const s64 final_pos = pos + static_cast<s64>(frames) * step;

        if (gathering) {
            v.position = mix_vec_hq_store(data, gather + gathered, pos, step, frames);
            gathered += frames;
        } else if (v.volume != 0 || v.ramp != 0) {
            // A silent voice sounds only while its gain ramp glides down:
            // the frames after the ramp are skipped (its filter does not run
            // over them), as they are when a chunk starts past the ramp, so
            // that where the chunks end does not change the output.
            const u32 sounding =
                v.volume != 0 ? frames : std::min<u32>(frames, static_cast<u32>(v.ramp));
            const bool narrow = !force_wide && pos < HQ_NARROW_LIMIT &&
                                final_pos < HQ_NARROW_LIMIT && final_pos > -HQ_NARROW_LIMIT &&
                                step < HQ_NARROW_LIMIT && step > -HQ_NARROW_LIMIT;
            if (narrow) ++e.narrow_runs;
            switch (family) {
                case MIX_HQ_MONO:
                    v.position = mix_span<MIX_HQ_MONO>(v, data, acc, sounding, pos, step, narrow);
                    break;
                case MIX_HQ_STEREO:
                    v.position =
                        mix_span<MIX_HQ_STEREO>(v, data, acc, sounding, pos, step, narrow);
                    break;
                default:
                    v.position =
                        mix_span<MIX_HQ_SURROUND>(v, data, acc, sounding, pos, step, narrow);
                    break;
            }
            if (sounding < frames) {
                v.position = final_pos;
                v.last_left = 0;
                v.last_right = 0;
            }
        } else {
            v.position = final_pos;
            v.last_left = 0;
            v.last_right = 0;
        }
        left -= frames;
        acc += static_cast<std::size_t>(frames) * stride;
    }
    return gathering;
}

}  // namespace

void mix_hq_run_voice(MixHq& e, MixerVoiceHq* voice, s32* acc, u32 n, int family,
                      bool force_wide) {
    u32 gathered = 0;
    run_any_voice(e, *voice, acc, n, family, force_wide, nullptr, gathered);
}

void mix_hq_reverb_mono(MixHq& e, s32* acc, u32 n) {
    if (!mix_reverb_ready(e.reverb_left)) return;
    const s32 factor = 58 + 4 * s32{settings(e).out_reverb};
    mix_reverb_channel(acc, n, 1, e.reverb_left, e.reverb_index, factor);
    e.reverb_index += n;
}

void mix_hq_reverb_stereo(MixHq& e, s32* acc, u32 n) {
    if (!mix_reverb_ready(e.reverb_left) || !mix_reverb_ready(e.reverb_right)) return;
    const s32 factor = 92 + 2 * s32{settings(e).out_reverb};
    mix_reverb_channel(acc, n, 2, e.reverb_left, e.reverb_index, factor);
    mix_reverb_channel(acc + 1, n, 2, e.reverb_right, e.reverb_index, factor);
    e.reverb_index += n;
}

void mix_hq_convert16_mono(const s32* acc, u8* out, u32 out_frames) {
    mix_vec_hq_convert<MIX_VEC_MONO, false>(acc, out, out_frames);
}

void mix_hq_convert16_stereo(const s32* acc, u8* out, u32 out_frames) {
    mix_vec_hq_convert<MIX_VEC_STEREO, false>(acc, out, out_frames);
}

void mix_hq_convert8_mono(const s32* acc, u8* out, u32 out_frames) {
    mix_vec_hq_convert<MIX_VEC_MONO, true>(acc, out, out_frames);
}

void mix_hq_convert8_stereo(const s32* acc, u8* out, u32 out_frames) {
    mix_vec_hq_convert<MIX_VEC_STEREO, true>(acc, out, out_frames);
}

int mix_hq_init(MixHq& e) {
    Context& c = *e.owner;
    mix_select_engine(c);
    ContextVars& v = *c.vars;
    if ((v.out_mode & MODE_HQ_MIXER) == 0) return mix_std_init(c.mix_std);
    v.out_mode = static_cast<u16>(v.out_mode | MODE_INTERPOLATE);

    // A table or buffer still held from an earlier init is kept, so that
    // loaded samples are never orphaned.
    if (e.samples.data == nullptr && !mix_store_create(e.samples)) {
        v.lib_error = ERR_MIXER_FAILURE;
        return 1;
    }
    if (e.accum == nullptr) {
        e.accum = mix_alloc<s32>(MIX_CHUNK_VALUES + MIX_ACCUM_SPARE);
        if (e.accum == nullptr) {
            v.lib_error = ERR_MIXER_FAILURE;
            return 1;
        }
    }
    if (e.filters == nullptr) {
        e.filters = mix_alloc_one<MixFilterScratch>();
        if (e.filters == nullptr) {
            v.lib_error = ERR_MIXER_FAILURE;
            return 1;
        }
    }
    // Samples set aside by a re-initialisation come back under their handles.
    if (c.life.keep_samples != 0) mix_store_take_back(e.samples, c.mix_aside);
    const bool stereo = (v.out_mode & MODE_STEREO) != 0;
    e.convert16 = stereo ? mix_hq_convert16_stereo : mix_hq_convert16_mono;
    e.convert8 = stereo ? mix_hq_convert8_stereo : mix_hq_convert8_mono;
    e.reverb = stereo ? mix_hq_reverb_stereo : mix_hq_reverb_mono;
    e.mode = v.out_mode;
    e.chunk_frames = stereo ? HQ_STEREO_CHUNK : HQ_MONO_CHUNK;
    return 0;
}

void mix_hq_shutdown(MixHq& e) {
    Context& c = *e.owner;
    e.accum.reset();
    e.filters.reset();
    e.voices.reset();
    e.voice_count = 0;
    // Samples still loaded cannot be reached once the table is gone, unless a
    // re-initialisation sets them aside for the next init.
    mix_store_shutdown(e.samples, c.mix_aside, c.life.keep_samples != 0);
    mix_hq_play_stop(e);
    mix_select_engine(c);
}

int mix_hq_set_voice_count(MixHq& e) {
    ContextVars& v = settings(e);
    v.out_mode = static_cast<u16>(v.out_mode | MODE_INTERPOLATE);
    const u32 count = v.out_soft_voices;
    if (count == 0) return 0;
    std::unique_ptr<MixerVoiceHq[]> table = mix_alloc<MixerVoiceHq>(count);
    if (table == nullptr) return 1;  // the old table stays in use
    for (u32 k = 0; k < count; ++k) {
        table[k].frequency = 10000;
        table[k].panning = (k & 1u) ? PAN_LEFT : PAN_RIGHT;
    }
    e.voices = std::move(table);
    e.voice_count = count;
    return 0;
}

u32 mix_hq_free_sample_space(MixHq& e, int /*kind*/) { return e.free_space; }

u32 mix_hq_real_sample_length(MixHq& /*engine*/, int /*kind*/, Sample* sample) {
    return mix_store_real_length(sample);
}

int mix_hq_play_start(MixHq& e) {
    ContextVars& v = settings(e);
    v.out_mode = static_cast<u16>(v.out_mode | MODE_INTERPOLATE);
    e.chunk_frames = (e.mode & MODE_STEREO) ? HQ_STEREO_CHUNK : HQ_MONO_CHUNK;
    e.tick_left = 0;
    e.reverb_index = 0;
    return mix_reverb_alloc(e.reverb_left, e.reverb_right, ctx_output_rate(*e.owner)) ? 0 : 1;
}

void mix_hq_play_stop(MixHq& e) { mix_reverb_free(e.reverb_left, e.reverb_right); }

s16 mix_hq_sample_load(MixHq& e, SampleLoadRequest* request, int kind) {
    return mix_store_load(e.samples, request, kind);
}

void mix_hq_sample_unload(MixHq& e, s16 handle) { mix_store_unload(e.samples, handle); }

u32 mix_hq_write_silence(MixHq& e, void* buffer, u32 count) {
    return mix_fill_silence(buffer, count, e.mode);
}

u32 mix_hq_write_bytes(MixHq& e, void* buffer, u32 count) {
    if (buffer == nullptr) return 0;
    if (e.voice_count == 0 || e.voices == nullptr || e.accum == nullptr) {
        return mix_hq_write_silence(e, buffer, count);
    }
    // The request keeps the format it started in, whatever the hook does.
    const u16 mode = e.mode;
    const bool stereo = (mode & MODE_STEREO) != 0;
    const u32 fb = mix_frame_bytes(mode);
    const u32 frames = count / fb;
    // The chunk must fit the accumulators and hold whole output frames.
    const u32 cap = stereo ? HQ_STEREO_CHUNK : HQ_MONO_CHUNK;
    u32 chunk = e.chunk_frames != 0 ? std::min(e.chunk_frames, cap) : cap;
    chunk &= ~3u;
    if (chunk == 0) chunk = cap;

    u8* out = static_cast<u8*>(buffer);
    u64 remaining = static_cast<u64>(frames) * MIX_HQ_OVERSAMPLE;
    while (remaining > 0) {
        if (e.tick_left == 0) {
            const PlayerHook hook = settings(e).out_player_hook;
            if ((mode & MODE_SOFT_MUSIC) && hook != nullptr) hook();
            e.tick_left = mix_hq_tick_frames(e);
        }
        u32 part = static_cast<u32>(std::min<u64>(e.tick_left, remaining));
        e.tick_left -= part;
        remaining -= part;
        while (part > 0) {
            const u32 n = std::min(part, chunk);
            mix_chunk(e, out, n, mode);
            out += static_cast<std::size_t>(n / MIX_HQ_OVERSAMPLE) * fb;
            part -= n;
        }
    }
    return frames * fb;
}

void mix_hq_voice_set_volume(MixHq& e, u8 voice, u16 volume) {
    if (!voice_valid(e, voice)) return;
    MixerVoiceHq& v = e.voices[voice];
    if (std::abs(static_cast<s32>(volume) - v.volume) > 32) v.ramp = HQ_RAMP;
    v.volume = volume;
}

u16 mix_hq_voice_get_volume(MixHq& e, u8 voice) {
    return voice_valid(e, voice) ? static_cast<u16>(e.voices[voice].volume) : 0;
}

void mix_hq_voice_set_frequency(MixHq& e, u8 voice, u32 frequency) {
    if (voice_valid(e, voice)) e.voices[voice].frequency = frequency;
}

u32 mix_hq_voice_get_frequency(MixHq& e, u8 voice) {
    return voice_valid(e, voice) ? e.voices[voice].frequency : 0;
}

void mix_hq_voice_set_panning(MixHq& e, u8 voice, u32 panning) {
    if (!voice_valid(e, voice)) return;
    MixerVoiceHq& v = e.voices[voice];
    const s32 pan = static_cast<s32>(std::min<u32>(panning, std::numeric_limits<s32>::max()));
    if (std::abs(static_cast<s64>(pan) - v.panning) > 48) v.ramp = HQ_RAMP;
    v.panning = pan;
}

u32 mix_hq_voice_get_panning(MixHq& e, u8 voice) {
    return voice_valid(e, voice) ? static_cast<u32>(e.voices[voice].panning) : 0;
}

void mix_hq_voice_play(MixHq& e, u8 voice, s16 handle, u32 start, u32 length, u32 loop_start,
                       u32 loop_end, u16 flags) {
    if (!voice_valid(e, voice)) return;
    MixerVoiceHq& v = e.voices[voice];
    v.sample_flags = flags;
    v.sample_handle = handle;
    v.start_frame = start;
    v.sample_length = length;
    v.loop_start = loop_start;
    v.loop_end = loop_end;
    v.start_pending = 1;
    mix_filter_reset(v.filter);
    mix_filter_reset(v.filter_right);
}

void mix_hq_voice_stop(MixHq& e, u8 voice) {
    if (voice_valid(e, voice)) e.voices[voice].playing = 0;
}

int mix_hq_voice_stopped(MixHq& e, u8 voice) {
    return voice_valid(e, voice) ? (e.voices[voice].playing ? 0 : 1) : 1;
}

s32 mix_hq_voice_get_position(MixHq& e, u8 voice) {
    if (!voice_valid(e, voice)) return 0;
    return static_cast<s32>(e.voices[voice].position >> MIX_HQ_FRAC_BITS);
}

u32 mix_hq_voice_real_volume(MixHq& e, u8 voice) {
    if (!voice_valid(e, voice)) return 0;
    const MixerVoiceHq& v = e.voices[voice];
    if (!v.playing) return 0;
    return mix_store_peak(e.samples, v.sample_handle, v.sample_length,
                          v.position >> MIX_HQ_FRAC_BITS);
}

void mix_hq_voice_set_loop(MixHq& e, u8 voice, u32 loop_start, u32 loop_end, u16 flags) {
    if (!voice_valid(e, voice)) return;
    MixerVoiceHq& v = e.voices[voice];
    mix_voice_replace_loop(v.sample_flags, v.loop_start, v.loop_end, loop_start, loop_end, flags);
}

void mix_hq_voice_set_filter(MixHq& e, u8 voice, u8 cutoff, u8 resonance) {
    if (voice_valid(e, voice)) {
        mix_filter_set(e.voices[voice].filter, cutoff, resonance);
        mix_filter_set(e.voices[voice].filter_right, cutoff, resonance);
    }
}

}  // namespace kestal
