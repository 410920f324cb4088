// Level meters shared by the engine's stages.
#pragma once

// Largest absolute value of one channel of an interleaved block, starting
// from 0 (so an empty block reads 0). A NaN sample never counts; an infinite
// one does.
float channel_peak(const float* channel, int stride, int frames);

// The same, but an infinite sample does not count either: the engine's input
// meters read the host's samples before its infinities are silenced, so they
// skip them, and the output, equaliser and user meters read the same way.
float channel_finite_peak(const float* channel, int stride, int frames);

// The peaks of every channel (one or two) of an interleaved block in one
// pass, peaks[c] for channel c: what channel_peak, or channel_finite_peak
// when `finite` is set, gives for each.
void interleaved_peaks(const float* samples, int frames, int channels, bool finite, float peaks[2]);

// Cleans the engine's input in place: silences every NaN and infinity of an
// interleaved block, holds every other sample within +-kLoudestSample
// (+100 dBFS), and gives each channel's peak of what remains, in one pass.
void clean_and_take_peaks(float* samples, int frames, int channels, float peaks[2]);
// Silences every NaN and infinity of an interleaved block in place and gives
// each channel's peak of what remains, in one pass: the peaks are what
// interleaved_peaks with `finite` set gives for the block as it came.
void silence_non_finite_and_take_peaks(float* samples, int frames, int channels, float peaks[2]);
