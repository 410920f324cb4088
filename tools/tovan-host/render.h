// Offline rendering of a whole file through an effect's replacing process call.
#pragma once

#include "vst2_host.h"
#include "audio_file.h"

#include <functional>
#include <optional>

namespace tovan::host {

struct ParameterSetting {
    int index;
    float value;  // normalised 0..1
};

struct RenderOptions {
    int blockSize = 512;
    int sampleRate = 0;  // told to the plug-in; 0 = the input file's rate (no resampling either way)
    std::optional<std::vector<std::uint8_t>> chunk;  // restored before the parameters are set
    std::vector<ParameterSetting> parameters;
    // Called after every block with the frames processed so far and in all:
    // the input's and the silence that brings out the plug-in's delayed tail.
    std::function<void(std::size_t done, std::size_t total)> progress;
};

struct RenderResult {
    AudioData output;  // same channel count, length, type and format as the input; the rate told to the plug-in
    std::size_t blocks = 0;
    std::size_t nonFiniteSamples = 0;
    int latencyFrames = 0;  // the delay the plug-in reported, taken out of the output
};

// Which file channel feeds plug-in input `pluginInput`: a mono file feeds every
// input, a stereo file feeds its channels in turn.
int fileChannelForInput(int pluginInput, int fileChannels);
// Which plug-in output is written to file channel `fileChannel`: the same
// index, or the last output when the plug-in has fewer. A mono file therefore
// gets the plug-in's first output.
int outputForFileChannel(int fileChannel, int pluginOutputs);

// A render's input as a stream: its layout, the length it announces, and
// its frames a block at a time. `read` puts the next `count` frames into the
// first `count` samples of each channel's vector and throws when it cannot
// (a file that ends before the length its header gives).
struct StreamInput {
    int channels = 0;
    int sampleRate = 0;
    std::size_t frames = 0;
    std::function<void(PlanarFrames& block, std::size_t count)> read;
};

// Takes the first `count` samples of each channel's vector: the next frames
// of the output, which has the input's channel count.
using StreamOutput = std::function<void(const PlanarFrames& block, std::size_t count)>;

struct StreamSummary {
    std::size_t frames = 0;  // written to the output: the input's length
    std::size_t blocks = 0;
    std::size_t nonFiniteSamples = 0;
    int latencyFrames = 0;
    float inputPeak = 0.0f;   // largest finite magnitude read
    float outputPeak = 0.0f;  // largest finite magnitude written
};

// Restores the chunk, sets the parameters, activates the plug-in, renders in
// blocks of options.blockSize (a shorter last block) and deactivates it again.
// The output lines up with the input sample for sample and keeps its length,
// as an offline bounce with delay compensation does: the plug-in gets the
// input followed by as many frames of silence as the delay it reports once
// set up, and that many frames are dropped from the start of what it returns.
// Input and output pass a block at a time, so memory is bounded by the block
// size whatever the input's length; the output may have taken part of the
// render when the input fails.
StreamSummary renderStream(Vst2Plugin& plugin, const StreamInput& input, const StreamOutput& output,
                           const RenderOptions& options);

// The same, from and into memory.
RenderResult renderThrough(Vst2Plugin& plugin, const AudioData& input, const RenderOptions& options);

}  // namespace tovan::host
