// The engine's numbered command interface: the command ids, the layouts of
// the replies a controller receives, and the faded operations the commands
// start. Internal to the engine and its tests; the processor only installs
// engine_command and engine_event_callback as hooks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "control.h"
#include "engine.h"

// Command ids. A set id reads its data in the layout of the block of the
// same id (engine_param_block); a get id writes its reply.
enum EngineCommandId : int {
    kCommandApplyRecord = 1,
    kCommandBypassFaded = 3,
    kCommandInput = 5,
    kCommandOutput = 7,
    kCommandUser = 9,
    kCommandPresetVersion = 12,
    kCommandQagc = 13,
    kCommandEq = 15,
    kCommandNoisegate = 17,
    kCommandSw = 19,
    kCommandMultibandGlobal = 23,
    kCommandMultibandBand = 25,
    kCommandOutputcomp = 27,
    kCommandLoadPreset = 32,
    kCommandLoadPresetsAll = 33,
    kCommandFade = 35,
    kCommandFadeHold = 36,
    kCommandUserGainAll = 37,
    kCommandCoefficients = 38,
    kCommandSampleRateAll = 39,
    kCommandSampleRate = 40,
    kCommandKaraoke = 41,
    kCommandFbx = 43,
    kCommandKaraokePreset = 45,
    kCommandFbxReset = 46,
    kCommandFbxNotches = 47,
    kCommandPitch = 49,
    kCommandV3d = 51,
    kCommandEngineInfo = 53,
    kCommandSetSmoothSwitching = 55,
    kCommandSmoothSwitching = 56,
    kCommandEnableTimers = 58,
    kCommandTimings = 59,
};

// Reply of command 53. The two texts are written up to and including their
// terminator; the bytes after it are left as the caller had them.
struct EngineInfo {
    int32_t reservedWord;
    int32_t activeInstances;
    int32_t maxInstances;
    char modeText[256];
    char outputText[256];
};
static_assert(sizeof(EngineInfo) == 524, "EngineInfo is 524 bytes");
static_assert(offsetof(EngineInfo, modeText) == 12, "EngineInfo modeText");
static_assert(offsetof(EngineInfo, outputText) == 268, "EngineInfo outputText");

// Reply of command 59: the published stage timings in timer order, then the
// slot's last chunk length and the rate it was last set to.
struct ProfileReply {
    ProfileResult results[kStageCount];
    int32_t lastFrames;
    int32_t reportedSampleRate;
};
static_assert(sizeof(ProfileReply) == 232, "the timing reply is 232 bytes");
static_assert(offsetof(ProfileReply, lastFrames) == 224, "ProfileReply lastFrames");

// Byte of command 12's reply (a PresetInfo) that receives the version word.
constexpr int kPresetVersionOffset = 80;
constexpr int32_t kPresetVersionWord = 0x05000302;

// ---- faded operations (switching.cpp) ----------------------------------
//
// With smooth switching on, a bypass, preset or sample-rate change fades the
// affected instances out, makes the change in steps that the audio path runs
// on later chunks, and fades them in again. Without it the change is made at
// once (the bypass switch always fades).

void engine_set_smooth_switching(int32_t on);
int32_t engine_smooth_switching();

// Holds the slot silent (after a fade-out) until engine_fade_in releases it;
// a slot outside 0..19 is ignored.
void engine_fade_out(int slot);
void engine_fade_in(int slot);

// Faded switch of the slot's live bypass to the given word (command 3).
void engine_switch_bypass_faded(int slot, int32_t bypass);
// Loads a preset into the slot, faded when smooth switching is on (command 32).
void engine_switch_preset(int slot, int preset);
// Loads presets first, first + 1, ... into the active instances in slot order.
void engine_load_presets_all(int first);
// Sets the rate of every active instance.
void engine_set_rate_all(int rate);
