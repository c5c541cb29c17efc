// Impulse Tracker effects and the S-commands.
#include <gtest/gtest.h>

#include "fx_fixture.h"

using namespace kestal;

namespace {

using fxt::FxBench;

TEST(FxImpulse, TonePortamentoNeedsAPreviousNote) {
    // The target differs from the current period, so a slide would show in the list. With
    // prev_note 0 there is nothing to slide from and the period holds at 500, though the operand
    // is still stored.
    FxBench b;
    b.play_note(0, 48, 500);
    b.ch().target_period = 400;
    b.ch().prev_note = 0;
    EXPECT_EQ(fxt::periods(b.row({OP_IT_G, 0x05})), (std::vector<u16>(6, 500)));
    EXPECT_EQ(b.ch().porta_memory, 5) << "the memory is taken anyway";

    // With a previous note, tick 0 downgrades the note trigger to an envelope trigger, so the
    // sounding sample goes on instead of starting again.
    b.ch().prev_note = 40;
    b.ch().params.trigger = TRIGGER_NOTE;
    b.tick(0, {OP_IT_G, 0x00});
    EXPECT_EQ(b.ch().params.trigger, TRIGGER_ENVELOPE);

    // A changed sample cannot be glided into, so the note trigger survives. The pending offset
    // 1234 is dropped back to -1, the value the bench uses for no offset.
    b.ch().params.trigger = TRIGGER_NOTE;
    b.ch().sample_changed = 500;
    b.ch().params.start_pos = 1234;
    b.tick(0, {OP_IT_G, 0x00});
    EXPECT_EQ(b.ch().params.trigger, TRIGGER_NOTE) << "a note that switched sample starts normally";
    EXPECT_EQ(b.ch().params.start_pos, -1);
}

// Impulse Tracker's portamento by the compatible-Gxx flag: without it the
// portamento shares the pitch slides' memory and a portamento note never
// restarts the envelopes; with it the memory is its own and only a note with
// an instrument number restarts them. Other rules keep the restart.
TEST(FxImpulse, CompatibleGxxDecidesMemoryAndEnvelopeRestart) {
    struct Case {
        u8 rules;
        bool compatible;
        bool instrument_on_row;
        u8 trigger;
    };
    const Case cases[] = {
        {RULES_IMPULSETRACKER, false, true, TRIGGER_NONE},
        {RULES_IMPULSETRACKER, false, false, TRIGGER_NONE},
        {RULES_IMPULSETRACKER, true, true, TRIGGER_ENVELOPE},
        {RULES_IMPULSETRACKER, true, false, TRIGGER_NONE},
        {RULES_SCREAMTRACKER3, false, false, TRIGGER_ENVELOPE},
    };
    // Each case needs a fresh bench, since both memories would otherwise carry over from the case
    // before.
    for (const Case& c : cases) {
        FxBench b;
        b.module.rules = c.rules;
        b.module.flags = c.compatible ? MOD_COMPAT_GXX : 0;
        b.play_note(0, 48, 500);
        // A note still sounding on the channel's voice.
        b.ch().voice = &b.module.voices[0];
        b.ch().params.fade_level = 32768;
        b.ch().prev_note = 40;
        b.ch().params.trigger = TRIGGER_NOTE;
        b.ch().row_instrument = c.instrument_on_row ? 1 : 0;
        b.tick(0, {OP_IT_G, 0x05});
        EXPECT_EQ(b.ch().params.trigger, c.trigger)
            << int(c.rules) << " " << c.compatible << " " << c.instrument_on_row;
        // Sharing needs both the Impulse Tracker rules and a clear flag. In the shared cases the
        // portamento's 5 also lands in slide_memory; in the others that field keeps its initial 0.
        const bool shared = c.rules == RULES_IMPULSETRACKER && !c.compatible;
        EXPECT_EQ(b.ch().slide_memory, shared ? 5 : 0);
        // A pitch slide's operand is the next portamento's when shared.
        b.tick(0, {OP_S3M_E, 0x07});
        // The zero operand recalls whichever memory applies. The pitch slide has just stored 7, so
        // a shared memory yields 7, while a separate one still holds the 5 from the first
        // portamento.
        b.tick(1, {OP_IT_G, 0x00});
        EXPECT_EQ(b.ch().porta_memory, shared ? 7 : 5);
    }
}

TEST(FxImpulse, FilterCommandsAndPlayDirection) {
    FxBench b;
    // Resonance first: the cutoff starts open.
    b.tick(0, {OP_IT_Z, FILTER_RESONANCE, 0x30});
    EXPECT_EQ(b.ch().params.filter_on, 1);
    EXPECT_EQ(b.ch().params.filter_cutoff, 127);
    EXPECT_EQ(b.ch().params.filter_resonance, 0x30);
    // Cutoff and resonance are set independently: a new cutoff must leave the resonance at 0x30.
    b.tick(0, {OP_IT_Z, FILTER_CUTOFF, 0x20});
    EXPECT_EQ(b.ch().params.filter_cutoff, 0x20);
    EXPECT_EQ(b.ch().params.filter_resonance, 0x30);
    b.tick(1, {OP_IT_Z, FILTER_CUTOFF, 0x50});
    EXPECT_EQ(b.ch().params.filter_cutoff, 0x20) << "a macro acts on the row's first tick";

    // The smooth form glides from the row's start to the value on its last tick.
    std::vector<int> glide;
    // The distance 0x50 - 0x20 is 48, which over six ticks is 8 a tick. Tick 0 already takes a
    // step, and so the last tick lands exactly on 0x50.
    for (u16 t = 0; t < b.module.speed; ++t) {
        b.tick(t, {OP_IT_Z, FILTER_CUTOFF | FILTER_SMOOTH, 0x50});
        glide.push_back(b.ch().params.filter_cutoff);
    }
    EXPECT_EQ(glide, (std::vector<int>{0x20 + 8, 0x20 + 16, 0x20 + 24, 0x20 + 32, 0x20 + 40, 0x50}));

    // The S9x group mixes two jobs: 0x9F and 0x9E switch the play direction and must not touch the
    // panning, while 0x91 puts the channel in surround, in Module.panning as well.
    b.tick(0, {OP_IT_S0, 0x9F});
    EXPECT_EQ(b.ch().params.play_backwards, 1);
    EXPECT_NE(b.module.panning[0], PAN_SURROUND);
    b.tick(0, {OP_IT_S0, 0x9E});
    EXPECT_EQ(b.ch().params.play_backwards, 0);
    b.tick(0, {OP_IT_S0, 0x91});
    EXPECT_EQ(b.module.panning[0], PAN_SURROUND);
}

TEST(FxImpulse, VibratoActsFromTickZero) {
    FxBench b;
    // Operand 0x48 holds speed 4 and depth 8, and the position moves 4 * 4 = 16 a tick. Tick 0
    // reads the sine at 0, so the period is unchanged there, but it does advance the position. For
    // w = 97: 776 >> 8 = 3, times 4 is 12, giving 1724.
    b.play_note(0, 48, 1712);
    // Sine, depth 8, speed 16: ((w * 8) >> 8) << 2 with w = 0, 97, 180, 235, 255, 235.
    EXPECT_EQ(fxt::periods(b.row({OP_IT_H, 0x48})), (std::vector<u16>{1712, 1724, 1732, 1740, 1740, 1740}));
    // The fine form leaves out the final shift by 2, so its swing is a quarter as large: w = 97
    // adds 3 instead of 12.
    FxBench f;
    f.play_note(0, 48, 1712);
    // Fine: (w * 8) / 256.
    EXPECT_EQ(fxt::periods(f.row({OP_IT_U, 0x48})), (std::vector<u16>{1712, 1715, 1717, 1719, 1719, 1719}));
}

TEST(FxImpulse, TremorCountsEveryTick) {
    FxBench b;
    // The high nibble is the ticks on and the low nibble the ticks off: 2 on, 1 off. The cycle of
    // 3 fits twice in a row of 6, so the repeated row begins at the same phase.
    EXPECT_EQ(fxt::volumes(b.row({OP_IT_I, 0x21})), (std::vector<int>{64, 64, 0, 64, 64, 0}));
    EXPECT_EQ(fxt::volumes(b.row({OP_IT_I, 0x00})), (std::vector<int>{64, 64, 0, 64, 64, 0}));
    // Zero ticks on is taken literally while the low nibble is non-zero, so the channel is silent
    // on all six ticks. It does not recall the memory.
    FxBench zero_on;
    EXPECT_EQ(fxt::volumes(zero_on.row({OP_IT_I, 0x03})), (std::vector<int>(6, 0)));
}

TEST(FxImpulse, ChannelVolumeAndSlide) {
    // Values above 64 are capped, but from 0x80 up the result is 0, as for a byte read as signed
    // and then clamped.
    const std::pair<u8, int> sets[] = {{0x30, 48}, {0x40, 64}, {0x50, 64}, {0x7F, 64}, {0x80, 0}, {0xFF, 0}};
    for (const auto& [x, want] : sets) {
        FxBench b;
        b.tick(0, {OP_IT_M, x});
        EXPECT_EQ(b.ch().params.channel_level, want) << std::hex << int(x);
    }
    // A plain slide acts on all six ticks: 0x01 gives 32 - 6 = 26. An F in one nibble makes a
    // single fine step: 0xF1 down 1, 0x1F up 1. Two other non-zero nibbles, as in 0x32, do
    // nothing. 0xFF is a fine step down by 15.
    const std::pair<u8, int> slides[] = {{0xF1, 31}, {0x1F, 33}, {0x01, 26}, {0x10, 38}, {0x32, 32}, {0xFF, 17}};
    for (const auto& [x, want] : slides) {
        FxBench b;
        b.ch().params.channel_level = 32;
        b.row({OP_IT_N, x});
        EXPECT_EQ(b.ch().params.channel_level, want) << std::hex << int(x);
    }
    FxBench clamp;
    clamp.ch().params.channel_level = 62;
    clamp.row({OP_IT_N, 0x40});
    EXPECT_EQ(clamp.ch().params.channel_level, 64);
    // A zero high nibble keeps 0x0F a plain slide: six steps of -15 would pass 0 and are clamped.
    clamp.row({OP_IT_N, 0x0F});
    EXPECT_EQ(clamp.ch().params.channel_level, 0);
}

TEST(FxImpulse, PanningSlide) {
    // Each unit is 4 panning steps, and the low nibble moves up: 0x02 gives 128 + 6 * 8 = 176. The
    // fine form moves once, so 0xF2 gives 136 and 0xFF gives 128 + 60 = 188. 0x0F would reach 488
    // and stops at 255.
    const std::pair<u8, int> cases[] = {{0x02, 176}, {0x20, 80}, {0xF2, 136}, {0x2F, 120}, {0x0F, 255}, {0xFF, 188}};
    for (const auto& [x, want] : cases) {
        FxBench b;
        b.row({OP_IT_P, x});
        EXPECT_EQ(b.ch().params.panning, want) << std::hex << int(x);
    }
    FxBench s;
    s.ch().params.panning = PAN_SURROUND;
    s.tick(0, {OP_IT_P, 0x00});
    EXPECT_EQ(s.ch().params.panning, 128) << "a surround channel leaves surround";
}

TEST(FxImpulse, TempoSlide) {
    FxBench b;
    // A high nibble of 0 slides down and 1 slides up, on all six ticks: 125 - 6 * 5 = 95.
    b.row({OP_IT_T, 0x05});
    EXPECT_EQ(b.module.bpm, 95);
    b.module.bpm = 200;
    b.row({OP_IT_T, 0x1F});
    EXPECT_EQ(b.module.bpm, 255);
    b.module.bpm = 40;
    b.row({OP_IT_T, 0x0F});
    EXPECT_EQ(b.module.bpm, 1);
    // While a pattern delay repeats the row the tempo must not slide again, or it would move once
    // more for each repeat.
    b.module.pattern_delay_count = 1;
    b.row({OP_IT_T, 0x1F});
    EXPECT_EQ(b.module.bpm, 1);

    // The step is a 16-bit one whose result is read as signed before the
    // clamp: stepping past 32767 wraps negative and lands on 1.
    struct Step {
        u16 bpm;
        u8 x;
        u16 want;
    };
    // 32767 + 1 reads as -32768 and becomes 1, while 32766 + 1 is still positive and becomes 255.
    // 65535 + 15 wraps to 14, which needs no clamp. 65535 - 1 reads as -2 and becomes 1.
    const Step steps[] = {
        {32767, 0x11, 1}, {32766, 0x11, 255}, {65535, 0x1F, 14}, {65535, 0x01, 1}, {300, 0x01, 255},
    };
    for (const Step& st : steps) {
        FxBench t;
        t.module.bpm = st.bpm;
        t.tick(0, {OP_IT_T, st.x});
        EXPECT_EQ(t.module.bpm, st.want) << "bpm " << st.bpm << " x " << std::hex << int(st.x);
    }
}

TEST(FxImpulse, GlobalVolumeSlide) {
    // Plain slides take five steps here, against six for the channel volume: 100 + 5 * 2 = 110.
    // 0xFF also differs, being a fine step up by 15 to 115.
    const std::pair<u8, int> cases[] = {{0x20, 110}, {0x02, 90}, {0x2F, 102}, {0xF2, 98}, {0x32, 100}, {0xFF, 115}};
    for (const auto& [x, want] : cases) {
        FxBench b;
        b.module.volume = 100;
        b.row({OP_IT_W, x});
        EXPECT_EQ(b.module.volume, want) << std::hex << int(x);
    }
    FxBench m;
    m.module.volume = 120;
    m.row({OP_IT_W, 0x40});
    m.row({OP_IT_W, 0x00});
    EXPECT_EQ(m.module.volume, 128);
}

TEST(FxImpulse, PanbrelloSquareAroundDefaultPanning) {
    FxBench b;
    // At speed nibble 4 one wave lasts 64 ticks, so a row of 64 ticks covers it once and the
    // repeated row starts at the same position. Depth 8 swings by 64: the square gives 128 + 64
    // for half the wave, then plain 128.
    b.module.speed = 64;
    b.ch().panbrello_waveform = 1;
    b.ch().params.panning = 30;  // the swing is around Module.panning, not this
    const auto first = fxt::pannings(b.row({OP_IT_Y, 0x48}));
    const auto second = fxt::pannings(b.row({OP_IT_Y, 0x00}));
    EXPECT_EQ(std::vector<int>(first.begin(), first.begin() + 32), std::vector<int>(32, 192));
    EXPECT_EQ(std::vector<int>(first.begin() + 32, first.end()), std::vector<int>(32, 128));
    EXPECT_EQ(first, second);

    // The memory fields are set directly and recalled by the zero operand. Speed 64 moves a
    // quarter wave each tick and depth 4 swings by 32, on both sides of 128.
    FxBench sine;
    sine.ch().panbrello_speed = 64;
    sine.ch().panbrello_depth = 4;
    EXPECT_EQ(fxt::pannings(sine.row({OP_IT_Y, 0x00})), (std::vector<int>{128, 160, 128, 96, 128, 160}));
}

TEST(FxImpulse, SCommandsMapToTheExtendedCommands) {
    FxBench w;
    w.tick(0, {OP_IT_S0, 0x31});
    EXPECT_EQ(w.ch().waveforms, 0x01);
    w.ch().waveforms = 0;
    w.tick(0, {OP_IT_S0, 0x00});
    EXPECT_EQ(w.ch().waveforms, 0x01) << "S00 repeats the last S-command with its nibble";
    // The two waveforms share one byte: S4x writes the high nibble and must keep the 1 that S3x
    // left in the low one, giving 0x21.
    w.tick(0, {OP_IT_S0, 0x42});
    EXPECT_EQ(w.ch().waveforms, 0x21);
    w.tick(0, {OP_IT_S0, 0x52});
    EXPECT_EQ(w.ch().panbrello_waveform, 2);

    FxBench p;
    p.tick(0, {OP_IT_S0, 0x8F}, 1);
    EXPECT_EQ(p.ch(1).params.panning, 255);
    p.tick(0, {OP_IT_S0, 0x93}, 1);
    EXPECT_EQ(p.ch(1).params.panning, PAN_SURROUND);
    EXPECT_EQ(p.module.panning[1], PAN_SURROUND);

    FxBench d;
    // The stored delay is the nibble plus one: 0x62 gives 3 and 0xE1 gives 2.
    d.tick(0, {OP_IT_S0, 0x62});
    EXPECT_EQ(d.module.pattern_delay, 3);
    d.module.pattern_delay = 0;
    d.tick(0, {OP_IT_S0, 0xE1});
    EXPECT_EQ(d.module.pattern_delay, 2);
    d.tick(0, {OP_IT_S0, 0xD4});
    EXPECT_EQ(d.ch().params.delay_ticks, 4);

    FxBench cut;
    cut.ch().base_volume = 50;
    EXPECT_EQ(fxt::base_volumes(cut.row({OP_IT_S0, 0xC0})), (std::vector<int>{50, 0, 0, 0, 0, 0}))
        << "SC0 cuts like SC1";

    FxBench loop;
    // The row must be set before tick 0, which copies it to playing_row. SB0 marks row 9, and SB1
    // sets Module.row to 8, one before the mark.
    loop.module.row = 9;
    loop.tick(0, {OP_IT_S0, 0xB0});
    loop.module.row = 14;
    loop.tick(0, {OP_IT_S0, 0xB1});
    EXPECT_EQ(loop.module.row, 8);

    FxBench ft;
    ft.module.flags = MOD_FT_PERIODS;
    ft.play_note(0, 48, 1712);
    ft.tick(0, {OP_IT_S0, 0x2F});
    EXPECT_EQ(ft.ch().tuning, 143u);

    FxBench nna;
    // The action is held in the low two bits of note_action, so the mask leaves any other bits out
    // of the comparison.
    nna.tick(0, {OP_IT_S0, 0x74});
    EXPECT_EQ(nna.ch().params.note_action & 3, NA_CONTINUE);
    nna.tick(0, {OP_IT_S0, 0x76});
    EXPECT_EQ(nna.ch().params.note_action & 3, NA_FADE);
}

TEST(FxImpulse, HighSampleOffset) {
    FxBench b;
    Sample big{};
    big.length = 200000;
    b.ch().params.sample = &big;
    // The offset is built from two parts: 0x10 * 0x100 from the first command and 1 * 0x10000 from
    // SA1, which applies the sum at once. The sample is long enough for 0x11000, or 69632, to pass
    // unclamped.
    b.tick(0, {OP_PT_9, 0x10});
    b.tick(0, {OP_IT_S0, 0xA1});
    EXPECT_EQ(b.ch().params.start_pos, 0x11000);
    b.tick(0, {OP_PT_9, 0x00});
    EXPECT_EQ(b.ch().params.start_pos, 0x11000) << "the high part stays for later offsets";
    // 0x21000 lies beyond this sample's 10000, and as the sample loops, the start falls back to
    // its loop start, 2000.
    b.ch().params.sample = &b.samples[1];
    b.tick(0, {OP_IT_S0, 0xA2});
    EXPECT_EQ(b.ch().params.start_pos, 2000);
}

TEST(FxImpulse, FilterOpcodeReadsBothOperands) {
    FxBench b;
    b.play_note(0, 48, 1000);
    // Both operands are read (an unknown kind sets nothing), so the slide
    // after it still runs.
    const auto ticks = b.row({OP_IT_Z, OP_PT_C, 0x10, OP_PT_A, 0x01});
    EXPECT_EQ(fxt::periods(ticks), (std::vector<u16>(6, 1000)));
    // Had an operand been left unread, it would have been taken for an opcode and the slide would
    // have been misread. The list falling by one from tick 1 shows the row stayed in step.
    EXPECT_EQ(fxt::base_volumes(ticks), (std::vector<int>{64, 63, 62, 61, 60, 59}));
    EXPECT_EQ(b.ch().params.filter_on, 0);
}

}  // namespace
