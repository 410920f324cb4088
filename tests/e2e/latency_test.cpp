// The delay the plug-in reports to a VST2 host (the effect's initialDelay)
// against the delay an impulse takes through it.
#include "vst2_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

using namespace tovan::host;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kRate = 48000;
constexpr int kBlock = 512;
constexpr int kImpulseAt = 1000;
// Chunk offsets of the on/off words of the two modules that delay on purpose.
constexpr std::size_t kRecord = 552;
constexpr std::size_t kMultibandOff = kRecord + 1848;
constexpr std::size_t kOutputCompressorOff = kRecord + 1896;

// Frames from an impulse to the first output sample that reaches a third of
// the response's peak (the earlier channel's), after a second of silence has
// drained what came before: where the delays put the impulse, past the
// chain's filters and the spatial enhancer's FIR ringing in.
int measuredDelay(Vst2Plugin& plugin) {
    const int frames = kRate + 4096;
    std::vector<float> in[2], out[2];
    for (int c = 0; c < 2; ++c) {
        in[c].assign(frames, 0.0f);
        in[c][kRate + kImpulseAt] = 0.5f;
        out[c].assign(frames, 0.0f);
    }
    for (int start = 0; start < frames; start += kBlock) {
        float* inputs[] = {in[0].data() + start, in[1].data() + start};
        float* outputs[] = {out[0].data() + start, out[1].data() + start};
        plugin.processReplacing(inputs, outputs, std::min(kBlock, frames - start));
    }
    int delay = frames;
    for (int c = 0; c < 2; ++c) {
        const auto response = out[c].begin() + kRate;
        float peak = 0.0f;
        for (auto it = response; it != out[c].end(); ++it) peak = std::max(peak, std::fabs(*it));
        const auto onset = std::find_if(response, out[c].end(), [&](float v) { return std::fabs(v) >= peak / 3.0f; });
        delay = std::min(delay, static_cast<int>(onset - response) - kImpulseAt);
    }
    return delay;
}

}  // namespace

// Instance n of a process starts on built-in profile n (ctest runs every test
// in a process of its own); each one's reported delay is what it measures.
TEST(PluginLatency, InitialDelayIsTheMeasuredDelayOfEveryBuiltInProfile) {
    Vst2Library library{TOVAN_PLUGIN_PATH};
    std::vector<std::unique_ptr<Vst2Plugin>> instances;
    for (int n = 0; n < 20; ++n) instances.push_back(library.open());
    for (int n = 0; n < 20; ++n) {
        SCOPED_TRACE(n);
        Vst2Plugin& plugin = *instances[static_cast<std::size_t>(n)];
        plugin.activate(kRate, kBlock);
        // At least the multiband's and the output compressor's 64 frames each.
        EXPECT_GE(plugin.initialDelay(), 128);
        EXPECT_EQ(measuredDelay(plugin), plugin.initialDelay());
        plugin.deactivate();
    }
}

// A restored chunk tells the host at once, while the plug-in runs; the
// engine's own switch does not move the delay.
TEST(PluginLatency, FollowsARestoredChunkAndNotTheEngineSwitch) {
    Vst2Library library{TOVAN_PLUGIN_PATH};
    auto plugin = library.open();
    plugin->activate(kRate, kBlock);
    const Bytes delayed = plugin->getChunk();
    Bytes undelayed = delayed;
    const std::int32_t off = 1;
    std::memcpy(undelayed.data() + kMultibandOff, &off, 4);
    std::memcpy(undelayed.data() + kOutputCompressorOff, &off, 4);

    plugin->setChunk(undelayed);
    EXPECT_EQ(plugin->initialDelay(), 0) << "both delaying modules off";
    EXPECT_EQ(measuredDelay(*plugin), 0);

    plugin->setChunk(delayed);
    EXPECT_EQ(plugin->initialDelay(), 128);
    EXPECT_EQ(measuredDelay(*plugin), 128);

    plugin->setParameter(0, 1.0f);  // "XAR On/Off": the engine switched off
    EXPECT_EQ(plugin->initialDelay(), 128);
    EXPECT_EQ(measuredDelay(*plugin), 128);
    plugin->deactivate();
}
