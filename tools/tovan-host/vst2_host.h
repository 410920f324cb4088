// A minimal headless VST 2.4 host: loads a plug-in library, opens effect
// instances, answers their host callbacks and records what they report.
// The VST2 structures stay inside vst2_host.cpp; callers see plain C++ types.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovan::host {

struct HostError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What the plug-in reported to the host through its callback.
struct HostEvent {
    enum class Kind { automate, beginEdit, endEdit };
    Kind kind;
    int index;
    float value;  // automate only
};

struct EffectFlag {
    std::int64_t bit;
    const char* name;
};
// The known effect flags with their printed names, lowest bit first.
const std::vector<EffectFlag>& knownEffectFlags();
// "editor replacing ..." for the set bits; unknown bits as hex.
std::string describeEffectFlags(std::int64_t flags);
std::string describeCategory(int category);
// The four-character code as text, first character from the most significant byte.
std::string fourCharCode(std::int32_t id);

struct ParameterInfo {
    int index;
    std::string name;
    std::string label;
    std::string display;
    float value;  // normalised 0..1, as the plug-in reports it
};

class Vst2Library;

// One open effect instance. Created by Vst2Library::open; closed by the destructor.
class Vst2Plugin {
public:
    ~Vst2Plugin();
    Vst2Plugin(const Vst2Plugin&) = delete;
    Vst2Plugin& operator=(const Vst2Plugin&) = delete;

    // Identity and layout as the plug-in reports them.
    std::string effectName();
    std::string vendorString();
    std::string productString();
    std::int32_t uniqueId() const;
    std::int32_t version() const;
    std::int64_t vendorVersion();
    std::int64_t vstVersion();
    std::int64_t flags() const;
    bool hasFlag(const char* name) const;
    int category();
    int numInputs() const;
    int numOutputs() const;
    int numPrograms() const;
    int numParams() const;
    int initialDelay() const;
    std::string programName(int index);
    // The plug-in's answer to effCanDo: 1 yes, -1 no, 0 don't know.
    std::int64_t canDo(const std::string& what);

    ParameterInfo parameter(int index);
    float getParameter(int index);
    void setParameter(int index, float normalised);

    // program = false: the whole-plug-in (bank) chunk; true: the current program's chunk.
    std::vector<std::uint8_t> getChunk(bool program = false);
    void setChunk(const std::vector<std::uint8_t>& data, bool program = false);

    // Sample rate, block size, then resume; processing needs an active plug-in.
    void activate(double sampleRate, int maxBlockSize);
    void deactivate();
    bool isActive() const { return active; }
    double sampleRate() const { return rate; }
    int blockSize() const { return maxBlock; }
    // Planar buffers: numInputs() input pointers and numOutputs() output pointers.
    void processReplacing(float** inputs, float** outputs, int frames);
    // The host's own bypass of the effect (effSetBypass), as a host's bypass
    // button sets it between process calls.
    void setBypass(bool bypassed);
    // Give a plug-in that relies on the host's idle calls (its message queue) a turn.
    void idle();

    // The editor window: its size as the plug-in reports it (false when it
    // reports none), opening it inside a native parent window (an X11 window
    // id here) and closing it.
    bool editorSize(int& width, int& height);
    bool openEditor(void* nativeParent);
    void closeEditor();

    // Everything the plug-in reported since the last clear.
    std::vector<HostEvent> events() const;
    void clearEvents();

    // Used by the host callback; not for callers.
    std::intptr_t onHostCallback(int opcode, int index, std::intptr_t value, void* ptr, float opt);

private:
    friend class Vst2Library;
    explicit Vst2Plugin(std::shared_ptr<void> library);
    std::intptr_t dispatch(int opcode, int index = 0, std::intptr_t value = 0, void* ptr = nullptr, float opt = 0.0f);
    std::string dispatchString(int opcode, int index = 0);
    void recordEvent(HostEvent event);

    std::shared_ptr<void> library;  // keeps the code mapped while the instance lives
    void* effect = nullptr;         // the plug-in's AEffect
    bool active = false;
    double rate = 44100.0;
    int maxBlock = 512;
    std::int64_t samplePosition = 0;
    struct TimeInfo;
    std::unique_ptr<TimeInfo> timeInfo;  // handed out for audioMasterGetTime

    mutable std::mutex eventMutex;  // the plug-in may call back from any of its threads
    std::vector<HostEvent> recordedEvents;
};

// A loaded plug-in library. Instances keep the library loaded after this object is gone.
class Vst2Library {
public:
    // Throws HostError when the file cannot be loaded or has no VST2 entry point.
    explicit Vst2Library(const std::string& path);
    const std::string& path() const { return libraryPath; }
    // Calls the entry point and opens the effect; throws HostError if the plug-in gives none.
    std::unique_ptr<Vst2Plugin> open();

private:
    std::string libraryPath;
    std::shared_ptr<void> handle;
    void* entryPoint = nullptr;
};

// Host identification given to plug-ins.
inline constexpr const char* kHostVendor = "Tovan test host";
inline constexpr const char* kHostProduct = "tovan-host";
inline constexpr int kHostVersion = 100;

}  // namespace tovan::host
