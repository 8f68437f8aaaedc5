// Declarations per input: VALUE or VALUE@GLOB for unit, zone and period,
// resolved for each file by its name and what it states.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "InputDeclarations.h"

namespace {

const DeclarationNames kNames{};

InputDeclarations declarationsOf(const std::vector<std::string> &units, const std::vector<std::string> &zones,
                                 const std::vector<std::string> &periods) {
    InputDeclarations d;
    std::string message;
    for (const std::string &u : units)
        EXPECT_TRUE(declarationAddUnit(&d, u, &message)) << u << ": " << message;
    for (const std::string &z : zones)
        EXPECT_TRUE(declarationAddZone(&d, z, &message)) << z << ": " << message;
    for (const std::string &p : periods)
        EXPECT_TRUE(declarationAddPeriod(&d, p, &message)) << p << ": " << message;
    return d;
}

// A RAP part states nothing; a GRIB2 field states its unit (scaled by D),
// UTC and, with template 4.8, its interval.
ReaderPart rapPart() { return ReaderPart{}; }
ReaderPart gribPart(ReaderQuantity quantity, std::int32_t decimalScale, std::int32_t periodMinutes) {
    ReaderPart p;
    p.quantity = quantity;
    p.decimalScale = decimalScale;
    p.periodMinutes = periodMinutes;
    p.time.utc = true;
    p.productTemplate = periodMinutes > 0 ? 8 : 0;
    return p;
}

TEST(InputDeclarations, GlobsMatchTheBaseName) {
    struct Case {
        const char *glob, *name;
        bool matches;
    };
    const Case cases[] = {
        {"*.RAP", "0701.RAP", true},
        {"*.RAP", "0701.rap", false},  // case matters
        {"*.RAP", "0701.RAP.gz", false},
        {"*", "", true},
        {"07??.RAP", "0701.RAP", true},
        {"07??.RAP", "071.RAP", false},
        {"[0-9]*", "2015.grib2", true},
        {"[!0-9]*", "2015.grib2", false},
        {"[!0-9]*", "Z__C.bin", true},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false},
        {"*[", "x[", false},  // an unclosed set matches nothing
        {"[]]x", "]x", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(declarationGlobMatches(c.glob, c.name), c.matches) << c.glob << " " << c.name;

    struct Base {
        const char *given, *base;
    };
    const Base bases[] = {
        {"2015/07/0701.RAP", "0701.RAP"},
        {"C:\\data\\0701.RAP", "0701.RAP"},
        {"0701.RAP", "0701.RAP"},
        {"http://127.0.0.1:8080/a/b/x.grib2?sig=1#top", "x.grib2"},
        {"https://host/", ""},
        {"https://host", ""},
    };
    for (const Base &b : bases) EXPECT_EQ(declarationBaseName(b.given), b.base) << b.given;
}

TEST(InputDeclarations, ParsingRefusesWhatIsNoDeclaration) {
    struct Case {
        bool (*add)(InputDeclarations *, std::string_view, std::string *);
        const char *text, *words;
    };
    const Case cases[] = {
        {declarationAddZone, "JST@", "neither part empty"},
        {declarationAddZone, "@*.RAP", "neither part empty"},
        {declarationAddZone, "9@*.RAP", "is no time zone"},
        {declarationAddUnit, "mm/d@*", "is no unit"},
        {declarationAddPeriod, "0", "is no period"},
        {declarationAddPeriod, "-60", "is no period"},
        {declarationAddPeriod, "60.5", "is no period"},
        {declarationAddPeriod, "1000000", "is no period"},
        {declarationAddPeriod, "60min@*", "is no period"},
    };
    for (const Case &c : cases) {
        InputDeclarations d;
        std::string message;
        EXPECT_FALSE(c.add(&d, c.text, &message)) << c.text;
        EXPECT_EQ(message.rfind(std::string("'") + c.text + "' ", 0), 0u) << message;
        EXPECT_NE(message.find(c.words), std::string::npos) << message;
        EXPECT_TRUE(d.units.empty() && d.zones.empty() && d.periods.empty());
    }
    // Two values for every file are one too many; the same one twice is not.
    InputDeclarations d;
    std::string message;
    ASSERT_TRUE(declarationAddZone(&d, "JST", &message));
    ASSERT_TRUE(declarationAddZone(&d, "+09:00", &message));
    EXPECT_FALSE(declarationAddZone(&d, "UTC", &message));
    EXPECT_NE(message.find("'UTC' contradicts 'JST'"), std::string::npos) << message;
    ASSERT_TRUE(declarationAddZone(&d, "UTC@*.grib2", &message));
    ASSERT_TRUE(declarationAddPeriod(&d, "60", &message));
    EXPECT_FALSE(declarationAddPeriod(&d, "30", &message));
    ASSERT_TRUE(declarationAddPeriod(&d, "30@*.RAP", &message));
}

// The rules for each file, as a table: declarations, the file, and what it
// is read as (or the words of its refusal).
TEST(InputDeclarations, EachFileKeepsWhatItStatesAndTakesWhatItDoesNot) {
    const ReaderPart rap = rapPart();
    const ReaderPart rate = gribPart(ReaderQuantity::kRainRate, 1, 0);
    const ReaderPart amount = gribPart(ReaderQuantity::kRainAmount, 1, 60);
    struct Case {
        const char *name;
        std::vector<std::string> units, zones, periods;
        const char *file;
        const ReaderPart *part;
        // Expected: unit, scale, zone known and offset, period; or refusal words.
        QuantityUnit unit;
        double scale;
        bool zoneKnown;
        std::int32_t offset, period;
        const char *refusal;
    };
    const Case cases[] = {
        {"nothing declared: RAP states nothing",
         {},
         {},
         {},
         "a.RAP",
         &rap,
         QuantityUnit::kRawLevel,
         1.0,
         false,
         0,
         0,
         nullptr},
        {"nothing declared: GRIB2 states its own",
         {},
         {},
         {},
         "b.grib2",
         &amount,
         QuantityUnit::kMillimetres,
         0.1,
         true,
         0,
         60,
         nullptr},
        {"unpatterned fills RAP",
         {"mm/h"},
         {"JST"},
         {"60"},
         "a.RAP",
         &rap,
         QuantityUnit::kMillimetresPerHour,
         1.0,
         true,
         540,
         60,
         nullptr},
        {"unpatterned is never refused for GRIB2: it keeps its own",
         {"mm"},
         {"JST"},
         {"30"},
         "b.grib2",
         &rate,
         QuantityUnit::kMillimetresPerHour,
         0.1,
         true,
         0,
         30,
         nullptr},
        {"unpatterned keeps GRIB2's stated period",
         {},
         {},
         {"30"},
         "b.grib2",
         &amount,
         QuantityUnit::kMillimetres,
         0.1,
         true,
         0,
         60,
         nullptr},
        {"mm/h for a GRIB2 field of mm/h with D=1 is no contradiction",
         {"mm/h@*.grib2"},
         {"UTC@*.grib2"},
         {"60@*.grib2"},
         "b.grib2",
         &rate,
         QuantityUnit::kMillimetresPerHour,
         0.1,
         true,
         0,
         60,
         nullptr},
        {"a factor that is the field's own scale agrees",
         {"0.1 mm/h@*.grib2"},
         {},
         {},
         "b.grib2",
         &rate,
         QuantityUnit::kMillimetresPerHour,
         0.1,
         true,
         0,
         0,
         nullptr},
        {"patterned beats unpatterned",
         {"mm/h", "0.1 mm/h@*.RAP"},
         {"UTC", "JST@*.RAP"},
         {"30", "60@*.RAP"},
         "2015/a.RAP",
         &rap,
         QuantityUnit::kMillimetresPerHour,
         0.1,
         true,
         540,
         60,
         nullptr},
        {"a pattern that does not match leaves the file alone",
         {"mm/h@*.RAP"},
         {"JST@*.RAP"},
         {"60@*.RAP"},
         "b.grib2",
         &rate,
         QuantityUnit::kMillimetresPerHour,
         0.1,
         true,
         0,
         0,
         nullptr},
        {"raw overrides a stated unit",
         {"raw"},
         {},
         {},
         "b.grib2",
         &amount,
         QuantityUnit::kRawLevel,
         1.0,
         true,
         0,
         60,
         nullptr},
        {"raw@ overrides a stated unit",
         {"mm/h", "raw@b.*"},
         {},
         {},
         "b.grib2",
         &amount,
         QuantityUnit::kRawLevel,
         1.0,
         true,
         0,
         60,
         nullptr},
        {"a patterned zone that contradicts UTC",
         {},
         {"JST@*"},
         {},
         "dir/b.grib2",
         &rate,
         QuantityUnit::kRawLevel,
         1.0,
         false,
         0,
         0,
         "--zone 'JST@*' contradicts what dir/b.grib2 states (UTC)"},
        {"a patterned unit that contradicts the field's",
         {"mm@*.grib2"},
         {},
         {},
         "b.grib2",
         &rate,
         QuantityUnit::kRawLevel,
         1.0,
         false,
         0,
         0,
         "--unit 'mm@*.grib2' contradicts what b.grib2 states (mm/h)"},
        {"a patterned factor that is not the field's scale",
         {"0.01 mm/h@*"},
         {},
         {},
         "b.grib2",
         &rate,
         QuantityUnit::kRawLevel,
         1.0,
         false,
         0,
         0,
         "--unit '0.01 mm/h@*' contradicts what b.grib2 states"},
        {"a patterned period that contradicts 4.8's",
         {},
         {},
         {"30@b*"},
         "b.grib2",
         &amount,
         QuantityUnit::kRawLevel,
         1.0,
         false,
         0,
         0,
         "--period '30@b*' contradicts what b.grib2 states (60 minutes)"},
        {"two patterns that match and differ",
         {},
         {"JST@*.RAP", "UTC@a*"},
         {},
         "a.RAP",
         &rap,
         QuantityUnit::kRawLevel,
         1.0,
         false,
         0,
         0,
         "--zone 'JST@*.RAP' and 'UTC@a*' both match a.RAP and differ"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const InputDeclarations d = declarationsOf(c.units, c.zones, c.periods);
        InputResolution r;
        std::string message;
        const bool ok = declarationResolvePart(d, kNames, c.file, *c.part, &r, &message);
        if (c.refusal != nullptr) {
            EXPECT_FALSE(ok);
            EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
            continue;
        }
        ASSERT_TRUE(ok) << message;
        EXPECT_EQ(r.quantity.unit, c.unit);
        EXPECT_DOUBLE_EQ(r.quantity.scale, c.scale);
        EXPECT_EQ(r.zone.known, c.zoneKnown);
        EXPECT_EQ(r.zone.offsetMinutes, c.offset);
        EXPECT_EQ(r.periodMinutes, c.period);
    }
}

TEST(InputDeclarations, UnitsThatDifferAreRefusedNamingTwoFiles) {
    const std::vector<ResolvedUnit> agree = {{"a.RAP", QuantityUnit::kMillimetresPerHour},
                                             {"b.grib2", QuantityUnit::kMillimetresPerHour}};
    std::string message;
    EXPECT_TRUE(declarationUnitsAgree(agree.data(), agree.size(), kNames, &message));
    EXPECT_TRUE(declarationUnitsAgree(nullptr, 0, kNames, &message));
    const std::vector<ResolvedUnit> mixed = {{"a.RAP", QuantityUnit::kMillimetresPerHour},
                                             {"b.RAP", QuantityUnit::kMillimetresPerHour},
                                             {"c.grib2", QuantityUnit::kMillimetres}};
    EXPECT_FALSE(declarationUnitsAgree(mixed.data(), mixed.size(),
                                       DeclarationNames{"UNIT=", "ZONE=", "PERIOD="}, &message));
    EXPECT_EQ(message.rfind("a.RAP is in mm/h and c.grib2 in mm: ", 0), 0u) << message;
    EXPECT_NE(message.find("UNIT="), std::string::npos) << message;
    const std::vector<ResolvedUnit> raw = {{"a.RAP", QuantityUnit::kRawLevel},
                                           {"c.grib2", QuantityUnit::kMillimetres}};
    EXPECT_FALSE(declarationUnitsAgree(raw.data(), raw.size(), kNames, &message));
    EXPECT_EQ(message.rfind("a.RAP is in raw level values (no unit) and c.grib2 in mm", 0), 0u) << message;
}

}  // namespace
