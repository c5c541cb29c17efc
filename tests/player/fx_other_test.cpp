// UltraTracker, OctaMED and Oktalyzer opcodes, and a sweep of every opcode
// over every operand byte: damaged tracks hold any value.
#include <gtest/gtest.h>

#include "fx_fixture.h"
#include "kestal/pitch.h"

using namespace kestal;

namespace {

using fxt::FxBench;

// Takes an int so that callers can add negative arpeggio offsets before the conversion. 8363 is
// the tuning the bench gives its channels.
u16 amiga(int note) { return pitch_period(0, static_cast<u16>(note * 2), 8363); }

TEST(FxOther, UltraTrackerOffset) {
    FxBench b;
    b.ch().params.sample = &b.samples[0];
    // The word 0x0100 counts units of 4 samples: 256 * 4 = 1024.
    b.tick(3, {OP_ULT_9, 0x01, 0x00});
    EXPECT_EQ(b.ch().params.start_pos, 1024) << "every tick, the word high byte first";
    // Cleared so that the next 1024 can only come from the memory.
    b.ch().params.start_pos = -1;
    b.tick(0, {OP_ULT_9, 0x00, 0x00});
    EXPECT_EQ(b.ch().params.start_pos, 1024) << "zero repeats the last offset";
    // 0x1000 * 4 = 16384 is past the end. A sample without a loop is held at its length, 10000;
    // the looped one below goes to its loop start instead.
    b.tick(0, {OP_ULT_9, 0x10, 0x00});
    EXPECT_EQ(b.ch().params.start_pos, 10000);
    b.ch().params.sample = &b.samples[1];
    b.tick(0, {OP_ULT_9, 0xFF, 0xFF});
    EXPECT_EQ(b.ch().params.start_pos, 2000);
}

TEST(FxOther, MedTempo) {
    FxBench b;
    // The two operands form a word, high byte first: 0x012C is 300. It is taken on tick 2 and is
    // not limited to 255.
    b.tick(2, {OP_MED_SPEED, 0x01, 0x2C});
    EXPECT_EQ(b.module.bpm, 300);
    b.tick(0, {OP_MED_SPEED, 0x00, 0x00});
    EXPECT_EQ(b.module.bpm, 300) << "a zero tempo is never set";
}

TEST(FxOther, MedRetriggerAndDelayFollowTheSpeed) {
    struct Case {
        u8 opcode;
        u16 speed;
        std::vector<int> triggers;
    };
    // The interval is the speed divided by 2 for F1 and by 3 for F3, and the first retrigger falls
    // on tick 1: speed 6 with F1 gives ticks 1 and 4. row() clears the trigger after each tick, so
    // every hit counted is a new one.
    const Case cases[] = {
        {OP_MED_F1, 6, {1, 4}},
        {OP_MED_F3, 6, {1, 3, 5}},
        {OP_MED_F1, 4, {1, 3}},
    };
    for (const Case& c : cases) {
        FxBench b;
        b.module.speed = c.speed;
        b.play_note(0, 48, 1712);
        const auto ticks = b.row({c.opcode});
        std::vector<int> got;
        for (size_t i = 0; i < ticks.size(); ++i) {
            if (ticks[i].trigger == TRIGGER_NOTE) {
                got.push_back(static_cast<int>(i));
            }
        }
        EXPECT_EQ(got, c.triggers) << int(c.opcode) << " speed " << c.speed;
    }
    FxBench d;
    d.tick(0, {OP_MED_F2});
    EXPECT_EQ(d.ch().params.delay_ticks, 3);
    FxBench wide;
    // Half of 32 is 16, which does not fit in the command's nibble and leaves 0.
    wide.module.speed = 32;
    wide.play_note(0, 48, 1712);
    wide.row({OP_MED_F1});
    EXPECT_EQ(wide.ch().retrig_count, 0) << "speed 32 gives E90: no retrigger";
}

TEST(FxOther, OktalyzerArpeggioStyles) {
    struct Case {
        u8 style;
        std::vector<int> offsets;
    };
    // With operand 0x37, styles 3 to 5 subtract the high nibble and add the low one, while style 0
    // adds both. Style 4 is a cycle of four steps, so it wraps at tick 4; the others shown wrap at
    // tick 3. Styles 1 and 2 leave the note alone.
    const Case cases[] = {
        {0, {0, 3, 7, 0, 3, 7}},
        {1, {0, 0, 0, 0, 0, 0}},
        {2, {0, 0, 0, 0, 0, 0}},
        {3, {-3, 0, 7, -3, 0, 7}},
        {4, {0, 7, 0, -3, 0, 7}},
        {5, {0, -3, 7, 0, -3, 7}},
    };
    for (const Case& c : cases) {
        FxBench b;
        b.play_note(0, 48, amiga(48));
        const auto p = fxt::periods(b.row({OP_OKT_ARP, c.style, 0x37}));
        std::vector<u16> want;
        for (int o : c.offsets) {
            want.push_back(amiga(48 + o));
        }
        EXPECT_EQ(p, want) << "style " << int(c.style);
    }
}

// Every opcode, every operand byte, every tick of a row, on a sounding and a
// silent channel: each handler must read exactly its operands (the next byte
// of the row is still there), and leave every level within its range.
TEST(FxRobustness, EveryOpcodeAndOperandKeepsTheStreamAndTheRanges) {
    EnvPoint points[2] = {{0, 64}, {4, 0}};
    Instrument instrument{};
    for (int op = 1; op < OP_COUNT; ++op) {
        const u16 operands = trk_operand_counts[op];
        for (int x = 0; x < 256; ++x) {
            if (x == 0xA5) {
                continue;  // the marker
            }
            // Variant 0 leaves the sample, instrument and voice null, so handlers must cope
            // without them. Variant 1 supplies them, sits on the last of the four positions and
            // allows loops.
            for (int variant = 0; variant < 2; ++variant) {
                FxBench b;
                b.module.speed = 3;
                b.module.position = static_cast<s16>(variant ? 3 : 1);
                b.module.loop_allowed = variant;
                b.module.tempo_threshold = static_cast<u16>(variant ? 33 : 0);
                if (variant) {
                    b.play_note(0, 60, 1000);
                    b.ch().prev_note = 50;
                    b.ch().params.instrument = &instrument;
                    b.ch().voice = &b.voices[0];
                    b.voices[0].vol_env.points = points;
                    b.voices[0].vol_env.num_points = 2;
                    // Alternates between the plain and the looped sample, so both ways of limiting
                    // an offset are met.
                    b.ch().params.sample = &b.samples[x & 1];
                }
                std::vector<u8> body{static_cast<u8>(op)};
                for (u16 i = 0; i < operands; ++i) {
                    // Operands differ by 17 so that they are not all alike, but none may equal the
                    // marker: for x = 0x94 the second would be 0xA5, so x is used again.
                    body.push_back(static_cast<u8>(x + i * 17 == 0xA5 ? x : x + i * 17));
                }
                body.push_back(0xA5);
                // The speed is read again for each pass, so a handler that changes it also changes
                // how many ticks are run.
                for (u16 t = 0; t < b.module.speed; ++t) {
                    b.set_entry(body);
                    ASSERT_EQ(trk_get_byte(), op);
                    // Called directly rather than through tick(), which would read on to the end
                    // of the row and hide a wrong operand count.
                    fx_dispatch[op](t, b.module.flags, &b.ch(), &b.module, 0);
                    ASSERT_EQ(trk_get_byte(), 0xA5) << "opcode " << op << " x " << x << " read the wrong operand count";
                    const ChannelState& s = b.ch();
                    ASSERT_GE(s.base_volume, 0);
                    ASSERT_LE(s.base_volume, 64);
                    ASSERT_GE(s.volume, 0);
                    ASSERT_LE(s.volume, 64);
                    ASSERT_GE(s.params.channel_level, 0);
                    ASSERT_LE(s.params.channel_level, 64);
                    // PAN_SURROUND is a legal value outside 0..255, so it has to be accepted
                    // separately.
                    ASSERT_TRUE((s.params.panning >= 0 && s.params.panning <= 255) || s.params.panning == PAN_SURROUND)
                        << "opcode " << op << " x " << x << " panning " << s.params.panning;
                    ASSERT_GE(b.module.volume, 0);
                    ASSERT_LE(b.module.volume, 128);
                    ASSERT_GE(b.module.bpm, 1) << "opcode " << op << " x " << x;
                    ASSERT_GE(b.module.speed, 1) << "opcode " << op << " x " << x;
                    if (s.params.sample != nullptr) {
                        // Only the upper limit is checked, because -1 stands for no offset. The
                        // cast keeps the comparison signed; as an unsigned value -1 would exceed
                        // any length.
                        ASSERT_LE(s.params.start_pos, static_cast<i32>(s.params.sample->length));
                    }
                    ASSERT_GE(s.loop_row, -2);
                }
            }
        }
    }
}

}  // namespace
