// The place module as one table of functions, for a front end that loads it
// only when it needs it: the tool dlopens mizorel_place.so the first time a
// command moves a point onto a Tokyo-datum grid or writes a CRS, so that its
// other commands never load PROJ and its dependencies (curl, TLS, SQLite),
// nor make the modules it loads later search them for every symbol.
#ifndef MIZOREL_PLACEAPI_H
#define MIZOREL_PLACEAPI_H

#include <string>

#include "Place.h"

constexpr int kPlaceApiVersion = 1;

struct PlaceApi {
    int version;
    bool (*hasProj)();
    std::string (*crsWkt)(const Datum &datum, PlaceWktForm form, std::string *why);
    bool (*transformTo)(const Datum &target, PlaceTransform *transform, std::string *why);
    bool (*movePoint)(const PlaceTransform &transform, std::int64_t latNano, std::int64_t lonNano,
                      std::int64_t *outLat, std::int64_t *outLon, std::string *why);
    bool (*moveBox)(const PlaceTransform &transform, const GeometryBox &box, GeometryBox *out,
                    std::string *why);
};

// The module's one exported symbol.
extern "C" const PlaceApi *mizorelPlaceApi();
using PlaceApiFunction = const PlaceApi *(*)();
constexpr char kPlaceApiSymbol[] = "mizorelPlaceApi";

#endif
