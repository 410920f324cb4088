// The twenty built-in presets.
//
// Every preset starts from the same shared settings (sharedDefaults); the
// table below says only what makes each preset different: its description,
// its multiband layout, its output stage and the modules it switches on. The
// multiband bands take their dynamics settings from the frequency region they
// cover (bandRoleFor), so a three-, four- and five-band preset all voice their
// bass, mids and highs the same way.
#include "presets.h"

#include <cmath>
#include <cstring>

namespace {

float dbToGain(double db)
{
    return static_cast<float>(std::pow(10.0, db / 20.0));
}

// Frequency regions a multiband band can cover, low to high.
enum BandRole { Bass, LowMid, Mid, Presence, Air };

struct RoleSettings {
    float compThresholdDb;
    float compRatio;
    float compAttackMs;
    float compReleaseMs;
    float compMakeupDb;
    float limiterCeilingDb;  // peak level the band's limiter holds
    float limiterReleaseMs;
    float sideChainHz;       // centre of the (idle) side-chain peaking filters
};

// Slower time constants toward the bass so the compressors do not modulate
// low notes; gentle 2:1 ratios above the bass, ceilings that only catch peaks.
constexpr RoleSettings roleSettings[] = {
    //        thr dB  ratio  att ms  rel ms  makeup  ceiling  lim rel  side-chain Hz
    /*Bass*/     {-18.f, 3.f, 30.f, 300.f, 2.5f, -2.f, 200.f, 60.f},
    /*LowMid*/   {-18.f, 2.f, 20.f, 250.f, 2.f, -3.f, 150.f, 200.f},
    /*Mid*/      {-16.f, 2.f, 10.f, 200.f, 2.f, -3.f, 100.f, 1000.f},
    /*Presence*/ {-16.f, 2.f, 5.f, 150.f, 2.f, -4.f, 60.f, 3500.f},
    /*Air*/      {-18.f, 2.f, 3.f, 100.f, 2.f, -6.f, 40.f, 10000.f},
};

// How a preset voices its bands beyond the role defaults.
enum BandStyle {
    Standard,
    SlowLeveling,   // multiband compressors that ride level like an AGC
    SmallSpeaker,   // bass limited well below full scale to spare small drivers
};

// Bass-harmonics voicing: the low-pass picks the bass the generator works on.
enum HarmonicsVoicing { Balanced, DeepSub, SmallDriver };

struct HarmonicsSettings {
    float lowPassHz;
    float lowPassQ;
    float mix;
    float drive;
};

constexpr HarmonicsSettings harmonicsSettings[] = {
    /*Balanced*/    {100.f, 1.41f, 0.5f, 2.f},
    /*DeepSub*/     {60.f, 1.46f, 0.5f, 2.f},
    /*SmallDriver*/ {150.f, 1.3f, 0.7f, 2.5f},
};

enum AgcMode { AgcOff, AgcOn, AgcLeveler };

struct EqChange {
    int band;
    float db;  // 0 marks an unused entry
    float q;
};

struct PresetRow {
    const char* description;
    const char* bandTypes;  // one digit per active band: 0 comp, 1 limiter, 2 clipper, 3 gain
    float crossovers[5];    // band 0's lower edge, then the upper edge of each band but the last
    BandStyle style;
    int outputMode;
    bool outputSoftClip;
    float outputGainDb;
    bool harmonics;
    HarmonicsVoicing voicing;
    AgcMode agc;
    int spatialSet;          // -1: spatial enhancer off
    bool widener;
    float widenerCrossoverHz;
    float inputGain;
    bool inputHighPass;
    int userPosition;
    EqChange eq[6];
};

// clang-format off
const PresetRow presetTable[kPresetCount] = {
    // description                              bands    crossovers (Hz)                 style         out soft  out dB harm  voicing      agc         v3d wide  sw Hz  input     in HP  user  equaliser changes (band, dB, Q)
    {"4 band AGC with Vsub example",            "0000",  {32, 100, 300, 3000},           SlowLeveling, 1, false, 2.2f, true,  DeepSub,     AgcOff,     -1, false, 500.f, 1.f,      false, 1, {}},
    {"5 band advanced xover compressors",       "00000", {30, 90, 280, 1000, 7000},      Standard,     1, false, 3.7f, true,  Balanced,    AgcOff,     -1, false, 500.f, 1.f,      false, 1, {}},
    {"3 band Limiter with VSub example",        "111",   {35, 140, 3000},                Standard,     2, true,  0.f,  true,  DeepSub,     AgcOff,     -1, false, 500.f, 1.f,      false, 0, {}},
    {"3 band Limiter soft clip example",        "111",   {20, 140, 3000},                Standard,     2, true,  0.f,  false, Balanced,    AgcOff,     -1, false, 500.f, 1.f,      false, 0, {}},
    // Movie: body and dialogue presence up, boxiness down, effects sparkle.
    {"XAR Movie Mode example",                  "030",   {28, 120, 5000},                Standard,     1, false, 2.2f, true,  Balanced,    AgcOn,      -1, true,  500.f, 1.f,      false, 0,
        {{2, 1.5f, 1.f}, {4, -1.5f, 1.2f}, {6, 2.f, 1.f}, {7, 1.5f, 1.f}, {8, 1.f, 1.f}, {9, 2.f, 0.8f}}},
    // Headphones: a little more low bass, less honk and sibilance.
    {"Headphone example",                       "030",   {40, 141, 6000},                Standard,     1, false, 0.f,  false, Balanced,    AgcOn,      -1, false, 700.f, 1.f,      true,  1,
        {{1, 2.f, 0.8f}, {2, -1.f, 1.f}, {4, -1.5f, 1.2f}, {8, -2.f, 1.4f}, {9, 1.f, 0.8f}}},
    // Gaming: mud down, footsteps and positional cues (3-6 kHz) up.
    {"Headphone Gaming V3D example",            "030",   {20, 110, 6000},                Standard,     1, false, 0.f,  true,  Balanced,    AgcOn,       2, false, 700.f, 1.f,      false, 1,
        {{2, -1.5f, 1.f}, {4, -1.f, 1.2f}, {7, 2.5f, 1.f}, {8, 1.5f, 1.f}, {9, 1.f, 0.8f}}},
    {"Speaker V3D example",                     "1111",  {26, 100, 300, 3000},           Standard,     1, false, 0.f,  true,  Balanced,    AgcOn,       3, false, 700.f, 1.f,      false, 0, {}},
    {"QAGC Leveler example",                    "1111",  {26, 100, 300, 3000},           Standard,     2, true,  0.f,  true,  Balanced,    AgcLeveler, -1, true,  500.f, 1.f,      false, 0, {}},
    {"3 band compressor starting point",        "000",   {32, 140, 4000},                Standard,     1, false, 0.f,  false, Balanced,    AgcOff,     -1, false, 500.f, 1.f,      false, 1, {}},
    {"3 band limiter starting point",           "111",   {32, 140, 4000},                Standard,     1, false, 0.f,  false, Balanced,    AgcOff,     -1, false, 500.f, 1.f,      false, 1, {}},
    // Clipping the low mids less muddies the mix: take a little out first.
    {"4 band soft clipper starting point",      "2220",  {20, 100, 300, 3000},           Standard,     1, false, 3.f,  true,  Balanced,    AgcOff,     -1, false, 500.f, 1.f,      false, 1,
        {{2, -1.5f, 1.f}}},
    {"4 band small speaker starting point",     "1100",  {50, 100, 300, 3000},           SmallSpeaker, 1, false, 2.2f, true,  SmallDriver, AgcOff,     -1, false, 500.f, 1.f,      false, 0, {}},
    // A small speaker cannot move air at 42 Hz; don't waste headroom on it.
    {"3 band small speaker starting point",     "100",   {60, 140, 4000},                SmallSpeaker, 1, false, 0.f,  true,  SmallDriver, AgcOff,     -1, false, 500.f, 1.f,      true,  0,
        {{0, -3.f, 1.f}}},
    {"4 band advanced xover starting point",    "3333",  {20, 100, 300, 3000},           Standard,     1, false, 0.f,  false, Balanced,    AgcOff,     -1, false, 500.f, 1.f,      false, 0, {}},
    {"5 band advanced xover starting point",    "33333", {20, 90, 280, 1000, 7000},      Standard,     1, false, 0.f,  false, Balanced,    AgcOff,     -1, false, 500.f, 1.f,      false, 0, {}},
    {"4 band advanced xover compressors",       "0000",  {20, 100, 300, 3000},           Standard,     1, false, 2.2f, false, Balanced,    AgcOff,     -1, false, 500.f, 1.f,      false, 0, {}},
    {"5 band advanced xover compressors",       "00000", {20, 90, 280, 1000, 7000},      Standard,     1, false, 3.7f, false, Balanced,    AgcOff,     -1, false, 500.f, 1.f,      false, 0, {}},
    {"4 band advanced xover limiters",          "1111",  {20, 100, 300, 3000},           Standard,     3, false, 0.f,  false, Balanced,    AgcOff,     -1, false, 500.f, 1.f,      false, 0, {}},
    {"5 band advanced xover limiters",          "11111", {20, 90, 280, 1000, 7000},      Standard,     3, false, 0.f,  false, Balanced,    AgcOff,     -1, false, 500.f, 1.41254f, false, 0, {}},
};
// clang-format on

constexpr float kEqFrequencies[10] = {42, 100, 205, 365, 631, 1287, 2091, 3513, 6166, 9733};
constexpr float kTopEdgeHz = 20000.f;

void copyText(char* field, size_t size, const char* text)
{
    std::memset(field, 0, size);
    std::strncpy(field, text, size - 1);
}

EqBand eqBand(float gain, float q, float frequency, int off)
{
    EqBand band;
    band.gain = gain;
    band.q = q;
    band.frequency = frequency;
    band.off = off;
    return band;
}

void setSharedInput(EngineParams& p)
{
    p.header.nominalSampleRate = 48000;
    p.header.bypass = 0;
    p.input = {1.f, 20.f, 1, 0};
    p.output = {{1.f, 1.f}, {0.f, 0.f}, {0, 0}, 0};
    p.user.gain[0] = p.user.gain[1] = 1.f;
    p.user.filters[0] = eqBand(1.f, 1.4f, 160.f, 1);
    p.user.filters[1] = eqBand(1.f, 1.4f, 4000.f, 1);
    p.user.position = 0;
    p.user.off = 0;
}

void setSharedInfo(EngineParams& p)
{
    p.info.version = 1;
    copyText(p.info.name, sizeof p.info.name, "Local Template 1");
}

// Emphasis shelves mirror the de-emphasis shelves, so the AGC is tonally flat
// until it compresses.
void setSharedAgc(QagcParams& q)
{
    q.emphasisLowGain = 0.251189f;
    q.deemphasisLowGain = 3.98107f;
    q.emphasisHighGain = 1.99526f;
    q.deemphasisHighGain = 0.501187f;
    q.threshold = 0.125893f;
    q.ratioInverse = 0.5f;
    q.attackMs = 38.f;
    q.releaseMs = 180.f;
    q.makeupGain = 1.58489f;
    q.reserved36 = 1.f;
    q.sideChain = 0;
    q.off = 1;
}

void setSharedEq(EqParams& eq)
{
    for (int k = 0; k < 10; ++k)
        eq.bands[k] = eqBand(1.f, 1.f, kEqFrequencies[k], 0);
    eq.off = 0;
}

void setSharedGateAndWidener(EngineParams& p)
{
    p.noisegate = {1.f, 79.f, 1.77828f, 0.316228f, 0.001f, 90, 1};

    SwParams& sw = p.sw;
    sw.threshold = 0.177828f;
    sw.ratioInverse = 0.5f;
    sw.attackMs = 0.f;
    sw.releaseMs = 90.f;
    sw.makeupGain = 1.f;
    sw.reserved20 = 1.f;
    sw.compressorOff = 0;
    sw.lowPassHz = 500.f;
    sw.highPassHz = 500.f;
    sw.detectLowShelfGain = 0.251189f;
    sw.detectHighShelfGain = 3.98107f;
    sw.midGain = 1.f;
    sw.width = 1.99526f;  // +6 dB
    sw.lowBandGain = 1.f;
    // The re-matrix halves the high band; this gain brings it back to unity.
    sw.highBandGain = 1.99526f;
    sw.bypass = 1;
}

void setSharedOutputStages(EngineParams& p)
{
    OutputcompParams& oc = p.outputcomp;
    oc.mode = 1;
    oc.limiterDrive = 1.f;
    oc.limiterThreshold = 1.f;
    oc.limiterOutputLevel = 1.f;
    oc.limiterReleaseMs = 100.f;
    oc.limiterOff = 0;
    oc.clipperSoft = 0;
    oc.clipperDrive = 1.f;
    oc.clipperOutputGain = 1.f;
    oc.reserved36 = 1;
    oc.outputGain = 1.f;
    oc.off = 0;

    KaraokeParams& k = p.karaoke;
    k.combFilterOff = 0;
    k.allpassFilterOff = 0;
    k.preDelayOff = 1;
    const float combGains[4] = {0.707946f, 0.891251f, 0.749894f, 0.841395f};
    std::memcpy(k.combGains, combGains, sizeof combGains);
    k.dryGain = 1.f;
    k.wetGain = 1.f;
    k.reverbLevel = 1.f;
    k.echoFeedback = 0.562341f;
    k.echoMs = 340;
    k.preDelayMs = 75;
    k.dampingHz = 8000;
    k.echoLowPassHz = 3000;
    k.off = 1;

    p.fbx = {0, 40, 500, 50, 1024, 4, 5, 10, 1};
    p.pitch = {1.f, 256, 0};
    // Set 0 runs the spatial enhancer's IIR mode; the FIR sets carry 512 taps.
    p.v3d = {1.f, 1.f, 1.f, 1.f, 4, 0, 512, 0, 1};
}

EngineParams sharedDefaults()
{
    EngineParams p;
    std::memset(&p, 0, sizeof p);
    setSharedInput(p);
    setSharedInfo(p);
    setSharedAgc(p.qagc);
    setSharedEq(p.eq);
    setSharedGateAndWidener(p);
    setSharedOutputStages(p);
    return p;
}

BandRole bandRoleFor(int band, int bandCount)
{
    static constexpr BandRole three[] = {Bass, Mid, Presence};
    static constexpr BandRole four[] = {Bass, LowMid, Mid, Presence};
    static constexpr BandRole five[] = {Bass, LowMid, Mid, Presence, Air};
    if (bandCount <= 3)
        return three[band < 3 ? band : 2];
    if (bandCount == 4)
        return four[band < 4 ? band : 3];
    return five[band];
}

// Phase compensation for the parallel band split. Each band is a Linkwitz-Riley
// band-pass of the input; adjacent bands sum to a second-order allpass at their
// shared crossover. For the sum to stay flat every band must carry the same
// phase rotation from every crossover, so a band runs the allpass stage of each
// crossover it does not itself straddle: stage k sits at the crossover between
// bands k - 1 and k, band b straddles stages b and b + 1, and stage 0 (band 0's
// lower edge) is never needed because band 0 has no high-pass. With every band
// at unity the sum then stays within 0.2 dB of flat for all preset crossovers.
uint8_t compensatingStages(int band, int bandCount)
{
    uint8_t bits = 0;
    for (int stage = 1; stage < bandCount; ++stage)
        if (stage != band && stage != band + 1)
            bits |= static_cast<uint8_t>(1u << stage);
    return bits;
}

void setBandDynamics(MultibandBandParams& b, BandRole role, BandStyle style)
{
    const RoleSettings& r = roleSettings[role];
    const bool slow = style == SlowLeveling;
    b.threshold = dbToGain(slow ? r.compThresholdDb - 4.f : r.compThresholdDb);
    b.ratioInverse = 1.f / (slow ? 3.f : r.compRatio);
    b.attackMs = slow ? 2.f * r.compAttackMs : r.compAttackMs;
    b.releaseMs = slow ? 2.f * r.compReleaseMs : r.compReleaseMs;
    b.makeupGain = dbToGain(slow ? r.compMakeupDb + 1.5f : r.compMakeupDb);
    b.compressorOff = 0;

    // Threshold and output level stay equal (unity gain below the ceiling);
    // the drive sets the ceiling at outputLevel / drive.
    const float ceilingDb = (style == SmallSpeaker && role == Bass) ? -6.f : r.limiterCeilingDb;
    b.limiterDrive = dbToGain(-ceilingDb);
    b.limiterThreshold = 1.f;
    b.limiterOutputLevel = 1.f;
    b.limiterReleaseMs = r.limiterReleaseMs;
    b.limiterOff = 0;

    // The soft clipper rounds off the top 2 dB and keeps the band's level.
    b.clipperSoft = 1;
    b.clipperDrive = dbToGain(2.0);
    b.clipperOutputGain = dbToGain(-2.0);
    b.plainGain = 1.f;

    b.eq[0] = eqBand(1.f, 1.f, r.sideChainHz, 1);
    b.eq[1] = eqBand(1.f, 1.f, r.sideChainHz, 1);
}

void setBand(MultibandBandParams& b, int band, const PresetRow& row)
{
    const int bandCount = static_cast<int>(std::strlen(row.bandTypes));
    const bool active = band < bandCount;
    b.bandNumber = band;
    b.reserved80 = 1.f;
    b.reserved84 = 0;
    b.reserved88 = 1;
    b.reserved92 = 1;
    b.topology = 0;
    setBandDynamics(b, bandRoleFor(band, bandCount), row.style);

    if (!active) {
        // Parked above the last active band, as plain unity gain.
        b.type = 3;
        b.lowerCrossoverHz = kTopEdgeHz;
        b.upperCrossoverHz = kTopEdgeHz;
        b.highPassOn = 1;
        b.lowPassOn = 0;
        b.allpassStages = 0;
        b.off = 1;
        return;
    }
    const bool last = band == bandCount - 1;
    b.type = row.bandTypes[band] - '0';
    b.lowerCrossoverHz = row.crossovers[band];
    b.upperCrossoverHz = last ? kTopEdgeHz : row.crossovers[band + 1];
    // Band 0's lower edge is not cut: with the bass harmonics on, the final
    // high-pass at that edge already clears the subsonics from the sum.
    b.highPassOn = band > 0 ? 1 : 0;
    b.lowPassOn = last ? 0 : 1;
    b.allpassStages = compensatingStages(band, bandCount);
    b.off = 0;
}

void setMultibandGlobal(MultibandGlobalParams& g, const PresetRow& row)
{
    const HarmonicsSettings& h = harmonicsSettings[row.voicing];
    g.harmonicsMix = h.mix;
    g.harmonicsDrive = h.drive;
    g.harmonicsTarget = 0.1f;
    g.harmonicsMaxGain = 1.99526f;  // at most +6 dB of bass tracking
    g.harmonicsLowPassQ = h.lowPassQ;
    g.harmonicsLowPassHz = h.lowPassHz;
    // The leveller rides slowly; its bass tracking follows at the same pace.
    g.harmonicsSpeed = row.agc == AgcLeveler ? 30 : 50;
    g.harmonicsOff = row.harmonics ? 0 : 1;
    g.harmonicsToBand0 = 1;
    g.harmonicsToBand1 = 0;
    g.allpassQ = 1.f;
    g.reserved44[0] = 0.f;
    g.reserved44[1] = 1.f;
    g.reserved44[2] = 0.5f;
    g.delayMs = 0.f;
    g.reserved60 = 0;
    g.off = 0;
}

void setAgc(QagcParams& q, AgcMode mode)
{
    q.off = mode == AgcOff ? 1 : 0;
    if (mode != AgcLeveler)
        return;
    q.threshold = 0.0251189f;
    q.attackMs = 99.f;
    q.releaseMs = 2220.f;
    q.makeupGain = 3.98107f;
}

void setOutputcomp(OutputcompParams& oc, const PresetRow& row)
{
    oc.mode = row.outputMode;
    oc.clipperSoft = row.outputSoftClip ? 1 : 0;
    oc.outputGain = dbToGain(row.outputGainDb);
}

void applyEqChanges(EqParams& eq, const EqChange (&changes)[6])
{
    for (const EqChange& c : changes) {
        if (c.db == 0.f)
            continue;
        eq.bands[c.band].gain = dbToGain(c.db);
        eq.bands[c.band].q = c.q;
    }
}

EngineParams buildPreset(int n)
{
    const PresetRow& row = presetTable[n];
    EngineParams p = sharedDefaults();
    copyText(p.info.description, sizeof p.info.description, row.description);

    p.input.gain = row.inputGain;
    p.input.highPassOff = row.inputHighPass ? 0 : 1;
    p.user.position = row.userPosition;

    setAgc(p.qagc, row.agc);
    applyEqChanges(p.eq, row.eq);
    p.sw.bypass = row.widener ? 0 : 1;
    p.sw.lowPassHz = row.widenerCrossoverHz;
    p.sw.highPassHz = row.widenerCrossoverHz;

    for (int b = 0; b < 5; ++b)
        setBand(p.bands[b], b, row);
    setMultibandGlobal(p.multibandGlobal, row);
    setOutputcomp(p.outputcomp, row);

    if (row.spatialSet >= 0) {
        p.v3d.firSet = row.spatialSet;
        p.v3d.off = 0;
    }
    return p;
}

}  // namespace

const EngineParams enginePresets[kPresetCount] = {
    buildPreset(0),  buildPreset(1),  buildPreset(2),  buildPreset(3),  buildPreset(4),
    buildPreset(5),  buildPreset(6),  buildPreset(7),  buildPreset(8),  buildPreset(9),
    buildPreset(10), buildPreset(11), buildPreset(12), buildPreset(13), buildPreset(14),
    buildPreset(15), buildPreset(16), buildPreset(17), buildPreset(18), buildPreset(19),
};
