#include "GribWriter.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace gribw {

namespace {

void put(Bytes &b, std::uint64_t value, std::size_t width) {
    for (std::size_t i = width; i-- > 0;) b.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
// Sign and magnitude, the sign in the top bit of `width` bytes.
void putSigned(Bytes &b, std::int64_t value, std::size_t width) {
    const std::uint64_t sign = std::uint64_t{1} << (8 * width - 1);
    const std::uint64_t magnitude = static_cast<std::uint64_t>(value < 0 ? -value : value);
    put(b, value < 0 ? sign | magnitude : magnitude, width);
}
void putTime(Bytes &b, const Time &t) {
    put(b, t.year, 2);
    for (std::uint8_t v : {t.month, t.day, t.hour, t.minute, t.second}) put(b, v, 1);
}

// A section: its length is stored once the body is complete.
class Section {
  public:
    Section(Built &built, int message, int field, int number)
        : built_(built), message_(message), field_(field), number_(number), start_(built.bytes.size()) {
        put(built_.bytes, 0, 4);
        put(built_.bytes, static_cast<std::uint64_t>(number), 1);
    }
    Bytes &bytes() { return built_.bytes; }
    void close() {
        const std::size_t length = built_.bytes.size() - start_;
        built_.patch(start_, length, 4);
        built_.sections.push_back({message_, field_, number_, start_, length});
    }

  private:
    Built &built_;
    int message_, field_, number_;
    std::size_t start_;
};

void writeGrid(Built &built, int message, int field, const Grid &g) {
    Section s(built, message, field, 3);
    Bytes &b = s.bytes();
    put(b, 0, 1);                           // 6: source of grid definition
    put(b, std::uint64_t{g.ni} * g.nj, 4);  // 7-10: number of data points
    put(b, 0, 1);                           // 11: octets of the optional list
    put(b, 0, 1);                           // 12: its interpretation
    put(b, g.templateNumber, 2);            // 13-14
    put(b, g.earthShape, 1);                // 15: shape of the earth
    put(b, g.radiusScale, 1);               // 16-30: radius and axes
    put(b, g.radiusValue, 4);
    put(b, g.majorScale, 1);
    put(b, g.majorValue, 4);
    put(b, g.minorScale, 1);
    put(b, g.minorValue, 4);
    put(b, g.ni, 4);         // 31-34
    put(b, g.nj, 4);         // 35-38
    put(b, 0, 4);            // 39-42: basic angle (micro-degrees)
    put(b, 0xFFFFFFFFu, 4);  // 43-46: subdivisions, missing
    const std::int64_t la2 = g.la2 ? *g.la2 : std::int64_t{g.la1} - std::int64_t{g.dj} * (g.nj - 1);
    const std::int64_t lo2 = g.lo2 ? *g.lo2 : std::int64_t{g.lo1} + std::int64_t{g.di} * (g.ni - 1);
    putSigned(b, g.la1, 4);        // 47-50
    putSigned(b, g.lo1, 4);        // 51-54
    put(b, g.resolutionFlags, 1);  // 55
    putSigned(b, la2, 4);          // 56-59
    putSigned(b, lo2, 4);          // 60-63
    put(b, g.di, 4);               // 64-67
    put(b, g.dj, 4);               // 68-71
    put(b, g.scanningMode, 1);     // 72
    s.close();
}

void writeField(Built &built, int message, int index, const Field &f, const Grid &grid) {
    {
        Section s(built, message, index, 4);
        Bytes &b = s.bytes();
        put(b, 0, 2);  // 6-7: coordinate values after the template
        put(b, f.productTemplate, 2);
        put(b, f.category, 1);
        put(b, f.parameter, 1);
        put(b, 0, 1);    // 12: type of generating process (analysis)
        put(b, 0, 1);    // 13: background process
        put(b, 255, 1);  // 14: generating process, missing
        put(b, 0, 2);    // 15-16: hours after cut-off
        put(b, 0, 1);    // 17: minutes after cut-off
        put(b, f.timeUnit, 1);
        putSigned(b, f.forecastTime, 4);  // 19-22
        put(b, 1, 1);                     // 23: ground or water surface
        put(b, 255, 1);
        put(b, 0xFFFFFFFFu, 4);
        put(b, 255, 1);  // 29-34: no second surface
        put(b, 255, 1);
        put(b, 0xFFFFFFFFu, 4);
        if (f.productTemplate == 8) {
            putTime(b, f.intervalEnd);  // 35-41
            put(b, 1, 1);               // 42: one time range
            put(b, 0, 4);               // 43-46: missing values in the process
            put(b, f.statisticalProcess, 1);
            put(b, 2, 1);  // 48: forecast time incremented
            put(b, f.timeUnit, 1);
            put(b, f.intervalLength, 4);
            put(b, 255, 1);  // 54-58: no increment
            put(b, 0, 4);
        }
        s.close();
    }
    const std::uint64_t cells = std::uint64_t{grid.ni} * grid.nj;
    const auto nLevels = static_cast<std::uint16_t>(f.representative.size());
    const unsigned maxLevel = f.maxLevel ? *f.maxLevel : nLevels;
    {
        Section s(built, message, index, 5);
        Bytes &b = s.bytes();
        put(b, cells, 4);
        put(b, f.packingTemplate, 2);
        put(b, f.bits, 1);
        put(b, maxLevel, 2);
        put(b, nLevels, 2);
        putSigned(b, f.decimalScale, 1);
        for (std::uint16_t r : f.representative) put(b, r, 2);
        s.close();
    }
    {
        Section s(built, message, index, 6);
        put(s.bytes(), f.bitmapIndicator, 1);
        if (f.bitmapIndicator == 0)
            for (std::uint64_t i = 0; i < (cells + 7) / 8; ++i) put(s.bytes(), 0xFF, 1);
        s.close();
    }
    {
        Section s(built, message, index, 7);
        const Bytes packed = f.packed ? *f.packed : encodeLevels(f.levels, f.bits, maxLevel, f.maxRunDigits);
        s.bytes().insert(s.bytes().end(), packed.begin(), packed.end());
        s.close();
    }
}

}  // namespace

std::size_t Built::octetOffset(int message, int field, int number, std::size_t k) const {
    for (const SectionPlace &p : sections)
        if (p.message == message && p.field == field && p.number == number) return p.offset + k - 1;
    throw std::out_of_range("no such section");
}

void Built::patch(std::size_t offset, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i)
        bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}

Built build(const std::vector<Message> &messages) {
    Built built;
    for (std::size_t m = 0; m < messages.size(); ++m) {
        const Message &msg = messages[m];
        const int mi = static_cast<int>(m);
        const std::size_t start = built.bytes.size();
        Bytes &b = built.bytes;
        b.insert(b.end(), {'G', 'R', 'I', 'B', 0, 0, msg.discipline, 2});
        put(b, 0, 8);  // total length, below
        built.sections.push_back({mi, -1, 0, start, 16});
        {
            Section s(built, mi, -1, 1);
            put(s.bytes(), 34, 2);  // 6-7: originating centre (Tokyo)
            put(s.bytes(), 0, 2);   // 8-9: sub-centre
            put(s.bytes(), 4, 1);   // 10: master tables version
            put(s.bytes(), 0, 1);   // 11: no local tables
            put(s.bytes(), 0, 1);   // 12: significance of the reference time (analysis)
            putTime(s.bytes(), msg.reference);
            put(s.bytes(), 0, 1);  // 20: operational products
            put(s.bytes(), 0, 1);  // 21: analysis products
            s.close();
        }
        if (msg.localSection) {
            Section s(built, mi, -1, 2);
            put(s.bytes(), 0x4A4D41, 3);  // local use
            s.close();
        }
        // A first field with a grid of its own gives the message's.
        const bool firstOwn = !msg.fields.empty() && msg.fields.front().grid;
        Grid grid = firstOwn ? *msg.fields.front().grid : msg.grid;
        writeGrid(built, mi, -1, grid);
        for (std::size_t f = 0; f < msg.fields.size(); ++f) {
            const Field &field = msg.fields[f];
            if (field.grid && !(f == 0 && firstOwn)) {
                grid = *field.grid;
                writeGrid(built, mi, static_cast<int>(f), grid);
            }
            writeField(built, mi, static_cast<int>(f), field, grid);
        }
        b.insert(b.end(), {'7', '7', '7', '7'});
        built.sections.push_back({mi, -1, 8, b.size() - 4, 4});
        built.patch(start + 8, b.size() - start, 8);
    }
    return built;
}

unsigned runDigits(std::uint64_t cells, std::uint64_t radix) {
    unsigned digits = 0;
    for (std::uint64_t extra = cells - 1; extra != 0; extra /= radix) ++digits;
    return digits;
}

Bytes packNumbers(const std::vector<std::uint32_t> &numbers, unsigned bits) {
    Bytes out((numbers.size() * bits + 7) / 8, 0);
    std::size_t bit = 0;
    for (std::uint32_t x : numbers)
        for (unsigned i = bits; i-- > 0; ++bit)
            if (x >> i & 1) out[bit / 8] = static_cast<std::uint8_t>(out[bit / 8] | 0x80 >> (bit % 8));
    return out;
}

Bytes encodeLevels(const std::vector<std::uint16_t> &levels, unsigned bits, unsigned maxLevel,
                   unsigned maxRunDigits) {
    const std::uint64_t radix = ((std::uint64_t{1} << bits) - 1) - maxLevel;
    // The longest run one level and its digits may stand for.
    std::uint64_t longest = UINT64_MAX;
    if (radix <= 1) {
        longest = 1;
    } else if (maxRunDigits != 0) {
        longest = 1;
        for (unsigned k = 0; k < maxRunDigits && longest < (std::uint64_t{1} << 40); ++k) longest *= radix;
    }
    std::vector<std::uint32_t> numbers;
    for (std::size_t i = 0; i < levels.size();) {
        std::size_t j = i + 1;
        while (j < levels.size() && levels[j] == levels[i] && j - i < longest) ++j;
        numbers.push_back(levels[i]);
        for (std::uint64_t extra = j - i - 1; extra != 0; extra /= radix)
            numbers.push_back(static_cast<std::uint32_t>(maxLevel + 1 + extra % radix));
        i = j;
    }
    return packNumbers(numbers, bits);
}

std::optional<std::vector<std::uint16_t>> decodeLevels(const Bytes &packed, unsigned bits, unsigned maxLevel,
                                                       unsigned nLevels, std::uint64_t cells) {
    const std::uint64_t radix = ((std::uint64_t{1} << bits) - 1) - maxLevel;
    const std::uint64_t totalBits = packed.size() * 8;
    std::vector<std::uint16_t> out;
    bool haveLevel = false;
    std::uint16_t level = 0;
    std::uint64_t weight = 1;  // L^k for the next digit
    for (std::uint64_t bit = 0; bit + bits <= totalBits; bit += bits) {
        if (totalBits - bit < 8 && out.size() == cells) break;  // padding in the last octet
        std::uint32_t x = 0;
        for (unsigned i = 0; i < bits; ++i)
            x = x << 1 | (static_cast<std::uint32_t>(packed[static_cast<std::size_t>((bit + i) / 8)]) >>
                              (7 - (bit + i) % 8) &
                          1u);
        if (x <= maxLevel) {
            if (x > nLevels || out.size() >= cells) return std::nullopt;
            level = static_cast<std::uint16_t>(x);
            haveLevel = true;
            out.push_back(level);
            weight = 1;
        } else {
            if (!haveLevel) return std::nullopt;
            const std::uint64_t digit = x - maxLevel - 1;
            if (digit != 0 && weight > cells) return std::nullopt;
            const std::uint64_t more = digit * weight;
            if (more > cells - out.size()) return std::nullopt;
            out.insert(out.end(), static_cast<std::size_t>(more), level);
            weight = weight > cells ? weight : weight * radix;
        }
    }
    if (out.size() != cells) return std::nullopt;
    return out;
}

namespace {

// Units of 1/16 arc-second, doubled, in micro-degrees rounded (halves away
// from zero): 1e6 / 115,200 = 625 / 72.
std::int64_t microOfDoubledUnits(std::int64_t doubled) {
    const std::int64_t scaled = doubled * 625;
    return scaled >= 0 ? (2 * scaled + 72) / 144 : -((-2 * scaled + 72) / 144);
}

constexpr std::int64_t kUnitsPerDegree = 57'600;

}  // namespace

Grid latticeGrid(const Lattice &lattice, std::uint32_t row, std::uint32_t column, std::uint32_t ni,
                 std::uint32_t nj) {
    const auto rowCentre = [&](std::int64_t r) {
        return microOfDoubledUnits(2 * 48 * kUnitsPerDegree - (2 * r + 1) * lattice.latUnits);
    };
    const auto columnCentre = [&](std::int64_t c) {
        return microOfDoubledUnits(2 * 118 * kUnitsPerDegree + (2 * c + 1) * lattice.lonUnits);
    };
    Grid g;
    g.ni = ni;
    g.nj = nj;
    g.la1 = static_cast<std::int32_t>(rowCentre(row));
    g.lo1 = static_cast<std::int32_t>(columnCentre(column));
    g.la2 = static_cast<std::int32_t>(rowCentre(std::int64_t{row} + nj - 1));
    g.lo2 = static_cast<std::int32_t>(columnCentre(std::int64_t{column} + ni - 1));
    g.dj = static_cast<std::uint32_t>(microOfDoubledUnits(2 * std::int64_t{lattice.latUnits}));
    g.di = static_cast<std::uint32_t>(microOfDoubledUnits(2 * std::int64_t{lattice.lonUnits}));
    return g;
}

std::vector<Tile> tileCover(std::uint32_t nx, std::uint32_t ny, std::uint32_t size, std::uint32_t overlap) {
    std::vector<Tile> tiles;
    for (std::uint32_t r = 0; r < ny; r += size)
        for (std::uint32_t c = 0; c < nx; c += size) {
            Tile t;
            t.row = r;
            t.column = c;
            t.nj = std::min(ny - r, size + overlap);
            t.ni = std::min(nx - c, size + overlap);
            tiles.push_back(t);
        }
    return tiles;
}

std::vector<Field> tileFields(const Lattice &lattice, std::uint32_t row0, std::uint32_t column0,
                              std::uint32_t nx, const std::vector<std::uint16_t> &levels,
                              const std::vector<Tile> &tiles, const Field &prototype) {
    std::vector<Field> fields;
    for (const Tile &t : tiles) {
        Field f = prototype;
        f.grid = latticeGrid(lattice, row0 + t.row, column0 + t.column, t.ni, t.nj);
        f.packed.reset();
        f.levels.clear();
        for (std::uint32_t r = 0; r < t.nj; ++r)
            for (std::uint32_t c = 0; c < t.ni; ++c)
                f.levels.push_back(levels.at(std::size_t{t.row + r} * nx + t.column + c));
        fields.push_back(std::move(f));
    }
    return fields;
}

bool writeFile(const std::string &path, const Bytes &bytes) {
    const std::string temporary = path + ".new";
    std::FILE *fp = std::fopen(temporary.c_str(), "wb");
    if (fp == nullptr) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
    if (std::fclose(fp) != 0 || !written) return false;
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace gribw
