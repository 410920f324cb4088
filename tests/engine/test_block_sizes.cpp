// The same sound at every host block size and wherever the programme
// starts. Each rule that follows the signal or a setting over a stretch of
// audio (gain and make-up ramps, peaking gain ramps, the bass-harmonics
// tracking, and the ramps of the gains a knob moves, moved in the middle of
// the programme), switched on alone, renders a programme bit for bit the
// same whether the host sends 1, 7, 64, 512, 1000 or 4096 frames at a time,
// mono or stereo; so does every built-in preset in mono. And each rule, and
// every built-in preset in stereo, renders the programme after a second of
// silence bit for bit as it does after that second and 1, 100 or 333 frames
// more.
//
// Every render runs in a child process forked from the same engine state, so
// each starts exactly where the others start.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "control.h"
#include "engine.h"
#include "instances.h"
#include "module_slot.h"
#include "modules/outputcomp.h"
#include "modules/user.h"
#include "presets.h"

namespace {

constexpr int kRate = 48000;
constexpr int kFrames = 24 * 512 + 300;
constexpr int kBlockSizes[] = {1, 7, 64, 512, 1000, 4096};
// One second of silence settles what silence drives (the bass tracking
// rises to its ceiling); the programme then starts that much later.
constexpr int kLeadFrames = kRate;
constexpr int kShifts[] = {1, 100, 333};
// Where a knob moves in the programme: the host's blocks are cut there.
constexpr int kJumpFrame = 6000;

// A programme that keeps the dynamics busy: a bass line, a tone and noise
// under a level that steps between loud and quiet; the channels differ.
std::vector<float> programme(int channels) {
    std::vector<float> s(static_cast<size_t>(kFrames * channels));
    unsigned noise = 12345u;
    for (int i = 0; i < kFrames; ++i) {
        const float level = (i / 1500) % 2 == 0 ? 0.7f : 0.05f;
        for (int c = 0; c < channels; ++c) {
            noise = noise * 1664525u + 1013904223u;
            const float n = static_cast<float>(noise >> 8) / 8388608.0f - 1.0f;
            const float t = static_cast<float>(i) / kRate;
            const float bass = std::sin(6.2831853f * 55.0f * t);
            const float tone = std::sin(6.2831853f * (900.0f + 300.0f * c) * t);
            const float x = 0.6f * bass + 0.3f * tone + 0.1f * n;
            s[static_cast<size_t>(i * channels + c)] = level * x;
        }
    }
    return s;
}

// The chain passes audio unchanged until a rule is switched on.
EngineParams neutral_record() {
    EngineParams r = enginePresets[0];
    module_slot::switch_everything_off(r);
    return r;
}

// The first preset's five bands and global block, with the side-chain
// filters flat, no make-up and the harmonics path off: no rule of its own.
void quiet_multiband(EngineParams& r) {
    r.multibandGlobal = enginePresets[0].multibandGlobal;
    r.multibandGlobal.harmonicsOff = 1;
    for (int b = 0; b < 5; ++b) {
        r.bands[b] = enginePresets[0].bands[b];
        r.bands[b].makeupGain = 1.0f;
        for (EqBand& e : r.bands[b].eq) e.gain = 1.0f;
    }
}

UserParams user_block(float left, float right, float filterGain) {
    UserParams p{};
    p.gain[0] = left;
    p.gain[1] = right;
    p.filters[0] = EqBand{filterGain, 1.4f, 1000.0f, filterGain == 1.0f ? 1 : 0};
    p.filters[1] = EqBand{1.0f, 1.4f, 4000.0f, 1};
    return p;
}

struct Rule {
    const char* name;
    void (*edit)(EngineParams& record);
    // For the user filters, which no record applies: their setter, after the record.
    void (*apply)(int slot);
    // A knob's move at kJumpFrame of the programme, as the processor makes it.
    void (*jump)(EngineHandle** handle) = nullptr;
};

// The bands and global block of a built-in preset, with the harmonics path
// off: its band types and their gains.
void bands_of(EngineParams& r, int preset) {
    r.multibandGlobal = enginePresets[preset].multibandGlobal;
    r.multibandGlobal.harmonicsOff = 1;
    for (int b = 0; b < 5; ++b) r.bands[b] = enginePresets[preset].bands[b];
}

// Scales the gain fields of two bands as the band knobs write them.
void move_bands(EngineHandle** handle, void (*scale)(MultibandBandParams& band, float by)) {
    for (auto [b, by] : {std::pair{0, 0.5f}, std::pair{2, 2.0f}}) {
        MultibandBandParams band;
        engine_get_band(handle, &band, b);
        scale(band, by);
        engine_set_band(handle, &band, b);
    }
}

void PrintTo(const Rule& rule, std::ostream* out) { *out << rule.name; }

const Rule kRules[] = {
    {"InputGainRamp", [](EngineParams& r) { r.input.gain = 0.25f; }, nullptr},
    {"OutputStageGainRamps",
     [](EngineParams& r) { r.output = OutputParams{{0.3f, 2.0f}, {0.0f, 0.0f}, {0, 0}, 0}; }, nullptr},
    {"OutputCompressorGainRamp", [](EngineParams& r) { r.outputcomp.outputGain = 0.5f; }, nullptr},
    {"LevellerMakeupRamp", [](EngineParams& r) { r.qagc = enginePresets[4].qagc; }, nullptr},
    {"LevellerSideChainMakeupRamp",
     [](EngineParams& r) {
         r.qagc = enginePresets[4].qagc;
         r.qagc.sideChain = 1;
     },
     nullptr},
    {"WidenerMakeupRamp",
     [](EngineParams& r) {
         r.sw = enginePresets[4].sw;
         r.sw.makeupGain = 2.0f;
     },
     nullptr},
    {"BandCompressorMakeupRamps",
     [](EngineParams& r) {
         quiet_multiband(r);
         for (int b = 0; b < 5; ++b) r.bands[b].makeupGain = enginePresets[0].bands[b].makeupGain;
     },
     nullptr},
    {"BandSideChainPeakingRamps",
     [](EngineParams& r) {
         quiet_multiband(r);
         for (int b = 0; b < 4; ++b) r.bands[b].eq[0] = EqBand{8.0f, 1.0f, 120.0f + 900.0f * b, 0};
     },
     nullptr},
    {"HarmonicsTracking",
     [](EngineParams& r) {
         quiet_multiband(r);
         r.multibandGlobal.harmonicsOff = 0;
     },
     nullptr},
    {"EqualiserPeakingRamps",
     [](EngineParams& r) {
         r.eq = enginePresets[0].eq;
         r.eq.bands[3].gain = 4.0f;
         r.eq.bands[7].gain = 0.2f;
     },
     nullptr},
    {"UserFilterPeakingRamp", [](EngineParams&) {},
     [](int slot) {
         const UserParams p = user_block(1.0f, 1.0f, 4.0f);
         user_set_params(slot, &p);
     }},
    {"UserGainRamps", [](EngineParams&) {},
     [](int slot) {
         const UserParams p = user_block(0.5f, 2.0f, 1.0f);
         user_set_params(slot, &p);
     }},
    {"BypassPathUserGainRamps", [](EngineParams& r) { r.header.bypass = 1; },
     [](int slot) {
         const UserParams p = user_block(0.5f, 2.0f, 1.0f);
         user_set_params(slot, &p);
     }},
    {"LimiterBandThresholdJump", [](EngineParams& r) { bands_of(r, 19); }, nullptr,
     [](EngineHandle** h) {
         move_bands(h, [](MultibandBandParams& band, float by) { band.limiterThreshold /= by; });
     }},
    {"ClipperBandGainJump", [](EngineParams& r) { bands_of(r, 11); }, nullptr,
     [](EngineHandle** h) {
         move_bands(h, [](MultibandBandParams& band, float by) { band.clipperOutputGain *= by; });
     }},
    {"PlainBandGainJump", [](EngineParams& r) { bands_of(r, 14); }, nullptr,
     [](EngineHandle** h) { move_bands(h, [](MultibandBandParams& band, float by) { band.plainGain *= by; }); }},
    {"CeilingClipperJump", [](EngineParams& r) { r.outputcomp = enginePresets[2].outputcomp; }, nullptr,
     [](EngineHandle** h) {
         OutputcompParams block = (*h)->params->outputcomp;
         block.clipperOutputGain = 0.5f;
         module_slot::apply_block((*h)->instance, &EngineParams::outputcomp, block, outputcomp_set_params);
     }},
    {"WidthJump", [](EngineParams& r) { r.sw = enginePresets[4].sw; }, nullptr,
     [](EngineHandle** h) {
         SwParams block = (*h)->params->sw;
         block.width = 3.981072f;
         engine_set_stereo_wide(h, &block);
     }},
};

// Runs `work` in a child process on a copy of this process's state and
// returns the samples it wrote.
template <typename Work>
std::vector<float> in_child_process(size_t count, Work work) {
    const size_t bytes = count * sizeof(float);
    void* shared = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) throw std::runtime_error("no shared memory");
    const pid_t child = fork();
    if (child == 0) {
        work(static_cast<float*>(shared));
        _exit(0);
    }
    int status = 0;
    const bool finished = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                          WEXITSTATUS(status) == 0;
    std::vector<float> result(static_cast<float*>(shared), static_cast<float*>(shared) + count);
    munmap(shared, bytes);
    if (!finished) throw std::runtime_error("the render's child process failed");
    return result;
}

// One registered slot, set up with the neutral record and settled; each
// render forks from here.
class EngineRenders : public ::testing::Test {
protected:
    void SetUp() override {
        engine_free_all_slots();
        handle = new EngineHandle();
        handle->owner = &handle;
        handle->instance = engine_register_instance(handle);
        ASSERT_GE(handle->instance, 0);
        handle->params = static_cast<EngineParams*>(engine_param_block(2, handle->instance, nullptr));
        engine_set_sample_rate(handle->instance, kRate);
        const EngineParams neutral = neutral_record();
        engine_set_params(&handle, &neutral);
        const UserParams unity = user_block(1.0f, 1.0f, 1.0f);
        user_set_params(handle->instance, &unity);
        // 16384 frames of silence: whatever earlier tests left running lands.
        std::vector<float> silence(2 * kMaxChunkFrames, 0.0f);
        for (int i = 0; i < 8; ++i) engine_process_block(&handle, silence.data(), nullptr, kMaxChunkFrames, 2);
    }

    void TearDown() override {
        const int slot = handle->instance;
        engine_load_preset(slot, slot);
        engine_release_instance(&handle);
        engine_free_all_slots();
    }

    // The programme through the record at a stream's start, in host blocks
    // of blockFrames cut into engine chunks as the processor cuts them (and
    // at the jump, where there is one).
    std::vector<float> render(const EngineParams& record, void (*apply)(int), int channels, int blockFrames,
                              void (*jump)(EngineHandle**) = nullptr) {
        const std::vector<float> input = programme(channels);
        return in_child_process(input.size(), [&](float* out) {
            set_up(record, apply);
            engine_set_sample_rate(handle->instance, kRate);
            std::copy(input.begin(), input.end(), out);
            play_programme(out, channels, blockFrames, jump);
        });
    }

    // The programme after `lead` frames of silence at a stream's start, in
    // host blocks of 512 frames, stereo; the output from the programme's
    // start on. The record (and apply) takes effect at the stream's start,
    // or with atProgramme where the programme starts, the silence before it
    // running through the neutral record (one stream: the rate is set once,
    // at its start).
    std::vector<float> render_after(int lead, const EngineParams& record, void (*apply)(int), bool atProgramme,
                                    void (*jump)(EngineHandle**) = nullptr) {
        const std::vector<float> input = programme(2);
        return in_child_process(input.size(), [&](float* out) {
            if (!atProgramme) set_up(record, apply);
            engine_set_sample_rate(handle->instance, kRate);
            std::vector<float> silence(static_cast<size_t>(2 * lead), 0.0f);
            play(silence.data(), lead, 2, 512);
            if (atProgramme) set_up(record, apply);
            std::copy(input.begin(), input.end(), out);
            play_programme(out, 2, 512, jump);
        });
    }

    void set_up(const EngineParams& record, void (*apply)(int)) {
        engine_set_params(&handle, &record);
        if (apply != nullptr) apply(handle->instance);
    }

    void play_programme(float* samples, int channels, int blockFrames, void (*jump)(EngineHandle**)) {
        if (jump == nullptr) return play(samples, kFrames, channels, blockFrames);
        play(samples, kJumpFrame, channels, blockFrames);
        jump(&handle);
        play(samples + kJumpFrame * channels, kFrames - kJumpFrame, channels, blockFrames);
    }

    void play(float* samples, int frames, int channels, int blockFrames) {
        for (int block = 0; block < frames; block += blockFrames) {
            const int end = std::min(frames, block + blockFrames);
            for (int chunk = block; chunk < end; chunk += kMaxChunkFrames) {
                const int n = std::min(end - chunk, kMaxChunkFrames);
                engine_process_block(&handle, samples + chunk * channels, nullptr, n, channels);
            }
        }
    }

    // The frame of the first bit that differs from the reference, or -1.
    static long first_difference(const std::vector<float>& output, const std::vector<float>& reference, int channels) {
        const auto at = std::mismatch(output.begin(), output.end(), reference.begin(),
                                      [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; });
        return at.first == output.end() ? -1 : static_cast<long>(at.first - output.begin()) / channels;
    }

    EngineHandle* handle = nullptr;
};

class BlockSizes : public EngineRenders, public ::testing::WithParamInterface<Rule> {
protected:
    std::vector<float> render(const Rule& rule, int channels, int blockFrames) {
        EngineParams record = neutral_record();
        rule.edit(record);
        return EngineRenders::render(record, rule.apply, channels, blockFrames, rule.jump);
    }
};

// The plug-in's end-to-end tests render every built-in profile at these
// block sizes through the built library, whose host feeds a mono file to
// both inputs; the engine's one-channel path is checked here.
class MonoPresetBlockSizes : public EngineRenders, public ::testing::WithParamInterface<int> {};

class TimeShifts : public EngineRenders, public ::testing::WithParamInterface<Rule> {};
class PresetTimeShifts : public EngineRenders, public ::testing::WithParamInterface<int> {};

}  // namespace

TEST_P(BlockSizes, RuleGivesTheSameBitsAtEveryHostBlockSize) {
    const Rule& rule = GetParam();
    for (int channels : {1, 2}) {
        SCOPED_TRACE(testing::Message() << channels << " channels");
        const std::vector<float> reference = render(rule, channels, 1);
        // Every rule acts on stereo; the widener leaves mono alone.
        if (channels == 2) {
            ASSERT_NE(reference, programme(channels)) << "the rule leaves the programme unchanged";
        }
        for (int blockFrames : kBlockSizes) {
            if (blockFrames == 1) continue;
            SCOPED_TRACE(testing::Message() << "blocks of " << blockFrames);
            EXPECT_EQ(first_difference(render(rule, channels, blockFrames), reference, channels), -1);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EachRule, BlockSizes, ::testing::ValuesIn(kRules),
                         [](const testing::TestParamInfo<Rule>& rule) { return std::string(rule.param.name); });

TEST_P(MonoPresetBlockSizes, PresetGivesTheSameBitsAtEveryHostBlockSize) {
    const EngineParams& record = enginePresets[GetParam()];
    const std::vector<float> reference = render(record, nullptr, 1, 1);
    for (int blockFrames : kBlockSizes) {
        if (blockFrames == 1) continue;
        SCOPED_TRACE(testing::Message() << "blocks of " << blockFrames);
        EXPECT_EQ(first_difference(render(record, nullptr, 1, blockFrames), reference, 1), -1);
    }
}

INSTANTIATE_TEST_SUITE_P(EachPreset, MonoPresetBlockSizes, ::testing::Range(0, kPresetCount),
                         [](const testing::TestParamInfo<int>& preset) {
                             return "Preset" + std::to_string(preset.param);
                         });

// The rule is switched on where the programme starts, so its ramps run
// from there: their course must not depend on where that is in the stream.
TEST_P(TimeShifts, RuleGivesTheSameBitsWhereverTheProgrammeStarts) {
    const Rule& rule = GetParam();
    EngineParams record = neutral_record();
    rule.edit(record);
    const std::vector<float> reference = render_after(kLeadFrames, record, rule.apply, true, rule.jump);
    ASSERT_NE(reference, programme(2)) << "the rule leaves the programme unchanged";
    for (int shift : kShifts) {
        SCOPED_TRACE(testing::Message() << shift << " frames later");
        EXPECT_EQ(first_difference(render_after(kLeadFrames + shift, record, rule.apply, true, rule.jump), reference,
                                   2),
                  -1);
    }
}

INSTANTIATE_TEST_SUITE_P(EachRule, TimeShifts, ::testing::ValuesIn(kRules),
                         [](const testing::TestParamInfo<Rule>& rule) { return std::string(rule.param.name); });

TEST_P(PresetTimeShifts, PresetGivesTheSameBitsWhereverTheProgrammeStarts) {
    const EngineParams& record = enginePresets[GetParam()];
    const std::vector<float> reference = render_after(kLeadFrames, record, nullptr, false);
    for (int shift : kShifts) {
        SCOPED_TRACE(testing::Message() << shift << " frames later");
        EXPECT_EQ(first_difference(render_after(kLeadFrames + shift, record, nullptr, false), reference, 2), -1);
    }
}

INSTANTIATE_TEST_SUITE_P(EachPreset, PresetTimeShifts, ::testing::Range(0, kPresetCount),
                         [](const testing::TestParamInfo<int>& preset) {
                             return "Preset" + std::to_string(preset.param);
                         });
