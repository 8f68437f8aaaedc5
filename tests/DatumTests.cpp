// The datum of each file: the era rule on RAP stamps (before 2003-06-01 the
// Tokyo datum, from it WGS 84, both refused), the override, and the earths
// of GRIB2's section 3, on files of the project's writers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Datum.h"
#include "GribRainField.h"
#include "GribWriter.h"
#include "RapWriter.h"
#include "TestSupport.h"

namespace {

using testsupport::makeTime;

void collect(void *context, MessageKind, const char *text, std::size_t length) {
    static_cast<std::string *>(context)->append(text, length).append("\n");
}

struct Case {
    std::vector<ReaderTime> stamps;
    DatumChoice choice;
    bool refused;
    DatumKind kind;
    int epsg;
    const char *what;
};

TEST(DatumRule, RapStampsAndTheOverride) {
    const ReaderTime early = makeTime(2001, 7, 1, 0, 0), lastTokyo = makeTime(2003, 5, 31, 23, 50);
    const ReaderTime firstWorld = makeTime(2003, 6, 1, 0, 0), late = makeTime(2006, 3, 1, 12, 0);
    const Case cases[] = {
        {{early, lastTokyo}, DatumChoice::kAuto, false, DatumKind::kTokyo, 4301, "all before"},
        {{firstWorld, late}, DatumChoice::kAuto, false, DatumKind::kWgs84, 4326, "all on or after"},
        {{}, DatumChoice::kAuto, false, DatumKind::kWgs84, 4326, "no parts"},
        {{lastTokyo, firstWorld}, DatumChoice::kAuto, true, DatumKind::kWgs84, 4326, "straddling"},
        {{lastTokyo, firstWorld}, DatumChoice::kTokyo, false, DatumKind::kTokyo, 4301, "straddling, tokyo"},
        {{lastTokyo, firstWorld}, DatumChoice::kWgs84, false, DatumKind::kWgs84, 4326, "straddling, wgs84"},
        {{early}, DatumChoice::kWgs84, false, DatumKind::kWgs84, 4326, "old, wgs84"},
        {{late}, DatumChoice::kTokyo, false, DatumKind::kTokyo, 4301, "new, tokyo"},
        // The stamps as stored, no zone: 2003-06-01T00:00 JST is still the new era.
        {{makeTime(2003, 6, 1, 0, 0, 0, true)},
         DatumChoice::kAuto,
         false,
         DatumKind::kWgs84,
         4326,
         "UTC stamp"},
        {{makeTime(2003, 5, 31, 23, 59, 59)},
         DatumChoice::kAuto,
         false,
         DatumKind::kTokyo,
         4301,
         "a second before"},
    };
    for (const Case &c : cases) {
        const DatumOfFile d = datumOfRapStamps(c.stamps.data(), c.stamps.size(), c.choice);
        EXPECT_EQ(d.refused, c.refused) << c.what;
        if (c.refused) continue;
        EXPECT_EQ(d.datum.kind, c.kind) << c.what;
        EXPECT_EQ(d.datum.epsg, c.epsg) << c.what;
    }
}

TEST(DatumRule, AStraddlingFileNamesBothStamps) {
    const ReaderTime stamps[] = {makeTime(2003, 5, 31, 22, 0), makeTime(2003, 6, 1, 1, 0),
                                 makeTime(2003, 5, 31, 23, 0), makeTime(2003, 6, 1, 0, 30)};
    const DatumOfFile d = datumOfRapStamps(stamps, 4, DatumChoice::kAuto);
    ASSERT_TRUE(d.refused);
    EXPECT_EQ(
        d.message,
        "its parts lie on both sides of 2003-06-01T00:00, when the grids moved from the Tokyo datum to "
        "WGS 84: part 2003-05-31T23:00 is before it, part 2003-06-01T00:30 after it; give the datum (tokyo "
        "or wgs84) to read it");
}

TEST(DatumRule, ChoiceNames) {
    DatumChoice c = DatumChoice::kAuto;
    EXPECT_TRUE(datumChoiceFromName("tokyo", 5, &c));
    EXPECT_EQ(c, DatumChoice::kTokyo);
    EXPECT_TRUE(datumChoiceFromName("wgs84", 5, &c));
    EXPECT_EQ(c, DatumChoice::kWgs84);
    EXPECT_TRUE(datumChoiceFromName("auto", 4, &c));
    EXPECT_EQ(c, DatumChoice::kAuto);
    EXPECT_FALSE(datumChoiceFromName("WGS84", 5, &c));
    EXPECT_FALSE(datumChoiceFromName("jgd2011", 7, &c));
}

TEST(DatumRule, GribEarths) {
    struct EarthCase {
        std::uint8_t shape;
        std::uint8_t radiusScale;
        std::uint32_t radiusValue;
        DatumKind kind;
        int epsg;
        double major, minor;
        bool warns;
    };
    const EarthCase cases[] = {
        {4, 0, 0, DatumKind::kJgd2011, 6668, 6378137.0, 6356752.314140356, false},
        {5, 0, 0, DatumKind::kWgs84, 4326, 6378137.0, 6356752.314245179, false},
        {6, 0, 0, DatumKind::kWgs84, 4326, 6378137.0, 6356752.314245179, false},
        {8, 0, 0, DatumKind::kWgs84, 4326, 6378137.0, 6356752.314245179, false},
        {10, 0, 0, DatumKind::kWgs84, 4326, 6378137.0, 6356752.314245179, false},
        {0, 0, 0, DatumKind::kCustom, 0, 6367470.0, 6367470.0, true},
        {1, 1, 63710000, DatumKind::kCustom, 0, 6371000.0, 6371000.0, true},
        {2, 0, 0, DatumKind::kCustom, 0, 6378160.0, 6356775.0, true},
        {1, 0, 0, DatumKind::kCustom, 0, 6378137.0, 6356752.314245179, true},  // no radius: WGS 84's
        {200, 0, 0, DatumKind::kCustom, 0, 6378137.0, 6356752.314245179, true},
    };
    for (const EarthCase &c : cases) {
        ReaderEarth earth;
        earth.stated = true;
        earth.shape = c.shape;
        earth.radiusScale = c.radiusScale;
        earth.radiusValue = c.radiusValue;
        std::string warning;
        const Datum d = datumOfGribEarth(earth, &warning);
        EXPECT_EQ(d.kind, c.kind) << int{c.shape};
        EXPECT_EQ(d.epsg, c.epsg) << int{c.shape};
        EXPECT_DOUBLE_EQ(d.semiMajor, c.major) << int{c.shape};
        EXPECT_DOUBLE_EQ(d.semiMinor, c.minor) << int{c.shape};
        EXPECT_EQ(!warning.empty() && d.kind == DatumKind::kCustom, c.warns) << int{c.shape};
    }
}

// Opens bytes in memory through the seam; messages into *messages.
struct OpenFile {
    gribw::Bytes bytes;
    std::string messages;
    ReaderFile *file = nullptr;
    ~OpenFile() { readerClose(file); }
};

void openBytes(OpenFile &o, gribw::Bytes bytes) {
    o.bytes = std::move(bytes);
    const MessageSink sink{&o.messages, collect};
    ASSERT_EQ(readerOpen(byteSourceFromMemory(o.bytes.data(), o.bytes.size()), sink, &o.file), 0)
        << o.messages;
}

TEST(DatumOfFile, RapFilesByTheirParts) {
    struct RapCase {
        std::vector<int> years;
        bool refused;
        int epsg;
    };
    const RapCase cases[] = {{{2001, 2002}, false, 4301}, {{2006}, false, 4326}, {{2002, 2004}, true, 0}};
    for (const RapCase &c : cases) {
        std::vector<rapw::Bytes> streams(c.years.size(), rapw::Bytes{0x0A, 0x00, 0x00});
        rapw::RapLayout layout = testsupport::smallLayout(2, 2, streams);
        for (std::size_t k = 0; k < c.years.size(); ++k)
            layout.parts[k].year = static_cast<std::uint16_t>(c.years[k]);
        OpenFile o;
        openBytes(o, rapw::buildRap(layout));
        const DatumOfFile d = datumOfFile(o.file, DatumChoice::kAuto, MessageSink{&o.messages, collect});
        EXPECT_EQ(d.refused, c.refused) << c.years[0];
        if (!c.refused) {
            EXPECT_EQ(d.datum.epsg, c.epsg) << c.years[0];
        }
    }
}

TEST(DatumOfFile, GribFilesBySection3) {
    rainfield::FieldShape shape;
    shape.nx = 4;
    shape.ny = 3;
    {
        OpenFile o;
        openBytes(o, gribw::build({gribw::rainMessage(shape, 2)}).bytes);
        const DatumOfFile d = datumOfFile(o.file, DatumChoice::kAuto, MessageSink{&o.messages, collect});
        EXPECT_FALSE(d.refused);
        EXPECT_EQ(d.datum.kind, DatumKind::kJgd2011);
        EXPECT_EQ(o.messages, "");
        const ReaderGridPlace &place = readerGridPlace(o.file, 0);
        EXPECT_TRUE(place.earth.stated);
        EXPECT_EQ(place.earth.shape, 4);
        EXPECT_TRUE(place.hasLastPoint);
        EXPECT_EQ(place.lat1, 47'979'167);   // 48 deg - 5 x 15"
        EXPECT_EQ(place.lon1, 118'043'750);  // 118 deg + 7 x 22.5"
    }
    {
        gribw::Message m = gribw::rainMessage(shape, 1);
        m.grid.earthShape = 0;
        OpenFile o;
        openBytes(o, gribw::build({m}).bytes);
        const DatumOfFile d = datumOfFile(o.file, DatumChoice::kAuto, MessageSink{&o.messages, collect});
        EXPECT_EQ(d.datum.kind, DatumKind::kCustom);
        EXPECT_EQ(o.messages,
                  "section 3 gives shape of the earth 0, neither JGD2011 nor WGS 84: the grid is given a "
                  "geographic "
                  "CRS on that earth\n");
        EXPECT_EQ(datumOfFile(o.file, DatumChoice::kTokyo, messageSinkNone()).datum.epsg, 4301);
    }
    {
        // Two messages on different earths.
        gribw::Message a = gribw::rainMessage(shape, 1), b = gribw::rainMessage(shape, 1);
        b.grid.earthShape = 6;
        OpenFile o;
        openBytes(o, gribw::build({a, b}).bytes);
        const DatumOfFile d = datumOfFile(o.file, DatumChoice::kAuto, messageSinkNone());
        EXPECT_TRUE(d.refused);
        EXPECT_EQ(d.message,
                  "its fields lie on different earths: field 1 gives shape of the earth 4, field 2 shape 6");
        EXPECT_FALSE(datumOfFile(o.file, DatumChoice::kWgs84, messageSinkNone()).refused);
    }
}

}  // namespace
