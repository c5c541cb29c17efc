// Zero-filling allocation with the library's out-of-memory reporting.

#include <cstdlib>
#include <cstring>
#include <limits>

#include "kestal/error.h"
#include "kestal/io.h"

namespace kestal {

void* mem_zalloc(std::size_t size) {
    // A request for no bytes still yields a distinct, releasable block, so a
    // caller can never mistake a zero-sized request for an allocation failure.
    if (size == 0) size = 1;
    void* block = std::calloc(1, size);
    if (block == nullptr) err_report(ERR_NO_MEMORY);
    return block;
}

void* mem_calloc(std::size_t count, std::size_t size) {
    // count x size must not wrap around to a small block that the caller
    // would then index as if it held count elements.
    if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) {
        err_report(ERR_NO_MEMORY);
        return nullptr;
    }
    return mem_zalloc(count * size);
}

char* mem_copy_text(const char* text, std::size_t length) {
    if (length == std::numeric_limits<std::size_t>::max()) {
        err_report(ERR_NO_MEMORY);
        return nullptr;
    }
    auto* copy = static_cast<char*>(mem_zalloc(length + 1));
    if (copy != nullptr && length > 0) std::memcpy(copy, text, length);
    return copy;
}

}  // namespace kestal
