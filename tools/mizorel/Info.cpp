// info: what the head of a RAP or GRIB2 file says, for a person or as JSON
// for a script. Each RAP data part is loaded (not decoded) to learn its
// compressed size; each GRIB2 field is decoded to learn whether it is sound.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Command.h"
#include "Geometry.h"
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

nlohmann::ordered_json gridJson(const ReaderGrid &g) {
    using json = nlohmann::ordered_json;
    // The last centres from their exact micro-degrees, so that their degrees
    // read as the grid CSV shows them.
    return json{
        {"nx", g.nx},
        {"ny", g.ny},
        {"lat0", degrees(g.lat0)},
        {"lon0", degrees(g.lon0)},
        {"dLat", degrees(g.dLat)},
        {"dLon", degrees(g.dLon)},
        {"lastRowLatitude", g.ny > 0 ? json(geometryDegrees(geometryRowCentre(g, g.ny - 1))) : json()},
        {"lastColumnLongitude", g.nx > 0 ? json(geometryDegrees(geometryColumnCentre(g, g.nx - 1))) : json()},
        {"microDegrees", {{"lat0", g.lat0}, {"lon0", g.lon0}, {"dLat", g.dLat}, {"dLon", g.dLon}}},
    };
}

nlohmann::ordered_json infoJson(const std::string &file, const RapFileInfo &info,
                                const std::vector<PartFacts> &parts) {
    using json = nlohmann::ordered_json;
    const json grid = gridJson(geometryGridOf(info));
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
        {"format", "RAP"},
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

// The grid's lines of the text: its size and where its rows and columns run.
void appendGridLines(std::string &t, const ReaderGrid &g, void (*field)(std::string &, const char *)) {
    field(t, "grid");
    appendInt(t, g.nx);
    t += " columns x ";
    appendInt(t, g.ny);
    t += " rows\n";
    field(t, "rows (latitude)");
    appendFixed6(t, degrees(g.lat0));
    t += " southward by ";
    appendGeneral6(t, degrees(g.dLat));
    if (g.ny > 0) {
        t += " to ";
        appendFixed6(t, geometryRowLatitude(g, g.ny - 1));
    }
    t += "\n";
    field(t, "columns (longitude)");
    appendFixed6(t, degrees(g.lon0));
    t += " eastward by ";
    appendGeneral6(t, degrees(g.dLon));
    if (g.nx > 0) {
        t += " to ";
        appendFixed6(t, geometryColumnLongitude(g, g.nx - 1));
    }
    t += "\n";
}

// A label padded to the column of the values.
void labelField(std::string &t, const char *label) {
    t += label;
    for (std::size_t n = std::char_traits<char>::length(label); n < 20; ++n) t += ' ';
}

std::string infoText(const std::string &file, const RapFileInfo &info, const std::vector<PartFacts> &parts) {
    std::string t;
    auto field = [&](const char *label) { labelField(t, label); };
    field("file");
    t += file + "\n";
    field("byte order");
    t += info.swapped ? "big-endian\n" : "little-endian\n";
    field("data parts");
    appendInt(t, info.nDataParts);
    t += "\n";
    appendGridLines(t, geometryGridOf(info), labelField);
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

// A field of a GRIB2 file: what decoding it whole gives.
std::vector<int> decodeEveryField(InputFile &input) {
    std::vector<int> results;
    for (std::int32_t i = 0; i < input.partCount(); ++i) {
        input.clearMessages();
        results.push_back(readerDecodeRuns(
            input.reader(), i, [](void *, const std::uint8_t *, const std::uint16_t *, std::size_t) {},
            nullptr));
    }
    input.clearMessages();
    return results;
}

const char *quantityName(ReaderQuantity q) {
    switch (q) {
        case ReaderQuantity::kRainRate:
            return "rain rate";
        case ReaderQuantity::kRainAmount:
            return "rain amount";
        case ReaderQuantity::kRawLevel:
            return "level";
        default:
            return "other";
    }
}

nlohmann::ordered_json grib2Json(const InputFile &input, const std::vector<int> &results) {
    using json = nlohmann::ordered_json;
    const std::int32_t count = input.partCount();
    const ReaderGrid first = count > 0 ? input.grid(0) : ReaderGrid{};
    json partList = json::array();
    for (std::int32_t i = 0; i < count; ++i) {
        const ReaderPart &p = input.part(i);
        std::string reference;
        appendIsoTime(reference, p.reference);
        json levels = json::array();
        for (std::int32_t k = 0; k < p.nLevels; ++k) levels.push_back(p.levels[k]);
        json part = {
            {"index", i},
            {"time", partTimeText(p)},
            {"reference", reference},
            {"forecastMinutes", p.forecastMinutes},
            {"productTemplate", p.productTemplate},
            {"parameterCategory", p.parameterCategory},
            {"parameterNumber", p.parameterNumber},
            {"quantity", quantityName(p.quantity)},
            {"decimalScale", p.decimalScale},
            {"nLevels", p.nLevels},
            {"levels", levels},
        };
        if (!sameGrid(input.grid(i), first)) part["grid"] = gridJson(input.grid(i));
        part["decodeResult"] = results[static_cast<std::size_t>(i)];
        partList.push_back(part);
    }
    return json{
        {"file", input.name()},    {"format", "GRIB2"}, {"nDataParts", count},
        {"grid", gridJson(first)}, {"parts", partList},
    };
}

std::string grib2Text(const InputFile &input, const std::vector<int> &results) {
    std::string t;
    auto field = [&](const char *label) { labelField(t, label); };
    field("file");
    t += input.name() + "\n";
    field("format");
    t += "GRIB2\n";
    field("fields");
    appendInt(t, input.partCount());
    t += "\n";
    const ReaderGrid first = input.partCount() > 0 ? input.grid(0) : ReaderGrid{};
    appendGridLines(t, first, labelField);
    t += "index  time                 reference         forecast  template  parameter  scale  levels\n";
    for (std::int32_t i = 0; i < input.partCount(); ++i) {
        const ReaderPart &p = input.part(i);
        appendIntWidth(t, i, 5);
        t += "  ";
        const std::string time = partTimeText(p);
        t += time + std::string(time.size() < 21 ? 21 - time.size() : 1, ' ');
        std::string reference;
        appendIsoTime(reference, p.reference);
        t += reference + std::string(reference.size() < 18 ? 18 - reference.size() : 1, ' ');
        appendIntWidth(t, p.forecastMinutes, 8);
        t += "  4.";
        appendInt(t, p.productTemplate);
        t += p.productTemplate < 10 ? "       " : "      ";
        appendIntWidth(t, p.parameterCategory, 3);
        t += '.';
        appendInt(t, p.parameterNumber);
        t += p.parameterNumber < 10 ? "      " : p.parameterNumber < 100 ? "     " : "    ";
        appendIntWidth(t, p.decimalScale, 5);
        t += "  ";
        appendIntWidth(t, p.nLevels, 6);
        if (!sameGrid(input.grid(i), first)) t += "  (a grid of its own)";
        const int result = results[static_cast<std::size_t>(i)];
        if (result != 0) {
            t += "  cannot be decoded (";
            appendInt(t, result);
            t += ")";
        }
        t += "\n";
    }
    return t;
}

// One line for a GRIB2 file with fields that cannot be decoded.
std::string fieldDamageSummary(const InputFile &input, const std::vector<int> &results) {
    std::size_t bad = 0, first = 0;
    for (std::size_t i = results.size(); i-- > 0;)
        if (results[i] != 0) {
            ++bad;
            first = i;
        }
    if (bad == 0) return "";
    return std::to_string(bad) + " of " + std::to_string(results.size()) + " fields of " + input.name() +
           " cannot be decoded, the first field " + std::to_string(first) + ": " +
           readerResultText(results[first]);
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
            if (input->format() != ReaderFormat::kRap) {
                const std::vector<int> results = decodeEveryField(*input);
                std::string text =
                    json ? grib2Json(*input, results)
                                   .dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
                               "\n"
                         : grib2Text(*input, results);
                if (!json && f + 1 < files.size()) text += "\n";
                writeOutput(kStandardOutput, platformText(text));
                const std::string damage = fieldDamageSummary(*input, results);
                if (!damage.empty()) {
                    note(damage);
                    failed = true;
                }
                continue;
            }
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
    command.add_option("FILE", typed->files, "The RAP or GRIB2 files")->required();
    return [typed] { return runInfo(typed->files, typed->json); };
}

}  // namespace

const Command kInfoCommand{"info", "Show what the heads of RAP and GRIB2 files say",
                           "Usage: mizorel info [--json] FILE...",
                           "Shows the byte order, the data parts (time stamp, attribute, offset and\n"
                           "compressed size of each), the grid geometry in degrees, the level table and\n"
                           "the number of repetition entries, for each FILE in turn (with --json one\n"
                           "object per file). Each part is loaded to learn its size; a file with parts\n"
                           "that cannot be loaded is summed up in one line and makes the exit status 1.",
                           declareInfo};

}  // namespace tool
