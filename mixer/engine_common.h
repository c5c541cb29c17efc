// Pieces of a voice run and of the output format that both mixing engines
// share. Positions are signed 64-bit fixed-point numbers with the engine's
// fraction bits (11 in the standard engine, 28 in the high-quality one); the
// rules for loops, ping-pong turns and the ends of a sample are the same in
// both.
//
// Internal header: the engines and the tests use it.
#pragma once

#include <cstddef>
#include <cstring>

#include "kestal/core.h"
#include "kestal/module.h"
#include "kestal/types.h"

namespace kestal {

// Bounds of one voice run in fixed point. The voice's length and loop are
// held to the frames really loaded, and a loop that encloses nothing plays as
// none, so no position outside the data (plus its tail) is ever read.
//
// A loop of L frames repeats every L frames exactly: a position that passes
// the loop's last frame wraps by L frames. A ping-pong loop turns round on
// its last frame, which is played twice (forwards, then backwards), and on
// its first frame, which is played once, so one cycle is 2L - 1 frames; the
// render of a mature player shows this for every format that has ping-pong
// loops (the 64-frame loop of a test sample repeats every 127 frames). With
// SMP_BIDI_REFLECT_END the turn at the end reflects about the end itself,
// the position just past the loop plays once (the tail behind the loop holds
// its last frame there), and a cycle is 2L frames.
struct VoiceBounds {
    s64 size_end;    // last position inside the data; 0 for an empty sample
    s64 loop_start;  // first position of the loop (0 without a loop)
    s64 loop_end;    // last position of the loop (0 without a loop)
    s64 loop_len;    // the loop's length, L frames in fixed point; above 0 when looping
    s64 bidi_cycle;  // a ping-pong cycle: 2L - 1 (2L reflecting about the end) frames in fixed point
    s64 bidi_reflect;  // twice the position a turn at the end reflects about
    s64 one;         // one frame in fixed point
    bool looping;
    bool bidi;
};

inline VoiceBounds mix_voice_bounds(u32 length, u32 held, u32 loop_start, u32 loop_end,
                                    u16 flags, int frac_bits) {
    const s64 one = s64{1} << frac_bits;
    if (length > held) length = held;
    const u32 loop_end_frame = loop_end < length ? loop_end : length;
    VoiceBounds b{};
    b.one = one;
    b.looping = (flags & SMP_LOOP) != 0 && loop_start < loop_end_frame;
    b.bidi = (flags & SMP_BIDI) != 0;
    b.size_end = length != 0 ? static_cast<s64>(length) * one - 1 : 0;
    if (b.looping) {
        b.loop_start = static_cast<s64>(loop_start) * one;
        b.loop_end = static_cast<s64>(loop_end_frame) * one - 1;
        b.loop_len = static_cast<s64>(loop_end_frame - loop_start) * one;
        const bool reflect_end = (flags & SMP_BIDI_REFLECT_END) != 0;
        b.bidi_cycle = reflect_end ? 2 * b.loop_len : 2 * b.loop_len - one;
        const s64 loop_stop = b.loop_end + 1;
        b.bidi_reflect = reflect_end ? 2 * loop_stop : 2 * loop_stop - one;
    }
    return b;
}

// Applies the loop, ping-pong and end rules to a position about to be
// played. reverse is the direction of play, changed by a ping-pong turn.
// Returns false when a voice without a loop has run off its data; the caller
// stops it. An overshoot longer than the loop (a step above the loop's
// length) is folded by whole loop lengths or ping-pong cycles, which is what
// turning at the bounds again and again would give, so the position always
// lands inside.
//
// A ping-pong turn mirrors the position: at the end about the middle of the
// last frame (loop end - one frame / 2, so that frame comes again) or, with
// SMP_BIDI_REFLECT_END, about the end itself; at the start about the loop's
// first position.
//
// Every position from 0 to size_end lies inside the data and plays, at the
// start of a run as inside one (mix_voice_span counts a frame that lands on
// the end), so a run that ends on the last position does not stop a voice
// that a longer run would have played there: where the chunks end does not
// change the output.
inline bool mix_voice_turn(const VoiceBounds& b, s64& pos, bool& reverse) {
    if (b.size_end == 0) return false;  // an empty sample plays nothing
    const s64 loop_stop = b.loop_end + 1;  // first position past the loop
    if (reverse) {
        if (b.looping && pos < b.loop_start) {
            s64 d = b.loop_start - pos;
            if (b.bidi) {
                // Divisions only for an overshoot of a whole cycle or more.
                if (d >= b.bidi_cycle) d %= b.bidi_cycle;
                pos = b.loop_start + d;
                reverse = false;
                if (pos >= loop_stop) {
                    pos = b.bidi_reflect - pos;
                    reverse = true;
                }
            } else {
                // Back into the loop by whole loop lengths (one, for an
                // overshoot of at most a loop).
                pos += d <= b.loop_len ? b.loop_len
                                       : ((d + b.loop_len - 1) / b.loop_len) * b.loop_len;
            }
        } else if (!b.looping && pos < 0) {
            return false;
        }
        // A backwards start beyond the data begins at its last frame.
        if (pos > b.size_end) pos = b.size_end;
    } else {
        if (pos < 0) pos = 0;
        if (b.looping && pos >= loop_stop) {
            s64 d = pos - loop_stop;
            if (b.bidi) {
                if (d >= b.bidi_cycle) d %= b.bidi_cycle;
                pos = b.bidi_reflect - loop_stop - d;
                reverse = true;
                if (pos < b.loop_start) {
                    pos = 2 * b.loop_start - pos;
                    reverse = false;
                }
            } else {
                pos = b.loop_start + (d < b.loop_len ? d : d % b.loop_len);
            }
        } else if (!b.looping && pos > b.size_end) {
            return false;
        }
    }
    return true;
}

// Output frames a voice plays from pos, stepping by step, before it meets
// the next bound in its direction, the frame on the bound included; at most
// left. 0 means the voice stops where it stands: a zero step. A voice
// standing exactly on its bound still has that frame to play.
inline u32 mix_voice_span(const VoiceBounds& b, s64 pos, s64 step, bool reverse, u32 left) {
    const s64 end = reverse ? (b.looping ? b.loop_start : 0) : (b.looping ? b.loop_end : b.size_end);
    if (step == 0) return 0;
    // The distance and the step have the same sign, or the voice has passed
    // its bound (done below 1). Both sizes fit 32 bits nearly always, and the
    // 32-bit division is the quicker one.
    const s64 dist = end - pos;
    s64 done;
    const u64 ud = static_cast<u64>(dist < 0 ? -dist : dist);
    const u64 us = static_cast<u64>(step < 0 ? -step : step);
    if ((dist < 0) == (step < 0) && ud <= 0xFFFFFFFFu && us <= 0xFFFFFFFFu)
        done = static_cast<s64>(static_cast<u32>(ud) / static_cast<u32>(us)) + 1;
    else
        done = dist / step + 1;
    if (done > static_cast<s64>(left)) done = left;
    return done > 0 ? static_cast<u32>(done) : 0u;
}

// Gives a voice another loop and direction without moving it: the loop
// bounds, and the SMP_LOOP, SMP_BIDI and SMP_REVERSE bits of flags. A sample's
// sustain loop hands over to its normal loop this way when the key is
// released, and a voice turns round. The bounds are held to the data at the
// next run, as every loop is.
inline constexpr u16 MIX_LOOP_FLAGS = SMP_LOOP | SMP_BIDI | SMP_REVERSE;

inline void mix_voice_replace_loop(u16& sample_flags, u32& loop_start, u32& loop_end,
                                   u32 new_start, u32 new_end, u16 flags) {
    sample_flags = static_cast<u16>((sample_flags & ~MIX_LOOP_FLAGS) | (flags & MIX_LOOP_FLAGS));
    loop_start = new_start;
    loop_end = new_end;
}

// Bytes of one output frame: 1 to 4 by MODE_16BIT and MODE_STEREO.
inline u32 mix_frame_bytes(u16 mode) {
    return ((mode & MODE_16BIT) ? 2u : 1u) * ((mode & MODE_STEREO) ? 2u : 1u);
}

// Fills the whole output frames of count bytes with silence in a mode's
// format (0 for 16-bit, 0x80 for unsigned 8-bit); returns the bytes filled.
inline u32 mix_fill_silence(void* buffer, u32 count, u16 mode) {
    if (buffer == nullptr) return 0;
    const u32 fb = mix_frame_bytes(mode);
    const u32 bytes = count / fb * fb;
    std::memset(buffer, (mode & MODE_16BIT) ? 0 : 0x80, bytes);
    return bytes;
}

}  // namespace kestal
