// The plug-in's audio path as a host drives it: host blocks of any size,
// the engine's own bypass, and host audio that carries NaN or infinity.
#include "render.h"
#include "test_signal.h"
#include "vst2_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace tovan::host;

namespace {

class TovanAudioPath : public testing::Test {
protected:
    Vst2Library library{TOVAN_PLUGIN_PATH};
    std::unique_ptr<Vst2Plugin> plugin = library.open();
};

}  // namespace

// The bypassed engine delays the input by exactly the reported latency and
// changes nothing else, whatever the host's block size: with that delay taken
// out, the render is the input itself.
TEST_F(TovanAudioPath, EngineBypassIsBitExactAtEveryBlockSize) {
    const AudioData input = makeTestSignal(48000, 0.3);
    for (int block : {1, 64, 2048, 2049, 5000}) {
        SCOPED_TRACE(block);
        auto fresh = library.open();
        plugin.swap(fresh);
        fresh.reset();
        RenderOptions options;
        options.blockSize = block;
        options.parameters = {{0, 1.0f}};  // "XAR On/Off" at 1: the engine runs its bypass path
        const RenderResult result = renderThrough(*plugin, input, options);
        ASSERT_EQ(result.output.channelCount(), 2);
        EXPECT_EQ(result.latencyFrames, 128);
        for (int ch = 0; ch < 2; ++ch)
            EXPECT_TRUE(result.output.channels[ch] == input.channels[ch]) << "channel " << ch;
    }
}

TEST_F(TovanAudioPath, NonFiniteHostSamplesDoNotPoisonTheOutput) {
    AudioData input = makeTestSignal(48000, 1.0);
    input.channels[0][1000] = std::numeric_limits<float>::quiet_NaN();
    input.channels[1][1001] = std::numeric_limits<float>::infinity();
    for (int block : {333, 4096}) {
        SCOPED_TRACE(block);
        RenderOptions options;
        options.blockSize = block;
        const RenderResult result = renderThrough(*plugin, input, options);
        EXPECT_EQ(result.nonFiniteSamples, 0u);
        float tail = 0.0f;
        for (std::size_t i = 40000; i < 48000; ++i) tail = std::fmax(tail, std::fabs(result.output.channels[0][i]));
        EXPECT_GT(tail, 0.01f) << "the programme is still audible after the bad samples";
    }
}
