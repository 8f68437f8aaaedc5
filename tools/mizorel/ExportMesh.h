// export --format mesh: a part's cells keyed by their JIS X 0410 mesh codes.
#ifndef MIZOREL_TOOL_EXPORTMESH_H
#define MIZOREL_TOOL_EXPORTMESH_H

#include <cstdint>
#include <string>

#include "Declarations.h"
#include "GridCsv.h"
#include "Input.h"

namespace tool {

// A wrong use when part index's grid lies on no mesh.
void requireMeshGrid(const InputFile &input, std::int32_t index);

// Decodes part index, validating all of it, and writes to out a heading
// "mesh_code,TIME" (" [UNIT]" after it for values in a unit), then one line
// "CODE,VALUE" per cell of window in grid order (north to south, west to
// east): the cell's code at the grid's level and its value (raw level values
// with one decimal, else in the unit; empty for a missing cell). Returns the
// reader's result for a damaged part, its messages held by input, with
// nothing written.
int tryWriteMeshLines(const std::string &out, InputFile &input, std::int32_t index, const GridWindow &window,
                      const Quantity &quantity, const std::string &time);

}  // namespace tool

#endif
