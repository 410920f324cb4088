// WAV files for the test host: 16/24-bit PCM and 32-bit float, mono or stereo.
// Samples are held planar as float, PCM scaled so that full scale is [-1, 1).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovan::host {

enum class SampleFormat { pcm16, pcm24, float32 };

struct WavError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct AudioData {
    int sampleRate = 44100;
    SampleFormat format = SampleFormat::float32;
    std::vector<std::vector<float>> channels;  // one vector per channel, all of equal length

    int channelCount() const { return static_cast<int>(channels.size()); }
    std::size_t frameCount() const { return channels.empty() ? 0 : channels[0].size(); }
};

constexpr int kMaxWavChannels = 2;

// Parse a whole WAV file held in memory; throws WavError with a readable reason.
AudioData parseWav(const std::vector<std::uint8_t>& bytes);
AudioData readWav(const std::string& path);

std::vector<std::uint8_t> encodeWav(const AudioData& audio);
void writeWav(const std::string& path, const AudioData& audio);

// "pcm16", "pcm24", "float"; throws WavError for anything else.
SampleFormat sampleFormatFromName(const std::string& name);
const char* sampleFormatName(SampleFormat format);

}  // namespace tovan::host
