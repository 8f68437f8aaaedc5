// Writes the RAP files of the driver tests that mizorel_rapgen does not make:
// negative cells of every size, each kind of damaged part, refused heads,
// grids without cells and a file of 100,000 parts.
//   gdal_rap_fixtures OUTDIR
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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
    return ok ? 0 : 1;
}
