// FastTracker effects.
#include <gtest/gtest.h>

#include "fx_fixture.h"

using namespace kestal;

namespace {

using fxt::FxBench;

TEST(FxFastTracker, VolumeSlideWithMemory) {
    struct Case {
        std::vector<u8> first;
        std::vector<u8> second;
        i16 start;
        int after_first;
        int after_second;
    };
    // Speed 6 gives five slide steps a row. 0x4F adds 4 each time because a non-zero high nibble
    // wins over the low one: 10 + 5 * 4 = 30, then 50 when 0x00 repeats it. 0x0F would take off
    // 75, so 64 stops at 0.
    const Case cases[] = {
        {{OP_XM_A, 0x4F}, {OP_XM_A, 0x00}, 10, 30, 50},  // up by 4 per tick; zero repeats
        {{OP_XM_A, 0x0F}, {OP_XM_A, 0x00}, 64, 0, 0},    // down by 15 per tick
        {{OP_XM_A, 0x03}, {OP_XM_6, 0x00}, 64, 49, 34},  // the vibrato form shares the memory
    };
    for (const Case& c : cases) {
        FxBench b;
        b.ch().base_volume = c.start;
        b.row(c.first);
        EXPECT_EQ(b.ch().base_volume, c.after_first) << std::hex << int(c.first[1]);
        b.row(c.second);
        EXPECT_EQ(b.ch().base_volume, c.after_second) << std::hex << int(c.first[1]);
    }
}

TEST(FxFastTracker, FinePortamentosAndFineVolumes) {
    FxBench b;
    b.play_note(0, 48, 1000);
    // The operand counts in units of 4 and acts once a row: 3 * 4 = 12 takes 1000 to 988, and the
    // zero operand repeats that to 976. The two downward rows then add 2 * 4 each, giving 992.
    b.row({OP_XM_E1, 0x03});
    EXPECT_EQ(b.ch().base_period, 988);
    b.row({OP_XM_E1, 0x00});
    EXPECT_EQ(b.ch().base_period, 976);
    b.row({OP_XM_E2, 0x02});
    b.row({OP_XM_E2, 0x00});
    EXPECT_EQ(b.ch().base_period, 992);

    // Unlike the fine portamentos, these steps add up over all six ticks: 30 + 6 * 1 = 36, then 36
    // - 6 * 2 = 24, and 12 after the repeat.
    FxBench v;
    v.ch().base_volume = 30;
    v.row({OP_XM_EA, 0x01});
    EXPECT_EQ(v.ch().base_volume, 36) << "applied on every tick of the row";
    v.row({OP_XM_EB, 0x02});
    EXPECT_EQ(v.ch().base_volume, 24);
    v.row({OP_XM_EB, 0x00});
    EXPECT_EQ(v.ch().base_volume, 12);
}

TEST(FxFastTracker, ExtraFinePortamentos) {
    FxBench b;
    b.play_note(0, 48, 1000);
    // The step is not scaled by 4 here, and it is in place from tick 0, so all six ticks read 997.
    // The two downward rows then add 5 each.
    const auto up = b.row({OP_XM_X1, 0x03});
    EXPECT_EQ(fxt::periods(up), (std::vector<u16>(6, 997)));
    b.row({OP_XM_X2, 0x05});
    b.row({OP_XM_X2, 0x00});
    EXPECT_EQ(b.ch().base_period, 1007);
}

TEST(FxFastTracker, GlobalVolumeAndSlide) {
    FxBench b;
    // The operand is doubled to fit the 0..128 range, on later ticks as well as on tick 0: 0x20
    // gives 64, while 0x50 would give 160 and is held at 128.
    b.tick(2, {OP_XM_G, 0x20});
    EXPECT_EQ(b.module.volume, 64);
    b.tick(0, {OP_XM_G, 0x50});
    EXPECT_EQ(b.module.volume, 128);

    FxBench s;
    s.module.volume = 64;
    s.row({OP_XM_H, 0x51});
    EXPECT_EQ(s.module.volume, 114) << "five steps of +10, the low nibble ignored";
    s.row({OP_XM_H, 0x00});
    EXPECT_EQ(s.module.volume, 128);
    s.row({OP_XM_H, 0x0F});
    EXPECT_EQ(s.module.volume, 0);
}

TEST(FxFastTracker, PanningSlide) {
    FxBench b;
    EXPECT_EQ(fxt::pannings(b.row({OP_XM_P, 0x20})), (std::vector<int>{128, 130, 132, 134, 136, 138}));
    b.row({OP_XM_P, 0x00});
    EXPECT_EQ(b.ch().params.panning, 148);
    b.row({OP_XM_P, 0x23});
    EXPECT_EQ(b.ch().params.panning, 158) << "the low nibble counts only without a high one";
    // Five steps of -15 from 158 leave 83; tick 0 does not slide, as the first row's list shows.
    b.row({OP_XM_P, 0x0F});
    EXPECT_EQ(b.ch().params.panning, 83);

    // PAN_SURROUND is not a position to slide from, so the channel goes to the centre first: 128 +
    // 1 = 129.
    FxBench s;
    s.ch().params.panning = PAN_SURROUND;
    s.tick(1, {OP_XM_P, 0x10});
    EXPECT_EQ(s.ch().params.panning, 129);

    // With panning disabled the handler leaves before it stores the operand, so the memory stays 0
    // too.
    FxBench off;
    off.module.pan_enabled = 0;
    off.row({OP_XM_P, 0x40});
    EXPECT_EQ(off.ch().params.panning, 128);
    EXPECT_EQ(off.ch().pan_slide_memory, 0);
}

TEST(FxFastTracker, EnvelopePositionStaysWithinThePoints) {
    EnvPoint points[3] = {{0, 64}, {10, 32}, {20, 0}};
    struct Case {
        u8 x;
        s16 tick_pos;
    };
    // The operand is a point index, not a tick: 1 selects the second point, at tick 10. Indexes
    // past the last point use the last one, at tick 20.
    const Case cases[] = {{0, 0}, {1, 10}, {2, 20}, {15, 20}, {255, 20}};
    for (const Case& c : cases) {
        FxBench b;
        Instrument instrument{};
        b.ch().params.instrument = &instrument;
        b.ch().voice = &b.voices[0];
        b.voices[0].vol_env.points = points;
        b.voices[0].vol_env.num_points = 3;
        b.voices[0].vol_env.tick_pos = 5;
        b.voices[0].vol_env.index_from = 1;
        b.voices[0].vol_env.index_to = 2;
        b.tick(0, {OP_XM_L, c.x});
        EXPECT_EQ(b.voices[0].vol_env.tick_pos, c.tick_pos) << int(c.x);
        EXPECT_EQ(b.voices[0].vol_env.index_from, 1);
        EXPECT_EQ(b.voices[0].pan_env.tick_pos, 0) << "an envelope without points is left alone";
    }

    FxBench none;
    none.ch().voice = &none.voices[0];
    none.voices[0].vol_env.points = points;
    none.voices[0].vol_env.num_points = 3;
    none.tick(0, {OP_XM_L, 2});
    EXPECT_EQ(none.voices[0].vol_env.tick_pos, 0) << "no instrument: nothing";
}

}  // namespace
