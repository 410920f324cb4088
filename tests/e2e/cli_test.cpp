// The tovan-host command line: the README's main job and its error handling.
#include "e2e_support.h"
#include "wav.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace tovan::host;
using e2e::bytesOf;
using e2e::writeBytes;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(HostCommandLine, GeneratesAndRendersATestProgramme) {
    e2e::TempDir dir;
    const auto gen = e2e::runHost({"gen-test-signal", dir.file("in.wav"), "--seconds", "1"});
    ASSERT_EQ(gen.exitCode, 0) << gen.err;
    const auto again = e2e::runHost({"gen-test-signal", dir.file("again.wav"), "--seconds", "1"});
    EXPECT_EQ(bytesOf(dir.file("in.wav")), bytesOf(dir.file("again.wav"))) << "the test programme is reproducible";

    const auto render = e2e::runHost({"render", TOVAN_PLUGIN_PATH, dir.file("in.wav"), dir.file("out.wav"), "--block",
                                      "333", "--format", "float"});
    ASSERT_EQ(render.exitCode, 0) << render.err;
    EXPECT_TRUE(contains(render.out, "non-finite: 0\n")) << render.out;
    const AudioData out = readWav(dir.file("out.wav"));
    EXPECT_EQ(out.format, SampleFormat::float32);
    EXPECT_EQ(out.channelCount(), 2);
    EXPECT_EQ(out.sampleRate, 44100);
    EXPECT_EQ(out.frameCount(), 44100u);
}

TEST(HostCommandLine, InfoPrintsTheIdentityAsKeyValueLines) {
    const auto info = e2e::runHost({"info", TOVAN_PLUGIN_PATH});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    for (const char* line : {"name: Tovan\n", "vendor: Velmarkstudio\n", "unique-id: Rqxe 1383168101\n",
                             "version: 66048\n", "vst-version: 2400\n",
                             "flags: 561 editor replacing program-chunks no-sound-in-stop\n", "inputs: 2\n",
                             "outputs: 2\n", "category: 1 effect\n", "programs: 1\n", "chunk-size: 4604\n"})
        EXPECT_TRUE(contains(info.out, line)) << line << "in:\n" << info.out;
}

TEST(HostCommandLine, ChunkSavedByOneRunLoadsInAnother) {
    e2e::TempDir dir;
    const auto save = e2e::runHost({"chunk-save", TOVAN_PLUGIN_PATH, dir.file("state.chunk")});
    ASSERT_EQ(save.exitCode, 0) << save.err;
    const auto load = e2e::runHost({"chunk-load", TOVAN_PLUGIN_PATH, dir.file("state.chunk"), "--resave",
                                    dir.file("again.chunk")});
    ASSERT_EQ(load.exitCode, 0) << load.err;
    EXPECT_TRUE(contains(load.out, "round-trip: identical\n")) << load.out;
    EXPECT_EQ(bytesOf(dir.file("state.chunk")), bytesOf(dir.file("again.chunk")));
}

TEST(HostCommandLine, FailsCleanlyOnBadInput) {
    e2e::TempDir dir;
    writeBytes(dir.file("garbage.wav"), std::vector<std::uint8_t>(300, 0x5A));
    ASSERT_EQ(e2e::runHost({"gen-test-signal", dir.file("good.wav"), "--seconds", "0.2"}).exitCode, 0);
    auto truncated = bytesOf(dir.file("good.wav"));
    truncated.resize(truncated.size() / 2);
    writeBytes(dir.file("truncated.wav"), truncated);

    struct Case {
        std::initializer_list<std::string> args;
        int exitCode;
        const char* message;
    };
    const Case cases[] = {
        {{}, 2, "usage"},
        {{"frobnicate"}, 2, "unknown command"},
        {{"render", TOVAN_PLUGIN_PATH, dir.file("good.wav")}, 2, "expected 3 file arguments"},
        {{"render", TOVAN_PLUGIN_PATH, dir.file("good.wav"), dir.file("o.wav"), "--set", "1=high"}, 2, "--set value"},
        {{"render", TOVAN_PLUGIN_PATH, dir.file("good.wav"), dir.file("o.wav"), "--block", "0"}, 2, "--block"},
        {{"render", TOVAN_PLUGIN_PATH, dir.file("garbage.wav"), dir.file("o.wav")}, 1, "not a RIFF/WAVE file"},
        {{"render", TOVAN_PLUGIN_PATH, dir.file("truncated.wav"), dir.file("o.wav")}, 1, "truncated"},
        {{"render", TOVAN_PLUGIN_PATH, dir.file("missing.wav"), dir.file("o.wav")}, 1, "cannot open"},
        {{"render", TOVAN_PLUGIN_PATH, dir.file("good.wav"), dir.file("o.wav"), "--set", "99=0.5"}, 1, "out of range"},
        {{"info", dir.file("garbage.wav")}, 1, "cannot load"},
        {{"chunk-load", TOVAN_PLUGIN_PATH, dir.file("missing.chunk")}, 1, "cannot open"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        const auto result = e2e::runHost(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_TRUE(contains(result.err, c.message)) << result.err;
    }
    EXPECT_FALSE(std::ifstream(dir.file("o.wav")).good()) << "no output file after a failure";
}
