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

// Counts the non-finite samples among the first `count` of each channel and
// raises `peak` to the largest finite magnitude among them.
std::size_t scan(const PlanarFrames& block, std::size_t count, float& peak) {
    std::size_t nonFinite = 0;
    for (const auto& channel : block)
        for (std::size_t i = 0; i < count; ++i) {
            const float v = channel[i];
            if (!std::isfinite(v))
                ++nonFinite;
            else
                peak = std::fmax(peak, std::fabs(v));
        }
    return nonFinite;
}

// Read once the record, the rate and the block size are in place and the
// plug-in is resumed: each of them may move the delay.
std::size_t reportedLatency(const Vst2Plugin& plugin) {
    const int latency = plugin.initialDelay();
    if (latency < 0)
        throw HostError("the effect reports a negative delay (" + std::to_string(latency) + " frames)");
    return static_cast<std::size_t>(latency);
}

// The plug-in's inputs for one block: the file's frames read for it
// (`available` of them), then silence past the input's end.
void feedInputs(PlanarBuffers& inputs, int pluginInputs, const PlanarFrames& fileBlock, std::size_t available,
                int frames) {
    for (int in = 0; in < pluginInputs; ++in) {
        const auto& source = fileBlock[static_cast<std::size_t>(
            fileChannelForInput(in, static_cast<int>(fileBlock.size())))];
        auto& target = inputs.storage[static_cast<std::size_t>(in)];
        std::copy_n(source.begin(), available, target.begin());
        std::fill(target.begin() + static_cast<std::ptrdiff_t>(available), target.begin() + frames, 0.0f);
    }
}

// The part of the plug-in's answer for stream frames [start, start + frames)
// that belongs to the file, moved into `fileBlock`: the stream less its first
// `latency` frames, the delay before the input's first frame comes out. The
// stream is the input's length plus the delay, so nothing runs past the
// file's end. Returns how many frames that is.
std::size_t keepOutputs(const PlanarBuffers& outputs, int pluginOutputs, std::size_t start, int frames,
                        std::size_t latency, PlanarFrames& fileBlock) {
    const std::size_t end = start + static_cast<std::size_t>(frames);
    if (end <= latency)
        return 0;
    const std::size_t skipped = start < latency ? latency - start : 0;
    const std::size_t count = static_cast<std::size_t>(frames) - skipped;
    for (std::size_t ch = 0; ch < fileBlock.size(); ++ch) {
        const auto& produced =
            outputs.storage[static_cast<std::size_t>(outputForFileChannel(static_cast<int>(ch), pluginOutputs))];
        std::copy_n(produced.begin() + static_cast<std::ptrdiff_t>(skipped), count, fileBlock[ch].begin());
    }
    return count;
}

}  // namespace

int fileChannelForInput(int pluginInput, int fileChannels) { return pluginInput % fileChannels; }

int outputForFileChannel(int fileChannel, int pluginOutputs) { return std::min(fileChannel, pluginOutputs - 1); }

StreamSummary renderStream(Vst2Plugin& plugin, const StreamInput& input, const StreamOutput& output,
                           const RenderOptions& options) {
    if (input.channels < 1)
        throw HostError("the input has no channels");
    if (options.blockSize < 1)
        throw HostError("block size must be at least 1");
    if (plugin.numOutputs() < 1)
        throw HostError("the effect has no outputs");

    const int rate = options.sampleRate > 0 ? options.sampleRate : input.sampleRate;
    applySettings(plugin, options);
    plugin.activate(rate, options.blockSize);
    const std::size_t latency = reportedLatency(plugin);

    StreamSummary summary;
    summary.latencyFrames = static_cast<int>(latency);
    const auto blockFrames = static_cast<std::size_t>(options.blockSize);
    PlanarFrames inBlock(static_cast<std::size_t>(input.channels), std::vector<float>(blockFrames));
    PlanarFrames outBlock(static_cast<std::size_t>(input.channels), std::vector<float>(blockFrames));
    PlanarBuffers inputs(plugin.numInputs(), options.blockSize);
    PlanarBuffers outputs(plugin.numOutputs(), options.blockSize);
    const std::size_t stream = input.frames + latency;
    for (std::size_t start = 0; start < stream; start += blockFrames) {
        const auto frames = static_cast<int>(std::min(blockFrames, stream - start));
        const std::size_t available = start < input.frames ? std::min<std::size_t>(frames, input.frames - start) : 0;
        if (available > 0) {
            input.read(inBlock, available);
            scan(inBlock, available, summary.inputPeak);
        }
        feedInputs(inputs, plugin.numInputs(), inBlock, available, frames);
        for (auto& channel : outputs.storage)
            std::fill(channel.begin(), channel.end(), 0.0f);
        plugin.processReplacing(inputs.pointers.data(), outputs.pointers.data(), frames);
        const std::size_t kept = keepOutputs(outputs, plugin.numOutputs(), start, frames, latency, outBlock);
        if (kept > 0) {
            summary.nonFiniteSamples += scan(outBlock, kept, summary.outputPeak);
            output(outBlock, kept);
            summary.frames += kept;
        }
        ++summary.blocks;
        if (options.progress)
            options.progress(start + static_cast<std::size_t>(frames), stream);
    }
    plugin.deactivate();
    return summary;
}

RenderResult renderThrough(Vst2Plugin& plugin, const AudioData& input, const RenderOptions& options) {
    StreamInput source;
    source.channels = input.channelCount();
    source.sampleRate = input.sampleRate;
    source.frames = input.frameCount();
    std::size_t readFrom = 0;
    source.read = [&input, &readFrom](PlanarFrames& block, std::size_t count) {
        for (std::size_t ch = 0; ch < block.size(); ++ch)
            std::copy_n(input.channels[ch].begin() + static_cast<std::ptrdiff_t>(readFrom), count, block[ch].begin());
        readFrom += count;
    };

    RenderResult result;
    result.output.type = input.type;
    result.output.format = input.format;
    result.output.channels.resize(input.channels.size());
    for (auto& channel : result.output.channels)
        channel.reserve(input.frameCount());
    const auto keep = [&result](const PlanarFrames& block, std::size_t count) {
        for (std::size_t ch = 0; ch < block.size(); ++ch)
            result.output.channels[ch].insert(result.output.channels[ch].end(), block[ch].begin(),
                                              block[ch].begin() + static_cast<std::ptrdiff_t>(count));
    };
    const StreamSummary summary = renderStream(plugin, source, keep, options);
    result.output.sampleRate = options.sampleRate > 0 ? options.sampleRate : input.sampleRate;
    result.blocks = summary.blocks;
    result.nonFiniteSamples = summary.nonFiniteSamples;
    result.latencyFrames = summary.latencyFrames;
    return result;
}

}  // namespace tovan::host
