// The engine's numbered command interface. The processor sends only the
// whole-record command (id 1, through engine_load_preset); every other id is
// accepted and reported to the event callback without further effect.
#include "engine.h"
#include "instances.h"

namespace {

constexpr int kApplyRecord = 1;
constexpr int kLoadPreset = 32;
constexpr int kLoadPresetsAll = 33;

}  // namespace

void engine_command(int id, int slot, void* data, void* reply)
{
    if (!engine_slot_valid(slot))
        return;
    if (id == kApplyRecord && data != nullptr)
        engine_apply_params(slot, static_cast<const EngineParams*>(data));
    if (eventHook)
        eventHook(id, slot, data, reply);
}

void engine_event_callback(int id, int slot, void* data, void* /*reply*/)
{
    EngineHandle* handle = engine_registered_handle(slot);
    if (handle == nullptr)
        return;
    if (id == kApplyRecord || id == kLoadPreset || id == kLoadPresetsAll)
        engine_refresh_gain_offsets(handle);
    if (handle->eventCallback)
        handle->eventCallback(id, slot, data, handle->userData);
}
