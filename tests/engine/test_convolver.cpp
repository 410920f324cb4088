// The partitioned convolver against straight sums over the taps: its
// accuracy, its independence of how the input is cut into runs, new filters
// on the true past, restarts, the two filters kept apart, and the plain form
// of its lanes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "flush_to_zero.h"
#include "primitives/convolver.h"
#include "primitives/simd.h"
#include "simd_paths.h"

namespace {

using Doubles = std::vector<double>;

Doubles random_doubles(size_t n, unsigned seed, double amplitude) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(-amplitude, amplitude);
    Doubles v(n);
    for (double& x : v) x = dist(rng);
    return v;
}

// Two filters and the input they have taken so far, summed straight.
struct Straight {
    Doubles first, second;
    Doubles inputs;  // pairs, oldest first

    // Output pair of frame n, and the sum of the terms' magnitudes (the
    // scale rounding errors are measured against).
    void output(size_t n, int taps, double out[2], double scale[2]) const {
        for (int f = 0; f < 2; ++f) {
            const Doubles& c = f == 0 ? first : second;
            out[f] = scale[f] = 0.0;
            for (size_t k = 0; k < static_cast<size_t>(taps) && k <= n; ++k) {
                out[f] += c[k] * inputs[2 * (n - k) + f];
                scale[f] += std::fabs(c[k] * inputs[2 * (n - k) + f]);
            }
        }
    }
};

struct Convolver {
    ConvolverFilters filters;
    ConvolverState state;

    Convolver(const Doubles& first, const Doubles& second, int taps) {
        convolver_restart(state);
        convolver_set_filters(filters, first.data(), second.data(), taps);
    }

    // Processes the pairs in runs of the given lengths, in turn.
    Doubles run(Doubles pairs, const std::vector<int>& runs) {
        const int frames = static_cast<int>(pairs.size() / 2);
        for (int at = 0, r = 0; at < frames; ++r) {
            const int n = std::min(runs[static_cast<size_t>(r) % runs.size()], frames - at);
            convolver_process(state, filters, pairs.data() + 2 * at, n);
            at += n;
        }
        return pairs;
    }
};

// Rounding is measured against the terms' magnitudes, and against `floor`
// where a frame's terms all vanish but the transforms still round.
void expect_close_to_straight(const Doubles& out, const Straight& straight, int taps, size_t from = 0,
                              double floor = 1e-300) {
    for (size_t n = from; n < out.size() / 2; ++n) {
        double expected[2], scale[2];
        straight.output(n, taps, expected, scale);
        for (int f = 0; f < 2; ++f)
            ASSERT_NEAR(out[2 * n + f], expected[f], 1e-14 * scale[f] + floor) << "frame " << n << " filter " << f;
    }
}

bool same_bits(const Doubles& a, const Doubles& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

}  // namespace

TEST(Convolver, MatchesStraightSumsAtEveryTapCount) {
    FlushToZero ftz;
    for (int taps : {1, 31, 32, 33, 100, 418, 512}) {
        SCOPED_TRACE(taps);
        Straight straight{random_doubles(512, 1, 0.5), random_doubles(512, 2, 0.5), random_doubles(2 * 3000, 3, 1.0)};
        Convolver convolver(straight.first, straight.second, taps);
        expect_close_to_straight(convolver.run(straight.inputs, {3000}), straight, taps);
    }
}

namespace {

// Filters whose later partitions are partly silent: the first with taps
// 64..191 and 320..383 at 0, the second with nothing past its straight
// taps, so the two use different partitions and the second none.
void silence_some_partitions(Doubles& first, Doubles& second) {
    std::fill(first.begin() + 64, first.begin() + 192, 0.0);
    std::fill(first.begin() + 320, first.begin() + 384, 0.0);
    std::fill(second.begin() + kConvolverBlock, second.end(), 0.0);
}

}  // namespace

// The blocks count the frames taken, not the calls: any cut of the input
// into runs gives the same bits (runs of two blocks and more take both
// blocks' tails from one pass over the partitions, shorter ones one block
// at a time), whichever partitions the filters use.
TEST(Convolver, RunsOfAnyLengthGiveTheSameBits) {
    FlushToZero ftz;
    for (bool sparse : {false, true}) {
        SCOPED_TRACE(sparse ? "partly silent partitions" : "every partition");
        Doubles first = random_doubles(512, 4, 0.5), second = random_doubles(512, 5, 0.5);
        if (sparse) silence_some_partitions(first, second);
        const Doubles input = random_doubles(2 * 2500, 6, 1.0);
        const Doubles whole = Convolver(first, second, 512).run(input, {2500});
        for (const std::vector<int>& runs : {std::vector<int>{1}, {7}, {29, 3}, {333}, {32}, {64, 5, 27}}) {
            SCOPED_TRACE(runs[0]);
            EXPECT_TRUE(same_bits(Convolver(first, second, 512).run(input, runs), whole));
        }
    }
}

// Where the blocks fall decides how the sums round. After a silence longer
// than anything the convolver holds, the next sound starts a block afresh:
// it gives the same bits however long the silence was, however it came in
// runs and whatever sounded before it. A shorter silence keeps the blocks
// going, so the tails of the sound before it carry on.
TEST(Convolver, SoundAfterSilenceGivesTheSameBitsWhereverItStarts) {
    FlushToZero ftz;
    const Doubles first = random_doubles(512, 22, 0.5), second = random_doubles(512, 23, 0.5);
    const Doubles sound = random_doubles(2 * 1000, 24, 1.0);
    auto after_silence = [&](int silent, const std::vector<int>& runs, size_t before = 300) {
        // A sound before the silence, so there is a past to forget.
        Straight straight{first, second, random_doubles(2 * before, 25, 1.0)};
        straight.inputs.resize(straight.inputs.size() + 2 * static_cast<size_t>(silent), 0.0);
        straight.inputs.insert(straight.inputs.end(), sound.begin(), sound.end());
        const Doubles out = Convolver(first, second, 512).run(straight.inputs, runs);
        // Past the filters' reach the earlier sound leaves rounding only.
        expect_close_to_straight(out, straight, 512, 0, 1e-14);
        return Doubles(out.end() - static_cast<std::ptrdiff_t>(sound.size()), out.end());
    };
    const Doubles reference = after_silence(kConvolverSettled, {2048});
    for (int silent : {kConvolverSettled + 1, kConvolverSettled + 17, kConvolverSettled + 31, 5000}) {
        for (const std::vector<int>& runs : {std::vector<int>{2048}, {97}, {1, 64}}) {
            SCOPED_TRACE(testing::Message() << silent << " silent frames, runs of " << runs[0]);
            EXPECT_TRUE(same_bits(after_silence(silent, runs), reference));
        }
    }
    EXPECT_TRUE(same_bits(after_silence(kConvolverSettled, {2048}, 313), reference));
    // A silence shorter than the filters: the sound before still rings.
    Straight straight{first, second, random_doubles(2 * 300, 26, 1.0)};
    straight.inputs.resize(straight.inputs.size() + 2 * 200, 0.0);
    straight.inputs.insert(straight.inputs.end(), sound.begin(), sound.end());
    expect_close_to_straight(Convolver(first, second, 512).run(straight.inputs, {97}), straight, 512);
}

// New filters in the middle of a block act from the next frame on, over the
// true past input, as a straight sum with the new taps would.
TEST(Convolver, NewFiltersActOnThePastInput) {
    FlushToZero ftz;
    const int taps = 300;
    Straight before{random_doubles(512, 7, 0.5), random_doubles(512, 8, 0.5), random_doubles(2 * 2000, 9, 1.0)};
    Straight after{random_doubles(512, 10, 0.5), random_doubles(512, 11, 0.5), before.inputs};
    Convolver convolver(before.first, before.second, taps);
    const size_t change = 1000 + 13;  // inside a block
    Doubles first(before.inputs.begin(), before.inputs.begin() + 2 * change);
    Doubles rest(before.inputs.begin() + 2 * change, before.inputs.end());
    first = convolver.run(first, {change});
    convolver_set_filters(convolver.filters, after.first.data(), after.second.data(), 80);
    convolver_refresh(convolver.state, convolver.filters);
    rest = convolver.run(rest, {97});
    Doubles out = first;
    out.insert(out.end(), rest.begin(), rest.end());
    expect_close_to_straight(Doubles(out.begin(), out.begin() + 2 * change), before, taps);
    expect_close_to_straight(out, after, 80, change);
}

// After a restart the past is silence, and the next frame starts a block.
TEST(Convolver, RestartForgetsThePast) {
    FlushToZero ftz;
    const Doubles first = random_doubles(512, 12, 0.5), second = random_doubles(512, 13, 0.5);
    Straight fresh{first, second, random_doubles(2 * 1500, 14, 1.0)};
    Convolver convolver(first, second, 512);
    convolver.run(random_doubles(2 * 777, 15, 1.0), {777});
    convolver_restart(convolver.state);
    EXPECT_EQ(convolver.state.position, 0);
    expect_close_to_straight(convolver.run(fresh.inputs, {1500}), fresh, 512);
}

// Both filters share one transform, the first's input as real part and the
// second's as imaginary part: a silent input must come out silent but for
// rounding, whatever the other filter carries.
TEST(Convolver, SilentInputStaysSilentButForRounding) {
    FlushToZero ftz;
    for (int silent = 0; silent < 2; ++silent) {
        SCOPED_TRACE(silent);
        Doubles input = random_doubles(2 * 2000, 16, 1.0);
        for (size_t n = 0; n < input.size() / 2; ++n) input[2 * n + static_cast<size_t>(silent)] = 0.0;
        const Doubles out =
            Convolver(random_doubles(512, 17, 0.5), random_doubles(512, 18, 0.5), 512).run(input, {100});
        double loudest = 0.0, leak = 0.0;
        for (size_t n = 0; n < out.size() / 2; ++n) {
            loudest = std::max(loudest, std::fabs(out[2 * n + static_cast<size_t>(1 - silent)]));
            leak = std::max(leak, std::fabs(out[2 * n + static_cast<size_t>(silent)]));
        }
        EXPECT_GT(loudest, 1.0);
        EXPECT_LT(leak, 1e-15 * loudest);
    }
}

TEST(Convolver, LanesGiveTheBitsOfThePlainForm) {
    FlushToZero ftz;
    const Doubles first = random_doubles(512, 19, 0.5), second = random_doubles(512, 20, 0.5);
    const Doubles input = random_doubles(2 * 2000, 21, 1.0);
    SimdPathGuard guard;
    // Runs of 61 frames take one block at a time, runs of 150 mostly two.
    for (int run : {61, 150}) {
        SCOPED_TRACE(run);
        Doubles plain;
        for (simd::Path path : simd_paths()) {
            simd::set_path(path);
            const Doubles out = Convolver(first, second, 450).run(input, {run});
            if (path == simd::Path::plain) plain = out;
            EXPECT_TRUE(same_bits(out, plain)) << simd_path_name(path);
        }
    }
}
