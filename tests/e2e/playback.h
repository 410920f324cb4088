// Playing a stereo signal through a plug-in as a host does during playback,
// and the measures the playback tests take of the output.
#pragma once

#include <functional>
#include <vector>

#include "vst2_host.h"

namespace e2e {

using Channels = std::vector<std::vector<float>>;

// A sine of `frames` frames on the left channel, and on the right the same
// or (a pure side signal) its opposite.
Channels steadyTone(int frames, int rate, double hz, float amplitude, bool side);

// Plays `in` (two channels) through the activated plug-in in host blocks of
// `block` frames, cut at each frame of `cuts`; `atCut(frame)` runs between
// the blocks there, as a host moves a parameter or a switch.
Channels playInBlocks(tovan::host::Vst2Plugin& plugin, const Channels& in, int block, const std::vector<int>& cuts,
                      const std::function<void(int frame)>& atCut);

// The largest difference between neighbouring samples of a channel in
// frames [from, to).
float largestStep(const Channels& s, int from, int to);

bool sameBits(const Channels& a, const Channels& b);

}  // namespace e2e
