// mizorel._zonal: the statistics of areas over files, for mizorel.zonal.
// The engine is the tool's (the areas module: weights once per distinct
// grid, every part decoded once with all areas laid on its runs); this
// module only cuts it into the pieces a lazy Dataset is made of:
//   Areas   the areas of a run (polygons read with OGR, circles, meshes);
//   plan    the steps of every file (times, units, intervals) and the
//           distinct grids they lie on, from the files' heads, no cell read;
//   Weights an area set's weights on one grid, computed once;
//   stats   one file's statistics over (area, step), every part decoded
//           once with all areas, on the weights of its grids.
// Each piece pickles as the recipe that makes it again (the areas' sources,
// a grid's file and part), so that it travels to another process.
//
// A file the reader refuses, or a part whose decode it refuses, raises
// mizorel.RapFileError naming the file (and the part with its time); with
// damaged "mask" or "skip" the plan leaves a refused file out with a note,
// and a damaged part's statistics are masked (its masked_fraction, no
// values), or it is found beforehand (find_damaged) and left out.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "Areas.h"
#include "Datum.h"
#include "InputDeclarations.h"
#include "ReadFailure.h"
#include "Reader.h"
#include "TimeText.h"
#include "Zonal.h"

namespace py = pybind11;

namespace {

const DeclarationNames kNames{"unit=", "zone=", "period="};

// The statistics of a step, in this order along the first axis of stats'
// array.
constexpr py::ssize_t kStatCount = 9;
const char *const kStatNames[kStatCount] = {"mean",
                                            "max",
                                            "max_row",
                                            "max_col",
                                            "valid_area",
                                            "valid_fraction",
                                            "missing_fraction",
                                            "masked_fraction",
                                            "volume"};

struct Collected {
    std::string text;
};

// What a damaged part becomes: the run stops ("fail") or its statistics are
// masked ("mask"); "skip" leaves it out of the plan, and stats masks it
// should the part turn out damaged only there.
bool failsOnDamage(const std::string &damaged) {
    if (damaged != "fail" && damaged != "mask" && damaged != "skip")
        throw py::value_error("damaged=" + damaged + ": \"fail\", \"mask\" or \"skip\"");
    return damaged == "fail";
}

std::string partTimeText(const ReaderPart &part, const TimeZone &zone) {
    char text[kTimeIsoChars];
    return std::string(text, static_cast<std::size_t>(timeIsoText(text, part.time, zone) - text));
}

void collect(void *context, MessageKind, const char *text, std::size_t length) {
    std::string &to = static_cast<Collected *>(context)->text;
    if (!to.empty() && to.back() != '\n') to += '\n';
    to.append(text, length);
}

using Circle = std::tuple<double, double, double, std::string>;

// What a run declares of its files and how it places their cells.
struct Reading {
    std::vector<std::string> units, zones, periods;
    std::string geometry = "mesh", datum = "auto";
};

struct Declared {
    InputDeclarations declarations;
    DatumChoice datum = DatumChoice::kAuto;
    bool mesh = true;
};

Declared declaredOf(const Reading &reading) {
    Declared out;
    std::string why;
    for (const std::string &t : reading.units)
        if (!declarationAddUnit(&out.declarations, t, &why)) throw py::value_error("unit=" + why);
    for (const std::string &t : reading.zones)
        if (!declarationAddZone(&out.declarations, t, &why)) throw py::value_error("zone=" + why);
    for (const std::string &t : reading.periods)
        if (!declarationAddPeriod(&out.declarations, t, &why)) throw py::value_error("period=" + why);
    if (reading.geometry != "mesh" && reading.geometry != "stored")
        throw py::value_error("geometry=" + reading.geometry + ": \"mesh\" or \"stored\"");
    out.mesh = reading.geometry == "mesh";
    if (!datumChoiceFromName(reading.datum.data(), reading.datum.size(), &out.datum))
        throw py::value_error("datum=" + reading.datum + ": \"auto\", \"tokyo\" or \"wgs84\"");
    return out;
}

using FilePtr = std::unique_ptr<ReaderFile, void (*)(ReaderFile *)>;

// An open file and its datum; raises (with the GIL taken) what refuses it.
struct Opened {
    FilePtr file{nullptr, readerClose};
    Datum datum;
    Collected said;
};
std::unique_ptr<Opened> openFile(const std::string &path, DatumChoice choice) {
    auto out = std::make_unique<Opened>();
    const MessageSink sink{&out->said, collect};
    ReaderFile *raw = nullptr;
    const int opened = readerOpenPath(path.c_str(), sink, &raw);
    out->file = FilePtr(raw, readerClose);
    if (opened != 0) throw ReadFailure{path, opened, -1, "", out->said.text};
    const DatumOfFile datum = datumOfFile(out->file.get(), choice, sink);
    if (datum.refused) {
        py::gil_scoped_acquire acquire;
        throw py::value_error(path + ": " + datum.message);
    }
    out->datum = datum.datum;
    return out;
}

// The frame of part's grid: in a file of tiles or of several grids, the
// mosaic of the grid the part belongs to.
AreaGrid frameOf(const Opened &opened, std::int32_t part, bool mesh) {
    ReaderFile *file = opened.file.get();
    if (!readerPartsAreSteps(file)) {
        const std::int32_t g = readerPartGridIndex(file, part);
        return areaGridOf(readerGridOf(file, g), &readerGridPlaceOf(file, g), opened.datum, mesh);
    }
    return areaGridOf(readerGrid(opened.file.get(), part), &readerGridPlace(opened.file.get(), part),
                      opened.datum, mesh);
}

// The areas of a run, kept with what made them.
struct Areas {
    std::vector<std::string> files;
    std::string field, srs;
    std::vector<Circle> circles;
    std::vector<std::string> meshes;
    AreaSet set;
    std::vector<std::string> notes;
    std::vector<std::string> names;
};

std::shared_ptr<Areas> makeAreas(const std::vector<std::string> &files, const std::string &field,
                                 const std::string &srs, const std::vector<Circle> &circles,
                                 const std::vector<std::string> &meshes) {
    auto out = std::make_shared<Areas>();
    out->files = files;
    out->field = field;
    out->srs = srs;
    out->circles = circles;
    out->meshes = meshes;
    std::string why;
    for (const std::string &path : files) {
        std::vector<std::string> said;
        bool ok = false;
        {
            py::gil_scoped_release release;
            ok = out->set.addFile(path, field, srs, &said, &why);
        }
        for (std::string &n : said) {
            if (n.find("states no coordinate reference system") != std::string::npos)
                n += "; areas_srs= states another";
            out->notes.push_back(n);
        }
        if (!ok) throw py::value_error(why);
    }
    for (const auto &[lat, lon, km, name] : circles)
        if (!out->set.addCircle(lat, lon, km, name, &why)) throw py::value_error(why);
    for (const std::string &code : meshes)
        if (!out->set.addMesh(code, &why)) throw py::value_error(why);
    if (out->set.size() == 0) throw py::value_error("zonal wants areas: areas=, circles= or meshes=");
    for (std::size_t a = 0; a < out->set.size(); ++a) out->names.push_back(out->set.name(a));
    return out;
}

// A distinct grid of a run: its frame, and the file and part it was first
// met in (what makes it again).
struct Grid {
    AreaGrid frame;
    std::string path;
    std::int32_t part = 0;
    Reading reading;
};

std::shared_ptr<Grid> makeGrid(const std::string &path, std::int32_t part, const Reading &reading) {
    const Declared declared = declaredOf(reading);
    auto out = std::make_shared<Grid>();
    {
        py::gil_scoped_release release;
        const std::unique_ptr<Opened> opened = openFile(path, declared.datum);
        if (part < 0 || part >= readerPartCount(opened->file.get())) {
            py::gil_scoped_acquire acquire;
            throw py::value_error(path + ": it has no part " + std::to_string(part) + " any more");
        }
        out->frame = frameOf(*opened, part, declared.mesh);
    }
    out->path = path;
    out->part = part;
    out->reading = reading;
    return out;
}

std::string gridText(const AreaGrid &g) {
    return std::to_string(g.grid.nx) + " x " + std::to_string(g.grid.ny) + " cells from " +
           std::to_string(g.grid.lat0) + ", " + std::to_string(g.grid.lon0) + " (micro-degrees), " +
           areaGeometryName(g.geometry);
}

// An area set's weights on a grid.
struct Weights {
    std::shared_ptr<Areas> areas;
    std::shared_ptr<Grid> grid;
    unsigned threads = 1;
    GridWeights weights;
    ZoneIndex index;
    std::vector<std::string> notes;
};

std::shared_ptr<Weights> makeWeights(std::shared_ptr<Areas> areas, std::shared_ptr<Grid> grid,
                                     unsigned threads) {
    auto out = std::make_shared<Weights>();
    out->areas = std::move(areas);
    out->grid = std::move(grid);
    out->threads = std::max(1u, threads);
    std::string why;
    bool ok = false;
    {
        py::gil_scoped_release release;
        // An area set's CRS objects are OGR's, which two threads must not
        // use at once: the weights of two grids (two tasks of a threaded
        // scheduler) are computed one after the other, each on its threads.
        static std::mutex weighing;
        const std::lock_guard<std::mutex> lock(weighing);
        ok = areaWeightsOf(out->areas->set, out->grid->frame, &out->weights, &out->notes, &why, out->threads);
        if (ok) out->index = zoneIndexOf(out->weights);
    }
    if (!ok) throw py::value_error(out->grid->path + ": " + why);
    return out;
}

// The steps of every file and the distinct grids they lie on: for each
// file a dict of lists over its parts (part, time text, seconds, zone
// known, time known, period minutes, unit, grid number), and the grids.
// readings holds one Reading for every file, or one for all (the geometry
// and datum are the first's). A file the reader refuses stops the plan,
// or with damaged "mask" or "skip" is left out with a note.
// "gridN" (1-based) as a grid index, -1 for "", -2 for anything else.
std::int32_t gridIndexOf(const std::string &name) {
    if (name.empty()) return -1;
    if (name.size() < 5 || name.compare(0, 4, "grid") != 0 || name[4] == '0') return -2;
    std::int64_t n = 0;
    for (std::size_t k = 4; k < name.size(); ++k) {
        if (name[k] < '0' || name[k] > '9' || n > 100000) return -2;
        n = n * 10 + (name[k] - '0');
    }
    return static_cast<std::int32_t>(n - 1);
}

py::tuple plan(const std::vector<std::string> &paths, const std::vector<Reading> &readings,
               const std::string &damaged, const std::string &gridName = "") {
    if (readings.empty() || (readings.size() != 1 && readings.size() != paths.size()))
        throw py::value_error("plan wants one Reading, or one for each file");
    const bool fail = failsOnDamage(damaged);
    std::vector<Declared> declaredOfFile;
    for (const Reading &reading : readings) {
        declaredOfFile.push_back(declaredOf(reading));
        declaredOfFile.back().datum = declaredOfFile.front().datum;
        declaredOfFile.back().mesh = declaredOfFile.front().mesh;
    }
    struct Part {
        std::int32_t index;
        std::string time;
        std::int64_t seconds;
        bool zoneKnown, timeKnown;
        std::int32_t period;
        std::string unit;
        std::size_t grid;
    };
    std::vector<std::vector<Part>> files;
    std::vector<std::size_t> planned;  // each planned file's index among paths
    std::vector<std::shared_ptr<Grid>> grids;
    std::vector<std::string> notes;
    {
        py::gil_scoped_release release;
        std::string why;
        for (std::size_t f = 0; f < paths.size(); ++f) {
            const std::string &path = paths[f];
            const Declared &declared = declaredOfFile[readings.size() == 1 ? 0 : f];
            const Reading &reading = readings[readings.size() == 1 ? 0 : f];
            std::unique_ptr<Opened> opened;
            try {
                opened = openFile(path, declared.datum);
            } catch (const ReadFailure &failure) {
                if (fail) throw;
                std::string note = path + ": " + readerResultText(failure.code);
                if (!failure.message.empty()) note += " (" + failure.message + ")";
                notes.push_back(note + "; the file is left out");
                continue;
            }
            if (!opened->said.text.empty()) notes.push_back(path + ": " + opened->said.text);
            std::vector<Part> parts;
            // A file of tiles or of several grids: one entry a step (its
            // first part), and the damaged parts of no step.
            std::vector<std::int32_t> entries;
            ReaderFile *file = opened->file.get();
            const std::int32_t only = gridIndexOf(gridName);
            if (readerPartsAreSteps(file)) {
                if (only > 0 || only == -2) {
                    py::gil_scoped_acquire acquire;
                    throw py::value_error("grid='" + gridName + "': " + path + " holds one grid, grid1");
                }
                for (std::int32_t i = 0; i < readerPartCount(file); ++i) entries.push_back(i);
            } else {
                const std::int32_t grids = readerGridCount(file);
                if (only == -2 || only >= grids) {
                    py::gil_scoped_acquire acquire;
                    throw py::value_error("grid='" + gridName + "': " + path + " holds grid1 to grid" +
                                          std::to_string(grids));
                }
                std::vector<ZoneFileStep> steps;
                std::int32_t clashPart = -1, clash[2] = {-1, -1};
                if (!zoneStepsOfFile(file, only, &steps, &clashPart, clash)) {
                    py::gil_scoped_acquire acquire;
                    throw py::value_error(path + " holds grid" + std::to_string(clash[0] + 1) + " and grid" +
                                          std::to_string(clash[1] + 1) + " at " +
                                          partTimeText(readerPart(file, clashPart), TimeZone{}) +
                                          "; zonal() reads each time of a file from one grid: choose it with "
                                          "grid=\"gridN\"");
                }
                for (const ZoneFileStep &step : steps) entries.push_back(step.part);
            }
            for (const std::int32_t i : entries) {
                const ReaderPart &part = readerPart(opened->file.get(), i);
                InputResolution resolution;
                if (!declarationResolvePart(declared.declarations, kNames, path, part, &resolution, &why)) {
                    py::gil_scoped_acquire acquire;
                    throw py::value_error(why);
                }
                const AreaGrid frame = frameOf(*opened, i, declared.mesh);
                std::size_t g = 0;
                while (g < grids.size() && !areaGridSame(grids[g]->frame, frame)) ++g;
                if (g == grids.size()) {
                    auto made = std::make_shared<Grid>();
                    made->frame = frame;
                    made->path = path;
                    made->part = i;
                    made->reading = reading;
                    grids.push_back(std::move(made));
                }
                const TimeCount seconds = timeSecondsOf(part.time, resolution.zone);
                parts.push_back(Part{i, partTimeText(part, resolution.zone),
                                     seconds.valid ? seconds.value : std::numeric_limits<std::int64_t>::max(),
                                     resolution.zone.known, readerPartTimeKnown(opened->file.get(), i),
                                     resolution.periodMinutes,
                                     quantityUnitTexts(resolution.quantity.unit).text, g});
            }
            files.push_back(std::move(parts));
            planned.push_back(f);
        }
    }
    py::list out;
    for (std::size_t f = 0; f < files.size(); ++f) {
        py::dict file;
        std::vector<std::int32_t> index, period;
        std::vector<std::string> time, unit;
        std::vector<std::int64_t> seconds, grid;
        std::vector<bool> known, timeKnown;
        for (const Part &p : files[f]) {
            index.push_back(p.index);
            time.push_back(p.time);
            seconds.push_back(p.seconds);
            known.push_back(p.zoneKnown);
            timeKnown.push_back(p.timeKnown);
            period.push_back(p.period);
            unit.push_back(p.unit);
            grid.push_back(static_cast<std::int64_t>(p.grid));
        }
        file["path"] = paths[planned[f]];
        file["index"] = planned[f];
        file["parts"] = index;
        file["times"] = time;
        file["seconds"] = seconds;
        file["zone_known"] = known;
        file["time_known"] = timeKnown;
        file["periods"] = period;
        file["units"] = unit;
        file["grids"] = grid;
        out.append(file);
    }
    return py::make_tuple(out, grids, notes);
}

// One file's statistics: an array (statistic, area, step) over the parts
// asked for, each on the weights of its grid, and the notes (damaged parts,
// masked). Raises where the file no longer holds what the plan saw, and
// with damaged "fail" at the first damaged part.
py::tuple stats(const std::string &path, const std::vector<std::int32_t> &parts,
                const std::vector<std::int64_t> &seconds,
                const std::vector<std::shared_ptr<Weights>> &weights, const Reading &reading, double minValid,
                const std::string &damaged) {
    const bool fail = failsOnDamage(damaged);
    if (weights.empty()) throw py::value_error("stats wants the weights of the file's grids");
    if (seconds.size() != parts.size()) throw py::value_error("stats wants one time for each part");
    const Declared declared = declaredOf(reading);
    const std::size_t nAreas = weights.front()->areas->set.size();
    for (const auto &w : weights)
        if (w->areas != weights.front()->areas) throw py::value_error("stats wants weights of one area set");
    py::array_t<double> out(
        {kStatCount, static_cast<py::ssize_t>(nAreas), static_cast<py::ssize_t>(parts.size())});
    auto view = out.mutable_unchecked<3>();
    std::vector<std::string> notes;
    {
        py::gil_scoped_release release;
        const std::unique_ptr<Opened> opened = openFile(path, declared.datum);
        const auto changed = [&](const std::string &what) {
            py::gil_scoped_acquire acquire;
            throw py::value_error(path + ": " + what + " since zonal() read its head; the file changed");
        };
        const double nan = std::numeric_limits<double>::quiet_NaN();
        std::string why;
        for (std::size_t k = 0; k < parts.size(); ++k) {
            const std::int32_t i = parts[k];
            if (i < 0 || i >= readerPartCount(opened->file.get()))
                changed("its part " + std::to_string(i) + " is gone");
            const ReaderPart &part = readerPart(opened->file.get(), i);
            InputResolution resolution;
            if (!declarationResolvePart(declared.declarations, kNames, path, part, &resolution, &why)) {
                py::gil_scoped_acquire acquire;
                throw py::value_error(why);
            }
            const TimeCount at = timeSecondsOf(part.time, resolution.zone);
            if ((at.valid ? at.value : std::numeric_limits<std::int64_t>::max()) != seconds[k])
                changed("the time of its part " + std::to_string(i) + " changed");
            const AreaGrid frame = frameOf(*opened, i, declared.mesh);
            const Weights *w = nullptr;
            for (const auto &candidate : weights)
                if (areaGridSame(candidate->grid->frame, frame)) w = candidate.get();
            if (w == nullptr)
                changed("its part " + std::to_string(i) + " lies on another grid (" + gridText(frame) + ")");
            std::vector<ZoneSums> sums;
            opened->said.text.clear();
            int code = 0;
            ReaderFile *file = opened->file.get();
            if (readerPartsAreSteps(file)) {
                code = zoneSumsOfPart(file, i, w->index, resolution.quantity, &sums);
            } else if (readerPartStepIndex(file, i) < 0) {
                // A damaged part of no step: its code, never a value.
                code = readerDecodeRuns(
                    file, i, [](void *, const std::uint8_t *, const std::uint16_t *, std::size_t) {},
                    nullptr);
                if (code == 0) code = READER_CHANGED;
            } else {
                // A step as one mosaic; its damaged tiles cost their cells.
                ZoneStepDamage tiles;
                code = zoneSumsOfStep(file, readerPartGridIndex(file, i), readerPartStepIndex(file, i),
                                      w->index, resolution.quantity,
                                      fail                ? ZoneDamage::kFail
                                      : damaged == "skip" ? ZoneDamage::kSkip
                                                          : ZoneDamage::kMask,
                                      &sums, &tiles);
                const std::string time = partTimeText(part, resolution.zone);
                if (fail && !tiles.parts.empty())
                    throw ReadFailure{path, tiles.codes[0], tiles.parts[0], time, opened->said.text};
                for (std::size_t t = 0; t < tiles.parts.size(); ++t)
                    notes.push_back(
                        path + ": part " + std::to_string(tiles.parts[t]) + " (" + time +
                        "): " + readerResultText(tiles.codes[t]) +
                        (damaged == "skip" ? "; the tile is left out" : "; its cells are masked"));
                if (code != 0 && !tiles.parts.empty()) code = tiles.codes[0];
            }
            if (code != 0) {
                const std::string time = partTimeText(part, resolution.zone);
                if (fail) throw ReadFailure{path, code, i, time, opened->said.text};
                notes.push_back(path + ": part " + std::to_string(i) + " (" + time +
                                "): " + readerResultText(code) + "; its values are masked");
            }
            for (std::size_t a = 0; a < nAreas; ++a) {
                const ZoneStat z = zoneStatOf(w->weights.areas[a], code == 0 ? &sums[a] : nullptr,
                                              resolution.quantity, resolution.periodMinutes, minValid);
                const auto ak = static_cast<py::ssize_t>(a);
                const auto tk = static_cast<py::ssize_t>(k);
                view(0, ak, tk) = z.blank ? nan : z.mean;
                view(1, ak, tk) = z.blank ? nan : z.max;
                view(2, ak, tk) = z.blank ? nan : static_cast<double>(z.maxRow);
                view(3, ak, tk) = z.blank ? nan : static_cast<double>(z.maxColumn);
                view(4, ak, tk) = z.validM2;
                view(5, ak, tk) = z.validFraction;
                view(6, ak, tk) = z.missingFraction;
                view(7, ak, tk) = z.maskedFraction;
                view(8, ak, tk) = z.hasVolume ? z.volumeM3 : nan;
            }
        }
    }
    return py::make_tuple(out, notes);
}

// The damaged parts among those asked for, each decoded whole once:
// (part, time text, reader's result code, its text, the reader's message
// as bytes).
py::list findDamaged(const std::string &path, const std::vector<std::int32_t> &parts,
                     const Reading &reading) {
    const Declared declared = declaredOf(reading);
    struct Found {
        std::int32_t part;
        std::string time;
        int code;
        std::string message;
    };
    std::vector<Found> found;
    {
        py::gil_scoped_release release;
        const std::unique_ptr<Opened> opened = openFile(path, declared.datum);
        std::string why;
        for (const std::int32_t i : parts) {
            if (i < 0 || i >= readerPartCount(opened->file.get())) {
                py::gil_scoped_acquire acquire;
                throw py::value_error(path + ": its part " + std::to_string(i) +
                                      " is gone since zonal() read its head; the file changed");
            }
            opened->said.text.clear();
            ReaderFile *file = opened->file.get();
            int code = 0;
            const std::int32_t g = readerPartGridIndex(file, i), s = readerPartStepIndex(file, i);
            if (!readerPartsAreSteps(file) && s >= 0) {
                // A step is damaged only where each of its tiles is: its
                // first tile's code then; a damaged tile alone costs its
                // cells (stats leaves it out).
                const ReaderStep &step = readerStep(file, g, s);
                int first = 0;
                bool all = true;
                for (std::int32_t k = 0; k < step.partCount && all; ++k) {
                    const int c = readerCheckStepPart(file, g, s, step.parts[k]);
                    if (c != 0 && first == 0) first = c;
                    all = c != 0;
                }
                code = all ? first : 0;
            } else {
                code = readerDecodeRuns(
                    file, i, [](void *, const std::uint8_t *, const std::uint16_t *, std::size_t) {},
                    nullptr);
            }
            if (code == 0) continue;
            const ReaderPart &part = readerPart(opened->file.get(), i);
            InputResolution resolution;
            std::string time;
            if (declarationResolvePart(declared.declarations, kNames, path, part, &resolution, &why))
                time = partTimeText(part, resolution.zone);
            found.push_back({i, time, code, opened->said.text});
        }
    }
    py::list out;
    for (const Found &f : found)
        out.append(py::make_tuple(f.part, f.time, f.code, readerResultText(f.code), py::bytes(f.message)));
    return out;
}

py::tuple readingState(const Reading &r) {
    return py::make_tuple(r.units, r.zones, r.periods, r.geometry, r.datum);
}
Reading readingOf(const py::tuple &t) {
    Reading r;
    r.units = t[0].cast<std::vector<std::string>>();
    r.zones = t[1].cast<std::vector<std::string>>();
    r.periods = t[2].cast<std::vector<std::string>>();
    r.geometry = t[3].cast<std::string>();
    r.datum = t[4].cast<std::string>();
    return r;
}
Reading makeReading(const std::vector<std::string> &units, const std::vector<std::string> &zones,
                    const std::vector<std::string> &periods, const std::string &geometry,
                    const std::string &datum) {
    Reading r{units, zones, periods, geometry, datum};
    declaredOf(r);  // refuses what it cannot declare, here
    return r;
}

}  // namespace

PYBIND11_MODULE(_zonal, m) {
    m.doc() =
        "The statistics of areas over files of gridded rainfall (the engine of mizorel zonal), in pieces.";
    py::class_<Reading>(m, "Reading",
                        "What a run declares of its files (unit, zone, period) and how it places "
                        "their cells (geometry, datum).")
        .def(py::init(&makeReading), py::arg("units"), py::arg("zones"), py::arg("periods"),
             py::arg("geometry"), py::arg("datum"))
        .def(py::pickle([](const Reading &r) { return readingState(r); },
                        [](const py::tuple &t) { return readingOf(t); }));
    py::class_<Areas, std::shared_ptr<Areas>>(m, "Areas",
                                              "The areas of a run: polygons of OGR sources, geodesic "
                                              "circles, JIS X 0410 mesh squares.")
        .def(py::init(&makeAreas), py::arg("files"), py::arg("field"), py::arg("srs"), py::arg("circles"),
             py::arg("meshes"))
        .def_readonly("names", &Areas::names)
        .def_readonly("notes", &Areas::notes)
        .def(py::pickle(
            [](const Areas &a) { return py::make_tuple(a.files, a.field, a.srs, a.circles, a.meshes); },
            [](const py::tuple &t) {
                return makeAreas(t[0].cast<std::vector<std::string>>(), t[1].cast<std::string>(),
                                 t[2].cast<std::string>(), t[3].cast<std::vector<Circle>>(),
                                 t[4].cast<std::vector<std::string>>());
            }));
    py::class_<Grid, std::shared_ptr<Grid>>(m, "Grid", "A distinct grid of a run, as weights see it.")
        .def_readonly("path", &Grid::path)
        .def_readonly("part", &Grid::part)
        .def("__repr__", [](const Grid &g) { return "<mizorel._zonal.Grid " + gridText(g.frame) + ">"; })
        .def(py::pickle([](const Grid &g) { return py::make_tuple(g.path, g.part, readingState(g.reading)); },
                        [](const py::tuple &t) {
                            return makeGrid(t[0].cast<std::string>(), t[1].cast<std::int32_t>(),
                                            readingOf(t[2].cast<py::tuple>()));
                        }));
    py::class_<Weights, std::shared_ptr<Weights>>(m, "Weights", "An area set's weights on one grid.")
        .def(py::init(&makeWeights), py::arg("areas"), py::arg("grid"), py::arg("threads"))
        .def_readonly("notes", &Weights::notes)
        .def_property_readonly("total_m2",
                               [](const Weights &w) {
                                   std::vector<double> out;
                                   for (const AreaWeights &a : w.weights.areas) out.push_back(a.totalM2);
                                   return out;
                               })
        .def_property_readonly("inside_m2",
                               [](const Weights &w) {
                                   std::vector<double> out;
                                   for (const AreaWeights &a : w.weights.areas) out.push_back(a.insideM2);
                                   return out;
                               })
        .def(
            "cells",
            [](const Weights &w, std::size_t area) {
                if (area >= w.weights.areas.size()) throw py::index_error("no such area");
                std::vector<std::tuple<std::int32_t, std::int32_t, double, double>> out;
                for (const AreaCell &c : w.weights.areas[area].cells)
                    out.emplace_back(c.row, c.column, c.fraction, c.weightM2);
                return out;
            },
            py::arg("area"), "The area's cells: (row, column, fraction, weight in m2), in row order.")
        .def(py::pickle(
            [](const Weights &w) {
                return py::make_tuple(std::const_pointer_cast<Areas>(w.areas),
                                      std::const_pointer_cast<Grid>(w.grid), w.threads);
            },
            [](const py::tuple &t) {
                return makeWeights(t[0].cast<std::shared_ptr<Areas>>(), t[1].cast<std::shared_ptr<Grid>>(),
                                   t[2].cast<unsigned>());
            }));
    py::list names;
    for (const char *name : kStatNames) names.append(name);
    m.attr("STATISTICS") = py::tuple(names);
    m.def("plan", &plan, py::arg("paths"), py::arg("readings"), py::arg("damaged") = "fail",
          py::arg("grid") = "",
          "The steps of every file (a dict of lists over its parts each, with its path and its index among "
          "paths) and the distinct grids they lie on, from the heads, with the notes of opening them. "
          "readings: one Reading for all files, or one for each.");
    m.def(
        "plan",
        [](const std::vector<std::string> &paths, const Reading &reading, const std::string &damaged,
           const std::string &grid) { return plan(paths, {reading}, damaged, grid); },
        py::arg("paths"), py::arg("reading"), py::arg("damaged") = "fail", py::arg("grid") = "",
        "plan with one Reading for all files.");
    m.def("stats", &stats, py::arg("path"), py::arg("parts"), py::arg("seconds"), py::arg("weights"),
          py::arg("reading"), py::arg("min_valid"), py::arg("damaged") = "fail",
          "One file's statistics over (area, step) as an array (statistic, area, step) in the order of "
          "STATISTICS, and the notes.");
    m.def("find_damaged", &findDamaged, py::arg("path"), py::arg("parts"), py::arg("reading"),
          "The parts among those given that the reader refuses to decode: (part, time, code, reason, "
          "message) each.");
    registerReadFailure();
}
