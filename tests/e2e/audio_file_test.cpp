// Audio files through libsndfile: every type and sample format round-trips,
// PCM clips safely, and damaged or unsupported files are refused with a reason.
#include "audio_file.h"
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>

using namespace tovan::host;

namespace {

// Builds a 44100 Hz clip with one channel per count, reversing the working copy after each push so
// neighbouring channels differ. For samples {a, b, c} and two channels, channel 0 is {a, b, c} and
// channel 1 is {c, b, a}; a third channel would repeat channel 0. The vector is taken by value, so
// the caller's samples stay in order.
AudioData makeAudio(FileType type, SampleFormat format, int channels, std::vector<float> samples) {
    AudioData audio;
    audio.sampleRate = 44100;
    audio.type = type;
    audio.format = format;
    for (int ch = 0; ch < channels; ++ch) {
        audio.channels.push_back(samples);
        std::reverse(samples.begin(), samples.end());  // a second channel differs from the first
    }
    return audio;
}

// Maps integer sample codes to floats by dividing by the format's full-scale power of two, which
// keeps every value exact: grid(128, {-128, 64}) gives {-1.0, 0.5}.
std::vector<float> grid(float scale, std::initializer_list<int> steps) {
    std::vector<float> values;
    for (int step : steps)
        values.push_back(static_cast<float>(step) / scale);
    return values;
}

std::vector<std::uint8_t> bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Truncates, so the file holds exactly these bytes afterwards.
void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Little-endian, the byte order of WAV header fields: v = 0x0103 puts 0x03 at `at` and 0x01 at `at
// + 1`; both positions must already exist.
void putU16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t v) {
    bytes[at] = static_cast<std::uint8_t>(v & 0xFF);
    bytes[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

// Each case is written and read back, and type, format, rate, channel count and every sample must
// match exactly.
TEST(AudioFile, RoundTripKeepsEverySampleOfEachTypeAndFormat) {
    // Even lengths: libsndfile 1.2.0 reads an 8-bit mono AIFF file of an odd
    // number of frames with its pad byte as one frame more.
    const auto pcm8 = grid(128.0f, {-128, -77, -1, 0, 1, 64, 100, 127});
    // Both extremes are included: -32768 gives -1.0 and 32767 gives the largest code, 32767/32768.
    const auto pcm16 = grid(32768.0f, {-32768, -12345, -1, 0, 1, 23456, 30000, 32767});
    const auto pcm24 = grid(8388608.0f, {-8388608, -1234567, -1, 0, 1, 7654321, 8000000, 8388607});
    // A float holds only 24 significant bits, so near 2^31 only multiples of 128 are exact;
    // 2147483520 is 2^31 - 128, the largest float below +1.0 in this scale. The minimum is spelled
    // -2147483647 - 1 because 2147483648 does not fit in an int.
    const auto pcm32 = grid(2147483648.0f, {-2147483647 - 1, -65536, 0, 256, 1 << 30, 2147483520});
    // Values beyond ±1, a tiny 1e-30 and an awkward fraction check that the float formats store
    // samples without clipping or rounding.
    const std::vector<float> floats = {0.0f, 1e-30f, -0.75f, 0.123456789f, 3.5f, -2.0f};
    struct Case {
        FileType type;
        SampleFormat format;
        // A reference is safe here because every vector it names lives for the whole test.
        const std::vector<float>& samples;
    };
    // FLAC appears with PCM formats up to 24 bits only; writing FLAC as float32 or pcm32 is
    // refused in a later test.
    const Case cases[] = {
        {FileType::wav, SampleFormat::pcm8, pcm8},      {FileType::wav, SampleFormat::pcm16, pcm16},
        {FileType::wav, SampleFormat::pcm24, pcm24},    {FileType::wav, SampleFormat::pcm32, pcm32},
        {FileType::wav, SampleFormat::float32, floats}, {FileType::wav, SampleFormat::float64, floats},
        {FileType::aiff, SampleFormat::pcm8, pcm8},     {FileType::aiff, SampleFormat::pcm16, pcm16},
        {FileType::aiff, SampleFormat::pcm24, pcm24},   {FileType::aiff, SampleFormat::pcm32, pcm32},
        {FileType::aiff, SampleFormat::float32, floats}, {FileType::flac, SampleFormat::pcm8, pcm8},
        {FileType::flac, SampleFormat::pcm16, pcm16},   {FileType::flac, SampleFormat::pcm24, pcm24},
    };
    e2e::TempDir dir;
    for (const auto& c : cases)
        for (int channels : {1, 2}) {
            SCOPED_TRACE(std::string(fileTypeName(c.type)) + " " + sampleFormatName(c.format) + " x"
                         + std::to_string(channels));
            AudioData original = makeAudio(c.type, c.format, channels, c.samples);
            // A rate other than makeAudio's 44100 proves that the rate read back comes from the
            // file.
            original.sampleRate = 96000;
            // The same path is reused, and each write replaces it; it has no extension, so the
            // written type can only come from original.type.
            const std::string path = dir.file("round-trip");
            writeAudioFile(path, original);
            const AudioData back = readAudioFile(path);
            EXPECT_EQ(back.type, c.type);
            EXPECT_EQ(back.format, c.format);
            EXPECT_EQ(back.sampleRate, 96000);
            // An ASSERT, so the loop below never indexes past the channels that were read.
            ASSERT_EQ(back.channelCount(), channels);
            for (int ch = 0; ch < channels; ++ch)
                EXPECT_EQ(back.channels[ch], original.channels[ch]) << "channel " << ch;
        }
}

// Each input lands on a known output: 1.5 and +inf clip to the top code, -2.0 and -inf to -1.0,
// and NaN becomes 0. +1.0 itself has no PCM code, so it clips too.
TEST(AudioFile, PcmClipsOutOfRangeAndWritesNonFiniteSafely) {
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> in = {1.5f, -2.0f, std::nanf(""), inf, -inf, 1.0f};
    e2e::TempDir dir;
    struct Case {
        FileType type;
        SampleFormat format;
        float scale;
    };
    for (const auto& c : {Case{FileType::wav, SampleFormat::pcm16, 32768.0f},
                          Case{FileType::flac, SampleFormat::pcm24, 8388608.0f},
                          Case{FileType::aiff, SampleFormat::pcm8, 128.0f}}) {
        SCOPED_TRACE(sampleFormatName(c.format));
        // The largest positive code as a float, e.g. 32767/32768 for pcm16.
        const float top = (c.scale - 1.0f) / c.scale;
        const std::vector<float> expected = {top, -1.0f, 0.0f, top, -1.0f, top};
        writeAudioFile(dir.file("clip"), makeAudio(c.type, c.format, 1, in));
        EXPECT_EQ(readAudioFile(dir.file("clip")).channels[0], expected);
    }
}

TEST(AudioFile, RejectsDamagedAndUnsupportedFiles) {
    e2e::TempDir dir;
    // A valid 16-bit stereo WAV: channel count at 22, block align at 32, samples from 44.
    writeAudioFile(dir.file("valid.wav"),
                   makeAudio(FileType::wav, SampleFormat::pcm16, 2, std::vector<float>(1000, 0.25f)));
    // Read once; each case below damages its own copy.
    const auto valid = bytesOf(dir.file("valid.wav"));
    // A much longer FLAC, so the cut at two thirds falls among the audio frames, as that case's
    // name says.
    writeAudioFile(dir.file("valid.flac"),
                   makeAudio(FileType::flac, SampleFormat::pcm16, 2, std::vector<float>(20000, 0.25f)));
    const auto validFlac = bytesOf(dir.file("valid.flac"));
    struct Case {
        const char* name;
        const std::vector<std::uint8_t>& start;
        std::function<void(std::vector<std::uint8_t>&)> damage;
        const char* reason;
    };
    // The three-channel case also sets block align to 6 (3 channels × 2 bytes) so the header stays
    // self-consistent. The mu-law case sets format tag 7, 8 bits per sample and block align 2 (2
    // channels × 1 byte).
    const Case cases[] = {
        {"empty", valid, [](auto& b) { b.clear(); }, "Format not recognised"},
        {"not audio", valid, [](auto& b) { std::fill(b.begin(), b.end(), 0x5A); }, "Format not recognised"},
        {"WAV cut in the data", valid, [](auto& b) { b.resize(b.size() / 2); }, "truncated"},
        {"FLAC cut in the frames", validFlac, [](auto& b) { b.resize(b.size() * 2 / 3); }, "truncated"},
        {"three channels", valid, [](auto& b) { putU16(b, 22, 3); putU16(b, 32, 6); }, "channel count 3"},
        {"mu-law samples", valid, [](auto& b) { putU16(b, 20, 7); putU16(b, 34, 8); putU16(b, 32, 2); },
         "unsupported sample format"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, so the shared valid bytes stay intact for the cases that follow.
        std::vector<std::uint8_t> bytes = c.start;
        c.damage(bytes);
        writeBytes(dir.file("damaged"), bytes);
        // Only AudioFileError is caught; a read that returns normally is reported as a failure.
        try {
            readAudioFile(dir.file("damaged"));
            ADD_FAILURE() << "accepted";
        } catch (const AudioFileError& e) {
            // The reason only has to appear somewhere in the message.
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
}

TEST(AudioFile, RefusesToWriteWhatItCannotRepresent) {
    e2e::TempDir dir;
    // Three channels: makeAudio's two plus one pushed below.
    AudioData tooMany = makeAudio(FileType::wav, SampleFormat::float32, 2, {0.0f});
    tooMany.channels.push_back({0.0f});
    // Channels of unequal length, 2 frames against 1.
    AudioData ragged = makeAudio(FileType::wav, SampleFormat::pcm16, 2, {0.0f, 0.0f});
    ragged.channels[1].pop_back();
    for (const auto& audio : {tooMany, ragged, makeAudio(FileType::flac, SampleFormat::float32, 1, {0.0f}),
                              makeAudio(FileType::flac, SampleFormat::pcm32, 1, {0.0f})}) {
        EXPECT_THROW(writeAudioFile(dir.file("refused"), audio), AudioFileError);
        // The stream cannot open the path when no file, partial or otherwise, was left there.
        EXPECT_FALSE(std::ifstream(dir.file("refused")).good()) << "no file is left behind";
    }
    // A path inside a folder that does not exist must throw rather than fail silently.
    EXPECT_THROW(writeAudioFile(dir.file("no/such/folder.wav"), makeAudio(FileType::wav, SampleFormat::pcm16, 1, {0.0f})),
                 AudioFileError);
    EXPECT_THROW(readAudioFile("/nonexistent/tovan/file.wav"), AudioFileError);
}

// Extensions match without regard to case, only the last path component counts (a dot in a
// directory name is ignored), and both .aif and .aiff mean AIFF. Every type and format name maps
// back to itself, and unknown names throw.
TEST(AudioFile, NamesAndExtensionsMapToTypesAndFormats) {
    EXPECT_EQ(fileTypeForPath("mix.WAV"), FileType::wav);
    EXPECT_EQ(fileTypeForPath("/a.b/mix.aif"), FileType::aiff);
    EXPECT_EQ(fileTypeForPath("mix.aiff"), FileType::aiff);
    EXPECT_EQ(fileTypeForPath("mix.flac"), FileType::flac);
    EXPECT_EQ(fileTypeForPath("mix.ogg"), std::nullopt);
    EXPECT_EQ(fileTypeForPath("/a.wav/mix"), std::nullopt);
    for (auto type : {FileType::wav, FileType::aiff, FileType::flac})
        EXPECT_EQ(fileTypeFromName(fileTypeName(type)), type);
    for (auto format : {SampleFormat::pcm8, SampleFormat::pcm16, SampleFormat::pcm24, SampleFormat::pcm32,
                        SampleFormat::float32, SampleFormat::float64})
        EXPECT_EQ(sampleFormatFromName(sampleFormatName(format)), format);
    EXPECT_THROW(fileTypeFromName("ogg"), AudioFileError);
    EXPECT_THROW(sampleFormatFromName("pcm12"), AudioFileError);
}
