// Readers over standard-library file streams, over bytes held in memory and
// over one chunk of another reader, writers over file streams, the
// byte-order functions built on them and the reader base offset.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/context.h"
#include "io/chunk_reader.h"
#include "kestal/error.h"
#include "kestal/io.h"

namespace kestal {

namespace {

// The reader base offset of the calling thread's context: where position 0
// lies in the data.
inline s32& base() { return ctx().loading.reader_base; }

// --- file reader slots ---------------------------------------------------

int file_reader_seek(Reader* reader, s32 offset, int origin) {
    // Only an absolute seek is measured from the base; SEEK_CUR and SEEK_END already start from a
    // real place in the file. With a base of 100, offset 20 from SEEK_SET lands on file byte 120.
    long target = offset;
    if (origin == SEEK_SET) target = static_cast<long>(offset) + base();
    return std::fseek(reader->file, target, origin);
}

s32 file_reader_position(Reader* reader) {
    long pos = std::ftell(reader->file);
    // The failure test comes before the base is taken off, so an ftell error stays exactly -1
    // whatever the base is.
    if (pos < 0) return -1;
    return static_cast<s32>(pos - base());
}

int file_reader_read_block(Reader* reader, void* buffer, s32 length) {
    if (length < 0) return 0;
    if (length == 0) return 1;  // nothing asked for, nothing missing
    if (buffer == nullptr) return 0;
    // Asking for one item of `length` bytes makes fread return 1 for a whole block and 0 for a
    // short one, which is the success flag callers expect. A short read still moves the file
    // forward.
    return static_cast<int>(
        std::fread(buffer, static_cast<std::size_t>(length), 1, reader->file));
}

int file_reader_read_byte(Reader* reader) { return std::fgetc(reader->file); }

// feof turns true only after a read has hit the end. Standing exactly behind the last byte does
// not count, and read_array depends on that.
int file_reader_at_end(Reader* reader) { return std::feof(reader->file); }

// --- memory reader slots -------------------------------------------------
//
// They answer as the file reader slots do over a file holding the same
// bytes: a seek may go past the end (reads there fail), a read that comes
// short takes what there is, sets the end indicator and fails, and a
// successful seek clears the indicator.

struct MemoryReader : Reader {
    // Borrowed from the caller: rd_free_reader releases the reader alone, so these bytes must
    // outlive it.
    const u8* data = nullptr;
    s64 size = 0;
    s64 pos = 0;  // offset in the data, the base not taken off
    bool ended = false;
};

// The downcast holds because rd_new_memory_reader, which installs these slots, builds a
// MemoryReader.
MemoryReader& memory(Reader* reader) { return *static_cast<MemoryReader*>(reader); }

int memory_reader_seek(Reader* reader, s32 offset, int origin) {
    MemoryReader& m = memory(reader);
    // The sum is formed in 64 bits so that a large offset plus position cannot wrap before the
    // range check below.
    s64 target = offset;
    if (origin == SEEK_SET) target += base();
    else if (origin == SEEK_CUR) target += m.pos;
    else if (origin == SEEK_END) target += m.size;
    else return -1;
    // The upper limit keeps the position within the s32 that the position slot returns. A refused
    // seek leaves both the position and the end indicator as they were.
    if (target < 0 || target > 0x7FFFFFFF) return -1;
    m.pos = target;
    m.ended = false;
    return 0;
}

s32 memory_reader_position(Reader* reader) { return static_cast<s32>(memory(reader).pos - base()); }

int memory_reader_read_block(Reader* reader, void* buffer, s32 length) {
    if (length < 0) return 0;
    if (length == 0) return 1;
    if (buffer == nullptr) return 0;
    MemoryReader& m = memory(reader);
    // After a seek past the end, pos exceeds size; the remainder is then 0 rather than a negative
    // count.
    const s64 left = m.size > m.pos ? m.size - m.pos : 0;
    // With 10 bytes of data, pos 8 and length 4, two bytes are copied, pos becomes 10, the
    // indicator is set and the result is 0.
    const s64 taken = left < length ? left : length;
    if (taken > 0) std::memcpy(buffer, m.data + m.pos, static_cast<std::size_t>(taken));
    m.pos += taken;
    if (taken < length) {
        m.ended = true;
        return 0;
    }
    return 1;
}

int memory_reader_read_byte(Reader* reader) {
    MemoryReader& m = memory(reader);
    if (m.pos >= m.size) {
        m.ended = true;
        return EOF;
    }
    // The unsigned byte widens to 0..255, so a stored 0xFF cannot be confused with EOF.
    return m.data[m.pos++];
}

int memory_reader_at_end(Reader* reader) { return memory(reader).ended ? 1 : 0; }

// --- chunk reader slots --------------------------------------------------

ChunkReader& chunk(Reader* reader) { return *static_cast<ChunkReader*>(reader); }

// Targets are in the parent's positions, so no base is added here: the parent's own seek does
// that. For a chunk over 100..150, SEEK_SET 120 is accepted and SEEK_SET 20 is refused.
int chunk_reader_seek(Reader* reader, s32 offset, int origin) {
    ChunkReader& c = chunk(reader);
    s64 target = offset;
    if (origin == SEEK_CUR) target += c.pos;
    else if (origin == SEEK_END) target += c.end;
    else if (origin != SEEK_SET) return -1;
    // The end itself is a valid target, as in a file; the next read there sets the end indicator.
    if (target < c.start || target > c.end) return -1;
    // The parent moves first, and the chunk's position follows only if that worked, which keeps
    // the two in step.
    if (c.parent->seek_to(c.parent, static_cast<s32>(target), SEEK_SET) != 0) return -1;
    c.pos = target;
    c.ended = false;
    return 0;
}

s32 chunk_reader_position(Reader* reader) { return static_cast<s32>(chunk(reader).pos); }

int chunk_reader_read_block(Reader* reader, void* buffer, s32 length) {
    if (length < 0) return 0;
    if (length == 0) return 1;
    if (buffer == nullptr) return 0;
    ChunkReader& c = chunk(reader);
    const s64 left = c.end > c.pos ? c.end - c.pos : 0;
    // The request is cut to the chunk before the parent sees it. With end 150, pos 140 and length
    // 20, the parent reads 10 bytes, pos becomes 150 and the call returns 0 because 10 is less
    // than 20.
    const s32 wanted = left < length ? static_cast<s32>(left) : length;
    int ok = 1;
    if (wanted > 0) {
        // The parent is read from wherever it stands, without a seek first. If the parent, or
        // another chunk on it, has been moved in between, seek this chunk again before reading.
        ok = c.parent->read_block(c.parent, buffer, wanted);
        // A short read of the parent leaves it wherever its data ended.
        const s32 now = ok != 0 ? static_cast<s32>(c.pos + wanted) : c.parent->position(c.parent);
        // When the parent cannot tell its position, the chunk counts as used up, so later reads
        // take nothing until a seek succeeds.
        c.pos = now < 0 ? c.end : now;
    }
    if (ok == 0 || wanted < length) {
        c.ended = true;
        return 0;
    }
    return 1;
}

int chunk_reader_read_byte(Reader* reader) {
    ChunkReader& c = chunk(reader);
    if (c.pos >= c.end) {
        c.ended = true;
        return EOF;
    }
    const int b = c.parent->read_byte(c.parent);
    // The parent can run out before the chunk does; pos then stays put, since no byte was taken.
    if (b < 0) {
        c.ended = true;
        return EOF;
    }
    ++c.pos;
    return b;
}

int chunk_reader_at_end(Reader* reader) {
    ChunkReader& c = chunk(reader);
    // The parent's indicator counts too. A successful seek through the chunk also seeks the
    // parent.
    return c.ended || c.parent->at_end(c.parent) != 0 ? 1 : 0;
}

// --- file writer slots ---------------------------------------------------

int file_writer_seek(Writer* writer, s32 offset, int origin) {
    // Writers know no base offset: positions here are plain file offsets, unlike those of the file
    // reader.
    return std::fseek(writer->file, offset, origin);
}

s32 file_writer_position(Writer* writer) {
    long pos = std::ftell(writer->file);
    if (pos < 0) return -1;
    return static_cast<s32>(pos);
}

int file_writer_write_block(Writer* writer, const void* data, s32 length) {
    if (length < 0) return 0;
    if (length == 0) return 1;
    if (data == nullptr) return 0;
    return std::fwrite(data, static_cast<std::size_t>(length), 1, writer->file) == 1 ? 1
                                                                                    : 0;
}

int file_writer_write_byte(Writer* writer, int byte) {
    return std::fputc(byte, writer->file);
}

// Missing bytes past the end come back as -1 and contribute 0xFF.
inline u8 next_byte(Reader* reader) { return static_cast<u8>(reader->read_byte(reader)); }

inline void put_byte(Writer* writer, u32 value) {
    // The mask lets callers pass a wider value unmasked; wr_u16_be hands over 0x1234 for its low
    // byte and 0x34 is written.
    writer->write_byte(writer, static_cast<int>(value & 0xFFu));
}

// The single-value function is a template argument, so the typed array readers share this loop and
// differ only in width and byte order.
template <typename T, T (*ReadOne)(Reader*)>
int read_array(T* dest, s32 count, Reader* reader) {
    if (count < 0 || (count > 0 && dest == nullptr)) return 0;
    for (s32 i = 0; i < count; ++i) dest[i] = ReadOne(reader);
    // The end is checked once, after the loop. On short data the whole array is still filled, the
    // missing bytes as 0xFF, and the result is 0; data that ends exactly with the last element
    // gives 1.
    return reader->at_end(reader) ? 0 : 1;
}

template <typename T, void (*WriteOne)(T, Writer*)>
void write_array(const T* src, s32 count, Writer* writer) {
    if (count <= 0 || src == nullptr) return;
    for (s32 i = 0; i < count; ++i) WriteOne(src[i], writer);
}

}  // namespace

// --- files and objects -----------------------------------------------------

std::FILE* rd_open_file(const char* path, const char* mode) {
    std::FILE* file = nullptr;
    if (path != nullptr && mode != nullptr) file = std::fopen(path, mode);
    // A null path or mode takes the same route as a failed open: the error is reported and null
    // returned.
    if (file == nullptr) err_report(ERR_FILE_OPEN);
    return file;
}

void rd_close_file(std::FILE* file) {
    if (file != nullptr) std::fclose(file);
}

// Existence is tested by opening for reading, so a file that cannot be read counts as absent.
// Unlike rd_open_file, a failure here reports no error.
int rd_file_exists(const char* path) {
    if (path == nullptr) return 0;
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) return 0;
    std::fclose(file);
    return 1;
}

Reader* rd_new_file_reader(std::FILE* file) {
    // A null file is passed on as null without a further report, so the result of rd_open_file can
    // be handed straight in.
    if (file == nullptr) return nullptr;
    auto* reader = static_cast<Reader*>(mem_zalloc(sizeof(Reader)));
    if (reader == nullptr) return nullptr;
    reader->seek_to = file_reader_seek;
    reader->position = file_reader_position;
    reader->read_block = file_reader_read_block;
    reader->read_byte = file_reader_read_byte;
    reader->at_end = file_reader_at_end;
    // The reader uses the file but does not own it; closing it is left to the caller, through
    // rd_close_file.
    reader->file = file;
    return reader;
}

Reader* rd_new_memory_reader(const void* data, std::size_t size) {
    // Positions are 32-bit: a larger span could not be walked.
    if ((data == nullptr && size != 0) || size > 0x7FFFFFFF) {
        err_report(ERR_FILE_OPEN);
        return nullptr;
    }
    void* block = mem_zalloc(sizeof(MemoryReader));
    if (block == nullptr) return nullptr;
    // Placement new starts the object with its default member values inside the zeroed block. The
    // block comes from calloc, which is why rd_free_reader can release it with std::free.
    auto* reader = new (block) MemoryReader{};
    reader->seek_to = memory_reader_seek;
    reader->position = memory_reader_position;
    reader->read_block = memory_reader_read_block;
    reader->read_byte = memory_reader_read_byte;
    reader->at_end = memory_reader_at_end;
    reader->file = nullptr;
    reader->data = static_cast<const u8*>(data);
    reader->size = static_cast<s64>(size);
    return reader;
}

void rd_free_reader(Reader* reader) { std::free(reader); }

// Measures by seeking to the end and back, so a successful call also clears the end indicator. The
// size counts from the base: a 1000-byte file with a base of 100 gives 900.
s64 rd_data_size(Reader* reader) {
    if (reader == nullptr) return -1;
    const s32 here = reader->position(reader);
    if (here < 0 || reader->seek_to(reader, 0, SEEK_END) != 0) return -1;
    const s32 end = reader->position(reader);
    // The old position is restored before `end` is judged, so a failed position query does not
    // leave the reader at the end.
    if (reader->seek_to(reader, here, SEEK_SET) != 0) return -1;
    return end < 0 ? -1 : end;
}

bool rd_open_chunk(ChunkReader& c, Reader* parent, s64 start, s64 length) {
    if (parent == nullptr || start < 0 || length < 0) return false;
    const s64 size = rd_data_size(parent);
    // Comparing with size - start avoids an overflowing start + length. For size 1000 and start
    // 900, a length of 200 is refused because only 100 bytes remain.
    if (size < 0 || start > size || length > size - start) return false;
    // A chunk reader parent also refuses a chunk that begins before its own.
    if (parent->seek_to(parent, static_cast<s32>(start), SEEK_SET) != 0) return false;
    // Resetting the whole record drops any state of an earlier chunk, such as a set end indicator.
    // The new chunk keeps a pointer to its parent, which must outlive it.
    c = ChunkReader{};
    c.seek_to = chunk_reader_seek;
    c.position = chunk_reader_position;
    c.read_block = chunk_reader_read_block;
    c.read_byte = chunk_reader_read_byte;
    c.at_end = chunk_reader_at_end;
    c.file = nullptr;
    c.parent = parent;
    // Both bounds are relative to the base in force now; changing the base while the chunk is in
    // use would shift what its seeks reach.
    c.start = start;
    c.end = start + length;
    c.pos = start;
    return true;
}

Writer* wr_new_file_writer(std::FILE* file) {
    if (file == nullptr) return nullptr;
    auto* writer = static_cast<Writer*>(mem_zalloc(sizeof(Writer)));
    if (writer == nullptr) return nullptr;
    writer->seek_to = file_writer_seek;
    writer->position = file_writer_position;
    writer->write_block = file_writer_write_block;
    writer->write_byte = file_writer_write_byte;
    writer->file = file;
    return writer;
}

void wr_free_writer(Writer* writer) { std::free(writer); }

// --- base offset -------------------------------------------------------------

void rd_set_base(Reader* reader) {
    // The reader's position is measured from the base in force; adding that
    // base back gives the absolute file offset, so a base set while another
    // one is active still points at the right byte.
    LoadingState& l = ctx().loading;
    // With base 100 and a reported position of 20, the new base is 120, and the reader's current
    // place becomes position 0.
    s64 absolute = static_cast<s64>(reader->position(reader)) + l.reader_base;
    // Only one earlier base is kept. A second rd_set_base overwrites it, so a restore goes back
    // one step, and repeating the restore changes nothing more.
    l.previous_reader_base = l.reader_base;
    l.reader_base = static_cast<s32>(absolute);
}

void rd_restore_base() {
    LoadingState& l = ctx().loading;
    // The reader itself does not move; only the numbers its positions are counted in change.
    l.reader_base = l.previous_reader_base;
}

s32 rd_current_base() { return ctx().loading.reader_base; }

// --- reading -----------------------------------------------------------------

int rd_bytes(void* buffer, s32 count, Reader* reader) {
    return reader->read_block(reader, buffer, count);
}

u16 rd_u16_be(Reader* reader) {
    // The two reads are separate statements because their order matters: as operands of one |
    // expression they could run in either order. Bytes 0x12, 0x34 give 0x1234.
    u16 high = next_byte(reader);
    u16 low = next_byte(reader);
    return static_cast<u16>((high << 8) | low);
}

u16 rd_u16_le(Reader* reader) {
    u16 low = next_byte(reader);
    u16 high = next_byte(reader);
    return static_cast<u16>((high << 8) | low);
}

// The signed readers reinterpret the same bits as two's complement, so 0xFFFE becomes -2.
s16 rd_s16_be(Reader* reader) { return static_cast<s16>(rd_u16_be(reader)); }
s16 rd_s16_le(Reader* reader) { return static_cast<s16>(rd_u16_le(reader)); }

u32 rd_u32_be(Reader* reader) {
    // Held as u32 so that the shift by 16 cannot reach the sign bit of an int. Past the end of the
    // data both halves are 0xFFFF and the result is 0xFFFFFFFF.
    u32 high = rd_u16_be(reader);
    u32 low = rd_u16_be(reader);
    return (high << 16) | low;
}

u32 rd_u32_le(Reader* reader) {
    u32 low = rd_u16_le(reader);
    u32 high = rd_u16_le(reader);
    return (high << 16) | low;
}

s32 rd_s32_be(Reader* reader) { return static_cast<s32>(rd_u32_be(reader)); }
s32 rd_s32_le(Reader* reader) { return static_cast<s32>(rd_u32_le(reader)); }

int rd_u16_be_array(u16* dest, s32 count, Reader* reader) {
    return read_array<u16, rd_u16_be>(dest, count, reader);
}
int rd_s16_be_array(s16* dest, s32 count, Reader* reader) {
    return read_array<s16, rd_s16_be>(dest, count, reader);
}
int rd_u16_le_array(u16* dest, s32 count, Reader* reader) {
    return read_array<u16, rd_u16_le>(dest, count, reader);
}
int rd_s16_le_array(s16* dest, s32 count, Reader* reader) {
    return read_array<s16, rd_s16_le>(dest, count, reader);
}
int rd_u32_be_array(u32* dest, s32 count, Reader* reader) {
    return read_array<u32, rd_u32_be>(dest, count, reader);
}
int rd_s32_be_array(s32* dest, s32 count, Reader* reader) {
    return read_array<s32, rd_s32_be>(dest, count, reader);
}
int rd_u32_le_array(u32* dest, s32 count, Reader* reader) {
    return read_array<u32, rd_u32_le>(dest, count, reader);
}
int rd_s32_le_array(s32* dest, s32 count, Reader* reader) {
    return read_array<s32, rd_s32_le>(dest, count, reader);
}

// --- writing -----------------------------------------------------------------

void wr_string(const char* text, Writer* writer) {
    if (text == nullptr) return;
    // The terminating zero is not counted and so not written; an empty text writes nothing.
    std::size_t length = std::strlen(text);
    // Texts longer than one block can describe go out in pieces.
    while (length > 0) {
        // write_block takes an s32 length, and this piece size fits in one.
        constexpr std::size_t kMaxPiece = 0x40000000;
        std::size_t piece = length < kMaxPiece ? length : kMaxPiece;
        writer->write_block(writer, text, static_cast<s32>(piece));
        text += piece;
        length -= piece;
    }
}

void wr_u16_be(u16 value, Writer* writer) {
    put_byte(writer, static_cast<u32>(value) >> 8);
    put_byte(writer, value);
}

void wr_u16_le(u16 value, Writer* writer) {
    put_byte(writer, value);
    put_byte(writer, static_cast<u32>(value) >> 8);
}

void wr_s16_be(s16 value, Writer* writer) { wr_u16_be(static_cast<u16>(value), writer); }
void wr_s16_le(s16 value, Writer* writer) { wr_u16_le(static_cast<u16>(value), writer); }

void wr_u32_be(u32 value, Writer* writer) {
    // The high half goes first and each half is written high byte first, so 0x12345678 comes out
    // as 12 34 56 78.
    wr_u16_be(static_cast<u16>(value >> 16), writer);
    wr_u16_be(static_cast<u16>(value & 0xFFFFu), writer);
}

void wr_u32_le(u32 value, Writer* writer) {
    // Low half first, each half low byte first: 0x12345678 comes out as 78 56 34 12.
    wr_u16_le(static_cast<u16>(value & 0xFFFFu), writer);
    wr_u16_le(static_cast<u16>(value >> 16), writer);
}

void wr_s32_be(s32 value, Writer* writer) { wr_u32_be(static_cast<u32>(value), writer); }
void wr_s32_le(s32 value, Writer* writer) { wr_u32_le(static_cast<u32>(value), writer); }

void wr_u16_be_array(const u16* src, s32 count, Writer* writer) {
    // The array writers return no status; a null source or a count of zero or less writes nothing.
    write_array<u16, wr_u16_be>(src, count, writer);
}
void wr_s16_be_array(const s16* src, s32 count, Writer* writer) {
    write_array<s16, wr_s16_be>(src, count, writer);
}
void wr_u16_le_array(const u16* src, s32 count, Writer* writer) {
    write_array<u16, wr_u16_le>(src, count, writer);
}
void wr_s16_le_array(const s16* src, s32 count, Writer* writer) {
    write_array<s16, wr_s16_le>(src, count, writer);
}
void wr_u32_be_array(const u32* src, s32 count, Writer* writer) {
    write_array<u32, wr_u32_be>(src, count, writer);
}
void wr_s32_be_array(const s32* src, s32 count, Writer* writer) {
    write_array<s32, wr_s32_be>(src, count, writer);
}
void wr_u32_le_array(const u32* src, s32 count, Writer* writer) {
    write_array<u32, wr_u32_le>(src, count, writer);
}
void wr_s32_le_array(const s32* src, s32 count, Writer* writer) {
    write_array<s32, wr_s32_le>(src, count, writer);
}

}  // namespace kestal
