// Instance slots, block lookup, validity and change tracking, and the control
// functions the processor uses.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "control.h"
#include "engine.h"
#include "instances.h"
#include "presets.h"

namespace {

// Every test starts from an initialised engine with an empty slot table.
class EngineInstances : public ::testing::Test {
protected:
    // engine_global_init runs before every test, but a second call changes nothing (see
    // EngineInit.SecondGlobalInitDoesNothing), so slot records written by one test are still there
    // in the next; only the slot table is emptied here.
    void SetUp() override
    {
        commandHook = engine_command;
        eventHook = engine_event_callback;
        engine_global_init();
        engine_free_all_slots();
    }
    // Each handle is released through its own vector entry, the same address stored as its owner,
    // so the engine can clear that entry as it does in RegistrationTakesLowestFreeSlot.
    void TearDown() override
    {
        for (auto& h : handles)
            engine_release_instance(&h);
        engine_free_all_slots();
    }

    // Returns the address of the vector entry rather than the handle, because the control
    // functions take an EngineHandle** and release clears the entry it is given.
    EngineHandle** registerHandle()
    {
        auto* handle = new EngineHandle();
        handles.push_back(handle);
        // The owner must be set before registering, since releasing the instance later writes
        // nullptr through this pointer.
        handle->owner = &handles.back();
        handle->instance = engine_register_instance(handle);
        // A full table gives slot -1, and then params stays unset. Block id 2 is the whole
        // 2048-byte live record at offset 0 (see BlockTableGivesPlaceAndSize).
        if (handle->instance >= 0)
            handle->params = static_cast<EngineParams*>(engine_param_block(2, handle->instance, nullptr));
        return &handles.back();
    }

    // Reserved up front: each handle's owner pointer points into this vector.
    std::vector<EngineHandle*> handles = [] { std::vector<EngineHandle*> v; v.reserve(32); return v; }();
};

long minor_page_faults_of_this_thread()
{
    // usage is zero-initialised, so a failed getrusage reads as zero faults. RUSAGE_THREAD counts
    // only the calling thread, which keeps other threads' faults out of the measurement.
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// memcpy writes the word without alignment or aliasing concerns; offset + 4 must stay within the
// 2048-byte record.
void setWord(EngineParams& record, size_t offset, uint32_t value)
{
    std::memcpy(reinterpret_cast<uint8_t*>(&record) + offset, &value, 4);
}

}  // namespace

// Blocks 3 through 51 lie end to end across the 2048-byte record, for example 3 covers 0..8 and 5
// covers 8..24, and 51 ends at 2012 + 36 = 2048. Block 23 sits inside block 21, since both end at
// 1852 (1784 + 68 and 1024 + 828), and 51 and 52 share one place.
TEST(EngineRecord, BlockTableGivesPlaceAndSize)
{
    engine_global_init();
    struct Case { int id; long offset; int size; };
    const Case cases[] = {
        {1, 0, 2048}, {2, 0, 2048}, {0x82, 0, 2048}, {3, 0, 8}, {5, 8, 16}, {7, 24, 28},
        {9, 52, 48}, {11, 100, 596}, {13, 696, 60}, {15, 756, 164}, {17, 920, 28},
        {19, 948, 76}, {21, 1024, 828}, {23, 1784, 68}, {27, 1852, 48}, {41, 1900, 64},
        {43, 1964, 36}, {49, 2000, 12}, {51, 2012, 36}, {52, 2012, 36},
    };
    // Offsets are measured from slot 4's live record; engine_param_block must return addresses
    // inside that same record.
    const auto* record = reinterpret_cast<const uint8_t*>(&instance_area(4).params);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        int size = -1;
        const auto* place = static_cast<const uint8_t*>(engine_param_block(c.id, 4, &size));
        ASSERT_NE(place, nullptr);
        EXPECT_EQ(place - record, c.offset);
        EXPECT_EQ(size, c.size);
    }
}

TEST(EngineRecord, StagingAndUnknownIds)
{
    engine_global_init();
    struct Case { int id; int size; };
    // These ids name blocks that lie outside the live record, so the table above does not give
    // them an offset; only their sizes are checked.
    for (auto c : {Case{25, 152}, Case{29, 116}, Case{32, 4}, Case{36, 4}, Case{38, 20},
                   Case{40, 4}, Case{47, 80}, Case{53, 524}, Case{56, 4}, Case{58, 4}, Case{59, 232}}) {
        SCOPED_TRACE(c.id);
        int size = 0;
        EXPECT_NE(engine_param_block(c.id, 0, &size), nullptr);
        EXPECT_EQ(size, c.size);
    }
    // An unknown id returns nullptr and also resets size to 0, which is why size starts at 99.
    for (int id : {0, 30, 31, 34, 46, 54, 60, 127}) {
        SCOPED_TRACE(id);
        int size = 99;
        EXPECT_EQ(engine_param_block(id, 0, &size), nullptr);
        EXPECT_EQ(size, 0);
    }
    // Block 29 and engine_meters(0) return the same address.
    EXPECT_EQ(engine_param_block(29, 0, nullptr), engine_meters(0));
    // Engine-wide staging is shared by every slot; a slot outside 0..19 gets nothing.
    EXPECT_EQ(engine_param_block(39, 0, nullptr), engine_param_block(39, 7, nullptr));
    // Slots -1 and 20 fall outside the table, so even the whole-record block 2 returns nullptr.
    EXPECT_EQ(engine_param_block(2, -1, nullptr), nullptr);
    EXPECT_EQ(engine_param_block(2, 20, nullptr), nullptr);
}

TEST(EngineRecord, ValidityTestReadsFourteenWordsUnsigned)
{
    // Each offset is the last word of one block: 4 = 8 - 4 for block 3, 20 = 24 - 4 for block 5,
    // and so on up to 2044 = 2048 - 4 for block 51. 1848 is the last word of both 21 and 23, so
    // there are fourteen words for fifteen blocks.
    const size_t offWords[] = {4, 20, 48, 96, 752, 916, 944, 1020, 1848, 1896, 1960, 1996, 2008, 2044};
    EngineParams base = enginePresets[0];
    ASSERT_TRUE(engine_params_valid(&base));
    for (size_t offset : offWords) {
        // 0xFFFFFFFF would be -1 if the word were read as signed, so rejecting it shows the check
        // is unsigned. Writing 1 afterwards must make the record valid again.
        for (uint32_t bad : {2u, 0xFFFFFFFFu}) {
            SCOPED_TRACE(offset);
            EngineParams record = base;
            setWord(record, offset, bad);
            EXPECT_FALSE(engine_params_valid(&record));
            setWord(record, offset, 1);
            EXPECT_TRUE(engine_params_valid(&record));
        }
    }
    struct Case { uint32_t firSet; bool valid; };
    // The word at 2040, inside block 51, accepts 0 through 9. 0x80000000 is rejected as well,
    // which again points to an unsigned comparison.
    for (auto c : {Case{0, true}, Case{9, true}, Case{10, false}, Case{0x80000000u, false}}) {
        EngineParams record = base;
        setWord(record, 2040, c.firSet);
        EXPECT_EQ(engine_params_valid(&record), c.valid) << c.firSet;
    }
    // Other fields are not examined.
    EngineParams garbage = base;
    // Offset 8 is the first word of block 5, not an off word.
    setWord(garbage, 8, 0xFFFFFFFFu);
    EXPECT_TRUE(engine_params_valid(&garbage));
    EXPECT_FALSE(engine_params_valid(nullptr));
}

TEST_F(EngineInstances, ChangeTrackingComparesBitsWithPreviousCopy)
{
    EngineHandle** h = registerHandle();
    const int slot = (*h)->instance;
    InstanceParamArea& area = instance_area(slot);
    engine_set_enabled(h, true);  // copies params into previous
    // input.gain was just copied into previous, so it reports no change.
    EXPECT_EQ(engine_param_changed(&area.params.input.gain, slot), 0);

    area.params.eq.bands[0].gain = 0.0f;
    area.previous.eq.bands[0].gain = 0.0f;
    EXPECT_EQ(engine_param_changed(&area.params.eq.bands[0].gain, slot), 0);
    // 0.0f and -0.0f compare equal as floats but differ in the sign bit, and a bitwise comparison
    // reports the difference.
    area.params.eq.bands[0].gain = -0.0f;
    EXPECT_EQ(engine_param_changed(&area.params.eq.bands[0].gain, slot), 1);

    // A field outside the live record has no previous copy: it counts as changed.
    EXPECT_EQ(engine_param_changed(&area.bandStaging.threshold, slot), 1);
    // The four bytes at 2046 would run past the record's 2048 bytes, so this address is treated
    // like one outside the record.
    EXPECT_EQ(engine_param_changed(reinterpret_cast<uint8_t*>(&area.params) + 2046, slot), 1);
    // An invalid slot has no previous copy, so the change is always reported.
    EXPECT_EQ(engine_param_changed(&area.params.input.gain, -1), 1);
}

TEST_F(EngineInstances, LoadingTheSamePresetTwiceFindsNothingChanged)
{
    EngineHandle** h = registerHandle();
    const int slot = (*h)->instance;
    engine_load_preset(5, slot);
    engine_load_preset(5, slot);
    // After the second load, the previous copy and the live record both hold preset 5's bytes.
    EXPECT_EQ(std::memcmp(&instance_area(slot).params, &instance_area(slot).previous, 2048), 0);
    EXPECT_EQ(std::memcmp(&instance_area(slot).params, &enginePresets[5], 2048), 0);
}

TEST_F(EngineInstances, EachSlotStartsWithItsOwnPreset)
{
    for (int m = 0; m < kMaxInstances; ++m) {
        // Slots never written since set-up still hold preset m. Tests may
        // have touched some slots; slot 7 and above stay untouched here.
        if (m < 7) continue;
        SCOPED_TRACE(m);
        EXPECT_EQ(std::memcmp(&instance_area(m).params, &enginePresets[m], 2048), 0);
    }
    // changeTracking must still be 1 after set-up.
    EXPECT_EQ(changeTracking, 1);
}

TEST_F(EngineInstances, RegistrationTakesLowestFreeSlot)
{
    // Slots are handed out in order 0 to 19. The 21st handle gets -1 and the active count does not
    // grow.
    for (int i = 0; i < kMaxInstances; ++i)
        EXPECT_EQ((*registerHandle())->instance, i);
    EXPECT_EQ(engine_active_count(), 20);
    EngineHandle** extra = registerHandle();
    EXPECT_EQ((*extra)->instance, -1);
    EXPECT_EQ(engine_active_count(), 20);

    engine_release_instance(&handles[3]);
    EXPECT_EQ(handles[3], nullptr);  // the owner's pointer is cleared, no second delete
    EXPECT_EQ(engine_active_count(), 19);
    // The active list stays compact, so after slot 3 is released, list index 3 holds slot 4.
    EXPECT_EQ(engine_active_instance(3), 4);
    EXPECT_EQ((*registerHandle())->instance, 3);

    // A handle without a slot is refused by every control function.
    engine_set_enabled(extra, false);
    engine_set_input_gain(extra, 2.0f);
    MultibandBandParams band{};
    engine_get_band(extra, &band, 0);
    // The refused get leaves the caller's struct untouched.
    EXPECT_EQ(band.bandNumber, 0);
    EXPECT_FALSE(engine_load_bank_record(extra, reinterpret_cast<const uint8_t*>(&enginePresets[0]), 2048, 0));
    // handles[20] is the extra handle. Its release leaves the count at 20, held by slots 0..19
    // with 3 re-registered.
    engine_release_instance(&handles[20]);  // slot -1: deleted without touching the table
    EXPECT_EQ(engine_active_count(), 20);
}

TEST_F(EngineInstances, ActiveListAfterReleaseInTheMiddle)
{
    for (int i = 0; i < 5; ++i)
        registerHandle();
    engine_release_instance(&handles[3]);
    EXPECT_EQ(engine_active_count(), 4);
    const int expected[] = {0, 1, 2, 4};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(engine_active_instance(i), expected[i]);
    // An index outside the list returns 0, which is also a real slot number.
    EXPECT_EQ(engine_active_instance(20), 0);
    EXPECT_EQ(engine_active_instance(-1), 0);
}

TEST_F(EngineInstances, LoadPresetOutsideRangeChangesNothing)
{
    // Slot 0 is used without registering a handle. Preset indices and slot indices of 20 and -1
    // are all refused.
    EngineParams before = instance_area(0).params;
    engine_load_preset(20, 0);
    engine_load_preset(-1, 0);
    engine_load_preset(0, 20);
    engine_load_preset(0, -1);
    EXPECT_EQ(std::memcmp(&before, &instance_area(0).params, 2048), 0);
}

TEST_F(EngineInstances, BankRecordLoadingChecksImageAndValidity)
{
    EngineHandle** h = registerHandle();
    const int slot = (*h)->instance;
    engine_load_preset(0, slot);
    // The image holds four consecutive records, presets 10 to 13, so record n starts at byte n *
    // 2048.
    std::vector<uint8_t> image(4 * 2048);
    for (int n = 0; n < 4; ++n)
        std::memcpy(image.data() + n * 2048, &enginePresets[10 + n], 2048);

    struct Case { const char* what; int n; int64_t bytes; bool corrupt; bool loads; };
    // Record 2 needs bytes 4096..6144, which lie beyond a 4096-byte image. Record 3 needs bytes up
    // to 8192, one more than 8191. The corrupt case sets block 19's off word (offset 944) to 2.
    const Case cases[] = {
        {"negative record", -1, 8192, false, false},
        {"record beyond a short image", 2, 4096, false, false},
        {"record cut off by the image end", 3, 8191, false, false},
        {"invalid off word", 3, 8192, true, false},
        {"good record", 1, 4096, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> copy = image;
        if (c.corrupt)
            setWord(*reinterpret_cast<EngineParams*>(copy.data() + 3 * 2048), 944, 2);
        const EngineParams before = instance_area(slot).params;
        EXPECT_EQ(engine_load_bank_record(h, copy.data(), c.bytes, c.n), c.loads);
        // A refused record leaves the live record exactly as it was before the call.
        const void* expected = c.loads ? static_cast<const void*>(&enginePresets[10 + c.n]) : &before;
        EXPECT_EQ(std::memcmp(&instance_area(slot).params, expected, 2048), 0);
        // The band parameters' offsets follow the record that is now live.
        EXPECT_FLOAT_EQ((*h)->lowGainOffsets[0], 1.0f - instance_area(slot).params.bands[0].makeupGain);
    }
}

TEST_F(EngineInstances, GainOffsetsFollowBandTypeFields)
{
    EngineHandle** h = registerHandle();
    const int slot = (*h)->instance;
    EngineParams record = enginePresets[0];
    for (int b = 1; b < 5; ++b)
        record.bands[b].off = 1;
    record.bands[0].makeupGain = 1.5f;
    record.bands[0].limiterThreshold = 0.5f;
    record.bands[0].clipperOutputGain = 0.25f;
    record.bands[0].plainGain = 2.0f;
    engine_set_params(h, &record);
    engine_refresh_gain_offsets(*h);
    // The values follow 1 minus each band type's gain: 1 - 1.5 = -0.5 (makeupGain), 1 - 1/0.5 = -1
    // (limiterThreshold), 1 - 0.25 = 0.75 (clipperOutputGain), and 1 - 2 = -1 (plainGain).
    const float expected[4] = {-0.5f, -1.0f, 0.75f, -1.0f};
    for (int t = 0; t < 4; ++t) {
        EXPECT_FLOAT_EQ((*h)->lowGainOffsets[t], expected[t]) << t;
        EXPECT_FLOAT_EQ((*h)->highGainOffsets[t], expected[t]) << t;  // bands 1..4 all off
    }

    // The high band is the highest active band of 1..4.
    record.bands[2].off = 0;
    record.bands[2].plainGain = 0.5f;
    engine_set_params(h, &record);
    engine_refresh_gain_offsets(*h);
    // Band 2's plainGain of 0.5 gives 1 - 0.5 = 0.5 for type 3.
    EXPECT_FLOAT_EQ((*h)->highGainOffsets[3], 0.5f);
    (void)slot;
}

TEST_F(EngineInstances, GainOffsetsStayFiniteForHostileRecords)
{
    EngineHandle** h = registerHandle();
    EngineParams record = enginePresets[0];
    // Each value is written to both the limiter threshold and the makeup gain, so 0 and 1e-30 test
    // division and NaN and infinity test propagation.
    const float hostile[] = {0.0f, -1.0f, NAN, INFINITY, 1e-30f};
    for (float value : hostile) {
        SCOPED_TRACE(value);
        record.bands[0].limiterThreshold = value;
        record.bands[0].makeupGain = value;
        engine_set_params(h, &record);
        engine_refresh_gain_offsets(*h);
        for (int t = 0; t < 4; ++t)
            EXPECT_TRUE(std::isfinite((*h)->lowGainOffsets[t])) << t;
    }
    // Zero threshold is clamped to the limiter's lowest threshold 0.031623.
    record.bands[0].limiterThreshold = 0.0f;
    engine_set_params(h, &record);
    engine_refresh_gain_offsets(*h);
    // 1 - 1/0.031623 ≈ -30.62. makeupGain is still 1e-30 from the loop, but it does not affect
    // index 1.
    EXPECT_NEAR((*h)->lowGainOffsets[1], 1.0f - 1.0f / 0.031623f, 1e-3f);
}

TEST_F(EngineInstances, EnabledAndInputGainWriteTheRecord)
{
    EngineHandle** h = registerHandle();
    const int slot = (*h)->instance;
    engine_set_enabled(h, false);
    // Disabling sets bypass both in the record and in the value the processor reads live.
    EXPECT_EQ(instance_area(slot).params.header.bypass, 1);
    EXPECT_EQ(engine_live_bypass(slot), 1);
    engine_set_enabled(h, true);
    EXPECT_EQ(instance_area(slot).params.header.bypass, 0);
    EXPECT_EQ(engine_live_bypass(slot), 0);

    engine_set_input_gain(h, 1.5f);
    EXPECT_FLOAT_EQ(instance_area(slot).params.input.gain, 1.5f);
}

TEST_F(EngineInstances, BandAccessIgnoresBandsOutsideRange)
{
    EngineHandle** h = registerHandle();
    const int slot = (*h)->instance;
    MultibandBandParams band{};
    band.bandNumber = 77;
    // Bands 5 and -1 are outside 0..4, so neither get nor set touches anything.
    engine_get_band(h, &band, 5);
    engine_get_band(h, &band, -1);
    EXPECT_EQ(band.bandNumber, 77);
    const EngineParams before = instance_area(slot).params;
    engine_set_band(h, &band, 5);
    EXPECT_EQ(std::memcmp(&before, &instance_area(slot).params, 2048), 0);
    engine_get_band(h, &band, 2);
    band.plainGain = 0.7f;
    engine_set_band(h, &band, 2);
    EXPECT_FLOAT_EQ(instance_area(slot).params.bands[2].plainGain, 0.7f);
}

TEST_F(EngineInstances, SampleRateOutsideRangeIsIgnored)
{
    EngineHandle** h = registerHandle();
    const int slot = (*h)->instance;
    const EngineParams before = instance_area(slot).params;
    engine_set_sample_rate(slot, 48000);
    EXPECT_EQ(engine_sample_rate(slot), 48000);
    // 7999 and 768001 lie just outside the accepted range. Refused rates leave the previous rate
    // in place.
    for (int bad : {0, -44100, 7999, 768001}) {
        engine_set_sample_rate(slot, bad);
        EXPECT_EQ(engine_sample_rate(slot), 48000) << bad;
    }
    engine_set_sample_rate(slot, 96000);
    EXPECT_EQ(engine_sample_rate(slot), 96000);
    EXPECT_EQ(instance_control(slot).reportedSampleRate, 96000);
    // The rate is kept outside the parameter record, whose bytes stay unchanged.
    EXPECT_EQ(std::memcmp(&before, &instance_area(slot).params, 2048), 0);
    // The slot is set back to 44100 because slot state outlives the test.
    engine_set_sample_rate(slot, 44100);
}

TEST_F(EngineInstances, PresetLoadThroughCommandRefreshesGainOffsets)
{
    EngineHandle** h = registerHandle();
    const int slot = (*h)->instance;
    engine_load_preset(2, slot);  // limiter bands
    const float threshold = enginePresets[2].bands[0].limiterThreshold;
    // Loading a preset must refresh the offsets without an explicit engine_refresh_gain_offsets
    // call. Index 1 is 1 - 1/threshold.
    EXPECT_FLOAT_EQ((*h)->lowGainOffsets[1], 1.0f - 1.0f / threshold);
}

// An instance opened into a running session must not drop out: a new
// occupant's first chunk, of whatever length, meets no memory the engine
// has not touched before. (A fault on fresh memory costs microseconds; the
// echo's rings, emptied at every restart though the echo was off, once
// cost about forty.) A first run of code the process has never run may
// still fault, so every profile runs once on a slot of its own first.
TEST_F(EngineInstances, FirstChunkOfANewOccupantTouchesNoFreshMemory)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer maps its shadow memory as it goes";
#endif
    // Interleaved stereo, long enough for the largest chunk.
    std::vector<float> chunk(2 * kMaxChunkFrames);
    for (size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = 0.3f * std::sin(0.01f * static_cast<float>(i));
    EngineHandle** warm = registerHandle();
    const int warmSlot = (*warm)->instance;
    engine_set_sample_rate(warmSlot, 48000);
    // Every preset is run at both the shortest and the longest chunk length, so every code path
    // has run once before anything is measured.
    for (int preset = 0; preset < kPresetCount; ++preset) {
        engine_load_preset(preset, warmSlot);
        for (int frames : {64, kMaxChunkFrames}) {
            std::vector<float> s = chunk;
            engine_process_block(warm, s.data(), nullptr, frames, 2);
        }
    }
    // Slot warmSlot gets back its own preset, matching EachSlotStartsWithItsOwnPreset.
    engine_load_preset(warmSlot, warmSlot);

    for (int n = 1; n < kMaxInstances; ++n) {
        EngineHandle** h = registerHandle();
        const int slot = (*h)->instance;
        engine_set_sample_rate(slot, 48000);
        // Odd slots get 64 frames and even slots get kMaxChunkFrames, so both lengths are met by
        // fresh slots.
        const int frames = n % 2 != 0 ? 64 : kMaxChunkFrames;
        // The copy is made before the first fault count is read, so its own allocation is not
        // counted.
        std::vector<float> s = chunk;
        const long before = minor_page_faults_of_this_thread();
        engine_process_block(h, s.data(), nullptr, frames, 2);
        EXPECT_LE(minor_page_faults_of_this_thread() - before, 4) << "slot " << slot << ", " << frames << " frames";
    }
}

TEST(EngineInit, SecondGlobalInitDoesNothing)
{
    engine_global_init();
    instance_area(19).params.input.gain = 0.123f;
    engine_global_init();
    EXPECT_FLOAT_EQ(instance_area(19).params.input.gain, 0.123f);
    // Slot 19 is restored from preset 19 so later tests still find it untouched.
    instance_area(19).params = enginePresets[19];
}
