// The probe the audio-thread tests rely on: a probe that counted nothing
// would let every "no allocation, no lock" check pass. It must see what the
// thread it lives on does, in the plain build and under AddressSanitizer,
// where the allocations are counted another way.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "audio_thread_probe.h"

TEST(AudioThreadProbe, SeesItsThreadsAllocationsAndLocksOnly) {
    AudioThreadProbe probe;
    EXPECT_EQ(probe.allocations(), 0);
    EXPECT_EQ(probe.locks(), 0);

    // Another thread's lock is not counted (starting the thread allocates
    // here, though).
    std::thread([] {
        auto elsewhere = std::make_unique<int[]>(64);
        std::mutex m;
        std::lock_guard<std::mutex> lock(m);
    }).join();
    const long allocationsBefore = probe.allocations();
    const long locksBefore = probe.locks();
    EXPECT_EQ(locksBefore, 0);

    auto block = std::make_unique<int[]>(64);
    void* volatile raw = std::malloc(32);  // volatile: the pair may not be optimised away
    std::free(raw);
    std::mutex m;
    m.lock();
    m.unlock();
    // Both read before either check: a failed check itself allocates and locks.
    const long allocations = probe.allocations() - allocationsBefore;
    const long locks = probe.locks() - locksBefore;
    EXPECT_EQ(allocations, 2);
    EXPECT_EQ(locks, 1);
}
