// Writes a JMA-style GRIB2 file of the rain field (GribRainField.h) for the
// tests of the front ends: any grid size, any number of fields from any
// reference time, rates (template 4.0) or amounts (4.8), damaged fields.
// The same bytes for the same options: no clock, no random source.
//
// Usage: mizorel_gribgen [options] OUT.grib2
//   --nx N --ny N          grid size (default 64 x 48), on the JMA grid's geometry
//   --fields N             fields in the message (default 3)
//   --reference YYYY-MM-DDThh:mm  the reference time (default 2015-07-01T00:00)
//   --step MINUTES         forecast time between fields (default 10)
//   --first-step N         rain field step of field 0 (default 0), as mizorel_rapgen's
//   --amount               1-hour amounts (template 4.8, parameter 8) ending at each
//                          field's time, instead of rates (4.0, parameter 52)
//   --damage K             field K's packed data describes one cell too many (repeatable)
//   --decimal-scale D      the fields' decimal scale factor D, values R * 10^-D (default 1)
//   --earth-shape S        section 3's shape of the earth, code table 3.2 (default 4, GRS80)
//   --product-template T   0, 8 (as --amount), or a local template such as 50008 or 50011,
//                          written with template 4.0's octets 10-34 after its number
//   --references N         N messages, one per reference time, each --reference-step
//   --reference-step MINUTES  minutes apart (default 60), each holding every field
// Tiled and multi-grid files, on JMA's national lattices (cell centres from 48 N,
// 118 E; 1 km: 30" x 45", 250 m: 7.5" x 11.25"):
//   --lattice 1km|250m     the grid's cells on that lattice (default: the 1 km grid's geometry)
//   --origin ROW,COL       the grid's first cell on the lattice (default 0,0)
//   --tile N               each field time written as tiles of N x N cells (sections 3 to 7
//                          repeated per tile), in row order
//   --overlap K            each tile reaching K more cells east and south
//   --tile-order ORDER     forward (default), reverse, or interleaved (odd tiles first)
//   --gap K                tile K of the cover left out (repeatable)
//   --disagree K           tile K (in file order) of each time holds its values one level
//                          higher where it overlaps an earlier tile and no later one
//                          (with --overlap: it alone disagrees)
//   --coarse-from MINUTES  fields from this forecast time on are 1 km tiles of the same
//                          area (the grid's cells, origin and tile size divided by 4),
//                          as the 250 m nowcast's later steps are (needs --lattice 250m)
// --damage K counts every field written (each tile is one), in file order.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "GribRainField.h"
#include "GribWriter.h"

namespace {

int usage(const char *why) {
    std::fprintf(stderr, "mizorel_gribgen: %s\nusage: mizorel_gribgen [options] OUT.grib2\n", why);
    return 2;
}

bool parseLong(const char *text, long *value) {
    char *end = nullptr;
    *value = std::strtol(text, &end, 10);
    return end != text && *end == '\0';
}

bool parseTime(const char *text, gribw::Time *time) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0;
    if (std::sscanf(text, "%4d-%2d-%2dT%2d:%2d", &y, &mo, &d, &h, &mi) != 5) return false;
    if (y < 1 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59) return false;
    time->year = static_cast<std::uint16_t>(y);
    time->month = static_cast<std::uint8_t>(mo);
    time->day = static_cast<std::uint8_t>(d);
    time->hour = static_cast<std::uint8_t>(h);
    time->minute = static_cast<std::uint8_t>(mi);
    return true;
}

bool parsePair(const char *text, long *a, long *b) {
    char *end = nullptr;
    *a = std::strtol(text, &end, 10);
    if (end == text || *end != ',') return false;
    const char *second = end + 1;
    *b = std::strtol(second, &end, 10);
    return end != second && *end == '\0';
}

// The cover's tiles in the order asked for, gaps left out.
std::vector<gribw::Tile> orderedTiles(std::uint32_t nx, std::uint32_t ny, std::uint32_t size,
                                      std::uint32_t overlap, const std::string &order,
                                      const std::set<long> &gaps) {
    const std::vector<gribw::Tile> cover = gribw::tileCover(nx, ny, size, overlap);
    std::vector<std::size_t> keep;
    for (std::size_t k = 0; k < cover.size(); ++k)
        if (gaps.count(static_cast<long>(k)) == 0) keep.push_back(k);
    if (order == "reverse") std::reverse(keep.begin(), keep.end());
    if (order == "interleaved")
        std::stable_partition(keep.begin(), keep.end(), [](std::size_t k) { return k % 2 == 1; });
    std::vector<gribw::Tile> tiles;
    for (std::size_t k : keep) tiles.push_back(cover[k]);
    return tiles;
}

}  // namespace

int main(int argc, char **argv) {
    rainfield::FieldShape shape;
    shape.nx = 64;
    shape.ny = 48;
    long fields = 3, step = 10, firstStep = 0, decimalScale = 1;
    long productTemplate = -1, references = 1, referenceStep = 60;
    bool amount = false;
    gribw::Time reference{2015, 7, 1, 0, 0, 0};
    std::set<long> damaged, gaps, disagree;
    std::uint8_t earthShape = 4;
    std::string lattice, tileOrder = "forward";
    long originRow = 0, originColumn = 0, tile = 0, overlap = 0, coarseFrom = -1;
    const char *out = nullptr;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        long v = 0;
        const auto number = [&](long *into) { return a + 1 < argc && parseLong(argv[++a], into); };
        if (arg == "--nx" || arg == "--ny") {
            if (!number(&v) || v < 1 || v > 32767) return usage("--nx and --ny want a count of 1 to 32767");
            (arg == "--nx" ? shape.nx : shape.ny) = static_cast<std::int16_t>(v);
        } else if (arg == "--fields") {
            if (!number(&fields) || fields < 1 || fields > 1000) return usage("--fields wants 1 to 1000");
        } else if (arg == "--step") {
            if (!number(&step) || step < 0 || step > 100000) return usage("--step wants minutes");
        } else if (arg == "--first-step") {
            if (!number(&firstStep) || firstStep < 0 || firstStep > 100000)
                return usage("--first-step wants a number");
        } else if (arg == "--reference") {
            if (a + 1 >= argc || !parseTime(argv[++a], &reference))
                return usage("--reference wants YYYY-MM-DDThh:mm");
        } else if (arg == "--amount") {
            amount = true;
        } else if (arg == "--decimal-scale") {
            if (!number(&decimalScale) || decimalScale < -9 || decimalScale > 9)
                return usage("--decimal-scale wants -9 to 9");
        } else if (arg == "--damage") {
            if (!number(&v)) return usage("--damage wants a field index");
            damaged.insert(v);
        } else if (arg == "--earth-shape") {
            if (!number(&v) || v < 0 || v > 255) return usage("--earth-shape wants 0 to 255");
            earthShape = static_cast<std::uint8_t>(v);
        } else if (arg == "--product-template") {
            if (!number(&productTemplate) || productTemplate < 0 || productTemplate > 65534 ||
                productTemplate == 8)
                return usage("--product-template wants 0 or a template number other than 8 (see --amount)");
        } else if (arg == "--references") {
            if (!number(&references) || references < 1 || references > 100)
                return usage("--references wants 1 to 100");
        } else if (arg == "--reference-step") {
            if (!number(&referenceStep) || referenceStep < 0 || referenceStep > 10000)
                return usage("--reference-step wants minutes");
        } else if (arg == "--lattice") {
            if (a + 1 >= argc || (std::string(argv[a + 1]) != "1km" && std::string(argv[a + 1]) != "250m"))
                return usage("--lattice wants 1km or 250m");
            lattice = argv[++a];
        } else if (arg == "--origin") {
            if (a + 1 >= argc || !parsePair(argv[++a], &originRow, &originColumn) || originRow < 0 ||
                originColumn < 0 || originRow > 100000 || originColumn > 100000)
                return usage("--origin wants ROW,COL");
        } else if (arg == "--tile") {
            if (!number(&tile) || tile < 1 || tile > 32767) return usage("--tile wants a size of 1 to 32767");
        } else if (arg == "--overlap") {
            if (!number(&overlap) || overlap < 0 || overlap > 32767)
                return usage("--overlap wants 0 to 32767");
        } else if (arg == "--tile-order") {
            if (a + 1 >= argc) return usage("--tile-order wants forward, reverse or interleaved");
            tileOrder = argv[++a];
            if (tileOrder != "forward" && tileOrder != "reverse" && tileOrder != "interleaved")
                return usage("--tile-order wants forward, reverse or interleaved");
        } else if (arg == "--gap") {
            if (!number(&v) || v < 0) return usage("--gap wants a tile index");
            gaps.insert(v);
        } else if (arg == "--disagree") {
            if (!number(&v) || v < 0) return usage("--disagree wants a tile index");
            disagree.insert(v);
        } else if (arg == "--coarse-from") {
            if (!number(&coarseFrom) || coarseFrom < 0) return usage("--coarse-from wants minutes");
        } else if (!arg.empty() && arg[0] == '-') {
            return usage(("unknown option " + arg).c_str());
        } else if (out == nullptr) {
            out = argv[a];
        } else {
            return usage("one output only");
        }
    }
    if (out == nullptr) return usage("no output named");
    if (coarseFrom >= 0 && lattice != "250m") return usage("--coarse-from needs --lattice 250m");
    if (amount && productTemplate >= 0) return usage("--amount and --product-template do not go together");
    const bool placed = !lattice.empty() || tile > 0;
    if ((originRow != 0 || originColumn != 0) && lattice.empty()) return usage("--origin needs --lattice");

    std::vector<gribw::Message> messages;
    long written = 0;  // fields written so far, for --damage
    for (long m = 0; m < references; ++m) {
        gribw::Time at = reference;
        if (m > 0) {
            // Reference times later by whole minutes, within the day and month.
            const long minutes = reference.hour * 60L + reference.minute + referenceStep * m;
            if (minutes >= 24 * 60) return usage("--references must stay on the reference day");
            at.hour = static_cast<std::uint8_t>(minutes / 60);
            at.minute = static_cast<std::uint8_t>(minutes % 60);
        }
        gribw::Message message = gribw::rainMessage(shape, 0);
        message.reference = at;
        message.grid.earthShape = earthShape;
        for (long k = 0; k < fields; ++k) {
            gribw::Field f;
            f.parameter = 52;
            f.forecastTime = static_cast<std::int32_t>(step * k);
            f.representative = gribw::rainRepresentative();
            f.decimalScale = static_cast<int>(decimalScale);
            if (productTemplate > 0) f.productTemplate = static_cast<std::uint16_t>(productTemplate);
            if (amount) {
                // The hour up to the field's time: its end is the reference
                // time plus the forecast time plus the hour.
                f.productTemplate = 8;
                f.parameter = 8;
                f.timeUnit = 0;
                f.intervalLength = 60;
                f.forecastTime = static_cast<std::int32_t>(step * k) - 60;
                const long minutes = at.hour * 60L + at.minute + step * k;
                if (minutes >= 24 * 60) return usage("--amount fields must end on the reference day");
                f.intervalEnd = at;
                f.intervalEnd.hour = static_cast<std::uint8_t>(minutes / 60);
                f.intervalEnd.minute = static_cast<std::uint8_t>(minutes % 60);
            }
            std::vector<gribw::Field> made;
            if (!placed) {
                f.levels = gribw::rainLevels(shape, static_cast<int>(firstStep + k));
                made.push_back(std::move(f));
            } else {
                // On a lattice, whole or as tiles; the later steps of a
                // nowcast on the coarser lattice.
                const bool coarse = coarseFrom >= 0 && step * k >= coarseFrom;
                const gribw::Lattice &on =
                    lattice == "250m" && !coarse ? gribw::kLattice250m : gribw::kLattice1km;
                const long divide = coarse ? 4 : 1;
                rainfield::FieldShape cells = shape;
                cells.nx = static_cast<std::int16_t>(std::max<long>(1, shape.nx / divide));
                cells.ny = static_cast<std::int16_t>(std::max<long>(1, shape.ny / divide));
                const auto nx = static_cast<std::uint32_t>(cells.nx),
                           ny = static_cast<std::uint32_t>(cells.ny);
                const auto size = static_cast<std::uint32_t>(tile > 0 ? std::max<long>(1, tile / divide)
                                                                      : std::max<long>(cells.nx, cells.ny));
                const auto more = static_cast<std::uint32_t>(overlap / divide);
                const std::vector<gribw::Tile> tiles = orderedTiles(nx, ny, size, more, tileOrder, gaps);
                const std::vector<std::uint16_t> levels =
                    gribw::rainLevels(cells, static_cast<int>(firstStep + k));
                made = gribw::tileFields(on, static_cast<std::uint32_t>(originRow / divide),
                                         static_cast<std::uint32_t>(originColumn / divide), nx, levels, tiles,
                                         f);
                for (gribw::Field &t : made) t.grid->earthShape = earthShape;
                // A disagreeing tile: its values one level higher where it
                // overlaps an earlier tile and no later one, so that it alone
                // disagrees.
                const auto holds = [](const gribw::Tile &t, std::uint32_t r, std::uint32_t c) {
                    return r >= t.row && r < t.row + t.nj && c >= t.column && c < t.column + t.ni;
                };
                for (long d : disagree) {
                    if (d < 0 || static_cast<std::size_t>(d) >= made.size()) continue;
                    const auto tk = static_cast<std::size_t>(d);
                    const gribw::Tile &t = tiles[tk];
                    for (std::uint32_t r = 0; r < t.nj; ++r)
                        for (std::uint32_t c = 0; c < t.ni; ++c) {
                            bool earlier = false, later = false;
                            for (std::size_t j = 0; j < tiles.size(); ++j)
                                if (j != tk && holds(tiles[j], t.row + r, t.column + c))
                                    (j < tk ? earlier : later) = true;
                            std::uint16_t &l = made[tk].levels[std::size_t{r} * t.ni + c];
                            if (earlier && !later && l >= 1 && l < f.representative.size()) ++l;
                        }
                }
            }
            for (gribw::Field &t : made) {
                if (damaged.count(written) != 0) {
                    std::vector<std::uint16_t> extra = t.levels;
                    extra.push_back(extra.back());
                    t.packed =
                        gribw::encodeLevels(extra, t.bits, static_cast<unsigned>(t.representative.size()));
                }
                ++written;
                message.fields.push_back(std::move(t));
            }
        }
        messages.push_back(std::move(message));
    }
    if (!gribw::writeFile(out, gribw::build(messages).bytes)) {
        std::fprintf(stderr, "mizorel_gribgen: cannot write %s\n", out);
        return 1;
    }
    return 0;
}
