// The feedback suppressor and the pitch shifter, switched on by the record
// in a state chunk, end to end through the built plug-in: they act on the
// programme and the output stays finite and below the limiter's ceiling.
#include "render.h"
#include "test_signal.h"
#include "vst2_host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace tovan::host;

namespace {

// Places in the 4604-byte state chunk: 32-byte header, slot, index, 512-byte
// path, then the engine record.
constexpr std::size_t kRecordInChunk = 32 + 4 + 4 + 512;
constexpr std::size_t kBypassInChunk = kRecordInChunk + 4;
constexpr std::size_t kOutputcompInChunk = kRecordInChunk + 1852;
constexpr std::size_t kFbxInChunk = kRecordInChunk + 1964;
constexpr std::size_t kPitchInChunk = kRecordInChunk + 2000;
constexpr float kCeiling = 0.70794576f;  // -3 dB

void put_float(std::vector<std::uint8_t>& bytes, std::size_t at, float value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

void put_int32(std::vector<std::uint8_t>& bytes, std::size_t at, std::int32_t value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

float peak_of(const AudioData& audio) {
    float peak = 0.0f;
    for (const auto& channel : audio.channels)
        for (float v : channel) peak = std::fmax(peak, std::fabs(v));
    return peak;
}

// The engine on, the lookahead limiter at the ceiling, and both modules as
// asked: the suppressor at its most sensitive, cutting every analysis.
std::vector<std::uint8_t> chunk_with(std::vector<std::uint8_t> chunk, bool fbxOn, bool pitchOn) {
    put_int32(chunk, kBypassInChunk, 0);
    put_int32(chunk, kOutputcompInChunk + 0, 1);
    put_float(chunk, kOutputcompInChunk + 4, 1.0f);
    put_float(chunk, kOutputcompInChunk + 8, kCeiling);
    put_float(chunk, kOutputcompInChunk + 12, kCeiling);
    put_int32(chunk, kOutputcompInChunk + 20, 0);
    put_int32(chunk, kOutputcompInChunk + 44, 0);
    const std::int32_t fbx[9] = {0, 10, 20, 50, 1024, 4, 5, 10, fbxOn ? 0 : 1};
    std::memcpy(chunk.data() + kFbxInChunk, fbx, sizeof fbx);
    put_float(chunk, kPitchInChunk + 0, 1.5f);
    put_int32(chunk, kPitchInChunk + 4, 512);
    put_int32(chunk, kPitchInChunk + 8, pitchOn ? 0 : 1);
    return chunk;
}

}  // namespace

TEST(FbxPitchChunk, ModulesOnRenderFiniteAudioBelowTheCeiling) {
    Vst2Library library{TOVAN_PLUGIN_PATH};
    std::unique_ptr<Vst2Plugin> plugin = library.open();
    const std::vector<std::uint8_t> saved = plugin->getChunk();
    ASSERT_EQ(saved.size(), 4604u);
    AudioData input = makeTestSignal(44100, 3.0);
    for (auto& channel : input.channels)
        for (float& v : channel) v *= 3.0f;

    RenderOptions options;
    options.blockSize = 300;
    options.chunk = chunk_with(saved, false, false);
    const RenderResult plain = renderThrough(*plugin, input, options);

    struct Case { const char* name; bool fbx; bool pitch; };
    for (auto c : {Case{"both", true, true}, Case{"feedback suppressor", true, false}, Case{"pitch shifter", false, true}}) {
        SCOPED_TRACE(c.name);
        options.chunk = chunk_with(saved, c.fbx, c.pitch);
        const RenderResult result = renderThrough(*plugin, input, options);
        EXPECT_EQ(result.nonFiniteSamples, 0u);
        EXPECT_LE(peak_of(result.output), kCeiling * (1.0f + 1e-5f));
        EXPECT_GT(peak_of(result.output), 0.5f * kCeiling);
        EXPECT_NE(result.output.channels, plain.output.channels) << "the module acts on the programme";
    }
}
