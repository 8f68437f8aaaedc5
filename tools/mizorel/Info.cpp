// info: what the head of a RAP file says, for a person or as JSON for a
// script. Each data part is loaded (not decoded) to learn its compressed size.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Command.h"
#include "GridCsv.h"
#include "Input.h"
#include "Output.h"
#include "Report.h"
#include "TextFormat.h"

namespace tool {

namespace {

struct PartFacts {
    int loadResult;         // of rapfGet_noUnComp: 0 when the part loads
    std::int32_t compSize;  // valid when loadResult is 0
};

std::string isoTimeOf(const DataPartEntry &e) {
    std::string t;
    appendIsoTime(t, geometryTimeOf(e));
    return t;
}

// Every part loaded, the loader's diagnostics dropped (the record reports
// to no sink): a damaged file is summed up in one line afterwards.
std::vector<PartFacts> loadEveryPart(RapFileInfo &info) {
    std::vector<PartFacts> parts;
    parts.reserve(static_cast<std::size_t>(info.nDataParts));
    for (std::int32_t i = 0; i < info.nDataParts; ++i) {
        const int result = rapfGet_noUnComp(&info, i);
        parts.push_back(PartFacts{result, result == RAPF_OK ? info.compSize : 0});
    }
    return parts;
}

double degrees(std::int32_t microDegrees) { return geometryDegrees(microDegrees); }

nlohmann::ordered_json infoJson(const std::string &file, const RapFileInfo &info,
                                const std::vector<PartFacts> &parts) {
    using json = nlohmann::ordered_json;
    // The last centres from their exact micro-degrees, so that their degrees
    // read as the grid CSV shows them.
    const ReaderGrid g = geometryGridOf(info);
    json grid = {
        {"nx", info.nx},
        {"ny", info.ny},
        {"lat0", degrees(info.lat0)},
        {"lon0", degrees(info.lon0)},
        {"dLat", degrees(info.dLat)},
        {"dLon", degrees(info.dLon)},
        {"lastRowLatitude", info.ny > 0 ? json(geometryDegrees(geometryRowCentre(g, info.ny - 1))) : json()},
        {"lastColumnLongitude",
         info.nx > 0 ? json(geometryDegrees(geometryColumnCentre(g, info.nx - 1))) : json()},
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
            {"time", isoTimeOf(e)},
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
        appendFixed6(t, geometryRowLatitude(geometryGridOf(info), info.ny - 1));
    }
    t += "\n";
    field("columns (longitude)");
    appendFixed6(t, degrees(info.lon0));
    t += " eastward by ";
    appendGeneral6(t, degrees(info.dLon));
    if (info.nx > 0) {
        t += " to ";
        appendFixed6(t, geometryColumnLongitude(geometryGridOf(info), info.nx - 1));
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
    t += "index  time (no zone)       attribute      offset  compressed size\n";
    for (std::int32_t i = 0; i < info.nDataParts; ++i) {
        const DataPartEntry &e = info.entries[i];
        const PartFacts &p = parts[static_cast<std::size_t>(i)];
        appendIntWidth(t, i, 5);
        t += "  ";
        appendIsoTime(t, geometryTimeOf(e));
        t += "     ";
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

// One line for a file with parts that cannot be loaded.
std::string damageSummary(const std::string &file, const std::vector<PartFacts> &parts) {
    std::size_t bad = 0, first = 0;
    for (std::size_t i = parts.size(); i-- > 0;)
        if (parts[i].loadResult != RAPF_OK) {
            ++bad;
            first = i;
        }
    if (bad == 0) return "";
    return std::to_string(bad) + " of " + std::to_string(parts.size()) + " data parts of " + file +
           " cannot be loaded, the first time index " + std::to_string(first) + ": " +
           rapfResultText(parts[first].loadResult);
}

int runInfo(const std::vector<std::string> &files, bool json) {
    bool failed = false;
    for (std::size_t f = 0; f < files.size(); ++f) {
        const std::string &file = files[f];
        RapRecord record;
        try {
            // The seam says whether and why a file is refused; what only a
            // RAP head holds (byte order, offsets, compressed sizes) comes
            // from the RAP reader over the same bytes.
            const std::unique_ptr<InputFile> input = openInput(file);
            RapFileInfo *info = nullptr;
            const int code = rapfOpenSource(input->sourceAgain(), messageSinkNone(), &info, file.c_str());
            record.reset(info);
            if (code != RAPF_OK) throw Failure{"cannot read '" + file + "': " + rapfResultText(code)};
        } catch (const Failure &failure) {
            note(failure.message);
            failed = true;
            continue;
        }
        const std::vector<PartFacts> parts = loadEveryPart(*record);
        std::string text =
            json ? infoJson(file, *record, parts)
                           .dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
                       "\n"
                 : infoText(file, *record, parts);
        if (!json && f + 1 < files.size()) text += "\n";
        writeOutput(kStandardOutput, platformText(text));
        const std::string damage = damageSummary(file, parts);
        if (!damage.empty()) {
            note(damage);
            failed = true;
        }
    }
    return failed ? kExitFailed : kExitOk;
}

CommandRun declareInfo(CLI::App &command) {
    struct Typed {
        std::vector<std::string> files;
        bool json = false;
    };
    auto typed = std::make_shared<Typed>();
    command.add_flag("--json", typed->json, "Write it as JSON objects (field names in the README)");
    command.add_option("FILE", typed->files, "The RAP files")->required();
    return [typed] { return runInfo(typed->files, typed->json); };
}

}  // namespace

const Command kInfoCommand{"info", "Show what the heads of RAP files say",
                           "Usage: mizorel info [--json] FILE...",
                           "Shows the byte order, the data parts (time stamp, attribute, offset and\n"
                           "compressed size of each), the grid geometry in degrees, the level table and\n"
                           "the number of repetition entries, for each FILE in turn (with --json one\n"
                           "object per file). Each part is loaded to learn its size; a file with parts\n"
                           "that cannot be loaded is summed up in one line and makes the exit status 1.",
                           declareInfo};

}  // namespace tool
