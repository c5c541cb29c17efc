// Runs one format loader directly over bytes held in memory, the way the
// loader framework drives it, and leaves the result in ldr_module for the
// test to inspect. No driver, mixer or player is involved.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "kestal/loader.h"
#include "kestal/types.h"

using namespace kestal;

namespace kestal_test {

// The result lives in the process-wide ldr_module, so only the most recently
// constructed run may be inspected.
class LoaderRun {
public:
    // Probes with the loader's test, then (when it answers yes, or always when
    // force is set) runs init, load and cleanup.
    LoaderRun(Loader& loader, const std::vector<u8>& bytes, int scan_hidden = 0, bool force = false);
    ~LoaderRun();
    LoaderRun(const LoaderRun&) = delete;
    LoaderRun& operator=(const LoaderRun&) = delete;

    bool recognised() const { return recognised_; }
    bool loaded() const { return loaded_; }
    int error() const { return error_; }
    Module& module() { return ldr_module; }

    // The opcodes of one row of a pattern's channel, as bytes (header excluded).
    std::vector<u8> row(u16 pattern, u8 channel, u16 row) const;

private:
    static LoaderRun* owner_;  // the run whose module ldr_module holds
    std::vector<u8> bytes_;
    std::FILE* file_ = nullptr;
    Reader* reader_ = nullptr;
    bool recognised_ = false;
    bool loaded_ = false;
    int error_ = 0;
};

// The loader's title-only operation over bytes (the reader at offset 0), or
// "(none)" when it answers none.
std::string load_title(Loader& loader, std::vector<u8> bytes);

// Opens bytes as a read-only stream (the caller closes it).
std::FILE* open_bytes(std::vector<u8>& bytes);

// A damaged file that the loader must recognise and refuse with `error`.
struct RefusedFile {
    const char* what;
    std::vector<u8> bytes;
    int error;
};
void expect_refused(Loader& loader, const std::vector<RefusedFile>& files);

}  // namespace kestal_test
