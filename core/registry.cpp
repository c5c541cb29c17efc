// The driver registry: registration order, alias lookup, the listing text and
// the atom parser for driver parameter strings.

#include <cstdio>
#include <cstring>

#include "kestal/core.h"
#include "kestal/drivers.h"
#include "kestal/error.h"
#include "kestal/io.h"

namespace kestal {

namespace {

// Drivers form a singly linked list through their own next fields, and this pointer is its head.
// Registration appends at the tail, so a driver's number is its 1-based place in registration
// order; alias lookup and the listing both count that way and agree. The records are linked rather
// than copied, so they must outlive the list. The parameter parser at the end uses no registry
// state.
Driver* g_first_driver = nullptr;

bool same_text_ignoring_case(const char* a, const char* b) {
    for (;; ++a, ++b) {
        unsigned char ca = static_cast<unsigned char>(*a);
        unsigned char cb = static_cast<unsigned char>(*b);
        if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
        if (ca != cb) return false;
        if (ca == '\0') return true;
    }
}

}  // namespace

Driver* drv_first() { return g_first_driver; }

void drv_register(Driver* driver) {
    // A non-null next means the record is already linked, and appending it again would corrupt the
    // chain. The list's last record has a null next too, so the walk below has to catch that case.
    if (driver == nullptr || driver->next != nullptr || driver->name == nullptr) return;
    if (driver->version == nullptr) return;
    if (g_first_driver == nullptr) {
        g_first_driver = driver;
        return;
    }
    Driver* last = g_first_driver;
    for (;;) {
        if (last == driver) return;  // already the last record of the list
        if (last->next == nullptr) break;
        last = last->next;
    }
    last->next = driver;
}

void drv_register_all() {
    drv_register(&nosound_driver);
    drv_register(&stdout_driver);
    drv_register(&wav_driver);
}

u16 drv_find_by_alias(const char* alias) {
    if (alias == nullptr) return 0;
    u16 number = 1;
    // The number advances for drivers without an alias as well, which keeps it equal to the one in
    // the listing. Zero is left to mean no match.
    for (Driver* d = g_first_driver; d != nullptr; d = d->next, ++number) {
        if (d->alias != nullptr && same_text_ignoring_case(d->alias, alias)) return number;
    }
    return 0;
}

char* drv_list_text() {
    if (g_first_driver == nullptr) return nullptr;
    // Room for every line: the number (two columns, more past 99), a space,
    // the version, a line feed between lines and the closing zero.
    std::size_t size = 1;
    int number = 1;
    for (Driver* d = g_first_driver; d != nullptr; d = d->next, ++number) {
        // A null buffer of size zero makes snprintf only measure, so this width matches what the
        // second pass writes.
        int width = std::snprintf(nullptr, 0, "%2d ", number);
        size += static_cast<std::size_t>(width > 0 ? width : 0) + std::strlen(d->version);
        if (d->next != nullptr) size += 1;
    }
    auto* text = static_cast<char*>(mem_zalloc(size));
    if (text == nullptr) return nullptr;
    std::size_t used = 0;
    number = 1;
    for (Driver* d = g_first_driver; d != nullptr && used < size; d = d->next, ++number) {
        int n = std::snprintf(text + used, size - used, d->next != nullptr ? "%2d %s\n" : "%2d %s",
                              number, d->version);
        if (n < 0) break;
        used += static_cast<std::size_t>(n);
    }
    return text;
}

// Looks up one entry of a comma-separated list. With "buf=4,rate=8", the name "rate" gives a copy
// of "8". A bare "rate" gives a copy of the name itself, but only if implicit is non-zero.
char* drv_param_atom(const char* name, const char* params, int implicit) {
    if (params == nullptr || params[0] == '\0') return nullptr;
    if (name == nullptr || name[0] == '\0') return nullptr;
    // Only the first occurrence counts, and it must start an atom.
    const char* found = std::strstr(params, name);
    if (found == nullptr) return nullptr;
    if (found != params && found[-1] != ',') return nullptr;
    std::size_t name_length = std::strlen(name);
    const char* after = found + name_length;
    if (*after == '=') {
        const char* value = after + 1;
        const char* end = std::strchr(value, ',');
        // The value runs to the next comma or the end of the string, so "rate=" asks for a copy of
        // length zero.
        std::size_t value_length = end != nullptr ? static_cast<std::size_t>(end - value)
                                                  : std::strlen(value);
        return mem_copy_text(value, value_length);
    }
    if (*after == ',' || *after == '\0') {
        return implicit != 0 ? mem_copy_text(name, name_length) : nullptr;
    }
    return nullptr;
}

}  // namespace kestal
