// The reader over bytes in memory answers as a file reader over the same
// bytes, and a chunk reader never reads, seeks or opens beyond its chunk.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "io/chunk_reader.h"
#include "kestal/io.h"

using namespace kestal;

namespace {

std::vector<u8> numbered(std::size_t count) {
    std::vector<u8> bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<u8>(i + 1);
    return bytes;
}

// One step applied to a reader and what it answered.
enum class Op { ReadBlock, ReadByte, SeekSet, SeekCur, SeekEnd, SetBase, RestoreBase };
struct Step {
    Op op;
    s32 value;  // length or offset
};

std::string run(Reader* r, const std::vector<Step>& steps) {
    std::string log;
    for (const Step& s : steps) {
        int result = 0;
        std::string got;
        switch (s.op) {
            case Op::ReadBlock: {
                std::vector<u8> buffer(static_cast<std::size_t>(s.value > 0 ? s.value : 1), 0xEE);
                result = r->read_block(r, buffer.data(), s.value);
                for (u8 b : buffer) got += std::to_string(b) + ",";
                break;
            }
            case Op::ReadByte: result = r->read_byte(r); break;
            case Op::SeekSet: result = r->seek_to(r, s.value, SEEK_SET); break;
            case Op::SeekCur: result = r->seek_to(r, s.value, SEEK_CUR); break;
            case Op::SeekEnd: result = r->seek_to(r, s.value, SEEK_END); break;
            case Op::SetBase: rd_set_base(r); break;
            case Op::RestoreBase: rd_restore_base(); break;
        }
        log += std::to_string(static_cast<int>(s.op)) + ":" + std::to_string(result) + " [" + got + "] pos " +
               std::to_string(r->position(r)) + " end " + std::to_string(r->at_end(r) != 0) + "\n";
    }
    return log;
}

TEST(MemoryReader, AnswersAsAFileReaderOverTheSameBytes) {
    const std::vector<u8> bytes = numbered(10);
    const std::vector<std::vector<Step>> scripts = {
        // Reads inside, up to the end and past it; the end indicator and
        // what a short read leaves in the buffer.
        {{Op::ReadBlock, 4}, {Op::ReadBlock, 6}, {Op::ReadByte, 0}, {Op::ReadBlock, 0}},
        {{Op::ReadBlock, 7}, {Op::ReadBlock, 5}, {Op::ReadByte, 0}, {Op::SeekSet, 2}, {Op::ReadByte, 0}},
        // Seeks: past the end is allowed (and reads there fail), before the
        // start is refused and leaves the position.
        {{Op::SeekSet, 25}, {Op::ReadByte, 0}, {Op::SeekCur, -20}, {Op::ReadBlock, 3}},
        {{Op::SeekSet, 3}, {Op::SeekCur, -5}, {Op::ReadByte, 0}, {Op::SeekEnd, -2}, {Op::ReadBlock, 2}},
        {{Op::SeekEnd, 0}, {Op::ReadByte, 0}, {Op::SeekEnd, 4}, {Op::ReadBlock, 1}},
        // The base offset: position 0 becomes the current byte.
        {{Op::SeekSet, 4}, {Op::SetBase, 0}, {Op::ReadByte, 0}, {Op::SeekSet, 0}, {Op::ReadBlock, 3},
         {Op::SeekEnd, -1}, {Op::ReadByte, 0}, {Op::RestoreBase, 0}, {Op::SeekSet, 0}, {Op::ReadByte, 0}},
        // Negative and empty lengths.
        {{Op::ReadBlock, -1}, {Op::ReadBlock, 0}, {Op::ReadByte, 0}},
    };
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        std::FILE* file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::rewind(file);
        Reader* from_file = rd_new_file_reader(file);
        Reader* from_memory = rd_new_memory_reader(bytes.data(), bytes.size());
        ASSERT_NE(from_file, nullptr);
        ASSERT_NE(from_memory, nullptr);
        const std::string file_log = run(from_file, scripts[i]);
        const std::string memory_log = run(from_memory, scripts[i]);
        EXPECT_EQ(file_log, memory_log) << "script " << i;
        rd_free_reader(from_memory);
        rd_free_reader(from_file);
        std::fclose(file);
    }
}

TEST(MemoryReader, SpansItCannotWalkAreRefused) {
    EXPECT_EQ(rd_new_memory_reader(nullptr, 4), nullptr);
    const u8 byte = 7;
    EXPECT_EQ(rd_new_memory_reader(&byte, std::size_t{0x80000000u}), nullptr);
    Reader* empty = rd_new_memory_reader(nullptr, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->read_byte(empty), EOF);
    EXPECT_NE(empty->at_end(empty), 0);
    rd_free_reader(empty);
}

TEST(ChunkReader, ReadsAndSeeksStayInsideTheChunk) {
    const std::vector<u8> bytes = numbered(16);
    Reader* parent = rd_new_memory_reader(bytes.data(), bytes.size());
    ASSERT_NE(parent, nullptr);
    ChunkReader chunk;
    ASSERT_TRUE(rd_open_chunk(chunk, parent, 4, 6));  // bytes 5..10
    Reader* r = &chunk;

    // Positions are the parent's; the chunk starts where it was opened.
    EXPECT_EQ(r->position(r), 4);
    EXPECT_EQ(r->read_byte(r), 5);
    u8 block[8] = {};
    // A read running past the chunk takes what the chunk holds and fails,
    // though the parent has more.
    EXPECT_EQ(r->read_block(r, block, 8), 0);
    EXPECT_EQ(block[0], 6);
    EXPECT_EQ(block[4], 10);
    EXPECT_EQ(block[5], 0);
    EXPECT_NE(r->at_end(r), 0);
    EXPECT_EQ(r->read_byte(r), EOF);
    EXPECT_EQ(r->position(r), 10);

    // Seeks inside clear the end; outside they are refused.
    EXPECT_EQ(r->seek_to(r, 6, SEEK_SET), 0);
    EXPECT_EQ(r->at_end(r), 0);
    EXPECT_EQ(r->read_byte(r), 7);
    EXPECT_NE(r->seek_to(r, 3, SEEK_SET), 0);
    EXPECT_NE(r->seek_to(r, 11, SEEK_SET), 0);
    EXPECT_NE(r->seek_to(r, 1, SEEK_END), 0);
    EXPECT_EQ(r->position(r), 7);
    EXPECT_EQ(r->seek_to(r, -1, SEEK_END), 0);
    EXPECT_EQ(r->read_byte(r), 10);
    EXPECT_EQ(rd_data_size(r), 10);
    rd_free_reader(parent);
}

TEST(ChunkReader, AChunkRunningPastItsParentIsRefused) {
    const std::vector<u8> bytes = numbered(16);
    Reader* parent = rd_new_memory_reader(bytes.data(), bytes.size());
    ASSERT_NE(parent, nullptr);
    struct Case {
        const char* what;
        s64 start;
        s64 length;
        bool opens;
    };
    const Case top[] = {
        {"the whole data", 0, 16, true},
        {"empty, at the end", 16, 0, true},
        {"one byte past the end", 8, 9, false},
        {"starting past the end", 17, 0, false},
        {"a length near the largest", 1, 0x7FFFFFFF, false},
        {"a negative start", -1, 2, false},
    };
    for (const Case& c : top) {
        ChunkReader chunk;
        EXPECT_EQ(rd_open_chunk(chunk, parent, c.start, c.length), c.opens) << c.what;
    }

    // Inside a chunk, a nested chunk must fit the enclosing one, not only
    // the data.
    ChunkReader outer;
    ASSERT_TRUE(rd_open_chunk(outer, parent, 4, 8));  // positions 4..11
    const Case nested[] = {
        {"inside", 5, 4, true},
        {"to the outer end", 8, 4, true},
        {"past the outer end, inside the data", 8, 5, false},
        {"before the outer start", 3, 2, false},
    };
    for (const Case& c : nested) {
        ChunkReader inner;
        EXPECT_EQ(rd_open_chunk(inner, &outer, c.start, c.length), c.opens) << c.what;
    }
    rd_free_reader(parent);
}

}  // namespace
