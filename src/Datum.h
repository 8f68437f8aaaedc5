// The geodetic datum a file's grid is given on: the one rule every front end
// asks (the GDAL driver's spatial reference, the xarray dataset's
// spatial_ref, the tool's points and boxes).
//
// A RAP file states no datum; the Agency's analysed-rainfall grids before
// June 2003 are on the Tokyo datum and from June 2003 on the world geodetic
// system. So a RAP file whose parts all lie before 2003-06-01T00:00 is on
// the Tokyo datum (EPSG:4301) and one whose parts all lie on or after it on
// WGS 84 (EPSG:4326), compared on the stamps as the file stores them, with
// no zone conversion; a file with parts on both sides is refused, naming
// both stamps; a file of no parts is taken as WGS 84.
//
// A GRIB2 grid states its earth in section 3 (code table 3.2): shape 4 (the
// IAG-GRS80 ellipsoid, which the Agency writes) is JGD2011 (EPSG:6668);
// shapes 5, 6, 8 and 10 (WGS 84, the sphere of radius 6,371,229 m, the
// sphere on WGS 84's horizontal datum, WGS 84 with geomagnetic corrections)
// are WGS 84; any other is a geographic CRS of its own on the stated
// ellipsoid or sphere, with a warning. Fields whose section 3 state
// different earths are refused.
//
// DatumChoice kTokyo or kWgs84 overrides the rule for any file.
#ifndef MIZOREL_DATUM_H
#define MIZOREL_DATUM_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "MessageSink.h"
#include "Reader.h"

enum class DatumKind { kTokyo, kWgs84, kJgd2011, kCustom };
enum class DatumChoice { kAuto, kTokyo, kWgs84 };

// "tokyo", "wgs84", "auto"; false for any other text.
bool datumChoiceFromName(const char *name, std::size_t length, DatumChoice *choice);

// The first day of the world geodetic system's era.
constexpr std::int32_t kDatumWorldYear = 2003, kDatumWorldMonth = 6, kDatumWorldDay = 1;

struct Datum {
    DatumKind kind = DatumKind::kWgs84;
    int epsg = 4326;  // 4301, 4326, 6668; 0 for kCustom
    // For kCustom (and filled for the others too): the ellipsoid in metres,
    // semiMinor == semiMajor for a sphere, and the GRIB2 shape it came from.
    double semiMajor = 6378137.0, semiMinor = 6356752.314245179;
    int shape = -1;  // GRIB2's code table 3.2 value; -1 for a RAP file or an override
};

// The name a front end shows: "Tokyo", "WGS 84", "JGD2011", or "custom".
const char *datumName(DatumKind kind);

struct DatumOfFile {
    bool refused = false;  // parts on both sides of 2003-06-01, or GRIB2 fields on different earths
    Datum datum;
    std::string message;  // for refused: why, naming both stamps (or both fields' shapes)
};

// The rule above for an open file; a warning for a custom earth goes to
// sink (the refusal's text only to the result, for the front end to raise
// its own way).
DatumOfFile datumOfFile(const ReaderFile *file, DatumChoice choice, const MessageSink &sink);

// The rule's two halves, for tests and front ends holding their own records.
DatumOfFile datumOfRapStamps(const ReaderTime *stamps, std::size_t count, DatumChoice choice);
// One GRIB2 earth; warning (when not null) set for a custom earth.
Datum datumOfGribEarth(const ReaderEarth &earth, std::string *warning);

#endif
