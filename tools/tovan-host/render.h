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

// Restores the chunk, sets the parameters, activates the plug-in, renders in
// blocks of options.blockSize (a shorter last block) and deactivates it again.
// The output lines up with the input sample for sample and keeps its length,
// as an offline bounce with delay compensation does: the plug-in gets the
// input followed by as many frames of silence as the delay it reports once
// set up, and that many frames are dropped from the start of what it returns.
RenderResult renderThrough(Vst2Plugin& plugin, const AudioData& input, const RenderOptions& options);

}  // namespace tovan::host
