// The steady-state inner loops of the mixing engines in two forms that give
// the same bits: a portable scalar form and an SSE2 form that resamples and
// accumulates four frames at a time. The build picks one for the engines
// (the KESTAL_VECTOR_MIX option of the build, on by default where SSE2 is
// present); both are compiled wherever SSE2 is, so the tests can hold them
// against each other.
//
// Every routine here works on 32-bit positions with wrap-around arithmetic
// (the engines' narrow form), constant gains (no ramp, no fade, no filter)
// and sample values in the 16-bit range, which an interpolated value always
// is: it lies between its two neighbours. Gains are at most 256 in size, so
// each product fits 16 x 16 -> 32-bit multiply-adds exactly.
//
// Internal header: the engines, the tests and the benchmarks use it.
#pragma once

#include <cstddef>
#include <cstring>

#include "kestal/types.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define KESTAL_HAVE_SSE2 1
#else
#define KESTAL_HAVE_SSE2 0
#endif

namespace kestal {

#if defined(KESTAL_VECTOR_MIX) && KESTAL_VECTOR_MIX && !KESTAL_HAVE_SSE2
#error "the build chose the SSE2 mixing loops but this compilation does not target SSE2"
#endif

#if KESTAL_HAVE_SSE2 && defined(KESTAL_VECTOR_MIX) && KESTAL_VECTOR_MIX
inline constexpr bool MIX_VECTOR = true;
#else
inline constexpr bool MIX_VECTOR = false;
#endif

// Output channels of a steady loop: one value per frame, or two (left and
// right gains; a surround voice passes its gain negated on the right).
inline constexpr int MIX_VEC_MONO = 1;
inline constexpr int MIX_VEC_STEREO = 2;

// ---------------------------------------------------------------------------
// Standard engine: 11 fraction bits; the interpolated value is
// a + ((b - a) x frac >> 11), which equals (a x (2048 - frac) + b x frac) >> 11
// because a x 2048 is a whole multiple of 2048.

inline constexpr int MIX_VEC_STD_BITS = 11;

template <bool Interp>
inline s32 mix_vec_std_value(const s16* s, u32 pos) {
    const std::size_t i = pos >> MIX_VEC_STD_BITS;
    const s32 a = s[i];
    if constexpr (!Interp) {
        return a;
    } else {
        const s32 frac = static_cast<s32>(pos & 0x7FFu);
        return a + (((s32{s[i + 1]} - a) * frac) >> MIX_VEC_STD_BITS);
    }
}

// Mixes n frames from pos by step into acc (n values mono, 2n stereo) and
// returns the position after them.
template <bool Interp, int Channels>
u32 mix_vec_std_scalar(const s16* s, s32* acc, u32 pos, u32 step, u32 n, s32 gl, s32 gr) {
    for (u32 k = 0; k < n; ++k) {
        const s32 v = mix_vec_std_value<Interp>(s, pos);
        if constexpr (Channels == MIX_VEC_MONO) {
            acc[k] += gl * v;
        } else {
            acc[2 * k] += gl * v;
            acc[2 * k + 1] += gr * v;
        }
        pos += step;
    }
    return pos;
}

#if KESTAL_HAVE_SSE2

namespace mix_vec_detail {

// Two neighbouring frames as one 32-bit lane: the first in the low half.
inline s32 pair_at(const s16* s, u32 index) {
    s32 w;
    std::memcpy(&w, s + index, sizeof w);
    return w;
}

// Adds four products to four accumulators.
inline void add4(s32* acc, __m128i x) {
    __m128i* p = reinterpret_cast<__m128i*>(acc);
    _mm_storeu_si128(p, _mm_add_epi32(_mm_loadu_si128(p), x));
}

// A gain as a multiply-add lane: the gain in the low 16 bits, zero above, so
// that _mm_madd_epi16 with a value in the 16-bit range gives value x gain.
inline s32 gain_lane(s32 g) { return static_cast<s32>(static_cast<u32>(g) & 0xFFFFu); }

// Adds four values (in the 16-bit range) times the gains to the
// accumulators of four frames.
template <int Channels>
inline void add_values(s32* acc, __m128i v, __m128i gains) {
    if constexpr (Channels == MIX_VEC_MONO) {
        add4(acc, _mm_madd_epi16(v, gains));
    } else {
        add4(acc, _mm_madd_epi16(_mm_unpacklo_epi32(v, v), gains));
        add4(acc + 4, _mm_madd_epi16(_mm_unpackhi_epi32(v, v), gains));
    }
}

template <int Channels>
inline __m128i gain_lanes(s32 gl, s32 gr) {
    if constexpr (Channels == MIX_VEC_MONO) return _mm_set1_epi32(gain_lane(gl));
    return _mm_setr_epi32(gain_lane(gl), gain_lane(gr), gain_lane(gl), gain_lane(gr));
}

// Reads the values of four frames at a time from pos by step, as
// mix_vec_std_value does for one.
template <bool Interp>
struct StdReader {
    const __m128i frac_mask = _mm_set1_epi32(0x7FF);
    const __m128i frac_one = _mm_set1_epi32(1 << MIX_VEC_STD_BITS);
    __m128i step4;
    __m128i vpos;  // the four positions, for their fractions
    u32 pos;
    u32 step;

    StdReader(u32 p, u32 s)
        : step4(_mm_set1_epi32(static_cast<s32>(4u * s))),
          vpos(_mm_setr_epi32(static_cast<s32>(p), static_cast<s32>(p + s),
                              static_cast<s32>(p + 2u * s), static_cast<s32>(p + 3u * s))),
          pos(p),
          step(s) {}

    __m128i next(const s16* s) {
        const u32 i0 = pos >> MIX_VEC_STD_BITS;
        const u32 i1 = (pos + step) >> MIX_VEC_STD_BITS;
        const u32 i2 = (pos + 2u * step) >> MIX_VEC_STD_BITS;
        const u32 i3 = (pos + 3u * step) >> MIX_VEC_STD_BITS;
        pos += 4u * step;
        if constexpr (Interp) {
            const __m128i ab =
                _mm_setr_epi32(pair_at(s, i0), pair_at(s, i1), pair_at(s, i2), pair_at(s, i3));
            const __m128i f = _mm_and_si128(vpos, frac_mask);
            const __m128i w = _mm_or_si128(_mm_sub_epi32(frac_one, f), _mm_slli_epi32(f, 16));
            vpos = _mm_add_epi32(vpos, step4);
            return _mm_srai_epi32(_mm_madd_epi16(ab, w), MIX_VEC_STD_BITS);
        } else {
            // Sign-extended from the 16-bit lanes the reads fill.
            return _mm_srai_epi32(_mm_slli_epi32(gather16(s, i0, i1, i2, i3), 16), 16);
        }
    }

    // The plain values of four frames in the low 16 bits of each lane (the
    // high halves undefined): what a multiply-add with gain_lanes needs.
    __m128i next16(const s16* s) {
        const u32 i0 = pos >> MIX_VEC_STD_BITS;
        const u32 i1 = (pos + step) >> MIX_VEC_STD_BITS;
        const u32 i2 = (pos + 2u * step) >> MIX_VEC_STD_BITS;
        const u32 i3 = (pos + 3u * step) >> MIX_VEC_STD_BITS;
        pos += 4u * step;
        return gather16(s, i0, i1, i2, i3);
    }

    // Four frames read straight into the low halves of the lanes, one
    // insert each.
    static __m128i gather16(const s16* s, u32 i0, u32 i1, u32 i2, u32 i3) {
        __m128i r = _mm_cvtsi32_si128(static_cast<u16>(s[i0]));
        r = _mm_insert_epi16(r, s[i1], 2);
        r = _mm_insert_epi16(r, s[i2], 4);
        return _mm_insert_epi16(r, s[i3], 6);
    }
};

}  // namespace mix_vec_detail

template <bool Interp, int Channels>
u32 mix_vec_std_sse2(const s16* s, s32* acc, u32 pos, u32 step, u32 n, s32 gl, s32 gr) {
    using namespace mix_vec_detail;
    const __m128i gains = gain_lanes<Channels>(gl, gr);
    StdReader<Interp> read(pos, step);
    u32 k = 0;
    if constexpr (Interp) {
        for (; k + 4 <= n; k += 4) add_values<Channels>(acc + Channels * k, read.next(s), gains);
    } else {
        // The multiply-adds read only the low halves of the lanes.
        for (; k + 4 <= n; k += 4) add_values<Channels>(acc + Channels * k, read.next16(s), gains);
    }
    return mix_vec_std_scalar<Interp, Channels>(s, acc + k * Channels, read.pos, step, n - k, gl,
                                                gr);
}

#endif  // KESTAL_HAVE_SSE2

// The form the engines use.
template <bool Interp, int Channels>
inline u32 mix_vec_std(const s16* s, s32* acc, u32 pos, u32 step, u32 n, s32 gl, s32 gr) {
#if KESTAL_HAVE_SSE2
    if constexpr (MIX_VECTOR) return mix_vec_std_sse2<Interp, Channels>(s, acc, pos, step, n, gl, gr);
#endif
    return mix_vec_std_scalar<Interp, Channels>(s, acc, pos, step, n, gl, gr);
}

// The values alone, one per frame (out[k] = the value of frame k); returns
// the position after them.
template <bool Interp>
u32 mix_vec_std_store_scalar(const s16* s, s32* out, u32 pos, u32 step, u32 n) {
    for (u32 k = 0; k < n; ++k, pos += step) out[k] = mix_vec_std_value<Interp>(s, pos);
    return pos;
}

// Mixes n values y (one per frame) into acc with constant gains.
template <int Channels>
void mix_vec_values_scalar(const s16* y, s32* acc, u32 n, s32 gl, s32 gr) {
    for (u32 k = 0; k < n; ++k) {
        if constexpr (Channels == MIX_VEC_MONO) {
            acc[k] += gl * y[k];
        } else {
            acc[2 * k] += gl * y[k];
            acc[2 * k + 1] += gr * y[k];
        }
    }
}

#if KESTAL_HAVE_SSE2

template <bool Interp>
u32 mix_vec_std_store_sse2(const s16* s, s32* out, u32 pos, u32 step, u32 n) {
    mix_vec_detail::StdReader<Interp> read(pos, step);
    u32 k = 0;
    for (; k + 4 <= n; k += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), read.next(s));
    return mix_vec_std_store_scalar<Interp>(s, out + k, read.pos, step, n - k);
}

template <int Channels>
void mix_vec_values_sse2(const s16* y, s32* acc, u32 n, s32 gl, s32 gr) {
    using namespace mix_vec_detail;
    const __m128i gains = gain_lanes<Channels>(gl, gr);
    u32 k = 0;
    for (; k + 4 <= n; k += 4) {
        // Four values sign-extended to 32 bits.
        const __m128i h = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(y + k));
        add_values<Channels>(acc + Channels * k, _mm_srai_epi32(_mm_unpacklo_epi16(h, h), 16),
                             gains);
    }
    mix_vec_values_scalar<Channels>(y + k, acc + Channels * k, n - k, gl, gr);
}

#endif  // KESTAL_HAVE_SSE2

template <bool Interp>
inline u32 mix_vec_std_store(const s16* s, s32* out, u32 pos, u32 step, u32 n) {
#if KESTAL_HAVE_SSE2
    if constexpr (MIX_VECTOR) return mix_vec_std_store_sse2<Interp>(s, out, pos, step, n);
#endif
    return mix_vec_std_store_scalar<Interp>(s, out, pos, step, n);
}

template <int Channels>
inline void mix_vec_values(const s16* y, s32* acc, u32 n, s32 gl, s32 gr) {
#if KESTAL_HAVE_SSE2
    if constexpr (MIX_VECTOR) return mix_vec_values_sse2<Channels>(y, acc, n, gl, gr);
#endif
    mix_vec_values_scalar<Channels>(y, acc, n, gl, gr);
}

// Mixes frames from to to (exclusive) of count (1 to MIX_VEC_GROUP) value
// runs into acc at once: acc[k] (mono) or acc[2k], acc[2k + 1] (stereo) gain
// y[i][k] times gl[i] (and gr[i]) for every run i. The same sums as
// mix_vec_values run by run; the vector form reads the accumulators once for
// all the runs instead of once per run.
inline constexpr u32 MIX_VEC_GROUP = 8;

template <int Channels>
void mix_vec_values_group_scalar(const s16* const* y, const s32* gl, const s32* gr, u32 count,
                                 u32 from, u32 to, s32* acc) {
    if (to <= from) return;
    for (u32 i = 0; i < count; ++i)
        mix_vec_values_scalar<Channels>(y[i] + from, acc + Channels * from, to - from, gl[i],
                                        gr[i]);
}

#if KESTAL_HAVE_SSE2

template <int Channels>
void mix_vec_values_group_sse2(const s16* const* y, const s32* gl, const s32* gr, u32 count,
                               u32 from, u32 to, s32* acc) {
    using namespace mix_vec_detail;
    if (to <= from) return;
    // The runs in pairs: the values of a pair's two runs side by side in the
    // 16-bit halves of a lane, their gains likewise, so that one
    // multiply-add gives both runs' sum for a channel of a frame. An odd run
    // out is paired with itself at gain zero.
    constexpr u32 MAX_PAIRS = MIX_VEC_GROUP / 2;
    const u32 pairs = (count + 1) / 2;
    const s16* ya[MAX_PAIRS];
    const s16* yb[MAX_PAIRS];
    __m128i g[MAX_PAIRS];
    for (u32 p = 0; p < pairs; ++p) {
        const u32 a = 2 * p;
        const bool two = a + 1 < count;
        ya[p] = y[a];
        yb[p] = two ? y[a + 1] : y[a];
        const s32 left = gain_lane(gl[a]) | static_cast<s32>(static_cast<u32>(gain_lane(two ? gl[a + 1] : 0)) << 16);
        const s32 right = gain_lane(gr[a]) | static_cast<s32>(static_cast<u32>(gain_lane(two ? gr[a + 1] : 0)) << 16);
        g[p] = Channels == MIX_VEC_MONO ? _mm_set1_epi32(left) : _mm_setr_epi32(left, right, left, right);
    }
    u32 k = from;
    for (; k + 8 <= to; k += 8) {
        if constexpr (Channels == MIX_VEC_MONO) {
            __m128i s0 = _mm_setzero_si128();
            __m128i s1 = _mm_setzero_si128();
            for (u32 p = 0; p < pairs; ++p) {
                const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ya[p] + k));
                const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(yb[p] + k));
                s0 = _mm_add_epi32(s0, _mm_madd_epi16(_mm_unpacklo_epi16(va, vb), g[p]));
                s1 = _mm_add_epi32(s1, _mm_madd_epi16(_mm_unpackhi_epi16(va, vb), g[p]));
            }
            add4(acc + k, s0);
            add4(acc + k + 4, s1);
        } else {
            __m128i s0 = _mm_setzero_si128();
            __m128i s1 = _mm_setzero_si128();
            __m128i s2 = _mm_setzero_si128();
            __m128i s3 = _mm_setzero_si128();
            for (u32 p = 0; p < pairs; ++p) {
                const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ya[p] + k));
                const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(yb[p] + k));
                const __m128i lo = _mm_unpacklo_epi16(va, vb);  // frames 0-3, a pair a lane
                const __m128i hi = _mm_unpackhi_epi16(va, vb);  // frames 4-7
                // Each frame's pair twice, for the left and the right gains.
                s0 = _mm_add_epi32(s0, _mm_madd_epi16(_mm_shuffle_epi32(lo, _MM_SHUFFLE(1, 1, 0, 0)), g[p]));
                s1 = _mm_add_epi32(s1, _mm_madd_epi16(_mm_shuffle_epi32(lo, _MM_SHUFFLE(3, 3, 2, 2)), g[p]));
                s2 = _mm_add_epi32(s2, _mm_madd_epi16(_mm_shuffle_epi32(hi, _MM_SHUFFLE(1, 1, 0, 0)), g[p]));
                s3 = _mm_add_epi32(s3, _mm_madd_epi16(_mm_shuffle_epi32(hi, _MM_SHUFFLE(3, 3, 2, 2)), g[p]));
            }
            s32* a = acc + 2 * k;
            add4(a, s0);
            add4(a + 4, s1);
            add4(a + 8, s2);
            add4(a + 12, s3);
        }
    }
    mix_vec_values_group_scalar<Channels>(y, gl, gr, count, k, to, acc);
}

#endif  // KESTAL_HAVE_SSE2

template <int Channels>
inline void mix_vec_values_group(const s16* const* y, const s32* gl, const s32* gr, u32 count,
                                 u32 from, u32 to, s32* acc) {
#if KESTAL_HAVE_SSE2
    if constexpr (MIX_VECTOR) return mix_vec_values_group_sse2<Channels>(y, gl, gr, count, from, to, acc);
#endif
    mix_vec_values_group_scalar<Channels>(y, gl, gr, count, from, to, acc);
}

// ---------------------------------------------------------------------------
// High-quality engine: 64-bit positions with 28 fraction bits; the
// interpolated value is a + ((b - a) x frac >> 28) with a 64-bit product,
// which equals (a x (2^28 - frac) + b x frac) >> 28. The vector form takes
// a and b offset by 32768, so that both products are of unsigned 32-bit
// numbers (what SSE2 multiplies), and removes the offset after the shift:
// the sum is the same plus 32768 x 2^28, a whole multiple of 2^28.

inline constexpr int MIX_VEC_HQ_BITS = 28;
inline constexpr s64 MIX_VEC_HQ_MASK = (s64{1} << MIX_VEC_HQ_BITS) - 1;

inline s32 mix_vec_hq_value(const s16* s, s64 pos) {
    const auto i = static_cast<std::size_t>(pos >> MIX_VEC_HQ_BITS);
    const s64 f = pos & MIX_VEC_HQ_MASK;
    const s32 a = s[i];
    const s32 b = s[i + 1];
    return a + static_cast<s32>((static_cast<s64>(b - a) * f) >> MIX_VEC_HQ_BITS);
}

// Mixes n frames from pos by step into acc; last is left at the last value
// played (unchanged when n is 0). Returns the position after the frames.
template <int Channels>
s64 mix_vec_hq_scalar(const s16* s, s32* acc, s64 pos, s64 step, u32 n, s32 gl, s32 gr,
                      s32& last) {
    for (u32 k = 0; k < n; ++k) {
        const s32 v = mix_vec_hq_value(s, pos);
        pos += step;
        if constexpr (Channels == MIX_VEC_MONO) {
            acc[k] += gl * v;
        } else {
            acc[2 * k] += gl * v;
            acc[2 * k + 1] += gr * v;
        }
        last = v;
    }
    return pos;
}

#if KESTAL_HAVE_SSE2

namespace mix_vec_detail {

// Reads the interpolated values of four frames at a time from pos by step,
// as mix_vec_hq_value gives them. The weights split into 14-bit halves, so
// that 16-bit multiply-adds of the neighbouring pair (a, b) give
// H = a wh + b fh and L = a wl + b fl exactly, where w = 2^28 - f; then
// a w + b f = H 2^14 + L = a 2^28 + (b - a) f, and
// floor((H 2^14 + L) / 2^28) = floor((H + floor(L / 2^14)) / 2^14) (the
// rest that the inner floor drops is below 2^14 and cannot carry), which is
// a + ((b - a) f >> 28). The fractions come from the positions' low 32
// bits, kept side by side (wrap-around adds keep them exact).
struct HqReader {
    s64 pos;
    s64 step;
    __m128i low;    // the low 32 bits of the next four positions
    __m128i step4;  // the low 32 bits of four steps

    HqReader(s64 p, s64 s)
        : pos(p),
          step(s),
          low(_mm_setr_epi32(static_cast<s32>(p), static_cast<s32>(p + s),
                             static_cast<s32>(p + 2 * s), static_cast<s32>(p + 3 * s))),
          step4(_mm_set1_epi32(static_cast<s32>(4 * s))) {}

    __m128i next(const s16* s) {
        constexpr int HALF = MIX_VEC_HQ_BITS / 2;
        const __m128i frac_mask = _mm_set1_epi32(static_cast<s32>(MIX_VEC_HQ_MASK));
        const __m128i half_mask = _mm_set1_epi32((1 << HALF) - 1);
        const __m128i frac_one = _mm_set1_epi32(1 << MIX_VEC_HQ_BITS);
        auto index = [](s64 p) { return static_cast<u32>(p >> MIX_VEC_HQ_BITS); };
        const s64 p1 = pos + step;
        const s64 p2 = p1 + step;
        const s64 p3 = p2 + step;
        const __m128i ab = _mm_setr_epi32(pair_at(s, index(pos)), pair_at(s, index(p1)),
                                          pair_at(s, index(p2)), pair_at(s, index(p3)));
        pos = p3 + step;
        const __m128i f = _mm_and_si128(low, frac_mask);
        low = _mm_add_epi32(low, step4);
        const __m128i w = _mm_sub_epi32(frac_one, f);
        // (wh, fh) and (wl, fl) as the 16-bit halves of a lane, matching (a, b).
        const __m128i high = _mm_or_si128(_mm_srli_epi32(w, HALF),
                                          _mm_slli_epi32(_mm_srli_epi32(f, HALF), 16));
        const __m128i lowf = _mm_or_si128(_mm_and_si128(w, half_mask),
                                          _mm_slli_epi32(_mm_and_si128(f, half_mask), 16));
        const __m128i h = _mm_madd_epi16(ab, high);
        const __m128i l = _mm_madd_epi16(ab, lowf);
        return _mm_srai_epi32(_mm_add_epi32(h, _mm_srai_epi32(l, HALF)), HALF);
    }
};

}  // namespace mix_vec_detail

template <int Channels>
s64 mix_vec_hq_sse2(const s16* s, s32* acc, s64 pos, s64 step, u32 n, s32 gl, s32 gr,
                    s32& last) {
    using namespace mix_vec_detail;
    const __m128i gains = gain_lanes<Channels>(gl, gr);
    u32 k = 0;
    __m128i v = _mm_setzero_si128();
    HqReader read(pos, step);
    for (; k + 4 <= n; k += 4) {
        v = read.next(s);
        add_values<Channels>(acc + Channels * k, v, gains);
    }
    pos = read.pos;
    if (k > 0) last = _mm_cvtsi128_si32(_mm_shuffle_epi32(v, 3));
    return mix_vec_hq_scalar<Channels>(s, acc + Channels * k, pos, step, n - k, gl, gr, last);
}

#endif  // KESTAL_HAVE_SSE2

template <int Channels>
inline s64 mix_vec_hq(const s16* s, s32* acc, s64 pos, s64 step, u32 n, s32 gl, s32 gr,
                      s32& last) {
#if KESTAL_HAVE_SSE2
    if constexpr (MIX_VECTOR) return mix_vec_hq_sse2<Channels>(s, acc, pos, step, n, gl, gr, last);
#endif
    return mix_vec_hq_scalar<Channels>(s, acc, pos, step, n, gl, gr, last);
}

// The interpolated values alone, one per frame (out[k] = the value of frame
// k); returns the position after them.
inline s64 mix_vec_hq_store_scalar(const s16* s, s32* out, s64 pos, s64 step, u32 n) {
    for (u32 k = 0; k < n; ++k, pos += step) out[k] = mix_vec_hq_value(s, pos);
    return pos;
}

#if KESTAL_HAVE_SSE2
inline s64 mix_vec_hq_store_sse2(const s16* s, s32* out, s64 pos, s64 step, u32 n) {
    mix_vec_detail::HqReader read(pos, step);
    u32 k = 0;
    for (; k + 4 <= n; k += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), read.next(s));
    return mix_vec_hq_store_scalar(s, out + k, read.pos, step, n - k);
}
#endif  // KESTAL_HAVE_SSE2

inline s64 mix_vec_hq_store(const s16* s, s32* out, s64 pos, s64 step, u32 n) {
#if KESTAL_HAVE_SSE2
    if constexpr (MIX_VECTOR) return mix_vec_hq_store_sse2(s, out, pos, step, n);
#endif
    return mix_vec_hq_store_scalar(s, out, pos, step, n);
}

// ---------------------------------------------------------------------------
// Output conversion of the standard engine: accumulators to 16-bit
// little-endian values (>> 9, held to the 16-bit range) or to unsigned 8-bit
// values (>> 17, held to the 8-bit range, plus 128).

inline void mix_vec_convert16_scalar(const s32* acc, u8* out, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        s32 x = acc[i] >> 9;
        x = x > 32767 ? 32767 : (x < -32768 ? -32768 : x);
        const u16 bits = static_cast<u16>(x);
        out[2 * i] = static_cast<u8>(bits & 0xFF);
        out[2 * i + 1] = static_cast<u8>(bits >> 8);
    }
}

inline void mix_vec_convert8_scalar(const s32* acc, u8* out, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        s32 x = acc[i] >> 17;
        x = x > 127 ? 127 : (x < -128 ? -128 : x);
        out[i] = static_cast<u8>(x + 128);
    }
}

#if KESTAL_HAVE_SSE2

// The saturating packs hold each value to the range exactly as the scalar
// comparisons do; x86 stores 16-bit lanes low byte first.
inline void mix_vec_convert16_sse2(const s32* acc, u8* out, u32 count) {
    u32 i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i a = _mm_srai_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(acc + i)), 9);
        const __m128i b =
            _mm_srai_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(acc + i + 4)), 9);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_packs_epi32(a, b));
    }
    mix_vec_convert16_scalar(acc + i, out + 2 * i, count - i);
}

inline void mix_vec_convert8_sse2(const s32* acc, u8* out, u32 count) {
    u32 i = 0;
    const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
    for (; i + 16 <= count; i += 16) {
        const auto* p = reinterpret_cast<const __m128i*>(acc + i);
        const __m128i a = _mm_packs_epi32(_mm_srai_epi32(_mm_loadu_si128(p), 17),
                                          _mm_srai_epi32(_mm_loadu_si128(p + 1), 17));
        const __m128i b = _mm_packs_epi32(_mm_srai_epi32(_mm_loadu_si128(p + 2), 17),
                                          _mm_srai_epi32(_mm_loadu_si128(p + 3), 17));
        // Signed bytes plus 128 are the signed bytes with the top bit flipped.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm_xor_si128(_mm_packs_epi16(a, b), bias));
    }
    mix_vec_convert8_scalar(acc + i, out + i, count - i);
}

#endif  // KESTAL_HAVE_SSE2

inline void mix_vec_convert16(const s32* acc, u8* out, u32 count) {
#if KESTAL_HAVE_SSE2
    if constexpr (MIX_VECTOR) return mix_vec_convert16_sse2(acc, out, count);
#endif
    mix_vec_convert16_scalar(acc, out, count);
}

inline void mix_vec_convert8(const s32* acc, u8* out, u32 count) {
#if KESTAL_HAVE_SSE2
    if constexpr (MIX_VECTOR) return mix_vec_convert8_sse2(acc, out, count);
#endif
    mix_vec_convert8_scalar(acc, out, count);
}

// ---------------------------------------------------------------------------
// Output conversion of the high-quality engine: four mixed frames to one
// output frame. Each accumulator is divided by 512 (16-bit output) or by
// 131072 (8-bit), rounding towards zero, and held to the output's range; the
// four are summed and shifted down by 2 (8-bit values then get 128 added).

template <int Channels, bool Eight>
inline void mix_vec_hq_convert_scalar(const s32* acc, u8* out, u32 out_frames) {
    constexpr s32 div = Eight ? 131072 : 512;
    constexpr s32 lo = Eight ? -128 : -32768;
    constexpr s32 hi = Eight ? 127 : 32767;
    auto held = [](s32 a) {
        const s32 q = a / div;
        return q < lo ? lo : (q > hi ? hi : q);
    };
    for (u32 k = 0; k < out_frames; ++k, acc += 4 * Channels) {
        for (int c = 0; c < Channels; ++c) {
            const s32 y = (held(acc[c]) + held(acc[c + Channels]) + held(acc[c + 2 * Channels]) +
                           held(acc[c + 3 * Channels])) >> 2;
            if constexpr (Eight) {
                *out++ = static_cast<u8>(y + 128);
            } else {
                const u16 bits = static_cast<u16>(static_cast<s16>(y));
                *out++ = static_cast<u8>(bits & 0xFF);
                *out++ = static_cast<u8>(bits >> 8);
            }
        }
    }
}

#if KESTAL_HAVE_SSE2

namespace mix_vec_detail {

// Four accumulators divided by 2^Bits, rounding towards zero.
template <int Bits>
inline __m128i div_toward_zero(__m128i a) {
    const __m128i bias = _mm_and_si128(_mm_srai_epi32(a, 31), _mm_set1_epi32((1 << Bits) - 1));
    return _mm_srai_epi32(_mm_add_epi32(a, bias), Bits);
}

// Sixteen accumulators held and summed four by four: four output values
// (mono: four frames; stereo: left, right of two frames), before the shift.
template <int Channels, bool Eight>
inline __m128i hq_sums4(const s32* acc) {
    constexpr int bits = Eight ? 17 : 9;
    const auto* p = reinterpret_cast<const __m128i*>(acc);
    // The saturating packs hold 16-bit values; 8-bit ones are held further.
    __m128i a = _mm_packs_epi32(div_toward_zero<bits>(_mm_loadu_si128(p)),
                                div_toward_zero<bits>(_mm_loadu_si128(p + 1)));
    __m128i b = _mm_packs_epi32(div_toward_zero<bits>(_mm_loadu_si128(p + 2)),
                                div_toward_zero<bits>(_mm_loadu_si128(p + 3)));
    if constexpr (Eight) {
        const __m128i top = _mm_set1_epi16(127);
        const __m128i bottom = _mm_set1_epi16(-128);
        a = _mm_max_epi16(_mm_min_epi16(a, top), bottom);
        b = _mm_max_epi16(_mm_min_epi16(b, top), bottom);
    }
    if constexpr (Channels == MIX_VEC_STEREO) {
        // L0 R0 L1 R1 | L2 R2 L3 R3 to L0 L1 R0 R1 | L2 L3 R2 R3.
        a = _mm_shufflehi_epi16(_mm_shufflelo_epi16(a, 0xD8), 0xD8);
        b = _mm_shufflehi_epi16(_mm_shufflelo_epi16(b, 0xD8), 0xD8);
    }
    // Neighbouring pairs summed: mono F0 (0+1, 2+3), F1 (...); stereo
    // L01 R01 L23 R23 of a frame.
    const __m128i ones = _mm_set1_epi16(1);
    const __m128 ma = _mm_castsi128_ps(_mm_madd_epi16(a, ones));
    const __m128 mb = _mm_castsi128_ps(_mm_madd_epi16(b, ones));
    __m128 first;
    __m128 second;
    if constexpr (Channels == MIX_VEC_MONO) {
        first = _mm_shuffle_ps(ma, mb, _MM_SHUFFLE(2, 0, 2, 0));
        second = _mm_shuffle_ps(ma, mb, _MM_SHUFFLE(3, 1, 3, 1));
    } else {
        first = _mm_shuffle_ps(ma, mb, _MM_SHUFFLE(1, 0, 1, 0));
        second = _mm_shuffle_ps(ma, mb, _MM_SHUFFLE(3, 2, 3, 2));
    }
    return _mm_add_epi32(_mm_castps_si128(first), _mm_castps_si128(second));
}

}  // namespace mix_vec_detail

template <int Channels, bool Eight>
inline void mix_vec_hq_convert_sse2(const s32* acc, u8* out, u32 out_frames) {
    using namespace mix_vec_detail;
    constexpr u32 frames = 4 / Channels;  // output frames of sixteen accumulators
    constexpr u32 bytes = (Eight ? 1u : 2u) * 4u;
    u32 k = 0;
    for (; k + frames <= out_frames; k += frames, acc += 16, out += bytes) {
        const __m128i y = _mm_srai_epi32(hq_sums4<Channels, Eight>(acc), 2);
        if constexpr (Eight) {
            const __m128i w = _mm_packs_epi32(_mm_add_epi32(y, _mm_set1_epi32(128)), y);
            const s32 four = _mm_cvtsi128_si32(_mm_packus_epi16(w, w));
            std::memcpy(out, &four, sizeof four);
        } else {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(y, y));
        }
    }
    mix_vec_hq_convert_scalar<Channels, Eight>(acc, out, out_frames - k);
}

#endif  // KESTAL_HAVE_SSE2

template <int Channels, bool Eight>
inline void mix_vec_hq_convert(const s32* acc, u8* out, u32 out_frames) {
#if KESTAL_HAVE_SSE2
    if constexpr (MIX_VECTOR) return mix_vec_hq_convert_sse2<Channels, Eight>(acc, out, out_frames);
#endif
    mix_vec_hq_convert_scalar<Channels, Eight>(acc, out, out_frames);
}

// ---------------------------------------------------------------------------
// The voices' resonant low-pass filter over a run of values: y[k] is
// mix_filter_step of x[k] (which always lies in the 16-bit range).

#include "mixer/filter.h"

// Filters run side by side by the vector form (a multiple of four: four
// single-precision lanes to a register); the engines gather their filtered
// voices in groups of this size.
inline constexpr u32 MIX_VEC_FILTERS = 8;

inline void mix_vec_filter_scalar(VoiceFilter& f, const s32* x, s16* y, u32 m) {
    for (u32 k = 0; k < m; ++k) y[k] = static_cast<s16>(mix_filter_step(f, x[k]));
}

#if KESTAL_HAVE_SSE2

// MIX_VEC_FILTERS filters side by side over the first m values of each,
// four to a register: lane by lane the same operations in the same order as
// mix_filter_step, so the same bits. One filter's recurrence waits on its
// previous output; the independent registers side by side keep the
// arithmetic units busy. Values go in and out four frames of each voice at a
// time, turned between voices and frames in registers.

namespace mix_vec_detail {

struct FilterLanes {
    __m128 a, r, y1, v;

    // One frame of four filters from their input values (as 32-bit lanes);
    // the outputs as four 32-bit lanes.
    __m128i step(__m128i in) {
        const __m128 t = _mm_mul_ps(a, _mm_sub_ps(_mm_cvtepi32_ps(in), y1));
        const __m128 nv = _mm_add_ps(_mm_sub_ps(v, _mm_mul_ps(r, v)), t);
        const __m128 sum = _mm_add_ps(y1, nv);
        // The lanes mix_filter_needs_hold picks; rare, so tested together
        // and held on a slower path, off the recurrence's critical path.
        const __m128 size = _mm_andnot_ps(_mm_set1_ps(-0.0f), sum);
        const __m128 pick = _mm_or_ps(_mm_cmpgt_ps(size, _mm_set1_ps(32767.0f)),
                                      _mm_cmplt_ps(size, _mm_set1_ps(MIX_FILTER_FLUSH)));
        if (_mm_movemask_ps(pick) == 0) [[likely]] {
            v = nv;
            y1 = sum;
        } else {
            __m128 y =
                _mm_max_ps(_mm_min_ps(sum, _mm_set1_ps(32767.0f)), _mm_set1_ps(-32768.0f));
            const __m128 held = _mm_andnot_ps(_mm_set1_ps(-0.0f), y);
            y = _mm_and_ps(y, _mm_cmpnlt_ps(held, _mm_set1_ps(MIX_FILTER_FLUSH)));
            const __m128 hv = _mm_add_ps(nv, _mm_sub_ps(y, sum));
            v = _mm_or_ps(_mm_and_ps(pick, hv), _mm_andnot_ps(pick, nv));
            y1 = _mm_or_ps(_mm_and_ps(pick, y), _mm_andnot_ps(pick, sum));
        }
        return _mm_cvttps_epi32(y1);
    }

    // The same frame without the hold: the sum's size goes into the
    // smallest and largest sizes seen, from which the caller tells whether
    // a hold would have changed any of the frames (and then runs them again
    // with step).
    __m128i step_unheld(__m128i in, __m128& smallest, __m128& largest) {
        const __m128 t = _mm_mul_ps(a, _mm_sub_ps(_mm_cvtepi32_ps(in), y1));
        v = _mm_add_ps(_mm_sub_ps(v, _mm_mul_ps(r, v)), t);
        y1 = _mm_add_ps(y1, v);
        const __m128 size = _mm_andnot_ps(_mm_set1_ps(-0.0f), y1);
        smallest = _mm_min_ps(smallest, size);
        largest = _mm_max_ps(largest, size);
        return _mm_cvttps_epi32(y1);
    }
};

// Whether sizes from step_unheld leave a frame mix_filter_needs_hold picks.
inline bool filter_hold_seen(__m128 smallest, __m128 largest) {
    const __m128 pick = _mm_or_ps(_mm_cmpgt_ps(largest, _mm_set1_ps(32767.0f)),
                                  _mm_cmplt_ps(smallest, _mm_set1_ps(MIX_FILTER_FLUSH)));
    return _mm_movemask_ps(pick) != 0;
}

// Four frames of four voices (one register per voice) turned into four
// registers of one frame each, or back.
inline void turn4(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3) {
    const __m128i t0 = _mm_unpacklo_epi32(r0, r1);
    const __m128i t1 = _mm_unpacklo_epi32(r2, r3);
    const __m128i t2 = _mm_unpackhi_epi32(r0, r1);
    const __m128i t3 = _mm_unpackhi_epi32(r2, r3);
    r0 = _mm_unpacklo_epi64(t0, t1);
    r1 = _mm_unpackhi_epi64(t0, t1);
    r2 = _mm_unpacklo_epi64(t2, t3);
    r3 = _mm_unpackhi_epi64(t2, t3);
}

}  // namespace mix_vec_detail

inline void mix_vec_filters_sse2(VoiceFilter* const f[MIX_VEC_FILTERS],
                                 const s32* const x[MIX_VEC_FILTERS],
                                 s16* const y[MIX_VEC_FILTERS], u32 m) {
    using namespace mix_vec_detail;
    constexpr u32 B = MIX_VEC_FILTERS / 4;  // blocks of four voices
    FilterLanes l[B];
    for (u32 b = 0; b < B; ++b) {
        VoiceFilter* const* g = f + 4 * b;
        l[b] = FilterLanes{_mm_setr_ps(g[0]->a, g[1]->a, g[2]->a, g[3]->a),
                           _mm_setr_ps(g[0]->r, g[1]->r, g[2]->r, g[3]->r),
                           _mm_setr_ps(g[0]->y1, g[1]->y1, g[2]->y1, g[3]->y1),
                           _mm_setr_ps(g[0]->v, g[1]->v, g[2]->v, g[3]->v)};
    }
    u32 k = 0;
    for (; k + 4 <= m; k += 4) {
        // Frames 0 to 3 of every voice, turned into four frames of each
        // block of four voices.
        __m128i in[B][4];
#pragma GCC unroll 2
        for (u32 b = 0; b < B; ++b) {
            const s32* const* xs = x + 4 * b;
#pragma GCC unroll 4
            for (u32 j = 0; j < 4; ++j)
                in[b][j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(xs[j] + k));
            turn4(in[b][0], in[b][1], in[b][2], in[b][3]);
        }
        // The four frames without the hold, which is rarely needed, the
        // blocks' recurrences interleaved so that they overlap; where a hold
        // is needed, the frames run again from the saved history with it.
        __m128 saved_y1[B];
        __m128 saved_v[B];
        __m128i out[B][4];
        __m128 smallest = _mm_set1_ps(32767.0f);
        __m128 largest = _mm_setzero_ps();
#pragma GCC unroll 2
        for (u32 b = 0; b < B; ++b) {
            saved_y1[b] = l[b].y1;
            saved_v[b] = l[b].v;
        }
#pragma GCC unroll 4
        for (u32 j = 0; j < 4; ++j) {
#pragma GCC unroll 2
            for (u32 b = 0; b < B; ++b) out[b][j] = l[b].step_unheld(in[b][j], smallest, largest);
        }
        if (filter_hold_seen(smallest, largest)) [[unlikely]] {
            for (u32 b = 0; b < B; ++b) {
                l[b].y1 = saved_y1[b];
                l[b].v = saved_v[b];
                for (u32 j = 0; j < 4; ++j) out[b][j] = l[b].step(in[b][j]);
            }
        }
#pragma GCC unroll 2
        for (u32 b = 0; b < B; ++b) {
            s16* const* ys = y + 4 * b;
            turn4(out[b][0], out[b][1], out[b][2], out[b][3]);  // four frames of each voice
            // As 16-bit values: in range, so the saturating pack keeps them.
            const __m128i y01 = _mm_packs_epi32(out[b][0], out[b][1]);
            const __m128i y23 = _mm_packs_epi32(out[b][2], out[b][3]);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(ys[0] + k), y01);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(ys[1] + k), _mm_srli_si128(y01, 8));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(ys[2] + k), y23);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(ys[3] + k), _mm_srli_si128(y23, 8));
        }
    }
    for (; k < m; ++k) {
        for (u32 b = 0; b < B; ++b) {
            const s32* const* xs = x + 4 * b;
            s16* const* ys = y + 4 * b;
            const __m128i o = l[b].step(_mm_setr_epi32(xs[0][k], xs[1][k], xs[2][k], xs[3][k]));
            ys[0][k] = static_cast<s16>(_mm_cvtsi128_si32(o));
            ys[1][k] = static_cast<s16>(_mm_cvtsi128_si32(_mm_shuffle_epi32(o, 1)));
            ys[2][k] = static_cast<s16>(_mm_cvtsi128_si32(_mm_shuffle_epi32(o, 2)));
            ys[3][k] = static_cast<s16>(_mm_cvtsi128_si32(_mm_shuffle_epi32(o, 3)));
        }
    }
    for (u32 b = 0; b < B; ++b) {
        VoiceFilter* const* g = f + 4 * b;
        alignas(16) float y1[4];
        alignas(16) float v[4];
        _mm_store_ps(y1, l[b].y1);
        _mm_store_ps(v, l[b].v);
        for (u32 j = 0; j < 4; ++j) {
            g[j]->y1 = y1[j];
            g[j]->v = v[j];
        }
    }
}

#endif  // KESTAL_HAVE_SSE2

// Runs count (1 to MIX_VEC_FILTERS) filters over their values: filter i over
// frames[i] values from x[i] into y[i]. Side by side for the frames all of
// them have where the build has the vector loops (unused lanes run a copy of
// the first filter into spare, which holds as many values as y[0]), one by
// one for the rest: the same bits either way.
inline void mix_vec_filter_group(VoiceFilter* const* f, const s32* const* x, s16* const* y,
                                 const u32* frames, u32 count, s16* spare) {
    u32 done = 0;  // values filtered in every filter of the group
#if KESTAL_HAVE_SSE2
    if (MIX_VECTOR && count > 1) {
        done = frames[0];
        for (u32 i = 1; i < count; ++i) done = done < frames[i] ? done : frames[i];
        VoiceFilter copies[MIX_VEC_FILTERS];
        VoiceFilter* lf[MIX_VEC_FILTERS];
        const s32* lx[MIX_VEC_FILTERS];
        s16* ly[MIX_VEC_FILTERS];
        for (u32 i = 0; i < MIX_VEC_FILTERS; ++i) {
            if (i < count) {
                lf[i] = f[i];
                lx[i] = x[i];
                ly[i] = y[i];
            } else {
                copies[i] = *f[0];
                lf[i] = &copies[i];
                lx[i] = x[0];
                ly[i] = spare;
            }
        }
        mix_vec_filters_sse2(lf, lx, ly, done);
    }
#else
    (void)spare;  // a target without SSE2 filters one by one
#endif
    for (u32 i = 0; i < count; ++i)
        mix_vec_filter_scalar(*f[i], x[i] + done, y[i] + done, frames[i] - done);
}

}  // namespace kestal
