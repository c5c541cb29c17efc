// Opening wrapped modules: archives and compressed files through libarchive,
// the zlib-compressed J2B container and UMX game packages (see
// module/container.h).

#include "module/container.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "io/bytes.h"
#include "io/chunk_reader.h"
#include "kestal/error.h"
#include "kestal/io.h"
#include "core/context.h"

#if KESTAL_HAVE_ARCHIVES
#include <archive.h>
#include <archive_entry.h>
#endif
#if KESTAL_HAVE_ZLIB
#include <zlib.h>
#endif

namespace kestal {

namespace {

// Records the code in the context's lib_error and answers false, so a caller can refuse and report
// in one `return fail(...)`.
bool fail(int code) {
    vars().lib_error = code;
    return false;
}

// Wrappers opened inside one another at most this deep (an xz file holding
// a package holding a module is two).
inline constexpr int kMaxNesting = 4;

// The size test comes first, so data too short for the mark is simply no match and memcmp never
// reads past its end.
bool starts_with(const u8* head, std::size_t size, const void* mark, std::size_t length, std::size_t at = 0) {
    return size >= at + length && std::memcmp(head + at, mark, length) == 0;
}

// ---------------------------------------------------------------- archives

#if KESTAL_HAVE_ARCHIVES

inline constexpr std::size_t kArchiveBlock = 64u * 1024u;

// Owns one libarchive handle. libarchive reads `data` in place, so those bytes must outlive this
// object. Copying is deleted because two owners would free the same handle.
struct ArchiveReading {
    archive* a = archive_read_new();
    ArchiveReading(const u8* data, std::size_t size) {
        if (a == nullptr) return;
        archive_read_support_filter_gzip(a);
        archive_read_support_filter_bzip2(a);
        archive_read_support_filter_xz(a);
        archive_read_support_format_zip(a);
        archive_read_support_format_lha(a);
        // A compressed file with no archive inside is one member.
        archive_read_support_format_raw(a);
        // A failed open leaves `a` null, the one sign of failure users have to test; it also keeps
        // the destructor from freeing the handle twice.
        if (archive_read_open_memory(a, data, size) != ARCHIVE_OK) {
            archive_read_free(a);
            a = nullptr;
        }
    }
    ~ArchiveReading() {
        if (a != nullptr) archive_read_free(a);
    }
    ArchiveReading(const ArchiveReading&) = delete;
    ArchiveReading& operator=(const ArchiveReading&) = delete;
};

enum class MemberRead { ok, too_large, damaged };

// Expands the current member into `out`, never holding more than
// kMaxExpandedBytes plus one block.
MemberRead read_member(archive* a, archive_entry* entry, std::vector<u8>& out) {
    out.clear();
    // The declared size only allows an early refusal. It can be absent, as for a bare compressed
    // stream, or wrong, so the loop below counts the real bytes as well.
    if (archive_entry_size_is_set(entry) != 0 &&
        archive_entry_size(entry) > static_cast<la_int64_t>(kMaxExpandedBytes)) {
        return MemberRead::too_large;
    }
    std::vector<u8> block(kArchiveBlock);
    for (;;) {
        const la_ssize_t got = archive_read_data(a, block.data(), block.size());
        // A negative count is an error from libarchive, zero the end of the member; whatever `out`
        // holds after an error is incomplete.
        if (got < 0) return MemberRead::damaged;
        if (got == 0) return MemberRead::ok;
        // Tested before the insert: a member of exactly kMaxExpandedBytes passes, one byte more is
        // refused without being stored.
        if (out.size() + static_cast<std::size_t>(got) > kMaxExpandedBytes) return MemberRead::too_large;
        out.insert(out.end(), block.begin(), block.begin() + got);
    }
}

// The name a member is listed under: its path in the archive, or for a
// compressed file with no names "data".
std::string member_name(archive_entry* entry) {
    const char* path = archive_entry_pathname(entry);
    return path != nullptr ? std::string(path) : std::string("data");
}

// J2B and UMX data count as modules by their marks alone, without being opened here. An archive
// nested in an archive does not count, so a search by content passes over it.
bool is_module_bytes(const std::vector<u8>& bytes) {
    if (bytes.empty()) return false;
    const Wrapper w = wrapper_of(bytes.data(), bytes.size());
    if (w == Wrapper::j2b || w == Wrapper::umx) return true;
    return w == Wrapper::none && holds_plain_module(bytes.data(), bytes.size());
}

// Visits the regular-file members in order: visit(name, bytes) answers true
// to stop. Answers false with lib_error set when the archive is damaged
// before a visit stopped it, and ERR_NO_MEMORY (with `too_large` set) at a
// member that expands past kMaxExpandedBytes.
template <typename Visit>
bool each_member(const u8* data, std::size_t size, bool& too_large, Visit visit) {
    ArchiveReading reading(data, size);
    if (reading.a == nullptr) return fail(ERR_MODULE_FORMAT);
    archive_entry* entry = nullptr;
    // One buffer serves every member. A visitor may swap it away, as open_archive does, because
    // read_member clears it before each use.
    std::vector<u8> bytes;
    for (;;) {
        const int r = archive_read_next_header(reading.a, &entry);
        // Reaching the end also answers true, so a caller that needs to know whether a visit
        // stopped the walk must keep its own flag.
        if (r == ARCHIVE_EOF) return true;
        // ARCHIVE_WARN still delivers a usable header; other results besides ARCHIVE_OK end the
        // walk as damage.
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(ERR_MODULE_FORMAT);
        // Directories, links and the like carry no module; the next header call moves past them.
        if (archive_entry_filetype(entry) != AE_IFREG) continue;
        const std::string name = member_name(entry);
        // Expansion happens before the visitor sees the name, so a damaged or oversized member
        // ahead of the wanted one still ends the walk.
        const MemberRead read = read_member(reading.a, entry, bytes);
        // A member past the bound refuses the whole archive.
        if (read == MemberRead::too_large) {
            too_large = true;
            return fail(ERR_NO_MEMORY);
        }
        if (read == MemberRead::damaged) return fail(ERR_MODULE_FORMAT);
        if (visit(name, bytes)) return true;
    }
}

bool open_archive(const u8* data, std::size_t size, const char* member, Unwrapped& out) {
    // A null and an empty member name mean the same: take the first member that is a module.
    const bool by_name = member != nullptr && member[0] != '\0';
    bool too_large = false;
    bool found = false;
    const bool ok = each_member(data, size, too_large, [&](const std::string& name, std::vector<u8>& bytes) {
        // A named member is taken whatever it contains, with no module test; that is how a nested
        // archive can be chosen. With duplicate names the first one wins.
        if (by_name ? name != member : !is_module_bytes(bytes)) return false;
        out.bytes.swap(bytes);
        out.member = name;
        found = true;
        return true;
    });
    if (found) return true;
    if (!ok) return false;
    // The walk ended normally without a match, so lib_error has not been set yet.
    return fail(ERR_MODULE_FORMAT);
}

#endif  // KESTAL_HAVE_ARCHIVES

// ---------------------------------------------------------------- J2B

// The J2B header: mark, version mark, file length, CRC-32 of the packed
// data, packed and unpacked lengths; the zlib stream follows.
struct MuseHeader {
    u8 mark[4];
    LE32 version;
    LE32 file_length;
    LE32 crc;
    LE32 packed_length;
    LE32 unpacked_length;
};
// The header is filled by memcpy straight from the file, so padding would shift its fields: 4 mark
// bytes and five 4-byte values make 24.
static_assert(sizeof(MuseHeader) == 24);

// Compared after little-endian decoding: 0xAFBEADDE stands in the file as the bytes DE AD BE AF.
inline constexpr u32 kMuseVersion4 = 0xAFBEADDEu;
inline constexpr u32 kMuseVersion5 = 0xBEBAADDEu;

// Relies on wrapper_of having matched the mark and version, which are not tested again. `out`
// changes only on success.
bool open_j2b(const u8* data, std::size_t size, Unwrapped& out) {
    MuseHeader h;
    if (size < sizeof h) return fail(ERR_MODULE_FORMAT);
    std::memcpy(&h, data, sizeof h);
    const u32 packed = h.packed_length.value();
    const u32 unpacked = h.unpacked_length.value();
    // The size test above keeps the subtraction from wrapping. In a 120-byte file 96 bytes follow
    // the header, so a packed length of 100 is refused; bytes beyond the packed length are
    // ignored.
    if (packed > size - sizeof h || unpacked == 0) return fail(ERR_MODULE_FORMAT);
    // Must precede the allocation below, which is sized by this number from the file.
    if (unpacked > kMaxExpandedBytes) return fail(ERR_NO_MEMORY);
#if KESTAL_HAVE_ZLIB
    const u8* stream = data + sizeof h;
    // The checksum covers the packed bytes, so damage is found before anything is inflated.
    if (crc32(0L, stream, packed) != h.crc.value()) return fail(ERR_MODULE_FORMAT);
    std::vector<u8> bytes(unpacked);
    // In and out: the room in `bytes` on the way in, the bytes actually produced on the way out.
    uLongf length = unpacked;
    const int r = uncompress(bytes.data(), &length, stream, packed);
    // A stream that ends cleanly but yields fewer bytes than the header promised is damaged too.
    if (r != Z_OK || length != unpacked) return fail(ERR_MODULE_FORMAT);
    out.bytes.swap(bytes);
    return true;
#else
    (void)out;
    return fail(ERR_MODULE_FORMAT);
#endif
}

// ---------------------------------------------------------------- UMX

// Reads the package's little-endian values and compact indices within its
// bytes; a read past the end fails the cursor for good.
class PackageCursor {
public:
    PackageCursor(const u8* data, std::size_t size) : data_(data), size_(size) {}
    bool ok() const { return ok_; }
    std::size_t position() const { return pos_; }
    bool seek(u64 offset) {
        // An offset equal to the size is accepted; the next byte read then fails. This keeps pos_
        // from ever passing size_.
        if (offset > size_) ok_ = false;
        else pos_ = static_cast<std::size_t>(offset);
        return ok_;
    }
    // After a failure each read gives 0 without moving, so callers can read several fields and
    // test ok() once before using them.
    u8 byte() {
        if (!ok_ || pos_ >= size_) {
            ok_ = false;
            return 0;
        }
        return data_[pos_++];
    }
    u32 u32_le() {
        u32 v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<u32>(byte()) << (8 * i);
        return v;
    }
    // One to five bytes: sign and six bits, then seven bits a byte while the
    // top bit is set, the fifth byte's low bits last.
    s64 compact() {
        // Example: 0x45 0x02 has the continue bit 0x40 set, giving 5 + (2 << 6) = 133; 0xC5 0x02
        // adds the sign bit 0x80 and gives -133.
        const u8 first = byte();
        s64 value = first & 0x3F;
        if ((first & 0x40) != 0) {
            int shift = 6;
            for (int i = 1; i < 5; ++i) {
                const u8 b = byte();
                if (i < 4) {
                    value |= static_cast<s64>(b & 0x7F) << shift;
                    shift += 7;
                    if ((b & 0x80) == 0) break;
                } else {
                    // The shift is 27 by now, so these five bits end at bit 31. The magnitude
                    // stays below 2^32, which s64 holds with either sign.
                    value |= static_cast<s64>(b & 0x1F) << shift;
                }
            }
        }
        return (first & 0x80) != 0 ? -value : value;
    }
    void skip(std::size_t count) {
        // Compares with the bytes left rather than adding to pos_, so a huge count cannot wrap
        // around.
        if (count > size_ - std::min(pos_, size_)) ok_ = false;
        else pos_ += count;
    }

private:
    const u8* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

inline constexpr u32 kPackageMark = 0x9E2A83C1u;
// Names longer than this (and tables larger than the file could hold) mark
// a damaged package.
inline constexpr std::size_t kMaxPackageName = 256;

// Compares without regard to ASCII case, but folds only `a`; `b` must be given in lower case.
bool same_name(const std::string& a, const char* b) {
    const std::size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (x != b[i]) return false;
    }
    return true;
}

// Reads the header, then the name and import tables, which are needed to resolve the class of each
// export. The first export of class "music" decides the result: if its object is malformed the
// package is refused, and later exports are not tried.
bool open_umx(const u8* data, std::size_t size, Unwrapped& out) {
    PackageCursor c(data, size);
    if (c.u32_le() != kPackageMark) return fail(ERR_MODULE_FORMAT);
    const u32 version = c.byte() | (static_cast<u32>(c.byte()) << 8);
    c.skip(2 + 4);  // licence mode, package flags
    const u32 name_count = c.u32_le();
    const u32 name_offset = c.u32_le();
    const u32 export_count = c.u32_le();
    const u32 export_offset = c.u32_le();
    const u32 import_count = c.u32_le();
    const u32 import_offset = c.u32_le();
    // Every name takes at least two bytes and every table entry at least
    // four, so counts beyond that cannot be the file's.
    if (!c.ok() || name_count > size / 2 || export_count > size / 4 || import_count > size / 4) {
        return fail(ERR_MODULE_FORMAT);
    }

    std::vector<std::string> names;
    names.reserve(name_count);
    if (!c.seek(name_offset)) return fail(ERR_MODULE_FORMAT);
    for (u32 i = 0; i < name_count && c.ok(); ++i) {
        std::string name;
        if (version >= 64) {
            const s64 length = c.compact();
            // The sign is tested before the cast, which would turn a negative length into a huge
            // one.
            if (length < 0 || static_cast<std::size_t>(length) > kMaxPackageName) return fail(ERR_MODULE_FORMAT);
            for (s64 k = 0; k < length; ++k) {
                const u8 ch = c.byte();
                // Zero bytes, such as a terminator counted in the length, are dropped so that
                // same_name compares only the text.
                if (ch != 0) name.push_back(static_cast<char>(ch));
            }
        } else {
            // Older packages end each name with a zero byte. Running off the data also yields 0
            // and fails the cursor, which ends the loop.
            for (u8 ch = c.byte(); ch != 0 && c.ok(); ch = c.byte()) {
                if (name.size() >= kMaxPackageName) return fail(ERR_MODULE_FORMAT);
                name.push_back(static_cast<char>(ch));
            }
        }
        c.skip(4);  // object flags
        names.push_back(std::move(name));
    }
    if (!c.ok()) return fail(ERR_MODULE_FORMAT);
    // Gives null for an index outside the table, so callers must test the result. The pointers
    // stay valid because `names` no longer grows from here on.
    auto name_at = [&](s64 index) -> const std::string* {
        return index >= 0 && static_cast<u64>(index) < names.size() ? &names[static_cast<std::size_t>(index)] : nullptr;
    };

    // The imports' object names: the classes exports refer to.
    std::vector<s64> import_names;
    import_names.reserve(import_count);
    if (!c.seek(import_offset)) return fail(ERR_MODULE_FORMAT);
    for (u32 i = 0; i < import_count && c.ok(); ++i) {
        // The first three fields are read only to reach the fourth; import entries vary in length
        // and cannot be skipped by a fixed amount.
        c.compact();  // class package
        c.compact();  // class name
        c.u32_le();   // package
        import_names.push_back(c.compact());
    }
    if (!c.ok()) return fail(ERR_MODULE_FORMAT);

    if (!c.seek(export_offset)) return fail(ERR_MODULE_FORMAT);
    for (u32 i = 0; i < export_count && c.ok(); ++i) {
        const s64 class_ref = c.compact();
        c.compact();  // super
        c.u32_le();   // group
        const s64 object_name = c.compact();
        c.u32_le();  // object flags
        const s64 serial_size = c.compact();
        // The offset field exists only when the size is positive. Reading it for an empty object
        // would throw off every following entry.
        const s64 serial_offset = serial_size > 0 ? c.compact() : 0;
        if (!c.ok()) break;
        // A negative reference names an import, counted from -1: -1 is entry 0, -3 is entry 2.
        // Exports with a zero or positive reference are passed over.
        if (class_ref >= 0 || -class_ref - 1 >= static_cast<s64>(import_names.size())) continue;
        const std::string* class_name = name_at(import_names[static_cast<std::size_t>(-class_ref - 1)]);
        if (class_name == nullptr || !same_name(*class_name, "music")) continue;
        // The offset is checked first so that the subtraction cannot wrap. In a 1000-byte package
        // an object at 900 may take 100 bytes, not 101.
        if (serial_size <= 0 || serial_offset < 0 || static_cast<u64>(serial_offset) > size ||
            static_cast<u64>(serial_size) > size - static_cast<u64>(serial_offset)) {
            return fail(ERR_MODULE_FORMAT);
        }

        // The object: its properties (none but the closing "None"), the
        // module's format name, from version 63 the offset past the data,
        // then the module's length and bytes.
        const std::size_t object_end = static_cast<std::size_t>(serial_offset + serial_size);
        // This cursor ends where the object does, so its reads cannot stray into the rest of the
        // package, while positions still count from the start of `data`.
        PackageCursor o(data, object_end);
        o.seek(static_cast<u64>(serial_offset));
        const std::string* property = name_at(o.compact());
        if (property == nullptr || !same_name(*property, "none")) return fail(ERR_MODULE_FORMAT);
        const std::string* format = name_at(o.compact());
        if (format == nullptr) return fail(ERR_MODULE_FORMAT);
        // The format name only has to be one of these four; it is not passed on with the bytes.
        if (!same_name(*format, "it") && !same_name(*format, "s3m") && !same_name(*format, "xm") &&
            !same_name(*format, "mod")) {
            return fail(ERR_MODULE_FORMAT);
        }
        if (version >= 63) o.u32_le();
        const s64 length = o.compact();
        // `length` is meaningful only if the reads succeeded, hence ok() first. The length must
        // also fit between the cursor and the object's end.
        if (!o.ok() || length <= 0 || static_cast<u64>(length) > object_end - o.position()) {
            return fail(ERR_MODULE_FORMAT);
        }
        if (static_cast<u64>(length) > kMaxExpandedBytes) return fail(ERR_NO_MEMORY);
        const u8* start = data + o.position();
        out.bytes.assign(start, start + length);
        // An unresolvable object name is no error: the module is still delivered, with `member`
        // left empty.
        if (const std::string* object = name_at(object_name)) out.member = *object;
        return true;
    }
    // No export was of class "music", or the export table ran past the data.
    return fail(ERR_MODULE_FORMAT);
}

bool open_one(Wrapper w, const u8* data, std::size_t size, const char* member, Unwrapped& out) {
    switch (w) {
        case Wrapper::j2b:
            return open_j2b(data, size, out);
        case Wrapper::umx:
            return open_umx(data, size, out);
        // Sets no lib_error; unwrap handles `none` itself before calling here.
        case Wrapper::none:
            return false;
        default:
#if KESTAL_HAVE_ARCHIVES
            return open_archive(data, size, member, out);
#else
            (void)member;
            return fail(ERR_MODULE_FORMAT);
#endif
    }
}

}  // namespace

Wrapper wrapper_of(const u8* head, std::size_t size) {
    static constexpr u8 kZip[] = {'P', 'K', 3, 4};
    static constexpr u8 kEmptyZip[] = {'P', 'K', 5, 6};
    static constexpr u8 kGzip[] = {0x1F, 0x8B};
    static constexpr u8 kXz[] = {0xFD, '7', 'z', 'X', 'Z', 0};
    static constexpr u8 kMuse[] = {'M', 'U', 'S', 'E'};
    static constexpr u8 kPackage[] = {0xC1, 0x83, 0x2A, 0x9E};
    if (head == nullptr) return Wrapper::none;
    // The second mark is that of a zip with no entries. It is still recognised as an archive, and
    // opening it then finds no module.
    if (starts_with(head, size, kZip, 4) || starts_with(head, size, kEmptyZip, 4)) return Wrapper::zip;
    if (starts_with(head, size, kGzip, 2)) return Wrapper::gzip;
    // The fourth byte is the bzip2 block size digit, 1 to 9.
    if (size >= 4 && head[0] == 'B' && head[1] == 'Z' && head[2] == 'h' && head[3] >= '1' && head[3] <= '9') {
        return Wrapper::bzip2;
    }
    if (starts_with(head, size, kXz, 6)) return Wrapper::xz;
    // LHA: a method mark "-lh?-" or "-lz?-" two bytes in.
    if (size >= 7 && head[2] == '-' && head[3] == 'l' && (head[4] == 'h' || head[4] == 'z') && head[6] == '-') {
        return Wrapper::lha;
    }
    if (size >= 8 && starts_with(head, size, kMuse, 4)) {
        const u32 v = LE32{{head[4], head[5], head[6], head[7]}}.value();
        // The mark alone is not enough: "MUSE" followed by another version word falls through to
        // the tests below.
        if (v == kMuseVersion4 || v == kMuseVersion5) return Wrapper::j2b;
    }
    if (starts_with(head, size, kPackage, 4)) return Wrapper::umx;
    return Wrapper::none;
}

const char* wrapper_name(Wrapper wrapper) {
    switch (wrapper) {
        case Wrapper::zip: return "zip";
        case Wrapper::gzip: return "gzip";
        case Wrapper::bzip2: return "bzip2";
        case Wrapper::xz: return "xz";
        case Wrapper::lha: return "lha";
        case Wrapper::j2b: return "j2b";
        case Wrapper::umx: return "umx";
        case Wrapper::none: break;
    }
    return "";
}

bool unwrap(const u8* data, std::size_t size, const char* member, Unwrapped& out) {
    // Clears `out` before `data` is read, so `data` must not point into out.bytes.
    out = Unwrapped{};
    Wrapper w = wrapper_of(data, size);
    out.outer = w;
    if (w == Wrapper::none) {
        // The bytes are not tested for being a module; that is left to the caller.
        out.bytes.assign(data, data + size);
        return true;
    }
    // `member` applies to the outermost wrapper only.
    if (!open_one(w, data, size, member, out)) return false;
    // Wrappers inside: each opened from the bytes the previous one gave.
    for (int depth = 1; depth < kMaxNesting; ++depth) {
        w = wrapper_of(out.bytes.data(), out.bytes.size());
        if (w == Wrapper::none) return true;
        // A separate result is needed because open_one is still reading out.bytes while it fills
        // its output.
        Unwrapped inner;
        // No name is passed, so a nested archive gives its first module.
        if (!open_one(w, out.bytes.data(), out.bytes.size(), nullptr, inner)) return false;
        out.bytes.swap(inner.bytes);
        // The outermost name found is kept; an inner one only fills a gap, as when a J2B
        // container, which has no names, holds a UMX package.
        if (out.member.empty()) out.member = inner.member;
    }
    return fail(ERR_MODULE_FORMAT);
}

bool archive_module_members(const u8* data, std::size_t size, std::vector<std::string>& names) {
    names.clear();
    // J2B and UMX data are refused here as well, since they are not archives with members to list.
    if (!wrapper_is_archive(wrapper_of(data, size))) return fail(ERR_MODULE_FORMAT);
#if KESTAL_HAVE_ARCHIVES
    bool too_large = false;
    const bool ok = each_member(data, size, too_large, [&](const std::string& name, std::vector<u8>& bytes) {
        // A module whose name contains a line feed is left out; if that leaves nothing, the
        // archive is reported as having no module.
        if (is_module_bytes(bytes) && name.find('\n') == std::string::npos) names.push_back(name);
        // Never stops the walk, so every regular member is expanded and tested.
        return false;
    });
    // `names` may already hold members found before the damage.
    if (!ok) return false;
    if (names.empty()) return fail(ERR_MODULE_FORMAT);
    return true;
#else
    return fail(ERR_MODULE_FORMAT);
#endif
}

bool read_all(Reader* reader, std::size_t limit, std::vector<u8>& out) {
    out.clear();
    const s64 size = rd_data_size(reader);
    // Refused before the buffer is sized. Unlike the functions above, a false answer here sets no
    // lib_error.
    if (size < 0 || static_cast<u64>(size) > limit) return false;
    if (reader->seek_to(reader, 0, SEEK_SET) != 0) return false;
    out.resize(static_cast<std::size_t>(size));
    // Empty data succeeds without a read.
    const bool ok = size == 0 || reader->read_block(reader, out.data(), static_cast<s32>(size)) != 0;
    // Rewinds after a failed read as well, so the reader can be used again from the start.
    reader->seek_to(reader, 0, SEEK_SET);
    return ok;
}

}  // namespace kestal
