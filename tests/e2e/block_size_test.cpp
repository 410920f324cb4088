// Every built-in profile sounds the same at every host block size: rendered
// through the built plug-in, each render in a fresh tovan-host process, in
// host blocks of 1, 7, 64, 512, 1000 and 4096 frames, from a mono and from a
// stereo file, the outputs match bit for bit.
#include "audio_file.h"
#include "e2e_support.h"
#include "presets.h"
#include "test_signal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

using namespace tovan::host;

namespace {

constexpr int kBlockSizes[] = {1, 7, 64, 512, 1000, 4096};
constexpr int kRate = 48000;
constexpr double kSeconds = 1.0;

// The frame at which two renders first differ in any bit, or -1.
long firstDifference(const AudioData& a, const AudioData& b) {
    for (std::size_t ch = 0; ch < a.channels.size(); ++ch) {
        const auto& x = a.channels[ch];
        const auto& y = b.channels[ch];
        const auto at = std::mismatch(x.begin(), x.end(), y.begin(),
                                      [](float p, float q) { return std::memcmp(&p, &q, sizeof p) == 0; });
        if (at.first != x.end()) return static_cast<long>(at.first - x.begin());
    }
    return -1;
}

class BuiltInProfile : public testing::TestWithParam<int> {
protected:
    // A state chunk of a bare record: the plug-in restores it as its engine record.
    void writeProfileChunk(int preset) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&enginePresets[preset]);
        e2e::writeBytes(chunkFile(), std::vector<std::uint8_t>(bytes, bytes + sizeof(EngineParams)));
    }

    std::string chunkFile() const { return dir.file("profile.chunk"); }

    AudioData render(const std::string& input, int blockFrames) {
        const std::string output = dir.file("out-" + std::to_string(blockFrames) + ".wav");
        const auto result = e2e::runHost({"render", TOVAN_PLUGIN_PATH, input, output, "--block",
                                          std::to_string(blockFrames), "--chunk", chunkFile(), "--format", "float"});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return readAudioFile(output);
    }

    e2e::TempDir dir;
};

}  // namespace

TEST_P(BuiltInProfile, RendersTheSameBitsAtEveryHostBlockSize) {
    writeProfileChunk(GetParam());
    const AudioData stereo = makeTestSignal(kRate, kSeconds);
    AudioData monoFile = stereo;
    monoFile.channels.resize(1);  // a mono file feeds both inputs of the plug-in
    const AudioData& mono = monoFile;
    for (const AudioData* input : {&mono, &stereo}) {
        SCOPED_TRACE(input->channelCount() == 1 ? "mono" : "stereo");
        const std::string file = dir.file(input->channelCount() == 1 ? "mono.wav" : "stereo.wav");
        writeAudioFile(file, *input);
        const AudioData reference = render(file, kBlockSizes[0]);
        ASSERT_EQ(reference.frameCount(), input->frameCount());
        for (int blockFrames : kBlockSizes) {
            if (blockFrames == kBlockSizes[0]) continue;
            const AudioData output = render(file, blockFrames);
            ASSERT_EQ(output.channelCount(), reference.channelCount());
            ASSERT_EQ(output.frameCount(), reference.frameCount());
            EXPECT_EQ(firstDifference(output, reference), -1) << "blocks of " << blockFrames;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EachPreset, BuiltInProfile, testing::Range(0, kPresetCount),
                         [](const testing::TestParamInfo<int>& preset) {
                             return "Preset" + std::to_string(preset.param);
                         });
