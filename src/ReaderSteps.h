// The grids and steps of a file (Reader.h): which parts lie on one lattice,
// which of them are the tiles of one time, and where each tile sits in its
// grid. Built once at opening from what the parts say; the step decodes of
// Reader.h read it.
#ifndef MIZOREL_READERSTEPS_H
#define MIZOREL_READERSTEPS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "MessageSink.h"
#include "Reader.h"

// What a part says that sorts it: its own grid (gridKnown false where it is
// unknown), whether it is sound and its time known, and the key of its step.
struct StepPartFacts {
    bool sound = true;
    bool timeKnown = true;
    bool gridKnown = true;
    ReaderGrid grid;
    std::uint8_t discipline = 0;
    std::uint8_t surfaces[12] = {};
    const ReaderPart *part = nullptr;
};

// True when a spacing of `stored` micro-degrees is a whole number of 1/16
// arc-seconds rounded to micro-degrees (8,333 for 30", 2,083 for 7.5"):
// *units is that number. Every Japanese mesh spacing is one.
bool latticeUnitsOfSpacing(std::int32_t stored, std::int64_t *units);
// The number of cells k between two centres `offset` micro-degrees apart
// along an axis of spacing `stored`: true when offset is k spacings (exact
// spacings of whole 1/16 arc-seconds where the stored one rounds one, each
// centre rounded to micro-degrees, so within 1 micro-degree), else false.
bool latticeCells(std::int64_t offset, std::int32_t stored, std::int64_t *cells);

struct StepGrid {
    ReaderGrid grid;
    ReaderGridPlace place;
    std::vector<ReaderStep> steps;
    std::vector<std::vector<std::int32_t>> stepParts;  // the parts of each step
};

struct ReaderSteps {
    std::vector<StepGrid> grids;
    std::vector<std::int32_t> gridOfPart, stepOfPart;
    std::vector<ReaderWindow> windowOfPart;
    std::vector<bool> extentKnown;
};

// Sorts parts into grids and steps; places[k] is the place part k's grid
// states. Throws std::bad_alloc.
void readerStepsBuild(const std::vector<StepPartFacts> &facts, const std::vector<ReaderGridPlace> &places,
                      ReaderSteps &steps);

// Defined with ReaderFile (Reader.cpp): the file's index and sink.
const ReaderSteps &readerStepsOf(const ReaderFile *file);
const MessageSink &readerSinkOf(const ReaderFile *file);

#endif
