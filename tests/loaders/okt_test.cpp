// The Oktalyzer loader on small composed files.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kestal/error.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/track.h"
#include "support/loader_harness.h"
#include "support/okt_file_builder.h"

using namespace kestal;

namespace {

using kestal_test::LoaderRun;
using kestal_test::okt_join;
using kestal_test::OktCell;
using kestal_test::OktChunk;
using kestal_test::OktPattern;
using kestal_test::OktSampleEntry;
using kestal_test::OktSong;

// The builder's defaults supply the rest of the song. Tests that edit its chunks count on their
// order: CMOD first, SAMP second and the sample body last.
OktSong one_sample_song() {
    OktSong s;
    s.samples[0].name = "bell";
    s.samples[0].length = 16;
    return s;
}

TEST(OktFile, RecognisesTheSongSignature) {
    std::vector<u8> bytes = okt_join(one_sample_song().chunks());
    EXPECT_TRUE(LoaderRun(loader_okt, bytes).recognised());
    bytes[7] = 'X';
    EXPECT_FALSE(LoaderRun(loader_okt, bytes).recognised());
}

TEST(OktFile, ChannelsSpeedAndTexts) {
    OktSong s = one_sample_song();
    // Each word stands for one Amiga channel, and 1 splits it in two: 1 + 2 + 2 + 1 = 6 channels.
    // Both halves keep the side of the channel they come from, which gives the left, right, right,
    // left order of the pannings below.
    s.cmod = {0, 1, 1, 0};
    s.speed = 3;
    LoaderRun run(loader_okt, okt_join(s.chunks()));
    ASSERT_TRUE(run.loaded()) << run.error();
    Module& m = run.module();
    EXPECT_EQ(m.rules, RULES_OKTALYZER);
    EXPECT_STREQ(m.type_name, "Amiga Oktalyzer");
    EXPECT_STREQ(m.title, "");
    ASSERT_EQ(m.num_channels, 6);
    const u16 expected[6] = {0, 255, 255, 255, 255, 0};
    for (int c = 0; c < 6; ++c) EXPECT_EQ(m.panning[c], expected[c]) << c;
    EXPECT_NE(m.flags & MOD_OWN_PANNING, 0);
    EXPECT_EQ(m.initial_speed, 3);
    EXPECT_EQ(m.initial_tempo, 125);
    EXPECT_EQ(m.num_tracks, 6);

    s.speed = -1;
    LoaderRun no_speed(loader_okt, okt_join(s.chunks()));
    ASSERT_TRUE(no_speed.loaded());
    EXPECT_EQ(no_speed.module().initial_speed, 6);

    // A recognised song of this format gives an empty title, the same as the loaded module shows
    // above.
    EXPECT_EQ(kestal_test::load_title(loader_okt, okt_join(s.chunks())), "");
}

TEST(OktFile, SampleEntriesAndBodies) {
    OktSong s;
    OktSampleEntry cut;  // loop runs past the end: cut to it
    cut.name = "cut";
    cut.length = 10000;
    cut.loop_start_words = 2000;
    cut.loop_length_words = 4000;
    cut.volume = 40;
    OktSampleEntry empty;
    empty.name = "empty";
    OktSampleEntry one_word;  // a one-word loop is kept
    one_word.length = 100;
    one_word.loop_start_words = 10;
    one_word.loop_length_words = 1;
    OktSampleEntry no_loop;
    no_loop.length = 50;
    s.samples = {cut, empty, one_word, no_loop};
    const std::vector<u8> bytes = okt_join(s.chunks());
    LoaderRun run(loader_okt, bytes);
    ASSERT_TRUE(run.loaded()) << run.error();
    Module& m = run.module();
    ASSERT_EQ(m.num_samples, 4);
    EXPECT_EQ(m.num_instruments, 4);
    const Sample& s0 = m.samples[0];
    EXPECT_STREQ(s0.name, "cut");
    // The loop starts at 2000 words, byte 4000, and would end at 4000 + 8000 = 12000. It is held
    // to the sample's end, which loads as 9999, one less than the 10000 bytes stored.
    EXPECT_EQ(s0.length, 9999u);
    EXPECT_EQ(s0.loop_start, 4000u);
    EXPECT_EQ(s0.loop_end, 9999u);
    EXPECT_EQ(s0.volume, 40);
    EXPECT_EQ(s0.speed, 8287u);
    EXPECT_EQ(s0.flags, SMP_SIGNED | SMP_LOOP);
    const Sample& s1 = m.samples[1];
    EXPECT_STREQ(s1.name, "empty");
    EXPECT_EQ(s1.length, 0u);
    EXPECT_EQ(s1.flags, 0);
    EXPECT_EQ(s1.seek_pos, 0u);
    // Loop fields count words: start 10 is byte 20, and a length of one word ends the loop at byte
    // 22.
    EXPECT_EQ(m.samples[2].loop_start, 20u);
    EXPECT_EQ(m.samples[2].loop_end, 22u);
    EXPECT_NE(m.samples[2].flags & SMP_LOOP, 0);
    EXPECT_EQ(m.samples[3].flags, SMP_SIGNED);
    // Bodies serve the samples with data in order: the empty one is skipped.
    const std::size_t last_body = bytes.size() - 50;
    // The file ends with the 50 bytes of the last body. Going back, each body starts its own
    // length plus an 8-byte chunk head (id and length) before the next one. The first body counts
    // with its stored 10000 bytes, not the loaded 9999.
    EXPECT_EQ(m.samples[3].seek_pos, last_body);
    EXPECT_EQ(m.samples[2].seek_pos, last_body - 8 - 100);
    EXPECT_EQ(s0.seek_pos, last_body - 8 - 100 - 8 - 10000);
}

TEST(OktFile, CellsBecomeOpcodes) {
    struct Case {
        u8 effect;
        u8 parameter;
        std::vector<u8> expected;
    };
    // Effects 10 to 12 share one opcode, told apart by its first operand. Effect 25 reads its
    // digits as decimal (0x12 is 12) and 28 keeps the lower digit. Effect 31 chooses by range: 40
    // sets the volume, 70 slides down by 70 - 64 = 6, 90 slides up by 90 - 80 = 10 in the upper
    // digit, 100 and 120 are fine slides of 100 - 96 = 4 and 120 - 112 = 8, and 200 does nothing.
    const std::vector<Case> cases = {
        {1, 5, {OP_PT_1, 5}},
        {2, 6, {OP_PT_2, 6}},
        {10, 0x37, {OP_OKT_ARP, 3, 0x37}},
        {11, 0x37, {OP_OKT_ARP, 4, 0x37}},
        {12, 0x37, {OP_OKT_ARP, 5, 0x37}},
        {25, 0x12, {OP_PT_B, 12}},
        {27, 0, {OP_KEYOFF}},
        {28, 0x34, {OP_PT_F, 4}},
        {31, 40, {OP_PT_C, 40}},
        {31, 70, {OP_XM_A, 6}},
        {31, 90, {OP_XM_A, 0xA0}},
        {31, 100, {OP_XM_EB, 4}},
        {31, 120, {OP_XM_EA, 8}},
        {31, 200, {}},
        {13, 1, {}},
    };
    OktSong s = one_sample_song();
    OktPattern p;
    p.rows = static_cast<u16>(cases.size() + 1);
    // Note 24 loads as 59, an offset of 35, and instrument 3 stays 3. This cell has channel 1 to
    // itself; the cases go on channel 0 from row 1 on, so they cannot mix.
    p.cells.push_back(OktCell{0, 1, 24, 3, 0, 0});
    for (std::size_t i = 0; i < cases.size(); ++i)
        p.cells.push_back(OktCell{static_cast<int>(i + 1), 0, 0, 0, cases[i].effect, cases[i].parameter});
    s.patterns = {p};
    LoaderRun run(loader_okt, okt_join(s.chunks()));
    ASSERT_TRUE(run.loaded()) << run.error();
    EXPECT_EQ(run.module().pattern_rows[0], cases.size() + 1);
    EXPECT_EQ(run.row(0, 1, 0), (std::vector<u8>{OP_NOTE, 59, OP_INSTRUMENT, 3}));
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(run.row(0, 0, static_cast<u16>(i + 1)), cases[i].expected) << int(cases[i].effect) << " " << int(cases[i].parameter);
}

// Gives the number of chunks when the id is absent. The edits below use the result unchecked as an
// index or erase position, so they may name only chunks the song writes.
std::size_t chunk_index(const std::vector<OktChunk>& chunks, const char* id) {
    for (std::size_t i = 0; i < chunks.size(); ++i)
        if (chunks[i].id == id) return i;
    return chunks.size();
}

TEST(OktFile, DamagedChunkLayoutsAreRefused) {
    using Edit = void (*)(std::vector<OktChunk>&);
    struct Case {
        const char* what;
        Edit edit;
        int error;
    };
    const Case cases[] = {
        {"second SLEN", [](std::vector<OktChunk>& c) { c.insert(c.begin() + 1, c[chunk_index(c, "SLEN")]); },
         ERR_LOAD_HEADER},
        {"PATT before PLEN",
         [](std::vector<OktChunk>& c) {
             // Taken as a copy, because the erase on the next line destroys the original.
             const OktChunk patt = c[chunk_index(c, "PATT")];
             c.erase(c.begin() + static_cast<long>(chunk_index(c, "PATT")));
             c.insert(c.begin(), patt);
         },
         ERR_LOAD_HEADER},
        {"PBOD before CMOD",
         [](std::vector<OktChunk>& c) {
             // A row's size in a pattern body depends on the channel count, so a body that comes
             // before CMOD cannot be divided into rows.
             const OktChunk cmod = c[0];
             c.erase(c.begin());
             c.push_back(cmod);
         },
         ERR_LOAD_HEADER},
        {"missing pattern body", [](std::vector<OktChunk>& c) { c.erase(c.begin() + static_cast<long>(chunk_index(c, "PBOD"))); },
         ERR_LOAD_HEADER},
        {"more sample bodies than samples", [](std::vector<OktChunk>& c) { c.push_back(c.back()); }, ERR_LOAD_HEADER},
        {"missing SAMP", [](std::vector<OktChunk>& c) { c.erase(c.begin() + 1); }, ERR_LOAD_HEADER},
        {"chunk longer than the file", [](std::vector<OktChunk>& c) { c.back().length_override = 1000; },
         ERR_LOAD_HEADER},
        {"pattern body shorter than its rows",
         [](std::vector<OktChunk>& c) { c[chunk_index(c, "PBOD")].body.resize(100); }, ERR_LOAD_PATTERN},
        {"CMOD without its four words", [](std::vector<OktChunk>& c) { c[0].body.resize(4); }, ERR_LOAD_HEADER},
    };
    for (const Case& c : cases) {
        std::vector<OktChunk> chunks = one_sample_song().chunks();
        c.edit(chunks);
        LoaderRun run(loader_okt, okt_join(chunks));
        // The edits leave the signature alone, so the refusal must come from the chunks behind it.
        ASSERT_TRUE(run.recognised()) << c.what;
        EXPECT_FALSE(run.loaded()) << c.what;
        EXPECT_EQ(run.error(), c.error) << c.what;
    }
    // The file ends before its last pattern body.
    OktSong two = one_sample_song();
    two.patterns.push_back(OktPattern{});
    std::vector<OktChunk> chunks = two.chunks();
    chunks.resize(chunks.size() - 2);  // the second PBOD and the SBOD
    LoaderRun run(loader_okt, okt_join(chunks));
    EXPECT_FALSE(run.loaded());
    // Two patterns are announced but one body is left. The shortage counts as a fault of the
    // layout, not as ERR_LOAD_PATTERN, which a body too short for its rows gives.
    EXPECT_EQ(run.error(), ERR_LOAD_HEADER);
}

}  // namespace
