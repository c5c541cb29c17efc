// The lettered-command conversion, order building and note offsets shared by
// the S3M and IT loaders.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/track.h"
#include "loaders/s3m_it_common.h"

using namespace kestal;

namespace {

class SharedConversion : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(&ldr_module, 0, sizeof ldr_module);
        ldr_module.flags = MOD_ARP_MEMORY;
        ASSERT_NE(trk_init(), 0);
    }
    void TearDown() override {
        trk_cleanup();
        std::free(ldr_module.positions);
        ldr_module.positions = nullptr;
    }

    void set_orders(const std::vector<u16>& orders) {
        st.file_orders = orders;
        std::free(ldr_module.positions);
        ldr_module.positions = static_cast<u16*>(std::calloc(orders.size(), sizeof(u16)));
    }

    // The tables of the load the conversions belong to.
    S3mItState st;

    // The bytes one command writes into a row.
    std::vector<u8> convert(u8 command, u8 parameter, int flags) {
        trk_reset();
        ldr_convert_s3m_command(st, ldr_module, command, parameter, flags);
        trk_new_row();
        u8* track = trk_dup();
        std::vector<u8> body;
        if (track != nullptr) {
            const u8 length = track[0] & 0x1F;
            body.assign(track + 1, track + length);
        }
        std::free(track);
        return body;
    }
};

struct CommandCase {
    u8 command;
    u8 parameter;
    int flags;
    std::vector<u8> expected;
};

constexpr int kS3m = CMD_OLD_EFFECTS;
constexpr int kIt = CMD_IT_FILE;
constexpr int kItOld = CMD_IT_FILE | CMD_OLD_EFFECTS;

TEST_F(SharedConversion, LetteredCommandsBecomeOpcodes) {
    const std::vector<CommandCase> cases = {
        {1, 0x06, kS3m, {OP_S3M_A, 0x06}},
        {3, 0x12, kS3m, {OP_PT_D, 12}},      // decimal digits in Scream Tracker files
        {3, 0x12, kIt, {OP_PT_D, 0x12}},
        {3, 0x12, kItOld, {OP_PT_D, 0x12}},  // IT files keep the binary row even with old effects
        {4, 0x0F, kS3m, {OP_S3M_D, 0x0F}},
        {5, 0x20, kS3m, {OP_S3M_E, 0x20}},
        {6, 0x20, kS3m, {OP_S3M_F, 0x20}},
        {7, 0x10, kS3m, {OP_PT_3, 0x10}},
        {7, 0x10, kIt, {OP_IT_G, 0x10}},
        {8, 0x44, kS3m, {OP_PT_4, 0x44}},
        {8, 0x44, kIt, {OP_IT_H, 0x44}},
        {9, 0x31, kS3m, {OP_S3M_I, 0x31}},
        {9, 0x31, kIt, {OP_IT_I, 0x31}},
        {10, 0x37, kS3m, {OP_PT_0, 0x37}},
        {10, 0x00, kS3m, {OP_PT_0, 0x00}},  // arpeggio memory: J00 is kept
        {11, 0x02, kS3m, {OP_PT_4, 0x00, OP_S3M_D, 0x02}},
        {11, 0x02, kIt, {OP_IT_H, 0x00, OP_S3M_D, 0x02}},
        {12, 0x20, kS3m, {OP_PT_3, 0x00, OP_S3M_D, 0x20}},
        {12, 0x20, kIt, {OP_IT_G, 0x00, OP_S3M_D, 0x20}},
        {13, 0x30, kIt, {OP_IT_M, 0x30}},
        {14, 0x01, kIt, {OP_IT_N, 0x01}},
        {15, 0x80, kS3m, {OP_PT_9, 0x80}},
        {16, 0x0F, kIt, {OP_IT_P, 0x0F}},
        {17, 0x40, kIt, {OP_S3M_Q, 0x01}},
        {17, 0x40, kS3m, {OP_S3M_Q, 0x40}},
        {17, 0x43, kIt, {OP_S3M_Q, 0x43}},
        {18, 0x24, kS3m, {OP_S3M_R, 0x24}},
        {19, 0x91, kS3m, {OP_IT_S0, 0x91}},
        {19, 0xA1, kS3m, {OP_IT_S0, 0xA1}},
        {19, 0xA1, kS3m | CMD_DROP_SAX, {}},
        {19, 0xF1, kS3m, {}},  // SFx selects a filter macro, writes nothing
        {20, 0x7D, kS3m, {OP_S3M_T, 0x7D}},
        {20, 0x10, kIt, {OP_IT_T, 0x10}},
        {20, 0x10, kS3m, {}},
        {21, 0x22, kS3m, {OP_S3M_U, 0x22}},
        {21, 0x22, kIt, {OP_IT_U, 0x22}},
        {22, 0x40, kS3m, {OP_XM_G, 0x40}},
        {23, 0x0F, kIt, {OP_IT_W, 0x0F}},
        {24, 0x40, kS3m, {OP_PT_8, 0x80}},
        {24, 0x80, kS3m, {OP_PT_8, 0xFF}},
        {24, 0xA4, kS3m, {OP_IT_S0, 0x91}},
        {24, 0x40, kIt, {OP_PT_8, 0x40}},
        {25, 0x44, kIt, {OP_IT_Y, 0x44}},
        {26, 0x10, kIt, {}},  // no filter set up for Z10
        {0, 0x10, kS3m, {}},
        {27, 0x10, kS3m, {}},
        {255, 0x10, kS3m, {}},
    };
    for (const CommandCase& c : cases) {
        EXPECT_EQ(convert(c.command, c.parameter, c.flags), c.expected)
            << "command " << int(c.command) << " parameter " << int(c.parameter) << " flags " << c.flags;
    }
}

TEST_F(SharedConversion, OrdersSkipMarkersAndStopAtTheEnd) {
    set_orders({0, 254, 1, 255, 2});
    ldr_build_orders(st, ldr_module, 0);
    EXPECT_EQ(ldr_module.num_positions, 2);
    EXPECT_EQ(ldr_module.positions[0], 0);
    EXPECT_EQ(ldr_module.positions[1], 1);
    EXPECT_EQ(ldr_module.positions[2], ORDER_END);
    EXPECT_EQ(st.order_lookup[0], 0);
    EXPECT_EQ(st.order_lookup[1], 1);
    EXPECT_EQ(st.order_lookup[2], 1);
    EXPECT_EQ(st.order_lookup[3], 2);
    EXPECT_EQ(st.order_lookup[4], 0xFF);

    // With one extra end allowed, the order behind the marker takes the
    // marker's place.
    ldr_build_orders(st, ldr_module, 1);
    EXPECT_EQ(ldr_module.num_positions, 3);
    EXPECT_EQ(ldr_module.positions[2], 2);
    EXPECT_EQ(st.order_lookup[3], 2);
    EXPECT_EQ(st.order_lookup[4], 2);
}

TEST_F(SharedConversion, JumpBehindTheEndMarkerRebuildsTheOrders) {
    set_orders({0, 255, 1});
    ldr_build_orders(st, ldr_module, 0);
    ASSERT_EQ(ldr_module.num_positions, 1);
    EXPECT_EQ(convert(2, 2, kS3m), (std::vector<u8>{OP_PT_B, 1}));
    EXPECT_EQ(ldr_module.num_positions, 2);
    EXPECT_EQ(ldr_module.positions[1], 1);
    // A target at or beyond the order count writes nothing.
    EXPECT_TRUE(convert(2, 3, kS3m).empty());
    EXPECT_TRUE(convert(2, 200, kS3m).empty());
    // A jump to the end marker itself lands on the end of the song.
    set_orders({0, 255});
    ldr_build_orders(st, ldr_module, 0);
    EXPECT_EQ(convert(2, 1, kS3m), (std::vector<u8>{OP_PT_B, 1}));
    EXPECT_EQ(ldr_module.positions[1], ORDER_END);
}

TEST_F(SharedConversion, FilterMacroFollowsTheLastSfxCommand) {
    st.zxx_filters_on = true;
    st.sfx_filter_macro[0] = FILTER_CUTOFF;
    st.sfx_filter_macro[1] = FILTER_RESONANCE;
    for (int i = 0; i < 128; ++i) st.zxx_filters[i] = {FILTER_CUTOFF, static_cast<u8>(i)};
    st.zxx_filters[0x90] = {FILTER_RESONANCE, 0x33};

    EXPECT_EQ(convert(26, 0x10, kIt), (std::vector<u8>{OP_IT_Z, FILTER_CUTOFF, 0x10}));
    EXPECT_TRUE(convert(19, 0xF1, kIt).empty());
    EXPECT_EQ(convert(26, 0x10, kIt), (std::vector<u8>{OP_IT_Z, FILTER_RESONANCE, 0x10}));
    // Fixed entries above 0x7F are not touched by the macro.
    EXPECT_EQ(convert(26, 0x90, kIt), (std::vector<u8>{OP_IT_Z, FILTER_RESONANCE, 0x33}));
    EXPECT_TRUE(convert(26, 0xA0, kIt).empty());

    // Without the filter set-up, SFx changes nothing.
    st.zxx_filters_on = false;
    EXPECT_TRUE(convert(19, 0xF0, kIt).empty());
    EXPECT_EQ(convert(26, 0x10, kIt), (std::vector<u8>{OP_IT_Z, FILTER_RESONANCE, 0x10}));
}

TEST_F(SharedConversion, NoteOffsetsFollowTheFrequency) {
    ldr_module.flags = MOD_LINEAR_FREQ | MOD_FT_PERIODS;
    ldr_module.num_samples = 4;
    ldr_note_offsets_alloc(st, ldr_module);
    EXPECT_EQ(st.sample_note_offsets.size(), 4u);

    const int f1 = ldr_finetune_from_frequency(st, ldr_module, 8363, 0);
    const int f2 = ldr_finetune_from_frequency(st, ldr_module, 16726, 1);
    EXPECT_EQ(f1, f2);  // an octave up keeps the finetune
    EXPECT_EQ(st.sample_note_offsets[1] - st.sample_note_offsets[0], 12);

    // Half the rate is matched against the linear scale note by note: an
    // exact hit keeps finetune 0, a rate just above a note is reached from
    // below (note kept, finetune up), one nearer the next note from above
    // (finetune down). The expected values were computed separately from
    // the linear frequency table's definition.
    struct Case {
        u32 frequency;
        int finetune;
        s32 note_offset;
    };
    const Case cases[] = {
        {8363, 0, -11},    // half is 4181, the frequency of note 37 exactly
        {16726, 0, 1},
        {8364, 2, -11},
        {8400, 10, -11},
        {9000, 36, -10},
        {11025, -27, -6},  // nearer the note above
        {22050, -27, 6},
        {1, 0, -48},       // below every note: note 0
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ldr_finetune_from_frequency(st, ldr_module, c.frequency, 2), c.finetune) << c.frequency;
        EXPECT_EQ(st.sample_note_offsets[2], c.note_offset) << c.frequency;
    }

    // Extreme rates end the search; the offsets stay within the note range.
    ldr_finetune_from_frequency(st, ldr_module, 0, 2);
    ldr_finetune_from_frequency(st, ldr_module, 0xFFFFFFFFu, 3);
    EXPECT_GE(st.sample_note_offsets[2], -48);
    EXPECT_LE(st.sample_note_offsets[3], 120);
    // A sample index beyond the table is not written.
    ldr_finetune_from_frequency(st, ldr_module, 8363, 9);
    EXPECT_EQ(st.sample_note_offsets.size(), 4u);
}

}  // namespace
