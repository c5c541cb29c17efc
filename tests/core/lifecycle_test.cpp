// Library life cycle and voice set-up, driven through a scripted driver.

#include <gtest/gtest.h>

#include <string>

#include "fake_driver.h"
#include "core/lifecycle.h"
#include "kestal/core.h"
#include "kestal/drivers.h"
#include "kestal/error.h"
#include "kestal/module.h"
#include "kestal/player.h"

using namespace kestal;

namespace {

// The tests run the library through initialisation, voice set-up, output, reset and exit on top of
// the scripted driver, and compare the library's state with the calls the driver received. The
// usual order is to choose the fake through out_device, call lib_init, set voices, then enable
// output. Answers placed in fake::state decide which path a call takes, and the counters there
// show which driver slots ran. The error handler adds how often a failure was reported and whether
// the library was busy at that moment.
int g_handler_calls = 0;
int g_busy_seen = -1;
void handler() {
    ++g_handler_calls;
    g_busy_seen = lib_state().busy;
}

// Gives each test a fresh default context with the fake registered and the counting handler
// installed. reset_world carries an installed handler across the context reset, so a test may call
// it again between table rows without losing the handler.
class Lifecycle : public testing::Test {
protected:
    void SetUp() override {
        fake::reset_world();
        g_handler_calls = 0;
        g_busy_seen = -1;
        saved_handler_ = err_set_handler(handler);
    }
    void TearDown() override {
        // The handler in place now is the one reset_world keeps, so the previous one goes back
        // first.
        err_set_handler(saved_handler_);
        // Also calls lib_exit if the fake is still the active driver, so no later test starts with
        // it open.
        fake::reset_world();
    }
    // A failed ASSERT in here leaves only this helper, not the test that called it.
    void init_fake() {
        out_device = fake::device();
        // Device 0 means automatic selection, so a fake numbered 0 could not be chosen by number.
        ASSERT_NE(out_device, 0);
        ASSERT_EQ(lib_init(nullptr), 0);
    }

private:
    ErrorHandler saved_handler_ = nullptr;
};

TEST_F(Lifecycle, InitialSettings) {
    // Values a fresh process starts with that no test here changes.
    EXPECT_EQ(out_frequency, 44100);
    EXPECT_EQ(out_reverb, 0);
    EXPECT_EQ(out_bpm, 125);
    EXPECT_EQ(out_player_hook, &play_handle_tick);
    // Pins the numeric values of the flags: 0x0F holds four set bits and 0x0100 the fifth, for
    // five flags in all.
    EXPECT_EQ(MODE_16BIT | MODE_STEREO | MODE_SOFT_SFX | MODE_SOFT_MUSIC | MODE_SURROUND, 0x010F);
    EXPECT_EQ(lib_version(), 0x3010Au);
    // Contexts may be used in threads, one thread per context at a time.
    EXPECT_EQ(lib_threads_supported(), 1);
    EXPECT_EQ(lib_threads_supported(), 1);
}

TEST_F(Lifecycle, PlayerHookSwap) {
    PlayerHook original = out_player_hook;
    // The unary plus turns the lambda into a plain function pointer, which can be stored in the
    // hook and compared with it.
    auto other = +[] {};
    EXPECT_EQ(lib_set_player_hook(other), original);
    EXPECT_EQ(out_player_hook, other);
    EXPECT_EQ(lib_set_player_hook(original), other);
}

TEST_F(Lifecycle, InitSelectsTheNumberedDriverAndPassesParameters) {
    out_device = fake::device();
    ASSERT_EQ(lib_init("rate=8000,mono"), 0);
    EXPECT_EQ(lib_state().driver, &fake::record);
    EXPECT_EQ(lib_state().initialized, 1);
    EXPECT_EQ(lib_state().busy, 0);
    EXPECT_EQ(lib_state().last_device, static_cast<s16>(fake::device()));
    // Fatal on purpose: with an empty list the index below would read past its end.
    ASSERT_EQ(fake::state.params.size(), 1u);
    EXPECT_EQ(fake::state.params[0], "rate=8000,mono");
    EXPECT_EQ(fake::state.inits, 1);
    EXPECT_EQ(lib_state().output_active, 0) << "initialisation does not start output";
    EXPECT_EQ(out_num_voices, 0) << "nor set voices";
    EXPECT_EQ(g_handler_calls, 0);
}

// The rows fail one step later each time: at the device number, at detection, and in the driver's
// own init. Only the last reaches the init slot, and there a failed init is still followed by one
// shutdown. All three leave the silent driver selected and the busy flag set.
TEST_F(Lifecycle, InitFailures) {
    struct Case {
        const char* label;
        // The fake is registered behind the built-in drivers, so its number plus 5 lies past the
        // end of the list.
        int device_offset;  // added to the fake's number
        int detect, init_result, init_error;
        int expected_error;
        int expected_inits, expected_shutdowns;
        int busy_after;
    };
    const Case cases[] = {
        {"device number past the list", 5, 1, 0, 0, ERR_DEVICE_RANGE, 0, 0, 1},
        {"selected driver not detected", 0, 0, 0, 0, ERR_DEVICE_NOT_DETECTED, 0, 0, 1},
        {"driver init fails with its own code", 0, 1, 1, ERR_FILE_OPEN, ERR_FILE_OPEN, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fake::reset_world();
        // reset_world clears the fake's records but not this counter, which belongs to the test.
        g_handler_calls = 0;
        // The answers have to be set after reset_world, which replaces the whole fake::state.
        fake::state.detect_result = c.detect;
        fake::state.init_result = c.init_result;
        fake::state.init_error = c.init_error;
        out_device = static_cast<u16>(fake::device() + c.device_offset);
        EXPECT_EQ(lib_init(nullptr), 1);
        EXPECT_EQ(lib_error, c.expected_error);
        EXPECT_EQ(g_handler_calls, 1);
        EXPECT_EQ(g_busy_seen, 1) << "the handler can tell a failure inside lib_init";
        EXPECT_EQ(lib_state().busy, c.busy_after);
        EXPECT_EQ(lib_state().driver, &nosound_driver);
        EXPECT_EQ(lib_state().initialized, 0);
        EXPECT_EQ(fake::state.inits, c.expected_inits);
        EXPECT_EQ(fake::state.shutdowns, c.expected_shutdowns);
    }
}

TEST_F(Lifecycle, DeviceNineIsOutOfRange) {
    out_device = 9;
    // Guards the premise: if enough drivers were registered for 9 to be a real number, the test
    // would no longer check the range.
    ASSERT_LT(fake::device(), 9);
    EXPECT_EQ(lib_init("x"), 1);
    EXPECT_EQ(lib_error, ERR_DEVICE_RANGE);
    EXPECT_TRUE(fake::state.params.empty());
}

// With every built-in driver made undetectable the scripted one is the first
// that answers, which shows how automatic selection counts and what it skips.
TEST_F(Lifecycle, AutomaticSelectionDropsParameters) {
    // Each entry keeps the driver's real table and owns an altered copy. The driver is pointed at
    // the copy, so the shared table itself is never written.
    struct DetectSwap {
        Driver* driver;
        const DriverOps* saved;
        DriverOps undetectable;
    };
    DetectSwap swaps[] = {{&nosound_driver, nosound_driver.ops, *nosound_driver.ops},
                          {&stdout_driver, stdout_driver.ops, *stdout_driver.ops},
                          {&wav_driver, wav_driver.ops, *wav_driver.ops}};
    // The loop must take references: the driver keeps a pointer to s.undetectable, and a copy made
    // for one pass would be gone after it.
    for (DetectSwap& s : swaps) {
        s.undetectable.detect = +[](Context&) { return 0; };
        s.driver->ops = &s.undetectable;
    }
    out_device = 0;
    int result = lib_init("name.wav");
    // Restored before the checks, because the altered tables live in this function and the drivers
    // would otherwise point at dead storage once it returns.
    for (DetectSwap& s : swaps) s.driver->ops = s.saved;

    EXPECT_EQ(result, 0);
    // Automatic selection writes the number it chose back into out_device, replacing the 0.
    EXPECT_EQ(out_device, fake::device());
    EXPECT_EQ(lib_state().driver, &fake::record);
    EXPECT_TRUE(fake::state.params.empty()) << "automatic selection drops the parameters";
    // Once found, the driver goes through the same look-up as a numbered one:
    // it is asked to detect again before it is opened.
    EXPECT_EQ(fake::state.detects, 2);
    EXPECT_EQ(fake::state.inits, 1);
}

TEST_F(Lifecycle, ExitBeforeAnyInitIsSafe) {
    lib_state().driver = nullptr;
    lib_exit();
    EXPECT_EQ(lib_state().driver, &nosound_driver);
    EXPECT_EQ(lib_state().initialized, 0);
    EXPECT_EQ(fake::state.shutdowns, 0);
    // lib_exit has just installed the silent driver, so the pointer is cleared again to try the
    // other calls with no driver at all. The two that return a result report 1; lib_update and
    // lib_disable_output simply have to return.
    lib_state().driver = nullptr;
    EXPECT_EQ(lib_set_num_voices(4, 4), 1) << "no driver to set voices for";
    EXPECT_EQ(lib_enable_output(), 1);
    lib_update();
    lib_disable_output();
}

TEST_F(Lifecycle, ExitShutsDownAndClearsCounts) {
    init_fake();
    ASSERT_EQ(lib_set_num_voices(6, 2), 0);
    // Output is left running so that lib_exit has something to stop; the single stop counted below
    // comes from it.
    ASSERT_EQ(lib_enable_output(), 0);
    u8 soft = out_soft_voices;
    lib_exit();
    EXPECT_EQ(fake::state.stops, 1);
    EXPECT_EQ(fake::state.shutdowns, 1);
    EXPECT_EQ(out_music_voices, 0);
    EXPECT_EQ(out_sfx_voices, 0);
    EXPECT_EQ(out_num_voices, 0);
    EXPECT_EQ(out_soft_voices, soft) << "hard and soft counts keep their values";
    EXPECT_TRUE(lib_state().voice_samples.empty());
    EXPECT_TRUE(lib_state().sfx_flags.empty());
    EXPECT_EQ(lib_state().driver, &nosound_driver);
    EXPECT_EQ(lib_state().output_active, 0);
    lib_state().driver = nullptr;
}

// --- voice set-up -------------------------------------------------------------

TEST_F(Lifecycle, SetNumVoicesSoftwareMixed) {
    init_fake();
    ASSERT_EQ(lib_set_num_voices(16, 4), 0);
    EXPECT_EQ(out_music_voices, 16);
    EXPECT_EQ(out_sfx_voices, 4);
    // Both kinds are mixed in software here, so 16 + 4 = 20 voices all land in the soft count and
    // none in the hard one.
    EXPECT_EQ(out_soft_voices, 20);
    EXPECT_EQ(out_hard_voices, 0);
    EXPECT_EQ(out_num_voices, 20);
    EXPECT_EQ(fake::state.set_voices, 1);
    EXPECT_FALSE(lib_state().voice_samples.empty());
    EXPECT_FALSE(lib_state().sfx_flags.empty());
    // Every newly created voice gets one stop call, which makes 20.
    EXPECT_EQ(fake::state.stopped_voices.size(), 20u);
    EXPECT_EQ(lib_state().busy, 0);
    EXPECT_EQ(lib_state().sfx_next, 0);
}

TEST_F(Lifecycle, SetNumVoicesZeroZeroChangesNothing) {
    init_fake();
    ASSERT_EQ(lib_set_num_voices(8, 2), 0);
    // The array addresses are kept as well as the sizes, so a reallocation with equal contents
    // would be noticed too.
    Sample* const* samples = lib_state().voice_samples.data();
    const u8* flags = lib_state().sfx_flags.data();
    int calls = fake::state.set_voices;
    // Asking for no voices is refused with 1, yet it is not treated like a driver failure: the
    // library stays up with its 8 + 2 voices.
    EXPECT_EQ(lib_set_num_voices(0, 0), 1);
    EXPECT_EQ(out_music_voices, 8);
    EXPECT_EQ(out_sfx_voices, 2);
    EXPECT_EQ(out_num_voices, 10);
    EXPECT_EQ(lib_state().voice_samples.data(), samples);
    EXPECT_EQ(lib_state().voice_samples.size(), 10u);
    EXPECT_EQ(lib_state().sfx_flags.data(), flags);
    EXPECT_EQ(lib_state().sfx_flags.size(), 2u);
    EXPECT_EQ(fake::state.set_voices, calls);
}

TEST_F(Lifecycle, SetNumVoicesMinusOneKeepsACount) {
    init_fake();
    ASSERT_EQ(lib_set_num_voices(8, 2), 0);
    // -1 leaves a count as it is: (8, 2) followed by (-1, 4) gives 8 and 4, 12 in total, and (3,
    // -1) then gives 3 and 4.
    ASSERT_EQ(lib_set_num_voices(-1, 4), 0);
    EXPECT_EQ(out_music_voices, 8);
    EXPECT_EQ(out_sfx_voices, 4);
    EXPECT_EQ(out_num_voices, 12);
    ASSERT_EQ(lib_set_num_voices(3, -1), 0);
    EXPECT_EQ(out_music_voices, 3);
    EXPECT_EQ(out_sfx_voices, 4);
}

// Each kind of voice counts against the device limit or the software limit, depending on its mode
// bit, and is reduced until it fits. With a device limit of 16, a request for 16 + 16 ends as 8 +
// 8; with 12, a request for 12 + 12 ends as 8 + 4, where the floors show. When only music is on a
// device without voices, music drops to 0 and the 4 software effects stay.
TEST_F(Lifecycle, HardwareAndSoftwareLimits) {
    struct Case {
        const char* label;
        // A set bit puts that kind of voice in software; a clear one puts it on the device.
        u16 mode_soft_bits;
        u8 max_hard, max_soft;
        int music, sfx;
        int want_music, want_sfx;  // -1: only check the invariants
    };
    const Case cases[] = {
        {"no device voices and nothing soft", 0, 0, 255, 8, 4, 0, 0},
        {"device limit forces each count down", 0, 6, 255, 8, 9, -1, -1},
        {"alternating reduction to the limit", 0, 16, 255, 16, 16, 8, 8},
        {"floors of 4 and 8 hold when the limit allows", 0, 12, 255, 12, 12, 8, 4},
        {"limit below what the floors allow still ends", 0, 5, 255, 8, 8, -1, -1},
        {"only music on the device", MODE_SOFT_SFX, 0, 255, 8, 4, 0, 4},
        {"software limit", MODE_SOFT_SFX | MODE_SOFT_MUSIC, 0, 20, 16, 16, 10, 10},
        {"software total above a byte is reduced, not wrapped",
         MODE_SOFT_SFX | MODE_SOFT_MUSIC, 0, 255, 200, 100, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fake::reset_world();
        // Set after reset_world, which puts the limits back to 0 and 255, and before the library
        // is initialised.
        fake::record.max_hard_voices = c.max_hard;
        fake::record.max_soft_voices = c.max_soft;
        // Clears both software bits before adding the row's own, so the default mode cannot leak
        // into a row; the other mode bits stay.
        out_mode = static_cast<u16>((out_mode & ~(MODE_SOFT_SFX | MODE_SOFT_MUSIC)) |
                                    c.mode_soft_bits);
        init_fake();
        ASSERT_EQ(lib_set_num_voices(c.music, c.sfx), 0);
        if (c.want_music >= 0) {
            EXPECT_EQ(out_music_voices, c.want_music);
        }
        if (c.want_sfx >= 0) {
            EXPECT_EQ(out_sfx_voices, c.want_sfx);
        }
        EXPECT_LE(out_hard_voices, c.max_hard);
        EXPECT_LE(out_soft_voices, c.max_soft);
        EXPECT_EQ(out_num_voices, out_hard_voices + out_soft_voices);
        // Matters most for 200 + 100: a sum of 300 wrapped to a byte would be 44, which passes the
        // limit checks but not this one.
        EXPECT_EQ(out_num_voices, out_music_voices + out_sfx_voices);
        lib_exit();
    }
}

TEST_F(Lifecycle, SetVoicesFailureShutsDown) {
    init_fake();
    // Scripted after initialisation has succeeded, so the failure belongs to the voice set-up
    // alone. It is not just reported: the driver is shut down and the library falls back to the
    // silent one.
    fake::state.set_voices_result = 1;
    fake::state.set_voices_error = ERR_MIXER_FAILURE;
    EXPECT_EQ(lib_set_num_voices(8, 4), 1);
    EXPECT_EQ(fake::state.shutdowns, 1);
    EXPECT_EQ(g_handler_calls, 1);
    EXPECT_EQ(lib_state().busy, 1);
    // None of the counts can be negative, so a sum of 0 proves that all five are 0.
    EXPECT_EQ(out_music_voices + out_sfx_voices + out_hard_voices + out_soft_voices +
                  out_num_voices,
              0);
    EXPECT_EQ(lib_state().driver, &nosound_driver);
    lib_state().driver = nullptr;
}

TEST_F(Lifecycle, SetVoicesWhilePlayingRestartsOutputAndResetsNewVoices) {
    init_fake();
    ASSERT_EQ(lib_set_num_voices(4, 0), 0);
    ASSERT_EQ(lib_enable_output(), 0);
    // Drops the stop calls made for the first four voices, so the list shows only what the second
    // request does.
    fake::state.stopped_voices.clear();
    ASSERT_EQ(lib_set_num_voices(6, 0), 0);
    // One stop and a second start: running output is halted for the change and resumed afterwards.
    EXPECT_EQ(fake::state.stops, 1);
    EXPECT_EQ(fake::state.starts, 2);
    EXPECT_EQ(lib_state().output_active, 1);
    // Going from 4 to 6 voices touches only the new ones, numbers 4 and 5; voices 0 to 3 are not
    // stopped.
    EXPECT_EQ(fake::state.stopped_voices, (std::vector<u8>{4, 5}));
}

// --- output control -----------------------------------------------------------

TEST_F(Lifecycle, OutputStartStopAndUpdate) {
    init_fake();
    lib_update();
    EXPECT_EQ(fake::state.updates, 0) << "no updates while output is stopped";

    fake::state.start_result = 1;
    EXPECT_EQ(lib_enable_output(), 1);
    EXPECT_EQ(lib_active(), 0);
    // A failed start leaves the busy flag set; the successful one below clears it.
    EXPECT_EQ(lib_state().busy, 1);

    fake::state.start_result = 0;
    ASSERT_EQ(lib_enable_output(), 0);
    EXPECT_EQ(lib_active(), 1);
    EXPECT_EQ(lib_state().busy, 0);
    EXPECT_EQ(lib_enable_output(), 0);
    EXPECT_EQ(fake::state.starts, 2) << "an active output is not started again";

    // The module below is a local object, so the global pointer has to be put back before the test
    // ends.
    Module* saved = play_module;
    Module paused{};
    paused.suspended = 1;
    play_module = nullptr;
    // Four updates follow. No module counts as a normal update, a suspended module goes to
    // update_paused, a suspended module without that slot calls nothing, and a resumed one is
    // normal again. That makes 2 normal updates and 1 paused.
    lib_update();
    play_module = &paused;
    lib_update();
    fake::record.update_paused = nullptr;
    lib_update();
    fake::record.update_paused = fake::update_paused;
    paused.suspended = 0;
    lib_update();
    play_module = saved;
    EXPECT_EQ(fake::state.updates, 2);
    EXPECT_EQ(fake::state.paused_updates, 1);

    lib_disable_output();
    // The second call finds output already inactive, so the driver still sees just one stop.
    lib_disable_output();
    EXPECT_EQ(fake::state.stops, 1);
    EXPECT_EQ(lib_active(), 0);
}

// The steps build on each other: the library and the fake's counters carry over, so the expected
// numbers are running totals and the order of the blocks matters.
TEST_F(Lifecycle, ResetPaths) {
    // Not initialised: a reset is an initialisation.
    out_device = fake::device();
    ASSERT_EQ(lib_reset(nullptr), 0);
    EXPECT_EQ(fake::state.inits, 1);
    EXPECT_EQ(fake::state.resets, 0);

    // With a reset slot and the same device: the driver resets in place and
    // output that was running is started again.
    ASSERT_EQ(lib_enable_output(), 0);
    ASSERT_EQ(lib_reset("p"), 0);
    EXPECT_EQ(fake::state.resets, 1);
    EXPECT_EQ(fake::state.stops, 1);
    // One start came from lib_enable_output and the second from the reset.
    EXPECT_EQ(fake::state.starts, 2);
    EXPECT_EQ(lib_state().output_active, 1);

    // Without a reset slot the driver is shut down and initialised again.
    fake::record.reset = nullptr;
    ASSERT_EQ(lib_reset("q"), 0);
    EXPECT_EQ(fake::state.shutdowns, 1);
    EXPECT_EQ(fake::state.inits, 2);
    EXPECT_EQ(fake::state.params.back(), "q");

    // A failing reset shuts the library down.
    fake::record.reset = fake::reset;
    fake::state.reset_result = 1;
    // The fake's reset slot only returns its answer and stores no code, so the test supplies one
    // for the handler's report.
    lib_error = ERR_DEVICE_INIT;
    g_handler_calls = 0;
    EXPECT_EQ(lib_reset(nullptr), 1);
    EXPECT_EQ(lib_state().initialized, 0);
    EXPECT_EQ(lib_state().driver, &nosound_driver);
    EXPECT_EQ(g_handler_calls, 1);
    lib_state().driver = nullptr;
}

TEST_F(Lifecycle, ResetWhoseReinitialisationFailsShutsDown) {
    // Removed before initialisation so that the later lib_reset has to shut the driver down and
    // initialise it again.
    fake::record.reset = nullptr;
    init_fake();
    ASSERT_EQ(lib_set_num_voices(4, 2), 0);
    ASSERT_EQ(lib_enable_output(), 0);
    // Set only now, so the first initialisation succeeds and the one inside lib_reset fails.
    fake::state.init_result = 1;
    fake::state.init_error = ERR_DEVICE_INIT;
    EXPECT_EQ(lib_reset(nullptr), 1);
    EXPECT_EQ(lib_error, ERR_DEVICE_INIT);
    EXPECT_EQ(g_handler_calls, 2) << "once by the failed initialisation, once by the reset";
    EXPECT_EQ(fake::state.inits, 2);
    EXPECT_EQ(lib_state().initialized, 0);
    EXPECT_EQ(lib_state().output_active, 0);
    EXPECT_EQ(lib_state().driver, &nosound_driver);
    // The 4 + 2 voices set before the reset are gone as well; a failed reset keeps nothing of the
    // earlier set-up.
    EXPECT_EQ(out_num_voices, 0);
    EXPECT_TRUE(lib_state().voice_samples.empty());
    lib_state().driver = nullptr;
}

}  // namespace
