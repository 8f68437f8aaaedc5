// The time steps of one grid of a file as front ends lay them along time
// (GDAL's bands, xarray's steps): each step of the grid, and each part of
// the grid that belongs to no step (bytes that are no field, a part of
// unknown time between steps) as a step of its own whose decode is refused
// with the reader's reason, so that the damage is seen where it lies; in
// the order of their first parts in the file. In a file of one grid of
// whole fields, step s is part s.
#ifndef MIZOREL_GRIDSTEPS_H
#define MIZOREL_GRIDSTEPS_H

#include <cstdint>
#include <vector>

#include "Reader.h"

struct GridStep {
    std::int32_t firstPart = 0;  // the part that says the step's time, quantity and levels
    std::int32_t step = -1;      // the step's index in its grid; -1 for a part of no step
    bool tiled = false;          // a mosaic of tiles (or one tile short of the grid)
};

std::vector<GridStep> gridStepsOf(const ReaderFile *file, std::int32_t grid);

// Grid g's extent; a RAP file's one grid as its head states it (a damaged
// head's negative sizes said as they are).
ReaderGrid gridExtentOf(const ReaderFile *file, std::int32_t grid);

#endif
