// Tests hold every SIMD path this processor runs against the plain one.
#pragma once
#include <vector>

#include "primitives/simd.h"

// The plain path first, then SSE2, then AVX where the processor has it.
inline std::vector<simd::Path> simd_paths() {
    std::vector<simd::Path> paths = {simd::Path::plain, simd::Path::sse2};
    if (simd::widest_path() == simd::Path::avx) paths.push_back(simd::Path::avx);
    return paths;
}

inline const char* simd_path_name(simd::Path path) {
    return path == simd::Path::plain ? "plain" : (path == simd::Path::sse2 ? "SSE2" : "AVX");
}

// Back on the widest path however the test leaves.
class SimdPathGuard {
public:
    SimdPathGuard() = default;
    ~SimdPathGuard() { simd::set_path(simd::widest_path()); }
    SimdPathGuard(const SimdPathGuard&) = delete;
    SimdPathGuard& operator=(const SimdPathGuard&) = delete;
};
