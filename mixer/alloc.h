// Allocation of the mixer's owned buffers: zero-filled, and a failure is
// reported as the library's allocations report it (ERR_NO_MEMORY through the
// error handler) instead of throwing.
//
// Internal header: the engines and the sample table use it, never on the
// mixing path.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

#include "kestal/error.h"

namespace kestal {

template <typename T>
std::unique_ptr<T[]> mix_alloc(std::size_t count) {
    std::unique_ptr<T[]> block(new (std::nothrow) T[count]());
    if (block == nullptr) err_report(ERR_NO_MEMORY);
    return block;
}

template <typename T>
std::unique_ptr<T> mix_alloc_one() {
    std::unique_ptr<T> block(new (std::nothrow) T());
    if (block == nullptr) err_report(ERR_NO_MEMORY);
    return block;
}

}  // namespace kestal
