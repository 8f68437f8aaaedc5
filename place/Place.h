// Datums through PROJ: the CRS text (WKT) of a grid's datum and the move of
// points and boxes given on JGD2011 / WGS 84 onto a grid's datum. A module of
// its own, outside the core (which depends on nothing): the GDAL driver and
// the Python extension link it (target mizorel_place); the tool loads it
// (mizorel_place.so, PlaceApi.h) only when a command needs PROJ. A build
// without PROJ (the Windows tool) links the same interface: it says it has
// no PROJ, gives no WKT, and refuses a move onto any datum but WGS 84 and
// JGD2011, saying what to give instead.
//
// Points given to the front ends are on JGD2011 or WGS 84, which lie within
// a metre of each other and are taken as one (PROJ too joins them by a null
// transformation): onto a grid on either, a point is not moved.
#ifndef MIZOREL_PLACE_H
#define MIZOREL_PLACE_H

#include <memory>
#include <string>

#include "Datum.h"
#include "Geometry.h"

// True when this build reaches PROJ.
bool placeHasProj();

// True when a point given on JGD2011 / WGS 84 moves onto a grid on datum: the
// Tokyo datum and an earth of a GRIB2 shape of its own; onto the others the
// move is the identity, which needs no PROJ.
inline bool placeMoves(const Datum &datum) {
    return datum.kind == DatumKind::kTokyo || datum.kind == DatumKind::kCustom;
}

enum class PlaceWktForm {
    kWkt2,      // WKT2:2019, as rioxarray's crs_wkt and PROJ's own
    kWkt1Gdal,  // WKT1 as GDAL writes it
};

// The WKT of the datum's geographic CRS (latitude, longitude in degrees):
// EPSG:4301, EPSG:4326, EPSG:6668, or for kCustom a geographic CRS on the
// datum's ellipsoid named after its GRIB2 shape. Empty, with why set, when
// this build has no PROJ or PROJ fails.
std::string placeCrsWkt(const Datum &datum, PlaceWktForm form, std::string *why);

// The move of points and boxes from JGD2011 / WGS 84 onto one datum.
struct PlaceTransformImpl;
struct PlaceTransform {
    std::shared_ptr<PlaceTransformImpl> impl;  // null: the identity
    Datum target;
};

// Sets up the move onto target; false, with why set (one sentence, no
// trailing full stop), when it cannot be had: this build has no PROJ and
// target is neither WGS 84 nor JGD2011, or PROJ has no operation.
bool placeTransformTo(const Datum &target, PlaceTransform *transform, std::string *why);

// A point (nano-degrees) onto the target datum, rounded to the nearest
// nano-degree; false when PROJ cannot move it (why set).
bool placeMovePoint(const PlaceTransform &transform, std::int64_t latNano, std::int64_t lonNano,
                    std::int64_t *outLat, std::int64_t *outLon, std::string *why);

// A box onto the target datum: the smallest box, in whole nano-degrees
// outward, holding the moved box's edges (PROJ's bounds, densified).
bool placeMoveBox(const PlaceTransform &transform, const GeometryBox &box, GeometryBox *out,
                  std::string *why);

// Text a front end gives when the move onto a Tokyo-datum grid cannot be had
// in a build without PROJ: what to give instead.
extern const char *const kPlaceNoProjAdvice;

#endif
