// The loader framework: the registry of format loaders, the load sequence
// that turns a file into a playable module, and the helpers loaders use to
// fill the module under construction.
#pragma once

#include "kestal/export.h"

#include "kestal/context.h"

#include <cstdio>

#include "kestal/io.h"
#include "kestal/module.h"
#include "kestal/types.h"

namespace kestal {

struct Loader {
    Loader* next;
    const char* type;
    const char* description;
    int (*init)();
    int (*test)();
    int (*load)(int scan_hidden);
    void (*cleanup)();
    char* (*load_title)();
};

// The module under construction and the reader of the current load.
extern KESTAL_API Module ldr_module;
inline Reader*& ldr_reader = detail::default_vars.ldr_reader;

// Registry.
KESTAL_API void ldr_register(Loader* loader);
KESTAL_API void ldr_register_all();
KESTAL_API char* ldr_list_text();
KESTAL_API Loader* ldr_first();

// Loading; the caller owns the returned module and frees it with mod_free.
KESTAL_API Module* ldr_load_file(const char* path, int max_voices, int scan_hidden);
KESTAL_API Module* ldr_load_stream(std::FILE* file, int max_voices, int scan_hidden);
KESTAL_API Module* ldr_load_reader(Reader* reader, int max_voices, int scan_hidden);

// Title only; the caller releases the text.
KESTAL_API char* ldr_title_file(const char* path);
KESTAL_API char* ldr_title_stream(std::FILE* file);
KESTAL_API char* ldr_title_reader(Reader* reader);
// The first registered loader whose test recognises the file, or empty (also
// when the file cannot be opened: ERR_FILE_OPEN). Nothing is loaded.
KESTAL_API Loader* ldr_probe_file(const char* path);

// Helpers for loaders, acting on ldr_module and ldr_reader.
KESTAL_API int ldr_alloc_positions(u16 count);
KESTAL_API int ldr_alloc_patterns();
KESTAL_API int ldr_alloc_tracks();
KESTAL_API int ldr_alloc_instruments();
KESTAL_API int ldr_alloc_samples();
KESTAL_API char* ldr_dup_string(const u8* bytes, u32 length, int stop_at_zero);
// The text of length bytes (at most 64) at a file offset, as ldr_dup_string
// makes it; empty when the offset or the bytes are not in the file. The
// title-only loads of most formats are this one read.
KESTAL_API char* ldr_read_text_at(u64 offset, u32 length, int stop_at_zero);
KESTAL_API int ldr_read_comment(u32 length);
KESTAL_API int ldr_read_lined_comment(u32 length, u32 line_width);

// Small steps every loader repeats.
// Stores `code` in lib_error and answers 0, a load step's failure result.
KESTAL_API int ldr_fail(int code);
// True once a read has gone past the end of the data.
KESTAL_API bool ldr_at_end();
// The next byte; past the end of the data it reads as 0xFF.
KESTAL_API u8 ldr_read_u8();
// Bytes from the module's offset 0 to the end of the data, or -1 when that
// cannot be found out. The reader's position is left unchanged.
KESTAL_API s64 ldr_data_size();
// Seeks to an offset from the module's start; false when the offset cannot
// be a stream position or the seek fails.
KESTAL_API bool ldr_seek(u64 offset);
// For samples whose data follows at the reader's position, back to back in
// sample order: cuts each to the data the file still holds (none for those
// wholly past the end), so no sample is sized or read beyond the file.
// Compressed data counts at most eight frames a byte; table-coded data its
// table and two frames a byte. A sample with a data offset of its own starts
// there, and the next one after it.
KESTAL_API void ldr_limit_samples_to_data();
// a + b, stopping at the largest u32 instead of wrapping round: a damaged
// length then places the data behind it beyond the end of the file, where
// nothing is read, rather than back inside it.
constexpr u32 ldr_add_capped(u32 a, u32 b) { return b > 0xFFFFFFFFu - a ? 0xFFFFFFFFu : a + b; }

// The format loaders, in registration order.
extern KESTAL_API Loader loader_669;
extern KESTAL_API Loader loader_amf;
extern KESTAL_API Loader loader_dsm;
extern KESTAL_API Loader loader_far;
extern KESTAL_API Loader loader_gdm;
extern KESTAL_API Loader loader_it;
extern KESTAL_API Loader loader_imf;
extern KESTAL_API Loader loader_mod;
extern KESTAL_API Loader loader_med;
extern KESTAL_API Loader loader_mtm;
extern KESTAL_API Loader loader_okt;
extern KESTAL_API Loader loader_s3m;
extern KESTAL_API Loader loader_stm;
extern KESTAL_API Loader loader_stx;
extern KESTAL_API Loader loader_ult;
extern KESTAL_API Loader loader_uni;
extern KESTAL_API Loader loader_xm;
extern KESTAL_API Loader loader_m15;

}  // namespace kestal
