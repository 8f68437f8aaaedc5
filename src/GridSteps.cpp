#include "GridSteps.h"

#include <algorithm>
#include <utility>

std::vector<GridStep> gridStepsOf(const ReaderFile *file, std::int32_t g) {
    const ReaderGrid &grid = readerGridOf(file, g);
    std::vector<std::pair<std::int32_t, GridStep>> found;
    const std::int32_t count = readerStepCount(file, g);
    for (std::int32_t s = 0; s < count; ++s) {
        const ReaderStep &step = readerStep(file, g, s);
        if (step.partCount <= 0) continue;
        const ReaderWindow covered = readerPartWindow(file, step.firstPart);
        GridStep entry;
        entry.firstPart = step.firstPart;
        entry.step = s;
        entry.tiled = step.partCount > 1 || covered.rowBegin != 0 || covered.colBegin != 0 ||
                      covered.rowCount != grid.ny || covered.colCount != grid.nx;
        found.emplace_back(*std::min_element(step.parts, step.parts + step.partCount), entry);
    }
    for (std::int32_t p = 0; p < readerPartCount(file); ++p)
        if (readerPartGridIndex(file, p) == g && readerPartStepIndex(file, p) < 0) {
            GridStep entry;
            entry.firstPart = p;
            found.emplace_back(p, entry);
        }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<GridStep> steps;
    steps.reserve(found.size());
    for (const auto &entry : found) steps.push_back(entry.second);
    return steps;
}

ReaderGrid gridExtentOf(const ReaderFile *file, std::int32_t grid) {
    return readerFormat(file) == ReaderFormat::kRap ? readerGrid(file, 0) : readerGridOf(file, grid);
}
