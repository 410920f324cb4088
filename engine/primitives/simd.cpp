#include "simd.h"

namespace {

simd::Path detect_widest() {
    // AVX needs the processor and the system (which must save its
    // registers); the compiler's check asks both.
    return __builtin_cpu_supports("avx") ? simd::Path::avx : simd::Path::sse2;
}

const simd::Path widest = detect_widest();

}  // namespace

namespace simd {

Path detail::current = widest;

Path widest_path() { return widest; }
void set_path(Path path) { detail::current = path == Path::avx && widest != Path::avx ? Path::sse2 : path; }

}  // namespace simd
