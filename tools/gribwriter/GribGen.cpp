// Writes a JMA-style GRIB2 file of the rain field (GribRainField.h) for the
// tests of the front ends: any grid size, any number of fields from any
// reference time, rates (template 4.0) or amounts (4.8), damaged fields.
// The same bytes for the same options: no clock, no random source.
//
// Usage: mizorel_gribgen [options] OUT.grib2
//   --nx N --ny N          grid size (default 64 x 48), on the JMA grid's geometry
//   --fields N             fields in the message (default 3)
//   --reference YYYY-MM-DDThh:mm  the reference time (default 2015-07-01T00:00)
//   --step MINUTES         forecast time between fields (default 10)
//   --first-step N         rain field step of field 0 (default 0), as mizorel_rapgen's
//   --amount               1-hour amounts (template 4.8, parameter 8) ending at each
//                          field's time, instead of rates (4.0, parameter 52)
//   --damage K             field K's packed data describes one cell too many (repeatable)
//   --decimal-scale D      the fields' decimal scale factor D, values R * 10^-D (default 1)
//   --earth-shape S        section 3's shape of the earth, code table 3.2 (default 4, GRS80)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "GribRainField.h"
#include "GribWriter.h"

namespace {

int usage(const char *why) {
    std::fprintf(stderr, "mizorel_gribgen: %s\nusage: mizorel_gribgen [options] OUT.grib2\n", why);
    return 2;
}

bool parseLong(const char *text, long *value) {
    char *end = nullptr;
    *value = std::strtol(text, &end, 10);
    return end != text && *end == '\0';
}

bool parseTime(const char *text, gribw::Time *time) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0;
    if (std::sscanf(text, "%4d-%2d-%2dT%2d:%2d", &y, &mo, &d, &h, &mi) != 5) return false;
    if (y < 1 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59) return false;
    time->year = static_cast<std::uint16_t>(y);
    time->month = static_cast<std::uint8_t>(mo);
    time->day = static_cast<std::uint8_t>(d);
    time->hour = static_cast<std::uint8_t>(h);
    time->minute = static_cast<std::uint8_t>(mi);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    rainfield::FieldShape shape;
    shape.nx = 64;
    shape.ny = 48;
    long fields = 3, step = 10, firstStep = 0, decimalScale = 1;
    bool amount = false;
    gribw::Time reference{2015, 7, 1, 0, 0, 0};
    std::set<long> damaged;
    std::uint8_t earthShape = 4;
    const char *out = nullptr;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        long v = 0;
        const auto number = [&](long *into) { return a + 1 < argc && parseLong(argv[++a], into); };
        if (arg == "--nx" || arg == "--ny") {
            if (!number(&v) || v < 1 || v > 32767) return usage("--nx and --ny want a count of 1 to 32767");
            (arg == "--nx" ? shape.nx : shape.ny) = static_cast<std::int16_t>(v);
        } else if (arg == "--fields") {
            if (!number(&fields) || fields < 1 || fields > 1000) return usage("--fields wants 1 to 1000");
        } else if (arg == "--step") {
            if (!number(&step) || step < 0 || step > 100000) return usage("--step wants minutes");
        } else if (arg == "--first-step") {
            if (!number(&firstStep) || firstStep < 0 || firstStep > 100000)
                return usage("--first-step wants a number");
        } else if (arg == "--reference") {
            if (a + 1 >= argc || !parseTime(argv[++a], &reference))
                return usage("--reference wants YYYY-MM-DDThh:mm");
        } else if (arg == "--amount") {
            amount = true;
        } else if (arg == "--decimal-scale") {
            if (!number(&decimalScale) || decimalScale < -9 || decimalScale > 9)
                return usage("--decimal-scale wants -9 to 9");
        } else if (arg == "--damage") {
            if (!number(&v)) return usage("--damage wants a field index");
            damaged.insert(v);
        } else if (arg == "--earth-shape") {
            if (!number(&v) || v < 0 || v > 255) return usage("--earth-shape wants 0 to 255");
            earthShape = static_cast<std::uint8_t>(v);
        } else if (!arg.empty() && arg[0] == '-') {
            return usage(("unknown option " + arg).c_str());
        } else if (out == nullptr) {
            out = argv[a];
        } else {
            return usage("one output only");
        }
    }
    if (out == nullptr) return usage("no output named");

    gribw::Message message = gribw::rainMessage(shape, 0);
    message.reference = reference;
    message.grid.earthShape = earthShape;
    for (long k = 0; k < fields; ++k) {
        gribw::Field f;
        f.parameter = 52;
        f.forecastTime = static_cast<std::int32_t>(step * k);
        f.representative = gribw::rainRepresentative();
        f.decimalScale = static_cast<int>(decimalScale);
        f.levels = gribw::rainLevels(shape, static_cast<int>(firstStep + k));
        if (amount) {
            // The hour up to the field's time: its end is the reference
            // time plus the forecast time plus the hour.
            f.productTemplate = 8;
            f.parameter = 8;
            f.timeUnit = 0;
            f.intervalLength = 60;
            f.forecastTime = static_cast<std::int32_t>(step * k) - 60;
            const long minutes = reference.hour * 60L + reference.minute + step * k;
            if (minutes >= 24 * 60) return usage("--amount fields must end on the reference day");
            f.intervalEnd = reference;
            f.intervalEnd.hour = static_cast<std::uint8_t>(minutes / 60);
            f.intervalEnd.minute = static_cast<std::uint8_t>(minutes % 60);
        }
        if (damaged.count(k) != 0) {
            std::vector<std::uint16_t> more = f.levels;
            more.push_back(more.back());
            f.packed = gribw::encodeLevels(more, f.bits, static_cast<unsigned>(f.representative.size()));
        }
        message.fields.push_back(std::move(f));
    }
    if (!gribw::writeFile(out, gribw::build({message}).bytes)) {
        std::fprintf(stderr, "mizorel_gribgen: cannot write %s\n", out);
        return 1;
    }
    return 0;
}
