// count: the number of data parts of each file, as the library's
// Get_TimeIndex_Count counts them.
#include <string>
#include <vector>

#include "Command.h"
#include "Input.h"
#include "Output.h"
#include "Report.h"
#include "TextFormat.h"

namespace tool {

namespace {

int runCount(const std::vector<std::string> &files) {
    std::string text;
    bool failed = false;
    for (const std::string &file : files) {
        try {
            appendInt(text, openInput(file)->partCount());
            if (files.size() > 1) text += " " + file;
            text += '\n';
        } catch (const Failure &f) {
            note(f.message);
            failed = true;
        }
    }
    writeOutput(kStandardOutput, platformText(text));
    return failed ? kExitFailed : kExitOk;
}

CommandRun declareCount(CLI::App &command) {
    auto files = std::make_shared<std::vector<std::string>>();
    command.add_option("FILE", *files, "The RAP or GRIB2 files")->required();
    return [files] { return runCount(*files); };
}

}  // namespace

const Command kCountCommand{"count", "Print the number of time indices of RAP and GRIB2 files",
                            "Usage: mizorel count FILE...",
                            "Prints the number of data parts (time indices) of FILE, as the library's\n"
                            "Get_TimeIndex_Count counts them; with several files, one line per file:\n"
                            "the count and the file. A refused file is named with the reason, the\n"
                            "others are counted, and the exit status is 1.",
                            declareCount};

}  // namespace tool
