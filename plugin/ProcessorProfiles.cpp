// Profile loads: a built-in profile or one record of the settings file the
// state names replaces the live record, then the parameters follow it.
//
// All of these run on the message thread. The engine is changed under
// controlMutex and, around the load and the gain offsets, the callback lock,
// after the parameter changes still pending; the sync, the latency report and
// the editor refresh run with no lock held, since the sync writes parameters
// and the report tells the host.
#include "PluginProcessor.h"

#include <filesystem>
#include <optional>
#include <vector>

#include "PluginEditor.h"

namespace
{
constexpr int settingsFileRecords = 20;
constexpr int settingsFileBytes = settingsFileRecords * kRecordBytes;

bool isRecordIndex (int index) { return index >= 0 && index < settingsFileRecords; }

// The settings file's first twenty records, or fewer bytes when the file is
// shorter; nothing when it cannot be read. Only a regular file is opened: the
// path comes from a saved state, and a FIFO or device there would block the
// message thread.
std::optional<std::vector<uint8_t>> readSettingsImage (const juce::String& path)
{
    if (path.isEmpty() || ! juce::File::isAbsolutePath (path))
        return std::nullopt;
    std::error_code error;
    if (! std::filesystem::is_regular_file (std::filesystem::u8path (path.toStdString()), error))
        return std::nullopt;
    juce::FileInputStream stream { juce::File (path) };
    if (stream.failedToOpen())
        return std::nullopt;
    std::vector<uint8_t> image (settingsFileBytes);
    const int bytesRead = stream.read (image.data(), settingsFileBytes);
    image.resize (static_cast<size_t> (juce::jmax (0, bytesRead)));
    return image;
}

TovanAudioProcessorEditor* tovanEditorOf (juce::AudioProcessor& processor)
{
    return dynamic_cast<TovanAudioProcessorEditor*> (processor.getActiveEditor());
}
} // namespace

void QuorvaneXarAudioProcessor::selectBuiltInProfile (int index)
{
    {
        const std::lock_guard<std::mutex> control (controlMutex);
        if (index >= 0 && index < kPresetCount && hasEngineInstance())
        {
            const juce::ScopedLock audio (getCallbackLock());
            applyPendingParameterChanges();
            engine_load_preset (index, getEngineSlot());
            engine_refresh_gain_offsets (engineHandle.get());
        }
    }
    syncParametersFromEngine();
    reportLatency();
    if (auto* editor = tovanEditorOf (*this))
        editor->updateStatusLabels();

    const std::lock_guard<std::mutex> control (controlMutex);
    builtInProfileIndex = index;
    userProfileSlot = -1;
}

// A refused record leaves the selection as it was, so that neither the page
// nor a saved state claims a slot whose record the engine never took. The
// parameters are pulled from the engine either way.
QuorvaneXarAudioProcessor::UserProfileLoad QuorvaneXarAudioProcessor::loadUserProfile (int slot)
{
    juce::String path;
    {
        const std::lock_guard<std::mutex> control (controlMutex);
        path = userProfilePath;
    }
    // A slot out of range reads nothing; the check comes before any
    // arithmetic on a value that may have come from a saved state.
    const auto image = isRecordIndex (slot) ? readSettingsImage (path) : std::nullopt;
    const auto result = [&]
    {
        if (! isRecordIndex (slot))
            return UserProfileLoad::recordMissing;
        if (! image)
            return UserProfileLoad::fileUnreadable;
        if (image->size() < static_cast<size_t> (slot + 1) * kRecordBytes)
            return UserProfileLoad::recordMissing;
        const std::lock_guard<std::mutex> control (controlMutex);
        if (! hasEngineInstance())
            return UserProfileLoad::noEngine;
        const juce::ScopedLock audio (getCallbackLock());
        applyPendingParameterChanges();
        return engine_load_bank_record (engineHandle.address(), image->data(),
                                        static_cast<int64_t> (image->size()), slot)
                   ? UserProfileLoad::loaded
                   : UserProfileLoad::recordInvalid;
    }();

    syncParametersFromEngine();
    reportLatency();
    if (auto* editor = tovanEditorOf (*this))
        editor->updateStatusLabels();

    if (result == UserProfileLoad::loaded)
    {
        const std::lock_guard<std::mutex> control (controlMutex);
        userProfileSlot = slot;
        builtInProfileIndex = -1;
    }
    return result;
}

void QuorvaneXarAudioProcessor::resetProfileSelection()
{
    syncParametersFromEngine();
    if (auto* editor = tovanEditorOf (*this))
        editor->clearProfileMenus();

    const std::lock_guard<std::mutex> control (controlMutex);
    userProfileSlot = -1;
    builtInProfileIndex = -1;
}

juce::String QuorvaneXarAudioProcessor::getVersionText() const
{
    return juce::String ("v") + "1.2";
}
