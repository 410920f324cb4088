// A chain that sat out starts from silence. The chain sits out while its
// modules still hold the programme in their delay lines, limiters, filter
// histories, envelopes and FIFOs: the engine's own bypass, the host's bypass,
// and the slot passing to a new occupant. Afterwards nothing of that
// programme may come back: silence in gives exact silence out once the dry
// line has played out the sit-out's last frames (the latency's worth that
// the switch back on hands out while the chain has nothing to give), and
// fresh input comes out as from a slot that heard only silence before the
// same sit-out. Every built-in profile, and a record with the delaying
// modules on in either mode of the spatial enhancer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "audio_thread_probe.h"
#include "control.h"
#include "engine.h"
#include "instances.h"
#include "module_slot.h"
#include "modules/fbx.h"
#include "modules/karaoke.h"
#include "modules/user.h"
#include "presets.h"

namespace {

using Samples = std::vector<float>;

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kBlockFrames = 512;
// Long enough to fill the longest line (the echo's 340 ms) and every FIFO.
constexpr int kLoudBlocks = 48;
constexpr int kSitOutBlocks = 8;
// Longer than the longest way through the chain (the pitch shifter's four
// hops of 1024 frames, the delays and lookaheads after it): whatever a
// module still held would come out inside it.
constexpr int kSilentBlocks = 16;
constexpr int kFreshBlocks = 16;
// After the built-in profiles, the delaying record with the spatial
// enhancer in its FIR mode, then in its IIR mode.
constexpr int kDelayingRecord = kPresetCount;
constexpr int kDelayingIirRecord = kPresetCount + 1;
constexpr int kRecordCount = kPresetCount + 2;

enum class SitOut { EngineBypass, HostBypass, NewOccupant };

struct Case {
    const char* name;
    SitOut sitOut;
};

constexpr Case kCases[] = {
    {"engine bypass", SitOut::EngineBypass},
    {"host bypass", SitOut::HostBypass},
    {"new occupant", SitOut::NewOccupant},
};

Samples silence(int blocks) { return Samples(static_cast<size_t>(blocks * kBlockFrames * kChannels), 0.0f); }

// Loud: a steady tone, which the feedback suppressor takes for feedback
// and cuts, over a bass line and noise; the channels differ.
Samples programme(int blocks, unsigned seed) {
    Samples s = silence(blocks);
    const int frames = blocks * kBlockFrames;
    for (int i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        for (int c = 0; c < kChannels; ++c) {
            seed = seed * 1664525u + 1013904223u;
            const float noise = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
            const float bass = static_cast<float>(std::sin(6.283185307179586 * 55.0 * t + c));
            const float tone = static_cast<float>(std::sin(6.283185307179586 * 1000.0 * t));
            s[static_cast<size_t>(i * kChannels + c)] = 0.2f * bass + 0.45f * tone + 0.15f * noise;
        }
    }
    return s;
}

// Every module that delays or rings on, on top of a spatial profile: the
// echo and reverb with its pre-delay, the spatial enhancer (FIR mode), the
// feedback suppressor cutting at every analysis, the pitch shifter on its
// longest hop, the output stage's delays, the gate, the widener and a user
// filter.
EngineParams delaying_record() {
    EngineParams r = enginePresets[6];
    r.user.filters[0] = EqBand{4.0f, 1.4f, 2500.0f, 0};
    r.input.highPassOff = 0;
    r.noisegate = NoisegateParams{1.0f, 79.0f, 1.77828f, 0.316228f, 0.01f, 90, 0};
    r.sw.bypass = 0;
    r.karaoke.off = 0;
    r.karaoke.preDelayOff = 0;
    r.fbx = FbxParams{0, 10, 20, 0, 1024, 8, 5, 10, 0};
    r.pitch = PitchParams{1.5f, 1024, 0};
    r.output = OutputParams{{1.0f, 0.8f}, {3.0f, 7.0f}, {0, 1}, 0};
    return r;
}

EngineParams record_under_test(int n) {
    if (n < kPresetCount) return enginePresets[n];
    EngineParams r = delaying_record();
    if (n == kDelayingIirRecord) r.v3d.firSet = 0;
    return r;
}

std::string record_name(int n) {
    if (n == kDelayingRecord) return "DelayingModules";
    if (n == kDelayingIirRecord) return "DelayingModulesSpatialIir";
    return "Preset" + std::to_string(n);
}

// The frame of the first sample that is not exactly 0, or -1.
long first_sound(const Samples& s) {
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] != 0.0f) return static_cast<long>(i) / kChannels;
    return -1;
}

// The last `frames` frames of the stream a then b, at the start of a
// stretch of silence as long as `length`.
Samples tail_then_silence(const Samples& a, const Samples& b, int frames, const Samples& length) {
    Samples stream = a;
    stream.insert(stream.end(), b.begin(), b.end());
    Samples s(length.size(), 0.0f);
    const size_t samples = static_cast<size_t>(frames * kChannels);
    std::copy(stream.end() - static_cast<long>(samples), stream.end(), s.begin());
    return s;
}

// The frame of the first bit that differs, or -1.
long first_difference(const Samples& a, const Samples& b) {
    for (size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return static_cast<long>(i) / kChannels;
    return -1;
}

bool suppressor_has_cut(int slot) {
    float notches[20];
    fbx_get_notches(slot, notches);
    for (int k = 0; k < 10; ++k)
        if (notches[2 * k] < 1.0f) return true;
    return false;
}

// A slot registered the way the processor registers one, at 48 kHz with the
// record under test.
struct Instance {
    EngineHandle* handle = nullptr;

    int slot() const { return handle->instance; }

    void take_a_slot() {
        handle = new EngineHandle();
        handle->owner = &handle;
        handle->instance = engine_register_instance(handle);
        ASSERT_GE(handle->instance, 0);
        handle->params = static_cast<EngineParams*>(engine_param_block(2, handle->instance, nullptr));
    }

    void start(const EngineParams& record) {
        take_a_slot();
        engine_set_sample_rate(slot(), kRate);
        engine_set_params(&handle, &record);
        // No record applies the user filters; the delaying records have
        // them applied as the command interface would.
        if (record.user.filters[0].off == 0) user_set_params(slot(), &handle->params->user);
    }

    // The handle goes, the slot's record and module states stay for the
    // next occupant.
    void leave() { engine_release_instance(&handle); }

    void process(Samples& s) {
        for (size_t at = 0; at < s.size(); at += kBlockFrames * kChannels)
            engine_process_block(&handle, s.data() + at, nullptr, kBlockFrames, kChannels);
    }

    void process_bypassed_by_host(Samples& s) {
        for (size_t at = 0; at < s.size(); at += kBlockFrames * kChannels)
            engine_process_bypassed(&handle, s.data() + at, kBlockFrames, kChannels);
    }

    // Only the switch: the suppressor's cuts are what it learned, not held
    // audio, and a slot that heard only silence has learned none.
    void switch_suppressor_off() {
        FbxParams block = handle->params->fbx;
        block.off = 1;
        module_slot::apply_block(slot(), &EngineParams::fbx, block, fbx_set_params);
    }
};

// Two slots through the same sit-out: `heard` plays the programme before it,
// `quiet` the same length of silence.
class SitOuts : public ::testing::Test {
protected:
    void SetUp() override { engine_free_all_slots(); }

    void TearDown() override {
        for (Instance* instance : {&heard, &quiet})
            if (instance->handle != nullptr) instance->leave();
        engine_free_all_slots();
    }

    void sit_out(SitOut how, Samples& heardInput, Samples& quietInput) {
        switch (how) {
            case SitOut::EngineBypass:
                engine_set_enabled(&heard.handle, false);
                engine_set_enabled(&quiet.handle, false);
                heard.process(heardInput);
                quiet.process(quietInput);
                engine_set_enabled(&heard.handle, true);
                engine_set_enabled(&quiet.handle, true);
                break;
            case SitOut::HostBypass:
                heard.process_bypassed_by_host(heardInput);
                quiet.process_bypassed_by_host(quietInput);
                break;
            case SitOut::NewOccupant:
                break;  // the hand-over happens before the audio thread's part
        }
    }

    // Both slots leave; their successors take the same slots again.
    void hand_over() {
        const int heardSlot = heard.slot(), quietSlot = quiet.slot();
        heard.leave();
        quiet.leave();
        heard.take_a_slot();
        quiet.take_a_slot();
        ASSERT_EQ(heard.slot(), heardSlot);
        ASSERT_EQ(quiet.slot(), quietSlot);
    }

    Instance heard, quiet;
};

class ChainRestart : public SitOuts, public ::testing::WithParamInterface<int> {};

}  // namespace

TEST_P(ChainRestart, NothingHeardBeforeTheSitOutComesBack) {
    const EngineParams record = record_under_test(GetParam());

    // Without a sit-out the chain rings on after the programme: there is
    // held audio for the cases below to lose.
    heard.start(record);
    Samples loud = programme(kLoudBlocks, 7u);
    heard.process(loud);
    Samples tail = silence(kSilentBlocks);
    heard.process(tail);
    ASSERT_NE(first_sound(tail), -1) << "the chain holds nothing of the programme";
    heard.leave();

    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        heard.start(record);
        quiet.start(record);
        Samples heardBefore = programme(kLoudBlocks, 11u), heardDuring = programme(kSitOutBlocks, 13u);
        Samples quietBefore = silence(kLoudBlocks), quietDuring = silence(kSitOutBlocks);
        // Back on, the engine's dry line goes on until the chain has real
        // output: the input heard last, as late as the latency. A new
        // occupant hears none of it.
        const int latency = engine_latency_frames(heard.slot(), kChannels);
        const Samples continued = c.sitOut == SitOut::NewOccupant
                                      ? silence(kSilentBlocks)
                                      : tail_then_silence(heardBefore, heardDuring, latency, silence(kSilentBlocks));
        heard.process(heardBefore);
        quiet.process(quietBefore);
        if (record.fbx.off == 0) {
            ASSERT_TRUE(suppressor_has_cut(heard.slot())) << "its notches would hold nothing";
        }

        if (c.sitOut == SitOut::NewOccupant) hand_over();  // not audio-thread work: it allocates the handles
        Samples heardAfter = silence(kSilentBlocks), quietAfter = silence(kSilentBlocks);
        {
            AudioThreadProbe probe;
            sit_out(c.sitOut, heardDuring, quietDuring);
            heard.process(heardAfter);
            quiet.process(quietAfter);
            EXPECT_EQ(probe.allocations(), 0);
            EXPECT_EQ(probe.locks(), 0);
        }
        EXPECT_EQ(first_difference(heardAfter, continued), -1) << "frame after the sit-out";

        heard.switch_suppressor_off();
        quiet.switch_suppressor_off();
        Samples heardFresh = programme(kFreshBlocks, 23u), quietFresh = heardFresh;
        heard.process(heardFresh);
        quiet.process(quietFresh);
        ASSERT_NE(first_sound(quietFresh), -1);
        EXPECT_EQ(first_difference(heardFresh, quietFresh), -1) << "frame of fresh input";

        heard.leave();
        quiet.leave();
    }
}

INSTANTIATE_TEST_SUITE_P(EachRecord, ChainRestart, ::testing::Range(0, kRecordCount),
                         [](const testing::TestParamInfo<int>& record) { return record_name(record.param); });

// A gain ramp under way when the chain sat out has nothing to smooth when
// it runs again from silence: the restarted chain plays the drive it is set
// to from its first frame, rather than ramping from the gain of before. The
// switch back on crossfades from the dry input to that, so the output falls
// from the input's level straight to the drive's and then stays exactly
// there; a ramp from the gain of before would take far longer than the
// stretch below to land.
TEST_F(SitOuts, RampsLandOnTheirTargets) {
    EngineParams record = enginePresets[0];
    module_slot::switch_everything_off(record);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        heard.start(record);
        quiet.start(record);
        Samples settle = silence(kLoudBlocks);
        heard.process(settle);
        engine_set_input_gain(&heard.handle, 0.25f);
        if (c.sitOut == SitOut::NewOccupant) hand_over();
        Samples heardDuring = programme(kSitOutBlocks, 3u), quietDuring = silence(kSitOutBlocks);
        sit_out(c.sitOut, heardDuring, quietDuring);

        Samples constant(static_cast<size_t>(16 * kBlockFrames * kChannels), 0.5f);
        heard.process(constant);
        const auto landed = static_cast<size_t>(std::find(constant.begin(), constant.end(), 0.125f) - constant.begin());
        ASSERT_LT(landed, constant.size()) << "the output never reaches the drive's level";
        for (size_t i = 0; i < constant.size(); ++i) {
            const float before = i >= kChannels ? constant[i - kChannels] : 0.5f;
            if (i < landed)
                ASSERT_TRUE(constant[i] > 0.125f && constant[i] <= before) << "frame " << i / kChannels;
            else
                ASSERT_EQ(constant[i], 0.125f) << "frame " << i / kChannels;
        }

        heard.leave();
        quiet.leave();
    }
}

// The echo and reverb switched off keeps its tails for when it is switched on
// again; a sit-out meanwhile empties them all the same, though the module
// is off when the chain starts again (its lines are emptied when it next
// runs, so a slot whose module is off clears none of its rings).
TEST_F(SitOuts, EchoSwitchedOffThroughASitOutComesBackSilent) {
    EngineParams record = enginePresets[0];
    record.karaoke.off = 0;
    auto switch_echo = [&](int off) {
        KaraokeParams block = heard.handle->params->karaoke;
        block.off = off;
        module_slot::apply_block(heard.slot(), &EngineParams::karaoke, block, karaoke_set_params);
    };
    for (bool sitsOut : {false, true}) {
        SCOPED_TRACE(sitsOut ? "sat out" : "did not sit out");
        heard.start(record);
        Samples loud = programme(kLoudBlocks, 5u);
        heard.process(loud);
        switch_echo(1);
        if (sitsOut) {
            engine_set_enabled(&heard.handle, false);
            Samples during = silence(1);
            heard.process(during);
            engine_set_enabled(&heard.handle, true);
        }
        Samples drain = silence(kSilentBlocks);
        heard.process(drain);
        switch_echo(0);
        Samples after = silence(kSilentBlocks);
        heard.process(after);
        EXPECT_EQ(first_sound(after) == -1, sitsOut) << "frame " << first_sound(after);
        heard.leave();
    }
}

// A gain a knob moved just before the chain sat out has nothing to smooth
// when the chain runs again from silence: it starts at the knob's value, so
// fresh input comes out as from a slot that had the knob there all along.
// Were the gain still ramping, the fresh input would meet it on its way.
TEST_F(SitOuts, MovedGainsLandOnTheirTargets) {
    struct Move {
        const char* name;
        int preset;
        void (*move)(EngineParams& record);
    };
    const Move moves[] = {
        {"compressor band", 16, [](EngineParams& r) { r.bands[0].makeupGain *= 2.0f; }},
        {"limiter band", 19, [](EngineParams& r) { r.bands[0].limiterThreshold *= 0.5f; }},
        {"clipper band", 11, [](EngineParams& r) { r.bands[0].clipperOutputGain *= 2.0f; }},
        {"plain-gain band", 14, [](EngineParams& r) { r.bands[0].plainGain *= 2.0f; }},
        {"ceiling of the clipper", 2, [](EngineParams& r) { r.outputcomp.clipperOutputGain *= 0.5f; }},
        {"stereo width", 4, [](EngineParams& r) { r.sw.width = 3.981072f; }},
    };
    for (const Move& m : moves) {
        const EngineParams before = enginePresets[m.preset];
        EngineParams after = before;
        m.move(after);
        for (const Case& c : kCases) {
            SCOPED_TRACE(testing::Message() << m.name << ", " << c.name);
            heard.start(before);
            quiet.start(after);
            Samples heardBefore = programme(kSitOutBlocks, 11u), quietBefore = silence(kSitOutBlocks);
            heard.process(heardBefore);
            quiet.process(quietBefore);
            engine_set_params(&heard.handle, &after);
            if (c.sitOut == SitOut::NewOccupant) hand_over();
            Samples heardDuring = programme(kSitOutBlocks, 13u), quietDuring = silence(kSitOutBlocks);
            sit_out(c.sitOut, heardDuring, quietDuring);
            // Long enough for the dry line to hand out the last input heard.
            Samples heardAfter = silence(4), quietAfter = silence(4);
            heard.process(heardAfter);
            quiet.process(quietAfter);

            Samples heardFresh = programme(kFreshBlocks, 23u), quietFresh = heardFresh;
            heard.process(heardFresh);
            quiet.process(quietFresh);
            EXPECT_EQ(first_difference(heardFresh, quietFresh), -1) << "frame of fresh input";

            heard.leave();
            quiet.leave();
        }
    }
}
