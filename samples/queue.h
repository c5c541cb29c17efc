// The sample queues' internals: the calling thread's context's queues and
// the steps of processing one.
//
// Internal header.
#pragma once

#include "kestal/samples.h"
#include "kestal/types.h"
#include "samples/pipeline_state.h"

namespace kestal {

// The calling thread's context's queues.
SampleQueues& smp_queues();

// Loads one queue and empties it (*queue is none on return); false when a
// sample failed to load.
bool smp_process_queue(SampleLoadRequest** queue, int type);
// Bytes the driver would need for every request of the list, in the formats
// the requests currently ask for.
u64 smp_queue_bytes(SampleLoadRequest* list, int type);
// The playback rate of a request after its shrink factor.
u32 smp_request_speed(const SampleLoadRequest* request);
// Releases every request of a list (not the samples they point to).
void smp_free_requests(SampleLoadRequest* list);

}  // namespace kestal
