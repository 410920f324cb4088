// The host's view of the parameters and the state chunk: what a VST2 host
// sees in the displays and the chunk bytes after it moves a parameter or
// hands a chunk back.
#include "render.h"
#include "test_signal.h"
#include "vst2_host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

using namespace tovan::host;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Chunk offsets: the engine record starts at 552.
constexpr std::size_t kRecord = 552;
// Four floats of low-band gain offsets, one per band type, with the high band's four following 16
// bytes later.
constexpr std::size_t kLowOffsets = kRecord + 3048;
constexpr std::size_t kHighOffsets = kRecord + 3064;
// Band b's record starts at kBand + b * 152; within it, +4 holds the band type and +148 its off
// word, as `neutralChunk` writes them.
constexpr std::size_t kBand = kRecord + 1024;  // + 152 per band
constexpr std::size_t kBandBytes = 152;

// Reads through memcpy, so any offset works whatever the alignment; `at + 4` must lie within the
// chunk.
float floatAt(const Bytes& b, std::size_t at) {
    float v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
std::int32_t int32At(const Bytes& b, std::size_t at) {
    std::int32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
void putFloat(Bytes& b, std::size_t at, float v) { std::memcpy(b.data() + at, &v, 4); }
void putInt32(Bytes& b, std::size_t at, std::int32_t v) { std::memcpy(b.data() + at, &v, 4); }

// Decibels to linear gain, so 6 dB gives about 1.995 and -6 dB about 0.501.
float dbToGain(float db) { return std::pow(10.0f, 0.05f * db); }

class PluginState : public testing::Test {
protected:
    Vst2Library library{TOVAN_PLUGIN_PATH};
    // Members are built in declaration order, so `library` exists before the instance is opened
    // from it.
    std::unique_ptr<Vst2Plugin> plugin = library.open();

    // A chunk whose band gains are 1 with zero offsets, so a band parameter
    // at v dB writes a gain of exactly 10^(v/20).
    Bytes neutralChunk(std::int32_t outputMode, std::int32_t lowType, std::int32_t highType) {
        // Starts from the plug-in's own chunk, so the header and every field not written below
        // keep the plug-in's values.
        Bytes chunk = plugin->getChunk();
        // The output mode word: the cases use 1 where the ceiling drives a limiter and 2 where it
        // drives a clipper.
        putInt32(chunk, kRecord + 1852, outputMode);
        for (std::size_t b = 0; b < 5; ++b) {
            const std::size_t band = kBand + b * kBandBytes;
            putInt32(chunk, band + 4, b == 0 ? lowType : highType);
            // Sets the four per-type band gains to 1. With the offsets zeroed below, a parameter's
            // dB value maps straight to the stored gain.
            putFloat(chunk, band + 36, 1.0f);
            putFloat(chunk, band + 44, 1.0f);
            putFloat(chunk, band + 76, 1.0f);
            putFloat(chunk, band + 108, 1.0f);
            putInt32(chunk, band + 148, b == 0 || b == 2 ? 0 : 1);  // band 2 is the high band
        }
        for (int t = 0; t < 4; ++t) {
            putFloat(chunk, kLowOffsets + 4 * t, 0.0f);
            putFloat(chunk, kHighOffsets + 4 * t, 0.0f);
        }
        return chunk;
    }
};

}  // namespace

// Each case sets a normalised value and expects it snapped to the parameter's grid and shown as
// such. For example, parameter 1 at 0.52 snaps to 0.525, which on a range of -10 to +10 dB is
// 0.525 * 20 - 10 = 0.5 dB.
TEST_F(PluginState, DisplaysFollowTheSnappedValue) {
    struct Case {
        int index;
        float normalised;
        float snapped;
        const char* display;
    };
    const Case cases[] = {
        {0, 0.4f, 0.0f, "Enabled"}, {0, 0.6f, 1.0f, "Bypassed"},
        {1, 0.0f, 0.0f, "-10"}, {1, 0.52f, 0.525f, "0.5"}, {1, 0.9f, 0.9f, "8"},
        {2, 0.03f, 0.03f, "-9.7"}, {2, 0.554f, 0.55f, "-4.5"}, {2, 1.0f, 1.0f, "0"},
        {3, 0.0f, 0.0f, "-12"}, {3, 0.6f, 0.604167f, "2.5"}, {3, 1.0f, 1.0f, "12"},
        {4, 0.27f, 0.270833f, "-5.5"}, {4, 0.75f, 0.75f, "6"},
        {5, 0.5f, 0.5f, "6"}, {5, 0.99f, 1.0f, "12"}, {5, 0.02f, 0.0f, "0"},
        {6, 1.0f, 1.0f, "Bypassed"}, {6, 0.2f, 0.0f, "Enabled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "parameter " << c.index << " at " << c.normalised);
        plugin->setParameter(c.index, c.normalised);
        EXPECT_NEAR(plugin->getParameter(c.index), c.snapped, 1e-5f);
        EXPECT_EQ(plugin->parameter(c.index).display, c.display);
    }
}

// A fresh chunk is 4604 bytes. It holds a header float, two -1 words, a zeroed 512-byte path, the
// 2048-byte record at 552, the offsets at 3600 and a closing word at 4600.
TEST_F(PluginState, FreshChunkNamesNoProfile) {
    const Bytes chunk = plugin->getChunk();
    ASSERT_EQ(chunk.size(), 4604u);
    EXPECT_EQ(floatAt(chunk, 0), 4048.0f);
    EXPECT_EQ(int32At(chunk, 32), -1);
    EXPECT_EQ(int32At(chunk, 36), -1);
    auto zeroBetween = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            if (chunk[i] != 0)
                return false;
        return true;
    };
    EXPECT_TRUE(zeroBetween(4, 32)) << "reserved header bytes";
    EXPECT_TRUE(zeroBetween(40, 552)) << "an empty path";
    // The record ends at 552 + 2048 = 2600, and the gap up to the offsets at 3600 stays zero.
    EXPECT_TRUE(zeroBetween(kRecord + 2048, kLowOffsets)) << "block gap before the offsets";
    EXPECT_TRUE(zeroBetween(kHighOffsets + 16, 4600)) << "block tail";
    EXPECT_EQ(int32At(chunk, 4600), 66048);
}

// Each case loads a neutral chunk with its own output mode and band types, moves one parameter and
// reads back the one float it should write. For example, parameter 3 at 0.75 on ±12 dB is +6 dB,
// so the compressor band's makeup becomes 1.995 and the limiter band's threshold its reciprocal.
TEST_F(PluginState, ParameterMovesReachTheRecord) {
    struct Case {
        const char* what;
        std::int32_t outputMode, lowType, highType;
        int index;
        float normalised;
        std::size_t field;  // chunk offset of the float that changes
        float expected;
    };
    const Case cases[] = {
        {"drive", 1, 3, 3, 1, 0.8f, kRecord + 8, dbToGain(6.0f)},
        {"ceiling, limiter threshold", 1, 3, 3, 2, 0.7f, kRecord + 1860, dbToGain(-3.0f)},
        {"ceiling, limiter level", 1, 3, 3, 2, 0.7f, kRecord + 1864, dbToGain(-3.0f)},
        {"ceiling, clipper", 2, 3, 3, 2, 0.7f, kRecord + 1884, dbToGain(-3.0f)},
        {"stereo amount", 1, 3, 3, 5, 0.5f, kRecord + 1008, dbToGain(6.0f)},
        {"bass, compressor", 1, 0, 3, 3, 0.75f, kBand + 76, dbToGain(6.0f)},
        {"bass, limiter", 1, 1, 3, 3, 0.75f, kBand + 44, 1.0f / dbToGain(6.0f)},
        {"bass, clipper", 1, 2, 3, 3, 0.25f, kBand + 108, dbToGain(-6.0f)},
        {"bass, plain gain", 1, 3, 3, 3, 0.25f, kBand + 36, dbToGain(-6.0f)},
        {"treble, plain gain", 1, 3, 3, 4, 0.75f, kBand + 2 * kBandBytes + 36, dbToGain(6.0f)},
        {"treble, compressor", 1, 3, 0, 4, 0.25f, kBand + 2 * kBandBytes + 76, dbToGain(-6.0f)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto fresh = library.open();
        // After the swap the fixture drives the new instance, and the old one is released when
        // `fresh` leaves the loop body.
        plugin.swap(fresh);
        plugin->setChunk(neutralChunk(c.outputMode, c.lowType, c.highType));
        plugin->setParameter(c.index, c.normalised);
        EXPECT_NEAR(floatAt(plugin->getChunk(), c.field), c.expected, 1e-5f);
    }
}

TEST_F(PluginState, StereoSwitchAndEngineSwitchWriteTheirWords) {
    // Parameter 6 writes the widener's off word inverted, while parameter 0 writes the engine's
    // off word at +4 as it stands.
    plugin->setParameter(6, 1.0f);
    EXPECT_EQ(int32At(plugin->getChunk(), kRecord + 1020), 0) << "1 switches the widener on";
    plugin->setParameter(6, 0.0f);
    EXPECT_EQ(int32At(plugin->getChunk(), kRecord + 1020), 1);
    plugin->setParameter(0, 1.0f);
    EXPECT_EQ(int32At(plugin->getChunk(), kRecord + 4), 1);
    plugin->setParameter(0, 0.0f);
    EXPECT_EQ(int32At(plugin->getChunk(), kRecord + 4), 0);
}

// A host that reopens a project reads back the parameters the restored
// state implies; the restore is no automation and changes the state in
// nothing, and a chunk the plug-in refuses moves no parameter.
TEST_F(PluginState, RestoredChunkSetsTheParametersQuietly) {
    // Values on each parameter's grid: on, +5 dB drive, -5 dB ceiling, -6 dB
    // bass, +3 dB treble, 6 dB width, widener on.
    const float saved[7] = {1.0f, 0.75f, 0.5f, 0.25f, 0.625f, 0.5f, 1.0f};
    for (int i = 0; i < 7; ++i)
        plugin->setParameter(i, saved[i]);
    const Bytes chunk = plugin->getChunk();

    // Moves every parameter to the far side of 0.5, so that the restore must change each one back;
    // 0.5 itself goes to 1.
    for (int i = 0; i < 7; ++i)
        plugin->setParameter(i, saved[i] > 0.5f ? 0.0f : 1.0f);
    // Drops the events these moves logged, so that only events caused by `setChunk` are checked.
    plugin->clearEvents();
    plugin->setChunk(chunk);
    for (int i = 0; i < 7; ++i)
        EXPECT_NEAR(plugin->getParameter(i), saved[i], 1e-6f) << "parameter " << i;
    EXPECT_EQ(plugin->getChunk(), chunk) << "the restored state is kept as it came";
    EXPECT_TRUE(plugin->events().empty()) << "no automation, no begin or end of an edit";

    Bytes refused = chunk;
    // An off word of 2 gets the chunk refused. The drive, marked 0.125, shows whether any of its
    // record got through.
    putInt32(refused, kRecord + 916, 2);  // the equaliser's off word
    putFloat(refused, kRecord + 8, 0.125f);
    plugin->setChunk(refused);
    for (int i = 0; i < 7; ++i)
        EXPECT_NEAR(plugin->getParameter(i), saved[i], 1e-6f) << "parameter " << i;
    EXPECT_EQ(floatAt(plugin->getChunk(), kRecord + 8), floatAt(chunk, kRecord + 8));
    EXPECT_TRUE(plugin->events().empty());
}

// Builds a full chunk with slot 6, index 12, a path and a low offset, then restores it in three
// layouts: the full 4604 bytes, the bare 2048-byte record, and the 2568 bytes from offset 32
// without the header float or offsets.
TEST_F(PluginState, RestoresEachLayout) {
    Bytes full = plugin->getChunk();
    putInt32(full, 32, 6);
    putInt32(full, 36, 12);
    std::memcpy(full.data() + 40, "/projects/a.qtmf", 17);
    putFloat(full, kLowOffsets, 0.125f);

    // A fresh instance may inherit its slot's last record, so each restore
    // marks the record's input gain with a value of its own.
    auto withGain = [](Bytes chunk, std::size_t recordAt, float gain) {
        putFloat(chunk, recordAt + 8, gain);
        return chunk;
    };
    auto restoredFrom = [&](const Bytes& chunk) {
        auto fresh = library.open();
        fresh->setChunk(chunk);
        return fresh->getChunk();
    };

    const Bytes fullMarked = withGain(full, kRecord, 0.375f);
    EXPECT_EQ(restoredFrom(fullMarked), fullMarked);

    // In the bare layout the record starts at 0, so its input gain sits at offset 8.
    const Bytes bare = withGain(Bytes(full.begin() + kRecord, full.begin() + kRecord + 2048), 0, 0.25f);
    Bytes back = restoredFrom(bare);
    EXPECT_EQ(floatAt(back, kRecord + 8), 0.25f);
    EXPECT_EQ(int32At(back, 32), -1) << "a bare record carries no profile";

    // Starting at 32 puts the record at 552 - 32 = 520 within the slice, which ends right after
    // it.
    const Bytes unheaded = withGain(Bytes(full.begin() + 32, full.begin() + 32 + 520 + 2048), 520, 0.3125f);
    back = restoredFrom(unheaded);
    EXPECT_EQ(floatAt(back, kRecord + 8), 0.3125f);
    EXPECT_EQ(int32At(back, 32), 6);
    EXPECT_EQ(int32At(back, 36), 12);
    EXPECT_STREQ(reinterpret_cast<const char*>(back.data() + 40), "/projects/a.qtmf");
    EXPECT_NE(floatAt(back, kLowOffsets), 0.125f) << "offsets come only with the full block";

    // The full layout with a refused record: the record is not taken, yet slot, index and path
    // still come back.
    Bytes invalid = withGain(full, kRecord, 0.4375f);
    putInt32(invalid, kRecord + 916, 2);  // the equaliser's off word
    back = restoredFrom(invalid);
    EXPECT_NE(floatAt(back, kRecord + 8), 0.4375f);
    EXPECT_LE(int32At(back, kRecord + 916), 1);
    EXPECT_EQ(int32At(back, 32), 6);
    EXPECT_EQ(int32At(back, 36), 12);
    EXPECT_STREQ(reinterpret_cast<const char*>(back.data() + 40), "/projects/a.qtmf");
}

// Random and damaged chunks, then audio: the plug-in neither crashes nor
// puts a NaN or infinity into its output.
TEST_F(PluginState, HostileChunksLeaveTheOutputFinite) {
    const Bytes good = plugin->getChunk();
    const AudioData signal = makeTestSignal(44100, 0.05);
    plugin->activate(44100.0, 512);
    std::vector<float> inL(signal.channels[0].begin(), signal.channels[0].begin() + 512);
    std::vector<float> inR(signal.channels[1].begin(), signal.channels[1].begin() + 512);
    std::vector<float> outL(512), outR(512);
    float* inputs[] = {inL.data(), inR.data()};
    float* outputs[] = {outL.data(), outR.data()};

    // A fixed seed, so a failing round repeats on every run.
    std::mt19937 random(4604);
    std::uniform_int_distribution<int> size(0, 6000);
    std::uniform_int_distribution<int> byte(0, 255);
    // Header floats: non-finite, huge, the value a fresh chunk holds, another round size and near
    // misses, taken in turn by `round % 8`.
    const float headers[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -1e30f, 1e30f, 4048.0f, 2048.0f, 0.0f, 4047.5f};
    for (int round = 0; round < 300; ++round) {
        Bytes chunk;
        // One round in three is random bytes of 0 to 6000. The others are the good chunk with a
        // new header and six record bytes overwritten, and every third round is also cut short.
        if (round % 3 == 0) {
            chunk.resize(static_cast<std::size_t>(size(random)));
            for (auto& b : chunk)
                b = static_cast<std::uint8_t>(byte(random));
        } else {
            chunk = good;
            putFloat(chunk, 0, headers[round % 8]);
            // Damage a few bytes of the record: floats become anything.
            for (int k = 0; k < 6; ++k)
                chunk[kRecord + static_cast<std::size_t>(byte(random)) * 8] = static_cast<std::uint8_t>(byte(random));
            if (round % 3 == 2)
                chunk.resize(static_cast<std::size_t>(size(random)) % chunk.size());
        }
        plugin->setChunk(chunk);
        // The same 512 frames play after every chunk, and the check runs each round, so the first
        // failure names its round and frame.
        plugin->processReplacing(inputs, outputs, 512);
        for (int i = 0; i < 512; ++i)
            ASSERT_TRUE(std::isfinite(outL[i]) && std::isfinite(outR[i])) << "round " << round << " frame " << i;
    }
    plugin->deactivate();
}
