/*
 * Tests for the WAV encoder and parser: samples survive an encode and parse unchanged in 16-bit,
 * 24-bit and float formats; PCM clips out-of-range and non-finite values; an extensible float
 * header with an odd-sized chunk is read; damaged files are rejected with a specific reason. The
 * helpers build audio and assemble headers byte by byte in little-endian order, so the parser is
 * tested on input the encoder never produces.
 */
#include "wav.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

using namespace tovan::host;

namespace {

// Each channel is a copy of the samples, which are negated after every push, so in stereo the
// right channel is the exact negation of the left.
AudioData makeAudio(SampleFormat format, int channels, std::vector<float> samples) {
    AudioData audio;
    audio.sampleRate = 44100;
    audio.format = format;
    for (int ch = 0; ch < channels; ++ch) {
        audio.channels.push_back(samples);
        for (auto& s : samples)
            s = -s;  // a second channel differs from the first
    }
    return audio;
}

// Dividing integer steps by the format's full scale puts every value exactly on the PCM grid, for
// example -32768 / 32768 = -1.0, so a round trip can be compared for exact equality.
std::vector<float> grid(float scale, std::initializer_list<int> steps) {
    std::vector<float> values;
    for (int step : steps)
        values.push_back(static_cast<float>(step) / scale);
    return values;
}

void putU16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t v) {
    bytes[at] = static_cast<std::uint8_t>(v & 0xFF);
    bytes[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Written as two little-endian halves: 48000 (0x0000BB80) becomes the bytes 80 BB 00 00.
void putU32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v) {
    putU16(bytes, at, static_cast<std::uint16_t>(v & 0xFFFF));
    putU16(bytes, at + 2, static_cast<std::uint16_t>(v >> 16));
}

// The size is passed explicitly because the literals contain embedded zero bytes, where a C-string
// length would stop early.
void append(std::vector<std::uint8_t>& bytes, const char* text, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
        bytes.push_back(static_cast<std::uint8_t>(text[i]));
}

void appendU32(std::vector<std::uint8_t>& bytes, std::uint32_t v) {
    bytes.resize(bytes.size() + 4);
    putU32(bytes, bytes.size() - 4, v);
}

}  // namespace

TEST(Wav, RoundTripKeepsEverySampleOfEachFormat) {
    struct Case {
        SampleFormat format;
        int channels;
        std::vector<float> samples;
    };
    // The float cases include values beyond ±1 and a tiny 1e-30 to show that float32 stores them
    // unclipped.
    const Case cases[] = {
        {SampleFormat::pcm16, 1, grid(32768.0f, {-32768, -12345, -1, 0, 1, 23456, 32767})},
        {SampleFormat::pcm16, 2, grid(32768.0f, {-32767, -2, 0, 3, 32767})},
        {SampleFormat::pcm24, 1, grid(8388608.0f, {-8388608, -1234567, -1, 0, 1, 7654321, 8388607})},
        {SampleFormat::pcm24, 2, grid(8388608.0f, {-8388607, -256, 255, 8388607})},
        {SampleFormat::float32, 1, {0.0f, 1e-30f, -0.75f, 0.123456789f, 3.5f}},
        {SampleFormat::float32, 2, {-1.0f, 0.5f, 2.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(sampleFormatName(c.format)) + " x" + std::to_string(c.channels));
        AudioData original = makeAudio(c.format, c.channels, c.samples);
        original.sampleRate = 96000;
        const AudioData back = parseWav(encodeWav(original));
        EXPECT_EQ(back.format, c.format);
        EXPECT_EQ(back.sampleRate, 96000);
        ASSERT_EQ(back.channelCount(), c.channels);
        for (int ch = 0; ch < c.channels; ++ch)
            EXPECT_EQ(back.channels[ch], original.channels[ch]) << "channel " << ch;
    }
}

TEST(Wav, PcmClipsOutOfRangeAndWritesNonFiniteSafely) {
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> in = {1.5f, -2.0f, std::nanf(""), inf, -inf, 1.0f};
    for (float scale : {32768.0f, 8388608.0f}) {
        SCOPED_TRACE(scale);
        // The largest positive code divided by full scale, for example 32767 / 32768; positive
        // overflow and +inf must clip to it, anything at or below -1 and -inf to -1.0, and NaN to
        // 0.
        const float top = (scale - 1.0f) / scale;
        const std::vector<float> expected = {top, -1.0f, 0.0f, top, -1.0f, top};
        const auto format = scale == 32768.0f ? SampleFormat::pcm16 : SampleFormat::pcm24;
        const AudioData back = parseWav(encodeWav(makeAudio(format, 1, in)));
        EXPECT_EQ(back.channels[0], expected);
    }
}

TEST(Wav, ReadsExtensibleFloatAndSkipsOddSizedChunks) {
    std::vector<std::uint8_t> bytes;
    // The RIFF size is left at zero here and patched once the whole file is assembled.
    append(bytes, "RIFF\0\0\0\0WAVEfmt ", 16);
    std::vector<std::uint8_t> fmt(40, 0);
    // A format tag of 0xFFFE means extensible, so the parser must read the real sample type from
    // the sub-format field at offset 24 rather than from the tag.
    putU16(fmt, 0, 0xFFFE);
    putU16(fmt, 2, 1);
    putU32(fmt, 4, 48000);
    putU32(fmt, 8, 48000 * 4);
    putU16(fmt, 12, 4);
    putU16(fmt, 14, 32);
    putU16(fmt, 16, 22);
    putU16(fmt, 18, 32);
    putU16(fmt, 24, 3);  // sub-format: IEEE float
    appendU32(bytes, 40);
    for (std::uint8_t b : fmt)
        bytes.push_back(b);
    // RIFF chunks are padded to even length: a parser that skips only the declared three bytes
    // lands one byte early and misses the data chunk.
    append(bytes, "LIST\3\0\0\0abc\0", 12);  // three bytes and a pad byte
    append(bytes, "data\x08\0\0\0", 8);
    for (float v : {0.25f, -0.5f}) {
        std::uint32_t raw;
        std::memcpy(&raw, &v, 4);
        appendU32(bytes, raw);
    }
    putU32(bytes, 4, static_cast<std::uint32_t>(bytes.size() - 8));

    const AudioData audio = parseWav(bytes);
    EXPECT_EQ(audio.format, SampleFormat::float32);
    EXPECT_EQ(audio.sampleRate, 48000);
    ASSERT_EQ(audio.channelCount(), 1);
    EXPECT_EQ(audio.channels[0], (std::vector<float>{0.25f, -0.5f}));
}

TEST(Wav, RejectsDamagedAndUnsupportedFiles) {
    // A valid 16-bit stereo file: fmt fields at 20.., data size at 40, samples from 44.
    const std::vector<std::uint8_t> valid =
        encodeWav(makeAudio(SampleFormat::pcm16, 2, std::vector<float>(100, 0.25f)));
    struct Case {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> damage;
        const char* reason;
    };
    // Offsets follow the canonical 44-byte header: channels at 22, rate at 24, block align at 32,
    // bits at 34, data size at 40; 100 stereo 16-bit frames give 400 data bytes.
    const Case cases[] = {
        {"empty", [](auto& b) { b.clear(); }, "shorter than a RIFF header"},
        {"not RIFF", [](auto& b) { b[0] = 'X'; }, "not a RIFF/WAVE file"},
        {"cut in the fmt chunk", [](auto& b) { b.resize(30); }, "truncated"},
        {"cut in the data", [](auto& b) { b.resize(b.size() - 10); }, "truncated: data chunk"},
        {"partial last frame", [](auto& b) { putU32(b, 40, 399); b.resize(b.size() - 1); }, "ends inside a frame"},
        {"8-bit PCM", [](auto& b) { putU16(b, 34, 8); putU16(b, 32, 2); }, "unsupported sample format"},
        {"three channels", [](auto& b) { putU16(b, 22, 3); putU16(b, 32, 6); }, "channel count 3"},
        {"zero sample rate", [](auto& b) { putU32(b, 24, 0); }, "invalid sample rate"},
        {"block align mismatch", [](auto& b) { putU16(b, 32, 3); }, "block align"},
        {"no data chunk", [](auto& b) { std::memcpy(&b[36], "junk", 4); }, "no data chunk"},
        {"no fmt chunk", [](auto& b) { std::memcpy(&b[12], "junk", 4); }, "data chunk before fmt chunk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes = valid;
        c.damage(bytes);
        try {
            parseWav(bytes);
            ADD_FAILURE() << "accepted";
        } catch (const WavError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
}

TEST(Wav, RefusesToWriteWhatItCannotRepresent) {
    AudioData tooMany = makeAudio(SampleFormat::float32, 2, {0.0f});
    tooMany.channels.push_back({0.0f});
    EXPECT_THROW(encodeWav(tooMany), WavError);
    // Channels of different lengths have no common frame count, so encoding must fail.
    AudioData ragged = makeAudio(SampleFormat::pcm16, 2, {0.0f, 0.0f});
    ragged.channels[1].pop_back();
    EXPECT_THROW(encodeWav(ragged), WavError);
    EXPECT_THROW(readWav("/nonexistent/tovan/file.wav"), WavError);
}
