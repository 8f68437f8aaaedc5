#include "ZoneAreas.h"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include "Arguments.h"
#include "Place.h"
#include "Report.h"
#include "TextFormat.h"

namespace tool {

void addAreaOptions(CLI::App &command, AreaOptions &options) {
    command
        .add_option(
            "--areas", options.files,
            "Areas: anything OGR opens (GeoJSON, Shapefile, GeoPackage, KML, /vsizip/...), first layer")
        ->type_name("AREAS")
        ->allow_extra_args(false);
    command
        .add_option("--area-field", options.field, "The field naming each area (default: name, else numbers)")
        ->type_name("NAME");
    command
        .add_option("--areas-srs", options.srs,
                    "What the areas' coordinates are in, when the source says nothing or says it wrong "
                    "(EPSG:6668, a WKT, a PROJ string; default: the source's, else JGD2011)")
        ->type_name("SRS");
    command
        .add_option("--circle", options.circles,
                    "A geodesic circle on GRS80 around a JGD2011 point, 720 vertices (name: circleN)")
        ->type_name("LAT,LON,RADIUS_KM[,NAME]")
        ->allow_extra_args(false);
    command.add_option("--mesh", options.meshes, "The square of a JIS X 0410 mesh code, named by its code")
        ->type_name("CODE")
        ->allow_extra_args(false);
    command
        .add_option(
            "--geometry", options.geometry,
            "Cells on a JIS X 0410 mesh taken at the mesh's exact edges (mesh, the default) or at the "
            "stored micro-degrees (stored)")
        ->check(CLI::IsMember({"mesh", "stored"}))
        ->type_name("mesh|stored");
}

AreaSetPtr areasOf(const AreaOptions &options, const std::string &command) {
    const AreasApi &api = areasApi();
    AreaSetPtr areas = newAreaSet();
    std::string why;
    for (const std::string &path : options.files) {
        std::vector<std::string> notes;
        const bool ok = api.addFile(areas.get(), path, options.field, options.srs, &notes, &why);
        for (std::string n : notes) {
            if (n.find("states no coordinate reference system") != std::string::npos)
                n += "; --areas-srs SRS states another";
            note(command + ": " + n);
        }
        if (!ok) throw Failure{why};
    }
    for (std::size_t i = 0; i < options.circles.size(); ++i) {
        const std::vector<std::string> f = splitCommas(options.circles[i]);
        double lat = 0, lon = 0, km = 0;
        if (f.size() < 3 || f.size() > 4 || !parseDegrees(f[0], &lat) || !parseDegrees(f[1], &lon) ||
            !parseDegrees(f[2], &km))
            throw UsageError{"--circle wants LAT,LON,RADIUS_KM[,NAME], not '" + options.circles[i] + "'"};
        const std::string name = f.size() == 4 ? f[3] : "circle" + std::to_string(i + 1);
        if (!api.addCircle(areas.get(), lat, lon, km, name, &why)) throw UsageError{"--circle: " + why};
    }
    for (const std::string &code : options.meshes)
        if (!api.addMesh(areas.get(), code, &why)) throw UsageError{"--mesh: " + why};
    if (api.size(areas.get()) == 0) throw UsageError{command + " wants areas: --areas, --circle or --mesh"};
    return areas;
}

Datum datumOfInput(const InputFile &input) {
    std::string said;
    MessageSink sink{&said, [](void *context, MessageKind, const char *text, std::size_t length) {
                         static_cast<std::string *>(context)->append(text, length);
                     }};
    const DatumOfFile datum = datumOfFile(input.reader(), DatumChoice::kAuto, sink);
    if (datum.refused) throw Failure{input.name() + ": " + datum.message};
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
    if (!said.empty()) note(input.name() + ": " + said);
    return datum.datum;
}

AreaGrid areaGridOfPart(const InputFile &input, std::int32_t index, const Datum &datum,
                        const AreaOptions &options) {
    return areaGridOf(input.grid(index), &readerGridPlace(input.reader(), index), datum,
                      options.geometry == "mesh");
}

std::string shortestText(double value) {
    char text[40];
    const auto r = std::to_chars(text, text + sizeof text, value);
    return std::string(text, r.ptr);
}

std::string csvQuoted(const std::string &text) { return csvField(text); }

std::string meshCodeText(const AreaGrid &grid, std::int32_t row, std::int32_t column) {
    if (grid.geometry != AreaGeometry::kMesh) return {};
    MeshCodeText code;
    if (!meshCodeOfCell(grid.mesh, row, column, grid.mesh.level, &code)) return {};
    return std::string(code.digits, code.length);
}

namespace {

std::string datumText(const Datum &d) {
    if (d.epsg > 0) return "EPSG:" + std::to_string(d.epsg);
    return "custom a=" + shortestText(d.semiMajor) + " b=" + shortestText(d.semiMinor);
}

constexpr char kHeadComment[] = "# mizorel weights: the share of each grid cell that each area covers\n";
constexpr char kGridColumns[] = "#grid,id,lat0,lon0,dLat,dLon,nx,ny,datum,geometry\n";
constexpr char kAreaColumns[] = "#area_total,name,grid,area_m2\n";
constexpr char kCellColumns[] = "area,grid,row,column,mesh_code,fraction,area_m2\n";

// The fields of a CSV line.
std::vector<std::string> csvFields(const std::string &line) {
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                fields.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                fields.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.emplace_back();
        } else if (c != '\r') {
            fields.back() += c;
        }
    }
    return fields;
}

double numberOf(const std::string &text, const std::string &path, std::size_t line) {
    double value = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size())
        throw Failure{path + ":" + std::to_string(line) + ": '" + text + "' is no number"};
    return value;
}

}  // namespace

std::string gridLine(const AreaGrid &grid) {
    const ReaderGrid &g = grid.grid;
    return std::to_string(g.lat0) + "," + std::to_string(g.lon0) + "," + std::to_string(g.dLat) + "," +
           std::to_string(g.dLon) + "," + std::to_string(g.nx) + "," + std::to_string(g.ny) + "," +
           datumText(grid.datum) + "," + areaGeometryName(grid.geometry);
}

const GridZones &WeightsBook::zonesOf(const AreaGrid &grid, const std::string &file) {
    for (std::size_t i = 0; i < grids_.size(); ++i) {
        if (areas_ != nullptr ? areaGridSame(grids_[i]->weights.grid, grid)
                              : gridLines_[i] == gridLine(grid)) {
            // A grid of a weights file takes the input's frame (its mesh).
            if (areas_ == nullptr) grids_[i]->weights.grid = grid;
            return *grids_[i];
        }
    }
    if (areas_ == nullptr)
        throw Failure{"the weights of " + path_ + " are for other grids than that of " + file + " (" +
                      gridLine(grid) + "); make them again with mizorel weights --grid " + file};
    auto zones = std::make_unique<GridZones>();
    std::vector<std::string> notes;
    std::string why;
    if (!areasApi().weightsOf(*areas_, grid, &zones->weights, &notes, &why, threads_))
        throw Failure{file + ": " + why};
    for (const std::string &n : notes) note(file + ": " + n);
    zones->index = zoneIndexOf(zones->weights);
    if (names_.empty()) names_ = zones->weights.names;
    grids_.push_back(std::move(zones));
    return *grids_.back();
}

std::string weightsText(const WeightsBook &book) {
    std::string text = kHeadComment;
    text += kGridColumns;
    for (std::size_t g = 0; g < book.grids().size(); ++g)
        text += "#grid," + std::to_string(g + 1) + "," + gridLine(book.grids()[g]->weights.grid) + "\n";
    text += kAreaColumns;
    for (std::size_t g = 0; g < book.grids().size(); ++g) {
        const GridWeights &w = book.grids()[g]->weights;
        for (std::size_t a = 0; a < w.areas.size(); ++a)
            text += "#area_total," + csvQuoted(w.names[a]) + "," + std::to_string(g + 1) + "," +
                    shortestText(w.areas[a].totalM2) + "\n";
    }
    text += kCellColumns;
    for (std::size_t g = 0; g < book.grids().size(); ++g) {
        const GridWeights &w = book.grids()[g]->weights;
        const std::string id = std::to_string(g + 1);
        for (std::size_t a = 0; a < w.areas.size(); ++a) {
            const std::string name = csvQuoted(w.names[a]);
            for (const AreaCell &c : w.areas[a].cells)
                text += name + "," + id + "," + std::to_string(c.row) + "," + std::to_string(c.column) + "," +
                        meshCodeText(w.grid, c.row, c.column) + "," + shortestText(c.fraction) + "," +
                        shortestText(c.weightM2) + "\n";
        }
    }
    return text;
}

WeightsBook WeightsBook::read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure{"cannot open '" + path + "': " + errorText(errno)};
    WeightsBook book(nullptr);
    book.path_ = path;
    std::string line;
    std::size_t number = 0;
    std::map<std::string, std::size_t> gridIds;              // id -> index in grids_
    std::vector<std::map<std::string, std::size_t>> areaOf;  // of each grid: name -> index
    bool cells = false;
    auto bad = [&](const std::string &what) {
        return Failure{path + ":" + std::to_string(number) + ": " + what +
                       " (not a weights file of mizorel weights?)"};
    };
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.rfind("# ", 0) == 0) continue;
        const std::vector<std::string> f = csvFields(line);
        if (f[0] == "#grid") {
            if (f.size() != 10) throw bad("a grid line holds 10 fields");
            if (f[1] == "id") continue;
            auto zones = std::make_unique<GridZones>();
            AreaGrid &g = zones->weights.grid;
            // Kept as the line states it; matched against the inputs' by its text.
            g.grid.lat0 = static_cast<std::int32_t>(numberOf(f[2], path, number));
            g.grid.lon0 = static_cast<std::int32_t>(numberOf(f[3], path, number));
            g.grid.dLat = static_cast<std::int32_t>(numberOf(f[4], path, number));
            g.grid.dLon = static_cast<std::int32_t>(numberOf(f[5], path, number));
            g.grid.nx = static_cast<std::int32_t>(numberOf(f[6], path, number));
            g.grid.ny = static_cast<std::int32_t>(numberOf(f[7], path, number));
            zones->weights.grid.geometry = f[9] == "mesh" ? AreaGeometry::kMesh : AreaGeometry::kStored;
            book.gridLines_.push_back(f[2] + "," + f[3] + "," + f[4] + "," + f[5] + "," + f[6] + "," + f[7] +
                                      "," + f[8] + "," + f[9]);
            gridIds[f[1]] = book.grids_.size();
            book.grids_.push_back(std::move(zones));
            areaOf.emplace_back();
        } else if (f[0] == "#area_total") {
            if (f.size() != 4) throw bad("an area line holds 4 fields");
            if (f[1] == "name") continue;
            const auto g = gridIds.find(f[2]);
            if (g == gridIds.end()) throw bad("grid " + f[2] + " is not stated");
            GridWeights &w = book.grids_[g->second]->weights;
            areaOf[g->second][f[1]] = w.areas.size();
            w.names.push_back(f[1]);
            w.areas.emplace_back();
            w.areas.back().totalM2 = numberOf(f[3], path, number);
            if (g->second == 0) book.names_.push_back(f[1]);
        } else if (!cells) {
            if (line + "\n" != kCellColumns)
                throw bad("the cells' heading is " + std::string(kCellColumns, sizeof kCellColumns - 2));
            cells = true;
        } else {
            if (f.size() != 7) throw bad("a cell line holds 7 fields");
            const auto g = gridIds.find(f[1]);
            if (g == gridIds.end()) throw bad("grid " + f[1] + " is not stated");
            const auto a = areaOf[g->second].find(f[0]);
            if (a == areaOf[g->second].end()) throw bad("area '" + f[0] + "' is not stated");
            AreaWeights &w = book.grids_[g->second]->weights.areas[a->second];
            AreaCell c;
            c.row = static_cast<std::int32_t>(numberOf(f[2], path, number));
            c.column = static_cast<std::int32_t>(numberOf(f[3], path, number));
            c.fraction = numberOf(f[5], path, number);
            c.weightM2 = numberOf(f[6], path, number);
            const ReaderGrid &rg = book.grids_[g->second]->weights.grid.grid;
            if (c.row < 0 || c.row >= rg.ny || c.column < 0 || c.column >= rg.nx || !(c.weightM2 > 0) ||
                (!w.cells.empty() && (w.cells.back().row > c.row ||
                                      (w.cells.back().row == c.row && w.cells.back().column >= c.column))))
                throw bad("cell " + f[2] + "," + f[3] +
                          " lies outside its grid, out of row order or weighs nothing");
            w.cells.push_back(c);
            w.insideM2 += c.weightM2;
        }
    }
    if (book.grids_.empty() || !cells) throw Failure{path + " is not a weights file of mizorel weights"};
    for (auto &z : book.grids_) {
        if (z->weights.names != book.names_)
            throw Failure{path + " does not name the same areas for every grid"};
        z->index = zoneIndexOf(z->weights);
    }
    return book;
}

}  // namespace tool
