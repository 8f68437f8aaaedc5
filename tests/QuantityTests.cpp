// Declared units and the units GRIB2 fields state: what a declaration
// parses to, what it refuses, and the texts every front end writes for it.
#include <gtest/gtest.h>

#include <string>

#include "Quantity.h"

namespace {

TEST(Quantity, DeclarationsGiveUnitAndScale) {
    struct Case {
        const char *text;
        QuantityUnit unit;
        double scale;
    };
    const Case cases[] = {
        {"raw", QuantityUnit::kRawLevel, 1.0},
        {"mm/h", QuantityUnit::kMillimetresPerHour, 1.0},
        {"mm h-1", QuantityUnit::kMillimetresPerHour, 1.0},
        {"mm", QuantityUnit::kMillimetres, 1.0},
        {"0.1 mm/h", QuantityUnit::kMillimetresPerHour, 0.1},
        {"0.1 mm", QuantityUnit::kMillimetres, 0.1},
        {"0.10 mm h-1", QuantityUnit::kMillimetresPerHour, 0.1},
        {"0.01 mm", QuantityUnit::kMillimetres, 0.01},
        {"2.5 mm/h", QuantityUnit::kMillimetresPerHour, 2.5},
        {"10 mm", QuantityUnit::kMillimetres, 10.0},
        {"007 mm", QuantityUnit::kMillimetres, 7.0},
        {"0.0000000000000000000001 mm", QuantityUnit::kMillimetres, 1e-22},
    };
    for (const Case &c : cases) {
        Quantity quantity;
        const char *message = nullptr;
        ASSERT_TRUE(quantityParse(c.text, &quantity, &message)) << c.text;
        EXPECT_EQ(quantity.unit, c.unit) << c.text;
        EXPECT_EQ(quantity.scale, c.scale) << c.text;  // the nearest double: exactly 0.1 as written
        EXPECT_EQ(quantity.offset, 0.0) << c.text;
    }
    // A level value of 190 declared as tenths of mm/h is 19 mm/h.
    Quantity tenths;
    const char *message = nullptr;
    ASSERT_TRUE(quantityParse("0.1 mm/h", &tenths, &message));
    EXPECT_EQ(190 * tenths.scale + tenths.offset, 19.0);
}

TEST(Quantity, RefusesAnythingElseSayingWhy) {
    const char *notAUnit[] = {"",    "RAW", "mm/d",    "m",     "mm/s",           "kg m-2",
                              " mm", "mm ", "0.1  mm", "0.1mm", "0.1 mm/h extra", "0.1 mm/hr"};
    const char *badFactor[] = {"0 mm",
                               "0.0 mm/h",
                               "-1 mm",
                               "+1 mm",
                               ".5 mm",
                               "5. mm",
                               "1e-1 mm",
                               "0,1 mm",
                               "1.2.3 mm",
                               "1234567890123456 mm",
                               "0.00000000000000000000001 mm"};
    for (const char *text : notAUnit) {
        Quantity quantity{QuantityUnit::kMillimetres, 3.0, 0.0};
        const char *message = nullptr;
        EXPECT_FALSE(quantityParse(text, &quantity, &message)) << text;
        EXPECT_NE(message, nullptr) << text;
        EXPECT_EQ(quantity.scale, 3.0) << text;  // left alone
    }
    for (const char *text : badFactor) {
        Quantity quantity;
        const char *message = nullptr;
        EXPECT_FALSE(quantityParse(text, &quantity, &message)) << text;
        EXPECT_NE(std::string(message).find("factor"), std::string::npos) << text;
    }
    Quantity quantity;
    const char *message = nullptr;
    EXPECT_FALSE(quantityParse("0.1 raw", &quantity, &message));
    EXPECT_NE(std::string(message).find("raw"), std::string::npos);
}

TEST(Quantity, UnitTextsForPeopleAndCf) {
    struct Case {
        QuantityUnit unit;
        const char *declaration, *text, *cfUnits, *standardName;
    };
    const Case cases[] = {
        {QuantityUnit::kRawLevel, "raw", "", "1", ""},
        {QuantityUnit::kMillimetresPerHour, "mm/h", "mm/h", "mm h-1", "lwe_precipitation_rate"},
        {QuantityUnit::kMillimetres, "mm", "mm", "mm", "lwe_thickness_of_precipitation_amount"},
    };
    for (const Case &c : cases) {
        const QuantityUnitTexts &texts = quantityUnitTexts(c.unit);
        EXPECT_STREQ(texts.declaration, c.declaration);
        EXPECT_STREQ(texts.text, c.text);
        EXPECT_STREQ(texts.cfUnits, c.cfUnits);
        EXPECT_STREQ(texts.standardName, c.standardName);
        EXPECT_STRNE(texts.longName, "");
    }
    // The default is raw levels, honest about having no unit.
    EXPECT_EQ(quantityRawLevels().unit, QuantityUnit::kRawLevel);
    EXPECT_EQ(quantityRawLevels().scale, 1.0);
}

ReaderPart gribPart(ReaderQuantity what, std::int32_t decimalScale) {
    ReaderPart part;
    part.quantity = what;
    part.decimalScale = decimalScale;
    return part;
}

TEST(Quantity, GribFieldsBringTheirOwnAndRefuseOtherDeclarations) {
    struct Case {
        ReaderQuantity what;
        std::int32_t decimalScale;
        QuantityUnit unit;
        double scale;
    };
    const Case cases[] = {
        {ReaderQuantity::kRainAmount, 1, QuantityUnit::kMillimetres, 0.1},
        {ReaderQuantity::kRainAmount, 0, QuantityUnit::kMillimetres, 1.0},
        {ReaderQuantity::kRainAmount, 3, QuantityUnit::kMillimetres, 0.001},
        {ReaderQuantity::kRainAmount, -2, QuantityUnit::kMillimetres, 100.0},
        {ReaderQuantity::kRainRate, 2, QuantityUnit::kMillimetresPerHour, 0.01},
        {ReaderQuantity::kOther, 1, QuantityUnit::kRawLevel, 0.1},
    };
    for (const Case &c : cases) {
        const Quantity own = quantityOfPart(gribPart(c.what, c.decimalScale));
        EXPECT_EQ(own.unit, c.unit);
        EXPECT_EQ(own.scale, c.scale);
        Quantity used;
        const char *message = nullptr;
        ASSERT_TRUE(quantityForPart(gribPart(c.what, c.decimalScale), nullptr, &used, &message));
        EXPECT_TRUE(quantitySame(used, own));
        ASSERT_TRUE(quantityForPart(gribPart(c.what, c.decimalScale), &own, &used, &message));
        EXPECT_TRUE(quantitySame(used, own));
        const Quantity other{QuantityUnit::kMillimetresPerHour, 0.1, 0.0};
        EXPECT_FALSE(quantityForPart(gribPart(c.what, c.decimalScale), &other, &used, &message));
        EXPECT_NE(std::string(message).find("GRIB2"), std::string::npos);
    }
    // A RAP part states nothing: the declaration, or raw levels.
    const ReaderPart rap;
    const Quantity declared{QuantityUnit::kMillimetresPerHour, 0.1, 0.0};
    Quantity used;
    const char *message = nullptr;
    ASSERT_TRUE(quantityForPart(rap, &declared, &used, &message));
    EXPECT_TRUE(quantitySame(used, declared));
    ASSERT_TRUE(quantityForPart(rap, nullptr, &used, &message));
    EXPECT_TRUE(quantitySame(used, quantityRawLevels()));
}

TEST(Quantity, CfCellMethodsOfAnInterval) {
    EXPECT_EQ(quantityCfCellMethods(QuantityUnit::kMillimetres, 60), "time: sum (interval: 60 minutes)");
    EXPECT_EQ(quantityCfCellMethods(QuantityUnit::kMillimetresPerHour, 30),
              "time: mean (interval: 30 minutes)");
    EXPECT_EQ(quantityCfCellMethods(QuantityUnit::kRawLevel, 60), "");
    EXPECT_EQ(quantityCfCellMethods(QuantityUnit::kMillimetres, 0), "");
}

}  // namespace
