// OctaMED songs played: what the player makes of what the loader produced.

#include <gtest/gtest.h>

#include <vector>

#include "kestal/module.h"
#include "playback_fixture.h"
#include "support/loader_harness.h"
#include "support/med_file_builder.h"

using namespace kestal;

namespace {

using kestal_test::LoaderRun;
using kestal_test::MedCell;
using kestal_test::MedFile;
using kestal_test::med_sound;
using kestal_test::MedSound;

// A looped sample with the given hold and decay, one track, speed 6.
MedFile held_song(u8 hold, u8 decay, std::vector<MedCell> cells) {
    MedFile f;
    MedSound s = med_sound(0, std::vector<u8>(64, 0x40), 0, 32);
    s.hold = hold;
    s.decay = decay;
    f.sounds = {s};
    f.blocks[0].tracks = 1;
    f.blocks[0].cells = std::move(cells);
    return f;
}

TEST(MedHold, HoldAndDecayBecomeAVolumeEnvelope) {
    struct Case {
        u8 hold;
        u8 decay;
        s16 held_until;
        s16 silent_at;
    };
    const Case cases[] = {
        {3, 16, 2, 7},   // 64 / 16 = 4 ticks of decay
        {1, 5, 0, 13},   // 64 / 5 = 12, rounded down
        {4, 0, 3, 4},    // no decay: silent right after the hold
        {2, 200, 1, 2},  // a decay faster than a tick
    };
    for (const Case& c : cases) {
        LoaderRun run(loader_med, held_song(c.hold, c.decay, {}).build());
        ASSERT_TRUE(run.loaded()) << run.error();
        const Module& m = run.module();
        ASSERT_NE(m.flags & MOD_INSTRUMENTS, 0) << int(c.hold);
        ASSERT_NE(m.instruments, nullptr);
        const Envelope& env = m.instruments[0].vol_env;
        EXPECT_EQ(env.flags & ENV_ON, ENV_ON);
        ASSERT_EQ(env.num_points, 3);
        EXPECT_EQ(env.points[0].pos, 0);
        EXPECT_EQ(env.points[0].value, 256);
        EXPECT_EQ(env.points[1].pos, c.held_until) << int(c.hold) << " " << int(c.decay);
        EXPECT_EQ(env.points[1].value, 256);
        EXPECT_EQ(env.points[2].pos, c.silent_at) << int(c.hold) << " " << int(c.decay);
        EXPECT_EQ(env.points[2].value, 0);
    }
    // Without a hold a sample plays on, and a song without any needs no
    // instruments.
    MedFile plain = held_song(0, 16, {});
    LoaderRun run(loader_med, plain.build());
    ASSERT_TRUE(run.loaded());
    EXPECT_EQ(run.module().flags & MOD_INSTRUMENTS, 0);
    MedFile mixed = held_song(3, 16, {});
    mixed.sounds.push_back(med_sound(0, std::vector<u8>(8, 0)));
    LoaderRun both(loader_med, mixed.build());
    ASSERT_TRUE(both.loaded());
    EXPECT_EQ(both.module().instruments[1].vol_env.flags & ENV_ON, 0);
    EXPECT_EQ(both.module().instruments[1].sample_number[40], 1);
}

using MedPlayback = kestal_test::LoadedPlayback;

TEST_F(MedPlayback, HeldNoteDecaysCountingOnlyTheTicksAfterEachRowsFirst) {
    // Hold 3, decay 16: full for three ticks, then down to silence over four.
    // An instrument number alone on row 3 starts the hold again.
    ASSERT_NE(play(held_song(3, 16, {MedCell{0, 0, 13, 1, 0, 0}, MedCell{3, 0, 0, 1, 0, 0}}).build()), nullptr);
    const std::vector<u32> v = volumes(0, 24);
    for (int t = 0; t < 3; ++t) EXPECT_EQ(v[t], 256u) << "tick " << t;
    EXPECT_LT(v[3], 256u);
    EXPECT_LT(v[4], v[3]);
    EXPECT_LT(v[5], v[4]);
    // Row 1's first tick: the envelope stands still, then moves on.
    EXPECT_EQ(v[6], v[7]);
    EXPECT_GT(v[7], 0u);
    EXPECT_EQ(v[8], 0u);
    for (int t = 9; t < 18; ++t) EXPECT_EQ(v[t], 0u) << "tick " << t;
    // Row 3: the instrument number restarts the envelope.
    for (int t = 18; t < 21; ++t) EXPECT_EQ(v[t], 256u) << "tick " << t;
    EXPECT_LT(v[21], 256u);
}

TEST_F(MedPlayback, WithoutAHoldTheNotePlaysOn) {
    ASSERT_NE(play(held_song(0, 16, {MedCell{0, 0, 13, 1, 0, 0}}).build()), nullptr);
    const std::vector<u32> v = volumes(0, 18);
    for (int t = 0; t < 18; ++t) EXPECT_EQ(v[t], 256u) << "tick " << t;
}

TEST_F(MedPlayback, InstrumentNumberAloneKeepsTheSlidPitch) {
    // Row 0 slides the note down (command 02); row 1 names the instrument
    // alone, which restarts the hold but leaves the pitch where the slide
    // took it; row 2's note plays at its own pitch again.
    ASSERT_NE(play(held_song(3, 16, {MedCell{0, 0, 13, 1, 2, 0x10}, MedCell{1, 0, 0, 1, 0, 0},
                                     MedCell{2, 0, 13, 1, 0, 0}})
                       .build()),
              nullptr);
    std::vector<u32> hz;
    for (int t = 0; t < 18; ++t) {
        kt::run_ticks(1);
        hz.push_back(kt::FakeDriver::last(kt::VoiceOp::Frequency, 0, 0));
    }
    const u32 note = kt::FakeDriver::last(kt::VoiceOp::Frequency, 0, 0);
    ASSERT_GT(note, 0u);
    EXPECT_LT(hz[5], note) << "the slide lowered the pitch";
    for (int t = 6; t < 12; ++t) EXPECT_EQ(hz[t], hz[5]) << "tick " << t;
    EXPECT_EQ(hz[12], note);
}

}  // namespace
