// Track stream writer and reader: byte layout of written tracks, row merging,
// the entry-length limit, the effect emitters, row lookup (also on damaged
// streams) and the row reader.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "kestal/error.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/track.h"
#include "module/track_reader.h"

using namespace kestal;

namespace {

using Bytes = std::vector<u8>;

// Owns the writer buffer for one test and gives the written track back as a
// byte vector.
class TrackWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_flags_ = ldr_module.flags;
        ldr_module.flags = 0;
        ASSERT_NE(trk_init(), 0);
        trk_reset();
    }
    void TearDown() override {
        trk_cleanup();
        ldr_module.flags = saved_flags_;
    }

    // Terminates the track and returns its bytes, terminator included.
    static Bytes finish() {
        u8* track = trk_dup();
        EXPECT_NE(track, nullptr);
        if (track == nullptr) return {};
        Bytes bytes;
        // Walk by the entry headers so that exactly the written stream is
        // copied (the block holds nothing past its terminator).
        std::size_t i = 0;
        while (track[i] != 0) {
            if ((track[i] & 0x1F) == 0) {
                ADD_FAILURE() << "entry of length 0 at offset " << i;
                break;
            }
            i += track[i] & 0x1F;
        }
        bytes.assign(track, track + i + 1);
        std::free(track);
        return bytes;
    }

    // Bytes of the open row so far (after the last trk_new_row).
    static Bytes open_row_body() {
        trk_new_row();
        Bytes all = finish();
        // The last entry before the terminator is the row just closed.
        if (all.empty()) return {};
        std::size_t i = 0, last = 0;
        while (i < all.size() && all[i] != 0 && (all[i] & 0x1F) != 0) {
            last = i;
            i += all[i] & 0x1F;
        }
        return Bytes(all.begin() + static_cast<long>(last) + 1,
                     all.begin() + static_cast<long>(last + (all[last] & 0x1F)));
    }

    u16 saved_flags_ = 0;
};

TEST_F(TrackWriterTest, SixtyFourEmptyRowsAreEightRepeatedEntries) {
    for (int r = 0; r < 64; ++r) trk_new_row();
    EXPECT_EQ(finish(), (Bytes{0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0x00}));
}

TEST_F(TrackWriterTest, IdenticalRowsMergeAndDifferentRowsDoNot) {
    struct Case {
        const char* name;
        std::vector<std::vector<u8>> rows;  // notes per row; empty = empty row
        Bytes expected;
    };
    const std::vector<Case> cases = {
        {"two rows with note 48", {{48}, {48}}, {0x23, 1, 48, 0x00}},
        {"note then empty row", {{48}, {}}, {0x03, 1, 48, 0x01, 0x00}},
        {"empty row then note", {{}, {48}}, {0x01, 0x03, 1, 48, 0x00}},
        {"different notes", {{48}, {49}}, {0x03, 1, 48, 0x03, 1, 49, 0x00}},
        // Eight identical rows fill the repeat count; the ninth starts anew.
        {"nine identical rows",
         {{7}, {7}, {7}, {7}, {7}, {7}, {7}, {7}, {7}},
         {0xE3, 1, 7, 0x03, 1, 7, 0x00}},
        // Merging compares with the previous entry only.
        {"A B A", {{1}, {2}, {1}}, {0x03, 1, 1, 0x03, 1, 2, 0x03, 1, 1, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        trk_reset();
        for (const auto& row : c.rows) {
            for (u8 note : row) trk_note(note);
            trk_new_row();
        }
        EXPECT_EQ(finish(), c.expected);
    }
}

TEST_F(TrackWriterTest, ResetStartsAFreshTrack) {
    trk_note(10);
    trk_new_row();
    trk_reset();
    trk_new_row();
    EXPECT_EQ(finish(), (Bytes{0x01, 0x00}));
}

TEST_F(TrackWriterTest, WriteResultsReportTheNewWritePosition) {
    EXPECT_EQ(trk_write_byte(OP_KEYOFF), 2);
    EXPECT_EQ(trk_write_byte(OP_NOTE), 3);
    EXPECT_EQ(trk_write_word(0x1234), 5);
    trk_new_row();
    EXPECT_EQ(finish(), (Bytes{0x05, OP_KEYOFF, OP_NOTE, 0x12, 0x34, 0x00}));
}

TEST_F(TrackWriterTest, BufferGrowsAcrossManyDistinctRows) {
    // 200 rows of distinct two-opcode content: far more than the initial
    // 128-byte buffer, so it has to grow several times.
    for (int r = 0; r < 200; ++r) {
        trk_note(static_cast<u8>(r % 120));
        trk_instrument(static_cast<u8>(r / 120));
        trk_new_row();
    }
    u8* track = trk_dup();
    ASSERT_NE(track, nullptr);
    for (u16 r = 0; r < 200; ++r) {
        u8* entry = trk_find_row(track, r);
        ASSERT_NE(entry, nullptr) << "row " << r;
        trk_set_row(entry);
        EXPECT_EQ(trk_get_byte(), OP_NOTE);
        EXPECT_EQ(trk_get_byte(), r % 120);
        EXPECT_EQ(trk_get_byte(), OP_INSTRUMENT);
        EXPECT_EQ(trk_get_byte(), r / 120);
        EXPECT_EQ(trk_get_byte(), 0);
    }
    EXPECT_EQ(trk_find_row(track, 200), nullptr);
    std::free(track);
}

TEST_F(TrackWriterTest, TrackBeyondTheLargestSizeIsReportedLost) {
    // Alternating rows never merge: 30000 entries of three bytes are more
    // than a track can hold, and the loss carries a code for the loader.
    lib_error = ERR_NONE;
    for (int r = 0; r < 30000; ++r) {
        trk_note(static_cast<u8>(r & 1));
        trk_new_row();
    }
    EXPECT_EQ(trk_dup(), nullptr);
    EXPECT_EQ(lib_error, ERR_LOAD_TRACK);
    // The next track starts clean.
    trk_reset();
    trk_note(48);
    trk_new_row();
    u8* track = trk_dup();
    ASSERT_NE(track, nullptr);
    std::free(track);
}

TEST_F(TrackWriterTest, BufferGrowsWhenOnlyRowsAreClosed) {
    // Closing rows also advances the write position: long runs of empty rows
    // (and rows that alternate with them) must grow the buffer as well, right
    // up to the terminator trk_dup stores.
    struct Case {
        const char* name;
        u16 rows;
        bool note_on_even_rows;
    };
    const Case cases[] = {
        {"empty rows", 1600, false},
        {"notes between empty rows", 300, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        trk_reset();
        for (u16 r = 0; r < c.rows; ++r) {
            if (c.note_on_even_rows && r % 2 == 0) trk_note(static_cast<u8>(r % 120));
            trk_new_row();
        }
        u8* track = trk_dup();
        ASSERT_NE(track, nullptr);
        for (u16 r = 0; r < c.rows; ++r) {
            u8* entry = trk_find_row(track, r);
            ASSERT_NE(entry, nullptr) << "row " << r;
            trk_set_row(entry);
            if (c.note_on_even_rows && r % 2 == 0) {
                EXPECT_EQ(trk_get_byte(), OP_NOTE);
                EXPECT_EQ(trk_get_byte(), r % 120);
            }
            EXPECT_EQ(trk_get_byte(), 0);
        }
        EXPECT_EQ(trk_find_row(track, c.rows), nullptr);
        std::free(track);
    }
}

TEST_F(TrackWriterTest, EntryLongerThanThirtyOneBytesIsRefused) {
    // 30 body bytes fit (31 with the header); the 31st body byte does not.
    for (int i = 0; i < 30; ++i) ASSERT_NE(trk_write_byte(OP_KEYOFF), 0) << i;
    EXPECT_EQ(trk_write_byte(OP_KEYOFF), 0);
    EXPECT_EQ(trk_write_word(0x1234), 0);
    trk_new_row();
    trk_note(5);
    trk_new_row();
    Bytes bytes = finish();
    ASSERT_EQ(bytes.size(), 31u + 3u + 1u);
    EXPECT_EQ(bytes[0], 31);  // header intact: length 31, repeat 0
    for (int i = 1; i <= 30; ++i) EXPECT_EQ(bytes[static_cast<std::size_t>(i)], OP_KEYOFF);
    EXPECT_EQ(bytes[31], 0x03);
    EXPECT_EQ(bytes[32], OP_NOTE);
    EXPECT_EQ(bytes[33], 5);
    EXPECT_EQ(bytes[34], 0);
}

TEST_F(TrackWriterTest, WordThatWouldCrossTheLimitIsRefusedWhole) {
    for (int i = 0; i < 29; ++i) ASSERT_NE(trk_write_byte(OP_KEYOFF), 0);
    EXPECT_EQ(trk_write_word(0xABCD), 0);  // would make 32 bytes
    EXPECT_NE(trk_write_byte(OP_KEYOFF), 0);  // the last byte still fits
    trk_new_row();
    Bytes bytes = finish();
    ASSERT_EQ(bytes.size(), 32u);
    EXPECT_EQ(bytes[0], 31);
    EXPECT_EQ(bytes[30], OP_KEYOFF);
}

TEST_F(TrackWriterTest, EffectsThatDoNotFitLeaveNoPartialOpcode) {
    // 28 body bytes: a 3-byte effect (opcode + word, or volume column) would
    // make 32 and is dropped entirely; a 2-byte effect still fits.
    for (int i = 0; i < 28; ++i) ASSERT_NE(trk_write_byte(OP_KEYOFF), 0);
    trk_effect(OP_IT_Z, 0x1234);
    trk_vol_effect(VOLCOL_SET_VOLUME, 32);
    trk_note(60);
    trk_new_row();
    Bytes bytes = finish();
    ASSERT_EQ(bytes.size(), 32u);
    EXPECT_EQ(bytes[0], 31);
    EXPECT_EQ(bytes[29], OP_NOTE);
    EXPECT_EQ(bytes[30], 60);
    EXPECT_EQ(bytes[31], 0);
}

TEST_F(TrackWriterTest, EffectEmitters) {
    struct Case {
        const char* name;
        u16 module_flags;
        void (*emit)();
        Bytes body;
    };
    const std::vector<Case> cases = {
        {"pt arpeggio 0 without memory", 0, [] { trk_pt_effect(0, 0); }, {}},
        {"pt arpeggio 0 with memory", MOD_ARP_MEMORY, [] { trk_pt_effect(0, 0); }, {3, 0}},
        {"pt arpeggio with parameter", 0, [] { trk_pt_effect(0, 0x37); }, {3, 0x37}},
        {"pt effect E keeps its whole parameter", 0, [] { trk_pt_effect(0xE, 0x9A); },
         {OP_PT_E, 0x9A}},
        {"pt effect F", 0, [] { trk_pt_effect(0xF, 6); }, {OP_PT_F, 6}},
        {"pt effect number out of range", 0, [] { trk_pt_effect(16, 1); }, {}},
        {"volume column kind 0 parameter 0", 0, [] { trk_vol_effect(0, 0); }, {}},
        {"volume column set volume", 0, [] { trk_vol_effect(VOLCOL_SET_VOLUME, 32); }, {30, 1, 32}},
        {"volume column kind 0 with parameter", 0, [] { trk_vol_effect(0, 5); }, {30, 0, 5}},
        {"volume column kind uses its low byte", 0, [] { trk_vol_effect(0x0102, 9); }, {30, 2, 9}},
        {"effect opcode 62", 0, [] { trk_effect(62, 1); }, {}},
        {"effect opcode 0", 0, [] { trk_effect(0, 1); }, {}},
        {"effect IT Z word operand", 0, [] { trk_effect(OP_IT_Z, 0x1234); }, {54, 0x12, 0x34}},
        {"effect OKT arpeggio word operand", 0, [] { trk_effect(OP_OKT_ARP, 0x0102); },
         {61, 0x01, 0x02}},
        {"effect one operand takes the low byte", 0, [] { trk_effect(OP_S3M_A, 0x1206); },
         {OP_S3M_A, 0x06}},
        {"effect without operands writes only the opcode", 0, [] { trk_effect(OP_KEYOFF, 7); },
         {OP_KEYOFF}},
        {"note", 0, [] { trk_note(119); }, {OP_NOTE, 119}},
        {"instrument", 0, [] { trk_instrument(30); }, {OP_INSTRUMENT, 30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ldr_module.flags = c.module_flags;
        trk_reset();
        c.emit();
        EXPECT_EQ(open_row_body(), c.body);
    }
}

TEST(TrackOperandCounts, MatchTheOpcodeFamilies) {
    struct Range {
        u8 first, last;
        u16 count;
    };
    const Range ranges[] = {
        {OP_END, OP_END, 0},          {OP_NOTE, OP_INSTRUMENT, 1}, {OP_PT_0, OP_PT_F, 1},
        {OP_S3M_A, OP_S3M_U, 1},      {OP_KEYOFF, OP_KEYOFF, 0},   {OP_KEYFADE, OP_KEYFADE, 1},
        {OP_VOLCOL, OP_VOLCOL, 2},    {OP_XM_4, OP_XM_X2, 1},      {OP_IT_G, OP_IT_Y, 1},
        {OP_IT_Z, OP_IT_Z, 2},        {OP_IT_S0, OP_IT_S0, 1},     {OP_ULT_9, OP_MED_SPEED, 2},
        {OP_MED_F1, OP_MED_F3, 0},    {OP_OKT_ARP, OP_OKT_ARP, 2},
    };
    int covered = 0;
    for (const Range& r : ranges) {
        for (int op = r.first; op <= r.last; ++op) {
            EXPECT_EQ(trk_operand_counts[op], r.count) << "opcode " << op;
            ++covered;
        }
    }
    EXPECT_EQ(covered, OP_COUNT);  // the ranges above name every opcode once
}

// ---------------------------------------------------------------- reader

TEST(TrackFindRow, LocatesRowsInRepeatedEntries) {
    u8 track[] = {0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0x00};
    EXPECT_EQ(trk_find_row(track, 0), &track[0]);
    EXPECT_EQ(trk_find_row(track, 7), &track[0]);
    EXPECT_EQ(trk_find_row(track, 8), &track[1]);
    EXPECT_EQ(trk_find_row(track, 63), &track[7]);
    EXPECT_EQ(trk_find_row(track, 64), nullptr);
    EXPECT_EQ(trk_find_row(nullptr, 0), nullptr);

    u8 mixed[] = {0x23, 1, 48, 0x01, 0x43, 1, 50, 0x00};  // rows 0-1, 2, 3-5
    EXPECT_EQ(trk_find_row(mixed, 1), &mixed[0]);
    EXPECT_EQ(trk_find_row(mixed, 2), &mixed[3]);
    EXPECT_EQ(trk_find_row(mixed, 3), &mixed[4]);
    EXPECT_EQ(trk_find_row(mixed, 5), &mixed[4]);
    EXPECT_EQ(trk_find_row(mixed, 6), nullptr);
}

TEST(TrackFindRow, DamagedStreamsEndTheWalk) {
    // Length 0 with repeat bits set would never advance; it ends the track.
    u8 zero_length[] = {0x01, 0x20, 0x01, 0x00};
    EXPECT_EQ(trk_find_row(zero_length, 0), &zero_length[0]);
    EXPECT_EQ(trk_find_row(zero_length, 1), nullptr);
    EXPECT_EQ(trk_find_row(zero_length, 500), nullptr);

    u8 only_repeat_bits[] = {0xE0};
    EXPECT_EQ(trk_find_row(only_repeat_bits, 3), nullptr);
}

TEST(TrackFindRow, CursorWalkFindsWhatTheWalkFromTheStartFinds) {
    // Rows 0-1, 2, 3-5, 6-13 (repeat bits), then a damaged entry of length 0.
    u8 track[] = {0x23, 1, 48, 0x01, 0x43, 1, 50, 0xE1, 0x20, 0x01};
    u8 other[] = {0xE1, 0xE1, 0x00};  // rows 0-15
    struct Step {
        u8* track;
        u16 row;
    };
    // In order, repeated, skipping, back to an earlier row, to another track
    // and back, into the damage and out of it again.
    const Step steps[] = {{track, 0},  {track, 1},  {track, 1}, {track, 2},  {track, 5},
                          {track, 13}, {track, 3},  {track, 4}, {other, 15}, {track, 6},
                          {other, 0},  {track, 14}, {track, 2}, {track, 40}, {track, 0},
                          {other, 16}, {other, 3},  {nullptr, 0}};
    TrackCursor cursor{};
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << (s.track == other ? "other" : "track") << " row "
                                        << s.row);
        u8* const expected = trk_find_row(s.track, s.row);
        EXPECT_EQ(trk_find_row_from(s.track, s.row, &cursor), expected);
        // The cursor stands on what was found, or nowhere.
        EXPECT_EQ(cursor.entry, expected);
    }
    // A row walked to in order takes one step from the cursor: from row 5 of
    // the long entry a lookup of row 6 starts there, even with the track's
    // first entry broken behind it.
    TrackCursor ahead{};
    ASSERT_EQ(trk_find_row_from(track, 5, &ahead), &track[4]);
    track[0] = 0x00;
    EXPECT_EQ(trk_find_row_from(track, 6, &ahead), &track[7]);
    EXPECT_EQ(trk_find_row_from(track, 1, &ahead), nullptr);
}

TEST(TrackFindRow, BoundedWalkStaysInsideTheBlock) {
    struct Case {
        const char* name;
        Bytes track;
        u16 row;
        long expected;  // offset of the entry, or -1 for none
    };
    const std::vector<Case> cases = {
        {"well formed", {0x23, 1, 48, 0x01, 0x00}, 2, 3},
        {"row past the terminator", {0x23, 1, 48, 0x01, 0x00}, 3, -1},
        {"no terminator, row beyond", {0x01, 0x01}, 2, -1},
        {"no terminator, row inside", {0x01, 0x01}, 1, 1},
        {"entry runs past the block", {0x01, 0x05, 1, 2}, 1, -1},
        {"entry before the damage is found", {0x01, 0x05, 1, 2}, 0, 0},
        {"zero length with repeat bits", {0x20, 0x01, 0x00}, 0, -1},
        {"empty block", {}, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Copy into an exactly sized heap block so that the sanitizer build
        // catches any read past it.
        u8* block = static_cast<u8*>(std::malloc(c.track.empty() ? 1 : c.track.size()));
        ASSERT_NE(block, nullptr);
        if (!c.track.empty()) std::memcpy(block, c.track.data(), c.track.size());
        u8* entry = trk_find_row_bounded(block, static_cast<u32>(c.track.size()), c.row);
        if (c.expected < 0) {
            EXPECT_EQ(entry, nullptr);
        } else {
            EXPECT_EQ(entry, block + c.expected);
        }
        std::free(block);
    }
    EXPECT_EQ(trk_find_row_bounded(nullptr, 10, 0), nullptr);
}

TEST(TrackCheck, AcceptsOnlyTerminatedWellFormedStreams) {
    struct Case {
        const char* name;
        Bytes track;
        u32 expected;
    };
    const std::vector<Case> cases = {
        {"empty track", {0x00}, 1},
        {"entries then terminator", {0x23, 1, 48, 0x01, 0x00}, 5},
        {"bytes after the terminator are ignored", {0x01, 0x00, 0x77, 0x77}, 2},
        {"missing terminator", {0x01, 0x01}, 0},
        {"entry past the end", {0x03, 1}, 0},
        {"zero length with repeat bits", {0x01, 0x40, 0x00}, 0},
        {"empty block", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        u8* block = static_cast<u8*>(std::malloc(c.track.empty() ? 1 : c.track.size()));
        ASSERT_NE(block, nullptr);
        if (!c.track.empty()) std::memcpy(block, c.track.data(), c.track.size());
        EXPECT_EQ(trk_check(block, static_cast<u32>(c.track.size())), c.expected);
        std::free(block);
    }
}

TEST(TrackReader, ReturnsBodyBytesThenZeroForever) {
    u8 track[] = {0x05, OP_NOTE, 48, OP_INSTRUMENT, 3, 0x03, OP_NOTE, 99, 0x00};
    trk_set_row(trk_find_row(track, 0));
    EXPECT_EQ(trk_get_byte(), OP_NOTE);
    EXPECT_EQ(trk_get_byte(), 48);
    EXPECT_EQ(trk_get_byte(), OP_INSTRUMENT);
    EXPECT_EQ(trk_get_byte(), 3);
    // The next entry's bytes are never returned.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(trk_get_byte(), 0);

    trk_set_row(nullptr);
    EXPECT_EQ(trk_get_byte(), 0);
    EXPECT_EQ(trk_get_word(), 0);

    // A terminator handed in as an entry reads as empty.
    trk_set_row(&track[8]);
    EXPECT_EQ(trk_get_byte(), 0);
}

TEST(TrackReader, WordsAreHighByteFirstAndSkipHonoursOperandCounts) {
    u8 track[] = {0x0B, OP_IT_Z, 0x12, 0x34, OP_VOLCOL, 1, 32, OP_KEYOFF, OP_PT_A, 0x0F, OP_NOTE,
                  0x00};
    trk_set_row(track);
    EXPECT_EQ(trk_get_byte(), OP_IT_Z);
    EXPECT_EQ(trk_get_word(), 0x1234);
    EXPECT_EQ(trk_get_byte(), OP_VOLCOL);
    trk_skip_opcode();  // two operand bytes
    EXPECT_EQ(trk_get_byte(), OP_KEYOFF);
    trk_skip_opcode();  // none
    EXPECT_EQ(trk_get_byte(), OP_PT_A);
    trk_skip_opcode();  // one
    EXPECT_EQ(trk_get_byte(), OP_NOTE);
    trk_skip_opcode();  // its operand is missing: the skip stops at the entry end
    EXPECT_EQ(trk_get_byte(), 0);
}

TEST(TrackReader, SkipAfterAnUnknownOpcodeReadsNothing) {
    u8 track[] = {0x04, 200, OP_NOTE, 12, 0x00};
    trk_set_row(track);
    EXPECT_EQ(trk_get_byte(), 200);
    trk_skip_opcode();
    EXPECT_EQ(trk_get_byte(), OP_NOTE);
    EXPECT_EQ(trk_get_byte(), 12);
}

TEST_F(TrackWriterTest, WrittenTrackReadsBack) {
    // Rows: 0 note+instrument, 1-2 empty, 3 volume column + IT Z, then end.
    trk_note(48);
    trk_instrument(2);
    trk_new_row();
    trk_new_row();
    trk_new_row();
    trk_vol_effect(VOLCOL_SET_PANNING, 40);
    trk_effect(OP_IT_Z, 0x0102);
    trk_new_row();
    u8* track = trk_dup();
    ASSERT_NE(track, nullptr);

    trk_set_row(trk_find_row(track, 0));
    EXPECT_EQ(trk_get_byte(), OP_NOTE);
    EXPECT_EQ(trk_get_byte(), 48);
    EXPECT_EQ(trk_get_byte(), OP_INSTRUMENT);
    EXPECT_EQ(trk_get_byte(), 2);
    EXPECT_EQ(trk_get_byte(), 0);

    for (u16 row : {1, 2}) {
        u8* entry = trk_find_row(track, row);
        ASSERT_NE(entry, nullptr);
        trk_set_row(entry);
        EXPECT_EQ(trk_get_byte(), 0) << "row " << row;
    }
    EXPECT_EQ(trk_find_row(track, 1), trk_find_row(track, 2));

    trk_set_row(trk_find_row(track, 3));
    EXPECT_EQ(trk_get_byte(), OP_VOLCOL);
    EXPECT_EQ(trk_get_byte(), VOLCOL_SET_PANNING);
    EXPECT_EQ(trk_get_byte(), 40);
    EXPECT_EQ(trk_get_byte(), OP_IT_Z);
    EXPECT_EQ(trk_get_word(), 0x0102);
    EXPECT_EQ(trk_get_byte(), 0);

    EXPECT_EQ(trk_find_row(track, 4), nullptr);
    std::free(track);
}

TEST(TrackWriterLifecycle, WritesWithoutABufferAreRefused) {
    trk_cleanup();
    trk_reset();
    EXPECT_EQ(trk_write_byte(1), 0);
    EXPECT_EQ(trk_write_word(1), 0);
    trk_note(3);
    trk_new_row();
    EXPECT_EQ(trk_dup(), nullptr);
}

}  // namespace
