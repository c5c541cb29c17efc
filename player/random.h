// The random numbers of the effects (random waveforms, random volume and
// panning variation): an additive feedback generator of 31 words, seeded
// through the multiplicative congruential sequence 16807 x mod (2^31 - 1) and
// run 310 steps before its first output. Seeded with 1 it gives the sequence
// of the C library's rand() on GNU systems after srand(1), so the renders of
// every platform draw the same values. Each context owns one; a song's start
// restarts it.
#pragma once

#include "kestal/types.h"

namespace kestal {

class PlayRandom {
public:
    static constexpr u32 START_SEED = 1;
    // The largest value next() returns (31 bits).
    static constexpr u32 MAX = 0x7FFFFFFF;

    constexpr PlayRandom() { seed(START_SEED); }

    // Restarts the sequence; seed 0 counts as 1.
    constexpr void seed(u32 value) {
        s32 word = static_cast<s32>(value == 0 ? 1 : value);
        state_[0] = static_cast<u32>(word);
        for (int i = 1; i < WORDS; ++i) {
            // 16807 x mod (2^31 - 1) without overflow: Schrage's split of the
            // modulus (127773 x 16807 + 2836).
            const s64 hi = word / 127773;
            const s64 lo = word % 127773;
            word = static_cast<s32>(16807 * lo - 2836 * hi);
            if (word < 0) word += 2147483647;
            state_[i] = static_cast<u32>(word);
        }
        front_ = SEPARATION;
        rear_ = 0;
        for (int i = 0; i < WARM_UP; ++i) step();
    }

    // The next value, 0 .. MAX.
    constexpr u32 next() { return step() >> 1; }

    friend constexpr bool operator==(const PlayRandom&, const PlayRandom&) = default;

private:
    static constexpr int WORDS = 31;
    static constexpr int SEPARATION = 3;
    static constexpr int WARM_UP = 10 * WORDS;

    constexpr u32 step() {
        state_[front_] += state_[rear_];  // modulo 2^32
        const u32 value = state_[front_];
        front_ = front_ + 1 == WORDS ? 0 : front_ + 1;
        rear_ = rear_ + 1 == WORDS ? 0 : rear_ + 1;
        return value;
    }

    u32 state_[WORDS]{};
    int front_ = SEPARATION;
    int rear_ = 0;
};

}  // namespace kestal
