// What the player sends the mixer for Impulse Tracker's sound features: the
// resonant filter (instrument settings, Zxx, filter envelope), sample sustain
// loops around the key release, envelope carry and the play direction.

#include <gtest/gtest.h>

#include <vector>

#include "support/module_builder.h"
#include "player/passes.h"

using namespace kestal;

namespace {

using kt::FakeDriver;
using kt::ModuleBuilder;
using kt::VoiceOp;
using kt::make_envelope;


class ItSound : public kt::PlayerTest {
protected:
    // One channel at speed 1, a long sample, an instrument, note 48 on row 0.
    void base() {
        b.order({0}).speed(1).flags(MOD_INSTRUMENTS | MOD_NEW_NOTE_ACTIONS);
        p = b.pattern(16);
        s = b.sample(100000);
        i = b.add_instrument();
        b.note(p, 0, 0, 48).instrument(p, 0, 0, static_cast<u8>(i));
    }
    // The filter settings sent to voice 0, as (cutoff << 8 | resonance).
    static std::vector<u32> filters() {
        std::vector<u32> out;
        for (const kt::VoiceCall& c : FakeDriver::calls_of(VoiceOp::Filter, 0)) out.push_back(c.value);
        return out;
    }
    ModuleBuilder b{1};
    int p = 0, s = 0, i = 0;
};

TEST_F(ItSound, AnUnfilteredSongNeverTouchesTheFilter) {
    base();
    start(b);
    kt::run_ticks(8);
    EXPECT_TRUE(filters().empty());
}

TEST_F(ItSound, InstrumentFilterThenAZxxSweep) {
    base();
    b.instrument_at(i).filter_cutoff = INS_FILTER_SET | 100;
    b.instrument_at(i).filter_resonance = INS_FILTER_SET | 20;
    b.effect(p, 2, 0, OP_IT_Z, FILTER_CUTOFF << 8 | 0x40);
    b.effect(p, 3, 0, OP_IT_Z, FILTER_CUTOFF << 8 | 0x30);
    b.effect(p, 4, 0, OP_IT_Z, FILTER_RESONANCE << 8 | 0x7F);
    start(b);
    kt::run_ticks(6);
    // Each change is sent once, on the tick it happens.
    EXPECT_EQ(filters(), (std::vector<u32>{100 << 8 | 20, 0x40 << 8 | 20, 0x30 << 8 | 20,
                                           0x30 << 8 | 0x7F}));
}

TEST_F(ItSound, FilterEnvelopeScalesTheCutoffAndLeavesThePitch) {
    base();
    b.instrument_at(i).filter_cutoff = INS_FILTER_SET | 100;
    b.instrument_at(i).pitch_env = make_envelope(ENV_ON | ENV_FILTER, {{0, 64}, {4, 32}});
    start(b);
    std::vector<u32> frequencies;
    for (int t = 0; t < 8; ++t) {
        play_handle_tick();
        frequencies.push_back(FakeDriver::last(VoiceOp::Frequency, 0));
    }
    EXPECT_EQ(frequencies, std::vector<u32>(8, 8363u));
    const std::vector<u32> sent = filters();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent.front(), 100u << 8);  // envelope at 64: the cutoff as set
    EXPECT_EQ(sent.back(), 50u << 8);    // envelope at 32: half of it
    for (std::size_t k = 1; k < sent.size(); ++k) EXPECT_LT(sent[k], sent[k - 1]);
}

TEST_F(ItSound, SustainLoopPlaysUntilTheKeyIsReleased) {
    base();
    Sample& smp = b.sample_at(s);
    smp.flags |= SMP_LOOP | SMP_SUSTAIN | SMP_SUSTAIN_BIDI;
    smp.loop_start = 1000;
    smp.loop_end = 2000;
    smp.sustain_start = 100;
    smp.sustain_end = 200;
    start(b);
    kt::run_ticks(3);
    const kt::FakeVoice& v = FakeDriver::voice(0);
    EXPECT_EQ(v.loop_start, 100u);
    EXPECT_EQ(v.loop_end, 200u);
    EXPECT_EQ(v.loop_flags & (SMP_LOOP | SMP_BIDI), SMP_LOOP | SMP_BIDI);
    EXPECT_EQ(FakeDriver::count(VoiceOp::Loop, 0), 0);

    module->channels[0].params.key_state = KEY_RELEASED;
    kt::run_ticks(3);
    // Handed over once, to the normal forward loop.
    EXPECT_EQ(FakeDriver::count(VoiceOp::Loop, 0), 1);
    EXPECT_EQ(v.loop_start, 1000u);
    EXPECT_EQ(v.loop_end, 2000u);
    EXPECT_EQ(v.loop_flags & (SMP_LOOP | SMP_BIDI), SMP_LOOP);
}

TEST_F(ItSound, SustainLoopWithoutANormalLoopRunsToTheEndAfterRelease) {
    base();
    Sample& smp = b.sample_at(s);
    smp.flags |= SMP_SUSTAIN;
    smp.sustain_start = 100;
    smp.sustain_end = 200;
    start(b);
    play_handle_tick();
    EXPECT_EQ(FakeDriver::voice(0).loop_flags & SMP_LOOP, SMP_LOOP);
    module->channels[0].params.key_state = KEY_RELEASED;
    play_handle_tick();
    EXPECT_EQ(FakeDriver::voice(0).loop_flags & SMP_LOOP, 0);
}

// The second note's volume envelope restarts from its first point, or with
// carry goes on from where the first note's had come.
TEST_F(ItSound, EnvelopeCarryContinuesIntoTheNextNote) {
    for (const bool carry : {false, true}) {
        ModuleBuilder bb{1};
        bb.order({0}).speed(1).flags(MOD_INSTRUMENTS | MOD_NEW_NOTE_ACTIONS);
        const int pat = bb.pattern(16);
        bb.sample(100000);
        const int ins = bb.add_instrument();
        bb.instrument_at(ins).vol_env =
            make_envelope(static_cast<u8>(ENV_ON | (carry ? ENV_CARRY : 0)), {{0, 256}, {16, 0}});
        bb.note(pat, 0, 0, 48).instrument(pat, 0, 0, static_cast<u8>(ins));
        bb.note(pat, 4, 0, 50).instrument(pat, 4, 0, static_cast<u8>(ins));
        start(bb);
        kt::run_ticks(4);
        const u32 before = FakeDriver::last(VoiceOp::Volume, 0);
        play_handle_tick();  // the second note
        const u32 after = FakeDriver::last(VoiceOp::Volume, 0);
        if (carry) {
            EXPECT_LT(after, before) << "the envelope carried on";
        } else {
            EXPECT_EQ(after, 256u) << "the envelope restarted";
        }
        kt::free_module(module);
        module = nullptr;
    }
}

TEST_F(ItSound, PlayDirectionCommands) {
    base();
    b.effect(p, 0, 0, OP_IT_S0, 0x9F);
    b.effect(p, 3, 0, OP_IT_S0, 0x9E);
    start(b);
    play_handle_tick();
    // Backwards from the note's start: from the sample's last frame.
    EXPECT_EQ(FakeDriver::last(VoiceOp::Play, 0), 99999u);
    EXPECT_NE(FakeDriver::voice(0).loop_flags & SMP_REVERSE, 0);
    kt::run_ticks(2);
    EXPECT_EQ(FakeDriver::count(VoiceOp::Loop, 0), 1);
    play_handle_tick();
    EXPECT_EQ(FakeDriver::count(VoiceOp::Loop, 0), 2);
    EXPECT_EQ(FakeDriver::voice(0).loop_flags & SMP_REVERSE, 0);
}

}  // namespace
