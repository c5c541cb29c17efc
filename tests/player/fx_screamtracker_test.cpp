// Scream Tracker effects, key off and key fade.
#include <gtest/gtest.h>

#include "fx_fixture.h"

using namespace kestal;

namespace {

using fxt::FxBench;

// Checks Scream Tracker effects, key off and key fade on the same kind of bench, one tick or a
// six-tick row at a time. Many parameters carry their own timing: a nibble of F or E can turn a
// slide into a single step on tick 0, while plain slides move on the later ticks. A zero parameter
// recalls the effect's memory, so those checks depend on an earlier call on the same bench. Module
// flags can add tick 0 to the volume slides and to the volume change of a retrigger.
TEST(FxScreamTracker, VolumeSlideRules) {
    struct Case {
        u8 x;
        u16 flags;
        i16 start;
        std::vector<int> want;
    };
    // With one nibble at 0 the other slides on ticks 1 to 5. An F beside a nonzero nibble makes
    // one step on tick 0: 0x3F adds 3, 0xF3 takes 3, and 0xFF counts as up by 15. Two nonzero
    // nibbles without an F, as in 0x32, do nothing. MOD_SLIDE_TICK0 gives a sixth step, so 32 ends
    // at 20 instead of 22.
    const Case cases[] = {
        {0x0F, 0, 40, {40, 25, 10, 0, 0, 0}},
        {0xF0, 0, 0, {0, 15, 30, 45, 60, 64}},
        {0x3F, 0, 32, {35, 35, 35, 35, 35, 35}},
        {0xF3, 0, 32, {29, 29, 29, 29, 29, 29}},
        {0xFF, 0, 32, {47, 47, 47, 47, 47, 47}},
        {0x32, 0, 32, {32, 32, 32, 32, 32, 32}},
        {0x02, MOD_SLIDE_TICK0, 32, {30, 28, 26, 24, 22, 20}},
        {0x20, MOD_SLIDE_TICK0, 60, {62, 64, 64, 64, 64, 64}},
    };
    for (const Case& c : cases) {
        FxBench b;
        b.module.flags = c.flags;
        b.ch().base_volume = c.start;
        EXPECT_EQ(fxt::base_volumes(b.row({OP_S3M_D, c.x})), c.want) << std::hex << int(c.x);
    }
}

// The return value tells the caller whether the effect was a volume slide; a pitch slide gives 0.
TEST(FxScreamTracker, VolumeSlideMemoryAndResult) {
    FxBench b;
    b.ch().base_volume = 40;
    EXPECT_EQ(b.tick(1, {OP_S3M_D, 0x03}), 1) << "an explicit volume slide";
    EXPECT_EQ(b.ch().base_volume, 37);
    b.tick(1, {OP_S3M_D, 0x00});
    EXPECT_EQ(b.ch().base_volume, 34);
    EXPECT_EQ(b.tick(1, {OP_S3M_E, 0x01}), 0);
}

TEST(FxScreamTracker, PitchSlides) {
    struct Case {
        u8 opcode;
        u8 x;
        u16 tick;
        int delta;
    };
    // A plain parameter moves the period by 4 * x on ticks after the first. A high nibble of F
    // moves it by 4 times the low nibble on tick 0 alone, and E by the low nibble itself: 0xF3
    // gives 12, 0xE3 gives 3. OP_S3M_E raises the period and OP_S3M_F lowers it.
    const Case cases[] = {
        {OP_S3M_E, 0x05, 1, 20},  {OP_S3M_E, 0x05, 0, 0},  {OP_S3M_E, 0xF3, 0, 12}, {OP_S3M_E, 0xF3, 1, 0},
        {OP_S3M_E, 0xE3, 0, 3},   {OP_S3M_E, 0xE3, 2, 0},  {OP_S3M_F, 0x05, 1, -20}, {OP_S3M_F, 0xF3, 0, -12},
        {OP_S3M_F, 0xE3, 0, -3},  {OP_S3M_F, 0x20, 4, -128},
    };
    for (const Case& c : cases) {
        FxBench b;
        b.play_note(0, 48, 1000);
        b.tick(c.tick, {c.opcode, c.x});
        EXPECT_EQ(b.ch().base_period, 1000 + c.delta) << int(c.opcode) << " " << std::hex << int(c.x) << " tick " << c.tick;
    }
    // The memory is shared with the ProTracker slides, which store x * 4.
    FxBench m;
    m.play_note(0, 48, 1000);
    // Tick 0 stores 2 * 4 = 8 without sliding. The next effect reads that 8 as its own parameter
    // and multiplies again, so the period moves by 8 * 4 = 32.
    m.tick(0, {OP_PT_1, 0x02});
    m.tick(1, {OP_S3M_E, 0x00});
    EXPECT_EQ(m.ch().base_period, 1000 + 32);
    // No slide without a period.
    FxBench s;
    s.ch().base_period = 1000;
    s.tick(1, {OP_S3M_E, 0x05});
    EXPECT_EQ(s.ch().base_period, 1000);
}

TEST(FxScreamTracker, SpeedAndTempo) {
    // Speed 0 leaves the current speed. 0x86 ends at 6, the value of its low seven bits, while
    // 0x80 is taken whole as 128.
    const std::pair<u8, u16> speeds[] = {{0x86, 6}, {0x03, 3}, {0x00, 6}, {0x80, 128}};
    for (const auto& [x, want] : speeds) {
        FxBench b;
        b.tick(0, {OP_S3M_A, x});
        EXPECT_EQ(b.module.speed, want) << std::hex << int(x);
    }
    // The tempo is held at 32 or above, so even a parameter of 0 gives 32.
    const std::pair<u8, u16> tempos[] = {{0x96, 150}, {0x20, 32}, {0x10, 32}, {0x00, 32}};
    for (const auto& [x, want] : tempos) {
        FxBench b;
        b.tick(0, {OP_S3M_T, x});
        EXPECT_EQ(b.module.bpm, want) << std::hex << int(x);
    }
    FxBench late;
    late.tick(1, {OP_S3M_A, 3, OP_S3M_T, 200});
    EXPECT_EQ(late.module.speed, 6);
    EXPECT_EQ(late.module.bpm, 125);
}

// In 0x63 the low nibble is the interval in ticks and the high nibble the volume mode. The sample
// restarts on ticks 0 and 3, but the volume changes on tick 3: 60 * 2 / 3 = 40.
TEST(FxScreamTracker, RetrigEveryThirdTickWithTwoThirdsVolume) {
    FxBench b;
    b.play_note(0, 48, 1712);
    b.ch().base_volume = 60;
    const auto ticks = b.row({OP_S3M_Q, 0x63});
    std::vector<int> triggers;
    for (const auto& t : ticks) {
        triggers.push_back(t.trigger);
    }
    EXPECT_EQ(triggers, (std::vector<int>{2, 0, 0, 2, 0, 0}));
    EXPECT_EQ(fxt::base_volumes(ticks), (std::vector<int>{60, 60, 60, 40, 40, 40}));
    // The running note keeps its full trigger.
    b.ch().params.trigger = TRIGGER_NOTE;
    // The zero parameter recalls 0x63, and a retrigger on this tick must not lower the note
    // trigger to a sample trigger.
    b.ch().retrig_count = 0;
    b.tick(0, {OP_S3M_Q, 0x00});
    EXPECT_EQ(b.ch().params.trigger, TRIGGER_NOTE);
}

TEST(FxScreamTracker, RetrigVolumeModes) {
    // Starting from 32, modes 1 to 5 take off 1, 2, 4, 8 and 16, and modes 9 to 13 add the same
    // amounts. Mode 6 gives two thirds (21), 7 half, 14 one and a half times (48) and 15 double; 0
    // and 8 change nothing.
    const int want32[16] = {32, 31, 30, 28, 24, 16, 21, 16, 32, 33, 34, 36, 40, 48, 48, 64};
    for (u8 m = 0; m < 16; ++m) {
        FxBench b;
        b.play_note(0, 48, 1712);
        b.ch().base_volume = 32;
        b.tick(1, {OP_S3M_Q, static_cast<u8>((m << 4) | 1)});
        EXPECT_EQ(b.ch().base_volume, want32[m]) << "mode " << int(m);
    }
    // The volume changes on tick 0 only with MOD_SLIDE_TICK0.
    for (u16 flags : {u16{0}, MOD_SLIDE_TICK0}) {
        FxBench t0;
        t0.module.flags = flags;
        t0.play_note(0, 48, 1712);
        t0.ch().base_volume = 32;
        t0.tick(0, {OP_S3M_Q, 0x23});
        // The flag decides about the volume alone (mode 2: 32 - 2 = 30); the sample restarts on
        // tick 0 either way.
        EXPECT_EQ(t0.ch().base_volume, flags ? 30 : 32) << "flags " << flags;
        EXPECT_EQ(t0.ch().params.trigger, TRIGGER_SAMPLE) << "flags " << flags;
    }
    FxBench low;
    low.play_note(0, 48, 1712);
    low.ch().base_volume = 10;
    // 10 - 16 would be negative and is held at 0; below, 50 * 3 / 2 = 75 is held at 64.
    low.tick(1, {OP_S3M_Q, 0x51});
    EXPECT_EQ(low.ch().base_volume, 0);
    FxBench high;
    high.play_note(0, 48, 1712);
    high.ch().base_volume = 50;
    high.tick(1, {OP_S3M_Q, 0xE1});
    EXPECT_EQ(high.ch().base_volume, 64);
}

TEST(FxScreamTracker, TremorOnOffCycle) {
    FxBench b;
    b.play_note(0, 48, 1712);
    // The row has four loud ticks and two silent ones, twice the nibbles 2 and 1. That cycle fills
    // the row exactly, so the recalled parameter gives the same pattern again.
    EXPECT_EQ(fxt::volumes(b.row({OP_S3M_I, 0x21})), (std::vector<int>{64, 64, 64, 64, 0, 0}));
    EXPECT_EQ(fxt::volumes(b.row({OP_S3M_I, 0x00})), (std::vector<int>{64, 64, 64, 64, 0, 0}));
    FxBench none;
    EXPECT_EQ(fxt::volumes(none.row({OP_S3M_I, 0x00})), (std::vector<int>(6, 64))) << "no memory: nothing";
}

// The tremolo swings half as far as ProTracker's: (97 * 4) >> 7 = 3 at phase 16 and 7 at the peak.
// The fine vibrato moves the period by an eighth of what the ProTracker vibrato does for 0x48: 3
// instead of 24 on tick 2.
TEST(FxScreamTracker, TremoloAndFineVibrato) {
    FxBench b;
    b.ch().base_volume = 32;
    EXPECT_EQ(fxt::volumes(b.row({OP_S3M_R, 0x44})), (std::vector<int>{32, 32, 35, 37, 39, 39}))
        << "no period needed";

    FxBench v;
    v.play_note(0, 48, 1712);
    EXPECT_EQ(fxt::periods(v.row({OP_S3M_U, 0x48})), (std::vector<u16>{1712, 1712, 1715, 1717, 1719, 1719}));
}

TEST(FxScreamTracker, KeyOffAndKeyFade) {
    struct Off {
        u8 env_flags;
        u8 want;
    };
    // Key off sets the lowest bit of the key state and adds the second when nothing else would end
    // the note: without an envelope, or with a looping one.
    const Off offs[] = {{0, 3}, {ENV_ON, 1}, {ENV_ON | ENV_LOOP, 3}, {ENV_ON | ENV_SUSTAIN, 1}};
    for (const Off& o : offs) {
        FxBench b;
        b.ch().params.vol_env_flags = o.env_flags;
        b.tick(0, {OP_KEYOFF});
        EXPECT_EQ(b.ch().params.key_state, o.want) << int(o.env_flags);
    }

    FxBench f;
    f.ch().params.vol_env_flags = ENV_ON;
    std::vector<int> states;
    for (u16 t = 0; t < 6; ++t) {
        // Cleared before each tick, so the list shows that the fade is applied again on every tick
        // from 3 on, not just once.
        f.ch().params.key_state = 0;
        f.tick(t, {OP_KEYFADE, 3});
        states.push_back(f.ch().params.key_state);
    }
    EXPECT_EQ(states, (std::vector<int>{0, 0, 0, 3, 3, 3}));
    EXPECT_EQ(f.ch().params.fade_level, 32768) << "an enveloped voice fades by itself";

    FxBench last;
    // A parameter beyond the row is brought back to the last tick, 5. Without an envelope the fade
    // level drops to 0 at once.
    last.tick(4, {OP_KEYFADE, 20});
    EXPECT_EQ(last.ch().params.key_state, 0);
    last.tick(5, {OP_KEYFADE, 20});
    EXPECT_EQ(last.ch().params.key_state, 3) << "the last tick of the row always fades";
    EXPECT_EQ(last.ch().params.fade_level, 0);
}

}  // namespace
