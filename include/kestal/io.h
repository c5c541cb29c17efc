// Readers over standard-library file streams and over bytes in memory,
// writers over file streams, byte-order functions, the reader base offset
// and the zero-filling allocators.
#pragma once

#include "kestal/export.h"

#include <cstdio>

#include "kestal/types.h"

namespace kestal {

struct Reader {
    int (*seek_to)(Reader* reader, s32 offset, int origin);
    s32 (*position)(Reader* reader);
    int (*read_block)(Reader* reader, void* buffer, s32 length);
    int (*read_byte)(Reader* reader);
    int (*at_end)(Reader* reader);
    std::FILE* file;
};

struct Writer {
    int (*seek_to)(Writer* writer, s32 offset, int origin);
    s32 (*position)(Writer* writer);
    int (*write_block)(Writer* writer, const void* data, s32 length);
    int (*write_byte)(Writer* writer, int byte);
    std::FILE* file;
};

// Allocation: zero-filled; on failure ERR_NO_MEMORY is reported and empty is
// returned. A count x size product that overflows counts as a failure.
KESTAL_API void* mem_zalloc(std::size_t size);
KESTAL_API void* mem_calloc(std::size_t count, std::size_t size);
// A zero-terminated copy of the first `length` characters of `text`, in a
// block from mem_zalloc (so released with the standard release function);
// empty, with ERR_NO_MEMORY reported, when the block cannot be had.
KESTAL_API char* mem_copy_text(const char* text, std::size_t length);

// Files and objects.
KESTAL_API std::FILE* rd_open_file(const char* path, const char* mode);
KESTAL_API void rd_close_file(std::FILE* file);
KESTAL_API int rd_file_exists(const char* path);
KESTAL_API Reader* rd_new_file_reader(std::FILE* file);
// A reader over `size` bytes at `data`, which must stay in place while the
// reader is used; it answers every operation as a file reader over a file
// holding those bytes would (the base offset included). Empty, with
// ERR_FILE_OPEN, for a span of more than 0x7FFFFFFF bytes or for bytes
// missing (data empty and size not 0);
// empty with ERR_NO_MEMORY when the reader cannot be had. Released with
// rd_free_reader; the bytes stay the caller's.
KESTAL_API Reader* rd_new_memory_reader(const void* data, std::size_t size);
KESTAL_API void rd_free_reader(Reader* reader);
KESTAL_API Writer* wr_new_file_writer(std::FILE* file);
KESTAL_API void wr_free_writer(Writer* writer);

// Base offset shared by all readers of the calling thread's context.
KESTAL_API void rd_set_base(Reader* reader);
KESTAL_API void rd_restore_base();
KESTAL_API s32 rd_current_base();

// Reading.
KESTAL_API int rd_bytes(void* buffer, s32 count, Reader* reader);
KESTAL_API u16 rd_u16_be(Reader* reader);
KESTAL_API s16 rd_s16_be(Reader* reader);
KESTAL_API u16 rd_u16_le(Reader* reader);
KESTAL_API s16 rd_s16_le(Reader* reader);
KESTAL_API u32 rd_u32_be(Reader* reader);
KESTAL_API s32 rd_s32_be(Reader* reader);
KESTAL_API u32 rd_u32_le(Reader* reader);
KESTAL_API s32 rd_s32_le(Reader* reader);
KESTAL_API int rd_u16_be_array(u16* dest, s32 count, Reader* reader);
KESTAL_API int rd_s16_be_array(s16* dest, s32 count, Reader* reader);
KESTAL_API int rd_u16_le_array(u16* dest, s32 count, Reader* reader);
KESTAL_API int rd_s16_le_array(s16* dest, s32 count, Reader* reader);
KESTAL_API int rd_u32_be_array(u32* dest, s32 count, Reader* reader);
KESTAL_API int rd_s32_be_array(s32* dest, s32 count, Reader* reader);
KESTAL_API int rd_u32_le_array(u32* dest, s32 count, Reader* reader);
KESTAL_API int rd_s32_le_array(s32* dest, s32 count, Reader* reader);

// Writing.
KESTAL_API void wr_string(const char* text, Writer* writer);
KESTAL_API void wr_u16_be(u16 value, Writer* writer);
KESTAL_API void wr_s16_be(s16 value, Writer* writer);
KESTAL_API void wr_u16_le(u16 value, Writer* writer);
KESTAL_API void wr_s16_le(s16 value, Writer* writer);
KESTAL_API void wr_u32_be(u32 value, Writer* writer);
KESTAL_API void wr_s32_be(s32 value, Writer* writer);
KESTAL_API void wr_u32_le(u32 value, Writer* writer);
KESTAL_API void wr_s32_le(s32 value, Writer* writer);
KESTAL_API void wr_u16_be_array(const u16* src, s32 count, Writer* writer);
KESTAL_API void wr_s16_be_array(const s16* src, s32 count, Writer* writer);
KESTAL_API void wr_u16_le_array(const u16* src, s32 count, Writer* writer);
KESTAL_API void wr_s16_le_array(const s16* src, s32 count, Writer* writer);
KESTAL_API void wr_u32_be_array(const u32* src, s32 count, Writer* writer);
KESTAL_API void wr_s32_be_array(const s32* src, s32 count, Writer* writer);
KESTAL_API void wr_u32_le_array(const u32* src, s32 count, Writer* writer);
KESTAL_API void wr_s32_le_array(const s32* src, s32 count, Writer* writer);

}  // namespace kestal
