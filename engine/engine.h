// The engine's public interface: what the plug-in processor calls.
//
// The engine serves up to twenty instances in one process. An instance is a
// slot number 0..19; all of its state lives in process-wide arrays indexed by
// the slot. The processor owns an EngineHandle per instance and reaches its
// slot through it.
#pragma once

#include <cstdint>

#include "params.h"

struct EngineHandle;
using EngineEventCallback = void (*)(int id, int slot, void* data, void* userData);
using EngineCommandFn = void (*)(int id, int slot, void* data, void* reply);

constexpr int kMeterCount = 29;
constexpr int kStateScratchBytes = 4048;

// The 29 meter values of an instance's last chunk (peaks and gains).
struct EngineMeters {
    float values[kMeterCount];
};
static_assert(sizeof(EngineMeters) == 116, "EngineMeters is 116 bytes");

// The processor's link to its engine instance.
struct EngineHandle {
    EngineHandle** owner = nullptr;   // the processor's owning pointer of this handle
    int32_t instance = -1;            // slot 0..19, -1 when no slot was free
    EngineParams* params = nullptr;   // the slot's live record
    float lowGainOffsets[4] = {};     // per band type: offset of the low-band gain parameter
    float highGainOffsets[4] = {};    // the same for the high band
    alignas(4) uint8_t stateScratch[kStateScratchBytes] = {};
    EngineEventCallback eventCallback = nullptr;
    void* userData = nullptr;
};

// Engine-wide hooks, installed by the processor before engine_global_init.
extern EngineCommandFn commandHook;
extern EngineCommandFn eventHook;

// One-time set-up of every slot; a second call does nothing.
void engine_global_init();

// Instance table.
int engine_register_instance(EngineHandle* handle);
void engine_rebuild_active_list();
// Marks every slot free without touching the slots' records or states.
void engine_free_all_slots();
void engine_release_instance(EngineHandle** owner);
int engine_active_count();
int engine_active_instance(int i);

// Record and block lookup.
bool engine_params_valid(const EngineParams* record);
int engine_param_changed(const void* field, int slot);
void* engine_param_block(int id, int slot, int* size);

// Control functions. Each refuses a handle without a slot.
void engine_load_preset(int preset, int slot);
void engine_set_params(EngineHandle** handle, const EngineParams* record);
bool engine_load_bank_record(EngineHandle** handle, const uint8_t* image, int64_t imageBytes, int n);
void engine_set_enabled(EngineHandle** handle, bool on);
void engine_set_input_gain(EngineHandle** handle, float gain);
void engine_set_band(EngineHandle** handle, const MultibandBandParams* band, int b);
void engine_get_band(EngineHandle** handle, MultibandBandParams* out, int b);
void engine_set_stereo_wide(EngineHandle** handle, const SwParams* block);
void engine_refresh_gain_offsets(EngineHandle* handle);
void engine_set_sample_rate(int slot, int rate);
void engine_apply_params(int slot, const EngineParams* record);
void engine_init_instance_records();

// Command interface (command.h lists the ids): applies a record block,
// answers a query or starts a faded operation on an instance, then reports
// the command to eventHook. The processor sends only the whole-record
// command (id 1, through engine_load_preset).
void engine_command(int id, int slot, void* data, void* reply);
void engine_event_callback(int id, int slot, void* data, void* reply);

// Audio path (audio thread only): one interleaved chunk of at most 2048
// frames and 1 or 2 channels, processed in place.
void engine_process_block(EngineHandle** handle, float* samples, void* ignored, int frames, int channels);

// The host's bypass (audio thread): the chunk comes back only delayed by the
// slot's latency, cleaned as the chain's input is (non-finite samples
// silenced, the rest held within +100 dBFS), after a crossfade from the
// processed audio like the engine's own switch off (and back to it like its
// switch on, when engine_process_block follows). Once the crossfade is over
// no module runs and no meter changes, and the chain starts from silence
// when it next runs. Same limits as engine_process_block.
void engine_process_bypassed(EngineHandle** handle, float* samples, int frames, int channels);

// Frames by which the slot's live record delays a chunk of the given channel
// count from input to output. The engine's own bypass path delays by the
// same amount, so switching the engine off leaves it unchanged.
int engine_latency_frames(int slot, int channels);

// Live state readers for the processor.
const EngineMeters* engine_meters(int slot);
int engine_sample_rate(int slot);
int engine_live_bypass(int slot);
