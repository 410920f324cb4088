// Built-in profiles 7 and 8 switch the spatial enhancer on in its FIR mode:
// through the built plug-in they render finite audio within their 0 dB
// ceiling, and sound different from the same profile with the enhancer off.
#include "presets.h"
#include "render.h"
#include "test_signal.h"
#include "vst2_host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace tovan::host;

namespace {

std::vector<std::uint8_t> bare_record(const EngineParams& record) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
    return std::vector<std::uint8_t>(bytes, bytes + sizeof record);
}

RenderResult render(Vst2Plugin& plugin, const AudioData& input, const EngineParams& record) {
    RenderOptions options;
    options.blockSize = 512;
    options.chunk = bare_record(record);
    return renderThrough(plugin, input, options);
}

}  // namespace

TEST(SpatialProfiles, FirModeProfilesRenderWithinTheCeilingAndAreHeard) {
    Vst2Library library{TOVAN_PLUGIN_PATH};
    const AudioData input = makeTestSignal(48000, 2.0);
    for (int preset : {6, 7}) {
        SCOPED_TRACE(preset);
        const EngineParams& profile = enginePresets[preset];
        ASSERT_EQ(profile.v3d.off, 0);
        ASSERT_EQ(profile.outputcomp.mode, 1);  // the limiter holds the ceiling
        const float ceiling = profile.outputcomp.limiterOutputLevel;
        auto plugin = library.open();
        const RenderResult on = render(*plugin, input, profile);
        EXPECT_EQ(on.nonFiniteSamples, 0u);
        float peak = 0.0f;
        for (const auto& channel : on.output.channels)
            for (float v : channel) peak = std::fmax(peak, std::fabs(v));
        EXPECT_LE(peak, ceiling * (1.0f + 1e-5f));
        EXPECT_GT(peak, 0.05f);

        EngineParams withoutEnhancer = profile;
        withoutEnhancer.v3d.off = 1;
        const RenderResult off = render(*plugin, input, withoutEnhancer);
        double difference = 0.0;
        for (int c = 0; c < 2; ++c)
            for (std::size_t i = 0; i < input.frameCount(); ++i)
                difference += std::fabs(on.output.channels[c][i] - off.output.channels[c][i]);
        EXPECT_GT(difference / input.frameCount(), 1e-3) << "the enhancer changes what is heard";
    }
}
