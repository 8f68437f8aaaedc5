// Writes the RAP files of the driver tests that mizorel_rapgen does not make:
// negative cells of every size, each kind of damaged part, refused heads,
// grids without cells, a file of 100,000 parts and grids on the 1 km mesh
// whose neighbouring cells all differ; and JMA GRIB2 files of run-length
// packing (one for each shape of the earth the tests need), each with a
// JSON file of what its fields hold.
//   gdal_rap_fixtures OUTDIR
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "GribWriter.h"
#include "RapWriter.h"

namespace {

using rapw::Bytes;

// Level table with negative values other than -1 and both 16-bit extremes.
const std::vector<std::int16_t> kLevels = {0, 5, -1, -2, -32768, 32767, 7, 120};

rapw::RapLayout smallLayout(std::int16_t nx, std::int16_t ny) {
    rapw::RapLayout layout;
    layout.nx = nx;
    layout.ny = ny;
    layout.lat0 = 35000000;
    layout.lon0 = 139000000;
    layout.dLon = 12500;
    layout.dLat = 8333;
    layout.levels = kLevels;
    layout.levelReps = {{0, 0}, {2, 1}};
    return layout;
}

// Level indexes for `cells` cells, a pattern that differs with `seed`.
std::vector<std::uint8_t> pattern(std::size_t cells, unsigned seed) {
    std::vector<std::uint8_t> indexes(cells);
    for (std::size_t i = 0; i < cells; ++i)
        indexes[i] = static_cast<std::uint8_t>((i * 3 + seed * 5 + i / 7) % kLevels.size());
    return indexes;
}

rapw::PartLayout part(Bytes stream, unsigned k) {
    rapw::PartLayout p;
    p.year = 2015;
    p.month = 9;
    p.day = 9;
    p.hour = static_cast<std::uint8_t>(k % 24);
    p.minute = static_cast<std::uint8_t>(10 * (k % 6));
    p.attribute = static_cast<std::uint16_t>(k);
    p.stream = std::move(stream);
    return p;
}

bool write(const std::string &dir, const char *name, const rapw::RapLayout &layout) {
    const std::string path = dir + "/" + name;
    if (rapw::writeFile(path, rapw::buildRap(layout))) return true;
    std::fprintf(stderr, "gdal_rap_fixtures: cannot write %s\n", path.c_str());
    return false;
}

// A grid whose every cell differs from its four neighbours, so that a warp
// that puts a cell one place off is seen: level index (5 row + 3 column)
// mod 97 + 1, its value ten times the index.
rapw::RapLayout distinctLayout(std::int16_t nx, std::int16_t ny, std::int32_t lat0, std::int32_t lon0) {
    rapw::RapLayout layout;
    layout.nx = nx;
    layout.ny = ny;
    layout.lat0 = lat0;
    layout.lon0 = lon0;
    layout.dLon = 12500;
    layout.dLat = 8333;
    for (std::int16_t k = 0; k <= 97; ++k) layout.levels.push_back(static_cast<std::int16_t>(10 * k));
    return layout;
}

std::vector<std::uint8_t> distinctIndexes(std::int16_t nx, std::int16_t ny) {
    std::vector<std::uint8_t> indexes;
    indexes.reserve(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny));
    for (int row = 0; row < ny; ++row)
        for (int col = 0; col < nx; ++col)
            indexes.push_back(static_cast<std::uint8_t>((5 * row + 3 * col) % 97 + 1));
    return indexes;
}

// One part of a distinct grid at the given time.
rapw::PartLayout distinctPart(const rapw::RapLayout &layout, std::uint16_t year, std::uint8_t month,
                              std::uint8_t day, std::uint8_t hour, std::uint8_t minute) {
    rapw::PartLayout p;
    p.year = year;
    p.month = month;
    p.day = day;
    p.hour = hour;
    p.minute = minute;
    p.stream = rapw::encodeLevelIndexes(distinctIndexes(layout.nx, layout.ny), layout.levelReps);
    return p;
}

// Level indexes (0 missing, k the k-th representative value) of a field.
std::vector<std::uint16_t> gribLevels(std::size_t cells, unsigned seed, unsigned valueCount) {
    std::vector<std::uint16_t> levels(cells);
    for (std::size_t i = 0; i < cells; ++i)
        levels[i] = static_cast<std::uint16_t>((i / 5 + seed * 3 + i % 3) % (valueCount + 1));
    return levels;
}

std::string jsonList(const std::vector<std::uint16_t> &values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) text += (i > 0 ? "," : "") + std::to_string(values[i]);
    return text + "]";
}

// The file and, beside it as NAME.json, each field's grid, decimal scale,
// representative values and level indexes, for the tests to compute the
// physical values on their own.
bool writeGrib(const std::string &dir, const char *name, const std::vector<gribw::Message> &messages) {
    const std::string path = dir + "/" + name;
    if (!gribw::writeFile(path, gribw::build(messages).bytes)) {
        std::fprintf(stderr, "gdal_rap_fixtures: cannot write %s\n", path.c_str());
        return false;
    }
    std::string json = "[";
    for (const gribw::Message &m : messages)
        for (const gribw::Field &f : m.fields) {
            if (json.size() > 1) json += ",\n";
            json += "{\"ni\":" + std::to_string(m.grid.ni) + ",\"nj\":" + std::to_string(m.grid.nj) +
                    ",\"decimalScale\":" + std::to_string(f.decimalScale) +
                    ",\"representative\":" + jsonList(f.representative) +
                    ",\"levels\":" + jsonList(f.levels) + "}";
        }
    json += "]\n";
    return rapw::writeFile(path + ".json", rapw::Bytes(json.begin(), json.end()));
}

// JMA's rainfall in GRIB2: three rates (template 4.0, mm/h in tenths) at
// 0, 10 and 20 minutes, then an hour's amount (template 4.8, whole mm) in a
// second message.
std::vector<gribw::Message> gribRain() {
    gribw::Message rates;
    rates.reference = gribw::Time{2015, 7, 1, 0, 0, 0};
    rates.grid.ni = 24;
    rates.grid.nj = 16;
    const std::size_t cells = 24 * 16;
    const std::vector<std::uint16_t> tenths = {0, 5, 10, 19, 40, 800, 2550};
    for (unsigned k = 0; k < 3; ++k) {
        gribw::Field f;
        f.category = 1;
        f.parameter = 52;
        f.forecastTime = static_cast<std::int32_t>(10 * k);
        f.representative = tenths;
        f.decimalScale = 1;
        f.levels = gribLevels(cells, k, static_cast<unsigned>(tenths.size()));
        rates.fields.push_back(f);
    }
    gribw::Message amount = rates;
    amount.fields.clear();
    gribw::Field f;
    f.productTemplate = 8;
    f.category = 1;
    f.parameter = 8;
    f.forecastTime = 0;
    f.intervalEnd = gribw::Time{2015, 7, 1, 1, 0, 0};
    f.intervalLength = 60;
    f.representative = {0, 1, 2, 5, 120};
    f.decimalScale = 0;
    f.levels = gribLevels(cells, 7, 5);
    amount.fields.push_back(f);
    return {rates, amount};
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: gdal_rap_fixtures OUTDIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    bool ok = true;

    // Every cell value of the level table, in both byte orders.
    for (const bool bigEndian : {false, true}) {
        rapw::RapLayout layout = smallLayout(4, 3);
        layout.bigEndian = bigEndian;
        for (unsigned k = 0; k < 3; ++k)
            layout.parts.push_back(part(rapw::encodeLevelIndexes(pattern(12, k), layout.levelReps), k));
        ok &= write(dir, bigEndian ? "negative_cells_be.rap" : "negative_cells.rap", layout);
    }

    // Parts 1 to 4 damaged, each its own way; parts 0 and 5 sound.
    {
        rapw::RapLayout layout = smallLayout(5, 4);
        const auto sound = [&](unsigned seed) {
            return rapw::encodeLevelIndexes(pattern(20, seed), layout.levelReps);
        };
        layout.parts.push_back(part(sound(0), 0));
        layout.parts.push_back(part(sound(1), 1));
        layout.parts.back().compSize = 0;  // an impossible compressed size
        layout.parts.push_back(part(sound(2), 2));
        layout.parts.back().offset = 0x7FFFFFF0u;             // far past the end of the file
        layout.parts.push_back(part({0x80, 0xE0, 0x80}, 3));  // an invalid code
        layout.parts.push_back(
            part(rapw::encodeLevelIndexes(pattern(19, 4), layout.levelReps), 4));  // a cell short
        layout.parts.push_back(part(sound(5), 5));
        ok &= write(dir, "damaged_parts.rap", layout);
    }

    // Files the reader refuses, and files it opens that hold no raster.
    {
        rapw::RapLayout sound = smallLayout(5, 4);
        sound.parts.push_back(part(rapw::encodeLevelIndexes(pattern(20, 0), sound.levelReps), 0));

        rapw::RapLayout layout = sound;
        layout.countBytes = std::array<std::uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFF};
        ok &= write(dir, "bad_count.rap", layout);
        layout = sound;
        layout.compressMethod = 2;
        ok &= write(dir, "bad_compress_method.rap", layout);
        layout = sound;
        layout.nLevels = 300;
        ok &= write(dir, "bad_levels.rap", layout);
        layout = sound;
        layout.nLevelReps = 129;
        ok &= write(dir, "bad_level_reps.rap", layout);
        Bytes cut = rapw::buildRap(sound);
        cut.resize(100);  // inside the index
        ok &= rapw::writeFile(dir + "/truncated_head.rap", cut);
        layout = sound;
        layout.head[5] = 'Q';
        ok &= write(dir, "not_rap.rap", layout);

        layout = sound;
        layout.parts.clear();
        ok &= write(dir, "zero_parts.rap", layout);
        layout = sound;
        layout.nx = 0;
        ok &= write(dir, "empty_grid.rap", layout);
    }

    // 100,000 parts of a small grid; part k holds the cells of pattern k % 48,
    // so any part can be checked against one of the first 48.
    {
        rapw::RapLayout layout = smallLayout(4, 3);
        std::vector<Bytes> streams;
        for (unsigned k = 0; k < 48; ++k)
            streams.push_back(rapw::encodeLevelIndexes(pattern(12, k), layout.levelReps));
        for (unsigned k = 0; k < 100000; ++k) layout.parts.push_back(part(streams[k % 48], k));
        ok &= write(dir, "many_parts.rap", layout);
    }

    // GRIB2: JMA's rainfall; the same under a packing this reader does not
    // take (template 5.0's number over the 5.200 body), which is GDAL's GRIB
    // driver's to claim.
    {
        const std::vector<gribw::Message> rain = gribRain();
        ok &= writeGrib(dir, "rain.grib2", rain);
        std::vector<gribw::Message> other = rain;
        for (gribw::Message &m : other)
            for (gribw::Field &f : m.fields) f.packingTemplate = 0;
        ok &= writeGrib(dir, "other_packing.grib2", other);
    }

    // The 1 km mesh (30" x 45") on the Tokyo datum and on the world's: a
    // grid near Tokyo of 2001, and a strip of four columns through Tokyo
    // from 48 N to 20 N (the whole height of JMA's 1 km grid) of 2006.
    {
        rapw::RapLayout layout = distinctLayout(16, 16, 35745833, 139656250);
        layout.parts.push_back(distinctPart(layout, 2001, 7, 1, 0, 0));
        layout.parts.push_back(distinctPart(layout, 2001, 7, 1, 1, 0));
        ok &= write(dir, "tokyo_2001.rap", layout);
        layout = distinctLayout(4, 3360, 47995833, 139768750);
        layout.parts.push_back(distinctPart(layout, 2006, 7, 1, 0, 0));
        ok &= write(dir, "mesh_2006.rap", layout);
    }

    // GRIB2 of each shape of the earth (section 3, octet 15): GRS80 (4, what
    // JMA writes), WGS 84 (5), a sphere of radius 6,371,229 m (6) and the
    // sphere of radius 6,367,470 m (0); the rain field's geometry otherwise.
    {
        for (const unsigned shape : {0u, 4u, 5u, 6u}) {
            const std::vector<gribw::Message> rain = gribRain();
            gribw::Built built = gribw::build(rain);
            for (int m = 0; m < static_cast<int>(rain.size()); ++m)
                built.patch(built.octetOffset(m, -1, 3, 15), shape, 1);
            const std::string path = dir + "/earth_shape_" + std::to_string(shape) + ".grib2";
            if (!gribw::writeFile(path, built.bytes)) {
                std::fprintf(stderr, "gdal_rap_fixtures: cannot write %s\n", path.c_str());
                ok = false;
            }
        }
    }
    return ok ? 0 : 1;
}
