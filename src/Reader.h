// The one seam every front end meets (the tool, the GDAL driver, the Python
// package): a file of gridded level-coded rainfall opened from any byte
// source, whatever its format (a RAP file, or a JMA GRIB2 file with
// run-length packing), described by its grid and its parts (time steps), and
// decoded part by part into the caller's buffer. Front ends know neither
// format's internals; each format's reader is a room of its own behind this.
//
// Every decode validates the whole part, whatever window or cells it is
// asked for: a part the full decode refuses never yields a value.
//
// Which call serves what:
//   readerOpen / readerClose        open from a ByteSource, messages to a sink
//   readerFormat, readerPartCount,
//   readerPart, readerGrid           the head: what the file holds
//   readerGridPlace                  the earth and last point a grid states
//   readerRapHead                    a RAP head's own fields, for listings
//   readerDecodeWindow               a window of a part into int16 cells
//   readerDecodeGridValues           a whole part as float values of its
//                                    quantity (NaN for missing cells)
//   readerDecodeCells                scattered cells of a part (points, rows
//                                    of boxes) into int16 cells
//   readerDecodeSampled              the cells where given rows and columns
//                                    cross (zoomed-out reads)
//   readerDecodeRuns                 a whole part as runs of level indexes
//                                    (the grid CSV's fast path)
//   readerGridCount, readerGridOf,
//   readerStepCount, readerStep      grids (fields on one lattice) and their
//                                    steps (the tiles of one time)
//   readerDecodeStepWindow, ...Values,
//   ...Cells, readerCheckStepPart    a step's mosaic: only the tiles asked
//                                    for decoded, each validated whole
//   readerOpenSibling(Path)         another reader of an open file's bytes,
//                                    sharing its index, for another thread
// A ReaderFile may be used by one thread at a time; its siblings may be used
// on other threads meanwhile.
#ifndef MIZOREL_READER_H
#define MIZOREL_READER_H

#include <cstddef>
#include <cstdint>

#include "ByteSource.h"
#include "MessageSink.h"

enum class ReaderFormat { kRap, kGrib2 };

// Cell value of a missing cell (RAP: any negative level; GRIB2: level 0).
constexpr std::int16_t kReaderMissing = -1;

// A latitude-longitude grid: the first cell centre (row 0, column 0) at lat0,
// lon0; row j at lat0 - j * dLat (southward), column i at lon0 + i * dLon
// (eastward); all in micro-degrees. nx and ny may be 0 or negative in a
// damaged RAP head: such a grid has no cells, and decoding it is refused.
struct ReaderGrid {
    std::int32_t lat0 = 0, lon0 = 0, dLat = 0, dLon = 0;
    std::int32_t nx = 0, ny = 0;
};

// A time as the file stores it. utc says whether the file states the zone
// (GRIB2 does, UTC); RAP files store none.
struct ReaderTime {
    std::int32_t year = 0;
    std::int32_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
    bool utc = false;
};

// What a part's values are: RAP stores no unit (kRawLevel); GRIB2 says it by
// its parameter.
enum class ReaderQuantity { kRawLevel, kRainRate, kRainAmount, kOther };

// One part (time step). The cell values of a decoded part are level values,
// the values of `levels`, with kReaderMissing for a missing cell; a value v
// stands for v * 10^-decimalScale of the quantity.
struct ReaderPart {
    ReaderTime
        time;  // RAP: the part's stamp; GRIB2: the end of the interval (4.8), else reference + forecast
    ReaderTime reference;              // GRIB2: section 1's reference time; RAP: the stamp
    std::int32_t forecastMinutes = 0;  // GRIB2: time minus reference; RAP: 0
    std::uint16_t partAttribute = 0;   // RAP's index entry; GRIB2: 0
    ReaderQuantity quantity = ReaderQuantity::kRawLevel;
    std::int32_t decimalScale = 0;                            // GRIB2's D; RAP: 0
    std::int32_t nLevels = 0;                                 // entries of levels, 0 to 256
    const std::int16_t *levels = nullptr;                     // level index -> cell value (negative: missing)
    std::uint8_t parameterCategory = 0, parameterNumber = 0;  // GRIB2's section 4; RAP: 0
    std::uint16_t productTemplate = 0;                        // GRIB2's 4.x; RAP: 0
    // The interval each value covers, ending at time: GRIB2 template 4.8's
    // first statistical time range (octets 49-53), in whole minutes; 0 where
    // the part states none (RAP, template 4.0, a range in months or years,
    // or one not of whole minutes).
    std::int32_t periodMinutes = 0;
};

struct ReaderFile;  // opaque

// Result codes: 0 is success; the RAP reader's codes (RapFile.h), the GRIB2
// reader's (Grib2File.h, 300 to 399) and the seam's own below never overlap.
enum : int {
    READER_NOT_RECOGNISED = 401,   // neither "JMARAP" nor "GRIB" at the start
    READER_CHANGED = 402,          // the file changed since it was opened
    READER_BAD_WINDOW = 403,       // a window outside the grid, or a part index out of range
    READER_NO_CELLS = 410,         // the part's grid has no rows or no columns
    READER_BEYOND_GRID_CSV = 411,  // a grid or time the grid CSV's head cannot hold
    READER_TILES_DISAGREE = 412,   // a tile's values differ from an earlier overlapping tile's
    READER_NO_SUCH_STEP = 413,     // no grid or step of that index
};

// The most cells a grid may have for any front end to read it (each
// allocates a part's cells, and more for its values): the environment's
// MIZOREL_MAX_CELLS (a positive count), else 151,388,160, 1.1 times a 250 m
// national grid of 10,240 x 13,440. A GRIB2 field of a larger grid is
// damaged, and a file of no other is refused at opening, before anything is
// allocated for it. (A RAP grid holds at most 32,767 x 32,767 cells; front
// ends allocate for the window they are asked for.)
constexpr std::int64_t kReaderDefaultMaxCells = 151388160;
std::int64_t readerMaxCells();

// Opens the source (owned from now on, closed by readerClose even when the
// open fails) and reads its head; messages go to sink, which must outlive
// the file. *file is null on failure.
int readerOpen(ByteSource source, const MessageSink &sink, ReaderFile **file);
// Opens the file at path for reading (the platform's sharing rules, no FIFOs
// or devices) and stamps it: every later decode first checks that the file
// is still the one opened, unchanged, and refuses with READER_CHANGED
// (naming the path) otherwise.
int readerOpenPath(const char *path, const MessageSink &sink, ReaderFile **file);
// Opens a sibling of file: another reader of the same bytes, for another
// thread, that shares file's index (its parts, grids and what opening found,
// read-only once opened) instead of reading and holding one of its own, and
// has its own source, decode state and sink. However many siblings decode,
// the file's index is held once. A file and its siblings may be used on
// different threads at the same time (each by one thread at a time), give
// the same parts, cells and refusals, and may be closed in any order; what
// they share goes with the last. source must hold the very bytes file was
// opened from (owned from now on, closed by readerClose even when the open
// fails); one of another size than file's source had is refused with
// READER_CHANGED. A sibling over a stream (source.file) of a file opened by
// path is checked against that file's stamp at opening and before and after
// every decode, as the file itself is. *sibling is null on failure.
int readerOpenSibling(const ReaderFile *file, ByteSource source, const MessageSink &sink,
                      ReaderFile **sibling);
// A sibling of a file opened by readerOpenPath, over its path opened again;
// refused with READER_CHANGED (naming the path) when the path no longer holds
// the file as stamped, and with RAPF_OPEN_CANNOT_OPEN when it cannot be
// opened or file was not opened by path.
int readerOpenSiblingPath(const ReaderFile *file, const MessageSink &sink, ReaderFile **sibling);
void readerClose(ReaderFile *file);

ReaderFormat readerFormat(const ReaderFile *file);
std::int32_t readerPartCount(const ReaderFile *file);
// Part index (0 <= index < readerPartCount), valid while the file is open.
const ReaderPart &readerPart(const ReaderFile *file, std::int32_t index);
// The grid of part index (RAP: one for all parts).
const ReaderGrid &readerGrid(const ReaderFile *file, std::int32_t index);
// Where a grid lies on the earth, as far as its file says: GRIB2's section
// 3 states the shape of the earth (code table 3.2, with its scale factors
// and scaled values) and its last grid point; a RAP head states neither.
struct ReaderEarth {
    bool stated = false;            // GRIB2: true; RAP: false
    std::uint8_t shape = 255;       // octet 15
    std::uint8_t radiusScale = 0;   // octet 16
    std::uint32_t radiusValue = 0;  // octets 17-20
    std::uint8_t majorScale = 0;    // octet 21
    std::uint32_t majorValue = 0;   // octets 22-25
    std::uint8_t minorScale = 0;    // octet 26
    std::uint32_t minorValue = 0;   // octets 27-30
};
struct ReaderGridPlace {
    ReaderEarth earth;
    bool hasLastPoint = false;        // GRIB2: true
    std::int32_t lat1 = 0, lon1 = 0;  // La2, Lo2: the last grid point, micro-degrees
};
// The place of part index's grid (RAP: nothing stated).
const ReaderGridPlace &readerGridPlace(const ReaderFile *file, std::int32_t index);
// False for a part whose time cannot be read: in a GRIB2 file, a part that
// stands for bytes holding no field (a cut or broken message, bytes between
// messages that are no message; it takes its neighbour's grid and time) or
// a field whose time is damaged. Such a part is always damaged (its decode
// is refused with the reason): front ends count and report it, but it makes
// no time step. True for every RAP part. (A GRIB2 part found damaged at
// opening is described by its nearest sound neighbour in all but its time:
// grid, quantity, decimal scale, levels.)
bool readerPartTimeKnown(const ReaderFile *file, std::int32_t index);
// What only a RAP head holds, for front ends that show it.
struct ReaderRapHead {
    const char *headBytes = nullptr;  // the head's first 80 bytes, as stored
    bool bigEndian = false;
    std::uint16_t compressMethod = 0;
    std::int32_t nLevels = 0;  // the level table, which a file of no parts has too
    const std::int16_t *levels = nullptr;
    std::int32_t nLevelReps = 0;
    const std::uint8_t (*levelReps)[2] = nullptr;  // level index, run length less 2
};
// The RAP head of a RAP file; null for other formats. Valid while the file is open.
const ReaderRapHead *readerRapHead(const ReaderFile *file);

// A rectangle of rows and columns of a part's grid.
struct ReaderWindow {
    std::int32_t rowBegin = 0, rowCount = 0, colBegin = 0, colCount = 0;
};

// Decodes part index, validating all of it, and stores the cells of window
// (which must lie inside the grid) into out: row r of the window at
// out + r * rowStride, as level values with kReaderMissing for missing
// cells. Returns 0 or the reader's code (after the message to the sink). A
// refused part leaves none of its cells in out: the window is left as it
// was, or, for the whole grid in rows laid end to end (decoded in place),
// every cell is kReaderMissing.
int readerDecodeWindow(ReaderFile *file, std::int32_t index, const ReaderWindow &window, std::int16_t *out,
                       std::ptrdiff_t rowStride);

// How a level value v becomes a float value of the quantity: v * scale +
// offset for a declared unit, else as the part states it, v / 10^D (v *
// 10^-D for a negative D, so that tenths are the nearest float to the
// decimal); kReaderMissing becomes NaN. The arithmetic is in double,
// rounded once to float.
struct ReaderValueRule {
    bool declared = false;
    double scale = 1.0, offset = 0.0;
};
float readerCellValue(std::int16_t cell, std::int32_t decimalScale, const ReaderValueRule &rule);
// readerCellValue of cells[0..count) into out[0..count). cells may lie in the
// second half of out's memory (from out + count / 2 on, as int16 cells): a
// cell is read before any value at or after it is stored.
void readerCellValues(const std::int16_t *cells, std::size_t count, std::int32_t decimalScale,
                      const ReaderValueRule &rule, float *out);

// Decodes part index, validating all of it, into out (nx * ny floats, rows
// laid end to end) as readerCellValue of each cell readerDecodeWindow
// gives, in one pass where the format allows. A refused part leaves every
// value NaN.
int readerDecodeGridValues(ReaderFile *file, std::int32_t index, const ReaderValueRule &rule, float *out);

// Cells first to first + count - 1 of a part's grid (row * nx + column).
struct ReaderCellSpan {
    std::int64_t first = 0, count = 0;
};

// Decodes part index, validating all of it, and stores the cells of the
// spans (ascending by first, each inside the grid; they may overlap) one
// span after the other into out, which holds the sum of their counts, as
// level values with kReaderMissing for missing cells. A few cells anywhere
// in the grid cost a walk over the part, not a window holding them.
int readerDecodeCells(ReaderFile *file, std::int32_t index, const ReaderCellSpan *spans, std::size_t count,
                      std::int16_t *out);

// Decodes part index, validating all of it, and stores the cells where rows
// rows[0..rowCount) cross columns columns[0..columnCount) (each ascending
// without repeats, inside the grid) into out, row after row (rowCount *
// columnCount cells), as level values with kReaderMissing for missing cells:
// a zoomed-out read's samples, from one pass over the part that stores
// nothing else.
int readerDecodeSampled(ReaderFile *file, std::int32_t index, const std::int32_t *rows, std::size_t rowCount,
                        const std::int32_t *columns, std::size_t columnCount, std::int16_t *out);

// Receives a decoded part in grid order as runs of equal cells: lengths[k]
// cells of level index levelIndexes[k] (of the part's levels), k < count.
using ReaderRunsFunction = void (*)(void *context, const std::uint8_t *levelIndexes,
                                    const std::uint16_t *lengths, std::size_t count);
// Decodes part index whole, handing its cells to runs as they come; runs
// stop at the grid's end. The result comes once the whole part is read: a
// nonzero result means the runs handed over are not to be used.
int readerDecodeRuns(ReaderFile *file, std::int32_t index, ReaderRunsFunction runs, void *context);

// Grids and steps. The fields of a GRIB2 file fall into grids: a grid is
// the fields on one lattice (one spacing, origins a whole number of cells
// apart), its extent the union of theirs. Within a grid a step is the fields
// of one time that share parameter, product template, reference time,
// forecast time, interval, level and decimal scale: one field of the whole
// grid, or tiles of a mosaic. Tiles may overlap (their values must agree
// where both have one; a missing cell in one and a value in the other is no
// disagreement, the value is kept), leave gaps (cells no tile covers are
// missing) and come in any order. A field whose extent a tile of the step
// already has begins a new step: a file of one grid repeated (one field per
// time) has one grid and one step per field, as parts. A RAP file has one
// grid and one step per part.
//
// The tile (its part) is the unit of validation and damage: a step decode
// validates every tile it decodes whole, and a tile is damaged when its own
// decode refuses, or when it disagrees with an earlier tile of the step (in
// file order) that decodes. A part damaged at opening belongs to the grid of
// its nearest sound neighbour (the one before it, else after it), never to a
// grid of its own; with its time known it is a tile of its step (of unknown
// extent where its grid section is damaged: then it meets every window), and
// with its time unknown it is a tile of the step of its neighbours when the
// sound parts before and after it are tiles of one step, else of no step.

// Grids of the file, 1 or more, in the order of their first parts.
std::int32_t readerGridCount(const ReaderFile *file);
// The extent of grid g (the union of its parts' grids, on their lattice).
const ReaderGrid &readerGridOf(const ReaderFile *file, std::int32_t grid);
// The place of grid g: the earth of its first part, and its last grid point
// (south-east cell centre) on the lattice, rounded to micro-degrees.
const ReaderGridPlace &readerGridPlaceOf(const ReaderFile *file, std::int32_t grid);
// The grid part index belongs to (every part has one).
std::int32_t readerPartGridIndex(const ReaderFile *file, std::int32_t index);
// The rows and columns of its grid that part index covers; for a part whose
// extent is unknown (damaged before its grid could be read), the whole grid.
ReaderWindow readerPartWindow(const ReaderFile *file, std::int32_t index);
// The step part index belongs to within its grid, or -1.
std::int32_t readerPartStepIndex(const ReaderFile *file, std::int32_t index);

// True when the file has one grid and every step is one part and every
// part of known time a step (RAP files, GRIB2 files of one untiled grid):
// a front end may then go on treating parts as steps, as it always has.
bool readerPartsAreSteps(const ReaderFile *file);

// One step: its parts (tiles) in file order, and the part that describes it
// (time, reference, forecast minutes, period, quantity, decimal scale,
// levels): its first sound tile, else its first.
struct ReaderStep {
    const std::int32_t *parts = nullptr;
    std::int32_t partCount = 0;
    std::int32_t firstPart = -1;
};
// Steps of grid g, in the order of their first parts in the file.
std::int32_t readerStepCount(const ReaderFile *file, std::int32_t grid);
// Step s of grid g, valid while the file is open.
const ReaderStep &readerStep(const ReaderFile *file, std::int32_t grid, std::int32_t step);

// How a step decode treats damaged tiles. mask false: the first damaged tile
// refuses the step (its code returned after its message to the sink, every
// cell asked for kReaderMissing). mask true: the cells of damaged tiles are
// left to the other tiles (missing where none has a value) and the result is
// 0 unless nothing could be read at all. Either way the damaged tiles found
// are listed when damaged (and codes) have room for the step's partCount.
struct ReaderStepDamage {
    bool mask = false;
    std::int32_t *damaged = nullptr;  // in: room for partCount part indexes, or null
    int *codes = nullptr;             // in: room for partCount codes, or null
    std::int32_t damagedCount = 0;    // out: damaged tiles found
};

// Decodes the tiles of step s of grid g that meet window (a window of the
// grid, as readerDecodeWindow's), each validated whole and checked against
// the earlier tiles of the step that overlap it, into out: row r of the
// window at out + r * rowStride, level values, cells no tile covers
// kReaderMissing. Tiles that do not meet the window are not decoded. how may
// be null (mask false). Returns 0 or a code.
int readerDecodeStepWindow(ReaderFile *file, std::int32_t grid, std::int32_t step, const ReaderWindow &window,
                           std::int16_t *out, std::ptrdiff_t rowStride, ReaderStepDamage *how = nullptr);
// Checks one tile as a step decode would: part `part` (a tile of step s of
// grid g) decoded whole and compared with the earlier tiles of the step it
// overlaps; 0, or the code of its damage (after its message to the sink).
// Only that tile and the earlier ones it overlaps are decoded.
int readerCheckStepPart(ReaderFile *file, std::int32_t grid, std::int32_t step, std::int32_t part);
// As readerDecodeStepWindow, as float values of the quantity (readerCellValue
// of each cell, NaN for missing) into out, row r at out + r * rowStride.
int readerDecodeStepValues(ReaderFile *file, std::int32_t grid, std::int32_t step, const ReaderWindow &window,
                           const ReaderValueRule &rule, float *out, std::ptrdiff_t rowStride,
                           ReaderStepDamage *how = nullptr);
// As readerDecodeCells over step s of grid g (spans of the grid's cells,
// row * nx + column): only the tiles holding a cell of a span are decoded.
int readerDecodeStepCells(ReaderFile *file, std::int32_t grid, std::int32_t step, const ReaderCellSpan *spans,
                          std::size_t count, std::int16_t *out, ReaderStepDamage *how = nullptr);

// A result code in a few words of English; never null.
const char *readerResultText(int code);

#endif
