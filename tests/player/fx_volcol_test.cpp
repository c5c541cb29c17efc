// The volume column kinds and their memory.
#include <gtest/gtest.h>

#include "fx_fixture.h"

using namespace kestal;

namespace {

using fxt::FxBench;

// Checks the volume column, whose entries reach the bench as a kind and a parameter behind one
// opcode. Setting the volume is bound to tick 0, while panning is also accepted on later ticks.
// The last entry is remembered as a pair of kind and parameter, so the repeat checks depend on the
// calls before them. Tone portamento and vibrato follow the Impulse forms, and kinds outside the
// known ones must leave the channel alone.
TEST(FxVolumeColumn, KindsOnTheChannel) {
    FxBench b;
    b.tick(0, {OP_VOLCOL, VOLCOL_SET_VOLUME, 80});
    EXPECT_EQ(b.ch().base_volume, 64);
    b.tick(0, {OP_VOLCOL, VOLCOL_SET_VOLUME, 20});
    EXPECT_EQ(b.ch().base_volume, 20);
    b.tick(1, {OP_VOLCOL, VOLCOL_SET_VOLUME, 50});
    EXPECT_EQ(b.ch().base_volume, 20) << "set volume on tick 0 only";

    b.tick(3, {OP_VOLCOL, VOLCOL_SET_PANNING, 200}, 1);
    EXPECT_EQ(b.ch(1).params.panning, 200);
    EXPECT_EQ(b.module.panning[1], 128) << "the channel's default panning stays";
    b.module.pan_enabled = 0;
    b.tick(0, {OP_VOLCOL, VOLCOL_SET_PANNING, 10}, 1);
    EXPECT_EQ(b.ch(1).params.panning, 200);
}

TEST(FxVolumeColumn, SlidesAndMemoryRepeat) {
    FxBench b;
    b.ch().base_volume = 30;
    EXPECT_EQ(b.tick(1, {OP_VOLCOL, VOLCOL_VOLUME_SLIDE, 0x02}), 1);
    EXPECT_EQ(b.ch().base_volume, 28);
    EXPECT_EQ(b.tick(2, {OP_VOLCOL, 0, 0}), 1) << "kind 0 with parameter 0 repeats the last entry";
    EXPECT_EQ(b.ch().base_volume, 26);

    FxBench p;
    p.play_note(0, 48, 1000);
    p.tick(1, {OP_VOLCOL, VOLCOL_PITCH_DOWN, 0x02});
    EXPECT_EQ(p.ch().base_period, 1008);
    p.tick(1, {OP_VOLCOL, VOLCOL_PITCH_UP, 0x01});
    EXPECT_EQ(p.ch().base_period, 1004);
    // The repeat brings back both kind and parameter: up by 1 * 4, from 1004 to 1000. The result
    // is 0 because a pitch slide is not a volume slide.
    EXPECT_EQ(p.tick(1, {OP_VOLCOL, 0, 0}), 0);
    EXPECT_EQ(p.ch().base_period, 1000) << "the repeated entry is the last pitch slide up";
}

TEST(FxVolumeColumn, TonePortamentoAndVibratoUseTheImpulseForms) {
    FxBench b;
    b.play_note(0, 48, 500);
    b.ch().prev_note = 40;
    b.ch().target_period = 400;
    const auto p = fxt::periods(b.row({OP_VOLCOL, VOLCOL_TONE_PORTA, 5}));
    EXPECT_EQ(p, (std::vector<u16>{500, 480, 460, 440, 420, 400}));
    // The speed is still 5 * 4 = 20 a tick, but the memory keeps the plain 5, where the ProTracker
    // form would store 20.
    EXPECT_EQ(b.ch().porta_memory, 5);

    FxBench v;
    v.play_note(0, 48, 1712);
    v.ch().waveforms = 1;  // square in the Impulse numbering
    const auto q = fxt::periods(v.row({OP_VOLCOL, VOLCOL_VIBRATO, 0x44}));
    // Square 255 at depth 4: ((255 * 4) >> 8) << 2 = 12, on every tick.
    EXPECT_EQ(q, (std::vector<u16>(6, 1724)));
    EXPECT_EQ(v.ch().vibrato_speed, 16);
}

TEST(FxVolumeColumn, UnknownKindsDoNothing) {
    // Kind 0 repeats the last entry when its parameter is 0 as well; with 0x33 it counts as
    // unknown.
    for (u8 kind : {u8{0}, u8{8}, u8{200}}) {
        FxBench b;
        b.play_note(0, 48, 1000);
        const auto ticks = b.row({OP_VOLCOL, kind, 0x33});
        EXPECT_EQ(fxt::periods(ticks), (std::vector<u16>(6, 1000))) << int(kind);
        EXPECT_EQ(fxt::base_volumes(ticks), (std::vector<int>(6, 64))) << int(kind);
        EXPECT_EQ(fxt::pannings(ticks), (std::vector<int>(6, 128))) << int(kind);
    }
}

}  // namespace
