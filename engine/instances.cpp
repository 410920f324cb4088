// Instance slots, the processor's handles, block lookup, the control
// functions through which the processor changes a record, and the engine's
// one-time initialisation.
#include "instances.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "command.h"
#include "control.h"
#include "latency.h"
#include "presets.h"
#include "primitives/dynamics.h"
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

// Installed by the processor; engine_load_preset reports each load through it as command 1, with
// the slot's live record as data and a null reply.
EngineCommandFn commandHook = nullptr;
EngineCommandFn eventHook = nullptr;
// Zero until the end of engine_global_init. While zero, copy_to_previous_if_tracking does nothing,
// engine_param_changed reports every field as changed, and engine_set_enabled and
// engine_set_input_gain leave the record untouched.
int32_t changeTracking = 0;

namespace {

// Sample rates outside this range are refused: no filter design in the
// engine is meaningful (or stable) beyond it.
constexpr int kMinSampleRate = 8000;
// Both bounds are inclusive: engine_set_sample_rate accepts 8000 and 768000 and returns without
// any change for 7999 or 0.
constexpr int kMaxSampleRate = 768000;

// Indexed by slot: each area holds the live record, its previous copy, the meters and the per-slot
// staging places of the command interface.
InstanceParamArea areas[kMaxInstances];
// A null entry marks a free slot. A non-null entry is the handle registered there, and
// engine_release_instance compares it by identity.
EngineHandle* instanceSlots[kMaxInstances];
// The first activeCount entries are the occupied slots in ascending order. Entries past the count
// keep whatever was last written.
int32_t activeList[kMaxInstances];
int32_t activeCount = 0;
// Set on the first engine_global_init, so any later call returns at once.
bool initialised = false;

// Engine-wide staging words of the command interface.
int32_t rateStaging = 0;
// Commands 39/40, 45 and 55/56 resolve to these shared words, and 53 to engineInfo, whatever slot
// they name. A write made for one slot is therefore seen by every slot.
int32_t presetStaging = 0;
int32_t smoothStaging = 0;
EngineInfo engineInfo;

// offset and size locate a block's bytes inside EngineParams; the id 1 entry covers the record's
// first 2048 bytes.
struct RecordBlock { int setId; size_t offset; int size; };

// Record blocks by their odd (set) id; the even id that follows gets the same block.
constexpr RecordBlock kRecordBlocks[] = {
    {1, 0, 2048},
    {3, offsetof(EngineParams, header), sizeof(EngineHeader)},
    {5, offsetof(EngineParams, input), sizeof(InputParams)},
    {7, offsetof(EngineParams, output), sizeof(OutputParams)},
    {9, offsetof(EngineParams, user), sizeof(UserParams)},
    {11, offsetof(EngineParams, info), sizeof(PresetInfo)},
    {13, offsetof(EngineParams, qagc), sizeof(QagcParams)},
    {15, offsetof(EngineParams, eq), sizeof(EqParams)},
    {17, offsetof(EngineParams, noisegate), sizeof(NoisegateParams)},
    {19, offsetof(EngineParams, sw), sizeof(SwParams)},
    {21, offsetof(EngineParams, bands), 5 * sizeof(MultibandBandParams) + sizeof(MultibandGlobalParams)},
    {23, offsetof(EngineParams, multibandGlobal), sizeof(MultibandGlobalParams)},
    {27, offsetof(EngineParams, outputcomp), sizeof(OutputcompParams)},
    {41, offsetof(EngineParams, karaoke), sizeof(KaraokeParams)},
    {43, offsetof(EngineParams, fbx), sizeof(FbxParams)},
    {49, offsetof(EngineParams, pitch), sizeof(PitchParams)},
    {51, offsetof(EngineParams, v3d), sizeof(V3dParams)},
};

// The handle behind a processor's owning pointer, or null when there is no
// handle or the handle holds no slot.
EngineHandle* usable_handle(EngineHandle** owner)
{
    if (owner == nullptr || *owner == nullptr)
        return nullptr;
    // A handle whose instance is -1 fails here, so every control function that goes through
    // usable_handle does nothing for it.
    return engine_slot_valid((*owner)->instance) ? *owner : nullptr;
}

// Keeps the previous copy one step behind the live record, so engine_param_changed can compare
// fields once the new values land. It must run before the record is written.
void copy_to_previous_if_tracking(int slot)
{
    if (changeTracking)
        std::memcpy(&areas[slot].previous, &areas[slot].params, sizeof(EngineParams));
}

// Linear search of kRecordBlocks; for example ids 21 and 22 both give the bands block (five band
// records plus the global bytes). For an unknown id it returns null and leaves *size untouched, so
// staging_block sets it.
void* record_block(int id, int slot, int* size)
{
    for (const auto& block : kRecordBlocks) {
        if (id == block.setId || id == block.setId + 1) {
            if (size) *size = block.size;
            return reinterpret_cast<uint8_t*>(&areas[slot].params) + block.offset;
        }
    }
    return nullptr;
}

// Ids the record table lacks. Ids 29, 37, 38, 45, 47, 53, 58 and 59 match only as listed, without
// a partner id. Any other id gives null with size 0.
void* staging_block(int id, int slot, int* size)
{
    InstanceParamArea& area = areas[slot];
    // Reports the byte count only when the caller passed a size pointer, then hands back the
    // place.
    auto found = [size](void* place, int bytes) {
        if (size) *size = bytes;
        return place;
    };
    switch (id) {
    case 25: case 26: return found(&area.bandStaging, sizeof area.bandStaging);
    case 29: return found(&area.meters, sizeof area.meters);
    case 32: case 33: return found(&area.presetWord, 4);
    case 35: case 36: return found(&area.fadeWord, 4);
    case 37: return found(&area.userGainWord, 4);
    case 38: return found(area.coefficientStaging, sizeof area.coefficientStaging);
    case 39: case 40: return found(&rateStaging, 4);
    case 45: return found(&presetStaging, 4);
    case 47: return found(area.notchReply, sizeof area.notchReply);
    case 53: return found(&engineInfo, sizeof engineInfo);
    case 55: case 56: return found(&smoothStaging, 4);
    case 58: return found(&area.profileEnableWord, 4);
    case 59: return found(area.profileReply, sizeof area.profileReply);
    default: break;
    }
    if (size) *size = 0;
    return nullptr;
}

// The gain field that the low- and high-band parameters move for a band of
// type t. A hostile record must not give an infinite or NaN offset, so the
// limiter threshold is clamped to the limiter's own range before it is
// inverted and any other non-finite field counts as unity.
float band_gain_field(const MultibandBandParams& band, int type)
{
    // Unity is the result for any type other than 0, 1 or 2 whose field is non-finite, and for
    // non-finite fields of every type.
    float value = 1.0f;
    switch (type) {
    case 0: value = band.makeupGain; break;
    case 1: {
        float threshold = band.limiterThreshold;
        // The negated comparison is also true for NaN. For example, 0 or NaN becomes 0.031623 and
        // yields about 31.62, 0.5 yields 2, and 2.0 is held to 1 and yields 1.
        if (!(threshold >= 0.031623f)) threshold = 0.031623f;  // also NaN
        if (threshold > 1.0f) threshold = 1.0f;
        value = 1.0f / threshold;
        break;
    }
    case 2: value = band.clipperOutputGain; break;
    default: value = band.plainGain; break;
    }
    return std::isfinite(value) ? value : 1.0f;
}

void init_engine_info()
{
    // Zeroing first leaves reservedWord and activeInstances at 0 and fills the bytes after each
    // text's terminator with zeros.
    std::memset(&engineInfo, 0, sizeof engineInfo);
    engineInfo.maxInstances = kMaxInstances;
    std::strcpy(engineInfo.modeText, "Local SDK Emulation Mode");
    std::strcpy(engineInfo.outputText, "Subwoofer Output on Channel 3");
}

}  // namespace

InstanceParamArea& instance_area(int slot) { return areas[slot]; }

int engine_register_instance(EngineHandle* handle)
{
    // Takes the lowest free slot and returns -1 when all twenty are occupied.
    int slot = -1;
    for (int s = 0; s < kMaxInstances; ++s) {
        if (instanceSlots[s] == nullptr) {
            instanceSlots[s] = handle;
            slot = s;
            // What the modules hold is the previous occupant's audio.
            instance_control(s).chainSatOut = 1;
            // Nothing was heard yet that a switch could blend from.
            crossfade_land(instance_control(s).switchFade, instance_control(s).bypass == 0);
            break;
        }
    }
    // The slot's record and module states carry over to its new occupant,
    // but the dry audio of the one before must not be heard again.
    dry_delay_clear(slot);
    // Keeps activeList in step, so engine_active_instance sees the new slot.
    engine_rebuild_active_list();
    return slot;
}

void engine_rebuild_active_list()
{
    // For example, with slots 0 and 3 occupied, activeList begins {0, 3} and activeCount becomes
    // 2.
    int count = 0;
    for (int s = 0; s < kMaxInstances; ++s)
        if (instanceSlots[s] != nullptr)
            activeList[count++] = s;
    activeCount = count;
}

void engine_free_all_slots()
{
    for (auto& entry : instanceSlots)
        entry = nullptr;
    // Leaves activeCount at 0.
    engine_rebuild_active_list();
}

// Frees the slot and deletes the handle. The owning pointer is cleared here,
// so its owner cannot delete the handle a second time or reach it afterwards.
void engine_release_instance(EngineHandle** owner)
{
    if (owner == nullptr || *owner == nullptr)
        return;
    EngineHandle* handle = *owner;
    *owner = nullptr;
    // The slot is freed only while this handle is still the one registered there. After
    // engine_free_all_slots and a new registration, a stale handle does not free the new
    // occupant's slot.
    if (engine_slot_valid(handle->instance) && instanceSlots[handle->instance] == handle)
        instanceSlots[handle->instance] = nullptr;
    engine_rebuild_active_list();
    // The handle must have come from new, since it is deleted with delete.
    delete handle;
}

// Null for a slot outside 0..19 or a free slot.
EngineHandle* engine_registered_handle(int slot)
{
    return engine_slot_valid(slot) ? instanceSlots[slot] : nullptr;
}

int engine_active_count() { return activeCount; }

int engine_active_instance(int i)
{
    // An index outside 0..19 gives 0, which is also slot 0's number, and an index past activeCount
    // gives a stale entry; keep i below engine_active_count.
    return (i >= 0 && i < kMaxInstances) ? activeList[i] : 0;
}

// Only 15 words are checked. The 14 listed words must each be 0 or 1, and the word at byte 2040
// must be 0 to 9. Because the words are read unsigned, negative values fail as well.
bool engine_params_valid(const EngineParams* record)
{
    static constexpr size_t kOffWordOffsets[] = {
        4, 20, 48, 96, 752, 916, 944, 1020, 1848, 1896, 1960, 1996, 2008, 2044,
    };
    if (record == nullptr)
        return false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(record);
    for (size_t offset : kOffWordOffsets) {
        uint32_t word;
        // memcpy reads the word without requiring the record to be aligned.
        std::memcpy(&word, bytes + offset, 4);
        if (word > 1u)
            return false;
    }
    uint32_t firSet;
    std::memcpy(&firSet, bytes + 2040, 4);
    return firSet <= 9u;
}

// A field that does not lie inside the slot's live record (a staging block,
// a stray pointer) has no previous copy to compare with: it counts as changed.
int engine_param_changed(const void* field, int slot)
{
    if (!changeTracking || !engine_slot_valid(slot) || field == nullptr)
        return 1;
    const auto* base = reinterpret_cast<const uint8_t*>(&areas[slot].params);
    const auto* address = static_cast<const uint8_t*>(field);
    // The whole 4-byte field must lie inside the record, so a pointer into its last three bytes
    // counts as changed.
    if (address < base || address + 4 > base + sizeof(EngineParams))
        return 1;
    const size_t offset = static_cast<size_t>(address - base);
    const auto* previous = reinterpret_cast<const uint8_t*>(&areas[slot].previous) + offset;
    // Compares raw bytes: a float going from 0.0 to -0.0 counts as changed, and a NaN with
    // unchanged bits does not.
    return std::memcmp(address, previous, 4) != 0 ? 1 : 0;
}

void* engine_param_block(int id, int slot, int* size)
{
    // Clearing bit 0x80 maps, for example, id 133 to 5, so a flagged id reaches the same block.
    id &= ~0x80;
    if (!engine_slot_valid(slot)) {
        if (size) *size = 0;
        return nullptr;
    }
    // Record blocks are looked up before staging ids.
    if (void* place = record_block(id, slot, size))
        return place;
    return staging_block(id, slot, size);
}

void engine_load_preset(int preset, int slot)
{
    // An invalid preset or slot returns before anything is touched.
    if (preset < 0 || preset >= kPresetCount || !engine_slot_valid(slot))
        return;
    InstanceParamArea& area = areas[slot];
    // The previous copy is taken even while tracking is off. The preset is not applied to the
    // modules here; only the hook is told.
    std::memcpy(&area.previous, &area.params, sizeof(EngineParams));
    std::memcpy(&area.params, &enginePresets[preset], sizeof(EngineParams));
    if (commandHook)
        commandHook(1, slot, &area.params, nullptr);
}

void engine_set_params(EngineHandle** owner, const EngineParams* record)
{
    EngineHandle* handle = usable_handle(owner);
    if (handle == nullptr || record == nullptr)
        return;
    const int slot = handle->instance;
    copy_to_previous_if_tracking(slot);
    // memmove lets the source overlap the live record.
    std::memmove(&areas[slot].params, record, sizeof(EngineParams));
    engine_apply_params(slot, &areas[slot].params);
}

// Loads record n of a settings-file image of imageBytes bytes. A record that
// lies beyond the image, or fails the validity test, changes nothing.
bool engine_load_bank_record(EngineHandle** owner, const uint8_t* image, int64_t imageBytes, int n)
{
    EngineHandle* handle = usable_handle(owner);
    if (handle == nullptr || image == nullptr || n < 0)
        return false;
    // Record n occupies the bytes from n * kRecordBytes up to (n + 1) * kRecordBytes, computed in
    // 64 bits so a large n cannot overflow. For example, n = 2 needs imageBytes of at least 3 *
    // kRecordBytes.
    const int64_t end = (static_cast<int64_t>(n) + 1) * kRecordBytes;
    if (imageBytes < end)
        return false;
    const auto* record = reinterpret_cast<const EngineParams*>(image + end - kRecordBytes);
    EngineParams copy;
    // Copied into a local first, so the image need not be aligned and the validity test and the
    // apply see the same bytes.
    std::memcpy(&copy, record, sizeof copy);
    if (!engine_params_valid(&copy))
        return false;
    const int slot = handle->instance;
    copy_to_previous_if_tracking(slot);
    std::memcpy(&areas[slot].params, &copy, sizeof copy);
    engine_apply_params(slot, &areas[slot].params);
    // Among the setters, only this one refreshes the handle's gain offsets; engine_set_params and
    // engine_set_band leave them as they were.
    engine_refresh_gain_offsets(handle);
    return true;
}

void engine_set_enabled(EngineHandle** owner, bool on)
{
    EngineHandle* handle = usable_handle(owner);
    if (handle == nullptr)
        return;
    const int slot = handle->instance;
    const int32_t bypass = on ? 0 : 1;
    // Without tracking, only the live bypass changes and the record's header keeps its old word.
    if (changeTracking) {
        std::memcpy(&areas[slot].previous, &areas[slot].params, sizeof(EngineParams));
        areas[slot].params.header.bypass = bypass;
    }
    instance_control(slot).bypass = bypass;
}

void engine_set_input_gain(EngineHandle** owner, float gain)
{
    EngineHandle* handle = usable_handle(owner);
    if (handle == nullptr)
        return;
    const int slot = handle->instance;
    if (changeTracking) {
        std::memcpy(&areas[slot].previous, &areas[slot].params, sizeof(EngineParams));
        areas[slot].params.input.gain = gain;
    }
    // As with the bypass, the record's gain changes only while tracking is on; the input module
    // gets the target either way.
    input_set_target_gain(slot, gain);
}

void engine_set_band(EngineHandle** owner, const MultibandBandParams* band, int b)
{
    EngineHandle* handle = usable_handle(owner);
    // The unsigned compare rejects a negative b and anything above 4 in one test.
    if (handle == nullptr || band == nullptr || static_cast<unsigned>(b) > 4u)
        return;
    const int slot = handle->instance;
    copy_to_previous_if_tracking(slot);
    std::memmove(&areas[slot].params.bands[b], band, sizeof(MultibandBandParams));
    multiband_set_band(slot, &areas[slot].params.bands[b]);
}

void engine_get_band(EngineHandle** owner, MultibandBandParams* out, int b)
{
    EngineHandle* handle = usable_handle(owner);
    if (handle == nullptr || out == nullptr || static_cast<unsigned>(b) > 4u)
        return;
    std::memmove(out, &areas[handle->instance].params.bands[b], sizeof(MultibandBandParams));
}

void engine_set_stereo_wide(EngineHandle** owner, const SwParams* block)
{
    EngineHandle* handle = usable_handle(owner);
    if (handle == nullptr || block == nullptr)
        return;
    const int slot = handle->instance;
    copy_to_previous_if_tracking(slot);
    std::memmove(&areas[slot].params.sw, block, sizeof(SwParams));
    sw_set_params(slot, &areas[slot].params.sw);
}

void engine_refresh_gain_offsets(EngineHandle* handle)
{
    if (handle == nullptr || !engine_slot_valid(handle->instance))
        return;
    const EngineParams& params = areas[handle->instance].params;
    int high = 0;
    // Takes the highest band from 4 down to 1 whose off word is 0. If all four are off, high stays
    // 0 and both sets of offsets come from band 0.
    for (int b = 4; b >= 1; --b) {
        if (params.bands[b].off == 0) {
            high = b;
            break;
        }
    }
    for (int t = 0; t < 4; ++t) {
        // For example, a type 0 makeup gain of 1.5 gives an offset of -0.5, and a type 1 threshold
        // of 0.5 gives 1 - 2 = -1.
        handle->lowGainOffsets[t] = 1.0f - band_gain_field(params.bands[0], t);
        handle->highGainOffsets[t] = 1.0f - band_gain_field(params.bands[high], t);
    }
}

void engine_set_sample_rate(int slot, int rate)
{
    if (!engine_slot_valid(slot))
        return;
    if (rate < kMinSampleRate || rate > kMaxSampleRate)
        return;
    // A refused rate returns above, before anything here changes.
    instance_control(slot).sampleRate = rate;
    crossfade_set_rate(instance_control(slot).switchFade, rate);
    qagc_set_sample_rate(slot, rate);
    eq_set_sample_rate(slot, rate);
    input_set_sample_rate(slot, rate);
    output_set_sample_rate(slot, rate);
    multiband_set_sample_rate(slot, rate);
    outputcomp_set_sample_rate(slot, rate);
    user_set_sample_rate(slot, rate);
    noisegate_set_sample_rate(slot, rate);
    sw_set_sample_rate(slot, rate);
    karaoke_set_sample_rate(slot, rate);
    fbx_set_sample_rate(slot, rate);
    v3d_set_sample_rate(slot, rate);
    // Written after every module has been given the rate; this is the rate that command 59
    // reports.
    instance_control(slot).reportedSampleRate = rate;
}

void engine_apply_params(int slot, const EngineParams* record)
{
    if (!engine_slot_valid(slot) || record == nullptr)
        return;
    // The record's bypass word becomes the live bypass as is, without a fade.
    instance_control(slot).bypass = record->header.bypass;
    qagc_set_params(slot, &record->qagc);
    eq_set_params(slot, &record->eq);
    input_set_params(slot, &record->input);
    output_set_params(slot, &record->output);
    multiband_set_global(slot, &record->multibandGlobal);
    // All five bands, after the global multiband settings.
    for (int b = 0; b < 5; ++b)
        multiband_set_band(slot, &record->bands[b]);
    outputcomp_set_params(slot, &record->outputcomp);
    noisegate_set_params(slot, &record->noisegate);
    sw_set_params(slot, &record->sw);
    karaoke_set_params(slot, &record->karaoke);
    fbx_set_params(slot, &record->fbx);
    pitch_set_params(slot, &record->pitch);
    v3d_set_params(slot, &record->v3d);
}

void engine_init_instance_records()
{
    for (int slot = 0; slot < kMaxInstances; ++slot) {
        // Filling with 0xFF bytes makes any field whose bytes are not all 0xFF compare as changed.
        std::memset(&areas[slot].previous, 0xFF, sizeof(EngineParams));
        std::memcpy(&areas[slot].params, &enginePresets[0], sizeof(EngineParams));
        // Every slot is listed here while activeCount stays 0, until the next rebuild.
        activeList[slot] = slot;
    }
}

void engine_global_init()
{
    if (initialised)
        return;
    initialised = true;
    // Records get preset 0 before the modules are initialised. control_init_all runs after them,
    // and only then is every slot given kInitialSampleRate.
    init_engine_info();
    engine_init_instance_records();
    dynamics_build_curves();
    multiband_global_init();
    eq_global_init();
    qagc_init();
    outputcomp_init();
    input_global_init();
    user_global_init();
    output_global_init();
    noisegate_global_init();
    sw_init();
    karaoke_init();
    fbx_global_init();
    pitch_global_init();
    v3d_init();
    control_init_all();
    for (int slot = 0; slot < kMaxInstances; ++slot)
        engine_set_sample_rate(slot, kInitialSampleRate);
    // Loads preset m into slot m, so each load reports command 1 through commandHook; the hook
    // must therefore be installed before this call.
    for (int m = 0; m < kPresetCount; ++m)
        engine_load_preset(m, m);
    // Turned on last, so none of the set-up counts as a tracked change.
    changeTracking = 1;
}

const EngineMeters* engine_meters(int slot)
{
    // Null for a slot outside 0..19.
    return engine_slot_valid(slot) ? &areas[slot].meters : nullptr;
}
