// ProTracker effects on a channel, tick by tick.
#include <gtest/gtest.h>

#include "fx_fixture.h"
#include "kestal/pitch.h"

using namespace kestal;

namespace {

using fxt::FxBench;

// Feeds ProTracker effect opcodes to a bench that holds a module and its channels, and compares
// the state after a tick or a row of six ticks with worked numbers. In these cases setters mostly
// act on tick 0 and slides on ticks 1 to 5, and a pitch slide of x moves the period by 4 * x a
// tick. Slide memory, phases and targets stay in the bench between calls, so the order of calls on
// one bench matters, and a case that needs a fresh start makes its own. Jumps and breaks are
// checked as recorded state, not as rows played.
u16 amiga(u8 note) { return pitch_period(0, static_cast<u16>(note * 2), 8363); }

// The waveform functions return a magnitude from 0 to 255, with phase 64 and -64 both at the
// sine's peak; the caller takes the direction from the phase. Waveforms 1 and 2 swap between the
// two numberings: at phase 16, number 1 is the ramp (32) for ProTracker and the square (255) for
// Impulse. The ramp value at phase 127 fits steps of 8 for every 4 phase units: 127 / 4 = 31, and
// 31 * 8 = 248.
TEST(FxWaveforms, ProTrackerAndImpulseNumbering) {
    struct Case {
        i8 phase;
        u8 waveform;
        u16 pt;
        u16 it;
    };
    const Case cases[] = {
        {0, 0, 0, 0},        {16, 0, 97, 97},     {64, 0, 255, 255},  {-64, 0, 255, 255},
        {16, 1, 32, 255},    {-16, 1, 31, 255},   {16, 2, 255, 32},   {-16, 2, 255, 31},
        {-128, 0, 0, 0},     {127, 1, 248, 255},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fx_wave_pt(c.phase, c.waveform), c.pt) << "phase " << int(c.phase) << " wave " << int(c.waveform);
        EXPECT_EQ(fx_wave_it(c.phase, c.waveform), c.it) << "phase " << int(c.phase) << " wave " << int(c.waveform);
    }
    bool varied = false;
    const u16 first = fx_wave_pt(0, 3);
    for (int i = 0; i < 200; ++i) {
        // Past 127 the cast wraps to negative phases, so both halves of the cycle are covered.
        const u16 w = fx_wave_pt(static_cast<i8>(i), 3);
        EXPECT_LT(w, 256);
        varied |= w != first;
    }
    EXPECT_TRUE(varied) << "random waveform gave one value 200 times";
}

// Ticks cycle through the note, the note plus the high nibble and the note plus the low nibble:
// 48, 48 + 3 and 48 + 7, twice in six ticks.
TEST(FxProTracker, ArpeggioCyclesThroughTheThreeNotes) {
    FxBench b;
    b.play_note(0, 48, amiga(48));
    const auto p = fxt::periods(b.row({OP_PT_0, 0x37}));
    const std::vector<u16> want = {amiga(48), amiga(51), amiga(55), amiga(48), amiga(51), amiga(55)};
    EXPECT_EQ(p, want);
    EXPECT_EQ(b.ch().arp_memory, 0x37);
}

TEST(FxProTracker, ArpeggioMemoryOnlyWithTheModuleFlag) {
    FxBench b;
    b.play_note(0, 48, amiga(48));
    b.row({OP_PT_0, 0x47});
    b.row({OP_PT_0, 0x00});
    EXPECT_EQ(b.ch().arp_memory, 0) << "without MOD_ARP_MEMORY a zero parameter clears the arpeggio";
    EXPECT_EQ(fxt::periods(b.row({OP_PT_0, 0x00}))[1], amiga(48));

    // The memory is empty at this point, so 0x47 has to be played again before a zero parameter
    // can recall it.
    b.module.flags = MOD_ARP_MEMORY;
    b.row({OP_PT_0, 0x47});
    const auto p = fxt::periods(b.row({OP_PT_0, 0x00}));
    EXPECT_EQ(p[1], amiga(52));
    EXPECT_EQ(p[2], amiga(55));
}

// Five sliding ticks at 2 * 4 = 8 take 1000 to 960, and the zero parameter takes it on to 920.
// Sliding the other way, 3 * 4 = 12 a tick gives 980 and then 1040.
TEST(FxProTracker, PortamentoKeepsSlidingWithZeroParameter) {
    FxBench b;
    b.play_note(0, 48, 1000);
    b.row({OP_PT_1, 0x02});
    EXPECT_EQ(b.ch().base_period, 1000 - 5 * 8);
    b.row({OP_PT_1, 0x00});
    EXPECT_EQ(b.ch().base_period, 1000 - 10 * 8);
    b.row({OP_PT_2, 0x03});
    EXPECT_EQ(b.ch().base_period, 1000 - 10 * 8 + 5 * 12);
    b.row({OP_PT_2, 0x00});
    EXPECT_EQ(b.ch().base_period, 1000 - 10 * 8 + 10 * 12);

    // No slide on a channel without a period.
    FxBench silent;
    silent.ch().base_period = 700;
    // The base period alone must not enable the slide: here play_note was not called, and a slide
    // on tick 1 would have left 700 - 64 = 636.
    silent.tick(0, {OP_PT_1, 0x10});
    silent.tick(1, {OP_PT_1, 0x10});
    EXPECT_EQ(silent.ch().base_period, 700);
}

TEST(FxProTracker, OctaMedSlidesOnEveryTickOfTheRow) {
    // A slide of x moves the period x steps on each of the row's ticks, the
    // first included: 6 * x a row at six ticks.
    FxBench b;
    b.module.rules = RULES_OCTAMED;
    b.play_note(0, 48, 1000);
    const auto ticks = b.row({OP_PT_1, 0x03});
    EXPECT_EQ(ticks[0].period, 1000 - 12) << "the first tick slides";
    EXPECT_EQ(b.ch().base_period, 1000 - 6 * 12);
    b.row({OP_PT_2, 0x05});
    EXPECT_EQ(b.ch().base_period, 1000 - 6 * 12 + 6 * 20);
}

// The memory holds the speed already multiplied by 4, so 0x08 is stored as 32. A step that would
// pass the target stops on it: 500 - 32 = 468 lies beyond 480, so the period becomes 480 and stays
// there.
TEST(FxProTracker, TonePortamentoLandsOnTargetAndRemembersSpeed) {
    FxBench b;
    b.play_note(0, 48, 500);
    b.ch().target_period = 480;
    const auto p = fxt::periods(b.row({OP_PT_3, 0x08}));
    EXPECT_EQ(p, (std::vector<u16>{500, 480, 480, 480, 480, 480}));
    EXPECT_EQ(b.ch().porta_memory, 32);

    // The zero parameter reuses 32 against the new target: 480, 448, 416, and then 384 is held at
    // 400.
    b.ch().target_period = 400;
    const auto q = fxt::periods(b.row({OP_PT_3, 0x00}));
    EXPECT_EQ(q, (std::vector<u16>{480, 448, 416, 400, 400, 400}));

    // The direction comes from where the target lies, not from the opcode: the same effect now
    // climbs by 5 * 4 = 20 and reaches 500 on the last tick.
    b.ch().target_period = 500;
    const auto up = fxt::periods(b.row({OP_PT_3, 0x05}));
    EXPECT_EQ(up, (std::vector<u16>{400, 420, 440, 460, 480, 500}));
}

// While the voice still sounds (fade level 32768), a tone portamento must not restart the sample,
// so a note trigger shrinks to the envelope and a sample trigger is dropped. With the fade level
// at 0 there is nothing to slide from: the note trigger stays, and a missing trigger becomes a
// sample trigger.
TEST(FxProTracker, TonePortamentoTriggerRules) {
    struct Case {
        u16 fade_level;
        u8 trigger_before;
        u8 trigger_after;
    };
    const Case cases[] = {
        {32768, TRIGGER_NOTE, TRIGGER_ENVELOPE},
        {32768, TRIGGER_SAMPLE, TRIGGER_NONE},
        {0, TRIGGER_NOTE, TRIGGER_NOTE},
        {0, TRIGGER_NONE, TRIGGER_SAMPLE},
    };
    for (const Case& c : cases) {
        FxBench b;
        b.play_note(0, 48, 500);
        b.ch().params.fade_level = c.fade_level;
        b.ch().params.trigger = c.trigger_before;
        b.tick(0, {OP_PT_3, 0x04});
        EXPECT_EQ(b.ch().params.trigger, c.trigger_after) << "fade " << c.fade_level << " trigger " << int(c.trigger_before);
    }
}

TEST(FxProTracker, VibratoSineAndSquareAroundBasePeriod) {
    FxBench b;
    b.play_note(0, 48, 1712);
    // Tick 0 leaves the period alone, and tick 1 uses phase 0 before the phase advances by 16. At
    // phase 16 the sine is 97, so the offset is ((97 * 8) >> 7) << 2 = 24, giving 1736; at the
    // peak it is ((255 * 8) >> 7) << 2 = 60.
    const auto sine = fxt::periods(b.row({OP_PT_4, 0x48}));
    EXPECT_EQ(sine, (std::vector<u16>{1712, 1712, 1736, 1756, 1768, 1772}));
    EXPECT_EQ(b.ch().vibrato_speed, 16);
    EXPECT_EQ(b.ch().vibrato_depth, 8);
    EXPECT_EQ(b.ch().base_period, 1712) << "vibrato leaves the base period";

    FxBench sq;
    sq.play_note(0, 48, 1712);
    // The low nibble of waveforms belongs to the vibrato and the high nibble to the tremolo; 2 is
    // the square in the ProTracker numbering.
    sq.ch().waveforms = 2;
    const auto square = fxt::periods(sq.row({OP_PT_4, 0x84}));
    // The offset is ((255 * 4) >> 7) << 2 = 28. With a phase step of 8 * 4 = 32, tick 5 reaches
    // phase 128, which wraps to -128 and turns the offset negative: 1712 - 28 = 1684.
    EXPECT_EQ(square, (std::vector<u16>{1712, 1740, 1740, 1740, 1740, 1684}));
}

// The parameter of both combined effects is spent on the volume slide, so the pitch part runs from
// memory. Speed 16 and depth 8 are what 0x48 would store, hence the same periods as in the plain
// vibrato test.
TEST(FxProTracker, VibratoAndTonePortaWithVolumeSlide) {
    FxBench b;
    b.play_note(0, 48, 1712);
    b.ch().vibrato_speed = 16;
    b.ch().vibrato_depth = 8;
    b.ch().base_volume = 20;
    const auto ticks = b.row({OP_PT_6, 0x20});
    EXPECT_EQ(fxt::periods(ticks), (std::vector<u16>{1712, 1712, 1736, 1756, 1768, 1772}));
    EXPECT_EQ(fxt::base_volumes(ticks), (std::vector<int>{20, 22, 24, 26, 28, 30}));

    FxBench t;
    t.play_note(0, 48, 500);
    t.ch().target_period = 400;
    // The memory is in period units and is not multiplied again: 30 a tick, with the last step of
    // 410 to 380 held at 400.
    t.ch().porta_memory = 30;
    const auto tp = t.row({OP_PT_5, 0x04});
    EXPECT_EQ(fxt::periods(tp), (std::vector<u16>{500, 470, 440, 410, 400, 400}));
    EXPECT_EQ(fxt::base_volumes(tp), (std::vector<int>{64, 60, 56, 52, 48, 44}));
}

// The tremolo adds (wave * depth) >> 6 to the base volume: at phase 16 that is (97 * 4) >> 6 = 6,
// giving 38, and at the peak (255 * 4) >> 6 = 15, giving 47. The base volume has to stay put, or
// the swing would build up from tick to tick.
TEST(FxProTracker, TremoloMovesTheTickVolumeOnly) {
    FxBench b;
    b.play_note(0, 48, 1712);
    b.ch().base_volume = 32;
    const auto v = fxt::volumes(b.row({OP_PT_7, 0x44}));
    EXPECT_EQ(v, (std::vector<int>{32, 32, 38, 43, 46, 47}));
    EXPECT_EQ(b.ch().base_volume, 32);

    // Ramp down below the base on the negative half, clamped at 0.
    FxBench r;
    r.play_note(0, 48, 1712);
    r.ch().base_volume = 2;
    r.ch().tremolo_phase = -64;
    // The high nibble selects waveform 1, the ramp, for the tremolo. At depth 15 its swing is
    // larger than the base volume of 2, so the result has to be held at 0 already on tick 0.
    r.ch().waveforms = 0x10;
    const auto down = fxt::volumes(r.row({OP_PT_7, 0x0F}));
    EXPECT_EQ(down[0], 0);

    // No period: no tremolo.
    FxBench s;
    s.ch().base_volume = 32;
    EXPECT_EQ(fxt::volumes(s.row({OP_PT_7, 0x4F})), (std::vector<int>(6, 32)));
}

// The high nibble slides up and the low nibble down, on ticks 1 to 5, with the volume held within
// 0 to 64. No note is played first, so the slide must work on a channel without a period.
TEST(FxProTracker, VolumeSlideNibbles) {
    struct Case {
        u8 x;
        i16 start;
        std::vector<int> want;
    };
    const Case cases[] = {
        {0x30, 10, {10, 13, 16, 19, 22, 25}},
        {0x05, 20, {20, 15, 10, 5, 0, 0}},
        {0x35, 20, {20, 15, 10, 5, 0, 0}},  // the low nibble wins
        {0xF0, 40, {40, 55, 64, 64, 64, 64}},
    };
    for (const Case& c : cases) {
        FxBench b;
        b.ch().base_volume = c.start;
        EXPECT_EQ(fxt::base_volumes(b.row({OP_PT_A, c.x})), c.want) << std::hex << int(c.x);
    }
}

// Values above 64 are held at 64, except 255, which sets volume 0 and also clears the row's note.
// 254 still counts as an ordinary loud value.
TEST(FxProTracker, SetVolume) {
    struct Case {
        u8 x;
        int volume;
        u8 row_note;
    };
    const Case cases[] = {{32, 32, 60}, {64, 64, 60}, {80, 64, 60}, {254, 64, 60}, {255, 0, 0}};
    for (const Case& c : cases) {
        FxBench b;
        b.ch().row_note = 60;
        b.ch().base_volume = 10;
        b.tick(0, {OP_PT_C, c.x});
        EXPECT_EQ(b.ch().base_volume, c.volume) << int(c.x);
        EXPECT_EQ(b.ch().row_note, c.row_note) << int(c.x);
    }
    FxBench later;
    later.tick(3, {OP_PT_C, 5});
    EXPECT_EQ(later.ch().base_volume, 64) << "set volume acts on tick 0 only";
}

// The parameter counts blocks of 256 frames, so 0x10 starts at 0x1000 = 4096 and 0x30 at 12288,
// which is past the 10000 frames of the first sample.
TEST(FxProTracker, SampleOffsetMemoryAndLimits) {
    FxBench b;
    b.ch().params.sample = &b.samples[0];
    b.tick(0, {OP_PT_9, 0x10});
    EXPECT_EQ(b.ch().params.start_pos, 0x1000);
    // Resetting the start to -1 shows whether the next call wrote it or left it alone.
    b.ch().params.start_pos = -1;
    b.tick(0, {OP_PT_9, 0x00});
    EXPECT_EQ(b.ch().params.start_pos, 0x1000) << "zero repeats the last offset";
    b.ch().params.start_pos = -1;
    b.tick(2, {OP_PT_9, 0x20});
    EXPECT_EQ(b.ch().params.start_pos, -1) << "tick 0 only";

    b.tick(0, {OP_PT_9, 0x30});
    EXPECT_EQ(b.ch().params.start_pos, 10000) << "past the end of a plain sample: its length";
    b.ch().params.sample = &b.samples[1];
    b.tick(0, {OP_PT_9, 0x30});
    EXPECT_EQ(b.ch().params.start_pos, 2000) << "past the end of a looped sample: its loop start";
    // Without a sample there is no length to check against, so the offset is kept as it is.
    b.ch().params.sample = nullptr;
    b.tick(0, {OP_PT_9, 0x30});
    EXPECT_EQ(b.ch().params.start_pos, 0x3000);
}

// The effect writes both the channel's panning and the module's stored panning for that channel,
// unlike the panning of the volume column, which leaves the stored one.
TEST(FxProTracker, PanningSetsChannelAndModuleUnlessDisabled) {
    FxBench b;
    b.tick(0, {OP_PT_8, 0x40}, 2);
    EXPECT_EQ(b.ch(2).params.panning, 0x40);
    EXPECT_EQ(b.module.panning[2], 0x40);
    b.module.pan_enabled = 0;
    b.tick(1, {OP_PT_8, 0xC0}, 2);
    EXPECT_EQ(b.ch(2).params.panning, 0x40);
    EXPECT_EQ(b.module.panning[2], 0x40);
}

TEST(FxProTracker, SpeedAndTempoThreshold) {
    struct Case {
        u16 threshold;
        int extended;
        u8 x;
        u16 speed;
        u16 bpm;
    };
    // A value below the threshold sets the speed, and one from the threshold up sets the tempo; 0
    // changes nothing. With extended speed off, every value is a speed, capped at the threshold
    // minus 1: 40 becomes 31. The cap would be 0 for a threshold of 1, so the speed is raised to
    // 1.
    const Case cases[] = {
        {32, 1, 31, 31, 125}, {32, 1, 32, 6, 32},   {32, 0, 40, 31, 125}, {33, 1, 0, 6, 125},
        {33, 1, 255, 6, 255}, {33, 1, 3, 3, 125},
        // Damaged thresholds must leave a running clock: no tempo 0, no speed 0.
        {0, 1, 0, 6, 125},    {1, 0, 5, 1, 125},    {0, 0, 9, 1, 125},
    };
    for (const Case& c : cases) {
        FxBench b;
        b.module.tempo_threshold = c.threshold;
        b.module.extended_speed = c.extended;
        b.module.tick = 0;
        b.tick(0, {OP_PT_F, c.x});
        EXPECT_EQ(b.module.speed, c.speed) << "threshold " << c.threshold << " x " << int(c.x);
        EXPECT_EQ(b.module.bpm, c.bpm) << "threshold " << c.threshold << " x " << int(c.x);
    }
    FxBench delayed;
    delayed.module.pattern_delay_count = 1;
    delayed.tick(0, {OP_PT_F, 3});
    EXPECT_EQ(delayed.module.speed, 6) << "no speed change on a row repeated by a pattern delay";
    delayed.module.pattern_delay_count = 0;
    delayed.tick(1, {OP_PT_F, 3});
    EXPECT_EQ(delayed.module.speed, 6) << "tick 0 only";
}

// Position jumps and pattern breaks at the state level: the handlers record
// where the row leads; whether it is followed (a jump to the row being
// played, or without loop permission to a row played before) is the
// sequencer's decision at the next row start, played through in its tests.
TEST(FxProTracker, PositionJumpAndBreakDecisions) {
    // A position_jump of 2 goes with a position that already names the target, and 3 with a
    // position left as it was. The break row is stored as given.
    struct Case {
        const char* what;
        std::vector<u8> body;
        s16 position;
        int loop_allowed;
        s16 want_position;
        s16 want_jump;
        u16 want_break;
    };
    // A break in the last position, 3, wraps to position 0 if loops are allowed and its row is not
    // 0; otherwise it stays at 3. A jump and a break on one row combine in either order: the
    // position comes from the jump, the row from the break.
    const Case cases[] = {
        {"jump back, loops allowed", {OP_PT_B, 0}, 2, 1, 0, 2, 0},
        {"jump back, loops forbidden", {OP_PT_B, 0}, 2, 0, 0, 2, 0},
        {"jump to itself, loops forbidden", {OP_PT_B, 2}, 2, 0, 2, 2, 0},
        {"jump to itself, loops allowed", {OP_PT_B, 2}, 2, 1, 2, 2, 0},
        {"jump out of the last position, loops allowed", {OP_PT_B, 1}, 3, 1, 1, 2, 0},
        {"jump forward, loops forbidden", {OP_PT_B, 3}, 1, 0, 3, 2, 0},
        {"jump out of the last position, loops forbidden", {OP_PT_B, 3}, 3, 0, 3, 2, 0},
        {"break then jump back, loops forbidden", {OP_PT_D, 5, OP_PT_B, 0}, 2, 0, 0, 2, 5},
        {"break then jump back, loops allowed", {OP_PT_D, 5, OP_PT_B, 0}, 2, 1, 0, 2, 5},
        {"break", {OP_PT_D, 10}, 1, 0, 1, 3, 10},
        {"break beyond the pattern (bounded by the next one)", {OP_PT_D, 70}, 1, 0, 1, 3, 70},
        {"break in the last position, loops allowed", {OP_PT_D, 4}, 3, 1, 0, 2, 4},
        {"break in the last position, loops forbidden", {OP_PT_D, 4}, 3, 0, 3, 3, 4},
        {"break to row 0 in the last position", {OP_PT_D, 0}, 3, 1, 3, 3, 0},
        {"jump then break", {OP_PT_B, 3, OP_PT_D, 8}, 1, 1, 3, 2, 8},
    };
    for (const Case& c : cases) {
        FxBench b;
        b.module.position = c.position;
        b.module.row = 20;
        b.module.loop_allowed = c.loop_allowed;
        b.tick(0, c.body);
        EXPECT_EQ(b.module.position, c.want_position) << c.what;
        EXPECT_EQ(b.module.position_jump, c.want_jump) << c.what;
        EXPECT_EQ(b.module.pattern_break, c.want_break) << c.what;
    }
}

// Leaving the last position by a jump sets the module volume back to its initial value, held at
// 128: 200 becomes 128, not the 20 it had slid to.
TEST(FxProTracker, JumpsActOnceAndRestoreVolumeFromTheLastPosition) {
    FxBench b;
    b.module.position = 3;
    b.module.volume = 20;
    b.module.initial_volume = 200;
    b.tick(0, {OP_PT_B, 1});
    EXPECT_EQ(b.module.position, 1);
    EXPECT_EQ(b.module.volume, 128);

    FxBench late;
    late.module.position = 1;
    late.tick(1, {OP_PT_B, 3, OP_PT_D, 3});
    EXPECT_EQ(late.module.position_jump, 0);
    // A row repeated by a pattern delay must not jump again, even on its tick 0.
    late.module.pattern_delay_count = 2;
    late.tick(0, {OP_PT_B, 3, OP_PT_D, 3});
    EXPECT_EQ(late.module.position_jump, 0);
    EXPECT_EQ(late.module.position, 1);
}

// The break row is recorded without being checked against the pattern, so an order entry with no
// pattern behind it does no harm here, and 200 is stored unchanged.
TEST(FxProTracker, BreakWithDamagedOrderEntry) {
    FxBench b;
    b.positions[1] = 900;  // no such pattern
    b.module.position = 1;
    b.tick(0, {OP_PT_D, 200});
    EXPECT_EQ(b.module.pattern_break, 200);
    EXPECT_EQ(b.module.position_jump, 3);
    b.positions[1] = ORDER_END;
    // Cleared so that the second break starts from the same state as the first.
    b.module.position_jump = 0;
    b.tick(0, {OP_PT_D, 100});
    EXPECT_EQ(b.module.pattern_break, 100);
}

}  // namespace
