// Driver registration, alias lookup, the listing and parameter atoms.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "fake_driver.h"
#include "kestal/core.h"
#include "kestal/drivers.h"

using namespace kestal;

namespace {

// Checks the driver list, which is chained through each record's next pointer and numbered from 1
// in registration order. Tests that depend on list contents call fake::reset_world first, which
// leaves the three built-in drivers followed by the scripted one as number 4. The remaining tests
// read the built-in records directly or look up names in parameter strings. Text returned by the
// library is heap memory that the tests release with std::free.
int list_length() {
    int n = 0;
    for (Driver* d = drv_first(); d != nullptr; d = d->next) ++n;
    return n;
}

// Takes ownership of the text: it is copied before being freed, and the caller must not use the
// pointer again. A null pointer becomes "<empty>", because a std::string cannot be built from
// null.
std::string take_text(char* text) {
    std::string out = text != nullptr ? text : "<empty>";
    std::free(text);
    return out;
}

TEST(Registry, BuiltInOrderAndRepeatedRegistration) {
    fake::reset_world();
    ASSERT_EQ(drv_first(), &nosound_driver);
    EXPECT_EQ(nosound_driver.next, &stdout_driver);
    EXPECT_EQ(stdout_driver.next, &wav_driver);
    // Registering a record twice must leave the list alone. Linking the last record again could
    // make it point to itself, and relinking a middle one could cut off its successors, so both
    // positions are tried.
    int before = list_length();
    drv_register_all();
    drv_register(&fake::record);  // currently the last record
    drv_register(&stdout_driver);  // in the middle
    drv_register(nullptr);
    EXPECT_EQ(list_length(), before);

    // Value initialisation leaves the unset fields null, so each of the first two records lacks
    // just one required text.
    Driver nameless{};
    nameless.version = "v";
    Driver versionless{};
    versionless.name = "n";
    Driver linked{};
    linked.name = "l";
    linked.version = "v";
    // This record has both texts but already carries a next link, which is reason enough to refuse
    // it; accepting it would also pull the nameless record into the list.
    linked.next = &nameless;
    drv_register(&nameless);
    drv_register(&versionless);
    drv_register(&linked);
    EXPECT_EQ(list_length(), before);
    // The count alone would miss a swap of one record for another, so the pointers are compared
    // too. These records are locals and must not stay in a list that outlives the test.
    for (Driver* d = drv_first(); d != nullptr; d = d->next) {
        EXPECT_NE(d, &nameless);
        EXPECT_NE(d, &versionless);
        EXPECT_NE(d, &linked);
    }
}

TEST(Registry, AliasLookup) {
    fake::reset_world();
    struct Case {
        const char* alias;
        u16 number;
    };
    // Matching ignores case but needs the whole alias: "WAV" gives 3, while "wa" and "wavx" give
    // 0, the answer for no match.
    const Case cases[] = {
        {"nosound", 1}, {"stdout", 2}, {"wav", 3}, {"WAV", 3}, {"Wav", 3},
        {"wa", 0},      {"wavx", 0},   {"", 0},    {"NoSound", 1}, {"fake", 4},
    };
    for (const Case& c : cases) EXPECT_EQ(drv_find_by_alias(c.alias), c.number) << c.alias;
    EXPECT_EQ(drv_find_by_alias(nullptr), 0);
}

TEST(Registry, ListingText) {
    // Each line holds the list number and the driver's version text, not its name. Line breaks
    // separate entries, so none follows the last.
    fake::reset_world();
    // The three built-in drivers come first; the scripted one follows here.
    EXPECT_EQ(take_text(drv_list_text()),
              " 1 Nosound Driver v3.0\n"
              " 2 Standard output driver v1.1\n"
              " 3 Wav disk writer (music.wav) v1.2\n"
              " 4 Fake driver v0.1");
}

TEST(Registry, BuiltInRecords) {
    struct Case {
        Driver* driver;
        const char* name;
        const char* version;
        u8 hard, soft;
        const char* alias;
        bool has_reset, has_params;
    };
    const Case cases[] = {
        {&nosound_driver, "No Sound", "Nosound Driver v3.0", 255, 255, "nosound", false, false},
        {&stdout_driver, "stdout", "Standard output driver v1.1", 0, 255, "stdout", true, false},
        {&wav_driver, "Disk writer (wav)", "Wav disk writer (music.wav) v1.2", 0, 255, "wav",
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(c.driver->name, c.name);
        EXPECT_STREQ(c.driver->version, c.version);
        EXPECT_EQ(c.driver->max_hard_voices, c.hard);
        EXPECT_EQ(c.driver->max_soft_voices, c.soft);
        EXPECT_STREQ(c.driver->alias, c.alias);
        // The built-in drivers are written against the context-taking
        // operations; the record's own slots stay empty.
        ASSERT_NE(c.driver->ops, nullptr);
        const DriverOps& ops = *c.driver->ops;
        // Optional slots are compared with the table in both directions, so an operation that
        // appears unexpectedly fails as well as one that goes missing.
        EXPECT_EQ(ops.reset != nullptr, c.has_reset);
        EXPECT_EQ(ops.parse_params != nullptr, c.has_params);
        EXPECT_EQ(ops.update_paused, nullptr);
        EXPECT_EQ(c.driver->init, nullptr);
        EXPECT_EQ(c.driver->voice_play, nullptr);
        // Every mandatory slot is filled, the voice interface with the mixer
        // front end's operations.
        EXPECT_NE(ops.detect, nullptr);
        EXPECT_NE(ops.init, nullptr);
        EXPECT_NE(ops.shutdown, nullptr);
        EXPECT_NE(ops.update, nullptr);
        using LoadFn = s16 (*)(Context&, SampleLoadRequest*, int);
        using PlayFn = void (*)(Context&, u8, s16, u32, u32, u32, u32, u16);
        // The casts spell out the context-taking signature, so the comparison is with that form of
        // the mixer function.
        EXPECT_EQ(ops.load_sample, static_cast<LoadFn>(mix_sample_load));
        EXPECT_EQ(ops.voice_play, static_cast<PlayFn>(mix_voice_play));
        EXPECT_NE(ops.set_voices, nullptr);
        EXPECT_NE(ops.voice_real_volume, nullptr);
        EXPECT_NE(ops.voice_set_filter, nullptr);
    }
}

TEST(ParamAtom, Lookup) {
    struct Case {
        const char* name;
        const char* params;
        int implicit;
        const char* expected;  // nullptr: empty result
    };
    // A null result means the name was not found; an empty text means it was found with nothing
    // after "=". A bare name counts only when implicit is set, and then the name itself is
    // returned: "mono" gives "mono" with 1 and null with 0. Only the first "=" separates name from
    // value, so "file=a=b" yields "a=b".
    const Case cases[] = {
        {"rate", "rate=8000,mono", 0, "8000"},
        {"mono", "rate=8000,mono", 1, "mono"},
        {"mono", "rate=8000,mono", 0, nullptr},
        {"rate", "rate=", 0, ""},            // "=" at the very end: an empty text
        {"rate", "mono,rate=,x", 0, ""},
        {"rate", "mono,rate=44100", 0, "44100"},
        {"rate", "xrate=1,rate=2", 0, nullptr},  // first occurrence ends a longer name
        {"rat", "rate=1", 1, nullptr},           // only a prefix of a longer name
        {"rate", "", 1, nullptr},
        {"rate", nullptr, 1, nullptr},
        {"rate", "mono", 1, nullptr},
        {"file", "file=a=b", 0, "a=b"},
        {"rate", "rate", 1, "rate"},
        {"rate", "rate,", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " in \"" << (c.params ? c.params : "(none)")
                                        << "\" implicit " << c.implicit);
        char* got = drv_param_atom(c.name, c.params, c.implicit);
        if (c.expected == nullptr) {
            EXPECT_EQ(got, nullptr);
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, c.expected);
        }
        // The caller owns the result. Freeing null is harmless, so both branches can share this
        // line.
        std::free(got);
    }
}

}  // namespace
