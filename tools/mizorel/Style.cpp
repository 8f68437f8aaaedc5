// style: QGIS's default style for each file, a .qml file beside it under the
// file's name, which QGIS loads when the layer is added: one time step drawn
// on the rainfall scale (RainScale.h, QgisStyle.h).
#include <sys/stat.h>

#include <string>
#include <vector>

#include "Command.h"
#include "Declarations.h"
#include "Input.h"
#include "Output.h"
#include "QgisStyle.h"
#include "Report.h"

namespace tool {

namespace {

struct StyleArgs {
    std::vector<std::string> files;
    Declarations declared;
    std::string output;  // -o: one style, anywhere
    bool overwrite = false;
};

// Where QGIS looks for a file's default style: beside it, its name without
// the last extension, then ".qml".
std::string stylePathOf(const std::string &file) {
    const std::size_t slash = file.find_last_of('/');
    const std::size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = file.find_last_of('.');
    const std::size_t end = dot == std::string::npos || dot <= nameAt ? file.size() : dot;
    return file.substr(0, end) + ".qml";
}

bool exists(const std::string &path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// The scale for the first time step of file, in the unit it states or the
// one declared.
RainScale scaleOfFile(const std::string &file, const Declarations &declared) {
    const std::unique_ptr<InputFile> input = openInput(file);
    if (input->partCount() == 0) throw Failure{file + " has no time steps"};
    return rainScaleOf(quantityOfInput(*input, 0, declared), input->part(0));
}

void writeStyle(const std::string &destination, const std::vector<std::string> &inputs,
                const RainScale &scale, bool overwrite) {
    if (!overwrite && !isStandardOutput(destination) && exists(destination))
        throw Failure{destination + " exists: --overwrite replaces it"};
    refuseInputAsOutput(destination, inputs);
    writeOutput(destination, qgisLayerStyle(scale, 1));
}

int runStyle(const StyleArgs &args) {
    if (!args.output.empty()) {
        if (args.files.size() > 1)
            throw UsageError{"-o takes one FILE: without it each FILE gets its own style"};
        if (args.files.empty()) {
            // The style of a unit, no file needed.
            const std::vector<std::string> &units = args.declared.texts.unit;
            if (units.size() != 1 || units.front().find('@') != std::string::npos)
                throw UsageError{"style without FILE wants one --unit, for every file"};
            Quantity quantity;
            const char *message = nullptr;
            if (!quantityParse(units.front(), &quantity, &message))
                throw UsageError{"--unit '" + units.front() + "' " + message};
            static const ReaderPart noLevels{};
            writeStyle(args.output, {}, rainScaleOf(quantity, noLevels), args.overwrite);
            return kExitOk;
        }
        writeStyle(args.output, args.files, scaleOfFile(args.files.front(), args.declared), args.overwrite);
        return kExitOk;
    }
    if (args.files.empty()) throw UsageError{"style wants FILE... or -o STYLE.qml"};
    bool failed = false;
    for (const std::string &file : args.files) {
        try {
            if (file == kStandardInput)
                throw UsageError{"standard input has no place for a style beside it: use -o"};
            writeStyle(stylePathOf(file), args.files, scaleOfFile(file, args.declared), args.overwrite);
        } catch (const Failure &f) {
            if (strictRun()) throw;
            note(f.message);
            failed = true;
        }
    }
    return failed ? kExitFailed : kExitOk;
}

CommandRun declareStyle(CLI::App &command) {
    struct Typed {
        StyleArgs args;
        DeclarationTexts declared;
    };
    auto typed = std::make_shared<Typed>();
    command
        .add_option("--unit", typed->declared.unit,
                    "What a level value of a RAP file means (raw, mm/h, mm, '0.1 mm/h'); the layer must be "
                    "opened with the same UNIT= open option. UNIT@GLOB for the files whose names match GLOB "
                    "(repeatable). GRIB2 files state their own")
        ->type_name("UNIT[@GLOB]")
        ->allow_extra_args(false);
    command
        .add_option("-o", typed->args.output, "Write the style to STYLE.qml instead, for one FILE or none")
        ->type_name("STYLE.qml");
    command.add_flag("--overwrite", typed->args.overwrite, "Replace a style that is already there");
    command.add_option("FILE", typed->args.files, "The RAP or GRIB2 files");
    return [typed] {
        typed->args.declared = declarationsOf(typed->declared);
        return runStyle(typed->args);
    };
}

}  // namespace

const Command kStyleCommand{"style", "Write the QGIS style that draws RAP and GRIB2 files as rainfall",
                            "Usage: mizorel style [--unit UNIT] [--overwrite] FILE...\n"
                            "       mizorel style [--unit UNIT] [--overwrite] -o STYLE.qml [FILE]",
                            "Writes beside each FILE the style QGIS loads when the file is added as a\n"
                            "layer: NAME.qml for NAME.RAP. It draws the first time step (band 1) on a\n"
                            "rainfall scale: JMA's steps of mm/h (below 1, 1-5, 5-10, 10-20, 20-30,\n"
                            "30-50, 50-80, 80 and above) in JMA's colours where the file states a unit\n"
                            "(GRIB2) or --unit declares one, else a neutral ramp over the file's own\n"
                            "level values; dry cells transparent, missing cells grey, each legend entry\n"
                            "labelled with the unit. A RAP file styled with --unit must be opened in\n"
                            "QGIS with the same unit: FILE|option:UNIT=mm/h. An existing style is\n"
                            "refused unless --overwrite; -o writes one style anywhere ('-' standard\n"
                            "output), from FILE or, without one, for the --unit alone.",
                            declareStyle};

}  // namespace tool
