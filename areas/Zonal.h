// Statistics of areas over a part, in the one pass every decode makes: the
// part's runs of equal cells (readerDecodeRuns) are laid on each area's
// weights through per-row prefix sums, so a run costs one subtraction for
// each area that touches its row, however long it is; most of the record is
// long runs of dry cells.
#ifndef MIZOREL_ZONAL_H
#define MIZOREL_ZONAL_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Areas.h"
#include "Quantity.h"
#include "Reader.h"

// The weights of a grid's areas, row by row: for each row the areas that
// touch it, each as a span of columns and the prefix sums of its weights
// over them.
struct ZoneIndex {
    std::int32_t nx = 0, ny = 0;
    struct Span {
        std::uint32_t area;
        std::int32_t firstColumn, columns;
        std::size_t prefix;  // columns + 1 sums from here in prefixes, the first 0
    };
    std::vector<std::size_t> rowStart;  // ny + 1: the spans of row r are rowStart[r] .. rowStart[r + 1]
    std::vector<Span> spans;
    std::vector<double> prefixes;
    std::size_t areaCount = 0;
    // The cells the spans cover, merged within each row, in grid order:
    // cells begin to end (row * nx + column), whose spans are
    // intervalSpans[firstSpan .. firstSpan + spanCount). A run that meets
    // none of them costs one comparison.
    struct Interval {
        std::int64_t begin, end;
        std::int32_t row;
        std::uint32_t firstSpan, spanCount;
    };
    std::vector<Interval> intervals;
    std::vector<std::uint32_t> intervalSpans;  // into spans
};
ZoneIndex zoneIndexOf(const GridWeights &weights);

// What one part gave one area: weights in m2 of its cells with a value and
// of its missing cells, the sum of weight * value, and the largest value of
// a cell of weight above 0 (the first in row order of equal ones).
struct ZoneSums {
    double validM2 = 0, missingM2 = 0, weightedSum = 0;
    double maskedM2 = 0;  // cells of damaged tiles that no sound tile covers
    bool hasMax = false;
    double max = 0;
    std::int32_t maxRow = -1, maxColumn = -1;
};

// Lays the runs of one part on every area of an index at once.
class ZoneAccumulator {
  public:
    explicit ZoneAccumulator(const ZoneIndex &index);
    // Starts a part whose level index k has the value values[k] (NaN for a
    // missing cell); values holds 256 entries.
    void start(const double *values);
    // The ReaderRunsFunction, context this accumulator.
    static void runs(void *context, const std::uint8_t *levelIndexes, const std::uint16_t *lengths,
                     std::size_t count);
    const std::vector<ZoneSums> &sums() const { return sums_; }

    // Also keeps, from the next start on, each span cell's level index in
    // (*levels)[span.prefix + c] for the cell at column span.firstColumn +
    // c (sized to the index's prefixes); null: none kept.
    void keepLevels(std::vector<std::uint8_t> *levels) { levels_ = levels; }
    // Cells of level index masked (from the next start on) count as masked,
    // neither valid nor missing; -1: none.
    void maskLevel(int masked) { masked_ = masked; }

  private:
    void lay(const ZoneIndex::Interval &interval, std::int64_t begin, std::int64_t end, std::uint8_t level);
    const ZoneIndex &index_;
    const double *values_ = nullptr;
    std::int64_t cell_ = 0;     // where the next run begins, row * nx + column
    std::size_t interval_ = 0;  // the first interval that does not end before it
    std::vector<ZoneSums> sums_;
    std::vector<std::uint8_t> *levels_ = nullptr;
    int masked_ = -1;
};

// Decodes part index of file whole, once, and lays every area of zones on
// its runs, each level value taken as a value of quantity (a missing cell as
// none). Returns 0, or the reader's code (its message sent to the file's
// sink), and *sums then holds nothing to be used.
int zoneSumsOfPart(ReaderFile *file, std::int32_t index, const ZoneIndex &zones, const Quantity &quantity,
                   std::vector<ZoneSums> *sums);

// A step of a grid (readerStep): its tiles laid out as one mosaic of the
// grid (readerGridOf), decoded over the smallest window that holds every
// area's cells (only the tiles that meet it decoded, each validated whole),
// and its runs laid on zones as a part's are. How a damaged tile is taken:
// kFail refuses the step (its code returned); kMask keeps the step and
// counts the cells of damaged tiles that no sound tile covers as masked
// (maskedM2); kSkip leaves the damaged tiles out as if the file did not hold
// them (their cells, where no other tile covers them, missing as cells no
// tile covers). Either way the damaged tiles found are listed in *damaged
// (part indexes, their codes in *codes, their messages sent to the file's
// sink). Where every tile is damaged, or the step cannot be read, returns
// the reader's code and *sums holds nothing to be used. With levels, each
// span cell's index into *values (256 values of the quantity, NaN missing
// or masked) is kept as ZoneAccumulator::keepLevels lays them out.
// The code zoneSumsOfStep returns where the tiles of a step hold more than
// 254 distinct level values between them (each tile holds 255 at most).
constexpr int kZoneTooManyLevels = 490;
enum class ZoneDamage { kFail, kMask, kSkip };
struct ZoneStepDamage {
    std::vector<std::int32_t> parts;
    std::vector<int> codes;
};
int zoneSumsOfStep(ReaderFile *file, std::int32_t grid, std::int32_t step, const ZoneIndex &zones,
                   const Quantity &quantity, ZoneDamage damage, std::vector<ZoneSums> *sums,
                   ZoneStepDamage *damaged, std::vector<std::uint8_t> *levels = nullptr,
                   std::vector<double> *values = nullptr);

// What a zonal run reads of a file of tiles or of several grids
// (!readerPartsAreSteps): each step of each grid (onlyGrid -1) or of grid
// onlyGrid, as its first part (the part that describes it), grid by grid,
// and after each grid's steps its parts of no step (step -1), damaged parts
// to be reported. Returns false where two grids hold a step of one known
// time (and onlyGrid is -1): the first such step's part in *clashPart, the
// grids in clashGrids[0] and [1]; zonal reads each time of a file from one
// grid.
struct ZoneFileStep {
    std::int32_t grid, step, part;
};
bool zoneStepsOfFile(const ReaderFile *file, std::int32_t onlyGrid, std::vector<ZoneFileStep> *steps,
                     std::int32_t *clashPart, std::int32_t clashGrids[2]);

// The value of each level index of part as quantity has it (NaN for a
// missing cell or an index beyond the part's levels): 256 entries.
void zoneLevelValues(const ReaderPart &part, const Quantity &quantity, double *values);

// zoneSumsOfPart that also keeps every span cell's level index in *levels
// (as ZoneAccumulator::keepLevels lays them out), for totals per cell.
int zoneSumsAndLevelsOfPart(ReaderFile *file, std::int32_t index, const ZoneIndex &zones,
                            const Quantity &quantity, std::vector<ZoneSums> *sums,
                            std::vector<std::uint8_t> *levels);

// One step of a total per cell: the level indexes kept of its part, the
// values of its levels (256, NaN missing) and what a value adds to the
// total (1 for mm, its period in hours for mm/h).
struct ZoneTotalStep {
    const std::uint8_t *levels;
    const double *values;
    double weight;
};
// The sums of each area over every cell's total of steps: a cell has a
// total when every step gave it a value (else its weight counts as
// missing), and the maximum is the largest cell total (the first in row
// order of equal ones). What zoneStatOf turns into the mean of the totals
// with a quantity in mm.
std::vector<ZoneSums> zoneTotalSums(const ZoneIndex &zones, const std::vector<ZoneTotalStep> &steps);

// The statistics of an area in a part: the weighted mean over its cells
// with values and the largest value (blank when none had a value or the
// valid fraction is below minValid), the area with values, and the
// fractions of the area's whole area with values, missing, or in a masked
// part (sums null: a damaged part masked). The volume in m3 where the unit
// is mm, or mm/h with a known period.
struct ZoneStat {
    bool blank = true;
    double mean = 0, max = 0;
    std::int32_t maxRow = -1, maxColumn = -1;
    double validM2 = 0, validFraction = 0, missingFraction = 0, maskedFraction = 0;
    bool hasVolume = false;
    double volumeM3 = 0;
};
ZoneStat zoneStatOf(const AreaWeights &area, const ZoneSums *sums, const Quantity &quantity,
                    std::int32_t periodMinutes, double minValid);

#endif
