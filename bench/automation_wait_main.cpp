// tovan-automation-wait: how long a host's setParameter call takes when the
// host automates from its audio thread while another thread saves and
// restores the plug-in's state, as a host autosaving a project does.
//
//   tovan-automation-wait [PLUGIN.so] [--seconds S] [--paced] [--realtime]
//
// One instance at 48 kHz runs 64-frame blocks through the VST2 entry point;
// between two blocks the audio thread sets one parameter to a new value and
// times that call. A second thread saves the chunk and restores it, over and
// over. Without --paced the blocks follow each other as fast as they run
// (the most chances to meet a save or restore); with --paced each block
// starts when its real-time slot does, as in a host. With --paced --realtime the
// audio thread runs at a real-time priority (SCHED_FIFO), as hosts run theirs,
// so other work on a busy machine cannot preempt it and what remains is time
// spent waiting for the plug-in (this needs the right to raise priority). It
// prints the distribution of the call's duration and asserts nothing.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vst2_host.h"

using namespace tovan::host;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kSampleRate = 48000.0;
constexpr int kBlockFrames = 64;
constexpr int kParameterCount = 7;

struct Options {
    std::string plugin;
    double seconds = 10.0;
    bool paced = false;
    bool realtime = false;
};

Options parse(int argc, char** argv) {
    Options options;
#ifdef TOVAN_PLUGIN_PATH
    options.plugin = TOVAN_PLUGIN_PATH;
#endif
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc)
            options.seconds = std::atof(argv[++i]);
        else if (arg == "--paced")
            options.paced = true;
        else if (arg == "--realtime")
            options.realtime = true;
        else if (!arg.empty() && arg[0] != '-')
            options.plugin = arg;
        else
            throw HostError("usage: tovan-automation-wait [PLUGIN.so] [--seconds S] [--paced] [--realtime]");
    }
    if (options.plugin.empty()) throw HostError("no plug-in given");
    // A real-time thread that never sleeps is throttled by the kernel (it
    // stops for tens of milliseconds every second), which would be measured
    // as waits.
    if (options.realtime && !options.paced) throw HostError("--realtime needs --paced");
    return options;
}

double percentile(const std::vector<double>& sorted, double fraction) {
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(at, sorted.size() - 1)];
}

// Saves and restores the instance's state until told to stop.
void saveAndRestore(Vst2Plugin& plugin, const std::atomic<bool>& stop, std::atomic<long>& rounds) {
    while (!stop.load()) {
        const auto chunk = plugin.getChunk();
        plugin.setChunk(chunk);
        ++rounds;
    }
}

// The calling thread at a mid real-time priority, below the kernel's own threads.
void raiseToRealtime() {
    sched_param param{};
    param.sched_priority = 70;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0)
        throw HostError("cannot raise the audio thread to a real-time priority");
}

int run(int argc, char** argv) {
    const Options options = parse(argc, argv);
    Vst2Library library(options.plugin);
    auto plugin = library.open();
    plugin->activate(kSampleRate, kBlockFrames);

    std::vector<float> in[2], out[2];
    for (int c = 0; c < 2; ++c) {
        in[c].assign(kBlockFrames, 0.0f);
        out[c].assign(kBlockFrames, 0.0f);
    }
    float* inputs[2] = {in[0].data(), in[1].data()};
    float* outputs[2] = {out[0].data(), out[1].data()};

    std::atomic<bool> stop{false};
    std::atomic<long> stateRounds{0};
    std::thread stateThread(saveAndRestore, std::ref(*plugin), std::cref(stop), std::ref(stateRounds));
    if (options.realtime) raiseToRealtime();

    std::mt19937 rng(7);
    std::uniform_int_distribution<int> index(0, kParameterCount - 1);
    std::uniform_real_distribution<float> value(0.0f, 1.0f);
    std::uniform_real_distribution<float> sample(-0.25f, 0.25f);
    std::vector<double> waits;
    const auto blockLength = std::chrono::duration<double>(kBlockFrames / kSampleRate);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    auto nextBlock = start;
    while (Clock::now() < end) {
        if (options.paced) {
            std::this_thread::sleep_until(nextBlock);
            nextBlock += std::chrono::duration_cast<Clock::duration>(blockLength);
        }
        for (int c = 0; c < 2; ++c)
            for (float& s : in[c]) s = sample(rng);
        plugin->processReplacing(inputs, outputs, kBlockFrames);
        const int i = index(rng);
        const float v = value(rng);
        const auto before = Clock::now();
        plugin->setParameter(i, v);
        waits.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
    }
    stop = true;
    stateThread.join();
    plugin->deactivate();

    std::sort(waits.begin(), waits.end());
    std::printf("plug-in: %s\n", options.plugin.c_str());
    std::printf("%s%s blocks of %d frames at %.0f Hz, %zu setParameter calls, %ld saves and restores\n",
                options.paced ? "paced" : "unpaced", options.realtime ? " real-time" : "", kBlockFrames, kSampleRate,
                waits.size(), stateRounds.load());
    if (waits.empty()) return 0;
    const long over100 = std::count_if(waits.begin(), waits.end(), [](double w) { return w > 100.0; });
    const long over1000 = std::count_if(waits.begin(), waits.end(), [](double w) { return w > 1000.0; });
    std::printf("setParameter us: median %.2f  99%% %.2f  99.9%% %.2f  max %.2f  (>100 us: %ld, >1 ms: %ld)\n",
                percentile(waits, 0.5), percentile(waits, 0.99), percentile(waits, 0.999), waits.back(),
                over100, over1000);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tovan-automation-wait: %s\n", e.what());
        return 2;
    }
}
