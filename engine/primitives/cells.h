// The engine's grid of cells. A few rules act once per stretch of audio
// rather than once per sample: a ramp takes a new step, a peaking filter's
// gain ramp advances, the bass-harmonics tracking moves. If they acted once
// per call, the sound would depend on how the host cuts the audio into
// blocks. They act once per cell instead: kCellFrames frames, counted per
// slot from the stream's start, so every block size gives the same output.
//
// The chain hands each module the position of its chunk on the grid; the
// primitives that carry such a rule walk the chunk cell by cell.
#pragma once

// 512 frames: the most common host block, so a host that uses it hears what
// the per-call rules gave, and a slow enough pace for the harmonics tracking.
constexpr int kCellFrames = 512;

// Where a chunk starts on the grid.
struct CellPosition {
    int offset;  // frames since the current cell began, 0..kCellFrames - 1
};

// The grid position frames later.
inline CellPosition cell_position_after(CellPosition at, int frames) {
    return CellPosition{static_cast<int>((static_cast<long long>(at.offset) + frames) % kCellFrames)};
}

// A run of frames of a chunk that lies inside one cell.
struct CellPiece {
    int start;        // first frame of the run, counted from the chunk's start
    int frames;
    bool startsCell;  // the run begins a cell: the once-per-cell rules act first
};

// Calls visit(CellPiece) for each run of the chunk, in order; a chunk of 0
// frames has none.
template <typename Visit>
inline void for_each_cell_piece(CellPosition at, int frames, Visit&& visit) {
    int offset = at.offset;
    for (int start = 0; start < frames;) {
        const int room = kCellFrames - offset;
        const int n = frames - start < room ? frames - start : room;
        visit(CellPiece{start, n, offset == 0});
        start += n;
        offset = 0;
    }
}
