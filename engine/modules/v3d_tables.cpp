// The spatial enhancer's coefficient tables, generated from a spherical-head
// model at 44.1 kHz (Brown and Duda's model):
//
// - A source reaches each ear late or early by the path around a head of
//   radius 8.75 cm (the per-ear delay: -(a/c) cos t in front of the ear's
//   axis, (a/c)(t - 90 deg) behind it, t the angle between the source and
//   the ear's axis), so the two ears differ by Woodworth's interaural delay.
// - The head shadows the ear that faces away: a first-order shelf whose high
//   frequencies are raised up to +6 dB at the ear facing the source and cut
//   down to -20 dB behind the head (alpha = 1.05 + 0.95 cos(t / 150 deg x
//   180 deg)), turning at twice c / a.
// - Each arrival falls between samples: it is a Hann-windowed sinc at its
//   exact time, then the shadow shelf of its ear.
// - The "room" sets add a few early reflections as image sources: each a
//   later, weaker arrival from its own direction, shadowed for that direction.
//
// Three kinds of pair come out of it:
// - ears: A is the ear-side response of a virtual loudspeaker, B the far
//   side's (headphone listening, where each channel should seem to come from
//   a speaker in front instead of from inside the head).
// - mono-compatible ears: the same virtual speakers built as mid and side.
//   Summing both ears' paths puts a comb on whatever is panned to the centre
//   (the far ear's copy arrives half a millisecond later at nearly the same
//   level), so the mid (A + B) is the direct sound of a source straight
//   ahead, and only the side (A - B) carries the speakers' interaural
//   differences and the room.
// - crosstalk canceller: for real loudspeakers, B cancels what each speaker
//   sends to the far ear (the ratio of the far and near ear paths, C, at the
//   speaker's angle) and A adds back the cancellation's own crosstalk: the
//   side is the series 1 + bC + (bC)^2 + (bC)^3 of the ideal 1 / (1 - C), with
//   a strength b below 1 and C high-passed at 250 Hz, where cancelling would
//   need more gain than it is worth. A centred sound needs no cancelling, so
//   the mid (A + B) is a plain delay.
//
// Four pairs are calibration points: their largest coefficients are given
// exactly, and each set's scale (and the canceller's strength) follows from
// its type 0. Everything is computed once, in double precision, in the
// engine's set-up.
#include "v3d_tables.h"

#include <cmath>
#include <cstring>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDesignRate = 44100.0;
constexpr double kHeadRadius = 0.0875;    // m
constexpr double kSpeedOfSound = 343.0;   // m/s
constexpr double kHeadSamples = kHeadRadius / kSpeedOfSound * kDesignRate;
constexpr double kShadowCorner = 2.0 * kSpeedOfSound / kHeadRadius;  // rad/s
constexpr double kRegularisingCorner = 2.0 * kPi * 250.0;            // rad/s
constexpr int kKernelHalfWidth = 6;

enum PairKind { kEars, kMonoCompatibleEars, kCanceller };

struct Reflection {
    double azimuth;  // degrees, positive on the speaker's side
    double delayMs;  // after the direct sound
    double gain;
};

// A small room (a desk and walls about a metre away) and a larger one.
constexpr Reflection kSmallRoom[] = {
    {35.0, 1.6, 0.35}, {75.0, 3.1, 0.28}, {-50.0, 4.4, 0.22}, {130.0, 6.2, 0.16}, {-110.0, 8.3, 0.11},
};
constexpr Reflection kLargeRoom[] = {
    {40.0, 1.9, 0.2}, {-65.0, 3.0, 0.15}, {110.0, 4.8, 0.12}, {-140.0, 6.4, 0.09},
};

struct Calibration {
    int aTap;
    double aPeak;
    int bTap;
    double bPeak;
};

struct SetDesign {
    int taps;
    int types;
    PairKind kind;
    double latency;           // samples: the direct sound's arrival at the head's centre
    const double* azimuths;   // per type, degrees; null: firstAzimuth + type x azimuthStep
    double firstAzimuth;
    double azimuthStep;
    const Reflection* room;   // null: anechoic
    int reflections;
    const Calibration* calibration;  // type 0's largest coefficients, or null
};

// Speaker angles (half the span between the two speakers) per type.
constexpr double kSet1Azimuths[] = {60.0, 30.0, 45.0, 75.0, 90.0, 110.0};
constexpr double kSet2Azimuths[] = {30.0, 20.0, 45.0, 60.0, 90.0, 110.0};
constexpr double kSet3Azimuths[] = {17.5, 10.0, 12.5, 22.5, 30.0, 45.0};
constexpr double kSet8Azimuths[] = {1.5, 15.0, 30.0, 45.0, 60.0, 90.0};

constexpr Calibration kSet1Peaks{13, 0.36989, 35, 0.06334};
constexpr Calibration kSet3Peaks{124, 0.63401, 131, -0.26767};
constexpr Calibration kSet4Peaks{129, 0.7164, 133, 0.34121};
constexpr Calibration kSet8Peaks{84, 0.43635, 85, 0.47661};

constexpr int kSmallRoomSize = static_cast<int>(sizeof kSmallRoom / sizeof kSmallRoom[0]);
constexpr int kLargeRoomSize = static_cast<int>(sizeof kLargeRoom / sizeof kLargeRoom[0]);

// Set 0 runs the IIR mode only.
// 1: headphones, anechoic virtual speakers at +-60 (type 0), 30, 45, 75, 90 and 110 degrees.
// 2: headphones, mono-compatible virtual speakers in a small room, at +-30 (type 0),
//    20, 45, 60, 90 and 110 degrees.
// 3: loudspeakers, crosstalk canceller for speakers at +-17.5 (type 0), 10, 12.5, 22.5,
//    30 and 45 degrees.
// 4: headphones, short anechoic virtual speakers from 10 to 170 degrees in 10-degree steps.
// 5: the same from 15 to 165 degrees, between set 4's angles.
// 6: loudspeakers, short crosstalk cancellers from 10 to 50 degrees in 2.5-degree steps
//    (closer speakers leave too little delay between a speaker and its crosstalk to
//    tell the two apart in a table).
// 7: the same at half set 6's strength, from 10 to 47.5 degrees.
// 8: headphones, virtual speakers in a larger room: almost straight ahead (type 0),
//    then 15, 30, 45, 60 and 90 degrees.
const SetDesign kSets[kV3dSetCount] = {
    {0, 0, kEars, 0.0, nullptr, 0.0, 0.0, nullptr, 0, nullptr},
    {512, 6, kEars, 22.9, kSet1Azimuths, 0.0, 0.0, nullptr, 0, &kSet1Peaks},
    {512, 6, kMonoCompatibleEars, 40.0, kSet2Azimuths, 0.0, 0.0, kSmallRoom, kSmallRoomSize, nullptr},
    {512, 6, kCanceller, 124.45, kSet3Azimuths, 0.0, 0.0, nullptr, 0, &kSet3Peaks},
    {256, 17, kEars, 131.1, nullptr, 10.0, 10.0, nullptr, 0, &kSet4Peaks},
    {256, 16, kEars, 131.1, nullptr, 15.0, 10.0, nullptr, 0, nullptr},
    {256, 17, kCanceller, 124.45, nullptr, 10.0, 2.5, nullptr, 0, nullptr},
    {256, 16, kCanceller, 124.45, nullptr, 10.0, 2.5, nullptr, 0, nullptr},
    {418, 6, kEars, 84.7, kSet8Azimuths, 0.0, 0.0, kLargeRoom, kLargeRoomSize, &kSet8Peaks},
};

// Set 5 takes set 4's scale; sets 6 and 7 take set 3's scale and strength,
// set 7 at half the strength.
constexpr int kScaleSource[kV3dSetCount] = {0, 1, 2, 3, 4, 4, 3, 3, 8};
constexpr double kStrengthFactor[kV3dSetCount] = {1, 1, 1, 1, 1, 1, 1, 0.5, 1};

using Table = double[kV3dMaxTaps];

double radians(double degrees) { return degrees * kPi / 180.0; }

// The angle between a source at this azimuth and the axis of the ear on the
// speaker's side (near) or of the other ear (far), in radians, 0..pi.
double ear_angle(double azimuthDegrees, bool near) {
    double angle = azimuthDegrees - (near ? 90.0 : -90.0);
    angle = std::fmod(std::fabs(angle), 360.0);
    return radians(angle > 180.0 ? 360.0 - angle : angle);
}

// Samples by which the ear hears the source after the head's centre would.
double ear_delay(double angle) {
    return angle < kPi / 2.0 ? -kHeadSamples * std::cos(angle) : kHeadSamples * (angle - kPi / 2.0);
}

double shadow_alpha(double angle) { return 1.05 + 0.95 * std::cos(angle / radians(150.0) * kPi); }

// A first-order section y = b0 x + b1 x1 - a1 y1.
struct FirstOrder {
    double b0, b1, a1;

    void run(double* samples, int count) const {
        double x1 = 0.0, y1 = 0.0;
        for (int n = 0; n < count; ++n) {
            const double x = samples[n];
            const double y = b0 * x + b1 * x1 - a1 * y1;
            x1 = x;
            y1 = y;
            samples[n] = y;
        }
    }
};

// (1 + alpha s / w) / (1 + s / w) through the bilinear transform.
FirstOrder shadow_shelf(double alpha) {
    const double k = 2.0 * kDesignRate / kShadowCorner;
    const double norm = 1.0 + k;
    return {(1.0 + alpha * k) / norm, (1.0 - alpha * k) / norm, (1.0 - k) / norm};
}

// The shelf that undoes shadow_shelf(alpha).
FirstOrder inverse_shelf(double alpha) {
    const FirstOrder s = shadow_shelf(alpha);
    return {1.0 / s.b0, s.a1 / s.b0, s.b1 / s.b0};
}

// s / (s + w) through the bilinear transform.
FirstOrder regularising_high_pass() {
    const double k = 2.0 * kDesignRate;
    const double norm = k + kRegularisingCorner;
    return {k / norm, -k / norm, (kRegularisingCorner - k) / norm};
}

// Adds gain x (an arrival at time `at`, through a shadow shelf of this
// alpha; 1 is no shadow) to out.
void add_arrival(double* out, int taps, double at, double gain, double alpha) {
    Table path = {};
    const int centre = static_cast<int>(std::floor(at));
    for (int n = centre - kKernelHalfWidth + 1; n <= centre + kKernelHalfWidth; ++n) {
        if (n < 0 || n >= taps) continue;
        const double x = n - at;
        const double sinc = x == 0.0 ? 1.0 : std::sin(kPi * x) / (kPi * x);
        path[n] = sinc * 0.5 * (1.0 + std::cos(kPi * x / kKernelHalfWidth));
    }
    shadow_shelf(alpha).run(path, taps);
    for (int n = 0; n < taps; ++n) out[n] += gain * path[n];
}

// Adds what one source sends to the near and the far ear.
void add_source(const SetDesign& set, double azimuth, double delayMs, double gain, double* near, double* far) {
    const double at = set.latency + delayMs * kDesignRate / 1000.0;
    const double nearAngle = ear_angle(azimuth, true), farAngle = ear_angle(azimuth, false);
    add_arrival(near, set.taps, at + ear_delay(nearAngle), gain, shadow_alpha(nearAngle));
    add_arrival(far, set.taps, at + ear_delay(farAngle), gain, shadow_alpha(farAngle));
}

void both_ears(const SetDesign& set, double azimuth, double* near, double* far) {
    add_source(set, azimuth, 0.0, 1.0, near, far);
    for (int r = 0; r < set.reflections; ++r) {
        const Reflection& reflection = set.room[r];
        add_source(set, reflection.azimuth, reflection.delayMs, reflection.gain, near, far);
    }
}

void mid_side_to_pair(const double* mid, const double* side, int taps, double* a, double* b) {
    for (int n = 0; n < taps; ++n) {
        a[n] = (mid[n] + side[n]) * 0.5;
        b[n] = (mid[n] - side[n]) * 0.5;
    }
}

void mono_compatible_pair(const SetDesign& set, double azimuth, double* a, double* b) {
    Table near = {}, far = {}, mid = {}, side = {};
    both_ears(set, azimuth, near, far);
    // The centre source starts with the near ear, so the two paths line up.
    const double nearAngle = ear_angle(azimuth, true);
    add_arrival(mid, set.taps, set.latency + ear_delay(nearAngle), 1.0, shadow_alpha(kPi / 2.0));
    for (int n = 0; n < set.taps; ++n) side[n] = near[n] - far[n];
    mid_side_to_pair(mid, side, set.taps, a, b);
}

// y := x convolved with h, both taps long, truncated.
void convolve(const double* x, const double* h, int taps, double* y) {
    for (int n = 0; n < taps; ++n) {
        double sum = 0.0;
        for (int k = 0; k <= n; ++k) sum += h[k] * x[n - k];
        y[n] = sum;
    }
}

// The crosstalk relative to the direct path: the far ear's delay (whole
// samples) and shadow over the near ear's, high-passed.
void crosstalk(const SetDesign& set, double azimuth, double* c) {
    const double nearAngle = ear_angle(azimuth, true), farAngle = ear_angle(azimuth, false);
    const int delay = static_cast<int>(std::lround(ear_delay(farAngle) - ear_delay(nearAngle)));
    std::memset(c, 0, sizeof(double) * static_cast<size_t>(set.taps));
    if (delay < set.taps) c[delay] = 1.0;
    shadow_shelf(shadow_alpha(farAngle)).run(c, set.taps);
    inverse_shelf(shadow_alpha(nearAngle)).run(c, set.taps);
    regularising_high_pass().run(c, set.taps);
}

// The canceller's direct path and its three crosstalk terms C^k * direct.
struct CancellerTerms {
    Table direct, terms[3];
};

void canceller_terms(const SetDesign& set, double azimuth, CancellerTerms& t) {
    std::memset(&t, 0, sizeof t);
    Table c = {};
    crosstalk(set, azimuth, c);
    add_arrival(t.direct, set.taps, set.latency, 1.0, 1.0);
    const double* previous = t.direct;
    for (auto& term : t.terms) {
        convolve(previous, c, set.taps, term);
        previous = term;
    }
}

// Mid: the direct path; side: direct x (1 + bC + (bC)^2 + (bC)^3).
void canceller_pair(const CancellerTerms& t, int taps, double strength, double* a, double* b) {
    Table side = {};
    for (int n = 0; n < taps; ++n) {
        side[n] = t.direct[n] + strength * t.terms[0][n] + strength * strength * t.terms[1][n] +
                  strength * strength * strength * t.terms[2][n];
    }
    mid_side_to_pair(t.direct, side, taps, a, b);
}

double azimuth_of(const SetDesign& set, int type) {
    return set.azimuths != nullptr ? set.azimuths[type] : set.firstAzimuth + type * set.azimuthStep;
}

struct SetScale {
    double a, b;      // the factors for A and B (equal but for a calibrated pair of ears)
    double strength;  // canceller strength
};

// The set's scale from its type 0: the calibration points where there are
// some, else a level for which the mid is near 0 dB.
SetScale scale_of(int setIndex) {
    const SetDesign& set = kSets[setIndex];
    if (set.calibration == nullptr) {
        // A centred source's shadow lowers the highs by 2.4 dB: split the
        // difference, so the mid stays within about +-1.2 dB of 0 dB.
        const double level = 1.0 / std::sqrt(shadow_alpha(kPi / 2.0));
        return {level, level, 0.0};
    }
    const Calibration& cal = *set.calibration;
    if (set.kind == kCanceller) {
        // A's peak is the direct path's alone (the crosstalk starts later);
        // B's is the first crosstalk term's alone (the second starts later).
        CancellerTerms t;
        canceller_terms(set, azimuth_of(set, 0), t);
        const double scale = cal.aPeak / t.direct[cal.aTap];
        return {scale, scale, -2.0 * cal.bPeak / (scale * t.terms[0][cal.bTap])};
    }
    Table a = {}, b = {};
    both_ears(set, azimuth_of(set, 0), a, b);
    return {cal.aPeak / a[cal.aTap], cal.bPeak / b[cal.bTap], 0.0};
}

}  // namespace

int v3d_table_taps(int set, int type) {
    if (set < 1 || set >= kV3dSetCount || type < 0 || type >= kSets[set].types) return 0;
    return kSets[set].taps;
}

int v3d_generate_pair(int setIndex, int type, float* a, float* b) {
    const int taps = v3d_table_taps(setIndex, type);
    if (taps == 0 || a == nullptr || b == nullptr) return 0;
    const SetDesign& set = kSets[setIndex];
    const double azimuth = azimuth_of(set, type);
    SetScale scale = scale_of(kScaleSource[setIndex]);
    if (type != 0 || set.calibration == nullptr) scale.b = scale.a;  // calibrated B factors only fit their pair
    if (set.kind == kCanceller) scale.strength *= kStrengthFactor[setIndex];

    Table rawA = {}, rawB = {};
    if (set.kind == kEars) {
        both_ears(set, azimuth, rawA, rawB);
    } else if (set.kind == kMonoCompatibleEars) {
        mono_compatible_pair(set, azimuth, rawA, rawB);
    } else {
        CancellerTerms t;
        canceller_terms(set, azimuth, t);
        canceller_pair(t, taps, scale.strength, rawA, rawB);
    }
    for (int n = 0; n < taps; ++n) {
        a[n] = static_cast<float>(rawA[n] * scale.a);
        b[n] = static_cast<float>(rawB[n] * scale.b);
    }
    if (type == 0 && set.calibration != nullptr) {
        // Scaling lands within a rounding step of the given values; make them exact.
        a[set.calibration->aTap] = static_cast<float>(set.calibration->aPeak);
        b[set.calibration->bTap] = static_cast<float>(set.calibration->bPeak);
    }
    return taps;
}
