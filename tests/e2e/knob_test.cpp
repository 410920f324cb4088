// Knobs turned during playback, as a host moves a parameter between its
// blocks: the low band's gain on a band of each type (compressor, limiter,
// clipper, plain gain), the drive, the ceiling in the limiter and the clipper
// mode and the stereo width, each jumped by 6 dB while a steady tone plays,
// in host blocks of 64, 512 and 1000 frames. No jump clicks (a sample step
// beyond 1.5 times the steady signal's, before or after it), the output
// settles where the knob set there from the start puts it, and a jump at the
// same frame gives the same output at every block size.
#include "StateBlob.h"
#include "playback.h"
#include "presets.h"
#include "vst2_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace tovan::host;
using e2e::Channels;
using e2e::largestStep;
using e2e::sameBits;

namespace {

constexpr int kRate = 48000;
// A jump once the fresh chain has settled, at a frame where every knob
// below stepped the output as it used to jump; the ramps have landed well
// before the stretch the levels are compared on.
constexpr int kJump = 14700;
constexpr int kEnd = 36000;
constexpr int kSteadyFrom = 9600;
constexpr int kSettledFrom = kEnd - 4800;
constexpr int kBlockSizes[] = {64, 512, 1000};

constexpr int kDrive = 1;
constexpr int kCeiling = 2;
constexpr int kLowGain = 3;
constexpr int kStereoWide = 5;
constexpr int kWidenerSwitch = 6;  // 1 widens

struct Knob {
    const char* name;
    int profile;
    int parameter;
    float span;   // the parameter's range in dB: normalised steps are dB / span
    float moveDb;
    double hz;
    float amplitude;
    bool side;  // the right channel carries the opposite of the left
};

const Knob kKnobs[] = {
    {"Low, compressor bands", 16, kLowGain, 24.0f, 6.0f, 60.0, 0.5f, false},
    {"Low, limiter bands", 19, kLowGain, 24.0f, 6.0f, 60.0, 0.5f, false},
    {"Low, clipper bands", 11, kLowGain, 24.0f, 6.0f, 60.0, 0.5f, false},
    {"Low, plain-gain bands", 14, kLowGain, 24.0f, 6.0f, 60.0, 0.5f, false},
    // Quiet enough that no dynamics react to the louder input.
    {"Drive", 14, kDrive, 20.0f, 6.0f, 100.0, 0.1f, false},
    {"Ceiling, limiter", 0, kCeiling, 10.0f, -6.0f, 100.0, 0.9f, false},
    {"Ceiling, clipper", 2, kCeiling, 10.0f, -6.0f, 100.0, 0.5f, false},
    {"Stereo Enhancement Amount", 5, kStereoWide, 12.0f, 6.0f, 500.0, 0.5f, true},
};

// The profile's state as the plug-in saves it after loading the profile:
// its record, and the gain offsets that put the band knobs at 0 dB.
std::vector<std::uint8_t> profileState(int profile) {
    ProcessorStateBlob blob{};
    blob.engineBlockSize = static_cast<float>(StateBlob::engineBlockBytes);
    blob.profileSlot = -1;
    blob.builtInProfileIndex = profile;
    blob.version = StateBlob::versionWord;
    const EngineParams& record = enginePresets[profile];
    blob.engine.record = record;
    int high = 0;
    for (int b = 4; b >= 1 && high == 0; --b)
        if (record.bands[b].off == 0) high = b;
    auto gainField = [](const MultibandBandParams& band, int type) {
        switch (type) {
            case 0: return band.makeupGain;
            case 1: return 1.0f / band.limiterThreshold;
            case 2: return band.clipperOutputGain;
            default: return band.plainGain;
        }
    };
    for (int t = 0; t < 4; ++t) {
        blob.engine.lowGainOffsets[t] = 1.0f - gainField(record.bands[0], t);
        blob.engine.highGainOffsets[t] = 1.0f - gainField(record.bands[high], t);
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&blob);
    return {bytes, bytes + sizeof blob};
}

// The tone through a fresh instance on the knob's profile, in host blocks
// cut at the jump; the knob is moved by its step at frame `jumpAt` (before
// the first block when 0).
Channels render(Vst2Library& library, const Knob& k, const Channels& in, int block, int jumpAt) {
    auto plugin = library.open();
    plugin->setChunk(profileState(k.profile));
    if (k.parameter == kStereoWide) plugin->setParameter(kWidenerSwitch, 1.0f);
    plugin->activate(kRate, block);
    const Channels out = e2e::playInBlocks(*plugin, in, block, {jumpAt}, [&](int) {
        plugin->setParameter(k.parameter, plugin->getParameter(k.parameter) + k.moveDb / k.span);
    });
    plugin->deactivate();
    return out;
}

float peak(const Channels& s, int from, int to) {
    float p = 0.0f;
    for (const auto& channel : s)
        for (auto i = static_cast<std::size_t>(from); i < static_cast<std::size_t>(to); ++i)
            p = std::max(p, std::fabs(channel[i]));
    return p;
}

}  // namespace

TEST(Knobs, JumpsGlideSettleAndSoundTheSameAtEveryBlockSize) {
    Vst2Library library{TOVAN_PLUGIN_PATH};
    for (const Knob& k : kKnobs) {
        SCOPED_TRACE(k.name);
        const Channels in = e2e::steadyTone(kEnd, kRate, k.hz, k.amplitude, k.side);
        const Channels out = render(library, k, in, kBlockSizes[0], kJump);
        for (int block : kBlockSizes) {
            SCOPED_TRACE(block);
            if (block != kBlockSizes[0]) {
                EXPECT_TRUE(sameBits(render(library, k, in, block, kJump), out));
            }
        }

        const float steady = std::max(largestStep(out, kSteadyFrom, kJump), largestStep(out, kSettledFrom, kEnd));
        EXPECT_LE(largestStep(out, kJump - 1, kEnd), 1.5f * steady);
        // The knob moved before any audio: where the jump's ramp must land.
        const Channels there = render(library, k, in, kBlockSizes[1], 0);
        const float settled = peak(out, kSettledFrom, kEnd), expected = peak(there, kSettledFrom, kEnd);
        EXPECT_NEAR(20.0f * std::log10(settled / expected), 0.0f, 0.01f);
        EXPECT_GT(std::fabs(20.0f * std::log10(settled / peak(out, kSteadyFrom, kJump))), 0.5f)
            << "the knob changes nothing";
    }
}
