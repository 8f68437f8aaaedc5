// Writes a RAP file of the rain field: any grid size and geometry, either
// byte order, any number of parts from any start time, and damaged parts.
// The same bytes for the same options: no clock, no random source.
//
// Usage: mizorel_rapgen [options] OUT.rap
//   --nx N --ny N          grid size (default 64 x 48; --jma for 2560 x 3360)
//   --lat0 U --lon0 U      first cell centre, micro-degrees (default the JMA grid's)
//   --dlat U --dlon U      spacings, micro-degrees (default the JMA grid's)
//   --parts N              data parts (default 48)
//   --start YYYY-MM-DDThh:mm  time of part 0 (default 2015-07-01T00:00)
//   --step MINUTES         time between parts (default 30)
//   --first-step N         field step of part 0 (default 0), so files differ
//   --attribute N          every part's attribute (default 1)
//   --missing-level V      the value of the no-observation level (default -1)
//   --big-endian           write the file big-endian
//   --damage K             part K's stream holds an invalid code (repeatable)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>

#include "RainField.h"
#include "RapWriter.h"

namespace {

int usage(const char *why) {
    std::fprintf(stderr, "mizorel_rapgen: %s\nusage: mizorel_rapgen [options] OUT.rap\n", why);
    return 2;
}

bool parseLong(const char *text, long *value) {
    char *end = nullptr;
    *value = std::strtol(text, &end, 10);
    return end != text && *end == '\0';
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long daysFromCivil(long y, long m, long d) {
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civilFromDays(long z, long *y, long *m, long *d) {
    z += 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const long doe = z - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp + (mp < 10 ? 3 : -9);
    *y = yoe + era * 400 + (*m <= 2);
}

}  // namespace

int main(int argc, char **argv) {
    rainfield::FieldShape shape;
    shape.nx = 64;
    shape.ny = 48;
    long lat0 = rainfield::kJmaLat0, lon0 = rainfield::kJmaLon0;
    long dLat = rainfield::kJmaDLat, dLon = rainfield::kJmaDLon;
    long parts = 48, step = 30, firstStep = 0, attribute = 1, missingLevel = -1;
    long year = 2015, month = 7, day = 1, hour = 0, minute = 0;
    bool bigEndian = false;
    std::set<long> damaged;
    const char *out = nullptr;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto number = [&](long *value) { return i + 1 < argc && parseLong(argv[++i], value); };
        long v = 0;
        if (arg == "--jma") {
            shape.nx = rainfield::kJmaColumns;
            shape.ny = rainfield::kJmaRows;
        } else if (arg == "--nx" || arg == "--ny") {
            if (!number(&v) || v < -32768 || v > 32767) return usage("--nx and --ny want a 16-bit count");
            (arg == "--nx" ? shape.nx : shape.ny) = static_cast<std::int16_t>(v);
        } else if (arg == "--lat0") {
            if (!number(&lat0)) return usage("--lat0 wants micro-degrees");
        } else if (arg == "--lon0") {
            if (!number(&lon0)) return usage("--lon0 wants micro-degrees");
        } else if (arg == "--dlat") {
            if (!number(&dLat)) return usage("--dlat wants micro-degrees");
        } else if (arg == "--dlon") {
            if (!number(&dLon)) return usage("--dlon wants micro-degrees");
        } else if (arg == "--parts") {
            if (!number(&parts) || parts < 0) return usage("--parts wants a count");
        } else if (arg == "--step") {
            if (!number(&step)) return usage("--step wants minutes");
        } else if (arg == "--first-step") {
            if (!number(&firstStep)) return usage("--first-step wants a number");
        } else if (arg == "--attribute") {
            if (!number(&attribute) || attribute < 0 || attribute > 65535)
                return usage("--attribute wants 0 to 65535");
        } else if (arg == "--missing-level") {
            if (!number(&missingLevel) || missingLevel < -32768 || missingLevel > 32767)
                return usage("--missing-level wants a 16-bit value");
        } else if (arg == "--start") {
            if (i + 1 >= argc ||
                std::sscanf(argv[++i], "%4ld-%2ld-%2ldT%2ld:%2ld", &year, &month, &day, &hour, &minute) != 5)
                return usage("--start wants YYYY-MM-DDThh:mm");
        } else if (arg == "--big-endian") {
            bigEndian = true;
        } else if (arg == "--damage") {
            if (!number(&v)) return usage("--damage wants a part index");
            damaged.insert(v);
        } else if (!arg.empty() && arg[0] == '-') {
            return usage(("unknown option " + arg).c_str());
        } else if (out == nullptr) {
            out = argv[i];
        } else {
            return usage("one output file only");
        }
    }
    if (out == nullptr) return usage("no output file");

    rapw::RapLayout layout = rainfield::rainLayout(shape, 0);
    layout.bigEndian = bigEndian;
    layout.levels[rainfield::kNoObservationLevel] = static_cast<std::int16_t>(missingLevel);
    layout.lat0 = static_cast<std::int32_t>(lat0);
    layout.lon0 = static_cast<std::int32_t>(lon0);
    layout.dLat = static_cast<std::int32_t>(dLat);
    layout.dLon = static_cast<std::int32_t>(dLon);
    const long startMinutes = (daysFromCivil(year, month, day) * 24 + hour) * 60 + minute;
    const bool hasCells = shape.nx > 0 && shape.ny > 0;
    for (long p = 0; p < parts; ++p) {
        rapw::PartLayout part;
        const long minutes = startMinutes + p * step;
        long y, m, d;
        civilFromDays(minutes / 1440 - (minutes % 1440 < 0), &y, &m, &d);
        const long ofDay = ((minutes % 1440) + 1440) % 1440;
        part.year = static_cast<std::uint16_t>(y);
        part.month = static_cast<std::uint8_t>(m);
        part.day = static_cast<std::uint8_t>(d);
        part.hour = static_cast<std::uint8_t>(ofDay / 60);
        part.minute = static_cast<std::uint8_t>(ofDay % 60);
        part.attribute = static_cast<std::uint16_t>(attribute);
        if (hasCells)
            part.stream =
                rainfield::encodeRainField(rainfield::rainField(shape, static_cast<int>(firstStep + p)));
        else
            part.stream = {0x80};  // one cell of level 0: a stream that no grid takes whole
        if (damaged.count(p) != 0) part.stream[part.stream.size() / 2] = 0xE0;  // an invalid code
        layout.parts.push_back(std::move(part));
    }
    if (!rapw::writeFile(out, rapw::buildRap(layout))) {
        std::fprintf(stderr, "mizorel_rapgen: cannot write %s\n", out);
        return 1;
    }
    return 0;
}
