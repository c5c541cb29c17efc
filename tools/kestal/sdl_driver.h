// Live output through SDL2. The library stays on the tool's thread: each
// update mixes one small buffer and appends it to the driver's queue; SDL's
// audio thread only drains that queue (through the device's callback).
#pragma once

#include <string>

#include "kestal/core.h"

using namespace kestal;

namespace kestal_tool {

// Bytes waiting in the device's queue.
u32 sdl_queued_bytes();
// Bytes of one second of output in the opened format.
u32 sdl_bytes_per_second();
// Drops what is queued (after a jump, so that the change is heard at once);
// the device then waits briefly for the next buffer instead of playing
// silence.
void sdl_clear_queue();
// Holds or resumes the device at once, keeping what is queued.
void sdl_hold(bool held);
// Queues at most `bytes` more (whole frames: the caller gives a multiple of
// the frame size); a negative value lifts the bound.
void sdl_limit_output(s64 bytes);
// Peak level of the last queued buffer, 0 to 32767.
int sdl_last_peak();
// SDL's own reason for the last failure.
std::string sdl_error_text();

}  // namespace kestal_tool

extern Driver sdl_driver;
