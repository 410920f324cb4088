// The seven host parameters: their table, value texts, the mapping to the
// engine record and syncParametersFromEngine.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "PluginProcessor.h"
#include "ProcessorParameters.h"
#include "TestFolders.h"
#include "StateBlob.h"
#include "instances.h"
#include "presets.h"

namespace
{
class Parameters : public ::testing::Test
{
protected:
    void SetUp() override
    {
        processor = std::make_unique<QuorvaneXarAudioProcessor>();
        ASSERT_TRUE (processor->hasEngineInstance());
    }

    EngineParams& record() { return *processor->engineHandle->params; }
    EngineParams& previous() { return instance_area (processor->getEngineSlot()).previous; }
    EngineHandle& handle() { return *processor->engineHandle.get(); }

    juce::AudioParameterFloat& parameter (const char* id)
    {
        return *dynamic_cast<juce::AudioParameterFloat*> (processor->valueTreeState->getParameter (id));
    }

    // What a host's set-parameter call or an editor attachment does.
    void setLikeHost (const char* id, float value)
    {
        auto& p = parameter (id);
        p.setValueNotifyingHost (p.convertTo0to1 (value));
    }

    ScopedDocumentsFolder documents;
    std::unique_ptr<QuorvaneXarAudioProcessor> processor;
};

// Counts what the processor reports to the host as automation.
struct AutomationCounter : juce::AudioProcessorListener
{
    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float) override { ++changes[index]; }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    int changes[7] = {};
};

using ParameterSnapshot = std::array<float, ParameterIds::all.size()>;

ParameterSnapshot parametersOf (QuorvaneXarAudioProcessor& processor)
{
    ParameterSnapshot values {};
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = processor.valueTreeState->getRawParameterValue (ParameterIds::all[i])->load();
    return values;
}

// What a processor's parameters show once the other's state is restored into it.
ParameterSnapshot parametersRestoredFrom (QuorvaneXarAudioProcessor& source, QuorvaneXarAudioProcessor& target)
{
    juce::MemoryBlock chunk;
    source.getStateInformation (chunk);
    target.setStateInformation (chunk.getData(), static_cast<int> (chunk.getSize()));
    return parametersOf (target);
}
} // namespace

TEST_F (Parameters, TableOfTheSevenParameters)
{
    struct Case
    {
        const char* id;
        const char* name;
        const char* label;
        float minimum, maximum, step;
        float normalised[3];
        const char* texts[3];
    };
    const Case cases[] = {
        { "XarBypassed", "XAR On/Off", "XAR On/Off", 0, 1, 1, { 0.0f, 0.4f, 1.0f }, { "Enabled", "Enabled", "Bypassed" } },
        { "XarDrive", "Drive", "", -10, 10, 0.5f, { 0.0f, 0.5f, 0.8f }, { "-10", "0", "6" } },
        { "XarCeiling", "Ceiling", "", -10, 0, 0.1f, { 0.0f, 0.97f, 1.0f }, { "-10", "-0.3", "0" } },
        { "XarLowGain", "Low Frequency Gain", "Low Frequency Gain", -12, 12, 0.5f, { 0.0f, 0.53f, 1.0f }, { "-12", "0.5", "12" } },
        { "XarHighGain", "High Frequency Gain", "High Frequency Gain", -12, 12, 0.5f, { 0.0f, 0.4375f, 1.0f }, { "-12", "-1.5", "12" } },
        { "kParamXarStereoWide", "Stereo Enhancement Amount", "Stereo Enhancement Amount", 0, 12, 0.5f, { 0.0f, 0.3f, 1.0f }, { "0", "3.5", "12" } },
        { "kParamXarStereoBypassed", "Stereo Enhancement On/Off", "Stereo Enhancement On/Off", 0, 1, 1, { 0.0f, 0.6f, 1.0f }, { "Enabled", "Bypassed", "Bypassed" } },
    };

    const auto& all = processor->getParameters();
    ASSERT_EQ (all.size(), 7);
    for (int i = 0; i < 7; ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE (c.id);
        auto* p = dynamic_cast<TovanParameter*> (all[i]);
        ASSERT_NE (p, nullptr);
        EXPECT_EQ (p->paramID, c.id);
        EXPECT_EQ (p->getVersionHint(), 0);
        EXPECT_EQ (p->getName (100), c.name);
        EXPECT_EQ (p->getLabel(), c.label);
        const auto& range = p->getNormalisableRange();
        EXPECT_EQ (range.start, c.minimum);
        EXPECT_EQ (range.end, c.maximum);
        EXPECT_EQ (range.interval, c.step);
        EXPECT_EQ (range.skew, 1.0f);
        EXPECT_FALSE (range.symmetricSkew);
        // The declared default; the value itself follows the slot's record
        // from construction (ParametersAtConstruction).
        EXPECT_EQ (p->convertFrom0to1 (p->getDefaultValue()), 0.0f);
        EXPECT_TRUE (p->isAutomatable());
        EXPECT_FALSE (p->isMetaParameter());
        EXPECT_FALSE (p->isDiscrete());
        EXPECT_FALSE (p->isBoolean());
        EXPECT_EQ (p->getCategory(), juce::AudioProcessorParameter::genericParameter);
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ (all[i]->getText (c.normalised[k], 0), c.texts[k]) << c.normalised[k];
        // No text-to-value function: the framework reads the number.
        EXPECT_FLOAT_EQ (p->convertFrom0to1 (all[i]->getValueForText ("0.5")), p->getNormalisableRange().snapToLegalValue (0.5f));
    }
}

// A new instance's parameters show the record it runs on, as a restore of
// that record would: on a fresh slot (built-in preset, widened by 6 dB) and on
// a slot whose previous occupant left it switched off, driven and wider. The
// record itself stays byte for byte as the slot held it.
TEST (ParametersAtConstruction, ShowTheSlotsRecordAsARestoreWould)
{
    ScopedDocumentsFolder documents;
    QuorvaneXarAudioProcessor probe;  // restores land here
    auto occupant = std::make_unique<QuorvaneXarAudioProcessor>();
    ASSERT_TRUE (occupant->hasEngineInstance());
    const int slot = occupant->getEngineSlot();

    const ParameterSnapshot fresh = parametersOf (*occupant);
    EXPECT_EQ (fresh[5], 6.0f) << "the preset's width";
    EXPECT_EQ (fresh, parametersRestoredFrom (*occupant, probe));

    for (auto [index, value] : { std::pair { 0, 1.0f }, std::pair { 1, 3.0f }, std::pair { 5, 9.0f } })
    {
        auto* parameter = occupant->valueTreeState->getParameter (ParameterIds::all[static_cast<size_t> (index)]);
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
    }
    const EngineParams left = *occupant->engineHandle->params;
    const ParameterSnapshot leftShown = parametersOf (*occupant);
    occupant.reset();

    QuorvaneXarAudioProcessor successor;
    ASSERT_EQ (successor.getEngineSlot(), slot);
    EXPECT_EQ (std::memcmp (successor.engineHandle->params, &left, sizeof left), 0);
    const ParameterSnapshot reused = parametersOf (successor);
    EXPECT_EQ (reused, leftShown);
    EXPECT_EQ (reused[0], 1.0f) << "the slot runs bypassed, and says so";
    EXPECT_EQ (reused, parametersRestoredFrom (successor, probe));
}

TEST (ParameterTexts, SwitchAndNumberTexts)
{
    EXPECT_EQ (switchValueToText (0.0f), "Enabled");
    for (float v : { 1.0f, 0.5f, -1.0f, std::numeric_limits<float>::quiet_NaN() })
        EXPECT_EQ (switchValueToText (v), "Bypassed") << v;

    struct Case { float value; const char* text; };
    for (auto c : { Case { -12.0f, "-12" }, Case { 0.5f, "0.5" }, Case { -3.5f, "-3.5" }, Case { 10.0f, "10" },
                    Case { 0.1f, "0.1" }, Case { -0.3f, "-0.3" }, Case { 1.0f / 3.0f, "0.333333" } })
        EXPECT_EQ (numberValueToText (c.value), c.text) << c.value;
}

TEST_F (Parameters, SwitchesDriveAndStereoWriteTheirFields)
{
    processor->parameterChanged ("XarBypassed", 1.0f);
    EXPECT_EQ (record().header.bypass, 1);
    processor->parameterChanged ("XarBypassed", 0.0f);
    EXPECT_EQ (record().header.bypass, 0);

    processor->parameterChanged ("XarDrive", 6.0f);
    EXPECT_NEAR (record().input.gain, 1.99526f, 1e-4f);

    processor->parameterChanged ("kParamXarStereoWide", 6.0f);
    EXPECT_NEAR (record().sw.width, 1.99526f, 1e-4f);
    processor->parameterChanged ("kParamXarStereoBypassed", 1.0f);
    EXPECT_EQ (record().sw.bypass, 0) << "1 switches the widener on";
    processor->parameterChanged ("kParamXarStereoBypassed", 0.0f);
    EXPECT_EQ (record().sw.bypass, 1);
}

TEST_F (Parameters, CeilingFollowsTheOutputCompressorMode)
{
    struct Case { int32_t mode; bool limiter; bool clipper; };
    for (auto c : { Case { 1, true, false }, Case { 2, false, true }, Case { 0, false, false }, Case { 3, false, false } })
    {
        SCOPED_TRACE (c.mode);
        record().outputcomp.mode = c.mode;
        record().outputcomp.limiterThreshold = 0.9f;
        record().outputcomp.limiterOutputLevel = 0.8f;
        record().outputcomp.clipperOutputGain = 0.7f;
        std::memset (&previous(), 0xAB, sizeof (EngineParams));

        processor->parameterChanged ("XarCeiling", -3.0f);
        const float g = decibelsToGain (-3.0f);
        EXPECT_NEAR (g, 0.707946f, 1e-5f);
        EXPECT_FLOAT_EQ (record().outputcomp.limiterThreshold, c.limiter ? g : 0.9f);
        EXPECT_FLOAT_EQ (record().outputcomp.limiterOutputLevel, c.limiter ? g : 0.8f);
        EXPECT_FLOAT_EQ (record().outputcomp.clipperOutputGain, c.clipper ? g : 0.7f);
        // The previous copy is taken before the write, so the module sees
        // exactly the changed fields as changed.
        EXPECT_FLOAT_EQ (previous().outputcomp.limiterThreshold, 0.9f);
        EXPECT_FLOAT_EQ (previous().outputcomp.clipperOutputGain, 0.7f);
    }
}

// The band parameters are relative to the gain the profile had when it was
// loaded: 0 dB gives that gain back, +6 dB adds decibelsToGain(6) - 1.
TEST_F (Parameters, BandGainIsRelativeToTheLoadedProfile)
{
    struct Case { int32_t type; float atLoad; };
    for (auto c : { Case { 0, 2.0f }, Case { 1, 2.0f }, Case { 2, 0.8f }, Case { 3, 1.5f } })
    {
        SCOPED_TRACE (c.type);
        auto& band = record().bands[0];
        band.type = c.type;
        band.makeupGain = band.clipperOutputGain = band.plainGain = c.atLoad;
        band.limiterThreshold = 1.0f / c.atLoad;
        engine_refresh_gain_offsets (&handle());

        auto gainOf = [&] { return c.type == 1 ? 1.0f / band.limiterThreshold : c.type == 0 ? band.makeupGain
                                   : c.type == 2 ? band.clipperOutputGain : band.plainGain; };
        processor->parameterChanged ("XarLowGain", 6.0f);
        EXPECT_NEAR (gainOf(), c.atLoad + decibelsToGain (6.0f) - 1.0f, 1e-5f);
        processor->parameterChanged ("XarLowGain", 0.0f);
        EXPECT_NEAR (gainOf(), c.atLoad, 1e-5f);
    }
}

// A profile's offset (or one from a saved state) can push parameter minus
// offset to zero or below, or to NaN; the band gets a small positive gain,
// never a zero that becomes an infinite limiter threshold.
TEST_F (Parameters, BandGainThatWouldReachZeroIsClampedPositive)
{
    auto& band = record().bands[0];
    for (int32_t type = 0; type < 4; ++type)
    {
        for (float offset : { 0.9f, 0.2511886f, std::numeric_limits<float>::quiet_NaN() })
        {
            SCOPED_TRACE (testing::Message() << "type " << type << " offset " << offset);
            band.type = type;
            handle().lowGainOffsets[type] = offset;
            processor->parameterChanged ("XarLowGain", -12.0f);
            const float gain = type == 0 ? band.makeupGain : type == 1 ? 1.0f / band.limiterThreshold
                             : type == 2 ? band.clipperOutputGain : band.plainGain;
            EXPECT_TRUE (std::isfinite (gain));
            EXPECT_GT (gain, 0.0f);
            EXPECT_LT (gain, 0.01f);
        }
    }

    band.type = 9;  // no gain field: the band stays as it is
    const MultibandBandParams before = band;
    processor->parameterChanged ("XarLowGain", 6.0f);
    EXPECT_EQ (std::memcmp (&before, &band, sizeof band), 0);
}

TEST_F (Parameters, HighGainActsOnTheHighestActiveBand)
{
    for (int b = 0; b < 5; ++b)
    {
        record().bands[b].type = 3;
        record().bands[b].plainGain = 1.0f;
        record().bands[b].off = 1;
    }
    record().bands[0].off = 0;
    engine_refresh_gain_offsets (&handle());

    processor->parameterChanged ("XarHighGain", 6.0f);
    EXPECT_NEAR (record().bands[0].plainGain, decibelsToGain (6.0f), 1e-5f) << "all of 1..4 off: band 0";

    record().bands[3].off = 0;
    processor->parameterChanged ("XarHighGain", -6.0f);
    EXPECT_NEAR (record().bands[3].plainGain, decibelsToGain (-6.0f), 1e-5f);
    EXPECT_NEAR (record().bands[0].plainGain, decibelsToGain (6.0f), 1e-5f);
}

TEST_F (Parameters, IdsMatchIgnoringCaseAndUnknownIdsDoNothing)
{
    record().bands[0].type = 3;
    record().bands[0].plainGain = 1.0f;
    engine_refresh_gain_offsets (&handle());
    processor->parameterChanged ("xarlowgain", 6.0f);
    EXPECT_NEAR (record().bands[0].plainGain, decibelsToGain (6.0f), 1e-5f);

    const EngineParams before = record();
    processor->parameterChanged ("XarLowGainX", -6.0f);
    processor->parameterChanged ("", 1.0f);
    EXPECT_EQ (std::memcmp (&before, &record(), sizeof before), 0);
}

// A set that snaps to the value the parameter already holds is no change:
// the engine keeps an off-grid field, also for the very first set.
TEST_F (Parameters, SetThatSnapsToTheCurrentValueLeavesTheEngineAlone)
{
    // Where the parameter starts follows the slot's record; the moves go
    // towards the middle of the range from there.
    const float start = parameter ("XarDrive").get();
    const float step = start > 0.0f ? -1.0f : 1.0f;
    record().input.gain = 0.9f;
    setLikeHost ("XarDrive", start + 0.1f * step);  // snaps to where it is
    EXPECT_EQ (parameter ("XarDrive").get(), start);
    EXPECT_EQ (record().input.gain, 0.9f);

    setLikeHost ("XarDrive", start + 1.6f * step);  // snaps 1.5 dB further
    EXPECT_NEAR (record().input.gain, decibelsToGain (start + 1.5f * step), 1e-6f);
    record().input.gain = 1.19f;
    setLikeHost ("XarDrive", start + 1.4f * step);
    EXPECT_EQ (record().input.gain, 1.19f);
}

TEST_F (Parameters, FirstMoveToMinusOneReachesTheEngine)
{
    setLikeHost ("XarDrive", -1.0f);
    EXPECT_NEAR (record().input.gain, decibelsToGain (-1.0f), 1e-6f);
}

TEST_F (Parameters, SyncMovesParametersToTheGridAndRewritesMovedFields)
{
    AutomationCounter host;
    processor->addListener (&host);
    record().input.gain = 1.2f;  // 1.58 dB
    processor->syncParametersFromEngine();
    EXPECT_EQ (parameter ("XarDrive").get(), 1.5f);
    EXPECT_NEAR (record().input.gain, 1.18850f, 1e-4f);
    EXPECT_GE (host.changes[1], 1) << "a sync is reported to the host as automation";

    record().input.gain = 0.0f;
    processor->syncParametersFromEngine();
    EXPECT_EQ (parameter ("XarDrive").get(), -10.0f);
    EXPECT_NEAR (record().input.gain, 0.316228f, 1e-5f);
    processor->removeListener (&host);
}

TEST_F (Parameters, SyncReadsEveryParameterFromTheRecord)
{
    EngineParams& r = record();
    r.header.bypass = 2;
    r.input.gain = decibelsToGain (-4.0f);
    r.outputcomp.mode = 2;
    r.outputcomp.clipperOutputGain = decibelsToGain (-2.5f);
    for (auto& band : r.bands)
    {
        band.type = 3;
        band.plainGain = 1.0f;
        band.off = 1;
    }
    r.bands[0].off = 0;
    r.bands[2].off = 0;
    engine_refresh_gain_offsets (&handle());
    r.bands[0].plainGain = decibelsToGain (3.0f);
    r.bands[2].plainGain = 0.5f;  // type 3, offset 0: -6.02 dB
    r.sw.width = decibelsToGain (4.5f);
    r.sw.bypass = 2;

    processor->syncParametersFromEngine();
    EXPECT_EQ (parameter ("XarBypassed").get(), 1.0f);
    EXPECT_EQ (parameter ("XarDrive").get(), -4.0f);
    EXPECT_NEAR (parameter ("XarCeiling").get(), -2.5f, 1e-5f);
    EXPECT_EQ (parameter ("XarLowGain").get(), 3.0f);
    EXPECT_EQ (parameter ("XarHighGain").get(), -6.0f);
    EXPECT_EQ (parameter ("kParamXarStereoWide").get(), 4.5f);
    EXPECT_EQ (parameter ("kParamXarStereoBypassed").get(), 1.0f) << "any flag but 1 reads as on";
    EXPECT_EQ (r.header.bypass, 1) << "the moved switch rewrote the flag";
    EXPECT_EQ (r.sw.bypass, 0);

    // A mode without a ceiling leaves the parameter; a type without a gain
    // field reads as -100 dB, clamped to the minimum.
    r.outputcomp.mode = 0;
    r.bands[0].type = 7;
    processor->syncParametersFromEngine();
    EXPECT_NEAR (parameter ("XarCeiling").get(), -2.5f, 1e-5f);
    EXPECT_EQ (parameter ("XarLowGain").get(), -12.0f);
}

TEST_F (Parameters, SyncThatFindsTheSameValuesCallsNoSetter)
{
    record().input.gain = 1.2f;
    processor->syncParametersFromEngine();

    // An off-grid field whose parameter would not move keeps its value, and
    // no engine setter runs (a setter would refresh the previous copy).
    record().input.gain = 1.19f;
    std::memset (&previous(), 0xAB, sizeof (EngineParams));
    const EngineParams before = record();
    processor->syncParametersFromEngine();
    EXPECT_EQ (record().input.gain, 1.19f);
    EXPECT_EQ (std::memcmp (&before, &record(), sizeof before), 0);
    const auto* bytes = reinterpret_cast<const uint8_t*> (&previous());
    for (size_t i = 0; i < sizeof (EngineParams); ++i)
        ASSERT_EQ (bytes[i], 0xAB) << "byte " << i;
}

namespace
{
// Holds a processor's callback lock on another thread, as the host's audio
// thread does while a block runs, until end() (or the destructor).
class BlockInProgress
{
public:
    explicit BlockInProgress (juce::AudioProcessor& processor)
    {
        auto held = std::promise<void>();
        auto isHeld = held.get_future();
        thread = std::thread ([&processor, &held, ended = release.get_future()]
        {
            const juce::ScopedLock audio (processor.getCallbackLock());
            held.set_value();
            // A change that waited for the lock would hang the test thread;
            // giving up after a while turns that into a failed check instead.
            ended.wait_for (std::chrono::seconds (20));
        });
        isHeld.wait();
    }

    ~BlockInProgress() { end(); }

    void end()
    {
        if (! thread.joinable())
            return;
        release.set_value();
        thread.join();
    }

private:
    std::promise<void> release;
    std::thread thread;
};

struct Move { const char* id; float value; };
} // namespace

// Bands all plain gains at unity, 1..4 off: the low and high parameters both
// act on band 0, so only the order of their changes decides its gain. Made
// while a block runs, the changes wait for nothing and leave the record alone;
// the next block applies every one of them, in the order they were made.
TEST_F (Parameters, ChangesDuringABlockWaitForNothingAndLandInTheOrderMade)
{
    for (auto& band : record().bands)
    {
        band.type = 3;
        band.plainGain = 1.0f;
        band.off = 1;
    }
    record().bands[0].off = 0;
    engine_refresh_gain_offsets (&handle());
    processor->prepareToPlay (48000.0, 64);
    juce::AudioBuffer<float> buffer (2, 64);
    juce::MidiBuffer midi;

    struct Case { std::vector<Move> moves; float bandDecibels; };
    const Case cases[] = {
        { { { "XarLowGain", 6.0f }, { "XarHighGain", -6.0f }, { "XarDrive", 2.0f }, { "kParamXarStereoWide", 9.0f } }, -6.0f },
        { { { "XarHighGain", -3.0f }, { "XarLowGain", 3.0f } }, 3.0f },
        { { { "XarLowGain", 1.0f }, { "XarHighGain", -1.0f }, { "XarLowGain", 4.0f } }, 4.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.moves.size());
        const EngineParams before = record();
        {
            BlockInProgress block (*processor);
            for (const auto& move : c.moves)
                setLikeHost (move.id, move.value);
            EXPECT_EQ (std::memcmp (&before, &record(), sizeof before), 0) << "nothing applied while the block runs";
            block.end();
        }
        buffer.clear();
        processor->processBlock (buffer, midi);
        EXPECT_NEAR (gainToDecibels (record().bands[0].plainGain), c.bandDecibels, 1e-4f);
    }
    EXPECT_NEAR (gainToDecibels (record().input.gain), 2.0f, 1e-4f);
    EXPECT_NEAR (gainToDecibels (record().sw.width), 9.0f, 1e-4f);
}

// A control-side engine change that follows a block during which parameters
// moved applies those moves first: a save holds them, a restore or a
// profile load replaces them (a later block does not bring them back), a new
// sample rate finds them in place.
TEST_F (Parameters, EngineChangesApplyThePendingChangesFirst)
{
    juce::AudioBuffer<float> buffer (2, 64);
    juce::MidiBuffer midi;
    const EngineParams restored = enginePresets[9];
    auto savedRecord = [this]
    {
        juce::MemoryBlock blob;
        processor->getStateInformation (blob);
        EngineParams saved;
        std::memcpy (&saved, static_cast<const uint8_t*> (blob.getData()) + offsetof (ProcessorStateBlob, engine), sizeof saved);
        return saved;
    };

    struct Case
    {
        const char* name;
        std::function<EngineParams()> change;  // gives the record the moves must be found in
        bool movesKept;
    };
    const Case cases[] = {
        { "save", savedRecord, true },
        { "restore", [&] { processor->setStateInformation (&restored, sizeof restored); return *processor->engineHandle->params; }, false },
        { "profile", [&] { processor->selectBuiltInProfile (3); return *processor->engineHandle->params; }, false },
        { "rate", [&] { processor->prepareToPlay (96000.0, 64); return *processor->engineHandle->params; }, true },
    };
    float drive = 1.0f;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        drive += 1.0f;
        {
            BlockInProgress block (*processor);
            setLikeHost ("XarDrive", drive);
            setLikeHost ("XarBypassed", 1.0f);
        }
        const EngineParams found = c.change();
        processor->processBlock (buffer, midi);
        if (c.movesKept)
        {
            EXPECT_NEAR (gainToDecibels (found.input.gain), drive, 1e-4f);
            EXPECT_EQ (found.header.bypass, 1);
        }
        else
        {
            EXPECT_EQ (std::memcmp (&found, &record(), sizeof found), 0) << "a later block changed nothing";
            EXPECT_EQ (record().header.bypass, c.name == std::string ("restore") ? restored.header.bypass : enginePresets[3].header.bypass);
        }
        setLikeHost ("XarBypassed", 0.0f);
    }
}
