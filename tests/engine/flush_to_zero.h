// Tests that call DSP code directly run it the way the engine does: with
// flush-to-zero and denormals-are-zero set, restored afterwards.
#pragma once
#include <xmmintrin.h>

class FlushToZero {
public:
    FlushToZero() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kBits); }
    ~FlushToZero() { _mm_setcsr(saved_); }
    FlushToZero(const FlushToZero&) = delete;
    FlushToZero& operator=(const FlushToZero&) = delete;

private:
    static constexpr unsigned kBits = 0x8040;  // FTZ (bit 15) and DAZ (bit 6)
    unsigned saved_;
};
