// mizorel: the command-line face of the Mizorel library. Arguments are parsed
// with CLI11; each command lives in a file of its own.
#include <CLI/CLI.hpp>
#include <exception>
#include <iostream>
#include <map>
#include <string>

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
         "Usage: mizorel export FILE INDEX OUT.csv\n"
         "       mizorel export --all FILE OUTDIR"},
        {"info", "Usage: mizorel info [--json] FILE"},
        {"preview", "Usage: mizorel preview FILE INDEX OUT.png"},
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
    exporter->add_flag("--all", exportArgs.all, "Every exportable time index, to OUTDIR");
    exporter->add_option("operands", exportArgs.operands)->group("");
    exporter->footer(
        "Writes time index INDEX (0 to 47) of FILE to OUT.csv as a grid CSV, and the\n"
        "file's level table to SWT_Level.CSV in the current directory, as the\n"
        "library's Read_RAP_File does.\n"
        "With --all, writes time indices 0 to the smaller of the count and 48, less\n"
        "one, to OUTDIR (made if missing), one file per index named after FILE and\n"
        "the index: NAME_00.csv, NAME_01.csv, ... A progress line goes to standard\n"
        "error when it is a terminal. The level listing is written each time.\n" +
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
        if (exporter->parsed()) return tool::runExport(exportArgs);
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
