#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include <juce_audio_processors/juce_audio_processors.h>

#include "PendingParameterChanges.h"
#include "ProcessorParameters.h"
#include "engine.h"

// Owns the processor's engine handle. The engine's release call frees the
// slot, deletes the handle and clears this pointer, so the handle has exactly
// one owner and is never deleted twice.
class EngineHandleOwner
{
public:
    EngineHandleOwner() = default;
    ~EngineHandleOwner() { release(); }
    EngineHandleOwner(const EngineHandleOwner&) = delete;
    EngineHandleOwner& operator=(const EngineHandleOwner&) = delete;

    void reset(EngineHandle* newHandle) { release(); handle = newHandle; }
    void release() { engine_release_instance(&handle); }
    EngineHandle* get() const noexcept { return handle; }
    EngineHandle* operator->() const noexcept { return handle; }
    // The owning pointer's address, as the engine's handle-taking calls want it.
    EngineHandle** address() noexcept { return &handle; }

private:
    EngineHandle* handle = nullptr;
};

class QuorvaneXarAudioProcessor : public juce::AudioProcessor,
                                  public juce::AudioProcessorValueTreeState::Listener
{
public:
    QuorvaneXarAudioProcessor();
    ~QuorvaneXarAudioProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock;
    void processBlockBypassed (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlockBypassed;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    void parameterChanged (const juce::String& parameterID, float newValue) override;

    // The engine slot of this processor, or -1 when all twenty were taken and
    // the processor passes audio through without an engine.
    int getEngineSlot() const noexcept;
    bool hasEngineInstance() const noexcept { return getEngineSlot() >= 0; }

    // The maker's folder ("Velmarkstudio" in the documents folder: the user's
    // own on Linux, the shared one elsewhere) that holds the log file and the
    // settings files. The environment variable TOVAN_DOCUMENTS_DIR replaces
    // the documents folder, so that tests and sandboxed hosts keep their
    // files in a folder of their own.
    static juce::File getMakerFolder();

    // Pulls the seven parameters from the live engine record (message thread).
    void syncParametersFromEngine();

    // How many state restores have moved the parameters. Those moves reach
    // neither the host nor the parameters' listeners, so an open settings
    // page re-reads its controls when this count changes.
    uint32_t getStateRestoreCount() const noexcept { return stateRestores.load(); }

    // What became of a request for a record of the settings file.
    enum class UserProfileLoad
    {
        loaded,
        fileUnreadable,  // no file at the path, a folder, or it cannot be opened
        recordMissing,   // the slot is outside 0..19 or the file ends before it
        recordInvalid,   // the record fails the engine's validity test
        noEngine         // the processor has no engine instance to load into
    };

    // Profile operations of the settings page (message thread). A refused
    // settings-file record changes neither the engine nor the selection.
    void selectBuiltInProfile (int index);
    UserProfileLoad loadUserProfile (int slot);
    void resetProfileSelection();
    juce::String getVersionText() const;

    std::unique_ptr<juce::AudioProcessorValueTreeState> valueTreeState;
    EngineHandleOwner engineHandle;
    // Written by the audio thread after every block, read by the editor.
    std::array<std::atomic<float>, 10> meterLevels;
    juce::String userProfilePath;
    int32_t userProfileSlot = -1;
    int32_t builtInProfileIndex = -1;

private:
    // A value per parameter, in creation order, as a record implies it; no
    // value where the record implies none (the ceiling of a mode without one).
    using ParameterValues = std::array<std::optional<float>, ParameterIds::all.size()>;
    ParameterValues parameterValuesOf (const EngineParams& record) const;
    ParameterValues readParameterValues();
    // Moves the parameters to a record's values without telling the host or
    // touching the record; followRestoredRecord also counts the restore.
    void followRecordQuietly (const ParameterValues& values);
    void followRestoredRecord (const ParameterValues& values);

    // Applies the parameter changes posted since the last call, each field
    // ending with the latest change made to it. The caller holds the callback
    // lock.
    void applyPendingParameterChanges();
    void applyParameterChange (const PendingParameterChanges::Change& change);

    // Tells the host the delay the engine's live record adds. Called with no
    // lock held after every change that can alter it.
    void reportLatency();
    int engineChannelCount() const;

    void addParameters();
    void listenToParameters();
    void setUpEngineOnce();
    void registerEngineInstance();
    void openLogFile();

    // Audio path (ProcessorAudio.cpp, audio thread only): each engine chunk
    // goes through the given engine call (processing, or the host's bypass).
    using EngineChunkCall = void (*) (EngineHandle** handle, float* samples, int frames, int channels);
    // The block in the buses' layout through the engine; true for the mono layout.
    bool processThroughEngine (juce::AudioBuffer<float>& buffer, EngineChunkCall call);
    void processMonoInPlace (juce::AudioBuffer<float>& buffer, int frames, EngineChunkCall call);
    void processStereoInChunks (juce::AudioBuffer<float>& buffer, int frames, EngineChunkCall call);
    void updateMeters (bool monoLayout);
    // Peaks 0, gains 1: what the meters read before the first block.
    void resetMeterLevels();

    // The meter values of this processor's engine slot, null without one.
    // Found once when the slot is registered: the engine keeps them in place
    // for as long as it runs, and the audio thread reads them after every block.
    const EngineMeters* engineMeters = nullptr;

    // One chunk of stereo audio, interleaved for the engine.
    std::array<float, 2 * kMaxChunkFrames> interleavedScratch {};

    // Parameter changes not yet applied to the record: parameterChanged posts
    // them from any thread, and whoever holds the callback lock next applies
    // them (the next block, a control-side engine change, or parameterChanged
    // itself when the lock is free).
    PendingParameterChanges pendingParameters;
    // Per field the arrival of the change applied last (callback lock): the
    // fields of parameters 0..6, then the gains of bands 0..4, which the low
    // and high parameters share when bands 1..4 are off. Every change
    // overwrites its field, so applying only what is newer than the field's
    // last change gives the record the changes made in order, whatever order
    // they are taken in.
    std::array<uint64_t, PendingParameterChanges::parameterCount + 5> appliedArrivals {};

    // Serialises the control side's state save and restore and profile loads
    // among themselves, and guards the profile fields. Never held while a
    // parameter is written or the host is notified, since both call back into
    // parameterChanged; parameter changes themselves never take it.
    std::mutex controlMutex;

    // Held from working out the latency to reporting it, so two reports
    // cannot reach the host in the opposite order. Taken before
    // controlMutex; nothing else is taken while the host is told.
    std::mutex latencyMutex;

    std::atomic<uint32_t> stateRestores { 0 };

    // The log file this processor installed as JUCE's current logger.
    std::unique_ptr<juce::FileLogger> fileLogger;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QuorvaneXarAudioProcessor)
};
