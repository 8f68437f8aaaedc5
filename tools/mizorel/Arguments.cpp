#include "Arguments.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <exception>

#include "Platform.h"
#include "ToolText.h"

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

// SOUTH,WEST,NORTH,EAST in degrees, and with `named` a NAME after them.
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
    if (box.box.south > box.box.north)
        throw UsageError{option + " " + text + ": its south lies north of its north"};
    if (box.box.west > box.box.east)
        throw UsageError{option + " " + text + ": its west lies east of its east"};
    box.text = fields[0] + "," + fields[1] + "," + fields[2] + "," + fields[3];
    return box;
}

// LAT,LON[,NAME] in degrees.
PointArg parsePoint(const std::string &text, const std::string &defaultName) {
    std::vector<std::string> fields = splitCommas(text);
    PointArg point{defaultName, 0, 0};
    if (fields.size() < 2 || !degreesField(fields[0], &point.lat) || !degreesField(fields[1], &point.lon) ||
        (fields.size() > 2 && fields[2].empty()))
        throw UsageError{"--at wants LAT,LON[,NAME] in degrees, not '" + text + "'"};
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

// --points FILE.csv: lines of NAME,LATITUDE,LONGITUDE; a first line whose
// latitude and longitude are no numbers is a heading. Blank lines and lines
// that begin with # are skipped.
int readPointFile(const std::string &path, std::vector<PointArg> &points) {
    std::FILE *fp = platformOpenForReading(path.c_str());
    if (fp == nullptr) return fail("cannot read " + path + ": " + errorText(errno));
    std::string text;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, fp)) > 0) text.append(chunk, n);
    std::fclose(fp);

    std::size_t start = 0;
    for (int lineNumber = 1; start < text.size(); ++lineNumber) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        const std::vector<std::string> fields = splitCsvLine(line);
        double lat = 0, lon = 0;
        PointArg point;
        const bool numbers =
            fields.size() == 3 && parseDegrees(fields[1], &lat) && parseDegrees(fields[2], &lon);
        if (!numbers && lineNumber == 1 && fields.size() == 3) continue;  // a heading
        if (!numbers || fields[0].empty() || !toNanoDegrees(lat, &point.lat) ||
            !toNanoDegrees(lon, &point.lon))
            throw UsageError{path + " line " + std::to_string(lineNumber) +
                             ": wants NAME,LATITUDE,LONGITUDE, not '" + line + "'"};
        point.name = fields[0];
        points.push_back(point);
    }
    return kExitOk;
}

}  // namespace tool
