// mizorel._reader: the reader seam (Reader.h) and the geometry (Geometry.h)
// for Python. A Reader opens a path, a bytes-like object or a binary file
// object; its head comes out as plain values and NumPy arrays, and its
// parts are decoded straight into NumPy arrays that this module allocates.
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

#include "Geometry.h"
#include "Quantity.h"
#include "Reader.h"
#include "TimeText.h"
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

// A refusal of the file or of one of its parts: raised in Python as
// mizorel.RapFileError, naming the file, the part and the reason.
struct ReadFailure {
    std::string name;
    int code;
    std::int32_t part;  // -1 when the file itself was refused
    std::string partTime;
    std::string message;  // the reader's own line, as it gave it (Shift_JIS where Japanese)
};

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
    // frame of the declared zone (UTC when known), and what the values are
    // under the declared unit. A declaration the files contradict (a GRIB2
    // file states UTC and its unit) is refused with ValueError.
    py::dict head(const std::optional<std::string> &unit, const std::optional<std::string> &zone) const {
        const ReaderFile *file = opened();
        const std::int32_t count = readerPartCount(file);
        const ReaderGrid &grid = readerGrid(file, 0);
        const TimeZone declared = declaredZone(zone);
        py::dict head;
        head["format"] = formatName(readerFormat(file));
        head["n_parts"] = count;
        head["lat0"] = grid.lat0;
        head["lon0"] = grid.lon0;
        head["dlat"] = grid.dLat;
        head["dlon"] = grid.dLon;
        head["nx"] = grid.nx;
        head["ny"] = grid.ny;
        const auto n = static_cast<py::ssize_t>(count);
        py::array_t<std::int64_t> times(n), references(n);
        py::array_t<std::uint16_t> attributes(n);
        py::array_t<std::int32_t> scales(n), forecasts(n);
        py::list quantities, utc, timeTexts, timeKnown;
        TimeZone fileZone = declared;
        for (std::int32_t i = 0; i < count; ++i) {
            const ReaderPart &part = readerPart(file, i);
            const char *message = nullptr;
            if (!timeZoneOfFile(declared, part.time.utc, &fileZone, &message))
                refuseDeclaration(zone.value_or(""), message);
            times.mutable_at(i) = nanosecondsOf(part.time, fileZone);
            references.mutable_at(i) = nanosecondsOf(part.reference, fileZone);
            attributes.mutable_at(i) = part.partAttribute;
            scales.mutable_at(i) = part.decimalScale;
            forecasts.mutable_at(i) = part.forecastMinutes;
            quantities.append(quantityName(part.quantity));
            utc.append(part.time.utc);
            // A part whose time cannot be read is damaged and no time step.
            const bool known = readerPartTimeKnown(file, i);
            timeKnown.append(known);
            timeTexts.append(known ? isoTimeIn(part.time, fileZone) : std::string("time unknown"));
        }
        head["time_known"] = timeKnown;
        head["time_ns"] = times;
        head["reference_time_ns"] = references;
        head["part_attribute"] = attributes;
        head["decimal_scale"] = scales;
        head["forecast_minutes"] = forecasts;
        head["quantity"] = quantities;
        head["utc"] = utc;
        head["time_text"] = timeTexts;
        head["time_units"] = timeCfUnits(fileZone);
        head["time_zone"] = zoneText(fileZone);
        const ReaderPart &first = readerPart(file, 0);
        py::array_t<std::int16_t> levels(static_cast<py::ssize_t>(count > 0 ? first.nLevels : 0));
        if (count > 0) std::copy(first.levels, first.levels + first.nLevels, levels.mutable_data());
        head["levels"] = levels;
        // The first part whose grid is not part 0's, or -1.
        std::int32_t otherGrid = -1;
        for (std::int32_t i = 1; i < count && otherGrid < 0; ++i) {
            const ReaderGrid &g = readerGrid(file, i);
            if (g.lat0 != grid.lat0 || g.lon0 != grid.lon0 || g.dLat != grid.dLat || g.dLon != grid.dLon ||
                g.nx != grid.nx || g.ny != grid.ny)
                otherGrid = i;
        }
        head["other_grid_part"] = otherGrid;
        head["parameter"] = py::make_tuple(first.parameterCategory, first.parameterNumber);
        // What the values are under the declaration, as the library names
        // them for every front end.
        Quantity declaredQuantity;
        const char *message = nullptr;
        if (unit && !quantityParse(*unit, &declaredQuantity, &message)) refuseDeclaration(*unit, message);
        const Quantity *given = unit ? &declaredQuantity : nullptr;
        Quantity quantity;
        if (!quantityForPart(first, given, &quantity, &message))
            refuseDeclaration(unit.value_or(""), message);
        std::int32_t otherQuantity = -1;
        for (std::int32_t i = 1; i < count && otherQuantity < 0; ++i) {
            Quantity other;
            if (!quantityForPart(readerPart(file, i), given, &other, &message))
                refuseDeclaration(unit.value_or(""), message);
            if (!quantitySame(other, quantity)) otherQuantity = i;
        }
        head["other_quantity_part"] = otherQuantity;
        const QuantityUnitTexts &texts = quantityUnitTexts(quantity.unit);
        head["unit"] =
            py::dict(py::arg("units") = texts.cfUnits, py::arg("standard_name") = texts.standardName,
                     py::arg("long_name") = texts.longName, py::arg("text") = texts.text,
                     py::arg("declaration") = texts.declaration, py::arg("scale") = quantity.scale,
                     py::arg("offset") = quantity.offset,
                     py::arg("declared") = readerFormat(file) == ReaderFormat::kRap && unit.has_value());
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

    // The parts of `parts` the full decode refuses: (part, reason) each.
    // Every part is walked whole, no cell stored.
    py::list damaged(const std::vector<std::int64_t> &parts) {
        ReaderFile *file = opened();
        std::vector<std::pair<std::int64_t, std::string>> found;
        {
            py::gil_scoped_release unlocked;
            const std::lock_guard<std::mutex> held(lock_);
            for (const std::int64_t part : parts) {
                if (part < 0 || part >= readerPartCount(file)) continue;
                const int code =
                    readerDecodeCells(file, static_cast<std::int32_t>(part), nullptr, 0, nullptr);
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
                           double offset) {
        ReaderValueRule rule;
        rule.declared = scale.has_value();
        rule.scale = scale.value_or(1.0);
        rule.offset = offset;
        ReaderFile *file = opened();
        const ReaderGrid &grid = readerGrid(file, 0);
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
                const bool known = part >= 0 && part < readerPartCount(file);
                const auto index = static_cast<std::int32_t>(part);
                // A window of no cells yields no value: the part is not decoded.
                if (!known) {
                    code = READER_BAD_WINDOW;
                } else if (partCells == 0) {
                    code = 0;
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
                if (code != 0) {
                    failedPart = part;
                    break;
                }
                to += partCells;
            }
        }
        raisePending();
        if (code != 0) {
            const bool named = failedPart >= 0 && failedPart < readerPartCount(file);
            const auto index = named ? static_cast<std::int32_t>(failedPart) : -1;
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
        .def("head", &Reader::head, py::arg("unit") = py::none(), py::arg("zone") = py::none(),
             "The grid and the parts' times (in the declared zone's frame), attributes, levels and unit "
             "(under the declared unit).")
        .def("damaged", &Reader::damaged, py::arg("parts"),
             "(part, reason) of each of the parts that the full decode refuses.")
        .def("read", &Reader::read<std::int16_t>, py::arg("parts"), py::arg("row_begin"), py::arg("row_end"),
             py::arg("col_begin"), py::arg("col_end"), py::arg("scale") = py::none(), py::arg("offset") = 0.0,
             "A window of each part as int16 (parts, rows, columns), missing cells as -1; an end of -1 is "
             "the grid's end.")
        .def("read_float", &Reader::read<float>, py::arg("parts"), py::arg("row_begin"), py::arg("row_end"),
             py::arg("col_begin"), py::arg("col_end"), py::arg("scale") = py::none(), py::arg("offset") = 0.0,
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
    m.def("window_of_box", &windowOfBox, py::arg("lat0"), py::arg("lon0"), py::arg("dlat"), py::arg("dlon"),
          py::arg("nx"), py::arg("ny"), py::arg("south"), py::arg("west"), py::arg("north"), py::arg("east"),
          "((row_begin, row_end), (col_begin, col_end), clipped) of the cells whose centres lie in the box "
          "(a box smaller than a cell takes the cell holding its centre), or None.");
    m.def("time_period", &timePeriod, py::arg("text"), py::arg("zone") = py::none(),
          "(first, end) in nanoseconds since 1970 of the period a typed time names, in the frame of the "
          "declared zone (UTC when known, else the files' clock); ValueError for a time the grammar refuses "
          "or an offset the zone contradicts.");
    m.def("zone_text", &zoneOf, py::arg("zone"), "A zone declaration's own text (\"Z\", \"+09:00\").");
    m.def("unit_of", &unitOf, py::arg("unit"), "(declaration, scale, offset) of a unit declaration.");
    m.def("terms", &vocabularyTerms, "(name, meaning) of every name of the vocabulary.");
    m.def("result_text", &readerResultText, py::arg("code"), "The reader's result code in words.");
    py::register_exception_translator([](std::exception_ptr pending) {
        try {
            if (pending) std::rethrow_exception(pending);
        } catch (const ReadFailure &failure) {
            const py::object makeError = py::module_::import("mizorel._errors").attr("reader_error");
            const py::object part = failure.part >= 0 ? py::object(py::int_(failure.part)) : py::none();
            const py::object error =
                makeError(py::bytes(failure.name), failure.code, readerResultText(failure.code), part,
                          failure.partTime, py::bytes(failure.message));
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
        }
    });
}
