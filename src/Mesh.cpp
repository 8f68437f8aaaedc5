#include "Mesh.h"

const char *meshLevelName(MeshLevel) { return ""; }
bool meshLevelFromName(const char *, std::size_t, MeshLevel *) { return false; }
int meshLevelDigits(MeshLevel) { return 0; }
MeshSize meshLevelSize(MeshLevel) { return MeshSize{0, 0}; }
bool meshCodeOfPoint(std::int64_t, std::int64_t, MeshLevel, MeshCodeText *) { return false; }
bool meshCodeOfUnits(std::int64_t, std::int64_t, MeshLevel, MeshCodeText *) { return false; }
double meshDegrees(std::int64_t units) { return static_cast<double>(units) / kMeshUnitsPerDegree; }
MeshParsed meshParseCode(const char *, std::size_t) { return MeshParsed{}; }
MeshGrid meshOfGrid(const ReaderGrid &, const ReaderGridPlace *) { return MeshGrid{}; }
double meshRowLatitude(const MeshGrid &, std::int64_t) { return 0; }
double meshColumnLongitude(const MeshGrid &, std::int64_t) { return 0; }
void meshGeoTransform(const MeshGrid &, double transform[6]) {
    for (int k = 0; k < 6; ++k) transform[k] = 0;
}
bool meshCodeOfCell(const MeshGrid &, std::int32_t, std::int32_t, MeshLevel, MeshCodeText *) { return false; }
MeshCells meshCellsOfCode(const MeshGrid &, const char *, std::size_t) { return MeshCells{}; }
