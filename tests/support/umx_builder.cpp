/*
 * Wraps a module's bytes in a package of names, one import, one object and one export entry.
 * make_umx() appends these parts in file order, notes where each begins, and at the end fills the
 * counts and offsets it left as zeros in the header. The tables refer to names by their index in
 * the name list, so that list's order must match the numbers passed to put_compact().
 */
#include "support/umx_builder.h"

#include <cstdlib>

#include "support/file_bytes.h"

namespace kestal_test {

void put_compact(std::vector<u8>& out, s32 value) {
    const bool negative = value < 0;
    // Widening to 64 bits before negating keeps the lowest 32-bit value from overflowing.
    u32 v = static_cast<u32>(negative ? -static_cast<s64>(value) : value);
    // The first byte holds six value bits, 0x80 for the sign and 0x40 when more bytes follow. 100
    // becomes 0x64 0x01 (36 with the 0x40 mark, then 1), and -1 becomes 0x81.
    u8 first = static_cast<u8>(v & 0x3F);
    if (negative) first |= 0x80;
    v >>= 6;
    if (v != 0) first |= 0x40;
    out.push_back(first);
    for (int i = 1; i < 5 && v != 0; ++i) {
        // The first four bytes carry 6 + 7 + 7 + 7 = 27 bits, so a fifth byte has just five left
        // to hold and needs no continuation mark.
        if (i < 4) {
            u8 b = static_cast<u8>(v & 0x7F);
            v >>= 7;
            if (v != 0) b |= 0x80;
            out.push_back(b);
        } else {
            out.push_back(static_cast<u8>(v & 0x1F));
            v = 0;
        }
    }
}

std::vector<u8> make_umx(const std::vector<u8>& module, const UmxOptions& o) {
    // Names: 0 None, 1 Core, 2 Class, 3 the class, 4 the format, 5 the object.
    const std::vector<std::string> names = {"None", "Core", "Class", o.class_name, o.format, o.object};
    std::vector<u8> out;
    put32_le(out, 0x9E2A83C1u);
    put16_le(out, o.version);
    put16_le(out, 0);  // licence mode
    put32_le(out, 0);  // package flags
    const std::size_t counts = out.size();
    for (int i = 0; i < 6; ++i) put32_le(out, 0);  // counts and offsets, set below
    if (o.version >= 68) out.insert(out.end(), 16, 0xAB);  // the GUID

    const u32 name_offset = static_cast<u32>(out.size());
    for (const std::string& n : names) {
        // The stored length includes the closing zero byte: "Core" is led by 5.
        if (o.version >= 64) put_compact(out, static_cast<s32>(n.size() + 1));
        out.insert(out.end(), n.begin(), n.end());
        out.push_back(0);
        put32_le(out, 0);  // flags
    }
    const u32 import_offset = static_cast<u32>(out.size());
    put_compact(out, 1);  // class package: Core
    put_compact(out, 2);  // class name: Class
    put32_le(out, 0);     // package
    put_compact(out, 3);  // object name: the class

    const u32 object_offset = static_cast<u32>(out.size());
    put_compact(out, 0);  // properties: None
    put_compact(out, 4);  // format
    // The length is encoded aside because the position written before it depends on how many bytes
    // it takes.
    std::vector<u8> length;
    put_compact(length, static_cast<s32>(module.size()));
    // This is the file position just past the module, counting the four bytes of the field itself.
    // At size 200, a 100-byte module has a two-byte length, giving 200 + 4 + 2 + 100 = 306.
    if (o.version >= 63) put32_le(out, static_cast<u32>(out.size() + 4 + length.size() + module.size()));
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), module.begin(), module.end());
    const u32 object_size = static_cast<u32>(out.size()) - object_offset;

    // The export entry follows the object because it stores the object's size and offset as
    // compact indexes, whose own width depends on the values.
    const u32 export_offset = static_cast<u32>(out.size());
    put_compact(out, -1);  // class: the first import
    put_compact(out, 0);   // super
    put32_le(out, 0);      // group
    put_compact(out, 5);   // object name
    put32_le(out, 0);      // flags
    put_compact(out, static_cast<s32>(object_size));
    put_compact(out, static_cast<s32>(object_offset));

    set32_le(out, counts, static_cast<u32>(names.size()));
    set32_le(out, counts + 4, name_offset);
    set32_le(out, counts + 8, 1);
    // The header lists exports before imports, although the import table comes earlier in the
    // file.
    set32_le(out, counts + 12, export_offset);
    set32_le(out, counts + 16, 1);
    set32_le(out, counts + 20, import_offset);
    return out;
}

}  // namespace kestal_test
