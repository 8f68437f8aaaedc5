// The place module through PROJ.
#include "Place.h"

#include <proj.h>
#include <proj_experimental.h>

#include <cmath>

const char *const kPlaceNoProjAdvice = "";

namespace {

// A PROJ context of its own, so that transforms in different threads never share one.
struct Context {
    PJ_CONTEXT *ctx = proj_context_create();
    Context() {
        if (ctx != nullptr) {
            proj_log_level(ctx, PJ_LOG_NONE);
            proj_context_set_enable_network(ctx, 0);
        }
    }
    ~Context() {
        if (ctx != nullptr) proj_context_destroy(ctx);
    }
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;
};

struct Object {
    PJ *pj = nullptr;
    explicit Object(PJ *p) : pj(p) {}
    ~Object() {
        if (pj != nullptr) proj_destroy(pj);
    }
    Object(const Object &) = delete;
    Object &operator=(const Object &) = delete;
};

std::string errorText(PJ_CONTEXT *ctx) {
    const char *text = proj_context_errno_string(ctx, proj_context_errno(ctx));
    return text != nullptr ? text : "PROJ failed";
}

// The datum's geographic CRS, latitude then longitude in degrees.
PJ *crsOf(PJ_CONTEXT *ctx, const Datum &datum) {
    if (datum.kind != DatumKind::kCustom) {
        const std::string code = "EPSG:" + std::to_string(datum.epsg);
        return proj_create(ctx, code.c_str());
    }
    const bool sphere = datum.semiMinor == datum.semiMajor;
    const double inverseFlattening = sphere ? 0.0 : datum.semiMajor / (datum.semiMajor - datum.semiMinor);
    const std::string shape = "GRIB2 shape of the earth " + std::to_string(datum.shape);
    const std::string crsName = "Geographic on " + shape;
    const std::string datumName = "Datum of " + shape;
    const std::string ellipsoidName = (sphere ? "Sphere of " : "Ellipsoid of ") + shape;
    Object cs(
        proj_create_ellipsoidal_2D_cs(ctx, PJ_ELLPS2D_LATITUDE_LONGITUDE, "degree", 0.0174532925199433));
    if (cs.pj == nullptr) return nullptr;
    return proj_create_geographic_crs(ctx, crsName.c_str(), datumName.c_str(), ellipsoidName.c_str(),
                                      datum.semiMajor, inverseFlattening, "Greenwich", 0.0, "degree",
                                      0.0174532925199433, cs.pj);
}

std::int64_t nanoOf(double degrees) { return static_cast<std::int64_t>(std::llround(degrees * 1e9)); }

}  // namespace

struct PlaceTransformImpl {
    Context context;
    PJ *op = nullptr;
    ~PlaceTransformImpl() {
        if (op != nullptr) proj_destroy(op);
    }
};

bool placeHasProj() { return true; }

std::string placeCrsWkt(const Datum &datum, PlaceWktForm form, std::string *why) {
    Context context;
    if (context.ctx == nullptr) {
        if (why != nullptr) *why = "PROJ could not make a context";
        return {};
    }
    Object crs(crsOf(context.ctx, datum));
    if (crs.pj == nullptr) {
        if (why != nullptr) *why = errorText(context.ctx);
        return {};
    }
    const char *options[] = {"MULTILINE=NO", nullptr};
    const char *wkt =
        proj_as_wkt(context.ctx, crs.pj, form == PlaceWktForm::kWkt2 ? PJ_WKT2_2019 : PJ_WKT1_GDAL, options);
    if (wkt == nullptr) {
        if (why != nullptr) *why = errorText(context.ctx);
        return {};
    }
    return wkt;
}

bool placeTransformTo(const Datum &target, PlaceTransform *transform, std::string *why) {
    transform->impl.reset();
    transform->target = target;
    if (!placeMoves(target)) return true;
    auto impl = std::make_shared<PlaceTransformImpl>();
    PJ_CONTEXT *ctx = impl->context.ctx;
    if (ctx == nullptr) {
        if (why != nullptr) *why = "PROJ could not make a context";
        return false;
    }
    Object source(proj_create(ctx, "EPSG:6668"));
    Object crs(crsOf(ctx, target));
    if (source.pj == nullptr || crs.pj == nullptr) {
        if (why != nullptr) *why = errorText(ctx);
        return false;
    }
    impl->op = proj_create_crs_to_crs_from_pj(ctx, source.pj, crs.pj, nullptr, nullptr);
    if (impl->op == nullptr) {
        if (why != nullptr)
            *why = "PROJ has no operation from JGD2011 to the grid's datum: " + errorText(ctx);
        return false;
    }
    transform->impl = std::move(impl);
    return true;
}

bool placeMovePoint(const PlaceTransform &transform, std::int64_t latNano, std::int64_t lonNano,
                    std::int64_t *outLat, std::int64_t *outLon, std::string *why) {
    if (transform.impl == nullptr) {
        *outLat = latNano;
        *outLon = lonNano;
        return true;
    }
    PJ_COORD in =
        proj_coord(static_cast<double>(latNano) / 1e9, static_cast<double>(lonNano) / 1e9, 0.0, HUGE_VAL);
    proj_errno_reset(transform.impl->op);
    const PJ_COORD out = proj_trans(transform.impl->op, PJ_FWD, in);
    if (!std::isfinite(out.v[0]) || !std::isfinite(out.v[1]) || std::fabs(out.v[0]) > 360.0 ||
        std::fabs(out.v[1]) > 360.0) {
        if (why != nullptr) *why = "PROJ cannot move the point onto the grid's datum";
        return false;
    }
    *outLat = nanoOf(out.v[0]);
    *outLon = nanoOf(out.v[1]);
    return true;
}

bool placeMoveBox(const PlaceTransform &transform, const GeometryBox &box, GeometryBox *out,
                  std::string *why) {
    if (transform.impl == nullptr) {
        *out = box;
        return true;
    }
    double south = 0, west = 0, north = 0, east = 0;
    const int ok = proj_trans_bounds(
        transform.impl->context.ctx, transform.impl->op, PJ_FWD, static_cast<double>(box.south) / 1e9,
        static_cast<double>(box.west) / 1e9, static_cast<double>(box.north) / 1e9,
        static_cast<double>(box.east) / 1e9, &south, &west, &north, &east, 21);
    if (!ok || !std::isfinite(south) || !std::isfinite(west) || !std::isfinite(north) ||
        !std::isfinite(east)) {
        if (why != nullptr) *why = "PROJ cannot move the box onto the grid's datum";
        return false;
    }
    out->south = static_cast<std::int64_t>(std::floor(south * 1e9));
    out->west = static_cast<std::int64_t>(std::floor(west * 1e9));
    out->north = static_cast<std::int64_t>(std::ceil(north * 1e9));
    out->east = static_cast<std::int64_t>(std::ceil(east * 1e9));
    return true;
}
