// tovan-bench: what each built-in preset costs at 48 kHz stereo in 512-frame
// host blocks.
//
//   engine   engine_process_block alone: ns per stereo frame and real-time
//            factor (audio seconds per CPU second), best of three runs
//   modules  the engine's own stage timers: ns per stereo frame per stage
//   limiter  the lookahead limiter primitive alone: ns per frame
//   plug-in  the whole plug-in loaded through the in-process VST2 host,
//            rendering 60 s of the host's test programme
//
// Usage: tovan-bench [--json FILE] [--seconds S] [--plugin-seconds S]
//                    [--plugin PATH.so | --no-plugin]
// Prints figures and asserts nothing; meant for Release builds.
#include <stdlib.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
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
#include "render.h"
#include "test_signal.h"

#ifndef TOVAN_BUILD_TYPE
#define TOVAN_BUILD_TYPE "unknown"
#endif

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 512;
constexpr int kRuns = 3;
constexpr int kTimerPeriod = 200;  // chunks per published stage result
constexpr int kStages = 13;        // chain stages; stage 13 times the whole chain
const char* const kStageNames[kStages + 1] = {"gate", "input", "v3d", "fbx", "karaoke", "sw", "qagc",
                                              "user", "eq", "multiband", "output", "pitch", "outcomp", "main"};

using Clock = std::chrono::steady_clock;

const char* const kUsage =
    "Usage: tovan-bench [--json FILE] [--seconds S] [--plugin-seconds S]\n"
    "                   [--plugin PATH.so | --no-plugin]\n"
    "Times every built-in preset at 48000 Hz stereo in 512-frame blocks: the\n"
    "engine alone, each module's modes, the engine's stage timers and, unless\n"
    "--no-plugin, the whole plug-in. Prints figures; build it as Release.\n";

struct Options {
    bool help = false;
    std::string jsonPath;
    double seconds = 20.0;
    double pluginSeconds = 60.0;
    std::string pluginPath;
    bool runPlugin = true;
};

struct PresetFigures {
    double engineNsPerFrame = 0.0;
    double engineRealTime = 0.0;
    double stageNsPerFrame[kStages + 1] = {};
    double pluginNsPerFrame = 0.0;
    double pluginRealTime = 0.0;
    bool pluginMeasured = false;
};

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
        else if (arg == "--plugin-seconds") options.pluginSeconds = std::stod(value());
        else if (arg == "--plugin") options.pluginPath = value(), options.runPlugin = true;
        else if (arg == "--no-plugin") options.runPlugin = false;
        else throw std::runtime_error("unknown option " + arg);
    }
    return options;
}

// The host's test programme, interleaved, long enough to loop over.
std::vector<float> interleaved_programme(const tovan::host::AudioData& audio) {
    std::vector<float> frames(audio.frameCount() * 2);
    for (std::size_t i = 0; i < audio.frameCount(); ++i) {
        frames[2 * i] = audio.channels[0][i];
        frames[2 * i + 1] = audio.channels[1][i];
    }
    return frames;
}

class EngineBench {
public:
    explicit EngineBench(std::vector<float> programme) : programme_(std::move(programme)) {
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
    ~EngineBench() { engine_release_instance(&handle_); }

    // A whole record, applied as the processor applies one.
    void apply(const EngineParams& record) {
        engine_set_params(&handle_, &record);
        run_blocks(2 * kRate / kBlock);
    }

    // Frames of 1 or 2 channels from now on; a mono run takes the
    // programme's first channel.
    void set_channels(int channels) { channels_ = channels; }

    // A signal of its own, interleaved stereo, in the same host blocks.
    void feed(const std::vector<float>& signal) {
        const std::size_t frames = signal.size() / 2;
        for (std::size_t at = 0; at < frames; at += kBlock) {
            const int n = static_cast<int>(std::min<std::size_t>(kBlock, frames - at));
            copy_frames(signal.data() + 2 * at, n);
            engine_process_block(&handle_, block_, nullptr, n, channels_);
        }
    }

    int slot() const { return handle_->instance; }

    void load(int preset) {
        engine_load_preset(preset, handle_->instance);
        run_blocks(2 * kRate / kBlock);  // settle ramps and envelopes
    }

    // Best of kRuns timed runs; returns ns per stereo frame.
    double time_blocks(int blocks) {
        double best = 1e300;
        for (int run = 0; run < kRuns; ++run) {
            const auto start = Clock::now();
            run_blocks(blocks);
            const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
            best = std::min(best, ns);
        }
        return best / (static_cast<double>(blocks) * kBlock);
    }

    // Mean stage cost from the engine's own timers over whole publishing periods.
    void time_stages(int periods, double out[kStages + 1]) {
        InstanceControl& control = instance_control(handle_->instance);
        for (StageTimer& timer : control.profile) {
            timer.enabled = 1;
            timer.count = 0;
            timer.totalMs = 0.0f;
            timer.maxMs = 0.0f;
        }
        double sums[kStages + 1] = {};
        for (int p = 0; p < periods; ++p) {
            run_blocks(kTimerPeriod);
            for (int s = 0; s <= kStages; ++s) sums[s] += control.profileResults[s].meanMs;
        }
        for (StageTimer& timer : control.profile) timer.enabled = 0;
        for (int s = 0; s <= kStages; ++s) out[s] = sums[s] / periods * 1e6 / kBlock;
    }

private:
    void run_blocks(int blocks) {
        const std::size_t frames = programme_.size() / 2;
        for (int b = 0; b < blocks; ++b) {
            if (position_ + kBlock > frames) position_ = 0;
            copy_frames(programme_.data() + 2 * position_, kBlock);
            engine_process_block(&handle_, block_, nullptr, kBlock, channels_);
            position_ += kBlock;
        }
    }

    void copy_frames(const float* stereo, int frames) {
        if (channels_ == 2) {
            std::copy_n(stereo, 2 * frames, block_);
            return;
        }
        for (int i = 0; i < frames; ++i) block_[i] = stereo[2 * i];
    }

    std::vector<float> programme_;
    int channels_ = 2;
    EngineHandle* handle_ = nullptr;
    float block_[2 * kBlock] = {};
    std::size_t position_ = 0;
};

// The whole plug-in: a bare 2048-byte record as its state chunk selects the
// preset, then a render of the programme in 512-frame host blocks.
double time_plugin(tovan::host::Vst2Library& library, const tovan::host::AudioData& programme, int preset) {
    auto plugin = library.open();
    tovan::host::RenderOptions options;
    options.blockSize = kBlock;
    options.sampleRate = kRate;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&enginePresets[preset]);
    options.chunk = std::vector<std::uint8_t>(bytes, bytes + sizeof(EngineParams));
    const auto start = Clock::now();
    const auto result = tovan::host::renderThrough(*plugin, programme, options);
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    if (result.nonFiniteSamples != 0)
        std::cerr << "preset " << preset << ": " << result.nonFiniteSamples << " non-finite output samples\n";
    return ns / static_cast<double>(programme.frameCount());
}

std::string description(int preset) {
    const char* text = enginePresets[preset].info.description;
    return std::string(text, strnlen(text, sizeof enginePresets[preset].info.description));
}

void print_tables(const std::vector<PresetFigures>& figures, bool withPlugin) {
    std::printf("\n%-3s %-38s %12s %10s", "#", "preset", "engine ns/fr", "engine RT");
    if (withPlugin) std::printf(" %12s %10s", "plugin ns/fr", "plugin RT");
    std::printf("\n");
    for (std::size_t p = 0; p < figures.size(); ++p) {
        const PresetFigures& f = figures[p];
        std::printf("%-3zu %-38.38s %12.1f %9.0fx", p, description(static_cast<int>(p)).c_str(), f.engineNsPerFrame,
                    f.engineRealTime);
        if (withPlugin) std::printf(" %12.1f %9.0fx", f.pluginNsPerFrame, f.pluginRealTime);
        std::printf("\n");
    }
    std::printf("\nper module, ns per stereo frame (engine stage timers):\n%-3s", "#");
    for (int s = 0; s <= kStages; ++s) std::printf(" %9s", kStageNames[s]);
    std::printf("\n");
    for (std::size_t p = 0; p < figures.size(); ++p) {
        std::printf("%-3zu", p);
        for (int s = 0; s <= kStages; ++s) std::printf(" %9.1f", figures[p].stageNsPerFrame[s]);
        std::printf("\n");
    }
}

void write_json(const std::string& path, const std::string& machine, const std::vector<PresetFigures>& figures) {
    std::ofstream out(path);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << "{\n  \"machine\": \"" << machine << "\",\n  \"buildType\": \"" << TOVAN_BUILD_TYPE
        << "\",\n  \"sampleRate\": " << kRate << ",\n  \"blockFrames\": " << kBlock
        << ",\n  \"presets\": [\n";
    for (std::size_t p = 0; p < figures.size(); ++p) {
        const PresetFigures& f = figures[p];
        out << "    {\"preset\": " << p << ", \"engineNsPerFrame\": " << f.engineNsPerFrame
            << ", \"engineRealTime\": " << f.engineRealTime;
        if (f.pluginMeasured)
            out << ", \"pluginNsPerFrame\": " << f.pluginNsPerFrame << ", \"pluginRealTime\": " << f.pluginRealTime;
        out << ", \"stageNsPerFrame\": {";
        for (int s = 0; s <= kStages; ++s)
            out << (s ? ", " : "") << "\"" << kStageNames[s] << "\": " << f.stageNsPerFrame[s];
        out << "}}" << (p + 1 < figures.size() ? "," : "") << "\n";
    }
    out << "  ]\n}\n";
}

// The modules whose cost depends on their mode, each mode timed on its own:
// preset 0 with one block changed.
void print_module_modes(EngineBench& engine, int periods) {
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
    std::printf("\nmodule modes, ns per stereo frame (preset 0 with one block changed):\n");
    for (const Case& c : cases) {
        EngineParams record = enginePresets[0];
        c.change(record);
        engine.apply(record);
        double stages[kStages + 1];
        engine.time_stages(periods, stages);
        std::printf("  %-20s %9.1f\n", c.name, stages[c.stage]);
    }
}

// The lookahead limiter primitive on its own, over the programme in host
// blocks: as it comes (mostly below the threshold) and 20 dB louder (limiting
// all the time), stereo and mono. Best of kRuns, ns per frame.
void print_limiter_primitive(const std::vector<float>& programme, double seconds) {
    struct Case {
        const char* name;
        int channels;
        float level;
    };
    const Case cases[] = {{"stereo, as it comes", 2, 1.0f}, {"stereo, +20 dB", 2, 10.0f},
                          {"mono, as it comes", 1, 1.0f},   {"mono, +20 dB", 1, 10.0f}};
    const std::size_t programmeFrames = programme.size() / 2;
    const int blocks = std::max(1, static_cast<int>(seconds * kRate / kBlock));
    std::printf("\nlimiter primitive, ns per frame (threshold -6 dB, release 50 ms):\n");
    // As in the engine's block path: no denormals in the release smoothing.
    const unsigned savedCsr = _mm_getcsr();
    _mm_setcsr(savedCsr | 0x8040);
    for (const Case& c : cases) {
        const auto channels = static_cast<std::size_t>(c.channels);
        std::vector<float> source(programmeFrames * channels);
        for (std::size_t i = 0; i < programmeFrames; ++i)
            for (std::size_t ch = 0; ch < channels; ++ch) source[i * channels + ch] = c.level * programme[2 * i + ch];
        LimiterParams params{};
        limiter_set_levels(params, 1.0f, 0.5f, 0.5f);
        limiter_set_release(params, 50.0f, static_cast<float>(kRate));
        LimiterState state;
        limiter_reset(state);
        std::vector<float> block(kBlock * channels);
        double best = 1e300;
        for (int run = 0; run < kRuns; ++run) {
            std::size_t position = 0;
            const auto start = Clock::now();
            for (int b = 0; b < blocks; ++b) {
                if (position + kBlock > programmeFrames) position = 0;
                const float* in = source.data() + position * channels;
                limiter_process(c.channels, state, params, in, block.data(), nullptr, kBlock);
                position += kBlock;
            }
            best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - start).count());
        }
        std::printf("  %-20s %9.2f\n", c.name, best / (static_cast<double>(blocks) * kBlock));
    }
    _mm_setcsr(savedCsr);
}

// Ten steady tones in turn, each held for three analysis frames of the
// given size: enough to give every one of the ten notches a cut.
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
void print_fbx_and_pitch(EngineBench& engine, int periods) {
    enum { kFbx = 3, kPitch = 11 };
    std::printf("\nfeedback suppressor and pitch shifter, ns per frame (preset 0 with one block changed):\n");
    double stages[kStages + 1];
    for (int fftSize : {1024, 4096}) {
        EngineParams record = enginePresets[0];
        record.fbx = FbxParams{0, 10, 20, 50, fftSize, 4, 5, 10, 0};
        engine.apply(record);
        engine.feed(notch_tones(fftSize));
        const int used = notches_in_use(engine.slot());
        engine.time_stages(periods, stages);
        std::printf("  fbx FFT %4d, %2d notches   stereo %9.1f\n", fftSize, used, stages[kFbx]);
    }
    for (int frameSize : {256, 1024}) {
        for (int channels : {1, 2}) {
            EngineParams record = enginePresets[0];
            record.pitch = PitchParams{1.5f, frameSize, 0};
            engine.set_channels(channels);
            engine.apply(record);
            engine.time_stages(periods, stages);
            std::printf("  pitch hop %4d, ratio 1.5    %s %9.1f\n", frameSize, channels == 1 ? "mono  " : "stereo",
                        stages[kPitch]);
        }
    }
    engine.set_channels(2);
    engine.apply(enginePresets[0]);
}

double real_time_factor(double nsPerFrame) { return nsPerFrame > 0.0 ? 1e9 / (nsPerFrame * kRate) : 0.0; }

int run(const Options& options) {
    const std::string machine = machine_description();
    std::printf("machine: %s  build: %s\n", machine.c_str(), TOVAN_BUILD_TYPE);
    if (std::string(TOVAN_BUILD_TYPE) != "Release")
        std::printf("note: not a Release build; the figures are not representative\n");
    std::printf("%d Hz stereo, %d-frame host blocks; engine: %.0f s of audio per run, best of %d\n", kRate, kBlock,
                options.seconds, kRuns);

    const auto programme = tovan::host::makeTestSignal(kRate, std::max(options.seconds, 10.0));
    std::vector<PresetFigures> figures(kPresetCount);
    {
        EngineBench engine(interleaved_programme(programme));
        const int blocks = std::max(1, static_cast<int>(options.seconds * kRate / kBlock));
        for (int p = 0; p < kPresetCount; ++p) {
            engine.load(p);
            figures[p].engineNsPerFrame = engine.time_blocks(blocks);
            figures[p].engineRealTime = real_time_factor(figures[p].engineNsPerFrame);
            engine.time_stages(std::max(1, blocks / kTimerPeriod), figures[p].stageNsPerFrame);
        }
        print_module_modes(engine, std::max(1, blocks / kTimerPeriod));
        print_fbx_and_pitch(engine, std::max(1, blocks / kTimerPeriod));
    }
    print_limiter_primitive(interleaved_programme(programme), options.seconds);

    bool withPlugin = false;
    if (options.runPlugin && !options.pluginPath.empty()) {
        // The plug-in writes its log file into the maker's folder; keep that
        // in a temporary folder instead of the machine's shared documents.
        char folder[] = "/tmp/tovan-bench-XXXXXX";
        if (mkdtemp(folder) == nullptr) throw std::runtime_error("cannot create a temporary folder");
        setenv("TOVAN_DOCUMENTS_DIR", folder, 1);
        struct RemoveFolder {
            std::string path;
            ~RemoveFolder() { std::filesystem::remove_all(path); }
        } removeFolder{folder};
        std::printf("plug-in: %s, %.0f s of audio per preset\n", options.pluginPath.c_str(), options.pluginSeconds);
        tovan::host::Vst2Library library(options.pluginPath);
        const auto pluginProgramme = tovan::host::makeTestSignal(kRate, options.pluginSeconds);
        for (int p = 0; p < kPresetCount; ++p) {
            figures[p].pluginNsPerFrame = time_plugin(library, pluginProgramme, p);
            figures[p].pluginRealTime = real_time_factor(figures[p].pluginNsPerFrame);
            figures[p].pluginMeasured = true;
        }
        withPlugin = true;
    }

    print_tables(figures, withPlugin);
    if (!options.jsonPath.empty()) {
        write_json(options.jsonPath, machine, figures);
        std::printf("\nwrote %s\n", options.jsonPath.c_str());
    }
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
        return run(options);
    } catch (const std::exception& e) {
        std::cerr << "tovan-bench: " << e.what() << "\n";
        return 1;
    }
}
