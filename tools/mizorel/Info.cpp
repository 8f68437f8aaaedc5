// info: what the head of a RAP or GRIB2 file says, for a person or as JSON
// for a script. Each RAP data part is loaded (not decoded) to learn its
// compressed size; each GRIB2 field is decoded to learn whether it is sound.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Command.h"
#include "Declarations.h"
#include "Geometry.h"
#include "GridCsv.h"
#include "Input.h"
#include "Output.h"
#include "Report.h"
#include "TextFormat.h"
#include "Vocabulary.h"

namespace tool {

namespace {

struct PartFacts {
    int loadResult;         // of rapfGet_noUnComp: 0 when the part loads
    std::int32_t compSize;  // valid when loadResult is 0
};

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

using Json = nlohmann::ordered_json;

// The grid's fields, in degrees, added to object.
void addGridJson(Json &object, const ReaderGrid &g) {
    object[vocab::kNx] = g.nx;
    object[vocab::kNy] = g.ny;
    object[vocab::kLat0] = degrees(g.lat0);
    object[vocab::kLon0] = degrees(g.lon0);
    object[vocab::kDLat] = degrees(g.dLat);
    object[vocab::kDLon] = degrees(g.dLon);
}

// What the values are: the unit (null for raw level values), the factor and
// offset that turn a level value into one, and the zone of the times (null
// when none is stated).
void addQuantityJson(Json &object, const Quantity &q) {
    const std::string unit = unitText(q);
    object[vocab::kUnit] = unit.empty() ? Json() : Json(unit);
    object[vocab::kScaleFactor] = q.scale;
    object[vocab::kAddOffset] = q.offset;
}

void addZoneJson(Json &object, const TimeZone &zone) {
    char text[kTimeZoneChars + 1] = {};
    timeZoneText(text, zone);
    object[vocab::kTimeZone] = zone.known ? Json(text) : Json();
}

Json levelsJson(std::int32_t count, const std::int16_t *levels) {
    Json list = Json::array();
    for (std::int32_t i = 0; i < count; ++i) list.push_back(levels[i]);
    return list;
}

Json infoJson(const std::string &file, const RapFileInfo &info, const std::vector<PartFacts> &parts,
              const TimeZone &zone, const Quantity &quantity) {
    Json partList = Json::array();
    for (std::int32_t i = 0; i < info.nDataParts; ++i) {
        const DataPartEntry &e = info.entries[i];
        const PartFacts &p = parts[static_cast<std::size_t>(i)];
        partList.push_back({
            {vocab::kPartIndex, i},
            {vocab::kTime, timeText(geometryTimeOf(e), zone)},
            {vocab::kPartAttribute, e.partAttribute},
            {"part_offset", static_cast<std::uint32_t>(e.partOffset)},
            {"comp_size", p.loadResult == RAPF_OK ? Json(p.compSize) : Json()},
            {"load_result", p.loadResult},
        });
    }
    Json j{{"file", file},
           {vocab::kFormat, "RAP"},
           {vocab::kByteOrder, info.swapped ? "big-endian" : "little-endian"},
           {vocab::kPartCount, info.nDataParts}};
    addGridJson(j, geometryGridOf(info));
    j[vocab::kCompressMethod] = info.compressMethod;
    j[vocab::kLevelCount] = info.nLevels;
    j[vocab::kLevels] = levelsJson(info.nLevels, info.levels);
    j[vocab::kLevelRepCount] = info.nLevelReps;
    addQuantityJson(j, quantity);
    addZoneJson(j, zone);
    j["parts"] = partList;
    return j;
}

// The line of a person's text that says what a level value means.
std::string unitLine(const Quantity &q) {
    const std::string unit = unitText(q);
    if (unit.empty()) return "none: raw level values (--unit declares one)\n";
    std::string line = unit + ", a level value times ";
    appendGeneral6(line, q.scale);
    if (q.offset != 0.0) {
        line += " plus ";
        appendGeneral6(line, q.offset);
    }
    return line + "\n";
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

// A part's time in a column of width characters (21, and 27 with a zone).
void appendTimeColumn(std::string &t, const std::string &time, std::size_t width = 21) {
    t += time + std::string(time.size() < width ? width - time.size() : 1, ' ');
}

std::string infoText(const std::string &file, const RapFileInfo &info, const std::vector<PartFacts> &parts,
                     const TimeZone &zone, const Quantity &quantity) {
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
    field("unit");
    t += unitLine(quantity);
    const std::size_t timeWidth = zone.known ? 27 : 21;
    t += "index  ";
    appendTimeColumn(t, zone.known ? "time" : "time (no zone)", timeWidth);
    t += "attribute      offset  compressed size\n";
    for (std::int32_t i = 0; i < info.nDataParts; ++i) {
        const DataPartEntry &e = info.entries[i];
        const PartFacts &p = parts[static_cast<std::size_t>(i)];
        appendIntWidth(t, i, 5);
        t += "  ";
        appendTimeColumn(t, timeText(geometryTimeOf(e), zone), timeWidth);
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

// The grids of a file of tiles or of several grids, each with its steps:
// time, reference, forecast minutes, interval and tiles (parts).
Json gridsJson(const InputFile &input, const TimeZone &zone) {
    ReaderFile *reader = input.reader();
    Json grids = Json::array();
    for (std::int32_t g = 0; g < readerGridCount(reader); ++g) {
        Json grid{{"grid", gridName(g)}};
        addGridJson(grid, readerGridOf(reader, g));
        Json steps = Json::array();
        for (std::int32_t s = 0; s < readerStepCount(reader, g); ++s) {
            const ReaderStep &step = readerStep(reader, g, s);
            const ReaderPart &p = readerPart(reader, step.firstPart);
            Json parts = Json::array();
            for (std::int32_t k = 0; k < step.partCount; ++k) parts.push_back(step.parts[k]);
            steps.push_back({{"step", s},
                             {vocab::kTime, timeText(p.time, zone)},
                             {vocab::kReferenceTime, timeText(p.reference, zone)},
                             {vocab::kForecastMinutes, p.forecastMinutes},
                             {"period_minutes", p.periodMinutes},
                             {"parts", parts}});
        }
        grid["step_count"] = readerStepCount(reader, g);
        grid["steps"] = steps;
        grids.push_back(grid);
    }
    return grids;
}

// An indented label of a grid's lines.
void gridLabel(std::string &t, const char *label) {
    t += "  ";
    t += label;
    for (std::size_t n = std::char_traits<char>::length(label) + 2; n < 20; ++n) t += ' ';
}

// The grids of a file of tiles or of several grids: each grid's extent
// and its steps, one line each (time, forecast minutes, tiles).
void appendGridsText(std::string &t, const InputFile &input, const TimeZone &zone) {
    ReaderFile *reader = input.reader();
    labelField(t, "grids");
    appendInt(t, readerGridCount(reader));
    t += "\n";
    for (std::int32_t g = 0; g < readerGridCount(reader); ++g) {
        labelField(t, gridName(g).c_str());
        appendInt(t, readerStepCount(reader, g));
        t += readerStepCount(reader, g) == 1 ? " step\n" : " steps\n";
        appendGridLines(t, readerGridOf(reader, g), gridLabel);
        for (std::int32_t s = 0; s < readerStepCount(reader, g); ++s) {
            const ReaderStep &step = readerStep(reader, g, s);
            const ReaderPart &p = readerPart(reader, step.firstPart);
            t += "  step ";
            appendIntWidth(t, s, 4);
            t += "  ";
            appendTimeColumn(t, timeText(p.time, zone));
            t += "forecast ";
            appendInt(t, p.forecastMinutes);
            if (p.periodMinutes > 0) {
                t += ", the ";
                appendInt(t, p.periodMinutes);
                t += " minutes before";
            }
            t += ", ";
            appendInt(t, step.partCount);
            t += step.partCount == 1 ? " field\n" : " fields (tiles)\n";
        }
    }
}

Json grib2Json(const InputFile &input, const std::vector<int> &results, const Declarations &declared) {
    const std::int32_t count = input.partCount();
    const TimeZone zone = zoneOfInput(input, declared);
    const ReaderGrid first = count > 0 ? input.grid(0) : ReaderGrid{};
    const bool stepped = !readerPartsAreSteps(input.reader());
    Json partList = Json::array();
    for (std::int32_t i = 0; i < count; ++i) {
        const ReaderPart &p = input.part(i);
        Json part = {
            {vocab::kPartIndex, i},
            {vocab::kTime, timeText(p.time, zone)},
            {vocab::kReferenceTime, timeText(p.reference, zone)},
            {vocab::kForecastMinutes, p.forecastMinutes},
            {vocab::kProductTemplate, p.productTemplate},
            {vocab::kParameterCategory, p.parameterCategory},
            {vocab::kParameterNumber, p.parameterNumber},
            {vocab::kDecimalScale, p.decimalScale},
            {vocab::kLevelCount, p.nLevels},
            {vocab::kLevels, levelsJson(p.nLevels, p.levels)},
        };
        addQuantityJson(part, quantityOfInput(input, i, declared));
        if (!sameGrid(input.grid(i), first)) addGridJson(part, input.grid(i));
        if (stepped) {
            part["grid"] = gridName(readerPartGridIndex(input.reader(), i));
            const std::int32_t step = readerPartStepIndex(input.reader(), i);
            part["step"] = step >= 0 ? Json(step) : Json();
        }
        part["decode_result"] = results[static_cast<std::size_t>(i)];
        partList.push_back(part);
    }
    Json j{{"file", input.name()}, {vocab::kFormat, "GRIB2"}, {vocab::kPartCount, count}};
    addGridJson(j, first);
    if (count > 0) addQuantityJson(j, quantityOfInput(input, 0, declared));
    addZoneJson(j, zone);
    if (stepped) j["grids"] = gridsJson(input, zone);
    j["parts"] = partList;
    return j;
}

std::string grib2Text(const InputFile &input, const std::vector<int> &results, const Declarations &declared) {
    const TimeZone zone = zoneOfInput(input, declared);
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
    // A file of tiles or of several grids: its first grid, not a tile.
    appendGridLines(t, readerPartsAreSteps(input.reader()) ? first : readerGridOf(input.reader(), 0),
                    labelField);
    if (input.partCount() > 0) {
        field("unit");
        t += unitLine(quantityOfInput(input, 0, declared));
    }
    const bool stepped = !readerPartsAreSteps(input.reader());
    if (stepped) appendGridsText(t, input, zone);
    t += "index  time                 reference         forecast  template  parameter  scale  levels\n";
    for (std::int32_t i = 0; i < input.partCount(); ++i) {
        const ReaderPart &p = input.part(i);
        appendIntWidth(t, i, 5);
        t += "  ";
        appendTimeColumn(t, timeText(p.time, zone));
        const std::string reference = timeText(p.reference, zone);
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
        if (stepped) {
            t += "  " + gridName(readerPartGridIndex(input.reader(), i));
            const std::int32_t step = readerPartStepIndex(input.reader(), i);
            if (step >= 0) t += " step " + std::to_string(step);
        } else if (!sameGrid(input.grid(i), first)) {
            t += "  (a grid of its own)";
        }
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

// One line of JSON (JSON Lines over several files), bytes outside UTF-8
// replaced.
std::string jsonLine(const Json &j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"; }

int runInfo(const std::vector<std::string> &files, bool json, const Declarations &declared) {
    bool failed = false;
    for (std::size_t f = 0; f < files.size(); ++f) {
        const std::string &file = files[f];
        RapRecord record;
        TimeZone zone;
        Quantity quantity;
        try {
            // The seam says whether and why a file is refused; what only a
            // RAP head holds (byte order, offsets, compressed sizes) comes
            // from the RAP reader over the same bytes.
            const std::unique_ptr<InputFile> input = openInput(file);
            if (input->format() != ReaderFormat::kRap) {
                const std::vector<int> results = decodeEveryField(*input);
                std::string text = json ? jsonLine(grib2Json(*input, results, declared))
                                        : grib2Text(*input, results, declared);
                if (!json && f + 1 < files.size()) text += "\n";
                writeOutput(kStandardOutput, platformText(text));
                const std::string damage = fieldDamageSummary(*input, results);
                if (!damage.empty()) {
                    note(damage);
                    failed = true;
                    if (strictRun()) break;
                }
                continue;
            }
            zone = zoneOfInput(*input, declared);
            quantity = input->partCount() > 0 ? quantityOfInput(*input, 0, declared)
                                              : quantityOfEmptyInput(*input, declared);
            RapFileInfo *info = nullptr;
            const int code = rapfOpenSource(input->sourceAgain(), messageSinkNone(), &info, file.c_str());
            record.reset(info);
            if (code != RAPF_OK) throw Failure{"cannot read '" + file + "': " + rapfResultText(code)};
        } catch (const Failure &failure) {
            note(failure.message);
            failed = true;
            if (strictRun()) break;
            continue;
        }
        const std::vector<PartFacts> parts = loadEveryPart(*record);
        std::string text = json ? jsonLine(infoJson(file, *record, parts, zone, quantity))
                                : infoText(file, *record, parts, zone, quantity);
        if (!json && f + 1 < files.size()) text += "\n";
        writeOutput(kStandardOutput, platformText(text));
        const std::string damage = damageSummary(file, parts);
        if (!damage.empty()) {
            note(damage);
            failed = true;
            if (strictRun()) break;
        }
    }
    return failed ? kExitFailed : kExitOk;
}

CommandRun declareInfo(CLI::App &command) {
    struct Typed {
        std::vector<std::string> files;
        bool json = false;
        DeclarationTexts declared;
    };
    auto typed = std::make_shared<Typed>();
    command.add_flag("--json", typed->json,
                     "Write it as JSON Lines: one object per file, one line each (names as in "
                     "docs/glossary.md)");
    addDeclarationOptions(command, typed->declared, DeclarationOptions::kUnitAndZone);
    command.add_option("FILE", typed->files, "The RAP or GRIB2 files")->required();
    return [typed] { return runInfo(typed->files, typed->json, declarationsOf(typed->declared)); };
}

}  // namespace

const Command kInfoCommand{
    "info", "Show what the heads of RAP and GRIB2 files say",
    "Usage: mizorel info [--json] [--unit UNIT[@GLOB]]... [--zone ZONE[@GLOB]]... FILE...",
    "Shows the byte order, the data parts (time stamp, attribute, offset and\n"
    "compressed size of each), the grid geometry in degrees, the level table,\n"
    "the number of repetition entries and the unit of the values (--unit; raw\n"
    "level values by default), for each FILE in turn. With --json, one JSON\n"
    "object per file, each on a line of its own (JSON Lines; one file gives one\n"
    "line), its names those of docs/glossary.md, the same as GDAL's items\n"
    "and xarray's attributes: format, byte_order, part_count, nx, ny, lat0,\n"
    "lon0, dlat, dlon (degrees), compress_method, level_count, levels,\n"
    "level_rep_count, unit (null for raw levels), scale_factor, add_offset,\n"
    "time_zone (null when none is declared), and parts, each with part_index,\n"
    "time, part_attribute, part_offset, comp_size and load_result (GRIB2:\n"
    "reference_time, forecast_minutes, product_template, parameter_category,\n"
    "parameter_number, decimal_scale, its levels and decode_result). Each part\n"
    "A GRIB2 file of tiles or of several grids also lists its grids (grid1,\n"
    "grid2, ...: extent and steps, each step's time, forecast and tiles) and\n"
    "names each field's grid and step (JSON: grids, and grid and step of each part).\n"
    "is loaded to learn its size; a file with parts that cannot be loaded is\n"
    "summed up in one line and makes the exit status 1.",
    declareInfo};

}  // namespace tool
