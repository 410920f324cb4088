// The tovan-host command line: the README's main job and its error handling.
#include "e2e_support.h"
#include "audio_file.h"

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
    EXPECT_TRUE(contains(render.out, "latency: 128 frames compensated\n")) << render.out;
    const AudioData out = readAudioFile(dir.file("out.wav"));
    EXPECT_EQ(out.format, SampleFormat::float32);
    EXPECT_EQ(out.channelCount(), 2);
    EXPECT_EQ(out.sampleRate, 44100);
    EXPECT_EQ(out.frameCount(), 44100u);
}

// A master renders as it is: the output keeps the input's type and sample
// format, unless its file name, --type or --format asks otherwise.
TEST(HostCommandLine, RenderKeepsTheInputsTypeAndFormatUnlessAsked) {
    e2e::TempDir dir;
    ASSERT_EQ(e2e::runHost({"gen-test-signal", dir.file("in.flac"), "--seconds", "0.3", "--format", "pcm16"}).exitCode, 0);
    ASSERT_EQ(e2e::runHost({"gen-test-signal", dir.file("in.aiff"), "--seconds", "0.3"}).exitCode, 0);
    ASSERT_EQ(e2e::runHost({"gen-test-signal", dir.file("in.wav"), "--seconds", "0.3", "--format", "float"}).exitCode, 0);
    struct Case {
        std::initializer_list<std::string> extra;
        const char* in;
        const char* out;
        FileType type;
        SampleFormat format;
    };
    const Case cases[] = {
        {{}, "in.flac", "out.flac", FileType::flac, SampleFormat::pcm16},
        {{}, "in.aiff", "out.aiff", FileType::aiff, SampleFormat::pcm24},
        {{}, "in.wav", "out.wav", FileType::wav, SampleFormat::float32},
        {{}, "in.flac", "out", FileType::flac, SampleFormat::pcm16},  // no extension: the input's type
        {{}, "in.aiff", "out.wav", FileType::wav, SampleFormat::pcm24},
        {{"--format", "pcm24"}, "in.flac", "out.flac", FileType::flac, SampleFormat::pcm24},
        {{"--type", "aiff", "--format", "double"}, "in.flac", "out.bin", FileType::aiff, SampleFormat::float64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.in) + " -> " + c.out);
        std::vector<std::string> args = {"render", TOVAN_PLUGIN_PATH, dir.file(c.in), dir.file(c.out)};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto render = e2e::runHost(args);
        ASSERT_EQ(render.exitCode, 0) << render.err;
        const AudioData in = readAudioFile(dir.file(c.in));
        const AudioData out = readAudioFile(dir.file(c.out));
        EXPECT_EQ(out.type, c.type);
        EXPECT_EQ(out.format, c.format);
        EXPECT_EQ(out.frameCount(), in.frameCount());
        EXPECT_TRUE(contains(render.out, std::string("type: ") + fileTypeName(c.type) + "\n")) << render.out;
        EXPECT_TRUE(contains(render.out, "peak-out-dbfs: ")) << render.out;
    }
}

// On a terminal a render shows its progress on stderr and clears it before
// the summary; piped, it prints nothing but the summary.
TEST(HostCommandLine, RenderShowsProgressOnlyOnATerminal) {
    e2e::TempDir dir;
    ASSERT_EQ(e2e::runHost({"gen-test-signal", dir.file("in.wav"), "--seconds", "2"}).exitCode, 0);
    const auto piped = e2e::runHost({"render", TOVAN_PLUGIN_PATH, dir.file("in.wav"), dir.file("piped.wav")});
    ASSERT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_EQ(piped.err, "");

    // script(1) gives the host a terminal and copies what it printed there.
    const auto onTerminal = e2e::runInTerminal({"render", TOVAN_PLUGIN_PATH, dir.file("in.wav"), dir.file("tty.wav")});
    ASSERT_EQ(onTerminal.exitCode, 0) << onTerminal.out;
    EXPECT_TRUE(contains(onTerminal.out, "\rrendering   0%")) << onTerminal.out;
    EXPECT_TRUE(contains(onTerminal.out, "rendering 100%  2.0 s of 2.0 s")) << onTerminal.out;
    EXPECT_TRUE(contains(onTerminal.out, "peak-in-dbfs: ")) << onTerminal.out;
    EXPECT_LT(onTerminal.out.rfind("rendering"), onTerminal.out.find("frames: ")) << "the summary comes last";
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
        {{"render", TOVAN_PLUGIN_PATH, dir.file("garbage.wav"), dir.file("o.wav")}, 1, "Format not recognised"},
        {{"render", TOVAN_PLUGIN_PATH, dir.file("truncated.wav"), dir.file("o.wav")}, 1, "truncated"},
        {{"render", TOVAN_PLUGIN_PATH, dir.file("missing.wav"), dir.file("o.wav")}, 1, "cannot open"},
        {{"render", TOVAN_PLUGIN_PATH, dir.file("good.wav"), dir.file("o.wav"), "--type", "ogg"}, 2, "unknown file type"},
        {{"render", TOVAN_PLUGIN_PATH, dir.file("good.wav"), dir.file("o.wav"), "--format", "pcm12"}, 2,
         "unknown sample format"},
        {{"render", TOVAN_PLUGIN_PATH, dir.file("good.wav"), dir.file("o.wav"), "--type", "flac", "--format", "float"},
         2, "cannot hold float samples"},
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
