// The engine's audio path: one interleaved chunk of at most 2048 frames of
// one instance, processed in place through the fixed module chain, then the
// fade machine and the meters.
//
// Runs on the audio thread only: no allocation, no lock, no I/O. The
// processor takes its callback lock around every control-side change, so a
// chunk never sees a half-applied setting.
#include <xmmintrin.h>

#include <cfloat>
#include <cmath>
#include <cstring>

#include "control.h"
#include "engine.h"
#include "instances.h"
#include "latency.h"
#include "modules/eq.h"
#include "modules/fbx.h"
#include "modules/input.h"
#include "modules/karaoke.h"
#include "modules/multiband.h"
#include "modules/noisegate.h"
#include "modules/output.h"
#include "modules/outputcomp.h"
#include "modules/pitch.h"
#include "modules/qagc.h"
#include "modules/sw.h"
#include "modules/user.h"
#include "modules/v3d.h"
#include "primitives/dynamics.h"
#include "primitives/meters.h"

std::atomic<PendingAction> pendingAction{nullptr};
std::atomic<int32_t> pendingCountdown{0};

namespace {

constexpr int kStagePeriod = 200;
constexpr unsigned kDenormalBits = 0x8040;  // FTZ (bit 15) and DAZ (bit 6)

// Meter indexes written here.
constexpr int kMeterInputPeak = 0;
constexpr int kMeterOutputPeak = 2;

constexpr float kFadeInDone = 0.999f;
constexpr float kFadeStep = 0.001f;

// Sets both bits for the engine's run and restores them on every way out,
// exceptions included. Hosts mostly call with both set already; then the
// control register, slow to write, is left alone.
class DenormalModeGuard {
public:
    DenormalModeGuard() : saved_(_mm_getcsr() & kDenormalBits) {
        if (saved_ != kDenormalBits) _mm_setcsr(_mm_getcsr() | kDenormalBits);
    }
    ~DenormalModeGuard() {
        if (saved_ != kDenormalBits) engine_restore_denormal_mode(saved_);
    }
    DenormalModeGuard(const DenormalModeGuard&) = delete;
    DenormalModeGuard& operator=(const DenormalModeGuard&) = delete;

private:
    unsigned saved_;
};

// A stage timer costs one test while disabled.
class StageScope {
public:
    StageScope(StageTimer& timer, int frames, int sampleRate) : timer_(timer) {
        if (timer_.enabled == 0) return;
        timer_.blockFrames = frames;
        timer_.sampleRate = sampleRate;
        timer_.period = kStagePeriod;
        timer_.startMs = clock_ms();
    }
    // The test here as well, so a disabled timer costs no call per stage.
    ~StageScope() {
        if (timer_.enabled != 0) profile_stage_end(timer_);
    }
    StageScope(const StageScope&) = delete;
    StageScope& operator=(const StageScope&) = delete;

private:
    StageTimer& timer_;
};

// One NaN or infinity from a host would otherwise stay in every filter
// history for the rest of the session, and one absurdly loud sample would
// overflow inside the chain: the input is silenced where it is not finite
// and held within +100 dBFS. The input meters read what the chain receives.
void clean_input_and_take_peaks(InstanceControl& control, float* samples, int frames, int channels) {
    float peaks[2];
    clean_and_take_peaks(samples, frames, channels, peaks);
    for (int c = 0; c < channels; ++c) {
        control.inputPeak[c] = peaks[c];
        control.meters->values[kMeterInputPeak + c] = peaks[c];
    }
}

// Nothing non-finite leaves the engine, whatever a module made of the chunk.
void take_output_peaks(InstanceControl& control, float* samples, int frames, int channels) {
    float peaks[2];
    silence_non_finite_and_take_peaks(samples, frames, channels, peaks);
    for (int c = 0; c < channels; ++c) {
        control.outputPeak[c] = peaks[c];
        control.meters->values[kMeterOutputPeak + c] = peaks[c];
    }
}

// Bypassed: the dry input, as late as the chain would deliver it, through
// the user gains, whose stage meters its peaks (meters 9 and 10) as it does
// in the chain.
void run_bypass_path(int slot, float* samples, int frames, int channels) {
    dry_delay_read(slot, samples, frames, channels, engine_latency_frames(slot, channels));
    user_apply_gains(slot, samples, frames, channels);
}

// The host's bypass hands out the dry line alone: the user gains and their
// meters belong to the engine's own bypass.
void run_dry_path(int slot, float* samples, int frames, int channels, bool hostBypass) {
    if (hostBypass)
        dry_delay_read(slot, samples, frames, channels, engine_latency_frames(slot, channels));
    else
        run_bypass_path(slot, samples, frames, channels);
}

// A chain that sat out starts from silence, whatever each module's own
// off/on rule says: the echo and the pitch shifter resume as they were after
// their own switch, but the engine's bypass, the host's and a new occupant of
// the slot are not that switch.
void restart_chain_if_it_sat_out(int slot, InstanceControl& control) {
    if (control.chainSatOut == 0) return;
    control.chainSatOut = 0;
    engine_restart_chain(slot);
}

bool finite_sample(float x) { return std::fabs(x) <= FLT_MAX; }

// A module whose state went non-finite (an overflow, a NaN from a module
// before it) would stay dead for good: a filter or gain that holds NaN makes
// every later output sample NaN, and a detector that holds it turns its gain
// law's tests false, leaving a gain that no longer moves. A NaN gets into a
// module only with its input, and every module passes a NaN on (the
// clippers and the limiters keep it), so whatever went NaN in a chunk shows
// in the chain's last frame: two loads per chunk. The chain then starts
// again from silence, the modules the NaN went through and their detectors
// with it, and the chunk's non-finite samples are silenced.
void restart_chain_if_non_finite(int slot, float* samples, int frames, int channels) {
    if (frames <= 0) return;
    const float* last = samples + (frames - 1) * channels;
    if (finite_sample(last[0]) && (channels == 1 || finite_sample(last[1]))) return;
    engine_restart_chain(slot);
    for (int i = 0; i < frames * channels; ++i)
        if (!finite_sample(samples[i])) samples[i] = 0.0f;
}

// What every entry point refuses: the chunk then passes as it came.
bool chunk_acceptable(const float* samples, int frames, int channels) {
    return frames >= 0 && frames <= kMaxChunkFrames && channels >= 1 && channels <= 2 && samples != nullptr;
}

using ModuleProcess = void (*)(int slot, float* samples, int frames, int channels);

// One chunk on its way through the chain: each module's turn is timed by
// that module's stage timer.
struct ChainRun {
    StageTimer* timers;
    int slot;
    float* samples;
    int frames;
    int channels;
    int rate;

    void stage(TimedStage timer, ModuleProcess process) const {
        StageScope scope(timers[timer], frames, rate);
        process(slot, samples, frames, channels);
    }
};

void multiband_in_chain(int slot, float* samples, int frames, int channels) {
    multiband_process(slot, samples, nullptr, frames, channels);
}

void run_chain(int slot, InstanceControl& control, float* samples, int frames, int channels) {
    const ChainRun run{control.profile, slot, samples, frames, channels, control.sampleRate};
    StageScope whole(run.timers[kStageMain], frames, run.rate);
    run.stage(kStageNoisegate, noisegate_process);
    run.stage(kStageInput, input_process);
    run.stage(kStageV3d, v3d_process);
    // The feedback suppressor captures, analyses and notches inside its own
    // process function, and does nothing while it is off.
    run.stage(kStageFbx, fbx_process);
    run.stage(kStageKaraoke, karaoke_process);
    run.stage(kStageSw, sw_process);
    run.stage(kStageQagc, qagc_process);
    const int userPosition = user_position(slot);
    if (userPosition == 0) run.stage(kStageUser, user_process);
    run.stage(kStageEq, eq_process);
    run.stage(kStageMultiband, multiband_in_chain);
    if (userPosition == 1) run.stage(kStageUser, user_process);
    run.stage(kStageOutput, output_process);
    run.stage(kStagePitch, pitch_process);
    run.stage(kStageOutputcomp, outputcomp_process);
    restart_chain_if_non_finite(slot, samples, frames, channels);
}

// Each sample takes the next step of the rising gain; the frames after the
// one in which the gain reached 0.999 pass unchanged.
void fade_in_apply(FadeState& fade, float* samples, int frames, int channels) {
    float g = fade.gain;
    float* frame = samples;
    for (int i = 0; i < frames && g < kFadeInDone; ++i, frame += channels) {
        for (int c = 0; c < channels; ++c) {
            g = g + (1.0f - g) * kFadeStep;
            frame[c] = frame[c] * g;
        }
    }
    fade.gain = g;
    fade.phase = g < kFadeInDone ? kFadeIn : kFadeIdle;
}

void run_fade_machine(int slot, FadeState& fade, float* samples, int frames, int channels) {
    const int32_t phase = fade.phase;
    if (phase == kFadeOut || phase == kFadeSilent || phase == kFadeSilentUntilGroup) {
        fade_out_apply(fade, samples, frames, channels);
        if (fade.action != nullptr && (phase == kFadeOut || fade.hold != 0) && fade.phase == kFadeSilent) {
            void (*action)(int) = fade.action;
            fade.action = nullptr;
            action(slot);
        }
    } else if (phase == kFadeIn) {
        fade_in_apply(fade, samples, frames, channels);
    }
}

// How long a chain restarted from silence runs on fresh input before it is
// heard. Its compressors start at rest and take their attack time (up to
// 99 ms) to come down on a loud programme; until then the bands come out
// louder than they will stay and the harmonics and limiters work hard on
// them, with sample steps up to twice the settled output's.
constexpr int kChainSettleMs = 100;

int chain_settle_frames(int sampleRate) {
    return static_cast<int>(static_cast<int64_t>(sampleRate) * kChainSettleMs / 1000);
}

// The chain alone, or the dry line alone with the chain sitting out.
void run_resting_path(int slot, InstanceControl& control, float* samples, int frames, int channels,
                      bool chainWanted, bool hostBypass) {
    if (chainWanted) {
        restart_chain_if_it_sat_out(slot, control);
        run_chain(slot, control, samples, frames, channels);
    } else {
        run_dry_path(slot, samples, frames, channels, hostBypass);
        control.chainSatOut = 1;
    }
}

// A chain that sat out has no audio a crossfade could leave from: switched
// away it lands on the dry line at once; switched back on it starts from
// silence, and having nothing to give for the latency's frames and then
// needing to settle, it keeps the dry line going until then.
void leave_sat_out_chain(int slot, InstanceControl& control, int channels, bool chainWanted) {
    Crossfade& fade = control.switchFade;
    if (!chainWanted) {
        crossfade_land(fade, false);
    } else if (crossfade_frames_left(fade, true) > 0) {
        restart_chain_if_it_sat_out(slot, control);
        crossfade_wait(fade, engine_latency_frames(slot, channels) + chain_settle_frames(control.sampleRate));
    }
}

// The engine's own switch and the host's bypass choose between the chain
// and the dry line, which is as late as the chain's output. At rest on one
// side only that side runs, as ever; while a switch crossfades, both do,
// and no frame is lost. Frames after the crossfade has come to rest take
// the resting path, so each frame is the same whichever chunk it falls in.
void run_switched_paths(int slot, InstanceControl& control, float* samples, int frames, int channels,
                        bool hostBypass) {
    const bool chainWanted = control.bypass == 0 && !hostBypass;
    Crossfade& fade = control.switchFade;
    if (control.chainSatOut != 0) leave_sat_out_chain(slot, control, channels, chainWanted);
    const int left = crossfade_frames_left(fade, chainWanted);
    if (left == 0) {
        run_resting_path(slot, control, samples, frames, channels, chainWanted, hostBypass);
        return;
    }
    const int fading = left < frames ? left : frames;
    const int latency = engine_latency_frames(slot, channels);
    float* dry = switch_dry_buffer(slot);
    std::memcpy(dry, samples, sizeof(float) * static_cast<size_t>(frames * channels));
    dry_delay_read(slot, dry, frames, channels, latency);
    run_chain(slot, control, samples, fading, channels);
    crossfade_run(fade, chainWanted, dry, samples, fading, channels);
    if (fading < frames)
        run_resting_path(slot, control, samples + fading * channels, frames - fading, channels,
                         chainWanted, hostBypass);
}

void run_pending_action() {
    int32_t count = pendingCountdown.load(std::memory_order_acquire);
    if (count < 1 || pendingAction.load(std::memory_order_acquire) == nullptr) return;
    while (count >= 1 && !pendingCountdown.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) {
    }
    if (count != 1) return;
    if (PendingAction action = pendingAction.exchange(nullptr, std::memory_order_acq_rel)) action();
}

}  // namespace

void engine_restart_chain(int slot) {
    noisegate_restart(slot);
    input_restart(slot);
    v3d_restart(slot);
    fbx_restart(slot);
    karaoke_restart(slot);
    sw_restart(slot);
    qagc_restart(slot);
    user_restart(slot);
    eq_restart(slot);
    multiband_restart(slot);
    output_restart(slot);
    pitch_restart(slot);
    outputcomp_restart(slot);
}

void engine_restore_denormal_mode(unsigned savedModes) {
    _mm_setcsr((_mm_getcsr() & ~kDenormalBits) | (savedModes & kDenormalBits));
}

namespace {

// One chunk of a slot, with or without the host's bypass. The host's bypass
// is one more reason to switch to the dry line, crossfaded like the
// engine's own; while it is set, no meter of the engine's moves (the
// modules of a chain still fading meter as they run), the command fades
// and steps wait, and lastFrames keeps the last processed chunk's count.
void process_chunk(int slot, float* samples, int frames, int channels, bool hostBypass) {
    // Beyond these limits the chunk passes unprocessed and nothing changes.
    if (!chunk_acceptable(samples, frames, channels) || !engine_slot_valid(slot)) return;
    InstanceControl& control = instance_control(slot);
    if (control.meters == nullptr) return;  // the engine has not been set up

    if (hostBypass) {
        float unmetered[2];
        clean_and_take_peaks(samples, frames, channels, unmetered);
    } else {
        control.lastFrames = frames;
        clean_input_and_take_peaks(control, samples, frames, channels);
    }
    dry_delay_feed(slot, samples, frames, channels);

    run_switched_paths(slot, control, samples, frames, channels, hostBypass);
    if (hostBypass) return;

    run_fade_machine(slot, control.fade, samples, frames, channels);
    take_output_peaks(control, samples, frames, channels);
    run_pending_action();
}

}  // namespace

void engine_process(int slot, float* samples, void* /*ignored*/, int frames, int channels) {
    process_chunk(slot, samples, frames, channels, false);
}

void engine_process_block(EngineHandle** handle, float* samples, void* ignored, int frames, int channels) {
    if (handle == nullptr || *handle == nullptr) return;
    const int slot = (*handle)->instance;
    if (!engine_slot_valid(slot)) return;
    DenormalModeGuard denormals;
    engine_process(slot, samples, ignored, frames, channels);
}

// The host bypasses the plug-in: the dry line, as late as the chain, so the
// host's bypass keeps the reported latency too. Once the crossfade is over
// no module runs and no meter moves; the chain sits out, so it starts from
// silence when it runs again.
void engine_process_bypassed(EngineHandle** handle, float* samples, int frames, int channels) {
    if (handle == nullptr || *handle == nullptr) return;
    const int slot = (*handle)->instance;
    if (!engine_slot_valid(slot)) return;
    DenormalModeGuard denormals;
    process_chunk(slot, samples, frames, channels, true);
}
