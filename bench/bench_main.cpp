// tovan-bench: what each built-in preset costs at 48 kHz stereo, in
// nanoseconds per stereo frame and in stereo-biquad equivalents.
//
//   unit     a cascade of eight stereo biquads (each section one pass over
//            the block, both channels in one loop), timed in the same run:
//            its cost per section is the unit the presets are read in
//   engine   engine_process_block alone, at host blocks of 64, 512 and 2048
//   plug-in  the whole plug-in loaded through the in-process VST2 host, at
//            the same block sizes, on the same signal
//   modules  the engine's own stage timers: ns per stereo frame per stage
//   limiter  the lookahead limiter primitive alone: ns per frame
//
// Only the process calls are timed, in the thread's CPU time: the signal is
// copied into the buffers before the clock starts. Each run of a preset is
// paired with a run of the unit right beside it, so a machine busy with other
// work moves both. Not always alike: work that competes for the core's caches
// slows the chain, which fetches its code and state again on every call, more
// than the unit's short loop. So the runs of each figure are taken in rounds
// over all the figures, spread over the whole benchmark, and each figure is
// the median of its runs.
//
// Usage: see kUsage. Prints figures and asserts nothing; meant for Release builds.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "control.h"
#include "engine.h"
#include "instances.h"
#include "modules/fbx.h"
#include "presets.h"
#include "primitives/dynamics.h"
#include "primitives/filters.h"
#include "test_signal.h"
#include "vst2_host.h"

#ifndef TOVAN_BUILD_TYPE
#define TOVAN_BUILD_TYPE "unknown"
#endif

namespace {

constexpr int kRate = 48000;
constexpr int kBlockSizes[] = {64, 512, 2048};
constexpr int kBlockCount = static_cast<int>(sizeof kBlockSizes / sizeof kBlockSizes[0]);
constexpr int kModuleBlock = 512;
// Frames copied in before each stretch of timed calls: a whole number of
// every block size, small enough to stay in the second-level cache.
constexpr int kSegmentFrames = 16384;
constexpr int kUnitSections = 8;
constexpr double kSettleSeconds = 1.0;
constexpr int kTimerPeriod = 200;  // chunks per published stage result
constexpr int kStages = 13;        // chain stages; stage 13 times the whole chain
const char* const kStageNames[kStages + 1] = {"gate", "input", "v3d", "fbx", "karaoke", "sw", "qagc",
                                              "user", "eq", "multiband", "output", "pitch", "outcomp", "main"};

const char* const kUsage =
    "Usage: tovan-bench [--seconds S] [--runs N] [--rounds R] [--presets 0,6,7]\n"
    "                   [--json FILE]\n"
    "                   [--plugin PATH.so | --no-plugin] [--no-modules]\n"
    "       tovan-bench --profile-training\n"
    "Times every built-in preset at 48000 Hz stereo in host blocks of 64, 512\n"
    "and 2048 frames: the engine alone and, unless --no-plugin, the whole\n"
    "plug-in, each against a cascade of stereo biquads timed alongside; then,\n"
    "unless --no-modules, each module's modes and the engine's stage timers.\n"
    "S seconds of audio per run (default 2), N runs (default 3) of each figure in\n"
    "each of R rounds over all figures (default 3); a figure is the median of\n"
    "its N x R runs.\n"
    "Prints figures; build it as Release.\n"
    "--profile-training runs the engine briefly through what the benchmark\n"
    "measures and what it leaves out (mono, odd host blocks),\n"
    "untimed: the training run of the profile-guided build (scripts/build.sh).\n";

struct Options {
    bool help = false;
    std::string jsonPath;
    double seconds = 2.0;
    int runs = 3;
    int rounds = 3;
    std::vector<int> presets;
    std::string pluginPath;
    bool runPlugin = true;
    bool runModules = true;
    bool profileTraining = false;
};

// One preset at one block size: ns per stereo frame and the unit timed
// alongside (ns per frame of one stereo biquad).
struct Figure {
    double nsPerFrame = 0.0;
    double unitNs = 0.0;
    double biquads = 0.0;  // stereo-biquad equivalents
    bool measured = false;
};

struct PresetFigures {
    Figure engine[kBlockCount];
    Figure plugin[kBlockCount];
    double stageNsPerFrame[kStages + 1] = {};
};

double cpu_ns() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

std::string machine_description() {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::string cpu = "unknown CPU";
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);) {
        if (line.rfind("model name", 0) == 0) {
            cpu = line.substr(line.find(':') + 2);
            break;
        }
    }
    return std::string(host) + " (" + cpu + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " cores)";
}

std::vector<int> parse_presets(const std::string& list) {
    std::vector<int> presets;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');) {
        const int p = std::stoi(item);
        if (p < 0 || p >= kPresetCount) throw std::runtime_error("no preset " + item);
        presets.push_back(p);
    }
    return presets;
}

Options parse_options(int argc, char** argv) {
    Options options;
#ifdef TOVAN_PLUGIN_PATH
    options.pluginPath = TOVAN_PLUGIN_PATH;
#else
    options.runPlugin = false;
#endif
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") options.help = true;
        else if (arg == "--json") options.jsonPath = value();
        else if (arg == "--seconds") options.seconds = std::stod(value());
        else if (arg == "--runs") options.runs = std::max(1, std::stoi(value()));
        else if (arg == "--rounds") options.rounds = std::max(1, std::stoi(value()));
        else if (arg == "--presets") options.presets = parse_presets(value());
        else if (arg == "--plugin") options.pluginPath = value(), options.runPlugin = true;
        else if (arg == "--no-plugin") options.runPlugin = false;
        else if (arg == "--no-modules") options.runModules = false;
        else if (arg == "--profile-training") options.profileTraining = true;
        else throw std::runtime_error("unknown option " + arg);
    }
    if (options.presets.empty())
        for (int p = 0; p < kPresetCount; ++p) options.presets.push_back(p);
    return options;
}

// The host's test programme, in whole segments, handed out in turn as both
// interleaved and planar copies.
class Programme {
public:
    explicit Programme(const tovan::host::AudioData& audio) {
        segments_ = std::max<std::size_t>(1, audio.frameCount() / kSegmentFrames);
        const std::size_t frames = segments_ * kSegmentFrames;
        interleaved_.resize(frames * 2);
        for (int c = 0; c < 2; ++c) planar_[c].resize(frames);
        for (std::size_t i = 0; i < frames; ++i) {
            for (int c = 0; c < 2; ++c) {
                const float x = audio.channels[static_cast<std::size_t>(c)][i];
                interleaved_[2 * i + static_cast<std::size_t>(c)] = x;
                planar_[c][i] = x;
            }
        }
    }

    const std::vector<float>& interleaved() const { return interleaved_; }

    // The next segment, interleaved, into frames[2 * kSegmentFrames].
    void next_interleaved(float* frames) {
        std::copy_n(interleaved_.data() + 2 * kSegmentFrames * advance(), 2 * kSegmentFrames, frames);
    }
    void next_planar(float* left, float* right) {
        const std::size_t at = kSegmentFrames * advance();
        std::copy_n(planar_[0].data() + at, kSegmentFrames, left);
        std::copy_n(planar_[1].data() + at, kSegmentFrames, right);
    }

private:
    std::size_t advance() {
        const std::size_t segment = next_;
        next_ = (next_ + 1) % segments_;
        return segment;
    }

    std::vector<float> interleaved_;
    std::vector<float> planar_[2];
    std::size_t segments_ = 1;
    std::size_t next_ = 0;
};

// Flush-to-zero and denormals-are-zero for the unit, as the engine runs.
class FlushDenormals {
public:
    FlushDenormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040); }
    ~FlushDenormals() { _mm_setcsr(saved_); }

private:
    unsigned saved_;
};

// The unit: eight stereo biquad sections in cascade, each one pass over the
// block with both channels in one loop, as the engine's filters are written.
class ReferenceCascade {
public:
    ReferenceCascade() {
        // Low-passes and high-passes across the band, so the signal stays at
        // a musical level all the way down the cascade.
        const int corners[kUnitSections] = {80, 12000, 160, 9000, 320, 6000, 640, 3000};
        for (int s = 0; s < kUnitSections; ++s) butterworth_design(sections_[s], corners[s], kRate, s % 2);
    }

    void run(float* frames, int count) {
        for (int s = 0; s < kUnitSections; ++s) biquad_stereo(sections_[s], histories_[s], frames, count);
    }

private:
    static void biquad_stereo(const ButterworthFilter& section, BiquadHistory h[2], float* frames, int count) {
        // A local copy: the coefficients cannot alias the samples written.
        const ButterworthFilter f = section;
        BiquadHistory l = h[0], r = h[1];
        for (int i = 0; i < count; ++i, frames += 2) {
            frames[0] = butterworth_step(f, l, frames[0]);
            frames[1] = butterworth_step(f, r, frames[1]);
        }
        h[0] = l;
        h[1] = r;
    }

    ButterworthFilter sections_[kUnitSections] = {};
    BiquadHistory histories_[kUnitSections][2] = {};
};

std::size_t whole_segments(double seconds) {
    const auto frames = static_cast<std::size_t>(seconds * kRate);
    return std::max<std::size_t>(1, (frames + kSegmentFrames - 1) / kSegmentFrames) * kSegmentFrames;
}

// Something that processes the programme in host blocks and reports the
// CPU time of its process calls alone.
class Processor {
public:
    virtual ~Processor() = default;
    virtual void start(int preset, int block) = 0;
    // CPU ns of the process calls over the next segment of the programme.
    virtual double process_segment(Programme& programme) = 0;

    // The same over `frames` frames (whole segments).
    double process(Programme& programme, std::size_t frames) {
        double ns = 0.0;
        for (std::size_t done = 0; done < frames; done += kSegmentFrames) ns += process_segment(programme);
        return ns;
    }
};

class EngineProcessor : public Processor {
public:
    EngineProcessor() : work_(2 * kSegmentFrames) {
        commandHook = engine_command;
        eventHook = engine_event_callback;
        engine_global_init();
        engine_free_all_slots();
        handle_ = new EngineHandle();
        handle_->owner = &handle_;
        handle_->instance = engine_register_instance(handle_);
        if (handle_->instance < 0) throw std::runtime_error("no engine slot");
        handle_->params = static_cast<EngineParams*>(engine_param_block(2, handle_->instance, nullptr));
        engine_set_sample_rate(handle_->instance, kRate);
    }
    ~EngineProcessor() override { engine_release_instance(&handle_); }

    void start(int preset, int block) override {
        engine_load_preset(preset, handle_->instance);
        block_ = block;
    }

    // A whole record, applied as the processor applies one.
    void apply(const EngineParams& record) { engine_set_params(&handle_, &record); }

    double process_segment(Programme& programme) override {
        programme.next_interleaved(work_.data());
        // A mono run takes the programme's first channel.
        if (channels_ == 1)
            for (int i = 0; i < kSegmentFrames; ++i) work_[static_cast<std::size_t>(i)] = work_[2 * static_cast<std::size_t>(i)];
        const double start = cpu_ns();
        for (int at = 0; at < kSegmentFrames; at += block_)
            engine_process_block(&handle_, work_.data() + channels_ * at, nullptr, block_, channels_);
        return cpu_ns() - start;
    }

    // Frames of 1 or 2 channels from now on.
    void set_channels(int channels) { channels_ = channels; }

    // A signal of its own, interleaved stereo, in the same host blocks,
    // untimed; a mono feed takes its first channel.
    void feed(const std::vector<float>& signal, int channels = 2) {
        const std::size_t frames = signal.size() / 2;
        for (std::size_t at = 0; at < frames; at += static_cast<std::size_t>(block_)) {
            const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block_), frames - at));
            for (int i = 0; i < n; ++i)
                for (int c = 0; c < channels; ++c)
                    work_[static_cast<std::size_t>(channels * i + c)] = signal[2 * (at + i) + c];
            engine_process_block(&handle_, work_.data(), nullptr, n, channels);
        }
    }

    int slot() const { return handle_->instance; }

private:
    EngineHandle* handle_ = nullptr;
    std::vector<float> work_;
    int block_ = kModuleBlock;
    int channels_ = 2;
};

// The whole plug-in: a bare 2048-byte record as its state chunk selects the
// preset; the host's replacing process call runs on planar buffers.
class PluginProcessor : public Processor {
public:
    explicit PluginProcessor(const std::string& path) : library_(path) {
        for (int c = 0; c < 2; ++c) {
            in_[c].resize(kSegmentFrames);
            out_[c].resize(kSegmentFrames);
        }
    }

    void start(int preset, int block) override {
        plugin_ = library_.open();
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&enginePresets[preset]);
        plugin_->setChunk(std::vector<std::uint8_t>(bytes, bytes + sizeof(EngineParams)));
        plugin_->activate(kRate, block);
        block_ = block;
    }

    double process_segment(Programme& programme) override {
        programme.next_planar(in_[0].data(), in_[1].data());
        const double start = cpu_ns();
        for (int at = 0; at < kSegmentFrames; at += block_) {
            float* inputs[2] = {in_[0].data() + at, in_[1].data() + at};
            float* outputs[2] = {out_[0].data() + at, out_[1].data() + at};
            plugin_->processReplacing(inputs, outputs, block_);
        }
        return cpu_ns() - start;
    }

private:
    tovan::host::Vst2Library library_;
    std::unique_ptr<tovan::host::Vst2Plugin> plugin_;
    std::vector<float> in_[2], out_[2];
    int block_ = kModuleBlock;
};

struct Timing {
    double seconds;
    int runs;
};

// CPU ns of one stereo biquad section over one segment of the programme.
double time_unit_segment(ReferenceCascade& unit, Programme& programme, std::vector<float>& work) {
    FlushDenormals denormals;
    programme.next_interleaved(work.data());
    const double start = cpu_ns();
    unit.run(work.data(), kSegmentFrames);
    return (cpu_ns() - start) / kUnitSections;
}

// What the runs of one figure gathered, round after round.
struct Readings {
    std::vector<double> presetNs, unitNs, ratios;

    Figure figure() const { return Figure{median(presetNs), median(unitNs), median(ratios), !ratios.empty()}; }
};

// The preset settles (ramps, envelopes), then each run times the preset
// and the unit segment by segment, side by side, so both see the same load.
// A run adds the preset's ns per frame, the unit's, and their ratio.
void measure(Processor& processor, int preset, int block, Programme& programme, ReferenceCascade& unit,
             std::vector<float>& unitWork, const Timing& timing, Readings& readings) {
    processor.start(preset, block);
    processor.process(programme, whole_segments(kSettleSeconds));
    const std::size_t frames = whole_segments(timing.seconds);
    for (int run = 0; run < timing.runs; ++run) {
        double presetSum = 0.0, unitSum = 0.0;
        for (std::size_t done = 0; done < frames; done += kSegmentFrames) {
            unitSum += time_unit_segment(unit, programme, unitWork);
            presetSum += processor.process_segment(programme);
        }
        readings.presetNs.push_back(presetSum / static_cast<double>(frames));
        readings.unitNs.push_back(unitSum / static_cast<double>(frames));
        readings.ratios.push_back(presetSum / unitSum);
    }
}

// Mean stage cost from the engine's own timers over whole publishing periods.
void time_stages(EngineProcessor& engine, Programme& programme, int periods, double out[kStages + 1]) {
    InstanceControl& control = instance_control(engine.slot());
    for (StageTimer& timer : control.profile) {
        timer.enabled = 1;
        timer.count = 0;
        timer.totalMs = 0.0f;
        timer.maxMs = 0.0f;
    }
    double sums[kStages + 1] = {};
    for (int p = 0; p < periods; ++p) {
        engine.process(programme, static_cast<std::size_t>(kTimerPeriod) * kModuleBlock);
        for (int s = 0; s <= kStages; ++s) sums[s] += control.profileResults[s].meanMs;
    }
    for (StageTimer& timer : control.profile) timer.enabled = 0;
    for (int s = 0; s <= kStages; ++s) out[s] = sums[s] / periods * 1e6 / kModuleBlock;
}

std::string description(int preset) {
    const char* text = enginePresets[preset].info.description;
    return std::string(text, strnlen(text, sizeof enginePresets[preset].info.description));
}

double overall_unit(const std::vector<PresetFigures>& figures, const std::vector<int>& presets) {
    std::vector<double> units;
    for (int p : presets)
        for (int b = 0; b < kBlockCount; ++b) {
            if (figures[p].engine[b].measured) units.push_back(figures[p].engine[b].unitNs);
            if (figures[p].plugin[b].measured) units.push_back(figures[p].plugin[b].unitNs);
        }
    return median(units);
}

void print_cost_table(const char* title, const std::vector<PresetFigures>& figures, const std::vector<int>& presets,
                      const Figure (PresetFigures::*which)[kBlockCount]) {
    std::printf("\n%s: ns per stereo frame (stereo-biquad equivalents) at host blocks of", title);
    for (int block : kBlockSizes) std::printf(" %d", block);
    std::printf("\n%-3s %-38s", "#", "preset");
    for (int block : kBlockSizes) std::printf(" %16d", block);
    std::printf(" %9s\n", "worst eq.");
    for (int p : presets) {
        std::printf("%-3d %-38.38s", p, description(p).c_str());
        double worst = 0.0;
        for (int b = 0; b < kBlockCount; ++b) {
            const Figure& f = (figures[p].*which)[b];
            std::printf(" %8.1f (%5.1f)", f.nsPerFrame, f.biquads);
            worst = std::max(worst, f.biquads);
        }
        std::printf(" %9.1f\n", worst);
    }
}

void print_stage_table(const std::vector<PresetFigures>& figures, const std::vector<int>& presets) {
    std::printf("\nper module at %d-frame blocks, ns per stereo frame (engine stage timers):\n%-3s", kModuleBlock, "#");
    for (int s = 0; s <= kStages; ++s) std::printf(" %9s", kStageNames[s]);
    std::printf("\n");
    for (int p : presets) {
        std::printf("%-3d", p);
        for (int s = 0; s <= kStages; ++s) std::printf(" %9.1f", figures[p].stageNsPerFrame[s]);
        std::printf("\n");
    }
}

void write_figure(std::ofstream& out, const char* name, const Figure (&row)[kBlockCount]) {
    out << ", \"" << name << "\": [";
    for (int b = 0; b < kBlockCount; ++b)
        out << (b ? ", " : "") << "{\"block\": " << kBlockSizes[b] << ", \"nsPerFrame\": " << row[b].nsPerFrame
            << ", \"unitNs\": " << row[b].unitNs << ", \"biquads\": " << row[b].biquads << "}";
    out << "]";
}

void write_json(const std::string& path, const std::string& machine, const std::vector<PresetFigures>& figures,
                const std::vector<int>& presets, bool withPlugin) {
    std::ofstream out(path);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << "{\n  \"machine\": \"" << machine << "\",\n  \"buildType\": \"" << TOVAN_BUILD_TYPE
        << "\",\n  \"sampleRate\": " << kRate << ",\n  \"unitNs\": " << overall_unit(figures, presets)
        << ",\n  \"presets\": [\n";
    for (std::size_t i = 0; i < presets.size(); ++i) {
        const PresetFigures& f = figures[presets[i]];
        out << "    {\"preset\": " << presets[i];
        write_figure(out, "engine", f.engine);
        if (withPlugin) write_figure(out, "plugin", f.plugin);
        out << ", \"stageNsPerFrame\": {";
        for (int s = 0; s <= kStages; ++s)
            out << (s ? ", " : "") << "\"" << kStageNames[s] << "\": " << f.stageNsPerFrame[s];
        out << "}}" << (i + 1 < presets.size() ? "," : "") << "\n";
    }
    out << "  ]\n}\n";
}

// The modules whose cost depends on their mode, each mode timed on its own:
// preset 0 with one block changed.
void print_module_modes(EngineProcessor& engine, Programme& programme, int periods) {
    enum { kGate = 0, kV3d = 2, kKaraoke = 4, kSw = 5, kQagc = 6, kEq = 8, kMultiband = 9, kOutput = 10, kOutcomp = 12 };
    struct Case {
        const char* name;
        int stage;
        void (*change)(EngineParams&);
    };
    const Case cases[] = {
        {"outcomp off", kOutcomp, [](EngineParams& r) { r.outputcomp.off = 1; }},
        {"outcomp compressor", kOutcomp, [](EngineParams& r) { r.outputcomp.mode = 0; }},
        {"outcomp limiter", kOutcomp, [](EngineParams& r) { r.outputcomp.mode = 1; }},
        {"outcomp clipper", kOutcomp, [](EngineParams& r) { r.outputcomp.mode = 2; }},
        {"outcomp fixed gain", kOutcomp, [](EngineParams& r) { r.outputcomp.mode = 3; }},
        {"sw bypassed", kSw, [](EngineParams& r) { r.sw.bypass = 1; }},
        {"sw widening", kSw, [](EngineParams& r) { r.sw.bypass = 0; }},
        {"qagc off", kQagc, [](EngineParams& r) { r.qagc.off = 1; }},
        {"qagc normal", kQagc, [](EngineParams& r) { r.qagc.off = 0, r.qagc.sideChain = 0; }},
        {"qagc side chain", kQagc, [](EngineParams& r) { r.qagc.off = 0, r.qagc.sideChain = 1; }},
        {"multiband off", kMultiband, [](EngineParams& r) { r.multibandGlobal.off = 1; }},
        {"multiband harmonics", kMultiband, [](EngineParams& r) { r.multibandGlobal.harmonicsOff = 0; }},
        {"multiband no harm.", kMultiband, [](EngineParams& r) { r.multibandGlobal.harmonicsOff = 1; }},
        {"multiband topology 1", kMultiband, [](EngineParams& r) { r.bands[0].topology = 1; }},
        {"multiband topology 2", kMultiband, [](EngineParams& r) { r.bands[0].topology = 2; }},
        {"multiband limiters", kMultiband, [](EngineParams& r) { for (auto& b : r.bands) b.type = 1; }},
        {"gate off", kGate, [](EngineParams& r) { r.noisegate.off = 1; }},
        {"gate on", kGate, [](EngineParams& r) { r.noisegate.off = 0; }},
        {"eq off", kEq, [](EngineParams& r) { r.eq.off = 1; }},
        {"eq ten bands", kEq, [](EngineParams& r) { r.eq.off = 0; for (auto& b : r.eq.bands) b.off = 0; }},
        {"eq ten bands moved", kEq,
         [](EngineParams& r) { r.eq.off = 0; for (auto& b : r.eq.bands) b.off = 0, b.gain = 1.2f; }},
        {"output plain", kOutput, [](EngineParams& r) { r.output = OutputParams{{1, 1}, {0, 0}, {0, 0}, 0}; }},
        {"output delay+invert", kOutput, [](EngineParams& r) { r.output = OutputParams{{1, 1}, {3, 5}, {1, 0}, 0}; }},
        {"v3d off", kV3d, [](EngineParams& r) { r.v3d.off = 1; }},
        {"v3d IIR", kV3d, [](EngineParams& r) { r.v3d = V3dParams{1, 1, 1, 1, 4, 0, 512, 0, 0}; }},
        {"v3d FIR 256 taps", kV3d, [](EngineParams& r) { r.v3d = V3dParams{1, 1, 1, 1, 4, 0, 256, 2, 0}; }},
        {"v3d FIR 512 taps", kV3d, [](EngineParams& r) { r.v3d = V3dParams{1, 1, 1, 1, 4, 0, 512, 2, 0}; }},
        {"karaoke off", kKaraoke, [](EngineParams& r) { r.karaoke.off = 1; }},
        {"karaoke echo+reverb", kKaraoke, [](EngineParams& r) { r.karaoke.off = 0; }},
        {"karaoke + pre-delay", kKaraoke, [](EngineParams& r) { r.karaoke.off = 0, r.karaoke.preDelayOff = 0; }},
    };
    std::printf("\nmodule modes at %d-frame blocks, ns per stereo frame (preset 0 with one block changed):\n",
                kModuleBlock);
    engine.start(0, kModuleBlock);
    for (const Case& c : cases) {
        EngineParams record = enginePresets[0];
        c.change(record);
        engine.apply(record);
        engine.process(programme, whole_segments(kSettleSeconds));
        double stages[kStages + 1];
        time_stages(engine, programme, periods, stages);
        std::printf("  %-20s %9.1f\n", c.name, stages[c.stage]);
    }
}

// The lookahead limiter primitive on its own, over the programme in
// 512-frame blocks: as it comes (mostly below the threshold) and 20 dB louder
// (limiting all the time), stereo and mono. Median of the runs, ns per frame.
void print_limiter_primitive(const Programme& programme, const Timing& timing) {
    struct Case {
        const char* name;
        int channels;
        float level;
    };
    const Case cases[] = {{"stereo, as it comes", 2, 1.0f}, {"stereo, +20 dB", 2, 10.0f},
                          {"mono, as it comes", 1, 1.0f},   {"mono, +20 dB", 1, 10.0f}};
    const std::vector<float>& interleaved = programme.interleaved();
    const std::size_t programmeFrames = interleaved.size() / 2;
    const int blocks = std::max(1, static_cast<int>(timing.seconds * kRate / kModuleBlock));
    std::printf("\nlimiter primitive, ns per frame (threshold -6 dB, release 50 ms):\n");
    // As in the engine's block path: no denormals in the release smoothing.
    FlushDenormals flush;
    for (const Case& c : cases) {
        const auto channels = static_cast<std::size_t>(c.channels);
        std::vector<float> source(programmeFrames * channels);
        for (std::size_t i = 0; i < programmeFrames; ++i)
            for (std::size_t ch = 0; ch < channels; ++ch) source[i * channels + ch] = c.level * interleaved[2 * i + ch];
        LimiterParams params{};
        limiter_set_levels(params, 1.0f, 0.5f, 0.5f);
        limiter_set_release(params, 50.0f, static_cast<float>(kRate));
        LimiterState state;
        limiter_reset(state);
        std::vector<float> block(kModuleBlock * channels);
        std::vector<double> runs;
        for (int run = 0; run < timing.runs; ++run) {
            std::size_t position = 0;
            const double start = cpu_ns();
            for (int b = 0; b < blocks; ++b) {
                if (position + kModuleBlock > programmeFrames) position = 0;
                const float* in = source.data() + position * channels;
                limiter_process(c.channels, state, params, in, block.data(), nullptr, kModuleBlock);
                position += kModuleBlock;
            }
            runs.push_back((cpu_ns() - start) / (static_cast<double>(blocks) * kModuleBlock));
        }
        std::printf("  %-20s %9.2f\n", c.name, median(runs));
    }
}

std::vector<float> notch_tones(int fftSize) {
    std::vector<float> signal;
    for (int t = 0; t < 10; ++t) {
        const double bin = 40.0 + 20.0 * t;
        for (int i = 0; i < 3 * fftSize; ++i) {
            const float v = 0.3f * static_cast<float>(std::cos(6.283185307179586 * bin * i / fftSize));
            signal.push_back(v);
            signal.push_back(v);
        }
    }
    return signal;
}

int notches_in_use(int slot) {
    float notches[20];
    fbx_get_notches(slot, notches);
    int used = 0;
    for (int k = 0; k < 10; ++k) used += notches[2 * k] < 1.0f && notches[2 * k] > 0.0f;
    return used;
}

// The feedback suppressor with its notches cutting, at two FFT sizes, and the
// pitch shifter at its smallest and largest hop, mono and stereo: preset 0
// with the module's block changed.
void print_fbx_and_pitch(EngineProcessor& engine, Programme& programme, int periods) {
    enum { kFbx = 3, kPitch = 11 };
    std::printf("\nfeedback suppressor and pitch shifter at %d-frame blocks, ns per frame (preset 0 with one block "
                "changed):\n",
                kModuleBlock);
    engine.start(0, kModuleBlock);
    double stages[kStages + 1];
    for (int fftSize : {1024, 4096}) {
        EngineParams record = enginePresets[0];
        record.fbx = FbxParams{0, 10, 20, 50, fftSize, 4, 5, 10, 0};
        engine.apply(record);
        engine.feed(notch_tones(fftSize));
        const int used = notches_in_use(engine.slot());
        time_stages(engine, programme, periods, stages);
        std::printf("  fbx FFT %4d, %2d notches   stereo %9.1f\n", fftSize, used, stages[kFbx]);
    }
    for (int frameSize : {256, 1024}) {
        for (int channels : {1, 2}) {
            EngineParams record = enginePresets[0];
            record.pitch = PitchParams{1.5f, frameSize, 0};
            engine.set_channels(channels);
            engine.apply(record);
            engine.process(programme, whole_segments(kSettleSeconds));
            time_stages(engine, programme, periods, stages);
            std::printf("  pitch hop %4d, ratio 1.5    %s %9.1f\n", frameSize, channels == 1 ? "mono  " : "stereo",
                        stages[kPitch]);
        }
    }
    engine.set_channels(2);
    engine.apply(enginePresets[0]);
}

// The plug-in, loaded for the whole run. It writes its log file into the
// maker's folder; that goes to a temporary folder instead of the machine's
// shared documents, removed once the plug-in is gone.
class PluginSession {
public:
    explicit PluginSession(const std::string& path) {
        char folder[] = "/tmp/tovan-bench-XXXXXX";
        if (mkdtemp(folder) == nullptr) throw std::runtime_error("cannot create a temporary folder");
        folder_ = folder;
        setenv("TOVAN_DOCUMENTS_DIR", folder, 1);
        processor_ = std::make_unique<PluginProcessor>(path);
    }
    ~PluginSession() {
        processor_.reset();
        std::filesystem::remove_all(folder_);
    }
    PluginSession(const PluginSession&) = delete;
    PluginSession& operator=(const PluginSession&) = delete;

    PluginProcessor& processor() { return *processor_; }

private:
    std::string folder_;
    std::unique_ptr<PluginProcessor> processor_;
};

// The modules' own figures: the stage timers of each preset, the module
// modes, the feedback suppressor and pitch shifter, the limiter primitive.
void time_modules(EngineProcessor& engine, Programme& programme, const Options& options,
                  std::vector<PresetFigures>& figures) {
    const int periods = std::max(1, static_cast<int>(options.seconds * kRate / kModuleBlock / kTimerPeriod));
    for (int p : options.presets) {
        engine.start(p, kModuleBlock);
        engine.process(programme, whole_segments(kSettleSeconds));
        time_stages(engine, programme, periods, figures[p].stageNsPerFrame);
    }
    print_module_modes(engine, programme, periods);
    print_fbx_and_pitch(engine, programme, periods);
    print_limiter_primitive(programme, Timing{options.seconds, options.runs});
}

int run(const Options& options) {
    const std::string machine = machine_description();
    std::printf("machine: %s  build: %s\n", machine.c_str(), TOVAN_BUILD_TYPE);
    if (std::string(TOVAN_BUILD_TYPE) != "Release")
        std::printf("note: not a Release build; the figures are not representative\n");
    std::printf("%d Hz stereo, the host's test programme; %.1f s of audio per run, %d runs in each of %d rounds,\n"
                "each figure the median of all its runs\n",
                kRate, options.seconds, options.runs, options.rounds);

    Programme programme(tovan::host::makeTestSignal(kRate, std::max(options.seconds, 10.0)));
    ReferenceCascade unit;
    std::vector<float> unitWork(2 * kSegmentFrames);
    const Timing timing{options.seconds, options.runs};
    std::vector<PresetFigures> figures(kPresetCount);
    EngineProcessor engine;
    if (options.runModules) time_modules(engine, programme, options, figures);

    std::unique_ptr<PluginSession> plugin;
    if (options.runPlugin && !options.pluginPath.empty()) {
        std::printf("plug-in: %s\n", options.pluginPath.c_str());
        plugin = std::make_unique<PluginSession>(options.pluginPath);
    }
    // Round after round over every figure: a spell in which other work on
    // the machine slows the chain more than the unit falls on a few runs of
    // many figures, not on all the runs of a few.
    std::vector<std::array<Readings, kBlockCount>> engineReadings(kPresetCount), pluginReadings(kPresetCount);
    for (int round = 0; round < options.rounds; ++round)
        for (int p : options.presets)
            for (int b = 0; b < kBlockCount; ++b) {
                measure(engine, p, kBlockSizes[b], programme, unit, unitWork, timing, engineReadings[p][b]);
                if (plugin)
                    measure(plugin->processor(), p, kBlockSizes[b], programme, unit, unitWork, timing,
                            pluginReadings[p][b]);
            }
    for (int p : options.presets)
        for (int b = 0; b < kBlockCount; ++b) {
            figures[p].engine[b] = engineReadings[p][b].figure();
            figures[p].plugin[b] = pluginReadings[p][b].figure();
        }

    std::printf("\nunit: one stereo biquad, %.2f ns per frame (median over the run; each figure below is read\n"
                "against the unit timed beside it)\n",
                overall_unit(figures, options.presets));
    print_cost_table("engine", figures, options.presets, &PresetFigures::engine);
    if (plugin) print_cost_table("plug-in", figures, options.presets, &PresetFigures::plugin);
    if (options.runModules) print_stage_table(figures, options.presets);
    if (!options.jsonPath.empty()) {
        write_json(options.jsonPath, machine, figures, options.presets, plugin != nullptr);
        std::printf("\nwrote %s\n", options.jsonPath.c_str());
    }
    return 0;
}

// The training run of the profile-guided build: every preset in stereo and
// mono at host blocks from one frame up (odd ones too), then the module
// modes, the feedback suppressor and pitch shifter, and the limiter
// primitive, as the benchmark runs them. The compiler lays out and
// optimises the engine for what runs here; a path left out is not made
// slower, only not laid out for.
int train() {
    Programme programme(tovan::host::makeTestSignal(kRate, 2.0));
    const std::vector<float>& signal = programme.interleaved();
    // Half a second per preset, block size and channel count; a tenth in
    // single frames.
    const std::vector<float> brief(signal.begin(), signal.begin() + 2 * kRate / 2);
    const std::vector<float> briefer(signal.begin(), signal.begin() + 2 * kRate / 10);
    {
        EngineProcessor engine;
        for (int p = 0; p < kPresetCount; ++p)
            for (int channels : {2, 1})
                for (int block : {1, 64, 300, 512, 2048}) {
                    engine.start(p, block);
                    engine.feed(block == 1 ? briefer : brief, channels);
                }
        print_module_modes(engine, programme, 1);
        print_fbx_and_pitch(engine, programme, 1);
    }
    print_limiter_primitive(programme, Timing{0.25, 1});
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = parse_options(argc, argv);
        if (options.help) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        return options.profileTraining ? train() : run(options);
    } catch (const std::exception& e) {
        std::cerr << "tovan-bench: " << e.what() << "\n";
        return 1;
    }
}
