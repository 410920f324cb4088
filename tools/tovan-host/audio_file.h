// Audio files for the test host, read and written through libsndfile: WAV,
// AIFF and FLAC, mono or stereo, 8 to 32-bit PCM or 32/64-bit float. Samples
// are held planar as float, PCM scaled so that full scale is [-1, 1).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovan::host {

enum class FileType { wav, aiff, flac };
enum class SampleFormat { pcm8, pcm16, pcm24, pcm32, float32, float64 };

struct AudioFileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct AudioData {
    int sampleRate = 44100;
    FileType type = FileType::wav;
    SampleFormat format = SampleFormat::float32;
    std::vector<std::vector<float>> channels;  // one vector per channel, all of equal length

    int channelCount() const { return static_cast<int>(channels.size()); }
    std::size_t frameCount() const { return channels.empty() ? 0 : channels[0].size(); }
};

constexpr int kMaxAudioChannels = 2;

// Reads a whole file; throws AudioFileError with a readable reason, also for
// a file that ends before the length its header gives.
AudioData readAudioFile(const std::string& path);

// Writes the audio in its type and sample format. PCM is clipped to full
// scale and NaN written as silence. Throws AudioFileError when the type cannot
// hold the format (FLAC holds no float) or the file cannot be written; no
// partial file is left behind.
void writeAudioFile(const std::string& path, const AudioData& audio);

// Whether the type can hold the format and channel count.
bool canWrite(FileType type, SampleFormat format, int channels);

// The type a file name asks for by its extension (.wav, .aif, .aiff, .flac).
std::optional<FileType> fileTypeForPath(const std::string& path);

// "wav", "aiff", "flac"; throws AudioFileError for anything else.
FileType fileTypeFromName(const std::string& name);
const char* fileTypeName(FileType type);

// "pcm8", "pcm16", "pcm24", "pcm32", "float", "double"; throws AudioFileError
// for anything else.
SampleFormat sampleFormatFromName(const std::string& name);
const char* sampleFormatName(SampleFormat format);

}  // namespace tovan::host
