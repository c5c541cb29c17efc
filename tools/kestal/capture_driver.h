// An output driver that hands every mixed buffer to a function of the tool:
// the render sub-command encodes what it receives.
#pragma once

#include "kestal/core.h"

using namespace kestal;

namespace kestal_tool {

// Receives `count` bytes in the mixer's output format. Answers false to
// report a failed write; the render then stops.
using CaptureSink = bool (*)(const u8* bytes, u32 count, void* context);

void capture_set_sink(CaptureSink sink, void* context);
// True once a sink call has failed since the last capture_set_sink.
bool capture_failed();

}  // namespace kestal_tool

extern Driver capture_driver;
