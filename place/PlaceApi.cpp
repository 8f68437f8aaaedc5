#include "PlaceApi.h"

namespace {

const PlaceApi kApi = {
    kPlaceApiVersion, placeHasProj, placeCrsWkt, placeTransformTo, placeMovePoint, placeMoveBox,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const PlaceApi *mizorelPlaceApi() { return &kApi; }
