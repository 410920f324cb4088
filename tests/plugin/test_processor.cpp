// Processor identity, engine slot ownership, buses, programs and the log file.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "PluginProcessor.h"
#include "TestFolders.h"
#include "TestLayouts.h"
#include "instances.h"

namespace
{
// The fixture's only state is the documents folder, and the log test asserts that its maker folder
// does not exist yet, so each test starts without a maker folder.
class ProcessorLifetime : public ::testing::Test
{
protected:
    ScopedDocumentsFolder documents;
};

} // namespace

// Slots are handed out lowest free first. For example, if the first processor takes slot 0, the
// second takes 1, and once the first is destroyed a new one takes 0 again.
TEST_F (ProcessorLifetime, ProcessorsTakeTheLowestFreeSlotAndReuseItsRecord)
{
    auto first = std::make_unique<QuorvaneXarAudioProcessor>();
    auto second = std::make_unique<QuorvaneXarAudioProcessor>();
    const int firstSlot = first->getEngineSlot();
    ASSERT_GE (firstSlot, 0);
    EXPECT_EQ (second->getEngineSlot(), firstSlot + 1);
    // The handle's params pointer is the slot's record inside instance_area, so the processor
    // reads and writes the shared record directly.
    EXPECT_EQ (second->engineHandle->params, &instance_area (firstSlot + 1).params);
    EXPECT_EQ (commandHook, &engine_command);
    EXPECT_EQ (eventHook, &engine_event_callback);

    // The gain is written through the first processor's handle. The third processor then reads
    // 0.625 from the same slot, which shows that releasing a slot leaves its record as it was.
    engine_set_input_gain (first->engineHandle.address(), 0.625f);
    first.reset();
    auto third = std::make_unique<QuorvaneXarAudioProcessor>();
    EXPECT_EQ (third->getEngineSlot(), firstSlot);
    EXPECT_FLOAT_EQ (third->engineHandle->params->input.gain, 0.625f);
}

TEST_F (ProcessorLifetime, ProcessorBeyondTwentySlotsRunsWithoutEngine)
{
    std::vector<std::unique_ptr<QuorvaneXarAudioProcessor>> processors;
    // The loop fills whatever slots are still free, however many are already taken, so `extra` is
    // always the first processor past kMaxInstances.
    while (engine_active_count() < kMaxInstances)
        processors.push_back (std::make_unique<QuorvaneXarAudioProcessor>());
    QuorvaneXarAudioProcessor extra;
    // With no slot, the processor still builds its parameters, and each one reports its declared
    // default because there is no record to read from.
    EXPECT_EQ (extra.getEngineSlot(), -1);
    EXPECT_FALSE (extra.hasEngineInstance());
    for (auto* parameter : extra.getParameters())
        EXPECT_EQ (parameter->getValue(), parameter->getDefaultValue()) << "no record: the declared defaults";

    extra.prepareToPlay (48000.0, 512);
    juce::AudioBuffer<float> buffer (2, 256);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 256; ++i)
            buffer.setSample (c, i, 0.25f * static_cast<float> ((i % 7) - 3) / 3.0f);
    juce::AudioBuffer<float> original (buffer);
    juce::MidiBuffer midi;
    // Without an engine the block must pass through untouched, compared sample for sample.
    extra.processBlock (buffer, midi);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ (buffer.getSample (c, i), original.getSample (c, i));

    processors.clear();
    // `extra` is still alive here, yet the count is 0, so it never took a slot.
    EXPECT_EQ (engine_active_count(), 0);
}

TEST_F (ProcessorLifetime, PrepareToPlayTruncatesTheRate)
{
    QuorvaneXarAudioProcessor processor;
    struct Case { double rate; int engineRate; };
    // The rate is truncated, not rounded: 44100.7 becomes 44100, not 44101.
    for (auto c : { Case { 44100.7, 44100 }, Case { 96000.0, 96000 }, Case { 48000.0, 48000 } })
    {
        processor.prepareToPlay (c.rate, 512);
        EXPECT_EQ (engine_sample_rate (processor.getEngineSlot()), c.engineRate) << c.rate;
    }
    // The last case has already left 48000, so this passes whether NaN is ignored or mapped to
    // 48000.
    processor.prepareToPlay (std::numeric_limits<double>::quiet_NaN(), 512);
    EXPECT_EQ (engine_sample_rate (processor.getEngineSlot()), 48000);
}

TEST_F (ProcessorLifetime, AcceptsOnlyMonoMonoMonoStereoAndStereoStereo)
{
    QuorvaneXarAudioProcessor processor;
    const auto mono = juce::AudioChannelSet::mono();
    const auto stereo = juce::AudioChannelSet::stereo();
    struct Case { juce::AudioChannelSet in, out; bool supported; };
    // Only three pairs are accepted. discreteChannels(2) has two channels but is not the stereo
    // set, so it is refused like the other layouts.
    const Case cases[] = {
        { mono, mono, true },
        { mono, stereo, true },
        { stereo, stereo, true },
        { stereo, mono, false },
        { juce::AudioChannelSet::disabled(), stereo, false },
        { stereo, juce::AudioChannelSet::disabled(), false },
        { juce::AudioChannelSet::createLCR(), juce::AudioChannelSet::createLCR(), false },
        { juce::AudioChannelSet::quadraphonic(), juce::AudioChannelSet::quadraphonic(), false },
        { juce::AudioChannelSet::discreteChannels (2), stereo, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (processor.isBusesLayoutSupported (layoutOf (c.in, c.out)), c.supported)
            << c.in.getDescription() << " -> " << c.out.getDescription();
}

TEST_F (ProcessorLifetime, IdentityAndProgramMethods)
{
    QuorvaneXarAudioProcessor processor;
    EXPECT_EQ (processor.getName(), "Tovan");
    EXPECT_EQ (processor.getTailLengthSeconds(), 0.0);
    EXPECT_FALSE (processor.acceptsMidi());
    EXPECT_FALSE (processor.producesMidi());
    EXPECT_TRUE (processor.hasEditor());
    EXPECT_FALSE (processor.supportsDoublePrecisionProcessing());
    // The default layout is stereo in and stereo out.
    EXPECT_EQ (processor.getTotalNumInputChannels(), 2);
    EXPECT_EQ (processor.getTotalNumOutputChannels(), 2);
    EXPECT_EQ (processor.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (processor.getBus (false, 0)->getName(), "Output");

    // There is a single unnamed program. Selecting program 3 is ignored, every index names an
    // empty string, and renaming has no effect.
    EXPECT_EQ (processor.getNumPrograms(), 1);
    processor.setCurrentProgram (3);
    EXPECT_EQ (processor.getCurrentProgram(), 0);
    EXPECT_EQ (processor.getProgramName (0), juce::String());
    EXPECT_EQ (processor.getProgramName (7), juce::String());
    processor.changeProgramName (0, "x");
    EXPECT_EQ (processor.getProgramName (0), juce::String());

    // A new processor has no profile selected: both indices are -1 and the path is empty.
    EXPECT_EQ (processor.userProfileSlot, -1);
    EXPECT_EQ (processor.builtInProfileIndex, -1);
    EXPECT_TRUE (processor.userProfilePath.isEmpty());
}

TEST_F (ProcessorLifetime, LogFileIsCreatedInTheMakerFolder)
{
    // The constructor creates the maker folder together with the log file. The text is read after
    // the processor is destroyed.
    ASSERT_FALSE (documents.makerFolder().exists());
    {
        QuorvaneXarAudioProcessor processor;
        EXPECT_TRUE (documents.logFile().existsAsFile());
    }
    const auto text = documents.logFile().loadFileAsString();
    EXPECT_TRUE (text.contains ("Tovan Plugin"));
}

TEST_F (ProcessorLifetime, LongLogIsTrimmedShortLogIsAppendedTo)
{
    documents.makerFolder().createDirectory();
    struct Case { int existingKiB; bool trimmed; };
    for (auto c : { Case { 200, true }, Case { 10, false } })
    {
        SCOPED_TRACE (c.existingKiB);
        // Lines of 64 bytes; the first one marks the start of the old log.
        juce::String old ("START");
        // "START" padded to 63 characters plus a newline makes 64 bytes, as does each x line. The
        // loop stops at the first length of at least existingKiB*1024, so 200 KiB gives exactly
        // 3200 lines (204800 bytes).
        old = old.paddedRight ('.', 63) + "\n";
        while (old.length() < c.existingKiB * 1024)
            old += juce::String::repeatedString ("x", 63) + "\n";
        ASSERT_TRUE (documents.logFile().replaceWithText (old));
        {
            QuorvaneXarAudioProcessor processor;
        }
        const auto size = documents.logFile().getSize();
        const auto text = documents.logFile().loadFileAsString();
        EXPECT_TRUE (text.contains ("Tovan Plugin"));
        if (c.trimmed)
        {
            // A trimmed log stays within 128 KiB plus 512 bytes for the new entry, and trimming
            // drops the head, so the START line disappears.
            EXPECT_LE (size, 128 * 1024 + 512);
            EXPECT_FALSE (text.contains ("START"));
        }
        else
        {
            // An appended log keeps the old text at its start and only grows.
            EXPECT_GT (size, (juce::int64) old.length());
            EXPECT_TRUE (text.startsWith ("START"));
        }
    }
}

TEST_F (ProcessorLifetime, EachProcessorOwnsTheLoggerItInstalls)
{
    // Each processor installs its own logger on construction. On destruction, it removes the
    // current logger only if that logger is its own.
    auto first = std::make_unique<QuorvaneXarAudioProcessor>();
    auto* firstLogger = juce::Logger::getCurrentLogger();
    ASSERT_NE (firstLogger, nullptr);
    auto second = std::make_unique<QuorvaneXarAudioProcessor>();
    auto* secondLogger = juce::Logger::getCurrentLogger();
    EXPECT_NE (secondLogger, firstLogger);

    first.reset(); // not current: the second one's logger stays installed
    EXPECT_EQ (juce::Logger::getCurrentLogger(), secondLogger);
    second.reset(); // its own logger is current: it is removed before deletion
    EXPECT_EQ (juce::Logger::getCurrentLogger(), nullptr);
}

TEST_F (ProcessorLifetime, EditorIsTheFixedSizeWindow)
{
    QuorvaneXarAudioProcessor processor;
    // createEditor hands over ownership. `editor` is declared after `processor`, so the editor is
    // deleted first.
    std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());
    ASSERT_NE (editor, nullptr);
    EXPECT_EQ (editor->getWidth(), 568);
    EXPECT_EQ (editor->getHeight(), 450);
}
