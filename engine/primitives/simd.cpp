#include "simd.h"

namespace {

simd::Path detect_widest() {
    // AVX needs the processor and the system (which must save its
    // registers); the compiler's check asks both.
    return __builtin_cpu_supports("avx") ? simd::Path::avx : simd::Path::sse2;
}

const simd::Path widest = detect_widest();
simd::Path current = widest;

}  // namespace

namespace simd {

Path widest_path() { return widest; }
void set_path(Path path) { current = path == Path::avx && widest != Path::avx ? Path::sse2 : path; }
Path path() { return current; }

}  // namespace simd
