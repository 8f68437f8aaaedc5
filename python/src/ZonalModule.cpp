// mizorel._zonal: the statistics of areas over files, for mizorel.zonal.
// The engine is the tool's (the areas module: weights once per distinct
// grid, every part decoded once with all areas laid on its runs); this
// module only hands the numbers to Python as arrays over (area, step).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "Areas.h"
#include "Datum.h"
#include "InputDeclarations.h"
#include "Reader.h"
#include "TimeText.h"
#include "Zonal.h"

namespace py = pybind11;

namespace {

const DeclarationNames kNames{"unit=", "zone=", "period="};

struct Collected {
    std::string text;
};
void collect(void *context, MessageKind, const char *text, std::size_t length) {
    static_cast<Collected *>(context)->text.append(text, length);
}

struct Zones {
    AreaGrid grid;
    GridWeights weights;
    ZoneIndex index;
};

struct Step {
    std::int64_t key;  // seconds, in UTC where the zone is known
    std::size_t order;
    std::string file;
    std::int32_t part;
    std::string time;  // ISO 8601 with the zone's suffix where known
    bool zoneKnown;
    std::int32_t periodMinutes;
    std::string unit;
    std::vector<ZoneStat> stats;
};

using Circle = std::tuple<double, double, double, std::string>;

py::dict zonal(const std::vector<std::string> &paths, const std::vector<std::string> &areaFiles,
               const std::string &field, const std::string &srs, const std::vector<Circle> &circles,
               const std::vector<std::string> &meshes, const std::vector<std::string> &units,
               const std::vector<std::string> &zones, const std::vector<std::string> &periods,
               double minValid, const std::string &geometry, unsigned threads) {
    std::vector<std::string> notes;
    std::string why;
    AreaSet areas;
    for (const std::string &path : areaFiles) {
        std::vector<std::string> said;
        const bool ok = areas.addFile(path, field, srs, &said, &why);
        for (std::string &n : said) {
            if (n.find("states no coordinate reference system") != std::string::npos)
                n += "; areas_srs= states another";
            notes.push_back(n);
        }
        if (!ok) throw py::value_error(why);
    }
    for (const auto &[lat, lon, km, name] : circles)
        if (!areas.addCircle(lat, lon, km, name, &why)) throw py::value_error(why);
    for (const std::string &code : meshes)
        if (!areas.addMesh(code, &why)) throw py::value_error(why);
    if (areas.size() == 0) throw py::value_error("zonal wants areas: areas=, circles= or meshes=");
    InputDeclarations declarations;
    for (const std::string &t : units)
        if (!declarationAddUnit(&declarations, t, &why)) throw py::value_error("unit=" + why);
    for (const std::string &t : zones)
        if (!declarationAddZone(&declarations, t, &why)) throw py::value_error("zone=" + why);
    for (const std::string &t : periods)
        if (!declarationAddPeriod(&declarations, t, &why)) throw py::value_error("period=" + why);

    std::vector<std::unique_ptr<Zones>> grids;
    std::vector<Step> steps;
    {
        py::gil_scoped_release release;
        for (const std::string &path : paths) {
            Collected said;
            const MessageSink sink{&said, collect};
            ReaderFile *raw = nullptr;
            const int opened = readerOpenPath(path.c_str(), sink, &raw);
            const std::unique_ptr<ReaderFile, void (*)(ReaderFile *)> file(raw, readerClose);
            if (opened != 0) {
                py::gil_scoped_acquire acquire;
                throw py::value_error(path + ": " + readerResultText(opened));
            }
            const DatumOfFile datum = datumOfFile(file.get(), DatumChoice::kAuto, sink);
            if (datum.refused) {
                py::gil_scoped_acquire acquire;
                throw py::value_error(path + ": " + datum.message);
            }
            for (std::int32_t i = 0; i < readerPartCount(file.get()); ++i) {
                const ReaderPart &part = readerPart(file.get(), i);
                InputResolution resolution;
                if (!declarationResolvePart(declarations, kNames, path, part, &resolution, &why)) {
                    py::gil_scoped_acquire acquire;
                    throw py::value_error(why);
                }
                const AreaGrid frame = areaGridOf(readerGrid(file.get(), i), &readerGridPlace(file.get(), i),
                                                  datum.datum, geometry != "stored");
                Zones *z = nullptr;
                for (const auto &g : grids)
                    if (areaGridSame(g->grid, frame)) z = g.get();
                if (z == nullptr) {
                    auto made = std::make_unique<Zones>();
                    made->grid = frame;
                    std::vector<std::string> said2;
                    if (!areaWeightsOf(areas, frame, &made->weights, &said2, &why, threads)) {
                        py::gil_scoped_acquire acquire;
                        throw py::value_error(path + ": " + why);
                    }
                    for (const std::string &n : said2) notes.push_back(path + ": " + n);
                    made->index = zoneIndexOf(made->weights);
                    z = made.get();
                    grids.push_back(std::move(made));
                }
                Step step;
                const TimeCount seconds = timeSecondsOf(part.time, resolution.zone);
                step.key = seconds.valid ? seconds.value : INT64_MAX;
                step.order = steps.size();
                step.file = path;
                step.part = i;
                char text[kTimeIsoChars];
                step.time = std::string(
                    text, static_cast<std::size_t>(timeIsoText(text, part.time, resolution.zone) - text));
                step.zoneKnown = resolution.zone.known;
                step.periodMinutes = resolution.periodMinutes;
                step.unit = quantityUnitTexts(resolution.quantity.unit).text;
                std::vector<ZoneSums> sums;
                said.text.clear();
                const int code = zoneSumsOfPart(file.get(), i, z->index, resolution.quantity, &sums);
                if (code != 0)
                    notes.push_back(path + ": part " + std::to_string(i) + " (" + step.time +
                                    "): " + readerResultText(code) + "; its values are masked");
                for (std::size_t a = 0; a < areas.size(); ++a)
                    step.stats.push_back(zoneStatOf(z->weights.areas[a], code == 0 ? &sums[a] : nullptr,
                                                    resolution.quantity, resolution.periodMinutes, minValid));
                steps.push_back(std::move(step));
            }
        }
    }
    std::stable_sort(steps.begin(), steps.end(), [](const Step &a, const Step &b) { return a.key < b.key; });

    const auto nAreas = static_cast<py::ssize_t>(areas.size());
    const auto nSteps = static_cast<py::ssize_t>(steps.size());
    auto array = [&](auto member) {
        py::array_t<double> out({nAreas, nSteps});
        auto view = out.mutable_unchecked<2>();
        for (py::ssize_t t = 0; t < nSteps; ++t)
            for (py::ssize_t a = 0; a < nAreas; ++a)
                view(a, t) = member(steps[static_cast<std::size_t>(t)].stats[static_cast<std::size_t>(a)]);
        return out;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    py::dict out;
    std::vector<std::string> names;
    for (std::size_t a = 0; a < areas.size(); ++a) names.push_back(areas.name(a));
    std::vector<std::string> times, files, units2;
    std::vector<std::int64_t> keys, periodsOut;
    std::vector<bool> known;
    std::vector<std::int32_t> partsOut;
    for (const Step &s : steps) {
        times.push_back(s.time);
        keys.push_back(s.key);
        known.push_back(s.zoneKnown);
        files.push_back(s.file);
        partsOut.push_back(s.part);
        periodsOut.push_back(s.periodMinutes);
        units2.push_back(s.unit);
    }
    out["names"] = names;
    out["times"] = times;
    out["seconds"] = keys;
    out["zone_known"] = known;
    out["files"] = files;
    out["parts"] = partsOut;
    out["periods"] = periodsOut;
    out["units"] = units2;
    out["mean"] = array([&](const ZoneStat &z) { return z.blank ? nan : z.mean; });
    out["max"] = array([&](const ZoneStat &z) { return z.blank ? nan : z.max; });
    out["max_row"] = array([&](const ZoneStat &z) { return z.blank ? nan : static_cast<double>(z.maxRow); });
    out["max_col"] =
        array([&](const ZoneStat &z) { return z.blank ? nan : static_cast<double>(z.maxColumn); });
    out["valid_area"] = array([&](const ZoneStat &z) { return z.validM2; });
    out["valid_fraction"] = array([&](const ZoneStat &z) { return z.validFraction; });
    out["missing_fraction"] = array([&](const ZoneStat &z) { return z.missingFraction; });
    out["masked_fraction"] = array([&](const ZoneStat &z) { return z.maskedFraction; });
    out["volume"] = array([&](const ZoneStat &z) { return z.hasVolume ? z.volumeM3 : nan; });
    out["notes"] = notes;
    return out;
}

}  // namespace

PYBIND11_MODULE(_zonal, m) {
    m.doc() = "The statistics of areas over files of gridded rainfall (the engine of mizorel zonal).";
    m.def("zonal", &zonal, py::arg("paths"), py::arg("areas"), py::arg("area_field"), py::arg("areas_srs"),
          py::arg("circles"), py::arg("meshes"), py::arg("units"), py::arg("zones"), py::arg("periods"),
          py::arg("min_valid"), py::arg("geometry"), py::arg("threads"),
          "Every area's statistics at every part of every file, in time order, as arrays over (area, step).");
}
