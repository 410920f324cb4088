// The one-pass peaks of an interleaved block against the per-channel
// meters, NaN and infinities included, at every length around the vector
// width, in both forms of the lanes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "primitives/meters.h"
#include "primitives/simd.h"
#include "simd_paths.h"

TEST(Meters, InterleavedPeaksAreEachChannelsPeak) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
    const std::vector<float> pool = {0.25f, -0.75f, nan, 0.5f, -inf, 0.1f, -0.0f, 0.9f, inf, -0.3f, 0.6f, -0.95f};
    SimdPathGuard guard;
    for (simd::Path path : simd_paths()) {
        simd::set_path(path);
        for (int channels = 1; channels <= 2; ++channels) {
            for (int frames = 0; frames <= 21; ++frames) {
                for (size_t shift = 0; shift < pool.size(); ++shift) {
                    std::vector<float> s(static_cast<size_t>(frames * channels));
                    for (size_t i = 0; i < s.size(); ++i) s[i] = pool[(i + shift) % pool.size()];
                    for (bool finite : {false, true}) {
                        SCOPED_TRACE(testing::Message() << simd_path_name(path) << ", " << channels << " channels, "
                                                        << frames << " frames, shift " << shift << ", finite "
                                                        << finite);
                        float peaks[2] = {-1.0f, -1.0f};
                        interleaved_peaks(s.data(), frames, channels, finite, peaks);
                        for (int c = 0; c < channels; ++c) {
                            const float expected = finite ? channel_finite_peak(s.data() + c, channels, frames)
                                                          : channel_peak(s.data() + c, channels, frames);
                            EXPECT_EQ(peaks[c], expected) << "channel " << c;
                        }
                    }
                }
            }
        }
    }
}
