// The state chunk: getStateInformation writes the 4604-byte blob,
// setStateInformation reads it and the two shorter layouts of older saves.
//
// Both run on the host's chunk thread under controlMutex; each takes the
// callback lock only around its copy of the record and offsets (applying the
// parameter changes still pending first), and the restore moves the
// parameters and reports the latency afterwards, with neither held. A chunk
// from a project file is untrusted input: every read is bounded by the size
// the host gave.
#include "PluginProcessor.h"

#include <cmath>
#include <cstring>

#include "StateBlob.h"
#include "primitives/numeric.h"

namespace
{
int32_t readInt32 (const uint8_t* at)
{
    return static_cast<int32_t> (juce::ByteOrder::littleEndianInt (at));
}

float readFloat32 (const uint8_t* at)
{
    const uint32_t bits = juce::ByteOrder::littleEndianInt (at);
    float value;
    std::memcpy (&value, &bits, sizeof value);
    return value;
}

// The header's block size, truncated toward zero. NaN, infinities and values
// beyond the int range have no meaningful size and read as -1 (ignored).
int headerBlockSize (float size)
{
    if (! (size > -2147483648.0f && size < 2147483648.0f))
        return -1;
    return static_cast<int> (size);
}

// The path up to its first zero byte, never beyond the field. A path that is
// not valid UTF-8 was not written by us and names no file we could open.
juce::String readPathField (const uint8_t* field)
{
    const auto* text = reinterpret_cast<const char*> (field);
    const auto* zero = static_cast<const uint8_t*> (std::memchr (field, 0, StateBlob::pathBytes));
    const int length = zero != nullptr ? static_cast<int> (zero - field) : StateBlob::pathBytes;
    if (! juce::CharPointer_UTF8::isValidString (text, length))
        return {};
    return juce::String::fromUTF8 (text, length);
}

// The gains a band's gain field can hold, whatever its type: from +24 dB
// with the polarity inverted (a clipper output or plain gain of -15.85) up to
// the reciprocal of the limiter's lowest threshold (+30 dB).
constexpr float lowestBandGain = -kLargestFieldGain;
constexpr float highestBandGain = 1.0f / 0.031623f;

// An offset is 1 minus a band's gain at the profile's load.
bool isProducibleGainOffset (float offset)
{
    return std::isfinite (offset) && offset >= 1.0f - highestBandGain && offset <= 1.0f - lowestBandGain;
}

// The saved offsets, each checked: one that no band could have given (NaN
// from a damaged project, an absurd value) is worked out again from the
// restored record, as a profile load does, so it can neither silence a band
// at the next move of its knob nor be saved again.
void restoreGainOffsets (EngineHandle& handle, const uint8_t* saved)
{
    engine_refresh_gain_offsets (&handle);
    for (int t = 0; t < 4; ++t)
    {
        const float low = readFloat32 (saved + 4 * t);
        const float high = readFloat32 (saved + 16 + 4 * t);
        if (isProducibleGainOffset (low))
            handle.lowGainOffsets[t] = low;
        if (isProducibleGainOffset (high))
            handle.highGainOffsets[t] = high;
    }
}

struct ParsedState
{
    bool hasProfileFields = false;
    int32_t profileSlot = -1;
    int32_t builtInProfileIndex = -1;
    juce::String profilePath;
    const uint8_t* block = nullptr;
    int blockBytes = 0;     // what the blob really holds of the block
    int declaredBytes = 0;  // what its header or layout says
};

ParsedState parseState (const uint8_t* data, int size)
{
    ParsedState state;
    if (size <= StateBlob::bareRecordLimit)
    {
        state.block = data;
        state.blockBytes = state.declaredBytes = size;
        return state;
    }

    int position = 0;
    if (size > StateBlob::longestUnheadedBlob)
    {
        state.declaredBytes = headerBlockSize (readFloat32 (data));
        position = StateBlob::headerBytes;
    }
    state.hasProfileFields = true;
    state.profileSlot = readInt32 (data + position);
    state.builtInProfileIndex = readInt32 (data + position + 4);
    state.profilePath = readPathField (data + position + 8);
    position += StateBlob::profileFieldBytes;
    if (size <= StateBlob::longestUnheadedBlob)
        state.declaredBytes = size - position;

    state.block = data + position;
    state.blockBytes = juce::jlimit (0, size - position, state.declaredBytes);
    return state;
}
} // namespace

void QuorvaneXarAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    const std::lock_guard<std::mutex> control (controlMutex);
    auto* handle = engineHandle.get();
    const bool hasRecord = hasEngineInstance() && handle->params != nullptr;

    EngineStateBlock emptyBlock {};
    auto* block = handle != nullptr ? reinterpret_cast<EngineStateBlock*> (handle->stateScratch) : &emptyBlock;
    std::memset (block, 0, sizeof (EngineStateBlock));
    if (hasRecord)
    {
        // Only the copy is made under the callback lock; the blob is written
        // (and allocated) after it is released.
        const juce::ScopedLock audio (getCallbackLock());
        applyPendingParameterChanges();
        std::memcpy (&block->record, handle->params, sizeof (EngineParams));
        std::memcpy (block->lowGainOffsets, handle->lowGainOffsets, sizeof block->lowGainOffsets);
        std::memcpy (block->highGainOffsets, handle->highGainOffsets, sizeof block->highGainOffsets);
    }

    char path[StateBlob::pathBytes] = {};
    userProfilePath.copyToUTF8 (path, sizeof path);

    destData.reset();
    juce::MemoryOutputStream out (destData, false);
    // A processor without an engine instance has no record to save; a block
    // size of 0 makes a restore keep the profile fields and skip the block,
    // instead of loading a record of zeros.
    out.writeFloat (hasRecord ? static_cast<float> (StateBlob::engineBlockBytes) : 0.0f);
    out.writeRepeatedByte (0, 28);
    out.writeInt (userProfileSlot);
    out.writeInt (builtInProfileIndex);
    out.write (path, sizeof path);
    out.write (block, sizeof (EngineStateBlock));
    out.writeInt (StateBlob::versionWord);
    out.flush();
}

void QuorvaneXarAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 0)
        return;
    const auto state = parseState (static_cast<const uint8_t*> (data), sizeInBytes);

    ParameterValues restoredValues;
    {
        const std::lock_guard<std::mutex> control (controlMutex);
        // The profile fields come back even when the record is refused.
        if (state.hasProfileFields)
        {
            userProfileSlot = state.profileSlot;
            builtInProfileIndex = state.builtInProfileIndex;
            userProfilePath = state.profilePath;
        }

        if (state.blockBytes < kRecordBytes || ! hasEngineInstance())
            return;
        EngineParams record;
        std::memcpy (&record, state.block, sizeof record);
        if (! engine_params_valid (&record))
            return;
        // Offsets only from a complete block: a shorter one was cut before them.
        const bool hasOffsets = state.declaredBytes == StateBlob::engineBlockBytes
                                && state.blockBytes == StateBlob::engineBlockBytes;
        const juce::ScopedLock audio (getCallbackLock());
        applyPendingParameterChanges();
        engine_set_params (engineHandle.address(), &record);
        if (hasOffsets)
            restoreGainOffsets (*engineHandle.get(), state.block + offsetof (EngineStateBlock, lowGainOffsets));
        // Read with the offsets in place: the band parameters are relative to them.
        restoredValues = parameterValuesOf (*engineHandle->params);
    }
    // A host that reopens a project shows, automates and saves what the
    // restored record implies, not what the parameters held before.
    followRestoredRecord (restoredValues);
    reportLatency();
}
