// Readers, writers, byte-order functions, the base offset and allocation.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

#include "kestal/error.h"
#include "kestal/io.h"

using namespace kestal;

namespace {

// The handler takes no arguments, so its count lives at namespace scope. ErrorStateGuard zeroes
// it, which makes a count of 1 mean exactly one report since the guard was built.
int g_handler_calls = 0;
void counting_handler() { ++g_handler_calls; }

// A reader over an anonymous temporary file holding the given bytes.
class ByteFile {
public:
    // Writing leaves the stream at its end, and C wants a reposition between output and input on
    // one stream, so the rewind must come before the first read. If tmpfile fails, both pointers
    // stay null and reader() returns null.
    explicit ByteFile(const std::vector<u8>& bytes) {
        file_ = std::tmpfile();
        if (file_ == nullptr) return;
        if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file_);
        std::rewind(file_);
        reader_ = rd_new_file_reader(file_);
    }
    // Freeing the reader does not close its stream, so both are released here, the reader first
    // while its stream is still open. A null reader_ after a failed tmpfile is accepted.
    ~ByteFile() {
        rd_free_reader(reader_);
        if (file_ != nullptr) std::fclose(file_);
    }
    // A copy would free the same reader and close the same stream a second time.
    ByteFile(const ByteFile&) = delete;
    ByteFile& operator=(const ByteFile&) = delete;
    Reader* reader() { return reader_; }

private:
    std::FILE* file_ = nullptr;
    Reader* reader_ = nullptr;
};

// A writer over a temporary file whose bytes can be read back.
class WrittenFile {
public:
    WrittenFile() {
        file_ = std::tmpfile();
        if (file_ != nullptr) writer_ = wr_new_file_writer(file_);
    }
    ~WrittenFile() {
        wr_free_writer(writer_);
        if (file_ != nullptr) std::fclose(file_);
    }
    WrittenFile(const WrittenFile&) = delete;
    WrittenFile& operator=(const WrittenFile&) = delete;
    Writer* writer() { return writer_; }
    // Returns everything written so far without disturbing the writer: flushes, measures the file
    // by seeking to its end, reads it from the start and puts the position back. Needs an open
    // file, so tests check writer() where they can't go on without it.
    std::vector<u8> bytes() {
        std::fflush(file_);
        long here = std::ftell(file_);
        std::fseek(file_, 0, SEEK_END);
        long end = std::ftell(file_);
        // ftell answers -1 on failure; unclamped, the cast would turn that into an enormous size.
        std::vector<u8> out(static_cast<std::size_t>(end > 0 ? end : 0));
        std::rewind(file_);
        // An empty vector may hand out a null data pointer, which fread must not be given.
        if (!out.empty()) {
            EXPECT_EQ(std::fread(out.data(), 1, out.size(), file_), out.size());
        }
        // Besides restoring the writer's place, this seek is what lets the stream go back from
        // reading to writing.
        std::fseek(file_, here, SEEK_SET);
        return out;
    }

private:
    std::FILE* file_ = nullptr;
    Writer* writer_ = nullptr;
};

// Gives a test a known error state: counting handler installed, count and lib_error cleared. The
// previous handler comes back at the end of the scope, also when an ASSERT leaves the test early;
// lib_error keeps whatever the test left in it.
class ErrorStateGuard {
public:
    ErrorStateGuard() : saved_(err_set_handler(counting_handler)) {
        g_handler_calls = 0;
        lib_error = ERR_NONE;
    }
    ~ErrorStateGuard() { err_set_handler(saved_); }

private:
    ErrorHandler saved_;
};

// --- single-value reads -------------------------------------------------------

struct ReadCase {
    // One read on a small file. Results are compared as u32 whatever the function's own type, and
    // at_end_after tells a value that was really stored from one padded at the end of the data.
    const char* label;
    std::vector<u8> bytes;
    u32 (*read)(Reader*);
    u32 expected;
    bool at_end_after;
};

// These wrappers give functions with different return types one signature, so a table can point at
// them. Signed 16-bit results are widened with their sign: bytes FF FF become 0xFFFFFFFF here,
// where the unsigned reader gives 0x0000FFFF.
u32 read_u16_be(Reader* r) { return rd_u16_be(r); }
u32 read_u16_le(Reader* r) { return rd_u16_le(r); }
u32 read_s16_be(Reader* r) { return static_cast<u32>(static_cast<s32>(rd_s16_be(r))); }
u32 read_s16_le(Reader* r) { return static_cast<u32>(static_cast<s32>(rd_s16_le(r))); }
u32 read_u32_be(Reader* r) { return rd_u32_be(r); }
u32 read_u32_le(Reader* r) { return rd_u32_le(r); }
u32 read_s32_be(Reader* r) { return static_cast<u32>(rd_s32_be(r)); }
u32 read_s32_le(Reader* r) { return static_cast<u32>(rd_s32_le(r)); }

// A missing byte counts as 0xFF: the lone byte 0x12 reads as 0x12FF big-endian and as 0xFF12
// little-endian. The end indicator rises when a read asks for a byte beyond the last one, not when
// the last byte is taken, so AB CD leaves it clear.
TEST(ByteOrderRead, ValuesAndEndOfData) {
    const std::vector<ReadCase> cases = {
        {"u16 be", {0x12, 0x34, 0x00}, read_u16_be, 0x1234, false},
        {"u16 le", {0x12, 0x34, 0x00}, read_u16_le, 0x3412, false},
        {"s16 le all ones is -1", {0xFF, 0xFF, 0x00}, read_s16_le, 0xFFFFFFFFu, false},
        {"s16 be sign", {0x80, 0x00, 0x00}, read_s16_be, static_cast<u32>(-32768), false},
        {"u32 be", {1, 2, 3, 4, 0}, read_u32_be, 0x01020304, false},
        {"u32 le", {1, 2, 3, 4, 0}, read_u32_le, 0x04030201, false},
        {"s32 be negative", {0xFF, 0xFF, 0xFF, 0xFE, 0}, read_s32_be, static_cast<u32>(-2), false},
        {"s32 le negative", {0xFE, 0xFF, 0xFF, 0xFF, 0}, read_s32_le, static_cast<u32>(-2), false},
        {"u16 ending exactly at the last byte", {0xAB, 0xCD}, read_u16_be, 0xABCD, false},
        {"u16 entirely past the end", {}, read_u16_be, 0xFFFF, true},
        {"u16 be missing its low byte", {0x12}, read_u16_be, 0x12FF, true},
        {"u16 le missing its high byte", {0x12}, read_u16_le, 0xFF12, true},
        {"u32 le missing the high half", {1, 2}, read_u32_le, 0xFFFF0201, true},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.label);
        ByteFile file(c.bytes);
        ASSERT_NE(file.reader(), nullptr);
        EXPECT_EQ(c.read(file.reader()), c.expected);
        // at_end may answer with any nonzero value, so it is reduced to a bool before the
        // comparison.
        EXPECT_EQ(file.reader()->at_end(file.reader()) != 0, c.at_end_after);
    }
}

// With both bytes missing the result is 0xFFFF, which a file could also hold as data. Only at_end
// tells the two apart.
TEST(ByteOrderRead, SixteenBitReadAtVeryEndOfFile) {
    ByteFile file({0x01, 0x02});
    Reader* r = file.reader();
    ASSERT_EQ(r->seek_to(r, 0, SEEK_END), 0);
    EXPECT_EQ(rd_u16_le(r), 0xFFFF);
    EXPECT_NE(r->at_end(r), 0);
}

// --- array reads --------------------------------------------------------------

TEST(ByteOrderRead, ArraysReadInOrderAndReportTheEnd) {
    // Six bytes make three whole 16-bit values but only one and a half 32-bit ones, so the same
    // data serves for the success and the failure case.
    const std::vector<u8> bytes = {0x00, 0x01, 0x00, 0x02, 0xFF, 0xFE};
    {
        SCOPED_TRACE("ending exactly at the last byte succeeds");
        ByteFile file(bytes);
        u16 be[3] = {};
        EXPECT_NE(rd_u16_be_array(be, 3, file.reader()), 0);
        EXPECT_EQ(be[0], 0x0001);
        EXPECT_EQ(be[1], 0x0002);
        EXPECT_EQ(be[2], 0xFFFE);
    }
    {
        SCOPED_TRACE("little-endian signed");
        ByteFile file(bytes);
        s16 le[3] = {};
        EXPECT_NE(rd_s16_le_array(le, 3, file.reader()), 0);
        EXPECT_EQ(le[0], 0x0100);
        // Bytes FF FE read low byte first give 0xFEFF, which is -257 as s16.
        EXPECT_EQ(le[2], static_cast<s16>(0xFEFF));
    }
    {
        SCOPED_TRACE("running past the end fails");
        ByteFile file(bytes);
        u32 be32[2] = {};
        // The first value uses four bytes, the second finds FF FE and takes two missing bytes as
        // FF, hence 0xFFFEFFFF. The array is filled even though the call fails, so a caller must
        // go by the return value and not by the contents.
        EXPECT_EQ(rd_u32_be_array(be32, 2, file.reader()), 0);
        EXPECT_EQ(be32[0], 0x00010002u);
        EXPECT_EQ(be32[1], 0xFFFEFFFFu);
    }
    {
        SCOPED_TRACE("32-bit little-endian arrays");
        ByteFile file({1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
        s32 le32[2] = {};
        // The second value is a stored -1 with the same bits as a read wholly past the end, yet
        // the call succeeds.
        EXPECT_NE(rd_s32_le_array(le32, 2, file.reader()), 0);
        EXPECT_EQ(le32[0], 1);
        EXPECT_EQ(le32[1], -1);
    }
    {
        SCOPED_TRACE("a negative count reads nothing and fails");
        ByteFile file(bytes);
        // A nonzero pattern makes any write visible, and the position check below shows that no
        // byte was consumed either.
        u16 guard = 0x5555;
        EXPECT_EQ(rd_u16_le_array(&guard, -1, file.reader()), 0);
        EXPECT_EQ(guard, 0x5555);
        EXPECT_EQ(file.reader()->position(file.reader()), 0);
    }
}

// The steps share one four-byte file and depend on their order: the refused and the empty read
// must consume nothing, so that the read of 3 leaves a single byte for the read of 2 to fail on.
TEST(ReaderBlock, LengthRules) {
    ByteFile file({1, 2, 3, 4});
    Reader* r = file.reader();
    u8 buffer[8] = {};
    EXPECT_EQ(rd_bytes(buffer, -5, r), 0) << "negative length is a failure";
    EXPECT_EQ(r->position(r), 0);
    EXPECT_EQ(rd_bytes(buffer, 0, r), 1) << "an empty block is read whole";
    EXPECT_EQ(rd_bytes(buffer, 3, r), 1);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[2], 3);
    EXPECT_EQ(r->at_end(r), 0);
    EXPECT_EQ(rd_bytes(buffer, 2, r), 0) << "only one byte was left";
    EXPECT_NE(r->at_end(r), 0);
    // The answer is an int below zero, which keeps the end of the data distinct from a stored byte
    // 255.
    EXPECT_EQ(r->read_byte(r), -1);
}

// --- base offset --------------------------------------------------------------

std::vector<u8> counting_bytes(std::size_t n) {
    // Byte i holds i, so a value read names the file offset it came from. This works up to 256
    // bytes, after which the cast wraps; the tests use 200.
    std::vector<u8> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<u8>(i);
    return bytes;
}

// The base is one value shared by the readers, not a property of each: rd_current_base takes no
// reader. The test therefore needs it to be 0 on entry and leaves it at 0.
TEST(ReaderBase, SetAndRestore) {
    ByteFile file(counting_bytes(200));
    Reader* r = file.reader();
    ASSERT_EQ(rd_current_base(), 0);

    ASSERT_EQ(r->seek_to(r, 100, SEEK_SET), 0);
    // The reader's place, offset 100, becomes position 0, so the seek to 0 below lands on the byte
    // holding 100.
    rd_set_base(r);
    EXPECT_EQ(rd_current_base(), 100);
    EXPECT_EQ(r->position(r), 0);
    ASSERT_EQ(r->seek_to(r, 0, SEEK_SET), 0);
    EXPECT_EQ(r->read_byte(r), 100);
    EXPECT_EQ(r->position(r), 1);
    // Relative and end origins ignore the base.
    ASSERT_EQ(r->seek_to(r, -10, SEEK_END), 0);
    // Ten before the end of 200 bytes is offset 190. After the read the file stands at 191,
    // reported as 191 - 100 = 91.
    EXPECT_EQ(r->read_byte(r), 190);
    EXPECT_EQ(r->position(r), 91);

    // Restoring changes only how positions are counted. The file stays at offset 191, which is now
    // also its position.
    rd_restore_base();
    EXPECT_EQ(rd_current_base(), 0);
    EXPECT_EQ(r->position(r), 191);
    ASSERT_EQ(r->seek_to(r, 5, SEEK_SET), 0);
    EXPECT_EQ(r->read_byte(r), 5);
}

// A base is kept as an absolute file offset. Position 20 under base 100 must give base 120;
// storing the position itself would give 20 and read the wrong byte.
TEST(ReaderBase, BaseSetInsideAnotherPointsAtTheRightByte) {
    ByteFile file(counting_bytes(200));
    Reader* r = file.reader();
    ASSERT_EQ(r->seek_to(r, 100, SEEK_SET), 0);
    rd_set_base(r);
    ASSERT_EQ(r->seek_to(r, 20, SEEK_SET), 0);  // file offset 120
    rd_set_base(r);
    EXPECT_EQ(rd_current_base(), 120);
    ASSERT_EQ(r->seek_to(r, 0, SEEK_SET), 0);
    EXPECT_EQ(r->read_byte(r), 120);
    rd_restore_base();  // one previous base is remembered
    EXPECT_EQ(rd_current_base(), 100);
    // The first restore used up the single remembered base, so these two leave 100 in place and
    // the earlier 0 can't be reached this way.
    rd_restore_base();
    rd_restore_base();
    EXPECT_EQ(rd_current_base(), 100);
    // Back to an absolute base for the tests that follow: file offset 0 is
    // position -100 under the current base.
    ASSERT_EQ(r->seek_to(r, -100, SEEK_SET), 0);
    EXPECT_EQ(r->position(r), -100);
    // The base outlives this file and its reader. Left at 100, it would shift the absolute seeks
    // of later tests and fail the opening check of SetAndRestore when tests are shuffled or
    // repeated.
    rd_set_base(r);
    EXPECT_EQ(rd_current_base(), 0);
}

// --- writing ------------------------------------------------------------------

struct WriteCase {
    // One call on an empty file and the exact bytes it must leave. The lambdas capture nothing, so
    // they convert to this plain function pointer.
    const char* label;
    void (*write)(Writer*);
    std::vector<u8> expected;
};

TEST(ByteOrderWrite, ValuesInByteOrder) {
    const std::vector<WriteCase> cases = {
        {"u16 be", [](Writer* w) { wr_u16_be(0x1234, w); }, {0x12, 0x34}},
        {"u16 le", [](Writer* w) { wr_u16_le(0x1234, w); }, {0x34, 0x12}},
        {"s16 be -2", [](Writer* w) { wr_s16_be(-2, w); }, {0xFF, 0xFE}},
        {"s16 le -2", [](Writer* w) { wr_s16_le(-2, w); }, {0xFE, 0xFF}},
        {"u32 be", [](Writer* w) { wr_u32_be(0x11223344, w); }, {0x11, 0x22, 0x33, 0x44}},
        {"u32 le", [](Writer* w) { wr_u32_le(0x11223344, w); }, {0x44, 0x33, 0x22, 0x11}},
        {"s32 le -1", [](Writer* w) { wr_s32_le(-1, w); }, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"s32 be min", [](Writer* w) { wr_s32_be(std::numeric_limits<s32>::min(), w); },
         {0x80, 0x00, 0x00, 0x00}},
        {"string without its zero", [](Writer* w) { wr_string("RIFF", w); },
         {'R', 'I', 'F', 'F'}},
        {"empty string writes nothing", [](Writer* w) { wr_string("", w); }, {}},
        {"absent string writes nothing", [](Writer* w) { wr_string(nullptr, w); }, {}},
        {"u16 le array",
         [](Writer* w) {
             const u16 v[] = {0x0102, 0x0304};
             wr_u16_le_array(v, 2, w);
         },
         {0x02, 0x01, 0x04, 0x03}},
        {"s16 be array",
         [](Writer* w) {
             const s16 v[] = {-1, 2};
             wr_s16_be_array(v, 2, w);
         },
         {0xFF, 0xFF, 0x00, 0x02}},
        {"u32 be array",
         [](Writer* w) {
             const u32 v[] = {0x01020304};
             wr_u32_be_array(v, 1, w);
         },
         {1, 2, 3, 4}},
        {"s32 le array",
         [](Writer* w) {
             const s32 v[] = {-2, 1};
             wr_s32_le_array(v, 2, w);
         },
         {0xFE, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0}},
        {"negative array count writes nothing",
         [](Writer* w) {
             const u32 v[] = {1};
             // The count is checked as a signed number; taken as unsigned, -3 would run far beyond
             // the one-element array.
             wr_u32_le_array(v, -3, w);
         },
         {}},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A new file for each case keeps bytes() to the output of that one call.
        WrittenFile file;
        ASSERT_NE(file.writer(), nullptr);
        c.write(file.writer());
        EXPECT_EQ(file.bytes(), c.expected);
    }
}

// Mixes widths, signs and byte orders in one stream of 2 + 2 + 4 + 4 = 12 bytes, so a wrong width
// in one call shifts each value after it. The last read ends on the last byte, which leaves the
// end indicator clear.
TEST(ByteOrderWrite, RoundTripThroughTheReaders) {
    WrittenFile out;
    Writer* w = out.writer();
    wr_u16_be(0xBEEF, w);
    wr_s16_le(-12345, w);
    wr_u32_be(0xDEADBEEF, w);
    wr_s32_le(-123456789, w);
    ByteFile in(out.bytes());
    Reader* r = in.reader();
    EXPECT_EQ(rd_u16_be(r), 0xBEEF);
    EXPECT_EQ(rd_s16_le(r), -12345);
    EXPECT_EQ(rd_u32_be(r), 0xDEADBEEFu);
    EXPECT_EQ(rd_s32_le(r), -123456789);
    EXPECT_EQ(r->at_end(r), 0);
}

// The refused negative length must write nothing, which the position of 4 after the next block
// confirms. Seeking back to 1 then replaces a single byte and keeps those behind it.
TEST(WriterSlots, BlockLengthRulesAndSeek) {
    WrittenFile file;
    Writer* w = file.writer();
    const u8 data[4] = {9, 8, 7, 6};
    EXPECT_EQ(w->write_block(w, data, -1), 0);
    EXPECT_NE(w->write_block(w, data, 4), 0);
    EXPECT_EQ(w->position(w), 4);
    ASSERT_EQ(w->seek_to(w, 1, SEEK_SET), 0);
    w->write_byte(w, 0x55);
    EXPECT_EQ(file.bytes(), (std::vector<u8>{9, 0x55, 7, 6}));
}

// --- files --------------------------------------------------------------------

TEST(Files, MissingPaths) {
    // Must come first: the checks below rely on a cleared lib_error and a zero count.
    ErrorStateGuard guard;
    const char* missing = "/nonexistent-kestal-dir/none.bin";
    EXPECT_EQ(rd_file_exists(missing), 0);
    EXPECT_EQ(lib_error, ERR_NONE) << "the existence test reports nothing";
    EXPECT_EQ(g_handler_calls, 0);

    // Unlike the existence test, a failed open both sets lib_error and calls the handler, once.
    EXPECT_EQ(rd_open_file(missing, "rb"), nullptr);
    EXPECT_EQ(lib_error, ERR_FILE_OPEN);
    EXPECT_EQ(g_handler_calls, 1);
}

TEST(Files, ExistingPathAndNullStreams) {
    // mkstemp writes the final name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/kestal-io-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(rd_file_exists(path), 1);
    std::FILE* f = rd_open_file(path, "rb");
    ASSERT_NE(f, nullptr);
    rd_close_file(f);
    std::remove(path);
    close(fd);
    // A null stream is refused when the reader or writer is made, and freeing null does nothing.
    // The destructors of ByteFile and WrittenFile rely on the second rule.
    EXPECT_EQ(rd_new_file_reader(nullptr), nullptr);
    EXPECT_EQ(wr_new_file_writer(nullptr), nullptr);
    rd_free_reader(nullptr);
    wr_free_writer(nullptr);
}

// --- allocation ---------------------------------------------------------------

TEST(Allocation, ZeroFilledBlocks) {
    ErrorStateGuard guard;
    auto* block = static_cast<u8*>(mem_zalloc(64));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(block[i], 0) << i;
    // Blocks are given back with std::free, so the allocators must keep to the malloc family.
    std::free(block);

    auto* array = static_cast<u32*>(mem_calloc(16, sizeof(u32)));
    ASSERT_NE(array, nullptr);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(array[i], 0u) << i;
    std::free(array);
    EXPECT_EQ(lib_error, ERR_NONE);
}

// C lets malloc answer null for zero bytes, which a caller would take for a failure. Empty
// requests must instead give real blocks that can be freed, with no error reported.
TEST(Allocation, EmptyRequestsGiveDistinctBlocks) {
    ErrorStateGuard guard;
    void* a = mem_zalloc(0);
    void* b = mem_calloc(0, 8);
    void* c = mem_calloc(8, 0);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_NE(c, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(lib_error, ERR_NONE);
    EXPECT_EQ(g_handler_calls, 0);
    std::free(a);
    std::free(b);
    std::free(c);
}

// With a 64-bit size_t, kMax / 2 + 2 is 2^63 + 1, and twice that wraps to 2; kMax / 16 + 1 is
// 2^60, and sixteen times that wraps to 0. A block of the wrapped size would be far too small for
// the array, so the product must be checked before allocating.
TEST(Allocation, OverflowingArrayIsAnAllocationFailure) {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    struct Case {
        std::size_t count;
        std::size_t size;
    };
    // Each product wraps around to a small number if computed naively.
    const Case cases[] = {
        {kMax / 2 + 2, 2},
        {(kMax >> 32) + 2, std::size_t{1} << 32},
        {kMax, kMax},
        {kMax / 16 + 1, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " x " << c.size);
        // Built inside the loop, so the error and the count of 1 belong to this case alone.
        ErrorStateGuard guard;
        EXPECT_EQ(mem_calloc(c.count, c.size), nullptr);
        EXPECT_EQ(lib_error, ERR_NO_MEMORY);
        EXPECT_EQ(g_handler_calls, 1);
    }
}

}  // namespace
