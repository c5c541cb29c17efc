/*
 * Checks the player's control calls, such as mute, tempo, jump, skip and pause, by driving a small
 * built module tick by tick. The player holds one current module for the whole process, and the
 * tests read its fields directly next to the query functions. Calls that reach the voices are
 * recorded by a fake driver, whose log is cleared just before the step to be counted. A position
 * change is completed by the next tick, so tests handle one before they look at the new position
 * and row.
 */
#include <gtest/gtest.h>

#include <vector>

#include "support/module_builder.h"
#include "player/passes.h"

using namespace kestal;

namespace {

using kt::FakeDriver;
using kt::ModuleBuilder;
using kt::VoiceOp;

// Each position lasts 4 rows * 2 ticks = 8 ticks, and the whole song 32. The tick counts in the
// tests follow from this.
class Control : public kt::PlayerTest {
protected:
    // `channels` channels, order {0, 1, 2, 3}, 4-row patterns, one sample
    // playing on channel 0 from the first row of every pattern.
    Module* build(u8 channels = 8, bool started = true) {
        ModuleBuilder b(channels);
        b.order({0, 1, 2, 3}).speed(2).tempo(140);
        const int s = b.sample(100000);
        for (int p = 0; p < 4; ++p) {
            b.pattern(4);
            b.note(p, 0, 0, 48).instrument(p, 0, 0, static_cast<u8>(s));
        }
        // A module that is not started lets a test see the state before play_start.
        if (started) return start(b);
        module = b.build();
        return module;
    }
};

TEST_F(Control, QueriesWithoutAModule) {
    // With no current module the player reports itself paused and its channels muted, while voice
    // index and period are 0.
    EXPECT_EQ(play_current_module(), nullptr);
    EXPECT_EQ(play_active(), 0);
    EXPECT_EQ(play_is_paused(), 1);
    EXPECT_EQ(play_channel_is_muted(0), 1);
    EXPECT_EQ(play_channel_voice_index(0), 0);
    EXPECT_EQ(play_channel_current_period(0), 0);
    // Operations that need a playing module do nothing.
    play_skip_forward();
    play_jump_to(2);
    play_pause_toggle();
    play_channels_mute(0);
    play_set_bpm(100);
    EXPECT_EQ(play_current_module(), nullptr);
}

TEST_F(Control, ActiveBeforeDuringAndAfterTheSong) {
    build(8, false);
    EXPECT_EQ(play_active(), 0);
    play_start(module);
    EXPECT_EQ(play_current_module(), module);
    EXPECT_EQ(lib_active(), 1);
    EXPECT_EQ(play_active(), 1);
    // These 32 ticks play every row once, and the song still counts as active. The 33rd tick finds
    // no further position and ends it.
    kt::run_ticks(4 * 4 * 2);
    EXPECT_EQ(play_active(), 1);
    kt::run_ticks(1);
    EXPECT_EQ(play_active(), 0);
    play_stop();
    EXPECT_EQ(play_current_module(), nullptr);
    EXPECT_EQ(module->suspended, 1);
    EXPECT_EQ(lib_active(), 0);
}

TEST_F(Control, MuteSelectors) {
    build();
    // The first argument is either a channel number or a range mode, and first and last matter
    // only for a mode. Both ends are inclusive: inside 2..5 mutes 2, 3, 4 and 5. A range that is
    // 0..0, reversed or reaches past channel 7 mutes nothing; it is not clipped.
    const struct {
        int arg, first, last;
        std::vector<int> muted;
    } cases[] = {
        {CHAN_RANGE_INSIDE, 2, 5, {2, 3, 4, 5}},
        {CHAN_RANGE_OUTSIDE, 2, 5, {0, 1, 6, 7}},
        {CHAN_RANGE_INSIDE, 0, 0, {}},
        {CHAN_RANGE_INSIDE, 3, 8, {}},
        {CHAN_RANGE_INSIDE, 5, 2, {}},
        {CHAN_RANGE_INSIDE, 0, 7, {0, 1, 2, 3, 4, 5, 6, 7}},
        {6, 0, 0, {6}},
        {8, 0, 0, {}},
        {-1, 0, 0, {}},
    };
    for (const auto& c : cases) {
        // Unmuting all eight channels first keeps one case from leaking into the next.
        play_channels_unmute(CHAN_RANGE_INSIDE, 0, 7);
        play_channels_mute(c.arg, c.first, c.last);
        std::vector<int> muted;
        for (int ch = 0; ch < 8; ++ch)
            if (play_channel_is_muted(static_cast<u8>(ch)) != 0) muted.push_back(ch);
        EXPECT_EQ(muted, c.muted) << c.arg << " " << c.first << ".." << c.last;
    }
    EXPECT_EQ(play_channel_is_muted(8), 1);  // out of range
}

TEST_F(Control, ToggleAndUnmute) {
    build();
    play_channels_toggle(3);
    EXPECT_EQ(play_channel_is_muted(3), 1);
    play_channels_toggle(3);
    EXPECT_EQ(play_channel_is_muted(3), 0);
    // Outside 1..6 mutes 0 and 7. The toggle of 0..1 then flips each channel on its own: 0 becomes
    // audible, 1 becomes muted.
    play_channels_mute(CHAN_RANGE_OUTSIDE, 1, 6);
    play_channels_toggle(CHAN_RANGE_INSIDE, 0, 1);
    EXPECT_EQ(play_channel_is_muted(0), 0);
    EXPECT_EQ(play_channel_is_muted(1), 1);
    play_channels_unmute(7);
    EXPECT_EQ(play_channel_is_muted(7), 0);
}

TEST_F(Control, SpeedTempoAndVolumeLimits) {
    build();
    const struct {
        u16 in, want;
    } speeds[] = {{0, 1}, {40, 32}, {32, 32}, {5, 5}};
    for (const auto& c : speeds) {
        // A nonzero tick makes a restart of the row visible, should the speed change cause one.
        module->tick = 1;
        play_set_ticks_per_row(c.in);
        EXPECT_EQ(module->speed, c.want) << c.in;
        EXPECT_EQ(module->tick, 1);  // the row count is not restarted
    }
    const struct {
        u16 in;
        u16 flags;
        // The lower limit is 32. The upper limit is 255 unless the module has MOD_WIDE_TEMPO,
        // which lets 300 through.
        u16 want;
    } tempos[] = {{20, 0, 32}, {300, 0, 255}, {300, MOD_WIDE_TEMPO, 300}, {180, 0, 180}};
    for (const auto& c : tempos) {
        module->flags = c.flags;
        play_set_bpm(c.in);
        EXPECT_EQ(module->bpm, c.want) << c.in;
    }
    const struct {
        s16 in, want;
    } volumes[] = {{-5, 0}, {200, 128}, {77, 77}};
    for (const auto& c : volumes) {
        play_set_song_volume(c.in);
        EXPECT_EQ(module->volume, c.want) << c.in;
    }
}

TEST_F(Control, JumpToZeroRewindsJumpElsewhereKeepsTheTempo) {
    build();
    // Eight ticks play position 0, and the ninth is the first of position 1.
    kt::run_ticks(9);  // into position 1
    EXPECT_EQ(module->position, 1);
    play_set_ticks_per_row(3);
    play_set_bpm(200);
    play_jump_to(3);
    EXPECT_EQ(module->speed, 3);
    EXPECT_EQ(module->bpm, 200);
    play_handle_tick();
    EXPECT_EQ(module->position, 3);
    EXPECT_EQ(module->row, 0);

    // Jumping to 0 restores the initial speed 2 and tempo 140 and clears the time at once, before
    // another tick is handled.
    play_jump_to(0);
    EXPECT_EQ(module->speed, 2);
    EXPECT_EQ(module->bpm, 140);
    EXPECT_EQ(module->song_time, 0u);
    play_handle_tick();
    EXPECT_EQ(module->position, 0);
    EXPECT_EQ(module->row, 0);
}

TEST_F(Control, PositionOperationsStopAllVoices) {
    build();
    kt::run_ticks(1);
    ASSERT_NE(module->voices[0].params.sample, nullptr);
    FakeDriver::clear();
    play_skip_forward();
    // One stop for each of the eight voices, although just one had a sample.
    EXPECT_EQ(FakeDriver::count(VoiceOp::Stop), 8);
    EXPECT_EQ(module->voices[0].params.sample, nullptr);
    EXPECT_EQ(module->channels[0].params.sample, nullptr);
    play_handle_tick();
    EXPECT_EQ(module->position, 1);
    EXPECT_EQ(module->row, 0);
}

TEST_F(Control, SkipBackFromTheFirstPositionWrapsToTheLast) {
    build();
    kt::run_ticks(1);
    play_skip_back();
    play_handle_tick();
    EXPECT_EQ(module->position, 3);
    play_skip_back();
    play_handle_tick();
    EXPECT_EQ(module->position, 2);
}

TEST_F(Control, JumpPastTheEndEndsTheSong) {
    build();
    kt::run_ticks(1);
    // The position is held at 4, the number of positions, and the song is over without waiting for
    // a tick.
    play_jump_to(50);
    EXPECT_EQ(module->position, 4);
    EXPECT_EQ(play_active(), 0);
    FakeDriver::clear();
    kt::run_ticks(5);
    EXPECT_TRUE(FakeDriver::calls().empty());
}

TEST_F(Control, PauseHoldsTheSongAndSkipForwardResumes) {
    build();
    kt::run_ticks(3);
    play_pause_toggle();
    EXPECT_EQ(play_is_paused(), 1);
    const u32 time = module->song_time;
    const u16 row = module->row;
    FakeDriver::clear();
    kt::run_ticks(10);
    EXPECT_EQ(module->song_time, time);
    EXPECT_EQ(module->row, row);
    EXPECT_TRUE(FakeDriver::calls().empty());
    play_skip_forward();
    EXPECT_EQ(play_is_paused(), 0);
    play_handle_tick();
    EXPECT_EQ(module->position, 1);
    // Skipping resumes the clock from where the pause held it; it does not reset the song time.
    EXPECT_GT(module->song_time, time);
}

TEST_F(Control, ChannelQueries) {
    build();
    EXPECT_EQ(play_channel_voice_index(2), 0);
    kt::run_ticks(1);
    EXPECT_EQ(play_channel_current_period(0), 1712);
    EXPECT_EQ(play_channel_voice_index(0), 0);
    // With a module playing, a channel out of range gives -1, unlike the 0 returned when no module
    // is current.
    EXPECT_EQ(play_channel_voice_index(8), -1);
    EXPECT_EQ(play_channel_current_period(8), 0);
}

TEST_F(Control, StartingAnotherModuleParksTheFirst) {
    build();
    kt::run_ticks(1);
    ModuleBuilder other(2);
    other.order({0}).pattern(4);
    Module* second = other.build();
    ASSERT_NE(second, nullptr);
    FakeDriver::clear();
    play_start(second);
    EXPECT_EQ(module->suspended, 1);
    EXPECT_EQ(play_current_module(), second);
    // The eight stops belong to the first module's voices; the second has only two channels.
    EXPECT_EQ(FakeDriver::count(VoiceOp::Stop), 8);
    // Restarting the playing module stops nothing.
    FakeDriver::clear();
    play_start(second);
    EXPECT_EQ(FakeDriver::count(VoiceOp::Stop), 0);
    // The fixture's module is still the first one, so the second is freed here. Freeing the
    // playing module also leaves the player without a current one.
    kt::free_module(second);
    EXPECT_EQ(play_current_module(), nullptr);
}

}  // namespace
