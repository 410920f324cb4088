// The spatial enhancer's FIR coefficient tables: for each set and type a
// pair of equal-length tables, A (the ear-side, direct response of a virtual
// loudspeaker) and B (the far-side, crosstalk response). They are generated
// from a spherical-head model by v3d_generate_pair; the module builds its
// mid and side filters from them once, in its set-up.
#pragma once

constexpr int kV3dSetCount = 9;    // sets 0..8; set 0 has no tables
constexpr int kV3dTypeCount = 18;  // types 0..17; no set has a pair for type 17
constexpr int kV3dMaxTaps = 512;

// Taps of each table of the pair (set, type), or 0 when the set has no pair
// for the type (any set or type out of range included).
int v3d_table_taps(int set, int type);

// Writes the pair's tables into a and b (v3d_table_taps values each) and
// returns the tap count; writes nothing and returns 0 for a missing pair.
int v3d_generate_pair(int set, int type, float* a, float* b);
