// The built Tovan plug-in, loaded and driven through its VST2 interface the
// way a host does.
#include "render.h"
#include "test_signal.h"
#include "vst2_host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace tovan::host;

namespace {

class TovanPlugin : public testing::Test {
protected:
    Vst2Library library{TOVAN_PLUGIN_PATH};
    std::unique_ptr<Vst2Plugin> plugin = library.open();
};

std::int32_t readInt32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    std::int32_t value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

float peakOf(const AudioData& audio) {
    float peak = 0.0f;
    for (const auto& channel : audio.channels)
        for (float v : channel)
            peak = std::fmax(peak, std::fabs(v));
    return peak;
}

}  // namespace

TEST_F(TovanPlugin, ReportsItsIdentity) {
    EXPECT_EQ(plugin->effectName(), "Tovan");
    EXPECT_EQ(plugin->vendorString(), "Velmarkstudio");
    EXPECT_EQ(plugin->productString(), "Tovan");
    EXPECT_EQ(plugin->uniqueId(), ('R' << 24) | ('q' << 16) | ('x' << 8) | 'e');
    EXPECT_EQ(fourCharCode(plugin->uniqueId()), "Rqxe");
    EXPECT_EQ(plugin->version(), 66048);
    EXPECT_EQ(plugin->vendorVersion(), 66048);
    EXPECT_EQ(plugin->vstVersion(), 2400);
    EXPECT_EQ(plugin->numInputs(), 2);
    EXPECT_EQ(plugin->numOutputs(), 2);
    EXPECT_EQ(describeEffectFlags(plugin->flags()), "editor replacing program-chunks no-sound-in-stop");
    EXPECT_EQ(plugin->category(), 1) << describeCategory(plugin->category());
    EXPECT_EQ(plugin->numPrograms(), 1);
    EXPECT_EQ(plugin->programName(0), "");
    EXPECT_EQ(plugin->numParams(), 7);
    // A fresh instance starts on a built-in profile: 64 frames of multiband
    // alignment and 64 in the output compressor.
    EXPECT_EQ(plugin->initialDelay(), 128);
    for (const char* midi : {"receiveVstEvents", "receiveVstMidiEvent", "sendVstEvents", "sendVstMidiEvent"})
        EXPECT_EQ(plugin->canDo(midi), -1) << midi;
}

// A new instance publishes what its slot's record implies: built-in preset 0
// widens by 6 dB and keeps its widener switched off.
TEST_F(TovanPlugin, PublishesSevenParametersAsTheRecordImplies) {
    struct Case {
        const char* name;
        const char* label;
        const char* display;
        float value;
    };
    const Case cases[] = {
        {"XAR On/Off", "XAR On/Off", "Enabled", 0.0f},
        {"Drive", "", "0", 0.5f},
        {"Ceiling", "", "0", 1.0f},
        {"Low Frequency Gain", "Low Frequency Gain", "0", 0.5f},
        {"High Frequency Gain", "High Frequency Gain", "0", 0.5f},
        {"Stereo Enhancement Amount", "Stereo Enhancement Amount", "6", 0.5f},
        {"Stereo Enhancement On/Off", "Stereo Enhancement On/Off", "Enabled", 0.0f},
    };
    ASSERT_EQ(plugin->numParams(), 7);
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(cases[i].name);
        const ParameterInfo p = plugin->parameter(i);
        EXPECT_EQ(p.name, cases[i].name);
        // The VST2 interface hands a host at most 24 bytes of label.
        EXPECT_EQ(p.label, std::string(cases[i].label).substr(0, 24));
        EXPECT_EQ(p.display, cases[i].display);
        EXPECT_FLOAT_EQ(p.value, cases[i].value);
    }
    EXPECT_TRUE(plugin->events().empty()) << "opening the instance told the host nothing";
}

TEST_F(TovanPlugin, HostParameterChangesShowInTheDisplayAndAreNotEchoed) {
    struct Case {
        int index;
        float value;
        const char* display;
    };
    plugin->clearEvents();
    for (const auto c : {Case{0, 1.0f, "Bypassed"}, Case{1, 0.75f, "5"}, Case{2, 0.5f, "-5"}, Case{3, 0.25f, "-6"},
                         Case{5, 0.5f, "6"}, Case{6, 1.0f, "Bypassed"}}) {
        SCOPED_TRACE(c.index);
        plugin->setParameter(c.index, c.value);
        EXPECT_FLOAT_EQ(plugin->getParameter(c.index), c.value);
        EXPECT_EQ(plugin->parameter(c.index).display, c.display);
    }
    EXPECT_TRUE(plugin->events().empty()) << "a change made by the host is not reported back to it";
}

TEST_F(TovanPlugin, RendersFiniteAudioOfTheInputLength) {
    const AudioData stereo = makeTestSignal(44100, 1.0);
    AudioData mono = stereo;
    mono.channels.pop_back();
    struct Case {
        const AudioData* input;
        int block;
    };
    for (const auto c : {Case{&stereo, 512}, Case{&stereo, 333}, Case{&stereo, 4096}, Case{&mono, 256}}) {
        SCOPED_TRACE(testing::Message() << c.input->channelCount() << " ch, block " << c.block);
        RenderOptions options;
        options.blockSize = c.block;
        const RenderResult result = renderThrough(*plugin, *c.input, options);
        EXPECT_EQ(result.output.channelCount(), c.input->channelCount());
        EXPECT_EQ(result.output.frameCount(), c.input->frameCount());
        EXPECT_EQ(result.nonFiniteSamples, 0u);
        EXPECT_GT(peakOf(result.output), 0.01f) << "the programme comes out audible";
    }
}

// Switched off, the engine hands back the input unchanged, as late as the
// processed audio would be, so the host's delay compensation still holds:
// with the reported delay taken out, the render is the input itself.
TEST_F(TovanPlugin, EngineSwitchedOffPassesAudioUnchangedAtTheReportedLatency) {
    const AudioData input = makeTestSignal(44100, 0.5);
    RenderOptions options;
    options.parameters = {{0, 1.0f}};  // "XAR On/Off" at 1: the engine is bypassed
    const RenderResult result = renderThrough(*plugin, input, options);
    ASSERT_EQ(result.output.channelCount(), 2);
    EXPECT_EQ(result.latencyFrames, 128);
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ(result.output.channels[ch], input.channels[ch]) << "channel " << ch;
}

TEST_F(TovanPlugin, StateChunkHasItsLayoutAndMovesBetweenInstances) {
    const std::vector<std::uint8_t> saved = plugin->getChunk();
    ASSERT_EQ(saved.size(), 4604u);
    EXPECT_EQ(std::vector<std::uint8_t>(saved.begin(), saved.begin() + 4), (std::vector<std::uint8_t>{0x00, 0x00, 0x7D, 0x45}));
    EXPECT_EQ(readInt32(saved, 4600), 66048);
    EXPECT_EQ(plugin->getChunk(true), saved) << "with one program, program and bank chunks agree";

    // A second live instance sits in the next engine slot with another preset,
    // so its state differs until the first one's chunk is restored into it.
    auto second = library.open();
    EXPECT_NE(second->getChunk(), saved);
    second->setChunk(saved);
    EXPECT_EQ(second->getChunk(), saved);
}
