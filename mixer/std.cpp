// The standard mixing engine.
//
// Positions and steps carry 11 fraction bits. Output is produced tick by tick
// (the player hook runs at the start of every tick) in chunks of at most
// MIX_CHUNK_VALUES accumulators; every playing voice is resampled into the
// accumulators, the reverb is added and the sum is converted to the output
// format.
//
// The mixing routines are templates over the output layout (mono, stereo,
// surround), interpolation and the width of the position (32 or 64 bits).
// The combination is chosen once per stretch of a voice between two loop or
// end boundaries, so the inner loops hold no test of the mode and no call
// through a pointer: a load or two, a multiply-add per channel and the step.

#include "mixer/std.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/context.h"
#include "kestal/core.h"
#include "kestal/error.h"
#include "kestal/mixer.h"
#include "mixer/alloc.h"
#include "mixer/engine_common.h"
#include "mixer/hq.h"
#include "mixer/vector.h"

namespace kestal {

namespace {

static_assert(MIX_FILTER_GROUP == MIX_VEC_FILTERS && MIX_FILTER_GROUP == MIX_VEC_GROUP,
              "the filter lanes run in groups of the vector width");

// The settings of the engine's context.
inline ContextVars& settings(const MixStd& e) { return *e.owner->vars; }

MixerVoice* voice_at(MixStd& e, u8 voice) {
    if (e.voices == nullptr || voice >= e.voice_count) return nullptr;
    return &e.voices[voice];
}

u32 chunk_limit(const MixStd& e) {
    const u32 full = (e.mode & MODE_STEREO) ? MIX_CHUNK_VALUES / 2 : MIX_CHUNK_VALUES;
    if (e.chunk_frames == 0 || e.chunk_frames > full) return full;
    return e.chunk_frames;
}

// ---------------------------------------------------------------------------
// Mixing routines.

enum class Layout { mono, stereo, surround };

struct Gains {
    s32 left;
    s32 right;
    s32 prev_left;
    s32 prev_right;
};

// One sample value at a position: the frame itself, or the linear
// interpolation towards the next frame.
template <bool Interp, typename Pos>
inline s32 fetch(const s16* s, Pos pos) {
    const auto i = static_cast<std::size_t>(pos >> MIX_STD_FRAC_BITS);
    const s32 a = s[i];
    if constexpr (!Interp) {
        return a;
    } else {
        const s32 frac = static_cast<s32>(pos & static_cast<Pos>(MIX_STD_FRAC_MASK));
        const s32 b = s[i + 1];
        return a + (((b - a) * frac) >> MIX_STD_FRAC_BITS);
    }
}

// Mixes n frames starting at pos and returns the position after them. The
// interpolating forms spend the ramp first (the gain gliding from the
// previous to the current one); the plain forms leave the ramp untouched.
// Ramp sets that apart from Interp for values that were interpolated (or
// not) and filtered beforehand.
template <Layout L, bool Interp, bool Filter, typename Pos, bool Ramp = Interp>
Pos mix_frames(const s16* s, s32* acc, Pos pos, Pos step, u32 n, const Gains& g,
               s32& ramp, VoiceFilter* filter) {
    // The value the voice plays at a position: the sample (interpolated or
    // not), through the voice's filter when it has one.
    auto value = [&](Pos p) -> s32 {
        const s32 x = fetch<Interp>(s, p);
        if constexpr (Filter) {
            return mix_filter_step(*filter, x);
        } else {
            return x;
        }
    };
    u32 k = 0;
    if constexpr (Ramp) {
        if (ramp > 0) {
            u32 ramped = static_cast<u32>(ramp) < n ? static_cast<u32>(ramp) : n;
            s32 r = ramp;
            if constexpr (L == Layout::mono) {
                for (; k < ramped; ++k, --r) {
                    const s32 v = value(pos);
                    const s32 gl = (g.left << 6) + (g.prev_left - g.left) * r;
                    acc[k] += (gl * v) >> 6;
                    pos += step;
                }
            } else if constexpr (L == Layout::stereo) {
                for (; k < ramped; ++k, --r) {
                    const s32 v = value(pos);
                    const s32 gl = (g.left << 6) + (g.prev_left - g.left) * r;
                    const s32 gr = (g.right << 6) + (g.prev_right - g.right) * r;
                    acc[2 * k] += (gl * v) >> 6;
                    acc[2 * k + 1] += (gr * v) >> 6;
                    pos += step;
                }
            } else {
                for (; k < ramped; ++k, --r) {
                    const s32 v = value(pos);
                    const s32 gs = (g.left << 6) + (g.prev_left - g.left) * r;
                    const s32 x = (gs * v) >> 6;
                    acc[2 * k] += x;
                    acc[2 * k + 1] -= x;
                    pos += step;
                }
            }
            ramp = r;
        }
    }
    if constexpr (!Filter && std::is_same_v<Pos, u32>) {
        // The steady part of the 32-bit form: the vector loops where the
        // build has them.
        if constexpr (L == Layout::mono) {
            return mix_vec_std<Interp, MIX_VEC_MONO>(s, acc + k, pos, step, n - k,
                                                     g.left, 0);
        } else if constexpr (L == Layout::stereo) {
            return mix_vec_std<Interp, MIX_VEC_STEREO>(s, acc + 2 * k, pos, step,
                                                       n - k, g.left, g.right);
        } else {
            return mix_vec_std<Interp, MIX_VEC_STEREO>(s, acc + 2 * k, pos, step,
                                                       n - k, g.left, -g.left);
        }
    }
    if constexpr (L == Layout::mono) {
        const s32 gl = g.left;
        for (; k < n; ++k) {
            acc[k] += gl * value(pos);
            pos += step;
        }
    } else if constexpr (L == Layout::stereo) {
        const s32 gl = g.left;
        const s32 gr = g.right;
        for (; k < n; ++k) {
            const s32 v = value(pos);
            acc[2 * k] += gl * v;
            acc[2 * k + 1] += gr * v;
            pos += step;
        }
    } else {
        const s32 gs = g.left;
        for (; k < n; ++k) {
            const s32 x = gs * value(pos);
            acc[2 * k] += x;
            acc[2 * k + 1] -= x;
            pos += step;
        }
    }
    return pos;
}

// Runs the selected routine in the 32-bit or the 64-bit position form. The
// 32-bit form keeps the position in an unsigned 32-bit register with
// wrap-around arithmetic: every position it reads from lies in 0..2^31-2 and
// the final one fits a signed 32-bit value, so both forms agree exactly.
template <Layout L, bool Interp, bool Filter>
s64 mix_stretch(const s16* s, s32* acc, s64 pos, s64 step, u32 n, const Gains& g, s32& ramp,
                bool narrow, VoiceFilter* filter) {
    if (narrow) {
        const u32 p = mix_frames<L, Interp, Filter, u32>(s, acc, static_cast<u32>(pos),
                                                         static_cast<u32>(step), n, g, ramp,
                                                         filter);
        return static_cast<s32>(p);
    }
    return mix_frames<L, Interp, Filter, s64>(s, acc, pos, step, n, g, ramp, filter);
}

template <Layout L>
s64 dispatch_layout(bool interp, const s16* s, s32* acc, s64 pos, s64 step, u32 n,
                    const Gains& g, s32& ramp, bool narrow, VoiceFilter* filter) {
    if (filter != nullptr) {
        return interp ? mix_stretch<L, true, true>(s, acc, pos, step, n, g, ramp, narrow, filter)
                      : mix_stretch<L, false, true>(s, acc, pos, step, n, g, ramp, narrow, filter);
    }
    return interp ? mix_stretch<L, true, false>(s, acc, pos, step, n, g, ramp, narrow, filter)
                  : mix_stretch<L, false, false>(s, acc, pos, step, n, g, ramp, narrow, filter);
}

// filter is the voice's filter when it is active, else empty.
s64 dispatch_stretch(Layout layout, bool interp, const s16* s, s32* acc, s64 pos, s64 step,
                     u32 n, const Gains& g, s32& ramp, bool narrow, VoiceFilter* filter) {
    switch (layout) {
        case Layout::mono:
            return dispatch_layout<Layout::mono>(interp, s, acc, pos, step, n, g, ramp, narrow,
                                                 filter);
        case Layout::stereo:
            return dispatch_layout<Layout::stereo>(interp, s, acc, pos, step, n, g, ramp, narrow,
                                                   filter);
        case Layout::surround:
            break;
    }
    return dispatch_layout<Layout::surround>(interp, s, acc, pos, step, n, g, ramp, narrow,
                                             filter);
}

}  // namespace

// ---------------------------------------------------------------------------
// Building blocks.

u32 mix_std_tick_frames(const MixStd& e) {
    // The tempo in 1/65536 BPM (never 0: a tempo of 0 counts as 1 BPM); a
    // whole tempo gives the frames of 2.5 s / BPM exactly.
    const u64 fine_tempo = ctx_fine_tempo(*e.owner);
    const u64 factor = e.owner->tempo_factor != 0 ? e.owner->tempo_factor : Context::kFactorOne;
    const u64 frames = static_cast<u64>(ctx_output_rate(*e.owner)) * 125u * Context::kFactorOne * 65536u /
                       (fine_tempo * 50u * factor);
    // Very low rates give ticks shorter than a frame; one frame keeps the
    // output moving.
    if (frames == 0) return 1u;
    return frames < 0xFFFFFFFFu ? static_cast<u32>(frames) : 0xFFFFFFFFu;
}

s64 mix_std_step_for(const MixStd& e, u32 frequency) {
    const u32 out_rate = ctx_output_rate(*e.owner);
    const u32 rate = out_rate == 0 ? 1u : out_rate;
    if (e.owner->pitch_factor != Context::kFactorOne)
        frequency = static_cast<u32>(std::min<u64>(static_cast<u64>(frequency) * e.owner->pitch_factor / Context::kFactorOne,
                                                   0xFFFFFFFFu));
    const u32 scaled = frequency * 2048u;  // wraps above 2^21 Hz
    return static_cast<s64>(scaled / rate);
}

namespace {

// A filtered voice whose values for the chunk were gathered, waiting for its
// filter to run beside others and for the filtered values to be mixed.
struct FilterWait {
    MixerVoice* voice;
    s32* x;      // values as read (interpolated or not), unfiltered
    u32 frames;  // values gathered: the voice played that many frames
    Layout layout;
    bool interp;
    Gains gains;
};

// A chunk's start of a voice: a pending note starts at its first frame, a
// voice without a frequency stops. Returns whether the voice plays.
bool start_if_pending(MixerVoice* v) {
    if (v->start_pending) {
        v->position = static_cast<s64>(v->start_frame) * MIX_STD_FRAC_ONE;
        v->start_pending = 0;
        v->playing = 1;
    }
    if (v->frequency == 0) v->playing = 0;
    return v->playing != 0;
}

// The voice's gains for this chunk from its volume (held to 0-256) and
// panning (held to 0-255; surround halves both sides); the chunk's ramp
// glides from the gains of the previous one. A ramp that an earlier chunk
// began and the gains have not changed since goes on gliding from where it
// started: a chunk ends wherever the caller's request or the chunk size
// ends, and the output must not depend on that.
void update_gains(MixerVoice* v, bool stereo) {
    const s32 volume = v->volume > 256 ? 256 : (v->volume < 0 ? 0 : v->volume);
    s32 left = volume;
    s32 right = v->right_gain;
    if (stereo) {
        if (v->panning == PAN_SURROUND) {
            left = volume / 2;
            right = volume / 2;
        } else {
            const s32 pan = v->panning < 0 ? 0 : (v->panning > 255 ? 255 : v->panning);
            left = (volume * (255 - pan)) >> 8;
            right = (volume * pan) >> 8;
        }
    }
    const bool ramp_running = v->ramp > 0 && v->ramp < MIX_RAMP_STD;
    if (ramp_running && left == v->left_gain && right == v->right_gain) return;
    v->prev_left_gain = v->left_gain;
    v->prev_right_gain = v->right_gain;
    v->left_gain = left;
    v->right_gain = right;
}

// Runs a voice over n frames into acc. With wait set and the voice filtered
// and sounding, its values go to wait->x instead (one per frame, from zero)
// and wait is filled in for the filter and the mix that follow; returns
// whether that happened.
bool run_voice(MixStd& e, MixerVoice* v, s32* acc, u32 n, bool force_wide, FilterWait* wait) {
    if (!start_if_pending(v)) return false;

    s64 step = mix_std_step_for(e, v->frequency);
    if (v->sample_flags & SMP_REVERSE) step = -step;
    v->step = step;

    const bool stereo = (e.mode & MODE_STEREO) != 0;
    update_gains(v, stereo);

    u32 frames = 0;
    const s16* s = mix_store_find(e.samples, v->sample_handle, &frames);
    if (s != nullptr && v->channel == MIX_CHANNEL_RIGHT)
        s = mix_store_find_right(e.samples, v->sample_handle);
    if (s == nullptr) {
        v->playing = 0;
        v->position = 0;
        return false;
    }
    const VoiceBounds bounds = mix_voice_bounds(v->sample_length, frames, v->loop_start,
                                                v->loop_end, v->sample_flags, MIX_STD_FRAC_BITS);

    const ContextVars& now = settings(e);
    Layout layout = Layout::mono;
    if (stereo) {
        layout = (v->panning == PAN_SURROUND && (now.out_mode & MODE_SURROUND)) ? Layout::surround
                                                                                : Layout::stereo;
    }
    const bool interp = (now.out_mode & MODE_INTERPOLATE) != 0;
    Gains g{v->left_gain, v->right_gain, v->prev_left_gain, v->prev_right_gain};
    if (layout == Layout::surround && v->right_gain > v->left_gain) {
        g.left = v->right_gain;
        g.prev_left = v->prev_right_gain;
    }
    if (v->channel != MIX_CHANNEL_WHOLE) {
        if (layout == Layout::stereo) {
            // Each channel of a stereo sample to its own side.
            if (v->channel == MIX_CHANNEL_LEFT) {
                g.right = 0;
                g.prev_right = 0;
            } else {
                g.left = 0;
                g.prev_left = 0;
            }
        } else {
            // One output channel (or surround): each sample channel at half
            // the gain.
            const bool first = v->channel == MIX_CHANNEL_LEFT;
            g.left = first ? g.left / 2 : g.left - g.left / 2;
            g.prev_left = first ? g.prev_left / 2 : g.prev_left - g.prev_left / 2;
        }
    }
    const u32 stride = stereo ? 2u : 1u;
    VoiceFilter* filter = nullptr;
    if (v->filter.active) {
        mix_filter_prepare(v->filter, ctx_output_rate(*e.owner));
        filter = &v->filter;
    }

    const bool gather = wait != nullptr && filter != nullptr && v->volume != 0 &&
                        v->channel == MIX_CHANNEL_WHOLE;
    if (gather) *wait = FilterWait{v, wait->x, 0, layout, interp, g};
    // The ramp is spent when the filtered values are mixed.
    const Gains unit{1, 1, 1, 1};
    s32 no_ramp = 0;
    s32* gathered = gather ? wait->x : nullptr;

    s64 pos = v->position;
    bool reverse = (v->sample_flags & SMP_REVERSE) != 0;
    u32 left = n;
    while (left > 0) {
        const bool was_reverse = reverse;
        if (!mix_voice_turn(bounds, pos, reverse)) {
            v->playing = 0;
            pos = 0;
            break;
        }
        if (reverse != was_reverse) {
            v->sample_flags = static_cast<u16>(v->sample_flags ^ SMP_REVERSE);
            step = -step;
        }
        const u32 count = mix_voice_span(bounds, pos, step, reverse, left);
        if (count == 0) {
            v->playing = 0;
            break;
        }
        const s64 next = pos + static_cast<s64>(count) * step;
        if (v->volume != 0) {
            const bool narrow = !force_wide && pos < INT32_MAX && next < INT32_MAX &&
                                next >= INT32_MIN;
            if (gather) {
                if (narrow) {
                    ++e.narrow_runs;
                    const u32 p32 = static_cast<u32>(pos);
                    const u32 s32s = static_cast<u32>(step);
                    pos = static_cast<s32>(
                        interp ? mix_vec_std_store<true>(s, gathered, p32, s32s, count)
                               : mix_vec_std_store<false>(s, gathered, p32, s32s, count));
                } else {
                    // Unit gains into zeroed values.
                    std::memset(gathered, 0, std::size_t{count} * sizeof(s32));
                    pos = dispatch_stretch(Layout::mono, interp, s, gathered, pos, step, count,
                                           unit, no_ramp, false, nullptr);
                }
                gathered += count;
            } else {
                if (narrow) ++e.narrow_runs;
                pos = dispatch_stretch(layout, interp, s, acc, pos, step, count, g, v->ramp,
                                       narrow, filter);
            }
        } else {
            pos = next;
        }
        left -= count;
        acc += static_cast<std::size_t>(count) * stride;
    }
    v->position = pos;
    v->step = step;
    if (gather) wait->frames = n - left;
    return gather;
}

// Runs a voice as run_voice does; a voice playing a stereo sample runs twice
// over the same positions, once for each channel (with its own filter), and
// is not gathered. Returns whether the voice was gathered.
bool run_any_voice(MixStd& e, MixerVoice* v, s32* acc, u32 n, bool force_wide, FilterWait* wait) {
    if (mix_store_find_right(e.samples, v->sample_handle) == nullptr)
        return run_voice(e, v, acc, n, force_wide, wait);
    MixerVoice right = *v;
    right.channel = MIX_CHANNEL_RIGHT;
    right.filter = v->filter_right;
    v->channel = MIX_CHANNEL_LEFT;
    run_voice(e, v, acc, n, force_wide, nullptr);
    v->channel = MIX_CHANNEL_WHOLE;
    run_voice(e, &right, acc, n, force_wide, nullptr);
    v->filter_right = right.filter;
    return false;
}

}  // namespace

void mix_std_run_voice(MixStd& e, MixerVoice* v, s32* acc, u32 n, bool force_wide) {
    run_any_voice(e, v, acc, n, force_wide, nullptr);
}

void mix_std_reverb(MixStd& e, s32* acc, u32 n) {
    // The setting itself is held to 15, lines or not.
    u8& reverb = settings(e).out_reverb;
    if (reverb > 15) reverb = 15;
    if (!mix_reverb_ready(e.reverb_left) || (e.reverb_stereo && !mix_reverb_ready(e.reverb_right)))
        return;
    const s32 f = e.reverb_stereo ? 92 + 2 * s32{reverb} : 58 + 4 * s32{reverb};
    if (e.reverb_stereo) {
        mix_reverb_channel(acc, n, 2, e.reverb_left, e.reverb_index, f);
        mix_reverb_channel(acc + 1, n, 2, e.reverb_right, e.reverb_index, f);
    } else {
        mix_reverb_channel(acc, n, 1, e.reverb_left, e.reverb_index, f);
    }
    e.reverb_index += n;
}

void mix_std_convert_16(const s32* acc, u8* out, u32 count) { mix_vec_convert16(acc, out, count); }

void mix_std_convert_8(const s32* acc, u8* out, u32 count) { mix_vec_convert8(acc, out, count); }

// ---------------------------------------------------------------------------
// Life cycle.

int mix_std_init(MixStd& e) {
    Context& c = *e.owner;
    mix_select_engine(c);
    ContextVars& v = *c.vars;
    if (v.out_mode & MODE_HQ_MIXER) return mix_hq_init(c.mix_hq);

    // A second init keeps the tables it finds, so loaded samples survive it.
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
    e.reverb_stereo = (v.out_mode & MODE_STEREO) != 0;
    e.mode = v.out_mode;
    return 0;
}

void mix_std_shutdown(MixStd& e) {
    Context& c = *e.owner;
    e.accum.reset();
    e.filters.reset();
    e.voices.reset();
    e.voice_count = 0;
    // Data still held here could never be reached again once the table is
    // gone, unless a re-initialisation sets it aside for the next init.
    mix_store_shutdown(e.samples, c.mix_aside, c.life.keep_samples != 0);
    mix_select_engine(c);
}

int mix_std_set_voice_count(MixStd& e) {
    const u32 count = settings(e).out_soft_voices;
    if (count == 0) return 0;
    e.voices.reset();
    e.voice_count = 0;
    std::unique_ptr<MixerVoice[]> table = mix_alloc<MixerVoice>(count);
    if (table == nullptr) return 1;
    for (u32 k = 0; k < count; ++k) {
        table[k].frequency = 10000;
        table[k].panning = (k & 1) ? 0 : 255;
    }
    e.voices = std::move(table);
    e.voice_count = count;
    return 0;
}

u32 mix_std_free_sample_space(MixStd& e, int /*kind*/) { return e.free_space; }

u32 mix_std_real_sample_length(MixStd& /*engine*/, int /*kind*/, Sample* sample) {
    return mix_store_real_length(sample);
}

int mix_std_play_start(MixStd& e) {
    e.chunk_frames = (e.mode & MODE_STEREO) ? MIX_CHUNK_VALUES / 2 : MIX_CHUNK_VALUES;
    e.tick_left = 0;
    e.reverb_index = 0;
    return mix_reverb_alloc(e.reverb_left, e.reverb_right, ctx_output_rate(*e.owner)) ? 0 : 1;
}

void mix_std_play_stop(MixStd& e) { mix_reverb_free(e.reverb_left, e.reverb_right); }

// ---------------------------------------------------------------------------
// Samples.

s16 mix_std_sample_load(MixStd& e, SampleLoadRequest* request, int kind) {
    return mix_store_load(e.samples, request, kind);
}

void mix_std_sample_unload(MixStd& e, s16 handle) { mix_store_unload(e.samples, handle); }

// ---------------------------------------------------------------------------
// Output.

namespace {

inline constexpr u32 FILTER_GROUP = MIX_FILTER_GROUP;

// The frames of a waiting voice that its gain ramp takes (frame k of the
// voice is value k), from the first.
u32 ramp_frames(const FilterWait& w) {
    const s32 ramp = w.voice->ramp;
    return (w.interp && ramp > 0) ? std::min(w.frames, static_cast<u32>(ramp)) : 0u;
}

// Mixes frames from to to of a waiting voice's filtered values y into acc;
// the ramp's frames (from 0) go through the ramp.
template <Layout L>
void mix_filtered_values(const FilterWait& w, const s16* y, s32* acc, u32 from, u32 to) {
    MixerVoice& v = *w.voice;
    if (from == 0 && w.interp && v.ramp > 0) {
        // The ramp's frames: frame k of the voice is value k, position k
        // with no fraction.
        from = std::min(to, static_cast<u32>(v.ramp));
        mix_frames<L, false, false, u32, true>(y, acc, 0u, static_cast<u32>(MIX_STD_FRAC_ONE),
                                               from, w.gains, v.ramp, nullptr);
    }
    if (to <= from) return;
    const u32 stride = L == Layout::mono ? 1u : 2u;
    if constexpr (L == Layout::mono) {
        mix_vec_values<MIX_VEC_MONO>(y + from, acc + from, to - from, w.gains.left, 0);
    } else if constexpr (L == Layout::stereo) {
        mix_vec_values<MIX_VEC_STEREO>(y + from, acc + stride * from, to - from, w.gains.left,
                                       w.gains.right);
    } else {
        mix_vec_values<MIX_VEC_STEREO>(y + from, acc + stride * from, to - from, w.gains.left,
                                       -w.gains.left);
    }
}

void mix_filtered_range(const FilterWait& w, const s16* y, s32* acc, u32 from, u32 to) {
    switch (w.layout) {
        case Layout::mono:
            mix_filtered_values<Layout::mono>(w, y, acc, from, to);
            break;
        case Layout::stereo:
            mix_filtered_values<Layout::stereo>(w, y, acc, from, to);
            break;
        case Layout::surround:
            mix_filtered_values<Layout::surround>(w, y, acc, from, to);
            break;
    }
}

// Runs the waiting voices' filters over their values, side by side
// where the build has the vector loops, and mixes the filtered values: the
// frames every voice has past its ramp all voices together, the rest voice
// by voice (the same sums).
void mix_filtered(MixFilterScratch& scratch, FilterWait* waits, u32 count, s32* acc) {
    if (count == 0) return;
    auto& filter_y = scratch.y;
    VoiceFilter* f[FILTER_GROUP];
    const s32* x[FILTER_GROUP];
    s16* y[FILTER_GROUP];
    u32 frames[FILTER_GROUP];
    for (u32 i = 0; i < count; ++i) {
        f[i] = &waits[i].voice->filter;
        x[i] = waits[i].x;
        y[i] = filter_y[i];
        frames[i] = waits[i].frames;
    }
    mix_vec_filter_group(f, x, y, frames, count, filter_y[FILTER_GROUP]);
    // The shared stretch: past every voice's ramp, before any voice's end.
    u32 shared_from = 0;
    u32 shared_to = waits[0].frames;
    const s16* ys[FILTER_GROUP];
    s32 gl[FILTER_GROUP];
    s32 gr[FILTER_GROUP];
    for (u32 i = 0; i < count; ++i) {
        const FilterWait& w = waits[i];
        shared_from = std::max(shared_from, ramp_frames(w));
        shared_to = std::min(shared_to, w.frames);
        ys[i] = y[i];
        gl[i] = w.gains.left;
        gr[i] = w.layout == Layout::surround ? -w.gains.left : w.gains.right;
    }
    if (shared_to <= shared_from) shared_from = shared_to = 0;
    for (u32 i = 0; i < count; ++i) mix_filtered_range(waits[i], y[i], acc, 0, shared_from);
    if (waits[0].layout == Layout::mono)
        mix_vec_values_group<MIX_VEC_MONO>(ys, gl, gr, count, shared_from, shared_to, acc);
    else
        mix_vec_values_group<MIX_VEC_STEREO>(ys, gl, gr, count, shared_from, shared_to, acc);
    for (u32 i = 0; i < count; ++i)
        mix_filtered_range(waits[i], y[i], acc, shared_to, waits[i].frames);
}

// Mixes one chunk of n frames into out, in the output format the request
// began with.
void mix_chunk(MixStd& e, u8* out, u32 n, u16 mode) {
    if (e.accum == nullptr || e.mode != mode) {
        // The hook shut the engine down, or re-initialised it for another
        // output format, in the middle of a request: the caller's buffer was
        // sized for the old format, so the rest of it becomes silence.
        mix_fill_silence(out, n * mix_frame_bytes(mode), mode);
        return;
    }
    s32* acc = e.accum.get();
    const u32 count = (e.mode & MODE_STEREO) ? 2 * n : n;
    std::memset(acc, 0, std::size_t{count} * sizeof(s32));
    if (e.voices != nullptr) {
        // Filtered voices wait in groups, so that their filters run side by
        // side; the others are mixed straight away.
        MixFilterScratch& scratch = *e.filters;
        FilterWait waits[FILTER_GROUP];
        u32 waiting = 0;
        for (u32 k = 0; k < e.voice_count; ++k) {
            waits[waiting].x = scratch.x[waiting];
            if (run_any_voice(e, &e.voices[k], acc, n, false, &waits[waiting]) &&
                ++waiting == FILTER_GROUP) {
                mix_filtered(scratch, waits, waiting, acc);
                waiting = 0;
            }
        }
        mix_filtered(scratch, waits, waiting, acc);
    }
    opl_mix(*e.owner, acc, n, (e.mode & MODE_STEREO) != 0, 1);
    if (settings(e).out_reverb != 0) mix_std_reverb(e, acc, n);
    if (e.mode & MODE_16BIT)
        mix_std_convert_16(acc, out, count);
    else
        mix_std_convert_8(acc, out, count);
}

}  // namespace

u32 mix_std_write_silence(MixStd& e, void* buffer, u32 count) {
    return mix_fill_silence(buffer, count, e.mode);
}

u32 mix_std_write_bytes(MixStd& e, void* buffer, u32 count) {
    if (buffer == nullptr) return 0;
    if (e.voice_count == 0 || e.voices == nullptr || e.accum == nullptr)
        return mix_std_write_silence(e, buffer, count);
    // The request keeps the format it started in, whatever the hook does.
    const u16 mode = e.mode;
    const u32 fb = mix_frame_bytes(mode);
    const u32 frames = count / fb;
    auto* out = static_cast<u8*>(buffer);
    u32 remaining = frames;
    while (remaining > 0) {
        if (e.tick_left == 0) {
            const PlayerHook hook = settings(e).out_player_hook;
            if ((mode & MODE_SOFT_MUSIC) && hook != nullptr) hook();
            e.tick_left = mix_std_tick_frames(e);
        }
        u32 part = e.tick_left < remaining ? e.tick_left : remaining;
        e.tick_left -= part;
        remaining -= part;
        while (part > 0) {
            const u32 limit = chunk_limit(e);
            const u32 n = part < limit ? part : limit;
            mix_chunk(e, out, n, mode);
            out += std::size_t{n} * fb;
            part -= n;
        }
    }
    return frames * fb;
}

// ---------------------------------------------------------------------------
// Voices.

void mix_std_voice_set_volume(MixStd& e, u8 voice, u16 volume) {
    MixerVoice* v = voice_at(e, voice);
    if (v == nullptr) return;
    const s32 diff = static_cast<s32>(volume) - v->volume;
    if (diff > 32 || diff < -32) v->ramp = MIX_RAMP_STD;
    v->volume = volume;
}

u16 mix_std_voice_get_volume(MixStd& e, u8 voice) {
    const MixerVoice* v = voice_at(e, voice);
    return v ? static_cast<u16>(v->volume) : 0;
}

void mix_std_voice_set_frequency(MixStd& e, u8 voice, u32 frequency) {
    if (MixerVoice* v = voice_at(e, voice)) v->frequency = frequency;
}

u32 mix_std_voice_get_frequency(MixStd& e, u8 voice) {
    const MixerVoice* v = voice_at(e, voice);
    return v ? v->frequency : 0;
}

void mix_std_voice_set_panning(MixStd& e, u8 voice, u32 panning) {
    MixerVoice* v = voice_at(e, voice);
    if (v == nullptr) return;
    const s32 stored = static_cast<s32>(panning);
    const s64 diff = s64{stored} - v->panning;
    if (diff > 48 || diff < -48) v->ramp = MIX_RAMP_STD;
    v->panning = stored;
}

u32 mix_std_voice_get_panning(MixStd& e, u8 voice) {
    const MixerVoice* v = voice_at(e, voice);
    return v ? static_cast<u32>(v->panning) : 0;
}

void mix_std_voice_play(MixStd& e, u8 voice, s16 handle, u32 start, u32 length, u32 loop_start,
                        u32 loop_end, u16 flags) {
    MixerVoice* v = voice_at(e, voice);
    if (v == nullptr) return;
    v->sample_flags = flags;
    v->sample_handle = handle;
    v->start_frame = start;
    v->sample_length = length;
    v->loop_start = loop_start;
    v->loop_end = loop_end;
    v->start_pending = 1;
    mix_filter_reset(v->filter);
    mix_filter_reset(v->filter_right);
}

void mix_std_voice_stop(MixStd& e, u8 voice) {
    if (MixerVoice* v = voice_at(e, voice)) v->playing = 0;
}

int mix_std_voice_stopped(MixStd& e, u8 voice) {
    const MixerVoice* v = voice_at(e, voice);
    return (v == nullptr || !v->playing) ? 1 : 0;
}

s32 mix_std_voice_get_position(MixStd& e, u8 voice) {
    const MixerVoice* v = voice_at(e, voice);
    return v ? static_cast<s32>(v->position >> MIX_STD_FRAC_BITS) : 0;
}

u32 mix_std_voice_real_volume(MixStd& e, u8 voice) {
    const MixerVoice* v = voice_at(e, voice);
    if (v == nullptr || !v->playing) return 0;
    return mix_store_peak(e.samples, v->sample_handle, v->sample_length,
                          v->position >> MIX_STD_FRAC_BITS);
}

void mix_std_voice_set_loop(MixStd& e, u8 voice, u32 loop_start, u32 loop_end, u16 flags) {
    MixerVoice* v = voice_at(e, voice);
    if (v == nullptr) return;
    mix_voice_replace_loop(v->sample_flags, v->loop_start, v->loop_end, loop_start, loop_end,
                           flags);
}

void mix_std_voice_set_filter(MixStd& e, u8 voice, u8 cutoff, u8 resonance) {
    if (MixerVoice* v = voice_at(e, voice)) {
        mix_filter_set(v->filter, cutoff, resonance);
        mix_filter_set(v->filter_right, cutoff, resonance);
    }
}

}  // namespace kestal
