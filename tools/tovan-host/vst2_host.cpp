/*
 * Loads a VST2 shared library with dlopen, creates effects through its VSTPluginMain entry, and
 * wraps each AEffect in a Vst2Plugin that forwards opcodes and function-pointer calls. All plug-in
 * calls to the host arrive at one static hostCallback, which finds the owning instance through a
 * mutex-guarded registry keyed by AEffect. While the entry point runs, it uses the instance being
 * opened instead. Vst2Library::open registers the effect and sends effOpen, the sample rate and
 * the block size. activate must come before processReplacing, and deactivate undoes it. The
 * destructor deactivates, closes and unregisters the effect. Callbacks record automation events
 * and answer time, rate and host-identity queries.
 */
#include "vst2_host.h"

#include <pluginterfaces/fst/fst.h>

#include <dlfcn.h>

#include <cstring>
#include <map>
#include <sstream>

namespace tovan::host {
namespace {

using EntryPoint = AEffect* (*)(audioMasterCallback);

// Plug-ins call the host through one plain function pointer carrying only
// their AEffect, so the callback finds its Vst2Plugin in this table. During
// the entry point call the effect does not exist yet; the instance being
// opened answers those calls.
std::mutex registryMutex;
// Entries are added only in open, for effects with the right magic. They are removed by the
// plug-in's destructor or when the effect lacks a dispatcher.
std::map<const AEffect*, Vst2Plugin*> registry;
// Non-null only inside open, while openMutex is held, from just before the entry call until it
// returns.
Vst2Plugin* instanceBeingOpened = nullptr;
// Opening is serialised so that instanceBeingOpened is unambiguous.
std::mutex openMutex;

// Answers for calls that reach no instance (e.g. after its close).
std::intptr_t answerWithoutInstance(int opcode) {
    // A plug-in that asks for the host version before it is registered, or after it is
    // unregistered, still gets kVstVersion. Every other opcode gets 0.
    return opcode == audioMasterVersion ? kVstVersion : 0;
}

t_fstPtrInt hostCallback(AEffect* effect, int opcode, int index, t_fstPtrInt value, void* const ptr, float opt) {
    // The lock stays held through onHostCallback. The destructor's registry erase therefore waits
    // for a callback that is in flight. The lock order is registryMutex first, then eventMutex.
    std::lock_guard<std::mutex> lock(registryMutex);
    Vst2Plugin* instance = instanceBeingOpened;
    // A null or unregistered effect falls back to instanceBeingOpened, which is null outside open.
    if (effect != nullptr) {
        const auto found = registry.find(effect);
        if (found != registry.end())
            instance = found->second;
    }
    if (instance == nullptr)
        return answerWithoutInstance(opcode);
    return instance->onHostCallback(opcode, index, value, ptr, opt);
}

AEffect* asEffect(void* effect) { return static_cast<AEffect*>(effect); }

// capacity must be at least 1. At most capacity - 1 characters are copied and the last byte is
// always zeroed, so a capacity of 64 holds up to 63 characters.
void copyString(void* destination, const char* text, std::size_t capacity) {
    std::strncpy(static_cast<char*>(destination), text, capacity - 1);
    static_cast<char*>(destination)[capacity - 1] = '\0';
}

constexpr double kHostTempo = 120.0;
// Opcode buffers are far larger than VST2's nominal string lengths because
// plug-ins routinely write more than those limits allow.
constexpr std::size_t kStringBufferSize = 1024;
// Vendor and product buffers a plug-in may fill through the host: the shortest
// size hosts are known to pass.
constexpr std::size_t kHostStringCapacity = 64;

}  // namespace

// Heap storage owned by the plug-in. The pointer handed out by audioMasterGetTime stays valid
// after the callback returns and is overwritten by the next query.
struct Vst2Plugin::TimeInfo {
    VstTimeInfo info{};
};

const std::vector<EffectFlag>& knownEffectFlags() {
    // The order of this table sets the order of names in describeEffectFlags.
    static const std::vector<EffectFlag> flags = {
        {effFlagsHasEditor, "editor"},
        {effFlagsCanReplacing, "replacing"},
        {effFlagsProgramChunks, "program-chunks"},
        {effFlagsIsSynth, "synth"},
        {effFlagsNoSoundInStop, "no-sound-in-stop"},
        {effFlagsCanDoubleReplacing, "double-replacing"},
    };
    return flags;
}

// Each known bit set in flags adds its name and is cleared from unknown. Any bits left over are
// appended as one hex number. Flags of 0 give an empty string.
std::string describeEffectFlags(std::int64_t flags) {
    std::string text;
    std::int64_t unknown = flags;
    for (const auto& flag : knownEffectFlags()) {
        if ((flags & flag.bit) == 0)
            continue;
        text += text.empty() ? "" : " ";
        text += flag.name;
        unknown &= ~flag.bit;
    }
    if (unknown != 0) {
        std::ostringstream hex;
        hex << "0x" << std::hex << unknown;
        text += (text.empty() ? "" : " ") + hex.str();
    }
    return text;
}

std::string describeCategory(int category) {
    static const char* const names[] = {"unknown",     "effect",      "synth",           "analysis",
                                        "mastering",   "spacializer", "room-fx",         "surround-fx",
                                        "restoration", "offline",     "shell",           "generator"};
    // Indices 0 to 11 map to the table. For example, 12 gives "category-12" and -1 gives
    // "category--1".
    if (category >= 0 && category < static_cast<int>(sizeof names / sizeof names[0]))
        return names[category];
    return "category-" + std::to_string(category);
}

// Reads the most significant byte first. Any byte outside printable ASCII 32..126 becomes '?'.
std::string fourCharCode(std::int32_t id) {
    const auto bits = static_cast<std::uint32_t>(id);
    std::string code;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto c = static_cast<unsigned char>((bits >> shift) & 0xFF);
        code += (c >= 32 && c < 127) ? static_cast<char>(c) : '?';
    }
    return code;
}

// ---------------------------------------------------------------------------

Vst2Library::Vst2Library(const std::string& path) : libraryPath(path) {
    // A bare name would make dlopen search the system library path.
    const std::string openPath = path.find('/') == std::string::npos ? "./" + path : path;
    // Clears any earlier error so that the dlerror call after a failed dlopen describes this
    // attempt.
    dlerror();
    // RTLD_NOW resolves every symbol at load time, so unresolved ones fail here. RTLD_LOCAL keeps
    // the library's symbols out of the global namespace.
    void* raw = dlopen(openPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (raw == nullptr) {
        const char* reason = dlerror();
        throw HostError("cannot load '" + path + "': " + (reason ? reason : "unknown error"));
    }
    // Each Vst2Plugin holds a copy of this handle. The library stays loaded until the last copy
    // goes, even after the Vst2Library is destroyed.
    handle = std::shared_ptr<void>(raw, [](void* h) { dlclose(h); });
    entryPoint = dlsym(raw, "VSTPluginMain");
    // If this throws, handle is already constructed and is destroyed during unwinding, which
    // closes the library.
    if (entryPoint == nullptr)
        throw HostError("'" + path + "' is not a VST2 plug-in: no VSTPluginMain entry point");
}

std::unique_ptr<Vst2Plugin> Vst2Library::open() {
    // The instance exists before the entry call so that callbacks made during it have somewhere to
    // go. If open throws, effect is still null and the destructor returns at once.
    std::unique_ptr<Vst2Plugin> plugin(new Vst2Plugin(handle));
    std::lock_guard<std::mutex> openLock(openMutex);
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        instanceBeingOpened = plugin.get();
    }
    const auto entry = reinterpret_cast<EntryPoint>(entryPoint);
    // Callbacks made inside this call reach the plug-in through instanceBeingOpened.
    AEffect* effect = entry(hostCallback);
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        instanceBeingOpened = nullptr;
        // A null or wrong-magic result is never registered, so those two error paths have nothing
        // to erase.
        if (effect != nullptr && effect->magic == kEffectMagic)
            registry[effect] = plugin.get();
    }
    if (effect == nullptr)
        throw HostError("'" + libraryPath + "': the plug-in created no effect (VSTPluginMain returned null)");
    if (effect->magic != kEffectMagic)
        throw HostError("'" + libraryPath + "': VSTPluginMain returned something that is not a VST2 effect");
    // This effect was registered above, so it is erased before throwing. effect is not yet set, so
    // the destructor will not dispatch to it.
    if (effect->dispatcher == nullptr) {
        std::lock_guard<std::mutex> lock(registryMutex);
        registry.erase(effect);
        throw HostError("'" + libraryPath + "': the effect has no dispatcher");
    }
    // Set only after all checks pass. The destructor tests this member to decide whether there is
    // an effect to close.
    plugin->effect = effect;
    plugin->dispatch(effOpen);
    // Hosts tell rate and block size before anything else, so queries made
    // before activate() see sane values.
    plugin->dispatch(effSetSampleRate, 0, 0, nullptr, static_cast<float>(plugin->rate));
    plugin->dispatch(effSetBlockSize, 0, plugin->maxBlock);
    return plugin;
}

// ---------------------------------------------------------------------------

Vst2Plugin::Vst2Plugin(std::shared_ptr<void> lib) : library(std::move(lib)), timeInfo(new TimeInfo) {}

// A null effect means open never completed, so there is nothing to close. Unregistering comes last
// so that callbacks during effClose still reach this instance.
Vst2Plugin::~Vst2Plugin() {
    if (effect == nullptr)
        return;
    if (active)
        deactivate();
    dispatch(effClose);
    std::lock_guard<std::mutex> lock(registryMutex);
    registry.erase(asEffect(effect));
}

// Requires effect to be set. Only a plug-in returned by open has one.
std::intptr_t Vst2Plugin::dispatch(int opcode, int index, std::intptr_t value, void* ptr, float opt) {
    AEffect* e = asEffect(effect);
    return e->dispatcher(e, opcode, index, value, ptr, opt);
}

std::string Vst2Plugin::dispatchString(int opcode, int index) {
    char buffer[kStringBufferSize] = {};
    dispatch(opcode, index, 0, buffer);
    // Forces termination even when a plug-in fills all kStringBufferSize bytes.
    buffer[kStringBufferSize - 1] = '\0';
    return buffer;
}

std::string Vst2Plugin::effectName() { return dispatchString(effGetEffectName); }
std::string Vst2Plugin::vendorString() { return dispatchString(effGetVendorString); }
std::string Vst2Plugin::productString() { return dispatchString(effGetProductString); }
std::int32_t Vst2Plugin::uniqueId() const { return asEffect(effect)->uniqueID; }
std::int32_t Vst2Plugin::version() const { return asEffect(effect)->version; }
std::int64_t Vst2Plugin::vendorVersion() { return dispatch(effGetVendorVersion); }
std::int64_t Vst2Plugin::vstVersion() { return dispatch(effGetVstVersion); }
std::int64_t Vst2Plugin::flags() const { return asEffect(effect)->flags; }
int Vst2Plugin::category() { return static_cast<int>(dispatch(effGetPlugCategory)); }
int Vst2Plugin::numInputs() const { return asEffect(effect)->numInputs; }
int Vst2Plugin::numOutputs() const { return asEffect(effect)->numOutputs; }
int Vst2Plugin::numPrograms() const { return asEffect(effect)->numPrograms; }
int Vst2Plugin::numParams() const { return asEffect(effect)->numParams; }
int Vst2Plugin::initialDelay() const { return asEffect(effect)->initialDelay; }

// Looks the name up in knownEffectFlags. An unrecognised name throws rather than reading as unset.
bool Vst2Plugin::hasFlag(const char* name) const {
    for (const auto& flag : knownEffectFlags())
        if (std::strcmp(flag.name, name) == 0)
            return (flags() & flag.bit) != 0;
    throw HostError(std::string("unknown effect flag '") + name + "'");
}

std::string Vst2Plugin::programName(int index) { return dispatchString(effGetProgramNameIndexed, index); }

std::int64_t Vst2Plugin::canDo(const std::string& what) {
    return dispatch(effCanDo, 0, 0, const_cast<char*>(what.c_str()));
}

ParameterInfo Vst2Plugin::parameter(int index) {
    // With numParams of 4, index 4 throws "out of range 0..3". With no parameters the message
    // reads "0..-1".
    if (index < 0 || index >= numParams())
        throw HostError("parameter index " + std::to_string(index) + " out of range 0.."
                        + std::to_string(numParams() - 1));
    ParameterInfo info;
    info.index = index;
    info.name = dispatchString(effGetParamName, index);
    info.label = dispatchString(effGetParamLabel, index);
    info.display = dispatchString(effGetParamDisplay, index);
    info.value = getParameter(index);
    return info;
}

float Vst2Plugin::getParameter(int index) {
    AEffect* e = asEffect(effect);
    if (e->getParameter == nullptr)
        throw HostError("the effect has no getParameter function");
    return e->getParameter(e, index);
}

void Vst2Plugin::setParameter(int index, float normalised) {
    if (index < 0 || index >= numParams())
        throw HostError("parameter index " + std::to_string(index) + " out of range 0.."
                        + std::to_string(numParams() - 1));
    AEffect* e = asEffect(effect);
    if (e->setParameter == nullptr)
        throw HostError("the effect has no setParameter function");
    e->setParameter(e, index, normalised);
}

std::vector<std::uint8_t> Vst2Plugin::getChunk(bool program) {
    if ((flags() & effFlagsProgramChunks) == 0)
        throw HostError("the effect does not save its state as a chunk");
    void* data = nullptr;
    // The plug-in sets data to memory it holds. The bytes are copied into the returned vector
    // straight away.
    const std::intptr_t size = dispatch(effGetChunk, program ? 1 : 0, 0, &data);
    if (size < 0)
        throw HostError("the effect returned a negative chunk size");
    // A size of 0 with null data gives an empty vector.
    if (size > 0 && data == nullptr)
        throw HostError("the effect returned a chunk size but no data");
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    return std::vector<std::uint8_t>(bytes, bytes + size);
}

void Vst2Plugin::setChunk(const std::vector<std::uint8_t>& data, bool program) {
    if ((flags() & effFlagsProgramChunks) == 0)
        throw HostError("the effect does not take its state as a chunk");
    // The plug-in may keep the pointer only for the call; a copy keeps the
    // caller's buffer out of reach of a plug-in that writes into it.
    std::vector<std::uint8_t> copy = data;
    dispatch(effSetChunk, program ? 1 : 0, static_cast<std::intptr_t>(copy.size()), copy.data());
}

// NaN fails the positive-rate check because the comparison is false. Calling again deactivates
// first, so the plug-in is suspended before it is given new settings. samplePosition restarts at 0
// for the time info.
void Vst2Plugin::activate(double sampleRate, int maxBlockSize) {
    if (!(sampleRate > 0.0))
        throw HostError("invalid sample rate");
    if (maxBlockSize <= 0)
        throw HostError("invalid block size " + std::to_string(maxBlockSize));
    if (active)
        deactivate();
    rate = sampleRate;
    maxBlock = maxBlockSize;
    samplePosition = 0;
    dispatch(effSetSampleRate, 0, 0, nullptr, static_cast<float>(rate));
    dispatch(effSetBlockSize, 0, maxBlock);
    // The rate and block size are sent while the plug-in is suspended; mains on and start-process
    // follow in that order.
    dispatch(effMainsChanged, 0, 1);
    dispatch(effStartProcess);
    active = true;
}

void Vst2Plugin::deactivate() {
    // Returns early when already inactive, so the destructor and repeated calls do nothing extra.
    // Otherwise it reverses activate's last two steps.
    if (!active)
        return;
    dispatch(effStopProcess);
    dispatch(effMainsChanged, 0, 0);
    active = false;
}

void Vst2Plugin::processReplacing(float** inputs, float** outputs, int frames) {
    AEffect* e = asEffect(effect);
    if (!active)
        throw HostError("processing needs an active effect");
    // A zero-frame block passes these checks, and so does a block of exactly maxBlock frames.
    if (frames < 0 || frames > maxBlock)
        throw HostError("block of " + std::to_string(frames) + " frames exceeds the block size "
                        + std::to_string(maxBlock));
    if ((e->flags & effFlagsCanReplacing) == 0 || e->processReplacing == nullptr)
        throw HostError("the effect has no replacing process function");
    e->processReplacing(e, inputs, outputs, frames);
    // This position feeds audioMasterGetTime. After two 512-frame blocks, samplePos is 1024.
    samplePosition += frames;
}

// effSetBypass as the fst headers number it: they have not pinned this
// opcode down, so they mark it deprecated, but it is the number the
// plug-in's wrapper, built from the same headers, answers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void Vst2Plugin::setBypass(bool bypassed) { dispatch(effSetBypass, 0, bypassed ? 1 : 0); }
#pragma GCC diagnostic pop

void Vst2Plugin::idle() { dispatch(effEditIdle); }

// rect points into the plug-in's own memory. left 0 and right 400 give a width of 400. A zero or
// negative size returns false.
bool Vst2Plugin::editorSize(int& width, int& height) {
    ERect* rect = nullptr;
    dispatch(effEditGetRect, 0, 0, &rect);
    if (rect == nullptr)
        return false;
    width = rect->right - rect->left;
    height = rect->bottom - rect->top;
    return width > 0 && height > 0;
}

bool Vst2Plugin::openEditor(void* nativeParent) { return dispatch(effEditOpen, 0, 0, nativeParent) != 0; }

void Vst2Plugin::closeEditor() { dispatch(effEditClose); }

// The caller must hold eventMutex. onHostCallback takes it before calling here.
void Vst2Plugin::recordEvent(HostEvent event) { recordedEvents.push_back(event); }

std::vector<HostEvent> Vst2Plugin::events() const {
    std::lock_guard<std::mutex> lock(eventMutex);
    // Returns a copy taken under the lock, so the caller gets a snapshot that later callbacks do
    // not change.
    return recordedEvents;
}

void Vst2Plugin::clearEvents() {
    std::lock_guard<std::mutex> lock(eventMutex);
    recordedEvents.clear();
}

std::intptr_t Vst2Plugin::onHostCallback(int opcode, int index, std::intptr_t value, void* ptr, float opt) {
    (void)value;
    // Held for every opcode, not only the event ones. The caller, hostCallback, already holds
    // registryMutex.
    std::lock_guard<std::mutex> lock(eventMutex);
    switch (opcode) {
        case audioMasterAutomate:
            recordEvent({HostEvent::Kind::automate, index, opt});
            return 0;
        case audioMasterBeginEdit:
            recordEvent({HostEvent::Kind::beginEdit, index, 0.0f});
            return 0;
        case audioMasterEndEdit:
            recordEvent({HostEvent::Kind::endEdit, index, 0.0f});
            return 0;
        case audioMasterVersion:
            return kVstVersion;
        case audioMasterCurrentId:
            return 0;  // no shell plug-ins: nothing to choose between
        case audioMasterGetSampleRate:
            // Truncated to an integer: 44100.0 becomes 44100.
            return static_cast<std::intptr_t>(rate);
        case audioMasterGetBlockSize:
            return maxBlock;
        case audioMasterGetTime: {
            VstTimeInfo& info = timeInfo->info;
            // The shared struct is reset on each query. ppqPos is seconds times beats per second:
            // 48000 samples at 48000 Hz and 120 bpm give 2 quarter notes. The playing flag is set
            // only while active.
            info = VstTimeInfo{};
            info.samplePos = static_cast<double>(samplePosition);
            info.sampleRate = rate;
            info.tempo = kHostTempo;
            info.ppqPos = info.samplePos / rate * (kHostTempo / 60.0);
            info.timeSigNumerator = 4;
            info.timeSigDenominator = 4;
            info.flags = kVstTempoValid | kVstTimeSigValid | kVstPpqPosValid | (active ? kVstTransportPlaying : 0);
            return reinterpret_cast<std::intptr_t>(&info);
        }
        case audioMasterGetCurrentProcessLevel:
            // Files are rendered as fast as the plug-in goes, not in real time.
            return kVstProcessLevelOffline;
        case audioMasterGetVendorString:
            // Returns 1 when the name was copied and 0 when the plug-in passed no buffer.
            if (ptr != nullptr)
                copyString(ptr, kHostVendor, kHostStringCapacity);
            return ptr != nullptr;
        case audioMasterGetProductString:
            if (ptr != nullptr)
                copyString(ptr, kHostProduct, kHostStringCapacity);
            return ptr != nullptr;
        case audioMasterGetVendorVersion:
            return kHostVersion;
        case audioMasterCanDo:
            // Only "sendVstTimeInfo" is reported as supported. A null pointer or any other query
            // answers 0.
            return ptr != nullptr && std::strcmp(static_cast<const char*>(ptr), "sendVstTimeInfo") == 0 ? 1 : 0;
        default:
            return 0;
    }
}

}  // namespace tovan::host
