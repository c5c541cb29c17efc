// The random generator of the effects: its sequence, its restart when a song
// starts, and the renders it makes repeatable.

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "core/context.h"
#include "player/passes.h"
#include "player/random.h"
#include "support/module_builder.h"

using namespace kestal;

namespace {

using kt::FakeDriver;
using kt::ModuleBuilder;

#if defined(__GLIBC__)
TEST(PlayRandom, GivesTheCLibrarySequenceForEverySeed) {
    // The renders that came before the generator drew from rand() after
    // srand(1); other seeds check the seeding arithmetic, including seeds
    // above 2^31 (negative as the C library's 32-bit word) and 0 (taken as 1).
    for (const u32 seed : {1u, 0u, 2u, 1234u, 2147483646u, 2147483647u, 2147483648u, 0xFFFFFFFFu}) {
        PlayRandom random;
        random.seed(seed);
        std::srand(seed);
        for (int i = 0; i < 5000; ++i) {
            const u32 want = static_cast<u32>(std::rand());
            ASSERT_EQ(random.next(), want) << "seed " << seed << ", value " << i;
        }
    }
    std::srand(1);
}

TEST(PlayRandom, ANewContextStartsWhereTheCLibraryStartsWithoutSeeding) {
    Context* c = ctx_create();
    ASSERT_NE(c, nullptr);
    std::srand(1);
    {
        const ContextScope scope(c);
        for (int i = 0; i < 400; ++i) ASSERT_EQ(fx_random(32768), std::rand() & 0x7FFF) << i;
    }
    ctx_destroy(c);
}
#endif

TEST(PlayRandom, TheSameSeedGivesTheSameValuesAndOthersDiffer) {
    PlayRandom a;
    PlayRandom b;
    b.seed(PlayRandom::START_SEED);
    PlayRandom other;
    other.seed(99);
    int differing = 0;
    for (int i = 0; i < 1000; ++i) {
        const u32 v = a.next();
        ASSERT_EQ(v, b.next()) << i;
        ASSERT_LE(v, PlayRandom::MAX);
        if (other.next() != v) ++differing;
    }
    EXPECT_GT(differing, 990);
}

// Random waveforms for the vibrato (E43) and the tremolo (E73), and an
// instrument that varies the volume and panning of every note at random:
// every tick's frequency and volume, and every note's panning, come from the
// generator.
void random_song(ModuleBuilder& b, u8 note) {
    b.order({0}).flags(MOD_INSTRUMENTS);
    const int p = b.pattern(16);
    b.sample(20000, 8363, 48);
    Instrument& ins = b.instrument_at(b.add_instrument());
    ins.random_volume = 60;
    ins.random_panning = 40;
    b.effect(p, 0, 0, OP_PT_E, 0x43).effect(p, 0, 1, OP_PT_E, 0x73);
    for (int row = 0; row < 16; row += 2) {
        for (int c = 0; c < 2; ++c) b.note(p, row, c, static_cast<u8>(note + row)).instrument(p, row, c, 0);
        b.effect(p, row, 0, OP_PT_4, 0x8F).effect(p, row, 1, OP_PT_7, 0x8F);
        b.effect(p, row + 1, 0, OP_PT_4, 0).effect(p, row + 1, 1, OP_PT_7, 0);
    }
}

class RandomRenders : public kt::PlayerTest {
protected:
    // Loads a module from the builder, plays it from play_start to its end
    // and returns every voice call.
    std::vector<kt::VoiceCall> render(ModuleBuilder& b) {
        Module* m = b.build();
        EXPECT_NE(m, nullptr);
        if (m == nullptr) return {};
        m->loop_allowed = 0;
        play_start(m);
        FakeDriver::clear();
        for (int i = 0; i < 10000 && play_active() != 0; ++i) play_handle_tick();
        std::vector<kt::VoiceCall> calls = FakeDriver::calls();
        play_stop();
        kt::free_module(m);
        return calls;
    }
};

void expect_same_calls(const std::vector<kt::VoiceCall>& a, const std::vector<kt::VoiceCall>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i].op, b[i].op) << i;
        ASSERT_EQ(a[i].voice, b[i].voice) << i;
        ASSERT_EQ(a[i].value, b[i].value) << i;
    }
}

TEST_F(RandomRenders, ASongRendersTheSameTwiceAndAfterAnotherSong) {
    ModuleBuilder song(2);
    random_song(song, 48);
    ModuleBuilder other(2);
    random_song(other, 30);

    const std::vector<kt::VoiceCall> first = render(song);
    ASSERT_FALSE(first.empty());
    // The random effects are heard: a render with other random values
    // (another start of the sequence) sends other frequencies.
    {
        Module* m = song.build();
        ASSERT_NE(m, nullptr);
        m->loop_allowed = 0;
        play_start(m);
        ctx().random.seed(5);  // after play_start's restart
        FakeDriver::clear();
        for (int i = 0; i < 10000 && play_active() != 0; ++i) play_handle_tick();
        const std::vector<kt::VoiceCall> shifted = FakeDriver::calls();
        bool differs = shifted.size() != first.size();
        for (std::size_t i = 0; !differs && i < first.size(); ++i) differs = shifted[i].value != first[i].value;
        EXPECT_TRUE(differs) << "the song's render does not depend on the random values";
        play_stop();
        kt::free_module(m);
    }

    {
        SCOPED_TRACE("twice");
        expect_same_calls(render(song), first);
    }
    const std::vector<kt::VoiceCall> between = render(other);
    ASSERT_FALSE(between.empty());
    {
        SCOPED_TRACE("after another song");
        expect_same_calls(render(song), first);
    }
    // Draws made outside a song (here: the caller's own) do not reach it.
    for (int i = 0; i < 77; ++i) fx_random(512);
    {
        SCOPED_TRACE("after other draws");
        expect_same_calls(render(song), first);
    }
}

TEST_F(RandomRenders, StartingTheModuleAlreadyPlayingKeepsTheSequence) {
    ModuleBuilder b(2);
    random_song(b, 48);
    Module* m = start(b);
    ASSERT_NE(m, nullptr);
    kt::run_ticks(5);
    const PlayRandom before = ctx().random;
    play_start(m);  // only ends a pause
    EXPECT_TRUE(ctx().random == before);
    play_stop();
    play_start(m);  // a new start of the song's playing
    EXPECT_TRUE(ctx().random == PlayRandom{});
}

}  // namespace
