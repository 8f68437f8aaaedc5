// The place module through PROJ.
#include "Place.h"

const char *const kPlaceNoProjAdvice = "";
bool placeHasProj() { return false; }
std::string placeCrsWkt(const Datum &, PlaceWktForm, std::string *) { return {}; }
bool placeTransformTo(const Datum &, PlaceTransform *, std::string *) { return false; }
bool placeMovePoint(const PlaceTransform &, std::int64_t, std::int64_t, std::int64_t *, std::int64_t *,
                    std::string *) {
    return false;
}
bool placeMoveBox(const PlaceTransform &, const GeometryBox &, GeometryBox *, std::string *) { return false; }
