// The comb reverb shared by the mixing engines (see mixer/reverb.h).

#include "mixer/reverb.h"

#include <cstdint>
#include <initializer_list>

#include "mixer/alloc.h"

namespace kestal {

namespace {

inline s32 saturate32(s64 x) {
    if (x > INT32_MAX) return INT32_MAX;
    if (x < INT32_MIN) return INT32_MIN;
    return static_cast<s32>(x);
}

}  // namespace

bool mix_reverb_alloc(ReverbLine* left, ReverbLine* right, u32 rate) {
    // Lines still held (a second start without a stop) are released first.
    mix_reverb_free(left, right);
    for (int k = 0; k < MIX_REVERB_LINES; ++k) {
        u32 length = static_cast<u32>(u64{rate} * MIX_REVERB_FACTORS[k] / MIX_REVERB_DIVISOR);
        // Below about 22 Hz the shortest line would be empty; one frame keeps
        // the index arithmetic defined.
        if (length == 0) length = 1;
        for (ReverbLine* line : {&left[k], &right[k]}) {
            line->buffer = mix_alloc<s32>(std::size_t{length} + 1u);
            if (line->buffer == nullptr) return false;
            line->length = length;
        }
    }
    return true;
}

void mix_reverb_free(ReverbLine* left, ReverbLine* right) {
    for (int k = 0; k < MIX_REVERB_LINES; ++k) {
        left[k] = ReverbLine{};
        right[k] = ReverbLine{};
    }
}

bool mix_reverb_ready(const ReverbLine* lines) {
    for (int k = 0; k < MIX_REVERB_LINES; ++k) {
        if (lines[k].buffer == nullptr || lines[k].length == 0) return false;
    }
    return true;
}

void mix_reverb_channel(s32* acc, u32 n, u32 stride, ReverbLine* lines, u32 index, s32 factor) {
    // The line indexes are kept running instead of dividing per frame.
    u32 idx[MIX_REVERB_LINES];
    for (int k = 0; k < MIX_REVERB_LINES; ++k) idx[k] = index % lines[k].length;
    const s64 f = factor;
    for (u32 j = 0; j < n; ++j, acc += stride) {
        const s64 in = *acc >> 3;
        for (int k = 0; k < MIX_REVERB_LINES; ++k) {
            s32& cell = lines[k].buffer[idx[k]];
            cell = saturate32(in + ((f * cell) >> 7));
        }
        // The lines are read at the counter's new value; where the 32-bit
        // counter wraps to 0, every index starts again from 0.
        if (++index == 0) {
            for (u32& i : idx) i = 0;
        } else {
            for (int k = 0; k < MIX_REVERB_LINES; ++k) {
                if (++idx[k] == lines[k].length) idx[k] = 0;
            }
        }
        s64 sum = *acc;
        for (int k = 0; k < MIX_REVERB_LINES; k += 2)
            sum += s64{lines[k].buffer[idx[k]]} - lines[k + 1].buffer[idx[k + 1]];
        *acc = saturate32(sum);
    }
}

}  // namespace kestal
