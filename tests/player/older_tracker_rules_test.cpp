// Playback rules of the older trackers (MultiTracker, Scream Tracker 2,
// UltraTracker and the vertical-blank timed ProTracker files): composed
// modules played on the recording driver, with the generic rules as the
// contrast.

#include <gtest/gtest.h>

#include <vector>

#include "player/passes.h"
#include "support/module_builder.h"

using namespace kestal;

namespace {

using kt::ModuleBuilder;

class OlderTrackerRules : public kt::PlayerTest {
protected:
    Module* restart(ModuleBuilder& b) {
        kt::free_module(module);
        module = nullptr;
        return start(b);
    }
};

// MultiTracker: a speed command sets the tempo back to 125 and a tempo
// command the speed back to 6 - unless some row of the song holds both, in
// which case each command sets only its own value.
TEST_F(OlderTrackerRules, MultiTrackerSpeedAndTempoResetEachOther) {
    const struct {
        const char* what;
        u8 rules;
        u16 command;        // OP_PT_F operand on row 1
        bool paired_row;    // pattern 1 holds a row with both commands
        u16 speed, tempo;   // after row 1
    } cases[] = {
        {"speed resets the tempo", RULES_MULTITRACKER, 3, false, 3, 125},
        {"tempo resets the speed", RULES_MULTITRACKER, 80, false, 6, 80},
        {"a row with both: speed alone", RULES_MULTITRACKER, 3, true, 3, 150},
        {"a row with both: tempo alone", RULES_MULTITRACKER, 80, true, 4, 80},
        {"generic rules: speed alone", RULES_GENERIC, 3, false, 3, 150},
        {"generic rules: tempo alone", RULES_GENERIC, 80, false, 4, 80},
    };
    for (const auto& c : cases) {
        ModuleBuilder b(2);
        b.order({0, 1}).speed(4).tempo(150).rules(c.rules);
        const int p = b.pattern(4);
        const int q = b.pattern(4);
        b.effect(p, 1, 1, OP_PT_F, c.command);
        if (c.paired_row) b.effect(q, 2, 0, OP_PT_F, 5).effect(q, 2, 1, OP_PT_F, 200);
        restart(b);
        kt::run_ticks(4);  // row 0 at speed 4
        play_handle_tick();  // row 1's first tick
        EXPECT_EQ(module->speed, c.speed) << c.what;
        EXPECT_EQ(module->bpm, c.tempo) << c.what;
    }
}

}  // namespace
