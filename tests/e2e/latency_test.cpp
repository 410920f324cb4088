// The delay the plug-in reports to a VST2 host (the effect's initialDelay)
// against the delay an impulse takes through it, and a render that takes
// that delay out again.
#include "presets.h"
#include "render.h"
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

// Frames from `from` to the first sample that reaches a third of the peak
// after it: where the delays put an impulse, past the chain's filters and the
// spatial enhancer's FIR ringing in.
int onsetAfter(const std::vector<float>& channel, std::size_t from) {
    const auto response = channel.begin() + static_cast<std::ptrdiff_t>(from);
    float peak = 0.0f;
    for (auto it = response; it != channel.end(); ++it) peak = std::max(peak, std::fabs(*it));
    return static_cast<int>(std::find_if(response, channel.end(), [&](float v) { return std::fabs(v) >= peak / 3.0f; })
                            - response);
}

// Frames from an impulse to its response's onset on the earlier channel,
// after a second of silence has drained what came before.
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
    return std::min(onsetAfter(out[0], kRate), onsetAfter(out[1], kRate)) - kImpulseAt;
}

// A second of silence, then an impulse on both channels, then room for its response.
AudioData impulseFile(int rate) {
    AudioData audio;
    audio.sampleRate = rate;
    audio.channels.assign(2, std::vector<float>(static_cast<std::size_t>(rate) + 4096, 0.0f));
    for (auto& channel : audio.channels) channel[static_cast<std::size_t>(rate + kImpulseAt)] = 0.5f;
    return audio;
}

std::vector<std::uint8_t> bareRecord(const EngineParams& record) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
    return std::vector<std::uint8_t>(bytes, bytes + sizeof record);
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

// A render takes the reported delay out: the impulse comes out where it went
// in and the file keeps its length, for every built-in profile and for a
// record with both delaying modules off, which is rendered as it comes out.
// Each record arrives as a chunk on an instance whose slot holds the
// previous case's record, and the last case's rate moves the output stage's
// delay, so a delay read before the chunk or the rate is caught.
TEST(PluginLatency, RenderPutsAnImpulseBackWhereItWas) {
    struct Case {
        std::string what;
        EngineParams record;
        int rate;
        int block;
        int latency;  // -1: whatever the profile reports, at least 128
    };
    std::vector<Case> cases;
    const int blocks[] = {512, 100, 333};
    for (int p = 0; p < kPresetCount; ++p)
        cases.push_back({"built-in profile " + std::to_string(p), enginePresets[p], kRate, blocks[p % 3], -1});
    EngineParams undelayed = enginePresets[0];
    undelayed.multibandGlobal.off = 1;
    undelayed.outputcomp.off = 1;
    cases.push_back({"delaying modules off", undelayed, kRate, kBlock, 0});
    EngineParams outputDelay = enginePresets[0];
    outputDelay.output.off = 0;
    outputDelay.output.delayMs[0] = outputDelay.output.delayMs[1] = 1.0f;
    cases.push_back({"output stage 1 ms at 96 kHz", outputDelay, 96000, kBlock, 64 + 64 + 96});

    Vst2Library library{TOVAN_PLUGIN_PATH};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto plugin = library.open();
        const AudioData input = impulseFile(c.rate);
        RenderOptions options;
        options.sampleRate = c.rate;
        options.blockSize = c.block;
        options.chunk = bareRecord(c.record);
        const RenderResult result = renderThrough(*plugin, input, options);
        EXPECT_EQ(result.latencyFrames, plugin->initialDelay());
        if (c.latency < 0)
            EXPECT_GE(result.latencyFrames, 128);
        else
            EXPECT_EQ(result.latencyFrames, c.latency);
        const std::size_t frames = input.frameCount();
        EXPECT_EQ(result.blocks, (frames + static_cast<std::size_t>(result.latencyFrames) + c.block - 1) / c.block)
            << "the silence fed after the input is the delay's length";
        ASSERT_EQ(result.output.frameCount(), frames);
        const auto drained = static_cast<std::size_t>(c.rate);
        EXPECT_EQ(std::min(onsetAfter(result.output.channels[0], drained), onsetAfter(result.output.channels[1], drained)),
                  kImpulseAt);
    }
}
