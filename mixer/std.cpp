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

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kestal/core.h"
#include "kestal/error.h"
#include "kestal/io.h"
#include "mixer/hq.h"

s16** mix_std_sample_data = nullptr;
u32* mix_std_sample_frames = nullptr;
MixerVoice* mix_std_voices = nullptr;
u32 mix_std_voice_count = 0;
u16 mix_std_mode = 0;
s32* mix_std_accum = nullptr;
u32 mix_std_chunk_frames = 0;
u32 mix_std_tick_left = 0;
ReverbLine mix_std_reverb_left[MIX_REVERB_LINES] = {};
ReverbLine mix_std_reverb_right[MIX_REVERB_LINES] = {};
u32 mix_std_reverb_index = 0;
u32 mix_std_free_space = 0;
u64 mix_std_narrow_runs = 0;

namespace {

// The reverb routine chosen at init for the output layout.
bool reverb_stereo = false;

inline constexpr u32 ACCUM_BYTES = (MIX_CHUNK_VALUES + MIX_ACCUM_SPARE) * sizeof(s32);

MixerVoice* voice_at(u8 voice) {
    if (mix_std_voices == nullptr || voice >= mix_std_voice_count) return nullptr;
    return &mix_std_voices[voice];
}

SampleTable samples() { return {mix_std_sample_data, mix_std_sample_frames}; }

u32 output_shift(u16 mode) {
    return ((mode & MODE_16BIT) ? 1u : 0u) + ((mode & MODE_STEREO) ? 1u : 0u);
}

u32 chunk_limit() {
    const u32 full = (mix_std_mode & MODE_STEREO) ? MIX_CHUNK_VALUES / 2 : MIX_CHUNK_VALUES;
    if (mix_std_chunk_frames == 0 || mix_std_chunk_frames > full) return full;
    return mix_std_chunk_frames;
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
template <Layout L, bool Interp, typename Pos>
Pos mix_frames(const s16* s, s32* acc, Pos pos, Pos step, u32 n, const Gains& g,
               s32& ramp) {
    u32 k = 0;
    if constexpr (Interp) {
        if (ramp > 0) {
            u32 ramped = static_cast<u32>(ramp) < n ? static_cast<u32>(ramp) : n;
            s32 r = ramp;
            if constexpr (L == Layout::mono) {
                for (; k < ramped; ++k, --r) {
                    const s32 v = fetch<true>(s, pos);
                    const s32 gl = (g.left << 6) + (g.prev_left - g.left) * r;
                    acc[k] += (gl * v) >> 6;
                    pos += step;
                }
            } else if constexpr (L == Layout::stereo) {
                for (; k < ramped; ++k, --r) {
                    const s32 v = fetch<true>(s, pos);
                    const s32 gl = (g.left << 6) + (g.prev_left - g.left) * r;
                    const s32 gr = (g.right << 6) + (g.prev_right - g.right) * r;
                    acc[2 * k] += (gl * v) >> 6;
                    acc[2 * k + 1] += (gr * v) >> 6;
                    pos += step;
                }
            } else {
                for (; k < ramped; ++k, --r) {
                    const s32 v = fetch<true>(s, pos);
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
    if constexpr (L == Layout::mono) {
        const s32 gl = g.left;
        for (; k < n; ++k) {
            acc[k] += gl * fetch<Interp>(s, pos);
            pos += step;
        }
    } else if constexpr (L == Layout::stereo) {
        const s32 gl = g.left;
        const s32 gr = g.right;
        for (; k < n; ++k) {
            const s32 v = fetch<Interp>(s, pos);
            acc[2 * k] += gl * v;
            acc[2 * k + 1] += gr * v;
            pos += step;
        }
    } else {
        const s32 gs = g.left;
        for (; k < n; ++k) {
            const s32 x = gs * fetch<Interp>(s, pos);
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
template <Layout L, bool Interp>
s64 mix_stretch(const s16* s, s32* acc, s64 pos, s64 step, u32 n, const Gains& g, s32& ramp,
                bool narrow) {
    if (narrow) {
        ++mix_std_narrow_runs;
        const u32 p = mix_frames<L, Interp, u32>(s, acc, static_cast<u32>(pos),
                                                 static_cast<u32>(step), n, g, ramp);
        return static_cast<s32>(p);
    }
    return mix_frames<L, Interp, s64>(s, acc, pos, step, n, g, ramp);
}

s64 dispatch_stretch(Layout layout, bool interp, const s16* s, s32* acc, s64 pos, s64 step,
                     u32 n, const Gains& g, s32& ramp, bool narrow) {
    switch (layout) {
        case Layout::mono:
            return interp ? mix_stretch<Layout::mono, true>(s, acc, pos, step, n, g, ramp, narrow)
                          : mix_stretch<Layout::mono, false>(s, acc, pos, step, n, g, ramp, narrow);
        case Layout::stereo:
            return interp
                       ? mix_stretch<Layout::stereo, true>(s, acc, pos, step, n, g, ramp, narrow)
                       : mix_stretch<Layout::stereo, false>(s, acc, pos, step, n, g, ramp, narrow);
        case Layout::surround:
            break;
    }
    return interp ? mix_stretch<Layout::surround, true>(s, acc, pos, step, n, g, ramp, narrow)
                  : mix_stretch<Layout::surround, false>(s, acc, pos, step, n, g, ramp, narrow);
}

// ---------------------------------------------------------------------------
// Reverb.

s32 saturate32(s64 x) {
    if (x > INT32_MAX) return INT32_MAX;
    if (x < INT32_MIN) return INT32_MIN;
    return static_cast<s32>(x);
}

bool reverb_ready() {
    for (int k = 0; k < MIX_REVERB_LINES; ++k) {
        if (mix_std_reverb_left[k].buffer == nullptr || mix_std_reverb_left[k].length == 0)
            return false;
        if (reverb_stereo &&
            (mix_std_reverb_right[k].buffer == nullptr || mix_std_reverb_right[k].length == 0))
            return false;
    }
    return true;
}

// Feeds one accumulator into a set of lines at the indexes p and returns the
// accumulator with the lines' output (read at the indexes q) added. Sums are
// formed in 64 bits and saturated so that loud input cannot overflow.
inline s32 comb_feed(const ReverbLine* lines, const u32* p, s64 f, s32 acc) {
    for (int k = 0; k < MIX_REVERB_LINES; ++k) {
        s32& cell = lines[k].buffer[p[k]];
        cell = saturate32(s64{acc >> 3} + ((f * cell) >> 7));
    }
    return acc;
}

inline s32 comb_out(const ReverbLine* lines, const u32* q, s32 acc) {
    s64 sum = acc;
    for (int k = 0; k < MIX_REVERB_LINES; k += 2)
        sum += s64{lines[k].buffer[q[k]]} - lines[k + 1].buffer[q[k + 1]];
    return saturate32(sum);
}

}  // namespace

// ---------------------------------------------------------------------------
// Building blocks.

u32 mix_std_tick_frames() {
    // A tempo of 0 would divide by zero: it counts as the slowest tempo, 1.
    const int bpm = out_bpm == 0 ? 1 : static_cast<int>(out_bpm);
    const int frames = (static_cast<int>(out_frequency) * 125) / (bpm * 50);
    // Very low rates give ticks shorter than a frame; one frame keeps the
    // output moving.
    return frames > 0 ? static_cast<u32>(frames) : 1u;
}

s64 mix_std_step_for(u32 frequency) {
    const u32 rate = out_frequency == 0 ? 1u : out_frequency;
    const u32 scaled = frequency * 2048u;  // wraps above 2^21 Hz
    return static_cast<s64>(scaled / rate);
}

void mix_std_run_voice(MixerVoice* v, s32* acc, u32 n, bool force_wide) {
    if (v->start_pending) {
        v->position = static_cast<s64>(v->start_frame) * MIX_STD_FRAC_ONE;
        v->start_pending = 0;
        v->playing = 1;
    }
    if (v->frequency == 0) v->playing = 0;
    if (!v->playing) return;

    s64 step = mix_std_step_for(v->frequency);
    if (v->sample_flags & SMP_REVERSE) step = -step;
    v->step = step;

    const bool stereo = (mix_std_mode & MODE_STEREO) != 0;
    const s32 volume = v->volume > 256 ? 256 : (v->volume < 0 ? 0 : v->volume);
    v->prev_left_gain = v->left_gain;
    v->prev_right_gain = v->right_gain;
    if (stereo) {
        if (v->panning == PAN_SURROUND) {
            v->left_gain = volume / 2;
            v->right_gain = volume / 2;
        } else {
            const s32 pan = v->panning < 0 ? 0 : (v->panning > 255 ? 255 : v->panning);
            v->left_gain = (volume * (255 - pan)) >> 8;
            v->right_gain = (volume * pan) >> 8;
        }
    } else {
        v->left_gain = volume;
    }

    u32 frames = 0;
    const s16* s = mix_store_find(samples(), v->sample_handle, &frames);
    if (s == nullptr) {
        v->playing = 0;
        v->position = 0;
        return;
    }

    // Bounds of this run. The length and the loop end are held to the frames
    // really present, and a loop that encloses nothing plays as no loop, so
    // no position outside the data (plus its tail) is ever read.
    const u32 length = v->sample_length < frames ? v->sample_length : frames;
    const u32 loop_end_frame = v->loop_end < length ? v->loop_end : length;
    const s64 size_end = length ? static_cast<s64>(length) * MIX_STD_FRAC_ONE - 1 : 0;
    const s64 loop_end = loop_end_frame ? static_cast<s64>(loop_end_frame) * MIX_STD_FRAC_ONE - 1 : 0;
    const s64 loop_start = static_cast<s64>(v->loop_start) * MIX_STD_FRAC_ONE;
    const bool looping = (v->sample_flags & SMP_LOOP) && loop_end > loop_start;
    const s64 loop_len = loop_end - loop_start;

    Layout layout = Layout::mono;
    if (stereo) {
        layout = (v->panning == PAN_SURROUND && (out_mode & MODE_SURROUND)) ? Layout::surround
                                                                            : Layout::stereo;
    }
    const bool interp = (out_mode & MODE_INTERPOLATE) != 0;
    Gains g{v->left_gain, v->right_gain, v->prev_left_gain, v->prev_right_gain};
    if (layout == Layout::surround && v->right_gain > v->left_gain) {
        g.left = v->right_gain;
        g.prev_left = v->prev_right_gain;
    }
    const u32 stride = stereo ? 2u : 1u;

    s64 pos = v->position;
    u32 left = n;
    while (left > 0) {
        // Boundary handling. An overshoot of a whole loop length or more
        // (tiny loops at high steps) is reduced modulo the loop so that the
        // position always lands inside it.
        if (v->sample_flags & SMP_REVERSE) {
            if (pos > size_end) pos = size_end;
            if (looping && pos < loop_start) {
                s64 d = loop_start - pos;
                if (v->sample_flags & SMP_BIDI) {
                    d %= 2 * loop_len;
                    if (d < loop_len) {
                        pos = loop_start + d;
                        v->sample_flags = static_cast<u16>(v->sample_flags & ~SMP_REVERSE);
                        step = -step;
                    } else {
                        pos = loop_end - (d - loop_len);
                    }
                } else {
                    pos = loop_end - d % loop_len;
                }
            } else if (pos < 0) {
                v->playing = 0;
                pos = 0;
                break;
            }
        } else {
            if (pos < 0) pos = 0;
            if (looping && pos >= loop_end) {
                s64 d = pos - loop_end;
                if (v->sample_flags & SMP_BIDI) {
                    d %= 2 * loop_len;
                    if (d < loop_len) {
                        pos = loop_end - d;
                        v->sample_flags = static_cast<u16>(v->sample_flags | SMP_REVERSE);
                        step = -step;
                    } else {
                        pos = loop_start + (d - loop_len);
                    }
                } else {
                    pos = loop_start + d % loop_len;
                }
            } else if (pos >= size_end) {
                v->playing = 0;
                pos = 0;
                break;
            }
        }

        const bool backwards = (v->sample_flags & SMP_REVERSE) != 0;
        const s64 end = backwards ? (looping ? loop_start : 0) : (looping ? loop_end : size_end);
        // A looping voice standing exactly on its loop start going backwards
        // still has that frame to play; only a one-shot voice ends there.
        if (step == 0 || (pos == end && !(looping && backwards))) {
            v->playing = 0;
            break;
        }
        s64 done = (end - pos) / step + 1;
        if (done > static_cast<s64>(left)) done = left;
        if (done <= 0) {
            v->playing = 0;
            break;
        }
        const u32 count = static_cast<u32>(done);
        const s64 next = pos + done * step;
        if (v->volume != 0) {
            const bool narrow = !force_wide && pos < INT32_MAX && next < INT32_MAX &&
                                next >= INT32_MIN;
            pos = dispatch_stretch(layout, interp, s, acc, pos, step, count, g, v->ramp, narrow);
        } else {
            pos = next;
        }
        left -= count;
        acc += static_cast<std::size_t>(count) * stride;
    }
    v->position = pos;
    v->step = step;
}

void mix_std_reverb(s32* acc, u32 n) {
    if (!reverb_ready()) return;
    if (out_reverb > 15) out_reverb = 15;
    const s64 f = reverb_stereo ? 92 + 2 * s64{out_reverb} : 58 + 4 * s64{out_reverb};

    u32 p[MIX_REVERB_LINES];
    for (int k = 0; k < MIX_REVERB_LINES; ++k) p[k] = mix_std_reverb_index % mix_std_reverb_left[k].length;

    for (u32 i = 0; i < n; ++i) {
        u32 q[MIX_REVERB_LINES];
        const u32 next_index = mix_std_reverb_index + 1;
        for (int k = 0; k < MIX_REVERB_LINES; ++k) {
            const u32 len = mix_std_reverb_left[k].length;
            // The running frame counter wraps at 2^32, where every index
            // restarts at 0.
            q[k] = next_index == 0 ? 0 : (p[k] + 1 == len ? 0 : p[k] + 1);
        }
        if (reverb_stereo) {
            s32& l = acc[2 * i];
            s32& r = acc[2 * i + 1];
            comb_feed(mix_std_reverb_left, p, f, l);
            comb_feed(mix_std_reverb_right, p, f, r);
            l = comb_out(mix_std_reverb_left, q, l);
            r = comb_out(mix_std_reverb_right, q, r);
        } else {
            s32& m = acc[i];
            comb_feed(mix_std_reverb_left, p, f, m);
            m = comb_out(mix_std_reverb_left, q, m);
        }
        mix_std_reverb_index = next_index;
        for (int k = 0; k < MIX_REVERB_LINES; ++k) p[k] = q[k];
    }
}

void mix_std_convert_16(const s32* acc, u8* out, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        s32 x = acc[i] >> 9;
        x = x > 32767 ? 32767 : (x < -32768 ? -32768 : x);
        const u16 bits = static_cast<u16>(x);
        out[2 * i] = static_cast<u8>(bits & 0xFF);
        out[2 * i + 1] = static_cast<u8>(bits >> 8);
    }
}

void mix_std_convert_8(const s32* acc, u8* out, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        s32 x = acc[i] >> 17;
        x = x > 127 ? 127 : (x < -128 ? -128 : x);
        out[i] = static_cast<u8>(x + 128);
    }
}

// ---------------------------------------------------------------------------
// Life cycle.

int mix_std_init() {
    mix_select_engine();
    if (out_mode & MODE_HQ_MIXER) return mix_hq_init();

    // A second init keeps the tables it finds, so loaded samples survive it.
    if (mix_std_sample_data == nullptr) {
        mix_std_sample_data = static_cast<s16**>(mem_calloc(MIX_SAMPLE_HANDLES, sizeof(s16*)));
        if (mix_std_sample_data == nullptr) {
            lib_error = ERR_MIXER_FAILURE;
            return 1;
        }
        mix_std_sample_frames = static_cast<u32*>(mem_calloc(MIX_SAMPLE_HANDLES, sizeof(u32)));
        if (mix_std_sample_frames == nullptr) {
            std::free(mix_std_sample_data);
            mix_std_sample_data = nullptr;
            lib_error = ERR_MIXER_FAILURE;
            return 1;
        }
    }
    if (mix_std_accum == nullptr) {
        mix_std_accum = static_cast<s32*>(mem_zalloc(ACCUM_BYTES));
        if (mix_std_accum == nullptr) {
            lib_error = ERR_MIXER_FAILURE;
            return 1;
        }
    }
    reverb_stereo = (out_mode & MODE_STEREO) != 0;
    mix_std_mode = out_mode;
    return 0;
}

void mix_std_shutdown() {
    std::free(mix_std_accum);
    mix_std_accum = nullptr;
    std::free(mix_std_voices);
    mix_std_voices = nullptr;
    mix_std_voice_count = 0;
    // Data still held here could never be reached again once the table is
    // gone.
    mix_store_unload_all(samples());
    std::free(mix_std_sample_data);
    mix_std_sample_data = nullptr;
    std::free(mix_std_sample_frames);
    mix_std_sample_frames = nullptr;
    mix_select_engine();
}

int mix_std_set_voice_count() {
    const u32 count = out_soft_voices;
    if (count == 0) return 0;
    std::free(mix_std_voices);
    mix_std_voices = nullptr;
    mix_std_voice_count = 0;
    auto* table = static_cast<MixerVoice*>(mem_calloc(count, sizeof(MixerVoice)));
    if (table == nullptr) return 1;
    for (u32 k = 0; k < count; ++k) {
        table[k].frequency = 10000;
        table[k].panning = (k & 1) ? 0 : 255;
    }
    mix_std_voices = table;
    mix_std_voice_count = count;
    return 0;
}

u32 mix_std_free_sample_space(int /*kind*/) { return mix_std_free_space; }

u32 mix_std_real_sample_length(int /*kind*/, Sample* sample) {
    return mix_store_real_length(sample);
}

int mix_std_play_start() {
    mix_std_chunk_frames = (mix_std_mode & MODE_STEREO) ? MIX_CHUNK_VALUES / 2 : MIX_CHUNK_VALUES;
    mix_std_tick_left = 0;
    // Lines already held (a second start without a stop) are released first.
    mix_std_play_stop();
    for (int k = 0; k < MIX_REVERB_LINES; ++k) {
        u32 length = static_cast<u32>(u64{out_frequency} * MIX_REVERB_FACTORS[k] / MIX_REVERB_DIVISOR);
        // Below 22 Hz the shortest line would be empty; one frame keeps the
        // index arithmetic defined.
        if (length == 0) length = 1;
        mix_std_reverb_left[k].length = length;
        mix_std_reverb_right[k].length = length;
    }
    mix_std_reverb_index = 0;
    for (int k = 0; k < MIX_REVERB_LINES; ++k) {
        const u32 length = mix_std_reverb_left[k].length;
        mix_std_reverb_left[k].buffer = static_cast<s32*>(mem_calloc(length + 1u, sizeof(s32)));
        if (mix_std_reverb_left[k].buffer == nullptr) return 1;
        mix_std_reverb_right[k].buffer = static_cast<s32*>(mem_calloc(length + 1u, sizeof(s32)));
        if (mix_std_reverb_right[k].buffer == nullptr) return 1;
    }
    return 0;
}

void mix_std_play_stop() {
    for (int k = 0; k < MIX_REVERB_LINES; ++k) {
        std::free(mix_std_reverb_left[k].buffer);
        mix_std_reverb_left[k].buffer = nullptr;
        std::free(mix_std_reverb_right[k].buffer);
        mix_std_reverb_right[k].buffer = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Samples.

s16 mix_std_sample_load(SampleLoadRequest* request, int kind) {
    return mix_store_load(samples(), request, kind);
}

void mix_std_sample_unload(s16 handle) { mix_store_unload(samples(), handle); }

// ---------------------------------------------------------------------------
// Output.

namespace {

// Mixes one chunk of n frames into out, in the output format the request
// began with.
void mix_chunk(u8* out, u32 n, u16 mode) {
    if (mix_std_accum == nullptr || mix_std_mode != mode) {
        // The hook shut the engine down, or re-initialised it for another
        // output format, in the middle of a request: the caller's buffer was
        // sized for the old format, so the rest of it becomes silence.
        std::memset(out, (mode & MODE_16BIT) ? 0 : 0x80, std::size_t{n} << output_shift(mode));
        return;
    }
    const u32 count = (mix_std_mode & MODE_STEREO) ? 2 * n : n;
    std::memset(mix_std_accum, 0, std::size_t{count} * sizeof(s32));
    for (u32 k = 0; k < mix_std_voice_count && mix_std_voices != nullptr; ++k)
        mix_std_run_voice(&mix_std_voices[k], mix_std_accum, n, false);
    if (out_reverb != 0) {
        if (out_reverb > 15) out_reverb = 15;
        mix_std_reverb(mix_std_accum, n);
    }
    if (mix_std_mode & MODE_16BIT)
        mix_std_convert_16(mix_std_accum, out, count);
    else
        mix_std_convert_8(mix_std_accum, out, count);
}

}  // namespace

u32 mix_std_write_silence(void* buffer, u32 count) {
    const u32 shift = output_shift(mix_std_mode);
    const u32 bytes = (count >> shift) << shift;
    if (buffer != nullptr && bytes != 0)
        std::memset(buffer, (mix_std_mode & MODE_16BIT) ? 0 : 0x80, bytes);
    return buffer != nullptr ? bytes : 0;
}

u32 mix_std_write_bytes(void* buffer, u32 count) {
    if (buffer == nullptr) return 0;
    if (mix_std_voice_count == 0 || mix_std_voices == nullptr || mix_std_accum == nullptr)
        return mix_std_write_silence(buffer, count);
    const u16 mode = mix_std_mode;
    const u32 shift = output_shift(mode);
    const u32 frames = count >> shift;
    auto* out = static_cast<u8*>(buffer);
    u32 remaining = frames;
    while (remaining > 0) {
        if (mix_std_tick_left == 0) {
            if ((mode & MODE_SOFT_MUSIC) && out_player_hook != nullptr) out_player_hook();
            mix_std_tick_left = mix_std_tick_frames();
        }
        u32 part = mix_std_tick_left < remaining ? mix_std_tick_left : remaining;
        mix_std_tick_left -= part;
        remaining -= part;
        while (part > 0) {
            const u32 limit = chunk_limit();
            const u32 n = part < limit ? part : limit;
            mix_chunk(out, n, mode);
            out += std::size_t{n} << shift;
            part -= n;
        }
    }
    return frames << shift;
}

// ---------------------------------------------------------------------------
// Voices.

void mix_std_voice_set_volume(u8 voice, u16 volume) {
    MixerVoice* v = voice_at(voice);
    if (v == nullptr) return;
    const s32 diff = static_cast<s32>(volume) - v->volume;
    if (diff > 32 || diff < -32) v->ramp = MIX_RAMP_STD;
    v->volume = volume;
}

u16 mix_std_voice_get_volume(u8 voice) {
    const MixerVoice* v = voice_at(voice);
    return v ? static_cast<u16>(v->volume) : 0;
}

void mix_std_voice_set_frequency(u8 voice, u32 frequency) {
    if (MixerVoice* v = voice_at(voice)) v->frequency = frequency;
}

u32 mix_std_voice_get_frequency(u8 voice) {
    const MixerVoice* v = voice_at(voice);
    return v ? v->frequency : 0;
}

void mix_std_voice_set_panning(u8 voice, u32 panning) {
    MixerVoice* v = voice_at(voice);
    if (v == nullptr) return;
    const s32 stored = static_cast<s32>(panning);
    const s64 diff = s64{stored} - v->panning;
    if (diff > 48 || diff < -48) v->ramp = MIX_RAMP_STD;
    v->panning = stored;
}

u32 mix_std_voice_get_panning(u8 voice) {
    const MixerVoice* v = voice_at(voice);
    return v ? static_cast<u32>(v->panning) : 0;
}

void mix_std_voice_play(u8 voice, s16 handle, u32 start, u32 length, u32 loop_start,
                        u32 loop_end, u16 flags) {
    MixerVoice* v = voice_at(voice);
    if (v == nullptr) return;
    v->sample_flags = flags;
    v->sample_handle = handle;
    v->start_frame = start;
    v->sample_length = length;
    v->loop_start = loop_start;
    v->loop_end = loop_end;
    v->start_pending = 1;
}

void mix_std_voice_stop(u8 voice) {
    if (MixerVoice* v = voice_at(voice)) v->playing = 0;
}

int mix_std_voice_stopped(u8 voice) {
    const MixerVoice* v = voice_at(voice);
    return (v == nullptr || !v->playing) ? 1 : 0;
}

s32 mix_std_voice_get_position(u8 voice) {
    const MixerVoice* v = voice_at(voice);
    return v ? static_cast<s32>(v->position >> MIX_STD_FRAC_BITS) : 0;
}

u32 mix_std_voice_real_volume(u8 voice) {
    const MixerVoice* v = voice_at(voice);
    if (v == nullptr || !v->playing) return 0;
    return mix_store_peak(samples(), v->sample_handle, v->sample_length,
                          v->position >> MIX_STD_FRAC_BITS);
}
