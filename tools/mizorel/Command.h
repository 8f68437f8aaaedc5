// A command of the mizorel tool as one room: its name, its help texts, and a
// function that declares its options on its CLI11 subcommand and hands back
// what runs it with the values parsed. Main.cpp loops over kCommands.
#ifndef MIZOREL_TOOL_COMMAND_H
#define MIZOREL_TOOL_COMMAND_H

#include <CLI/CLI.hpp>
#include <functional>

namespace tool {

// Runs a parsed command: the exit status. A wrong use found while running
// throws UsageError, a failed operation Failure (Report.h).
using CommandRun = std::function<int()>;

struct Command {
    const char *name;
    const char *summary;  // for the list of commands
    const char *usage;    // also shown after a wrong use
    const char *details;  // below the options in --help
    CommandRun (*declare)(CLI::App &command);
};

extern const Command kCheckCommand;
extern const Command kCountCommand;
extern const Command kExportCommand;
extern const Command kInfoCommand;
extern const Command kMeshCommand;
extern const Command kPreviewCommand;
extern const Command kQgisCommand;
extern const Command kSeriesCommand;
extern const Command kStyleCommand;
extern const Command kToRapCommand;
extern const Command kWeightsCommand;
extern const Command kZonalCommand;

// In the order --help lists them.
inline const Command *const kCommands[] = {
    &kCheckCommand, &kCountCommand,  &kExportCommand, &kInfoCommand,  &kMeshCommand,    &kPreviewCommand,
    &kQgisCommand,  &kSeriesCommand, &kStyleCommand,  &kToRapCommand, &kWeightsCommand, &kZonalCommand};

}  // namespace tool

#endif
