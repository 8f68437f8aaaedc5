// The names under which every front end shows what a file's head and parts
// say: the tool's JSON, the GDAL driver's metadata items and the xarray
// attributes use these, spelled exactly so, whatever the file's format.
// Geometry is in degrees (the file's micro-degrees divided by 10^6); times
// are ISO 8601 text. The glossary page, docs/glossary.md, is this table.
#ifndef MIZOREL_VOCABULARY_H
#define MIZOREL_VOCABULARY_H

#include <cstddef>

namespace vocab {

// Of the file.
inline constexpr const char kFormat[] = "format";                   // "RAP" or "GRIB2"
inline constexpr const char kByteOrder[] = "byte_order";            // RAP: "little-endian" or "big-endian"
inline constexpr const char kCompressMethod[] = "compress_method";  // RAP: the head's compression method (1)
inline constexpr const char kPartCount[] = "part_count";            // parts (time steps) in the file
inline constexpr const char kHeadText[] = "head_text";              // RAP: the 80 head bytes as text
// Of the grid.
inline constexpr const char kNx[] = "nx";      // columns, west to east
inline constexpr const char kNy[] = "ny";      // rows, north to south
inline constexpr const char kLat0[] = "lat0";  // latitude of row 0's cell centres, degrees
inline constexpr const char kLon0[] = "lon0";  // longitude of column 0's cell centres, degrees
inline constexpr const char kDLat[] = "dlat";  // row spacing, degrees; row j lies at lat0 - j * dlat
inline constexpr const char kDLon[] = "dlon";  // column spacing, degrees; column i lies at lon0 + i * dlon
// Of the levels.
inline constexpr const char kLevelCount[] = "level_count";         // entries of the level table
inline constexpr const char kLevels[] = "levels";                  // level index -> stored value
inline constexpr const char kLevelRepCount[] = "level_rep_count";  // RAP: entries of the repetition table
inline constexpr const char kDecimalScale[] = "decimal_scale";     // GRIB2: D; a stored value v is v * 10^-D
// Of a part.
inline constexpr const char kPartIndex[] = "part_index";              // the part's index, from 0
inline constexpr const char kTime[] = "time";                         // the time the values hold for
inline constexpr const char kTimeStart[] = "time_start";              // with an interval: its start
inline constexpr const char kTimeEnd[] = "time_end";                  // with an interval: its end (time)
inline constexpr const char kPartAttribute[] = "part_attribute";      // RAP: the index entry's attribute
inline constexpr const char kReferenceTime[] = "reference_time";      // GRIB2: section 1's reference time
inline constexpr const char kForecastMinutes[] = "forecast_minutes";  // GRIB2: time minus reference time
inline constexpr const char kProductTemplate[] =
    "product_template";  // GRIB2: product definition template 4.N
inline constexpr const char kParameterCategory[] = "parameter_category";  // GRIB2: table 4.1
inline constexpr const char kParameterNumber[] = "parameter_number";      // GRIB2: table 4.2
// Declared by the user or given by the file.
inline constexpr const char kUnit[] = "unit";           // of the values: "mm/h", "mm", or none (raw levels)
inline constexpr const char kTimeZone[] = "time_zone";  // of the times: "Z", "+09:00", or none (unstated)
inline constexpr const char kScaleFactor[] =
    "scale_factor";  // value in unit = level value * scale_factor + add_offset
inline constexpr const char kAddOffset[] = "add_offset";
// Where the grid lies (Datum.h, Mesh.h).
inline constexpr const char kDatum[] = "datum";        // datumName(): "Tokyo", "WGS 84", "JGD2011", "custom"
inline constexpr const char kCrsEpsg[] = "crs_epsg";   // the geographic CRS's EPSG code: 4301, 4326, 6668
inline constexpr const char kGeometry[] = "geometry";  // "mesh" (the exact JIS X 0410 mesh) or "stored"
inline constexpr const char kMeshLevel[] = "mesh_level";  // with geometry mesh: meshLevelName()
// Of a file of several grids, or of tiles.
inline constexpr const char kGridCount[] = "grid_count";  // grids of the file (lattices of its fields)
inline constexpr const char kGrid[] = "grid";             // the grid shown: grid1, grid2, ...
inline constexpr const char kTileCount[] = "tile_count";  // the tiles (fields) a step is the mosaic of

struct Term {
    const char *name;
    const char *meaning;
};
// Every name above with its meaning, for help texts and the glossary.
inline constexpr Term kTerms[] = {
    {kFormat, "the file's format: RAP or GRIB2"},
    {kByteOrder, "RAP: the file's byte order, little-endian or big-endian"},
    {kCompressMethod, "RAP: the compression method the head names (always 1)"},
    {kPartCount, "the number of parts (time steps) in the file"},
    {kHeadText, "RAP: the head's first 80 bytes as text"},
    {kNx, "columns of the grid, west to east"},
    {kNy, "rows of the grid, north to south"},
    {kLat0, "latitude of the cell centres of row 0, in degrees"},
    {kLon0, "longitude of the cell centres of column 0, in degrees"},
    {kDLat, "row spacing in degrees: row j lies at lat0 - j * dlat"},
    {kDLon, "column spacing in degrees: column i lies at lon0 + i * dlon"},
    {kLevelCount, "entries of the level table"},
    {kLevels, "the level table: the stored value of each level index (negative: missing)"},
    {kLevelRepCount, "RAP: entries of the repetition table"},
    {kDecimalScale, "GRIB2: the decimal scale factor D; a stored value v means v * 10^-D"},
    {kPartIndex, "the part's index, counted from 0"},
    {kTime, "the time the part's values hold for (ISO 8601; Z for UTC)"},
    {kTimeStart, "the start of the interval the part's values cover, when known (declared, or GRIB2 4.8)"},
    {kTimeEnd, "the end of the interval the part's values cover: the part's time"},
    {kPartAttribute, "RAP: the attribute of the part's index entry"},
    {kReferenceTime, "GRIB2: the message's reference time (UTC)"},
    {kForecastMinutes, "GRIB2: minutes from the reference time to the part's time"},
    {kProductTemplate, "GRIB2: the product definition template number (4.N)"},
    {kParameterCategory, "GRIB2: the parameter category (code table 4.1)"},
    {kParameterNumber, "GRIB2: the parameter number (code table 4.2)"},
    {kUnit, "the unit of the values: declared for RAP files, given by GRIB2 files; none for raw levels"},
    {kScaleFactor, "what a level value is multiplied by to give a value in the unit"},
    {kAddOffset, "what is added to a level value times scale_factor to give a value in the unit"},
    {kTimeZone, "the zone of the times: declared for RAP files, Z for GRIB2 files; none when unstated"},
    {kDatum, "the datum of the grid: Tokyo, WGS 84, JGD2011, or custom (a GRIB2 earth of its own)"},
    {kCrsEpsg, "the EPSG code of the grid's geographic CRS (4301, 4326, 6668); none for a custom one"},
    {kGeometry, "mesh: the exact JIS X 0410 mesh the stored geometry rounds; stored: the file's own numbers"},
    {kMeshLevel, "with geometry mesh, the mesh's level: first, second, 5x, 2x, third, half, quarter, eighth"},
    {kGridCount,
     "GRIB2: the grids of the file, one per lattice of its fields (shown where there are several)"},
    {kGrid,
     "GRIB2: the grid shown, of a file of several: grid1, grid2, ... in the order of their first fields"},
    {kTileCount, "GRIB2: the tiles (fields) a step is the mosaic of, where it is one"},
};
inline constexpr std::size_t kTermCount = sizeof kTerms / sizeof kTerms[0];

}  // namespace vocab

#endif
