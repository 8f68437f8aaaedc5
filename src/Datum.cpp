#include "Datum.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "Geometry.h"

namespace {

constexpr double kGrs80Major = 6378137.0, kGrs80Minor = 6356752.314140356;
constexpr double kWgs84Major = 6378137.0, kWgs84Minor = 6356752.314245179;
constexpr double kBesselMajor = 6377397.155, kBesselMinor = 6356078.962818189;

Datum tokyo() {
    Datum d;
    d.kind = DatumKind::kTokyo;
    d.epsg = 4301;
    d.semiMajor = kBesselMajor;
    d.semiMinor = kBesselMinor;
    return d;
}

Datum wgs84() { return Datum{}; }

Datum jgd2011() {
    Datum d;
    d.kind = DatumKind::kJgd2011;
    d.epsg = 6668;
    d.semiMajor = kGrs80Major;
    d.semiMinor = kGrs80Minor;
    return d;
}

// Whether a stamp lies before 2003-06-01T00:00, field by field as stored.
bool beforeWorldEra(const ReaderTime &t) {
    if (t.year != kDatumWorldYear) return t.year < kDatumWorldYear;
    if (t.month != kDatumWorldMonth) return t.month < kDatumWorldMonth;
    return t.day < kDatumWorldDay;
}

bool earlier(const ReaderTime &a, const ReaderTime &b) {
    const std::int32_t fa[] = {a.year, a.month, a.day, a.hour, a.minute, a.second};
    const std::int32_t fb[] = {b.year, b.month, b.day, b.hour, b.minute, b.second};
    for (int k = 0; k < 6; ++k)
        if (fa[k] != fb[k]) return fa[k] < fb[k];
    return false;
}

Datum overridden(DatumChoice choice) { return choice == DatumChoice::kTokyo ? tokyo() : wgs84(); }

// A scaled value of code table 3.2's producer-given sizes: value / 10^scale.
double scaled(std::uint32_t value, std::uint8_t scale) {
    return static_cast<double>(value) / std::pow(10.0, static_cast<double>(scale));
}

bool sameEarth(const ReaderEarth &a, const ReaderEarth &b) {
    return a.shape == b.shape && a.radiusScale == b.radiusScale && a.radiusValue == b.radiusValue &&
           a.majorScale == b.majorScale && a.majorValue == b.majorValue && a.minorScale == b.minorScale &&
           a.minorValue == b.minorValue;
}

}  // namespace

bool datumChoiceFromName(const char *name, std::size_t length, DatumChoice *choice) {
    struct Row {
        const char *name;
        DatumChoice choice;
    };
    static const Row kRows[] = {
        {"auto", DatumChoice::kAuto}, {"tokyo", DatumChoice::kTokyo}, {"wgs84", DatumChoice::kWgs84}};
    for (const Row &row : kRows) {
        if (std::strlen(row.name) == length && std::memcmp(row.name, name, length) == 0) {
            *choice = row.choice;
            return true;
        }
    }
    return false;
}

const char *datumName(DatumKind kind) {
    switch (kind) {
        case DatumKind::kTokyo:
            return "Tokyo";
        case DatumKind::kWgs84:
            return "WGS 84";
        case DatumKind::kJgd2011:
            return "JGD2011";
        case DatumKind::kCustom:
            break;
    }
    return "custom";
}

DatumOfFile datumOfRapStamps(const ReaderTime *stamps, std::size_t count, DatumChoice choice) {
    DatumOfFile result;
    if (choice != DatumChoice::kAuto) {
        result.datum = overridden(choice);
        return result;
    }
    const ReaderTime *lastBefore = nullptr, *firstAfter = nullptr;
    for (std::size_t k = 0; k < count; ++k) {
        const ReaderTime &t = stamps[k];
        if (beforeWorldEra(t)) {
            if (lastBefore == nullptr || earlier(*lastBefore, t)) lastBefore = &t;
        } else if (firstAfter == nullptr || earlier(t, *firstAfter)) {
            firstAfter = &t;
        }
    }
    if (lastBefore != nullptr && firstAfter != nullptr) {
        char before[kIsoTimeChars], after[kIsoTimeChars];
        *geometryIsoTime(before, *lastBefore) = '\0';
        *geometryIsoTime(after, *firstAfter) = '\0';
        result.refused = true;
        result.datum = wgs84();
        result.message = std::string(
                             "its parts lie on both sides of 2003-06-01T00:00, when the grids moved from "
                             "the Tokyo datum to WGS 84: part ") +
                         before + " is before it, part " + after +
                         " after it; give the datum (tokyo or wgs84) to read it";
        return result;
    }
    result.datum = lastBefore != nullptr ? tokyo() : wgs84();
    return result;
}

Datum datumOfGribEarth(const ReaderEarth &earth, std::string *warning) {
    switch (earth.shape) {
        case 4:
            return jgd2011();
        case 5:
        case 6:
        case 8:
        case 10: {
            Datum d = wgs84();
            d.shape = earth.shape;
            return d;
        }
        default:
            break;
    }
    Datum d;
    d.kind = DatumKind::kCustom;
    d.epsg = 0;
    d.shape = earth.shape;
    bool known = true;
    switch (earth.shape) {
        case 0:
            d.semiMajor = d.semiMinor = 6367470.0;
            break;
        case 1:
            d.semiMajor = d.semiMinor = scaled(earth.radiusValue, earth.radiusScale);
            break;
        case 2:
            d.semiMajor = 6378160.0;
            d.semiMinor = 6356775.0;
            break;
        case 3:
            d.semiMajor = 1000.0 * scaled(earth.majorValue, earth.majorScale);
            d.semiMinor = 1000.0 * scaled(earth.minorValue, earth.minorScale);
            break;
        case 7:
            d.semiMajor = scaled(earth.majorValue, earth.majorScale);
            d.semiMinor = scaled(earth.minorValue, earth.minorScale);
            break;
        case 9:  // OSGB 1936: the Airy 1830 ellipsoid
            d.semiMajor = 6377563.396;
            d.semiMinor = 6356256.909;
            break;
        default:
            known = false;
            break;
    }
    if (known &&
        !(d.semiMajor > 0 && d.semiMinor > 0 && d.semiMinor <= d.semiMajor && std::isfinite(d.semiMajor)))
        known = false;
    if (!known) {
        // Nothing to build a CRS on: WGS 84's ellipsoid, said in the warning.
        d.semiMajor = kWgs84Major;
        d.semiMinor = kWgs84Minor;
    }
    if (warning != nullptr) {
        *warning = "section 3 gives shape of the earth " + std::to_string(earth.shape) +
                   (known ? ", neither JGD2011 nor WGS 84: the grid is given a geographic CRS on that earth"
                          : ", which names no usable earth: the grid is given a geographic CRS on WGS 84's "
                            "ellipsoid");
    }
    return d;
}

DatumOfFile datumOfFile(const ReaderFile *file, DatumChoice choice, const MessageSink &sink) {
    DatumOfFile result;
    const std::int32_t parts = readerPartCount(file);
    if (readerFormat(file) == ReaderFormat::kRap) {
        std::vector<ReaderTime> stamps;
        stamps.reserve(static_cast<std::size_t>(parts > 0 ? parts : 0));
        for (std::int32_t k = 0; k < parts; ++k) stamps.push_back(readerPart(file, k).time);
        return datumOfRapStamps(stamps.data(), stamps.size(), choice);
    }
    if (choice != DatumChoice::kAuto) {
        result.datum = overridden(choice);
        return result;
    }
    // Fields whose section 3 could not be read state no earth, and are left out.
    std::int32_t firstField = 0;
    while (firstField < parts && !readerGridPlace(file, firstField).earth.stated) ++firstField;
    if (firstField == parts) return result;
    const ReaderEarth &first = readerGridPlace(file, firstField).earth;
    for (std::int32_t k = firstField + 1; k < parts; ++k) {
        const ReaderEarth &other = readerGridPlace(file, k).earth;
        if (other.stated && !sameEarth(first, other)) {
            result.refused = true;
            result.message = "its fields lie on different earths: field " + std::to_string(firstField + 1) +
                             " gives shape of the earth " + std::to_string(first.shape) + ", field " +
                             std::to_string(k + 1) + " shape " + std::to_string(other.shape) +
                             (first.shape == other.shape ? " of another size" : "");
            return result;
        }
    }
    std::string warning;
    result.datum = datumOfGribEarth(first, &warning);
    if (result.datum.kind == DatumKind::kCustom)
        messageWrite(sink, MessageKind::kDiagnostic, warning.data(), warning.size());
    return result;
}
