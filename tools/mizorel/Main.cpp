// mizorel: the command-line face of the Mizorel library. Arguments are parsed
// with CLI11; each command lives in a file of its own.
#include <CLI/CLI.hpp>
#include <exception>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "Commands.h"
#include "ToolText.h"

namespace {

const char kToolName[] = "mizorel";
const char kExitStatus[] = "Exit status: 0 success, 1 a failed operation, 2 a wrong use.";

// The usage lines of the tool and of each command, for --help and for the
// message after a wrong use.
const std::map<std::string, std::string> &usageLines() {
    static const std::map<std::string, std::string> lines = {
        {kToolName, "Usage: mizorel [--help] [--version] COMMAND [ARGS...]"},
        {"count", "Usage: mizorel count FILE"},
        {"export",
         "Usage: mizorel export [--bbox SOUTH,WEST,NORTH,EAST] FILE INDEX OUT.csv\n"
         "       mizorel export --all [--bbox SOUTH,WEST,NORTH,EAST] FILE OUTDIR"},
        {"info", "Usage: mizorel info [--json] FILE"},
        {"preview", "Usage: mizorel preview FILE INDEX OUT.png"},
        {"series",
         "Usage: mizorel series [--at LAT,LON[,NAME]]... [--points POINTS.csv]...\n"
         "                      [--box-mean SOUTH,WEST,NORTH,EAST[,NAME]]... [-o OUT.csv] FILE..."},
    };
    return lines;
}

std::string usageOf(const CLI::App &app) {
    auto it = usageLines().find(app.get_name());
    return it == usageLines().end() ? std::string() : it->second + "\n";
}

class ToolFormatter : public CLI::Formatter {
  public:
    std::string make_usage(const CLI::App *app, std::string name) const override {
        std::string usage = usageOf(*app);
        return usage.empty() ? CLI::Formatter::make_usage(app, name) : usage;
    }
};

// A one-line error, the usage of the command concerned, exit status 2.
int usageFailure(const CLI::App &command, std::string message) {
    for (char &c : message)
        if (c == '\n') c = ' ';
    std::string text = std::string(kToolName) + ": " + message + "\n" + usageOf(command);
    const std::string name = command.get_parent() ? " " + command.get_name() : std::string();
    text += "Run 'mizorel" + name + " --help' for more.\n";
    std::fflush(stdout);
    tool::writeAll(stderr, text);
    return tool::kExitUsage;
}

const CLI::App &selectedCommand(const CLI::App &app) {
    const std::vector<CLI::App *> selected = app.get_subcommands();
    return selected.empty() ? app : *selected.front();
}

// Splits text at its commas.
std::vector<std::string> splitCommas(const std::string &text) {
    std::vector<std::string> fields;
    for (std::size_t from = 0;;) {
        const std::size_t comma = text.find(',', from);
        fields.push_back(text.substr(from, comma == std::string::npos ? comma : comma - from));
        if (comma == std::string::npos) return fields;
        from = comma + 1;
    }
}

bool degreesField(const std::string &text, std::int64_t *nano) {
    double degrees = 0;
    return tool::parseDegrees(text, &degrees) && tool::toNanoDegrees(degrees, nano);
}

// SOUTH,WEST,NORTH,EAST in degrees, and with `named` a NAME after them.
tool::BoxArg parseBox(const std::string &text, const std::string &option, bool named, std::string *name) {
    std::vector<std::string> fields = splitCommas(text);
    const std::string wanted =
        option + " wants SOUTH,WEST,NORTH,EAST" + (named ? "[,NAME]" : "") + " in degrees";
    if (named && fields.size() > 4) {
        std::string rest = fields[4];
        for (std::size_t i = 5; i < fields.size(); ++i) rest += "," + fields[i];
        *name = rest;
        fields.resize(4);
    }
    tool::BoxArg box{{}, text};
    if (fields.size() != 4 || !degreesField(fields[0], &box.box.south) ||
        !degreesField(fields[1], &box.box.west) || !degreesField(fields[2], &box.box.north) ||
        !degreesField(fields[3], &box.box.east))
        throw tool::UsageError{wanted + ", not '" + text + "'"};
    if (box.box.south > box.box.north)
        throw tool::UsageError{option + " " + text + ": its south lies north of its north"};
    if (box.box.west > box.box.east)
        throw tool::UsageError{option + " " + text + ": its west lies east of its east"};
    box.text = fields[0] + "," + fields[1] + "," + fields[2] + "," + fields[3];
    return box;
}

// LAT,LON[,NAME] in degrees.
tool::PointArg parsePoint(const std::string &text, const std::string &defaultName) {
    std::vector<std::string> fields = splitCommas(text);
    tool::PointArg point{defaultName, 0, 0};
    if (fields.size() < 2 || !degreesField(fields[0], &point.lat) || !degreesField(fields[1], &point.lon) ||
        (fields.size() > 2 && fields[2].empty()))
        throw tool::UsageError{"--at wants LAT,LON[,NAME] in degrees, not '" + text + "'"};
    if (fields.size() > 2) {
        point.name = fields[2];
        for (std::size_t i = 3; i < fields.size(); ++i) point.name += "," + fields[i];
    }
    return point;
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{
        "Reads RAP files, the gridded rainfall files whose head begins with JMARAP,\n"
        "and writes their time slices as grid CSV files as the Mizorel library does.",
        kToolName};
    app.formatter(std::make_shared<ToolFormatter>());
    // Paths such as /data/a.rap are operands, not Windows-style options.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", std::string(kToolName) + " " + MIZOREL_VERSION);
    app.require_subcommand(1);
    app.footer("Run 'mizorel COMMAND --help' for the arguments of a command.\n" + std::string(kExitStatus));

    std::string file;

    CLI::App *count = app.add_subcommand("count", "Print the number of time indices of a RAP file");
    count->add_option("FILE", file, "The RAP file")->required();
    count->footer(
        "Prints the number of data parts (time indices) of FILE, as the library's\n"
        "Get_TimeIndex_Count reports it. A refused file leaves the library's\n"
        "diagnostic on standard error.\n" +
        std::string(kExitStatus));

    tool::ExportArgs exportArgs;
    CLI::App *exporter = app.add_subcommand("export", "Write time indices of a RAP file as grid CSV files");
    std::string exportBox;
    exporter->add_flag("--all", exportArgs.all, "Every exportable time index, to OUTDIR");
    exporter->add_option("--bbox", exportBox, "Only the cells whose centres lie in this box, in degrees")
        ->type_name("SOUTH,WEST,NORTH,EAST");
    exporter->add_option("operands", exportArgs.operands)->group("");
    exporter->footer(
        "Writes time index INDEX (0 to 47) of FILE to OUT.csv as a grid CSV, and the\n"
        "file's level table to SWT_Level.CSV in the current directory, as the\n"
        "library's Read_RAP_File does.\n"
        "With --all, writes time indices 0 to the smaller of the count and 48, less\n"
        "one, to OUTDIR (made if missing), one file per index named after FILE and\n"
        "the index: NAME_00.csv, NAME_01.csv, ... A progress line goes to standard\n"
        "error when it is a terminal. The level listing is written each time.\n"
        "With --bbox, the grid CSV holds only the rows and columns whose cell\n"
        "centres lie inside the box (edges included), in the same format: lines 2\n"
        "to 7 give the window's first latitude and longitude, the spacings and its\n"
        "row and column counts, and every cell reads as in the full export. A box\n"
        "that reaches beyond the grid is clipped, with a note; one that holds no\n"
        "cell centre is a wrong use.\n" +
        std::string(kExitStatus));

    bool json = false;
    CLI::App *info = app.add_subcommand("info", "Show what the head of a RAP file says");
    info->add_flag("--json", json, "Write it as one JSON object (field names in the README)");
    info->add_option("FILE", file, "The RAP file")->required();
    info->footer(
        "Shows the byte order, the data parts (time stamp, attribute, offset and\n"
        "compressed size of each), the grid geometry in degrees, the level table and\n"
        "the number of repetition entries. Each part is loaded to learn its size;\n"
        "a part that cannot be loaded is shown so and makes the exit status 1.\n" +
        std::string(kExitStatus));

#ifdef MIZOREL_HAVE_PREVIEW
    int index = 0;
    std::string out;
    CLI::App *preview = app.add_subcommand("preview", "Draw a time slice of a RAP file as a PNG image");
    preview->add_option("FILE", file, "The RAP file")->required();
    preview->add_option("INDEX", index, "The time index, from 0")->required();
    preview->add_option("OUT.png", out, "The image to write")->required();
    preview->footer(
        "One pixel per cell, north up: no rain white, rain on a sequential colour\n"
        "scale, missing (negative) cells grey, and a legend of the scale to the\n"
        "right of the field, each entry labelled with the lowest cell value it\n"
        "stands for.\n" +
        std::string(kExitStatus));
#endif

    tool::SeriesArgs seriesArgs;
    std::vector<std::string> atTexts, boxTexts;
    CLI::App *series =
        app.add_subcommand("series", "Print the values at points and means over boxes through time");
    series->add_option("--at", atTexts, "A point in degrees, named NAME (else p1, p2, ...)")
        ->type_name("LAT,LON[,NAME]")
        ->allow_extra_args(false);
    series
        ->add_option("--points", seriesArgs.pointFiles,
                     "Points from a CSV file of NAME,LATITUDE,LONGITUDE lines")
        ->type_name("POINTS.csv")
        ->allow_extra_args(false);
    series->add_option("--box-mean", boxTexts, "The mean over a box in degrees, named NAME (else box1, ...)")
        ->type_name("SOUTH,WEST,NORTH,EAST[,NAME]")
        ->allow_extra_args(false);
    series->add_option("-o,--output", seriesArgs.output, "Write the CSV there, not to standard output")
        ->type_name("OUT.csv");
    series->add_option("FILE", seriesArgs.files, "The RAP files")->required();
    series->footer(
        "Writes one CSV line for every data part of every FILE, in time order: the\n"
        "time stamp, then the value of the cell that holds each point, as the grid\n"
        "CSV writes it (negative cells -1.0), then for each box the mean of its\n"
        "non-negative cells (empty when it has none) and the count of its negative\n"
        "(missing) cells. The first line names the columns: time, the points, then\n"
        "NAME mean and NAME missing for each box. Lines end in CR LF.\n"
        "Each point and box is placed in each file's own grid. A point on the edge\n"
        "between two cells takes the cell east and south of it; a point outside a\n"
        "file's grid, or a box that holds no cell centre of it, is a wrong use. A\n"
        "box is clipped to a grid with a note, as with export --bbox. Points from\n"
        "--at come first, then those of the --points files. Each part is decoded\n"
        "only as far as the last cell needed, files in parallel; a progress line\n"
        "goes to standard error when it is a terminal.\n" +
        std::string(kExitStatus));

    // An unknown command or option before the command is named as such
    // rather than as a missing command.
    if (argc >= 2) {
        const std::string first = argv[1];
        if (first[0] != '-' &&
            app.get_subcommands([&](const CLI::App *c) { return c->check_name(first); }).empty())
            return usageFailure(app, "unknown command '" + first + "'");
        if (first[0] == '-' && first != "-h" && first != "--help" && first != "--version")
            return usageFailure(app, "unknown option '" + first + "'");
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {  // --help, --version
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        return usageFailure(selectedCommand(app), e.what());
    }

    const CLI::App &command = selectedCommand(app);
    try {
        if (count->parsed()) return tool::runCount(file);
        if (exporter->parsed()) {
            if (!exportBox.empty()) exportArgs.bbox = parseBox(exportBox, "--bbox", false, nullptr);
            return tool::runExport(exportArgs);
        }
        if (series->parsed()) {
            for (std::size_t i = 0; i < atTexts.size(); ++i)
                seriesArgs.points.push_back(parsePoint(atTexts[i], "p" + std::to_string(i + 1)));
            for (std::size_t i = 0; i < boxTexts.size(); ++i) {
                tool::BoxMeanArg box{"box" + std::to_string(i + 1), {}};
                box.box = parseBox(boxTexts[i], "--box-mean", true, &box.name);
                seriesArgs.boxes.push_back(box);
            }
            return tool::runSeries(seriesArgs);
        }
        if (info->parsed()) return tool::runInfo(file, json);
#ifdef MIZOREL_HAVE_PREVIEW
        if (preview->parsed()) return tool::runPreview(file, index, out);
#endif
    } catch (const tool::UsageError &e) {
        return usageFailure(command, e.message);
    } catch (const std::exception &e) {
        return tool::fail(e.what());
    }
    return usageFailure(app, "no command given");
}
