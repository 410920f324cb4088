// The state chunk: the written blob, the three layouts a restore reads, and
// hostile chunks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "PluginProcessor.h"
#include "ProcessorParameters.h"
#include "StateBlob.h"
#include "TestFolders.h"
#include "presets.h"

namespace
{
using Bytes = std::vector<uint8_t>;

// Each test gets a fresh processor and a temporary documents folder; the helpers read and write
// the engine record, the gain offsets and the profile fields directly, so a test can set up a
// state, save it and check what a restore brings back.
class StateChunk : public ::testing::Test
{
protected:
    void SetUp() override
    {
        processor = std::make_unique<QuorvaneXarAudioProcessor>();
        // The helpers dereference the engine handle, so a processor without an engine slot stops
        // the test here.
        ASSERT_TRUE (processor->hasEngineInstance());
    }

    // The live record the processor saves from and restores into; writing through it bypasses the
    // parameters.
    EngineParams& record() { return *processor->engineHandle->params; }
    EngineHandle& handle() { return *processor->engineHandle.get(); }

    // Copies the chunk out of the JUCE block so tests can index and compare it as plain bytes.
    Bytes save()
    {
        juce::MemoryBlock block;
        processor->getStateInformation (block);
        const auto* data = static_cast<const uint8_t*> (block.getData());
        return Bytes (data, data + block.getSize());
    }

    // An exactly sized copy, so a read past the end is a read past the data.
    void restore (const Bytes& blob)
    {
        // An empty blob still gets a one-byte buffer, so the pointer passed is never null while
        // the size passed stays 0.
        auto exact = std::make_unique<uint8_t[]> (blob.empty() ? 1 : blob.size());
        std::memcpy (exact.get(), blob.data(), blob.size());
        processor->setStateInformation (exact.get(), static_cast<int> (blob.size()));
    }

    // Entry t gets base plus t, so setOffsets(0.25, -0.5) gives 0.25 to 3.25 and -0.5 to 2.5, and
    // no two entries on a side share a value.
    void setOffsets (float low, float high)
    {
        for (int t = 0; t < 4; ++t)
        {
            handle().lowGainOffsets[t] = low + static_cast<float> (t);
            handle().highGainOffsets[t] = high + static_cast<float> (t);
        }
    }

    // Sets the three profile fields the chunk carries beside the record; these tests use -1 for no
    // slot and no built-in index.
    void setProfileFields (int32_t slot, int32_t index, const juce::String& path)
    {
        processor->userProfileSlot = slot;
        processor->builtInProfileIndex = index;
        processor->userProfilePath = path;
    }

    // A valid record that differs from every built-in preset.
    static EngineParams distinctRecord()
    {
        // Starting from a preset keeps the record valid; only the input gain is moved.
        EngineParams r = enginePresets[4];
        r.input.gain = 0.4321f;
        return r;
    }

    static Bytes bytesOf (const EngineParams& r)
    {
        // The record's raw bytes, padding included, as the chunk stores them at offset 552 or as a
        // bare-record chunk.
        const auto* p = reinterpret_cast<const uint8_t*> (&r);
        return Bytes (p, p + sizeof r);
    }

    // Compares bytes rather than fields, so NaN fields and padding must match exactly too.
    bool recordIs (const EngineParams& expected) { return std::memcmp (&record(), &expected, sizeof expected) == 0; }

    ScopedDocumentsFolder documents;
    std::unique_ptr<QuorvaneXarAudioProcessor> processor;
};

// Unaligned reads go through memcpy; the caller keeps at + 4 within the blob, since nothing here
// checks it.
int32_t int32At (const Bytes& b, size_t at)
{
    int32_t v;
    std::memcpy (&v, b.data() + at, 4);
    return v;
}

float floatAt (const Bytes& b, size_t at)
{
    float v;
    std::memcpy (&v, b.data() + at, 4);
    return v;
}

void putFloat (Bytes& b, size_t at, float v) { std::memcpy (b.data() + at, &v, 4); }
void putInt32 (Bytes& b, size_t at, int32_t v) { std::memcpy (b.data() + at, &v, 4); }

// Checks the half-open range [from, to).
bool allZero (const Bytes& b, size_t from, size_t to)
{
    for (size_t i = from; i < to; ++i)
        if (b[i] != 0)
            return false;
    return true;
}
} // namespace

TEST_F (StateChunk, WrittenBlobHasItsLayout)
{
    // Low entries become 0.25 to 3.25 and high entries -0.5 to 2.5, each checked at its own offset
    // below.
    setOffsets (0.25f, -0.5f);
    setProfileFields (-1, -1, {});
    const Bytes blob = save();
    // Checked below: a 4-byte header, zeros to 32, slot at 32, index at 36, a 512-byte path at 40,
    // the 2048-byte record at 552, 1000 zero bytes, four low and four high offsets at 3600 and
    // 3616, zeros to 4600 and a 4-byte tail.
    ASSERT_EQ (blob.size(), 4604u);
    EXPECT_EQ (Bytes (blob.begin(), blob.begin() + 4), (Bytes { 0x00, 0x00, 0x7D, 0x45 }));
    EXPECT_TRUE (allZero (blob, 4, 32));
    EXPECT_EQ (int32At (blob, 32), -1);
    EXPECT_EQ (int32At (blob, 36), -1);
    EXPECT_TRUE (allZero (blob, 40, 552)) << "an empty path is 512 zero bytes";
    // The record block holds the live record byte for byte.
    EXPECT_EQ (std::memcmp (blob.data() + 552, &record(), 2048), 0);
    EXPECT_TRUE (allZero (blob, 552 + 2048, 552 + 3048));
    for (int t = 0; t < 4; ++t)
    {
        // Offset 552 + 3048 is 3600, and entry t of each side lies 4 * t further on.
        EXPECT_EQ (floatAt (blob, 552 + 3048 + 4 * t), 0.25f + static_cast<float> (t));
        EXPECT_EQ (floatAt (blob, 552 + 3064 + 4 * t), -0.5f + static_cast<float> (t));
    }
    EXPECT_TRUE (allZero (blob, 552 + 3080, 4600));
    EXPECT_EQ (Bytes (blob.end() - 4, blob.end()), (Bytes { 0x00, 0x02, 0x01, 0x00 }));
}

TEST_F (StateChunk, PathFieldIsCutToWholeCharactersAndTerminated)
{
    setProfileFields (-1, -1, juce::String::repeatedString ("a", 600));
    Bytes blob = save();
    // From 600 one-byte characters, 511 are kept and the 512th byte is the terminator, so a string
    // read stops inside the field.
    EXPECT_EQ (std::string (reinterpret_cast<const char*> (blob.data() + 40)), std::string (511, 'a'));

    // Two-byte characters: 255 of them fill 510 bytes, the 256th does not fit.
    setProfileFields (-1, -1, juce::String::repeatedString (juce::String::fromUTF8 ("\xc3\xa9"), 300));
    blob = save();
    EXPECT_EQ (std::strlen (reinterpret_cast<const char*> (blob.data() + 40)), 510u);
}

TEST_F (StateChunk, RoundTripRestoresRecordOffsetsAndProfile)
{
    const EngineParams saved = distinctRecord();
    record() = saved;
    setOffsets (0.125f, -0.375f);
    // A path with two- and three-byte UTF-8 characters, so the round trip also checks the
    // encoding.
    const auto path = juce::String::fromUTF8 ("/tmp/Gr\xc3\xbc\xc3\x9f" "e/\xe6\x9b\xb2.qtmf");
    setProfileFields (3, 5, path);
    const Bytes blob = save();

    // Everything the blob carries is overwritten, so each check below can only pass through the
    // restore.
    record() = enginePresets[0];
    setOffsets (9.0f, 9.0f);
    setProfileFields (-1, -1, "/elsewhere");

    restore (blob);
    EXPECT_TRUE (recordIs (saved));
    // Entry t is base plus t: 0.125 + 2 = 2.125 and -0.375 + 3 = 2.625.
    EXPECT_EQ (handle().lowGainOffsets[2], 2.125f);
    EXPECT_EQ (handle().highGainOffsets[3], 2.625f);
    EXPECT_EQ (processor->userProfileSlot, 3);
    EXPECT_EQ (processor->builtInProfileIndex, 5);
    EXPECT_EQ (processor->userProfilePath, path);
    auto* drive = processor->valueTreeState->getParameter ("XarDrive");
    // The restore also moves the Drive parameter to the restored input gain in decibels, compared
    // in the parameter's 0..1 range.
    EXPECT_EQ (drive->getValue(), drive->convertTo0to1 (gainToDecibels (saved.input.gain)));
    // Saving again reproduces the blob byte for byte, so a restore adds or loses nothing.
    EXPECT_EQ (save(), blob);
}

// Offsets no band type could have given (a damaged project: NaN, infinite,
// absurd) are worked out from the restored record instead, as a profile load
// would; the others come back as saved. The Low knob then reads 0 dB on the
// unchanged band and moves it by its own step, and the next save writes the
// repaired offsets.
TEST_F (StateChunk, DamagedGainOffsetsAreWorkedOutFromTheRecord)
{
    record() = distinctRecord();
    // Offsets worked out from the distinct record serve as the reference for both the repaired and
    // the kept entries.
    engine_refresh_gain_offsets (&handle());
    // A copy of the whole handle, taken before the cases overwrite the live offsets.
    const EngineHandle fromRecord = handle();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();

    // kept says whether a restore keeps the damaged value as saved or replaces it with the value
    // worked out from the record.
    struct Case { const char* name; float offset; bool kept; };
    const Case cases[] = {
        { "NaN", nan, false }, { "infinite", inf, false }, { "minus infinite", -inf, false },
        { "huge", 1e30f, false }, { "hugely negative", -1e30f, false },
        { "a gain of -40 dB past polarity", 40.0f, false }, { "a gain of +31 dB", -35.0f, false },
        { "small", -0.5f, true }, { "limiter at +30 dB", -30.0f, true }, { "inverted -24 dB", 16.0f, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Reset for each case, so every restore starts from the same record.
        record() = distinctRecord();
        for (int t = 0; t < 4; ++t)
        {
            // One damaged entry per side; the rest stay valid and must survive.
            handle().lowGainOffsets[t] = t == 0 ? c.offset : fromRecord.lowGainOffsets[t] + 0.25f;
            handle().highGainOffsets[t] = t == 3 ? c.offset : fromRecord.highGainOffsets[t] - 0.25f;
        }
        // Saved with one damaged entry per side; the live offsets are then overwritten, so only
        // the restore can bring the expected values back.
        const Bytes blob = save();
        setOffsets (7.0f, 7.0f);

        restore (blob);
        // Entry 0 of the low side and entry 3 of the high side carry the case value.
        EXPECT_EQ (handle().lowGainOffsets[0], c.kept ? c.offset : fromRecord.lowGainOffsets[0]);
        EXPECT_EQ (handle().highGainOffsets[3], c.kept ? c.offset : fromRecord.highGainOffsets[3]);
        for (int t = 1; t < 4; ++t)
            EXPECT_EQ (handle().lowGainOffsets[t], fromRecord.lowGainOffsets[t] + 0.25f) << t;
        for (int t = 0; t < 3; ++t)
            EXPECT_EQ (handle().highGainOffsets[t], fromRecord.highGainOffsets[t] - 0.25f) << t;
        // The next chunk must hold the repaired values, not the damaged ones, in bytes 3600 to
        // 3632.
        const Bytes again = save();
        for (size_t at = 552 + 3048; at < 552 + 3080; at += 4)
            EXPECT_TRUE (std::isfinite (floatAt (again, at))) << at;
    }

    // Band 0 of the record is as its profile left it: with repaired offsets
    // the Low knob reads 0 dB and +1 dB adds its step, not a cut of 19 dB.
    record() = distinctRecord();
    // Every low entry is damaged at once, so none can be kept.
    for (int t = 0; t < 4; ++t)
        handle().lowGainOffsets[t] = nan;
    restore (save());
    auto* low = processor->valueTreeState->getParameter ("XarLowGain");
    // Read back in decibels through the parameter's own range.
    EXPECT_EQ (low->convertFrom0to1 (low->getValue()), 0.0f);
    const MultibandBandParams before = record().bands[0];
    // Moving the knob to +1 dB must act on band 0 of the record.
    low->setValueNotifyingHost (low->convertTo0to1 (1.0f));
    ASSERT_EQ (before.type, 0);
    // Type 0 raises makeupGain by the linear step from 0 dB to +1 dB, decibelsToGain(1) minus 1,
    // on top of its previous value.
    EXPECT_NEAR (record().bands[0].makeupGain, before.makeupGain + decibelsToGain (1.0f) - 1.0f, 1e-5f);
}

namespace
{
// What a VST2 host hears from the processor: automation and gestures.
struct HostEar : juce::AudioProcessorListener
{
    // Counts each parameter change the processor reports to its listeners.
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override { ++automations; }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    // Begin and end each count, so one gesture adds 2.
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int) override { ++gestures; }
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int) override { ++gestures; }
    int automations = 0;
    int gestures = 0;
};

// A record whose values sit between the parameters' steps, with gain
// offsets of zero: the band fields are the band gains themselves.
EngineParams offGridRecord()
{
    // Starts from preset 0 and changes only fields that map onto the parameters checked in the
    // test below.
    EngineParams r = enginePresets[0];
    r.header.bypass = 1;
    r.input.gain = 1.2f;                    // 1.58 dB
    r.outputcomp.mode = 1;
    r.outputcomp.limiterOutputLevel = 0.5f; // -6.02 dB
    r.bands[0].type = 3;
    r.bands[0].plainGain = 1.4f;            // 2.92 dB
    r.bands[3].off = 1;
    r.bands[4].off = 1;
    r.bands[2].off = 0;                     // the high band
    r.bands[2].type = 0;
    r.bands[2].makeupGain = 0.7f;           // -3.1 dB
    r.sw.width = 2.1f;                      // 6.44 dB
    r.sw.bypass = 0;                        // widener on
    return r;
}
} // namespace

// After a restore the host shows and automates what the restored record
// implies, without hearing of it as automation it did not make, and the
// record stays exactly as restored (no snapping to the parameters' steps).
TEST_F (StateChunk, ParametersFollowTheRestoredRecordQuietly)
{
    // Offsets of zero let the band gains be read straight from the band fields.
    record() = offGridRecord();
    for (int t = 0; t < 4; ++t)
        handle().lowGainOffsets[t] = handle().highGainOffsets[t] = 0.0f;
    const Bytes blob = save();

    // Moves every parameter, so both the record and the parameters differ from the blob before the
    // restore.
    for (const char* id : ParameterIds::all)
        processor->valueTreeState->getParameter (id)->setValueNotifyingHost (0.1f);
    ASSERT_FALSE (recordIs (offGridRecord()));

    HostEar host;
    // The listener is attached only around the restore, so any report made during it counts
    // against the test.
    processor->addListener (&host);
    restore (blob);
    processor->removeListener (&host);

    struct Case { const char* id; float value; };
    // Each parameter shows the record's value rounded to its step, e.g. an input gain of 1.58 dB
    // as 1.5 and a width of 6.44 dB as 6.5, in both the parameter and its raw value.
    for (const auto& c : { Case { "XarBypassed", 1.0f }, Case { "XarDrive", 1.5f }, Case { "XarCeiling", -6.0f },
                           Case { "XarLowGain", 3.0f }, Case { "XarHighGain", -3.0f },
                           Case { "kParamXarStereoWide", 6.5f }, Case { "kParamXarStereoBypassed", 1.0f } })
    {
        SCOPED_TRACE (c.id);
        auto* parameter = dynamic_cast<juce::AudioParameterFloat*> (processor->valueTreeState->getParameter (c.id));
        EXPECT_FLOAT_EQ (parameter->get(), c.value);
        EXPECT_FLOAT_EQ (processor->valueTreeState->getRawParameterValue (c.id)->load(), c.value);
    }
    // The rounded parameters are not written back into the record.
    EXPECT_TRUE (recordIs (offGridRecord()));
    EXPECT_EQ (save(), blob);
    EXPECT_EQ (host.automations, 0);
    EXPECT_EQ (host.gestures, 0);
    // The successful restore is counted once.
    EXPECT_EQ (processor->getStateRestoreCount(), 1u);

    // Moving a parameter afterwards works on the restored record as usual.
    processor->valueTreeState->getParameter ("XarDrive")->setValueNotifyingHost (0.75f);
    // 0.75 of the Drive parameter's range is expected to give 5 dB, which the record holds as a
    // linear gain.
    EXPECT_FLOAT_EQ (record().input.gain, decibelsToGain (5.0f));
}

TEST_F (StateChunk, RefusedRestoreLeavesTheParametersAlone)
{
    // The off-grid record, made invalid by one field value that the restore refuses.
    EngineParams refused = offGridRecord();
    refused.noisegate.off = 7;
    // Normalized values of the first seven parameter ids, read after each is moved to 0.3.
    std::array<float, 7> values {};
    for (size_t i = 0; i < values.size(); ++i)
    {
        auto* parameter = processor->valueTreeState->getParameter (ParameterIds::all[i]);
        parameter->setValueNotifyingHost (0.3f);
        values[i] = parameter->getValue();
    }
    const EngineParams moved = record();

    // Refused twice: once as a bare record and once inside a full chunk saved from the current
    // state.
    restore (bytesOf (refused));
    Bytes full = save();
    std::memcpy (full.data() + 552, &refused, sizeof refused);
    restore (full);

    for (size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ (processor->valueTreeState->getParameter (ParameterIds::all[i])->getValue(), values[i]) << i;
    EXPECT_TRUE (recordIs (moved));
    // Neither refused restore is counted.
    EXPECT_EQ (processor->getStateRestoreCount(), 0u);
}

// Every layout a restore reads, told apart by the blob's size and header.
TEST_F (StateChunk, RestoreReadsEachLayout)
{
    // For each layout, the cases say whether the incoming record, the offsets and the profile
    // fields land.
    const EngineParams incoming = distinctRecord();
    EngineParams invalid = incoming;
    invalid.eq.off = 2;

    // A full 4604-byte chunk with the given header and record, slot 7, index 11, a path and
    // offsets of 0.5 and -0.5.
    auto fullBlob = [&] (float headerSize, const EngineParams& r) {
        Bytes b (4604, 0);
        putFloat (b, 0, headerSize);
        putInt32 (b, 32, 7);
        putInt32 (b, 36, 11);
        std::memcpy (b.data() + 40, "/restored.qtmf", 14);
        std::memcpy (b.data() + 552, &r, sizeof r);
        for (int t = 0; t < 4; ++t)
        {
            putFloat (b, 552 + 3048 + 4 * t, 0.5f);
            putFloat (b, 552 + 3064 + 4 * t, -0.5f);
        }
        return b;
    };
    // The same profile fields and record without the 32-byte header, so the record starts at 520
    // and is cut to fit size; 2568 is 520 plus the 2048-byte record.
    auto unheadedBlob = [&] (size_t size) {
        Bytes b (size, 0);
        putInt32 (b, 0, 7);
        putInt32 (b, 4, 11);
        std::memcpy (b.data() + 8, "/restored.qtmf", 14);
        std::memcpy (b.data() + 520, &incoming, std::min (sizeof incoming, size - 520));
        return b;
    };
    Bytes bare = bytesOf (incoming);
    // 1000 bytes of a record are too few to read as one.
    Bytes shortBare (bare.begin(), bare.begin() + 1000);
    // A full chunk whose header says 4048 but whose bytes stop at 4000, so the offsets at 3600 to
    // 3632 are present but the block is incomplete.
    Bytes cutFull = fullBlob (4048.0f, incoming);
    cutFull.resize (4000);

    struct Case
    {
        const char* what;
        Bytes blob;
        bool record, offsets, profile;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // A header of zero, a negative, NaN, infinite or huge value loses the record and offsets but
    // still takes the profile; a header of 2048, or one larger than the blob, takes the record
    // without the offsets.
    const Case cases[] = {
        { "full blob", fullBlob (4048.0f, incoming), true, true, true },
        { "header says 2048", fullBlob (2048.0f, incoming), true, false, true },
        { "header says 0", fullBlob (0.0f, incoming), false, false, true },
        { "header says -5", fullBlob (-5.0f, incoming), false, false, true },
        { "header NaN", fullBlob (nan, incoming), false, false, true },
        { "header infinite", fullBlob (inf, incoming), false, false, true },
        { "header 1e30", fullBlob (1e30f, incoming), false, false, true },
        { "header beyond the blob", fullBlob (5000.0f, incoming), true, false, true },
        { "block cut short", cutFull, true, false, true },
        { "invalid record", fullBlob (4048.0f, invalid), false, false, true },
        { "bare record", bare, true, false, false },
        { "short bare record", shortBare, false, false, false },
        { "profile and record", unheadedBlob (2568), true, false, true },
        { "profile and short block", unheadedBlob (2100), false, false, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // The state before each restore: with setOffsets(3, 3), low entry 0 is 3 and high entry 3
        // is 3 + 3 = 6, which is what a restore that skips the offsets leaves.
        record() = enginePresets[0];
        setOffsets (3.0f, 3.0f);
        setProfileFields (-1, -1, {});
        restore (c.blob);
        EXPECT_TRUE (recordIs (c.record ? incoming : enginePresets[0]));
        EXPECT_EQ (handle().lowGainOffsets[0], c.offsets ? 0.5f : 3.0f);
        EXPECT_EQ (handle().highGainOffsets[3], c.offsets ? -0.5f : 6.0f);
        EXPECT_EQ (processor->userProfileSlot, c.profile ? 7 : -1);
        EXPECT_EQ (processor->builtInProfileIndex, c.profile ? 11 : -1);
        // Untouched profile fields stay at -1, -1 and an empty path, as set above.
        EXPECT_EQ (processor->userProfilePath, c.profile ? "/restored.qtmf" : "");
    }
}

TEST_F (StateChunk, PathFieldIsReadOnlyWithinItsBytes)
{
    Bytes blob = save();
    ASSERT_GE (blob.size(), 552u);
    // All 512 path bytes are set, with no terminator anywhere in the field.
    std::fill (blob.begin() + 40, blob.begin() + 552, 'p');  // no terminator
    restore (blob);
    // The read stops at 512 bytes and does not run on into the record at 552.
    EXPECT_EQ (processor->userProfilePath, juce::String::repeatedString ("p", 512));

    // Eleven bytes, two of them invalid as UTF-8, with no terminator; the rest of the field stays
    // filled.
    std::memcpy (blob.data() + 40, "/bad\xff\xfe.qtmf", 11);
    putInt32 (blob, 32, 4);
    restore (blob);
    EXPECT_EQ (processor->userProfilePath, "") << "a path that is not UTF-8 is refused";
    // Refusing the path does not refuse the other profile fields.
    EXPECT_EQ (processor->userProfileSlot, 4);
}

// Random sizes and bytes, plus full-size blobs with wild headers: nothing
// crashes, and the record is either kept or replaced by a valid one.
TEST_F (StateChunk, HostileChunksNeverBreakTheRecord)
{
    // A fixed seed makes every round repeatable.
    std::mt19937 random (20261217);
    std::uniform_int_distribution<int> size (0, 6000);
    std::uniform_int_distribution<int> byte (0, 255);
    const Bytes good = save();
    const float headers[] = { std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity(),
                              3e9f, -3e9f, 2147483520.0f, 4048.9f, 2048.0f, 1.0f };
    for (int round = 0; round < 400; ++round)
    {
        Bytes blob;
        // Even rounds use a random size and random bytes; odd rounds cut the saved chunk to under
        // 4700 bytes, set a header from the list and overwrite eight random bytes.
        if (round % 2 == 0)
        {
            blob.resize (static_cast<size_t> (size (random)));
            for (auto& b : blob)
                b = static_cast<uint8_t> (byte (random));
        }
        else
        {
            blob = good;
            blob.resize (static_cast<size_t> (size (random)) % 4700);
            if (blob.size() >= 4)
                putFloat (blob, 0, headers[round / 2 % 8]);
            for (int k = 0; k < 8 && ! blob.empty(); ++k)
                blob[static_cast<size_t> (byte (random) * 17) % blob.size()] = static_cast<uint8_t> (byte (random));
        }
        restore (blob);
        // Whatever the restore did, the record must still pass engine_params_valid.
        ASSERT_TRUE (engine_params_valid (&record())) << "round " << round;
    }
    // A null pointer with a positive size, then a negative size; the test only needs these calls
    // to return.
    processor->setStateInformation (nullptr, 100);
    processor->setStateInformation (good.data(), -5);
}

// A processor that found no free engine slot has no record: its chunk says
// so with a block size of 0, and a restore takes only the profile fields.
TEST (StateWithoutEngine, ChunkCarriesNoRecord)
{
    ScopedDocumentsFolder documents;
    std::vector<std::unique_ptr<QuorvaneXarAudioProcessor>> holders;
    // Takes every engine slot, so the next processor finds none.
    while (engine_active_count() < kMaxInstances)
        holders.push_back (std::make_unique<QuorvaneXarAudioProcessor>());
    QuorvaneXarAudioProcessor extra;
    ASSERT_FALSE (extra.hasEngineInstance());

    extra.userProfileSlot = 2;
    juce::MemoryBlock block;
    extra.getStateInformation (block);
    // The chunk keeps its full size even without an engine.
    ASSERT_EQ (block.getSize(), 4604u);
    const Bytes blob (static_cast<const uint8_t*> (block.getData()),
                      static_cast<const uint8_t*> (block.getData()) + block.getSize());
    // The header carries a block size of 0.
    EXPECT_EQ (floatAt (blob, 0), 0.0f);
    EXPECT_EQ (int32At (blob, 32), 2);

    Bytes other = blob;
    putInt32 (other, 32, 9);
    // A header of 4048 claims a record, but without an engine only the slot comes back.
    putFloat (other, 0, 4048.0f);
    extra.setStateInformation (other.data(), static_cast<int> (other.size()));
    EXPECT_EQ (extra.userProfileSlot, 9);
}
