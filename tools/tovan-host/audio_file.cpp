#include "audio_file.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <memory>

namespace tovan::host {
namespace {

// libsndfile's own float conversion reads PCM as s / 2^(bits-1) but writes
// it as v * (2^(bits-1) - 1), so a round trip would not keep the samples.
// PCM therefore goes through 32-bit integers, left-justified as libsndfile
// hands them over, with one full scale of 2^31 both ways.
constexpr double kIntFullScale = 2147483648.0;
constexpr std::size_t kFramesPerCall = 8192;

struct FileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};
using SoundFile = std::unique_ptr<SNDFILE, FileCloser>;

struct TypeInfo {
    FileType type;
    int major;
    const char* name;
};
constexpr TypeInfo kTypes[] = {
    {FileType::wav, SF_FORMAT_WAV, "wav"},
    {FileType::aiff, SF_FORMAT_AIFF, "aiff"},
    {FileType::flac, SF_FORMAT_FLAC, "flac"},
};

struct FormatInfo {
    SampleFormat format;
    int subtype;
    int bits;  // 0 for float
    const char* name;
};
constexpr FormatInfo kFormats[] = {
    {SampleFormat::pcm8, SF_FORMAT_PCM_S8, 8, "pcm8"},
    {SampleFormat::pcm16, SF_FORMAT_PCM_16, 16, "pcm16"},
    {SampleFormat::pcm24, SF_FORMAT_PCM_24, 24, "pcm24"},
    {SampleFormat::pcm32, SF_FORMAT_PCM_32, 32, "pcm32"},
    {SampleFormat::float32, SF_FORMAT_FLOAT, 0, "float"},
    {SampleFormat::float64, SF_FORMAT_DOUBLE, 0, "double"},
};

const FormatInfo& infoOf(SampleFormat format) {
    return *std::find_if(std::begin(kFormats), std::end(kFormats),
                         [format](const FormatInfo& f) { return f.format == format; });
}

const TypeInfo& infoOf(FileType type) {
    return *std::find_if(std::begin(kTypes), std::end(kTypes), [type](const TypeInfo& t) { return t.type == type; });
}

// 8-bit WAV is unsigned; the other types store 8 bits signed.
int libsndfileFormat(FileType type, SampleFormat format) {
    int subtype = infoOf(format).subtype;
    if (type == FileType::wav && format == SampleFormat::pcm8)
        subtype = SF_FORMAT_PCM_U8;
    return infoOf(type).major | subtype;
}

std::optional<FileType> typeOfFile(int sfFormat) {
    switch (sfFormat & SF_FORMAT_TYPEMASK) {
        case SF_FORMAT_WAV:
        case SF_FORMAT_WAVEX: return FileType::wav;
        case SF_FORMAT_AIFF: return FileType::aiff;
        case SF_FORMAT_FLAC: return FileType::flac;
        default: return std::nullopt;
    }
}

std::optional<SampleFormat> formatOfFile(int sfFormat) {
    const int subtype = sfFormat & SF_FORMAT_SUBMASK;
    if (subtype == SF_FORMAT_PCM_U8)
        return SampleFormat::pcm8;
    for (const auto& f : kFormats)
        if (f.subtype == subtype)
            return f.format;
    return std::nullopt;
}

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// libsndfile reads a WAV or AIFF file whose data chunk runs past the end of
// the file as far as it goes and notes the mismatch in its log ("data : N
// (should be M)"); the host refuses such a file rather than render a part.
bool logShowsCutDataChunk(SNDFILE* file) {
    std::string log(8192, '\0');
    sf_command(file, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()));
    std::size_t line = 0;
    while (line < log.size() && log[line] != '\0') {
        const std::size_t end = std::min(log.find('\n', line), log.size());
        const std::string text = log.substr(line, end - line);
        if ((text.rfind("data", 0) == 0 || text.rfind("SSND", 0) == 0) && text.find("should be") != std::string::npos)
            return true;
        line = end + 1;
    }
    return false;
}

float fromInt(int value) { return static_cast<float>(value / kIntFullScale); }

// Clipped in double before the conversion so out-of-range and infinite values
// cannot reach an undefined float-to-int cast; NaN is written as silence.
int toInt(float value, int bits) {
    if (std::isnan(value))
        return 0;
    const double scale = std::ldexp(1.0, bits - 1);
    const double scaled = std::nearbyint(static_cast<double>(value) * scale);
    const double clipped = std::clamp(scaled, -scale, scale - 1.0);
    return static_cast<int>(clipped * (kIntFullScale / scale));
}

void readFrames(SNDFILE* file, AudioData& audio, std::size_t frames, bool asInt) {
    const auto channels = static_cast<std::size_t>(audio.channelCount());
    std::vector<int> ints(asInt ? kFramesPerCall * channels : 0);
    std::vector<float> floats(asInt ? 0 : kFramesPerCall * channels);
    std::size_t done = 0;
    while (done < frames) {
        const auto want = static_cast<sf_count_t>(std::min(kFramesPerCall, frames - done));
        const sf_count_t got = asInt ? sf_readf_int(file, ints.data(), want) : sf_readf_float(file, floats.data(), want);
        if (got <= 0)
            break;
        for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i)
            for (std::size_t ch = 0; ch < channels; ++ch)
                audio.channels[ch][done + i] = asInt ? fromInt(ints[i * channels + ch]) : floats[i * channels + ch];
        done += static_cast<std::size_t>(got);
    }
    if (done < frames)
        throw AudioFileError("truncated: the header gives " + std::to_string(frames) + " frames, the file holds "
                             + std::to_string(done));
}

void writeFrames(SNDFILE* file, const AudioData& audio) {
    const auto channels = static_cast<std::size_t>(audio.channelCount());
    const int bits = infoOf(audio.format).bits;
    std::vector<int> ints(bits != 0 ? kFramesPerCall * channels : 0);
    std::vector<float> floats(bits != 0 ? 0 : kFramesPerCall * channels);
    for (std::size_t start = 0; start < audio.frameCount(); start += kFramesPerCall) {
        const std::size_t count = std::min(kFramesPerCall, audio.frameCount() - start);
        for (std::size_t i = 0; i < count; ++i)
            for (std::size_t ch = 0; ch < channels; ++ch) {
                const float value = audio.channels[ch][start + i];
                if (bits != 0)
                    ints[i * channels + ch] = toInt(value, bits);
                else
                    floats[i * channels + ch] = value;
            }
        const auto want = static_cast<sf_count_t>(count);
        const sf_count_t written =
            bits != 0 ? sf_writef_int(file, ints.data(), want) : sf_writef_float(file, floats.data(), want);
        if (written != want)
            throw AudioFileError(sf_strerror(file));
    }
}

void checkWritable(const AudioData& audio) {
    if (audio.channelCount() < 1 || audio.channelCount() > kMaxAudioChannels)
        throw AudioFileError("cannot write " + std::to_string(audio.channelCount())
                             + " channels (mono or stereo only)");
    if (audio.sampleRate <= 0)
        throw AudioFileError("cannot write sample rate " + std::to_string(audio.sampleRate));
    for (const auto& channel : audio.channels)
        if (channel.size() != audio.frameCount())
            throw AudioFileError("channels differ in length");
    if (!canWrite(audio.type, audio.format, audio.channelCount()))
        throw AudioFileError(std::string("a ") + fileTypeName(audio.type) + " file cannot hold "
                             + sampleFormatName(audio.format) + " samples");
}

}  // namespace

AudioData readAudioFile(const std::string& path) {
    SF_INFO info{};
    SoundFile file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file)
        throw AudioFileError("cannot open '" + path + "': " + sf_strerror(nullptr));
    try {
        const auto type = typeOfFile(info.format);
        const auto format = formatOfFile(info.format);
        if (!type)
            throw AudioFileError("unsupported file type (WAV, AIFF or FLAC only)");
        if (!format)
            throw AudioFileError("unsupported sample format; 8 to 32-bit PCM or 32/64-bit float only");
        if (info.channels < 1 || info.channels > kMaxAudioChannels)
            throw AudioFileError("unsupported channel count " + std::to_string(info.channels)
                                 + " (mono or stereo only)");
        if (info.samplerate <= 0)
            throw AudioFileError("invalid sample rate " + std::to_string(info.samplerate));
        if (logShowsCutDataChunk(file.get()))
            throw AudioFileError("truncated: the data chunk runs past the end of the file");

        AudioData audio;
        audio.sampleRate = info.samplerate;
        audio.type = *type;
        audio.format = *format;
        const auto frames = static_cast<std::size_t>(std::max<sf_count_t>(info.frames, 0));
        audio.channels.assign(static_cast<std::size_t>(info.channels), std::vector<float>(frames));
        const bool isFloat = *format == SampleFormat::float32 || *format == SampleFormat::float64;
        readFrames(file.get(), audio, frames, !isFloat);
        return audio;
    } catch (const AudioFileError& e) {
        throw AudioFileError("'" + path + "': " + e.what());
    }
}

void writeAudioFile(const std::string& path, const AudioData& audio) {
    checkWritable(audio);
    SF_INFO info{};
    info.samplerate = audio.sampleRate;
    info.channels = audio.channelCount();
    info.format = libsndfileFormat(audio.type, audio.format);
    SoundFile file(sf_open(path.c_str(), SFM_WRITE, &info));
    if (!file)
        throw AudioFileError("cannot create '" + path + "': " + sf_strerror(nullptr));
    try {
        writeFrames(file.get(), audio);
        if (sf_close(file.release()) != 0)
            throw AudioFileError("cannot finish the file");
    } catch (const AudioFileError& e) {
        file.reset();
        std::remove(path.c_str());
        throw AudioFileError("cannot write '" + path + "': " + e.what());
    }
}

bool canWrite(FileType type, SampleFormat format, int channels) {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = channels;
    info.format = libsndfileFormat(type, format);
    return sf_format_check(&info) != 0;
}

std::optional<FileType> fileTypeForPath(const std::string& path) {
    const auto dot = path.find_last_of('.');
    const auto slash = path.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return std::nullopt;
    const std::string extension = lowerCase(path.substr(dot + 1));
    if (extension == "wav")
        return FileType::wav;
    if (extension == "aif" || extension == "aiff")
        return FileType::aiff;
    if (extension == "flac")
        return FileType::flac;
    return std::nullopt;
}

FileType fileTypeFromName(const std::string& name) {
    for (const auto& t : kTypes)
        if (name == t.name)
            return t.type;
    throw AudioFileError("unknown file type '" + name + "' (wav, aiff or flac)");
}

const char* fileTypeName(FileType type) { return infoOf(type).name; }

SampleFormat sampleFormatFromName(const std::string& name) {
    for (const auto& f : kFormats)
        if (name == f.name)
            return f.format;
    throw AudioFileError("unknown sample format '" + name + "' (pcm8, pcm16, pcm24, pcm32, float or double)");
}

const char* sampleFormatName(SampleFormat format) { return infoOf(format).name; }

}  // namespace tovan::host
