// info: what the head of a RAP file says, for a person or as JSON for a
// script. Each data part is loaded (not decoded) to learn its compressed size.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Commands.h"
#include "GridCsv.h"
#include "ToolText.h"

namespace tool {

namespace {

struct PartFacts {
    int loadResult;         // of rapfGet_noUnComp: 0 when the part loads
    std::int32_t compSize;  // valid when loadResult is 0
};

std::vector<PartFacts> loadEveryPart(RapFileInfo &info) {
    std::vector<PartFacts> parts;
    parts.reserve(static_cast<std::size_t>(info.nDataParts));
    for (std::int32_t i = 0; i < info.nDataParts; ++i) {
        const int result = rapfGet_noUnComp(&info, i);
        endDiagnosticLine(result);
        parts.push_back(PartFacts{result, result == RAPF_OK ? info.compSize : 0});
    }
    return parts;
}

double degrees(std::int32_t microDegrees) { return microDegrees / 1000000.0; }

// The centres of the last row and column in whole micro-degrees, so that
// their degrees read as the grid CSV shows them.
std::int64_t lastRowMicroDegrees(const RapFileInfo &info) {
    return info.lat0 - std::int64_t{info.ny - 1} * info.dLat;
}
std::int64_t lastColumnMicroDegrees(const RapFileInfo &info) {
    return info.lon0 + std::int64_t{info.nx - 1} * info.dLon;
}

std::string isoTime(const DataPartEntry &e) {
    std::string t;
    appendIntWidth(t, e.year, 4);
    auto two = [&](char sep, int v) {
        t += sep;
        if (v < 10) t += '0';
        appendInt(t, v);
    };
    two('-', e.month);
    two('-', e.day);
    two('T', e.hour);
    two(':', e.minute);
    return t;
}

nlohmann::ordered_json infoJson(const std::string &file, const RapFileInfo &info,
                                const std::vector<PartFacts> &parts) {
    using json = nlohmann::ordered_json;
    json grid = {
        {"nx", info.nx},
        {"ny", info.ny},
        {"lat0", degrees(info.lat0)},
        {"lon0", degrees(info.lon0)},
        {"dLat", degrees(info.dLat)},
        {"dLon", degrees(info.dLon)},
        {"lastRowLatitude",
         info.ny > 0 ? json(static_cast<double>(lastRowMicroDegrees(info)) / 1000000.0) : json()},
        {"lastColumnLongitude",
         info.nx > 0 ? json(static_cast<double>(lastColumnMicroDegrees(info)) / 1000000.0) : json()},
        {"microDegrees",
         {{"lat0", info.lat0}, {"lon0", info.lon0}, {"dLat", info.dLat}, {"dLon", info.dLon}}},
    };
    json levels = json::array();
    for (int i = 0; i < info.nLevels; ++i) levels.push_back(info.levels[i]);
    json partList = json::array();
    for (std::int32_t i = 0; i < info.nDataParts; ++i) {
        const DataPartEntry &e = info.entries[i];
        const PartFacts &p = parts[static_cast<std::size_t>(i)];
        partList.push_back({
            {"index", i},
            {"time", isoTime(e)},
            {"partAttribute", e.partAttribute},
            {"partOffset", static_cast<std::uint32_t>(e.partOffset)},
            {"compSize", p.loadResult == RAPF_OK ? json(p.compSize) : json()},
            {"loadResult", p.loadResult},
        });
    }
    return json{
        {"file", file},
        {"byteOrder", info.swapped ? "big-endian" : "little-endian"},
        {"nDataParts", info.nDataParts},
        {"grid", grid},
        {"compressMethod", info.compressMethod},
        {"nLevels", info.nLevels},
        {"levels", levels},
        {"nLevelReps", info.nLevelReps},
        {"parts", partList},
    };
}

std::string infoText(const std::string &file, const RapFileInfo &info, const std::vector<PartFacts> &parts) {
    std::string t;
    auto field = [&](const char *label) {
        t += label;
        for (std::size_t n = std::char_traits<char>::length(label); n < 20; ++n) t += ' ';
    };
    field("file");
    t += file + "\n";
    field("byte order");
    t += info.swapped ? "big-endian\n" : "little-endian\n";
    field("data parts");
    appendInt(t, info.nDataParts);
    t += "\n";
    field("grid");
    appendInt(t, info.nx);
    t += " columns x ";
    appendInt(t, info.ny);
    t += " rows\n";
    field("rows (latitude)");
    appendFixed6(t, degrees(info.lat0));
    t += " southward by ";
    appendGeneral6(t, degrees(info.dLat));
    if (info.ny > 0) {
        t += " to ";
        appendFixed6(t, gridRowLatitude(info, info.ny - 1));
    }
    t += "\n";
    field("columns (longitude)");
    appendFixed6(t, degrees(info.lon0));
    t += " eastward by ";
    appendGeneral6(t, degrees(info.dLon));
    if (info.nx > 0) {
        t += " to ";
        appendFixed6(t, gridColumnLongitude(info, info.nx - 1));
    }
    t += "\n";
    field("compression method");
    appendInt(t, info.compressMethod);
    t += "\n";
    field("repetition entries");
    appendInt(t, info.nLevelReps);
    t += "\n";
    field("levels");
    appendInt(t, info.nLevels);
    t += "\n";
    for (int i = 0; i < info.nLevels; ++i) {
        t += i % 8 == 0 ? "  " : " ";
        appendIntWidth(t, i, 3);
        t += ':';
        appendIntWidth(t, info.levels[i], 6);
        if (i % 8 == 7 || i + 1 == info.nLevels) t += "\n";
    }
    t += "index  time stamp           attribute      offset  compressed size\n";
    for (std::int32_t i = 0; i < info.nDataParts; ++i) {
        const DataPartEntry &e = info.entries[i];
        const PartFacts &p = parts[static_cast<std::size_t>(i)];
        appendIntWidth(t, i, 5);
        t += "  ";
        appendTimeStamp(t, e);
        t += "  ";
        appendIntWidth(t, e.partAttribute, 9);
        t += "  ";
        appendIntWidth(t, static_cast<std::uint32_t>(e.partOffset), 10);
        t += "  ";
        if (p.loadResult == RAPF_OK) {
            appendIntWidth(t, p.compSize, 15);
        } else {
            t += "cannot be loaded (";
            appendInt(t, p.loadResult);
            t += ")";
        }
        t += "\n";
    }
    return t;
}

}  // namespace

int runInfo(const std::string &file, bool json) {
    RapRecord record = rapfOpenRecord(file.c_str());
    if (!record) return fail("cannot read " + file);
    const std::vector<PartFacts> parts = loadEveryPart(*record);
    const std::string text =
        json ? infoJson(file, *record, parts)
                       .dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
                   "\n"
             : infoText(file, *record, parts);
    if (!writeAll(stdout, text) || std::fflush(stdout) != 0) return fail("cannot write to standard output");
    for (std::size_t i = 0; i < parts.size(); ++i)
        if (parts[i].loadResult != RAPF_OK)
            return fail("data part " + std::to_string(i) + " of " + file +
                        " cannot be loaded: " + rapfResultText(parts[i].loadResult));
    return kExitOk;
}

}  // namespace tool
