// mizorel._reader: the reader seam (Reader.h), the geometry (Geometry.h),
// the datum of a file (Datum.h, with PROJ's CRS text through Place.h) and
// JIS X 0410 mesh codes (Mesh.h) for Python. A Reader opens a path, a
// bytes-like object or a binary file object; its head comes out as plain
// values and NumPy arrays, and its parts are decoded straight into NumPy
// arrays that this module allocates.
// The reader's messages are collected, never printed: a refusal raises
// mizorel.RapFileError carrying the reader's one-line message.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "Datum.h"
#include "Geometry.h"
#include "GridSteps.h"
#include "InputDeclarations.h"
#include "Mesh.h"
#include "Place.h"
#include "Quantity.h"
#include "ReadFailure.h"
#include "Reader.h"
#include "TimeText.h"
#include "Totals.h"
#include "Vocabulary.h"

namespace py = pybind11;

namespace {

// The last diagnostic the reader reported, as one line; the stream dump is
// dropped.
struct CollectedMessages {
    std::string last;
};

void collectMessage(void *context, MessageKind kind, const char *text, std::size_t length) {
    if (kind != MessageKind::kDiagnostic) return;
    auto *messages = static_cast<CollectedMessages *>(context);
    std::string line;
    for (std::size_t k = 0; k < length; ++k) {
        const bool lineBreak = text[k] == '\n' || text[k] == '\r';
        if (!lineBreak)
            line += text[k];
        else if (!line.empty() && line.back() != ' ')
            line += ' ';
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    messages->last = std::move(line);
}

// Callbacks over a Python binary file object (read, seek; tell and the
// size through seek to the end). They run with the GIL released around
// them, so each takes it; a Python exception is kept here, never let
// through the reader, and raised once the reader's call returns.
struct PythonFileSource {
    py::object file;
    std::exception_ptr pending;
};

std::size_t readFromPython(void *context, void *into, std::size_t n) {
    auto *source = static_cast<PythonFileSource *>(context);
    py::gil_scoped_acquire locked;
    try {
        std::size_t got = 0;
        auto *to = static_cast<char *>(into);
        while (got < n) {
            const py::object chunk = source->file.attr("read")(n - got);
            char *data = nullptr;
            py::ssize_t length = 0;
            if (PyBytes_AsStringAndSize(chunk.ptr(), &data, &length) != 0) throw py::error_already_set();
            if (length <= 0) break;
            const auto count = std::min(static_cast<std::size_t>(length), n - got);
            std::memcpy(to + got, data, count);
            got += count;
        }
        return got;
    } catch (...) {
        if (!source->pending) source->pending = std::current_exception();
        return 0;
    }
}

bool seekInPython(void *context, std::uint64_t offset) {
    auto *source = static_cast<PythonFileSource *>(context);
    py::gil_scoped_acquire locked;
    try {
        source->file.attr("seek")(offset);
        return true;
    } catch (...) {
        if (!source->pending) source->pending = std::current_exception();
        return false;
    }
}

std::int64_t sizeInPython(void *context) {
    auto *source = static_cast<PythonFileSource *>(context);
    py::gil_scoped_acquire locked;
    try {
        const py::object file = source->file;
        const auto here = file.attr("tell")().cast<std::int64_t>();
        const auto size = file.attr("seek")(0, 2).cast<std::int64_t>();
        file.attr("seek")(here);
        return size;
    } catch (...) {
        // No size to be had is no error: the reader reads to the end.
        PyErr_Clear();
        return -1;
    }
}

std::string isoTime(const ReaderTime &time) {
    char text[kIsoTimeChars];
    return std::string(text, geometryIsoTime(text, time));
}

constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();
// datetime64[ns] holds minutes from 1970 within this many either way.
constexpr std::int64_t kNanosecondsPerMinute = 60'000'000'000;
constexpr std::int64_t kMaxMinutesAsNanoseconds =
    std::numeric_limits<std::int64_t>::max() / kNanosecondsPerMinute;

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

// A stored time as datetime64[ns] in the frame of zone (UTC when known,
// else the files' clock); NaT when it names no second or lies beyond.
std::int64_t nanosecondsOf(const ReaderTime &time, const TimeZone &zone) {
    const TimeCount seconds = timeSecondsOf(time, zone);
    const std::int64_t limit = kMaxMinutesAsNanoseconds * 60;
    if (!seconds.valid || seconds.value > limit || seconds.value < -limit) return kNaT;
    return seconds.value * kNanosecondsPerSecond;
}

std::string isoTimeIn(const ReaderTime &time, const TimeZone &zone) {
    char text[kTimeIsoChars];
    return std::string(text, timeIsoText(text, time, zone));
}

std::string zoneText(const TimeZone &zone) {
    char text[kTimeZoneChars];
    return std::string(text, timeZoneText(text, zone));
}

// A declaration's refusal: the quoted text, then the library's words.
[[noreturn]] void refuseDeclaration(const std::string &text, const char *message) {
    throw py::value_error("'" + text + "' " + message);
}

TimeZone declaredZone(const std::optional<std::string> &text) {
    TimeZone zone;
    const char *message = nullptr;
    if (text && !timeZoneParse(*text, &zone, &message)) refuseDeclaration(*text, message);
    return zone;
}

// The declarations of a front end (unit, zone, period; each "VALUE" or
// "VALUE@GLOB", several of each), parsed once, with the names its
// refusals give them ("unit=", or "--unit" for convert).
class Declarations {
  public:
    Declarations(const std::vector<std::string> &units, const std::vector<std::string> &zones,
                 const std::vector<std::string> &periods, const std::vector<std::string> &optionNames)
        : unitName_(optionNames.size() > 0 ? optionNames[0] : "unit="),
          zoneName_(optionNames.size() > 1 ? optionNames[1] : "zone="),
          periodName_(optionNames.size() > 2 ? optionNames[2] : "period=") {
        std::string message;
        for (const std::string &text : units)
            if (!declarationAddUnit(&all_, text, &message)) refuse(unitName_, message);
        for (const std::string &text : zones)
            if (!declarationAddZone(&all_, text, &message)) refuse(zoneName_, message);
        for (const std::string &text : periods)
            if (!declarationAddPeriod(&all_, text, &message)) refuse(periodName_, message);
    }

    const InputDeclarations &all() const { return all_; }

    DeclarationNames names() const {
        DeclarationNames names;
        names.unit = unitName_.c_str();
        names.zone = zoneName_.c_str();
        names.period = periodName_.c_str();
        return names;
    }

  private:
    [[noreturn]] static void refuse(const std::string &option, const std::string &message) {
        throw py::value_error(option + " " + message);
    }

    InputDeclarations all_;
    std::string unitName_, zoneName_, periodName_;
};

// Memory of large arrays, kept for the next array of the same size.
// glibc maps each block of 32 MiB or more afresh (its largest mmap
// threshold) and the kernel zeroes every page of it, which costs about as
// much as decoding a step: a float32 step of the 1 km grid is 33 MB. The
// memory of the last such array to die is kept, one block at most; it is
// taken and given back with the GIL held.
class KeptArrayMemory {
  public:
    // Kept from glibc's threshold up to two float32 steps of the 1 km grid:
    // the memory of a larger array (a day of steps) goes back at once.
    static constexpr std::size_t kLeastBytes = std::size_t{32} << 20;
    static constexpr std::size_t kMostBytes = std::size_t{72} << 20;

    // An array of `shape` whose memory is a kept block when one of its size
    // is free: its base is a capsule that gives the block back when the
    // array and every view of it are gone. A block is a NumPy array of
    // bytes, so that NumPy allocates it and tracemalloc sees it.
    template <typename Cell>
    static py::array_t<Cell> array(const std::vector<py::ssize_t> &shape) {
        std::size_t cells = 1;
        for (const py::ssize_t n : shape) cells *= static_cast<std::size_t>(n);
        const std::size_t bytes = cells * sizeof(Cell);
        if (bytes < kLeastBytes || bytes > kMostBytes) return py::array_t<Cell>(shape);
        py::array_t<std::uint8_t> block;
        if (kept_ != nullptr && static_cast<std::size_t>(byteCount(kept_)) == bytes) {
            block = py::reinterpret_steal<py::array_t<std::uint8_t>>(kept_);
            kept_ = nullptr;
        } else {
            block = py::array_t<std::uint8_t>(static_cast<py::ssize_t>(bytes));
        }
        auto *memory = reinterpret_cast<Cell *>(block.mutable_data());
        const void *held = block.release().ptr();
        py::capsule owner(held, giveBack);
        return py::array_t<Cell>(shape, memory, owner);
    }

  private:
    // The block of an array gone: kept, in place of the one kept before.
    // The last kept block is never released at exit: the interpreter may be
    // gone by then.
    static void giveBack(void *block) {
        Py_XDECREF(kept_);
        kept_ = static_cast<PyObject *>(block);
    }
    static py::ssize_t byteCount(PyObject *array) {
        return py::reinterpret_borrow<py::array>(array).nbytes();
    }
    static inline PyObject *kept_ = nullptr;  // a strong reference, or null
};

const char *formatName(ReaderFormat format) { return format == ReaderFormat::kGrib2 ? "grib2" : "rap"; }

const char *quantityName(ReaderQuantity quantity) {
    switch (quantity) {
        case ReaderQuantity::kRainRate:
            return "rain_rate";
        case ReaderQuantity::kRainAmount:
            return "rain_amount";
        case ReaderQuantity::kOther:
            return "other";
        default:
            return "level";
    }
}

// Runs of a decoded part expanded into the float cells [begin, end) of the
// grid (in grid order), at out, each level index as its value in `values`. A
// level index beyond the part's table is noted, not looked up: such a part
// is decoded again cell by cell.
struct FloatsFromRuns {
    float values[256];
    std::int32_t nLevels;
    float *out;
    std::int64_t at, begin, end;
    bool outsideTable;
};

void expandRuns(void *context, const std::uint8_t *levelIndexes, const std::uint16_t *lengths,
                std::size_t count) {
    auto *into = static_cast<FloatsFromRuns *>(context);
    std::int64_t at = into->at;
    const std::int64_t begin = into->begin, end = into->end;
    bool outside = false;
    for (std::size_t k = 0; k < count; ++k) {
        const std::int64_t n = lengths[k];
        const float value = into->values[levelIndexes[k]];
        outside |= levelIndexes[k] >= into->nLevels;
        if (at >= begin && at + n <= end) {
            float *to = into->out + (at - begin);
            for (std::int64_t j = 0; j < n; ++j) to[j] = value;
        } else {
            const std::int64_t first = std::max(at, begin), last = std::min(at + n, end);
            for (std::int64_t c = first; c < last; ++c) into->out[c - begin] = value;
        }
        at += n;
    }
    into->at = at;
    into->outsideTable |= outside;
}

// The float cells (v * 10^-decimalScale of the quantity, NaN for missing
// ones) of rows [rowBegin, rowBegin + rowCount) of a part, all columns, at
// out: expanded from the runs (the fast path of a whole part), or, where the
// runs name a level beyond the table, 0 with *again set: to be decoded cell
// by cell.
int decodeRows(ReaderFile *file, std::int32_t index, const ReaderWindow &window, float *out,
               const ReaderValueRule &rule, bool *again) {
    const ReaderPart &part = readerPart(file, index);
    const std::int64_t nx = window.colCount;
    FloatsFromRuns into{};
    into.nLevels = std::min(part.nLevels, 256);
    for (std::int32_t k = 0; k < into.nLevels; ++k)
        into.values[k] = readerCellValue(part.levels[k], part.decimalScale, rule);
    into.out = out;
    into.begin = window.rowBegin * nx;
    into.end = into.begin + window.rowCount * nx;
    const int code = readerDecodeRuns(file, index, expandRuns, &into);
    *again = code == 0 && into.outsideTable;
    return code;
}

// Where a grid lies: datums and JIS X 0410 meshes, as plain values.

// A datum: its name, EPSG code (0 for a custom earth), ellipsoid in metres,
// the GRIB2 shape it came from (-1: none), and its geographic CRS as WKT2
// (empty, with wkt_why saying why, when this build's PROJ gives none).
py::dict datumDict(const Datum &datum) {
    std::string why;
    const std::string wkt = placeCrsWkt(datum, PlaceWktForm::kWkt2, &why);
    py::dict out;
    out["name"] = datumName(datum.kind);
    out["epsg"] = datum.epsg;
    out["semi_major_axis"] = datum.semiMajor;
    out["semi_minor_axis"] = datum.semiMinor;
    out["shape"] = datum.shape;
    out["crs_wkt"] = wkt;
    out["wkt_why"] = why;
    return out;
}

// A datum back from the name datumDict gave it, through the datum rule's
// own records; a custom earth from its ellipsoid (and GRIB2 shape).
Datum datumOfName(const std::string &name, double semiMajor, double semiMinor, int shape) {
    if (name == datumName(DatumKind::kTokyo)) return datumOfRapStamps(nullptr, 0, DatumChoice::kTokyo).datum;
    if (name == datumName(DatumKind::kWgs84)) return datumOfRapStamps(nullptr, 0, DatumChoice::kWgs84).datum;
    if (name == datumName(DatumKind::kJgd2011)) {
        ReaderEarth grs80;
        grs80.stated = true;
        grs80.shape = 4;
        return datumOfGribEarth(grs80, nullptr);
    }
    if (name != datumName(DatumKind::kCustom)) throw py::value_error("'" + name + "' names no datum");
    Datum datum;
    datum.kind = DatumKind::kCustom;
    datum.epsg = 0;
    datum.semiMajor = semiMajor;
    datum.semiMinor = semiMinor;
    datum.shape = shape;
    return datum;
}

MeshLevel meshLevelOf(const std::string &name) {
    MeshLevel level = MeshLevel::kThird;
    if (!meshLevelFromName(name.data(), name.size(), &level))
        throw py::value_error("'" + name +
                              "' names no mesh level (first, second, 5x, 2x, third, half, "
                              "quarter, eighth)");
    return level;
}

// A mesh grid as a tuple (level, lat0, lon0, dlat, dlon in 1/16", nx, ny),
// or None for a grid on no mesh.
py::object meshTuple(const MeshGrid &mesh) {
    if (!mesh.onMesh) return py::none();
    return py::make_tuple(meshLevelName(mesh.level), mesh.lat0, mesh.lon0, mesh.dLat, mesh.dLon, mesh.nx,
                          mesh.ny);
}

MeshGrid meshOfTuple(const py::tuple &mesh) {
    if (mesh.size() != 7) throw py::value_error("a mesh grid is (level, lat0, lon0, dlat, dlon, nx, ny)");
    MeshGrid grid;
    grid.onMesh = true;
    grid.level = meshLevelOf(mesh[0].cast<std::string>());
    grid.lat0 = mesh[1].cast<std::int64_t>();
    grid.lon0 = mesh[2].cast<std::int64_t>();
    grid.dLat = mesh[3].cast<std::int64_t>();
    grid.dLon = mesh[4].cast<std::int64_t>();
    grid.nx = mesh[5].cast<std::int32_t>();
    grid.ny = mesh[6].cast<std::int32_t>();
    return grid;
}

// A code's digits as a number (no code has a leading zero where the
// grids lie, 20 N to 48 N); -1 for no code.
std::int64_t codeNumber(const MeshCodeText &code) {
    if (code.length == 0) return -1;
    std::int64_t value = 0;
    for (std::size_t k = 0; k < code.length; ++k) value = value * 10 + (code.digits[k] - '0');
    return value;
}

// The code at level of each point (degrees, on the grid's datum); -1 for
// a point that is no number or lies outside the codes' reach.
py::array_t<std::int64_t> meshCodesOfPoints(const py::array_t<double, py::array::forcecast> &lat,
                                            const py::array_t<double, py::array::forcecast> &lon,
                                            const std::string &levelName) {
    const MeshLevel level = meshLevelOf(levelName);
    if (lat.size() != lon.size()) throw py::value_error("as many latitudes as longitudes");
    const py::ssize_t n = lat.size();
    py::array_t<std::int64_t> out(n);
    const double *la = lat.data(), *lo = lon.data();
    std::int64_t *to = out.mutable_data();
    for (py::ssize_t k = 0; k < n; ++k) {
        std::int64_t latNano = 0, lonNano = 0;
        MeshCodeText code;
        const bool found = geometryNanoDegrees(la[k], &latNano) && geometryNanoDegrees(lo[k], &lonNano) &&
                           meshCodeOfPoint(latNano, lonNano, level, &code);
        to[k] = found ? codeNumber(code) : -1;
    }
    return out;
}

// The codes at level of the cells rows x columns of a mesh grid, an array
// (rows, columns); -1 where a cell has none (a level finer than the grid's).
py::array_t<std::int64_t> meshCodesOfCells(const py::tuple &meshGrid,
                                           const py::array_t<std::int64_t, py::array::forcecast> &rows,
                                           const py::array_t<std::int64_t, py::array::forcecast> &columns,
                                           const std::string &levelName) {
    const MeshGrid mesh = meshOfTuple(meshGrid);
    const MeshLevel level = meshLevelOf(levelName);
    const py::ssize_t nRows = rows.size(), nColumns = columns.size();
    py::array_t<std::int64_t> out({nRows, nColumns});
    std::int64_t *to = out.mutable_data();
    const std::int64_t *r = rows.data(), *c = columns.data();
    for (py::ssize_t j = 0; j < nRows; ++j)
        for (py::ssize_t i = 0; i < nColumns; ++i) {
            MeshCodeText code;
            const bool inside = r[j] >= 0 && r[j] < mesh.ny && c[i] >= 0 && c[i] < mesh.nx;
            *to++ = inside && meshCodeOfCell(mesh, static_cast<std::int32_t>(r[j]),
                                             static_cast<std::int32_t>(c[i]), level, &code)
                        ? codeNumber(code)
                        : -1;
        }
    return out;
}

// Each row's (or column's) exact centre of a mesh grid in degrees.
py::array_t<double> meshCentres(const py::tuple &meshGrid, bool rows) {
    const MeshGrid mesh = meshOfTuple(meshGrid);
    const std::int32_t count = rows ? mesh.ny : mesh.nx;
    py::array_t<double> out(static_cast<py::ssize_t>(std::max(count, 0)));
    for (std::int32_t k = 0; k < count; ++k)
        out.mutable_at(k) = rows ? meshRowLatitude(mesh, k) : meshColumnLongitude(mesh, k);
    return out;
}

const char *meshFitName(MeshFit fit) {
    switch (fit) {
        case MeshFit::kCells:
            return "cells";
        case MeshFit::kMalformed:
            return "malformed";
        case MeshFit::kNoMesh:
            return "no_mesh";
        case MeshFit::kFiner:
            return "finer";
        case MeshFit::kNotWhole:
            return "not_whole";
        default:
            return "outside";
    }
}

py::dict squareDict(const MeshSquare &square) {
    py::dict out;
    out["level"] = meshLevelName(square.level);
    out["south"] = meshDegrees(square.south);
    out["west"] = meshDegrees(square.west);
    out["north"] = meshDegrees(square.north);
    out["east"] = meshDegrees(square.east);
    out["centre"] = py::make_tuple(meshDegrees(square.centreLat), meshDegrees(square.centreLon));
    return out;
}

// The cells of a mesh grid that a code's square holds: (fit, (row_begin,
// row_end), (col_begin, col_end), clipped, why, square) with fit one of
// "cells", "malformed", "no_mesh", "finer", "not_whole", "outside".
py::tuple meshCellsOf(const py::tuple &meshGrid, const std::string &code) {
    const MeshGrid mesh = meshOfTuple(meshGrid);
    const MeshCells cells = meshCellsOfCode(mesh, code.data(), code.size());
    const ReaderWindow &w = cells.window;
    return py::make_tuple(
        meshFitName(cells.fit), py::make_tuple(w.rowBegin, w.rowBegin + w.rowCount),
        py::make_tuple(w.colBegin, w.colBegin + w.colCount), cells.clipped, std::string(cells.why),
        cells.fit == MeshFit::kMalformed ? py::object(py::none()) : py::object(squareDict(cells.square)));
}

// The square a code names, or ValueError saying why there is none.
py::dict meshSquareOf(const std::string &code) {
    const MeshParsed parsed = meshParseCode(code.data(), code.size());
    if (!parsed.ok) throw py::value_error("mesh code '" + code + "' is malformed: " + parsed.why);
    return squareDict(parsed.square);
}

// Points given on JGD2011 / WGS 84 (degrees) moved onto a datum (PROJ), as
// (latitudes, longitudes); ValueError when the move cannot be had.
py::tuple movePoints(const std::string &name, double semiMajor, double semiMinor, int shape,
                     const py::array_t<double, py::array::forcecast> &lat,
                     const py::array_t<double, py::array::forcecast> &lon) {
    if (lat.size() != lon.size()) throw py::value_error("as many latitudes as longitudes");
    PlaceTransform transform;
    std::string why;
    if (!placeTransformTo(datumOfName(name, semiMajor, semiMinor, shape), &transform, &why))
        throw py::value_error(why);
    const py::ssize_t n = lat.size();
    py::array_t<double> outLat(n), outLon(n);
    for (py::ssize_t k = 0; k < n; ++k) {
        std::int64_t latNano = 0, lonNano = 0, movedLat = 0, movedLon = 0;
        if (!geometryNanoDegrees(lat.data()[k], &latNano) || !geometryNanoDegrees(lon.data()[k], &lonNano)) {
            outLat.mutable_at(k) = outLon.mutable_at(k) = std::numeric_limits<double>::quiet_NaN();
            continue;
        }
        if (!placeMovePoint(transform, latNano, lonNano, &movedLat, &movedLon, &why))
            throw py::value_error(why);
        outLat.mutable_at(k) = static_cast<double>(movedLat) / 1e9;
        outLon.mutable_at(k) = static_cast<double>(movedLon) / 1e9;
    }
    return py::make_tuple(outLat, outLon);
}

// A box (south, west, north, east in degrees) given on JGD2011 / WGS 84
// moved onto a datum (PROJ): the smallest box holding the moved one.
py::tuple moveBox(const std::string &name, double semiMajor, double semiMinor, int shape, double south,
                  double west, double north, double east) {
    PlaceTransform transform;
    std::string why;
    if (!placeTransformTo(datumOfName(name, semiMajor, semiMinor, shape), &transform, &why))
        throw py::value_error(why);
    GeometryBox box{}, moved{};
    if (!geometryNanoDegrees(south, &box.south) || !geometryNanoDegrees(west, &box.west) ||
        !geometryNanoDegrees(north, &box.north) || !geometryNanoDegrees(east, &box.east))
        throw py::value_error("a box edge is no number of degrees within 360 either way");
    if (!placeMoveBox(transform, box, &moved, &why)) throw py::value_error(why);
    return py::make_tuple(static_cast<double>(moved.south) / 1e9, static_cast<double>(moved.west) / 1e9,
                          static_cast<double>(moved.north) / 1e9, static_cast<double>(moved.east) / 1e9);
}

py::list meshLevels() {
    py::list levels;
    for (int k = 0; k < kMeshLevelCount; ++k) {
        const auto level = static_cast<MeshLevel>(k);
        const MeshSize size = meshLevelSize(level);
        levels.append(py::make_tuple(meshLevelName(level), meshLevelDigits(level), meshDegrees(size.lat),
                                     meshDegrees(size.lon)));
    }
    return levels;
}

// The grids of a file, as the reader groups its parts (a RAP file and a
// GRIB2 file of one lattice have one), and the steps of each: the field of
// one time, or the tiles of one time as one mosaic.
// A part of the grid in no step (bytes that are no field, of unknown time)
// stands as a step of its own, damaged, as the head's parts of no time.
std::int32_t gridCountOf(const ReaderFile *file) { return readerGridCount(file); }

ReaderGrid gridOf(const ReaderFile *file, std::int32_t grid) { return gridExtentOf(file, grid); }

std::vector<GridStep> stepsOf(const ReaderFile *file, std::int32_t g) { return gridStepsOf(file, g); }

// The tiles of a step that meet window, as level values or (Cell float)
// values of the quantity; with mask, a damaged tile's cells are missing.
template <typename Cell>
int decodeStepWindow(ReaderFile *file, std::int32_t grid, const GridStep &step, const ReaderWindow &window,
                     const ReaderValueRule &rule, Cell *out, std::ptrdiff_t rowStride, bool mask) {
    ReaderStepDamage how;
    how.mask = mask;
    if constexpr (std::is_same_v<Cell, std::int16_t>)
        return readerDecodeStepWindow(file, grid, step.step, window, out, rowStride, &how);
    else
        return readerDecodeStepValues(file, grid, step.step, window, rule, out, rowStride, &how);
}

// What a front end says of a grid, to choose it by: its name (grid1, ...),
// size, spacing and origin in micro-degrees, steps and whether tiled.
py::dict gridDict(const ReaderFile *file, std::int32_t g) {
    const ReaderGrid grid = gridOf(file, g);
    const std::vector<GridStep> steps = stepsOf(file, g);
    py::dict out;
    out["name"] = "grid" + std::to_string(g + 1);
    out["nx"] = grid.nx;
    out["ny"] = grid.ny;
    out["lat0"] = grid.lat0;
    out["lon0"] = grid.lon0;
    out["dlat"] = grid.dLat;
    out["dlon"] = grid.dLon;
    out["steps"] = steps.size();
    out["tiled"] = std::any_of(steps.begin(), steps.end(), [](const GridStep &step) { return step.tiled; });
    return out;
}

// One open file: a path (stamped, so that every decode refuses a file that
// changed since), memory (the bytes-like object kept alive and unchanged as
// long as the reader is open) or a file object. Used by one thread at a
// time: the lock is taken only with the GIL released, so that a callback
// taking the GIL cannot wait on a thread that waits on the lock.
class Reader {
  public:
    static std::unique_ptr<Reader> openPath(const std::string &path) {
        std::unique_ptr<Reader> reader(new Reader(path));
        int code = 0;
        {
            py::gil_scoped_release unlocked;
            code = readerOpenPath(path.c_str(), reader->sink_, &reader->file_);
        }
        reader->checkOpened(code);
        return reader;
    }

    static std::unique_ptr<Reader> openBuffer(const py::buffer &data, const std::string &name) {
        std::unique_ptr<Reader> reader(new Reader(name));
        reader->view_.emplace(data.request());
        if (reader->view_->ndim > 1 && !reader->view_->strides.empty() &&
            reader->view_->strides.back() != reader->view_->itemsize)
            throw py::value_error("the bytes must be contiguous");
        const auto size = static_cast<std::size_t>(reader->view_->size * reader->view_->itemsize);
        int code = 0;
        {
            py::gil_scoped_release unlocked;
            code = readerOpen(byteSourceFromMemory(reader->view_->ptr, size), reader->sink_, &reader->file_);
        }
        reader->checkOpened(code);
        return reader;
    }

    static std::unique_ptr<Reader> openFileObject(const py::object &file, const std::string &name) {
        std::unique_ptr<Reader> reader(new Reader(name));
        reader->python_ = std::make_unique<PythonFileSource>();
        reader->python_->file = file;
        ByteSourceCallbacks callbacks;
        callbacks.context = reader->python_.get();
        callbacks.read = readFromPython;
        callbacks.seek = seekInPython;
        callbacks.size = sizeInPython;
        int code = 0;
        {
            py::gil_scoped_release unlocked;
            code = readerOpen(byteSourceFromCallbacks(callbacks), reader->sink_, &reader->file_);
        }
        reader->raisePending();
        reader->checkOpened(code);
        return reader;
    }

    ~Reader() { close(); }
    const ReaderFile *file() const { return opened(); }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    void close() {
        if (file_ != nullptr) {
            py::gil_scoped_release unlocked;
            const std::lock_guard<std::mutex> held(lock_);
            readerClose(file_);
            file_ = nullptr;
        }
        if (python_) python_->pending = nullptr;
        view_.reset();
    }

    // The head: the grid as stored (micro-degrees), each part's time in the
    // frame of its zone (UTC when known), what the values are and the
    // interval each covers, under the declarations (none: what the file
    // states). A declaration that the file contradicts is refused with
    // ValueError naming the file.
    py::dict head(const Declarations *declarations, std::int32_t gridIndex) const {
        const ReaderFile *file = opened();
        checkGrid(gridIndex);
        const std::vector<GridStep> steps = stepsOf(file, gridIndex);
        const auto count = static_cast<std::int32_t>(steps.size());
        const ReaderGrid grid = gridOf(file, gridIndex);
        // Step i of the grid is described by its first part.
        const auto partOf = [&steps](std::int32_t i) { return steps[static_cast<std::size_t>(i)].firstPart; };
        const Declarations none({}, {}, {}, {});
        const Declarations &given = declarations != nullptr ? *declarations : none;
        const DeclarationNames names = given.names();
        py::dict head;
        head["format"] = formatName(readerFormat(file));
        head["n_parts"] = count;
        head["file_part_count"] = readerPartCount(file);
        head["grid_index"] = gridIndex;
        head["grid_count"] = gridCountOf(file);
        head["tiled"] =
            std::any_of(steps.begin(), steps.end(), [](const GridStep &step) { return step.tiled; });
        head["lat0"] = grid.lat0;
        head["lon0"] = grid.lon0;
        head["dlat"] = grid.dLat;
        head["dlon"] = grid.dLon;
        head["nx"] = grid.nx;
        head["ny"] = grid.ny;
        const auto n = static_cast<py::ssize_t>(count);
        py::array_t<std::int64_t> times(n), references(n), starts(n);
        py::array_t<std::uint16_t> attributes(n);
        py::array_t<std::int32_t> scales(n), forecasts(n), periods(n);
        py::list quantities, utc, timeTexts, timeKnown;
        std::vector<InputResolution> resolved(static_cast<std::size_t>(count));
        TimeZone fileZone;
        for (std::int32_t i = 0; i < count; ++i) {
            const ReaderPart &part = readerPart(file, partOf(i));
            InputResolution &resolution = resolved[static_cast<std::size_t>(i)];
            std::string message;
            if (!declarationResolvePart(given.all(), names, name_, part, &resolution, &message))
                throw py::value_error(message);
            if (i == 0) fileZone = resolution.zone;
            times.mutable_at(i) = nanosecondsOf(part.time, resolution.zone);
            references.mutable_at(i) = nanosecondsOf(part.reference, resolution.zone);
            attributes.mutable_at(i) = part.partAttribute;
            scales.mutable_at(i) = part.decimalScale;
            forecasts.mutable_at(i) = part.forecastMinutes;
            periods.mutable_at(i) = resolution.periodMinutes;
            // The start of the value's interval (NaT where it is unknown).
            starts.mutable_at(i) =
                resolution.periodMinutes > 0
                    ? nanosecondsOf(timeShiftedBy(part.time, -resolution.periodMinutes), resolution.zone)
                    : kNaT;
            quantities.append(quantityName(part.quantity));
            utc.append(part.time.utc);
            // A part whose time cannot be read is damaged and no time step.
            const bool known = readerPartTimeKnown(file, partOf(i));
            timeKnown.append(known);
            timeTexts.append(known ? isoTimeIn(part.time, resolution.zone) : std::string("time unknown"));
        }
        head["time_known"] = timeKnown;
        head["time_ns"] = times;
        head["reference_time_ns"] = references;
        head["part_attribute"] = attributes;
        head["decimal_scale"] = scales;
        head["forecast_minutes"] = forecasts;
        head["period_minutes"] = periods;
        head["start_ns"] = starts;
        head["quantity"] = quantities;
        head["utc"] = utc;
        head["time_text"] = timeTexts;
        head["time_units"] = timeCfUnits(fileZone);
        head["time_zone"] = zoneText(fileZone);
        const ReaderPart &first = readerPart(file, count > 0 ? partOf(0) : 0);
        py::array_t<std::int16_t> levels(static_cast<py::ssize_t>(count > 0 ? first.nLevels : 0));
        if (count > 0) std::copy(first.levels, first.levels + first.nLevels, levels.mutable_data());
        head["levels"] = levels;
        // The first part whose grid is not part 0's, or -1.
        std::int32_t otherGrid = -1;
        for (std::int32_t i = 1; i < count && otherGrid < 0; ++i) {
            if (steps[static_cast<std::size_t>(i)].tiled) continue;
            const ReaderGrid &g = readerGrid(file, partOf(i));
            if (g.lat0 != grid.lat0 || g.lon0 != grid.lon0 || g.dLat != grid.dLat || g.dLon != grid.dLon ||
                g.nx != grid.nx || g.ny != grid.ny)
                otherGrid = i;
        }
        head["other_grid_part"] = otherGrid;
        head["parameter"] = py::make_tuple(first.parameterCategory, first.parameterNumber);
        // What the values are under the declarations, as the library names
        // them for every front end; "declared" where that is not what the
        // file states (a RAP file's unit, raw levels of a GRIB2 field).
        const Quantity quantity = count > 0 ? resolved[0].quantity : quantityRawLevels();
        std::int32_t otherQuantity = -1;
        for (std::int32_t i = 1; i < count && otherQuantity < 0; ++i)
            if (!quantitySame(resolved[static_cast<std::size_t>(i)].quantity, quantity)) otherQuantity = i;
        head["other_quantity_part"] = otherQuantity;
        const bool declaredUnit = count > 0 && !quantitySame(quantityOfPart(first), quantity);
        const QuantityUnitTexts &texts = quantityUnitTexts(quantity.unit);
        head["unit"] =
            py::dict(py::arg("units") = texts.cfUnits, py::arg("standard_name") = texts.standardName,
                     py::arg("long_name") = texts.longName, py::arg("text") = texts.text,
                     py::arg("declaration") = texts.declaration, py::arg("scale") = quantity.scale,
                     py::arg("offset") = quantity.offset, py::arg("declared") = declaredUnit);
        // What only a RAP head holds.
        if (const ReaderRapHead *rap = readerRapHead(file)) {
            std::string text(rap->headBytes, 80);
            while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
            head["head_bytes"] = py::bytes(rap->headBytes, 80);
            head["head_text"] = py::bytes(text);
            head["byte_order"] = rap->bigEndian ? "big-endian" : "little-endian";
            head["compress_method"] = rap->compressMethod;
            head["level_rep_count"] = rap->nLevelReps;
        }
        return head;
    }

    // Where the file's grid lies: its datum under the declared choice
    // ("tokyo", "wgs84", "auto"; refused with ValueError otherwise) with the
    // CRS's WKT and ellipsoid, and the JIS X 0410 mesh it lies on, if any.
    // A file the datum rule refuses (parts on both sides of the change of
    // datum) gives "refused", the rule's own text; a custom earth's warning
    // is in "warning".
    py::dict place(const std::optional<std::string> &datum, std::int32_t gridIndex) const {
        const ReaderFile *file = opened();
        checkGrid(gridIndex);
        DatumChoice choice = DatumChoice::kAuto;
        if (datum && !datumChoiceFromName(datum->data(), datum->size(), &choice))
            throw py::value_error("datum='" + *datum + "': the datum is one of 'tokyo', 'wgs84' or 'auto'");
        CollectedMessages warning;
        MessageSink sink;
        sink.context = &warning;
        sink.write = collectMessage;
        const DatumOfFile found = datumOfFile(file, choice, sink);
        py::dict place;
        place["refused"] = found.refused ? py::object(py::str(found.message)) : py::object(py::none());
        place["warning"] = warning.last.empty() ? py::object(py::none()) : py::object(py::str(warning.last));
        place["datum"] = datumDict(found.datum);
        const std::vector<GridStep> steps = stepsOf(file, gridIndex);
        const ReaderGridPlace *gridPlace =
            !steps.empty() && !steps[0].tiled ? &readerGridPlace(file, steps[0].firstPart) : nullptr;
        place["mesh"] = meshTuple(meshOfGrid(gridOf(file, gridIndex), gridPlace));
        return place;
    }

    // The parts of `parts` the full decode refuses: (part, reason) each.
    // Every part is walked whole, no cell stored.
    py::list damaged(const std::vector<std::int64_t> &parts, std::int32_t gridIndex) {
        ReaderFile *file = opened();
        checkGrid(gridIndex);
        const std::vector<GridStep> steps = stepsOf(file, gridIndex);
        std::vector<std::pair<std::int64_t, std::string>> found;
        {
            py::gil_scoped_release unlocked;
            const std::lock_guard<std::mutex> held(lock_);
            for (const std::int64_t part : parts) {
                if (part < 0 || part >= static_cast<std::int64_t>(steps.size())) continue;
                const GridStep &step = steps[static_cast<std::size_t>(part)];
                const int code = step.tiled && step.step >= 0
                                     ? walkStep(file, gridIndex, step.step)
                                     : readerDecodeCells(file, step.firstPart, nullptr, 0, nullptr);
                if (code == READER_CHANGED) {
                    found.clear();
                    found.emplace_back(-1, messages_->last);
                    break;
                }
                if (code != 0) found.emplace_back(part, messages_->last);
            }
        }
        raisePending();
        if (!found.empty() && found[0].first < 0)
            throw ReadFailure{name_, READER_CHANGED, -1, std::string(), found[0].second};
        py::list out;
        for (const auto &[part, message] : found) out.append(py::make_tuple(part, py::bytes(message)));
        return out;
    }

    // The window rows [rowBegin, rowEnd), columns [colBegin, colEnd) of each
    // part of `parts`, as an array (parts, rows, columns) of Cell: int16 with
    // missing cells as -1, or float32 with NaN for them. An end of -1 is the
    // grid's end. Every part is validated whole.
    template <typename Cell>
    py::array_t<Cell> read(const std::vector<std::int64_t> &parts, std::int32_t rowBegin, std::int32_t rowEnd,
                           std::int32_t colBegin, std::int32_t colEnd, std::optional<double> scale,
                           double offset, std::int32_t gridIndex, bool maskDamaged) {
        ReaderValueRule rule;
        rule.declared = scale.has_value();
        rule.scale = scale.value_or(1.0);
        rule.offset = offset;
        ReaderFile *file = opened();
        checkGrid(gridIndex);
        const std::vector<GridStep> steps = stepsOf(file, gridIndex);
        const ReaderGrid grid = gridOf(file, gridIndex);
        const std::int32_t rows = grid.nx > 0 && grid.ny > 0 ? grid.ny : 0;
        const std::int32_t cols = grid.nx > 0 && grid.ny > 0 ? grid.nx : 0;
        if (rowEnd < 0) rowEnd = rows;
        if (colEnd < 0) colEnd = cols;
        if (rowBegin < 0 || rowEnd < rowBegin || rowEnd > rows || colBegin < 0 || colEnd < colBegin ||
            colEnd > cols)
            throw py::value_error("the window lies outside the grid of " + name_);
        ReaderWindow window;
        window.rowBegin = rowBegin;
        window.rowCount = rowEnd - rowBegin;
        window.colBegin = colBegin;
        window.colCount = colEnd - colBegin;
        const auto partCells =
            static_cast<std::size_t>(window.rowCount) * static_cast<std::size_t>(window.colCount);
        // Floats of the whole grid come from the reader's decode into
        // values, those of other rows of the grid's whole width (contiguous
        // cells) from the runs; int16 cells come fastest as the window.
        const bool fullWidth = window.colBegin == 0 && window.colCount == cols;
        const bool wholeGrid = fullWidth && window.rowBegin == 0 && window.rowCount == rows;
        py::array_t<Cell> out = KeptArrayMemory::array<Cell>({static_cast<py::ssize_t>(parts.size()),
                                                              static_cast<py::ssize_t>(window.rowCount),
                                                              static_cast<py::ssize_t>(window.colCount)});
        Cell *to = out.mutable_data();
        int code = 0;
        std::int64_t failedPart = -1;
        {
            py::gil_scoped_release unlocked;
            const std::lock_guard<std::mutex> held(lock_);
            // Float cells of a window that is not the grid's width: decoded
            // as level values here first, a block at a time made floats.
            std::unique_ptr<std::int16_t[]> scratch;
            for (const std::int64_t part : parts) {
                const bool known = part >= 0 && part < static_cast<std::int64_t>(steps.size());
                const GridStep step = known ? steps[static_cast<std::size_t>(part)] : GridStep{};
                const std::int32_t index = step.firstPart;
                // A window of no cells yields no value: the part is not decoded.
                if (!known) {
                    code = READER_BAD_WINDOW;
                } else if (partCells == 0) {
                    code = 0;
                } else if (step.tiled && step.step >= 0) {
                    // The tiles that meet the window.
                    code = decodeStepWindow(file, gridIndex, step, window, rule, to, window.colCount,
                                            maskDamaged);
                } else if constexpr (std::is_same_v<Cell, std::int16_t>) {
                    code = readerDecodeWindow(file, index, window, to, window.colCount);
                } else if (wholeGrid) {
                    code = readerDecodeGridValues(file, index, rule, to);
                } else if (bool again = false;
                           fullWidth &&
                           ((code = decodeRows(file, index, window, to, rule, &again)) != 0 || !again)) {
                    // Floats of whole rows straight from the runs: faster than
                    // level values made floats in a second pass.
                } else {
                    // Level values first, made floats in a second pass.
                    if (!scratch) scratch.reset(new std::int16_t[partCells]);
                    std::int16_t *levels = scratch.get();
                    code = readerDecodeWindow(file, index, window, levels, window.colCount);
                    if (code == 0)
                        readerCellValues(levels, partCells, readerPart(file, index).decimalScale, rule, to);
                }
                if (code != 0 && maskDamaged && known && code != READER_CHANGED) {
                    // Masked: a step of which nothing can be read is all missing.
                    if constexpr (std::is_same_v<Cell, std::int16_t>)
                        std::fill(to, to + partCells, kReaderMissing);
                    else
                        std::fill(to, to + partCells, std::numeric_limits<float>::quiet_NaN());
                    code = 0;
                }
                if (code != 0) {
                    failedPart = part;
                    break;
                }
                to += partCells;
            }
        }
        raisePending();
        if (code != 0) {
            const bool named = failedPart >= 0 && failedPart < static_cast<std::int64_t>(steps.size());
            const auto index = named ? steps[static_cast<std::size_t>(failedPart)].firstPart : -1;
            throw ReadFailure{name_, code, index,
                              named ? isoTime(readerPart(file, index).time) : std::string(), messages_->last};
        }
        return out;
    }

  private:
    explicit Reader(std::string name)
        : name_(std::move(name)), messages_(std::make_unique<CollectedMessages>()) {
        sink_.context = messages_.get();
        sink_.write = collectMessage;
    }

    // Decodes every tile of a step, in bands of rows of the grid (a tile
    // that two bands meet is decoded for each): 0, or the code of the
    // first damaged tile (one that its decode refuses, or that disagrees
    // with an earlier tile).
    static int walkStep(ReaderFile *file, std::int32_t grid, std::int32_t step) {
        constexpr std::int32_t kBandRows = 1024;
        const ReaderGrid &cells = readerGridOf(file, grid);
        if (cells.nx <= 0 || cells.ny <= 0) return READER_NO_CELLS;
        const std::int32_t rows = std::min(kBandRows, cells.ny);
        std::unique_ptr<std::int16_t[]> band(
            new std::int16_t[static_cast<std::size_t>(rows) * static_cast<std::size_t>(cells.nx)]);
        for (std::int32_t row = 0; row < cells.ny; row += rows) {
            const ReaderWindow window{row, std::min(rows, cells.ny - row), 0, cells.nx};
            const int code = readerDecodeStepWindow(file, grid, step, window, band.get(), cells.nx);
            if (code != 0) return code;
        }
        return 0;
    }

    // Refuses a grid the file does not have.
    void checkGrid(std::int32_t gridIndex) const {
        const std::int32_t grids = gridCountOf(opened());
        if (gridIndex < 0 || gridIndex >= grids)
            throw py::value_error(name_ + " has no grid " + std::to_string(gridIndex + 1) + " (it has " +
                                  std::to_string(grids) + ")");
    }

    ReaderFile *opened() const {
        if (file_ == nullptr) throw py::value_error("the reader of " + name_ + " is closed");
        return file_;
    }

    void checkOpened(int code) {
        if (code != 0) throw ReadFailure{name_, code, -1, std::string(), messages_->last};
    }

    // A Python exception from a callback, raised now that the reader is back.
    void raisePending() {
        if (!python_ || !python_->pending) return;
        const std::exception_ptr pending = python_->pending;
        python_->pending = nullptr;
        std::rethrow_exception(pending);
    }

    std::string name_;
    std::unique_ptr<CollectedMessages> messages_;
    MessageSink sink_;
    std::unique_ptr<PythonFileSource> python_;
    std::optional<py::buffer_info> view_;
    ReaderFile *file_ = nullptr;
    std::mutex lock_;
};

py::array_t<std::int64_t> gridCentres(std::int32_t lat0, std::int32_t lon0, std::int32_t dLat,
                                      std::int32_t dLon, std::int32_t nx, std::int32_t ny, bool rows) {
    const ReaderGrid grid{lat0, lon0, dLat, dLon, nx, ny};
    const std::int32_t count = nx > 0 && ny > 0 ? (rows ? ny : nx) : 0;
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(count));
    for (std::int32_t k = 0; k < count; ++k)
        out.mutable_at(k) = rows ? geometryRowCentre(grid, k) : geometryColumnCentre(grid, k);
    return out;
}

py::array_t<double> gridDegrees(std::int32_t lat0, std::int32_t lon0, std::int32_t dLat, std::int32_t dLon,
                                std::int32_t nx, std::int32_t ny, bool rows) {
    const ReaderGrid grid{lat0, lon0, dLat, dLon, nx, ny};
    const std::int32_t count = nx > 0 && ny > 0 ? (rows ? ny : nx) : 0;
    py::array_t<double> out(static_cast<py::ssize_t>(count));
    for (std::int32_t k = 0; k < count; ++k)
        out.mutable_at(k) =
            geometryDegrees(rows ? geometryRowCentre(grid, k) : geometryColumnCentre(grid, k));
    return out;
}

// The centres begin to end - 1 of a grid's rows (or columns), as
// latitudes() and longitudes() (or mesh_centres() of a mesh, when one is
// given) give them whole: an axis too long to hold whole is read in pieces.
py::array_t<double> axisCentres(const py::tuple &grid, const py::object &mesh, bool rows, std::int64_t begin,
                                std::int64_t end) {
    const auto at = [&](std::size_t k) { return grid[k].cast<std::int32_t>(); };
    const ReaderGrid g{at(0), at(1), at(2), at(3), at(4), at(5)};
    const bool onMesh = !mesh.is_none();
    const MeshGrid meshGrid = onMesh ? meshOfTuple(mesh.cast<py::tuple>()) : MeshGrid{};
    const std::int64_t count = onMesh                 ? (rows ? meshGrid.ny : meshGrid.nx)
                               : g.nx > 0 && g.ny > 0 ? (rows ? g.ny : g.nx)
                                                      : 0;
    begin = std::clamp<std::int64_t>(begin, 0, count);
    end = std::clamp<std::int64_t>(end, begin, count);
    py::array_t<double> out(static_cast<py::ssize_t>(end - begin));
    for (std::int64_t k = begin; k < end; ++k)
        out.mutable_at(static_cast<py::ssize_t>(k - begin)) =
            onMesh ? (rows ? meshRowLatitude(meshGrid, k) : meshColumnLongitude(meshGrid, k))
                   : geometryDegrees(rows ? geometryRowCentre(g, k) : geometryColumnCentre(g, k));
    return out;
}

// ((rowBegin, rowEnd), (colBegin, colEnd), clipped) of the box south, west,
// north, east in degrees, or None when it takes no cell.
py::object windowOfBox(std::int32_t lat0, std::int32_t lon0, std::int32_t dLat, std::int32_t dLon,
                       std::int32_t nx, std::int32_t ny, double south, double west, double north,
                       double east) {
    GeometryBox box{};
    if (!geometryNanoDegrees(south, &box.south) || !geometryNanoDegrees(west, &box.west) ||
        !geometryNanoDegrees(north, &box.north) || !geometryNanoDegrees(east, &box.east))
        throw py::value_error("a box edge is no number of degrees within 360 either way");
    const GeometryBoxWindow found = geometryWindowOfBox(ReaderGrid{lat0, lon0, dLat, dLon, nx, ny}, box);
    if (found.misses) return py::none();
    const ReaderWindow &w = found.window;
    return py::make_tuple(py::make_tuple(w.rowBegin, w.rowBegin + w.rowCount),
                          py::make_tuple(w.colBegin, w.colBegin + w.colCount), found.clipped);
}

// The period a typed time names, [first, end) in nanoseconds since 1970
// in the frame of the declared zone: the tool's one grammar.
py::tuple timePeriod(const std::string &text, const std::optional<std::string> &zone) {
    const TimeZone declared = declaredZone(zone);
    TimeText typed;
    TimePeriod period{};
    const char *message = nullptr;
    if (!timeTextParse(text, &typed, &message) || !timeTextResolve(typed, declared, &period, &message))
        refuseDeclaration(text, message);
    return py::make_tuple(period.first * kNanosecondsPerSecond, period.end * kNanosecondsPerSecond);
}

// A zone declaration's own text ("Z", "+09:00"), or ValueError.
std::string zoneOf(const std::string &text) { return zoneText(declaredZone(text)); }

// A unit declaration checked: its unit's declaration text, scale, offset.
py::tuple unitOf(const std::string &text) {
    Quantity quantity;
    const char *message = nullptr;
    if (!quantityParse(text, &quantity, &message)) refuseDeclaration(text, message);
    return py::make_tuple(quantityUnitTexts(quantity.unit).declaration, quantity.scale, quantity.offset);
}

// A unit's text (a declaration, or CF units as "mm h-1") as the library's
// unit, or ValueError.
QuantityUnit unitNamed(const std::string &text) {
    Quantity quantity;
    const char *message = nullptr;
    if (!quantityParse(text, &quantity, &message)) refuseDeclaration(text, message);
    return quantity.unit;
}

// Refuses inputs whose units differ (mm and mm/h, raw and either): None, or
// the refusal's text naming two of them. units: (name, unit text) of each.
py::object unitsAgree(const std::vector<std::pair<std::string, std::string>> &units,
                      const Declarations &declarations) {
    std::vector<ResolvedUnit> resolved;
    resolved.reserve(units.size());
    for (const auto &[name, unit] : units) resolved.push_back(ResolvedUnit{name, unitNamed(unit)});
    std::string message;
    if (declarationUnitsAgree(resolved.data(), resolved.size(), declarations.names(), &message))
        return py::none();
    return py::str(message);
}

// (hours, day) of a window's length ("24h", "day"), or ValueError.
py::tuple totalLength(const std::string &text, bool allowDay) {
    TotalLength windowLength;
    const char *message = nullptr;
    if (!totalParseLength(text, allowDay, &windowLength, &message)) refuseDeclaration(text, message);
    return py::make_tuple(windowLength.hours, windowLength.day);
}

// The windows of a total over the steps (each value's end in minutes since
// 1970 UTC, its interval in minutes, whether it can be read): fixed windows
// of hours (or a day) from 00:00 of the day's zone, or with `sliding` those of the
// hours ending at each step. Each window: (start, end, tiled, the
// indexes of its steps, why it is not made ("" when it is), its label).
py::list totalWindows(std::int32_t hours, bool day, std::int32_t offsetMinutes,
                      const std::vector<std::int64_t> &ends, const std::vector<std::int32_t> &periods,
                      const std::vector<bool> &usable, bool sliding) {
    if (ends.size() != periods.size() || ends.size() != usable.size())
        throw py::value_error("ends, periods and usable differ in length");
    std::vector<TotalStep> steps(ends.size());
    for (std::size_t k = 0; k < ends.size(); ++k) {
        steps[k].endMinutes = ends[k];
        steps[k].periodMinutes = periods[k];
        steps[k].usable = usable[k];
    }
    TotalLength windowLength;
    windowLength.hours = hours;
    windowLength.day = day;
    std::vector<TotalWindow> windows;
    {
        py::gil_scoped_release unlocked;
        windows = sliding ? totalSlidingWindows(hours, steps)
                          : totalFixedWindows(windowLength, offsetMinutes, steps);
    }
    py::list out;
    for (const TotalWindow &window : windows) {
        py::list indexes;
        for (const std::size_t k : window.steps) indexes.append(k);
        out.append(py::make_tuple(window.startMinutes, window.endMinutes, window.tiled, indexes,
                                  window.tiled ? std::string() : totalGapText(window.gap, offsetMinutes),
                                  totalEndLabel(window.endMinutes, windowLength, offsetMinutes)));
    }
    return out;
}

// What one value of the unit adds to a total in mm per unit of value (1
// for mm, period / 60 for mm/h), or None for raw levels.
py::object totalWeightOf(const std::string &unit, std::int32_t periodMinutes) {
    double weight = 0;
    if (!totalWeight(unitNamed(unit), periodMinutes, &weight)) return py::none();
    return py::float_(weight);
}

// Whether an input can go into totals: None, or the refusal's text saying
// what to declare. zone: its zone's text, None when unknown; period in
// minutes, 0 when unknown.
py::object totalCheck(const std::string &name, const std::string &unit,
                      const std::optional<std::string> &zone, std::int32_t periodMinutes,
                      const Declarations &declarations) {
    InputResolution resolution;
    const char *message = nullptr;
    if (!quantityParse(unit, &resolution.quantity, &message)) refuseDeclaration(unit, message);
    resolution.zone = declaredZone(zone);
    resolution.periodMinutes = periodMinutes;
    std::string refusal;
    if (totalCheckInput(name, resolution, declarations.names(), &refusal)) return py::none();
    return py::str(refusal);
}

// CF cell_methods of values of the unit over intervals of the period: ""
// for raw levels or an unknown period.
std::string cellMethods(const std::string &unit, std::int32_t periodMinutes) {
    return quantityCfCellMethods(unitNamed(unit), periodMinutes);
}

// A zone's offset east of UTC in minutes, or ValueError.
std::int32_t zoneOffset(const std::string &text) { return declaredZone(text).offsetMinutes; }

// The name a declaration's glob is matched on, and whether a glob matches it.
std::string baseName(const std::string &name) { return std::string(declarationBaseName(name)); }
bool globMatches(const std::string &glob, const std::string &name) {
    return declarationGlobMatches(glob, name);
}

py::list vocabularyTerms() {
    py::list terms;
    for (const vocab::Term &term : vocab::kTerms) terms.append(py::make_tuple(term.name, term.meaning));
    return terms;
}

}  // namespace

PYBIND11_MODULE(_reader, m) {
    m.doc() = "Mizorel's reader: files of gridded rainfall (RAP, JMA GRIB2) and their grid geometry.";
    m.attr("RAP_MAGIC") = py::bytes("JMARAP", 6);
    m.attr("GRIB_MAGIC") = py::bytes("GRIB", 4);
    m.attr("FILE_CHANGED") = static_cast<int>(READER_CHANGED);
    m.attr("MISSING") = kReaderMissing;
    m.attr("TIME_ZONE_UNSTATED_COMMENT") = kTimeZoneUnstatedComment;
    py::class_<Reader>(m, "Reader", "An open file of gridded rainfall.")
        .def_static("open_path", &Reader::openPath, py::arg("path"),
                    "Opens the file at path (bytes), stamped: a later read refuses it once it changed.")
        .def_static("open_bytes", &Reader::openBuffer, py::arg("data"), py::arg("name"),
                    "Opens a file held in a bytes-like object, which must stay unchanged while open.")
        .def_static("open_file", &Reader::openFileObject, py::arg("file"), py::arg("name"),
                    "Opens a binary file object through its read and seek.")
        .def(
            "grids",
            [](const Reader &reader) {
                py::list out;
                const ReaderFile *file = reader.file();
                for (std::int32_t g = 0; g < gridCountOf(file); ++g) out.append(gridDict(file, g));
                return out;
            },
            "The file's grids: {name, nx, ny, lat0, lon0, dlat, dlon (micro-degrees), steps, tiled} each.")
        .def("head", &Reader::head, py::arg("declarations") = nullptr, py::arg("grid") = 0,
             "The grid and the parts' times (in their zone's frame: UTC where known), attributes, levels, "
             "unit and intervals, under the declarations (a Declarations; None: what the file states).")
        .def("place", &Reader::place, py::arg("datum") = py::none(), py::arg("grid") = 0,
             "Where the grid lies: {refused, warning, datum: {name, epsg, semi_major_axis, semi_minor_axis, "
             "shape, crs_wkt, wkt_why}, mesh: (level, lat0, lon0, dlat, dlon, nx, ny) in 1/16 arc-seconds or "
             "None} under the declared datum (tokyo, wgs84, auto).")
        .def("damaged", &Reader::damaged, py::arg("parts"), py::arg("grid") = 0,
             "(part, reason) of each of the parts that the full decode refuses.")
        .def("read", &Reader::read<std::int16_t>, py::arg("parts"), py::arg("row_begin"), py::arg("row_end"),
             py::arg("col_begin"), py::arg("col_end"), py::arg("scale") = py::none(), py::arg("offset") = 0.0,
             py::arg("grid") = 0, py::arg("mask_damaged") = false,
             "A window of each part as int16 (parts, rows, columns), missing cells as -1; an end of -1 is "
             "the grid's end.")
        .def("read_float", &Reader::read<float>, py::arg("parts"), py::arg("row_begin"), py::arg("row_end"),
             py::arg("col_begin"), py::arg("col_end"), py::arg("scale") = py::none(), py::arg("offset") = 0.0,
             py::arg("grid") = 0, py::arg("mask_damaged") = false,
             "As read, as float32 values of the quantity (level value * 10^-decimal_scale, or * scale + "
             "offset when a declared scale is given), NaN for missing cells.")
        .def("close", &Reader::close);
    m.def(
        "row_centres",
        [](std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d, std::int32_t nx, std::int32_t ny) {
            return gridCentres(a, b, c, d, nx, ny, true);
        },
        py::arg("lat0"), py::arg("lon0"), py::arg("dlat"), py::arg("dlon"), py::arg("nx"), py::arg("ny"),
        "Each row's centre latitude in micro-degrees.");
    m.def(
        "column_centres",
        [](std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d, std::int32_t nx, std::int32_t ny) {
            return gridCentres(a, b, c, d, nx, ny, false);
        },
        py::arg("lat0"), py::arg("lon0"), py::arg("dlat"), py::arg("dlon"), py::arg("nx"), py::arg("ny"),
        "Each column's centre longitude in micro-degrees.");
    m.def(
        "latitudes",
        [](std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d, std::int32_t nx, std::int32_t ny) {
            return gridDegrees(a, b, c, d, nx, ny, true);
        },
        py::arg("lat0"), py::arg("lon0"), py::arg("dlat"), py::arg("dlon"), py::arg("nx"), py::arg("ny"),
        "Each row's centre latitude in degrees: the double nearest to the stored micro-degrees.");
    m.def(
        "longitudes",
        [](std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d, std::int32_t nx, std::int32_t ny) {
            return gridDegrees(a, b, c, d, nx, ny, false);
        },
        py::arg("lat0"), py::arg("lon0"), py::arg("dlat"), py::arg("dlon"), py::arg("nx"), py::arg("ny"),
        "Each column's centre longitude in degrees: the double nearest to the stored micro-degrees.");
    m.def("axis_centres", &axisCentres, py::arg("grid"), py::arg("mesh"), py::arg("rows"), py::arg("begin"),
          py::arg("end"),
          "The centres begin to end - 1 of the rows (rows true) or columns of a grid (lat0, lon0, dlat, "
          "dlon, nx, "
          "ny), or of the mesh when it is not None, in degrees: as latitudes(), longitudes() or "
          "mesh_centres().");
    m.def("window_of_box", &windowOfBox, py::arg("lat0"), py::arg("lon0"), py::arg("dlat"), py::arg("dlon"),
          py::arg("nx"), py::arg("ny"), py::arg("south"), py::arg("west"), py::arg("north"), py::arg("east"),
          "((row_begin, row_end), (col_begin, col_end), clipped) of the cells whose centres lie in the box "
          "(a box smaller than a cell takes the cell holding its centre), or None.");
    m.def(
        "mesh_of_grid",
        [](std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d, std::int32_t nx, std::int32_t ny) {
            return meshTuple(meshOfGrid(ReaderGrid{a, b, c, d, nx, ny}, nullptr));
        },
        py::arg("lat0"), py::arg("lon0"), py::arg("dlat"), py::arg("dlon"), py::arg("nx"), py::arg("ny"),
        "The mesh a grid of stored micro-degrees lies on, (level, lat0, lon0, dlat, dlon, nx, ny) in 1/16 "
        "arc-seconds, or None.");
    m.def(
        "mesh_centres", [](const py::tuple &mesh, bool rows) { return meshCentres(mesh, rows); },
        py::arg("mesh"), py::arg("rows"),
        "The exact centres of a mesh grid's rows (or columns) in degrees, the nearest doubles.");
    m.def("mesh_codes_of_points", &meshCodesOfPoints, py::arg("lat"), py::arg("lon"), py::arg("level"),
          "The code at level of each point (degrees), as numbers; -1 for none.");
    m.def("mesh_codes_of_cells", &meshCodesOfCells, py::arg("mesh"), py::arg("rows"), py::arg("columns"),
          py::arg("level"), "The codes at level of the cells rows x columns of a mesh grid; -1 for none.");
    m.def(
        "mesh_cells", &meshCellsOf, py::arg("mesh"), py::arg("code"),
        "(fit, (row_begin, row_end), (col_begin, col_end), clipped, why, square) of the cells a code holds.");
    m.def("mesh_square", &meshSquareOf, py::arg("code"),
          "{level, south, west, north, east, centre} of the square a code names (degrees).");
    m.def("mesh_levels", &meshLevels,
          "(name, digits, height, width in degrees) of each level, coarsest first.");
    m.def("move_points", &movePoints, py::arg("datum"), py::arg("semi_major_axis"),
          py::arg("semi_minor_axis"), py::arg("shape"), py::arg("lat"), py::arg("lon"),
          "Points on JGD2011 / WGS 84 (degrees) moved onto a datum through PROJ: (latitudes, longitudes).");
    m.def(
        "datum_choice",
        [](const std::string &name) {
            DatumChoice choice = DatumChoice::kAuto;
            return datumChoiceFromName(name.data(), name.size(), &choice);
        },
        py::arg("name"), "True when the library takes name as a datum declaration (tokyo, wgs84, auto).");
    m.def("move_box", &moveBox, py::arg("datum"), py::arg("semi_major_axis"), py::arg("semi_minor_axis"),
          py::arg("shape"), py::arg("south"), py::arg("west"), py::arg("north"), py::arg("east"),
          "A box on JGD2011 / WGS 84 (degrees) moved onto a datum: (south, west, north, east).");
    m.def(
        "geometry_choice",
        [](const std::string &name) -> py::object {
            bool mesh = true;
            if (!geometryChoiceFromName(name.data(), name.size(), &mesh)) return py::none();
            return py::bool_(mesh);
        },
        py::arg("name"),
        "True for \"mesh\", False for \"stored\", None for a text the library does not take.");
    m.def("has_proj", &placeHasProj, "True when this build reaches PROJ.");
    m.def("time_period", &timePeriod, py::arg("text"), py::arg("zone") = py::none(),
          "(first, end) in nanoseconds since 1970 of the period a typed time names, in the frame of the "
          "declared zone (UTC when known, else the files' clock); ValueError for a time the grammar refuses "
          "or an offset the zone contradicts.");
    m.def("zone_text", &zoneOf, py::arg("zone"), "A zone declaration's own text (\"Z\", \"+09:00\").");
    m.def("unit_of", &unitOf, py::arg("unit"), "(declaration, scale, offset) of a unit declaration.");
    py::class_<Declarations>(
        m, "Declarations",
        "Declarations of the inputs' unit, zone and period: each a list of \"VALUE\" or "
        "\"VALUE@GLOB\" (the glob matched on a file's base name or a URL's last segment).")
        .def(py::init<const std::vector<std::string> &, const std::vector<std::string> &,
                      const std::vector<std::string> &, const std::vector<std::string> &>(),
             py::arg("units") = std::vector<std::string>(), py::arg("zones") = std::vector<std::string>(),
             py::arg("periods") = std::vector<std::string>(),
             py::arg("option_names") = std::vector<std::string>{"unit=", "zone=", "period="},
             "Parsed now: ValueError for one the grammar refuses, beginning with its option's name.");
    m.def("units_agree", &unitsAgree, py::arg("units"), py::arg("declarations"),
          "None when the inputs' units (name, unit text) agree, else the refusal naming two files.");
    m.def("total_length", &totalLength, py::arg("text"), py::arg("allow_day") = true,
          "(hours, day) of a total's window (\"Nh\", \"day\"), or ValueError.");
    m.def("total_windows", &totalWindows, py::arg("hours"), py::arg("day"), py::arg("offset_minutes"),
          py::arg("ends"), py::arg("periods"), py::arg("usable"), py::arg("sliding") = false,
          "The windows of a total over the steps: (start, end, tiled, steps, why not made, label) each, "
          "times in minutes since 1970 UTC.");
    m.def("total_weight", &totalWeightOf, py::arg("unit"), py::arg("period_minutes"),
          "The mm a value of the unit adds to a total per unit of value, or None for raw levels.");
    m.def("total_check", &totalCheck, py::arg("name"), py::arg("unit"), py::arg("zone"),
          py::arg("period_minutes"), py::arg("declarations"),
          "None when the input can go into totals, else the refusal saying what to declare.");
    m.def("cell_methods", &cellMethods, py::arg("unit"), py::arg("period_minutes"),
          "CF cell_methods of values of the unit over intervals of the period (\"\" for raw or period 0).");
    m.def("zone_offset", &zoneOffset, py::arg("zone"), "A zone's offset east of UTC in minutes.");
    m.def("base_name", &baseName, py::arg("name"), "The name a declaration's glob is matched on.");
    m.def("glob_matches", &globMatches, py::arg("glob"), py::arg("name"), "Whether a glob matches a name.");
    m.def("terms", &vocabularyTerms, "(name, meaning) of every name of the vocabulary.");
    m.def("result_text", &readerResultText, py::arg("code"), "The reader's result code in words.");
    registerReadFailure();
}
