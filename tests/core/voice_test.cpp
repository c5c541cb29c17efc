// The voice interface: validation, volume and panning scaling, sample start,
// sound effects, sample forwarding and the mu-law conversion.

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "fake_driver.h"
#include "core/lifecycle.h"
#include "kestal/core.h"
#include "kestal/module.h"

using namespace kestal;

namespace {

// Exercises the voice calls between the library and its driver, using a scripted driver that
// records what reaches it and gives fixed answers. The fixture starts the library with seven
// voices, 0 to 3 for music and 4 to 6 for effects, and the expected voice numbers rely on that
// split. Calls flow from the library's settings and the started sample into fake::state, where the
// tests read the result. The mu-law test needs no driver and checks the converter against a
// separate decoder.
class Voices : public testing::Test {
protected:
    void SetUp() override {
        fake::reset_world();
        out_device = fake::device();
        ASSERT_EQ(lib_init(nullptr), 0);
        ASSERT_EQ(lib_set_num_voices(4, 3), 0);  // music 0..3, effects 4..6
        // Drops any stops recorded during setup, so tests see only those they cause.
        fake::state.stopped_voices.clear();
    }
    void TearDown() override { fake::reset_world(); }

    // Builds a sample with no flags and a zero div_factor, so it neither loops nor divides the
    // frequency until a test changes that. The loop points are filled in all the same.
    static Sample make_sample(u32 length) {
        Sample s{};
        s.length = length;
        s.loop_start = 10;
        s.loop_end = length;
        s.handle = 3;
        s.volume = 64;
        s.panning = PAN_CENTER;
        s.speed = 8363;
        return s;
    }
};

TEST_F(Voices, InvalidVoiceNumbersNeverReachTheDriver) {
    Sample sample = make_sample(100);
    // With seven voices, 7 is the first number past the end. The cast turns 200 into -56, and -128
    // and 127 are the ends of the signed range.
    const s8 invalid[] = {-1, static_cast<s8>(200), -128, 7, 127};
    for (s8 v : invalid) {
        SCOPED_TRACE(static_cast<int>(v));
        lib_voice_set_volume(v, 256);
        lib_voice_set_frequency(v, 44100);
        lib_voice_set_panning(v, 0);
        lib_voice_play(v, &sample, 0);
        lib_voice_play_guarded(v, &sample, 0);
        lib_voice_stop(v);
        // Queries still need an answer for a bad voice: panning reports the centre, while the
        // others report 0.
        EXPECT_EQ(lib_voice_get_volume(v), 0);
        EXPECT_EQ(lib_voice_get_frequency(v), 0u);
        EXPECT_EQ(lib_voice_get_panning(v), static_cast<u32>(PAN_CENTER));
        EXPECT_EQ(lib_voice_stopped(v), 0);
        EXPECT_EQ(lib_voice_get_position(v), 0);
        EXPECT_EQ(lib_voice_real_volume(v), 0u);
    }
    // Reset leaves these at -1, so a single call getting through for any of the bad numbers would
    // show here.
    EXPECT_EQ(fake::state.last_volume, -1);
    EXPECT_EQ(fake::state.last_frequency, -1);
    EXPECT_EQ(fake::state.last_panning, -1);
    EXPECT_TRUE(fake::state.plays.empty());
    EXPECT_TRUE(fake::state.stopped_voices.empty());
}

TEST_F(Voices, QueriesForwardToTheDriver) {
    // The scripted answers differ by voice number, as in 102 for voice 2 and 8006 for voice 6, so
    // a wrong voice or a mixed-up query changes the result.
    EXPECT_EQ(lib_voice_get_volume(2), 102);
    EXPECT_EQ(lib_voice_get_frequency(6), 8006u);
    EXPECT_EQ(lib_voice_get_panning(1), 11u);
    EXPECT_EQ(lib_voice_get_position(3), 303);
    EXPECT_EQ(lib_voice_real_volume(0), 400u);
    fake::state.stopped = {0, 1};
    EXPECT_EQ(lib_voice_stopped(1), 1);
    EXPECT_EQ(lib_voice_stopped(0), 0);
    // These two operations are optional. Without them the position is -1, unlike the 0 given for
    // an invalid voice, and the real volume is 0.
    fake::record.voice_get_position = nullptr;
    fake::record.voice_real_volume = nullptr;
    EXPECT_EQ(lib_voice_get_position(3), -1);
    EXPECT_EQ(lib_voice_real_volume(0), 0u);
}

TEST_F(Voices, VolumeScaling) {
    struct Case {
        u16 volume;
        u8 master, music, sfx;
        s8 voice;
        int expected;
    };
    // The result is volume * master * group >> 14, where 128 * 128 is 1 << 14 and so leaves the
    // volume unchanged. For effect voice 6, 200 * 128 * 32 is 819200, which shifts down to 50. The
    // 65535 row shows that the voice volume itself is not capped at 256.
    const Case cases[] = {
        {256, 128, 128, 128, 0, 256},
        {256, 200, 128, 128, 0, 256},  // settings above 128 count as 128
        {256, 64, 128, 128, 1, 128},
        {256, 128, 64, 128, 2, 128},   // music voice: music volume
        {256, 128, 64, 32, 4, 64},     // effect voice: effect volume
        {200, 128, 128, 32, 6, 50},
        {100, 100, 100, 100, 0, 61},   // 100*100*100 >> 14, truncated
        {65535, 128, 128, 128, 0, 65535},
        {256, 0, 128, 128, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.volume << " " << int(c.master) << " "
                                        << int(c.music) << " " << int(c.sfx) << " v"
                                        << int(c.voice));
        out_volume = c.master;
        out_music_volume = c.music;
        out_sfx_volume = c.sfx;
        lib_voice_set_volume(c.voice, c.volume);
        EXPECT_EQ(fake::state.last_volume, c.expected);
        EXPECT_LE(out_volume, 128);
    }
    out_volume = 200;
    out_music_volume = 255;
    out_sfx_volume = 129;
    // Setting a volume also writes the limit back to the settings. All three are corrected, even
    // the effect volume, though voice 0 is a music voice and the volume is 0.
    lib_voice_set_volume(0, 0);
    EXPECT_EQ(out_volume, 128);
    EXPECT_EQ(out_music_volume, 128);
    EXPECT_EQ(out_sfx_volume, 128);
}

TEST_F(Voices, PanningScaling) {
    struct Case {
        u32 pan;
        u8 separation;
        bool reverse;
        int expected;
    };
    // The offset from 128 is scaled by separation / 128, then 128 is added back: 255 at separation
    // 64 gives 127 * 64 / 128 = 63, hence 191. Reversal mirrors the pan as 255 - pan before
    // scaling; doing it afterwards would turn the row with pan 255 and separation 0 into 127
    // instead of 128.
    const Case cases[] = {
        {512, 64, true, 512},  // surround passes unchanged
        {512, 0, false, 512},
        {0, 64, false, 64},
        {255, 64, false, 191},
        {0, 128, true, 255},
        {255, 128, true, 0},
        {0, 128, false, 0},
        {255, 128, false, 255},
        {0, 0, false, 128},  // no separation centres everything
        {255, 0, true, 128},
        {128, 128, false, 128},
        {101, 64, false, 115},  // (-27 * 64) / 128 truncates toward zero
        {155, 64, false, 141},
        {0, 200, false, 0},  // separation above 128 counts as 128
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pan << " sep " << int(c.separation)
                                        << (c.reverse ? " reversed" : ""));
        out_pan_separation = c.separation;
        // Changes only the reverse bit, leaving the rest of the mode the library was started with.
        out_mode = static_cast<u16>(c.reverse ? (out_mode | MODE_REVERSE)
                                              : (out_mode & ~MODE_REVERSE));
        lib_voice_set_panning(1, c.pan);
        EXPECT_EQ(fake::state.last_panning, c.expected);
    }
    out_pan_separation = 150;
    lib_voice_set_panning(1, 0);
    EXPECT_EQ(out_pan_separation, 128);
}

TEST_F(Voices, PlayPassesTheSampleAndClampsLoopEnd) {
    Sample looped = make_sample(1000);
    looped.flags = SMP_LOOP;
    looped.loop_end = 5000;
    lib_voice_play(2, &looped, 17);
    ASSERT_EQ(fake::state.plays.size(), 1u);
    // Used only until the next play call, which adds to the same container and may move its
    // elements.
    const fake::PlayCall& a = fake::state.plays[0];
    EXPECT_EQ(a.voice, 2);
    EXPECT_EQ(a.handle, 3);
    EXPECT_EQ(a.start, 17u);
    EXPECT_EQ(a.length, 1000u);
    EXPECT_EQ(a.loop_start, 10u);
    EXPECT_EQ(a.loop_end, 1000u) << "a loop past the sample ends with it";
    EXPECT_EQ(a.flags, SMP_LOOP);
    // The library keeps the sample's address, not a copy, so the sample has to outlive its use by
    // the voice.
    EXPECT_EQ(lib_state().voice_samples[2], &looped);

    // Without SMP_LOOP the loop end is not clamped, so 5000 passes through for a sample of 1000.
    // The plain play call does not check the start either.
    Sample unlooped = make_sample(1000);
    unlooped.loop_end = 5000;
    lib_voice_play(3, &unlooped, 2000);  // passed on as given
    ASSERT_EQ(fake::state.plays.size(), 2u);
    EXPECT_EQ(fake::state.plays[1].loop_end, 5000u);
    EXPECT_EQ(fake::state.plays[1].start, 2000u);
}

TEST_F(Voices, GuardedPlayRefusesAStartPastTheSample) {
    Sample sample = make_sample(100);
    // The limit is the length itself: 101 is refused for a sample of 100, and 100 is let through.
    // A refusal also leaves the voice without a sample.
    lib_voice_play_guarded(1, &sample, 101);
    EXPECT_TRUE(fake::state.plays.empty());
    EXPECT_EQ(lib_state().voice_samples[1], nullptr);
    lib_voice_play_guarded(1, &sample, 100);
    EXPECT_EQ(fake::state.plays.size(), 1u);
    EXPECT_EQ(lib_state().voice_samples[1], &sample);
}

TEST_F(Voices, FrequencyDividedByTheSampleFactor) {
    lib_voice_set_frequency(0, 44100);
    EXPECT_EQ(fake::state.last_frequency, 44100) << "no sample started yet";
    // The divisor comes from the sample last started on the voice. 44101 / 2 drops the remainder
    // and gives 22050.
    Sample halved = make_sample(100);
    halved.div_factor = 2;
    lib_voice_play(0, &halved, 0);
    lib_voice_set_frequency(0, 44101);
    EXPECT_EQ(fake::state.last_frequency, 22050);
    // Starting another sample replaces the divisor. The factor here is 0, which means no division.
    Sample plain = make_sample(100);
    lib_voice_play(0, &plain, 0);
    lib_voice_set_frequency(0, 44101);
    EXPECT_EQ(fake::state.last_frequency, 44101);
}

TEST_F(Voices, StopClearsTheEffectFlagByte) {
    // Effect flags are indexed by effect slot, not by voice: voice 5 less the four music voices is
    // slot 1.
    lib_state().sfx_flags[1] = SFX_PROTECTED;
    lib_voice_stop(5);
    EXPECT_EQ(lib_state().sfx_flags[1], 0);
    EXPECT_EQ(fake::state.stopped_voices, (std::vector<u8>{5}));
}

// --- sound effects ------------------------------------------------------------

TEST_F(Voices, SfxRotatesThroughTheEffectVoices) {
    Sample effect = make_sample(500);
    effect.volume = 100;
    effect.panning = 0;
    effect.speed = 22050;
    effect.div_factor = 4;
    // Were the master volume applied, the driver would receive 128 rather than the 256 expected
    // below.
    out_volume = 64;  // not applied to effects
    const s8 expected[] = {4, 5, 6, 4};
    for (s8 want : expected) {
        // Cleared on each pass, so a volume left from the previous effect cannot satisfy the
        // check.
        fake::state.last_volume = -1;
        EXPECT_EQ(lib_sfx_play(&effect, 0, 0), want);
        EXPECT_EQ(fake::state.last_volume, 256);
        EXPECT_EQ(fake::state.last_frequency, 22050) << "speed goes to the driver undivided";
        EXPECT_EQ(fake::state.last_panning, 0);
    }
    // The clamp is written into the caller's sample. 64 is full sample volume and reaches the
    // driver as 256, four times as much.
    EXPECT_EQ(effect.volume, 64) << "sample volume is clamped to 64";
    // This is the slot to try next, not a voice number: slots 0, 1, 2 and 0 were used, so slot 1
    // follows.
    EXPECT_EQ(lib_state().sfx_next, 1);
    ASSERT_EQ(fake::state.plays.size(), 4u);
    EXPECT_EQ(fake::state.plays[3].voice, 4);
}

TEST_F(Voices, SfxSkipsProtectedVoicesStillPlaying) {
    Sample effect = make_sample(500);
    // Marks all seven voices as still playing, which is what makes the protected flag matter.
    fake::state.stopped = {0, 0, 0, 0, 0, 0, 0};
    // Starting from slot 1 gives voices 5, 6 and 4, so the wrap past the last slot is covered too.
    lib_state().sfx_next = 1;
    EXPECT_EQ(lib_sfx_play(&effect, 0, SFX_PROTECTED), 5);
    EXPECT_EQ(lib_sfx_play(&effect, 0, SFX_PROTECTED), 6);
    EXPECT_EQ(lib_sfx_play(&effect, 0, SFX_PROTECTED), 4);
    EXPECT_EQ(lib_state().sfx_next, 1);
    std::size_t plays = fake::state.plays.size();

    EXPECT_EQ(lib_sfx_play(&effect, 0, 0), -1) << "every effect voice protected and playing";
    EXPECT_EQ(lib_state().sfx_next, 1) << "the search ends where it began";
    EXPECT_EQ(fake::state.plays.size(), plays);

    fake::state.stopped[6] = 1;  // the voice in slot 2 has ended
    // The search passes slot 1, still protected and playing, and takes slot 2. That slot receives
    // the new call's flags, here 0, and the next search wraps to slot 0.
    EXPECT_EQ(lib_sfx_play(&effect, 0, 0), 6);
    EXPECT_EQ(lib_state().sfx_flags[2], 0);
    EXPECT_EQ(lib_state().sfx_next, 0);
}

// Effect voices numbered above 127 cannot be named by a signed voice number;
// the rotation passes over them and comes back to the ones it can drive.
TEST_F(Voices, SfxPassesOverVoicesOutOfReach) {
    Sample effect = make_sample(500);
    struct Case {
        int music, sfx;
        std::vector<int> expected;  // results of successive lib_sfx_play calls
    };
    // All three splits total 130 voices, so the highest are 128 and 129. With 126 music voices the
    // effects are 126 to 129, and only the first two fit a signed number. With 128 music voices
    // none do, so the search must give up with -1 instead of going round forever.
    const Case cases[] = {
        {126, 4, {126, 127, 126, 127, 126}},
        {127, 3, {127, 127, 127}},
        {128, 2, {-1, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.music << " music, " << c.sfx << " effects");
        ASSERT_EQ(lib_set_num_voices(c.music, c.sfx), 0);
        ASSERT_EQ(out_num_voices, c.music + c.sfx);
        for (int want : c.expected) EXPECT_EQ(lib_sfx_play(&effect, 0, 0), want);
        // Passing over slots, or finding none, must still leave the next slot within the effect
        // range.
        EXPECT_LT(lib_state().sfx_next, c.sfx);
    }
}

TEST_F(Voices, SfxWithoutEffectVoices) {
    Sample effect = make_sample(10);
    ASSERT_EQ(lib_set_num_voices(4, 0), 0);
    // With no effect slots there is nothing to search, and the answer is -1 whether or not a
    // sample is given.
    EXPECT_EQ(lib_sfx_play(&effect, 0, 0), -1);
    EXPECT_EQ(lib_sfx_play(nullptr, 0, 0), -1);
}

// --- samples ------------------------------------------------------------------

TEST_F(Voices, SampleTypeBecomesDriverKind) {
    struct Case {
        u16 soft_bits;
        int type;
        int kind;
    };
    // A music or effect type becomes 1 when its own software-mixing bit is set and 0 otherwise;
    // the other type's bit has no influence. Types such as 5 and -3 pass through unchanged.
    const Case cases[] = {
        {MODE_SOFT_MUSIC, SMP_TYPE_MUSIC, 1}, {MODE_SOFT_SFX, SMP_TYPE_MUSIC, 0},
        {MODE_SOFT_SFX, SMP_TYPE_SFX, 1},     {MODE_SOFT_MUSIC, SMP_TYPE_SFX, 0},
        {0, 5, 5},                            {MODE_SOFT_MUSIC | MODE_SOFT_SFX, -3, -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.soft_bits << " type " << c.type);
        out_mode = static_cast<u16>((out_mode & ~(MODE_SOFT_MUSIC | MODE_SOFT_SFX)) |
                                    c.soft_bits);
        // The scripted driver adds the kind to a base. For -3 the unsigned sum wraps round to 997,
        // so negative kinds can be compared as well.
        EXPECT_EQ(lib_free_sample_space(c.type), 1000u + static_cast<u32>(c.kind));
        Sample s{};
        EXPECT_EQ(lib_real_sample_length(c.type, &s), 2000u + static_cast<u32>(c.kind));
    }
}

// --- mu-law -------------------------------------------------------------------

// Reference G.711 mu-law expansion to a 14-bit linear value.
int ulaw_decode14(u8 code) {
    // Codes are stored with their bits inverted. After undoing that, the low four bits are the
    // step, the next three the segment and the top bit the sign. Code 0xFE becomes 0x01, giving (2
    // + 33) << 0 = 35, and removing the bias of 33 leaves +2.
    int u = ~code & 0xFF;
    int t = (((u & 0x0F) << 1) + 0x21) << ((u & 0x70) >> 4);
    return (u & 0x80) != 0 ? 0x21 - t : t - 0x21;
}

TEST(Ulaw, ConvertsUnsignedBytesInPlace) {
    u8 buffer[256];
    for (int i = 0; i < 256; ++i) buffer[i] = static_cast<u8>(i);
    lib_u8_to_ulaw(buffer, 256);
    // Lower than any decoded value, so the first comparison holds.
    int previous = -100000;
    for (int i = 0; i < 256; ++i) {
        int b = i;  // unsigned input: 0 is the most negative, 255 the most positive
        // Rebuilds the 14-bit value expected for each byte: flipping the top bit makes it signed,
        // and 8 is added before the shift. Byte 0x7F gives index 16322, which is -62 after the
        // wrap at 8192.
        u32 index = (((static_cast<u32>(b ^ 0x80) << 8) + 8) >> 2) & 0x3FFF;
        int linear = index < 8192 ? static_cast<int>(index) : static_cast<int>(index) - 16384;
        int decoded = ulaw_decode14(buffer[b]);
        // Each code stands for an interval; its centre lies within half a
        // step (the segment's quantum) of the value it encodes.
        int segment = ((~buffer[b] & 0x70) >> 4);
        // Steps within a segment are 2 << segment apart, so half of one is 1 << segment. For -62
        // the code 0x68 decodes to -61, within the 2 allowed in segment 1.
        int half_step = 1 << segment;
        // Magnitudes beyond this range are clipped by the format, so the half-step bound does not
        // apply. Only byte 0, at -8190, falls outside.
        if (linear > -8159 && linear < 8159) {
            EXPECT_LE(std::abs(decoded - linear), half_step) << "byte " << b;
        }
        // Equal neighbours are allowed, since steps in the loud segments are wide enough for two
        // input bytes to share a code.
        EXPECT_GE(decoded, previous) << "monotonic at byte " << b;
        previous = decoded;
    }
    u8 fixed[] = {0x80, 0x00, 0xFF, 0x7F, 0x81};
    lib_u8_to_ulaw(fixed, 5);
    EXPECT_EQ(fixed[0], 0xFE);  // +2, the first step above zero
    EXPECT_EQ(fixed[1], 0x00);  // most negative
    EXPECT_EQ(fixed[2], 0x80);  // most positive
    EXPECT_EQ(fixed[3], 0x68);  // -62
    u8 untouched = 0x42;
    // A length of zero must leave even the first byte alone.
    lib_u8_to_ulaw(&untouched, 0);
    EXPECT_EQ(untouched, 0x42);
}

}  // namespace
