// The 31-instrument MOD loader on small composed files: signatures, channel
// counts, order list and pattern count, sample descriptions, cell conversion,
// error paths, and one composed module rendered end to end.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kestal/core.h"
#include "kestal/drivers.h"
#include "kestal/error.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/player.h"
#include "kestal/track.h"
#include "loaders/mod_common.h"
#include "support/loader_harness.h"
#include "support/mod_file_builder.h"

using namespace kestal;

namespace {

using kestal_test::LoaderRun;
using kestal_test::ModFileBuilder;
using kestal_test::ModSampleDesc;
using Bytes = std::vector<u8>;

// Samples are measured in 16-bit words, as in the file header, so the loaded length in bytes is
// twice this value: 100 words load as 200. Loop fields and finetune keep their defaults unless the
// test sets them. When data is left empty, the built file still contains the full sample area,
// which the file-size tests below depend on.
ModSampleDesc plain_sample(u16 words, u8 volume = 64) {
    ModSampleDesc s;
    s.name = "smp";
    s.length_words = words;
    s.volume = volume;
    return s;
}

// ---------------------------------------------------------------- signatures

struct SignatureCase {
    const char* signature;
    // Number of channels per pattern the builder writes. For signatures that are refused or fail
    // to load it only gives the file a plausible size.
    int stored_channels;
    // Result of the signature test alone. A signature can pass it and still fail the load, as
    // "65CH" does, so this is kept apart from type_name.
    bool recognised;
    int channels;             // when loaded
    const char* type_name;    // when loaded; nullptr = load must fail
};

TEST(ModLoaderSignature, TableOfSignatures) {
    const SignatureCase cases[] = {
        {"M.K.", 4, true, 4, "Protracker"},
        {"M!K!", 4, true, 4, "Protracker"},
        {"FLT4", 4, true, 4, "Startrekker"},
        {"EXO4", 4, true, 4, "Startrekker"},
        {"FLT8", 8, true, 8, "Startrekker"},
        {"EXO8", 8, true, 8, "Startrekker"},
        {"OKTA", 8, true, 8, "Oktalyzer"},
        {"CD81", 8, true, 8, "Oktalyser"},
        {"6CHN", 6, true, 6, "Fasttracker"},
        {"8CHN", 8, true, 8, "Fasttracker"},
        {"2CHN", 2, true, 2, "Fasttracker"},
        {"16CH", 16, true, 16, "Fasttracker"},
        {"32CH", 32, true, 32, "Fasttracker"},
        {"64CH", 64, true, 64, "Fasttracker"},
        {"12CN", 12, true, 12, "TakeTracker"},
        {"M&K!", 4, true, 4, "Protracker"},
        {"TDZ1", 1, true, 1, "TakeTracker"},
        {"TDZ2", 2, true, 2, "TakeTracker"},
        {"TDZ3", 3, true, 3, "TakeTracker"},
        {"FA04", 4, true, 4, "Digital Tracker"},
        {"FA06", 6, true, 6, "Digital Tracker"},
        {"FA08", 8, true, 8, "Digital Tracker"},
        // Refused by the test.
        {"FLT6", 6, false, 0, nullptr},
        {"FLTX", 4, false, 0, nullptr},
        {"M.K ", 4, false, 0, nullptr},
        {"m.k.", 4, false, 0, nullptr},
        {"XCHN", 4, false, 0, nullptr},
        {"1XCH", 4, false, 0, nullptr},
        {"ABCD", 4, false, 0, nullptr},
        {"TDZ0", 4, false, 0, nullptr},
        {"TDZ4", 4, false, 0, nullptr},
        {"FA05", 4, false, 0, nullptr},
        {"FA10", 4, false, 0, nullptr},
        {"M&K.", 4, false, 0, nullptr},
        // Recognised, but the channel count cannot be loaded.
        {"0CHN", 4, true, 0, nullptr},
        {"00CH", 4, true, 0, nullptr},
        {"65CH", 4, true, 0, nullptr},
        {"99CN", 4, true, 0, nullptr},
    };
    // Each case goes through up to two stages. Refused signatures end at the recognition check,
    // recognised ones with a null type_name must fail with ERR_MODULE_FORMAT, and the rest must
    // load.
    for (const SignatureCase& c : cases) {
        SCOPED_TRACE(c.signature);
        ModFileBuilder b(c.signature, c.stored_channels);
        b.order({0});
        LoaderRun run(loader_mod, b.bytes());
        // A fatal check, because continuing with the wrong recognition result would make the load
        // checks below meaningless.
        ASSERT_EQ(run.recognised(), c.recognised);
        if (!c.recognised) continue;
        if (c.type_name == nullptr) {
            EXPECT_FALSE(run.loaded());
            EXPECT_EQ(run.error(), ERR_MODULE_FORMAT);
            continue;
        }
        ASSERT_TRUE(run.loaded()) << "error " << run.error();
        EXPECT_EQ(run.module().num_channels, c.channels);
        ASSERT_NE(run.module().type_name, nullptr);
        EXPECT_STREQ(run.module().type_name, c.type_name);
        // A track is one channel of one pattern. The order holds only pattern 0, so the track
        // count equals the channel count.
        EXPECT_EQ(run.module().num_tracks, c.channels);
    }
}

TEST(ModLoaderSignature, DigitalTrackerHeaderExtensionIsSkipped) {
    // The four bytes behind "FA0x" are no pattern data: the first cell and
    // the sample data must still be found where they are.
    ModFileBuilder b("FA06", 6);
    // If these four bytes were taken as pattern data, every cell would move by one channel and the
    // sample would start four bytes early. The test pins the first cell, a cell in the last row
    // and the sample position to catch that.
    b.header_extension({0x00, 0x40, 0x00, 0x00});
    b.order({0});
    ModSampleDesc s = plain_sample(2);
    s.data = {1, 2, 3, 4};
    b.sample(1, s);
    b.cell(0, 0, 0, 1712, 1);
    b.cell(0, 63, 5, 428);
    const Bytes data = b.bytes();
    LoaderRun run(loader_mod, data);
    ASSERT_TRUE(run.loaded()) << "error " << run.error();
    EXPECT_EQ(run.module().num_channels, 6);
    // The argument orders differ: cell() takes pattern, row, channel, while row() takes pattern,
    // channel, row. Instruments lose one, so 1 becomes 0. A note is the period's index in the
    // table plus 24, so 1712 gives 24 and 428, two octaves higher, gives 48.
    EXPECT_EQ(run.row(0, 0, 0), (Bytes{OP_INSTRUMENT, 0, OP_NOTE, 24}));
    EXPECT_EQ(run.row(0, 5, 63), (Bytes{OP_NOTE, 48}));
    EXPECT_EQ(run.module().samples[0].length, 4u);
    // The reader stands on the sample data once the patterns are read.
    EXPECT_EQ(ldr_reader->position(ldr_reader), static_cast<s32>(data.size() - 4));
}

TEST(ModLoaderSignature, EightChannelFilesMarkedAsFourChannels) {
    // An "M.K." file with a restart byte of 0 whose size is exactly that of
    // 8-channel patterns plus its samples holds 8 channels.
    auto eight_channel = [](u8 restart) {
        // With two patterns the file is 1084 + 2 * 2048 + 16 = 5196 bytes. Read as four channels
        // it would need only 1084 + 2 * 1024 + 16 = 3148, so the size tells the two layouts apart.
        ModFileBuilder b("M.K.", 8);
        b.order({0, 1});
        b.restart(restart);
        b.sample(1, plain_sample(8));
        // Channel 7 of the second pattern exists only in the 8-channel reading, so finding this
        // note later proves that the cells were laid out for eight channels and not merely
        // counted.
        b.cell(1, 0, 7, 1712, 1);
        return b.bytes();
    };
    Bytes data = eight_channel(0);
    // The size is compared rounded down to even: a file one byte longer
    // (an odd byte left by the saving tracker) holds 8 channels as well.
    Bytes odd = data;
    // 5197 bytes round down to 5196 and still match.
    odd.push_back(0);
    for (const Bytes* eight : {&data, &odd}) {
        LoaderRun run(loader_mod, *eight);
        ASSERT_TRUE(run.loaded()) << "error " << run.error();
        EXPECT_EQ(run.module().num_channels, 8) << eight->size() << " bytes";
        // Two patterns of eight channels give 16 tracks.
        EXPECT_EQ(run.module().num_tracks, 16);
        EXPECT_STREQ(run.module().type_name, "Protracker");
        EXPECT_EQ(run.row(1, 7, 0), (Bytes{OP_INSTRUMENT, 0, OP_NOTE, 24}));
        EXPECT_EQ(run.module().samples[0].length, 16u);
    }
    // Any other size, or another restart byte, keeps the signature's 4
    // channels (the extra data is then taken as samples).
    data.push_back(0);
    // Two extra bytes are needed for a mismatch: 5198 is even and differs from 5196, while a
    // single one would be rounded away.
    data.push_back(0);
    Bytes shorter = eight_channel(0);
    // 5195 rounds down to 5194, so losing one byte breaks the match although gaining one does not.
    shorter.pop_back();
    const Bytes others[] = {data, shorter, eight_channel(127), eight_channel(1)};
    for (const Bytes& other : others) {
        LoaderRun run(loader_mod, other);
        ASSERT_TRUE(run.loaded()) << "error " << run.error();
        EXPECT_EQ(run.module().num_channels, 4);
    }
    // A genuine 4-channel file is left alone, and no other signature is
    // widened by its size.
    ModFileBuilder four("M.K.", 4);
    four.order({0, 1}).restart(0);
    four.sample(1, plain_sample(8));
    LoaderRun run4(loader_mod, four.bytes());
    ASSERT_TRUE(run4.loaded());
    EXPECT_EQ(run4.module().num_channels, 4);
    // This file has no samples and is 1084 + 2 * 2048 bytes long, an exact fit for eight channels
    // with restart byte 0. Only the signature differs from the widened files above.
    ModFileBuilder other("M!K!", 8);
    other.order({0, 1}).restart(0);
    LoaderRun run(loader_mod, other.bytes());
    ASSERT_TRUE(run.loaded());
    EXPECT_EQ(run.module().num_channels, 4);
}

TEST(ModLoaderSignature, ShortFileIsNotRecognised) {
    Bytes data = ModFileBuilder().order({0}).bytes();
    // The signature occupies offsets 1080 to 1083, so a file needs 1084 bytes before it can be
    // tested.
    data.resize(1083);  // one byte short of the signature
    LoaderRun run(loader_mod, data);
    EXPECT_FALSE(run.recognised());
}

TEST(ModLoaderHeader, BasicFields) {
    ModFileBuilder b;
    b.title("Song title  ").order({0, 1, 0});
    LoaderRun run(loader_mod, b.bytes());
    ASSERT_TRUE(run.loaded());
    const Module& m = run.module();
    ASSERT_NE(m.title, nullptr);
    // The trailing blanks of the name field are stripped on loading.
    EXPECT_STREQ(m.title, "Song title");
    EXPECT_EQ(m.initial_speed, 6);
    EXPECT_EQ(m.initial_tempo, 125);
    EXPECT_EQ(m.restart_position, 0);
    // All 31 sample slots are reported, although none was described in the file. MOD_INSTRUMENTS
    // stays clear because the format has samples only.
    EXPECT_EQ(m.num_instruments, 31);
    EXPECT_EQ(m.num_samples, 31);
    EXPECT_EQ(m.flags & MOD_INSTRUMENTS, 0);
    EXPECT_EQ(m.flags & MOD_OWN_PANNING, 0);
    // Panning left as the framework set it.
    EXPECT_EQ(m.panning[0], 0);
    EXPECT_EQ(m.panning[1], 255);
}

TEST(ModLoaderHeader, TitleOnly) {
    Bytes data = ModFileBuilder().title("Title only").order({0}).bytes();
    std::FILE* f = kestal_test::open_bytes(data);
    ASSERT_NE(f, nullptr);
    Reader* r = rd_new_file_reader(f);
    ASSERT_NE(r, nullptr);
    // load_title() takes no argument and reads from the global ldr_reader, so the reader must be
    // installed first. The test does by hand what LoaderRun does elsewhere.
    ldr_reader = r;
    char* title = loader_mod.load_title();
    ASSERT_NE(title, nullptr);
    EXPECT_STREQ(title, "Title only");
    // The title is a heap string owned by the caller.
    std::free(title);

    // A file shorter than the name field has no title.
    Bytes tiny(10, 'A');
    std::FILE* g = kestal_test::open_bytes(tiny);
    Reader* r2 = rd_new_file_reader(g);
    ldr_reader = r2;
    EXPECT_EQ(loader_mod.load_title(), nullptr);
    // The global is cleared before the reader it points to is freed, so no dangling pointer is
    // left for later tests. Each reader is then freed before the file under it is closed.
    ldr_reader = nullptr;
    rd_free_reader(r2);
    std::fclose(g);
    rd_free_reader(r);
    std::fclose(f);
}

// ------------------------------------------------- orders and pattern count

TEST(ModLoaderOrders, SongLengthAbove128IsCut) {
    ModFileBuilder b;
    b.order({0, 1});
    // Called after order(), so that 200 replaces the length of 2 that the order list implies.
    b.song_length(200);
    LoaderRun run(loader_mod, b.bytes());
    ASSERT_TRUE(run.loaded());
    EXPECT_EQ(run.module().num_positions, 128);
    EXPECT_EQ(run.module().positions[1], 1);
    // Position bytes the builder was not given are 0, so the positions beyond the order list play
    // pattern 0.
    EXPECT_EQ(run.module().positions[127], 0);
}

TEST(ModLoaderOrders, SongLengthZeroFails) {
    ModFileBuilder b;
    b.song_length(0);
    LoaderRun run(loader_mod, b.bytes());
    // The signature is valid, so the file is recognised; the empty song is found only during the
    // load.
    ASSERT_TRUE(run.recognised());
    EXPECT_FALSE(run.loaded());
    EXPECT_EQ(run.error(), ERR_MODULE_FORMAT);
}

// One case for how the loader derives the pattern count from the 128 position bytes. The bytes
// beyond the song length can raise it, provided that they all look like pattern numbers.
struct PatternCountCase {
    const char* what;
    std::vector<u8> order;
    // Pairs of index and value. They are written to the position table without changing the song
    // length.
    std::vector<std::pair<int, u8>> tail;  // position bytes after the song length
    // Passed to the loader as its option to play positions behind the song's end. It affects the
    // number of positions, not the number of patterns.
    int scan_hidden;
    int stored;  // patterns stored in the file
    int num_patterns;
    int num_positions;
};

TEST(ModLoaderOrders, PatternCountRules) {
    // The count is the largest accepted position byte plus one. With {0, 1} and a tail byte of 6
    // at index 5, that is 7 patterns. The scan then also extends the song to index 5, giving 6
    // positions; a zero at index 9 does not extend it further. One tail byte of 128 or more
    // discards the whole tail, including the valid 6 before it, while inside the song 130 is
    // accepted and needs 131 patterns.
    const PatternCountCase cases[] = {
        {"largest in song", {0, 3, 1}, {}, 0, 4, 4, 3},
        {"clean tail raises the count", {0, 1}, {{5, 6}}, 0, 7, 7, 2},
        {"clean tail with scan extends positions", {0, 1}, {{5, 6}}, 1, 7, 7, 6},
        {"scan ignores zero bytes", {0, 1}, {{5, 6}, {9, 0}}, 1, 7, 7, 6},
        {"a byte of 128 stops the tail", {0, 1}, {{5, 6}, {100, 128}}, 0, 2, 2, 2},
        {"a byte of 128 stops the scan too", {0, 1}, {{5, 6}, {100, 200}}, 1, 2, 2, 2},
        {"values in the song may exceed 127", {0, 130}, {}, 0, 131, 131, 2},
    };
    for (const PatternCountCase& c : cases) {
        SCOPED_TRACE(c.what);
        ModFileBuilder b;
        b.order(c.order);
        for (auto [index, value] : c.tail) b.position(index, value);
        // Matches the expected count, so a case tests the counting rule and not the handling of
        // missing pattern data.
        b.stored_patterns(c.stored);
        LoaderRun run(loader_mod, b.bytes(), c.scan_hidden);
        ASSERT_TRUE(run.loaded()) << "error " << run.error();
        EXPECT_EQ(run.module().num_patterns, c.num_patterns);
        EXPECT_EQ(run.module().num_positions, c.num_positions);
        EXPECT_EQ(run.module().num_tracks, c.num_patterns * 4);
        for (std::size_t i = 0; i < c.order.size(); ++i) EXPECT_EQ(run.module().positions[i], c.order[i]);
    }
}

// ----------------------------------------------------------------- Startrekker

TEST(ModLoaderStartrekker, EvenPositionsGiveEightChannelsInHalves) {
    ModFileBuilder b("FLT8", 8);
    b.order({0, 2});
    // Each 8-channel pattern is written as two successive 4-channel blocks, channels 0 to 3 and
    // then 4 to 7. Position bytes count these blocks, so they advance by two per pattern.
    b.split_halves(true);
    // Has to be given explicitly, since the largest order byte is 2 and would suggest three
    // patterns.
    b.stored_patterns(2);  // positions 0 and 2 are patterns 0 and 1 after halving
    b.cell(0, 0, 1, 428);   // first half
    b.cell(0, 0, 5, 214);   // second half
    b.cell(1, 3, 7, 856);
    LoaderRun run(loader_mod, b.bytes());
    ASSERT_TRUE(run.loaded()) << "error " << run.error();
    const Module& m = run.module();
    EXPECT_EQ(m.num_channels, 8);
    EXPECT_EQ(m.num_patterns, 2);
    EXPECT_EQ(m.positions[0], 0);
    EXPECT_EQ(m.positions[1], 1);
    // The sums show the one-based table entry plus 23. Period 428 is entry 25 and gives 48, 214 is
    // entry 37 and gives 60, and 856 is entry 13 and gives 36.
    EXPECT_EQ(run.row(0, 1, 0), (Bytes{OP_NOTE, 25 + 23}));
    EXPECT_EQ(run.row(0, 5, 0), (Bytes{OP_NOTE, 37 + 23}));
    EXPECT_EQ(run.row(1, 7, 3), (Bytes{OP_NOTE, 13 + 23}));
    // Channels 0 and 4 start the two halves. They must be empty, which would fail if the halves
    // were interleaved or shifted by a channel.
    EXPECT_TRUE(run.row(0, 0, 0).empty());
    EXPECT_TRUE(run.row(0, 4, 0).empty());
}

TEST(ModLoaderStartrekker, OddPositionMeansFourChannels) {
    ModFileBuilder b("FLT8", 4);
    // Position 1 would point into the middle of an 8-channel pattern, so an odd value shows that
    // the positions count plain 4-channel patterns and must not be halved.
    b.order({0, 1});
    b.cell(1, 0, 3, 1712);
    LoaderRun run(loader_mod, b.bytes());
    ASSERT_TRUE(run.loaded()) << "error " << run.error();
    const Module& m = run.module();
    EXPECT_EQ(m.num_channels, 4);
    EXPECT_EQ(m.num_patterns, 2);
    EXPECT_EQ(m.positions[1], 1);
    EXPECT_EQ(run.row(1, 3, 0), (Bytes{OP_NOTE, 24}));
}

// ------------------------------------------------------------------- samples

TEST(ModLoaderSamples, Descriptions) {
    ModFileBuilder b;
    b.order({0});
    ModSampleDesc looped = plain_sample(100, 48);
    looped.name = "lead";
    looped.finetune = 0x0F;
    // Offsets double from words to bytes: the loop starts at 10 * 2 = 20 and ends at (10 + 40) * 2
    // = 100.
    looped.loop_start_words = 10;
    looped.loop_length_words = 40;
    b.sample(1, looped);
    ModSampleDesc short_loop = plain_sample(50);
    short_loop.loop_length_words = 2;
    // The low nibble is a signed finetune. 0x0F above is -1 and gives speed 8280, slightly below
    // the neutral 8363; 0xF8 keeps 8, which is -8 and gives 7895.
    short_loop.finetune = 0xF8;  // only the low nibble counts
    b.sample(2, short_loop);
    // Samples 2, 3 and 4 surround the loop threshold: lengths of one and two words mean no loop,
    // and three words is the shortest that sets SMP_LOOP. The loop end is stored either way, so
    // sample 2 still reports 2 * 2 = 4.
    ModSampleDesc one_word = plain_sample(50);
    one_word.loop_length_words = 1;
    b.sample(3, one_word);
    ModSampleDesc three_words = plain_sample(50);
    three_words.loop_length_words = 3;
    b.sample(4, three_words);
    // 0xC0 without bit 7 is 0x40, the expected volume of 64. Bit 7 is removed from the volume even
    // where it does not select 16-bit data.
    b.sample(5, plain_sample(8, 0xC0));   // bit 7 is not 16-bit in an M.K. file
    b.sample(6, plain_sample(8, 0x7F));   // volume not limited to 64

    LoaderRun run(loader_mod, b.bytes());
    ASSERT_TRUE(run.loaded()) << "error " << run.error();
    // The array starts at 0 while the builder numbers samples from 1, so s[0] is sample 1 and
    // s[30] is the last one.
    const Sample* s = run.module().samples;
    ASSERT_NE(s, nullptr);

    EXPECT_STREQ(s[0].name, "lead");
    EXPECT_EQ(s[0].length, 200u);
    EXPECT_EQ(s[0].loop_start, 20u);
    EXPECT_EQ(s[0].loop_end, 100u);
    EXPECT_EQ(s[0].volume, 48);
    EXPECT_EQ(s[0].speed, 8280u);
    EXPECT_EQ(s[0].flags, SMP_SIGNED | SMP_LOOP);

    EXPECT_EQ(s[1].speed, 7895u);
    EXPECT_EQ(s[1].flags, SMP_SIGNED);
    EXPECT_EQ(s[1].loop_end, 4u);
    EXPECT_EQ(s[2].flags, SMP_SIGNED);
    EXPECT_EQ(s[3].flags, SMP_SIGNED | SMP_LOOP);
    EXPECT_EQ(s[3].loop_end, 6u);

    EXPECT_EQ(s[4].volume, 64);
    EXPECT_EQ(s[4].flags & SMP_16BIT, 0);
    EXPECT_STREQ(run.module().type_name, "Protracker");
    EXPECT_EQ(run.module().rules, RULES_PROTRACKER);
    EXPECT_EQ(s[5].volume, 127);

    // Untouched samples keep the framework defaults.
    EXPECT_EQ(s[30].length, 0u);
    EXPECT_EQ(s[30].speed, 8363u);
    EXPECT_EQ(s[30].seek_pos, 0u);
    EXPECT_EQ(s[30].in_flags, 0);
}

TEST(ModLoaderSamples, SixteenBitOnlyInTwoDigitChFiles) {
    ModFileBuilder b("32CH", 32);
    b.order({0});
    // The two samples differ only in bit 7, so the result shows that the flag is decided per
    // sample and that both keep a volume of 64.
    b.sample(1, plain_sample(8, 0xC0));
    b.sample(2, plain_sample(8, 0x40));
    // One run at a time: every run fills the same module under construction.
    {
        LoaderRun run(loader_mod, b.bytes());
        ASSERT_TRUE(run.loaded()) << "error " << run.error();
        const Sample* s = run.module().samples;
        EXPECT_EQ(s[0].volume, 64);
        EXPECT_EQ(s[0].flags & SMP_16BIT, SMP_16BIT);
        EXPECT_EQ(s[1].flags & SMP_16BIT, 0);
        // Finding a 16-bit sample also changes the reported tracker: the same signature without
        // one is reported as "Fasttracker" in the signature table.
        EXPECT_STREQ(run.module().type_name, "Imago Orpheus (MOD format)");
    }

    // A one-digit "CHN" signature does not give bit 7 this meaning, so the same volume byte leaves
    // the sample at 8 bits and the type name as it was.
    ModFileBuilder ft("8CHN", 8);
    ft.order({0});
    ft.sample(1, plain_sample(8, 0xC0));
    LoaderRun run(loader_mod, ft.bytes());
    ASSERT_TRUE(run.loaded());
    EXPECT_EQ(run.module().samples[0].flags & SMP_16BIT, 0);
    EXPECT_STREQ(run.module().type_name, "Fasttracker");
}

TEST(ModLoaderSamples, DataMissingAtTheEndCutsTheSamples) {
    ModFileBuilder b;
    b.order({0});
    b.sample(1, plain_sample(100));  // 200 bytes
    b.sample(2, plain_sample(10));   // 20 bytes
    b.sample(4, plain_sample(10));   // 20 bytes
    Bytes data = b.bytes();
    // Sample data is stored back to back in sample order. The cut removes samples 4 and 2
    // completely and 50 of the 200 bytes of sample 1, so the available 150 bytes must go to sample
    // 1 first.
    data.resize(data.size() - 20 - 20 - 50);  // keep 150 bytes of sample 1
    {
        LoaderRun run(loader_mod, data);
        ASSERT_TRUE(run.loaded()) << "error " << run.error();
        const Sample* s = run.module().samples;
        EXPECT_EQ(s[0].length, 150u);
        EXPECT_EQ(s[1].length, 0u);
        EXPECT_EQ(s[3].length, 0u);
    }

    // A complete file keeps every length.
    LoaderRun full(loader_mod, b.bytes());
    ASSERT_TRUE(full.loaded());
    EXPECT_EQ(full.module().samples[0].length, 200u);
    EXPECT_EQ(full.module().samples[3].length, 20u);
}

// ------------------------------------------------------------ cell conversion

struct CellCase {
    const char* what;
    // Raw file layout: byte 0 has instrument bit 4 and the top four period bits, byte 1 the low
    // period bits, byte 2 the low instrument nibble and the effect, byte 3 the parameter.
    std::array<u8, 4> cell;
    Bytes expected;
};

TEST(ModLoaderCells, ConversionTable) {
    using kestal_test::mod_cell_bytes;
    // A period takes the first table entry not above it, so 855 misses 856 (note 36) and becomes
    // 37, 4095 takes the top entry, and 13 lies below the smallest. Break parameters are decimal
    // digits in hex form: 0x15 becomes 1 * 10 + 5 = 15. A set volume of 0x70, which is 112, is
    // capped at 64.
    const CellCase cases[] = {
        {"empty", mod_cell_bytes(0, 0, 0, 0), {}},
        {"period 1712", mod_cell_bytes(1712, 0, 0, 0), {OP_NOTE, 24}},
        {"period above the table", mod_cell_bytes(4095, 0, 0, 0), {OP_NOTE, 24}},
        {"period 855 rounds to the next entry", mod_cell_bytes(855, 0, 0, 0), {OP_NOTE, 14 + 23}},
        {"period 14", mod_cell_bytes(14, 0, 0, 0), {OP_NOTE, 107}},
        {"period 13 is no note", mod_cell_bytes(13, 0, 0, 0), {}},
        {"top bits of byte 0 ignored", {0xE6, 0xB0, 0x00, 0x00}, {OP_NOTE, 24}},
        {"instrument alone resets volume", mod_cell_bytes(0, 5, 0, 0), {OP_PT_C, 40}},
        {"instrument with note", mod_cell_bytes(1712, 5, 0, 0), {OP_INSTRUMENT, 4, OP_NOTE, 24}},
        {"instrument with effect", mod_cell_bytes(0, 5, 0xF, 6), {OP_INSTRUMENT, 4, OP_PT_F, 6}},
        {"instrument with parameter only", mod_cell_bytes(0, 5, 0, 0x37), {OP_INSTRUMENT, 4, OP_PT_0, 0x37}},
        {"instrument bit 4 from byte 0", mod_cell_bytes(428, 17, 0, 0), {OP_INSTRUMENT, 16, OP_NOTE, 25 + 23}},
        {"empty sample silences", mod_cell_bytes(1712, 6, 4, 0x12), {OP_PT_C, 0, OP_NOTE, 24, OP_PT_4, 0x12}},
        {"empty sample drops set volume", mod_cell_bytes(1712, 6, 0xC, 0x20), {OP_PT_C, 0, OP_NOTE, 24}},
        {"break as decimal digits", mod_cell_bytes(0, 0, 0xD, 0x15), {OP_PT_D, 15}},
        {"volume slide up and down keeps up", mod_cell_bytes(0, 0, 0xA, 0x35), {OP_PT_A, 0x30}},
        {"volume slide down", mod_cell_bytes(0, 0, 0xA, 0x05), {OP_PT_A, 0x05}},
        {"set volume capped", mod_cell_bytes(0, 0, 0xC, 0x70), {OP_PT_C, 64}},
        {"set volume 64 kept", mod_cell_bytes(0, 0, 0xC, 64), {OP_PT_C, 64}},
        {"arpeggio", mod_cell_bytes(0, 0, 0, 0x37), {OP_PT_0, 0x37}},
        {"extended keeps its sub-command", mod_cell_bytes(0, 0, 0xE, 0x92), {OP_PT_E, 0x92}},
        {"porta up with parameter", mod_cell_bytes(0, 0, 1, 0x04), {OP_PT_1, 0x04}},
        {"porta without parameter in row 0", mod_cell_bytes(0, 0, 1, 0), {OP_PT_1, 0}},
        {"all three in order", mod_cell_bytes(1712, 5, 0xC, 0x20), {OP_INSTRUMENT, 4, OP_NOTE, 24, OP_PT_C, 0x20}},
    };
    for (const CellCase& c : cases) {
        SCOPED_TRACE(c.what);
        ModFileBuilder b;
        b.order({0});
        // Samples 5 and 17 are the only ones with a length, so instrument 6 stands for an empty
        // sample. Its volume of 40 is what an instrument without a note must restore. For an empty
        // sample the loader writes volume 0 first and drops the cell's own set-volume, which would
        // otherwise undo the silence.
        b.sample(5, plain_sample(16, 40));
        b.sample(17, plain_sample(16));
        b.raw_cell(0, 0, 2, c.cell);
        LoaderRun run(loader_mod, b.bytes());
        ASSERT_TRUE(run.loaded()) << "error " << run.error();
        EXPECT_EQ(run.row(0, 2, 0), c.expected);
        // The next row must stay empty, so a conversion that writes too much into the track is
        // noticed.
        EXPECT_TRUE(run.row(0, 2, 1).empty());
    }
}

TEST(ModLoaderCells, OtherTrackersAlwaysWriteTheInstrument) {
    ModFileBuilder b("6CHN", 6);
    b.order({0});
    b.sample(5, plain_sample(16, 40));
    // The same cell in an "M.K." file becomes a volume command, {OP_PT_C, 40}. Here the instrument
    // itself must be written, since that replacement is limited to Protracker-style files.
    b.cell(0, 0, 0, 0, 5);
    LoaderRun run(loader_mod, b.bytes());
    ASSERT_TRUE(run.loaded());
    EXPECT_EQ(run.row(0, 0, 0), (Bytes{OP_INSTRUMENT, 4}));
}

TEST(ModLoaderCells, SetPanningMarksOwnPanning) {
    ModFileBuilder b;
    b.order({0});
    b.cell(0, 10, 1, 0, 0, 8, 0x80);
    LoaderRun run(loader_mod, b.bytes());
    ASSERT_TRUE(run.loaded());
    EXPECT_EQ(run.row(0, 1, 10), (Bytes{OP_PT_8, 0x80}));
    // The flag is clear in a file without effect 8, as the header test checks, so it must come
    // from converting this cell.
    EXPECT_NE(run.module().flags & MOD_OWN_PANNING, 0);
}

struct SlideCase {
    const char* what;
    std::vector<std::pair<u8, u8>> rows;  // effect, parameter per row 0..n-1
    Bytes last_row;                       // opcodes expected in the last row
};

TEST(ModLoaderCells, SlideWithoutParameterFollowsTheLastEffect) {
    // A slide with parameter 0 is kept only if the previous row of the channel has the same
    // effect. Any other previous row, even an empty one or an arpeggio, drops it. A dropped slide
    // does not count as the last effect: in {2, 5}, {1, 0}, {1, 0} the second row is dropped, so
    // the third is dropped too.
    const SlideCase cases[] = {
        {"after the same effect", {{1, 0x05}, {1, 0}}, {OP_PT_1, 0}},
        {"after the same effect, tone porta", {{3, 0x10}, {3, 0}}, {OP_PT_3, 0}},
        {"after a different effect", {{2, 0x05}, {1, 0}}, {}},
        {"after a row without effect", {{0, 0}, {1, 0}}, {}},
        {"after an arpeggio", {{0, 0x37}, {2, 0}}, {}},
        {"after a dropped slide", {{2, 0x05}, {1, 0}, {1, 0}}, {}},
        {"a parameter is always written", {{2, 0x05}, {1, 0x01}}, {OP_PT_1, 0x01}},
        {"other effects are not affected", {{1, 0x05}, {4, 0}}, {OP_PT_4, 0}},
    };
    for (const SlideCase& c : cases) {
        SCOPED_TRACE(c.what);
        ModFileBuilder b;
        b.order({0});
        for (std::size_t r = 0; r < c.rows.size(); ++r) {
            b.cell(0, static_cast<int>(r), 3, 0, 0, c.rows[r].first, c.rows[r].second);
        }
        LoaderRun run(loader_mod, b.bytes());
        ASSERT_TRUE(run.loaded());
        EXPECT_EQ(run.row(0, 3, static_cast<u16>(c.rows.size() - 1)), c.last_row);
    }
}

TEST(ModLoaderCells, EachPatternStartsWithoutLastEffect) {
    ModFileBuilder b;
    b.order({0, 1});
    b.cell(0, 63, 0, 0, 0, 2, 0x05);
    // If the effect 2 from row 63 of the first pattern carried over, this slide would follow a
    // different effect and be dropped. It is kept, so the memory is reset at each pattern.
    b.cell(1, 0, 0, 0, 0, 1, 0);
    b.cell(0, 0, 1, 0, 0, 2, 0x05);  // another channel has no influence
    // Channel 0 has an empty row before this one. The slide could be kept only if effect 2 on
    // channel 1 were mistaken for its own last effect.
    b.cell(0, 1, 0, 0, 0, 2, 0);
    LoaderRun run(loader_mod, b.bytes());
    ASSERT_TRUE(run.loaded());
    EXPECT_EQ(run.row(1, 0, 0), (Bytes{OP_PT_1, 0}));
    EXPECT_TRUE(run.row(0, 0, 1).empty());
}

TEST(ModLoaderCells, TrackLayoutPerPatternAndChannel) {
    ModFileBuilder b;
    // The order is reversed on purpose: tracks must be numbered by the pattern's place in the
    // file, not by when the song plays it.
    b.order({1, 0});
    for (int p = 0; p < 2; ++p) {
        // Each cell has its own period and row, so swapped tracks cannot go unnoticed. Pattern 1,
        // channel 3 uses table index 7 in row 13 and must give note 31.
        for (int c = 0; c < 4; ++c) b.cell(p, p * 10 + c, c, MOD_PERIOD_TABLE[static_cast<std::size_t>(p * 4 + c)]);
    }
    LoaderRun run(loader_mod, b.bytes());
    ASSERT_TRUE(run.loaded());
    const Module& m = run.module();
    ASSERT_EQ(m.num_tracks, 8);
    for (int p = 0; p < 2; ++p) {
        for (int c = 0; c < 4; ++c) {
            SCOPED_TRACE(p * 4 + c);
            EXPECT_EQ(m.pattern_tracks[p * 4 + c], p * 4 + c);
            EXPECT_NE(m.tracks[p * 4 + c], nullptr);
            EXPECT_EQ(run.row(static_cast<u16>(p), static_cast<u8>(c), static_cast<u16>(p * 10 + c)),
                      (Bytes{OP_NOTE, static_cast<u8>(p * 4 + c + 24)}));
        }
    }
}

// A channel whose converted rows fill the track writer's 128-byte work buffer
// exactly before a final empty row: 41 single-note rows (3 bytes each) and
// four runs of empty rows (1 byte each) make 127 bytes for rows 0-62, so the
// empty row 63 opens its entry at offset 128. Loading must neither overflow
// the buffer nor lose the rows.
TEST(ModLoaderCells, TrackEndingAtTheWriterBufferEdge) {
    ModFileBuilder b;
    b.order({0});
    // The empty runs are rows 0-7, 9-16, 18-22 and 24. The first two are eight rows long and still
    // take one byte each, because equal rows are stored as one repeated entry.
    std::vector<int> note_rows = {8, 17, 23};
    for (int r = 25; r <= 62; ++r) note_rows.push_back(r);
    // The periods alternate so that neighbouring rows differ. Equal notes would be merged into
    // repeats, and the track would end far below 128 bytes.
    for (std::size_t i = 0; i < note_rows.size(); ++i) b.cell(0, note_rows[i], 0, i % 2 == 0 ? 428 : 214);
    LoaderRun run(loader_mod, b.bytes());
    ASSERT_TRUE(run.loaded()) << "error " << run.error();
    for (std::size_t i = 0; i < note_rows.size(); ++i) {
        SCOPED_TRACE(note_rows[i]);
        EXPECT_EQ(run.row(0, 0, static_cast<u16>(note_rows[i])), (Bytes{OP_NOTE, static_cast<u8>(i % 2 == 0 ? 48 : 60)}));
    }
    EXPECT_TRUE(run.row(0, 0, 24).empty());
    EXPECT_TRUE(run.row(0, 0, 63).empty());
    // The stream holds exactly the 128 bytes of entries plus the terminator.
    const u8* track = run.module().tracks[0];
    // The low five bits of an entry's first byte give its length including that byte, so adding
    // them steps from entry to entry until the zero terminator. The sum is 41 * 3 + 4 + 1 = 128,
    // the last byte being row 63.
    std::size_t length = 0;
    while (track[length] != 0) length += track[length] & 0x1F;
    EXPECT_EQ(length, 128u);
}

// --------------------------------------------------------------- error paths

TEST(ModLoaderErrors, TruncatedFiles) {
    ModFileBuilder b;
    b.order({0, 1});
    b.sample(1, plain_sample(32));
    const Bytes full = b.bytes();
    // The header is 1084 bytes and a 4-channel pattern is 64 * 4 * 4 = 1024, so the patterns end
    // at 3132.
    const std::size_t patterns_end = 1084 + 2 * 1024;

    struct Case {
        const char* what;
        std::size_t size;
        // At 600 bytes the file ends before the signature at offset 1080 and could not be
        // recognised, so the load is forced to reach the header error.
        bool force;
        int error;
    } cases[] = {
        {"inside the sample headers", 600, true, ERR_LOAD_HEADER},
        {"header only", 1084, false, ERR_LOAD_PATTERN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes data(full.begin(), full.begin() + static_cast<long>(c.size));
        // With 1084 bytes there is no pattern data at all, which is an error. As soon as some of
        // it exists, as in the cases further down, the load succeeds.
        LoaderRun run(loader_mod, data, 0, c.force);
        EXPECT_FALSE(run.loaded());
        EXPECT_EQ(run.error(), c.error);
    }

    // Ending inside the patterns: the cells present are read, the missing
    // ones are empty (not 0xFF bytes), and no sample data is left.
    const Bytes note_c2 = {OP_INSTRUMENT, 0, OP_NOTE, 48};
    const Bytes note_c1 = {OP_INSTRUMENT, 0, OP_NOTE, 36};
    const struct {
        const char* what;
        std::size_t size;
        Bytes second_pattern_first_cell;
        Bytes second_pattern_last_cell;
    } partial[] = {
        {"inside the first pattern", 1084 + 500, {}, {}},
        // Only the period bytes of the cell are there: a note without instrument.
        {"inside a cell", 1084 + 1024 + 2, {OP_NOTE, 48}, {}},
        // The last cell lacks only its parameter byte.
        {"one byte short of the patterns", patterns_end - 1, note_c2, note_c1},
    };
    for (const auto& c : partial) {
        SCOPED_TRACE(c.what);
        ModFileBuilder t;
        t.order({0, 1});
        t.sample(1, plain_sample(32));
        // Present in every partial case, since the shortest file still has 500 pattern bytes. It
        // shows that a cut later in the data leaves earlier cells intact.
        t.cell(0, 0, 0, 1712, 1);  // the first bytes of pattern 0
        // The first two bytes contain the whole period, 0x1AC. The low nibble of the instrument is
        // in the third, so cutting after two bytes leaves note 48 and no instrument.
        t.cell(1, 0, 0, 428, 1);   // the first bytes of pattern 1
        // Without its last byte this cell still has period, instrument and effect 0. The missing
        // parameter must read as 0; with 0xFF an arpeggio would appear in the row.
        t.cell(1, 63, 3, 856, 1);  // the last cell of pattern 1
        const Bytes all = t.bytes();
        Bytes data(all.begin(), all.begin() + static_cast<long>(c.size));
        LoaderRun run(loader_mod, data);
        ASSERT_TRUE(run.loaded()) << "error " << run.error();
        EXPECT_EQ(run.module().num_patterns, 2);
        EXPECT_EQ(run.row(0, 0, 0), (Bytes{OP_INSTRUMENT, 0, OP_NOTE, 24}));
        EXPECT_EQ(run.row(1, 0, 0), c.second_pattern_first_cell);
        EXPECT_EQ(run.row(1, 3, 63), c.second_pattern_last_cell);
        // The neighbour of the cut cell must not receive any of its bytes.
        EXPECT_TRUE(run.row(1, 2, 63).empty());
        EXPECT_EQ(run.module().samples[0].length, 0u);
    }

    // Patterns complete, sample data missing: loads with the sample cut to 0.
    Bytes no_samples(full.begin(), full.begin() + static_cast<long>(patterns_end));
    LoaderRun run(loader_mod, no_samples);
    ASSERT_TRUE(run.loaded()) << "error " << run.error();
    EXPECT_EQ(run.module().samples[0].length, 0u);
}

TEST(ModLoaderErrors, GarbageHeaderBytesStayInBounds) {
    // Every header byte 0xFF except a valid signature: song length 255 is cut
    // to 128, every position is 255 (256 patterns needed but absent).
    Bytes data(1084, 0xFF);
    std::memcpy(data.data() + 1080, "M.K.", 4);
    LoaderRun run(loader_mod, data);
    ASSERT_TRUE(run.recognised());
    EXPECT_FALSE(run.loaded());
    EXPECT_EQ(run.error(), ERR_LOAD_PATTERN);
}

// ------------------------------------------------------------- end to end

// Reads the data chunk of a canonical 44-byte-header WAV file as 16-bit frames.
std::vector<s16> read_wav_samples(const std::string& path, u32* data_length) {
    std::vector<s16> out;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    u8 header[44];
    if (std::fread(header, 1, 44, f) == 44) {
        *data_length = static_cast<u32>(header[40]) | (static_cast<u32>(header[41]) << 8) |
                       (static_cast<u32>(header[42]) << 16) | (static_cast<u32>(header[43]) << 24);
        u8 pair[2];
        // Reads to the end of the file and not to the length in the header, so the caller can
        // compare the two. A single byte left at the end is dropped.
        while (std::fread(pair, 1, 2, f) == 2) {
            out.push_back(static_cast<s16>(static_cast<u16>(pair[0] | (pair[1] << 8))));
        }
    }
    std::fclose(f);
    return out;
}

TEST(ModLoaderEndToEnd, ComposedModuleRendersSound) {
    ModFileBuilder b;
    b.title("e2e").order({0});
    ModSampleDesc square = plain_sample(32, 64);
    // The loop covers the whole sample, so the 64-byte square wave sounds until the song ends.
    square.loop_length_words = 32;
    // As signed bytes 0x60 is +96 and 0xA0 is -96, a wave centred on zero.
    for (int i = 0; i < 64; ++i) square.data.push_back(static_cast<u8>(i < 32 ? 0x60 : 0xA0));
    b.sample(1, square);
    b.cell(0, 0, 0, 428, 1);
    b.cell(0, 0, 1, 320, 1);
    // The break in row 16 leaves the only position, so the song ends early. That is 17 rows of 6
    // ticks at 20 ms, about 2 seconds or 11 updates.
    b.cell(0, 16, 0, 0, 0, 0xD, 0);
    Bytes data = b.bytes();

    // Drivers must be registered before one can be found by its alias, and the device and mode
    // must be chosen before lib_init(), which receives the output path.
    drv_register_all();
    ldr_register_all();
    const std::string wav = ::testing::TempDir() + "kestal_mod_e2e.wav";
    out_device = drv_find_by_alias("wav");
    out_mode |= MODE_SOFT_MUSIC;
    ASSERT_EQ(lib_init(wav.c_str()), 0) << "lib_error " << lib_error;

    std::FILE* f = kestal_test::open_bytes(data);
    ASSERT_NE(f, nullptr);
    Module* m = ldr_load_stream(f, 64, 0);
    // Loading is complete at this point, so the stream can be closed before playback starts.
    std::fclose(f);
    ASSERT_NE(m, nullptr) << "lib_error " << lib_error;
    EXPECT_STREQ(m->type_name, "Protracker");
    // The header test sees 0 and 255 straight from the loader. A full load narrows these to 64 and
    // 192, as the file sets no panning of its own.
    EXPECT_EQ(m->panning[0], 64);
    EXPECT_EQ(m->panning[1], 192);
    // Keeps the song from starting again, so that the loop below ends through play_active().
    m->loop_allowed = 0;
    play_start(m);
    int updates = 0;
    // The limit of 40 updates, about 7 seconds, only stops a song that fails to end.
    while (play_active() != 0 && updates < 40) {
        lib_update();
        ++updates;
    }
    play_stop();
    mod_free(m);
    lib_exit();

    EXPECT_GT(updates, 0);
    u32 data_length = 0;
    // Read after lib_exit(), when the output file is finished.
    const std::vector<s16> pcm = read_wav_samples(wav, &data_length);
    std::remove(wav.c_str());
    // Each update must write one full buffer of 32768 bytes.
    EXPECT_EQ(data_length, static_cast<u32>(updates) * 32768u);
    ASSERT_EQ(pcm.size() * 2, data_length);
    long peak = 0;
    // labs() works on a long, so even the sample value -32768 has a valid absolute value.
    for (s16 v : pcm) peak = std::max(peak, std::labs(v));
    EXPECT_GT(peak, 1000) << "rendered output is silent";
}

}  // namespace

namespace {

// The bundled demo module: it must stay loadable, use the effects it is meant
// to show and play for about half a minute before its closing pattern break.
TEST(ModBundledDemo, LoadsUsesItsEffectsAndEndsOnTime) {
    const std::string path = std::string(KESTAL_SOURCE_DIR) + "/examples/demo.mod";
    std::FILE* f = std::fopen(path.c_str(), "rb");
    // The demo is optional for the test run, so its absence skips the test and does not fail it.
    if (f == nullptr) GTEST_SKIP() << path << " is absent";
    Bytes data;
    for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) data.push_back(static_cast<u8>(c));
    std::fclose(f);

    {
        LoaderRun run(loader_mod, data);
        ASSERT_TRUE(run.loaded()) << "error " << run.error();
        const Module& m = run.module();
        EXPECT_EQ(m.num_channels, 4);
        EXPECT_GE(m.num_patterns, 3);
        bool used[OP_COUNT] = {};
        for (u16 p = 0; p < m.num_patterns; ++p) {
            for (u8 c = 0; c < m.num_channels; ++c) {
                for (u16 r = 0; r < 64; ++r) {
                    const Bytes row = run.row(p, c, r);
                    // A row is a list of opcodes, each followed by its operands, so the step is
                    // one plus the operand count. For {OP_INSTRUMENT, 0, OP_NOTE, 24} the index
                    // goes 0, 2, 4, and operands are not mistaken for opcodes.
                    for (std::size_t i = 0; i < row.size(); i += 1u + trk_operand_counts[row[i]]) {
                        // Must come before the opcode is used as an index, both for used and for
                        // the operand table in the loop step.
                        ASSERT_LT(row[i], OP_COUNT);
                        used[row[i]] = true;
                    }
                }
            }
        }
        for (u8 op : {OP_NOTE, OP_INSTRUMENT, OP_PT_0, OP_PT_1, OP_PT_2, OP_PT_3, OP_PT_4, OP_PT_A, OP_PT_C,
                      OP_PT_D}) {
            EXPECT_TRUE(used[op]) << "opcode " << int(op) << " unused";
        }
    }

    drv_register_all();
    ldr_register_all();
    out_device = drv_find_by_alias("nosound");
    out_mode |= MODE_SOFT_MUSIC;
    // This device needs no output file, so the path is null; the length is measured by counting
    // updates.
    ASSERT_EQ(lib_init(nullptr), 0);
    Module* m = ldr_load_file(path.c_str(), 64, 0);
    ASSERT_NE(m, nullptr) << "lib_error " << lib_error;
    m->loop_allowed = 0;
    play_start(m);
    int updates = 0;
    // 400 updates are about 74 seconds, well above the accepted 40, so a demo that runs too long
    // fails the range check below and does not hang.
    while (play_active() != 0 && updates < 400) {
        lib_update();
        ++updates;
    }
    play_stop();
    mod_free(m);
    lib_exit();
    // One update is 32768 bytes of 16-bit stereo at 44100 Hz.
    const double seconds = updates * 32768.0 / (44100.0 * 4.0);
    EXPECT_GE(seconds, 20.0);
    EXPECT_LE(seconds, 40.0);
}

}  // namespace
