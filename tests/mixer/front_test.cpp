// The mixer front end: the dispatch table is bound to one engine by
// mix_select_engine, and the mode bit is only consulted again at the next
// mix_init or mix_shutdown.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kestal/core.h"
#include "kestal/mixer.h"
#include "mixer/hq.h"
#include "mixer/std.h"
#include "tests/mixer/mix_support.h"

using namespace kestal;

namespace {

// Fixture for the tests of the dispatch table: each starts from a reset context and fixed output
// settings, then chooses its engine by writing out_mode itself before selecting or initialising.
class MixerFront : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset undoes the binding left by the previous test, whose teardown ends by selecting
        // an engine; without it the check for the initial table would depend on test order.
        ctx_reset_default();
        out_frequency = 44100;
        out_bpm = 125;
        // Four voices make 3 the highest usable index, which the tests below do reach.
        out_soft_voices = 4;
        out_player_hook = nullptr;
    }
    // Stopping and shutting down come before the settings are restored, so the engine is closed
    // under the mode the test left. The final select then binds the table again for the restored
    // mode.
    void TearDown() override {
        mix_play_stop();
        mix_shutdown();
        saved.restore();
        mix_select_engine();
    }
    mix_test::SavedSettings saved;
};

TEST_F(MixerFront, SelectReturnsTheModeBitAndBindsEverySlot) {
    Context& c = ctx();
    EXPECT_EQ(c.mix_engine, &mix_initial_ops) << "a context starts with init and shutdown only";
    out_mode = MODE_16BIT | MODE_STEREO | MODE_HQ_MIXER;
    // The result is the mode bit itself, not 0 or 1, and the 16-bit and stereo bits also set in
    // out_mode do not appear in it.
    EXPECT_EQ(mix_select_engine(), 0x0010);
    EXPECT_EQ(c.mix_engine, &mix_hq_ops);

    out_mode = MODE_16BIT | MODE_STEREO;
    EXPECT_EQ(mix_select_engine(), 0);
    EXPECT_EQ(c.mix_engine, &mix_std_ops);
    // Every one of the 24 slots of both engines' tables is filled; the first
    // table fills init and shutdown alone.
    static_assert(sizeof(MixEngineOps) == 24 * sizeof(void (*)()));
    // Reads the table as raw pointer-sized pieces, so slots with different signatures can be
    // tested for null alike. This relies on the size assertion above: 24 pointers with no padding.
    const auto filled = [](const MixEngineOps& table) {
        std::vector<bool> slots(24);
        const auto* bytes = reinterpret_cast<const unsigned char*>(&table);
        for (std::size_t k = 0; k < 24; ++k) {
            void (*slot)() = nullptr;
            std::memcpy(&slot, bytes + k * sizeof slot, sizeof slot);
            slots[k] = slot != nullptr;
        }
        return slots;
    };
    EXPECT_EQ(filled(mix_std_ops), std::vector<bool>(24, true));
    EXPECT_EQ(filled(mix_hq_ops), std::vector<bool>(24, true));
    std::vector<bool> first(24, false);
    // Init and shutdown must be the first two slots; an entry moved ahead of them fails here.
    first[0] = first[1] = true;
    EXPECT_EQ(filled(mix_initial_ops), first);
}

// Each slot of an engine table reaches that engine's operation on the
// context's own record.
TEST_F(MixerFront, TableSlotsReachTheirEngineRecord) {
    Context& c = ctx();
    out_mode = MODE_16BIT | MODE_STEREO | MODE_SOFT_MUSIC;
    // Calls go straight through the named table, so the engine bound to the context plays no part.
    ASSERT_EQ(mix_std_ops.init(c), 0);
    ASSERT_EQ(mix_std_ops.set_voice_count(c), 0);
    mix_std_ops.voice_set_frequency(c, 2, 12345);
    EXPECT_EQ(std_engine().voices[2].frequency, 12345u);
    EXPECT_EQ(mix_std_ops.voice_get_frequency(c, 2), 12345u);
    // Shutdown leaves the voices null, which lets the last check notice a high-quality slot that
    // wrongly sets up the standard record.
    mix_std_ops.shutdown(c);
    EXPECT_EQ(std_engine().voices, nullptr);

    out_mode = MODE_16BIT | MODE_STEREO | MODE_SOFT_MUSIC | MODE_HQ_MIXER;
    ASSERT_EQ(mix_hq_ops.init(c), 0);
    ASSERT_EQ(mix_hq_ops.set_voice_count(c), 0);
    mix_hq_ops.voice_play(c, 3, 0, 9, 100, 0, 0, 0);
    EXPECT_EQ(hq_engine().voices[3].start_frame, 9u);
    EXPECT_EQ(std_engine().voices, nullptr) << "the other engine's record is untouched";
}

TEST_F(MixerFront, HighQualityInitReachesTheHighQualityEngineUntilReinit) {
    out_mode = MODE_16BIT | MODE_STEREO | MODE_SOFT_MUSIC | MODE_HQ_MIXER;
    ctx().mix_engine = &mix_std_ops;  // start from the standard engine's init
    ASSERT_EQ(mix_init(), 0);
    ASSERT_EQ(mix_set_voice_count(), 0);
    ASSERT_NE(hq_engine().voices, nullptr);
    mix_voice_play(1, 0, 5, 100, 0, 0, 0);
    EXPECT_EQ(hq_engine().voices[1].start_pending, 1);
    EXPECT_EQ(hq_engine().voices[1].start_frame, 5u);

    // Clearing the bit changes nothing until the engine is re-initialised.
    out_mode = static_cast<u16>(out_mode & ~MODE_HQ_MIXER);
    // Start frame 6 must land in the high-quality record although the bit is now clear.
    mix_voice_play(2, 0, 6, 100, 0, 0, 0);
    EXPECT_EQ(hq_engine().voices[2].start_frame, 6u);
    EXPECT_EQ(ctx().mix_engine, &mix_hq_ops);

    mix_shutdown();  // rebinds for the current mode
    EXPECT_EQ(ctx().mix_engine, &mix_std_ops);
    ASSERT_EQ(mix_init(), 0);
    ASSERT_EQ(mix_set_voice_count(), 0);
    mix_voice_play(3, 0, 7, 100, 0, 0, 0);
    ASSERT_NE(std_engine().voices, nullptr);
    EXPECT_EQ(std_engine().voices[3].start_frame, 7u);
    EXPECT_EQ(std_engine().voices[3].start_pending, 1);
}

TEST_F(MixerFront, OperationsForwardTheirArgumentsUnchanged) {
    out_mode = MODE_16BIT | MODE_SOFT_MUSIC;
    ASSERT_EQ(mix_init(), 0);
    ASSERT_EQ(mix_set_voice_count(), 0);
    ASSERT_EQ(mix_play_start(), 0);
    mix_voice_set_volume(2, 77);
    mix_voice_set_frequency(2, 22050);
    mix_voice_set_panning(2, 33);
    // The numeric arguments all differ, so two swapped in forwarding would show up in the fields
    // below.
    mix_voice_play(2, 9, 1, 2000, 300, 1500, SMP_LOOP | SMP_BIDI);
    const MixerVoice& v = std_engine().voices[2];
    EXPECT_EQ(v.volume, 77);
    EXPECT_EQ(mix_voice_get_volume(2), 77);
    EXPECT_EQ(mix_voice_get_frequency(2), 22050u);
    EXPECT_EQ(mix_voice_get_panning(2), 33u);
    EXPECT_EQ(v.sample_handle, 9);
    EXPECT_EQ(v.start_frame, 1u);
    EXPECT_EQ(v.sample_length, 2000u);
    EXPECT_EQ(v.loop_start, 300u);
    EXPECT_EQ(v.loop_end, 1500u);
    EXPECT_EQ(v.sample_flags, SMP_LOOP | SMP_BIDI);
    // Nothing has been mixed since the play call, so the voice still reports stopped.
    EXPECT_EQ(mix_voice_stopped(2), 1);
    EXPECT_EQ(mix_free_sample_space(SAMPLE_KIND_SOFTWARE), 0u);
    // The non-zero fill proves that the zero read back was written by the call.
    std::vector<u8> out(64, 0x5A);
    EXPECT_EQ(mix_write_silence(out.data(), 64), 64u);
    EXPECT_EQ(out[0], 0);
    // A 16-bit mono frame takes 2 bytes, so 63 bytes hold 31 whole frames, or 62 bytes.
    EXPECT_EQ(mix_write_bytes(out.data(), 63), 62u);
}

}  // namespace
