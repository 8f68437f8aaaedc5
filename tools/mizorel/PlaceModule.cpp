// The place module's interface (Place.h) in the tool, through mizorel_place.so
// (PlaceApi.h), loaded the first time a command needs PROJ: a move onto a grid
// on the Tokyo datum or an earth of its own, or the WKT of a datum. A move onto
// a grid on JGD2011 or WGS 84 is the identity and loads nothing, so the
// commands over such grids, and every command that places nothing, never load
// PROJ. When the module cannot be loaded, the functions fail as PROJ's
// failures do, saying why.
#include <mutex>
#include <string>

#include "PlaceApi.h"
#include "ToolModule.h"

const char *const kPlaceNoProjAdvice = "";

namespace {

struct Loaded {
    const PlaceApi *api = nullptr;
    std::string why;
};

const Loaded &loaded() {
    static std::once_flag once;
    static Loaded module;
    std::call_once(once, [] {
        std::string tried;
        const void *table = tool::loadToolModule(
            "mizorel_place.so", kPlaceApiSymbol,
            [](void *entry) -> const void * {
                const PlaceApi *api = reinterpret_cast<PlaceApiFunction>(entry)();
                return api != nullptr && api->version == kPlaceApiVersion ? api : nullptr;
            },
            &tried);
        module.api = static_cast<const PlaceApi *>(table);
        if (module.api == nullptr)
            module.why = "the place module mizorel_place.so (datums through PROJ) cannot be loaded: " + tried;
    });
    return module;
}

const PlaceApi *api(std::string *why) {
    const Loaded &module = loaded();
    if (module.api == nullptr && why != nullptr) *why = module.why;
    return module.api;
}

}  // namespace

bool placeHasProj() { return api(nullptr) != nullptr && api(nullptr)->hasProj(); }

std::string placeCrsWkt(const Datum &datum, PlaceWktForm form, std::string *why) {
    const PlaceApi *place = api(why);
    return place != nullptr ? place->crsWkt(datum, form, why) : std::string();
}

bool placeTransformTo(const Datum &target, PlaceTransform *transform, std::string *why) {
    if (!placeMoves(target)) {
        transform->impl.reset();
        transform->target = target;
        return true;
    }
    const PlaceApi *place = api(why);
    if (place == nullptr) {
        transform->impl.reset();
        transform->target = target;
        return false;
    }
    return place->transformTo(target, transform, why);
}

// A transform other than the identity was made by the module, so it is loaded.
bool placeMovePoint(const PlaceTransform &transform, std::int64_t latNano, std::int64_t lonNano,
                    std::int64_t *outLat, std::int64_t *outLon, std::string *why) {
    if (transform.impl == nullptr) {
        *outLat = latNano;
        *outLon = lonNano;
        return true;
    }
    return api(why)->movePoint(transform, latNano, lonNano, outLat, outLon, why);
}

bool placeMoveBox(const PlaceTransform &transform, const GeometryBox &box, GeometryBox *out,
                  std::string *why) {
    if (transform.impl == nullptr) {
        *out = box;
        return true;
    }
    return api(why)->moveBox(transform, box, out, why);
}
