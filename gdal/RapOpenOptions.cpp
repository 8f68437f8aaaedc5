#include "RapOpenOptions.h"

#include <cstddef>
#include <cstring>

#include "cpl_conv.h"
#include "cpl_string.h"

const char *const kRapOpenOptionList =
    "<OpenOptionList>"
    "<Option name='UNIT' type='string' description='What a level value measures where the file does not "
    "say (RAP): raw (the default: level values, no unit), mm/h or mm, maybe after a factor (0.1 mm/h); "
    "VALUE@GLOB for files whose name matches GLOB only, refused where it contradicts the file. raw "
    "overrides every file.'/>"
    "<Option name='ZONE' type='string' description='Time zone of the stamps where the file does not say "
    "(RAP): UTC, JST or +hh:mm; none by default. GRIB2 files state UTC. VALUE@GLOB as for UNIT.'/>"
    "<Option name='PERIOD' type='string' description='Minutes each value covers, ending at its time, where "
    "the file does not say (GRIB2 template 4.8 states its own): gives the bands time_start and time_end. "
    "VALUE@GLOB as for UNIT.'/>"
    "<Option name='DATUM' type='string-select' description='The datum of a RAP file&apos;s grid: auto (the "
    "default: Tokyo, EPSG:4301, for a file of parts before 2003-06-01, WGS 84 for later ones; GRIB2 by its "
    "shape of the earth), tokyo or wgs84 for any file.' default='auto'>"
    "<Value>auto</Value><Value>tokyo</Value><Value>wgs84</Value></Option>"
    "<Option name='GEOMETRY' type='string-select' description='The geotransform: mesh (the exact JIS X 0410 "
    "mesh where the stored origin and spacing are its roundings; the default takes it where it fits and the "
    "stored geometry elsewhere, mesh refuses a grid on no mesh) or stored (the file&apos;s micro-degrees).'>"
    "<Value>mesh</Value><Value>stored</Value></Option>"
    "</OpenOptionList>";

namespace {

const DeclarationNames kNames{"UNIT=", "ZONE=", "PERIOD="};

// GDAL compares the values of its own choice options in any case.
std::string lowerCase(const char *text) {
    std::string lower(text);
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

}  // namespace

bool rapParseOpenOptions(CSLConstList options, RapOpenOptions *parsed, std::string *message) {
    for (CSLConstList option = options; option != nullptr && *option != nullptr; ++option) {
        char *key = nullptr;
        const char *value = CPLParseNameValue(*option, &key);
        if (key == nullptr || value == nullptr) {
            CPLFree(key);
            continue;
        }
        std::string refusal;
        bool ok = true;
        const char *name = nullptr;
        if (EQUAL(key, "UNIT")) {
            name = kNames.unit;
            ok = declarationAddUnit(&parsed->declarations, value, &refusal);
        } else if (EQUAL(key, "ZONE")) {
            name = kNames.zone;
            ok = declarationAddZone(&parsed->declarations, value, &refusal);
        } else if (EQUAL(key, "PERIOD")) {
            name = kNames.period;
            ok = declarationAddPeriod(&parsed->declarations, value, &refusal);
        } else if (EQUAL(key, "DATUM")) {
            name = "DATUM=";
            const std::string lower = lowerCase(value);
            ok = datumChoiceFromName(lower.c_str(), lower.size(), &parsed->datum);
            if (!ok) refusal = std::string("'") + value + "' is none of auto, tokyo, wgs84";
        } else if (EQUAL(key, "GEOMETRY")) {
            name = "GEOMETRY=";
            bool mesh = false;
            const std::string lower = lowerCase(value);
            ok = geometryChoiceFromName(lower.c_str(), lower.size(), &mesh);
            if (ok)
                parsed->geometry = mesh ? RapGeometryChoice::kMesh : RapGeometryChoice::kStored;
            else
                refusal = std::string("'") + value + "' is neither mesh nor stored";
        }
        CPLFree(key);
        if (!ok) {
            *message = std::string(name) + refusal;
            return false;
        }
    }
    return true;
}

bool rapResolveFile(const RapOpenOptions &options, const char *path, const ReaderFile *file,
                    RapFileReading *reading, std::string *message) {
    const std::int32_t parts = readerPartCount(file);
    const bool statesUtc = parts > 0 && readerPart(file, 0).time.utc;
    if (!declarationZoneOfFile(options.declarations, kNames, path, statesUtc, &reading->zone, message))
        return false;
    reading->quantities.assign(static_cast<std::size_t>(parts), Quantity{});
    reading->periodMinutes.assign(static_cast<std::size_t>(parts), 0);
    for (std::int32_t i = 0; i < parts; ++i) {
        const ReaderPart &part = readerPart(file, i);
        const auto at = static_cast<std::size_t>(i);
        if (!declarationUnitOfPart(options.declarations, kNames, path, part, &reading->quantities[at],
                                   message) ||
            !declarationPeriodOfPart(options.declarations, kNames, path, part, &reading->periodMinutes[at],
                                     message))
            return false;
    }
    return true;
}

bool rapPlaceOfFile(const RapOpenOptions &options, const ReaderFile *file, std::int32_t grid,
                    RapFilePlace *place, std::string *message) {
    // The rule's warning (a GRIB2 earth of its own) is raised by the driver.
    MessageSink warnings;
    warnings.context = &place->warning;
    warnings.write = [](void *context, MessageKind kind, const char *text, std::size_t length) {
        if (kind != MessageKind::kDiagnostic) return;
        auto *warning = static_cast<std::string *>(context);
        if (!warning->empty()) *warning += ' ';
        warning->append(text, length);
    };
    const DatumOfFile datum = datumOfFile(file, options.datum, warnings);
    if (datum.refused) {
        *message = datum.message;
        return false;
    }
    place->datum = datum.datum;
    place->mesh = MeshGrid{};
    if (options.geometry == RapGeometryChoice::kStored) return true;
    const MeshGrid mesh = meshOfGrid(readerGridOf(file, grid), &readerGridPlaceOf(file, grid));
    if (!mesh.onMesh && options.geometry == RapGeometryChoice::kMesh) {
        *message =
            "GEOMETRY=mesh: the grid's stored origin and spacing are the roundings of no JIS X 0410 "
            "mesh (GEOMETRY=stored, or no GEOMETRY=, takes the stored geometry)";
        return false;
    }
    place->mesh = mesh;
    return true;
}
