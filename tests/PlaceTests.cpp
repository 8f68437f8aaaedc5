// Datums through PROJ: the CRS texts and the move of points and boxes from
// JGD2011 onto a grid's datum, held to PROJ's own inverse and to the size
// of the Tokyo datum's shift near Tokyo (about 460 m).
#include <gtest/gtest.h>
#include <proj.h>

#include <cmath>
#include <string>

#include "Place.h"

namespace {

Datum tokyoDatum() {
    ReaderTime old;
    old.year = 2001;
    old.month = 7;
    old.day = 1;
    return datumOfRapStamps(&old, 1, DatumChoice::kAuto).datum;
}

TEST(Place, CrsTexts) {
    ASSERT_TRUE(placeHasProj());
    std::string why;
    const std::string tokyo = placeCrsWkt(tokyoDatum(), PlaceWktForm::kWkt2, &why);
    EXPECT_NE(tokyo.find("ID[\"EPSG\",4301]"), std::string::npos) << tokyo << why;
    const std::string wgs = placeCrsWkt(Datum{}, PlaceWktForm::kWkt1Gdal, &why);
    EXPECT_NE(wgs.find("AUTHORITY[\"EPSG\",\"4326\"]"), std::string::npos) << wgs << why;
    ReaderEarth sphere;
    sphere.stated = true;
    sphere.shape = 0;
    const std::string custom = placeCrsWkt(datumOfGribEarth(sphere, nullptr), PlaceWktForm::kWkt2, &why);
    EXPECT_NE(custom.find("GRIB2 shape of the earth 0"), std::string::npos) << custom << why;
    EXPECT_NE(custom.find("6367470"), std::string::npos) << custom;
}

TEST(Place, PointsOntoTheTokyoDatum) {
    PlaceTransform t;
    std::string why;
    ASSERT_TRUE(placeTransformTo(tokyoDatum(), &t, &why)) << why;
    const std::int64_t lat = 35'681'200'000, lon = 139'767'100'000;
    std::int64_t tlat = 0, tlon = 0;
    ASSERT_TRUE(placeMovePoint(t, lat, lon, &tlat, &tlon, &why)) << why;
    // On the Tokyo datum the same place is about 0.0032 deg south-east...
    const double dLat = static_cast<double>(tlat - lat) / 1e9, dLon = static_cast<double>(tlon - lon) / 1e9;
    EXPECT_GT(dLat, -0.0036);
    EXPECT_LT(dLat, -0.0029);
    EXPECT_GT(dLon, 0.0028);
    EXPECT_LT(dLon, 0.0036);
    // ...and PROJ's own way back lands where it started.
    PJ_CONTEXT *ctx = proj_context_create();
    PJ *back = proj_create_crs_to_crs(ctx, "EPSG:4301", "EPSG:6668", nullptr);
    ASSERT_NE(back, nullptr);
    const PJ_COORD r = proj_trans(
        back, PJ_FWD, proj_coord(static_cast<double>(tlat) / 1e9, static_cast<double>(tlon) / 1e9, 0, 0));
    EXPECT_NEAR(r.v[0], 35.6812, 1e-6);
    EXPECT_NEAR(r.v[1], 139.7671, 1e-6);
    proj_destroy(back);
    proj_context_destroy(ctx);
    // A box moves with its corners, outward.
    GeometryBox box{35'600'000'000, 139'700'000'000, 35'700'000'000, 139'800'000'000}, moved{};
    ASSERT_TRUE(placeMoveBox(t, box, &moved, &why)) << why;
    EXPECT_LT(moved.south, box.south - 2'900'000);
    EXPECT_GT(moved.east, box.east + 2'800'000);
    EXPECT_LT(moved.south, moved.north);
}

TEST(Place, WgsAndJgdGridsTakePointsAsTheyAre) {
    for (const DatumKind kind : {DatumKind::kWgs84, DatumKind::kJgd2011}) {
        Datum d;
        d.kind = kind;
        PlaceTransform t;
        std::string why;
        ASSERT_TRUE(placeTransformTo(d, &t, &why));
        std::int64_t a = 0, b = 0;
        ASSERT_TRUE(placeMovePoint(t, 35'000'000'001, 139'000'000'003, &a, &b, &why));
        EXPECT_EQ(a, 35'000'000'001);
        EXPECT_EQ(b, 139'000'000'003);
    }
}

}  // namespace
