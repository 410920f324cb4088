// The one-pass peaks of an interleaved block against the per-channel
// meters, NaN and infinities included, at every length around the vector
// widths and the unrolled steps, in every form of the lanes; and the clean-ups
// that take the same peaks while they silence what is not finite, and for the
// input hold what is absurdly loud at +100 dBFS.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "primitives/meters.h"
#include "primitives/simd.h"
#include "simd_paths.h"

namespace {

// Calls check(block, frames, channels) for blocks of 0 to 40 frames of one
// and two channels, drawn from a pool with NaN, infinities, -0 and finite
// samples beyond +100 dBFS at every offset, on every SIMD path.
template <typename Check>
void for_each_block(Check&& check) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
    const std::vector<float> pool = {0.25f, -0.75f, nan, 0.5f, -inf, 0.1f, -0.0f, 0.9f, inf, -0.3f, 3e38f, 0.6f, -2e5f, -0.95f};
    SimdPathGuard guard;
    for (simd::Path path : simd_paths()) {
        simd::set_path(path);
        for (int channels = 1; channels <= 2; ++channels) {
            for (int frames = 0; frames <= 40; ++frames) {
                for (size_t shift = 0; shift < pool.size(); ++shift) {
                    std::vector<float> s(static_cast<size_t>(frames * channels));
                    for (size_t i = 0; i < s.size(); ++i) s[i] = pool[(i + shift) % pool.size()];
                    SCOPED_TRACE(testing::Message() << simd_path_name(path) << ", " << channels << " channels, "
                                                    << frames << " frames, shift " << shift);
                    check(s, frames, channels);
                }
            }
        }
    }
}

uint32_t bits_of(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

}  // namespace

TEST(Meters, InterleavedPeaksAreEachChannelsPeak) {
    for_each_block([](const std::vector<float>& s, int frames, int channels) {
        for (bool finite : {false, true}) {
            float peaks[2] = {-1.0f, -1.0f};
            interleaved_peaks(s.data(), frames, channels, finite, peaks);
            for (int c = 0; c < channels; ++c) {
                const float expected = finite ? channel_finite_peak(s.data() + c, channels, frames)
                                              : channel_peak(s.data() + c, channels, frames);
                EXPECT_EQ(peaks[c], expected) << "channel " << c << ", finite " << finite;
            }
        }
    });
}

// Each clean-up leaves what it should of every sample, and the peaks are
// those of what it leaves.
TEST(Meters, CleaningSilencesWhatIsNotFiniteAndTakesThePeaksOfWhatRemains) {
    struct Pass {
        const char* name;
        void (*clean)(float*, int, int, float*);
        float loudest;
    };
    for (const Pass pass : {Pass{"input", clean_and_take_peaks, 1e5f},
                            Pass{"silence only", silence_non_finite_and_take_peaks, FLT_MAX}}) {
        SCOPED_TRACE(pass.name);
        for_each_block([&](const std::vector<float>& s, int frames, int channels) {
            std::vector<float> expected = s;
            for (float& x : expected) x = std::isfinite(x) ? std::fmin(std::fmax(x, -pass.loudest), pass.loudest) : 0.0f;
            std::vector<float> cleaned = s;
            float peaks[2] = {-1.0f, -1.0f};
            pass.clean(cleaned.data(), frames, channels, peaks);
            for (int c = 0; c < channels; ++c)
                EXPECT_EQ(peaks[c], channel_peak(expected.data() + c, channels, frames)) << "channel " << c;
            for (size_t i = 0; i < s.size(); ++i)
                EXPECT_EQ(bits_of(cleaned[i]), bits_of(expected[i])) << "sample " << i;
        });
    }
}
