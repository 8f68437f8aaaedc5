// The GDAL raster driver "RAP": RAP files (one Int16 band per data part) and
// JMA's GRIB2 files of run-length packing (one Float32 band per field),
// opened read-only through the project's reader from any GDAL virtual file.
#ifndef MIZOREL_GDAL_RAPDRIVER_H
#define MIZOREL_GDAL_RAPDRIVER_H

#include <cstddef>

// Registers the driver with GDAL's driver manager (once; later calls do
// nothing). GDAL's plugin loader looks for GDALRegister_RAP in gdal_RAP.so
// before GDALRegisterMe; the plugin exports both. Programs that link the
// driver statically call it themselves.
extern "C" void GDALRegister_RAP();

// Bytes of decoded parts a dataset keeps at most, besides the reader's own
// grid: the most recently read parts whose cells and bookkeeping add up to
// this, and always the last one.
// GDAL_CACHEMAX raises it (see RapDriver.cpp).
constexpr std::size_t kRapCacheBudgetBytes = std::size_t{64} << 20;

constexpr const char *kRapLongName = "JMA gridded rainfall: RAP (JMARAP) and GRIB2 of run-length packing";
// Where the installed package keeps the driver's documentation (docs/gdal.md
// of the source).
constexpr const char *kRapHelpTopic = "file:///usr/share/doc/mizorel/gdal.md.gz";

#endif
