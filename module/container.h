// Modules that arrive wrapped: inside an archive or a compressed file (ZIP,
// gzip, bzip2, xz, LHA/LZH, through libarchive when the library was built
// with it), inside a zlib-compressed game container (J2B) or inside a game
// package (UMX). Each wrapper is recognised by its first bytes and opened
// into the plain module bytes the format loaders read.
//
// Internal header: the load sequence (module/loader.cpp) unwraps before it
// probes; the public calls are in kestal/archive.h.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "kestal/types.h"

namespace kestal {

// The most bytes one wrapped module may expand to; a member, a J2B stream
// or an embedded module that would be larger is refused (ERR_NO_MEMORY)
// before more than this is held.
inline constexpr std::size_t kMaxExpandedBytes = 64u * 1024u * 1024u;

// The wrappers, by the names `kestal list` gives them.
enum class Wrapper : u8 { none, zip, gzip, bzip2, xz, lha, j2b, umx };

// The wrapper the data starts with, from its first bytes (none when it is
// none of them, also when fewer bytes are given than the wrapper's mark).
Wrapper wrapper_of(const u8* head, std::size_t size);
// "zip", "gzip", "bzip2", "xz", "lha", "j2b", "umx", or "" for none.
const char* wrapper_name(Wrapper wrapper);
// True for the wrappers that libarchive opens.
constexpr bool wrapper_is_archive(Wrapper w) {
    return w == Wrapper::zip || w == Wrapper::gzip || w == Wrapper::bzip2 || w == Wrapper::xz ||
           w == Wrapper::lha;
}

// What unwrapping gave: the plain module's bytes, the outermost wrapper and
// the archive member they came from ("" for a container with no names).
struct Unwrapped {
    std::vector<u8> bytes;
    Wrapper outer = Wrapper::none;
    std::string member;
};

// Opens wrapped data down to a plain module (nested wrappers too, such as
// a UMX package inside an xz file). For an archive, `member` names the one
// to take; empty takes the first member that holds a module. Answers false
// with lib_error set (ERR_MODULE_FORMAT for damaged data, an archive with
// no module, an unknown member or an archive in a build without archive
// support; ERR_NO_MEMORY for a module past kMaxExpandedBytes). Data that is
// not wrapped at all comes back as a copy with outer none.
bool unwrap(const u8* data, std::size_t size, const char* member, Unwrapped& out);

// The names of the members of an archive that hold a module, in archive
// order; false with lib_error set as for unwrap (no module: ERR_MODULE_FORMAT).
bool archive_module_members(const u8* data, std::size_t size, std::vector<std::string>& names);

// True when a registered loader recognises the bytes as a plain module
// (defined with the load sequence; nothing is loaded).
bool holds_plain_module(const u8* data, std::size_t size);

// Reads everything from a reader's offset 0 to its end, at most `limit`
// bytes; false when the data is longer or a read fails. The reader is left
// at offset 0.
bool read_all(struct Reader* reader, std::size_t limit, std::vector<u8>& out);

}  // namespace kestal
