// The built-in presets: the facts each one is known by, the settings they all
// share, the validity test and a flat multiband split.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <string>

#include "engine.h"
#include "presets.h"

namespace {

// Used only by `Biquad::at` to turn a frequency into its point on the unit circle.
constexpr double kPi = 3.14159265358979323846;

// Converts a level in decibels to a linear amplitude as 10^(dB/20). For example, 2.2 dB gives
// about 1.288 and 0.0 dB gives exactly 1, so presets with no output gain expect `outputGain` to
// equal 1.
float gainOf(double db)
{
    return static_cast<float>(std::pow(10.0, db / 20.0));
}

// Holds the expected values for one preset; row n of `facts` is compared field by field with
// `enginePresets[n]`. Boolean fields mean "on", while the engine stores most of them as inverted
// off or bypass words.
struct PresetFacts {
    const char* description;
    const char* bandTypes;  // one digit per active band
    // Example: "111" with {35, 140, 3000} means band 0 starts at 35 Hz, bands 0 and 1 meet at 140
    // Hz and bands 1 and 2 meet at 3000 Hz. The last band's upper edge is not listed and is not
    // checked.
    float crossovers[5];    // band 0's lower edge, then the upper edge of every active band but the last
    int outputMode;
    bool softClip;
    double outputGainDb;
    bool harmonics;
    bool agc;
    int spatialSet;  // -1: spatial enhancer off
    bool widener;
    float inputGain;
    bool inputHighPass;
    int userPosition;
    // An empty string means all ten equaliser gains must be exactly 1.
    const char* changedEqBands;  // digits of the equaliser bands whose gain is not 1
};

// clang-format off
const PresetFacts facts[kPresetCount] = {
    {"4 band AGC with Vsub example",         "0000",  {32, 100, 300, 3000},      1, false, 2.2, true,  false, -1, false, 1.f,      false, 1, ""},
    {"5 band advanced xover compressors",    "00000", {30, 90, 280, 1000, 7000}, 1, false, 3.7, true,  false, -1, false, 1.f,      false, 1, ""},
    {"3 band Limiter with VSub example",     "111",   {35, 140, 3000},           2, true,  0.0, true,  false, -1, false, 1.f,      false, 0, ""},
    {"3 band Limiter soft clip example",     "111",   {20, 140, 3000},           2, true,  0.0, false, false, -1, false, 1.f,      false, 0, ""},
    {"XAR Movie Mode example",               "030",   {28, 120, 5000},           1, false, 2.2, true,  true,  -1, true,  1.f,      false, 0, "246789"},
    {"Headphone example",                    "030",   {40, 141, 6000},           1, false, 0.0, false, true,  -1, false, 1.f,      true,  1, "12489"},
    {"Headphone Gaming V3D example",         "030",   {20, 110, 6000},           1, false, 0.0, true,  true,   2, false, 1.f,      false, 1, "24789"},
    {"Speaker V3D example",                  "1111",  {26, 100, 300, 3000},      1, false, 0.0, true,  true,   3, false, 1.f,      false, 0, ""},
    {"QAGC Leveler example",                 "1111",  {26, 100, 300, 3000},      2, true,  0.0, true,  true,  -1, true,  1.f,      false, 0, ""},
    {"3 band compressor starting point",     "000",   {32, 140, 4000},           1, false, 0.0, false, false, -1, false, 1.f,      false, 1, ""},
    {"3 band limiter starting point",        "111",   {32, 140, 4000},           1, false, 0.0, false, false, -1, false, 1.f,      false, 1, ""},
    {"4 band soft clipper starting point",   "2220",  {20, 100, 300, 3000},      1, false, 3.0, true,  false, -1, false, 1.f,      false, 1, "2"},
    {"4 band small speaker starting point",  "1100",  {50, 100, 300, 3000},      1, false, 2.2, true,  false, -1, false, 1.f,      false, 0, ""},
    {"3 band small speaker starting point",  "100",   {60, 140, 4000},           1, false, 0.0, true,  false, -1, false, 1.f,      true,  0, "0"},
    {"4 band advanced xover starting point", "3333",  {20, 100, 300, 3000},      1, false, 0.0, false, false, -1, false, 1.f,      false, 0, ""},
    {"5 band advanced xover starting point", "33333", {20, 90, 280, 1000, 7000}, 1, false, 0.0, false, false, -1, false, 1.f,      false, 0, ""},
    {"4 band advanced xover compressors",    "0000",  {20, 100, 300, 3000},      1, false, 2.2, false, false, -1, false, 1.f,      false, 0, ""},
    {"5 band advanced xover compressors",    "00000", {20, 90, 280, 1000, 7000}, 1, false, 3.7, false, false, -1, false, 1.f,      false, 0, ""},
    {"4 band advanced xover limiters",       "1111",  {20, 100, 300, 3000},      3, false, 0.0, false, false, -1, false, 1.f,      false, 0, ""},
    {"5 band advanced xover limiters",       "11111", {20, 90, 280, 1000, 7000}, 3, false, 0.0, false, false, -1, false, 1.41254f, false, 0, ""},
};
// clang-format on

int activeBandCount(const PresetFacts& f)
{
    // The band count is the number of type digits, so "030" gives three active bands. No row has
    // more than five digits, which matches the size of `crossovers` and the five engine bands.
    return static_cast<int>(std::strlen(f.bandTypes));
}

// A text field holds its text, then zeros to the end.
void expectText(const char* field, size_t size, const char* text)
{
    // `EXPECT_STREQ` stops at the first zero byte. The loop then checks every byte from the
    // terminator to the end of the fixed-size field, so leftover text after the terminator is
    // caught too.
    EXPECT_STREQ(field, text);
    for (size_t i = std::strlen(text); i < size; ++i)
        ASSERT_EQ(field[i], 0) << "byte " << i;
}

// Checks the edges as shared pairs: band b's upper edge and band b+1's lower edge must both equal
// `crossovers[b+1]`. Bands at or beyond the active count must be marked off, and only their band
// number is checked besides.
void expectBands(const EngineParams& p, const PresetFacts& f)
{
    const int count = activeBandCount(f);
    EXPECT_FLOAT_EQ(p.bands[0].lowerCrossoverHz, f.crossovers[0]);
    for (int b = 0; b < 5; ++b) {
        SCOPED_TRACE(b);
        const MultibandBandParams& band = p.bands[b];
        EXPECT_EQ(band.bandNumber, b);
        EXPECT_EQ(band.off, b < count ? 0 : 1);
        if (b >= count)
            continue;
        // Subtracting '0' turns the digit into the numeric band type, so '3' must match type 3.
        EXPECT_EQ(band.type, f.bandTypes[b] - '0');
        if (b + 1 < count) {
            EXPECT_FLOAT_EQ(band.upperCrossoverHz, f.crossovers[b + 1]);
            EXPECT_FLOAT_EQ(p.bands[b + 1].lowerCrossoverHz, f.crossovers[b + 1]);
        }
    }
}

void expectEqualiser(const EqParams& eq, const char* changedBands)
{
    for (int k = 0; k < 10; ++k) {
        SCOPED_TRACE(k);
        // A band counts as changed when its digit appears anywhere in the list. "246789" therefore
        // expects bands 2, 4, 6, 7, 8 and 9 to have a gain other than 1, and the rest to have
        // exactly 1.
        const bool changed = std::strchr(changedBands, '0' + k) != nullptr;
        EXPECT_EQ(eq.bands[k].gain != 1.f, changed);
    }
}

TEST(Presets, CarryTheirStatedFacts)
{
    for (int n = 0; n < kPresetCount; ++n) {
        SCOPED_TRACE(n);
        const EngineParams& p = enginePresets[n];
        const PresetFacts& f = facts[n];

        // `sizeof` on the array member gives its full capacity, so the zero-tail check reaches the
        // last byte.
        expectText(p.info.description, sizeof p.info.description, f.description);
        expectBands(p, f);

        EXPECT_EQ(p.outputcomp.mode, f.outputMode);
        // Any nonzero `clipperSoft` counts as a soft clipper.
        EXPECT_EQ(p.outputcomp.clipperSoft != 0, f.softClip);
        // The gain is stored as a float, so it is compared within 1e-5 of the double conversion
        // rather than exactly.
        EXPECT_NEAR(p.outputcomp.outputGain, gainOf(f.outputGainDb), 1e-5);
        EXPECT_EQ(p.multibandGlobal.harmonicsOff, f.harmonics ? 0 : 1);

        EXPECT_EQ(p.qagc.off, f.agc ? 0 : 1);
        EXPECT_EQ(p.v3d.off, f.spatialSet >= 0 ? 0 : 1);
        // The filter set is only compared when the spatial enhancer is on; presets with it off may
        // hold any set number.
        if (f.spatialSet >= 0) {
            EXPECT_EQ(p.v3d.firSet, f.spatialSet);
        }
        EXPECT_EQ(p.sw.bypass, f.widener ? 0 : 1);

        EXPECT_FLOAT_EQ(p.input.gain, f.inputGain);
        EXPECT_EQ(p.input.highPassOff, f.inputHighPass ? 0 : 1);
        EXPECT_EQ(p.user.position, f.userPosition);
        expectEqualiser(p.eq, f.changedEqBands);
    }
}

// Checks the values that are the same in every preset, whatever its band layout.
TEST(Presets, ShareTheCommonSettings)
{
    for (int n = 0; n < kPresetCount; ++n) {
        SCOPED_TRACE(n);
        const EngineParams& p = enginePresets[n];
        EXPECT_EQ(p.header.nominalSampleRate, 48000);
        EXPECT_EQ(p.header.bypass, 0);
        EXPECT_EQ(p.info.version, 1);
        expectText(p.info.name, sizeof p.info.name, "Local Template 1");
        for (char c : p.info.reserved)
            ASSERT_EQ(c, 0);

        EXPECT_EQ(p.input.off, 0);
        EXPECT_FLOAT_EQ(p.input.highPassHz, 20.f);
        for (int c = 0; c < 2; ++c) {
            EXPECT_FLOAT_EQ(p.output.gain[c], 1.f);
            EXPECT_FLOAT_EQ(p.output.delayMs[c], 0.f);
            EXPECT_EQ(p.output.invert[c], 0);
            EXPECT_FLOAT_EQ(p.user.gain[c], 1.f);
            // Any nonzero value counts as off, so both user filters must be disabled in every
            // preset.
            EXPECT_NE(p.user.filters[c].off, 0);
        }
        EXPECT_EQ(p.output.off, 0);
        EXPECT_EQ(p.user.off, 0);
        EXPECT_FLOAT_EQ(p.user.filters[0].frequency, 160.f);
        EXPECT_FLOAT_EQ(p.user.filters[1].frequency, 4000.f);

        EXPECT_EQ(p.eq.off, 0);
        EXPECT_EQ(p.noisegate.off, 1);
        EXPECT_EQ(p.karaoke.off, 1);
        EXPECT_EQ(p.fbx.off, 1);
        EXPECT_EQ(p.pitch.off, 0);
        EXPECT_FLOAT_EQ(p.pitch.ratio, 1.f);
        EXPECT_EQ(p.pitch.frameSize, 256);
        EXPECT_EQ(p.multibandGlobal.off, 0);
        EXPECT_FLOAT_EQ(p.multibandGlobal.allpassQ, 1.f);
        EXPECT_EQ(p.bands[0].topology, 0);
        EXPECT_FLOAT_EQ(p.sw.width, 1.99526f);

        EXPECT_FLOAT_EQ(p.outputcomp.limiterDrive, 1.f);
        EXPECT_FLOAT_EQ(p.outputcomp.limiterThreshold, 1.f);
        EXPECT_FLOAT_EQ(p.outputcomp.limiterOutputLevel, 1.f);
        EXPECT_FLOAT_EQ(p.outputcomp.clipperOutputGain, 1.f);
    }
}

// The fourteen on/off words the engine's validity test reads.
bool flagWordsAreBinary(const EngineParams& p)
{
    // The order of these words does not matter. Each is tested on its own against the range 0 to
    // 1.
    const int32_t words[] = {p.header.bypass, p.input.off,      p.output.off,         p.user.off,
                             p.qagc.off,      p.eq.off,         p.noisegate.off,      p.sw.bypass,
                             p.multibandGlobal.off, p.outputcomp.off, p.karaoke.off,  p.fbx.off,
                             p.pitch.off,     p.v3d.off};
    for (int32_t w : words)
        if (static_cast<uint32_t>(w) > 1)
            return false;
    return true;
}

TEST(Presets, PassTheValidityTest)
{
    for (int n = 0; n < kPresetCount; ++n) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(flagWordsAreBinary(enginePresets[n]));
        // The same unsigned cast limits the filter set to 0 through 9 in one comparison.
        EXPECT_LE(static_cast<uint32_t>(enginePresets[n].v3d.firSet), 9u);
        EXPECT_TRUE(engine_params_valid(&enginePresets[n]));
    }
}

// Values outside a setter's clamp would be silently changed on load; a preset
// should mean what it says.
TEST(Presets, BandValuesLieWithinTheirClamps)
{
    for (int n = 0; n < kPresetCount; ++n) {
        for (int b = 0; b < 5; ++b) {
            SCOPED_TRACE(testing::Message() << "preset " << n << " band " << b);
            const MultibandBandParams& band = enginePresets[n].bands[b];
            EXPECT_GE(band.threshold, 0.0025117f);
            EXPECT_LE(band.threshold, 1.f);
            // Subtracting 1e-6 lets a ratio inverse of exactly one sixth pass despite float
            // rounding. Together with the upper bound of 1, this keeps the compression ratio
            // between 1:1 and about 6:1.
            EXPECT_GT(band.ratioInverse, 1.f / 6.f - 1e-6f);  // a ratio the curves cover, not limiting
            EXPECT_LE(band.ratioInverse, 1.f);
            EXPECT_LE(band.attackMs, 99.f);
            EXPECT_LE(band.releaseMs, 4000.f);
            EXPECT_LE(band.makeupGain, 14.962357f);
            EXPECT_GE(band.limiterDrive, 1.f);
            EXPECT_LE(band.limiterDrive, 3.162278f);
            EXPECT_FLOAT_EQ(band.limiterThreshold, band.limiterOutputLevel);  // unity below the ceiling
            EXPECT_GE(band.limiterReleaseMs, 1.f);
            EXPECT_GE(band.lowerCrossoverHz, 20.f);
            EXPECT_LE(band.upperCrossoverHz, 20000.f);
            // Only the low five bits may be set, one for each allpass stage that `bandResponse`
            // loops over.
            EXPECT_EQ(band.allpassStages & ~0x1F, 0);
        }
    }
}

// Frequency response of the parallel band split of a record, from the same
// cookbook designs the multiband module uses: each active band is its
// Linkwitz-Riley low-pass and high-pass, then its enabled allpass stages.
using Complex = std::complex<double>;

// The coefficients are already divided by a0, so a0 is taken as 1 in the denominator.
struct Biquad {
    double b0, b1, b2, a1, a2;
    Complex at(double hz, double rate) const
    {
        // `z1` is z⁻¹ evaluated on the unit circle at the given frequency. The next line is the
        // ratio of the two quadratics in z⁻¹.
        const Complex z1 = std::polar(1.0, -2.0 * kPi * hz / rate);
        return (b0 + b1 * z1 + b2 * z1 * z1) / (1.0 + a1 * z1 + a2 * z1 * z1);
    }
};

Biquad butterworth(double hz, double rate, bool lowPass)
{
    // Clamps the corner to 20–20000 Hz, keeps it 100 Hz below Nyquist and truncates it to a whole
    // hertz, then floors it at 20 Hz once more. At 22050 Hz the top corner is 10925 Hz; at 44100
    // Hz the 20000 Hz limit applies first.
    hz = std::max(20.0, std::trunc(std::min(std::clamp(hz, 20.0, 20000.0), rate / 2 - 100)));
    const double w0 = 2 * kPi * hz / rate;
    // Multiplying by 0.70710677 equals sin(w0)/(2Q) with the Butterworth Q of 1/√2.
    const double alpha = std::sin(w0) * 0.70710677;
    // 0.5 + beta equals 1/(1+alpha). This makes gamma equal cos(w0)/(1+alpha), giving a1 =
    // -2cos(w0)/(1+alpha) and a2 = (1-alpha)/(1+alpha), the normalised cookbook denominator.
    const double beta = 0.5 * (1 - alpha) / (1 + alpha);
    const double gamma = (0.5 + beta) * std::cos(w0);
    // For a low-pass, 2·kappa equals (1-cos w0)/(2(1+alpha)), the cookbook b0. For a high-pass it
    // equals (1+cos w0)/(2(1+alpha)), with the middle coefficient negated.
    const double kappa = lowPass ? (0.5 + beta - gamma) / 4 : (0.5 + beta + gamma) / 4;
    return {2 * kappa, lowPass ? 4 * kappa : -4 * kappa, 2 * kappa, -2 * gamma, 2 * beta};
}

Biquad allpass(double hz, double q, double rate)
{
    // Unlike the crossover filters, the allpass corner is floored at 28 Hz and has no Nyquist
    // limit.
    hz = std::clamp(std::trunc(hz), 28.0, 20000.0);
    const double w0 = 2 * kPi * hz / rate;
    const double alpha = std::sin(w0) / (2 * q);
    const double h = 1 + alpha;
    // The numerator is the denominator with its coefficients reversed. That gives a magnitude of
    // exactly 1 at every frequency, so the filter changes only phase.
    return {(1 - alpha) / h, -2 * std::cos(w0) / h, 1, -2 * std::cos(w0) / h, (1 - alpha) / h};
}

Complex bandResponse(const EngineParams& p, int b, double hz, double rate)
{
    const MultibandBandParams& band = p.bands[b];
    Complex h = 1.0;
    if (band.lowPassOn) {
        const Complex lp = butterworth(band.upperCrossoverHz, rate, true).at(hz, rate);
        // Each filter is a Butterworth section squared, giving a Linkwitz-Riley response. Setting
        // the second flag squares it again, using four sections in total.
        h *= band.secondLowPass ? lp * lp * lp * lp : lp * lp;
    }
    if (band.highPassOn) {
        const Complex hp = butterworth(band.lowerCrossoverHz, rate, false).at(hz, rate);
        h *= band.secondHighPass ? hp * hp * hp * hp : hp * hp;
    }
    // Bit k of `allpassStages` enables stage k, so a value of 0 leaves the band with only its
    // low-pass and high-pass.
    for (int stage = 0; stage < 5; ++stage) {
        if (!(band.allpassStages >> stage & 1))
            continue;
        // Stage k sits at the crossover that band k's lower edge shares with band k - 1.
        h *= allpass(p.bands[stage].lowerCrossoverHz, p.multibandGlobal.allpassQ, rate).at(hz, rate);
    }
    return h;
}

// Sweeps 20 Hz to 20 kHz in log steps of 0.01, about 691 points. At each point it adds the complex
// responses of the bands whose off word is 0, so phase differences between bands show up as dips
// or bumps. It returns the largest absolute deviation of the sum's magnitude from 0 dB.
double worstDeviationDb(const EngineParams& p, double rate)
{
    double worst = 0;
    for (double logHz = std::log(20.0); logHz <= std::log(20000.0); logHz += 0.01) {
        const double hz = std::exp(logHz);
        Complex sum = 0.0;
        for (int b = 0; b < 5; ++b)
            if (p.bands[b].off == 0)
                sum += bandResponse(p, b, hz, rate);
        // Taking the absolute value counts a peak and a dip of the same size equally. A sum that
        // cancels to zero gives an infinite deviation, which fails any bound.
        worst = std::max(worst, std::fabs(20 * std::log10(std::abs(sum))));
    }
    return worst;
}

// Three sample rates are tried because both the crossover corner clamp and the warping of the
// digital filters depend on the rate.
TEST(Presets, SummedBandSplitIsFlat)
{
    for (int n = 0; n < kPresetCount; ++n) {
        for (double rate : {44100.0, 48000.0, 96000.0}) {
            SCOPED_TRACE(testing::Message() << "preset " << n << " at " << rate);
            EXPECT_LT(worstDeviationDb(enginePresets[n], rate), 0.25);
        }
    }
}

TEST(Presets, SplitWithoutPhaseCompensationIsNotFlat)
{
    // Guards the flatness check itself: the five-band split needs its allpasses.
    EngineParams p = enginePresets[15];
    for (MultibandBandParams& band : p.bands)
        band.allpassStages = 0;
    // With every allpass stage cleared, the summed split must deviate by more than 1 dB. This
    // shows the 0.25 dB bound above depends on phase compensation.
    EXPECT_GT(worstDeviationDb(p, 48000.0), 1.0);
}

}  // namespace
