#include "GribRainField.h"

namespace gribw {

std::vector<std::uint16_t> rainLevels(const rainfield::FieldShape &shape, int step) {
    const std::vector<std::uint8_t> rap = rainfield::rainField(shape, step);
    std::vector<std::uint16_t> levels(rap.size());
    for (std::size_t i = 0; i < rap.size(); ++i)
        levels[i] = rap[i] == rainfield::kNoObservationLevel ? 0 : static_cast<std::uint16_t>(rap[i] + 1);
    return levels;
}

std::vector<std::uint16_t> rainRepresentative() {
    std::vector<std::uint16_t> values;
    for (std::int16_t mmPerHour : rainfield::rainLevels())
        if (mmPerHour >= 0) values.push_back(static_cast<std::uint16_t>(mmPerHour * 10));
    return values;
}

Message rainMessage(const rainfield::FieldShape &shape, int steps, unsigned bits) {
    Message m;
    m.reference = Time{2015, 7, 1, 0, 0, 0};
    m.grid.ni = static_cast<std::uint32_t>(shape.nx);
    m.grid.nj = static_cast<std::uint32_t>(shape.ny);
    m.grid.la1 = rainfield::kJmaLat0;
    m.grid.lo1 = rainfield::kJmaLon0;
    m.grid.di = rainfield::kJmaDLon;
    m.grid.dj = rainfield::kJmaDLat;
    // The last grid point as JMA writes it: the third-level mesh's centre of
    // the last row and column (48 deg - (2j + 1) x 15", 118 deg + (2i + 1) x
    // 22.5"), rounded to micro-degrees, not La1 less (Nj - 1) x Dj.
    const std::int64_t lastRow = 2 * std::int64_t{shape.ny} - 1, lastColumn = 2 * std::int64_t{shape.nx} - 1;
    m.grid.la2 = static_cast<std::int32_t>(48'000'000 - (lastRow * 12'500 * 2 + 3) / 6);
    m.grid.lo2 = static_cast<std::int32_t>(118'000'000 + lastColumn * 6'250);
    for (int step = 0; step < steps; ++step) {
        Field f;
        f.parameter = 52;
        f.forecastTime = 10 * step;
        f.bits = bits;
        f.representative = rainRepresentative();
        f.decimalScale = 1;
        f.levels = rainLevels(shape, step);
        m.fields.push_back(std::move(f));
    }
    return m;
}

}  // namespace gribw
