#include "Placing.h"

#include "Geometry.h"
#include "Report.h"

namespace tool {

void addDatumOption(CLI::App &command, std::string &text) {
    command
        .add_option("--datum", text,
                    "The datum of the files' grids: tokyo, wgs84, or auto (the default: by the file's era "
                    "or GRIB2's shape of the earth)")
        ->check(CLI::IsMember({"tokyo", "wgs84", "auto"}))
        ->type_name("tokyo|wgs84|auto");
}

DatumChoice datumChoiceOf(const std::string &text) {
    DatumChoice choice = DatumChoice::kAuto;
    if (!text.empty()) datumChoiceFromName(text.data(), text.size(), &choice);
    return choice;
}

FilePlace placeOfFile(const InputFile &input, DatumChoice choice) {
    const MessageSink sink{nullptr, [](void *, MessageKind, const char *text, std::size_t length) {
                               note(std::string(text, length));
                           }};
    const DatumOfFile of = datumOfFile(input.reader(), choice, sink);
    if (of.refused) throw Failure{input.name() + ": " + of.message};
    FilePlace place;
    place.datum = of.datum;
    std::string why;
    place.canMove = placeTransformTo(place.datum, &place.transform, &why);
    if (!place.canMove) place.cannotMove = why;
    return place;
}

namespace {

[[noreturn]] void cannotMove(const FilePlace &place, const std::string &what, const std::string &file) {
    throw UsageError{what + " is given on JGD2011 / WGS 84, and " + file + " lies on the " +
                     datumName(place.datum.kind) + " datum: " + place.cannotMove};
}

}  // namespace

PointArg pointOnGrid(const FilePlace &place, const PointArg &point, const std::string &file) {
    if (!place.canMove) cannotMove(place, "point " + point.name, file);
    PointArg moved = point;
    std::string why;
    if (!placeMovePoint(place.transform, point.lat, point.lon, &moved.lat, &moved.lon, &why))
        throw UsageError{"point " + point.name + " (" + degreesText(point.lat) + "," +
                         degreesText(point.lon) + "): " + why};
    return moved;
}

BoxArg boxOnGrid(const FilePlace &place, const BoxArg &box, const std::string &file) {
    if (!place.canMove) cannotMove(place, "the box " + box.text, file);
    BoxArg moved = box;
    std::string why;
    if (!placeMoveBox(place.transform, box.box, &moved.box, &why))
        throw UsageError{"the box " + box.text + ": " + why};
    return moved;
}

GridWindow meshWindowOf(const ReaderGrid &grid, const ReaderGridPlace &place, const std::string &code,
                        const std::string &file) {
    const MeshGrid mesh = meshOfGrid(grid, &place);
    const MeshCells cells = meshCellsOfCode(mesh, code.data(), code.size());
    if (cells.fit != MeshFit::kCells) {
        const std::string where = cells.fit == MeshFit::kMalformed ? std::string() : " on " + file;
        throw UsageError{"mesh code " + code + where + ": " + cells.why};
    }
    if (cells.clipped)
        throw UsageError{"mesh code " + code + " on " + file +
                         ": its square reaches past the grid, which holds only part of it"};
    const ReaderWindow &w = cells.window;
    return GridWindow{w.rowBegin, w.rowCount, w.colBegin, w.colCount};
}

std::string cellMeshCode(const ReaderGrid &grid, const ReaderGridPlace &place, std::int32_t row,
                         std::int32_t column) {
    const MeshGrid mesh = meshOfGrid(grid, &place);
    MeshCodeText code;
    if (!mesh.onMesh || !meshCodeOfCell(mesh, row, column, mesh.level, &code)) return {};
    return std::string(code.digits, code.length);
}

}  // namespace tool
