// The project's own GRIB2 writer for fixtures, fuzz seeds and benchmarks:
// messages of grid template 3.0, product templates 4.0 and 4.8, and
// run-length packing (template 5.200), from a description. It also writes
// what the reader refuses (other templates, a bit map, another scanning
// mode) and, through the section map it returns, any stored octet changed
// afterwards: lengths, counts, template numbers. Truncation: resize the bytes.
#ifndef MIZOREL_GRIBWRITER_H
#define MIZOREL_GRIBWRITER_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gribw {

using Bytes = std::vector<std::uint8_t>;

struct Time {
    std::uint16_t year = 2020;
    std::uint8_t month = 7, day = 1, hour = 0, minute = 0, second = 0;
};

// Grid template 3.0; angles in micro-degrees, La1/Lo1/La2/Lo2 signed (stored
// as sign and magnitude). La2 and Lo2 default to the last cell centre.
struct Grid {
    std::uint32_t ni = 4, nj = 3;
    std::int32_t la1 = 47995833, lo1 = 118006250;
    std::optional<std::int32_t> la2, lo2;
    std::uint32_t di = 12500, dj = 8333;
    std::uint8_t resolutionFlags = 0x30;  // both increments given
    std::uint8_t scanningMode = 0;
    std::uint16_t templateNumber = 0;  // another number writes the 3.0 body under it
    // Octets 15-30: the shape of the earth (code table 3.2; 4 is GRS80, as
    // JMA writes) and the producer-given radius or axes, scale and value.
    std::uint8_t earthShape = 4;
    std::uint8_t radiusScale = 0;
    std::uint32_t radiusValue = 0;
    std::uint8_t majorScale = 0;
    std::uint32_t majorValue = 0;
    std::uint8_t minorScale = 0;
    std::uint32_t minorValue = 0;
};

// One field: sections 4 to 7 (and a section 3 before them when grid is set).
struct Field {
    std::optional<Grid> grid;           // a new section 3 before this field
    std::uint16_t productTemplate = 0;  // 0, 8, or another (a 4.0 body under that number)
    std::uint8_t category = 1, parameter = 8;
    std::uint8_t timeUnit = 0;            // code table 4.4: 0 minute, 1 hour, ...
    std::int32_t forecastTime = 0;        // stored as sign and magnitude
    Time intervalEnd;                     // 4.8: end of the overall time interval
    std::uint8_t statisticalProcess = 1;  // 4.8: code table 4.10, 1 accumulation
    std::uint32_t intervalLength = 60;    // 4.8: in timeUnit
    // Section 5, template 5.200.
    unsigned bits = 8;                          // n, 4 to 16
    std::optional<std::uint16_t> maxLevel;      // V; default M
    std::vector<std::uint16_t> representative;  // R_1 .. R_M
    int decimalScale = 1;                       // D, stored as sign and magnitude
    std::uint16_t packingTemplate = 200;        // another number writes the 5.200 body under it
    std::uint8_t bitmapIndicator = 255;         // 0 writes a bit map of all cells present
    // The cells as level indexes (0 missing, k the k-th value), row-major,
    // encoded by encodeLevels; or section 7's packed data exactly.
    std::vector<std::uint16_t> levels;
    std::optional<Bytes> packed;
    unsigned maxRunDigits = 0;  // encodeLevels' limit on digits per run, 0 for none
};

struct Message {
    std::uint8_t discipline = 0;
    Time reference;
    Grid grid;  // section 3 before the first field (the first field's own grid, if set, instead)
    bool localSection = false;  // a section 2 before section 3
    std::vector<Field> fields;
};

// Where a section was written: message and field from 0 (field -1 for
// sections 0 to 3 of the message's head), its number (8 for "7777"), its
// first byte and its length.
struct SectionPlace {
    int message, field, number;
    std::size_t offset, length;
};

struct Built {
    Bytes bytes;
    std::vector<SectionPlace> sections;
    // Offset of octet k (from 1) of the section `number` of field `field`
    // of message `message` (field -1: the message's own sections 0 to 3);
    // throws std::out_of_range when there is none.
    std::size_t octetOffset(int message, int field, int number, std::size_t k) const;
    // Stores value big-endian in `width` bytes at offset.
    void patch(std::size_t offset, std::uint64_t value, std::size_t width);
};

Built build(const std::vector<Message> &messages);

// Encodes level indexes as template 5.200's n-bit numbers: each maximal run
// of one level as that level and the digits (base 2^n - 1 - V, least
// significant first) of its length less one; maxRunDigits, when not 0,
// splits runs that would need more digits. Packed from the most
// significant bit on, zero padding.
Bytes encodeLevels(const std::vector<std::uint16_t> &levels, unsigned bits, unsigned maxLevel,
                   unsigned maxRunDigits = 0);
// Packs numbers of `bits` bits as they are (for streams no encoder makes).
Bytes packNumbers(const std::vector<std::uint32_t> &numbers, unsigned bits);
// Digits a run of `cells` cells takes with digit radix `radix`.
unsigned runDigits(std::uint64_t cells, std::uint64_t radix);

// Template 5.200 read back as the format note puts it, one number at a
// time, apart from the reader's decoder: the level indexes, or nothing for
// damage (a leading digit, a level above nLevels, a cell count other than
// `cells`).
std::optional<std::vector<std::uint16_t>> decodeLevels(const Bytes &packed, unsigned bits, unsigned maxLevel,
                                                       unsigned nLevels, std::uint64_t cells);

// JMA's national lattices: cell centres from 48 N, 118 E southward and
// eastward, the spacing in 1/16 arc-seconds (57,600 a degree): the 1 km
// grid 30" x 45", the 250 m grid 7.5" x 11.25".
struct Lattice {
    std::uint32_t latUnits, lonUnits;
};
constexpr Lattice kLattice1km{480, 720};
constexpr Lattice kLattice250m{120, 180};
// Section 3 of ni x nj cells whose first cell is (row, column) of the
// lattice: La1, Lo1, La2 and Lo2 each the exact centre rounded to
// micro-degrees (halves away from zero), Di and Dj the spacing rounded.
Grid latticeGrid(const Lattice &lattice, std::uint32_t row, std::uint32_t column, std::uint32_t ni,
                 std::uint32_t nj);

// A tile: ni x nj cells from (row, column) of a mosaic.
struct Tile {
    std::uint32_t row = 0, column = 0, ni = 0, nj = 0;
};
// Tiles of size x size cells (the last of a row or column cut at the edge)
// covering nx x ny cells in row order, each reaching `overlap` more cells
// east and south where the mosaic goes on.
std::vector<Tile> tileCover(std::uint32_t nx, std::uint32_t ny, std::uint32_t size,
                            std::uint32_t overlap = 0);
// One field per tile: `prototype` with its own section 3 (the tile's cells
// of the lattice, the mosaic's first cell at (row0, column0)) and its
// cells cut from levels (nx columns of the mosaic, row-major).
std::vector<Field> tileFields(const Lattice &lattice, std::uint32_t row0, std::uint32_t column0,
                              std::uint32_t nx, const std::vector<std::uint16_t> &levels,
                              const std::vector<Tile> &tiles, const Field &prototype);

bool writeFile(const std::string &path, const Bytes &bytes);

}  // namespace gribw

#endif
