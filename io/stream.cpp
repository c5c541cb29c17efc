// Readers and writers over standard-library file streams, the byte-order
// functions built on them and the reader base offset.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kestal/error.h"
#include "kestal/io.h"

namespace kestal {

namespace {

// Reader base offset: where position 0 lies in the file, and the one before.
s32 g_base = 0;
s32 g_previous_base = 0;

// --- file reader slots ---------------------------------------------------

int file_reader_seek(Reader* reader, s32 offset, int origin) {
    long target = offset;
    if (origin == SEEK_SET) target = static_cast<long>(offset) + g_base;
    return std::fseek(reader->file, target, origin);
}

s32 file_reader_position(Reader* reader) {
    long pos = std::ftell(reader->file);
    if (pos < 0) return -1;
    return static_cast<s32>(pos - g_base);
}

int file_reader_read_block(Reader* reader, void* buffer, s32 length) {
    if (length < 0) return 0;
    if (length == 0) return 1;  // nothing asked for, nothing missing
    if (buffer == nullptr) return 0;
    return static_cast<int>(
        std::fread(buffer, static_cast<std::size_t>(length), 1, reader->file));
}

int file_reader_read_byte(Reader* reader) { return std::fgetc(reader->file); }

int file_reader_at_end(Reader* reader) { return std::feof(reader->file); }

// --- file writer slots ---------------------------------------------------

int file_writer_seek(Writer* writer, s32 offset, int origin) {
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
    writer->write_byte(writer, static_cast<int>(value & 0xFFu));
}

template <typename T, T (*ReadOne)(Reader*)>
int read_array(T* dest, s32 count, Reader* reader) {
    if (count < 0 || (count > 0 && dest == nullptr)) return 0;
    for (s32 i = 0; i < count; ++i) dest[i] = ReadOne(reader);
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
    if (file == nullptr) err_report(ERR_FILE_OPEN);
    return file;
}

void rd_close_file(std::FILE* file) {
    if (file != nullptr) std::fclose(file);
}

int rd_file_exists(const char* path) {
    if (path == nullptr) return 0;
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) return 0;
    std::fclose(file);
    return 1;
}

Reader* rd_new_file_reader(std::FILE* file) {
    if (file == nullptr) return nullptr;
    auto* reader = static_cast<Reader*>(mem_zalloc(sizeof(Reader)));
    if (reader == nullptr) return nullptr;
    reader->seek_to = file_reader_seek;
    reader->position = file_reader_position;
    reader->read_block = file_reader_read_block;
    reader->read_byte = file_reader_read_byte;
    reader->at_end = file_reader_at_end;
    reader->file = file;
    return reader;
}

void rd_free_reader(Reader* reader) { std::free(reader); }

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
    s64 absolute = static_cast<s64>(reader->position(reader)) + g_base;
    g_previous_base = g_base;
    g_base = static_cast<s32>(absolute);
}

void rd_restore_base() { g_base = g_previous_base; }

s32 rd_current_base() { return g_base; }

// --- reading -----------------------------------------------------------------

int rd_bytes(void* buffer, s32 count, Reader* reader) {
    return reader->read_block(reader, buffer, count);
}

u16 rd_u16_be(Reader* reader) {
    u16 high = next_byte(reader);
    u16 low = next_byte(reader);
    return static_cast<u16>((high << 8) | low);
}

u16 rd_u16_le(Reader* reader) {
    u16 low = next_byte(reader);
    u16 high = next_byte(reader);
    return static_cast<u16>((high << 8) | low);
}

s16 rd_s16_be(Reader* reader) { return static_cast<s16>(rd_u16_be(reader)); }
s16 rd_s16_le(Reader* reader) { return static_cast<s16>(rd_u16_le(reader)); }

u32 rd_u32_be(Reader* reader) {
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
    std::size_t length = std::strlen(text);
    // Texts longer than one block can describe go out in pieces.
    while (length > 0) {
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
    wr_u16_be(static_cast<u16>(value >> 16), writer);
    wr_u16_be(static_cast<u16>(value & 0xFFFFu), writer);
}

void wr_u32_le(u32 value, Writer* writer) {
    wr_u16_le(static_cast<u16>(value & 0xFFFFu), writer);
    wr_u16_le(static_cast<u16>(value >> 16), writer);
}

void wr_s32_be(s32 value, Writer* writer) { wr_u32_be(static_cast<u32>(value), writer); }
void wr_s32_le(s32 value, Writer* writer) { wr_u32_le(static_cast<u32>(value), writer); }

void wr_u16_be_array(const u16* src, s32 count, Writer* writer) {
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
