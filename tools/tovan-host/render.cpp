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

    RenderResult result;
    result.output.sampleRate = rate;
    result.output.type = input.type;
    result.output.format = input.format;
    result.output.channels.assign(input.channels.size(), std::vector<float>(input.frameCount()));

    PlanarBuffers inputs(plugin.numInputs(), options.blockSize);
    PlanarBuffers outputs(plugin.numOutputs(), options.blockSize);
    const std::size_t total = input.frameCount();
    for (std::size_t start = 0; start < total; start += static_cast<std::size_t>(options.blockSize)) {
        const auto frames = static_cast<int>(std::min<std::size_t>(options.blockSize, total - start));
        for (int in = 0; in < plugin.numInputs(); ++in) {
            const auto& source = input.channels[static_cast<std::size_t>(fileChannelForInput(in, input.channelCount()))];
            std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(start), frames, inputs.storage[static_cast<std::size_t>(in)].begin());
        }
        for (auto& channel : outputs.storage)
            std::fill(channel.begin(), channel.end(), 0.0f);
        plugin.processReplacing(inputs.pointers.data(), outputs.pointers.data(), frames);
        for (int ch = 0; ch < input.channelCount(); ++ch) {
            const auto& produced = outputs.storage[static_cast<std::size_t>(outputForFileChannel(ch, plugin.numOutputs()))];
            std::copy_n(produced.begin(), frames,
                        result.output.channels[static_cast<std::size_t>(ch)].begin() + static_cast<std::ptrdiff_t>(start));
        }
        ++result.blocks;
        if (options.progress)
            options.progress(start + static_cast<std::size_t>(frames), total);
    }
    plugin.deactivate();
    result.nonFiniteSamples = countNonFinite(result.output);
    return result;
}

}  // namespace tovan::host
