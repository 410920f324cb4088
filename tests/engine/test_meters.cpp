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

// The two clean-ups of a block in place, and how loud a sample each leaves.
struct CleaningPass {
    const char* name;
    void (*clean)(float*, int, int, float*);
    float loudest;
};
const CleaningPass kCleaningPasses[] = {{"input", clean_and_take_peaks, 1e5f},
                                        {"silence only", silence_non_finite_and_take_peaks, FLT_MAX}};

// What a clean-up should leave of the samples.
std::vector<float> cleaned_as_expected(std::vector<float> s, float loudest) {
    for (float& x : s) x = std::isfinite(x) ? std::fmin(std::fmax(x, -loudest), loudest) : 0.0f;
    return s;
}

uint32_t bits_of(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// The clean-up leaves what it should of every sample, and the peaks are
// those of what it leaves.
void expect_cleaned(const CleaningPass& pass, const std::vector<float>& s, int frames, int channels) {
    const std::vector<float> expected = cleaned_as_expected(s, pass.loudest);
    std::vector<float> cleaned = s;
    float peaks[2] = {-1.0f, -1.0f};
    pass.clean(cleaned.data(), frames, channels, peaks);
    for (int c = 0; c < channels; ++c)
        EXPECT_EQ(peaks[c], channel_peak(expected.data() + c, channels, frames)) << "channel " << c;
    for (size_t i = 0; i < s.size(); ++i)
        EXPECT_EQ(bits_of(cleaned[i]), bits_of(expected[i])) << "sample " << i;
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

TEST(Meters, CleaningSilencesWhatIsNotFiniteAndTakesThePeaksOfWhatRemains) {
    for (const CleaningPass& pass : kCleaningPasses) {
        SCOPED_TRACE(pass.name);
        for_each_block([&](const std::vector<float>& s, int frames, int channels) {
            expect_cleaned(pass, s, frames, channels);
        });
    }
}

// A block that is all within range but for one sample anywhere in it, in a
// whole vector or in the frames left over: the clean-ups must find that one
// sample, whatever shortcut they take for blocks they leave alone.
TEST(Meters, CleaningFindsALoneOffendingSampleAnywhereInTheBlock) {
    const float inf = std::numeric_limits<float>::infinity();
    const float offenders[] = {std::nanf(""), -inf, inf, 3e38f, -2e5f};
    SimdPathGuard guard;
    for (simd::Path path : simd_paths()) {
        simd::set_path(path);
        for (const CleaningPass& pass : kCleaningPasses) {
            for (int channels = 1; channels <= 2; ++channels) {
                const int frames = 37;  // whole unrolled steps, a lone vector and a tail on every path
                for (const float offender : offenders) {
                    for (int at = -1; at < frames * channels; ++at) {
                        SCOPED_TRACE(testing::Message() << simd_path_name(path) << ", " << pass.name << ", "
                                                        << channels << " channels, " << offender << " at " << at);
                        std::vector<float> s(static_cast<size_t>(frames * channels));
                        for (size_t i = 0; i < s.size(); ++i) s[i] = (i % 3 == 0 ? -0.5f : 0.25f) * (1.0f + 0.01f * i);
                        if (at >= 0) s[static_cast<size_t>(at)] = offender;  // -1: the block with none
                        expect_cleaned(pass, s, frames, channels);
                    }
                }
            }
        }
    }
}
