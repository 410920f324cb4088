// The tovan-host command line: the README's main job and its error handling.
#include "e2e_support.h"
#include "audio_file.h"

#include "render.h"
#include "test_signal.h"
#include "vst2_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

using namespace tovan::host;
using e2e::bytesOf;
using e2e::writeBytes;

namespace {

// True when part occurs anywhere in text.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(HostCommandLine, GeneratesAndRendersATestProgramme) {
    e2e::TempDir dir;
    const auto gen = e2e::runHost({"gen-test-signal", dir.file("in.wav"), "--seconds", "1"});
    ASSERT_EQ(gen.exitCode, 0) << gen.err;
    const auto again = e2e::runHost({"gen-test-signal", dir.file("again.wav"), "--seconds", "1"});
    // Two runs with the same arguments must produce byte-identical files.
    EXPECT_EQ(bytesOf(dir.file("in.wav")), bytesOf(dir.file("again.wav"))) << "the test programme is reproducible";

    // 333 does not divide 44100: 132 full blocks cover 43956 frames, leaving a final block of 144.
    const auto render = e2e::runHost({"render", TOVAN_PLUGIN_PATH, dir.file("in.wav"), dir.file("out.wav"), "--block",
                                      "333", "--format", "float"});
    ASSERT_EQ(render.exitCode, 0) << render.err;
    EXPECT_TRUE(contains(render.out, "non-finite: 0\n")) << render.out;
    EXPECT_TRUE(contains(render.out, "latency: 128 frames compensated\n")) << render.out;
    const AudioData out = readAudioFile(dir.file("out.wav"));
    EXPECT_EQ(out.format, SampleFormat::float32);
    EXPECT_EQ(out.channelCount(), 2);
    // Neither command names a rate, so this is the generator's default, carried through the
    // render.
    EXPECT_EQ(out.sampleRate, 44100);
    // One second at 44100 Hz: with the 128 frames of latency compensated, the output is exactly as
    // long as the input.
    EXPECT_EQ(out.frameCount(), 44100u);
}

// A master renders as it is: the output keeps the input's type and sample
// format, unless its file name, --type or --format asks otherwise.
TEST(HostCommandLine, RenderKeepsTheInputsTypeAndFormatUnlessAsked) {
    e2e::TempDir dir;
    // The AIFF input is generated without --format, and its case below expects pcm24, the
    // generator's default.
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
    // Extensionless output keeps the input's type; a known extension changes the type but not the
    // format; --format changes only the format; --type overrides an unknown extension; "double"
    // names float64.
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
        // Options follow the three file arguments.
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto render = e2e::runHost(args);
        ASSERT_EQ(render.exitCode, 0) << render.err;
        // The input is read back only to compare frame counts.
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
    // Nothing is attached to a terminal here, so stderr must stay empty.
    const auto piped = e2e::runHost({"render", TOVAN_PLUGIN_PATH, dir.file("in.wav"), dir.file("piped.wav")});
    ASSERT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_EQ(piped.err, "");

    // script(1) gives the host a terminal and copies what it printed there.
    const auto onTerminal = e2e::runInTerminal({"render", TOVAN_PLUGIN_PATH, dir.file("in.wav"), dir.file("tty.wav")});
    ASSERT_EQ(onTerminal.exitCode, 0) << onTerminal.out;
    // The carriage return shows that each progress line overwrites the previous one.
    EXPECT_TRUE(contains(onTerminal.out, "\rrendering   0%")) << onTerminal.out;
    EXPECT_TRUE(contains(onTerminal.out, "rendering 100%  2.0 s of 2.0 s")) << onTerminal.out;
    EXPECT_TRUE(contains(onTerminal.out, "peak-in-dbfs: ")) << onTerminal.out;
    // The last progress line must come before the first summary line.
    EXPECT_LT(onTerminal.out.rfind("rendering"), onTerminal.out.find("frames: ")) << "the summary comes last";
}

TEST(HostCommandLine, InfoPrintsTheIdentityAsKeyValueLines) {
    const auto info = e2e::runHost({"info", TOVAN_PLUGIN_PATH});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    // The flags word is the sum of the named bits: editor 1 + replacing 16 + program-chunks 32 +
    // no-sound-in-stop 512 = 561.
    for (const char* line : {"name: Tovan\n", "vendor: Velmarkstudio\n", "unique-id: Rqxe 1383168101\n",
                             "version: 66048\n", "vst-version: 2400\n",
                             "flags: 561 editor replacing program-chunks no-sound-in-stop\n", "inputs: 2\n",
                             "outputs: 2\n", "category: 1 effect\n", "programs: 1\n", "chunk-size: 4604\n"})
        EXPECT_TRUE(contains(info.out, line)) << line << "in:\n" << info.out;
}

// A chunk saved by one process, loaded and saved again by another, must come back byte for byte.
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
    // 300 bytes that form no known audio format.
    writeBytes(dir.file("garbage.wav"), std::vector<std::uint8_t>(300, 0x5A));
    ASSERT_EQ(e2e::runHost({"gen-test-signal", dir.file("good.wav"), "--seconds", "0.2"}).exitCode, 0);
    // A valid file cut in half, so its data runs out early.
    auto truncated = bytesOf(dir.file("good.wav"));
    truncated.resize(truncated.size() / 2);
    writeBytes(dir.file("truncated.wav"), truncated);

    struct Case {
        std::initializer_list<std::string> args;
        int exitCode;
        const char* message;
    };
    // Exit 2 goes with argument errors and unreadable input files; exit 1 goes with the cases that
    // get past the arguments, such as a parameter out of range or a plug-in that cannot load.
    const Case cases[] = {
        {{}, 2, "usage"},
        {{"frobnicate"}, 2, "unknown command"},
        {{"render", TOVAN_PLUGIN_PATH, dir.file("good.wav")}, 2, "expected 3 file arguments"},
        {{"render", TOVAN_PLUGIN_PATH, dir.file("good.wav"), dir.file("o.wav"), "--set", "1=high"}, 2, "--set value"},
        {{"render", TOVAN_PLUGIN_PATH, dir.file("good.wav"), dir.file("o.wav"), "--block", "0"}, 2, "--block"},
        {{"render", TOVAN_PLUGIN_PATH, dir.file("garbage.wav"), dir.file("o.wav")}, 2, "Format not recognised"},
        {{"render", TOVAN_PLUGIN_PATH, dir.file("truncated.wav"), dir.file("o.wav")}, 2, "truncated"},
        {{"render", TOVAN_PLUGIN_PATH, dir.file("missing.wav"), dir.file("o.wav")}, 2, "cannot open"},
        {{"render", TOVAN_PLUGIN_PATH, dir.file("good.wav"), dir.file("o.wav"), "--type", "ogg"}, 2, "unknown file type"},
        {{"render", TOVAN_PLUGIN_PATH, dir.file("good.wav"), dir.file("o.wav"), "--format", "pcm12"}, 2,
         "unknown sample format"},
        {{"render", TOVAN_PLUGIN_PATH, dir.file("good.wav"), dir.file("o.wav"), "--type", "flac", "--format", "float"},
         2, "cannot hold float samples"},
        {{"render", TOVAN_PLUGIN_PATH, dir.file("good.wav"), dir.file("o.wav"), "--set", "99=0.5"}, 1, "out of range"},
        {{"info", dir.file("garbage.wav")}, 1, "cannot load"},
        {{"chunk-load", TOVAN_PLUGIN_PATH, dir.file("missing.chunk")}, 1, "cannot open"},
    };
    // The arguments, joined with spaces, label any failure.
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        const auto result = e2e::runHost(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_TRUE(contains(result.err, c.message)) << result.err;
    }
    // No render case, whichever step failed, may leave an output file behind.
    EXPECT_FALSE(std::ifstream(dir.file("o.wav")).good()) << "no output file after a failure";
}

namespace {

// A FLAC file's STREAMINFO holds its frame count in the low 36 bits of the
// big-endian word at byte 18 (after the rate, channels and sample size).
void claimFlacFrames(std::vector<std::uint8_t>& bytes, std::uint64_t frames) {
    // Reads the 8 bytes from 18 as one big-endian 64-bit word. frames must fit in 36 bits, or it
    // would spill into the fields above.
    std::uint64_t word = 0;
    for (int i = 0; i < 8; ++i)
        word = (word << 8) | bytes[18 + static_cast<std::size_t>(i)];
    // Keeps the upper 28 bits (rate, channels, sample size) and puts frames in the low 36.
    word = (word & ~((std::uint64_t{1} << 36) - 1)) | frames;
    // Writes the word back big-endian: the lowest byte goes to position 25, the highest to 18.
    for (int i = 7; i >= 0; --i, word >>= 8)
        bytes[18 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(word & 0xFF);
}

// What a WAV file's data chunk (at byte 40 in the files written here) says it holds.
void claimWavBytes(std::vector<std::uint8_t>& bytes, std::uint32_t size) {
    // Little-endian, lowest byte first, at bytes 40 to 43.
    for (int i = 0; i < 4; ++i)
        bytes[40 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (8 * i));
}

}  // namespace

// A file whose header claims far more frames than it holds is refused when
// its data runs out, as bad input (exit 2), having cost no memory for the
// claim; nothing of the output is left, and a file already at the output's
// path stays as it was.
TEST(HostCommandLine, RefusesAFileThatHoldsLessThanItsHeaderClaims) {
    e2e::TempDir dir;
    // 0.05 s at 44100 Hz is 2205 frames, the count the expected messages give.
    ASSERT_EQ(e2e::runHost({"gen-test-signal", dir.file("short.flac"), "--seconds", "0.05", "--format", "pcm16"})
                  .exitCode, 0);
    ASSERT_EQ(e2e::runHost({"gen-test-signal", dir.file("short.wav"), "--seconds", "0.05", "--format", "pcm16"})
                  .exitCode, 0);
    const auto flac = bytesOf(dir.file("short.flac"));
    const auto wav = bytesOf(dir.file("short.wav"));
    ASSERT_LT(flac.size(), 16000u);

    struct Case {
        const char* name;
        const std::vector<std::uint8_t>& start;
        std::function<void(std::vector<std::uint8_t>&)> lie;
        const char* reason;
    };
    // 2^33 = 8589934592 and 44100 × 60 = 2646000; 0x7FFFFFF0 bytes is just under 2 GB.
    const Case cases[] = {
        {"FLAC claiming 2^33 frames", flac, [](auto& b) { claimFlacFrames(b, std::uint64_t{1} << 33); },
         "the header gives 8589934592 frames, the file holds 2205"},
        {"FLAC claiming a minute", flac, [](auto& b) { claimFlacFrames(b, 44100 * 60); },
         "the header gives 2646000 frames, the file holds 2205"},
        {"WAV claiming 2 GB of data", wav, [](auto& b) { claimWavBytes(b, 0x7FFFFFF0u); }, "truncated"},
    };
    // A file already at the output path, which must survive the failed render unchanged.
    const std::vector<std::uint8_t> existing(100, 0x42);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = c.start;
        c.lie(bytes);
        // The extension is chosen by which source vector this case starts from, compared by
        // address.
        const std::string input = dir.file(std::string("lying") + (&c.start == &flac ? ".flac" : ".wav"));
        writeBytes(input, bytes);
        writeBytes(dir.file("out.wav"), existing);
        const auto result = e2e::runHost({"render", TOVAN_PLUGIN_PATH, input, dir.file("out.wav")});
        EXPECT_EQ(result.exitCode, 2) << result.err;
        EXPECT_TRUE(contains(result.err, c.reason)) << result.err;
        EXPECT_EQ(bytesOf(dir.file("out.wav")), existing);
        // No file whose name contains "out.wav." may remain next to the output.
        for (const auto& entry : std::filesystem::directory_iterator(dir.path))
            EXPECT_EQ(entry.path().filename().string().find("out.wav."), std::string::npos) << entry.path();
        // Removed so the next case starts with only its own input in the folder.
        std::filesystem::remove(input);
    }
}

// The file render streams its input and output a block at a time; what it
// writes is what the same render in memory gives, bit for bit, over several
// of the file's read and write blocks and at a block size that divides
// nothing.
TEST(HostCommandLine, StreamedRenderMatchesTheRenderInMemory) {
    e2e::TempDir dir;
    AudioData input = makeTestSignal(44100, 0.5);
    // Float samples, so the file holds exactly the floats the in-memory render below receives, and
    // the output keeps that format, so no quantisation separates the two.
    input.format = SampleFormat::float32;
    writeAudioFile(dir.file("in.wav"), input);
    const auto render = e2e::runHost({"render", TOVAN_PLUGIN_PATH, dir.file("in.wav"), dir.file("out.wav"), "--block",
                                      "333"});
    ASSERT_EQ(render.exitCode, 0) << render.err;
    const AudioData streamed = readAudioFile(dir.file("out.wav"));

    // The in-memory render runs its own fresh instance in this process.
    Vst2Library library(TOVAN_PLUGIN_PATH);
    auto plugin = library.open();
    RenderOptions options;
    options.blockSize = 333;
    const RenderResult inMemory = renderThrough(*plugin, input, options);
    ASSERT_EQ(streamed.channelCount(), 2);
    ASSERT_EQ(streamed.frameCount(), input.frameCount());
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ(std::memcmp(streamed.channels[ch].data(), inMemory.output.channels[ch].data(),
                              input.frameCount() * sizeof(float)), 0) << ch;
}
