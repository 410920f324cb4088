// The command interface: every command id with its data, effect, reply and
// event; refusals; the faded bypass, preset, bank and sample-rate switches
// and the fade commands as the audio path carries them out chunk by chunk;
// the stage timers read through commands 58 and 59.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "command.h"
#include "control.h"
#include "engine.h"
#include "flush_to_zero.h"
#include "instances.h"
#include "modules/eq.h"
#include "modules/user.h"
#include "presets.h"

namespace {

constexpr int kChunkFrames = 256;
constexpr int kRate = 44100;
constexpr FadeState kIdle{kFadeIdle, 0.0f, 0, nullptr};

struct Event {
    int id;
    int slot;
    void* data;
    void* reply;
};
std::vector<Event> events;

// Records every event, then does what the engine's own callback does.
void recording_hook(int id, int slot, void* data, void* reply) {
    events.push_back(Event{id, slot, data, reply});
    engine_event_callback(id, slot, data, reply);
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

bool same_record(const EngineParams& a, const EngineParams& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Two channels of different sines at half scale.
std::vector<float> probe(int frames = kChunkFrames, float hz = 440.0f) {
    std::vector<float> s(static_cast<size_t>(2 * frames));
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < 2; ++c)
            s[static_cast<size_t>(2 * i + c)] =
                0.5f * static_cast<float>(std::sin(6.283185307179586 * hz * (c + 1) * i / kRate + 0.3));
    return s;
}

float peak(const std::vector<float>& s) {
    float p = 0.0f;
    for (float x : s) p = std::fmax(p, std::fabs(x));
    return p;
}

FadeState& fade(int slot) { return instance_control(slot).fade; }

// Everything a command could change, for the commands that must change nothing.
struct EngineSnapshot {
    struct Slot {
        EngineParams params;
        EngineParams previous;
        int32_t sampleRate;
        int32_t bypass;
        FadeState fade;
        int32_t timersEnabled;
    };
    std::vector<Slot> slots;
    int32_t smooth;
    PendingAction pending;
    int32_t countdown;

    static EngineSnapshot take() {
        EngineSnapshot s;
        for (int slot = 0; slot < kMaxInstances; ++slot) {
            const InstanceControl& c = instance_control(slot);
            s.slots.push_back(Slot{instance_area(slot).params, instance_area(slot).previous, c.sampleRate,
                                   c.bypass, c.fade, c.profile[0].enabled});
        }
        s.smooth = engine_smooth_switching();
        s.pending = pendingAction.load();
        s.countdown = pendingCountdown.load();
        return s;
    }

    bool operator==(const EngineSnapshot& o) const {
        for (int slot = 0; slot < kMaxInstances; ++slot) {
            const Slot &a = slots[static_cast<size_t>(slot)], &b = o.slots[static_cast<size_t>(slot)];
            if (!same_record(a.params, b.params) || !same_record(a.previous, b.previous)) return false;
            if (a.sampleRate != b.sampleRate || a.bypass != b.bypass || a.timersEnabled != b.timersEnabled) return false;
            if (std::memcmp(&a.fade, &b.fade, sizeof a.fade) != 0) return false;
        }
        return smooth == o.smooth && pending == o.pending && countdown == o.countdown;
    }
};

// Data and reply of one command, and the engine as it stood before it.
struct Buffers {
    alignas(8) uint8_t data[600];
    alignas(8) uint8_t reply[600];
    EngineSnapshot before;
};

int32_t word_at(const uint8_t* bytes, size_t at) {
    int32_t w;
    std::memcpy(&w, bytes + at, 4);
    return w;
}

template <typename T>
void put(Buffers& b, T value) {
    std::memcpy(b.data, &value, sizeof value);
}

void nothing_changed(const Buffers& b) { EXPECT_TRUE(EngineSnapshot::take() == b.before); }

// Slots 0 and 1 registered (two active instances). Every slot the tests
// touch gets its preset, rate, fade and timers back afterwards.
class Commands : public ::testing::Test {
protected:
    static constexpr int kTouchedSlots = 14;

    void SetUp() override {
        commandHook = engine_command;
        eventHook = recording_hook;
        engine_global_init();
        engine_free_all_slots();
        reset_switching();
        registerHandle();
        registerHandle();
        events.clear();
    }

    void TearDown() override {
        eventHook = engine_event_callback;
        for (auto& h : handles) engine_release_instance(&h);
        handles.clear();
        engine_free_all_slots();
        reset_switching();
        for (int slot = 0; slot < kTouchedSlots; ++slot) {
            fade(slot) = kIdle;
            for (StageTimer& t : instance_control(slot).profile) t.enabled = 0;
            if (engine_sample_rate(slot) != kRate) engine_set_sample_rate(slot, kRate);
            // Commands may leave a module apart from the record (the band
            // staging command, the user filters): a record unlike any other
            // as the one before makes the load apply every block afresh, and
            // the user filters, which only commands set, go back to their
            // first state, so later tests find the slots as new.
            std::memset(&instance_area(slot).params, 0xFF, sizeof(EngineParams));
            engine_load_preset(slot, slot);
        }
        user_global_init();
    }

    static void reset_switching() {
        engine_set_smooth_switching(0);
        pendingAction.store(nullptr);
        pendingCountdown.store(0);
    }

    EngineHandle** registerHandle() {
        auto* handle = new EngineHandle();
        handles.push_back(handle);
        handle->owner = &handles.back();
        handle->instance = engine_register_instance(handle);
        handle->params = static_cast<EngineParams*>(engine_param_block(2, handle->instance, nullptr));
        return &handles.back();
    }

    static std::vector<float> run(int slot, std::vector<float> s) {
        engine_process(slot, s.data(), nullptr, static_cast<int>(s.size()) / 2, 2);
        return s;
    }

    // A record under which the chain passes audio unchanged: every module
    // off but the equaliser and user filters, which run at unity gain. The
    // previous copy then matches the record, as a control function leaves it.
    static void make_transparent(int slot) {
        InstanceParamArea& area = instance_area(slot);
        EngineParams& r = area.params;
        r = enginePresets[0];
        r.input.off = 1;
        r.output.off = 1;
        r.qagc.off = 1;
        r.noisegate.off = 1;
        r.sw.bypass = 1;
        r.multibandGlobal.off = 1;
        r.outputcomp.off = 1;
        r.outputcomp.outputGain = 1.0f;  // applies even while the module is off
        r.karaoke.off = 1;
        r.fbx.off = 1;
        r.pitch.off = 1;
        r.v3d.off = 1;
        for (EqBand& band : r.eq.bands) band.gain = 1.0f;
        r.user = UserParams{{1.0f, 1.0f}, {{1.0f, 1.4f, 160.0f, 0}, {1.0f, 1.4f, 4000.0f, 0}}, 0, 0};
        std::memset(&area.previous, 0xFF, sizeof area.previous);
        engine_apply_params(slot, &r);
        user_set_params(slot, &r.user);
        area.previous = r;
        fade(slot) = kIdle;
        // The gain ramps settle on 122880 frames of silence: a user gain ramp
        // lands within a few thousand frames, an equaliser ramp moves half a
        // decibel per 512 frames.
        for (int i = 0; i < 60; ++i) run(slot, std::vector<float>(2 * kMaxChunkFrames, 0.0f));
    }

    // A ramp that a change starts takes its first step with the next frame.
    static bool passes_unchanged(int slot) {
        const auto s = probe(512);
        return same_bits(run(slot, s), s);
    }

    // The command's own event comes last; before it come only the events
    // of the whole-record commands through which its preset loads went.
    static void expect_one_event(int id, int slot, void* data, void* reply) {
        ASSERT_FALSE(events.empty());
        const Event& last = events.back();
        EXPECT_EQ(last.id, id);
        EXPECT_EQ(last.slot, slot);
        EXPECT_EQ(last.data, data);
        EXPECT_EQ(last.reply, reply);
        for (size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].id, 1) << "event " << i;
        if (id != 32 && id != 33) {
            EXPECT_EQ(events.size(), 1u);
        }
    }

    static void send(int id, int slot, void* data, void* reply = nullptr) {
        events.clear();
        engine_command(id, slot, data, reply);
    }

    static void send_i32(int id, int slot, int32_t value) {
        auto* word = static_cast<int32_t*>(engine_param_block(id, slot, nullptr));
        *word = value;
        send(id, slot, word);
    }

    // Chunks of slots 0 and 1 in turn until neither fades and no step is pending.
    static int run_until_settled(int limit = 400) {
        int chunks = 0;
        auto busy = [] {
            return fade(0).phase != kFadeIdle || fade(1).phase != kFadeIdle || pendingAction.load() != nullptr;
        };
        while (busy() && chunks < limit) {
            run(chunks % 2, probe());
            ++chunks;
        }
        return chunks;
    }

    FlushToZero ftz;
    // Reserved up front: each handle's owner pointer points into this vector.
    std::vector<EngineHandle*> handles = [] {
        std::vector<EngineHandle*> v;
        v.reserve(8);
        return v;
    }();
};

}  // namespace

// A set command hands the block in the slot's live record to its module and
// brings the block's previous copy up to date. The feedback suppressor waits
// for a persistent tone, which this short probe is not, so for it only the
// event and the copy are checked here (the notch commands below hear it).
TEST_F(Commands, SetCommandsApplyTheirBlockToTheModule) {
    struct Case {
        int id;
        int slot;
        void (*change)(EngineParams&);
        bool audible;
    };
    const Case cases[] = {
        {1, 2, [](EngineParams& r) { r.output = OutputParams{{0.5f, 0.5f}, {0.0f, 0.0f}, {0, 0}, 0}; }, true},
        {5, 3, [](EngineParams& r) { r.input = InputParams{0.5f, 20.0f, 1, 0}; }, true},
        {7, 4, [](EngineParams& r) { r.output = OutputParams{{0.5f, 0.5f}, {0.0f, 0.0f}, {0, 0}, 0}; }, true},
        {9, 5, [](EngineParams& r) { r.user.gain[0] = r.user.gain[1] = 0.5f; }, true},
        {13, 6, [](EngineParams& r) { r.qagc = enginePresets[4].qagc; }, true},
        {15, 7, [](EngineParams& r) { r.eq.bands[3].gain = 4.0f; }, true},
        // Threshold above any level: the gate closes toward its floor.
        {17, 8, [](EngineParams& r) { r.noisegate = NoisegateParams{1.0f, 100.0f, 1.0f, 0.1f, 2.0f, 0, 0}; }, true},
        {19, 9, [](EngineParams& r) { r.sw = enginePresets[4].sw; }, true},
        {23, 10, [](EngineParams& r) { r.multibandGlobal = enginePresets[0].multibandGlobal; }, true},
        {27, 11, [](EngineParams& r) { r.outputcomp = enginePresets[0].outputcomp; }, true},
        {41, 12, [](EngineParams& r) { r.karaoke.off = 0; r.karaoke.dryGain = 0.5f; }, true},
        {43, 12, [](EngineParams& r) { r.fbx.off = 0; }, false},
        {49, 12, [](EngineParams& r) { r.pitch = PitchParams{1.5f, 256, 0}; }, true},
        {51, 12, [](EngineParams& r) { r.v3d = enginePresets[6].v3d; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        make_transparent(c.slot);
        ASSERT_TRUE(passes_unchanged(c.slot));
        InstanceParamArea& area = instance_area(c.slot);
        c.change(area.params);
        int size = 0;
        void* block = engine_param_block(c.id, c.slot, &size);
        send(c.id, c.slot, block);
        expect_one_event(c.id, c.slot, block, nullptr);
        const size_t offset = static_cast<size_t>(static_cast<uint8_t*>(block) - reinterpret_cast<uint8_t*>(&area.params));
        EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t*>(&area.previous) + offset, block, static_cast<size_t>(size)), 0)
            << "previous copy of the block";
        if (c.audible) {
            EXPECT_FALSE(passes_unchanged(c.slot));
        }
    }
}

// Commands that act on the slot or the engine, or answer in their reply.
// Ids outside the table (0x81 among them) only reach the event hook.
TEST_F(Commands, OperationsAndRepliesOfEveryOtherId) {
    struct Case {
        int id;
        int slot;
        bool data;
        bool reply;
        void (*give)(Buffers&);
        void (*check)(const Buffers&);
    };
    const Case cases[] = {
        {3, 0, true, false, [](Buffers& b) { put(b, EngineHeader{48000, 1}); },
         [](const Buffers&) {
             EXPECT_EQ(fade(0).phase, kFadeOut);  // the switch waits for silence
             EXPECT_NE(fade(0).action, nullptr);
             EXPECT_EQ(engine_live_bypass(0), 0);
         }},
        {12, 0, false, true, nullptr,
         [](const Buffers& b) {
             for (size_t i = 0; i < sizeof b.reply; ++i) {
                 if (i < 80 || i >= 84) {
                     ASSERT_EQ(b.reply[i], 0xAB) << i;
                 }
             }
             EXPECT_EQ(word_at(b.reply, 80), 0x05000302);
         }},
        {32, 0, true, false, [](Buffers& b) { put(b, 5); },
         [](const Buffers&) { EXPECT_TRUE(same_record(instance_area(0).params, enginePresets[5])); }},
        {33, 0, true, false, [](Buffers& b) { put(b, 10); },
         [](const Buffers&) {
             EXPECT_TRUE(same_record(instance_area(0).params, enginePresets[10]));
             EXPECT_TRUE(same_record(instance_area(1).params, enginePresets[11]));
         }},
        {35, 1, true, false, [](Buffers& b) { put(b, 1); },
         [](const Buffers&) {
             EXPECT_EQ(fade(1).phase, kFadeOut);
             EXPECT_EQ(fade(1).hold, 1);
         }},
        {36, 1, false, true, [](Buffers&) { engine_fade_out(1); },
         [](const Buffers& b) { EXPECT_EQ(word_at(b.reply, 0), 1); }},
        {37, 0, true, false, [](Buffers& b) { put(b, 0.5f); },
         [](const Buffers&) {
             for (int slot : {0, 1}) {
                 EXPECT_EQ(instance_area(slot).params.user.gain[0], 0.5f);
                 EXPECT_EQ(instance_area(slot).params.user.gain[1], 0.5f);
                 EXPECT_EQ(instance_area(slot).previous.user.gain[1], 0.5f);
             }
             EXPECT_EQ(instance_area(2).params.user.gain[0], enginePresets[2].user.gain[0]);
         }},
        {39, 5, true, false, [](Buffers& b) { put(b, 48000); },
         [](const Buffers&) {
             EXPECT_EQ(engine_sample_rate(0), 48000);
             EXPECT_EQ(engine_sample_rate(1), 48000);
             EXPECT_EQ(engine_sample_rate(2), kRate);
         }},
        {40, 1, false, true, [](Buffers&) { engine_set_sample_rate(0, 96000); },
         [](const Buffers& b) { EXPECT_EQ(word_at(b.reply, 0), 96000); }},
        {45, 0, true, false, [](Buffers& b) { put(b, 3); }, nullptr},
        {46, 0, false, false, nullptr, nullptr},
        {47, 0, false, true, [](Buffers& b) { std::memset(b.reply, 0xFF, sizeof b.reply); },
         [](const Buffers& b) {
             for (size_t i = 0; i < 20; ++i) {
                 float v;
                 std::memcpy(&v, b.reply + 4 * i, 4);
                 EXPECT_TRUE(std::isfinite(v)) << "pair value " << i;
             }
             EXPECT_EQ(b.reply[80], 0xFF);
         }},
        {53, 0, false, true, nullptr,
         [](const Buffers& b) {
             EXPECT_EQ(word_at(b.reply, 0), 0);
             EXPECT_EQ(word_at(b.reply, 4), 2);
             EXPECT_EQ(word_at(b.reply, 8), 20);
             EXPECT_STREQ(reinterpret_cast<const char*>(b.reply + 12), "Local SDK Emulation Mode");
             EXPECT_STREQ(reinterpret_cast<const char*>(b.reply + 268), "Subwoofer Output on Channel 3");
             EXPECT_EQ(b.reply[12 + 25], 0xAB);  // after the terminator nothing is written
             EXPECT_EQ(b.reply[268 + 30], 0xAB);
         }},
        {55, 0, true, false, [](Buffers& b) { put(b, 1); },
         [](const Buffers&) { EXPECT_EQ(engine_smooth_switching(), 1); }},
        {56, 0, false, true, [](Buffers&) { engine_set_smooth_switching(7); },
         [](const Buffers& b) { EXPECT_EQ(word_at(b.reply, 0), 7); }},
        {58, 1, true, false, [](Buffers& b) { put(b, 1); },
         [](const Buffers&) {
             for (int stage = 0; stage < kStageCount; ++stage) {
                 EXPECT_EQ(instance_control(1).profile[stage].enabled, 1);
                 EXPECT_EQ(instance_control(0).profile[stage].enabled, 0);
             }
         }},
        {59, 1, false, true,
         [](Buffers&) {
             InstanceControl& c = instance_control(1);
             for (int stage = 0; stage < kStageCount; ++stage)
                 c.profileResults[stage] = ProfileResult{stage, 2.0f * stage, 1.0f * stage, 0.5f * stage};
             c.lastFrames = 123;
         },
         [](const Buffers& b) {
             ProfileReply expected;
             std::memcpy(expected.results, instance_control(1).profileResults, sizeof expected.results);
             expected.lastFrames = 123;
             expected.reportedSampleRate = kRate;
             EXPECT_EQ(std::memcmp(b.reply, &expected, sizeof expected), 0);
             EXPECT_EQ(b.reply[sizeof expected], 0xAB);
         }},
        // Not in the table: an id with bit 0x80 set, a get id of the record,
        // and ids beyond the table.
        {0x81, 0, true, true, nullptr, nothing_changed},
        {2, 0, true, true, nullptr, nothing_changed},
        {60, 0, true, true, nullptr, nothing_changed},
        {-5, 0, true, true, nullptr, nothing_changed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        Buffers b;
        std::memset(b.data, 0, sizeof b.data);
        if (c.id == 0x81) std::memcpy(b.data, &enginePresets[9], sizeof b.data);
        std::memset(b.reply, 0xAB, sizeof b.reply);
        if (c.give) c.give(b);
        b.before = EngineSnapshot::take();
        void* data = c.data ? b.data : nullptr;
        void* reply = c.reply ? b.reply : nullptr;
        send(c.id, c.slot, data, reply);
        expect_one_event(c.id, c.slot, data, reply);
        if (c.check) c.check(b);
        TearDown();
        SetUp();
    }
}

// Without the data or reply it needs, a command only reaches the event
// hook; a command that addresses a slot refuses a slot outside 0..19
// outright, without an event.
TEST_F(Commands, MissingPointersAndSlotsOutsideRange) {
    struct Case {
        int id;
        bool addressesSlot;
    };
    const Case cases[] = {
        {1, true}, {3, true}, {5, true}, {7, true}, {9, true}, {12, false}, {13, true}, {15, true},
        {17, true}, {19, true}, {23, true}, {25, true}, {27, true}, {32, true}, {33, false}, {35, true},
        {36, true}, {37, false}, {38, true}, {39, false}, {40, false}, {41, true}, {43, true}, {45, true},
        {46, true}, {47, true}, {49, true}, {51, true}, {53, false}, {55, false}, {56, false}, {58, true},
        {59, true},
    };
    alignas(8) uint8_t zeros[kRecordBytes] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const EngineSnapshot before = EngineSnapshot::take();
        send(c.id, 0, nullptr, nullptr);
        expect_one_event(c.id, 0, nullptr, nullptr);
        EXPECT_TRUE(EngineSnapshot::take() == before);
        if (!c.addressesSlot) continue;
        for (int slot : {-1, 20, 1 << 30}) {
            send(c.id, slot, zeros, zeros);
            EXPECT_TRUE(events.empty()) << slot;
            EXPECT_TRUE(EngineSnapshot::take() == before) << slot;
        }
    }
}

TEST_F(Commands, WholeRecordCommandRefreshesOffsetsOfTheSlotsHandle) {
    EngineHandle* handle = handles[0];
    for (int slot : {0, 7}) {
        SCOPED_TRACE(slot);
        EngineParams& live = instance_area(slot).params;
        live = enginePresets[2];  // limiter bands
        live.header.bypass = 1;
        handle->lowGainOffsets[1] = 42.0f;
        send(1, slot, &live);
        expect_one_event(1, slot, &live, nullptr);
        EXPECT_EQ(engine_live_bypass(slot), 1);
        // Slot 7 has no handle: the record is applied and nothing else.
        const float expected = slot == 0 ? 1.0f - 1.0f / enginePresets[2].bands[0].limiterThreshold : 42.0f;
        EXPECT_FLOAT_EQ(handle->lowGainOffsets[1], expected);
    }
}

// With smooth switching the slot fades out, the preset is loaded as the
// chunk that reaches silence ends (the step's countdown of one chunk counts
// that chunk), the slot stays silent two chunks more and then fades in. A
// second switch given meanwhile is dropped.
TEST_F(Commands, PresetSwitchAtOnceOrFaded) {
    send_i32(32, 0, 5);
    EXPECT_TRUE(same_record(instance_area(0).params, enginePresets[5]));
    EXPECT_EQ(fade(0).phase, kFadeIdle);

    send_i32(55, 0, 1);
    send_i32(32, 0, 6);
    ASSERT_EQ(fade(0).phase, kFadeOut);
    send_i32(32, 0, 7);
    EXPECT_TRUE(events.empty()) << "the second switch is dropped";

    int fadingChunks = 0;
    std::vector<float> out;
    while (fade(0).phase == kFadeOut && fadingChunks < 100) {
        EXPECT_TRUE(same_record(instance_area(0).params, enginePresets[5]));
        out = run(0, probe());
        ++fadingChunks;
    }
    EXPECT_GT(fadingChunks, 5);
    EXPECT_EQ(out.back(), 0.0f);
    EXPECT_TRUE(same_record(instance_area(0).params, enginePresets[6]));
    EXPECT_EQ(fade(0).phase, kFadeSilentUntilGroup);

    EXPECT_EQ(peak(run(0, probe())), 0.0f);
    EXPECT_EQ(fade(0).phase, kFadeSilentUntilGroup);
    EXPECT_EQ(peak(run(0, probe())), 0.0f);
    EXPECT_EQ(fade(0).phase, kFadeIn);
    out = run(0, probe());
    EXPECT_GT(peak(out), 0.0f);
    EXPECT_LT(std::fabs(out[0]), 0.002f) << "the fade-in starts from a thousandth";
    run_until_settled();
    EXPECT_EQ(fade(0).phase, kFadeIdle);
    EXPECT_TRUE(same_record(instance_area(0).params, enginePresets[6]));
}

// The switch keeps the bypass word it was given; the caller may reuse its
// header before the deferred step runs.
TEST_F(Commands, FadedBypassSwitchAppliesTheWordGivenWithTheCommand) {
    EngineHeader header{48000, 1};
    send(3, 0, &header);
    header.bypass = 0;
    ASSERT_EQ(fade(0).phase, kFadeOut);
    EXPECT_EQ(engine_live_bypass(0), 0);
    run_until_settled();
    EXPECT_EQ(engine_live_bypass(0), 1);
    EXPECT_EQ(instance_area(0).params.header.bypass, 0) << "only the live bypass switches";
    EXPECT_EQ(fade(0).phase, kFadeIdle);

    // Slot 5 is not below the count of active instances: ignored, but reported.
    send(3, 5, &header);
    expect_one_event(3, 5, &header, nullptr);
    EXPECT_EQ(fade(5).phase, kFadeIdle);
}

// A slot held by command 35 takes part in a faded bank load without being
// faded in by it, and command 35 with 0 releases it.
TEST_F(Commands, HeldSlotStaysSilentThroughAFadedBankLoad) {
    send_i32(35, 0, 1);
    for (int i = 0; i < 20; ++i) run(0, probe());
    ASSERT_EQ(fade(0).phase, kFadeSilent);

    send_i32(55, 0, 1);
    send_i32(33, 0, 3);
    EXPECT_EQ(fade(1).phase, kFadeOut);
    EXPECT_EQ(run_until_settled(100), 100) << "slot 0 stays held";
    EXPECT_TRUE(same_record(instance_area(0).params, enginePresets[3]));
    EXPECT_TRUE(same_record(instance_area(1).params, enginePresets[4]));
    EXPECT_EQ(fade(1).phase, kFadeIdle);
    EXPECT_EQ(fade(0).phase, kFadeSilent);
    EXPECT_EQ(peak(run(0, probe())), 0.0f);

    int32_t hold = -1;
    send(36, 0, nullptr, &hold);
    EXPECT_EQ(hold, 1);
    send_i32(35, 0, 0);
    EXPECT_EQ(fade(0).phase, kFadeIn);
    EXPECT_EQ(fade(0).hold, 0);
    run_until_settled();
    EXPECT_GT(peak(run(0, probe())), 0.1f);
}

// Group operations load or set one instance per chunk, in slot order, and
// fade every instance in together.
TEST_F(Commands, FadedGroupOperationsChangeOneInstancePerChunk) {
    struct Case {
        int id;
        int32_t value;
        bool (*changed)(int slot);
    };
    const Case cases[] = {
        {33, 12, [](int slot) { return same_record(instance_area(slot).params, enginePresets[12 + slot]); }},
        {39, 48000, [](int slot) { return engine_sample_rate(slot) == 48000; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        send_i32(55, 0, 1);
        send_i32(c.id, 0, c.value);
        bool sawFirstAlone = false;
        for (int chunk = 0; chunk < 200 && !(c.changed(0) && c.changed(1)); ++chunk) {
            run(chunk % 2, probe());
            sawFirstAlone = sawFirstAlone || (c.changed(0) && !c.changed(1));
            EXPECT_FALSE(c.changed(1) && !c.changed(0));
        }
        EXPECT_TRUE(sawFirstAlone);
        EXPECT_EQ(fade(0).phase, kFadeSilentUntilGroup);
        EXPECT_EQ(fade(1).phase, kFadeSilentUntilGroup);
        run_until_settled();
        EXPECT_EQ(fade(0).phase, kFadeIdle);
        EXPECT_EQ(fade(1).phase, kFadeIdle);
        TearDown();
        SetUp();
    }
}

TEST_F(Commands, BankLoadAtOnceFollowsTheActiveSlots) {
    for (int i = 0; i < 4; ++i) registerHandle();  // slots 2 to 5
    for (int slot : {0, 1, 3, 4}) engine_release_instance(&handles[static_cast<size_t>(slot)]);
    ASSERT_EQ(engine_active_count(), 2);
    send_i32(33, 0, 10);
    EXPECT_TRUE(same_record(instance_area(2).params, enginePresets[10]));
    EXPECT_TRUE(same_record(instance_area(5).params, enginePresets[11]));
    EXPECT_TRUE(same_record(instance_area(3).params, enginePresets[3]));
    // A run past the last preset loads nothing there.
    send_i32(33, 0, 19);
    EXPECT_TRUE(same_record(instance_area(2).params, enginePresets[19]));
    EXPECT_TRUE(same_record(instance_area(5).params, enginePresets[11]));
}

// A field set from A to B and back to A through commands is back at A: the
// change test compares with what the last command applied.
TEST_F(Commands, FieldSetBackThroughCommandsTakesEffect) {
    make_transparent(0);
    InputParams& input = instance_area(0).params.input;
    for (float hz : {20.0f, 5000.0f, 20.0f}) {
        input = InputParams{1.0f, hz, 0, 0};
        send(5, 0, &input);
    }
    std::vector<float> out;
    for (int i = 0; i < 20; ++i) out = run(0, probe(kChunkFrames, 100.0f));
    EXPECT_GT(peak(out), 0.45f) << "100 Hz passes a 20 Hz high-pass";
}

// Raw coefficients: numbers 0 and 1 reach the user filters, 2 to 11 the
// equaliser's bands; other numbers, and sets that are not finite or give an
// unstable allpass, change nothing.
TEST_F(Commands, CoefficientCommandReachesTheFilterItNames) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        int32_t number;
        float k2;
        float k1;
        float directMix;
        bool halves;
    };
    for (auto c : {Case{0, 0.3f, -0.2f, 0.5f, true}, Case{1, 0.3f, -0.2f, 0.5f, true}, Case{2, 0.3f, -0.2f, 0.5f, true},
                   Case{11, 0.3f, -0.2f, 0.5f, true}, Case{12, 0.3f, -0.2f, 0.5f, false},
                   Case{-1, 0.3f, -0.2f, 0.5f, false}, Case{0, 0.3f, -0.2f, kNaN, false},
                   Case{0, 1.0f, -0.2f, 0.5f, false}, Case{2, 0.3f, 1.3f, 0.5f, false}}) {
        SCOPED_TRACE(testing::Message() << c.number << " k2 " << c.k2 << " k1 " << c.k1 << " mix " << c.directMix);
        make_transparent(0);
        ASSERT_TRUE(passes_unchanged(0));
        auto* record = static_cast<EqBandCoefficients*>(engine_param_block(38, 0, nullptr));
        // Direct mix alone: the filter becomes a plain gain.
        *record = EqBandCoefficients{c.number, c.directMix, 0.0f, c.k2, c.k1};
        send(38, 0, record);
        expect_one_event(38, 0, record, nullptr);
        const auto in = probe();
        auto expected = in;
        if (c.halves)
            for (float& x : expected) x *= 0.5f;
        EXPECT_TRUE(same_bits(run(0, in), expected));
    }
}

// Command 25 applies a band record held outside the live record, which it
// leaves as it was.
TEST_F(Commands, BandCommandAppliesTheStagingBlockOnly) {
    make_transparent(0);
    EngineParams& live = instance_area(0).params;
    for (int b = 0; b < 5; ++b) live.bands[b] = enginePresets[14].bands[b];  // plain-gain bands
    live.multibandGlobal = enginePresets[14].multibandGlobal;
    std::memset(&instance_area(0).previous, 0xFF, sizeof(EngineParams));
    engine_apply_params(0, &live);
    const EngineParams before = live;
    const auto tone = probe(kChunkFrames, 700.0f);
    std::vector<float> out;
    for (int i = 0; i < 10; ++i) out = run(0, tone);
    const float passed = peak(out);
    ASSERT_GT(passed, 0.4f);

    // Band 2 (300 Hz to 3 kHz) carries the tone; it goes to gain 0.
    auto* staging = static_cast<MultibandBandParams*>(engine_param_block(25, 0, nullptr));
    *staging = live.bands[2];
    staging->plainGain = 0.0f;
    send(25, 0, staging);
    expect_one_event(25, 0, staging, nullptr);
    for (int i = 0; i < 10; ++i) out = run(0, tone);
    EXPECT_LT(peak(out), 0.4f * passed) << "only the neighbouring bands' slopes pass the tone";
    EXPECT_TRUE(same_record(live, before));
}

// Timers run only once command 58 enables them; command 59 reads what they
// published after 200 chunks.
TEST_F(Commands, StageTimersThroughCommands) {
    auto* reply = static_cast<ProfileReply*>(engine_param_block(59, 0, nullptr));
    send_i32(58, 0, 1);
    for (int i = 0; i < 200; ++i) run(0, probe());
    send(59, 0, reply, reply);
    const float chunkMs = 1000.0f * kChunkFrames / kRate;
    static const char* const kNames[kStageCount] = {
        "noisegate", "input", "v3d", "fbx", "karaoke", "sw", "qagc",
        "user", "eq", "multiband", "output", "pitch", "outputcomp", "main",
    };
    for (int stage = 0; stage < kStageCount; ++stage) {
        SCOPED_TRACE(kNames[stage]);
        EXPECT_STREQ(instance_control(0).profile[stage].name, kNames[stage]);
        const ProfileResult& r = reply->results[stage];
        EXPECT_EQ(r.stage, stage);
        EXPECT_GE(r.meanMs, 0.0f);
        EXPECT_GE(r.maxMs, r.meanMs);
        EXPECT_NEAR(r.loadPercent, r.meanMs / chunkMs * 100.0f, 1e-4f + 1e-4f * r.loadPercent);
        EXPECT_EQ(instance_control(0).profile[stage].count, 0);
    }
    EXPECT_GE(reply->results[kStageMain].meanMs, reply->results[kStageEq].meanMs);
    EXPECT_EQ(reply->lastFrames, kChunkFrames);
    EXPECT_EQ(reply->reportedSampleRate, kRate);

    const ProfileReply published = *reply;
    send_i32(58, 0, 0);
    for (int i = 0; i < 200; ++i) run(0, probe());
    send(59, 0, reply, reply);
    EXPECT_EQ(std::memcmp(reply->results, published.results, sizeof published.results), 0);
    for (int stage = 0; stage < kStageCount; ++stage) EXPECT_EQ(instance_control(0).profile[stage].count, 0);
}

// The suppressor's commands reach the slot they name: a steady tone sent
// after command 43 gets a notch, command 47 reports its cut and centre, and
// command 46 clears it.
TEST_F(Commands, SuppressorCommandsSwitchReportAndClearTheNotches) {
    constexpr int kSlot = 12;
    constexpr int kFft = 1024;
    constexpr int kBin = 100;
    make_transparent(kSlot);
    EngineParams& record = instance_area(kSlot).params;
    record.fbx = FbxParams{0, 40, 2, 50, kFft, 4, 5, 10, 0};  // cuts after two analyses of a tone
    send(43, kSlot, &record.fbx);

    std::vector<float> tone(2 * 16 * kFft);
    for (size_t i = 0; i < tone.size() / 2; ++i)
        tone[2 * i] = tone[2 * i + 1] = 0.5f * static_cast<float>(std::cos(6.283185307179586 * kBin * i / kFft));
    for (size_t at = 0; at < tone.size(); at += 2 * kChunkFrames)
        run(kSlot, std::vector<float>(tone.begin() + static_cast<long>(at),
                                      tone.begin() + static_cast<long>(at + 2 * kChunkFrames)));

    float notches[20] = {};
    send(47, kSlot, nullptr, notches);
    EXPECT_LT(notches[0], 1.0f) << "first notch cut";
    EXPECT_FLOAT_EQ(notches[1], static_cast<float>(kBin) * kRate / kFft) << "centre in Hz";
    float other[20] = {};
    send(47, kSlot + 1, nullptr, other);
    EXPECT_EQ(other[0], 1.0f) << "another slot keeps its notches uncut";

    send(46, kSlot, nullptr);
    send(47, kSlot, nullptr, notches);
    for (int k = 0; k < 10; ++k) EXPECT_EQ(notches[2 * k], 1.0f) << "notch " << k;
}
