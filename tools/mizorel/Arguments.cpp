#include "Arguments.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <exception>

#include "Platform.h"
#include "Report.h"
#include "TextFormat.h"

namespace tool {

namespace {

bool degreesField(const std::string &text, std::int64_t *nano) {
    double degrees = 0;
    return parseDegrees(text, &degrees) && toNanoDegrees(degrees, nano);
}

// The fields of a CSV line, each trimmed of blanks; a field in double quotes
// may hold commas, and "" stands for one quote inside it.
std::vector<std::string> splitCsvLine(const std::string &line) {
    std::vector<std::string> fields(1);
    bool quoted = false, wasQuoted = false;
    std::string pending;  // blanks that end the field unless more follows
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        std::string &field = fields.back();
        if (quoted) {
            if (c != '"') {
                field += c;
            } else if (i + 1 < line.size() && line[i + 1] == '"') {
                field += '"';
                ++i;
            } else {
                quoted = false;
            }
        } else if (c == ',') {
            fields.emplace_back();
            pending.clear();
            wasQuoted = false;
        } else if (c == '"' && field.empty() && !wasQuoted) {
            quoted = wasQuoted = true;
        } else if (c == ' ' || c == '\t') {
            if (!field.empty()) pending += c;
        } else {
            field += pending;
            pending.clear();
            field += c;
        }
    }
    return fields;
}

}  // namespace

std::vector<std::string> splitCommas(const std::string &text) {
    std::vector<std::string> fields;
    for (std::size_t from = 0;;) {
        const std::size_t comma = text.find(',', from);
        fields.push_back(text.substr(from, comma == std::string::npos ? comma : comma - from));
        if (comma == std::string::npos) return fields;
        from = comma + 1;
    }
}

namespace {

constexpr std::int64_t kNanoPerDegree = 1000000000;
constexpr std::int64_t kMaxLatitude = 90 * kNanoPerDegree;

bool isLatitude(std::int64_t nano) { return nano >= -kMaxLatitude && nano <= kMaxLatitude; }

std::string joined(const std::vector<std::string> &fields, std::initializer_list<std::size_t> order) {
    std::string text;
    for (std::size_t i : order) text += (text.empty() ? "" : ",") + fields[i];
    return text;
}

}  // namespace

BoxArg parseBox(const std::string &text, const std::string &option, bool named, std::string *name) {
    std::vector<std::string> fields = splitCommas(text);
    const std::string wanted =
        option + " wants SOUTH,WEST,NORTH,EAST" + (named ? "[,NAME]" : "") + " in degrees";
    if (named && fields.size() > 4) {
        std::string rest = fields[4];
        for (std::size_t i = 5; i < fields.size(); ++i) rest += "," + fields[i];
        *name = rest;
        fields.resize(4);
    }
    BoxArg box{{}, text};
    if (fields.size() != 4 || !degreesField(fields[0], &box.box.south) ||
        !degreesField(fields[1], &box.box.west) || !degreesField(fields[2], &box.box.north) ||
        !degreesField(fields[3], &box.box.east))
        throw UsageError{wanted + ", not '" + text + "'"};
    const std::string hint = "; did you mean ";
    const std::string order = " (SOUTH,WEST,NORTH,EAST)?";
    // Longitudes first, as in WEST,SOUTH,EAST,NORTH: latitudes beyond 90.
    if (!isLatitude(box.box.south) || !isLatitude(box.box.north))
        throw UsageError{option + " " + text + ": a latitude lies beyond 90 degrees" +
                         (isLatitude(box.box.west) && isLatitude(box.box.east)
                              ? hint + joined(fields, {1, 0, 3, 2}) + order
                              : std::string())};
    if (box.box.south > box.box.north)
        throw UsageError{option + " " + text + ": its south lies north of its north" + hint +
                         joined(fields, {2, 1, 0, 3}) + order};
    if (box.box.west > box.box.east)
        throw UsageError{option + " " + text + ": its west lies east of its east" + hint +
                         joined(fields, {0, 3, 2, 1}) + order};
    box.text = joined(fields, {0, 1, 2, 3});
    return box;
}

PointArg parsePoint(const std::string &text, const std::string &defaultName) {
    std::vector<std::string> fields = splitCommas(text);
    PointArg point{defaultName, 0, 0};
    if (fields.size() < 2 || !degreesField(fields[0], &point.lat) || !degreesField(fields[1], &point.lon) ||
        (fields.size() > 2 && fields[2].empty()))
        throw UsageError{"--at wants LAT,LON[,NAME] in degrees, not '" + text + "'"};
    if (!isLatitude(point.lat))
        throw UsageError{"--at " + text + ": its latitude lies beyond 90 degrees" +
                         (isLatitude(point.lon) ? "; did you mean " + joined(fields, {1, 0}) + " (LAT,LON)?"
                                                : std::string())};
    if (fields.size() > 2) {
        point.name = fields[2];
        for (std::size_t i = 3; i < fields.size(); ++i) point.name += "," + fields[i];
    }
    return point;
}

bool parseDegrees(const std::string &text, double *value) {
    const char *begin = text.data();
    const char *end = begin + text.size();
    while (begin < end && *begin == ' ') ++begin;
    while (end > begin && end[-1] == ' ') --end;
    if (begin < end && *begin == '+') ++begin;
    if (begin == end) return false;
    const auto result = std::from_chars(begin, end, *value);
    return result.ec == std::errc() && result.ptr == end;
}

int parseIndex(const std::string &text) {
    std::size_t used = 0;
    long value = 0;
    try {
        value = std::stol(text, &used);
    } catch (const std::exception &) {
        used = 0;
    }
    if (used == 0 || used != text.size() || value < INT32_MIN || value > INT32_MAX)
        throw UsageError{"INDEX must be a whole number, not '" + text + "'"};
    return static_cast<int>(value);
}

namespace {

std::string lowered(std::string text) {
    for (char &c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The columns of a points file: by default NAME,LATITUDE,LONGITUDE.
struct PointColumns {
    std::size_t name = 0, lat = 1, lon = 2;
    std::size_t needed() const { return std::max(name, std::max(lat, lon)) + 1; }
};

// A heading naming the columns, in any order, among others: true and the
// columns when fields is one.
bool headingColumns(const std::vector<std::string> &fields, PointColumns *columns) {
    bool name = false, lat = false, lon = false;
    PointColumns found;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::string f = lowered(fields[i]);
        if (!name && f == "name") {
            found.name = i;
            name = true;
        } else if (!lat && (f == "lat" || f == "latitude")) {
            found.lat = i;
            lat = true;
        } else if (!lon && (f == "lon" || f == "long" || f == "lng" || f == "longitude")) {
            found.lon = i;
            lon = true;
        }
    }
    if (!(name && lat && lon)) return false;
    *columns = found;
    return true;
}

}  // namespace

// --points FILE.csv: lines of NAME,LATITUDE,LONGITUDE, or of the columns
// that a heading names (name, lat or latitude, lon or longitude, in any order;
// other columns are ignored). Without such a heading, a first line whose
// latitude and longitude are no numbers is taken as a heading all the same.
// Blank lines and lines that begin with # are skipped.
int readPointFile(const std::string &path, std::vector<PointArg> &points) {
    std::FILE *fp = platformOpenForReading(path.c_str());
    if (fp == nullptr) return fail("cannot read " + path + ": " + errorText(errno));
    std::string text;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, fp)) > 0) text.append(chunk, n);
    std::fclose(fp);

    PointColumns columns;
    bool first = true;
    std::size_t start = 0;
    for (int lineNumber = 1; start < text.size(); ++lineNumber) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t firstChar = line.find_first_not_of(" \t");
        if (firstChar == std::string::npos || line[firstChar] == '#') continue;
        const std::vector<std::string> fields = splitCsvLine(line);
        const bool firstLine = first;
        first = false;
        if (firstLine && headingColumns(fields, &columns)) continue;
        double lat = 0, lon = 0;
        PointArg point;
        const bool complete = fields.size() >= columns.needed();
        const bool numbers =
            complete && parseDegrees(fields[columns.lat], &lat) && parseDegrees(fields[columns.lon], &lon);
        if (!numbers && firstLine && fields.size() == 3) continue;  // a heading of other names
        if (!numbers || fields[columns.name].empty() || !toNanoDegrees(lat, &point.lat) ||
            !toNanoDegrees(lon, &point.lon) || !isLatitude(point.lat))
            throw UsageError{path + " line " + std::to_string(lineNumber) +
                             ": wants NAME,LATITUDE,LONGITUDE, not '" + line + "'"};
        point.name = fields[columns.name];
        points.push_back(point);
    }
    return kExitOk;
}

}  // namespace tool
