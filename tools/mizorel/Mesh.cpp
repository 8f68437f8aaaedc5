// mesh: the JIS X 0410 mesh code of a point, or the square of a code, by the
// core's arithmetic (Mesh.h).
#include "Mesh.h"

#include <charconv>
#include <string>

#include "Arguments.h"
#include "Command.h"
#include "Geometry.h"
#include "Output.h"
#include "Report.h"
#include "TextFormat.h"

namespace tool {

namespace {

struct MeshArgs {
    std::string what;
    std::string level;
};

// Units as degrees: the shortest text that reads back as the nearest double.
void appendDegrees(std::string &out, std::int64_t units) {
    char text[32];
    const auto r = std::to_chars(text, text + sizeof text, meshDegrees(units));
    out.append(text, r.ptr);
}

int runMesh(const MeshArgs &args) {
    std::string text;
    if (args.what.find(',') != std::string::npos) {
        const PointArg p = parsePoint(args.what, "");
        MeshLevel level = MeshLevel::kThird;
        if (!args.level.empty() && !meshLevelFromName(args.level.data(), args.level.size(), &level))
            throw UsageError{"--level wants first, second, 5x, 2x, third, half, quarter or eighth"};
        MeshCodeText code;
        if (!meshCodeOfPoint(p.lat, p.lon, level, &code))
            throw UsageError{"point " + degreesText(p.lat) + "," + degreesText(p.lon) +
                             " lies outside the mesh codes' reach (0 to 66 deg 40' N, 100 to 200 deg E)"};
        text.append(code.digits, code.length);
        text += '\n';
    } else {
        if (!args.level.empty()) throw UsageError{"--level goes with a point, not with a mesh code"};
        const MeshParsed parsed = meshParseCode(args.what.data(), args.what.size());
        if (!parsed.ok) throw UsageError{"mesh code " + args.what + ": " + parsed.why};
        const MeshSquare &sq = parsed.square;
        for (const std::int64_t v : {sq.south, sq.west, sq.north, sq.east}) {
            appendDegrees(text, v);
            text += ',';
        }
        text.back() = '\n';
        appendDegrees(text, sq.centreLat);
        text += ',';
        appendDegrees(text, sq.centreLon);
        text += '\n';
    }
    writeOutput(kStandardOutput, platformText(text));
    return kExitOk;
}

CommandRun declareMesh(CLI::App &command) {
    auto args = std::make_shared<MeshArgs>();
    command.add_option("WHAT", args->what, "A point LAT,LON in degrees, or a mesh code")->required();
    command
        .add_option("--level", args->level,
                    "The level of a point's code: first, second, 5x, 2x, third (the default), half, "
                    "quarter or eighth")
        ->type_name("LEVEL");
    return [args] { return runMesh(*args); };
}

}  // namespace

const Command kMeshCommand{"mesh", "Print the JIS X 0410 mesh code of a point, or the square of a code",
                           "Usage: mizorel mesh LAT,LON [--level LEVEL]\n"
                           "       mizorel mesh CODE",
                           "With a point (degrees), prints the code of the JIS X 0410 square that\n"
                           "holds it at --level: first (4 digits, 40' x 1 deg), second (6, 5' x\n"
                           "7'30\"), 5x (7, 2'30\" x 3'45\"), 2x (9, 1' x 1'30\", ending in 5), third\n"
                           "(8, 30\" x 45\", the default), half (9), quarter (10) or eighth (11). A\n"
                           "square holds its southern and western edges. With a code, prints its\n"
                           "square's edges, SOUTH,WEST,NORTH,EAST, then its centre, LAT,LON, each the\n"
                           "shortest decimal of the double nearest the exact value. The codes reach\n"
                           "from 0 to 66 deg 40' N and from 100 to 200 deg E; the point is taken on\n"
                           "whatever datum it is given (series --mesh reads a code on each grid's own\n"
                           "datum). A malformed code is a wrong use, saying what is wrong.",
                           declareMesh};

}  // namespace tool
