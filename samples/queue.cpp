// The two sample queues (music and sound effects) and their processing:
// requests are registered while a module is described, then handed one by
// one to the driver through the core, after an optional reduction that makes
// the queue fit the driver's free sample memory.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/context.h"
#include "kestal/core.h"
#include "core/lifecycle.h"
#include "kestal/error.h"
#include "kestal/samples.h"
#include "samples/decoder.h"
#include "samples/queue.h"

namespace kestal {

SampleQueues& smp_queues() { return ctx().samples.queues; }

SampleQueues::~SampleQueues() {
    smp_free_requests(music);
    smp_free_requests(sfx);
}

namespace {

// The low six bits of the sample's flags follow the request's wanted format;
// playback flags are kept.
void mirror_format(SampleLoadRequest* request) {
    if (request == nullptr || request->target == nullptr) return;
    Sample* s = request->target;
    s->flags = static_cast<u16>((s->flags & ~SMP_FORMAT_MASK) | (request->dst_format & SMP_FORMAT_MASK));
}

SampleLoadRequest** queue_for(int type) {
    if (type == SMP_TYPE_MUSIC) return &smp_queues().music;
    if (type == SMP_TYPE_SFX) return &smp_queues().sfx;
    return nullptr;
}

// Largest shrink factor: the sample's div_factor is a byte.
inline constexpr int SMP_MAX_SHRINK = 255;

// A sample's length comes from the file; before it sizes the driver's buffer
// it is limited to what the stream can still deliver from the sample's data
// offset. Compressed data yields at most eight frames per byte (one bit per
// frame at the narrowest width). Loop and sustain points follow the length.
void limit_to_stream(Sample* sample, Reader* reader) {
    if (reader == nullptr || sample->seek_pos == 0 || sample->length == 0) return;
    const s32 here = reader->position(reader);
    if (here < 0 || reader->seek_to(reader, 0, SEEK_END) != 0) return;
    const s32 size = reader->position(reader);
    reader->seek_to(reader, here, SEEK_SET);
    if (size < 0) return;
    const u64 available = static_cast<u64>(size) > sample->seek_pos ? static_cast<u64>(size) - sample->seek_pos : 0;
    const u16 format = static_cast<u16>(sample->flags & SMP_FORMAT_MASK);
    u64 frames = 0;
    if (format & SMP_VORBIS) {
        // The decoded length bears no fixed relation to the stream's size;
        // the driver's own limit on sample lengths applies.
        return;
    }
    if (format & SMP_VLC_DELTA) {
        // Five bits at least for each coded byte, eight more for a plain
        // low byte.
        frames = available * 8 / ((format & SMP_16BIT) ? 13u : 5u);
    } else if (format & SMP_IT_PACKED) {
        frames = available * 8;
    } else if (format & SMP_ADPCM4) {
        frames = available * 2;
    } else {
        // One channel's worth, stereo or not: a stereo sample keeps its
        // declared length, so its right channel is still sought where the
        // file would hold it (beyond the end it plays as silence).
        frames = available / ((format & SMP_16BIT) ? 2u : 1u);
    }
    if (sample->length <= frames) return;
    const u32 length = static_cast<u32>(frames);
    sample->length = length;
    if (sample->loop_end > length) sample->loop_end = length;
    if (sample->loop_start > length) sample->loop_start = length;
    if (sample->sustain_end > length) sample->sustain_end = length;
    if (sample->sustain_start > length) sample->sustain_start = length;
}

}  // namespace

SampleLoadRequest* smp_register(Sample* sample, int type, Reader* reader) {
    SampleLoadRequest** queue = queue_for(type);
    if (queue == nullptr || sample == nullptr) return nullptr;
    limit_to_stream(sample, reader);
    auto* request = static_cast<SampleLoadRequest*>(mem_zalloc(sizeof(SampleLoadRequest)));
    if (request == nullptr) return nullptr;
    SampleLoadRequest** tail = queue;
    while (*tail != nullptr) tail = &(*tail)->next_request;
    *tail = request;
    request->src_format = static_cast<u16>(sample->flags & SMP_FORMAT_MASK);
    request->dst_format = request->src_format;
    request->source = reader;
    request->target = sample;
    request->full_length = sample->length;
    request->full_loop_start = sample->loop_start;
    request->full_loop_end = sample->loop_end;
    return request;
}

void smp_free_requests(SampleLoadRequest* list) {
    while (list != nullptr) {
        SampleLoadRequest* next = list->next_request;
        std::free(list);
        list = next;
    }
}

void smp_discard_queued() {
    SampleQueues& q = smp_queues();
    smp_free_requests(q.music);
    q.music = nullptr;
    smp_free_requests(q.sfx);
    q.sfx = nullptr;
}

u32 smp_request_speed(const SampleLoadRequest* request) {
    if (request == nullptr || request->target == nullptr) return 0;
    const u32 factor = request->shrink_factor > 0 ? static_cast<u32>(request->shrink_factor) : 1u;
    return request->target->speed / factor;
}

u64 smp_queue_bytes(SampleLoadRequest* list, int type) {
    for (SampleLoadRequest* r = list; r != nullptr; r = r->next_request) mirror_format(r);
    u64 total = 0;
    for (SampleLoadRequest* r = list; r != nullptr; r = r->next_request) {
        if (r->target != nullptr) total += lib_real_sample_length(type, r->target);
    }
    return total;
}

bool smp_process_queue(SampleLoadRequest** queue, int type) {
    if (queue == nullptr || *queue == nullptr) return true;
    SampleLoadRequest* const list = *queue;

    const u64 limit = static_cast<u64>(lib_free_sample_space(type)) * 1024u;
    if (limit != 0) {
        u64 bytes = smp_queue_bytes(list, type);
        while (bytes > limit) {
            SampleLoadRequest* wide = nullptr;
            for (SampleLoadRequest* r = list; r != nullptr && wide == nullptr; r = r->next_request) {
                if (r->dst_format & SMP_16BIT) wide = r;
            }
            if (wide != nullptr) {
                smp_want_8bit(wide);
                bytes = smp_queue_bytes(list, type);
                continue;
            }
            // The fastest request not yet halved is halved next (the earliest
            // wins a tie). Shrinking always starts from the registered size,
            // so halving a request twice gains nothing: once every request is
            // 8-bit and halved, the queue is loaded as it stands and the
            // driver reports if it cannot hold it.
            SampleLoadRequest* best = nullptr;
            u32 best_speed = 0;
            for (SampleLoadRequest* r = list; r != nullptr; r = r->next_request) {
                if (r->target == nullptr || r->target->length == 0) continue;
                if (r->shrink_factor >= 2) continue;
                const u32 speed = smp_request_speed(r);
                if (best == nullptr || speed > best_speed) {
                    best = r;
                    best_speed = speed;
                }
            }
            if (best == nullptr) break;
            smp_shrink(best, 2);
            bytes = smp_queue_bytes(list, type);
        }
    }

    for (SampleLoadRequest* r = list; r != nullptr; r = r->next_request) {
        Sample* s = r->target;
        if (s == nullptr || s->length == 0) continue;
        // Data this build cannot decode refuses that sample alone: it keeps
        // no handle (and plays as silence) while the others load.
        if ((r->src_format & SMP_VORBIS) != 0 && smp_vorbis_available() == 0) {
            vars().lib_error = ERR_SAMPLE_FORMAT;
            s->handle = -1;
            continue;
        }
        if (s->seek_pos != 0 && r->source != nullptr) {
            const u32 pos = s->seek_pos > static_cast<u32>(INT32_MAX) ? static_cast<u32>(INT32_MAX) : s->seek_pos;
            r->source->seek_to(r->source, static_cast<s32>(pos), SEEK_SET);
        }
        mirror_format(r);
        s->handle = lib_sample_load(r, type);
        mirror_format(r);
        if (s->handle < 0) {
            smp_free_requests(list);
            *queue = nullptr;
            err_call_handler();
            return false;
        }
    }
    smp_free_requests(list);
    *queue = nullptr;
    return true;
}

int smp_load_all() {
    lib_state().busy = 0;
    SampleQueues& q = smp_queues();
    if (q.music == nullptr && q.sfx == nullptr) return 0;
    bool ok = smp_process_queue(&q.music, SMP_TYPE_MUSIC);
    if (ok) ok = smp_process_queue(&q.sfx, SMP_TYPE_SFX);
    smp_discard_queued();
    return ok ? 0 : 1;
}

void smp_want_8bit(SampleLoadRequest* request) {
    if (request == nullptr) return;
    request->dst_format = static_cast<u16>(request->dst_format & ~SMP_16BIT);
    mirror_format(request);
}

void smp_want_16bit(SampleLoadRequest* request) {
    if (request == nullptr) return;
    request->dst_format = static_cast<u16>(request->dst_format | SMP_16BIT);
    mirror_format(request);
}

void smp_want_signed(SampleLoadRequest* request) {
    if (request == nullptr) return;
    request->dst_format = static_cast<u16>(request->dst_format | SMP_SIGNED);
    mirror_format(request);
}

void smp_want_unsigned(SampleLoadRequest* request) {
    if (request == nullptr) return;
    request->dst_format = static_cast<u16>(request->dst_format & ~SMP_SIGNED);
    mirror_format(request);
}

void smp_shrink(SampleLoadRequest* request, int factor) {
    if (request == nullptr) return;
    if (factor <= 0) factor = 2;
    if (factor > SMP_MAX_SHRINK) factor = SMP_MAX_SHRINK;
    request->shrink_factor = factor;
    const u32 f = static_cast<u32>(factor);
    Sample* s = request->target;
    if (s == nullptr) return;
    s->div_factor = static_cast<u8>(factor);
    s->length = request->full_length / f;
    s->loop_start = request->full_loop_start / f;
    s->loop_end = request->full_loop_end / f;
}

void smp_free_sfx(Sample* sample) {
    if (sample == nullptr) return;
    lib_forget_samples(sample, 1);
    lib_sample_unload(sample->handle);
    std::free(sample);
}

}  // namespace kestal
