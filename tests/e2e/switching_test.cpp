// Switching during playback, as a host does it between its blocks: the
// plug-in's own on/off parameter, the host's bypass and the widener's switch,
// each switched away and back while a steady signal plays, in host blocks of
// 64, 512 and 1000 frames. No switch leaves a gap (a run of exact zeros the
// input lacks) or a click (a sample step beyond 1.5 times the steady
// signal's), and a switch at the same frame gives the same output at every
// block size.
#include "playback.h"
#include "presets.h"
#include "vst2_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

using namespace tovan::host;
using e2e::Channels;
using e2e::largestStep;
using e2e::sameBits;

namespace {

constexpr int kRate = 48000;
// Away at 300 ms, once the fresh chain has settled; back at 500 ms; then
// long enough for the chain to come back and settle again.
constexpr int kAway = 14400;
constexpr int kBack = 24000;
constexpr int kEnd = 36000;
// Where the signal is steady: processed before the first switch, and in the
// other state once the first crossfade is over.
constexpr int kSteadyFrom = 9600;
constexpr int kAwaySettled = kAway + 2400;
constexpr int kBlockSizes[] = {64, 512, 1000};

constexpr int kOnOff = 0;            // "XAR On/Off": 1 bypasses the engine
constexpr int kWidenerSwitch = 6;    // "Stereo Enhancement On/Off": 1 widens

struct Switch {
    const char* name;
    int profile;
    double hz;
    bool side;  // the right channel carries the opposite of the left
    std::function<void(Vst2Plugin&)> start;
    std::function<void(Vst2Plugin&, bool away)> flip;
};

const Switch kSwitches[] = {
    {"XAR On/Off", 0, 100.0, false, [](Vst2Plugin&) {},
     [](Vst2Plugin& p, bool away) { p.setParameter(kOnOff, away ? 1.0f : 0.0f); }},
    {"host bypass", 0, 100.0, false, [](Vst2Plugin&) {}, [](Vst2Plugin& p, bool away) { p.setBypass(away); }},
    {"Stereo Enhancement On/Off", 5, 500.0, true, [](Vst2Plugin& p) { p.setParameter(kWidenerSwitch, 1.0f); },
     [](Vst2Plugin& p, bool away) { p.setParameter(kWidenerSwitch, away ? 0.0f : 1.0f); }},
};

// The tone through a fresh instance on the switch's profile, switched away
// and back, in host blocks cut at the switches.
Channels render(Vst2Library& library, const Switch& s, const Channels& in, int block) {
    auto plugin = library.open();
    const auto* record = reinterpret_cast<const std::uint8_t*>(&enginePresets[s.profile]);
    plugin->setChunk(std::vector<std::uint8_t>(record, record + sizeof(EngineParams)));
    s.start(*plugin);
    plugin->activate(kRate, block);
    const Channels out =
        e2e::playInBlocks(*plugin, in, block, {kAway, kBack}, [&](int at) { s.flip(*plugin, at == kAway); });
    plugin->deactivate();
    return out;
}

int longestZeroRun(const Channels& s, int from) {
    int longest = 0;
    for (const auto& channel : s) {
        int run = 0;
        for (std::size_t i = static_cast<std::size_t>(from); i < channel.size(); ++i) {
            run = channel[i] == 0.0f ? run + 1 : 0;
            longest = std::max(longest, run);
        }
    }
    return longest;
}

}  // namespace

TEST(Switching, NoGapNoClickAndTheSameAtEveryBlockSize) {
    Vst2Library library{TOVAN_PLUGIN_PATH};
    for (const Switch& s : kSwitches) {
        SCOPED_TRACE(s.name);
        const Channels in = e2e::steadyTone(kEnd, kRate, s.hz, 0.5f, s.side);
        const Channels out = render(library, s, in, kBlockSizes[0]);
        for (int block : kBlockSizes) {
            SCOPED_TRACE(block);
            if (block != kBlockSizes[0]) {
                EXPECT_TRUE(sameBits(render(library, s, in, block), out));
            }
        }

        const float steady = std::max(largestStep(out, kSteadyFrom, kAway), largestStep(out, kAwaySettled, kBack));
        EXPECT_LE(largestStep(out, kAway - 1, kAwaySettled), 1.5f * steady) << "switching away";
        EXPECT_LE(largestStep(out, kBack - 1, kEnd), 1.5f * steady) << "switching back";
        // The latency's first frames are silent before the first input arrives.
        EXPECT_LE(longestZeroRun(out, kRate / 100), longestZeroRun(in, 0));
    }
}
