// tovan-compare: renders every built-in preset through the engines of two
// builds of the plug-in and says where their outputs differ, and by how much.
//
//   tovan-compare REFERENCE.so CANDIDATE.so [--seconds S] [--block N] [--variants]
//   tovan-compare REFERENCE.so CANDIDATE.so --time [--block N] [--presets 4,6,7] [--rounds R]
//   tovan-compare REFERENCE.so CANDIDATE.so --shift [--seconds S] [--block N]
//
// Each library is loaded on its own (dlopen, local symbols), so the two
// engines keep their own state in one process. Their exported engine entry
// points are driven directly, as the processor drives them: every preset at
// 44.1, 48 and 96 kHz, mono and stereo, the host's test programme in blocks
// of N frames (512 unless given), each case on a slot no other case has
// touched (one child process per rate and channel count). With --variants
// each preset also runs in a few forms the presets themselves leave
// untried: its multiband side-chain filters on, the subtractive
// topologies, its band types exchanged, its equaliser bands moved, the
// automatic gain control in its side-chain mode, the widener's compressor
// off. A change meant to keep the sound
// bit-identical shows "identical" on every line; otherwise the worst
// difference is given in dB below full scale and below the output's peak.
//
// With --time it compares cost instead: each preset (48 kHz stereo) runs on
// one slot of each engine, and the two take turns over short stretches of
// the programme, R rounds of each (40 unless given), in CPU time. Load on a
// shared machine drifts over seconds but hardly within one round, so the
// median of the rounds' ratios tells differences of a few percent that two
// separate runs of tovan-bench cannot.
//
// With --shift it asks of each build whether the sound depends on where
// the programme starts: every preset (48 kHz stereo) renders the programme
// (10 s unless given) after 1 s of silence, and again after 1 s and 1, 100
// and 333 frames more, each on a fresh slot; the renders are lined up on the
// programme's start and the largest difference is given in dB below the
// output's peak over the programme, for both builds side by side.
#include <dlfcn.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine.h"
#include "test_signal.h"

namespace {

constexpr int kRates[] = {44100, 48000, 96000};

// A preset as it is, or changed.
struct Variant {
    const char* name;
    void (*change)(EngineParams&);
};

const Variant kVariants[] = {
    {"", nullptr},
    {"side-chain filters",
     [](EngineParams& r) {
         for (auto& band : r.bands) {
             band.eq[0] = EqBand{2.0f, 1.0f, 300.0f, 0};
             band.eq[1] = EqBand{0.5f, 2.0f, 2000.0f, 0};
         }
     }},
    {"topology 1", [](EngineParams& r) { r.bands[0].topology = 1; }},
    {"topology 2", [](EngineParams& r) { r.bands[0].topology = 2; }},
    {"types moved", [](EngineParams& r) { for (auto& band : r.bands) band.type = (band.type + 1) % 4; }},
    {"equaliser moved",
     [](EngineParams& r) {
         for (int k = 0; k < 10; ++k) r.eq.bands[k].gain = k % 2 == 0 ? 1.4f : 0.7f;
     }},
    {"AGC side chain", [](EngineParams& r) { r.qagc.sideChain = 1; }},
    {"widener compressor off", [](EngineParams& r) { r.sw.compressorOff = 1; }},
};

// The engine entry points of one loaded plug-in library.
class LoadedEngine {
public:
    explicit LoadedEngine(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (handle_ == nullptr) throw std::runtime_error("cannot load " + path + ": " + dlerror());
        find(globalInit_, "_Z18engine_global_initv");
        find(freeAll_, "_Z21engine_free_all_slotsv");
        find(registerInstance_, "_Z24engine_register_instanceP12EngineHandle");
        find(loadPreset_, "_Z18engine_load_presetii");
        find(setSampleRate_, "_Z22engine_set_sample_rateii");
        find(processBlock_, "_Z20engine_process_blockPP12EngineHandlePfPvii");
        find(setParams_, "_Z17engine_set_paramsPP12EngineHandlePK12EngineParams");
        find(presets_, "enginePresets");
        EngineCommandFn command = nullptr, event = nullptr;
        find(command, "_Z14engine_commandiiPvS_");
        find(event, "_Z21engine_event_callbackiiPvS_");
        EngineCommandFn* commandHook = nullptr;
        EngineCommandFn* eventHook = nullptr;
        find(commandHook, "commandHook");
        find(eventHook, "eventHook");
        *commandHook = command;
        *eventHook = event;
        globalInit_();
        freeAll_();
    }
    LoadedEngine(const LoadedEngine&) = delete;
    LoadedEngine& operator=(const LoadedEngine&) = delete;

    // A slot no render has used yet renders `samples` (interleaved) in
    // place, in blocks. Slots are never handed back: each render starts
    // from the state the engine's set-up left, as in a fresh process.
    void render(int preset, const Variant& variant, int rate, int channels, int block, std::vector<float>& samples) {
        process(open(preset, variant, rate), channels, block, samples);
    }

    // A slot no render has used yet, with the preset (changed as the
    // variant says) loaded at `rate`.
    EngineHandle** open(int preset, const Variant& variant, int rate) {
        handles_.push_back(std::make_unique<EngineHandle*>(new EngineHandle()));
        EngineHandle** owner = handles_.back().get();
        (*owner)->owner = owner;
        (*owner)->instance = registerInstance_(*owner);
        if ((*owner)->instance < 0) throw std::runtime_error("no engine slot left");
        loadPreset_(preset, (*owner)->instance);
        if (variant.change != nullptr) {
            EngineParams record = presets_[preset];
            variant.change(record);
            setParams_(owner, &record);
        }
        setSampleRate_((*owner)->instance, rate);
        return owner;
    }

    void process(EngineHandle** owner, int channels, int block, std::vector<float>& samples) {
        const int frames = static_cast<int>(samples.size()) / channels;
        for (int at = 0; at < frames; at += block) {
            const int count = std::min(block, frames - at);
            processBlock_(owner, samples.data() + static_cast<std::size_t>(at) * channels, nullptr, count, channels);
        }
    }

private:
    template <typename Pointer>
    void find(Pointer& pointer, const char* name) {
        void* symbol = dlsym(handle_, name);
        if (symbol == nullptr) throw std::runtime_error(std::string("the library has no ") + name);
        pointer = reinterpret_cast<Pointer>(symbol);
    }

    void* handle_;
    std::vector<std::unique_ptr<EngineHandle*>> handles_;
    void (*globalInit_)() = nullptr;
    void (*freeAll_)() = nullptr;
    int (*registerInstance_)(EngineHandle*) = nullptr;
    void (*loadPreset_)(int, int) = nullptr;
    void (*setSampleRate_)(int, int) = nullptr;
    void (*processBlock_)(EngineHandle**, float*, void*, int, int) = nullptr;
    void (*setParams_)(EngineHandle**, const EngineParams*) = nullptr;
    const EngineParams* presets_ = nullptr;
};

struct Difference {
    std::size_t samples = 0;     // samples whose bits differ
    double largest = 0.0;        // largest absolute difference
    double referencePeak = 0.0;  // largest absolute reference sample
};

Difference compare(const std::vector<float>& reference, const std::vector<float>& candidate) {
    Difference d;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        const float a = reference[i], b = candidate[i];
        d.referencePeak = std::max(d.referencePeak, static_cast<double>(std::fabs(a)));
        if (std::memcmp(&a, &b, sizeof a) == 0) continue;
        ++d.samples;
        const double diff = std::fabs(static_cast<double>(a) - static_cast<double>(b));
        d.largest = std::isnan(diff) ? INFINITY : std::max(d.largest, diff);
    }
    return d;
}

double db(double ratio) { return ratio > 0.0 ? 20.0 * std::log10(ratio) : -INFINITY; }

struct Tally {
    int identical = 0;
    int cases = 0;
    double worstBelowPeak = -INFINITY;
};

// Every preset at one rate and channel count, each on its own fresh slot of
// both engines; prints one line per preset.
Tally compare_presets(const std::string& referencePath, const std::string& candidatePath, const Variant& variant,
                      int rate, int channels, double seconds, int block) {
    LoadedEngine reference(referencePath), candidate(candidatePath);
    const auto programme = tovan::host::makeTestSignal(rate, seconds);
    const std::size_t frames = programme.frameCount();
    std::vector<float> input(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) input[i * channels + c] = programme.channels[c][i];
    Tally tally;
    for (int preset = 0; preset < kPresetCount; ++preset) {
        std::vector<float> a = input, b = input;
        reference.render(preset, variant, rate, channels, block, a);
        candidate.render(preset, variant, rate, channels, block, b);
        const Difference d = compare(a, b);
        ++tally.cases;
        if (d.samples == 0) {
            ++tally.identical;
            std::printf("%-3d %6d %3d %10s %14s %14s  %s\n", preset, rate, channels, "identical", "", "", variant.name);
            continue;
        }
        const double belowPeak = db(d.largest / d.referencePeak);
        tally.worstBelowPeak = std::max(tally.worstBelowPeak, belowPeak);
        std::printf("%-3d %6d %3d %10zu %14.1f %14.1f  %s\n", preset, rate, channels, d.samples, db(d.largest),
                    belowPeak, variant.name);
    }
    std::fflush(stdout);
    return tally;
}

// The twenty slots of an engine hold one rate and channel count's presets;
// each such group runs in a child process of its own, which loads both
// libraries afresh.
Tally compare_in_child(const std::string& referencePath, const std::string& candidatePath, const Variant& variant,
                       int rate, int channels, double seconds, int block) {
    int channel[2];
    if (pipe(channel) != 0) throw std::runtime_error("cannot create a pipe");
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("cannot fork");
    if (child == 0) {
        close(channel[0]);
        int status = 0;
        try {
            const Tally t = compare_presets(referencePath, candidatePath, variant, rate, channels, seconds, block);
            if (write(channel[1], &t, sizeof t) != static_cast<ssize_t>(sizeof t)) status = 2;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "tovan-compare: %s\n", e.what());
            status = 2;
        }
        _exit(status);
    }
    close(channel[1]);
    Tally t;
    const bool complete = read(channel[0], &t, sizeof t) == static_cast<ssize_t>(sizeof t);
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("a comparison did not finish");
    return t;
}

// ---- --time: the cost of the candidate against the reference ---------------

double cpu_ns() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return 1e9 * static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0.0 : (n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]));
}

double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

struct TimeOptions {
    int block = 64;
    int rounds = 40;
    std::vector<int> presets;
};

// One engine's slot on its own copy of the programme, a stretch per turn.
struct Contender {
    LoadedEngine* engine;
    EngineHandle** owner;
    std::vector<float> stretch;
    std::vector<double> nsPerFrame;

    double run(const std::vector<float>& programme, std::size_t at, int block) {
        std::copy(programme.begin() + static_cast<std::ptrdiff_t>(at),
                  programme.begin() + static_cast<std::ptrdiff_t>(at + stretch.size()), stretch.begin());
        const double start = cpu_ns();
        engine->process(owner, 2, block, stretch);
        const double ns = (cpu_ns() - start) / static_cast<double>(stretch.size() / 2);
        nsPerFrame.push_back(ns);
        return ns;
    }
};

int time_presets(const std::string& referencePath, const std::string& candidatePath, const TimeOptions& options) {
    constexpr int kRate = 48000;
    constexpr std::size_t kStretchFrames = 12000;  // a quarter of a second
    LoadedEngine reference(referencePath), candidate(candidatePath);
    const auto signal = tovan::host::makeTestSignal(kRate, 8.0);
    std::vector<float> programme(2 * signal.frameCount());
    for (std::size_t i = 0; i < signal.frameCount(); ++i)
        for (int c = 0; c < 2; ++c) programme[2 * i + c] = signal.channels[c][i];
    const std::size_t stretches = signal.frameCount() / kStretchFrames;
    std::printf("48000 Hz stereo, blocks of %d frames, %d rounds of %zu frames each\n", options.block,
                options.rounds, kStretchFrames);
    std::printf("%-3s %14s %14s %10s %18s\n", "#", "reference ns", "candidate ns", "ratio", "middle half");
    const Variant plain{"", nullptr};
    for (int preset : options.presets) {
        Contender a{&reference, reference.open(preset, plain, kRate), std::vector<float>(2 * kStretchFrames), {}};
        Contender b{&candidate, candidate.open(preset, plain, kRate), std::vector<float>(2 * kStretchFrames), {}};
        std::vector<double> ratios;
        // The first rounds settle caches and the programme's level; they
        // are not counted.
        for (int round = -2; round < options.rounds; ++round) {
            const std::size_t at = 2 * kStretchFrames * (static_cast<std::size_t>(round + 2) % stretches);
            // Each round the other one goes first.
            double ra, rb;
            if (round % 2 == 0) ra = a.run(programme, at, options.block), rb = b.run(programme, at, options.block);
            else rb = b.run(programme, at, options.block), ra = a.run(programme, at, options.block);
            if (round >= 0) ratios.push_back(rb / ra);
        }
        a.nsPerFrame.erase(a.nsPerFrame.begin(), a.nsPerFrame.begin() + 2);
        b.nsPerFrame.erase(b.nsPerFrame.begin(), b.nsPerFrame.begin() + 2);
        std::printf("%-3d %14.1f %14.1f %10.3f    %6.3f .. %6.3f\n", preset, median(a.nsPerFrame),
                    median(b.nsPerFrame), median(ratios), quantile(ratios, 0.25), quantile(ratios, 0.75));
        std::fflush(stdout);
    }
    return 0;
}

// ---- --shift: the same sound wherever the programme starts ----------------

constexpr int kShiftRate = 48000;
constexpr int kLeadingSilence = kShiftRate;  // one second
constexpr int kShifts[] = {1, 100, 333};
constexpr int kShiftCount = static_cast<int>(sizeof kShifts / sizeof kShifts[0]);

// The output of every preset after `lead` frames of silence, from the
// programme's start on, one preset after another.
std::vector<float> render_after_silence(const std::string& library, const std::vector<float>& programme, int lead,
                                        int block) {
    LoadedEngine engine(library);
    const std::size_t length = programme.size();
    std::vector<float> outputs;
    outputs.reserve(length * kPresetCount);
    const Variant plain{"", nullptr};
    for (int preset = 0; preset < kPresetCount; ++preset) {
        std::vector<float> samples(2 * static_cast<std::size_t>(lead) + length, 0.0f);
        std::copy(programme.begin(), programme.end(), samples.begin() + 2 * lead);
        engine.render(preset, plain, kShiftRate, 2, block, samples);
        outputs.insert(outputs.end(), samples.begin() + 2 * lead, samples.end());
    }
    return outputs;
}

// render_after_silence in a child process of its own (the twenty slots of
// an engine serve one lead of silence), the result passed back in a file.
std::vector<float> render_in_child(const std::string& library, const std::vector<float>& programme, int lead,
                                   int block) {
    std::FILE* file = std::tmpfile();
    if (file == nullptr) throw std::runtime_error("cannot create a temporary file");
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("cannot fork");
    if (child == 0) {
        int status = 0;
        try {
            const std::vector<float> out = render_after_silence(library, programme, lead, block);
            if (std::fwrite(out.data(), sizeof(float), out.size(), file) != out.size() || std::fflush(file) != 0)
                status = 2;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "tovan-compare: %s\n", e.what());
            status = 2;
        }
        _exit(status);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("a render did not finish");
    std::vector<float> out(programme.size() * kPresetCount);
    std::rewind(file);
    const bool complete = std::fread(out.data(), sizeof(float), out.size(), file) == out.size();
    std::fclose(file);
    if (!complete) throw std::runtime_error("a render came back short");
    return out;
}

// Per preset, the largest difference between the render after one second
// and the renders shifted by kShifts, in dB below the unshifted output's peak
// (-inf: bit-identical).
std::vector<double> shift_nulls(const std::string& library, const std::vector<float>& programme, int block) {
    const std::vector<float> base = render_in_child(library, programme, kLeadingSilence, block);
    std::vector<double> worst(kPresetCount, -INFINITY);
    const std::size_t length = programme.size();
    for (int shift : kShifts) {
        const std::vector<float> moved = render_in_child(library, programme, kLeadingSilence + shift, block);
        for (int preset = 0; preset < kPresetCount; ++preset) {
            const std::size_t from = static_cast<std::size_t>(preset) * length;
            const std::vector<float> a(base.begin() + from, base.begin() + from + length);
            const std::vector<float> b(moved.begin() + from, moved.begin() + from + length);
            const Difference d = compare(a, b);
            if (d.samples != 0) worst[preset] = std::max(worst[preset], db(d.largest / d.referencePeak));
        }
    }
    return worst;
}

int shift_presets(const std::string& referencePath, const std::string& candidatePath, double seconds, int block) {
    const auto signal = tovan::host::makeTestSignal(kShiftRate, seconds);
    std::vector<float> programme(2 * signal.frameCount());
    for (std::size_t i = 0; i < signal.frameCount(); ++i)
        for (int c = 0; c < 2; ++c) programme[2 * i + c] = signal.channels[c][i];
    std::printf("%.1f s of the test programme after 1 s of silence and after 1 s and 1, 100, 333 frames;\n"
                "48000 Hz stereo, blocks of %d frames; largest difference in dB below the output's peak\n",
                seconds, block);
    const std::vector<double> reference = shift_nulls(referencePath, programme, block);
    const std::vector<double> candidate = shift_nulls(candidatePath, programme, block);
    std::printf("%-3s %14s %14s\n", "#", "reference", "candidate");
    auto cell = [](double v) {
        char text[32] = "identical";
        if (!std::isinf(v)) std::snprintf(text, sizeof text, "%.1f", v);
        return std::string(text);
    };
    bool allIdentical = true;
    for (int preset = 0; preset < kPresetCount; ++preset) {
        std::printf("%-3d %14s %14s\n", preset, cell(reference[preset]).c_str(), cell(candidate[preset]).c_str());
        allIdentical = allIdentical && std::isinf(candidate[preset]);
    }
    return allIdentical ? 0 : 1;
}

std::vector<int> preset_list(const std::string& text) {
    std::vector<int> presets;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t comma = text.find(',', from);
        const int p = std::stoi(text.substr(from, comma - from));
        if (p < 0 || p >= kPresetCount) throw std::runtime_error("no preset " + std::to_string(p));
        presets.push_back(p);
        from = comma == std::string::npos ? text.size() : comma + 1;
    }
    return presets;
}

int run(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("Usage: tovan-compare REFERENCE.so CANDIDATE.so [--seconds S] [--block N] [--variants]\n"
                   "       tovan-compare REFERENCE.so CANDIDATE.so --time [--block N] [--presets 4,6,7] [--rounds R]\n"
                   "       tovan-compare REFERENCE.so CANDIDATE.so --shift [--seconds S] [--block N]\n",
                   stderr);
        return 2;
    }
    double seconds = 3.0;
    int block = 512;
    int variants = 1;
    bool timing = false;
    bool shifting = false;
    bool secondsGiven = false;
    TimeOptions timeOptions;
    bool blockGiven = false;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--variants") variants = static_cast<int>(sizeof kVariants / sizeof kVariants[0]);
        else if (arg == "--seconds" && i + 1 < argc) seconds = std::stod(argv[++i]), secondsGiven = true;
        else if (arg == "--block" && i + 1 < argc)
            block = std::max(1, std::min(2048, std::stoi(argv[++i]))), blockGiven = true;
        else if (arg == "--time") timing = true;
        else if (arg == "--shift") shifting = true;
        else if (arg == "--presets" && i + 1 < argc) timeOptions.presets = preset_list(argv[++i]);
        else if (arg == "--rounds" && i + 1 < argc) timeOptions.rounds = std::max(1, std::stoi(argv[++i]));
        else throw std::runtime_error("unknown option " + arg);
    }
    if (timing) {
        if (blockGiven) timeOptions.block = block;
        if (timeOptions.presets.empty())
            for (int p = 0; p < kPresetCount; ++p) timeOptions.presets.push_back(p);
        return time_presets(argv[1], argv[2], timeOptions);
    }
    if (shifting) return shift_presets(argv[1], argv[2], secondsGiven ? seconds : 10.0, block);
    std::printf("%.1f s of the test programme per case, blocks of %d frames\n", seconds, block);
    std::printf("%-3s %6s %3s %10s %14s %14s  %s\n", "#", "rate", "ch", "differing", "worst dBFS", "worst dB/peak",
                "variant");
    Tally all;
    for (int v = 0; v < variants; ++v)
    for (int rate : kRates)
        for (int channels = 1; channels <= 2; ++channels) {
            const Tally t = compare_in_child(argv[1], argv[2], kVariants[v], rate, channels, seconds, block);
            all.identical += t.identical;
            all.cases += t.cases;
            all.worstBelowPeak = std::max(all.worstBelowPeak, t.worstBelowPeak);
        }
    std::printf("\n%d of %d cases identical", all.identical, all.cases);
    if (all.identical < all.cases)
        std::printf("; worst difference %.1f dB below the output's peak", all.worstBelowPeak);
    std::printf("\n");
    return all.identical == all.cases ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "tovan-compare: " << e.what() << "\n";
        return 2;
    }
}
