// Turns the library's trace prints on for the lifetime of a scope (they are
// off by default), for tests that read them.
#pragma once

#include "kestal/core.h"

namespace kt {

struct TraceOn {
    TraceOn() : saved_(kestal::out_trace) { kestal::out_trace = 1; }
    ~TraceOn() { kestal::out_trace = saved_; }
    TraceOn(const TraceOn&) = delete;
    TraceOn& operator=(const TraceOn&) = delete;

private:
    kestal::u8 saved_;
};

}  // namespace kt
