// The RAP driver's open options: what the user declares of a file (UNIT=,
// ZONE=, PERIOD=, each "VALUE" or "VALUE@GLOB" and each maybe given more
// than once), resolved for the file opened by the library's one home of
// declarations (InputDeclarations.h); and where the file's grid lies
// (DATUM=, GEOMETRY=), by the library's rules of datums (Datum.h) and of
// the JIS X 0410 mesh (Mesh.h).
#ifndef MIZOREL_GDAL_RAPOPENOPTIONS_H
#define MIZOREL_GDAL_RAPOPENOPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "Datum.h"
#include "InputDeclarations.h"
#include "Mesh.h"
#include "Quantity.h"
#include "Reader.h"
#include "TimeText.h"
#include "cpl_port.h"

// The driver's GDAL_DMD_OPENOPTIONLIST.
extern const char *const kRapOpenOptionList;

// GEOMETRY=: the exact mesh where the grid lies on one (the default), the
// mesh or a refusal (mesh), or the file's stored origin and spacing.
enum class RapGeometryChoice { kAuto, kMesh, kStored };

// The options as parsed.
struct RapOpenOptions {
    InputDeclarations declarations;
    DatumChoice datum = DatumChoice::kAuto;
    RapGeometryChoice geometry = RapGeometryChoice::kAuto;
};

// Parses every UNIT=, ZONE= and PERIOD= of the open options (names in any
// case, as GDAL compares them). On refusal returns false and sets *message
// to a text that begins with the option ("UNIT='furlong' is no unit ...").
bool rapParseOpenOptions(CSLConstList options, RapOpenOptions *parsed, std::string *message);

// What the file opened is read as: the zone of its times, and each part's
// quantity and interval (minutes, 0 unknown).
struct RapFileReading {
    TimeZone zone;
    std::vector<Quantity> quantities;
    std::vector<std::int32_t> periodMinutes;
};

// The declarations resolved for the file at path (its base name is what a
// glob matches). On refusal returns false and sets *message, which begins
// with the option and names the file.
bool rapResolveFile(const RapOpenOptions &options, const char *path, const ReaderFile *file,
                    RapFileReading *reading, std::string *message);

// Where the file's grid lies: its datum, and the mesh whose exact geometry
// the geotransform takes (mesh.onMesh false: the stored geometry).
struct RapFilePlace {
    Datum datum;
    MeshGrid mesh;
    std::string warning;  // of the datum rule (a GRIB2 earth of its own), else empty
};

// The datum and geometry of grid `grid` of the file (from 0; a file of
// several grids has one datum) under the options. On refusal (parts
// on both sides of the Tokyo datum's end, fields on different earths,
// GEOMETRY=mesh for a grid on no mesh) returns false and sets *message.
bool rapPlaceOfFile(const RapOpenOptions &options, const ReaderFile *file, std::int32_t grid,
                    RapFilePlace *place, std::string *message);

#endif
