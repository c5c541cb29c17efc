// The loader framework and the interface for writing a loader of one's own:
// the registry of format loaders, the load sequence that turns a file, a
// stream, a reader or bytes in memory into a playable module, and the
// helpers a loader uses to fill the module under construction, together
// with the track writer of kestal/track.h.
//
// Writing a loader. A host's loader is a Loader record with the slots
// below, registered with ldr_register. Its test reads from ldr_reader and
// answers non-zero for its format; its load fills ldr_module (counts first,
// then the ldr_alloc_* arrays, one track per pattern and channel through the
// trk_* writer) and answers non-zero, or stores an ERR_* code in lib_error
// and answers 0; init and cleanup, when given, run before and after load.
// Every load call makes a load record of its own, which holds the module
// under construction, the reader and the load's scratch; on the default
// context that record's module is ldr_module and its reader is ldr_reader,
// so a host's loader filling ldr_module from ldr_reader fills the load in
// progress, and the ldr_* helpers act on that load. On any other context
// the record holds a module of its own, which ldr_module does not reach:
// there only loaders of the library's own kind (whose slots receive the load
// record, held in the last field, `ops`, which a host's record
// leaves empty) are probed, and a host's loader is passed over. The built-in
// loaders keep nothing between loads, so loads on two contexts never meet.
#pragma once

#include "kestal/export.h"

#include "kestal/context.h"

#include <cstddef>
#include <cstdio>

#include "kestal/io.h"
#include "kestal/module.h"
#include "kestal/types.h"

namespace kestal {

// The interface of the library's own loaders: slots that receive the load
// record (an internal type). A host's loader leaves them empty.
class Load;
struct LoaderOps {
    bool (*test)(Load& load) = nullptr;
    bool (*load)(Load& load) = nullptr;
    char* (*load_title)(Load& load) = nullptr;
};

struct Loader {
    Loader* next;
    const char* type;
    const char* description;
    int (*init)();
    int (*test)();
    int (*load)(int scan_hidden);
    void (*cleanup)();
    char* (*load_title)();
    // Empty for a host's loader (leave it out of the record's initialiser).
    LoaderOps ops{};
};

// The default context's module under construction and the reader of its
// current load (a context's own reader: ctx_vars(ctx)->ldr_reader).
extern KESTAL_API Module ldr_module;
inline Reader*& ldr_reader = detail::default_vars.ldr_reader;

// Registry.
KESTAL_API void ldr_register(Loader* loader);
KESTAL_API void ldr_register_all();
KESTAL_API char* ldr_list_text();
KESTAL_API Loader* ldr_first();

// Loading; the caller owns the returned module and frees it with mod_free.
// Before lib_init a load that asks for voices (max_voices > 0) answers no
// module with lib_error = ERR_NOT_INITIALIZED.
KESTAL_API Module* ldr_load_file(const char* path, int max_voices, int scan_hidden);
KESTAL_API Module* ldr_load_stream(std::FILE* file, int max_voices, int scan_hidden);
KESTAL_API Module* ldr_load_reader(Reader* reader, int max_voices, int scan_hidden);
// The module held in `size` bytes at `data`, which need only stay in place
// for the call: the same module, and the same failures, as loading a file
// holding those bytes.
KESTAL_API Module* ldr_load_memory(const void* data, std::size_t size, int max_voices, int scan_hidden);

// Title only; the caller releases the text.
KESTAL_API char* ldr_title_file(const char* path);
KESTAL_API char* ldr_title_stream(std::FILE* file);
KESTAL_API char* ldr_title_reader(Reader* reader);
KESTAL_API char* ldr_title_memory(const void* data, std::size_t size);
// The first registered loader whose test recognises the file, or empty (also
// when the file cannot be opened: ERR_FILE_OPEN). Nothing is loaded.
KESTAL_API Loader* ldr_probe_file(const char* path);

// Helpers for loaders, acting on the load in progress (outside a load, on
// ldr_module and ldr_reader).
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
// Digital Tracker, MASI and Digital Symphony songs.
extern KESTAL_API Loader loader_dtm;
extern KESTAL_API Loader loader_psm;
extern KESTAL_API Loader loader_dsym;
extern KESTAL_API Loader loader_m15;
// PolyTracker, DigiBooster 1.x and Pro, Digitrakker.
extern KESTAL_API Loader loader_ptm;
extern KESTAL_API Loader loader_digi;
extern KESTAL_API Loader loader_dbm;
extern KESTAL_API Loader loader_j2b;
// Digitrakker.
extern KESTAL_API Loader loader_mdl;

}  // namespace kestal
