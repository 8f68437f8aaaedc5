// The reader of JMA's GRIB edition 2 files with run-length packing (data
// representation template 5.200): messages of grid template 3.0, product
// templates 4.0 and 4.8, no bit map. Each section 4 to 7 group is one field
// (a part behind Reader.h); opening reads every section header and keeps
// each field's packed data where it lies, read only when the field is
// decoded.
#ifndef MIZOREL_GRIB2FILE_H
#define MIZOREL_GRIB2FILE_H

#include <cstddef>
#include <cstdint>

#include "ByteSource.h"
#include "MessageSink.h"
#include "Reader.h"

// Result codes, 300 to 399.
enum : int {
    GRIB2_OK = 0,
    // Opening.
    GRIB2_NOT_GRIB2 = 301,    // no "GRIB" of edition 2 at the start
    GRIB2_UNSUPPORTED = 302,  // another grid or packing template, a bit map, another scanning mode
    GRIB2_NO_FIELDS = 303,    // GRIB2, but not one field could be read
    GRIB2_READ_FAILED = 304,  // the source failed to read or seek
    GRIB2_NO_MEMORY = 305,
    // Calls on an open file.
    GRIB2_BAD_INDEX = 310,   // no field of that index
    GRIB2_BAD_WINDOW = 311,  // a window outside the field's grid
    // A field whose sections are damaged: listed, and its decode refuses.
    GRIB2_BAD_GRID = 320,            // section 3 missing, short, or out of range
    GRIB2_BAD_PRODUCT = 321,         // section 4 short, or a time that cannot be had
    GRIB2_BAD_PACKING = 322,         // section 5 short or inconsistent
    GRIB2_BAD_BITMAP_SECTION = 323,  // section 6 missing or short
    GRIB2_BAD_DATA_SECTION = 324,    // section 7 missing, short, or past the message
    GRIB2_TOO_MANY_LEVELS = 325,     // more than 255 level values
    GRIB2_LEVEL_TOO_LARGE = 326,     // a representative value above 32767
    GRIB2_TRUNCATED = 327,           // the file ends inside the field's packed data
    // The packed data itself.
    GRIB2_STARTS_WITH_DIGIT = 330,  // the first number is a run digit
    GRIB2_BAD_LEVEL = 331,          // a level above the number of level values
    GRIB2_TOO_MANY_CELLS = 332,     // the runs describe more cells than the grid has
    GRIB2_TOO_FEW_CELLS = 333,      // the runs end before the grid does
    // Bytes that hold no field, each listed as a damaged part of its own
    // (or told by the field being read where they break off).
    GRIB2_CUT_SHORT = 340,            // the file ends before the message's total length
    GRIB2_NOT_A_MESSAGE = 341,        // bytes between messages that are no "GRIB" of edition 2
    GRIB2_BROKEN_MESSAGE = 342,       // a message whose sections break off before its "7777"
    GRIB2_TOO_MANY_GRID_CELLS = 344,  // a grid of more cells than readerMaxCells (Reader.h) allows
    GRIB2_BAD_DECIMAL_SCALE = 343,    // values that overflow to infinity, or all underflow to 0, as floats
};

struct Grib2File;  // opaque

// Opens the source (owned from now on, closed by grib2Close even when the
// open fails) and reads every message's sections; messages go to sink,
// which must outlive the file. *file is null on failure.
int grib2Open(ByteSource source, const MessageSink &sink, Grib2File **file);
// A second reader of the same bytes as `from`, over its own source (owned
// from now on, closed on failure too) and sink, with a decode buffer of its
// own, sharing from's fields as opening found them (read-only from then on,
// freed with the last file that shares them) instead of reading them again:
// one index however many threads decode. 0 or GRIB2_NO_MEMORY.
int grib2OpenSibling(const Grib2File *from, ByteSource source, const MessageSink &sink, Grib2File **file);
void grib2Close(Grib2File *file);

std::int32_t grib2PartCount(const Grib2File *file);
// Field index (0 <= index < grib2PartCount), valid while the file is open.
const ReaderPart &grib2Part(const Grib2File *file, std::int32_t index);
const ReaderGrid &grib2Grid(const Grib2File *file, std::int32_t index);
const ReaderGridPlace &grib2GridPlace(const Grib2File *file, std::int32_t index);
// The damage of field index found at opening (a code below), or 0: such a
// field's decode is refused with it. A damaged field is described by its
// nearest sound neighbour in all but its time (grid, quantity, parameter,
// decimal scale, levels), and a part that stands for bytes holding no field
// (a cut or broken message, bytes that are no message) wholly, so that front
// ends place it among the others as one series.
int grib2PartDamage(const Grib2File *file, std::int32_t index);
// False for a part whose time cannot be read (no field, or a damaged time
// in section 4): it is counted and reported, but it is no time step.
bool grib2PartTimeKnown(const Grib2File *file, std::int32_t index);

// What sorts a field into its grid and step (Reader.h): its own grid as
// its section 3 states it (gridKnown false where no sound section 3 came
// before it, or the part is no field), the discipline of its message and
// the octets of its fixed surfaces (section 4 octets 23-34; all 255 where
// the template is not read).
constexpr std::size_t kGrib2SurfaceOctets = 12;
struct Grib2PartFacts {
    bool gridKnown = false;
    ReaderGrid grid;
    std::uint8_t discipline = 0;
    std::uint8_t surfaces[kGrib2SurfaceOctets] = {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255};
};
const Grib2PartFacts &grib2PartFacts(const Grib2File *file, std::int32_t index);

// As readerDecodeWindow and readerDecodeRuns (Reader.h): the whole field is
// validated, the window's cells stored (level 0 as kReaderMissing, level k as
// the k-th representative value), or the runs handed over with their level
// indexes. Returns 0 or a code above (after the message to the sink).
int grib2DecodeWindow(Grib2File *file, std::int32_t index, const ReaderWindow &window, std::int16_t *out,
                      std::ptrdiff_t rowStride);
int grib2DecodeRuns(Grib2File *file, std::int32_t index, ReaderRunsFunction runs, void *context);
// As readerDecodeCells (Reader.h), spans already checked against the grid.
int grib2DecodeCells(Grib2File *file, std::int32_t index, const ReaderCellSpan *spans, std::size_t count,
                     std::int16_t *out);

// A result code in a few words of English; never null.
const char *grib2ResultText(int code);
// True for the codes above.
bool grib2ResultIsKnown(int code);

// What the first bytes of a file say, for a front end choosing a reader
// from a file's head (GDAL's Identify): only what lies in those bytes.
enum class Grib2Identity {
    kNotGrib2,   // not "GRIB" of edition 2
    kReadable,   // GRIB2 whose first field this reader takes
    kOther,      // GRIB2 holding what this reader does not take (see `holds`)
    kUndecided,  // GRIB2 so far, but the bytes end before the first field's packing
};
struct Grib2IdentifyResult {
    Grib2Identity identity = Grib2Identity::kNotGrib2;
    char holds[48] = {};  // for kOther: "grid template 3.30", "packing template 5.3", ...
};
Grib2IdentifyResult grib2Identify(const std::uint8_t *bytes, std::size_t n);

#endif
