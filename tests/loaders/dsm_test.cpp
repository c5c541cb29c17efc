// The DSM loader on small composed files.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kestal/error.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/track.h"
#include "support/dsm_file_builder.h"
#include "support/loader_harness.h"

using namespace kestal;

namespace {

using kestal_test::DsmChunk;
using kestal_test::DsmEvent;
using kestal_test::DsmFile;
using kestal_test::DsmSample;
using kestal_test::LoaderRun;
using Bytes = std::vector<u8>;

// Every damaged copy differs from a recognised file in one byte, so each refusal can be pinned to
// that byte. The offsets are the first and last bytes of the tags at 0 and 8; bytes 4 to 7 between
// them hold the RIFF length and are left alone.
TEST(DsmFile, RefusedHeaders) {
    const Bytes good = DsmFile().build();
    EXPECT_TRUE(LoaderRun(loader_dsm, good).recognised());
    const std::pair<std::size_t, u8> damages[] = {{0, 'X'}, {3, 'X'}, {8, 'X'}, {11, 'G'}};
    for (const auto& [at, value] : damages) {
        Bytes bytes = good;
        bytes[at] = value;
        EXPECT_FALSE(LoaderRun(loader_dsm, bytes).recognised()) << at;
    }
    // All eleven bytes are correct, but the 12-byte RIFF header lacks its last one, so recognition
    // has to fail on the length alone.
    EXPECT_FALSE(LoaderRun(loader_dsm, Bytes(good.begin(), good.begin() + 11)).recognised());
}

TEST(DsmFile, SongValuesPanningAndTitle) {
    DsmFile f;
    f.title = "Chunky";
    f.speed = 3;
    f.tempo = 150;
    f.channels = 0x0305;  // only the low byte counts
    // Positions up to 0x80 are doubled and held to 255: 0x40 gives 128, 0x7F gives 254, and 0x80
    // would give 256 but becomes 255. 0xA4 lies outside that scale and selects surround.
    const u8 pans[] = {0x00, 0x40, 0x7F, 0x80, 0xA4};
    std::copy(std::begin(pans), std::end(pans), f.pan_positions);
    const Bytes bytes = f.build();
    LoaderRun run(loader_dsm, bytes);
    ASSERT_TRUE(run.loaded()) << run.error();
    const Module& m = run.module();
    EXPECT_STREQ(m.type_name, "DSIK DSM-format");
    EXPECT_STREQ(m.title, "Chunky");
    // The title is also fetched through load_title, which must agree with the full load on the
    // same bytes.
    EXPECT_EQ(kestal_test::load_title(loader_dsm, bytes), std::string("Chunky"));
    EXPECT_EQ(m.rules, RULES_DSIK);
    EXPECT_EQ(m.initial_speed, 3);
    EXPECT_EQ(m.initial_tempo, 150);
    EXPECT_EQ(m.tempo_threshold, 32);
    EXPECT_EQ(m.flags, MOD_OWN_PANNING);
    EXPECT_EQ(m.num_channels, 5);
    EXPECT_EQ(m.num_tracks, 5);
    const u16 expected[] = {0, 128, 254, 255, PAN_SURROUND};
    for (int c = 0; c < 5; ++c) EXPECT_EQ(m.panning[c], expected[c]) << c;
}

// Marker 254 is dropped and the entries behind it close up, so order 2 moves from index 3 to index
// 2. Marker 255 ends the list and isn't counted in num_positions.
TEST(DsmFile, MarkersLeaveTheOrderList) {
    DsmFile f;
    f.patterns.resize(3);
    f.orders = {0, 1, 254, 2, 255};
    LoaderRun run(loader_dsm, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    ASSERT_EQ(run.module().num_positions, 3);
    EXPECT_EQ(run.module().positions[0], 0);
    EXPECT_EQ(run.module().positions[1], 1);
    EXPECT_EQ(run.module().positions[2], 2);
    // The array holds one entry more than num_positions, because ORDER_END stands behind the last
    // position.
    EXPECT_EQ(run.module().positions[3], ORDER_END);
}

// Each block edits its own copy of the same chunk list and reassembles the file, so the song chunk
// still announces two samples whatever happens to the INST chunks.
TEST(DsmFile, ChunkWalk) {
    DsmFile f;
    f.samples.push_back(DsmSample{});
    std::vector<DsmChunk> chunks = f.chunks();  // SONG, INST, INST, PATT
    {
        std::vector<DsmChunk> c = chunks;
        c.insert(c.begin(), DsmChunk{"JUNK", Bytes(7, 1)});
        // JUNK already sits in front, so index 2 is the place right after SONG: the list becomes
        // JUNK, SONG, TEXT, INST, INST, PATT. Unknown chunks are accepted before the song, unlike
        // the instrument in the next block.
        c.insert(c.begin() + 2, DsmChunk{"TEXT", Bytes(3, 2)});
        c.push_back(DsmChunk{"INST", Bytes(64, 0)});  // beyond the count
        LoaderRun run(loader_dsm, DsmFile::file(c));
        EXPECT_TRUE(run.loaded()) << "other chunks are passed over: " << run.error();
    }
    {
        std::vector<DsmChunk> c = chunks;
        std::swap(c[0], c[1]);
        LoaderRun run(loader_dsm, DsmFile::file(c));
        EXPECT_FALSE(run.loaded());
        EXPECT_EQ(run.error(), ERR_LOAD_HEADER) << "an instrument before the song";
    }
    {
        std::vector<DsmChunk> c = chunks;
        c.erase(c.begin() + 2);  // one sample fewer than announced
        LoaderRun run(loader_dsm, DsmFile::file(c));
        EXPECT_FALSE(run.loaded());
        EXPECT_EQ(run.error(), ERR_LOAD_HEADER);
    }
    {
        std::vector<DsmChunk> c = chunks;
        // SONG stays first and the list becomes SONG, PATT, INST, INST; only the order after the
        // song chunk is free.
        std::swap(c[1], c[3]);  // a pattern before the samples: order does not matter
        LoaderRun run(loader_dsm, DsmFile::file(c));
        EXPECT_TRUE(run.loaded()) << run.error();
    }
}

// The two samples start with different bytes, 1 and 9, so looking up the file byte at seek_pos
// shows that each offset points at its own data and not at a chunk header.
TEST(DsmFile, SampleChunks) {
    DsmFile f;
    DsmSample s;
    s.name = "kick";
    s.flags = 3;
    s.volume = 48;
    s.loop_start = 2;
    s.loop_end = 6;
    s.rate = 16000;
    s.data = {1, 2, 3, 4, 5, 6, 7, 8};
    DsmSample u;
    u.flags = 0;
    u.data = {9};
    f.samples = {s, u};
    const Bytes bytes = f.build();
    LoaderRun run(loader_dsm, bytes);
    ASSERT_TRUE(run.loaded()) << run.error();
    const Sample& a = run.module().samples[0];
    EXPECT_STREQ(a.name, "kick");
    EXPECT_EQ(a.flags, SMP_LOOP | SMP_SIGNED);
    EXPECT_EQ(a.volume, 48);
    EXPECT_EQ(a.speed, 16000u);
    EXPECT_EQ(a.length, 8u);
    EXPECT_EQ(a.loop_start, 2u);
    EXPECT_EQ(a.loop_end, 6u);
    // This has to stop the test on failure, since the next line indexes the file with the same
    // offset.
    ASSERT_LT(a.seek_pos, bytes.size());
    EXPECT_EQ(bytes[a.seek_pos], 1);
    EXPECT_EQ(run.module().samples[1].flags, 0);
    EXPECT_EQ(bytes[run.module().samples[1].seek_pos], 9);
    EXPECT_EQ(run.module().num_instruments, 2);
}

TEST(DsmFile, CellsBecomeOpcodes) {
    struct Case {
        DsmEvent event;
        Bytes written;
    };
    // An event lists row, channel, note, instrument, volume, effect and parameter, with -1 for a
    // field left out. Notes and instruments count from 1 in the file and from 0 in the opcodes, so
    // note 49 with instrument 2 becomes 48 and 1. Volumes above 64 write nothing. Pattern break
    // reads its parameter as decimal digits, 0x12 giving row 12. Panning doubles up to 128, while
    // 200 writes nothing.
    const std::vector<Case> cases = {
        {{0, 0, 49, 2, 40, -1, 0}, {OP_INSTRUMENT, 1, OP_NOTE, 48, OP_PT_C, 40}},
        {{1, 0, -1, 0, 255, -1, 0}, {}},  // instrument 0, volume 255: nothing
        {{2, 0, -1, -1, 0, -1, 0}, {OP_PT_C, 0}},
        {{3, 0, -1, -1, 65, -1, 0}, {}},
        {{4, 0, -1, -1, -1, 8, 0xA4}, {OP_IT_S0, 0x91}},
        {{5, 0, -1, -1, -1, 8, 0x40}, {OP_PT_8, 0x80}},
        {{6, 0, -1, -1, -1, 8, 128}, {OP_PT_8, 255}},
        {{7, 0, -1, -1, -1, 8, 200}, {}},
        {{8, 0, -1, -1, -1, 11, 5}, {OP_PT_B, 5}},
        {{9, 0, -1, -1, -1, 11, 128}, {}},
        {{10, 0, -1, -1, -1, 13, 0x12}, {OP_PT_D, 12}},
        {{11, 0, -1, -1, -1, 10, 0x0F}, {OP_PT_A, 0x0F}},
        {{12, 0, -1, -1, -1, 14, 0x62}, {OP_PT_E, 0x62}},
        {{13, 0, -1, -1, -1, 16, 0x03}, {}},  // no ProTracker command 16
        {{14, 0, 0, -1, -1, -1, 0}, {}},      // note 0 is no note
    };
    DsmFile f;
    // The cases use rows 0 to 14 of channel 0 in ascending order, so a single pattern carries them
    // all and the row number identifies a failure.
    for (const Case& c : cases) f.patterns[0].push_back(c.event);
    // This event follows five empty rows and uses another channel, so it also checks that row
    // counting and channel placement hold after a gap.
    f.patterns[0].push_back(DsmEvent{20, 3, 61, 1, -1, -1, 0});
    LoaderRun run(loader_dsm, f.build());
    ASSERT_TRUE(run.loaded()) << run.error();
    for (const Case& c : cases) EXPECT_EQ(run.row(0, 0, static_cast<u16>(c.event.row)), c.written) << c.event.row;
    EXPECT_EQ(run.row(0, 3, 20), (Bytes{OP_INSTRUMENT, 0, OP_NOTE, 60}));
}

TEST(DsmFile, DamagedFilesGiveTheirErrorCodes) {
    std::vector<kestal_test::RefusedFile> cases;
    {
        DsmFile f;
        f.channels = 17;
        cases.push_back({"17 channels", f.build(), ERR_MODULE_FORMAT});
    }
    {
        DsmFile f;
        // Only the announced count changes; the order list itself stays as the builder made it.
        f.order_count = 129;
        cases.push_back({"129 orders", f.build(), ERR_MODULE_FORMAT});
    }
    {
        DsmFile f;
        f.orders.clear();
        cases.push_back({"no orders", f.build(), ERR_MODULE_FORMAT});
    }
    {
        DsmFile f;
        std::vector<DsmChunk> c = f.chunks();
        // The count is stored low byte first, so these two bytes make it 10. The chunk's own
        // length stays true, which leaves the inner count as the only cause of the refusal.
        c.back().data[0] = 10;  // the pattern's count runs out before its rows
        c.back().data[1] = 0;
        cases.push_back({"pattern count too small", DsmFile::file(c), ERR_LOAD_PATTERN});
    }
    {
        const Bytes good = DsmFile().build();
        // The pattern is the last chunk, so dropping 20 bytes from the end cuts into it and
        // nothing before it.
        cases.push_back({"pattern cut short", Bytes(good.begin(), good.end() - 20), ERR_LOAD_PATTERN});
        // Of these 60 bytes, 12 are the RIFF header and 8 the chunk's tag and length, which leaves
        // 40 bytes of song data.
        cases.push_back({"song chunk cut short", Bytes(good.begin(), good.begin() + 60), ERR_LOAD_HEADER});
    }
    kestal_test::expect_refused(loader_dsm, cases);
}

// Each chunk is read within the length its header gives: a loader never
// takes a chunk's data from the chunk behind it, nor opens a chunk whose
// length runs past the file.
TEST(DsmFile, ChunksAreReadWithinTheirLength) {
    // Where chunk `index` (0 = the first after the RIFF header) keeps its
    // length field.
    const auto length_field = [](const Bytes& file, int index) {
        // Chunks start after the 12-byte RIFF header. Each step adds 8 for the tag and length
        // field plus the data length, and the final 4 skips the tag.
        std::size_t at = 12;
        for (int i = 0; i < index; ++i) {
            // The top byte is widened to u32 before its shift, because a promoted int would
            // overflow for values from 0x80 up.
            const u32 length = file[at + 4] | (file[at + 5] << 8) | (file[at + 6] << 16) | (u32{file[at + 7]} << 24);
            at += 8 + length;
        }
        return at + 4;
    };
    const auto set_length = [](Bytes& file, std::size_t at, u32 length) {
        for (int i = 0; i < 4; ++i) file[at + i] = static_cast<u8>(length >> (8 * i));
    };

    std::vector<kestal_test::RefusedFile> cases;
    {
        // The pattern's rows end inside the zero bytes of the chunk behind
        // it (zero ends a row), and its count would allow that.
        DsmFile f;
        std::vector<DsmChunk> c = f.chunks();  // SONG, INST, PATT
        DsmChunk& pattern = c.back();
        // Two bytes of count and ten of row data remain.
        pattern.data.resize(2 + 10);
        // The count becomes 0x7FFF, or 32767, far more than the rows need, so it can't be what
        // stops the reading.
        pattern.data[0] = 0xFF;
        pattern.data[1] = 0x7F;
        // These bytes could end 200 rows. A loader that ignored the chunk length would finish the
        // pattern here and report success.
        c.push_back(DsmChunk{"JUNK", Bytes(200, 0)});
        cases.push_back({"pattern rows running into the next chunk", DsmFile::file(c), ERR_LOAD_PATTERN});
    }
    {
        // A whole pattern, but its length claims more than the file holds.
        Bytes file = DsmFile().build();
        const std::size_t at = length_field(file, 2);
        // Two bytes are enough for the builder's small pattern; set_length still writes all four.
        const u32 stored = file[at] | (file[at + 1] << 8);
        // One byte too many is the smallest overrun, so a check that is off by one shows up here.
        set_length(file, at, stored + 1);
        cases.push_back({"pattern chunk longer than the file", file, ERR_LOAD_PATTERN});
    }
    {
        // The song chunk claims fewer bytes than its record holds.
        Bytes file = DsmFile().build();
        // The rest of the record is still in the file behind the claimed 100 bytes, so reading on
        // would succeed; only the length can cause the refusal.
        set_length(file, length_field(file, 0), 100);
        cases.push_back({"song chunk shorter than its record", file, ERR_LOAD_HEADER});
    }
    kestal_test::expect_refused(loader_dsm, cases);

    // The unchanged file loads, so each refusal above is the length's doing.
    LoaderRun good(loader_dsm, DsmFile().build());
    EXPECT_TRUE(good.loaded()) << good.error();
}

}  // namespace
