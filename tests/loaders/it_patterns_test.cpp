// IT pattern data: channel discovery, unpacking with mask memory and the
// conversion of cells into opcodes.

#include <gtest/gtest.h>

#include <vector>

#include "kestal/error.h"
#include "kestal/loader.h"
#include "kestal/track.h"
#include "support/it_file_builder.h"
#include "support/loader_harness.h"

using namespace kestal;

namespace {

using kestal_test::it_entry;
using kestal_test::ItFile;
using kestal_test::ItSample;
using kestal_test::LoaderRun;
using Bytes = std::vector<u8>;

// One sample, no instruments, one pattern of the given packed rows.
ItFile song_with_pattern(u16 rows, const Bytes& data) {
    ItFile f;
    f.flags = 0x01;
    ItSample s;
    s.data.assign(16, 0);
    f.samples.push_back(s);
    f.patterns.push_back({rows, data});
    return f;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Rows of empty entries to pad a pattern.
Bytes empty_rows(int n) { return Bytes(static_cast<std::size_t>(n), 0); }

TEST(ItPatterns, ChannelsAreNumberedDenselyInFileOrder) {
    const Bytes data = concat({it_entry(64, 0x01, {60}), it_entry(1, 0x01, {61}), it_entry(5, 0x01, {62}), {0},
                               empty_rows(63)});
    LoaderRun run(loader_it, song_with_pattern(64, data).build());
    ASSERT_TRUE(run.loaded()) << run.error();
    EXPECT_EQ(run.module().num_channels, 3);
    EXPECT_EQ(run.row(0, 0, 0), (Bytes{OP_NOTE, 61}));
    EXPECT_EQ(run.row(0, 1, 0), (Bytes{OP_NOTE, 62}));
    EXPECT_EQ(run.row(0, 2, 0), (Bytes{OP_NOTE, 60}));
}

TEST(ItPatterns, PatternStoredEmptyIsSixtyFourEmptyRows) {
    ItFile f = song_with_pattern(64, concat({it_entry(1, 0x01, {60}), empty_rows(64)}));
    f.patterns.push_back({0, {}});
    f.orders = {0, 1};
    LoaderRun run(loader_it, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    EXPECT_EQ(run.module().pattern_rows[1], 64);
    for (u16 r = 0; r < 64; ++r) EXPECT_TRUE(run.row(1, 0, r).empty());
}

TEST(ItPatterns, RememberedValuesCarryAcrossEntriesAndPatterns) {
    // Pattern 0: a full entry, then the same channel repeats note and volume
    // with mask 0x50, and a note of 255 is remembered as key off.
    const Bytes p0 = concat({it_entry(1, 0x0F, {48, 1, 30, 1, 5}), {0}, it_entry(1, 0x50, {}), {0},
                             it_entry(1, 0x01, {255}), {0}, empty_rows(61)});
    // Pattern 1: the first entry repeats the remembered note with the old mask.
    const Bytes p1 = concat({it_entry(1, 0x10, {}), {0}, it_entry(1, -1, {}), {0}, empty_rows(62)});
    ItFile f = song_with_pattern(64, p0);
    f.patterns.push_back({64, p1});
    f.orders = {0, 1};
    LoaderRun run(loader_it, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    EXPECT_EQ(run.row(0, 0, 0), (Bytes{OP_NOTE, 48, OP_INSTRUMENT, 0, OP_VOLCOL, 1, 30, OP_S3M_A, 5}));
    EXPECT_EQ(run.row(0, 0, 1), (Bytes{OP_NOTE, 48, OP_VOLCOL, 1, 30}));
    EXPECT_EQ(run.row(0, 0, 2), (Bytes{OP_KEYOFF}));
    EXPECT_EQ(run.row(1, 0, 0), (Bytes{OP_KEYOFF}));
    EXPECT_EQ(run.row(1, 0, 1), (Bytes{OP_KEYOFF}));  // no mask byte: the last mask (0x10) again
}

TEST(ItPatterns, VolumeColumnValues) {
    struct Case {
        u8 volume;
        Bytes expected;
    };
    const std::vector<Case> cases = {
        {0, {OP_VOLCOL, 1, 0}},       {64, {OP_VOLCOL, 1, 64}},    {65, {OP_VOLCOL, 3, 0}},
        {66, {OP_VOLCOL, 3, 0x1F}},   {70, {OP_VOLCOL, 3, 0x5F}},  {75, {OP_VOLCOL, 3, 0}},
        {80, {OP_VOLCOL, 3, 0xF5}},   {85, {OP_VOLCOL, 3, 0x00}},  {90, {OP_VOLCOL, 3, 0x50}},
        {96, {OP_VOLCOL, 3, 0x01}},   {105, {OP_VOLCOL, 4, 0}},    {114, {OP_VOLCOL, 4, 9}},
        {115, {OP_VOLCOL, 5, 0}},     {124, {OP_VOLCOL, 5, 9}},    {128, {OP_VOLCOL, 2, 0}},
        {160, {OP_VOLCOL, 2, 128}},   {192, {OP_VOLCOL, 2, 255}},  {193, {OP_VOLCOL, 6, 0}},
        {194, {OP_VOLCOL, 6, 1}},     {200, {OP_VOLCOL, 6, 96}},   {202, {OP_VOLCOL, 6, 255}},
        {203, {OP_VOLCOL, 7, 0}},     {212, {OP_VOLCOL, 7, 9}},    {239, {}},
        {255, {}},
    };
    for (const Case& c : cases) {
        LoaderRun run(loader_it, song_with_pattern(1, concat({it_entry(1, 0x04, {c.volume}), {0}})).build());
        ASSERT_TRUE(run.loaded()) << int(c.volume) << " error " << run.error();
        const Bytes& expected = c.expected;
        EXPECT_EQ(run.row(0, 0, 0), expected) << "volume " << int(c.volume);
    }
}

TEST(ItPatterns, UndefinedCellValuesCarryNoEffect) {
    struct Case {
        Bytes entry;
        Bytes expected;
    };
    const std::vector<Case> cases = {
        {it_entry(1, 0x02, {100}), {OP_INSTRUMENT, 99}},  // beyond the format's 99: passed on
        {it_entry(1, 0x02, {252}), {OP_INSTRUMENT, 251}},
        {it_entry(1, 0x02, {0}), {}},                     // names no instrument
        {it_entry(1, 0x02, {254}), {}},
        {it_entry(1, 0x04, {125}), {}},                   // undefined volume-column values
        {it_entry(1, 0x04, {213}), {}},
        {it_entry(1, 0x04, {238}), {}},
        {it_entry(1, 0x04, {240}), {}},
        {it_entry(1, 0x06, {0, 200}), {OP_VOLCOL, 6, 96}},
    };
    for (const Case& c : cases) {
        Bytes data = c.entry;
        data.push_back(0);
        LoaderRun run(loader_it, song_with_pattern(1, data).build());
        ASSERT_TRUE(run.loaded()) << int(c.entry[2]) << " error " << run.error();
        EXPECT_EQ(run.row(0, 0, 0), c.expected) << int(c.entry[1]) << " " << int(c.entry[2]);
    }
}

TEST(ItPatterns, SongWithoutNotesLoadsOnOneChannel) {
    ItFile f = song_with_pattern(0, {});
    LoaderRun run(loader_it, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    EXPECT_EQ(run.module().num_channels, 1);
    EXPECT_EQ(run.module().pattern_rows[0], 64);
}

TEST(ItPatterns, NoteCutKeyOffAndOpcodeOrder) {
    const Bytes data = concat({it_entry(1, 0x05, {254, 32}), {0}, it_entry(1, 0x02, {253}), {0},
                               it_entry(1, 0x0F, {60, 2, 10, 20, 0x80}), {0}});
    LoaderRun run(loader_it, song_with_pattern(3, data).build());
    ASSERT_TRUE(run.loaded()) << run.error();
    EXPECT_EQ(run.row(0, 0, 0), (Bytes{OP_PT_C, 255}));
    EXPECT_EQ(run.row(0, 0, 1), (Bytes{OP_KEYOFF}));
    EXPECT_EQ(run.row(0, 0, 2), (Bytes{OP_NOTE, 60, OP_INSTRUMENT, 1, OP_VOLCOL, 1, 10, OP_S3M_T, 0x80}));
}

TEST(ItPatterns, NoteOffAndNoteFadeValues) {
    // 255 is the key off; every other value from 120 up, the file's 253
    // included, is a note fade, passed on as a note above the note range.
    const Bytes data = concat({it_entry(1, 0x01, {255}), {0}, it_entry(1, 0x01, {253}), {0},
                               it_entry(1, 0x01, {120}), {0}, it_entry(1, 0x10, {}), {0}});
    LoaderRun run(loader_it, song_with_pattern(4, data).build());
    ASSERT_TRUE(run.loaded()) << run.error();
    EXPECT_EQ(run.row(0, 0, 0), (Bytes{OP_KEYOFF}));
    EXPECT_EQ(run.row(0, 0, 1), (Bytes{OP_NOTE, 252}));
    EXPECT_EQ(run.row(0, 0, 2), (Bytes{OP_NOTE, 120}));
    EXPECT_EQ(run.row(0, 0, 3), (Bytes{OP_NOTE, 120}));  // remembered as read
}

TEST(ItPatterns, DamagedPatterns) {
    {  // more rows than the format allows
        LoaderRun run(loader_it, song_with_pattern(257, empty_rows(257)).build());
        EXPECT_FALSE(run.loaded());
        EXPECT_EQ(run.error(), ERR_LOAD_PATTERN);
    }
    {  // the rows end with the file
        ItFile f = song_with_pattern(64, concat({it_entry(1, 0x01, {60}), empty_rows(10)}));
        f.samples.clear();
        ItSample s;
        f.samples.push_back(s);  // no data after the pattern
        LoaderRun run(loader_it, f.build());
        EXPECT_FALSE(run.loaded());
        EXPECT_EQ(run.error(), ERR_LOAD_PATTERN);
    }
    {  // an entry without a mask byte before any mask for its channel
        // The scan keeps masks by file channel and the unpacking by module
        // channel, so file channel 3 is read with different masks by the two
        // passes; the unpacking must stay within its tables either way.
        const Bytes data = {0x82, 0x01, 60, 0x03, 0x00};
        LoaderRun run(loader_it, song_with_pattern(1, data).build());
        EXPECT_TRUE(run.loaded() || run.error() == ERR_LOAD_PATTERN) << run.error();
    }
}

// The two passes disagree on an entry: file channel 3 has no mask of its own
// yet, so the scan reads no value for it while the unpacking reuses the mask
// it finds at module channel 1 (file channel 2's) and reads a note. The byte
// that the scan took as file channel 2's note (0x91) is then an entry with a
// new mask (0x10, the remembered note) for file channel 17, which the scan
// never saw: it is read and dropped, and the channels the scan found (2, 3
// and 16, the last from the mask byte) keep their cells.
TEST(ItPatterns, EntryForAChannelTheScanNeverSawIsDropped) {
    const Bytes data = {0x82, 0x01, 60, 0x03, 0x02, 0x91, 0x10, 0x00};
    LoaderRun run(loader_it, song_with_pattern(1, data).build());
    ASSERT_TRUE(run.loaded()) << run.error();
    EXPECT_EQ(run.module().num_channels, 3);
    EXPECT_EQ(run.row(0, 0, 0), (Bytes{OP_NOTE, 60}));
    EXPECT_EQ(run.row(0, 1, 0), (Bytes{OP_NOTE, 2}));
    EXPECT_TRUE(run.row(0, 2, 0).empty());
}

// A command takes two bytes (command and parameter); the channel scan skips
// both, so the parameter is never taken for an entry of another channel.
TEST(ItPatterns, ScanSkipsBothBytesOfACommand) {
    const Bytes data = concat({it_entry(1, 0x08, {1, 0x05}), {0}, it_entry(2, 0x01, {60}), {0}});
    LoaderRun run(loader_it, song_with_pattern(2, data).build());
    ASSERT_TRUE(run.loaded()) << run.error();
    EXPECT_EQ(run.module().num_channels, 2);
    EXPECT_EQ(run.row(0, 1, 1), (Bytes{OP_NOTE, 60}));
}

TEST(ItPatterns, VoiceLimitIsRaisedToTheChannelCount) {
    Bytes data;
    for (int c = 1; c <= 12; ++c) {
        Bytes e = it_entry(c, 0x01, {60});
        data.insert(data.end(), e.begin(), e.end());
    }
    data.push_back(0);
    ItFile f = song_with_pattern(1, data);
    f.voice_limit = 7;
    LoaderRun run(loader_it, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    EXPECT_EQ(run.module().num_channels, 12);
    EXPECT_EQ(run.module().num_voices, 12);

    f.voice_limit = 31;
    LoaderRun wide(loader_it, f.build());
    EXPECT_EQ(wide.module().num_voices, 32);

    f.voice_limit = 0;
    LoaderRun none(loader_it, f.build());
    EXPECT_EQ(none.module().num_voices, 0);
}

}  // namespace
