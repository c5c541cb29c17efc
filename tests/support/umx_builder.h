// Game music packages made in memory for the tests: a header, name table,
// one import (the music class), the embedded module's object and an export
// table entry pointing at it.
#pragma once

#include <string>
#include <vector>

#include "kestal/types.h"

namespace kestal_test {

struct UmxOptions {
    kestal::u16 version = 68;          // below 64 the names end in a zero byte only
    std::string format = "it";         // the module's format name
    std::string object = "SongTitle";  // the object's name
    std::string class_name = "Music";
};

// A package holding `module` as its one music object.
std::vector<kestal::u8> make_umx(const std::vector<kestal::u8>& module, const UmxOptions& options = {});

// Appends a compact index (sign and six bits, then seven bits a byte).
void put_compact(std::vector<kestal::u8>& out, kestal::s32 value);

}  // namespace kestal_test
