#include "simd.h"

namespace {
bool plainPath = false;
}

namespace simd {

void set_plain_path(bool plain) { plainPath = plain; }
bool plain_path() { return plainPath; }

}  // namespace simd
