// The counters behind AudioThreadProbe. Defining malloc and its relatives in
// the executable replaces glibc's for every caller (operator new and the
// libraries included); each one counts and hands the request to glibc's own
// allocator, so free stays glibc's. Under AddressSanitizer the sanitizer owns
// the allocator and its free would receive glibc's blocks, so there the count
// comes from the sanitizer's own hook, run for every allocation it serves.
// pthread_mutex_lock is found behind this definition through the dynamic
// linker.
#include "audio_thread_probe.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, size_t),
                                                         void (*freeHook)(const volatile void*));
#else
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}
#endif

namespace {

thread_local int probes = 0;
thread_local long allocationCount = 0;
thread_local long lockCount = 0;

void count_allocation() {
    if (probes > 0) ++allocationCount;
}

using MutexLock = int (*)(pthread_mutex_t*);

// Looked up without a guarded static: the guard itself might lock.
std::atomic<MutexLock> realMutexLock{nullptr};

MutexLock real_mutex_lock() {
    MutexLock real = realMutexLock.load(std::memory_order_acquire);
    if (real == nullptr) {
        real = reinterpret_cast<MutexLock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
        realMutexLock.store(real, std::memory_order_release);
    }
    return real;
}

#if defined(__SANITIZE_ADDRESS__)
void count_sanitizer_allocation(const volatile void*, size_t) { count_allocation(); }
void ignore_sanitizer_free(const volatile void*) {}

// The sanitizer takes the two hooks as a pair only.
const int hookInstalled = __sanitizer_install_malloc_and_free_hooks(count_sanitizer_allocation, ignore_sanitizer_free);
#endif

}  // namespace

extern "C" {

#if !defined(__SANITIZE_ADDRESS__)
void* malloc(size_t size) noexcept {
    count_allocation();
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) noexcept {
    count_allocation();
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size) noexcept {
    count_allocation();
    return __libc_realloc(pointer, size);
}

void* memalign(size_t alignment, size_t size) noexcept {
    count_allocation();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) noexcept {
    count_allocation();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** result, size_t alignment, size_t size) noexcept {
    count_allocation();
    void* memory = __libc_memalign(alignment, size);
    if (memory == nullptr) return ENOMEM;
    *result = memory;
    return 0;
}
#endif

int pthread_mutex_lock(pthread_mutex_t* mutex) noexcept {
    if (probes > 0) ++lockCount;
    return real_mutex_lock()(mutex);
}

}  // extern "C"

AudioThreadProbe::AudioThreadProbe() {
    real_mutex_lock();  // resolved before counting starts
    if (probes++ == 0) allocationCount = lockCount = 0;
}

AudioThreadProbe::~AudioThreadProbe() { --probes; }

long AudioThreadProbe::allocations() const { return allocationCount; }

long AudioThreadProbe::locks() const { return lockCount; }
