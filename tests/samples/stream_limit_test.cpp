// Sample lengths read from a file are limited to the data the stream holds
// before they size a buffer.

#include <gtest/gtest.h>

#include <cstdio>

#include "kestal/core.h"
#include "kestal/io.h"
#include "kestal/module.h"
#include "kestal/samples.h"

using namespace kestal;

namespace {

struct Case {
    const char* what;
    u16 flags;
    u32 seek_pos;
    u32 length;
    u32 expected;
};

TEST(SampleStreamLimit, LengthsAreLimitedToTheDataInTheFile) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    for (int i = 0; i < 100; ++i) std::fputc(i, file);
    std::rewind(file);
    Reader* reader = rd_new_file_reader(file);
    ASSERT_NE(reader, nullptr);

    // The file holds 100 bytes, so an offset of 50 leaves 50: 25 frames of 16 bits, 50 * 8 = 400
    // compressed frames, 400 / 5 = 80 coded ones, or 400 / 13 = 30 rounded down. An offset of 20
    // leaves 80 bytes, hence 40 values.
    const Case cases[] = {
        {"8-bit within the file", 0, 50, 50, 50},
        {"8-bit beyond the end", SMP_LOOP, 50, 1000, 50},
        {"16-bit beyond the end", SMP_16BIT, 50, 1000, 25},
        {"16-bit stereo: a frame is one value", SMP_16BIT | SMP_STEREO, 20, 1000, 40},
        {"compressed, at most eight frames a byte", SMP_IT_PACKED, 50, 100000, 400},
        {"coded differences, five bits a frame at least", SMP_VLC_DELTA, 50, 100000, 80},
        {"coded 16-bit differences, thirteen bits a frame", SMP_VLC_DELTA | SMP_16BIT, 50, 100000, 30},
        {"data offset beyond the file", 0, 5000, 10, 0},
        {"no data offset: the stream position is not known", 0, 0, 5000, 5000},
    };
    for (const Case& c : cases) {
        Sample s{};
        s.flags = c.flags;
        s.seek_pos = c.seek_pos;
        s.length = c.length;
        // The loop is set from the requested length, not the limited one: 1000 gives 500 to 1000,
        // and both ends must come down with the length.
        s.loop_start = c.length / 2;
        s.loop_end = c.length;
        s.handle = -1;
        // Position 7 is neither the start nor the offset of a case, so a seek that is not undone
        // shows up in the position check.
        reader->seek_to(reader, 7, SEEK_SET);
        SampleLoadRequest* r = smp_register(&s, SMP_TYPE_MUSIC, reader);
        ASSERT_NE(r, nullptr) << c.what;
        EXPECT_EQ(s.length, c.expected) << c.what;
        EXPECT_EQ(r->full_length, c.expected) << c.what;
        EXPECT_LE(s.loop_end, s.length) << c.what;
        EXPECT_LE(s.loop_start, s.length) << c.what;
        EXPECT_EQ(reader->position(reader), 7) << c.what;  // the stream is left where it was
        // Drops this case's request before s, a local of the loop body, goes out of scope.
        smp_discard_queued();
    }
    rd_free_reader(reader);
    std::fclose(file);
}

}  // namespace
