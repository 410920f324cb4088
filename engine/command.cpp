// The engine's numbered command interface. A command applies a record block,
// queries a value or starts an operation on an instance, and is then reported
// to the event hook. The processor sends only the whole-record command (id 1,
// through engine_load_preset); the rest is the engine's interface for other
// controllers.
//
// Commands run on the caller's thread while the caller keeps the slot's audio
// out (README, "Threads and locks"); the faded operations they start finish in
// steps that the audio path runs (switching.cpp).
#include "command.h"

#include <cstring>

#include "control.h"
#include "instances.h"
#include "modules/eq.h"
#include "modules/fbx.h"
#include "modules/input.h"
#include "modules/karaoke.h"
#include "modules/multiband.h"
#include "modules/noisegate.h"
#include "modules/output.h"
#include "modules/outputcomp.h"
#include "modules/pitch.h"
#include "modules/qagc.h"
#include "modules/sw.h"
#include "modules/user.h"
#include "modules/v3d.h"

// The staging blocks a controller hands in as replies hold exactly what the
// replies write.
static_assert(sizeof(ProfileReply) == sizeof(InstanceParamArea::profileReply), "timing reply staging");
static_assert(sizeof(InstanceParamArea::notchReply) == 10 * 2 * sizeof(float), "notch reply staging");
static_assert(sizeof(InstanceParamArea::coefficientStaging) == sizeof(EqBandCoefficients), "coefficient staging");

namespace {

// What a command needs before it may act. Without its data or reply pointer
// it does nothing but reach the event hook; a command that addresses a slot
// is refused outright (no event either) for a slot outside 0..19.
enum Needs : unsigned {
    kNeedsNothing = 0,
    kNeedsSlot = 1,
    kNeedsData = 2,
    kNeedsReply = 4,
};

using CommandRun = void (*)(int slot, const void* data, void* reply);

struct Command {
    int id;
    unsigned needs;
    CommandRun run;
};

int32_t read_i32(const void* data) {
    int32_t value;
    std::memcpy(&value, data, sizeof value);
    return value;
}

float read_f32(const void* data) {
    float value;
    std::memcpy(&value, data, sizeof value);
    return value;
}

void write_i32(void* reply, int32_t value) { std::memcpy(reply, &value, sizeof value); }

// After a block has been applied, its copy in `previous` takes the applied
// values, so the next change test compares with what is in force. Without
// this, setting a field from A to B and back to A through commands would
// compare A with the stale A of the last control-function copy, skip the
// redesign and leave B in force. A block outside the live record (command
// 25's staging block) has no previous copy.
void refresh_previous_copy(int slot, const void* block, size_t size) {
    InstanceParamArea& area = instance_area(slot);
    const auto* base = reinterpret_cast<const uint8_t*>(&area.params);
    const auto* start = static_cast<const uint8_t*>(block);
    if (start < base || start + size > base + sizeof(EngineParams)) return;
    std::memcpy(reinterpret_cast<uint8_t*>(&area.previous) + (start - base), start, size);
}

template <typename Block, void (*Setter)(int, const Block*)>
void set_block(int slot, const void* data, void*) {
    Setter(slot, static_cast<const Block*>(data));
    refresh_previous_copy(slot, data, sizeof(Block));
}

void bypass_faded(int slot, const void* data, void*) {
    EngineHeader header;
    std::memcpy(&header, data, sizeof header);
    engine_switch_bypass_faded(slot, header.bypass);
}

void preset_version(int, const void*, void* reply) {
    write_i32(static_cast<uint8_t*>(reply) + kPresetVersionOffset, kPresetVersionWord);
}

void load_preset(int slot, const void* data, void*) { engine_switch_preset(slot, read_i32(data)); }

void load_presets_all(int, const void* data, void*) { engine_load_presets_all(read_i32(data)); }

void fade(int slot, const void* data, void*) {
    if (read_i32(data) != 0)
        engine_fade_out(slot);
    else
        engine_fade_in(slot);
}

void fade_hold(int slot, const void*, void* reply) { write_i32(reply, instance_control(slot).fade.hold); }

// Both channel gains of every active instance's user stage.
void user_gain_all(int, const void* data, void*) {
    const float gain = read_f32(data);
    for (int i = 0; i < engine_active_count(); ++i) {
        const int slot = engine_active_instance(i);
        UserParams& user = instance_area(slot).params.user;
        user.gain[0] = gain;
        user.gain[1] = gain;
        set_block<UserParams, user_set_params>(slot, &user, nullptr);
    }
}

// Band numbers 0 and 1 are the user filters, 2 to 11 the equaliser's bands;
// each module ignores the numbers that are not its own.
void coefficients(int slot, const void* data, void*) {
    EqBandCoefficients record;
    std::memcpy(&record, data, sizeof record);
    if (record.band < kEqFirstBandNumber)
        user_set_band(slot, &record);
    else
        eq_set_band(slot, &record);
}

void sample_rate_all(int, const void* data, void*) { engine_set_rate_all(read_i32(data)); }

// Slot 0's rate, whatever slot the command names.
void sample_rate(int, const void*, void* reply) { write_i32(reply, instance_control(0).sampleRate); }

void karaoke_preset(int slot, const void* data, void*) { karaoke_load_preset(slot, read_i32(data)); }

void fbx_reset_command(int slot, const void*, void*) { fbx_reset(slot); }

void fbx_notches(int slot, const void*, void* reply) { fbx_get_notches(slot, static_cast<float*>(reply)); }

void write_text(char* field, const char* text) { std::memcpy(field, text, std::strlen(text) + 1); }

void engine_info(int, const void*, void* reply) {
    auto* bytes = static_cast<uint8_t*>(reply);
    write_i32(bytes + offsetof(EngineInfo, reservedWord), 0);
    write_i32(bytes + offsetof(EngineInfo, activeInstances), engine_active_count());
    write_i32(bytes + offsetof(EngineInfo, maxInstances), kMaxInstances);
    write_text(reinterpret_cast<char*>(bytes + offsetof(EngineInfo, modeText)), "Local SDK Emulation Mode");
    write_text(reinterpret_cast<char*>(bytes + offsetof(EngineInfo, outputText)), "Subwoofer Output on Channel 3");
}

void set_smooth_switching(int, const void* data, void*) { engine_set_smooth_switching(read_i32(data)); }

void smooth_switching(int, const void*, void* reply) { write_i32(reply, engine_smooth_switching()); }

void enable_timers(int slot, const void* data, void*) {
    const int32_t enabled = read_i32(data);
    for (StageTimer& timer : instance_control(slot).profile) timer.enabled = enabled;
}

void timings(int slot, const void*, void* reply) {
    const InstanceControl& control = instance_control(slot);
    ProfileReply out;
    std::memcpy(out.results, control.profileResults, sizeof out.results);
    out.lastFrames = control.lastFrames;
    out.reportedSampleRate = control.reportedSampleRate;
    std::memcpy(reply, &out, sizeof out);
}

constexpr unsigned kSlotData = kNeedsSlot | kNeedsData;
constexpr unsigned kSlotReply = kNeedsSlot | kNeedsReply;

constexpr Command kCommands[] = {
    {kCommandApplyRecord, kSlotData, set_block<EngineParams, engine_apply_params>},
    {kCommandBypassFaded, kSlotData, bypass_faded},
    {kCommandInput, kSlotData, set_block<InputParams, input_set_params>},
    {kCommandOutput, kSlotData, set_block<OutputParams, output_set_params>},
    {kCommandUser, kSlotData, set_block<UserParams, user_set_params>},
    {kCommandPresetVersion, kNeedsReply, preset_version},
    {kCommandQagc, kSlotData, set_block<QagcParams, qagc_set_params>},
    {kCommandEq, kSlotData, set_block<EqParams, eq_set_params>},
    {kCommandNoisegate, kSlotData, set_block<NoisegateParams, noisegate_set_params>},
    {kCommandSw, kSlotData, set_block<SwParams, sw_set_params>},
    {kCommandMultibandGlobal, kSlotData, set_block<MultibandGlobalParams, multiband_set_global>},
    {kCommandMultibandBand, kSlotData, set_block<MultibandBandParams, multiband_set_band>},
    {kCommandOutputcomp, kSlotData, set_block<OutputcompParams, outputcomp_set_params>},
    {kCommandLoadPreset, kSlotData, load_preset},
    {kCommandLoadPresetsAll, kNeedsData, load_presets_all},
    {kCommandFade, kSlotData, fade},
    {kCommandFadeHold, kSlotReply, fade_hold},
    {kCommandUserGainAll, kNeedsData, user_gain_all},
    {kCommandCoefficients, kSlotData, coefficients},
    {kCommandSampleRateAll, kNeedsData, sample_rate_all},
    {kCommandSampleRate, kNeedsReply, sample_rate},
    {kCommandKaraoke, kSlotData, set_block<KaraokeParams, karaoke_set_params>},
    {kCommandFbx, kSlotData, set_block<FbxParams, fbx_set_params>},
    {kCommandKaraokePreset, kSlotData, karaoke_preset},
    {kCommandFbxReset, kNeedsSlot, fbx_reset_command},
    {kCommandFbxNotches, kSlotReply, fbx_notches},
    {kCommandPitch, kSlotData, set_block<PitchParams, pitch_set_params>},
    {kCommandV3d, kSlotData, set_block<V3dParams, v3d_set_params>},
    {kCommandEngineInfo, kNeedsReply, engine_info},
    {kCommandSetSmoothSwitching, kNeedsData, set_smooth_switching},
    {kCommandSmoothSwitching, kNeedsReply, smooth_switching},
    {kCommandEnableTimers, kSlotData, enable_timers},
    {kCommandTimings, kSlotReply, timings},
};

bool has_what_it_needs(const Command& command, const void* data, const void* reply) {
    if ((command.needs & kNeedsData) != 0 && data == nullptr) return false;
    return (command.needs & kNeedsReply) == 0 || reply != nullptr;
}

const Command* find_command(int id) {
    for (const Command& command : kCommands)
        if (command.id == id) return &command;
    return nullptr;
}

// A faded switch given while its slot is fading, or silent without a hold,
// is dropped: the operation already under way owns the slot's fade.
bool dropped_while_fading(int id, int slot) {
    if (id != kCommandBypassFaded && id != kCommandLoadPreset && id != kCommandSampleRateAll) return false;
    if (!engine_slot_valid(slot)) return false;
    const FadeState& fade = instance_control(slot).fade;
    return fade.phase != kFadeIdle && fade.hold == 0;
}

}  // namespace

void engine_command(int id, int slot, void* data, void* reply) {
    const Command* command = find_command(id);
    if (command != nullptr && (command->needs & kNeedsSlot) != 0 && !engine_slot_valid(slot)) return;
    if (dropped_while_fading(id, slot)) return;
    if (command != nullptr && has_what_it_needs(*command, data, reply)) command->run(slot, data, reply);
    if (eventHook) eventHook(id, slot, data, reply);
}

// Keeps the processor's gain offsets in step with every preset load; for 32
// and 33 also when the load itself is deferred (the deferred load refreshes
// them again through its own command 1).
void engine_event_callback(int id, int slot, void* data, void* /*reply*/) {
    EngineHandle* handle = engine_registered_handle(slot);
    if (handle == nullptr) return;
    if (id == kCommandApplyRecord || id == kCommandLoadPreset || id == kCommandLoadPresetsAll)
        engine_refresh_gain_offsets(handle);
    if (handle->eventCallback) handle->eventCallback(id, slot, data, handle->userData);
}
