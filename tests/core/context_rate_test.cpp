// A context's wide output rate: 8000 to 192000 Hz, beyond the 16-bit
// out_frequency setting. A song plays for the same time and at the same
// pitch at every rate.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kestal/context.h"
#include "kestal/core.h"
#include "kestal/drivers.h"
#include "kestal/loader.h"
#include "kestal/mixer.h"
#include "kestal/module.h"
#include "kestal/player.h"
#include "tests/support/mod_file_builder.h"

using namespace kestal;

namespace {

// One looping 32-frame square wave played on one channel for 8 rows at
// speed 6, tempo 125: 0.96 s; at period 428 the wave has 8287 / 32 = 259
// cycles a second.
std::vector<u8> square_song() {
    kestal_test::ModSampleDesc square;
    square.name = "square";
    square.length_words = 16;
    square.loop_length_words = 16;
    for (int i = 0; i < 32; ++i) square.data.push_back(i < 16 ? 0x60 : 0xA0);
    kestal_test::ModFileBuilder b;
    b.sample(1, square).order({0});
    b.cell(0, 0, 0, 428, 1);
    b.cell(0, 7, 1, 0, 0, 0xD, 0);  // the pattern ends after row 7
    return b.bytes();
}

struct Played {
    u64 frames = 0;       // frames rendered until the song ended
    u64 crossings = 0;    // sign changes of the left channel in the first 0.5 s
};

Played play_at(u32 rate, u16 mode) {
    Played p;
    Context* c = ctx_create();
    if (c == nullptr) return p;
    {
        ContextScope scope(c);
        ContextVars& v = *ctx_vars(c);
        v.out_mode = mode;
        v.out_device = drv_find_by_alias("nosound");
        EXPECT_EQ(ctx_set_rate(c, rate), 0);
        EXPECT_EQ(ctx_rate(c), rate);
        const std::vector<u8> file = square_song();
        if (lib_init(nullptr) == 0) {
            if (Module* m = ldr_load_memory(file.data(), file.size(), 8, 0)) {
                m->loop_allowed = 0;
                play_start(m);
                constexpr u32 kBlock = 64;
                std::vector<s16> out(kBlock * 2);
                int previous = 0;
                while (play_active() != 0 && p.frames < u64{rate} * 10) {
                    mix_write_bytes(out.data(), kBlock * 4);
                    for (u32 k = 0; k < kBlock; ++k) {
                        const int sign = out[2 * k] > 0 ? 1 : (out[2 * k] < 0 ? -1 : 0);
                        if (p.frames + k < rate / 2 && sign != 0 && previous != 0 && sign != previous)
                            ++p.crossings;
                        if (sign != 0) previous = sign;
                    }
                    p.frames += kBlock;
                }
                play_stop();
                mod_free(m);
            }
            lib_exit();
        }
    }
    ctx_destroy(c);
    return p;
}

class ContextRate : public testing::Test {
protected:
    void SetUp() override {
        drv_register_all();
        if (ldr_first() == nullptr) ldr_register_all();
    }
};

TEST_F(ContextRate, SongKeepsItsLengthAndPitchAtEveryRate) {
    constexpr u16 kStd = MODE_16BIT | MODE_STEREO | MODE_SOFT_MUSIC | MODE_INTERPOLATE;
    for (const u16 mode : {kStd, static_cast<u16>(kStd | MODE_HQ_MIXER)}) {
        for (const u32 rate : {8000u, 22050u, 44100u, 65535u, 96000u, 192000u}) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, mode " << mode);
            const Played p = play_at(rate, mode);
            // Eight rows of six ticks at 125 BPM: 0.96 s, give or take the
            // last block and tick.
            const double seconds = static_cast<double>(p.frames) / rate;
            EXPECT_NEAR(seconds, 0.96, 0.03);
            // 259 cycles a second: about 259 sign changes in half a second.
            EXPECT_NEAR(static_cast<double>(p.crossings), 259.0, 6.0);
        }
    }
}

TEST_F(ContextRate, RatesOutsideTheRangeAreRefused) {
    Context* c = ctx_create();
    ASSERT_NE(c, nullptr);
    ctx_vars(c)->out_frequency = 22050;
    EXPECT_EQ(ctx_rate(c), 22050u) << "without a rate of its own the context follows out_frequency";
    for (const u32 bad : {0u + 7999u, 192001u, 0xFFFFFFFFu}) {
        EXPECT_EQ(ctx_set_rate(c, bad), 1) << bad;
        EXPECT_EQ(ctx_rate(c), 22050u) << bad;
    }
    EXPECT_EQ(ctx_set_rate(c, 96000), 0);
    EXPECT_EQ(ctx_rate(c), 96000u);
    EXPECT_EQ(ctx_vars(c)->out_frequency, 22050) << "the 16-bit setting is left alone";
    EXPECT_EQ(ctx_set_rate(c, 0), 0);
    EXPECT_EQ(ctx_rate(c), 22050u);
    EXPECT_EQ(ctx_set_rate(nullptr, 44100), 1);
    EXPECT_EQ(ctx_rate(nullptr), 0u);
    ctx_destroy(c);
}

}  // namespace
