/*
 * Reads and writes WAV, AIFF and FLAC files through libsndfile, moving audio as planar float
 * channels. AudioFileReader checks the type, sample format, channel count, rate and a cut data
 * chunk when it opens. It then hands out frames in chunks of kFramesPerCall, turning PCM into
 * floats through left-justified 32-bit integers. AudioFileWriter writes into a temporary file
 * beside the destination and converts floats to clipped integers for PCM; only finish closes that
 * file and renames it into place, and a writer dropped before finish deletes it. readAudioFile and
 * writeAudioFile run a whole file through these classes, and the remaining functions map between
 * enums, libsndfile flags, names and extensions.
 */
#include "audio_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace tovan::host {
namespace {

// libsndfile's own float conversion reads PCM as s / 2^(bits-1) but writes
// it as v * (2^(bits-1) - 1), so a round trip would not keep the samples.
// PCM therefore goes through 32-bit integers, left-justified as libsndfile
// hands them over, with one full scale of 2^31 both ways.
constexpr double kIntFullScale = 2147483648.0;
// Frames per libsndfile call; each reader and writer keeps one interleaved buffer of this many
// frames times its channel count.
constexpr std::size_t kFramesPerCall = 8192;

// Deleter that closes a SNDFILE when its owning pointer goes; finish releases the pointer first,
// so the close is not done twice.
struct FileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};
using SoundFile = std::unique_ptr<SNDFILE, FileCloser>;

struct TypeInfo {
    FileType type;
    int major;
    const char* name;
};
// Maps each FileType to libsndfile's major format and to the name that fileTypeName and
// fileTypeFromName use.
constexpr TypeInfo kTypes[] = {
    {FileType::wav, SF_FORMAT_WAV, "wav"},
    {FileType::aiff, SF_FORMAT_AIFF, "aiff"},
    {FileType::flac, SF_FORMAT_FLAC, "flac"},
};

struct FormatInfo {
    SampleFormat format;
    int subtype;
    int bits;  // 0 for float
    const char* name;
};
// Maps each SampleFormat to a subtype, bit depth and name; pcm8 is the signed subtype here and is
// overridden for WAV in libsndfileFormat.
constexpr FormatInfo kFormats[] = {
    {SampleFormat::pcm8, SF_FORMAT_PCM_S8, 8, "pcm8"},
    {SampleFormat::pcm16, SF_FORMAT_PCM_16, 16, "pcm16"},
    {SampleFormat::pcm24, SF_FORMAT_PCM_24, 24, "pcm24"},
    {SampleFormat::pcm32, SF_FORMAT_PCM_32, 32, "pcm32"},
    {SampleFormat::float32, SF_FORMAT_FLOAT, 0, "float"},
    {SampleFormat::float64, SF_FORMAT_DOUBLE, 0, "double"},
};

// Each enum value must appear in the table, since a missing one would dereference the end
// iterator; the FileType overload below has the same rule.
const FormatInfo& infoOf(SampleFormat format) {
    return *std::find_if(std::begin(kFormats), std::end(kFormats),
                         [format](const FormatInfo& f) { return f.format == format; });
}

const TypeInfo& infoOf(FileType type) {
    return *std::find_if(std::begin(kTypes), std::end(kTypes), [type](const TypeInfo& t) { return t.type == type; });
}

// 8-bit WAV is unsigned; the other types store 8 bits signed.
int libsndfileFormat(FileType type, SampleFormat format) {
    int subtype = infoOf(format).subtype;
    if (type == FileType::wav && format == SampleFormat::pcm8)
        subtype = SF_FORMAT_PCM_U8;
    // Container and encoding combined in one flag word, e.g. WAV with PCM_16; sf_format_check or
    // sf_open_fd then decides whether the pair is allowed.
    return infoOf(type).major | subtype;
}

std::optional<FileType> typeOfFile(int sfFormat) {
    // WAVEX files are read as plain wav, so a file written back from one uses the plain WAV
    // container.
    switch (sfFormat & SF_FORMAT_TYPEMASK) {
        case SF_FORMAT_WAV:
        case SF_FORMAT_WAVEX: return FileType::wav;
        case SF_FORMAT_AIFF: return FileType::aiff;
        case SF_FORMAT_FLAC: return FileType::flac;
        default: return std::nullopt;
    }
}

std::optional<SampleFormat> formatOfFile(int sfFormat) {
    // PCM_U8 is not in kFormats, so it is matched first and read as pcm8, the same as the signed
    // subtype.
    const int subtype = sfFormat & SF_FORMAT_SUBMASK;
    if (subtype == SF_FORMAT_PCM_U8)
        return SampleFormat::pcm8;
    for (const auto& f : kFormats)
        if (f.subtype == subtype)
            return f.format;
    return std::nullopt;
}

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// libsndfile reads a WAV or AIFF file whose data chunk runs past the end of
// the file as far as it goes and notes the mismatch in its log ("data : N
// (should be M)"); the host refuses such a file rather than render a part.
bool logShowsCutDataChunk(SNDFILE* file) {
    // Only the first 8192 bytes of libsndfile's log are scanned.
    std::string log(8192, '\0');
    sf_command(file, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()));
    std::size_t line = 0;
    while (line < log.size() && log[line] != '\0') {
        // A last line without a newline ends at the buffer size, and line = end + 1 then ends the
        // loop.
        const std::size_t end = std::min(log.find('\n', line), log.size());
        const std::string text = log.substr(line, end - line);
        // rfind with position 0 is a starts-with test; data lines come from WAV chunks and SSND
        // lines from AIFF.
        if ((text.rfind("data", 0) == 0 || text.rfind("SSND", 0) == 0) && text.find("should be") != std::string::npos)
            return true;
        line = end + 1;
    }
    return false;
}

// libsndfile left-justifies PCM into 32 bits, so a 16-bit sample of 16384 arrives as 2^30 and
// becomes 0.5.
float fromInt(int value) { return static_cast<float>(value / kIntFullScale); }

// Clipped in double before the conversion so out-of-range and infinite values
// cannot reach an undefined float-to-int cast; NaN is written as silence.
int toInt(float value, int bits) {
    if (std::isnan(value))
        return 0;
    // For 16 bits the scale is 32768: 1.0 rounds to 32768, clips to 32767 and is multiplied by
    // 65536 to 2147418112, while -1.0 becomes -32768 and then -2^31.
    const double scale = std::ldexp(1.0, bits - 1);
    const double scaled = std::nearbyint(static_cast<double>(value) * scale);
    const double clipped = std::clamp(scaled, -scale, scale - 1.0);
    // The factor kIntFullScale / scale left-justifies the value again (it is 1 for 32 bits), so
    // the product always fits an int.
    return static_cast<int>(clipped * (kIntFullScale / scale));
}

std::string truncatedReason(std::size_t declared, std::size_t held) {
    return "truncated: the header gives " + std::to_string(declared) + " frames, the file holds " + std::to_string(held);
}

}  // namespace

// State shared between the reader's calls: the open file, what its header says, and how many
// frames have been handed out.
struct AudioFileReader::Impl {
    std::string path;
    SoundFile file;
    int rate = 0;
    FileType type = FileType::wav;
    SampleFormat format = SampleFormat::float32;
    int channels = 0;
    std::size_t frames = 0;
    // Frames delivered by read so far, compared with frames to catch a read past the header's
    // count.
    std::size_t done = 0;
    bool asInt = false;
    std::vector<int> ints;      // one call's interleaved frames (PCM)
    std::vector<float> floats;  // the same for float files

    std::string failure(const std::string& reason) const { return "'" + path + "': " + reason; }
};

AudioFileReader::AudioFileReader(const std::string& path) : impl(std::make_unique<Impl>()) {
    impl->path = path;
    SF_INFO info{};
    // sf_open fills info from the file header; on failure, sf_strerror(nullptr) gives the reason
    // for the last failed open.
    impl->file.reset(sf_open(path.c_str(), SFM_READ, &info));
    if (!impl->file)
        throw AudioFileError("cannot open '" + path + "': " + sf_strerror(nullptr));
    const auto type = typeOfFile(info.format);
    const auto format = formatOfFile(info.format);
    if (!type)
        throw AudioFileError(impl->failure("unsupported file type (WAV, AIFF or FLAC only)"));
    if (!format)
        throw AudioFileError(impl->failure("unsupported sample format; 8 to 32-bit PCM or 32/64-bit float only"));
    if (info.channels < 1 || info.channels > kMaxAudioChannels)
        throw AudioFileError(impl->failure("unsupported channel count " + std::to_string(info.channels)
                                           + " (mono or stereo only)"));
    if (info.samplerate <= 0)
        throw AudioFileError(impl->failure("invalid sample rate " + std::to_string(info.samplerate)));
    // Checked before any frame is read, so a cut file fails at open rather than partway through.
    if (logShowsCutDataChunk(impl->file.get()))
        throw AudioFileError(impl->failure("truncated: the data chunk runs past the end of the file"));
    impl->rate = info.samplerate;
    impl->type = *type;
    impl->format = *format;
    impl->channels = info.channels;
    // A negative frame count is taken as 0.
    impl->frames = static_cast<std::size_t>(std::max<sf_count_t>(info.frames, 0));
    // pcm32 is read through ints as well, so every PCM depth goes through fromInt.
    impl->asInt = *format != SampleFormat::float32 && *format != SampleFormat::float64;
    const std::size_t samplesPerCall = kFramesPerCall * static_cast<std::size_t>(info.channels);
    if (impl->asInt)
        impl->ints.resize(samplesPerCall);
    else
        impl->floats.resize(samplesPerCall);
}

AudioFileReader::~AudioFileReader() = default;

int AudioFileReader::sampleRate() const { return impl->rate; }
FileType AudioFileReader::type() const { return impl->type; }
SampleFormat AudioFileReader::format() const { return impl->format; }
int AudioFileReader::channelCount() const { return impl->channels; }
std::size_t AudioFileReader::frameCount() const { return impl->frames; }

// Fills channels[ch][0..count) for each file channel, in chunks of at most kFramesPerCall; each of
// the caller's vectors must hold count frames.
void AudioFileReader::read(PlanarFrames& channels, std::size_t count) {
    Impl& r = *impl;
    const auto width = static_cast<std::size_t>(r.channels);
    for (std::size_t at = 0; at < count;) {
        const auto want = static_cast<sf_count_t>(std::min(kFramesPerCall, count - at));
        // No read is attempted past the header's frame count, so asking for more than frameCount
        // fails as a truncation instead of reading on.
        const sf_count_t got = r.done + at >= r.frames ? 0
                               : r.asInt ? sf_readf_int(r.file.get(), r.ints.data(), want)
                                         : sf_readf_float(r.file.get(), r.floats.data(), want);
        // A short file also stops here, and the message gives the header's count and the frames
        // obtained so far.
        if (got <= 0)
            throw AudioFileError(r.failure(truncatedReason(r.frames, r.done + at)));
        for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i)
            for (std::size_t ch = 0; ch < width; ++ch)
                channels[ch][at + i] = r.asInt ? fromInt(r.ints[i * width + ch]) : r.floats[i * width + ch];
        at += static_cast<std::size_t>(got);
    }
    // done moves on only once all count frames have arrived.
    r.done += count;
}

struct AudioFileWriter::Impl {
    std::string path;
    std::string temporary;  // where the file is written until it is finished
    // The temporary file's descriptor, owned here and lent to libsndfile, which does not close it.
    int descriptor = -1;
    SoundFile file;
    int channels = 0;
    int bits = 0;  // 0 for float
    std::vector<int> ints;
    std::vector<float> floats;

    std::string failure(const std::string& reason) const { return "cannot write '" + path + "': " + reason; }

    // Closes the sndfile before its descriptor and then deletes the temporary; each step is
    // skipped once done, so a second call does nothing.
    void abandon() {
        file.reset();
        if (descriptor >= 0) ::close(descriptor);
        descriptor = -1;
        if (!temporary.empty()) std::remove(temporary.c_str());
        temporary.clear();
    }
};

namespace {

// A new file beside `path`, created with the permissions a plain new file
// gets; its name ends in a number no other file there has.
int createTemporaryBeside(const std::string& path, std::string& name) {
    static unsigned serial = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Names look like out.wav.partial-1234-0, and serial keeps growing across calls in this
        // process.
        name = path + ".partial-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
        // O_EXCL refuses a name that already exists, so no existing file is ever opened; only
        // EEXIST leads to another try, up to 100.
        const int descriptor = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor >= 0 || errno != EEXIST)
            return descriptor;
    }
    return -1;
}

}  // namespace

AudioFileWriter::AudioFileWriter(const std::string& path, int sampleRate, FileType type, SampleFormat format,
                                 int channels)
    : impl(std::make_unique<Impl>()) {
    impl->path = path;
    if (channels < 1 || channels > kMaxAudioChannels)
        throw AudioFileError("cannot write " + std::to_string(channels) + " channels (mono or stereo only)");
    if (sampleRate <= 0)
        throw AudioFileError("cannot write sample rate " + std::to_string(sampleRate));
    if (!canWrite(type, format, channels))
        throw AudioFileError(std::string("a ") + fileTypeName(type) + " file cannot hold " + sampleFormatName(format)
                             + " samples");
    // The temporary is created before libsndfile sees anything, so the destination is not touched
    // until finish.
    impl->descriptor = createTemporaryBeside(path, impl->temporary);
    if (impl->descriptor < 0) {
        const std::string reason = std::strerror(errno);
        // errno is read before anything else can change it, and the name is cleared so abandon
        // does not remove a file that was never created.
        impl->temporary.clear();
        throw AudioFileError("cannot create '" + path + "': " + reason);
    }
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = channels;
    info.format = libsndfileFormat(type, format);
    // SF_FALSE leaves the descriptor open on sf_close, which is why finish and abandon close it
    // themselves.
    impl->file.reset(sf_open_fd(impl->descriptor, SFM_WRITE, &info, SF_FALSE));
    if (!impl->file) {
        const std::string reason = sf_strerror(nullptr);
        impl->abandon();
        throw AudioFileError("cannot create '" + path + "': " + reason);
    }
    impl->channels = channels;
    impl->bits = infoOf(format).bits;
    const std::size_t samplesPerCall = kFramesPerCall * static_cast<std::size_t>(channels);
    if (impl->bits != 0)
        impl->ints.resize(samplesPerCall);
    else
        impl->floats.resize(samplesPerCall);
}

// After a successful finish there is nothing left to abandon; otherwise the unfinished temporary
// is deleted and path keeps whatever it held before.
AudioFileWriter::~AudioFileWriter() { impl->abandon(); }

// Converts planar floats to interleaved samples one chunk at a time; each channel must hold count
// frames.
void AudioFileWriter::write(const PlanarFrames& channels, std::size_t count) {
    Impl& w = *impl;
    if (!w.file)
        throw AudioFileError(w.failure("the file is already finished"));
    const auto width = static_cast<std::size_t>(w.channels);
    for (std::size_t start = 0; start < count; start += kFramesPerCall) {
        const std::size_t n = std::min(kFramesPerCall, count - start);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t ch = 0; ch < width; ++ch) {
                const float value = channels[ch][start + i];
                if (w.bits != 0)
                    w.ints[i * width + ch] = toInt(value, w.bits);
                else
                    w.floats[i * width + ch] = value;
            }
        const auto want = static_cast<sf_count_t>(n);
        const sf_count_t written = w.bits != 0 ? sf_writef_int(w.file.get(), w.ints.data(), want)
                                               : sf_writef_float(w.file.get(), w.floats.data(), want);
        // A failed write abandons the file, so any later write or finish throws as already
        // finished.
        if (written != want) {
            const std::string reason = sf_strerror(w.file.get());
            w.abandon();
            throw AudioFileError(w.failure(reason));
        }
    }
}

void AudioFileWriter::finish() {
    Impl& w = *impl;
    if (!w.file)
        throw AudioFileError(w.failure("the file is already finished"));
    // release hands the SNDFILE to sf_close, so the owning pointer does not close it again.
    const bool closed = sf_close(w.file.release()) == 0;
    // The descriptor is closed only after sf_close is done with it; if either close fails, the
    // temporary is dropped.
    const bool flushed = ::close(w.descriptor) == 0;
    w.descriptor = -1;
    if (!closed || !flushed) {
        w.abandon();
        throw AudioFileError(w.failure("cannot finish the file"));
    }
    // The temporary sits in the same directory as path, so rename replaces the destination in one
    // step.
    if (std::rename(w.temporary.c_str(), w.path.c_str()) != 0) {
        const std::string reason = std::strerror(errno);
        w.abandon();
        throw AudioFileError(w.failure(reason));
    }
    // Cleared so that the destructor's abandon has nothing to remove.
    w.temporary.clear();
}

AudioData readAudioFile(const std::string& path) {
    AudioFileReader reader(path);
    AudioData audio;
    audio.sampleRate = reader.sampleRate();
    audio.type = reader.type();
    audio.format = reader.format();
    audio.channels.resize(static_cast<std::size_t>(reader.channelCount()));
    // Grown as the frames arrive, not sized from the header, so a header
    // that claims more than the file holds costs no more than the file.
    PlanarFrames block(audio.channels.size(), std::vector<float>(kFramesPerCall));
    for (std::size_t done = 0; done < reader.frameCount();) {
        const std::size_t count = std::min(kFramesPerCall, reader.frameCount() - done);
        reader.read(block, count);
        for (std::size_t ch = 0; ch < block.size(); ++ch)
            audio.channels[ch].insert(audio.channels[ch].end(), block[ch].begin(),
                                      block[ch].begin() + static_cast<std::ptrdiff_t>(count));
        done += count;
    }
    return audio;
}

// Every channel must match audio.frameCount() before any file is created.
void writeAudioFile(const std::string& path, const AudioData& audio) {
    for (const auto& channel : audio.channels)
        if (channel.size() != audio.frameCount())
            throw AudioFileError("channels differ in length");
    AudioFileWriter writer(path, audio.sampleRate, audio.type, audio.format, audio.channelCount());
    writer.write(audio.channels, audio.frameCount());
    writer.finish();
}

bool canWrite(FileType type, SampleFormat format, int channels) {
    SF_INFO info{};
    // A sample rate is needed only to fill the structure for sf_format_check, which tests whether
    // libsndfile accepts this container, encoding and channel count together.
    info.samplerate = 44100;
    info.channels = channels;
    info.format = libsndfileFormat(type, format);
    return sf_format_check(&info) != 0;
}

// Takes the extension after the last dot, ignoring case, so "Take.AIF" gives aiff; a dot that
// appears only in a directory name, as in "/a.b/c", gives nothing.
std::optional<FileType> fileTypeForPath(const std::string& path) {
    const auto dot = path.find_last_of('.');
    const auto slash = path.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return std::nullopt;
    const std::string extension = lowerCase(path.substr(dot + 1));
    if (extension == "wav")
        return FileType::wav;
    if (extension == "aif" || extension == "aiff")
        return FileType::aiff;
    if (extension == "flac")
        return FileType::flac;
    return std::nullopt;
}

// Exact, case-sensitive match against the table names.
FileType fileTypeFromName(const std::string& name) {
    for (const auto& t : kTypes)
        if (name == t.name)
            return t.type;
    throw AudioFileError("unknown file type '" + name + "' (wav, aiff or flac)");
}

const char* fileTypeName(FileType type) { return infoOf(type).name; }

SampleFormat sampleFormatFromName(const std::string& name) {
    for (const auto& f : kFormats)
        if (name == f.name)
            return f.format;
    throw AudioFileError("unknown sample format '" + name + "' (pcm8, pcm16, pcm24, pcm32, float or double)");
}

const char* sampleFormatName(SampleFormat format) { return infoOf(format).name; }

}  // namespace tovan::host
