// Pitch shifter: a phase vocoder (Hann window, 4x overlap, phase unwrapping
// and bin shifting) between sample FIFOs that decouple the host's block
// length from the vocoder's hop of N samples. Mono blocks use one vocoder;
// stereo blocks are split into mid and side, each with its own.
//
// When the shifter engages, each output FIFO is given a lead of N samples of
// silence. The vocoder lags its input by less than N samples of FIFO
// backlog plus its own three hops, so with that lead every pull of a block
// finds enough output, whatever the block length: the latency is a fixed 4N
// frames and the output does not depend on how the stream is cut.
//
// Every slot's vocoders of all three hop sizes are created once at set-up;
// a size change only switches the pair in use, so nothing is allocated or
// freed while the audio thread may run.
#include "pitch.h"

#include <kiss_fftr.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../primitives/numeric.h"

struct PhaseVocoder {
    float* window;           // fftSize
    float* inputHistory;     // the last three input hops, oldest first
    float* overlap;          // overlap-add tail of earlier output, 3N
    float* timeBuffer;       // fftSize
    kiss_fft_cpx* spectrum;  // binCount
    float* lastPhase;        // per bin: analysis phase of the previous hop
    float* synthesisPhase;   // per bin: running output phase, kept in 0..2pi
    float* expectedAdvance;  // per bin: k pi/2, bin k's advance over one hop
    float* magnitude;
    float* trueAdvance;
    float* synthesisMagnitude;
    float* synthesisAdvance;
    kiss_fftr_cfg forward;
    kiss_fftr_cfg inverse;
    int32_t frameSize;
    int32_t fftSize;
    int32_t binCount;
    int32_t overlapSize;
    float phaseStep;
};

namespace {

constexpr float kPi = 3.1415927f;
constexpr double kTwoPi = 6.283185307179586;
constexpr float kLowestRatio = 0.5f;
constexpr float kHighestRatio = 2.0f;

constexpr int kFrameSizeCount = 3;
constexpr int kFrameSizes[kFrameSizeCount] = {256, 512, 1024};
constexpr int kLargestFrame = 1024;
constexpr int kInitialFrameSize = 256;
// Three hops inside the vocoder, one of lead in the output FIFOs.
constexpr int kLatencyHops = 4;

constexpr int kFifoSamples = 8192;
constexpr int kFifoMask = kFifoSamples - 1;

// ---- phase vocoder -------------------------------------------------------

int frame_size_index(int size) {
    for (int i = 0; i < kFrameSizeCount; ++i)
        if (size == kFrameSizes[i]) return i;
    return -1;
}

// Every array of a vocoder sits behind its header in one zeroed block.
size_t vocoder_floats(int n) {
    const size_t fft = 4 * static_cast<size_t>(n), bins = 2 * static_cast<size_t>(n) + 1;
    return 2 * fft + 6 * static_cast<size_t>(n) + 2 * bins + 7 * bins;
}

constexpr size_t kHeaderBytes = (sizeof(PhaseVocoder) + 15) & ~static_cast<size_t>(15);

void lay_out(PhaseVocoder& v, float* next) {
    auto take = [&next](size_t count) {
        float* p = next;
        next += count;
        return p;
    };
    const size_t fft = static_cast<size_t>(v.fftSize), bins = static_cast<size_t>(v.binCount);
    v.window = take(fft);
    v.inputHistory = take(static_cast<size_t>(v.overlapSize));
    v.overlap = take(static_cast<size_t>(v.overlapSize));
    v.timeBuffer = take(fft);
    v.spectrum = reinterpret_cast<kiss_fft_cpx*>(take(2 * bins));
    v.lastPhase = take(bins);
    v.synthesisPhase = take(bins);
    v.expectedAdvance = take(bins);
    v.magnitude = take(bins);
    v.trueAdvance = take(bins);
    v.synthesisMagnitude = take(bins);
    v.synthesisAdvance = take(bins);
}

// Back to silence: no input history, no overlap tail, all phases at 0.
void phase_vocoder_reset(PhaseVocoder& v) {
    const size_t tail = static_cast<size_t>(v.overlapSize) * sizeof(float);
    const size_t bins = static_cast<size_t>(v.binCount) * sizeof(float);
    std::memset(v.inputHistory, 0, tail);
    std::memset(v.overlap, 0, tail);
    std::memset(v.lastPhase, 0, bins);
    std::memset(v.synthesisPhase, 0, bins);
}

// The window over the last four hops, the new one last, into the spectrum.
void phase_vocoder_analyse(PhaseVocoder& v, const float* input) {
    const int n = v.frameSize, history = v.overlapSize;
    for (int i = 0; i < history; ++i) v.timeBuffer[i] = v.window[i] * v.inputHistory[i];
    for (int i = 0; i < n; ++i) v.timeBuffer[history + i] = v.window[history + i] * input[i];
    std::memmove(v.inputHistory, v.inputHistory + n, static_cast<size_t>(history - n) * sizeof(float));
    std::memcpy(v.inputHistory + history - n, input, static_cast<size_t>(n) * sizeof(float));
    kiss_fftr(v.forward, v.timeBuffer, v.spectrum);
    const float scale = 1.0f / static_cast<float>(v.fftSize);  // a power of two: exact
    for (int k = 0; k < v.binCount; ++k) {
        v.spectrum[k].r *= scale;
        v.spectrum[k].i *= scale;
    }
}

// Exactly 0 for a bin without imaginary part (bin 0 and the top bin always).
float bin_phase(float re, float im) {
    if (im == 0.0f) return 0.0f;
    if (re == 0.0f) return im > 0.0f ? kPi / 2.0f : -kPi / 2.0f;
    return std::atan2(im, re);
}

// Into -pi..pi, by the nearest even multiple of pi.
float wrapped_deviation(float delta) {
    int q = static_cast<int>(delta / kPi);
    if (q >= 0)
        q += q & 1;
    else
        q -= q & 1;
    return delta - static_cast<float>(q) * kPi;
}

// Each bin's magnitude and its true phase advance over the hop.
void measure_bins(PhaseVocoder& v) {
    for (int k = 0; k < v.binCount; ++k) {
        const float re = v.spectrum[k].r, im = v.spectrum[k].i;
        v.magnitude[k] = std::sqrt(re * re + im * im);
        const float phase = bin_phase(re, im);
        const float delta = phase - v.lastPhase[k] - v.expectedAdvance[k];
        v.lastPhase[k] = phase;
        v.trueAdvance[k] = wrapped_deviation(delta) + v.expectedAdvance[k];
    }
}

// Bin k moves to bin k * ratio: magnitudes landing on one bin add up, the
// last source bin sets its advance.
void shift_bins(PhaseVocoder& v, float ratio) {
    const size_t bins = static_cast<size_t>(v.binCount) * sizeof(float);
    std::memset(v.synthesisMagnitude, 0, bins);
    std::memset(v.synthesisAdvance, 0, bins);
    for (int k = 0; k < v.binCount; ++k) {
        const int j = static_cast<int>(static_cast<float>(k) * ratio);
        if (j >= v.binCount) break;  // j only grows with k
        v.synthesisMagnitude[j] += v.magnitude[k];
        v.synthesisAdvance[j] = ratio * v.trueAdvance[k];
    }
}

// The running phases are wrapped fully into one period every hop: advances
// reach about 2000 pi per hop at the top bins, and a phase left to grow would
// lose its fraction in single precision within seconds.
void accumulate_phases(PhaseVocoder& v) {
    for (int j = 0; j < v.binCount; ++j) {
        double phase = static_cast<double>(v.synthesisPhase[j]) + v.synthesisAdvance[j];
        phase -= kTwoPi * std::floor(phase / kTwoPi);
        const float wrapped = static_cast<float>(phase);
        v.synthesisPhase[j] = wrapped;
        const float m = v.synthesisMagnitude[j];
        // An empty bin stays empty whatever its phase.
        v.spectrum[j] = m == 0.0f ? kiss_fft_cpx{0.0f, 0.0f} : kiss_fft_cpx{m * std::cos(wrapped), m * std::sin(wrapped)};
    }
}

void phase_vocoder_synthesise(PhaseVocoder& v, float* output) {
    kiss_fftri(v.inverse, v.spectrum, v.timeBuffer);
    for (int i = 0; i < v.fftSize; ++i) v.timeBuffer[i] *= v.window[i];
    for (int i = 0; i < v.overlapSize; ++i) v.timeBuffer[i] += v.overlap[i];
    for (int i = 0; i < v.frameSize; ++i) output[i] = 0.5f * v.timeBuffer[i];
    std::memcpy(v.overlap, v.timeBuffer + v.frameSize, static_cast<size_t>(v.overlapSize) * sizeof(float));
}

// ---- sample FIFOs --------------------------------------------------------

struct SampleFifo {
    float samples[kFifoSamples];
    int32_t startLevel;
    int32_t writePosition;
    int32_t readPosition;
    int32_t started;  // set once the write position first reaches the start level
};

void sample_fifo_reset(SampleFifo& fifo, int startLevel) {
    fifo.startLevel = startLevel;
    fifo.writePosition = 0;
    fifo.readPosition = 0;
    fifo.started = 0;
}

void sample_fifo_push(SampleFifo& fifo, const float* samples, int count, int stride) {
    int write = fifo.writePosition;
    for (int i = 0; i < count; ++i) {
        fifo.samples[write] = samples[i * stride];
        ++write;
        if (write >= fifo.startLevel) fifo.started = 1;
        write &= kFifoMask;
    }
    fifo.writePosition = write;
}

void sample_fifo_push_silence(SampleFifo& fifo, int count) {
    const float zero = 0.0f;
    for (int i = 0; i < count; ++i) sample_fifo_push(fifo, &zero, 1, 1);
}

bool sample_fifo_holds(const SampleFifo& fifo, int count) {
    return fifo.started != 0 && ((fifo.writePosition - fifo.readPosition) & kFifoMask) >= count;
}

// Delivers count samples, or writes zeros and leaves the FIFO as it was.
bool sample_fifo_pull(SampleFifo& fifo, float* destination, int count, int stride) {
    if (!sample_fifo_holds(fifo, count)) {
        for (int i = 0; i < count; ++i) destination[i * stride] = 0.0f;
        return false;
    }
    int read = fifo.readPosition;
    for (int i = 0; i < count; ++i) {
        destination[i * stride] = fifo.samples[read];
        read = (read + 1) & kFifoMask;
    }
    fifo.readPosition = read;
    return true;
}

// ---- per-slot state ------------------------------------------------------

enum FifoIndex { kInput0 = 0, kInput1 = 1, kOutput0 = 2, kOutput1 = 3 };

struct PitchState {
    float ratio;  // as the record holds it; the vocoder clamps it
    int32_t frameSize;
    // Per hop size: the mono or mid vocoder, then the side vocoder.
    PhaseVocoder* vocoders[kFrameSizeCount][2];
    int32_t off;
    SampleFifo fifos[4];
    int32_t sizeIndex;     // the pair of vocoders in use
    int32_t primed;        // the output FIFOs hold their lead
    int32_t lastChannels;  // channel count the FIFOs and vocoders carry
    float hop[2][kLargestFrame];
};

PitchState states[kMaxInstances];
int instanceCount = 0;

// Frees every vocoder when the library is unloaded.
struct VocoderRelease {
    ~VocoderRelease() {
        for (PitchState& state : states)
            for (auto& pair : state.vocoders)
                for (PhaseVocoder*& vocoder : pair) {
                    phase_vocoder_destroy(vocoder);
                    vocoder = nullptr;
                }
    }
} vocoderRelease;

bool slot_valid(int slot) { return slot >= 0 && slot < instanceCount; }

// Created once per process. A vocoder that could not be created leaves its
// hop size passing audio through.
void create_vocoders(PitchState& state) {
    for (int s = 0; s < kFrameSizeCount; ++s)
        for (PhaseVocoder*& vocoder : state.vocoders[s])
            if (vocoder == nullptr) vocoder = phase_vocoder_create(kFrameSizes[s]);
}

PhaseVocoder* const* vocoders_in_use(const PitchState& state) { return state.vocoders[state.sizeIndex]; }

bool vocoders_ready(const PitchState& state) {
    return vocoders_in_use(state)[0] != nullptr && vocoders_in_use(state)[1] != nullptr;
}

// Off, a ratio of exactly 1 and a ratio that is not a number pass the block
// through untouched.
bool engaged(const PitchState& state) {
    return state.off == 0 && !std::isnan(state.ratio) && state.ratio != 1.0f;
}

// The pair in use and the FIFOs start from silence; the lead is given when
// the shifter next runs.
void restart(PitchState& state) {
    for (PhaseVocoder* vocoder : state.vocoders[state.sizeIndex])
        if (vocoder != nullptr) phase_vocoder_reset(*vocoder);
    for (SampleFifo& fifo : state.fifos) sample_fifo_reset(fifo, state.frameSize);
    state.primed = 0;
}

void pitch_set_frame_size(PitchState& state, int size) {
    const int index = frame_size_index(size);
    if (size == state.frameSize || index < 0) return;
    state.sizeIndex = index;
    state.frameSize = size;
    restart(state);
}

void shift_mono(PitchState& state, float* samples, int frames) {
    const int n = state.frameSize;
    PhaseVocoder* vocoder = vocoders_in_use(state)[0];
    float* hop = state.hop[0];
    sample_fifo_push(state.fifos[kInput0], samples, frames, 1);
    while (sample_fifo_pull(state.fifos[kInput0], hop, n, 1)) {
        phase_vocoder_process(vocoder, state.ratio, hop, hop);
        for (int i = 0; i < n; ++i) hop[i] *= 2.0f;
        sample_fifo_push(state.fifos[kOutput0], hop, n, 1);
    }
    sample_fifo_pull(state.fifos[kOutput0], samples, frames, 1);
}

// Mid and side are plain sums and differences, so the pair carries the
// factor of two that the mono path applies itself.
void shift_stereo(PitchState& state, float* samples, int frames) {
    const int n = state.frameSize;
    PhaseVocoder* mid = vocoders_in_use(state)[0];
    PhaseVocoder* side = vocoders_in_use(state)[1];
    float* a = state.hop[0];
    float* b = state.hop[1];
    SampleFifo* fifos = state.fifos;
    sample_fifo_push(fifos[kInput0], samples, frames, 2);
    sample_fifo_push(fifos[kInput1], samples + 1, frames, 2);
    while (sample_fifo_holds(fifos[kInput0], n) && sample_fifo_holds(fifos[kInput1], n)) {
        sample_fifo_pull(fifos[kInput0], a, n, 1);
        sample_fifo_pull(fifos[kInput1], b, n, 1);
        for (int i = 0; i < n; ++i) {
            const float l = a[i], r = b[i];
            a[i] = l + r;
            b[i] = l - r;
        }
        phase_vocoder_process(mid, state.ratio, a, a);
        phase_vocoder_process(side, state.ratio, b, b);
        for (int i = 0; i < n; ++i) {
            const float m = a[i], s = b[i];
            a[i] = m + s;
            b[i] = m - s;
        }
        sample_fifo_push(fifos[kOutput0], a, n, 1);
        sample_fifo_push(fifos[kOutput1], b, n, 1);
    }
    sample_fifo_pull(fifos[kOutput0], samples, frames, 2);
    sample_fifo_pull(fifos[kOutput1], samples + 1, frames, 2);
}

}  // namespace

PhaseVocoder* phase_vocoder_create(int frameSize) {
    if (frame_size_index(frameSize) < 0) {
        std::printf("invalid fr_s (256, 512, 1024 only)\n");
        return nullptr;
    }
    void* memory = std::calloc(1, kHeaderBytes + vocoder_floats(frameSize) * sizeof(float));
    if (memory == nullptr) {
        std::printf("create error!\n");
        return nullptr;
    }
    PhaseVocoder* v = static_cast<PhaseVocoder*>(memory);
    v->frameSize = frameSize;
    v->fftSize = 4 * frameSize;
    v->binCount = 2 * frameSize + 1;
    v->overlapSize = 3 * frameSize;
    v->phaseStep = kPi / 2.0f;
    lay_out(*v, reinterpret_cast<float*>(static_cast<char*>(memory) + kHeaderBytes));
    v->forward = kiss_fftr_alloc(v->fftSize, 0, nullptr, nullptr);
    v->inverse = kiss_fftr_alloc(v->fftSize, 1, nullptr, nullptr);
    if (v->forward == nullptr || v->inverse == nullptr) {
        std::printf("create fft error!\n");
        phase_vocoder_destroy(v);
        return nullptr;
    }
    for (int i = 0; i < v->fftSize; ++i)
        v->window[i] = static_cast<float>(0.5 - 0.5 * std::cos(kTwoPi * i / v->fftSize));
    for (int k = 0; k < v->binCount; ++k) v->expectedAdvance[k] = static_cast<float>(k) * v->phaseStep;
    return v;
}

void phase_vocoder_destroy(PhaseVocoder* vocoder) {
    if (vocoder == nullptr) return;
    kiss_fftr_free(vocoder->forward);
    kiss_fftr_free(vocoder->inverse);
    std::free(vocoder);
}

void phase_vocoder_process(PhaseVocoder* vocoder, float ratio, float* output, const float* input) {
    if (vocoder == nullptr) return;
    ratio = clamped_float(ratio, kLowestRatio, kHighestRatio);
    phase_vocoder_analyse(*vocoder, input);
    measure_bins(*vocoder);
    shift_bins(*vocoder, ratio);
    accumulate_phases(*vocoder);
    phase_vocoder_synthesise(*vocoder, output);
}

void pitch_global_init() {
    instanceCount = kMaxInstances;
    for (PitchState& state : states) {
        create_vocoders(state);
        state.ratio = 1.0f;
        state.off = 0;
        state.frameSize = kInitialFrameSize;
        state.sizeIndex = frame_size_index(kInitialFrameSize);
        state.lastChannels = 0;
        restart(state);
    }
}

void pitch_set_params(int slot, const PitchParams* block) {
    if (!slot_valid(slot) || block == nullptr) return;
    PitchState& state = states[slot];
    state.off = block->off;
    pitch_set_frame_size(state, block->frameSize);
    state.ratio = block->ratio;
}

void pitch_process(int slot, float* samples, int frames, int channels) {
    if (!slot_valid(slot) || channels < 1 || channels > 2) return;
    PitchState& state = states[slot];
    // Disengaged, the FIFOs and vocoders freeze; engaged again, they carry on.
    if (!engaged(state) || !vocoders_ready(state)) return;
    // The FIFOs and vocoders carry one layout's channels: a change of
    // layout starts them over rather than splice mono into mid.
    if (channels != state.lastChannels) {
        restart(state);
        state.lastChannels = channels;
    }
    if (state.primed == 0) {
        sample_fifo_push_silence(state.fifos[kOutput0], state.frameSize);
        sample_fifo_push_silence(state.fifos[kOutput1], state.frameSize);
        state.primed = 1;
    }
    if (channels == 1)
        shift_mono(state, samples, frames);
    else
        shift_stereo(state, samples, frames);
}

void pitch_restart(int slot) {
    if (!slot_valid(slot)) return;
    restart(states[slot]);
}

int pitch_latency_frames(int slot) {
    if (!slot_valid(slot)) return 0;
    const PitchState& state = states[slot];
    return engaged(state) && vocoders_ready(state) ? kLatencyHops * state.frameSize : 0;
}
