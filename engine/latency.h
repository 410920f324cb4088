// The dry delay line of each slot: every chunk's cleaned input goes in, and
// the bypass paths take it out as late as the chain would have delivered it.
// Internal to the engine.
#pragma once

// Appends the chunk's frames to the slot's line.
void dry_delay_feed(int slot, const float* samples, int frames, int channels);
// Replaces the chunk that was just fed with the input of `delay` frames
// earlier (zeros before the line's first input).
void dry_delay_read(int slot, float* samples, int frames, int channels, int delay);
// Empties the line, for a new occupant of the slot.
void dry_delay_clear(int slot);
