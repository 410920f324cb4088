/*
 * Builds test tones, plays them through a plug-in in host-sized blocks and measures what comes
 * out. `playInBlocks` ends a block at every cut frame and runs the callback there, so a parameter
 * move lands on the same frame whatever the block size. `largestStep` and `sameBits` then compare
 * renders: one by the largest jump between neighbouring samples, the other by exact bytes.
 */
#include "playback.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace e2e {

Channels steadyTone(int frames, int rate, double hz, float amplitude, bool side) {
    Channels in(2, std::vector<float>(static_cast<std::size_t>(frames)));
    for (int i = 0; i < frames; ++i) {
        const auto v = static_cast<float>(amplitude * std::sin(2.0 * M_PI * hz * i / rate));
        in[0][static_cast<std::size_t>(i)] = v;
        in[1][static_cast<std::size_t>(i)] = side ? -v : v;
    }
    return in;
}

Channels playInBlocks(tovan::host::Vst2Plugin& plugin, const Channels& in, int block, const std::vector<int>& cuts,
                      const std::function<void(int frame)>& atCut) {
    const int end = static_cast<int>(in[0].size());
    Channels out(2, std::vector<float>(in[0].size()));
    std::vector<float> left(static_cast<std::size_t>(block)), right(static_cast<std::size_t>(block));
    for (int at = 0; at < end;) {
        if (std::find(cuts.begin(), cuts.end(), at) != cuts.end()) atCut(at);
        int n = std::min(block, end - at);
        // Shortens a block that would cross a cut so that it ends on the cut. For example, with
        // blocks of 512 and a cut at 14700, the block at 14336 plays 364 frames and the next one
        // starts at 14700, where `atCut` runs.
        for (int cut : cuts)
            if (at < cut && at + n > cut) n = cut - at;
        // `n` never exceeds `block`, so the scratch buffers always fit; the output is written
        // straight into `out` at the same frame.
        std::copy_n(in[0].begin() + at, n, left.begin());
        std::copy_n(in[1].begin() + at, n, right.begin());
        float* inputs[2] = {left.data(), right.data()};
        float* outputs[2] = {out[0].data() + at, out[1].data() + at};
        plugin.processReplacing(inputs, outputs, n);
        at += n;
    }
    return out;
}

float largestStep(const Channels& s, int from, int to) {
    float step = 0.0f;
    for (const auto& channel : s)
        for (auto i = static_cast<std::size_t>(from + 1); i < static_cast<std::size_t>(to); ++i)
            step = std::max(step, std::fabs(channel[i] - channel[i - 1]));
    return step;
}

bool sameBits(const Channels& a, const Channels& b) {
    // Compares bytes rather than values, so the renders must match bit for bit; `b` needs at least
    // `a`'s channels and channel lengths.
    for (std::size_t c = 0; c < a.size(); ++c)
        if (std::memcmp(a[c].data(), b[c].data(), a[c].size() * sizeof(float)) != 0) return false;
    return true;
}

}  // namespace e2e
