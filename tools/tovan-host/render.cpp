#include "render.h"

#include <algorithm>
#include <cmath>

namespace tovan::host {
namespace {

struct PlanarBuffers {
    std::vector<std::vector<float>> storage;
    std::vector<float*> pointers;

    PlanarBuffers(int channels, int frames)
        : storage(static_cast<std::size_t>(channels), std::vector<float>(static_cast<std::size_t>(frames))) {
        for (auto& channel : storage)
            pointers.push_back(channel.data());
        // A plug-in without channels on one side still gets a valid array pointer.
        if (pointers.empty())
            pointers.push_back(nullptr);
    }
};

void applySettings(Vst2Plugin& plugin, const RenderOptions& options) {
    if (options.chunk)
        plugin.setChunk(*options.chunk);
    for (const auto& setting : options.parameters) {
        if (!(setting.value >= 0.0f && setting.value <= 1.0f))
            throw HostError("parameter " + std::to_string(setting.index) + ": value must be within 0..1");
        plugin.setParameter(setting.index, setting.value);
    }
}

std::size_t countNonFinite(const AudioData& audio) {
    std::size_t count = 0;
    for (const auto& channel : audio.channels)
        count += static_cast<std::size_t>(
            std::count_if(channel.begin(), channel.end(), [](float v) { return !std::isfinite(v); }));
    return count;
}

// Read once the record, the rate and the block size are in place and the
// plug-in is resumed: each of them may move the delay.
std::size_t reportedLatency(const Vst2Plugin& plugin) {
    const int latency = plugin.initialDelay();
    if (latency < 0)
        throw HostError("the effect reports a negative delay (" + std::to_string(latency) + " frames)");
    return static_cast<std::size_t>(latency);
}

// Stream frames [start, start + frames) into the plug-in's inputs: the
// input's own frames, then silence past its end.
void feedInputs(PlanarBuffers& inputs, int pluginInputs, const AudioData& input, std::size_t start, int frames) {
    const std::size_t from = std::min(start, input.frameCount());
    const std::size_t available = std::min(static_cast<std::size_t>(frames), input.frameCount() - from);
    for (int in = 0; in < pluginInputs; ++in) {
        const auto& source = input.channels[static_cast<std::size_t>(fileChannelForInput(in, input.channelCount()))];
        auto& target = inputs.storage[static_cast<std::size_t>(in)];
        std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(from), available, target.begin());
        std::fill(target.begin() + static_cast<std::ptrdiff_t>(available), target.begin() + frames, 0.0f);
    }
}

// The plug-in's answer for stream frames [start, start + frames) into the
// file, less the first `latency` frames of the stream: the delay before the
// input's first frame comes out. The stream is the input's length plus the
// delay, so nothing runs past the file's end.
void keepOutputs(const PlanarBuffers& outputs, int pluginOutputs, std::size_t start, int frames, std::size_t latency,
                 AudioData& file) {
    const std::size_t end = start + static_cast<std::size_t>(frames);
    if (end <= latency)
        return;
    const std::size_t skipped = start < latency ? latency - start : 0;
    const std::size_t at = start + skipped - latency;
    const std::size_t count = end - latency - at;
    for (int ch = 0; ch < file.channelCount(); ++ch) {
        const auto& produced = outputs.storage[static_cast<std::size_t>(outputForFileChannel(ch, pluginOutputs))];
        std::copy_n(produced.begin() + static_cast<std::ptrdiff_t>(skipped), count,
                    file.channels[static_cast<std::size_t>(ch)].begin() + static_cast<std::ptrdiff_t>(at));
    }
}

}  // namespace

int fileChannelForInput(int pluginInput, int fileChannels) { return pluginInput % fileChannels; }

int outputForFileChannel(int fileChannel, int pluginOutputs) { return std::min(fileChannel, pluginOutputs - 1); }

RenderResult renderThrough(Vst2Plugin& plugin, const AudioData& input, const RenderOptions& options) {
    if (input.channelCount() < 1)
        throw HostError("the input has no channels");
    if (options.blockSize < 1)
        throw HostError("block size must be at least 1");
    if (plugin.numOutputs() < 1)
        throw HostError("the effect has no outputs");

    const int rate = options.sampleRate > 0 ? options.sampleRate : input.sampleRate;
    applySettings(plugin, options);
    plugin.activate(rate, options.blockSize);
    const std::size_t latency = reportedLatency(plugin);

    RenderResult result;
    result.latencyFrames = static_cast<int>(latency);
    result.output.sampleRate = rate;
    result.output.type = input.type;
    result.output.format = input.format;
    result.output.channels.assign(input.channels.size(), std::vector<float>(input.frameCount()));

    PlanarBuffers inputs(plugin.numInputs(), options.blockSize);
    PlanarBuffers outputs(plugin.numOutputs(), options.blockSize);
    const std::size_t stream = input.frameCount() + latency;
    for (std::size_t start = 0; start < stream; start += static_cast<std::size_t>(options.blockSize)) {
        const auto frames = static_cast<int>(std::min<std::size_t>(options.blockSize, stream - start));
        feedInputs(inputs, plugin.numInputs(), input, start, frames);
        for (auto& channel : outputs.storage)
            std::fill(channel.begin(), channel.end(), 0.0f);
        plugin.processReplacing(inputs.pointers.data(), outputs.pointers.data(), frames);
        keepOutputs(outputs, plugin.numOutputs(), start, frames, latency, result.output);
        ++result.blocks;
        if (options.progress)
            options.progress(start + static_cast<std::size_t>(frames), stream);
    }
    plugin.deactivate();
    result.nonFiniteSamples = countNonFinite(result.output);
    return result;
}

}  // namespace tovan::host
