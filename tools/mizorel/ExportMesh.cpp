// export --format mesh: a part's cells as "CODE,VALUE" lines keyed by their
// JIS X 0410 mesh code (Mesh.h) at the grid's own level, the form statistics
// tables join on.
#include "ExportMesh.h"

#include <vector>

#include "Mesh.h"
#include "Output.h"
#include "Report.h"
#include "TextFormat.h"

namespace tool {

namespace {

// A cell's value: the level value with one decimal (the grid CSV's %7.1f, unpadded) when raw, else
// scaled to the unit; a missing cell is empty.
void appendMeshValue(std::string &line, std::int16_t cell, const Quantity &q) {
    if (cell < 0) return;
    const bool raw = q.unit == QuantityUnit::kRawLevel && q.scale == 1.0 && q.offset == 0.0;
    const double value = raw ? static_cast<double>(cell) : cell * q.scale + q.offset;
    appendFixedDecimals(line, value, raw ? 1 : decimalsOfScale(q.scale));
}

MeshGrid meshOfPart(const InputFile &input, std::int32_t index) {
    return meshOfGrid(input.grid(index), &readerGridPlace(input.reader(), index));
}

}  // namespace

void requireMeshGrid(const InputFile &input, std::int32_t index) {
    if (!meshOfPart(input, index).onMesh)
        throw UsageError{"--format mesh: the grid of " + input.name() +
                         " lies on no JIS X 0410 mesh, so its cells have no mesh codes"};
}

int tryWriteMeshLines(const std::string &out, InputFile &input, std::int32_t index, const GridWindow &window,
                      const Quantity &quantity, const std::string &time) {
    const MeshGrid mesh = meshOfPart(input, index);
    if (!mesh.onMesh) throw Failure{"--format mesh: the grid of " + input.name() + " lies on no mesh"};
    std::vector<std::int16_t> cells(static_cast<std::size_t>(window.rowCount) *
                                    static_cast<std::size_t>(window.colCount));
    input.clearMessages();
    const ReaderWindow w{window.rowBegin, window.rowCount, window.colBegin, window.colCount};
    const int code = readerDecodeWindow(input.reader(), index, w, cells.data(), window.colCount);
    if (code != 0) return code;
    const std::string unit = unitText(quantity);
    std::string text = "mesh_code," + time + (unit.empty() ? std::string() : " [" + unit + "]") + "\n";
    std::size_t k = 0;
    for (std::int32_t r = window.rowBegin; r < window.rowBegin + window.rowCount; ++r) {
        for (std::int32_t c = window.colBegin; c < window.colBegin + window.colCount; ++c, ++k) {
            MeshCodeText meshCode;
            if (!meshCodeOfCell(mesh, r, c, mesh.level, &meshCode)) continue;  // beyond the codes' reach
            text.append(meshCode.digits, meshCode.length);
            text += ',';
            appendMeshValue(text, cells[k], quantity);
            text += '\n';
        }
    }
    writeOutput(out, platformText(text));
    return 0;
}

}  // namespace tool
