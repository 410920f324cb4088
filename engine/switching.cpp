// Faded switching of bypass, presets and sample rate, and the fade commands.
//
// A faded operation sets a fade action on each affected slot and starts its
// fade-out. The audio path runs the action once the slot is silent; from
// there the operation goes on in deferred steps, each run by the audio path
// after a countdown of chunks (of any slot), until the slots fade in again:
//
//   idle -> fading out -> silent (fade action) -> deferred steps
//        -> held silent until the group fades in -> fading in -> idle
//
// A slot held by engine_fade_out takes part in the operations but stays
// silent until engine_fade_in releases it.
#include <atomic>
#include <cstdint>

#include "command.h"
#include "control.h"
#include "instances.h"

namespace {

int32_t smoothSwitching = 0;

// Arguments of the operation under way. A command writes them before it
// starts the slot's fade, while the slot's audio is kept out; the steps read
// them later on the audio thread.
int32_t bypassSlot = -1;
int32_t bypassWord = 0;  // copied from the caller's header: its memory may be gone by the time the step runs
int32_t presetSlot = -1;
int32_t presetNumber = 0;
int32_t bankFirst = 0;
int32_t bankPosition = 0;
int32_t rateValue = 0;
int32_t ratePosition = 0;
// Counted by the fade actions of every active slot, which may run on
// several audio threads: exactly one of them sees the last count.
std::atomic<int32_t> bankFaded{0};
std::atomic<int32_t> rateFaded{0};

// Replaces whatever step was pending.
void schedule(PendingAction step, int32_t chunks) {
    pendingCountdown.store(chunks, std::memory_order_release);
    pendingAction.store(step, std::memory_order_release);
}

FadeState& fade_of(int slot) { return instance_control(slot).fade; }

void start_faded_operation(int slot, void (*action)(int)) {
    FadeState& fade = fade_of(slot);
    fade.action = action;
    // A held slot is silent already: its action runs with its next chunk.
    if (fade.hold == 0) {
        fade.phase = kFadeOut;
        fade.gain = 1.0f;
    }
}

// Starts the fade-in of a slot left silent (or still fading out) by an
// operation; a held slot stays silent.
void fade_in_unless_held(int slot) {
    if (!engine_slot_valid(slot)) return;
    FadeState& fade = fade_of(slot);
    const bool silentOrFadingOut =
        fade.phase == kFadeOut || fade.phase == kFadeSilent || fade.phase == kFadeSilentUntilGroup;
    if (fade.hold == 0 && silentOrFadingOut) {
        fade.phase = kFadeIn;
        fade.gain = 0.0f;
    }
}

void hold_until_fade_in(int slot) {
    if (!engine_slot_valid(slot)) return;
    FadeState& fade = fade_of(slot);
    if (fade.hold == 0) fade.phase = kFadeSilentUntilGroup;
}

// Preset `first + position`, or -1 (which loads nothing) when the sum
// leaves the range of presets, also when it would overflow.
int bank_preset(int32_t first, int32_t position) {
    const int64_t preset = static_cast<int64_t>(first) + position;
    return preset >= 0 && preset < kPresetCount ? static_cast<int>(preset) : -1;
}

// ---- bypass ------------------------------------------------------------

void deferred_bypass_fade_in() { fade_in_unless_held(bypassSlot); }

void deferred_bypass_apply() {
    if (engine_slot_valid(bypassSlot)) instance_control(bypassSlot).bypass = bypassWord;
    schedule(deferred_bypass_fade_in, 2);
}

void deferred_bypass_faded(int /*slot*/) { schedule(deferred_bypass_apply, 1); }

// ---- one preset --------------------------------------------------------

void deferred_preset_fade_in() { fade_in_unless_held(presetSlot); }

void deferred_preset_apply() {
    engine_load_preset(presetNumber, presetSlot);
    hold_until_fade_in(presetSlot);
    schedule(deferred_preset_fade_in, 2);
}

void deferred_preset_faded(int /*slot*/) { schedule(deferred_preset_apply, 1); }

// ---- every active instance ---------------------------------------------

void deferred_group_fade_in() {
    for (int i = 0; i < engine_active_count(); ++i) fade_in_unless_held(engine_active_instance(i));
}

void hold_group_until_fade_in() {
    for (int i = 0; i < engine_active_count(); ++i) hold_until_fade_in(engine_active_instance(i));
    schedule(deferred_group_fade_in, 2);
}

// Counted by the fade action of each instance of a group operation: the
// last one to fall silent schedules the first change.
void count_silent(std::atomic<int32_t>& faded, PendingAction firstChange) {
    if (faded.fetch_add(1, std::memory_order_acq_rel) + 1 == engine_active_count()) schedule(firstChange, 1);
}

// One change per chunk, in slot order; after the last the group waits to fade in.
void continue_group(int32_t& position, PendingAction nextChange) {
    position += 1;
    if (position < engine_active_count())
        schedule(nextChange, 1);
    else
        hold_group_until_fade_in();
}

void deferred_bank_apply_next() {
    engine_load_preset(bank_preset(bankFirst, bankPosition), engine_active_instance(bankPosition));
    continue_group(bankPosition, deferred_bank_apply_next);
}

void deferred_bank_faded(int /*slot*/) { count_silent(bankFaded, deferred_bank_apply_next); }

void deferred_rate_apply_next() {
    engine_set_sample_rate(engine_active_instance(ratePosition), rateValue);
    continue_group(ratePosition, deferred_rate_apply_next);
}

void deferred_rate_faded(int /*slot*/) { count_silent(rateFaded, deferred_rate_apply_next); }

void start_group_operation(void (*action)(int)) {
    for (int i = 0; i < engine_active_count(); ++i) start_faded_operation(engine_active_instance(i), action);
}

}  // namespace

void engine_set_smooth_switching(int32_t on) { smoothSwitching = on; }

int32_t engine_smooth_switching() { return smoothSwitching; }

void engine_fade_out(int slot) {
    if (!engine_slot_valid(slot)) return;
    // A slot that was silent already starts a new fade-out from full gain.
    fade_of(slot) = FadeState{kFadeOut, 1.0f, 1, nullptr};
}

void engine_fade_in(int slot) {
    if (!engine_slot_valid(slot)) return;
    fade_of(slot).hold = 0;
    fade_in_unless_held(slot);
}

void engine_switch_bypass_faded(int slot, int32_t bypass) {
    if (!engine_slot_valid(slot) || slot >= engine_active_count()) return;
    bypassWord = bypass;
    bypassSlot = slot;
    start_faded_operation(slot, deferred_bypass_faded);
}

void engine_switch_preset(int slot, int preset) {
    if (!engine_slot_valid(slot) || slot >= engine_active_count()) return;
    if (smoothSwitching == 0) {
        engine_load_preset(preset, slot);
        return;
    }
    presetNumber = preset;
    presetSlot = slot;
    start_faded_operation(slot, deferred_preset_faded);
}

void engine_load_presets_all(int first) {
    if (smoothSwitching == 0) {
        for (int i = 0; i < engine_active_count(); ++i) engine_load_preset(bank_preset(first, i), engine_active_instance(i));
        return;
    }
    bankFirst = first;
    bankPosition = 0;
    bankFaded.store(0, std::memory_order_relaxed);
    start_group_operation(deferred_bank_faded);
}

void engine_set_rate_all(int rate) {
    if (smoothSwitching == 0) {
        for (int i = 0; i < engine_active_count(); ++i) engine_set_sample_rate(engine_active_instance(i), rate);
        return;
    }
    rateValue = rate;
    ratePosition = 0;
    rateFaded.store(0, std::memory_order_relaxed);
    start_group_operation(deferred_rate_faded);
}
