// The "Ceiling" promise, end to end through the built plug-in: however hot
// the programme, no output sample rises above the ceiling.
#include "render.h"
#include "test_signal.h"
#include "vst2_host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace tovan::host;

namespace {

// Where the output compressor's block sits in the 4604-byte state chunk:
// 32-byte header, slot, index, 512-byte path, then the engine record, in
// which the block starts at byte 1852.
constexpr std::size_t kRecordInChunk = 32 + 4 + 4 + 512;
constexpr std::size_t kOutputcompInChunk = kRecordInChunk + 1852;
constexpr std::size_t kBypassInChunk = kRecordInChunk + 4;
constexpr int kOnOffParameter = 0;
constexpr int kCeilingParameter = 2;

// The test programme driven 12 dB over full scale, with a few single-sample
// spikes and a DC step on top.
AudioData hot_programme() {
    AudioData audio = makeTestSignal(44100, 3.0);
    for (auto& channel : audio.channels) {
        for (float& v : channel) v *= 3.9810717f;
        for (std::size_t i = 5000; i < channel.size(); i += 9973) channel[i] = (i % 2 ? -1.0f : 1.0f) * 40.0f;
        for (std::size_t i = 60000; i < 64000 && i < channel.size(); ++i) channel[i] = 6.0f;
    }
    return audio;
}

float peak_of(const AudioData& audio) {
    float peak = 0.0f;
    for (const auto& channel : audio.channels)
        for (float v : channel) peak = std::fmax(peak, std::fabs(v));
    return peak;
}

void put_float(std::vector<std::uint8_t>& bytes, std::size_t at, float value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

void put_int32(std::vector<std::uint8_t>& bytes, std::size_t at, std::int32_t value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

// The test main points the plug-in's documents folder at a temporary one.
class Ceiling : public testing::Test {
protected:
    Vst2Library library{TOVAN_PLUGIN_PATH};
    std::unique_ptr<Vst2Plugin> plugin = library.open();
};

struct CeilingCase {
    float db;
    float gain;
};
const CeilingCase kCeilings[] = {{0.0f, 1.0f}, {-3.0f, 0.70794576f}, {-6.0f, 0.5011872f}};

}  // namespace

// Through the host parameter, on the profile the first instance starts with
// (built-in preset 0, the limiter mode; run on its own, the test sees exactly
// that record).
TEST_F(Ceiling, HotProgrammeStaysBelowTheCeilingParameter) {
    const AudioData input = hot_programme();
    for (const CeilingCase& c : kCeilings) {
        for (int block : {64, 512, 4096}) {
            SCOPED_TRACE(testing::Message() << c.db << " dB, blocks of " << block);
            RenderOptions options;
            options.blockSize = block;
            // A slot keeps its last occupant's record, which may have the
            // engine switched off while the new instance's parameter reads
            // on: switching it off and on again writes the record's word.
            options.parameters = {{kOnOffParameter, 1.0f}, {kOnOffParameter, 0.0f},
                                  {kCeilingParameter, (c.db + 10.0f) / 10.0f}};
            const RenderResult result = renderThrough(*plugin, input, options);
            EXPECT_EQ(result.nonFiniteSamples, 0u);
            const float peak = peak_of(result.output);
            EXPECT_LE(peak, c.gain * (1.0f + 1e-5f));
            EXPECT_GT(peak, 0.9f * c.gain) << "the limiter reaches its ceiling";
        }
    }
}

// Through the record in the state chunk: the limiter's threshold and output
// level both at the ceiling, drive 1.
TEST_F(Ceiling, HotProgrammeStaysBelowTheCeilingInTheRecord) {
    const AudioData input = hot_programme();
    const std::vector<std::uint8_t> saved = plugin->getChunk();
    ASSERT_EQ(saved.size(), 4604u);
    for (const CeilingCase& c : kCeilings) {
        SCOPED_TRACE(testing::Message() << c.db << " dB");
        std::vector<std::uint8_t> chunk = saved;
        put_int32(chunk, kBypassInChunk, 0);             // engine on
        put_int32(chunk, kOutputcompInChunk + 0, 1);    // mode: lookahead limiter
        put_float(chunk, kOutputcompInChunk + 4, 1.0f);  // drive
        put_float(chunk, kOutputcompInChunk + 8, c.gain);
        put_float(chunk, kOutputcompInChunk + 12, c.gain);
        put_int32(chunk, kOutputcompInChunk + 20, 0);   // limiter on
        put_int32(chunk, kOutputcompInChunk + 44, 0);   // module on
        RenderOptions options;
        options.chunk = chunk;
        const RenderResult result = renderThrough(*plugin, input, options);
        EXPECT_EQ(result.nonFiniteSamples, 0u);
        const float peak = peak_of(result.output);
        EXPECT_LE(peak, c.gain * (1.0f + 1e-5f));
        EXPECT_GT(peak, 0.9f * c.gain);
    }
}
