// The sample queues: registration, load order, stream positioning, failure
// handling, the reduction that fits a queue into the driver's memory, and
// discarding queued requests. A fake driver loads samples the way the
// software mixer does: it asks for signed 16-bit data and decodes the
// sample's current length.
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "core/lifecycle.h"
#include "kestal/core.h"
#include "sample_test_util.h"
#include "samples/decoder.h"
#include "samples/queue.h"

using namespace kestal;

using smp_test::ByteReader;

namespace {

// One entry for each call of the fake load_sample, failed calls included, so the size of the list
// tells how far a queue got before it stopped.
struct LoadCall {
    Sample* sample;
    int kind;
    s32 position;  // stream position when the driver was called
    // Holds exactly the sample's current length in frames after a successful decode, and stays
    // empty when the call failed.
    std::vector<s16> data;
};

// Both the settings and the log of the fake driver. A test fills in the settings before
// smp_load_all and reads the recorded calls afterwards.
struct FakeDriver {
    std::vector<LoadCall> calls;
    std::vector<s16> unloaded;
    std::vector<const Sample*> fail_on;  // load_sample fails for these
    // Needed by the reduction tests: smp_want_16bit would set SMP_16BIT in the sample again and
    // hide that the queue had narrowed it.
    bool keep_format = false;            // do not ask for signed 16-bit
    // Free memory in units of 1024 bytes; 0 stands for no limit and switches the reduction off.
    u32 free_kib = 0;
    u32 page = 0;  // sample_bytes rounds up to this when not 0
    int space_calls = 0;
    // Counts successful loads from 0. A failed load uses up no number, so a handle also gives the
    // place in the load order.
    s16 next_handle = 0;
};

// The driver operations are plain functions without a context argument, so they reach the running
// test's state through this pointer. It is valid from SetUp to TearDown.
FakeDriver* fake = nullptr;

// Logs the call, asks for signed 16-bit data unless keep_format is set, and decodes the whole
// sample. Returns a new handle, or -1 with lib_error set either here or by the decoder.
s16 fake_load_sample(SampleLoadRequest* request, int kind) {
    // The position has to be taken before decoding, because reading moves the stream on.
    LoadCall call{request->target, kind, request->source->position(request->source), {}};
    for (const Sample* s : fake->fail_on) {
        if (s == request->target) {
            fake->calls.push_back(call);
            lib_error = ERR_SAMPLE_MEMORY;
            return -1;
        }
    }
    if (!fake->keep_format) {
        smp_want_signed(request);
        smp_want_16bit(request);
    }
    // Read at this point, after the queue has done its reduction, so a halved sample is decoded at
    // its reduced length.
    const u32 length = request->target->length;
    std::vector<s16> data(length + 4);
    // On failure the call is still logged, with empty data, and lib_error keeps the decoder's own
    // code for the test to check.
    if (smp_read_decoded(data.data(), request, length) != 0) {
        fake->calls.push_back(call);
        return -1;
    }
    // Cuts off the four spare elements, so data.size() equals the number of frames loaded.
    data.resize(length);
    call.data = data;
    fake->calls.push_back(call);
    return fake->next_handle++;
}

void fake_unload(s16 handle) { fake->unloaded.push_back(handle); }
u32 fake_free_space(int) {
    ++fake->space_calls;
    return fake->free_kib;
}
// The size follows the sample's current flags and length, so narrowing or shrinking shows at once.
// With a page of 4096, 100 bytes cost (100 + 4095) / 4096 * 4096 = 4096, and so do 50 bytes:
// halving such a sample gains nothing.
u32 fake_sample_bytes(int, Sample* s) {
    const u32 bytes = s->length * ((s->flags & SMP_16BIT) ? 2u : 1u);
    if (fake->page == 0) return bytes;
    return (bytes + fake->page - 1) / fake->page * fake->page;
}

int handler_calls = 0;
void count_handler() { ++handler_calls; }

// Puts the fake driver, a software mixing mode and a counting error handler into the library's
// global state, and restores the previous values afterwards. The queues are global too, so they
// are emptied at both ends of a test.
class SampleQueue : public testing::Test {
protected:
    void SetUp() override {
        fake = &driver_state;
        driver.name = "fake";
        driver.load_sample = fake_load_sample;
        driver.unload_sample = fake_unload;
        driver.free_space = fake_free_space;
        driver.sample_bytes = fake_sample_bytes;
        // The old driver and mode must be saved before the next lines overwrite them.
        saved_driver = lib_state().driver;
        saved_mode = out_mode;
        lib_state().driver = &driver;
        // With both software bits set, music and sound effects are loaded as SAMPLE_KIND_SOFTWARE;
        // a test for the other kind overrides this.
        out_mode = static_cast<u16>(MODE_SOFT_MUSIC | MODE_SOFT_SFX | MODE_16BIT | MODE_STEREO);
        saved_handler = err_set_handler(count_handler);
        handler_calls = 0;
        lib_error = ERR_NONE;
        smp_discard_queued();
    }
    void TearDown() override {
        // Some tests register requests and never load them. Left queued, these would point at
        // local samples of a test body that has already ended.
        smp_discard_queued();
        err_set_handler(saved_handler);
        // The installed driver is a member of this fixture, so the library must let go of it
        // before the fixture is destroyed.
        lib_state().driver = saved_driver;
        out_mode = saved_mode;
        fake = nullptr;
    }

    // Makes an unloaded signed sample, 8-bit unless extra_flags adds SMP_16BIT. A seek_pos of 0
    // does not rewind: loading goes on from wherever the stream stands.
    static Sample sample8(u32 length, u32 seek_pos, u16 extra_flags = 0) {
        Sample s{};
        s.length = length;
        s.seek_pos = seek_pos;
        s.flags = static_cast<u16>(SMP_SIGNED | extra_flags);
        // The value of a sample without a handle; tests compare with it to see that nothing was
        // loaded.
        s.handle = -1;
        s.speed = 8363;
        return s;
    }

    FakeDriver driver_state;
    Driver driver{};
    Driver* saved_driver = nullptr;
    u16 saved_mode = 0;
    ErrorHandler saved_handler = nullptr;
};

// Bytes 0..255 repeating: a sample's first decoded value tells its offset.
std::vector<u8> counting_file(std::size_t size) {
    std::vector<u8> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<u8>(i);
    return bytes;
}

TEST_F(SampleQueue, EmptyQueuesCallNoDriverOperation) {
    // Set beforehand so that the check below proves smp_load_all clears the flag even with nothing
    // to do.
    lib_state().busy = 1;
    EXPECT_EQ(smp_load_all(), 0);
    EXPECT_EQ(lib_state().busy, 0);
    EXPECT_TRUE(driver_state.calls.empty());
    EXPECT_EQ(driver_state.space_calls, 0);
}

TEST_F(SampleQueue, RegisterCopiesTheSampleAndRejectsUnknownTypes) {
    ByteReader reader({});
    Sample s = sample8(11, 0, SMP_LOOP | SMP_BIDI | SMP_IT_PACKED | SMP_16BIT);
    s.loop_start = 3;
    s.loop_end = 9;
    // Types on either side of the valid ones and a null sample give a null result and leave both
    // queues empty.
    EXPECT_EQ(smp_register(&s, 2, reader.get()), nullptr);
    EXPECT_EQ(smp_register(&s, -1, reader.get()), nullptr);
    EXPECT_EQ(smp_register(nullptr, SMP_TYPE_MUSIC, reader.get()), nullptr);
    EXPECT_EQ(smp_queues().music, nullptr);
    EXPECT_EQ(smp_queues().sfx, nullptr);

    SampleLoadRequest* a = smp_register(&s, SMP_TYPE_MUSIC, reader.get());
    // Registering the same sample again is no error: it gets a second request, linked behind the
    // first.
    SampleLoadRequest* b = smp_register(&s, SMP_TYPE_MUSIC, reader.get());
    SampleLoadRequest* c = smp_register(&s, SMP_TYPE_SFX, reader.get());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(smp_queues().music, a);
    EXPECT_EQ(a->next_request, b);
    EXPECT_EQ(b->next_request, nullptr);
    EXPECT_EQ(smp_queues().sfx, c);
    // The loop and bidi bits are left out: a request's formats describe how the data is stored,
    // not how it is played.
    EXPECT_EQ(a->src_format, SMP_SIGNED | SMP_IT_PACKED | SMP_16BIT);
    EXPECT_EQ(a->dst_format, a->src_format);
    EXPECT_EQ(a->full_length, 11u);
    EXPECT_EQ(a->full_loop_start, 3u);
    EXPECT_EQ(a->full_loop_end, 9u);
    EXPECT_EQ(a->shrink_factor, 0);
    // Sizes and loop points are copied, but the target is the caller's own sample, which therefore
    // has to outlive the request.
    EXPECT_EQ(a->target, &s);
    EXPECT_EQ(a->source, reader.get());
}

TEST_F(SampleQueue, WantFormatsMirrorIntoTheSampleFlags) {
    ByteReader reader({});
    Sample s = sample8(4, 0, SMP_LOOP | SMP_SUSTAIN | SMP_DELTA);
    // sample8 sets SMP_SIGNED; it is cleared here so that smp_want_signed has something to change.
    s.flags = static_cast<u16>(s.flags & ~SMP_SIGNED);
    SampleLoadRequest* r = smp_register(&s, SMP_TYPE_MUSIC, reader.get());
    smp_want_16bit(r);
    smp_want_signed(r);
    EXPECT_EQ(r->dst_format, SMP_16BIT | SMP_SIGNED | SMP_DELTA);
    // The source format still describes the file and must not follow the requests, or the decoder
    // would misread the data.
    EXPECT_EQ(r->src_format, SMP_DELTA);
    EXPECT_EQ(s.flags, SMP_LOOP | SMP_SUSTAIN | SMP_16BIT | SMP_SIGNED | SMP_DELTA);
    smp_want_8bit(r);
    smp_want_unsigned(r);
    EXPECT_EQ(s.flags, SMP_LOOP | SMP_SUSTAIN | SMP_DELTA);
}

TEST_F(SampleQueue, LoadsInQueueOrderFromTheRightOffsets) {
    ByteReader reader(counting_file(200));
    // Reads bytes 20 to 29 and leaves the stream at 30, which is where b, with seek_pos 0, must
    // start.
    Sample a = sample8(10, 20, SMP_LOOP);
    Sample b = sample8(5, 0);   // continues where a's data ended
    Sample c = sample8(0, 90);  // empty: never handed to the driver
    c.handle = 77;
    Sample d = sample8(3, 100);  // a sound effect, loaded after the music
    Sample e = sample8(4, 50);
    ASSERT_NE(smp_register(&a, SMP_TYPE_MUSIC, reader.get()), nullptr);
    ASSERT_NE(smp_register(&d, SMP_TYPE_SFX, reader.get()), nullptr);
    ASSERT_NE(smp_register(&b, SMP_TYPE_MUSIC, reader.get()), nullptr);
    ASSERT_NE(smp_register(&c, SMP_TYPE_MUSIC, reader.get()), nullptr);
    ASSERT_NE(smp_register(&e, SMP_TYPE_MUSIC, reader.get()), nullptr);

    lib_state().busy = 1;
    EXPECT_EQ(smp_load_all(), 0);
    EXPECT_EQ(lib_state().busy, 0);
    EXPECT_EQ(smp_queues().music, nullptr);
    EXPECT_EQ(smp_queues().sfx, nullptr);

    ASSERT_EQ(driver_state.calls.size(), 4u);
    // Registration order was a, d, b, c, e. Music keeps its own order, c drops out as empty, and d
    // comes last as the sound effect.
    const Sample* order[] = {&a, &b, &e, &d};
    const s32 positions[] = {20, 30, 50, 100};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(driver_state.calls[i].sample, order[i]);
        EXPECT_EQ(driver_state.calls[i].kind, SAMPLE_KIND_SOFTWARE);
        EXPECT_EQ(driver_state.calls[i].position, positions[i]);
        ASSERT_FALSE(driver_state.calls[i].data.empty());
        // Signed 8-bit data becomes 16-bit by a factor of 256, so offset 20 gives 20 * 256 = 5120.
        // The offsets stay below 128, where a byte reads as a positive value.
        EXPECT_EQ(driver_state.calls[i].data[0], static_cast<s16>(positions[i] * 256));
    }
    EXPECT_EQ(a.handle, 0);
    EXPECT_EQ(b.handle, 1);
    EXPECT_EQ(e.handle, 2);
    EXPECT_EQ(d.handle, 3);
    // The empty sample is skipped altogether, so its old handle is left as it was.
    EXPECT_EQ(c.handle, 77);
    // The flags now describe the data as the driver holds it.
    EXPECT_EQ(a.flags, SMP_LOOP | SMP_SIGNED | SMP_16BIT);
    EXPECT_EQ(handler_calls, 0);
}

TEST_F(SampleQueue, HardwareKindWhenTheModeMixesInHardware) {
    // Leaves out MODE_SOFT_MUSIC, so the two queues of one run must get different kinds.
    out_mode = static_cast<u16>(MODE_SOFT_SFX);
    ByteReader reader(counting_file(16));
    Sample a = sample8(4, 0);
    Sample b = sample8(4, 0);
    smp_register(&a, SMP_TYPE_MUSIC, reader.get());
    smp_register(&b, SMP_TYPE_SFX, reader.get());
    EXPECT_EQ(smp_load_all(), 0);
    ASSERT_EQ(driver_state.calls.size(), 2u);
    EXPECT_EQ(driver_state.calls[0].kind, SAMPLE_KIND_HARDWARE);
    EXPECT_EQ(driver_state.calls[1].kind, SAMPLE_KIND_SOFTWARE);
}

TEST_F(SampleQueue, FailedLoadStopsTheQueueAndReleasesBoth) {
    ByteReader reader(counting_file(64));
    Sample a = sample8(4, 1);
    Sample b = sample8(4, 10);
    Sample c = sample8(4, 20);
    Sample fx = sample8(4, 30);
    smp_register(&a, SMP_TYPE_MUSIC, reader.get());
    smp_register(&b, SMP_TYPE_MUSIC, reader.get());
    smp_register(&c, SMP_TYPE_MUSIC, reader.get());
    smp_register(&fx, SMP_TYPE_SFX, reader.get());
    driver_state.fail_on = {&b};

    EXPECT_EQ(smp_load_all(), 1);
    EXPECT_EQ(lib_error, ERR_SAMPLE_MEMORY);
    // The handler runs once for the failed run, not once for each request given up.
    EXPECT_EQ(handler_calls, 1);
    EXPECT_EQ(a.handle, 0);
    EXPECT_EQ(b.handle, -1);
    EXPECT_EQ(c.handle, -1);
    EXPECT_EQ(fx.handle, -1);
    // The handle of -1 is also the starting value, so it is the call count that proves c and fx
    // were not tried after b failed.
    ASSERT_EQ(driver_state.calls.size(), 2u);
    EXPECT_EQ(driver_state.calls[1].sample, &b);
    EXPECT_EQ(smp_queues().music, nullptr);
    EXPECT_EQ(smp_queues().sfx, nullptr);

    // Nothing from the failed run is loaded by the next one.
    driver_state.calls.clear();
    EXPECT_EQ(smp_load_all(), 0);
    EXPECT_TRUE(driver_state.calls.empty());
}

TEST_F(SampleQueue, FailedSoundEffectKeepsTheMusicLoaded) {
    ByteReader reader(counting_file(64));
    Sample m = sample8(4, 1);
    Sample fx = sample8(4, 30);
    smp_register(&m, SMP_TYPE_MUSIC, reader.get());
    smp_register(&fx, SMP_TYPE_SFX, reader.get());
    driver_state.fail_on = {&fx};
    EXPECT_EQ(smp_load_all(), 1);
    // The music queue had finished before the effect failed, and its handles are not taken back.
    EXPECT_EQ(m.handle, 0);
    EXPECT_EQ(fx.handle, -1);
    EXPECT_EQ(handler_calls, 1);
}

TEST_F(SampleQueue, InvalidCompressedSampleFailsTheLoad) {
    // One block whose first field switches to an impossible width.
    smp_test::BitWriter bits;
    // At width 9 a field above 0xFF carries the new width as the amount over 0xFF: 0x1FF - 0xFF =
    // 256, far beyond the widest valid width of 9.
    bits.put(0x1FF, 9);
    bits.put(0, 16);
    std::vector<u8> file;
    smp_test::append_block(file, bits.bytes());
    ByteReader reader(file);
    Sample s = sample8(8, 0, SMP_IT_PACKED);
    smp_register(&s, SMP_TYPE_MUSIC, reader.get());
    EXPECT_EQ(smp_load_all(), 1);
    EXPECT_EQ(lib_error, ERR_BAD_COMPRESSED_SAMPLE);
    EXPECT_EQ(s.handle, -1);
    EXPECT_EQ(handler_calls, 1);
    // The decoder's work buffer has to be released on the failure path as well.
    EXPECT_EQ(smp_decoder().work_buffer, nullptr);
}

TEST_F(SampleQueue, DiscardReleasesWithoutLoading) {
    ByteReader reader(counting_file(16));
    Sample a = sample8(4, 0);
    Sample b = sample8(4, 0);
    smp_register(&a, SMP_TYPE_MUSIC, reader.get());
    smp_register(&b, SMP_TYPE_SFX, reader.get());
    smp_discard_queued();
    EXPECT_EQ(smp_queues().music, nullptr);
    EXPECT_EQ(smp_queues().sfx, nullptr);
    EXPECT_EQ(smp_load_all(), 0);
    EXPECT_TRUE(driver_state.calls.empty());
    EXPECT_EQ(a.handle, -1);
    smp_discard_queued();  // nothing queued: harmless
}

TEST_F(SampleQueue, ShrinkStartsFromTheRegisteredSize) {
    ByteReader reader({});
    Sample s = sample8(11, 0);
    s.loop_start = 5;
    s.loop_end = 11;
    SampleLoadRequest* r = smp_register(&s, SMP_TYPE_MUSIC, reader.get());
    // Factors below 1 count as 2. Each call starts from the registered 11 frames, so repeating it
    // still gives 11 / 2 = 5; shrinking the current length would go 5, 2, 1.
    for (const int factor : {0, -3, 2}) {
        SCOPED_TRACE(factor);
        smp_shrink(r, factor);
        EXPECT_EQ(r->shrink_factor, 2);
        EXPECT_EQ(s.div_factor, 2);
        EXPECT_EQ(s.length, 5u);
        EXPECT_EQ(s.loop_start, 2u);
        EXPECT_EQ(s.loop_end, 5u);
    }
    smp_shrink(r, 3);
    // 11 / 3 = 3, again from the registered length; from the current 5 it would be 1.
    EXPECT_EQ(s.length, 3u);
    // The divisor is kept by the sample as a byte; larger factors stop there.
    smp_shrink(r, 100000);
    EXPECT_EQ(r->shrink_factor, 255);
    EXPECT_EQ(s.div_factor, 255);
    // 11 / 255 rounds down to 0, so a large factor can leave a sample empty.
    EXPECT_EQ(s.length, 0u);
}

TEST_F(SampleQueue, RequestSpeedFollowsTheShrinkFactor) {
    ByteReader reader({});
    Sample s = sample8(10, 0);
    s.speed = 44100;
    SampleLoadRequest* r = smp_register(&s, SMP_TYPE_MUSIC, reader.get());
    EXPECT_EQ(smp_request_speed(r), 44100u);
    smp_shrink(r, 3);
    // 44100 / 3 = 14700.
    EXPECT_EQ(smp_request_speed(r), 14700u);
}

TEST_F(SampleQueue, ReductionNarrowsSixteenBitSamplesFirst) {
    driver_state.keep_format = true;
    driver_state.free_kib = 1;  // 1024 bytes
    std::vector<u8> bytes(4096, 0);
    ByteReader reader(bytes);
    Sample a = sample8(300, 0, SMP_16BIT);  // 600 bytes
    Sample b = sample8(300, 0, SMP_16BIT);  // 600 bytes
    Sample c = sample8(100, 0);
    smp_register(&a, SMP_TYPE_MUSIC, reader.get());
    smp_register(&b, SMP_TYPE_MUSIC, reader.get());
    smp_register(&c, SMP_TYPE_MUSIC, reader.get());
    EXPECT_EQ(smp_load_all(), 0);
    // 1300 bytes: a becomes 8-bit (1000 bytes) and that is enough.
    EXPECT_EQ(a.flags & SMP_16BIT, 0);
    EXPECT_EQ(b.flags & SMP_16BIT, SMP_16BIT);
    EXPECT_EQ(a.length, 300u);
    EXPECT_EQ(b.length, 300u);
    EXPECT_EQ(driver_state.calls.size(), 3u);
}

TEST_F(SampleQueue, ReductionShrinksTheFastestSample) {
    // Keeps the narrowed format visible after the load, since the fake driver would otherwise ask
    // for 16-bit again.
    driver_state.keep_format = true;
    driver_state.free_kib = 1;
    std::vector<u8> bytes(4096, 0);
    ByteReader reader(bytes);
    Sample slow = sample8(400, 0, SMP_16BIT);
    slow.speed = 8000;
    Sample fast = sample8(700, 0);
    fast.speed = 22050;
    Sample tie = sample8(10, 0);
    tie.speed = 22050;
    smp_register(&slow, SMP_TYPE_MUSIC, reader.get());
    smp_register(&fast, SMP_TYPE_MUSIC, reader.get());
    smp_register(&tie, SMP_TYPE_MUSIC, reader.get());
    EXPECT_EQ(smp_load_all(), 0);
    // 400 + 700 + 10 > 1024 after narrowing: the earliest of the fastest is halved.
    EXPECT_EQ(slow.flags & SMP_16BIT, 0);
    // Narrowing alone brings 1510 bytes down to 1110, still above 1024. Halving fast then gives
    // 400 + 350 + 10 = 760, so slow keeps its length.
    EXPECT_EQ(slow.length, 400u);
    EXPECT_EQ(fast.length, 350u);
    EXPECT_EQ(fast.div_factor, 2);
    EXPECT_EQ(tie.length, 10u);
    // A factor of 0 means the sample was not shrunk. It has the same speed as fast but was
    // registered later, so it loses the tie.
    EXPECT_EQ(tie.div_factor, 0);
    ASSERT_EQ(driver_state.calls.size(), 3u);
    EXPECT_EQ(driver_state.calls[1].data.size(), 350u);
}

TEST_F(SampleQueue, ReductionThatCannotFitEndsAndLoadsWhatItHas) {
    driver_state.keep_format = true;
    driver_state.free_kib = 1;
    std::vector<u8> bytes(8192, 0);
    ByteReader reader(bytes);
    Sample a = sample8(3000, 0);
    Sample b = sample8(3000, 0);
    smp_register(&a, SMP_TYPE_MUSIC, reader.get());
    smp_register(&b, SMP_TYPE_MUSIC, reader.get());
    EXPECT_EQ(smp_load_all(), 0);
    // Each sample is halved at most once. That leaves 3000 bytes against 1024, yet the load goes
    // ahead and reports success.
    EXPECT_EQ(a.length, 1500u);
    EXPECT_EQ(b.length, 1500u);
    EXPECT_EQ(driver_state.calls.size(), 2u);
}

// Two 8-bit samples, the first the faster, that do not fit: a halving that
// gains no bytes, or a first sample that stays the fastest once halved, does
// not end the reduction while the second can still be halved.
TEST_F(SampleQueue, ReductionGoesOnToTheSlowerSample) {
    struct Case {
        const char* what;
        u32 free_kib, page;
        u32 first_length, first_speed, second_length, second_speed;
        u32 first_after, second_after;
    };
    // In the first case the pages cost 4096 + 8192 = 12288 bytes against 8192. The first sample
    // drops to speed 5000 without freeing a page, then the second goes from 8000 to 4000 bytes and
    // the total is 8192, which fits exactly. In the second case 2000 bytes face 1024: the first
    // drops to 22050, still above 8000, so the second has to be halved too, giving 1000.
    const Case cases[] = {
        // 4 KiB pages: halving the small fast sample frees nothing, but it
        // lowers that sample's speed, so the next pass halves the large one.
        {"a halving that gains nothing", 8, 4096, 100, 10000, 8000, 8000, 50, 4000},
        // Halved, the first is still faster than the second and cannot
        // shrink further; the second can, and then the queue fits.
        {"the fastest already halved", 1, 0, 1000, 44100, 1000, 8000, 500, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the calls and settings of the previous case. Assigning in place keeps the address
        // that the global pointer holds.
        driver_state = FakeDriver{};
        driver_state.keep_format = true;
        driver_state.free_kib = c.free_kib;
        driver_state.page = c.page;
        ByteReader reader(std::vector<u8>(16384, 0));
        Sample first = sample8(c.first_length, 0);
        first.speed = c.first_speed;
        Sample second = sample8(c.second_length, 0);
        second.speed = c.second_speed;
        smp_register(&first, SMP_TYPE_MUSIC, reader.get());
        smp_register(&second, SMP_TYPE_MUSIC, reader.get());
        EXPECT_EQ(smp_load_all(), 0);
        EXPECT_EQ(first.length, c.first_after);
        EXPECT_EQ(second.length, c.second_after);
        EXPECT_EQ(second.div_factor, 2);
        ASSERT_EQ(driver_state.calls.size(), 2u);
        EXPECT_EQ(driver_state.calls[1].data.size(), c.second_after);
    }
}

TEST_F(SampleQueue, NoLimitMeansNoReduction) {
    // The sample takes 6000 bytes, so treating 0 as no memory at all would shrink it.
    driver_state.free_kib = 0;
    ByteReader reader(std::vector<u8>(4096, 0));
    Sample a = sample8(3000, 0, SMP_16BIT);
    smp_register(&a, SMP_TYPE_MUSIC, reader.get());
    EXPECT_EQ(smp_load_all(), 0);
    // The flags would prove nothing here, because the fake driver asks for 16-bit data itself;
    // length and factor show that the sample was left alone.
    EXPECT_EQ(a.length, 3000u);
    EXPECT_EQ(a.div_factor, 0);
}

TEST_F(SampleQueue, FreeSoundEffectUnloadsItsHandle) {
    // Allocated on the heap because smp_free_sfx takes the sample over: the test neither reads nor
    // frees it afterwards.
    auto* s = static_cast<Sample*>(std::calloc(1, sizeof(Sample)));
    ASSERT_NE(s, nullptr);
    s->handle = 42;
    smp_free_sfx(s);
    smp_free_sfx(nullptr);
    // Exactly one entry: the null sample is accepted and reaches no driver call.
    EXPECT_EQ(driver_state.unloaded, (std::vector<s16>{42}));
}

}  // namespace
