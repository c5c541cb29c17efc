// The state of the built-in output drivers, one record per context.
//
// Internal header: core/context.h holds these records; the drivers reach
// them through the context their operations receive.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "kestal/types.h"

namespace kestal {

struct Writer;

// The silent and the standard-output drivers: the buffer each update mixes
// into (empty while the driver is shut down).
struct BufferDriverState {
    std::unique_ptr<u8[]> buffer;
};

// The WAV writer.
struct WavDriverState {
    WavDriverState() = default;
    WavDriverState(const WavDriverState&) = delete;
    WavDriverState& operator=(const WavDriverState&) = delete;
    // A context released with a file still open closes it (without
    // rewriting the header).
    ~WavDriverState();

    std::string name;            // the output file named by the parameters; empty: the default
    std::FILE* file = nullptr;   // owned while open
    Writer* writer = nullptr;    // owned; writes to file
    std::unique_ptr<u8[]> buffer;
    std::unique_ptr<char[]> file_buffer;  // the file's stream buffer; outlives file
    u32 data_length = 0;
    u32 updates_unrefreshed = 0;  // updates since the file and its header were last brought up to date
    // Set when any write to the output file failed since the driver's init;
    // from then on nothing more is written and the data length stops growing.
    bool write_failed = false;
    // Whether the output can seek back to rewrite its header (not a pipe,
    // FIFO or socket).
    bool seekable = false;
    // Whether this start created the file (a failed start removes it), and
    // whether the recording has begun: an existing file is emptied and
    // given its header only at the first update.
    bool created = false;
    bool started = false;
};

struct DriverStates {
    BufferDriverState nosound;
    BufferDriverState stdout_raw;
    WavDriverState wav;
    // Free for a host's own driver of the context-taking interface (see
    // drv_context_data); never touched by the library.
    void* host_data = nullptr;
};

}  // namespace kestal
