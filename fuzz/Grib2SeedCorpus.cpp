// Writes the GRIB2 fuzz target's seed corpus and dictionary, made by the
// project's GRIB2 writer: valid files of several grids, bit widths, level
// counts, fields and messages, damaged ones just past each check of the
// reader, and files cut at every section or glued from pieces. Each seed starts with the control byte that
// picks a window.
//   mizorel_fuzz_grib2_seeds CORPUS_DIR DICTIONARY_FILE
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "GribWriter.h"

namespace {

using gribw::Bytes;

// Fills the cells with runs of runLength cells, going up from level 0 to nLevels and starting
// again: 3 levels with runs of 2 give 0 0 1 1 2 2 3 3 0 0. runLength must not be 0, as it divides.
gribw::Field field(std::uint32_t cells, unsigned bits, unsigned nLevels, unsigned runLength) {
    gribw::Field f;
    f.bits = bits;
    for (unsigned k = 1; k <= nLevels; ++k) f.representative.push_back(static_cast<std::uint16_t>(k * 5));
    for (std::uint32_t c = 0; c < cells; ++c)
        f.levels.push_back(static_cast<std::uint16_t>(c / runLength % (nLevels + 1)));
    return f;
}

gribw::Message message(std::uint32_t ni, std::uint32_t nj, std::vector<gribw::Field> fields) {
    gribw::Message m;
    m.grid.ni = ni;
    m.grid.nj = nj;
    m.fields = std::move(fields);
    return m;
}

std::vector<std::pair<std::string, Bytes>> seeds() {
    std::vector<std::pair<std::string, Bytes>> out;
    auto add = [&](const std::string &name, const Bytes &bytes) { out.emplace_back(name, bytes); };
    // The worked example of the format.
    gribw::Field example = field(24, 4, 9, 1);
    example.packed = gribw::packNumbers({3, 12, 7, 11, 13, 0}, 4);
    add("worked-example", gribw::build({message(6, 4, {example})}).bytes);
    // Bit widths, level counts and run lengths.
    struct Shape {
        std::uint32_t ni, nj;
        unsigned bits, levels, run;
    };
    for (const Shape &s :
         {Shape{5, 4, 4, 3, 2}, Shape{17, 9, 5, 20, 30}, Shape{40, 30, 8, 31, 300}, Shape{9, 70, 12, 255, 7},
          Shape{3, 3, 16, 2, 1}, Shape{1, 1, 8, 1, 1}, Shape{64, 64, 4, 13, 4096},
          // Thousands of 8-bit numbers in short runs: the stretches the
          // decoder counts in batches of blocks.
          Shape{64, 48, 8, 31, 2}, Shape{80, 40, 8, 100, 3}})
        add("grid-" + std::to_string(s.ni) + "x" + std::to_string(s.nj) + "-n" + std::to_string(s.bits),
            gribw::build({message(s.ni, s.nj, {field(s.ni * s.nj, s.bits, s.levels, s.run)})}).bytes);
    // Several fields and messages, templates 4.0, 4.8 and another, a local
    // section and a second grid.
    gribw::Field amount = field(20, 8, 5, 3);
    amount.productTemplate = 8;
    gribw::Field other = field(6, 6, 5, 2);
    gribw::Grid small;
    small.ni = 3;
    small.nj = 2;
    other.grid = small;
    other.productTemplate = 1;
    gribw::Message first = message(5, 4, {field(20, 8, 5, 3), amount, other});
    gribw::Message second = message(5, 4, {field(20, 5, 7, 1), field(20, 8, 5, 20)});
    second.localSection = true;
    const gribw::Built several = gribw::build({first, second});
    add("several", several.bytes);
    // Damage: stored octets, truncation, streams, refusals.
    struct Patch {
        const char *name;
        int message, field, section;
        std::size_t octet;
        std::uint64_t value;
        std::size_t width;
    };
    const Patch patches[] = {
        {"points", 0, 1, 5, 6, 19, 4},          {"bits-0", 0, 1, 5, 12, 0, 1},
        {"bits-17", 0, 1, 5, 12, 17, 1},        {"max-level", 0, 1, 5, 13, 255, 2},
        {"levels-256", 0, 1, 5, 15, 256, 2},    {"levels-past", 0, 1, 5, 15, 40, 2},
        {"value-32768", 0, 1, 5, 18, 32768, 2}, {"time-unit", 0, 1, 4, 18, 3, 1},
        {"interval-end", 0, 1, 4, 37, 13, 1},   {"section-7-long", 0, 1, 7, 1, 100000, 4},
        {"section-6-zero", 0, 1, 6, 1, 0, 4},   {"order", 0, 1, 6, 5, 5, 1},
        {"ni-0", 0, -1, 3, 31, 0, 4},           {"grid-30", 1, -1, 3, 13, 30, 2},
        {"scan-64", 1, -1, 3, 72, 64, 1},       {"packing-5.3", 1, 0, 5, 10, 3, 2},
        {"bitmap-0", 1, 1, 6, 6, 0, 1},         {"total-huge", 1, -1, 0, 9, 0xFFFFFFFFFFull, 8},
        {"total-short", 0, -1, 0, 9, 30, 8},    {"reference-month", 0, -1, 1, 15, 0, 1},
    };
    for (const Patch &p : patches) {
        gribw::Built b = several;
        b.patch(b.octetOffset(p.message, p.field, p.section, p.octet), p.value, p.width);
        add("damaged-" + std::string(p.name), b.bytes);
    }
    Bytes cut = several.bytes;
    cut.resize(several.octetOffset(1, 1, 7, 8));
    add("truncated", cut);
    // Cut at every section boundary and inside each section; glued: bytes
    // that are no message between messages and after them, a flipped
    // marker, a cut message followed by the whole file.
    for (const gribw::SectionPlace &p : several.sections)
        for (const std::size_t at : {p.offset, p.offset + p.length / 2}) {
            if (at == 0) continue;
            Bytes part(several.bytes.begin(), several.bytes.begin() + static_cast<std::ptrdiff_t>(at));
            add("cut-" + std::to_string(at), part);
        }
    const std::size_t secondAt = several.octetOffset(1, -1, 0, 1);
    Bytes between = several.bytes;
    between.insert(between.begin() + static_cast<std::ptrdiff_t>(secondAt), 33, 0x00);
    between.insert(between.end(), {'G', 'R', 'I', 'B', 0, 0, 0, 1, '\n'});
    add("glued-between", between);
    Bytes flipped = several.bytes;
    flipped[secondAt + 2] = 'X';
    add("glued-flipped-marker", flipped);
    Bytes resumed(several.bytes.begin(),
                  several.bytes.begin() + static_cast<std::ptrdiff_t>(several.octetOffset(0, 1, 7, 3)));
    resumed.insert(resumed.end(), several.bytes.begin(), several.bytes.end());
    add("glued-cut-then-whole", resumed);
    for (auto [name, packed] :
         {std::pair<const char *, Bytes>{"leading-digit", gribw::packNumbers({7, 1}, 8)},
          {"level-above", gribw::packNumbers({4, 6, 9}, 8)},
          {"too-many", gribw::encodeLevels(std::vector<std::uint16_t>(27, 2), 8, 5)},
          {"too-few", gribw::encodeLevels(std::vector<std::uint16_t>(13, 2), 8, 5)},
          {"long-digits", gribw::packNumbers({1, 255, 255, 255, 255, 255, 255, 255, 255}, 8)}}) {
        gribw::Message m = first;
        m.fields[1].packed = packed;
        m.fields[1].maxLevel = 8;
        add(std::string("stream-") + name, gribw::build({m, second}).bytes);
    }
    // Tiles of one grid on JMA's lattices: overlapping and reordered, with
    // a gap, one disagreeing, and 250 m tiles beside 1 km ones.
    {
        const std::uint32_t nx = 12, ny = 9;
        gribw::Field prototype = field(1, 8, 5, 1);
        std::vector<std::uint16_t> levels(nx * ny);
        for (std::uint32_t c = 0; c < nx * ny; ++c) levels[c] = static_cast<std::uint16_t>(c / 5 % 6);
        std::vector<gribw::Tile> tiles = gribw::tileCover(nx, ny, 4, 1);
        std::swap(tiles[0], tiles[4]);
        gribw::Message m;
        m.fields = gribw::tileFields(gribw::kLattice250m, 40, 80, nx, levels, tiles, prototype);
        add("tiles-overlapping", gribw::build({m}).bytes);
        gribw::Message gap = m;
        gap.fields.erase(gap.fields.begin() + 2);
        add("tiles-gap", gribw::build({gap}).bytes);
        gribw::Message bad = m;
        for (std::uint16_t &l : bad.fields[5].levels)
            if (l > 0 && l < 5) ++l;
        add("tiles-disagreeing", gribw::build({bad}).bytes);
        gribw::Message mixed = m;
        for (gribw::Field &f :
             gribw::tileFields(gribw::kLattice1km, 10, 20, 3, std::vector<std::uint16_t>(6, 2),
                               gribw::tileCover(3, 2, 2), prototype))
            mixed.fields.push_back(std::move(f));
        add("tiles-two-grids", gribw::build({mixed}).bytes);
    }
    return out;
}

void writeDictionary(const std::string &path) {
    // Numbers are big-endian as GRIB2 stores them: 0x00C8 is 200, the run-length packing template.
    fuzzsupport::writeDictionary(path, {
                                           {"magic", Bytes{'G', 'R', 'I', 'B'}},
                                           {"end", Bytes{'7', '7', '7', '7'}},
                                           {"packing_200", Bytes{0x00, 0xC8}},
                                           {"no_bitmap", Bytes{0xFF}},
                                           {"length_max", Bytes{0xFF, 0xFF, 0xFF, 0xFF}},
                                           {"zero4", Bytes{0x00, 0x00, 0x00, 0x00}},
                                       });
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR DICTIONARY_FILE\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    // The result is not checked, since the directory may exist already. Missing parent directories
    // are not made.
    mkdir(dir.c_str(), 0755);
    for (const auto &[name, bytes] : seeds())
        for (std::uint8_t control : {std::uint8_t{0}, std::uint8_t{61}}) {
            // The head is one control byte here, not the two of fuzzsupport::kControlBytes. Its
            // value also ends the file name, which keeps the two inputs of a seed apart.
            Bytes input(1, control);
            input.insert(input.end(), bytes.begin(), bytes.end());
            const std::string path = dir + "/" + name + "-" + std::to_string(control);
            if (!gribw::writeFile(path, input)) {
                std::fprintf(stderr, "cannot write %s\n", path.c_str());
                return 1;
            }
        }
    writeDictionary(argv[2]);
    return 0;
}
