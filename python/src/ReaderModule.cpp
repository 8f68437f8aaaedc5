// mizorel._reader: the RAP file reader for Python. It reads a file's head
// into plain values and NumPy arrays, and decodes data parts straight into a
// NumPy int16 array, negative cells as -1 (as the grid CSV writes them).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "GridCsv.h"
#include "RapFile.h"
#include "Reader.h"

namespace py = pybind11;

namespace {

// A file or data part that the reader refused: raised in Python as
// mizorel.RapFileError, naming the file, the part and the reason.
struct ReadFailure {
    std::string path;
    int code;
    std::int32_t part;  // -1 when the file itself was refused
    std::string partTime;
};

std::string partTimeText(const DataPartEntry &entry) {
    char text[kIsoTimeStampChars];
    return std::string(text, formatIsoTimeStamp(text, entry));
}

RapRecord openOrThrow(const std::string &path) {
    int code = RAPF_OK;
    RapRecord record = rapfOpenRecord(path.c_str(), &code);
    if (!record) throw ReadFailure{path, code, -1, std::string()};
    return record;
}

template <typename T>
py::array_t<T> entryField(const RapFileInfo &info, T DataPartEntry::*field) {
    py::array_t<T> out(static_cast<py::ssize_t>(info.nDataParts));
    T *to = out.mutable_data();
    for (std::int32_t i = 0; i < info.nDataParts; ++i) to[i] = info.entries[i].*field;
    return out;
}

py::dict readHead(const std::string &path) {
    const RapRecord record = openOrThrow(path);
    const RapFileInfo &info = *record;
    py::dict head;
    head["head"] = py::bytes(info.head, kHeadSize);
    head["big_endian"] = info.swapped != 0;
    head["n_parts"] = info.nDataParts;
    head["year"] = entryField(info, &DataPartEntry::year);
    head["month"] = entryField(info, &DataPartEntry::month);
    head["day"] = entryField(info, &DataPartEntry::day);
    head["hour"] = entryField(info, &DataPartEntry::hour);
    head["minute"] = entryField(info, &DataPartEntry::minute);
    head["part_attribute"] = entryField(info, &DataPartEntry::partAttribute);
    head["part_offset"] = entryField(info, &DataPartEntry::partOffset);
    head["lat0"] = info.lat0;
    head["lon0"] = info.lon0;
    head["dlat"] = info.dLat;
    head["dlon"] = info.dLon;
    head["nx"] = info.nx;
    head["ny"] = info.ny;
    head["compress_method"] = info.compressMethod;
    py::array_t<std::int16_t> levels(static_cast<py::ssize_t>(info.nLevels));
    std::copy(info.levels, info.levels + info.nLevels, levels.mutable_data());
    head["levels"] = levels;
    py::array_t<std::uint8_t> reps({static_cast<py::ssize_t>(info.nLevelReps), py::ssize_t{2}});
    std::memcpy(reps.mutable_data(), info.levelReps, 2 * static_cast<std::size_t>(info.nLevelReps));
    head["level_reps"] = reps;
    return head;
}

// Every cell the decoder writes is a value of the level table (all its
// slots: those the file leaves empty hold 0). With the table's negative
// values made -1 in this call's own record, the decoded cells come out as
// the grid CSV shows them, with no pass over the cells.
void negativeLevelsAsMinusOne(RapFileInfo *info) {
    for (std::int16_t &level : info->levels) level = std::max(level, static_cast<std::int16_t>(-1));
}

// Cells [colBegin, colEnd) of rows [rowBegin, rowEnd) of the decoded grid,
// as int16 (negative cells are -1 already), or as float32 with NaN for them.
void copyWindow(const RapFileInfo &info, std::int32_t rowBegin, std::int32_t rowEnd, std::int32_t colBegin,
                std::int32_t colEnd, std::int16_t *to) {
    const auto width = static_cast<std::size_t>(colEnd - colBegin);
    for (std::int32_t row = rowBegin; row < rowEnd; ++row) {
        const std::int16_t *from = info.grid +
                                   static_cast<std::size_t>(row) * static_cast<std::size_t>(info.nx) +
                                   static_cast<std::size_t>(colBegin);
        std::memcpy(to, from, width * sizeof *to);
        to += width;
    }
}

void copyWindow(const RapFileInfo &info, std::int32_t rowBegin, std::int32_t rowEnd, std::int32_t colBegin,
                std::int32_t colEnd, float *to) {
    const auto width = static_cast<std::size_t>(colEnd - colBegin);
    const float missing = std::numeric_limits<float>::quiet_NaN();
    for (std::int32_t row = rowBegin; row < rowEnd; ++row) {
        const std::int16_t *from = info.grid +
                                   static_cast<std::size_t>(row) * static_cast<std::size_t>(info.nx) +
                                   static_cast<std::size_t>(colBegin);
        for (std::size_t k = 0; k < width; ++k) to[k] = from[k] < 0 ? missing : static_cast<float>(from[k]);
        to += width;
    }
}

// Points the record's grid at other memory of as many cells while it lives:
// the decoder writes only the grid's cells, so a whole part can be decoded
// straight into the caller's array.
class GridRedirect {
  public:
    GridRedirect(RapFileInfo *info, std::int16_t *cells) : info_(info), own_(info->grid) {
        info->grid = cells;
    }
    ~GridRedirect() { info_->grid = own_; }
    GridRedirect(const GridRedirect &) = delete;
    GridRedirect &operator=(const GridRedirect &) = delete;

  private:
    RapFileInfo *info_;
    std::int16_t *own_;
};

// Decodes data parts `parts` of the file at path and returns the window of
// rows [rowBegin, rowEnd) and columns [colBegin, colEnd) of each (an end of
// -1: the grid's last row or column), as an array of (parts, rows, columns)
// of Cell: int16 with negative cells as -1, or float32 with NaN for them. A
// window above the last row reads the stream only as far as its last cell;
// one down to the last row decodes the whole stream, which must then fill
// the grid exactly.
template <typename Cell>
py::array_t<Cell> readParts(const std::string &path, const std::vector<std::int64_t> &parts,
                            std::int32_t rowBegin, std::int32_t rowEnd, std::int32_t colBegin,
                            std::int32_t colEnd) {
    const RapRecord record = openOrThrow(path);
    RapFileInfo *info = record.get();
    const std::int32_t rowCount = info->nx > 0 && info->ny > 0 ? info->ny : 0;
    const std::int32_t colCount = info->nx > 0 && info->ny > 0 ? info->nx : 0;
    if (rowEnd < 0) rowEnd = rowCount;
    if (colEnd < 0) colEnd = colCount;
    if (rowBegin < 0 || rowEnd < rowBegin || rowEnd > rowCount || colBegin < 0 || colEnd < colBegin ||
        colEnd > colCount)
        throw py::value_error("the window lies outside the grid of " + path);
    const auto rows = static_cast<py::ssize_t>(rowEnd - rowBegin);
    const auto cols = static_cast<py::ssize_t>(colEnd - colBegin);
    py::array_t<Cell> out({static_cast<py::ssize_t>(parts.size()), rows, cols});
    Cell *to = out.mutable_data();
    const auto partCells = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    // Above the last row only the window's cells are stored; the codes
    // before and between its rows are walked over.
    std::vector<RapCellSpan> spans;
    if (rowEnd < rowCount) {
        const bool fullWidth = colBegin == 0 && colEnd == colCount;
        for (std::int32_t row = rowBegin; row < rowEnd; ++row) {
            const std::int64_t first = static_cast<std::int64_t>(row) * info->nx + colBegin;
            if (fullWidth && !spans.empty())
                spans.back().count += colCount;
            else
                spans.push_back(RapCellSpan{first, colEnd - colBegin});
        }
    }
    negativeLevelsAsMinusOne(info);
    constexpr bool kCellsAsStored = std::is_same_v<Cell, std::int16_t>;
    const bool intoArray =
        kCellsAsStored && rowBegin == 0 && rowEnd == rowCount && colBegin == 0 && colEnd == colCount;
    int code = RAPF_OK;
    std::int64_t failedPart = -1;
    {
        py::gil_scoped_release unlocked;
        for (const std::int64_t part : parts) {
            const auto index = static_cast<std::int32_t>(part);
            if (part < 0 || part >= info->nDataParts) {
                code = RAPF_GET_BAD_INDEX;
            } else if (partCells == 0) {
                code = rapfGet_noUnComp(info, index);
            } else if (intoArray) {
                const GridRedirect redirect(info, reinterpret_cast<std::int16_t *>(to));
                code = rapfGet(info, index);
            } else if (rowEnd == rowCount) {
                code = rapfGet(info, index);
            } else {
                code = rapfGetCells(info, index, spans.data(), spans.size());
            }
            if (code != RAPF_OK) {
                failedPart = part;
                break;
            }
            if (!intoArray && partCells != 0) copyWindow(*info, rowBegin, rowEnd, colBegin, colEnd, to);
            to += partCells;
        }
    }
    if (code != RAPF_OK) {
        const bool named = failedPart >= 0 && failedPart < info->nDataParts;
        throw ReadFailure{path, code, static_cast<std::int32_t>(failedPart),
                          named ? partTimeText(info->entries[failedPart]) : std::string()};
    }
    return out;
}

}  // namespace

PYBIND11_MODULE(_reader, m) {
    m.doc() = "The RAP file reader of Mizorel: the head of a file, and its data parts as int16 arrays.";
    m.attr("MAGIC") = py::bytes("JMARAP", 6);
    m.attr("FILE_CHANGED") = static_cast<int>(READER_CHANGED);
    m.def("read_head", &readHead, py::arg("path"),
          "The head of the RAP file at path (bytes): index, grid, level and repetition tables.");
    m.def("read_parts", &readParts<std::int16_t>, py::arg("path"), py::arg("parts"), py::arg("row_begin"),
          py::arg("row_end"), py::arg("col_begin"), py::arg("col_end"),
          "Decodes the given data parts and returns a window of each as int16 (parts, rows, columns), "
          "negative cells as -1; an end of -1 is the grid's end.");
    m.def("read_parts_float", &readParts<float>, py::arg("path"), py::arg("parts"), py::arg("row_begin"),
          py::arg("row_end"), py::arg("col_begin"), py::arg("col_end"),
          "As read_parts, as float32 with NaN for negative cells.");
    m.def("result_text", &rapfResultText, py::arg("code"), "The reader's result code in words.");
    py::register_exception_translator([](std::exception_ptr pending) {
        try {
            if (pending) std::rethrow_exception(pending);
        } catch (const ReadFailure &failure) {
            const py::object errorClass = py::module_::import("mizorel._errors").attr("RapFileError");
            const py::object part = failure.part >= 0 ? py::object(py::int_(failure.part)) : py::none();
            const py::object error = errorClass(py::bytes(failure.path), failure.code,
                                                rapfResultText(failure.code), part, failure.partTime);
            PyErr_SetObject(errorClass.ptr(), error.ptr());
        }
    });
}
