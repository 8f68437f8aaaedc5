// mizorel: the command-line face of the Mizorel library. Each command is a
// room of its own (Command.h): main() declares them on CLI11, runs the one
// given and turns what it throws into messages and exit statuses.
#include <CLI/CLI.hpp>
#include <exception>
#include <string>
#include <vector>

#include "Command.h"
#include "Input.h"
#include "Report.h"
#include "TextFormat.h"
#include "ThreadPool.h"

namespace {

const char kToolName[] = "mizorel";
const char kExitStatus[] = "Exit status: 0 success, 1 a failed operation, 2 a wrong use.";
const char kToolSummary[] =
    "Reads RAP files, the gridded rainfall files whose head begins with JMARAP,\n"
    "and JMA's GRIB2 rainfall files (run-length packing), and writes their time\n"
    "slices as grid CSV files as the Mizorel library does.";
const char kToolUsage[] = "Usage: mizorel [--help] [--version] COMMAND [ARGS...]";
const char kToolDetails[] =
    "Run 'mizorel COMMAND --help' for the arguments of a command. No command\n"
    "writes onto one of its inputs, and every output file is written beside its\n"
    "destination and renamed into place once complete; '-' names standard\n"
    "output, and as FILE, standard input; a FILE named *.gz is read as its\n"
    "content.\n"
    "Times are written YYYY-MM-DDThh:mm. RAP files store no time zone: --zone\n"
    "ZONE (UTC, Z, JST, +hh:mm) declares it, and times are then written with\n"
    "it (+09:00); GRIB2 times are UTC and written with a Z. Where files of\n"
    "different zones meet in one table (series), every time is written in\n"
    "UTC. --time, --from and\n"
    "--to take YYYY, YYYY-MM, YYYY-MM-DD, YYYY-MM-DDThh:mm or\n"
    "YYYY-MM-DDThh:mm:ss (a blank for the T also taken), with Z or +hh:mm when\n"
    "it matches the files' zone; each names a period, and --from takes parts\n"
    "from its first second, --to up to its last (--to 2015-07-31 takes in all\n"
    "of that day), --time the one part within it.\n"
    "Values are raw level values unless --unit declares what they mean (raw,\n"
    "mm/h, mm, or a factor before one: '0.1 mm/h'); GRIB2 fields state their\n"
    "own, and --period MINUTES (series) the interval each value covers, which\n"
    "GRIB2 amounts (template 4.8) state. A declaration given as VALUE fills\n"
    "only what a file does not state; as VALUE@GLOB it is for the files whose\n"
    "base names match GLOB (*, ?, [...]), and one that contradicts what such a\n"
    "file states is a wrong use naming it, as is an offset that contradicts the\n"
    "files' zone. Each may be repeated; --unit raw gives every file's level\n"
    "values. A decimal scale factor is no other unit: --unit mm/h for a GRIB2\n"
    "field of mm/h in tenths is no contradiction.\n"
    "--strict, in every command: stop at the first file or part that cannot be\n"
    "read, with exit status 1, and write nothing more.\n"
    "docs/glossary.md names the fields of info --json.";

std::string usageOf(const CLI::App &app) {
    if (app.get_parent() == nullptr) return std::string(kToolUsage) + "\n";
    for (const tool::Command *command : tool::kCommands)
        if (app.get_name() == command->name) return std::string(command->usage) + "\n";
    return "";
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

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{kToolSummary, kToolName};
    app.formatter(std::make_shared<ToolFormatter>());
    // Paths such as /data/a.rap are operands, not Windows-style options.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", std::string(kToolName) + " " + MIZOREL_VERSION);
    app.require_subcommand(1);
    app.footer(std::string(kToolDetails) + "\n" + kExitStatus);

    struct Declared {
        CLI::App *app;
        tool::CommandRun run;
    };
    std::vector<Declared> declared;
    bool verbose = false, strict = false;
    std::uint64_t maxInputBytes = tool::kDefaultMaxInputBytes;
    unsigned threads = 0;
    for (const tool::Command *command : tool::kCommands) {
        CLI::App *sub = app.add_subcommand(command->name, command->summary);
        sub->footer(std::string(command->details) + "\n" + kExitStatus);
        declared.push_back({sub, command->declare(*sub)});
        sub->add_flag(
            "--verbose", verbose,
            "With a damaged part, also the reader's own messages (the stream dump capped, escaped)");
        sub->add_flag("--strict", strict, tool::kStrictHelp);
        sub->add_option("--max-input-bytes", maxInputBytes,
                        "Standard input and a .gz file's content are read into memory up to this many bytes "
                        "(default 1 GiB)")
            ->check(CLI::PositiveNumber);
        // Every command that works on a pool of threads takes --threads
        // (zonal and weights declare their own).
        if (sub->get_option_no_throw("--threads") == nullptr &&
            (command->name == std::string("check") || command->name == std::string("series") ||
             command->name == std::string("export")))
            sub->add_option("--threads", threads, "Work on at most N cores (default: all)")
                ->check(CLI::Range(1u, 65536u))
                ->type_name("N");
    }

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
    tool::setVerbose(verbose);
    tool::setMaxInputBytes(maxInputBytes);
    tool::setStrict(strict);
    tool::setThreadCap(threads);
    try {
        for (const Declared &d : declared)
            if (d.app->parsed()) return d.run();
    } catch (const tool::UsageError &e) {
        return usageFailure(command, e.message);
    } catch (const tool::Failure &e) {
        return tool::fail(e.message);
    } catch (const std::exception &e) {
        return tool::fail(e.what());
    }
    return usageFailure(app, "no command given");
}
