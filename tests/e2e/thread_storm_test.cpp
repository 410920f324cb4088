// The built plug-in under a threaded host for a few seconds: one audio thread
// processes every instance while other threads set parameters, save and
// restore chunks (valid, damaged and random bytes) and suspend the instances
// to change sample rate and block size, as hosts do. The output must stay
// finite, an instance without an engine slot must pass its audio through,
// and nothing may crash; the sanitizer build (scripts/sanitize.sh) also
// checks every access and allocation on the way.
#include "vst2_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using namespace tovan::host;

namespace {

constexpr int kEngineSlots = 20;
constexpr int kParameterCount = 7;
constexpr int kStateChunkBytes = 4604;
constexpr std::chrono::milliseconds kStormLength{2000};

// One instance as the host keeps it. A host does not process an instance
// while it suspends and reconfigures it, so audio and reconfiguration share
// the instance's transport lock; everything else reaches the plug-in
// whenever its thread gets there.
struct HostedInstance {
    std::unique_ptr<Vst2Plugin> plugin;
    std::mutex transport;
    bool hasEngineSlot = true;
};

struct StormCounts {
    std::atomic<long> blocks{0};
    std::atomic<long> nonFiniteSamples{0};
    std::atomic<long> passThroughMismatches{0};
    std::atomic<long> parameterWrites{0};
    std::atomic<long> parameterReadsOutOfRange{0};
    std::atomic<long> chunksSaved{0};
    std::atomic<long> chunksRestored{0};
    std::atomic<long> reconfigurations{0};
};

class ThreadStorm {
public:
    explicit ThreadStorm(int instanceCount) {
        for (int i = 0; i < instanceCount; ++i) {
            auto instance = std::make_unique<HostedInstance>();
            instance->plugin = library.open();
            // Instances are opened in order: the engine's twenty slots go to
            // the first twenty.
            instance->hasEngineSlot = i < kEngineSlots;
            instance->plugin->activate(44100.0, 512);
            instances.push_back(std::move(instance));
        }
    }

    // Runs the storm; the calling thread plays the host's message thread,
    // giving the instances their idle calls.
    void run() {
        deadline = std::chrono::steady_clock::now() + kStormLength;
        std::vector<std::thread> threads;
        threads.emplace_back([this] { audio(); });
        threads.emplace_back([this] { parameters(1); });
        threads.emplace_back([this] { parameters(2); });
        threads.emplace_back([this] { states(); });
        threads.emplace_back([this] { reconfigure(); });
        while (!over()) {
            for (auto& instance : instances) instance->plugin->idle();
            std::this_thread::yield();
        }
        for (auto& thread : threads) thread.join();
        for (auto& instance : instances) instance->plugin->deactivate();
    }

    StormCounts counts;

private:
    bool over() const { return std::chrono::steady_clock::now() >= deadline; }

    HostedInstance& pick(std::mt19937& rng) {
        return *instances[std::uniform_int_distribution<std::size_t>(0, instances.size() - 1)(rng)];
    }

    // The host's audio thread: every instance in turn, blocks of any length
    // up to the instance's current block size, at levels from quiet to
    // 20 dB over full scale.
    void audio() {
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        std::vector<float> in[2], out[2];
        while (!over()) {
            for (auto& instance : instances) {
                std::lock_guard<std::mutex> lock(instance->transport);
                Vst2Plugin& plugin = *instance->plugin;
                const int frames = std::uniform_int_distribution<int>(1, plugin.blockSize())(rng);
                const float level = std::pow(10.0f, unit(rng) * 2.0f - 1.0f);  // -60..+20 dB
                for (int c = 0; c < 2; ++c) {
                    in[c].resize(static_cast<std::size_t>(frames));
                    out[c].assign(static_cast<std::size_t>(frames), 0.0f);
                    for (float& s : in[c]) s = level * unit(rng);
                }
                float* inputs[2] = {in[0].data(), in[1].data()};
                float* outputs[2] = {out[0].data(), out[1].data()};
                plugin.processReplacing(inputs, outputs, frames);
                for (int c = 0; c < 2; ++c) {
                    counts.nonFiniteSamples += std::count_if(out[c].begin(), out[c].end(),
                                                             [](float s) { return !std::isfinite(s); });
                    if (!instance->hasEngineSlot && out[c] != in[c]) ++counts.passThroughMismatches;
                }
                ++counts.blocks;
            }
        }
    }

    // A host's automation thread (two of them: hosts differ in which thread
    // they use, so changes of one instance can come from both at once).
    void parameters(unsigned seed) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> index(0, kParameterCount - 1);
        std::uniform_real_distribution<float> value(0.0f, 1.0f);
        while (!over()) {
            Vst2Plugin& plugin = *pick(rng).plugin;
            const int i = index(rng);
            plugin.setParameter(i, value(rng));
            ++counts.parameterWrites;
            const float read = plugin.getParameter(index(rng));
            if (!(read >= 0.0f && read <= 1.0f)) ++counts.parameterReadsOutOfRange;
        }
    }

    // Saving and restoring: the chunk of another instance, the same chunk
    // with a few bytes damaged, or random bytes of any length.
    void states() {
        std::mt19937 rng(3);
        std::uniform_int_distribution<int> byte(0, 255);
        std::vector<std::vector<std::uint8_t>> saved;
        while (!over()) {
            Vst2Plugin& plugin = *pick(rng).plugin;
            saved.push_back(plugin.getChunk());
            ++counts.chunksSaved;
            if (saved.size() > 8) saved.erase(saved.begin());
            std::vector<std::uint8_t> chunk = saved[std::uniform_int_distribution<std::size_t>(0, saved.size() - 1)(rng)];
            switch (std::uniform_int_distribution<int>(0, 2)(rng)) {
                case 0:
                    break;
                case 1:
                    for (int k = 0; k < 4 && !chunk.empty(); ++k)
                        chunk[std::uniform_int_distribution<std::size_t>(0, chunk.size() - 1)(rng)] =
                            static_cast<std::uint8_t>(byte(rng));
                    break;
                default: {
                    const int sizes[] = {0, 1, 7, 2047, 2048, 2049, 2568, 2569, kStateChunkBytes, 6000};
                    chunk.resize(static_cast<std::size_t>(sizes[std::uniform_int_distribution<int>(0, 9)(rng)]));
                    for (auto& b : chunk) b = static_cast<std::uint8_t>(byte(rng));
                    break;
                }
            }
            pick(rng).plugin->setChunk(chunk);
            ++counts.chunksRestored;
        }
    }

    // Suspend, new rate and block size, resume: whenever the audio thread
    // has been round the instances a few times since the last change.
    void reconfigure() {
        std::mt19937 rng(4);
        const double rates[] = {22050.0, 44100.0, 48000.0, 88200.0, 96000.0, 192000.0};
        const int blockSizes[] = {1, 32, 64, 333, 512, 2048, 4096};
        long nextAt = 0;
        while (!over()) {
            if (counts.blocks.load() < nextAt) {
                std::this_thread::yield();
                continue;
            }
            HostedInstance& instance = pick(rng);
            {
                std::lock_guard<std::mutex> lock(instance.transport);
                instance.plugin->deactivate();
                instance.plugin->activate(rates[std::uniform_int_distribution<int>(0, 5)(rng)],
                                          blockSizes[std::uniform_int_distribution<int>(0, 6)(rng)]);
            }
            ++counts.reconfigurations;
            nextAt = counts.blocks.load() + 4 * static_cast<long>(instances.size());
        }
    }

    Vst2Library library{TOVAN_PLUGIN_PATH};
    std::vector<std::unique_ptr<HostedInstance>> instances;
    std::chrono::steady_clock::time_point deadline;
};

}  // namespace

TEST(ThreadStorm, InstancesStayFiniteUnderConcurrentHostCalls) {
    // Two instances; then twenty-one, the last of which gets no engine slot.
    for (int instanceCount : {2, kEngineSlots + 1}) {
        SCOPED_TRACE(testing::Message() << instanceCount << " instances");
        ThreadStorm storm(instanceCount);
        storm.run();
        const StormCounts& counts = storm.counts;
        EXPECT_EQ(counts.nonFiniteSamples.load(), 0);
        EXPECT_EQ(counts.passThroughMismatches.load(), 0);
        EXPECT_EQ(counts.parameterReadsOutOfRange.load(), 0);
        // Every kind of call happened, many times over.
        EXPECT_GT(counts.blocks.load(), 100);
        EXPECT_GT(counts.parameterWrites.load(), 100);
        EXPECT_GT(counts.chunksRestored.load(), 10);
        EXPECT_GT(counts.reconfigurations.load(), 5);
    }
}
