// count: the number of data parts of each file, as the library's
// Get_TimeIndex_Count counts them; for a file of tiles or of several grids,
// the time steps of each grid.
#include <memory>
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
            const std::unique_ptr<InputFile> input = openInput(file);
            if (readerPartsAreSteps(input->reader())) {
                appendInt(text, input->partCount());
                if (files.size() > 1) text += " " + file;
                text += '\n';
                continue;
            }
            for (std::int32_t g = 0; g < readerGridCount(input->reader()); ++g) {
                appendInt(text, readerStepCount(input->reader(), g));
                if (files.size() > 1) text += " " + file;
                text += " " + gridName(g) + '\n';
            }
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
                            "the count and the file. A GRIB2 file of tiles (sections 3 to 7 repeated\n"
                            "for parts of one grid) or of several grids has one line per grid: its\n"
                            "time steps (a step's tiles count once) and the grid's name, grid1,\n"
                            "grid2, ... (after the file with several files). A refused file is named\n"
                            "with the reason, the others are counted, and the exit status is 1.",
                            declareCount};

}  // namespace tool
