// The host against fixture libraries whose behaviour is known exactly: the
// probe effect (channel swap times a gain, delayed as asked) and three broken
// libraries.
#include "fixtures/probe_record.h"
#include "render.h"
#include "vst2_host.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

using namespace tovan::host;

namespace {

void* probeSymbol(const char* name) {
    // The host already has the probe loaded; this only finds the same copy.
    static void* library = dlopen(E2E_PROBE_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr)
        throw std::runtime_error("probe plug-in not loaded");
    return dlsym(library, name);
}

const ProbeRecord& probeRecord() {
    return *reinterpret_cast<const ProbeRecord* (*)()>(probeSymbol("tovanProbeRecord"))();
}

// The probe's delay from its next resume on, back to none at the end of the scope.
class ProbeDelay {
public:
    explicit ProbeDelay(int frames) { set(frames); }
    ~ProbeDelay() { set(0); }
    ProbeDelay(const ProbeDelay&) = delete;
    ProbeDelay& operator=(const ProbeDelay&) = delete;

private:
    static void set(int frames) { reinterpret_cast<void (*)(int)>(probeSymbol("tovanProbeSetDelay"))(frames); }
};

AudioData ramp(int channels, std::size_t frames) {
    AudioData audio;
    audio.sampleRate = 44100;
    audio.channels.assign(static_cast<std::size_t>(channels), std::vector<float>(frames));
    for (std::size_t i = 0; i < frames; ++i)
        for (int ch = 0; ch < channels; ++ch)
            audio.channels[ch][i] = static_cast<float>(i + 1) * (ch == 0 ? 1.0f : -1.0f);
    return audio;
}

class ProbeHost : public testing::Test {
protected:
    Vst2Library library{E2E_PROBE_PLUGIN};
    std::unique_ptr<Vst2Plugin> plugin = library.open();
};

}  // namespace

TEST(HostLoading, ReportsUnusableLibrariesClearly) {
    struct Case {
        const char* path;
        const char* reason;
    };
    const Case cases[] = {
        {"/nonexistent/libNothing.so", "cannot load"},
        {E2E_BROKEN_NO_ENTRY, "no VSTPluginMain"},
        {E2E_BROKEN_NULL_EFFECT, "returned null"},
        {E2E_BROKEN_BAD_MAGIC, "not a VST2 effect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            Vst2Library library(c.path);
            library.open();
            ADD_FAILURE() << "opened";
        } catch (const HostError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
}

// The probe reports the delay it adds; the render feeds that many frames of
// silence after the input and drops as many from the start, so the output
// lines up with the input whether the delay is shorter or longer than a block
// or the whole file. Consecutive cases change the delay, so one read before
// the probe's resume would be caught.
TEST_F(ProbeHost, RenderVisitsEveryFrameOnceAndTakesOutTheReportedDelay) {
    struct Case {
        int channels;
        std::size_t frames;
        int block;
        int delay;
    };
    for (const auto c : {Case{2, 1000, 1, 0}, Case{2, 1000, 7, 0}, Case{2, 1000, 512, 0}, Case{2, 1000, 1000, 0},
                         Case{2, 1000, 4096, 0}, Case{1, 777, 64, 0}, Case{2, 0, 64, 0}, Case{2, 1000, 512, 100},
                         Case{2, 1000, 7, 100}, Case{2, 1000, 100, 100}, Case{2, 1000, 1, 1}, Case{2, 1000, 512, 513},
                         Case{2, 1000, 4096, 128}, Case{2, 600, 64, 700}, Case{1, 777, 64, 37}, Case{2, 0, 64, 100}}) {
        SCOPED_TRACE(testing::Message() << c.channels << " ch, " << c.frames << " frames, block " << c.block
                                        << ", delay " << c.delay);
        const ProbeDelay delay(c.delay);
        const AudioData input = ramp(c.channels, c.frames);
        RenderOptions options;
        options.blockSize = c.block;
        options.parameters = {{0, 0.25f}};  // the probe's gain: 0.5
        const RenderResult result = renderThrough(*plugin, input, options);
        EXPECT_EQ(result.latencyFrames, c.delay);
        ASSERT_EQ(result.output.channelCount(), c.channels);
        ASSERT_EQ(result.output.frameCount(), c.frames);
        EXPECT_EQ(result.blocks, (c.frames + static_cast<std::size_t>(c.delay) + c.block - 1) / c.block);
        // The probe swaps its channels; a mono file feeds both inputs and gets output 0.
        for (int ch = 0; ch < c.channels; ++ch) {
            const auto& source = input.channels[c.channels == 2 ? 1 - ch : 0];
            for (std::size_t i = 0; i < c.frames; ++i)
                ASSERT_EQ(result.output.channels[ch][i], source[i] * 0.5f) << "channel " << ch << " frame " << i;
        }
    }
}

TEST_F(ProbeHost, AnswersTheUsualHostQuestions) {
    RenderOptions options;
    options.blockSize = 256;
    options.sampleRate = 48000;
    const RenderResult result = renderThrough(*plugin, ramp(2, 600), options);
    const ProbeRecord& seen = probeRecord();
    EXPECT_EQ(seen.versionAtEntry, 2400);
    EXPECT_EQ(seen.rateTold, 48000.0f);
    EXPECT_EQ(seen.blockTold, 256);
    EXPECT_EQ(seen.sampleRate, 48000);
    EXPECT_EQ(seen.blockSize, 256);
    EXPECT_STREQ(seen.vendor, "Tovan test host");
    EXPECT_EQ(seen.blocks, 3);
    EXPECT_EQ(seen.samplePos[0], 0.0);
    EXPECT_EQ(seen.samplePos[1], 256.0);
    EXPECT_EQ(seen.resumes, seen.suspends) << "every resume is matched by a suspend";
    EXPECT_EQ(result.output.sampleRate, 48000);
}

TEST_F(ProbeHost, RecordsEditGesturesInOrder) {
    plugin->setParameter(0, 0.75f);
    const auto events = plugin->events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, HostEvent::Kind::beginEdit);
    EXPECT_EQ(events[1].kind, HostEvent::Kind::automate);
    EXPECT_EQ(events[1].index, 0);
    EXPECT_EQ(events[1].value, 0.75f);
    EXPECT_EQ(events[2].kind, HostEvent::Kind::endEdit);
    plugin->clearEvents();
    EXPECT_TRUE(plugin->events().empty());
}

TEST_F(ProbeHost, ChunksPassUnchangedBothWays) {
    std::vector<std::uint8_t> chunk(1000);
    for (std::size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<std::uint8_t>(i * 7);  // zero bytes included
    plugin->setChunk(chunk);
    EXPECT_EQ(plugin->getChunk(), chunk);
}

TEST_F(ProbeHost, RefusesProcessingOutsideTheContract) {
    float buffer[8] = {};
    float* channels[2] = {buffer, buffer};
    EXPECT_THROW(plugin->processReplacing(channels, channels, 8), HostError) << "not active";
    plugin->activate(44100, 4);
    EXPECT_THROW(plugin->processReplacing(channels, channels, 8), HostError) << "block larger than announced";
    EXPECT_THROW(plugin->setParameter(1, 0.5f), HostError) << "no such parameter";
    RenderOptions badValue;
    badValue.parameters = {{0, 1.5f}};
    EXPECT_THROW(renderThrough(*plugin, ramp(2, 10), badValue), HostError);
    const ProbeDelay negative(-1);
    EXPECT_THROW(renderThrough(*plugin, ramp(2, 10), RenderOptions{}), HostError) << "a negative delay";
}
