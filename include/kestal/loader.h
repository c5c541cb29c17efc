// The loader framework: the registry of format loaders, the load sequence
// that turns a file into a playable module, and the helpers loaders use to
// fill the module under construction.
#pragma once

#include <cstdio>

#include "kestal/io.h"
#include "kestal/module.h"
#include "kestal/types.h"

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
extern Module ldr_module;
extern Reader* ldr_reader;

// Registry.
void ldr_register(Loader* loader);
void ldr_register_all();
char* ldr_list_text();
Loader* ldr_first();

// Loading; the caller owns the returned module and frees it with mod_free.
Module* ldr_load_file(const char* path, int max_voices, int scan_hidden);
Module* ldr_load_stream(std::FILE* file, int max_voices, int scan_hidden);
Module* ldr_load_reader(Reader* reader, int max_voices, int scan_hidden);

// Title only; the caller releases the text.
char* ldr_title_file(const char* path);
char* ldr_title_stream(std::FILE* file);
char* ldr_title_reader(Reader* reader);
// The first registered loader whose test recognises the file, or empty (also
// when the file cannot be opened: ERR_FILE_OPEN). Nothing is loaded.
Loader* ldr_probe_file(const char* path);

// Helpers for loaders, acting on ldr_module and ldr_reader.
int ldr_alloc_positions(u16 count);
int ldr_alloc_patterns();
int ldr_alloc_tracks();
int ldr_alloc_instruments();
int ldr_alloc_samples();
char* ldr_dup_string(const u8* bytes, u32 length, int stop_at_zero);
int ldr_read_comment(u32 length);
int ldr_read_lined_comment(u32 length, u32 line_width);

// Small steps every loader repeats.
// Stores `code` in lib_error and answers 0, a load step's failure result.
int ldr_fail(int code);
// True once a read has gone past the end of the data.
bool ldr_at_end();
// The next byte; past the end of the data it reads as 0xFF.
u8 ldr_read_u8();
// Bytes from the module's offset 0 to the end of the data, or -1 when that
// cannot be found out. The reader's position is left unchanged.
s64 ldr_data_size();
// Seeks to an offset from the module's start; false when the offset cannot
// be a stream position or the seek fails.
bool ldr_seek(u64 offset);
// For samples whose data follows at the reader's position, back to back in
// sample order: cuts each to the data the file still holds (none for those
// wholly past the end), so no sample is sized or read beyond the file.
// Compressed data counts at most eight frames a byte.
void ldr_limit_samples_to_data();
// a + b, stopping at the largest u32 instead of wrapping round: a damaged
// length then places the data behind it beyond the end of the file, where
// nothing is read, rather than back inside it.
constexpr u32 ldr_add_capped(u32 a, u32 b) { return b > 0xFFFFFFFFu - a ? 0xFFFFFFFFu : a + b; }

// The format loaders, in registration order.
extern Loader loader_669;
extern Loader loader_amf;
extern Loader loader_dsm;
extern Loader loader_far;
extern Loader loader_gdm;
extern Loader loader_it;
extern Loader loader_imf;
extern Loader loader_mod;
extern Loader loader_med;
extern Loader loader_mtm;
extern Loader loader_okt;
extern Loader loader_s3m;
extern Loader loader_stm;
extern Loader loader_stx;
extern Loader loader_ult;
extern Loader loader_uni;
extern Loader loader_xm;
extern Loader loader_m15;
