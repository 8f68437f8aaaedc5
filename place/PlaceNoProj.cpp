// The place module in a build without PROJ (the Windows tool): points given on
// JGD2011 / WGS 84 are taken as they are onto grids on either; a move onto
// any other datum is refused with what to give instead.
#include "Place.h"

const char *const kPlaceNoProjAdvice =
    "this build has no PROJ to move a JGD2011 / WGS 84 point onto the grid's datum; name the cell by its "
    "mesh code on the grid's datum (--mesh CODE), or give --datum wgs84 to take the grid as if it lay on WGS "
    "84 "
    "(about 450 m off for the Tokyo datum)";

struct PlaceTransformImpl {};

bool placeHasProj() { return false; }

std::string placeCrsWkt(const Datum &, PlaceWktForm, std::string *why) {
    if (why != nullptr) *why = "this build has no PROJ to write a CRS";
    return {};
}

bool placeTransformTo(const Datum &target, PlaceTransform *transform, std::string *why) {
    transform->impl.reset();
    transform->target = target;
    if (!placeMoves(target)) return true;
    if (why != nullptr) *why = kPlaceNoProjAdvice;
    return false;
}

bool placeMovePoint(const PlaceTransform &, std::int64_t latNano, std::int64_t lonNano, std::int64_t *outLat,
                    std::int64_t *outLon, std::string *) {
    *outLat = latNano;
    *outLon = lonNano;
    return true;
}

bool placeMoveBox(const PlaceTransform &, const GeometryBox &box, GeometryBox *out, std::string *) {
    *out = box;
    return true;
}
