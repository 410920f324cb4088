#include "test_signal.h"

#include <cmath>
#include <cstdint>

namespace tovan::host {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Own generator rather than <random> distributions, whose output differs
// between standard libraries.
struct NoiseSource {
    std::uint32_t state;
    explicit NoiseSource(std::uint32_t seed) : state(seed) {}
    double next() {  // uniform in [-1, 1)
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<double>(state) / 2147483648.0 - 1.0;
    }
};

struct Partial {
    double hz;
    double level;
};

// An A-minor chord with a few upper partials; the level leaves room for the
// other layers so that the sum peaks around -3 dBFS.
constexpr Partial kChord[] = {{110.0, 0.10}, {164.81, 0.07}, {220.0, 0.06}, {261.63, 0.05},
                              {659.26, 0.03}, {1760.0, 0.015}, {5274.0, 0.008}};
constexpr double kSweepLevel = 0.08;
constexpr double kSweepFrom = 40.0;
constexpr double kSweepTo = 16000.0;
constexpr double kNoiseLevel = 0.015;
constexpr double kBurstLevel = 0.3;
constexpr double kBurstInterval = 0.5;  // seconds
constexpr double kBurstDecay = 0.06;    // seconds
constexpr double kFade = 0.02;          // seconds, so the file starts and ends without a click

double chordAt(double t, double rate, double phaseShift) {
    double sum = 0.0;
    for (const auto& p : kChord)
        if (p.hz < 0.45 * rate)
            sum += p.level * std::sin(2.0 * kPi * p.hz * t + phaseShift);
    // A slow swell so that level-dependent processing has something to follow.
    return sum * (0.8 + 0.2 * std::sin(2.0 * kPi * 0.25 * t));
}

// Exponential sweep over the whole duration; the phase is the integral of the frequency.
double sweepAt(double t, double seconds, double rate, double phaseShift) {
    const double top = std::fmin(kSweepTo, 0.45 * rate);
    const double k = std::log(top / kSweepFrom) / seconds;
    const double phase = 2.0 * kPi * kSweepFrom * (std::exp(k * t) - 1.0) / k;
    return kSweepLevel * std::sin(phase + phaseShift);
}

double burstAt(double t, double noise) {
    const double sinceBurst = std::fmod(t, kBurstInterval);
    const double envelope = std::exp(-sinceBurst / kBurstDecay);
    const double thump = std::sin(2.0 * kPi * 55.0 * sinceBurst);
    return kBurstLevel * envelope * (0.7 * thump + 0.3 * noise);
}

double fadeAt(double t, double seconds) {
    const double edge = std::fmin(t, seconds - t);
    return edge >= kFade ? 1.0 : std::fmax(edge, 0.0) / kFade;
}

}  // namespace

AudioData makeTestSignal(int sampleRate, double seconds) {
    AudioData audio;
    audio.sampleRate = sampleRate;
    audio.format = SampleFormat::float32;
    const auto frames = static_cast<std::size_t>(std::llround(seconds * sampleRate));
    audio.channels.assign(2, std::vector<float>(frames));

    NoiseSource mid(0x7A0E5301u), side(0x1234ABCDu), burst(0x00C0FFEEu);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / sampleRate;
        const double m = mid.next(), s = side.next();
        const double drum = burstAt(t, burst.next());
        const double fade = fadeAt(t, seconds);
        // The right channel is shifted in phase and gets its own share of the
        // noise, so the programme has side content for stereo processing.
        const double left = chordAt(t, sampleRate, 0.0) + sweepAt(t, seconds, sampleRate, 0.0)
                            + kNoiseLevel * (m + 0.5 * s) + drum;
        const double right = chordAt(t, sampleRate, 0.3) + sweepAt(t, seconds, sampleRate, kPi / 2.0)
                             + kNoiseLevel * (m - 0.5 * s) + drum;
        audio.channels[0][i] = static_cast<float>(left * fade);
        audio.channels[1][i] = static_cast<float>(right * fade);
    }
    return audio;
}

}  // namespace tovan::host
