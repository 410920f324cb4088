// The block path: chunk limits, the input stage, the bypass path, the fade
// machine, peaks and meters, the pending step and the floating-point mode.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "command.h"
#include "control.h"
#include "engine.h"
#include "instances.h"
#include "module_slot.h"
#include "modules/eq.h"
#include "modules/fbx.h"
#include "modules/input.h"
#include "modules/karaoke.h"
#include "modules/multiband.h"
#include "modules/output.h"
#include "modules/outputcomp.h"
#include "modules/pitch.h"
#include "modules/qagc.h"
#include "modules/sw.h"
#include "modules/user.h"
#include "modules/v3d.h"
#include "presets.h"
#include "primitives/filters.h"

namespace {

constexpr unsigned kDenormalBits = 0x8040;

std::vector<float> test_signal(int frames, int channels, float scale = 0.5f) {
    std::vector<float> s(static_cast<size_t>(frames * channels));
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            s[i * channels + c] = scale * std::sin(0.013f * static_cast<float>(i) * static_cast<float>(c + 1) + 0.3f);
    return s;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// One registered slot at 48 kHz whose record switches every module off and
// leaves the input stage on at unity gain without its high-pass: the chain
// then has to pass audio through bit-exactly, whichever modules exist.
class EngineProcess : public ::testing::Test {
protected:
    void SetUp() override {
        commandHook = engine_command;
        eventHook = engine_event_callback;
        engine_global_init();
        engine_free_all_slots();
        handle = new EngineHandle();
        handle->owner = &handle;
        slot = engine_register_instance(handle);
        handle->instance = slot;
        ASSERT_GE(slot, 0);
        handle->params = static_cast<EngineParams*>(engine_param_block(2, slot, nullptr));
        engine_set_sample_rate(slot, 48000);
        EngineParams record = *handle->params;
        module_slot::switch_everything_off(record);
        engine_set_params(&handle, &record);
        control().fade = FadeState{kFadeIdle, 0.0f, 0, nullptr};
        settle_input_gain();
    }

    void TearDown() override {
        control().fade = FadeState{kFadeIdle, 0.0f, 0, nullptr};
        for (StageTimer& t : control().profile) t.enabled = 0;
        pendingAction.store(nullptr);
        pendingCountdown.store(0);
        engine_load_preset(slot, slot);
        engine_release_instance(&handle);
        delete handle;
        engine_free_all_slots();
    }

    // Whatever gains a previous test left the ramps at, bring them to 1:
    // 16384 frames are enough for any ramp to land.
    void settle_input_gain() {
        std::vector<float> warm(2 * 2048, 0.0f);
        for (int i = 0; i < 8; ++i) process(warm, 2);
    }

    void process(std::vector<float>& samples, int channels) {
        engine_process_block(&handle, samples.data(), nullptr, static_cast<int>(samples.size()) / channels, channels);
    }

    // Silence through the running filters until their histories decay to
    // exact zeros (flush-to-zero is on inside the engine).
    void flush_histories() {
        for (int i = 0; i < 10; ++i) {
            std::vector<float> silence(2 * 2048, 0.0f);
            process(silence, 2);
        }
    }

    void enable_high_pass(float hz) {
        EngineParams record = *handle->params;
        record.input.highPassOff = 0;
        record.input.highPassHz = hz;
        engine_set_params(&handle, &record);
        flush_histories();
    }

    InstanceControl& control() { return instance_control(slot); }
    float meter(int i) { return engine_meters(slot)->values[i]; }
    void set_meters(float value) {
        for (float& m : instance_area(slot).meters.values) m = value;
    }

    EngineHandle* handle = nullptr;
    int slot = -1;
};

}  // namespace

TEST_F(EngineProcess, ChainWithEveryModuleOffIsBitExact) {
    for (int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        for (int frames : {1, 64, 2047, 2048}) {
            auto samples = test_signal(frames, channels);
            const auto original = samples;
            process(samples, channels);
            ASSERT_TRUE(same_bits(samples, original)) << frames << " frames";
        }
    }
}

TEST_F(EngineProcess, OversizedOrMalformedChunksAreRefused) {
    struct Case { int frames; int channels; };
    for (auto c : {Case{2049, 2}, Case{16, 3}, Case{16, 0}, Case{-1, 2}}) {
        SCOPED_TRACE(testing::Message() << c.frames << "x" << c.channels);
        set_meters(7.0f);
        control().lastFrames = 123;
        std::vector<float> samples(2 * 2049 * 2, 4.0f);  // loud enough that any processing would show
        engine_set_input_gain(&handle, 0.5f);
        engine_process_block(&handle, samples.data(), nullptr, c.frames, c.channels);
        for (float s : samples) ASSERT_EQ(s, 4.0f);
        for (int i = 0; i < kMeterCount; ++i) ASSERT_EQ(meter(i), 7.0f);
        EXPECT_EQ(control().lastFrames, 123);
    }
}

TEST_F(EngineProcess, ZeroFramesWritesZeroPeaks) {
    set_meters(7.0f);
    float dummy = 0.0f;
    engine_process_block(&handle, &dummy, nullptr, 0, 2);
    for (int i : {0, 1, 2, 3}) EXPECT_EQ(meter(i), 0.0f);
    EXPECT_EQ(control().lastFrames, 0);
}

TEST_F(EngineProcess, MonoChunkWritesOnlyChannelZeroPeaks) {
    set_meters(7.0f);
    std::vector<float> mono = {0.25f, -0.5f, 0.125f};
    process(mono, 1);
    EXPECT_EQ(meter(0), 0.5f);
    EXPECT_EQ(meter(2), 0.5f);
    EXPECT_EQ(meter(1), 7.0f);
    EXPECT_EQ(meter(3), 7.0f);
    EXPECT_EQ(control().inputPeak[0], 0.5f);
    EXPECT_EQ(control().outputPeak[0], 0.5f);
}

TEST_F(EngineProcess, NonFiniteSamplesDoNotCountAndAreSilenced) {
    enable_high_pass(200.0f);
    std::vector<float> samples = {0.5f, 0.1f, NAN, 0.2f, -0.25f, INFINITY, 0.3f, -INFINITY};
    process(samples, 2);
    EXPECT_EQ(meter(0), 0.5f);
    EXPECT_EQ(meter(1), 0.2f);
    for (float s : samples) EXPECT_TRUE(std::isfinite(s));
    // The high-pass histories stay clean: the next chunks come out finite.
    auto next = test_signal(256, 2);
    process(next, 2);
    for (float s : next) ASSERT_TRUE(std::isfinite(s));
}

TEST_F(EngineProcess, InputGainRampsFromTheSameStartOnBothChannels) {
    engine_set_input_gain(&handle, 2.0f);
    std::vector<float> ones(2 * 512, 1.0f);
    process(ones, 2);
    auto expected = [](int frame) { return 2.0 - std::pow(1.0 - static_cast<double>(kGainRampPace), frame); };
    for (int i : {0, 1, 100, 511}) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(ones[2 * i], expected(i), 5e-5);
        EXPECT_EQ(ones[2 * i], ones[2 * i + 1]);
    }
    // The next chunk continues from the gain reached, 1.512.
    std::vector<float> more(2 * 2, 1.0f);
    process(more, 2);
    EXPECT_NEAR(more[0], 1.512f, 5e-5);
    EXPECT_NEAR(more[2], expected(513), 5e-5);
}

// A ramp's course depends on nothing but its start and its target: not on
// where the stream stands when it starts, nor on a new stream (a rate set)
// just before.
TEST_F(EngineProcess, InputGainRampIsTheSameWhereverItStarts) {
    std::vector<float> reference;
    for (int lead : {0, 300, 589}) {
        for (bool newStream : {false, true}) {
            SCOPED_TRACE(testing::Message() << lead << " frames before, new stream " << newStream);
            engine_set_input_gain(&handle, 1.0f);
            settle_input_gain();  // the gain is back at rest on 1
            std::vector<float> head(2 * lead, 0.0f);
            process(head, 2);
            if (newStream) engine_set_sample_rate(slot, 48000);
            engine_set_input_gain(&handle, 2.0f);
            std::vector<float> ones(2 * 700, 1.0f);
            process(ones, 2);
            if (reference.empty()) reference = ones;
            EXPECT_TRUE(same_bits(ones, reference));
        }
    }
}

TEST_F(EngineProcess, InputStageOffFreezesItsGain) {
    EngineParams record = *handle->params;
    record.input.off = 1;
    engine_set_params(&handle, &record);
    engine_set_input_gain(&handle, 4.0f);
    auto samples = test_signal(512, 2);
    const auto original = samples;
    process(samples, 2);
    EXPECT_TRUE(same_bits(samples, original));

    record.input.off = 0;
    record.input.gain = 4.0f;
    engine_set_params(&handle, &record);
    std::vector<float> ones(2, 1.0f);
    process(ones, 2);
    EXPECT_EQ(ones[0], 1.0f);  // the ramp starts from the gain reached before the stage went off
}

TEST_F(EngineProcess, HighPassRunsTheLinkwitzRileySectionPerChannel) {
    enable_high_pass(100.7f);  // truncated to 100 Hz

    ButterworthFilter reference{};
    butterworth_design(reference, 100, 48000, 0);
    LinkwitzRileyHistory left{}, right{};
    auto samples = test_signal(1024, 2);
    std::vector<float> expected = samples;
    linkwitz_riley_process(2, left, reference, expected.data(), expected.data(), 1024);
    linkwitz_riley_process(2, right, reference, expected.data() + 1, expected.data() + 1, 1024);
    process(samples, 2);
    EXPECT_TRUE(same_bits(samples, expected));
}

TEST_F(EngineProcess, BypassPathPassesThroughAndMetersUserPeaks) {
    engine_set_enabled(&handle, false);
    auto crossfade = test_signal(2048, 2);  // the switch crossfades into the bypass path first
    process(crossfade, 2);
    engine_set_input_gain(&handle, 3.0f);  // the chain is not run, so this must not show
    set_meters(7.0f);
    auto samples = test_signal(777, 2);
    const auto original = samples;
    process(samples, 2);
    EXPECT_TRUE(same_bits(samples, original));
    for (int i = 0; i < kMeterCount; ++i) {
        SCOPED_TRACE(i);
        if (i <= 3 || i == 9 || i == 10)
            EXPECT_NE(meter(i), 7.0f);
        else
            EXPECT_EQ(meter(i), 7.0f);
    }
    EXPECT_EQ(meter(9), meter(2));
    EXPECT_EQ(meter(10), meter(3));
    engine_set_enabled(&handle, true);
}

TEST_F(EngineProcess, FadeInStartsAtAThousandthPerSample) {
    control().fade = FadeState{kFadeIn, 0.0f, 0, nullptr};
    std::vector<float> ones(2 * 2048, 1.0f);
    process(ones, 2);
    EXPECT_FLOAT_EQ(ones[0], 0.001f);
    EXPECT_FLOAT_EQ(ones[1], 0.001999f);
    EXPECT_EQ(control().fade.phase, kFadeIn);
    for (int i = 0; i < 3; ++i) {
        std::fill(ones.begin(), ones.end(), 1.0f);
        process(ones, 2);
    }
    EXPECT_EQ(control().fade.phase, kFadeIdle);
    EXPECT_GE(control().fade.gain, 0.999f);
    EXPECT_EQ(ones.back(), 1.0f);  // frames after the fade completed pass unchanged
}

namespace {
int actionCalls = 0;
int actionSlot = -1;
void record_action(int s) {
    ++actionCalls;
    actionSlot = s;
}
}  // namespace

TEST_F(EngineProcess, FadeOutSilencesAndRunsItsActionOnce) {
    actionCalls = 0;
    control().fade = FadeState{kFadeOut, 1.0f, 0, record_action};
    std::vector<float> ones(2 * 2048, 1.0f);
    process(ones, 2);
    EXPECT_EQ(control().fade.phase, kFadeOut);
    EXPECT_EQ(actionCalls, 0);
    std::fill(ones.begin(), ones.end(), 1.0f);
    process(ones, 2);
    EXPECT_EQ(control().fade.phase, kFadeSilent);
    EXPECT_EQ(ones.back(), 0.0f);
    EXPECT_LT(meter(2), 0.02f);  // output peaks are taken after the fade
    EXPECT_EQ(meter(0), 1.0f);
    EXPECT_EQ(actionCalls, 1);
    EXPECT_EQ(actionSlot, slot);
    std::fill(ones.begin(), ones.end(), 1.0f);
    process(ones, 2);
    EXPECT_EQ(meter(2), 0.0f);
    EXPECT_EQ(actionCalls, 1);
    EXPECT_EQ(control().fade.action, nullptr);
}

namespace {
int pendingCalls = 0;
unsigned csrInsideEngine = 0;
void pending_step() {
    ++pendingCalls;
    csrInsideEngine = _mm_getcsr();
}
[[noreturn]] void throwing_action(int) { throw std::runtime_error("fade action failed"); }
}  // namespace

TEST_F(EngineProcess, PendingStepRunsAfterItsCountdownOnce) {
    pendingCalls = 0;
    pendingCountdown.store(2);
    pendingAction.store(pending_step);
    std::vector<float> chunk(64, 0.0f);
    process(chunk, 2);
    EXPECT_EQ(pendingCalls, 0);
    process(chunk, 2);
    EXPECT_EQ(pendingCalls, 1);
    EXPECT_EQ(pendingAction.load(), nullptr);
    process(chunk, 2);
    EXPECT_EQ(pendingCalls, 1);
}

TEST_F(EngineProcess, DenormalBitsAreSetInsideAndRestoredOnEveryExit) {
    const unsigned before = _mm_getcsr();
    // Only DAZ set, and a non-default rounding field that the engine must not touch.
    const unsigned custom = (before & ~kDenormalBits & ~0x6000u) | 0x0040u | 0x2000u;
    pendingCountdown.store(1);
    pendingAction.store(pending_step);
    std::vector<float> chunk(64, 0.0f);
    _mm_setcsr(custom);
    process(chunk, 2);
    const unsigned after = _mm_getcsr();
    _mm_setcsr(before);
    EXPECT_EQ(after, custom);
    EXPECT_EQ(csrInsideEngine & kDenormalBits, kDenormalBits);
    EXPECT_EQ(csrInsideEngine & 0x6000u, 0x2000u);

    // An exception leaving the chain restores them as well.
    control().fade = FadeState{kFadeSilent, 0.0f, 1, throwing_action};
    _mm_setcsr(before & ~kDenormalBits);
    EXPECT_THROW(process(chunk, 2), std::runtime_error);
    const unsigned afterThrow = _mm_getcsr();
    _mm_setcsr(before);
    EXPECT_EQ(afterThrow, before & ~kDenormalBits);
}

TEST_F(EngineProcess, StageTimersPublishEveryTwoHundredChunks) {
    for (StageTimer& t : control().profile) t.enabled = 1;
    std::vector<float> chunk(2 * 480, 0.0f);
    for (int i = 0; i < 199; ++i) process(chunk, 2);
    EXPECT_EQ(control().profile[13].count, 199);
    EXPECT_EQ(control().profile[1].blockFrames, 480);
    EXPECT_EQ(control().profile[1].sampleRate, 48000);
    process(chunk, 2);
    for (int stage = 0; stage < 14; ++stage) {
        SCOPED_TRACE(stage);
        EXPECT_EQ(control().profile[stage].count, 0);
        EXPECT_GE(control().profileResults[stage].loadPercent, 0.0f);
        EXPECT_EQ(control().profileResults[stage].stage, stage);
    }
}

namespace {

// A loud, steady programme: three tones whose peaks reach about -0.5 dBFS.
void loud_programme(std::vector<float>& s, int startFrame) {
    for (size_t i = 0; i < s.size() / 2; ++i) {
        const float t = static_cast<float>(startFrame + static_cast<int>(i)) / 48000.0f;
        const float x = 0.5f * std::sin(6.2831853f * 110.0f * t) + 0.3f * std::sin(6.2831853f * 1230.0f * t) +
                        0.14f * std::sin(6.2831853f * 6100.0f * t);
        s[2 * i] = x;
        s[2 * i + 1] = -x;
    }
}

struct Stretch {
    float peak = 0.0f;
    double sumSquares = 0.0;
    size_t samples = 0;
    bool finite = true;
    double rmsDb() const { return 10.0 * std::log10(sumSquares / static_cast<double>(samples)); }
};

}  // namespace

// A damaged state chunk or settings file may hold any finite gain, and a gain
// ramp that heads for 1e30 takes seconds to come back. Every linear gain a
// record or command sets without a range of its own is held to +24 dB, keeping
// its sign; a non-finite one keeps the gain in use. On a loud programme the
// output stays finite and far below what 1e30 would give, and a second after
// the good record returns the profile's level is back.
TEST_F(EngineProcess, RecordGainsAreBoundedAndTheProfileLevelReturns) {
    struct Field {
        const char* name;
        int preset;  // 18 ends in a fixed gain, 2 in a clipper: nothing limits what the field does
        float& (*of)(EngineParams&);
    };
    const Field fields[] = {
        {"input gain", 18, [](EngineParams& r) -> float& { return r.input.gain; }},
        {"output stage gain 0", 18, [](EngineParams& r) -> float& { return r.output.gain[0]; }},
        {"output stage gain 1", 18, [](EngineParams& r) -> float& { return r.output.gain[1]; }},
        {"user gain 0", 18, [](EngineParams& r) -> float& { return r.user.gain[0]; }},
        {"user gain 1", 18, [](EngineParams& r) -> float& { return r.user.gain[1]; }},
        {"output compressor output gain", 18, [](EngineParams& r) -> float& { return r.outputcomp.outputGain; }},
        {"clipper output gain", 2, [](EngineParams& r) -> float& { return r.outputcomp.clipperOutputGain; }},
    };
    // Records never apply the user block; the command interface does. It
    // goes with the module's own transparent filters and position.
    auto apply = [this](const EngineParams& record) {
        engine_set_params(&handle, &record);
        UserParams& user = handle->params->user;
        user.filters[0].off = user.filters[1].off = 1;
        user.position = 0;
        user.off = 0;
        engine_command(kCommandUser, slot, &user, nullptr);
    };
    int frame = 0;
    auto run = [&](double seconds) {
        Stretch stretch;
        std::vector<float> block(2 * 512);
        for (int b = 0; b < static_cast<int>(seconds * 48000.0 / 512.0); ++b, frame += 512) {
            loud_programme(block, frame);
            process(block, 2);
            for (float v : block) {
                stretch.finite = stretch.finite && std::isfinite(v);
                stretch.peak = std::max(stretch.peak, std::fabs(v));
                stretch.sumSquares += static_cast<double>(v) * v;
            }
            stretch.samples += block.size();
        }
        return stretch;
    };
    for (const Field& field : fields) {
        for (float value : {1e30f, -1e30f, NAN, 15.85f}) {
            SCOPED_TRACE(testing::Message() << field.name << " = " << value);
            const EngineParams good = enginePresets[field.preset];
            apply(good);
            run(0.5);
            const Stretch before = run(0.5);
            EngineParams bad = good;
            field.of(bad) = value;
            apply(bad);
            const Stretch during = run(0.25);
            apply(good);
            const Stretch returning = run(1.0);
            const Stretch after = run(0.5);
            EXPECT_TRUE(during.finite && returning.finite && after.finite);
            EXPECT_LE(std::max(during.peak, returning.peak), 1e5f);  // +100 dBFS
            EXPECT_NEAR(after.rmsDb(), before.rmsDb(), 0.1);
        }
    }
    // The user module goes back to the state the engine's set-up leaves it in.
    user_global_init();
    for (int s = 0; s < kMaxInstances; ++s) user_set_sample_rate(s, instance_control(s).sampleRate);
}

namespace {

// The words of a record that mean something to a module: every block the
// modules read, without the header, the unread preset text and the off
// words of the validity test (those are switched by the module combination).
std::vector<size_t> hostile_word_offsets() {
    const size_t validated[] = {20, 48, 96, 752, 916, 944, 1020, 1848, 1896, 1960, 1996, 2008, 2044};
    std::vector<size_t> offsets;
    for (size_t at = offsetof(EngineParams, input); at < sizeof(EngineParams); at += 4) {
        const bool unread = at >= offsetof(EngineParams, user) && at < offsetof(EngineParams, qagc);
        if (!unread && std::find(std::begin(validated), std::end(validated), at) == std::end(validated))
            offsets.push_back(at);
    }
    return offsets;
}

// What a damaged record may hold in a word: non-finite and absurd floats,
// negative and huge integers, and anything at all.
uint32_t hostile_word(std::mt19937& rng) {
    auto bits = [](float f) {
        uint32_t b;
        std::memcpy(&b, &f, 4);
        return b;
    };
    const uint32_t words[] = {
        bits(NAN), bits(INFINITY), bits(-INFINITY), bits(0.0f), bits(-0.0f), bits(1e30f), bits(-1e30f),
        bits(3e38f), bits(-3e38f), bits(1e-30f), bits(-14.0f), bits(-1.0f), bits(1e5f), bits(1e9f),
        bits(1e-7f), bits(24000.0f), bits(96000.0f), 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 2u, 7u, 100000u,
    };
    switch (rng() % 4) {
        case 0: return rng();
        case 1: return bits(std::uniform_real_distribution<float>(-100.0f, 100.0f)(rng));
        default: return words[rng() % (sizeof words / sizeof words[0])];
    }
}

// A built-in profile with a random set of modules switched on, the output
// limiter off, and a few words damaged; still valid to the validity test.
// `damage` lists them: record offset and word.
struct HostileRecord {
    EngineParams record;
    std::string damage;
};

HostileRecord hostile_record(std::mt19937& rng, const std::vector<size_t>& offsets) {
    HostileRecord hostile{enginePresets[rng() % kPresetCount], ""};
    EngineParams& r = hostile.record;
    for (int32_t* off : {&r.input.off, &r.output.off, &r.qagc.off, &r.eq.off, &r.noisegate.off, &r.sw.bypass,
                         &r.multibandGlobal.off, &r.outputcomp.off, &r.karaoke.off, &r.fbx.off, &r.pitch.off,
                         &r.v3d.off})
        *off = static_cast<int32_t>(rng() % 2);
    const int damaged = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < damaged; ++k) {
        uint32_t word = hostile_word(rng);
        const size_t at = offsets[rng() % offsets.size()];
        if (at == offsetof(EngineParams, v3d.firSet)) word %= 10;
        std::memcpy(reinterpret_cast<uint8_t*>(&r) + at, &word, 4);
        char entry[40];
        std::snprintf(entry, sizeof entry, " %zu:%08x", at, word);
        hostile.damage += entry;
    }
    if (r.outputcomp.mode == 1) r.outputcomp.limiterOff = 1;
    return hostile;
}

}  // namespace

// A damaged state or settings file passes the validity test with any value in
// any other word. Whatever it holds, with any set of modules on and no output
// limiter to catch it, a loud programme comes out finite and below +100 dBFS:
// seeded records, each from a fresh start at a rate of its own, in chunks of
// every length.
TEST_F(EngineProcess, NoRecordWordDrivesTheOutputBeyondAHundredDecibels) {
    const std::vector<size_t> offsets = hostile_word_offsets();
    std::mt19937 rng(20240611u);
    const int rates[] = {22050, 44100, 48000, 96000, 192000};
    float worst = 0.0f;
    for (int n = 0; n < 1000; ++n) {
        const HostileRecord hostile = hostile_record(rng, offsets);
        const EngineParams& record = hostile.record;
        ASSERT_TRUE(engine_params_valid(&record));
        const int rate = rates[rng() % 5];
        const int channels = rng() % 4 == 0 ? 1 : 2;
        engine_set_params(&handle, &enginePresets[slot]);
        engine_set_sample_rate(slot, rate);
        engine_restart_chain(slot);
        engine_set_params(&handle, &record);
        std::vector<float> stereo, block;
        float peak = 0.0f;
        bool finite = true;
        for (int frame = 0; frame < rate / 20;) {
            const int frames = 1 + static_cast<int>(rng() % 700);
            stereo.resize(static_cast<size_t>(frames * 2));
            loud_programme(stereo, frame);
            block.resize(static_cast<size_t>(frames * channels));
            for (size_t i = 0; i < block.size(); ++i) block[i] = stereo[i * 2 / static_cast<size_t>(channels)];
            process(block, channels);
            for (float v : block) {
                finite = finite && std::isfinite(v);
                peak = std::max(peak, std::fabs(v));
            }
            frame += frames;
        }
        worst = std::max(worst, finite ? peak : INFINITY);
        EXPECT_TRUE(finite && peak <= 1e5f) << "record " << n << " at " << rate << " Hz, words" << hostile.damage
                                            << ": peak " << peak;
    }
    RecordProperty("worstPeak", std::to_string(worst));
    engine_set_sample_rate(slot, 48000);
}

// Every filter frequency a record holds is bounded: one that is not finite,
// at or below 0, or at or beyond Nyquist works as the nearest corner its
// design allows (at 22.05 kHz the top one is 10925 Hz, 100 Hz below
// Nyquist). The chain gives the same bits as with that corner.
TEST_F(EngineProcess, AFilterFrequencyOutOfRangeWorksAsTheNearestCornerItsDesignAllows) {
    struct Field {
        const char* name;
        size_t offset;
        bool whole;    // an int32 field
        float lowest;  // the design's lowest corner
    };
    const Field fields[] = {
        {"input high-pass", offsetof(EngineParams, input.highPassHz), false, 20.0f},
        {"equaliser band", offsetof(EngineParams, eq.bands[9].frequency), false, 28.0f},
        {"widener low-pass", offsetof(EngineParams, sw.lowPassHz), false, 20.0f},
        {"widener high-pass", offsetof(EngineParams, sw.highPassHz), false, 20.0f},
        {"band lower crossover", offsetof(EngineParams, bands[1].lowerCrossoverHz), false, 20.0f},
        {"band upper crossover", offsetof(EngineParams, bands[1].upperCrossoverHz), false, 20.0f},
        {"band side-chain filter", offsetof(EngineParams, bands[1].eq[0].frequency), false, 28.0f},
        {"harmonics low-pass", offsetof(EngineParams, multibandGlobal.harmonicsLowPassHz), false, 10.0f},
        {"echo low-pass", offsetof(EngineParams, karaoke.echoLowPassHz), true, 20.0f},
        {"reverb damping", offsetof(EngineParams, karaoke.dampingHz), true, 20.0f},
    };
    const int rate = 22050;
    const float top = 10925.0f;
    EngineParams base = enginePresets[4];
    base.input.highPassOff = 0;
    base.eq.bands[9].gain = 2.0f;
    base.bands[1].type = 0;  // a compressor, which listens through its side-chain filter
    base.bands[1].compressorOff = 0;
    base.bands[1].threshold = 0.05f;
    base.bands[1].ratioInverse = 0.25f;
    base.bands[1].eq[0] = EqBand{4.0f, 1.0f, 500.0f, 0};
    base.karaoke.off = 0;
    auto render = [&](const Field& field, float value) {
        EngineParams record = base;
        uint8_t* word = reinterpret_cast<uint8_t*>(&record) + field.offset;
        if (field.whole) {
            const int32_t whole = !(value >= -2147483648.0f) ? INT32_MIN
                                  : value >= 2147483648.0f   ? INT32_MAX
                                                             : static_cast<int32_t>(value);
            std::memcpy(word, &whole, 4);
        } else {
            std::memcpy(word, &value, 4);
        }
        engine_set_params(&handle, &base);
        engine_set_sample_rate(slot, rate);
        engine_set_params(&handle, &record);
        engine_restart_chain(slot);
        // The programme's channels in phase, so the compressors hear it.
        std::vector<float> out(2 * 2048);
        loud_programme(out, 0);
        for (size_t i = 1; i < out.size(); i += 2) out[i] = -0.8f * out[i];
        process(out, 2);
        return out;
    };
    for (const Field& field : fields) {
        SCOPED_TRACE(field.name);
        const std::vector<float> atLowest = render(field, field.lowest), atTop = render(field, top);
        for (float low : {-14.0f, 0.0f, -INFINITY, NAN})
            EXPECT_TRUE(same_bits(render(field, low), atLowest)) << low;
        for (float high : {11025.0f, 22050.0f, 1e9f, INFINITY})
            EXPECT_TRUE(same_bits(render(field, high), atTop)) << high;
    }
    engine_set_sample_rate(slot, 48000);
}

namespace {

// A second slot beside the fixture's, taking the same chunks: what the
// output would have been without the fault under test.
struct ReferenceSlot {
    EngineHandle* handle = nullptr;

    ReferenceSlot() {
        handle = new EngineHandle();
        handle->owner = &handle;
        handle->instance = engine_register_instance(handle);
        handle->params = static_cast<EngineParams*>(engine_param_block(2, handle->instance, nullptr));
    }
    ~ReferenceSlot() {
        const int slot = handle->instance;
        engine_release_instance(&handle);
        engine_load_preset(slot, slot);
        engine_set_sample_rate(slot, 48000);
    }
    int slot() const { return handle->instance; }
};

// A record from a fresh start at 48 kHz, with the user filters' block
// applied when it switches them on (records never apply it).
void start_record(EngineHandle** handle, const EngineParams& record) {
    const int slot = (*handle)->instance;
    engine_set_params(handle, &record);
    if (record.user.off == 0 && record.user.position == 0) {
        UserParams user = record.user;
        engine_command(kCommandUser, slot, &user, nullptr);
    }
    engine_set_sample_rate(slot, 48000);
    engine_restart_chain(slot);
}

double rms_db(const std::vector<float>& s, size_t from, bool differences) {
    double sum = 0.0;
    for (size_t i = from; i < s.size(); ++i) {
        const double x = differences ? static_cast<double>(s[i]) - s[i - 2] : s[i];
        sum += x * x;
    }
    return 10.0 * std::log10(sum / static_cast<double>(s.size() - from) + 1e-30);
}

// The two slots side by side through `seconds` of the loud programme in
// 512-frame chunks, from programme frame `frame` on; each one's output is
// appended to its own.
void run_both(EngineHandle** a, EngineHandle** b, double seconds, int& frame, std::vector<float>& outA,
              std::vector<float>& outB) {
    std::vector<float> block(2 * 512);
    for (int n = 0; n < static_cast<int>(seconds * 48000.0 / 512.0); ++n, frame += 512) {
        for (auto [handle, out] : {std::pair{a, &outA}, std::pair{b, &outB}}) {
            loud_programme(block, frame);
            engine_process_block(handle, block.data(), nullptr, 512, 2);
            out->insert(out->end(), block.begin(), block.end());
        }
    }
}

// Alive a second on: about as loud as the reference, and not stuck at one
// level (a filter gone NaN behind a clamp gives a constant), over the last
// quarter second.
void expect_alive_like(const std::vector<float>& out, const std::vector<float>& reference, double toleranceDb) {
    const size_t from = out.size() - 2 * 12000;
    for (bool differences : {false, true}) {
        EXPECT_NEAR(rms_db(out, from, differences), rms_db(reference, from, differences), toleranceDb)
            << (differences ? "sample-to-sample changes" : "level");
    }
}

bool all_finite_samples(const std::vector<float>& s) {
    return std::all_of(s.begin(), s.end(), [](float x) { return std::isfinite(x); });
}

void plant_in_multiband(int slot, float* samples, int frames, int channels) {
    multiband_process(slot, samples, nullptr, frames, channels);
}

}  // namespace

// One absurd finite sample overflowed inside the chain and left every output
// sample NaN until the plug-in was created again. The input is held within
// +100 dBFS: after a chunk with samples of 3e38, every profile, and a record
// with every module on, gives finite output, alive again within a second.
TEST_F(EngineProcess, AnAbsurdSampleLeavesTheOutputFiniteAndAliveWithinASecond) {
    ReferenceSlot reference;
    EngineParams everything = enginePresets[6];
    everything.input.highPassOff = 0;
    everything.noisegate = NoisegateParams{1.0f, 79.0f, 1.77828f, 0.316228f, 0.01f, 90, 0};
    everything.sw.bypass = 0;
    everything.karaoke.off = 0;
    everything.fbx.off = 0;
    everything.pitch = PitchParams{1.5f, 1024, 0};
    std::vector<EngineParams> records(enginePresets, enginePresets + kPresetCount);
    records.push_back(everything);
    for (size_t r = 0; r < records.size(); ++r) {
        SCOPED_TRACE(testing::Message() << "record " << r);
        start_record(&handle, records[r]);
        start_record(&reference.handle, records[r]);
        int frame = 0;
        std::vector<float> out, referenceOut;
        run_both(&handle, &reference.handle, 0.25, frame, out, referenceOut);
        std::vector<float> absurd(2 * 512), plain(2 * 512);
        loud_programme(plain, frame);
        absurd = plain;
        absurd[2 * 100] = 3e38f;
        absurd[2 * 300 + 1] = -3e38f;
        absurd[2 * 301] = FLT_MAX;
        process(absurd, 2);
        engine_process_block(&reference.handle, plain.data(), nullptr, 512, 2);
        frame += 512;
        out.clear();
        referenceOut.clear();
        run_both(&handle, &reference.handle, 1.0, frame, out, referenceOut);
        EXPECT_TRUE(all_finite_samples(absurd) && all_finite_samples(out));
        // The slowest compressors are still recovering from +100 dBFS.
        expect_alive_like(out, referenceOut, 20.0);
    }
}

// A module whose state went NaN starts again from silence: a chunk of one
// NaN frame goes into the module past the input's cleaning, then the
// programme through the chain comes out finite and alive a second on, also
// where a clipper or limiter follows. (The gate, first in the chain, only
// ever hears the cleaned input.)
TEST_F(EngineProcess, ANaNPlantedInAModuleIsCleared) {
    using Plant = void (*)(int slot, float* samples, int frames, int channels);
    struct Case {
        const char* module;
        int preset;
        void (*edit)(EngineParams&);
        Plant plant;
    };
    auto keep = [](EngineParams&) {};
    const Case cases[] = {
        {"input high-pass", 2, [](EngineParams& r) { r.input.highPassOff = 0; r.input.highPassHz = 80.0f; },
         [](int s, float* x, int f, int c) { input_process(s, x, f, c); }},
        {"spatial enhancer", 6, keep,
         [](int s, float* x, int f, int c) { v3d_process(s, x, f, c); }},
        {"feedback suppressor", 2, [](EngineParams& r) { r.fbx.off = 0; },
         [](int s, float* x, int f, int c) { fbx_process(s, x, f, c); }},
        {"echo and reverb", 2, [](EngineParams& r) { r.karaoke.off = 0; },
         [](int s, float* x, int f, int c) { karaoke_process(s, x, f, c); }},
        {"stereo widener", 4, keep,
         [](int s, float* x, int f, int c) { sw_process(s, x, f, c); }},
        {"automatic gain control", 4, keep,
         [](int s, float* x, int f, int c) { qagc_process(s, x, f, c); }},
        {"user filters", 2,
         [](EngineParams& r) {
             r.user.filters[0] = EqBand{2.0f, 1.4f, 2500.0f, 0};
             r.user.position = 0;
             r.user.off = 0;
         },
         [](int s, float* x, int f, int c) { user_process(s, x, f, c); }},
        {"equaliser before a clipper", 2, [](EngineParams& r) { r.eq.bands[3].gain = 2.0f; },
         [](int s, float* x, int f, int c) { eq_process(s, x, f, c); }},
        {"multiband clipper bands", 11, keep,
         [](int s, float* x, int f, int c) { plant_in_multiband(s, x, f, c); }},
        {"multiband limiter bands", 7, keep,
         [](int s, float* x, int f, int c) { plant_in_multiband(s, x, f, c); }},
        {"output stage", 2, [](EngineParams& r) { r.output = OutputParams{{1.0f, 0.8f}, {3.0f, 7.0f}, {0, 1}, 0}; },
         [](int s, float* x, int f, int c) { output_process(s, x, f, c); }},
        {"pitch shifter", 2, [](EngineParams& r) { r.pitch = PitchParams{1.5f, 512, 0}; },
         [](int s, float* x, int f, int c) { pitch_process(s, x, f, c); }},
        {"output limiter", 0, keep,
         [](int s, float* x, int f, int c) { outputcomp_process(s, x, f, c); }},
        {"output clipper", 2, keep,
         [](int s, float* x, int f, int c) { outputcomp_process(s, x, f, c); }},
    };
    ReferenceSlot reference;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        EngineParams record = enginePresets[c.preset];
        c.edit(record);
        start_record(&handle, record);
        start_record(&reference.handle, record);
        int frame = 0;
        std::vector<float> out, referenceOut;
        run_both(&handle, &reference.handle, 0.25, frame, out, referenceOut);
        float nan[2] = {NAN, NAN}, zero[2] = {0.0f, 0.0f};
        c.plant(slot, nan, 1, 2);
        c.plant(reference.slot(), zero, 1, 2);
        out.clear();
        referenceOut.clear();
        run_both(&handle, &reference.handle, 1.0, frame, out, referenceOut);
        EXPECT_TRUE(all_finite_samples(out));
        expect_alive_like(out, referenceOut, 6.0);
    }
}
