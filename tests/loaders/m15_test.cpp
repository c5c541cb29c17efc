// The 15-instrument MOD loader: the header checks that stand in for a
// signature, the clues that tell the older rules apart, the module built,
// the cell conversion under both rule sets, damaged files, the title, and
// the test run over the shared corpus in both directions.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/pitch.h"
#include "kestal/track.h"
#include "support/loader_harness.h"
#include "support/m15_file_builder.h"

using namespace kestal;

namespace {

namespace fs = std::filesystem;
using kestal_test::LoaderRun;
using kestal_test::M15File;
using kestal_test::mod_cell_bytes;
using Bytes = std::vector<u8>;

// Later expectations rely on these numbers: sample 0 holds 8 words, 16 bytes, at volume 48, and
// sample 4 holds 4 words, 8 bytes, at volume 20. The other samples stay empty, so the file ends in
// 24 bytes of sample data.
M15File two_pattern_song() {
    M15File f;
    f.order({0, 1});
    f.samples[0].length_words = 8;
    f.samples[0].volume = 48;
    f.samples[4].length_words = 4;
    f.samples[4].volume = 20;
    return f;
}

// Copying from a byte list keeps zeros inside a name, where assigning a string literal would stop
// at the first one.
void set_name(M15File& f, int sample, const Bytes& bytes) {
    f.samples[static_cast<std::size_t>(sample)].name.assign(bytes.begin(), bytes.end());
}

TEST(M15Loader, HeaderChecks) {
    struct Case {
        const char* what;
        void (*change)(M15File&);
        bool recognised;
    };
    // A restart byte passes when it is 0 or not below the song length: 0x6A is 106, fine for 100
    // positions but inside a song of 107. The length-129 case sets restart to 200 so that the
    // length alone decides. Position 64 sits at entry 100, which shows that entries after the
    // two-position song are checked too.
    const Case cases[] = {
        {"plain file", [](M15File&) {}, true},
        {"SZDD song name", [](M15File& f) { f.title = "SZDD but plausible"; }, false},
        {"CAKEWALK song name", [](M15File& f) { f.title = "CAKEWALK song"; }, false},
        // A song name is refused only for more than five control or high bytes.
        {"0xE9 in the song name", [](M15File& f) { f.title = "caf\xE9"; }, true},
        {"trailing spaces in the song name", [](M15File& f) { f.title = "song    "; }, true},
        {"control byte in the song name", [](M15File& f) { f.title = "song\x07name"; }, true},
        {"byte after the song name's zero", [](M15File& f) { f.title = std::string("song\0x", 6); }, true},
        {"five odd bytes in the song name", [](M15File& f) { f.title = "a\x01\x02\xE9\xFF\x1F"; }, true},
        {"six odd bytes in the song name", [](M15File& f) { f.title = "a\x01\x02\xE9\xFF\x1F\x80"; }, false},
        {"twenty high bytes as the song name", [](M15File& f) { f.title = std::string(20, '\xC4'); }, false},
        {"0xFF sample name", [](M15File& f) { set_name(f, 7, {0xFF}); }, true},
        {"carriage return in a sample name", [](M15File& f) { set_name(f, 2, {'s', 't', '-', 'a', '\r', '\r'}); }, true},
        {"control byte in a sample name", [](M15File& f) { set_name(f, 14, {0x05}); }, true},
        {"bytes after a sample name's zero", [](M15File& f) { set_name(f, 1, {'b', 0, 0x10, 'i', 0xD8}); }, true},
        {"0x9C in a sample name", [](M15File& f) { set_name(f, 3, {'a', 0x9C}); }, false},
        {"finetune 1", [](M15File& f) { f.samples[0].finetune = 1; }, false},
        {"finetune 16", [](M15File& f) { f.samples[5].finetune = 16; }, false},
        {"volume 65", [](M15File& f) { f.samples[0].volume = 65; }, false},
        // The sample checks stop at the first sample that decides the rules.
        {"volume 65 after a deciding sample", [](M15File& f) { f.samples[9].volume = 65; }, true},
        {"sample of 32769 words", [](M15File& f) { f.samples[0].length_words = 32769; }, false},
        {"song length 0", [](M15File& f) { f.song_length = 0; }, false},
        {"song length 129", [](M15File& f) { f.song_length = 129; f.restart = 200; }, false},
        {"position 64", [](M15File& f) { f.positions[100] = 64; }, false},
        {"restart 0x78, length 50", [](M15File& f) { f.song_length = 50; }, true},
        {"restart 40, length 50", [](M15File& f) { f.song_length = 50; f.restart = 40; }, false},
        {"restart 0, length 50", [](M15File& f) { f.song_length = 50; f.restart = 0; }, true},
        {"restart 1, length 50", [](M15File& f) { f.song_length = 50; f.restart = 1; }, false},
        {"restart equal to the length", [](M15File& f) { f.song_length = 50; f.restart = 50; }, true},
        {"restart 0x6A, length 100", [](M15File& f) { f.song_length = 100; f.restart = 0x6A; }, true},
        {"restart 0x6A, length 107", [](M15File& f) { f.song_length = 107; f.restart = 0x6A; }, false},
        {"restart 184 (a timer setting)", [](M15File& f) { f.song_length = 19; f.restart = 184; }, true},
    };
    for (const Case& c : cases) {
        M15File f = two_pattern_song();
        c.change(f);
        EXPECT_EQ(LoaderRun(loader_m15, f.build()).recognised(), c.recognised) << c.what;
    }
    // The header takes 20 bytes of title, 15 samples of 30 bytes, the length, the restart byte and
    // 128 positions: 600 in total, one more than given here.
    EXPECT_FALSE(LoaderRun(loader_m15, Bytes(599, 0x20)).recognised());
}

TEST(M15Loader, OlderRulesFromSamplesAndPatterns) {
    // ust names the rule set that must be chosen. The type name and the flag on sample 0 are both
    // checked, so they cannot disagree.
    struct Case {
        const char* what;
        void (*change)(M15File&);
        bool ust;
    };
    const Case cases[] = {
        {"st- disk names", [](M15File&) {}, false},
        {"digit names", [](M15File& f) { for (auto& s : f.samples) s.name = "1drum"; }, false},
        {"loop fitting only in bytes",
         [](M15File& f) {
             // In words the loop would end at 600 + 500 = 1100, past the sample's 1000. With its
             // start taken as bytes it ends at 600 + 1000 = 1600 of 2000 bytes and fits. The st-
             // names stay, so this clue outweighs them.
             f.samples[0].length_words = 1000;
             f.samples[0].loop_start_words = 600;
             f.samples[0].loop_length_words = 500;
         },
         true},
        {"other names, first cell without effect", [](M15File& f) { for (auto& s : f.samples) s.name = "drum"; }, false},
        {"other names, arpeggio-like slide",
         [](M15File& f) {
             // Renaming takes away the name clues of the first two cases, so the rest of the file
             // has to decide.
             for (auto& s : f.samples) s.name = "drum";
             // The arguments are pattern, row and channel. CellConversion shows effect 1 becoming
             // an arpeggio under the older rules.
             f.cell(0, 0, 0, mod_cell_bytes(0, 0, 1, 0x20));
         },
         true},
        {"other names, effect 2",
         [](M15File& f) {
             for (auto& s : f.samples) s.name = "drum";
             f.cell(0, 0, 0, mod_cell_bytes(0, 0, 2, 0x30));
         },
         true},
        {"other names, a long sample",
         [](M15File& f) {
             for (auto& s : f.samples) s.name = "drum";
             f.samples[3].length_words = 5000;
         },
         false},
    };
    for (const Case& c : cases) {
        M15File f = two_pattern_song();
        c.change(f);
        LoaderRun run(loader_m15, f.build());
        ASSERT_TRUE(run.loaded()) << c.what;
        EXPECT_STREQ(run.module().type_name, c.ust ? "Ultimate Soundtracker" : "Soundtracker") << c.what;
        EXPECT_EQ((run.module().samples[0].flags & SMP_UST_LOOP) != 0, c.ust) << c.what;
    }
}

TEST(M15Loader, ModuleValues) {
    M15File f = two_pattern_song();
    f.title = "Old Song";
    f.positions[40] = 3;  // after the song: counts towards the patterns
    // Header values count words: start 2 and length 4 become 4 and 8 bytes, so the loop ends at 12
    // of the sample's 16.
    f.samples[0].loop_start_words = 2;
    f.samples[0].loop_length_words = 4;
    f.samples[4].loop_length_words = 2;
    LoaderRun run(loader_m15, f.build());
    ASSERT_TRUE(run.loaded());
    const Module& m = run.module();
    EXPECT_STREQ(m.title, "Old Song");
    EXPECT_EQ(m.rules, RULES_SOUNDTRACKER);
    EXPECT_EQ(m.initial_speed, 6);
    EXPECT_EQ(m.initial_tempo, 125);
    EXPECT_EQ(m.num_channels, 4);
    EXPECT_EQ(m.num_positions, 2);
    // The highest entry in the position table is 3, hence four patterns, and four channels for
    // each make 16 tracks.
    EXPECT_EQ(m.num_patterns, 4);
    EXPECT_EQ(m.num_tracks, 16);
    EXPECT_EQ(m.num_samples, 15);
    const Sample& s = m.samples[0];
    EXPECT_STREQ(s.name, "st-01:sample1");
    EXPECT_EQ(s.length, 16u);
    EXPECT_EQ(s.loop_start, 4u);
    EXPECT_EQ(s.loop_end, 12u);
    EXPECT_EQ(s.volume, 48);
    EXPECT_EQ(s.speed, FINETUNE_FREQUENCY[0]);
    EXPECT_EQ(s.flags, SMP_SIGNED | SMP_LOOP);
    EXPECT_EQ(m.samples[4].flags, SMP_SIGNED);  // a loop of two words does not loop

    // With 1 as the third argument the positions run up to the last non-zero entry, number 40,
    // which makes 41 instead of 2.
    LoaderRun hidden(loader_m15, f.build(), 1);
    ASSERT_TRUE(hidden.loaded());
    EXPECT_EQ(hidden.module().num_positions, 41);
}

TEST(M15Loader, TimerSettingInTheRestartByte) {
    struct Case {
        u8 restart;
        u16 tempo;
        bool wide;
    };
    // 0x78 and a byte equal to the song length, 19, leave the tempo at 125. The other two act as a
    // timer setting: 184 gives 259, which no longer fits in a byte and comes with MOD_WIDE_TEMPO.
    const Case cases[] = {{0x78, 125, false}, {19, 125, false}, {128, 129, false}, {184, 259, true}};
    for (const Case& c : cases) {
        M15File f = two_pattern_song();
        // This length keeps the four restart bytes at or above it, as the header check demands,
        // and makes the second case an exact match.
        f.song_length = 19;
        f.restart = c.restart;
        LoaderRun run(loader_m15, f.build());
        ASSERT_TRUE(run.loaded()) << int(c.restart);
        EXPECT_EQ(run.module().initial_tempo, c.tempo) << int(c.restart);
        EXPECT_EQ((run.module().flags & MOD_WIDE_TEMPO) != 0, c.wide) << int(c.restart);
    }
}

TEST(M15Loader, JunkAfterTheSongCountsOnlyWhenItsPatternsArePresent) {
    M15File f = two_pattern_song();
    // This entry would call for 41 patterns, 41984 bytes, where the file stores 2048. Believing it
    // would put the sample data past the end of the file.
    f.positions[60] = 40;
    f.stored_patterns = 2;  // the file holds the song's patterns only
    LoaderRun run(loader_m15, f.build(), 1);
    ASSERT_TRUE(run.loaded());
    EXPECT_EQ(run.module().num_patterns, 2);
    EXPECT_EQ(run.module().num_positions, 2);
    EXPECT_EQ(run.module().samples[0].length, 16u);  // read after the two patterns
}

TEST(M15Loader, CellConversion) {
    struct Case {
        bool ust;
        std::array<u8, 4> cell;
        Bytes opcodes;
    };
    // In the raw cell the period is 0x1AC = 428 and the instrument is 1, from byte 2; counting bit
    // 4 of byte 0 would give 17. Instrument 5 alone yields 20, the volume of sample 4. Under the
    // older rules effect 2 slides down by four times the high digit, 0x30 giving 12, while a lone
    // low digit, 0x05, slides up by 5.
    const Case cases[] = {
        {false, mod_cell_bytes(428, 1, 0, 0), {OP_INSTRUMENT, 0, OP_NOTE, 48}},
        {false, mod_cell_bytes(0, 5, 0, 0), {OP_PT_C, 20}},           // bare instrument resets the volume
        {false, mod_cell_bytes(0, 2, 0xC, 0x30), {OP_PT_C, 0}},      // empty sample, its volume dropped
        {false, {0x11, 0xAC, 0x10, 0x00}, {OP_INSTRUMENT, 0, OP_NOTE, 48}},  // bit 4 of byte 0 is no instrument bit
        {false, mod_cell_bytes(0, 0, 0xD, 0x15), {OP_PT_D, 0}},   // a break always goes to row 0
        {false, mod_cell_bytes(0, 0, 0xD, 0x00), {OP_PT_D, 0}},
        {false, mod_cell_bytes(0, 0, 0xA, 0x35), {OP_PT_A, 0x30}},
        {false, mod_cell_bytes(0, 0, 0x2, 0x30), {OP_PT_2, 0x30}},
        {false, mod_cell_bytes(0, 0, 0x1, 0x00), {OP_PT_1, 0}},  // first row: kept
        {true, mod_cell_bytes(0, 0, 0x2, 0x30), {OP_PT_2, 12}},
        {true, mod_cell_bytes(0, 0, 0x2, 0x05), {OP_PT_1, 5}},
        {true, mod_cell_bytes(0, 0, 0x2, 0x00), {}},
        {true, mod_cell_bytes(0, 0, 0x1, 0x37), {OP_PT_0, 0x37}},
        {true, mod_cell_bytes(0, 0, 0x3, 0x37), {}},
        {true, mod_cell_bytes(0, 0, 0x0, 0x37), {}},
        {true, mod_cell_bytes(0, 0, 0xF, 0x03), {OP_PT_F, 3}},
    };
    for (const Case& c : cases) {
        M15File f = two_pattern_song();
        if (c.ust) {
            f.samples[0].length_words = 1000;
            f.samples[0].loop_start_words = 600;
            f.samples[0].loop_length_words = 500;
        }
        f.cell(1, 0, 2, c.cell);
        LoaderRun run(loader_m15, f.build());
        ASSERT_TRUE(run.loaded());
        SCOPED_TRACE(testing::PrintToString(c.cell));
        // Under the wrong rule set the opcodes below would mean nothing, so a mismatch ends the
        // test.
        ASSERT_EQ(std::string(run.module().type_name) == "Ultimate Soundtracker", c.ust);
        // row takes pattern, channel, row, while cell takes pattern, row, channel; both name the
        // same place.
        EXPECT_EQ(run.row(1, 2, 0), c.opcodes);
    }

    // A slide without parameter after another effect continues nothing, but
    // under the older rules the zero-parameter rule does not apply.
    M15File f = two_pattern_song();
    // Both cells share channel 1, on rows 0 and 1. The empty slide vanishes here, though the table
    // keeps it on a first row.
    f.cell(0, 0, 1, mod_cell_bytes(0, 0, 0xA, 0x01)).cell(0, 1, 1, mod_cell_bytes(0, 0, 0x1, 0x00));
    LoaderRun run(loader_m15, f.build());
    ASSERT_TRUE(run.loaded());
    EXPECT_TRUE(run.row(0, 1, 1).empty());
    EXPECT_EQ(run.module().flags & MOD_OWN_PANNING, 0);
}

TEST(M15Loader, DamagedFiles) {
    const Bytes good = two_pattern_song().build();
    // A pattern takes 64 * 4 * 4 = 1024 bytes, so 1500 bytes after the header end 476 bytes into
    // the second one.
    LoaderRun cut(loader_m15, Bytes(good.begin(), good.begin() + 600 + 1500), 0, true);
    EXPECT_FALSE(cut.loaded());
    EXPECT_EQ(cut.error(), ERR_LOAD_PATTERN);

    M15File bad = two_pattern_song();
    bad.positions[3] = 70;
    LoaderRun forced(loader_m15, bad.build(), 0, true);
    EXPECT_FALSE(forced.loaded());
    EXPECT_EQ(forced.error(), ERR_LOAD_HEADER);

    // Of the 24 bytes of sample data 14 are left: sample 0 shrinks from 16 to 14 and sample 4 gets
    // nothing. Missing patterns are an error, missing frames are not.
    LoaderRun short_data(loader_m15, Bytes(good.begin(), good.end() - 10));
    ASSERT_TRUE(short_data.loaded());
    EXPECT_EQ(short_data.module().samples[0].length, 14u);
    EXPECT_EQ(short_data.module().samples[4].length, 0u);
}

TEST(M15Loader, Title) {
    M15File f = two_pattern_song();
    f.title = "Title Text";
    EXPECT_EQ(kestal_test::load_title(loader_m15, f.build()), "Title Text");
    EXPECT_EQ(kestal_test::load_title(loader_m15, Bytes(10, 'a')), "(none)");
}

// ---------------------------------------------------------------- corpus

bool m15_accepts(const fs::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    Reader* reader = rd_new_file_reader(file);
    bool accepted = false;
    if (reader != nullptr) {
        // The loader's test takes no argument, so the reader must be in the global ldr_reader,
        // with its base set and rewound to the start, before the call.
        ldr_reader = reader;
        rd_set_base(reader);
        reader->seek_to(reader, 0, SEEK_SET);
        accepted = loader_m15.test() != 0;
        // The base is restored while the reader still exists, and clearing ldr_reader last keeps
        // the global from pointing at freed memory.
        rd_restore_base();
        rd_free_reader(reader);
        ldr_reader = nullptr;
    }
    std::fclose(file);
    return accepted;
}

std::vector<fs::path> files_under(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) files.push_back(entry.path());
    // Directory iteration has no fixed order; sorting makes failures appear in the same order on
    // each run.
    std::sort(files.begin(), files.end());
    return files;
}

TEST(M15LoaderCorpus, AcceptsTheSoundtrackerFilesAndNoOthers) {
    const fs::path root(KESTAL_CORPUS_DIR);
    const fs::path own = root / "real" / "mod15";
    if (!fs::is_directory(own) || !fs::is_directory(root / "damaged" / "other"))
        GTEST_SKIP() << "corpus folder " << root << " is absent";

    const std::vector<fs::path> mine = files_under(own);
    // An empty folder would let the loop below pass without testing a file.
    ASSERT_FALSE(mine.empty());
    for (const fs::path& p : mine) EXPECT_TRUE(m15_accepts(p)) << p;

    int others = 0;
    std::vector<fs::path> strangers = files_under(root / "damaged" / "other");
    for (const auto& entry : fs::directory_iterator(root / "real")) {
        // The files in mod15 must be accepted, so they are left out here, as are files lying
        // directly in real.
        if (!entry.is_directory() || entry.path().filename() == "mod15") continue;
        for (const fs::path& p : files_under(entry.path())) strangers.push_back(p);
    }
    for (const fs::path& p : strangers) {
        EXPECT_FALSE(m15_accepts(p)) << p;
        ++others;
    }
    // Fails a run that found no foreign file and so tested no refusal.
    EXPECT_GT(others, 0);
}

}  // namespace
