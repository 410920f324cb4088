// tovan-host: load a VST2 plug-in without a GUI, report what it says about
// itself, save and restore its state and render audio files through it.
#include "audio_file.h"
#include "editor_screenshot.h"
#include "png_writer.h"
#include "render.h"
#include "test_signal.h"
#include "vst2_host.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

using namespace tovan::host;

namespace {

// Exit codes returned by the commands and by main: kExitUsage covers both bad arguments and an
// unreadable input audio file, and kExitNonFinite is only returned by commandRender.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNonFinite = 3;

// Printed to stdout by the help command and to stderr when no command is given at all.
const char* const kUsage =
    "usage:\n"
    "  tovan-host info PLUGIN.so\n"
    "  tovan-host chunk-save PLUGIN.so OUT.chunk [--program]\n"
    "  tovan-host chunk-load PLUGIN.so IN.chunk [--program] [--resave OUT.chunk]\n"
    "  tovan-host render PLUGIN.so IN OUT [--block N] [--rate HZ] [--chunk FILE]\n"
    "                    [--set INDEX=VALUE]... [--type TYPE] [--format FORMAT]\n"
    "  tovan-host gen-test-signal OUT [--seconds S] [--rate HZ] [--type TYPE] [--format FORMAT]\n"
    "  tovan-host editor-screenshot PLUGIN.so OUT.png [--settle-ms MS]\n"
    "  tovan-host help\n"
    "\n"
    "info        prints the plug-in's identity and parameters as 'key: value' lines\n"
    "chunk-save  writes the plug-in's state chunk (--program: the program chunk)\n"
    "chunk-load  restores a chunk, reads it back and reports whether it is identical\n"
    "render      runs the audio file IN (WAV, AIFF or FLAC, mono or stereo) through the\n"
    "            plug-in in blocks of N frames (default 512, shorter last block).\n"
    "            --rate is the rate told to the plug-in (default: the file's; no\n"
    "            resampling, OUT is labelled with it). --set takes a normalised value\n"
    "            0..1, applied after --chunk. A mono file feeds both inputs and gets\n"
    "            the first output. The delay the plug-in reports is compensated: OUT\n"
    "            lines up with IN sample for sample and has IN's length. OUT has IN's\n"
    "            channel count and sample format, and the type its extension names\n"
    "            (.wav, .aif/.aiff, .flac), else IN's; --type and --format choose\n"
    "            them. On a terminal it shows its progress.\n"
    "gen-test-signal  writes a reproducible stereo test programme (default 5 s,\n"
    "            44100 Hz, pcm24; the type from the extension, else wav)\n"
    "editor-screenshot  opens the plug-in's editor in an X11 window (needs a display,\n"
    "            e.g. xvfb-run), lets it draw for MS milliseconds (default 1500) and\n"
    "            saves the window as OUT.png\n"
    "\n"
    "TYPE: wav, aiff or flac. FORMAT: pcm8, pcm16, pcm24, pcm32, float or double\n"
    "(FLAC holds PCM up to 24 bits only).\n"
    "\n"
    "exit status: 0 ok, 1 failure, 2 usage error or an input audio file that cannot be read\n"
    "(also one that ends before the length its header gives), 3 render wrote non-finite samples\n";

// Caught in main, which prints it with a pointer to the help text and exits with kExitUsage.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An input audio file that cannot be read as it claims to be: bad input, as
// a usage error is, not a failure of the host or the plug-in.
struct InputFileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Positional arguments and --options; an option given twice keeps every value.
struct Arguments {
    // Every argument after the command that does not start with "--", in the order given;
    // expectPositional checks how many there are.
    std::vector<std::string> positional;
    // A multimap, so a repeated option such as --set keeps all its values; flags are stored with
    // an empty value.
    std::multimap<std::string, std::string> options;

    // True for a flag or a valued option given at least once.
    bool has(const std::string& name) const { return options.count(name) != 0; }
    // The fallback is returned only when the option is absent; for an option that may repeat,
    // values() is the call that yields every value.
    std::string value(const std::string& name, const std::string& fallback) const {
        const auto found = options.find(name);
        return found == options.end() ? fallback : found->second;
    }
    // Values come out in the order they were given, because the multimap keeps equal keys in
    // insertion order.
    std::vector<std::string> values(const std::string& name) const {
        std::vector<std::string> all;
        for (auto [it, end] = options.equal_range(name); it != end; ++it)
            all.push_back(it->second);
        return all;
    }
};

Arguments parseArguments(int argc, char** argv, const std::vector<std::string>& valueOptions,
                         const std::vector<std::string>& flagOptions) {
    Arguments args;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // A prefix test: only arguments beginning with "--" are options, so "-" or "-x" are
        // treated as positional.
        if (arg.rfind("--", 0) != 0) {
            args.positional.push_back(arg);
            continue;
        }
        const bool takesValue = std::find(valueOptions.begin(), valueOptions.end(), arg) != valueOptions.end();
        const bool isFlag = std::find(flagOptions.begin(), flagOptions.end(), arg) != flagOptions.end();
        if (!takesValue && !isFlag)
            throw UsageError("unknown option " + arg);
        if (isFlag) {
            args.options.emplace(arg, "");
            continue;
        }
        // A valued option as the last argument has nothing to consume.
        if (i + 1 >= argc)
            throw UsageError(arg + " needs a value");
        args.options.emplace(arg, argv[++i]);
    }
    return args;
}

// The count must match exactly; both extra and missing file arguments are usage errors.
void expectPositional(const Arguments& args, std::size_t count) {
    if (args.positional.size() != count)
        throw UsageError("expected " + std::to_string(count) + " file arguments, got "
                         + std::to_string(args.positional.size()));
}

// std::stol skips leading whitespace and takes a sign. Its exceptions for non-numbers and
// out-of-range text become used = 0, so all bad input ends in one UsageError. Requiring used to
// equal the text length rejects trailing text: "12abc" stops at 2 of 5 characters.
long parseInteger(const std::string& text, const std::string& what, long low, long high) {
    std::size_t used = 0;
    long value = 0;
    try {
        value = std::stol(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // Both bounds are inclusive.
    if (used == 0 || used != text.size() || value < low || value > high)
        throw UsageError(what + " must be a whole number from " + std::to_string(low) + " to "
                         + std::to_string(high) + ", got '" + text + "'");
    return value;
}

// Same scheme as parseInteger. std::stod also accepts "inf" and "nan". The negated range test
// rejects NaN, because every comparison with NaN is false, and it rejects infinities by the
// bounds.
double parseNumber(const std::string& text, const std::string& what, double low, double high) {
    std::size_t used = 0;
    double value = 0.0;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size() || !(value >= low && value <= high))
        throw UsageError(what + " must be a number from " + std::to_string(low) + " to " + std::to_string(high)
                         + ", got '" + text + "'");
    return value;
}

// The text is split at the first '='. "3=0.5" gives index 3 and value 0.5f, while "=0.5" fails on
// the empty index. The index is bounded only by 0..100000 here, not by the plug-in's parameter
// count.
ParameterSetting parseSetting(const std::string& text) {
    const auto equals = text.find('=');
    if (equals == std::string::npos)
        throw UsageError("--set expects INDEX=VALUE, got '" + text + "'");
    ParameterSetting setting;
    setting.index = static_cast<int>(parseInteger(text.substr(0, equals), "--set index", 0, 100000));
    setting.value = static_cast<float>(parseNumber(text.substr(equals + 1), "--set value", 0.0, 1.0));
    return setting;
}

// Reads the whole file. istreambuf_iterator copies bytes unformatted, so whitespace is kept, and
// the extra parentheses stop the line from parsing as a function declaration. An empty file gives
// an empty vector.
std::vector<std::uint8_t> readBinaryFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw HostError("cannot open '" + path + "'");
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeBinaryFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    // The file is truncated first, so a shorter chunk leaves no old bytes behind.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // close() flushes the stream. Checking the stream afterwards catches a failed open, write or
    // flush alike.
    out.close();
    if (!out)
        throw HostError("cannot write '" + path + "'");
}

// Six significant digits: 0.5 gives "0.5" and 1234567 gives "1.23457e+06".
std::string formatFloat(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

// A peak of 1.0 gives 0 dBFS and 0.5 gives about -6.0206. Zero, which is all the caller can pass
// for silence, gives "-inf" instead of taking the log of zero.
std::string peakDbfs(float peak) { return peak > 0.0f ? formatFloat(20.0 * std::log10(peak)) : "-inf"; }

std::string peakDbfs(const AudioData& audio) {
    float peak = 0.0f;
    // Non-finite samples are skipped, so a NaN or infinity never becomes the reported peak.
    for (const auto& channel : audio.channels)
        for (float v : channel)
            if (std::isfinite(v))
                peak = std::fmax(peak, std::fabs(v));
    return peakDbfs(peak);
}

void printHostEvents(const Vst2Plugin& plugin) {
    int automate = 0, begin = 0, end = 0;
    for (const auto& event : plugin.events()) {
        // Each bool comparison adds 0 or 1; events of any other kind are not counted.
        automate += event.kind == HostEvent::Kind::automate;
        begin += event.kind == HostEvent::Kind::beginEdit;
        end += event.kind == HostEvent::Kind::endEdit;
    }
    std::cout << "host-events: automate=" << automate << " begin-edit=" << begin << " end-edit=" << end << "\n";
}

// The questions a host asks about MIDI and bypass before it routes anything.
const char* const kCanDoQuestions[] = {"receiveVstEvents", "receiveVstMidiEvent", "sendVstEvents",
                                       "sendVstMidiEvent", "bypass"};

// Prints one "key: value" line per fact in a fixed order. Programs and parameters are listed under
// indexed keys such as "param.3.name", followed by the counts of the host events the plug-in
// raised while being queried.
int commandInfo(const Arguments& args) {
    expectPositional(args, 1);
    Vst2Library library(args.positional[0]);
    auto plugin = library.open();
    std::cout << "name: " << plugin->effectName() << "\n"
              << "vendor: " << plugin->vendorString() << "\n"
              << "product: " << plugin->productString() << "\n"
              << "unique-id: " << fourCharCode(plugin->uniqueId()) << " " << plugin->uniqueId() << "\n"
              << "version: " << plugin->version() << "\n"
              << "vendor-version: " << plugin->vendorVersion() << "\n"
              << "vst-version: " << plugin->vstVersion() << "\n"
              << "flags: " << plugin->flags() << " " << describeEffectFlags(plugin->flags()) << "\n"
              << "inputs: " << plugin->numInputs() << "\n"
              << "outputs: " << plugin->numOutputs() << "\n"
              << "initial-delay: " << plugin->initialDelay() << "\n";
    const int category = plugin->category();
    std::cout << "category: " << category << " " << describeCategory(category) << "\n";
    for (const char* question : kCanDoQuestions)
        std::cout << "can-do." << question << ": " << plugin->canDo(question) << "\n";
    std::cout << "programs: " << plugin->numPrograms() << "\n";
    for (int i = 0; i < plugin->numPrograms(); ++i)
        std::cout << "program." << i << ".name: " << plugin->programName(i) << "\n";
    std::cout << "params: " << plugin->numParams() << "\n";
    for (int i = 0; i < plugin->numParams(); ++i) {
        // Value is the normalised parameter value; display and label are the plug-in's own text
        // for it.
        const ParameterInfo p = plugin->parameter(i);
        const std::string prefix = "param." + std::to_string(i) + ".";
        std::cout << prefix << "name: " << p.name << "\n"
                  << prefix << "label: " << p.label << "\n"
                  << prefix << "display: " << p.display << "\n"
                  << prefix << "value: " << formatFloat(p.value) << "\n";
    }
    // chunk-size is printed only for plug-ins whose flags include program-chunks.
    if (plugin->hasFlag("program-chunks"))
        std::cout << "chunk-size: " << plugin->getChunk().size() << "\n";
    printHostEvents(*plugin);
    return kExitOk;
}

int commandChunkSave(const Arguments& args) {
    expectPositional(args, 2);
    Vst2Library library(args.positional[0]);
    auto plugin = library.open();
    // --program selects the program chunk instead of the whole-state chunk.
    const auto chunk = plugin->getChunk(args.has("--program"));
    writeBinaryFile(args.positional[1], chunk);
    std::cout << "chunk-size: " << chunk.size() << "\n";
    return kExitOk;
}

int commandChunkLoad(const Arguments& args) {
    expectPositional(args, 2);
    // The chunk file is read before the library is loaded, so a missing file fails without opening
    // the plug-in.
    const auto chunk = readBinaryFile(args.positional[1]);
    Vst2Library library(args.positional[0]);
    auto plugin = library.open();
    const bool program = args.has("--program");
    plugin->setChunk(chunk, program);
    const auto reread = plugin->getChunk(program);
    std::cout << "chunk-size: " << chunk.size() << "\n"
              << "reread-size: " << reread.size() << "\n"
              << "round-trip: " << (reread == chunk ? "identical" : "differs") << "\n";
    if (args.has("--resave"))
        writeBinaryFile(args.value("--resave", ""), reread);
    printHostEvents(*plugin);
    return kExitOk;
}

// The output file's type and sample format, as decided by chooseOutputLayout.
struct OutputLayout {
    FileType type;
    SampleFormat format;
};

// The output's type and sample format: as asked, else the type the file name
// gives and the source's format. Checked before any work is done.
OutputLayout chooseOutputLayout(const Arguments& args, const std::string& path, FileType sourceType,
                                SampleFormat sourceFormat, int channels) {
    // Starts from the source's layout. A file name with no recognised extension falls back to
    // sourceType, and a missing --format keeps sourceFormat.
    OutputLayout layout{sourceType, sourceFormat};
    try {
        layout.type = args.has("--type") ? fileTypeFromName(args.value("--type", ""))
                                         : fileTypeForPath(path).value_or(sourceType);
        if (args.has("--format"))
            layout.format = sampleFormatFromName(args.value("--format", ""));
    } catch (const AudioFileError& e) {
        // An unknown --type or --format name counts as a usage error, so it exits with code 2 and
        // the help hint rather than code 1.
        throw UsageError(e.what());
    }
    // Rejects combinations like FLAC with float before the plug-in is loaded or any output file is
    // created.
    if (!canWrite(layout.type, layout.format, channels))
        throw UsageError(std::string("a ") + fileTypeName(layout.type) + " file cannot hold "
                         + sampleFormatName(layout.format) + " samples; choose another --format or --type");
    return layout;
}

// A progress line on the terminal, rewritten in place whenever the percentage
// moves and cleared at the end, so the summary that follows stands alone.
class TerminalProgress {
public:
    // The rate converts frame counts to seconds for the displayed times.
    explicit TerminalProgress(int sampleRate) : rate(sampleRate) {}
    ~TerminalProgress() {
        if (shown)
            std::fprintf(stderr, "\r%*s\r", static_cast<int>(width), "");
    }
    void operator()(std::size_t done, std::size_t total) {
        // Integer arithmetic: 22050 of 44100 frames gives 50. A total of zero shows 100%.
        // Redrawing only when the value changes limits output to about 101 writes per render.
        const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
        if (percent == lastPercent)
            return;
        lastPercent = percent;
        char line[96];
        // snprintf's return value is the line's length, kept in width so the destructor knows how
        // much to blank.
        width = static_cast<std::size_t>(std::snprintf(line, sizeof line, "rendering %3d%%  %.1f s of %.1f s", percent,
                                                       static_cast<double>(done) / rate,
                                                       static_cast<double>(total) / rate));
        std::fprintf(stderr, "\r%s", line);
        std::fflush(stderr);
        shown = true;
    }

private:
    int rate;
    int lastPercent = -1;
    std::size_t width = 0;
    bool shown = false;
};

// Turns a header that cannot be read into InputFileError, so main exits with code 2 instead of 1.
// Other exceptions pass through unchanged.
std::unique_ptr<AudioFileReader> openInput(const std::string& path) {
    try {
        return std::make_unique<AudioFileReader>(path);
    } catch (const AudioFileError& e) {
        throw InputFileError(e.what());
    }
}

// The input file is read and the output written a block at a time as the
// render goes, so a header that claims more than the file holds costs no
// memory; such a file is refused when its data runs out, and the output it
// had begun is dropped.
int commandRender(const Arguments& args) {
    // Steps run in a set order. Arguments are parsed first, then the input header is read and the
    // output layout checked, all before the plug-in is loaded. The output writer is created only
    // after that, so a rejected argument leaves no output file.
    expectPositional(args, 3);
    RenderOptions options;
    // The block size ranges from 1 to 1048576 frames.
    options.blockSize = static_cast<int>(parseInteger(args.value("--block", "512"), "--block", 1, 1 << 20));
    if (args.has("--rate"))
        options.sampleRate = static_cast<int>(parseInteger(args.value("--rate", ""), "--rate", 1, 10000000));
    if (args.has("--chunk"))
        options.chunk = readBinaryFile(args.value("--chunk", ""));
    for (const auto& text : args.values("--set"))
        options.parameters.push_back(parseSetting(text));

    const auto reader = openInput(args.positional[1]);
    const int channels = reader->channelCount();
    const OutputLayout layout =
        chooseOutputLayout(args, args.positional[2], reader->type(), reader->format(), channels);
    // The override only labels the output and is told to the plug-in; input.sampleRate below stays
    // the file's rate and nothing is resampled.
    const int rate = options.sampleRate > 0 ? options.sampleRate : reader->sampleRate();
    Vst2Library library(args.positional[0]);
    auto plugin = library.open();
    AudioFileWriter writer(args.positional[2], rate, layout.type, layout.format, channels);

    StreamInput input;
    input.channels = channels;
    input.sampleRate = reader->sampleRate();
    input.frames = reader->frameCount();
    // A truncated file is only found mid-render, and this wrapper turns that error into
    // InputFileError as well. The captured reader outlives renderStream because both live in this
    // function.
    input.read = [&reader](PlanarFrames& block, std::size_t count) {
        try {
            reader->read(block, count);
        } catch (const AudioFileError& e) {
            throw InputFileError(e.what());
        }
    };
    StreamSummary summary;
    {
        // Progress is shown only when stderr is a terminal. The optional lives in this inner
        // block, so its destructor clears the progress line before the summary is printed.
        std::optional<TerminalProgress> progress;
        if (isatty(STDERR_FILENO)) {
            progress.emplace(reader->sampleRate());
            options.progress = [&progress](std::size_t done, std::size_t total) { (*progress)(done, total); };
        }
        // Each block the render produces goes straight to the writer, so memory stays bounded by
        // the block size.
        summary = renderStream(
            *plugin, input, [&writer](const PlanarFrames& block, std::size_t count) { writer.write(block, count); },
            options);
    }
    // Reached only when renderStream returns normally. If it throws, finish never runs and the
    // writer is destroyed unfinished, leaving nothing at the output path.
    writer.finish();

    std::cout << "frames: " << summary.frames << "\n"
              << "channels: " << channels << "\n"
              << "rate: " << rate << "\n"
              << "type: " << fileTypeName(layout.type) << "\n"
              << "format: " << sampleFormatName(layout.format) << "\n"
              << "blocks: " << summary.blocks << "\n"
              << "latency: " << summary.latencyFrames << " frames compensated\n"
              << "peak-in-dbfs: " << peakDbfs(summary.inputPeak) << "\n"
              << "peak-out-dbfs: " << peakDbfs(summary.outputPeak) << "\n"
              << "non-finite: " << summary.nonFiniteSamples << "\n";
    printHostEvents(*plugin);
    // By this point the file has already been written. Non-finite output keeps that file but
    // returns exit status 3 after the summary.
    if (summary.nonFiniteSamples != 0) {
        std::cerr << "tovan-host: the plug-in produced " << summary.nonFiniteSamples << " non-finite samples\n";
        return kExitNonFinite;
    }
    return kExitOk;
}

int commandGenTestSignal(const Arguments& args) {
    expectPositional(args, 1);
    // The duration ranges from 0 to 3600 seconds; the rate is limited to 8000..768000 Hz, unlike
    // render's --rate.
    const double seconds = parseNumber(args.value("--seconds", "5"), "--seconds", 0.0, 3600.0);
    const int rate = static_cast<int>(parseInteger(args.value("--rate", "44100"), "--rate", 8000, 768000));
    AudioData signal = makeTestSignal(rate, seconds);
    // Passing wav and pcm24 as the source makes them the defaults, which an extension, --type or
    // --format override.
    const OutputLayout layout =
        chooseOutputLayout(args, args.positional[0], FileType::wav, SampleFormat::pcm24, signal.channelCount());
    signal.type = layout.type;
    signal.format = layout.format;
    writeAudioFile(args.positional[0], signal);
    std::cout << "frames: " << signal.frameCount() << "\n"
              << "rate: " << rate << "\n"
              << "type: " << fileTypeName(signal.type) << "\n"
              << "format: " << sampleFormatName(signal.format) << "\n"
              << "peak-dbfs: " << peakDbfs(signal) << "\n";
    return kExitOk;
}

int commandEditorScreenshot(const Arguments& args) {
    expectPositional(args, 2);
    // The settle time ranges from 0 to 60000 ms; the file is written only after the editor has
    // been captured.
    const int settle = static_cast<int>(parseInteger(args.value("--settle-ms", "1500"), "--settle-ms", 0, 60000));
    Vst2Library library(args.positional[0]);
    auto plugin = library.open();
    const EditorImage image = captureEditor(*plugin, settle);
    writePng(args.positional[1], image.width, image.height, image.rgb);
    std::cout << "width: " << image.width << "\n"
              << "height: " << image.height << "\n"
              << "colours: " << countColours(image) << "\n";
    printHostEvents(*plugin);
    return kExitOk;
}

// Each command lists the only options it accepts, so an option meant for another command is
// reported as unknown.
int runCommand(const std::string& command, int argc, char** argv) {
    if (command == "info")
        return commandInfo(parseArguments(argc, argv, {}, {}));
    if (command == "chunk-save")
        return commandChunkSave(parseArguments(argc, argv, {}, {"--program"}));
    if (command == "chunk-load")
        return commandChunkLoad(parseArguments(argc, argv, {"--resave"}, {"--program"}));
    if (command == "render")
        return commandRender(
            parseArguments(argc, argv, {"--block", "--rate", "--chunk", "--set", "--type", "--format"}, {}));
    if (command == "gen-test-signal")
        return commandGenTestSignal(parseArguments(argc, argv, {"--seconds", "--rate", "--type", "--format"}, {}));
    if (command == "editor-screenshot")
        return commandEditorScreenshot(parseArguments(argc, argv, {"--settle-ms"}, {}));
    if (command == "help" || command == "--help" || command == "-h") {
        std::cout << kUsage;
        return kExitOk;
    }
    throw UsageError("unknown command '" + command + "'");
}

}  // namespace

int main(int argc, char** argv) {
    // With no command at all, the usage text goes to stderr with exit status 2.
    if (argc < 2) {
        std::cerr << kUsage;
        return kExitUsage;
    }
    try {
        return runCommand(argv[1], argc, argv);
    } catch (const UsageError& e) {
        std::cerr << "tovan-host: " << e.what() << " (see: tovan-host help)\n";
        return kExitUsage;
    } catch (const InputFileError& e) {
        std::cerr << "tovan-host: " << e.what() << "\n";
        return kExitUsage;
    } catch (const std::exception& e) {
        std::cerr << "tovan-host: " << e.what() << "\n";
        return kExitFailure;
    }
}
