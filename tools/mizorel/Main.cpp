// mizorel: the command-line face of the Mizorel library. Arguments are parsed
// with CLI11 and turned into the commands' own records (Arguments.h); each
// command lives in a file of its own. main() only wires the two together.
#include <CLI/CLI.hpp>
#include <exception>
#include <string>
#include <vector>

#include "Commands.h"
#include "ToolText.h"

namespace {

const char kToolName[] = "mizorel";
const char kExitStatus[] = "Exit status: 0 success, 1 a failed operation, 2 a wrong use.";

// What --help says of the tool and of each command: a summary for the list
// of commands, the usage lines (also shown after a wrong use) and the
// details below the options.
struct HelpText {
    const char *name;
    const char *summary;
    const char *usage;
    const char *details;
};

const HelpText kHelp[] = {
    {kToolName,
     "Reads RAP files, the gridded rainfall files whose head begins with JMARAP,\n"
     "and writes their time slices as grid CSV files as the Mizorel library does.",
     "Usage: mizorel [--help] [--version] COMMAND [ARGS...]",
     "Run 'mizorel COMMAND --help' for the arguments of a command."},
    {"count", "Print the number of time indices of a RAP file", "Usage: mizorel count FILE",
     "Prints the number of data parts (time indices) of FILE, as the library's\n"
     "Get_TimeIndex_Count reports it. A refused file leaves the library's\n"
     "diagnostic on standard error."},
    {"export", "Write time indices of a RAP file as grid CSV files",
     "Usage: mizorel export [--bbox SOUTH,WEST,NORTH,EAST] FILE INDEX OUT.csv\n"
     "       mizorel export --all [--bbox SOUTH,WEST,NORTH,EAST] FILE OUTDIR",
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
     "cell centre is a wrong use."},
    {"info", "Show what the head of a RAP file says", "Usage: mizorel info [--json] FILE",
     "Shows the byte order, the data parts (time stamp, attribute, offset and\n"
     "compressed size of each), the grid geometry in degrees, the level table and\n"
     "the number of repetition entries. Each part is loaded to learn its size;\n"
     "a part that cannot be loaded is shown so and makes the exit status 1."},
    {"preview", "Draw a time slice of a RAP file as a PNG image", "Usage: mizorel preview FILE INDEX OUT.png",
     "One pixel per cell, north up: no rain white, rain on a sequential colour\n"
     "scale, missing (negative) cells grey, and a legend of the scale to the\n"
     "right of the field, each entry labelled with the lowest cell value it\n"
     "stands for."},
    {"series", "Print the values at points and means over boxes through time",
     "Usage: mizorel series [--at LAT,LON[,NAME]]... [--points POINTS.csv]...\n"
     "                      [--box-mean SOUTH,WEST,NORTH,EAST[,NAME]]... [-o OUT.csv] FILE...",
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
     "goes to standard error when it is a terminal."},
};

const HelpText *helpOf(const std::string &name) {
    for (const HelpText &h : kHelp)
        if (name == h.name) return &h;
    return nullptr;
}

std::string usageOf(const CLI::App &app) {
    const HelpText *help = helpOf(app.get_name());
    return help == nullptr ? std::string() : std::string(help->usage) + "\n";
}

class ToolFormatter : public CLI::Formatter {
  public:
    std::string make_usage(const CLI::App *app, std::string name) const override {
        std::string usage = usageOf(*app);
        return usage.empty() ? CLI::Formatter::make_usage(app, name) : usage;
    }
};

// A command of the tool with its help texts.
CLI::App *addCommand(CLI::App &app, const char *name) {
    const HelpText &help = *helpOf(name);
    CLI::App *command = app.add_subcommand(name, help.summary);
    command->footer(std::string(help.details) + "\n" + kExitStatus);
    return command;
}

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

// An unknown command or option before the command is named as such rather
// than as a missing command; exit status 2, or -1 when all is well.
int checkFirstArgument(const CLI::App &app, int argc, char **argv) {
    if (argc < 2) return -1;
    const std::string first = argv[1];
    if (first[0] != '-' &&
        app.get_subcommands([&](const CLI::App *c) { return c->check_name(first); }).empty())
        return usageFailure(app, "unknown command '" + first + "'");
    if (first[0] == '-' && first != "-h" && first != "--help" && first != "--version")
        return usageFailure(app, "unknown option '" + first + "'");
    return -1;
}

// The arguments of every command as typed, before they are checked.
struct Typed {
    std::string file;
    bool json = false;
    int index = 0;
    std::string out;
    std::string exportBox;
    std::vector<std::string> atTexts, boxTexts;
    tool::ExportArgs exportArgs;
    tool::SeriesArgs seriesArgs;
};

tool::SeriesArgs seriesArgsOf(Typed &typed) {
    tool::SeriesArgs args = typed.seriesArgs;
    for (std::size_t i = 0; i < typed.atTexts.size(); ++i)
        args.points.push_back(tool::parsePoint(typed.atTexts[i], "p" + std::to_string(i + 1)));
    for (std::size_t i = 0; i < typed.boxTexts.size(); ++i) {
        tool::BoxMeanArg box{"box" + std::to_string(i + 1), {}};
        box.box = tool::parseBox(typed.boxTexts[i], "--box-mean", true, &box.name);
        args.boxes.push_back(box);
    }
    return args;
}

}  // namespace

int main(int argc, char **argv) {
    const HelpText &toolHelp = *helpOf(kToolName);
    CLI::App app{toolHelp.summary, kToolName};
    app.formatter(std::make_shared<ToolFormatter>());
    // Paths such as /data/a.rap are operands, not Windows-style options.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", std::string(kToolName) + " " + MIZOREL_VERSION);
    app.require_subcommand(1);
    app.footer(std::string(toolHelp.details) + "\n" + kExitStatus);

    Typed typed;
    CLI::App *count = addCommand(app, "count");
    count->add_option("FILE", typed.file, "The RAP file")->required();

    CLI::App *exporter = addCommand(app, "export");
    exporter->add_flag("--all", typed.exportArgs.all, "Every exportable time index, to OUTDIR");
    exporter
        ->add_option("--bbox", typed.exportBox, "Only the cells whose centres lie in this box, in degrees")
        ->type_name("SOUTH,WEST,NORTH,EAST");
    exporter->add_option("operands", typed.exportArgs.operands)->group("");

    CLI::App *info = addCommand(app, "info");
    info->add_flag("--json", typed.json, "Write it as one JSON object (field names in the README)");
    info->add_option("FILE", typed.file, "The RAP file")->required();

#ifdef MIZOREL_HAVE_PREVIEW
    CLI::App *preview = addCommand(app, "preview");
    preview->add_option("FILE", typed.file, "The RAP file")->required();
    preview->add_option("INDEX", typed.index, "The time index, from 0")->required();
    preview->add_option("OUT.png", typed.out, "The image to write")->required();
#endif

    CLI::App *series = addCommand(app, "series");
    series->add_option("--at", typed.atTexts, "A point in degrees, named NAME (else p1, p2, ...)")
        ->type_name("LAT,LON[,NAME]")
        ->allow_extra_args(false);
    series
        ->add_option("--points", typed.seriesArgs.pointFiles,
                     "Points from a CSV file of NAME,LATITUDE,LONGITUDE lines")
        ->type_name("POINTS.csv")
        ->allow_extra_args(false);
    series
        ->add_option("--box-mean", typed.boxTexts,
                     "The mean over a box in degrees, named NAME (else box1, ...)")
        ->type_name("SOUTH,WEST,NORTH,EAST[,NAME]")
        ->allow_extra_args(false);
    series->add_option("-o,--output", typed.seriesArgs.output, "Write the CSV there, not to standard output")
        ->type_name("OUT.csv");
    series->add_option("FILE", typed.seriesArgs.files, "The RAP files")->required();

    const int early = checkFirstArgument(app, argc, argv);
    if (early >= 0) return early;
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {  // --help, --version
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        return usageFailure(selectedCommand(app), e.what());
    }

    const CLI::App &command = selectedCommand(app);
    try {
        if (count->parsed()) return tool::runCount(typed.file);
        if (exporter->parsed()) {
            if (!typed.exportBox.empty())
                typed.exportArgs.bbox = tool::parseBox(typed.exportBox, "--bbox", false, nullptr);
            return tool::runExport(typed.exportArgs);
        }
        if (series->parsed()) return tool::runSeries(seriesArgsOf(typed));
        if (info->parsed()) return tool::runInfo(typed.file, typed.json);
#ifdef MIZOREL_HAVE_PREVIEW
        if (preview->parsed()) return tool::runPreview(typed.file, typed.index, typed.out);
#endif
    } catch (const tool::UsageError &e) {
        return usageFailure(command, e.message);
    } catch (const std::exception &e) {
        return tool::fail(e.what());
    }
    return usageFailure(app, "no command given");
}
