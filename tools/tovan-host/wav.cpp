/*
 * Converts between WAV file bytes and planar float AudioData. parseWav walks the RIFF chunks after
 * the 12-byte header and keeps the most recent fmt chunk as a FormatChunk. At the data chunk it
 * validates that format with sampleFormatOf and decodes each interleaved sample with decodeSample.
 * encodeWav validates the audio with checkWritable, then writes a header, a fmt chunk (plus a fact
 * chunk for float) and interleaved samples through appendSample, which clamps PCM values with
 * toPcm. readWav and writeWav add whole-file I/O and put the path into error messages.
 */
#include "wav.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

namespace tovan::host {
namespace {

// Format tags as stored in the fmt chunk; an extensible tag is replaced by the tag found in its
// sub-format GUID.
constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

// PCM full scale: a sample of 2^(bits-1) would be +1.0, so reading and writing
// PCM round-trips every integer exactly.
constexpr float kScale16 = 32768.0f;
// 2^23: the 24-bit sample -8388608 decodes to exactly -1.0, and the largest, 8388607, decodes to
// just under 1.0.
constexpr float kScale24 = 8388608.0f;

// Little-endian reads; the caller must make sure the bytes exist.
std::uint16_t readU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t readU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8)
           | (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Compares exactly four bytes, so the tag must be four characters, as in "fmt " with its trailing
// space.
bool hasTag(const std::uint8_t* p, const char* tag) { return std::memcmp(p, tag, 4) == 0; }

// Non-printable bytes become '?' so that a corrupt chunk id can safely appear in an error message.
std::string tagText(const std::uint8_t* p) {
    std::string text;
    for (int i = 0; i < 4; ++i)
        text += (p[i] >= 32 && p[i] < 127) ? static_cast<char>(p[i]) : '?';
    return text;
}

// Only the fields the reader uses; the byte rate at offset 8 is never read.
struct FormatChunk {
    std::uint16_t tag = 0;
    int channels = 0;
    int sampleRate = 0;
    int blockAlign = 0;
    int bitsPerSample = 0;
};

// A non-owning view into the caller's byte vector, already clipped to the bytes actually present.
struct Span {
    const std::uint8_t* data;
    std::size_t size;
};

// Base layout: tag at 0, channels at 2, rate at 4, block align at 12, bits at 14; a rate of 0 or
// one above INT_MAX, such as 3000000000, is rejected.
FormatChunk parseFormatChunk(Span chunk) {
    if (chunk.size < 16)
        throw WavError("fmt chunk too short (" + std::to_string(chunk.size) + " bytes)");
    FormatChunk fmt;
    fmt.tag = readU16(chunk.data);
    fmt.channels = readU16(chunk.data + 2);
    const std::uint32_t rate = readU32(chunk.data + 4);
    fmt.blockAlign = readU16(chunk.data + 12);
    fmt.bitsPerSample = readU16(chunk.data + 14);
    if (fmt.tag == kFormatExtensible) {
        // The real format is the first two bytes of the sub-format GUID.
        if (chunk.size < 40)
            throw WavError("extensible fmt chunk too short (" + std::to_string(chunk.size) + " bytes)");
        fmt.tag = readU16(chunk.data + 24);
    }
    if (rate == 0 || rate > static_cast<std::uint32_t>(std::numeric_limits<int>::max()))
        throw WavError("invalid sample rate " + std::to_string(rate));
    fmt.sampleRate = static_cast<int>(rate);
    return fmt;
}

// Only three tag/bit combinations pass; block align must equal channels*bits/8 (stereo 24-bit:
// 2*24/8 = 6), which also guarantees parseWav never divides by a zero block align.
SampleFormat sampleFormatOf(const FormatChunk& fmt) {
    if (fmt.channels < 1 || fmt.channels > kMaxWavChannels)
        throw WavError("unsupported channel count " + std::to_string(fmt.channels) + " (mono or stereo only)");
    SampleFormat format;
    if (fmt.tag == kFormatPcm && fmt.bitsPerSample == 16)
        format = SampleFormat::pcm16;
    else if (fmt.tag == kFormatPcm && fmt.bitsPerSample == 24)
        format = SampleFormat::pcm24;
    else if (fmt.tag == kFormatFloat && fmt.bitsPerSample == 32)
        format = SampleFormat::float32;
    else
        throw WavError("unsupported sample format (format tag " + std::to_string(fmt.tag) + ", "
                       + std::to_string(fmt.bitsPerSample) + " bits); 16/24-bit PCM or 32-bit float only");
    if (fmt.blockAlign != fmt.channels * fmt.bitsPerSample / 8)
        throw WavError("fmt chunk block align " + std::to_string(fmt.blockAlign) + " does not match "
                       + std::to_string(fmt.channels) + " channels of " + std::to_string(fmt.bitsPerSample)
                       + " bits");
    return format;
}

float decodeSample(const std::uint8_t* p, SampleFormat format) {
    switch (format) {
        case SampleFormat::pcm16:
            // The int16 cast reads two's complement: 0x8000 gives -32768, or -1.0, and 0x7FFF
            // gives 32767/32768.
            return static_cast<float>(static_cast<std::int16_t>(readU16(p))) / kScale16;
        case SampleFormat::pcm24: {
            // Place the 24 bits at the top of an int32 so the sign comes along, then shift back.
            const std::uint32_t raw = (static_cast<std::uint32_t>(p[0]) << 8) | (static_cast<std::uint32_t>(p[1]) << 16)
                                      | (static_cast<std::uint32_t>(p[2]) << 24);
            // raw is a multiple of 256, so the division is exact; bytes FF FF FF give raw
            // 0xFFFFFF00, which is -256, then -1, then -1/8388608.
            return static_cast<float>(static_cast<std::int32_t>(raw) / 256) / kScale24;
        }
        case SampleFormat::float32: {
            const std::uint32_t raw = readU32(p);
            float value;
            // The bits are copied unchanged, so out-of-range values, infinities and NaN reach the
            // caller as stored.
            std::memcpy(&value, &raw, sizeof value);
            return value;
        }
    }
    return 0.0f;
}

// Width of one channel's sample in the data chunk; a frame is this times the channel count.
int bytesPerSample(SampleFormat format) {
    switch (format) {
        case SampleFormat::pcm16: return 2;
        case SampleFormat::pcm24: return 3;
        case SampleFormat::float32: return 4;
    }
    return 4;
}

// Clamped in float before the conversion so out-of-range and infinite values
// cannot reach an undefined float-to-int cast; NaN is written as silence.
std::int32_t toPcm(float value, float scale) {
    if (std::isnan(value))
        return 0;
    const float scaled = value * scale;
    const float maxValue = scale - 1.0f;
    // With kScale16, 1.0 scales to 32768, which is at least 32767 and gives 32767; -1.5 gives
    // -32768; 0.5 gives 16384 through lrint.
    if (scaled <= -scale)
        return static_cast<std::int32_t>(-scale);
    if (scaled >= maxValue)
        return static_cast<std::int32_t>(maxValue);
    return static_cast<std::int32_t>(std::lrint(scaled));
}

void appendU16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

void appendU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    appendU16(out, v & 0xFFFF);
    appendU16(out, v >> 16);
}

void appendTag(std::vector<std::uint8_t>& out, const char* tag) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(tag[i]));
}

// Negative PCM is written as the low 16 or 24 bits of the int32, so -1 (0xFFFFFFFF) is written as
// FF FF FF in 24-bit.
void appendSample(std::vector<std::uint8_t>& out, float value, SampleFormat format) {
    switch (format) {
        case SampleFormat::pcm16:
            appendU16(out, static_cast<std::uint32_t>(toPcm(value, kScale16)) & 0xFFFF);
            break;
        case SampleFormat::pcm24: {
            const auto v = static_cast<std::uint32_t>(toPcm(value, kScale24));
            out.push_back(static_cast<std::uint8_t>(v & 0xFF));
            out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
            out.push_back(static_cast<std::uint8_t>((v >> 16) & 0xFF));
            break;
        }
        case SampleFormat::float32: {
            std::uint32_t raw;
            std::memcpy(&raw, &value, sizeof raw);
            appendU32(out, raw);
            break;
        }
    }
}

// frameCount comes from channel 0, and every channel must match it because encodeWav indexes
// channel[frame]; the 0xFFFFFF00 limit leaves room for the at most 51 bytes of header and padding
// within the 32-bit RIFF size.
void checkWritable(const AudioData& audio) {
    if (audio.channelCount() < 1 || audio.channelCount() > kMaxWavChannels)
        throw WavError("cannot write " + std::to_string(audio.channelCount()) + " channels (mono or stereo only)");
    if (audio.sampleRate <= 0)
        throw WavError("cannot write sample rate " + std::to_string(audio.sampleRate));
    for (const auto& channel : audio.channels)
        if (channel.size() != audio.frameCount())
            throw WavError("channels differ in length");
    const std::uint64_t dataBytes = static_cast<std::uint64_t>(audio.frameCount()) * audio.channelCount()
                                    * bytesPerSample(audio.format);
    if (dataBytes > 0xFFFFFF00ull)
        throw WavError("audio too long for a WAV file");
}

}  // namespace

// Unknown chunks are skipped, and a later fmt chunk replaces an earlier one.
AudioData parseWav(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < 12)
        throw WavError("not a WAV file: shorter than a RIFF header");
    if (!hasTag(bytes.data(), "RIFF") || !hasTag(bytes.data() + 8, "WAVE"))
        throw WavError("not a RIFF/WAVE file");

    bool haveFormat = false;
    FormatChunk fmt;
    std::size_t pos = 12;
    while (true) {
        // pos never exceeds bytes.size(), so this subtraction cannot wrap; fewer than 8 bytes
        // means there is no further chunk header.
        if (bytes.size() - pos < 8)
            throw WavError(haveFormat ? "no data chunk (file truncated?)" : "no fmt chunk (file truncated?)");
        const std::uint8_t* header = bytes.data() + pos;
        const std::size_t chunkSize = readU32(header + 4);
        const std::size_t available = bytes.size() - pos - 8;
        // The body is clipped so parseFormatChunk cannot read past the buffer; the truncation
        // checks below use the unclipped chunkSize.
        const Span body{header + 8, chunkSize <= available ? chunkSize : available};
        if (hasTag(header, "data")) {
            if (!haveFormat)
                throw WavError("data chunk before fmt chunk");
            if (chunkSize > available)
                throw WavError("truncated: data chunk says " + std::to_string(chunkSize) + " bytes, file holds "
                               + std::to_string(available));
            const SampleFormat format = sampleFormatOf(fmt);
            // For example, stereo pcm16 has a block align of 4, so a 10-byte data chunk leaves a
            // remainder of 2 and is rejected.
            if (chunkSize % static_cast<std::size_t>(fmt.blockAlign) != 0)
                throw WavError("data chunk ends inside a frame (file truncated?)");
            AudioData audio;
            audio.sampleRate = fmt.sampleRate;
            audio.format = format;
            const std::size_t frames = chunkSize / static_cast<std::size_t>(fmt.blockAlign);
            const int width = bytesPerSample(format);
            audio.channels.assign(static_cast<std::size_t>(fmt.channels), std::vector<float>(frames));
            for (std::size_t frame = 0; frame < frames; ++frame)
                for (int ch = 0; ch < fmt.channels; ++ch)
                    audio.channels[static_cast<std::size_t>(ch)][frame] =
                        decodeSample(body.data + frame * fmt.blockAlign + ch * width, format);
            return audio;
        }
        // Every non-data chunk must fit completely, so a cut-off fmt chunk is reported instead of
        // being parsed short.
        if (chunkSize > available)
            throw WavError("truncated: '" + tagText(header) + "' chunk says " + std::to_string(chunkSize)
                           + " bytes, file holds " + std::to_string(available));
        if (hasTag(header, "fmt ")) {
            fmt = parseFormatChunk(body);
            haveFormat = true;
        }
        // Chunks are padded to an even size.
        pos += 8 + chunkSize + (chunkSize & 1);
        // When an odd-sized final chunk lacks its pad byte, pos lands one past the end; clamping
        // it makes the next pass report the missing chunk.
        if (pos > bytes.size())
            pos = bytes.size();
    }
}

AudioData readWav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw WavError("cannot open '" + path + "'");
    // The whole file is read into memory; bad() catches read errors, whereas reaching end of file
    // is expected.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw WavError("cannot read '" + path + "'");
    try {
        return parseWav(bytes);
    } catch (const WavError& e) {
        throw WavError("'" + path + "': " + e.what());
    }
}

// A mono pcm16 clip of 3 frames gives dataBytes 6 and a RIFF size of 4+8+16+8+6 = 42, for 50 bytes
// in total.
std::vector<std::uint8_t> encodeWav(const AudioData& audio) {
    checkWritable(audio);
    const bool isFloat = audio.format == SampleFormat::float32;
    const auto channels = static_cast<std::uint32_t>(audio.channelCount());
    const auto width = static_cast<std::uint32_t>(bytesPerSample(audio.format));
    const auto frames = static_cast<std::uint32_t>(audio.frameCount());
    // This cannot overflow because checkWritable capped the product.
    const std::uint32_t dataBytes = frames * channels * width;
    // Float data carries the extension size field and a fact chunk, as non-PCM WAV files should.
    const std::uint32_t fmtBytes = isFloat ? 18 : 16;
    const std::uint32_t factBytes = isFloat ? 12 : 0;
    // Only pcm24 with an odd frames*channels produces odd data; the pad byte counts in the RIFF
    // size but not in the data size.
    const std::uint32_t padding = dataBytes & 1;

    std::vector<std::uint8_t> out;
    out.reserve(12 + 8 + fmtBytes + factBytes + 8 + dataBytes + padding);
    appendTag(out, "RIFF");
    appendU32(out, 4 + 8 + fmtBytes + factBytes + 8 + dataBytes + padding);
    appendTag(out, "WAVE");
    appendTag(out, "fmt ");
    appendU32(out, fmtBytes);
    appendU16(out, isFloat ? kFormatFloat : kFormatPcm);
    appendU16(out, channels);
    appendU32(out, static_cast<std::uint32_t>(audio.sampleRate));
    // The byte rate is the sample rate times the block align, such as 44100*2*2 = 176400 for
    // stereo pcm16.
    appendU32(out, static_cast<std::uint32_t>(audio.sampleRate) * channels * width);
    appendU16(out, channels * width);
    appendU16(out, width * 8);
    if (isFloat) {
        // The extension size of 0 makes the float fmt chunk 18 bytes; the fact chunk then stores
        // the frame count.
        appendU16(out, 0);
        appendTag(out, "fact");
        appendU32(out, 4);
        appendU32(out, frames);
    }
    appendTag(out, "data");
    appendU32(out, dataBytes);
    // Samples are interleaved frame by frame, in the order of audio.channels.
    for (std::size_t frame = 0; frame < audio.frameCount(); ++frame)
        for (const auto& channel : audio.channels)
            appendSample(out, channel[frame], audio.format);
    if (padding)
        out.push_back(0);
    return out;
}

void writeWav(const std::string& path, const AudioData& audio) {
    // Encoding happens before the file is opened, so invalid audio throws without creating or
    // truncating the file.
    const std::vector<std::uint8_t> bytes = encodeWav(audio);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw WavError("cannot create '" + path + "'");
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Checking after close also catches write errors that surface when the buffer is flushed.
    if (!out)
        throw WavError("cannot write '" + path + "'");
}

// These names are exactly the ones sampleFormatName returns, so a name round-trips.
SampleFormat sampleFormatFromName(const std::string& name) {
    if (name == "pcm16")
        return SampleFormat::pcm16;
    if (name == "pcm24")
        return SampleFormat::pcm24;
    if (name == "float")
        return SampleFormat::float32;
    throw WavError("unknown sample format '" + name + "' (pcm16, pcm24 or float)");
}

const char* sampleFormatName(SampleFormat format) {
    switch (format) {
        case SampleFormat::pcm16: return "pcm16";
        case SampleFormat::pcm24: return "pcm24";
        case SampleFormat::float32: return "float";
    }
    return "?";
}

}  // namespace tovan::host
