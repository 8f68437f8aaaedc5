// The rain field of the RAP writer (RainField.h) as JMA writes it in GRIB2:
// level 0 where there is no observation, level 1 dry, level 1 + i the i-th
// rainfall value, representative values in tenths of a millimetre per hour.
#ifndef MIZOREL_GRIBRAINFIELD_H
#define MIZOREL_GRIBRAINFIELD_H

#include "GribWriter.h"
#include "RainField.h"

namespace gribw {

std::vector<std::uint16_t> rainLevels(const rainfield::FieldShape &shape, int step);
std::vector<std::uint16_t> rainRepresentative();
// One message of `steps` fields on the JMA grid (or shape's): precipitation
// rate (template 4.0, parameter 52) at forecasts 0, 10, 20 ... minutes.
Message rainMessage(const rainfield::FieldShape &shape, int steps, unsigned bits = 8);

}  // namespace gribw

#endif
