#include <gtest/gtest.h>

#include "kestal/module.h"
#include "kestal/pitch.h"

using namespace kestal;

namespace {

TEST(PitchTables, EndpointsAndShape) {
    EXPECT_EQ(FINETUNE_FREQUENCY[0], 8363);
    EXPECT_EQ(FINETUNE_FREQUENCY[7], 8757);
    EXPECT_EQ(FINETUNE_FREQUENCY[8], 7895);
    EXPECT_EQ(FINETUNE_FREQUENCY[15], 8280);
    EXPECT_EQ(AMIGA_PERIODS[0], 27392);
    EXPECT_EQ(AMIGA_PERIODS[23], 16 * 880);
    EXPECT_EQ(LOG_PERIODS[0], 32 * 907);
    EXPECT_EQ(LOG_PERIODS[103], 32 * 431);
    EXPECT_EQ(LINEAR_FREQUENCIES[0], 535232u);
    EXPECT_EQ(LINEAR_FREQUENCIES[1], 534749u);
    EXPECT_EQ(LINEAR_FREQUENCIES[384], 378466u);  // 535232 / sqrt(2)
    EXPECT_EQ(LINEAR_FREQUENCIES[767], 267857u);
    for (int i = 1; i < LINEAR_FREQUENCY_COUNT; ++i) ASSERT_LT(LINEAR_FREQUENCIES[i], LINEAR_FREQUENCIES[i - 1]) << i;
    for (int i = 1; i < LOG_PERIOD_COUNT; ++i) ASSERT_LT(LOG_PERIODS[i], LOG_PERIODS[i - 1]) << i;
}

struct PeriodCase {
    u16 n;
    u32 tuning;
    u32 expected;
};

TEST(PitchAmiga, Cases) {
    const PeriodCase cases[] = {
        {48, 8363, 6848},      // first note of octave 2
        {48, 0, 4242},         // untuned sample
        {48, 16726, 3424},     // a sample at twice the rate: half the period
        {0, 8363, 27392},
        {1, 8363, 26624},      // odd half-note, between two semitones
        {24, 8363, 13696},     // one octave up halves the period
        {65535, 8363, 0},      // octave far outside the range: no undefined shift
    };
    for (const PeriodCase& c : cases)
        EXPECT_EQ(pitch_amiga_period(c.n, c.tuning), c.expected) << "n=" << c.n << " tuning=" << c.tuning;
}

TEST(PitchLinear, Cases) {
    const PeriodCase cases[] = {
        {96, 128, 6144},   // (290 - 96) x 32 - 64
        {98, 128, 6080},   // one semitone is 64 units
        {96, 0, 6208},
        {96, 255, 6081},
        {0, 0, 9280},
        {300, 0, 0x10000u - 320},  // negative: low 16 bits of the 32-bit value
    };
    for (const PeriodCase& c : cases)
        EXPECT_EQ(pitch_linear_period(c.n, c.tuning), c.expected) << "n=" << c.n << " tuning=" << c.tuning;
}

TEST(PitchLog, Cases) {
    const struct {
        u16 n;
        u32 tuning;
        s16 expected;
    } cases[] = {
        {0, 128, 27290},   // entry 8 blended 8/15 of the way to entry 9
        {24, 128, 13645},  // one octave up
        {0, 0, 29024},     // finetune -8: entry 0, no blend
        {2, 128, 25754},   // one semitone: entries 12 and 13
        // Half-notes whose table entries lie past the end take the last entry.
        {22, 255, 32 * 431},
        {23, 176, 32 * 431},
        {23, 255, 32 * 431},
        // A tuning that is not a finetune selects the highest eighth.
        {0, 8363, 25856},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pitch_log_period(c.n, c.tuning), c.expected) << "n=" << c.n << " tuning=" << c.tuning;
}

TEST(PitchPeriod, DispatchesOnTheModuleFlags) {
    EXPECT_EQ(pitch_period(0, 48, 8363), 6848);
    EXPECT_EQ(pitch_period(MOD_LINEAR_FREQ, 48, 8363), 6848);
    EXPECT_EQ(pitch_period(MOD_FT_PERIODS, 0, 128), 27290);
    EXPECT_EQ(pitch_period(MOD_FT_PERIODS | MOD_LINEAR_FREQ, 96, 128), 6144);
}

TEST(PitchFrequency, Cases) {
    const struct {
        u16 flags;
        u32 period;
        u32 expected;
    } cases[] = {
        {MOD_LINEAR_FREQ, 1536, 535232},
        {MOD_LINEAR_FREQ, 1535, 535714},
        {MOD_LINEAR_FREQ, 0, 535232 * 4},
        {MOD_LINEAR_FREQ, 2304, 535232 / 2},
        {MOD_LINEAR_FREQ, 768 * 40, 0},  // shifted out entirely, no undefined shift
        {0, 1712, 8363},
        {0, 856, 16726},
        {0, 0, 14317456},
        {MOD_FT_PERIODS, 1, 14317456},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pitch_frequency(c.flags, c.period), c.expected) << "flags=" << c.flags << " period=" << c.period;
}

TEST(PitchInterpolate, Cases) {
    EXPECT_EQ(pitch_interpolate(5, 0, 15, 100, 130), 110);
    EXPECT_EQ(pitch_interpolate(3, 3, 3, 7, 9), 7);
    EXPECT_EQ(pitch_interpolate(0, 0, 10, 7, 9), 7);
    EXPECT_EQ(pitch_interpolate(10, 0, 10, 7, 9), 9);
    EXPECT_EQ(pitch_interpolate(1, 0, 3, 10, 0), 7);    // -10/3 truncates toward zero
    EXPECT_EQ(pitch_interpolate(20, 0, 10, 0, 64), 128);  // outside the segment: extended line
    // Points at both ends of the position and value ranges: the product of
    // the two differences is beyond 32 bits, the line is still exact.
    EXPECT_EQ(pitch_interpolate(16384, -32768, 32767, -32768, 32767), 16384);
    EXPECT_EQ(pitch_interpolate(32767, -32768, 32767, -32768, 32767), 32767);
    EXPECT_EQ(pitch_interpolate(32767, -32768, 32767, 32767, -32768), -32768);
}

}  // namespace
