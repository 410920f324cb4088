// The engine's 2048-byte parameter record and every block inside it.
//
// The record is a stored format: built-in presets, settings files and the
// plug-in state all hold these exact bytes (little-endian), so every block is
// packed and its size and offsets are pinned by static_asserts below. Fields
// named reservedNN (NN = byte offset inside the block) are carried unread.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kMaxInstances = 20;
// Size of the whole stored record. The assert on EngineParams below checks that its blocks fill
// exactly this many bytes, so one block cannot grow unless another shrinks.
constexpr int kRecordBytes = 2048;
constexpr int kMaxChunkFrames = 2048;
// Number of built-in presets. presets.cpp builds one full EngineParams record for each entry of a
// table of this length.
constexpr int kPresetCount = 20;

// The size and offset asserts below count every float field as four bytes, so a platform with a
// different float size fails to build instead of misreading the record.
static_assert(sizeof(float) == 4, "the record stores IEEE 754 singles");

#pragma pack(push, 1)

// Peaking-filter settings shared by the user filters, the equaliser and the
// multiband side chains.
struct EqBand {
    // Gains here are linear factors. The presets convert decibels with 10^(dB/20), so +1.5 dB is
    // stored as about 1.189.
    float gain;       // linear gain at the centre frequency
    float q;
    float frequency;  // Hz
    // The presets leave the equaliser's ten bands on but set this on the two user filters and on
    // each multiband side-chain pair.
    int32_t off;      // non-zero: the filter passes the signal unchanged
};

struct EngineHeader {
    int32_t nominalSampleRate;  // carried unchanged; the live rate is set separately
    int32_t bypass;             // 1: only the user gains run
};

// highPassOff and off are separate switches. The presets turn the input high-pass on or off per
// preset while keeping the block itself on (off = 0).
struct InputParams {
    float gain;
    float highPassHz;
    int32_t highPassOff;
    int32_t off;
};

struct OutputParams {
    float gain[2];
    float delayMs[2];
    int32_t invert[2];
    int32_t off;
};

struct UserParams {
    float gain[2];
    EqBand filters[2];
    int32_t position;  // 0 before the equaliser, 1 after the multiband, else not run
    int32_t off;
};

// The 80 reserved bytes put version at byte 80 of the block and 180 of the record. The presets
// zero-fill name and description and copy at most 255 characters into them, so each keeps a
// terminating zero.
struct PresetInfo {
    char reserved[80];
    int32_t version;
    char name[256];
    char description[256];
};

// The presets write the emphasis and de-emphasis gains as reciprocal pairs: 0.251189 x 3.98107 and
// 1.99526 x 0.501187 are both about 1.
struct QagcParams {
    float emphasisLowGain;
    float deemphasisLowGain;
    float emphasisHighGain;
    float deemphasisHighGain;
    float threshold;
    // Stored as 1 / ratio, so 0.5 is 2:1. The multiband bands and the widener's compressor use the
    // same convention.
    float ratioInverse;
    float attackMs;
    float releaseMs;
    float makeupGain;
    // Carried unread, but the presets still write 1.0 here, so that value ends up in every
    // built-in preset's bytes.
    float reserved36;
    float reserved40;
    float reserved44;
    int32_t sideChain;
    int32_t reserved52;
    int32_t off;
};

struct EqParams {
    EqBand bands[10];
    int32_t off;
};

struct NoisegateParams {
    float attack;
    float release;
    float hysteresis;
    float floorGain;
    float threshold;
    int32_t closeSpeed;
    int32_t off;
};

// buildPreset sets lowPassHz and highPassHz to the same widener crossover, 500 or 700 Hz in the
// shown table.
struct SwParams {
    float threshold;
    float ratioInverse;
    float attackMs;
    float releaseMs;
    float makeupGain;
    float reserved20;
    int32_t reserved24;
    int32_t reserved28;
    int32_t reserved32;
    int32_t compressorOff;
    float lowPassHz;
    float highPassHz;
    float detectLowShelfGain;
    float detectHighShelfGain;
    float midGain;
    float width;
    float lowBandGain;
    float highBandGain;
    int32_t bypass;  // 1: widener bypassed
};

// Five of these follow one another from byte 1024. Bands beyond a preset's band count are still
// filled in, with both crossovers at 20 kHz, type 3 and off set.
struct MultibandBandParams {
    int32_t bandNumber;
    int32_t type;  // 0 compressor, 1 lookahead limiter, 2 clipper, 3 plain gain
    int32_t lowPassOn;
    int32_t highPassOn;
    int32_t secondLowPass;
    int32_t secondHighPass;
    // The presets set bits 1 to bandCount - 1 except the band's own stages b and b + 1. For band 1
    // of four bands only bit 3 remains (0x08), and bit 0 is never set.
    uint8_t allpassStages;  // bit k: phase-compensation stage k active
    // These four single bytes fill offsets 24 to 27 so the crossover floats start at 28. Widening
    // any of them moves every later field of the band.
    uint8_t reserved25;
    uint8_t topology;
    int8_t singleBandLowPass;
    // The presets give the last active band an upper edge of 20000 Hz with lowPassOn cleared, and
    // band 0 no high-pass.
    float upperCrossoverHz;
    float lowerCrossoverHz;
    float plainGain;
    // With threshold and output level both at 1, the ceiling is outputLevel / drive, so a -3 dB
    // ceiling is stored as a drive of about 1.413.
    float limiterDrive;
    float limiterThreshold;
    float limiterOutputLevel;
    float limiterReleaseMs;
    int32_t limiterOff;
    float threshold;
    float ratioInverse;
    float attackMs;
    float releaseMs;
    float makeupGain;
    float reserved80;
    int32_t reserved84;
    int32_t reserved88;
    int32_t reserved92;
    int32_t compressorOff;
    int32_t clipperSoft;
    // The presets pair a +2 dB drive (about 1.259) with a -2 dB output gain (about 0.794), so the
    // clipped band keeps its level.
    float clipperDrive;
    float clipperOutputGain;
    int32_t reserved112;
    // The presets write both filters at the band role's side-chain frequency with off set, so they
    // stay idle.
    EqBand eq[2];
    int32_t off;
};

struct MultibandGlobalParams {
    float harmonicsMix;
    float harmonicsDrive;
    float harmonicsTarget;
    float harmonicsMaxGain;
    float harmonicsLowPassQ;
    float harmonicsLowPassHz;
    int32_t harmonicsSpeed;
    int32_t harmonicsOff;
    int32_t harmonicsToBand0;
    int32_t harmonicsToBand1;
    float allpassQ;
    // Three unread floats fill bytes 44 to 55, which puts delayMs at 56, as the assert below
    // requires.
    float reserved44[3];
    float delayMs;
    int32_t reserved60;
    int32_t off;
};

struct OutputcompParams {
    int32_t mode;  // 0 compressor, 1 lookahead limiter, 2 clipper, 3 fixed gain
    float limiterDrive;
    float limiterThreshold;
    float limiterOutputLevel;
    float limiterReleaseMs;
    int32_t limiterOff;
    int32_t clipperSoft;
    float clipperDrive;
    float clipperOutputGain;
    int32_t reserved36;
    float outputGain;
    int32_t off;
};

struct KaraokeParams {
    int32_t combFilterOff;
    int32_t allpassFilterOff;
    int32_t preDelayOff;
    float combGains[4];
    float dryGain;
    float wetGain;
    float reverbLevel;
    float echoFeedback;
    int32_t echoMs;
    int32_t preDelayMs;
    int32_t dampingHz;
    int32_t echoLowPassHz;
    int32_t off;
};

// Every field here is int32, threshold included. The presets store 40 for it and 1024 for fftSize.
struct FbxParams {
    int32_t analysisOff;
    int32_t threshold;
    int32_t cutInterval;
    int32_t reserved12;  // stored by the setter, read by nothing
    int32_t fftSize;
    int32_t matchTolerance;
    int32_t peakTolerance;
    int32_t notchCount;
    int32_t off;
};

struct PitchParams {
    float ratio;
    int32_t frameSize;
    int32_t off;
};

// The presets leave firSet at 0, the spatial enhancer's IIR mode, or write 2 or 3 when they switch
// the enhancer on. firLength defaults to 512, the longest table length.
struct V3dParams {
    float directGain;
    float midGain;
    float sideGain;
    float crossWeight;
    int32_t midDelay;
    int32_t type;
    int32_t firLength;
    int32_t firSet;
    int32_t off;
};

// The blocks sit back to back with no padding (pack 1), in the order the offset asserts list.
// Inserting or reordering a member shifts every later block and no longer matches stored records.
struct EngineParams {
    EngineHeader header;
    InputParams input;
    OutputParams output;
    UserParams user;
    PresetInfo info;
    QagcParams qagc;
    EqParams eq;
    NoisegateParams noisegate;
    SwParams sw;
    MultibandBandParams bands[5];
    MultibandGlobalParams multibandGlobal;
    OutputcompParams outputcomp;
    KaraokeParams karaoke;
    FbxParams fbx;
    PitchParams pitch;
    V3dParams v3d;
};

#pragma pack(pop)

// Block sizes.
static_assert(sizeof(EqBand) == 16, "EqBand size");
static_assert(sizeof(EngineHeader) == 8, "EngineHeader size");
static_assert(sizeof(InputParams) == 16, "InputParams size");
static_assert(sizeof(OutputParams) == 28, "OutputParams size");
static_assert(sizeof(UserParams) == 48, "UserParams size");
// 596 = 80 reserved + 4 version + 256 name + 256 description.
static_assert(sizeof(PresetInfo) == 596, "PresetInfo size");
static_assert(sizeof(QagcParams) == 60, "QagcParams size");
static_assert(sizeof(EqParams) == 164, "EqParams size");
static_assert(sizeof(NoisegateParams) == 28, "NoisegateParams size");
static_assert(sizeof(SwParams) == 76, "SwParams size");
// EqBand pair at 116 takes 32 bytes, and off closes the block at 148 to 151.
static_assert(sizeof(MultibandBandParams) == 152, "MultibandBandParams size");
static_assert(sizeof(MultibandGlobalParams) == 68, "MultibandGlobalParams size");
static_assert(sizeof(OutputcompParams) == 48, "OutputcompParams size");
static_assert(sizeof(KaraokeParams) == 64, "KaraokeParams size");
static_assert(sizeof(FbxParams) == 36, "FbxParams size");
static_assert(sizeof(PitchParams) == 12, "PitchParams size");
static_assert(sizeof(V3dParams) == 36, "V3dParams size");
// The sixteen block sizes add up exactly: 8 + 16 + 28 + 48 + 596 + 60 + 164 + 28 + 76 + 5 x 152 +
// 68 + 48 + 64 + 36 + 12 + 36 = 2048, so no byte of the record is spare.
static_assert(sizeof(EngineParams) == kRecordBytes, "EngineParams size");

// Block offsets within the record.
static_assert(offsetof(EngineParams, header) == 0, "header offset");
// Each offset is the previous block's offset plus its size: input at 8 with 16 bytes puts output
// at 24.
static_assert(offsetof(EngineParams, input) == 8, "input offset");
static_assert(offsetof(EngineParams, output) == 24, "output offset");
static_assert(offsetof(EngineParams, user) == 52, "user offset");
static_assert(offsetof(EngineParams, info) == 100, "info offset");
static_assert(offsetof(EngineParams, qagc) == 696, "qagc offset");
static_assert(offsetof(EngineParams, eq) == 756, "eq offset");
static_assert(offsetof(EngineParams, noisegate) == 920, "noisegate offset");
static_assert(offsetof(EngineParams, sw) == 948, "sw offset");
// bands holds five 152-byte blocks from 1024 to 1783, so multibandGlobal begins at 1024 + 760 =
// 1784.
static_assert(offsetof(EngineParams, bands) == 1024, "bands offset");
static_assert(offsetof(EngineParams, multibandGlobal) == 1784, "multibandGlobal offset");
static_assert(offsetof(EngineParams, outputcomp) == 1852, "outputcomp offset");
static_assert(offsetof(EngineParams, karaoke) == 1900, "karaoke offset");
static_assert(offsetof(EngineParams, fbx) == 1964, "fbx offset");
static_assert(offsetof(EngineParams, pitch) == 2000, "pitch offset");
static_assert(offsetof(EngineParams, v3d) == 2012, "v3d offset");

// Fields other code addresses by offset: the fourteen validated words,
// the fields the host controls edit, and the spatial enhancer's filter set.
static_assert(offsetof(EngineParams, header.bypass) == 4, "header bypass");
static_assert(offsetof(EngineParams, input.off) == 20, "input off");
static_assert(offsetof(EngineParams, output.off) == 48, "output off");
static_assert(offsetof(EngineParams, user.position) == 92, "user position");
static_assert(offsetof(EngineParams, user.off) == 96, "user off");
static_assert(offsetof(EngineParams, info.version) == 180, "info version");
static_assert(offsetof(EngineParams, info.name) == 184, "info name");
static_assert(offsetof(EngineParams, info.description) == 440, "info description");
static_assert(offsetof(EngineParams, qagc.sideChain) == 744, "qagc sideChain");
static_assert(offsetof(EngineParams, qagc.off) == 752, "qagc off");
static_assert(offsetof(EngineParams, eq.off) == 916, "eq off");
static_assert(offsetof(EngineParams, noisegate.off) == 944, "noisegate off");
static_assert(offsetof(EngineParams, sw.width) == 1008, "sw width");
static_assert(offsetof(EngineParams, sw.bypass) == 1020, "sw bypass");
// Written as 1784 + 28 so that it agrees with the block-relative harmonicsOff assert further down.
static_assert(offsetof(EngineParams, multibandGlobal.harmonicsOff) == 1784 + 28, "harmonicsOff");
static_assert(offsetof(EngineParams, multibandGlobal.off) == 1848, "multiband off");
static_assert(offsetof(EngineParams, outputcomp.limiterThreshold) == 1860, "outputcomp threshold");
static_assert(offsetof(EngineParams, outputcomp.clipperOutputGain) == 1884, "outputcomp clip gain");
static_assert(offsetof(EngineParams, outputcomp.outputGain) == 1892, "outputcomp gain");
static_assert(offsetof(EngineParams, outputcomp.off) == 1896, "outputcomp off");
static_assert(offsetof(EngineParams, karaoke.off) == 1960, "karaoke off");
static_assert(offsetof(EngineParams, fbx.off) == 1996, "fbx off");
static_assert(offsetof(EngineParams, pitch.off) == 2008, "pitch off");
// v3d starts at 2012, so firSet at 2040 is its eighth four-byte field, and off fills the record's
// last bytes, 2044 to 2047.
static_assert(offsetof(EngineParams, v3d.firSet) == 2040, "v3d firSet");
static_assert(offsetof(EngineParams, v3d.off) == 2044, "v3d off");

static_assert(offsetof(MultibandBandParams, allpassStages) == 24, "band allpassStages");
static_assert(offsetof(MultibandBandParams, topology) == 26, "band topology");
static_assert(offsetof(MultibandBandParams, singleBandLowPass) == 27, "band singleBandLowPass");
static_assert(offsetof(MultibandBandParams, upperCrossoverHz) == 28, "band upper crossover");
static_assert(offsetof(MultibandBandParams, lowerCrossoverHz) == 32, "band lower crossover");
static_assert(offsetof(MultibandBandParams, plainGain) == 36, "band plainGain");
static_assert(offsetof(MultibandBandParams, limiterThreshold) == 44, "band limiterThreshold");
static_assert(offsetof(MultibandBandParams, limiterOff) == 56, "band limiterOff");
static_assert(offsetof(MultibandBandParams, threshold) == 60, "band threshold");
static_assert(offsetof(MultibandBandParams, makeupGain) == 76, "band makeupGain");
static_assert(offsetof(MultibandBandParams, compressorOff) == 96, "band compressorOff");
static_assert(offsetof(MultibandBandParams, clipperOutputGain) == 108, "band clipperOutputGain");
static_assert(offsetof(MultibandBandParams, eq) == 116, "band eq");
static_assert(offsetof(MultibandBandParams, off) == 148, "band off");
static_assert(offsetof(MultibandGlobalParams, harmonicsOff) == 28, "global harmonicsOff");
static_assert(offsetof(MultibandGlobalParams, allpassQ) == 40, "global allpassQ");
static_assert(offsetof(MultibandGlobalParams, delayMs) == 56, "global delayMs");
static_assert(offsetof(MultibandGlobalParams, off) == 64, "global off");
// off follows the ten 16-byte bands, 10 x 16 = 160.
static_assert(offsetof(EqParams, off) == 160, "eq block off");
