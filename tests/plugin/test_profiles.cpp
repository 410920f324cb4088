// Mastering profiles: the built-in table, loading a built-in profile or a
// record of the settings file the state names, and forgetting the selection.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <vector>

#include "BuiltInProfiles.h"
#include "PluginProcessor.h"
#include "ProcessorParameters.h"
#include "TestFolders.h"
#include "presets.h"

namespace
{
class Profiles : public ::testing::Test
{
protected:
    // Each test gets a fresh processor and fails at once if no engine slot was free, since every
    // check reads the slot's record.
    void SetUp() override
    {
        processor = std::make_unique<QuorvaneXarAudioProcessor>();
        ASSERT_TRUE (processor->hasEngineInstance());
    }

    // This is the live slot record, so edits made here are what the processor's sync and loads act
    // on.
    EngineParams& record() { return *processor->engineHandle->params; }
    float parameterValue (const char* id)
    {
        return dynamic_cast<juce::AudioParameterFloat*> (processor->valueTreeState->getParameter (id))->get();
    }
    // The whole record is compared byte for byte.
    bool recordIs (const EngineParams& expected) { return std::memcmp (&record(), &expected, sizeof expected) == 0; }

    // Settings-file record k: built-in preset k with an input gain of its own.
    static EngineParams fileRecord (int k)
    {
        EngineParams r = enginePresets[k];
        // Each file record's gain differs from its preset, so a load from the file is
        // distinguishable from a built-in load. For example, k=3 gives 0.53.
        r.input.gain = 0.5f + 0.01f * static_cast<float> (k);
        return r;
    }

    juce::File writeSettingsFile (const char* name, size_t bytes, int invalidRecord = -1)
    {
        std::vector<uint8_t> image (bytes, 0);
        // Records are written only where a whole record fits, up to 20; any trailing partial space
        // stays zero. The test cases rely on 7000 bytes holding records 0..2 and 40960 bytes
        // holding all 20.
        for (int k = 0; static_cast<size_t> (k + 1) * sizeof (EngineParams) <= bytes && k < 20; ++k)
        {
            EngineParams r = fileRecord (k);
            // eq.off = 5 marks the chosen record so that the loader refuses it as recordInvalid.
            if (k == invalidRecord)
                r.eq.off = 5;
            std::memcpy (image.data() + k * sizeof r, &r, sizeof r);
        }
        const auto file = documents.makerFolder().getChildFile (name);
        file.replaceWithData (image.data(), image.size());
        return file;
    }

    // An off-grid drive, so a sync shows by moving the parameter and the gain.
    void markRecordForSync() { record().input.gain = 1.2f; }
    // The drive reads exactly 1.5 only after a sync from the off-grid 1.2 gain set by
    // markRecordForSync, and no test selection leaves it there beforehand.
    bool syncHappened() { return parameterValue ("XarDrive") == 1.5f; }

    ScopedDocumentsFolder documents;
    // `processor` is declared after `documents`, so it is destroyed first, while its log folder
    // still exists.
    std::unique_ptr<QuorvaneXarAudioProcessor> processor;
};
} // namespace

TEST (BuiltInProfileTable, TwentyEnabledProfilesInMenuOrder)
{
    const char* const names[] = {
        "Master Shine", "Warm with Transient Detail", "Vocal Bright", "Instrument Definition",
        "Subtle Bright Presence", "Subtle Bass Control", "Tight and Punchy", "Sub Bass Enhancer",
        "Crystal Clarity", "Broken Speaker", "Strong Center", "Analog Warmth", "Vintage",
        "Full Range Compression", "Loud and Proud", "Power Punch", "Vocal Enhancer",
        "Light Compression Darker", "Balanced Depth", "Rich Warmth",
    };
    // There are exactly 20 entries, with ids running from 1 to 20 in menu order and every entry
    // enabled.
    ASSERT_EQ (builtInProfiles.size(), 20u);
    for (int i = 0; i < 20; ++i)
    {
        EXPECT_EQ (builtInProfiles[static_cast<size_t> (i)].id, i + 1);
        EXPECT_EQ (builtInProfiles[static_cast<size_t> (i)].name, names[i]);
        EXPECT_TRUE (builtInProfiles[static_cast<size_t> (i)].enabled);
    }
}

TEST_F (Profiles, SelectBuiltInProfileLoadsThePresetAndSyncs)
{
    // A user slot set beforehand is cleared by a built-in selection.
    processor->userProfileSlot = 4;
    processor->selectBuiltInProfile (19);
    // The expected record starts as the preset. The fields the sync rewrites are then copied from
    // the live record, so only the untouched fields are really compared.
    EngineParams expected = enginePresets[19];
    // The sync rewrites the fields whose parameters moved to their grid
    // values; compare the rest of the record with the preset.
    expected.input.gain = record().input.gain;
    expected.outputcomp = record().outputcomp;
    expected.bands[0] = record().bands[0];
    expected.bands[4] = record().bands[4];
    expected.sw = record().sw;
    expected.header.bypass = record().header.bypass;
    EXPECT_TRUE (recordIs (expected));
    EXPECT_EQ (processor->builtInProfileIndex, 19);
    EXPECT_EQ (processor->userProfileSlot, -1);
    EXPECT_EQ (builtInProfiles[19].name, "Rich Warmth");
    // An unchanged band reads back as 0 dB: its gain plus its fresh offset is 1.
    EXPECT_EQ (parameterValue ("XarLowGain"), 0.0f);
    EXPECT_EQ (parameterValue ("XarHighGain"), 0.0f);
    // The sync snaps the drive to its grid, so it only matches the preset's gain in dB to within
    // 0.25 dB.
    EXPECT_NEAR (parameterValue ("XarDrive"), gainToDecibels (enginePresets[19].input.gain), 0.25f);
}

TEST_F (Profiles, SelectOutOfRangeLoadsNothingButStillSyncsAndSelects)
{
    for (int index : { -1, 20, INT_MAX, INT_MIN })
    {
        SCOPED_TRACE (index);
        // Selecting preset 3 first gives a known record and a different index before each
        // out-of-range call.
        processor->selectBuiltInProfile (3);
        markRecordForSync();
        const EngineParams before = record();
        processor->selectBuiltInProfile (index);
        EXPECT_TRUE (syncHappened());
        // The bands stay byte-identical, and the stored index is the one given, even INT_MIN, with
        // the user slot cleared.
        EXPECT_EQ (std::memcmp (&before.bands, &record().bands, sizeof before.bands), 0);
        EXPECT_EQ (processor->builtInProfileIndex, index);
        EXPECT_EQ (processor->userProfileSlot, -1);
    }
}

TEST_F (Profiles, LoadUserProfileReadsOnlyWholeValidRecords)
{
    // The full file holds all 20 records with record 2 invalid. The long file's other extension
    // still loads, so the extension is not checked.
    const auto full = writeSettingsFile ("full.qtmf", 40960, 2);
    const auto shortFile = writeSettingsFile ("short.qtmf", 7000);
    const auto longFile = writeSettingsFile ("long.tvps", 50000);
    const auto missing = documents.makerFolder().getChildFile ("missing.qtmf");

    using Load = QuorvaneXarAudioProcessor::UserProfileLoad;
    struct Case
    {
        juce::String path;
        int slot;
        int loadedRecord;  // -1: nothing loaded
        Load result;
    };
    // A missing slot, an invalid record and an unreadable path each give their own result, and
    // only `loaded` changes the record.
    const Case cases[] = {
        { full.getFullPathName(), 3, 3, Load::loaded },
        { full.getFullPathName(), 19, 19, Load::loaded },
        { full.getFullPathName(), 2, -1, Load::recordInvalid },
        { full.getFullPathName(), 1, 1, Load::loaded },
        { shortFile.getFullPathName(), 2, 2, Load::loaded },  // 7000 bytes hold records 0..2
        { shortFile.getFullPathName(), 3, -1, Load::recordMissing },
        { longFile.getFullPathName(), 19, 19, Load::loaded },
        { full.getFullPathName(), 20, -1, Load::recordMissing },
        { full.getFullPathName(), -1, -1, Load::recordMissing },
        { full.getFullPathName(), INT_MAX, -1, Load::recordMissing },
        { missing.getFullPathName(), 0, -1, Load::fileUnreadable },
        { documents.makerFolder().getFullPathName(), 0, -1, Load::fileUnreadable },  // a folder
        { "", 0, -1, Load::fileUnreadable },
        { "full.qtmf", 0, -1, Load::fileUnreadable },  // relative: names no file we can trust
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.path << " slot " << c.slot);
        // Each case starts from preset 0 with builtInProfileIndex 0, so a refused load can be seen
        // keeping that selection.
        processor->selectBuiltInProfile (0);
        const EngineParams before = record();
        processor->userProfilePath = c.path;
        EXPECT_EQ (processor->loadUserProfile (c.slot), c.result);
        if (c.loadedRecord >= 0)
        {
            const EngineParams loaded = fileRecord (c.loadedRecord);
            EXPECT_EQ (std::memcmp (&record().bands, &loaded.bands, sizeof before.bands), 0);
            // The 0.26 dB tolerance allows for the sync snapping the loaded gain to the drive
            // grid.
            EXPECT_NEAR (gainToDecibels (record().input.gain),
                         gainToDecibels (fileRecord (c.loadedRecord).input.gain), 0.26f) << "the drive was synced";
            EXPECT_EQ (processor->userProfileSlot, c.slot);
            EXPECT_EQ (processor->builtInProfileIndex, -1);
        }
        else
        {
            // A refused record leaves the record and the selection as they were.
            EXPECT_EQ (std::memcmp (&record().bands, &before.bands, sizeof before.bands), 0);
            EXPECT_EQ (processor->userProfileSlot, -1);
            EXPECT_EQ (processor->builtInProfileIndex, 0);
        }
    }
}

TEST_F (Profiles, LoadUserProfileDoesNotOpenAFifo)
{
    const auto fifo = documents.makerFolder().getChildFile ("pipe.qtmf");
    // A FIFO with no writer would block an open call, so the loader must refuse it by type. The
    // failed load still syncs the parameters.
    ASSERT_EQ (mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    processor->userProfilePath = fifo.getFullPathName();
    markRecordForSync();
    // Would block forever if the pipe were opened.
    EXPECT_EQ (processor->loadUserProfile (0), QuorvaneXarAudioProcessor::UserProfileLoad::fileUnreadable);
    EXPECT_TRUE (syncHappened());
    EXPECT_EQ (processor->userProfileSlot, -1);
}

TEST_F (Profiles, LoadedFileRecordRefreshesTheGainOffsets)
{
    const auto file = writeSettingsFile ("offsets.qtmf", 40960);
    processor->userProfilePath = file.getFullPathName();
    processor->loadUserProfile (5);
    // The expected offsets are computed by running engine_refresh_gain_offsets on a blank handle
    // for the same slot, then compared over the first 16 bytes of each array.
    EngineHandle expected {};
    expected.instance = processor->getEngineSlot();
    engine_refresh_gain_offsets (&expected);
    EXPECT_EQ (std::memcmp (expected.lowGainOffsets, processor->engineHandle->lowGainOffsets, 16), 0);
    EXPECT_EQ (std::memcmp (expected.highGainOffsets, processor->engineHandle->highGainOffsets, 16), 0);
    // With fresh offsets, an unchanged low band reads 0 dB.
    EXPECT_EQ (parameterValue ("XarLowGain"), 0.0f);
}

TEST_F (Profiles, ResetForgetsTheSelectionAndSyncs)
{
    processor->selectBuiltInProfile (2);
    markRecordForSync();
    // A reset clears both selections and still syncs the parameters from the record.
    processor->resetProfileSelection();
    EXPECT_TRUE (syncHappened());
    EXPECT_EQ (processor->userProfileSlot, -1);
    EXPECT_EQ (processor->builtInProfileIndex, -1);
}

TEST_F (Profiles, VersionText)
{
    // The version text is fixed and does not depend on the selected profile.
    EXPECT_EQ (processor->getVersionText(), "v1.2");
    processor->selectBuiltInProfile (7);
    EXPECT_EQ (processor->getVersionText(), "v1.2");
}
