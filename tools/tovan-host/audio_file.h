// Audio files for the test host, read and written through libsndfile: WAV,
// AIFF and FLAC, mono or stereo, 8 to 32-bit PCM or 32/64-bit float. Samples
// are held planar as float, PCM scaled so that full scale is [-1, 1).
#pragma once

#include <cstdint>
#include <memory>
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

// Planar frames: one vector per channel.
using PlanarFrames = std::vector<std::vector<float>>;

// A file read a block at a time, so memory stays bounded by the block
// whatever its header claims. The header is checked on opening; a file whose
// data ends before the frame count its header gives is refused at the read
// that finds it. Every failure is an AudioFileError with a readable reason.
class AudioFileReader {
public:
    explicit AudioFileReader(const std::string& path);
    ~AudioFileReader();
    AudioFileReader(const AudioFileReader&) = delete;
    AudioFileReader& operator=(const AudioFileReader&) = delete;

    int sampleRate() const;
    FileType type() const;
    SampleFormat format() const;
    int channelCount() const;
    std::size_t frameCount() const;  // as the header gives it

    // The next `count` frames, into the first `count` samples of each
    // channel's vector (one per channel, each at least `count` long).
    void read(PlanarFrames& channels, std::size_t count);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// A file written a block at a time under a temporary name beside its path,
// which it takes only when finished: a write that fails or is abandoned
// leaves no partial file behind and whatever was at the path untouched. PCM
// is clipped to full scale and NaN written as silence.
class AudioFileWriter {
public:
    // Throws AudioFileError when the type cannot hold the format or channel
    // count (FLAC holds no float) or the file cannot be created.
    AudioFileWriter(const std::string& path, int sampleRate, FileType type, SampleFormat format, int channels);
    ~AudioFileWriter();
    AudioFileWriter(const AudioFileWriter&) = delete;
    AudioFileWriter& operator=(const AudioFileWriter&) = delete;

    // The first `count` samples of each channel's vector.
    void write(const PlanarFrames& channels, std::size_t count);
    // Completes the file and puts it at its path.
    void finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// Reads a whole file; throws AudioFileError with a readable reason, also for
// a file that ends before the length its header gives (having held no more
// than the file holds).
AudioData readAudioFile(const std::string& path);

// Writes the audio in its type and sample format, as AudioFileWriter does.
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
