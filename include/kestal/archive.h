// Modules inside archives, compressed files and game containers.
//
// Every load call (ldr_load_file, ldr_load_stream, ldr_load_reader,
// ldr_load_memory) and title or probe call opens these by itself: a ZIP,
// LHA/LZH, gzip, bzip2 or xz file (the zipped module variants .mdz, .s3z,
// .xmz and .itz are ZIP files) and a UMX package each load as the module
// they hold; an archive of several modules loads its first one,
// and the calls below list the others and load any one by name. Archives
// need the library built with archive support (ldr_archives_available);
// without it they are refused with ERR_MODULE_FORMAT, as are damaged
// archives and archives that hold no module. A member that would expand
// past 64 MB is refused with ERR_NO_MEMORY before more than that is held.
//
// All calls act on the calling thread's current context, as the other
// load calls do, and are safe on different contexts at the same time.
#pragma once

#include "kestal/export.h"

#include <cstddef>

#include "kestal/loader.h"
#include "kestal/module.h"

namespace kestal {

// Non-zero when this build opens ZIP, LHA, gzip, bzip2 and xz files.
KESTAL_API int ldr_archives_available();

// The archive types and containers this build opens, as one line of text
// for a listing ("ZIP (.zip .mdz .s3z .xmz .itz), ..."); a constant string.
KESTAL_API const char* ldr_container_list_text();

// The names of an archive's members that hold a module, one a line in
// archive order (names with a line break in them are left out). The caller
// releases the text with std::free. Empty, with lib_error set, when the file
// cannot be opened (ERR_FILE_OPEN), is not an archive, is damaged or holds
// no module (ERR_MODULE_FORMAT), or has a member that would expand past
// 64 MB (ERR_NO_MEMORY).
KESTAL_API char* ldr_members_file(const char* path);
// The same for `size` bytes at `data` (needed only for the call).
KESTAL_API char* ldr_members_memory(const void* data, std::size_t size);

// The module in the archive member named `member` (as ldr_members_* gives
// it); an empty or null `member` loads as ldr_load_file does. The caller
// owns the module and frees it with mod_free. Empty, with lib_error set, as
// for ldr_load_file, and ERR_MODULE_FORMAT when there is no such member.
KESTAL_API Module* ldr_load_member_file(const char* path, const char* member, int max_voices, int scan_hidden);
KESTAL_API Module* ldr_load_member_memory(const void* data, std::size_t size, const char* member, int max_voices,
                                          int scan_hidden);

// What a probe found: the loader of the module, the wrapper it came in and
// the archive member or package object that held it.
struct ProbeReport {
    Loader* loader;        // empty when no loader recognises the module
    const char* container; // "zip", "lha", "gzip", "bzip2", "xz", "j2b", "umx"; "" when plain
    char member[256];      // the member's name (cut to fit), "" when none
};

// Probes the file (or its archive member `member`, empty for the one a load
// would take) without loading it and fills `report`. Answers the loader, or
// empty with lib_error set as a load would fail. `report` may be empty.
KESTAL_API Loader* ldr_probe_member_file(const char* path, const char* member, ProbeReport* report);

}  // namespace kestal
