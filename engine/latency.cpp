// The engine's latency: the delay the live record's modules put between a
// chunk's input and its output, and the dry delay line through which the
// bypass paths keep that delay, so switching the engine off (or a host
// bypassing the plug-in) never moves the audio in time.
#include "latency.h"

#include <cstdint>
#include <cstring>

#include "engine.h"
#include "instances.h"
#include "modules/multiband.h"
#include "modules/output.h"
#include "modules/outputcomp.h"
#include "modules/pitch.h"
#include "modules/v3d.h"

namespace {

// Frames per channel: the longest chunk plus the longest delay it is read at,
// which covers every module's longest delay together (the output stage's
// 10 ms at 192 kHz, the pitch shifter's four hops of 1024, the others' fixed
// delays) with room to spare.
constexpr int kDryFrames = 16384;
constexpr int kDryMask = kDryFrames - 1;
constexpr int kLongestDryDelay = kDryFrames - kMaxChunkFrames;

struct DryDelay {
    int32_t write;  // where the next frame goes
    // Channels of the last chunk fed: a channel that sat out must not come
    // back with what it held before.
    int32_t lastChannels;
    float frames[kDryFrames][2];
};

DryDelay lines[kMaxInstances];

// Calls copy(ring index, chunk frame, count) for each run of frames from
// ring index `at` up to the ring's end, then from its start. A stereo chunk is
// laid out as the ring is, so each run is one block copy.
template <typename Copy>
void for_each_run(int at, int frames, Copy&& copy) {
    for (int done = 0; done < frames; at = 0) {
        const int run = frames - done < kDryFrames - at ? frames - done : kDryFrames - at;
        copy(at, done, run);
        done += run;
    }
}

}  // namespace

// The modules' delays add up along the chain: spatial enhancer, multiband,
// output stage, pitch shifter, output compressor. The engine's own bypass switch is not looked
// at: the bypass path keeps the same delay, and a latency that changed with
// an automated switch would make hosts re-align the track mid-stream.
int engine_latency_frames(int slot, int channels) {
    if (!engine_slot_valid(slot)) return 0;
    return v3d_latency_frames(slot, channels) + multiband_latency_frames(slot) + output_latency_frames(slot, channels) +
           pitch_latency_frames(slot) + outputcomp_latency_frames(slot);
}

void dry_delay_feed(int slot, const float* samples, int frames, int channels) {
    DryDelay& line = lines[slot];
    for (int c = line.lastChannels; c < channels; ++c)
        for (auto& frame : line.frames) frame[c] = 0.0f;
    line.lastChannels = channels;
    for_each_run(line.write, frames, [&](int at, int done, int run) {
        const float* chunk = samples + done * channels;
        if (channels == 2)
            std::memcpy(line.frames[at], chunk, sizeof(float) * 2 * static_cast<size_t>(run));
        else
            for (int i = 0; i < run; ++i) line.frames[at + i][0] = chunk[i];
    });
    line.write = (line.write + frames) & kDryMask;
}

void dry_delay_read(int slot, float* samples, int frames, int channels, int delay) {
    if (delay <= 0) return;  // the chunk just fed is its own output
    if (delay > kLongestDryDelay) delay = kLongestDryDelay;
    const DryDelay& line = lines[slot];
    for_each_run((line.write - frames - delay) & kDryMask, frames, [&](int at, int done, int run) {
        float* chunk = samples + done * channels;
        if (channels == 2)
            std::memcpy(chunk, line.frames[at], sizeof(float) * 2 * static_cast<size_t>(run));
        else
            for (int i = 0; i < run; ++i) chunk[i] = line.frames[at + i][0];
    });
}

// Both channels are silent afterwards, so the first chunk fed has none to
// clear.
void dry_delay_clear(int slot) {
    if (!engine_slot_valid(slot)) return;
    std::memset(&lines[slot], 0, sizeof(DryDelay));
    lines[slot].lastChannels = 2;
}
