// What a context keeps for the sample pipeline: the two queues of samples
// waiting to be loaded and the decoder's scratch, used while a driver loads
// a sample.
//
// Internal header (the context's sample section, see core/context.h).
#pragma once

#include <memory>

#include "kestal/types.h"

namespace kestal {

struct SampleLoadRequest;

struct SampleQueues {
    SampleLoadRequest* music = nullptr;
    SampleLoadRequest* sfx = nullptr;

    SampleQueues() = default;
    SampleQueues(const SampleQueues&) = delete;
    SampleQueues& operator=(const SampleQueues&) = delete;
    // Requests still queued when the context goes are released with it.
    ~SampleQueues();
};

struct SampleDecoder {
    // One chunk of signed 16-bit values, held from smp_decode_begin to
    // smp_decode_end of one sample.
    std::unique_ptr<s16[]> work_buffer;
    // Raw frames of the current sample not yet taken from the stream.
    i32 unread_frames = 0;
    // Running value of delta decoding.
    i16 delta_last = 0;
};

struct SampleState {
    SampleQueues queues;
    SampleDecoder decoder;
};

}  // namespace kestal
