// Live output through SDL2: the tool's thread renders the song and appends
// its frames (signed 16-bit stereo, in the machine's byte order) to a queue;
// SDL's audio thread only drains that queue (through the device's callback).
// One device at a time; every call is made from the tool's thread.
#pragma once

#include <cstddef>
#include <string>

#include "kestal/core.h"

using namespace kestal;

namespace kestal_tool {

// Opens the default audio device for stereo 16-bit output at `rate` Hz and
// starts it; false with `error` holding SDL's reason when it cannot.
bool sdl_open(u32 rate, std::string& error);
// Closes the device, dropping what is queued.
void sdl_close();
// Appends `count` stereo frames to the queue (within the bound that
// sdl_limit_output set); the frames are copied.
void sdl_push(const s16* frames, std::size_t count);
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

}  // namespace kestal_tool

