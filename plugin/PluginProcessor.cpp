// QuorvaneXarAudioProcessor: identity, buses, lifetime and the engine instance.
//
// Threads and locks:
// - Construction, destruction and createEditor run on the message thread.
//   The engine's one-time set-up and its process-wide instance table are
//   guarded by engineTableMutex(), so processors built or destroyed on
//   different threads cannot race for a slot.
// - processBlock runs on the audio thread under the processor's callback lock
//   (the VST2 wrapper takes it around every process call).
// - Every control-side change of the engine (parameters, state restore,
//   profile loads, sample rate) takes the same callback lock around the short
//   engine mutation, so a block never runs on a half-applied record. Nothing
//   under that lock allocates, logs or notifies the host.
// - Parameter changes take no lock that anyone holds for long: they post the
//   value (pendingParameters) and apply what is pending under the callback
//   lock only when it is free at once. processBlock and every other holder of
//   the callback lock apply what is pending before anything else, so the
//   record and the gain offsets change only under the callback lock, in the
//   order the changes were made, and are read under it.
// - controlMutex serialises state save/restore and profile loads among
//   themselves (host threads and the message thread) and guards the profile
//   fields. Order: controlMutex, then the callback lock. Parameters are
//   written and the host is notified only with neither held.
// - latencyMutex spans working out the engine's latency (under controlMutex
//   and the callback lock) and reporting it (with neither), so reports reach
//   the host in order. Order: latencyMutex, controlMutex, callback lock.
#include "PluginProcessor.h"

#include "PluginEditor.h"

namespace
{
const juce::String makerFolderName { "Velmarkstudio" };
const juce::String logFileName { "tovan_plugin.log" };
const juce::String logWelcomeText { "Tovan Plugin" };
constexpr juce::int64 maxInitialLogBytes = 128 * 1024;

std::mutex& engineTableMutex()
{
    static std::mutex mutex;
    return mutex;
}

bool engineSetUp = false;

// Truncates toward zero like a plain cast, without undefined behaviour for
// rates a host could send that do not fit an int (or are NaN).
int sampleRateToInt (double rate)
{
    if (! (rate > 0.0))
        return 0;
    return rate >= 2147483647.0 ? 2147483647 : static_cast<int> (rate);
}
} // namespace

QuorvaneXarAudioProcessor::QuorvaneXarAudioProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
    resetMeterLevels();

    setUpEngineOnce();
    registerEngineInstance();

    valueTreeState = std::make_unique<juce::AudioProcessorValueTreeState> (*this, nullptr);
    addParameters();
    valueTreeState->state = juce::ValueTree (juce::Identifier ("QuorvaneXarParams"));
    listenToParameters();
    // The slot's record (a preset, or what the previous occupant left) is
    // what the instance runs on, so the host reads it from the start: a
    // session reopens showing what it plays, and opening the editor finds
    // nothing to move. The host is not told, as for a state restore.
    if (hasEngineInstance())
        followRecordQuietly (readParameterValues());

    openLogFile();

    userProfileSlot = -1;
    builtInProfileIndex = -1;
    userProfilePath = {};

    // The slot's record (a preset, or what the previous occupant left) may
    // already delay the audio.
    reportLatency();
}

QuorvaneXarAudioProcessor::~QuorvaneXarAudioProcessor()
{
    valueTreeState.reset();
    userProfilePath = {};
    {
        const std::lock_guard<std::mutex> tableLock (engineTableMutex());
        engineHandle.release();
    }
    if (juce::Logger::getCurrentLogger() == fileLogger.get())
        juce::Logger::setCurrentLogger (nullptr);
}

void QuorvaneXarAudioProcessor::setUpEngineOnce()
{
    const std::lock_guard<std::mutex> tableLock (engineTableMutex());
    if (engineSetUp)
        return;
    commandHook = engine_command;
    eventHook = engine_event_callback;
    engine_global_init();
    engine_free_all_slots();
    engineSetUp = true;
}

void QuorvaneXarAudioProcessor::registerEngineInstance()
{
    const std::lock_guard<std::mutex> tableLock (engineTableMutex());
    auto* handle = new EngineHandle();
    handle->owner = engineHandle.address();
    engineHandle.reset (handle);
    handle->instance = engine_register_instance (handle);
    if (handle->instance < 0)
        return; // all twenty slots taken: this processor passes audio through
    handle->params = static_cast<EngineParams*> (engine_param_block (2, handle->instance, nullptr));
    engineMeters = engine_meters (handle->instance);
    engine_refresh_gain_offsets (handle);
}

juce::File QuorvaneXarAudioProcessor::getMakerFolder()
{
    const auto overridden = juce::SystemStats::getEnvironmentVariable ("TOVAN_DOCUMENTS_DIR", {});
    if (overridden.isNotEmpty() && juce::File::isAbsolutePath (overridden))
        return juce::File (overridden).getChildFile (makerFolderName);
   #if JUCE_LINUX
    // JUCE's shared documents folder on Linux is /opt, which only root may
    // write: a host run by an ordinary user would get no log and find no
    // settings file there. The user's own documents folder follows the
    // desktop's documents-folder setting.
    const auto documents = juce::File::getSpecialLocation (juce::File::userDocumentsDirectory);
   #else
    const auto documents = juce::File::getSpecialLocation (juce::File::commonDocumentsDirectory);
   #endif
    return documents.getChildFile (makerFolderName);
}

// Without a folder it may write to, the plug-in runs without its log.
void QuorvaneXarAudioProcessor::openLogFile()
{
    const auto folder = getMakerFolder();
    if (! folder.isDirectory())
        folder.createDirectory();
    if (! folder.isDirectory() || ! folder.hasWriteAccess())
        return;
    fileLogger = std::make_unique<juce::FileLogger> (folder.getChildFile (logFileName),
                                                     logWelcomeText,
                                                     maxInitialLogBytes);
    juce::Logger::setCurrentLogger (fileLogger.get());
}

int QuorvaneXarAudioProcessor::getEngineSlot() const noexcept
{
    const auto* handle = engineHandle.get();
    return handle != nullptr ? handle->instance : -1;
}

const juce::String QuorvaneXarAudioProcessor::getName() const { return "Tovan"; }

void QuorvaneXarAudioProcessor::prepareToPlay (double sampleRate, int)
{
    const int slot = getEngineSlot();
    if (slot < 0)
        return;
    {
        const juce::ScopedLock audioLock (getCallbackLock());
        applyPendingParameterChanges();
        engine_set_sample_rate (slot, sampleRateToInt (sampleRate));
    }
    // The output stage's delays are kept in milliseconds, and the bus layout
    // may have changed since the last report.
    reportLatency();
}

// The engine runs mono only for mono in and out; every other layout reaches
// it as two channels.
int QuorvaneXarAudioProcessor::engineChannelCount() const
{
    return getTotalNumInputChannels() == 1 && getTotalNumOutputChannels() == 1 ? 1 : 2;
}

// Only a new record or sample rate can change the latency: no parameter
// reaches a module's on/off word or mode, or the output stage's delays.
void QuorvaneXarAudioProcessor::reportLatency()
{
    const std::lock_guard<std::mutex> reporting (latencyMutex);
    int latency = 0;
    {
        const std::lock_guard<std::mutex> control (controlMutex);
        if (hasEngineInstance())
        {
            const juce::ScopedLock audio (getCallbackLock());
            latency = engine_latency_frames (getEngineSlot(), engineChannelCount());
        }
    }
    setLatencySamples (latency);
}

void QuorvaneXarAudioProcessor::releaseResources() {}

double QuorvaneXarAudioProcessor::getTailLengthSeconds() const { return 0.0; }
bool QuorvaneXarAudioProcessor::acceptsMidi() const { return false; }
bool QuorvaneXarAudioProcessor::producesMidi() const { return false; }
bool QuorvaneXarAudioProcessor::hasEditor() const { return true; }

juce::AudioProcessorEditor* QuorvaneXarAudioProcessor::createEditor()
{
    auto* editor = new TovanAudioProcessorEditor (*this);
    // A state restore on a host thread may be rewriting the selection: take a
    // consistent copy, and call into the editor with no lock held.
    juce::String path;
    int slot = -1, index = -1;
    {
        const std::lock_guard<std::mutex> control (controlMutex);
        path = userProfilePath;
        slot = userProfileSlot;
        index = builtInProfileIndex;
    }
    editor->showLoadedFile (path, slot, index);
    return editor;
}

int QuorvaneXarAudioProcessor::getNumPrograms() { return 1; }
int QuorvaneXarAudioProcessor::getCurrentProgram() { return 0; }
void QuorvaneXarAudioProcessor::setCurrentProgram (int) {}
const juce::String QuorvaneXarAudioProcessor::getProgramName (int) { return {}; }
void QuorvaneXarAudioProcessor::changeProgramName (int, const juce::String&) {}

bool QuorvaneXarAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto in = layouts.getMainInputChannelSet();
    const auto out = layouts.getMainOutputChannelSet();
    const auto mono = juce::AudioChannelSet::mono();
    const auto stereo = juce::AudioChannelSet::stereo();
    return (in == mono && out == mono) || (in == mono && out == stereo)
        || (in == stereo && out == stereo);
}

// ---- Placeholders: each is replaced by its own source file when built ----


// The factory the plug-in entry point calls for every instance a host opens.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new QuorvaneXarAudioProcessor();
}
