// preview: one time slice as a PNG image, one pixel per cell, north up, with
// a legend of the colour scale to the right of the field.
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "Commands.h"
#include "ToolText.h"

namespace tool {

namespace {

struct Rgb {
    std::uint8_t r, g, b;
};

// The usual scale of rainfall maps, light to heavy.
constexpr Rgb kRainColours[] = {{200, 228, 255}, {140, 195, 255}, {33, 140, 255}, {0, 65, 255},
                                {250, 245, 0},   {255, 153, 0},   {255, 40, 0},   {180, 0, 104}};
constexpr int kBands = sizeof kRainColours / sizeof kRainColours[0];
constexpr Rgb kNoRain{255, 255, 255};
constexpr Rgb kMissing{150, 150, 150};
constexpr Rgb kInk{40, 40, 40};
constexpr Rgb kPaper{255, 255, 255};

// The bands of the scale: the lowest value of each, ascending. Built from the
// file's positive level values, so that the scale suits whatever unit its
// levels are in: every value a band of its own when there are few, else the
// smallest value and then round bounds (1, 2 and 5 times a power of ten)
// up to the largest, each moved up to the next level value, the lowest
// round ones merged into the first band until the bands fit the colours.
std::vector<int> bandBounds(const RapFileInfo &info) {
    std::vector<int> values;
    for (int i = 0; i < info.nLevels; ++i)
        if (info.levels[i] > 0) values.push_back(info.levels[i]);
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    if (values.empty()) return {1};
    if (values.size() <= static_cast<std::size_t>(kBands)) return values;
    std::vector<int> bounds{values.front()};
    for (long long power = 1; power <= values.back(); power *= 10)
        for (long long step : {1, 2, 5}) {
            const long long target = step * power;
            if (target <= values.front() || target > values.back()) continue;
            const int bound = *std::lower_bound(values.begin(), values.end(), static_cast<int>(target));
            if (bound > bounds.back()) bounds.push_back(bound);
        }
    while (bounds.size() > static_cast<std::size_t>(kBands)) bounds.erase(bounds.begin() + 1);
    return bounds;
}

Rgb bandColour(std::size_t band, std::size_t bandCount) {
    // Fewer bands than colours take colours spread evenly over the scale.
    const std::size_t at =
        bandCount >= kBands ? band : band * (kBands - 1) / (bandCount > 1 ? bandCount - 1 : 1);
    return kRainColours[std::min<std::size_t>(at, kBands - 1)];
}

Rgb cellColour(std::int16_t cell, const std::vector<int> &bounds) {
    if (cell < 0) return kMissing;
    if (cell == 0) return kNoRain;
    const auto above = std::upper_bound(bounds.begin(), bounds.end(), static_cast<int>(cell));
    const std::size_t band =
        above == bounds.begin() ? 0 : static_cast<std::size_t>(above - bounds.begin()) - 1;
    return bandColour(band, bounds.size());
}

// Digits and the minus sign, 3 x 5 pixels, drawn at twice that size.
constexpr int kGlyphWidth = 3, kGlyphHeight = 5, kGlyphScale = 2, kGlyphAdvance = 8;
const std::uint8_t *glyph(char c) {
    static const std::uint8_t digits[10][kGlyphHeight] = {
        {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
        {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}};
    static const std::uint8_t minus[kGlyphHeight] = {0, 0, 7, 0, 0};
    if (c == '-') return minus;
    return digits[c - '0'];
}

struct Image {
    int width, height;
    std::vector<std::uint8_t> rgb;
    void set(int x, int y, Rgb c) {
        std::uint8_t *p = &rgb[static_cast<std::size_t>((std::int64_t{y} * width + x) * 3)];
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
    }
    void fill(int x, int y, int w, int h, Rgb c) {
        for (int j = y; j < y + h; ++j)
            for (int i = x; i < x + w; ++i) set(i, j, c);
    }
    void text(int x, int y, const std::string &s) {
        for (char c : s) {
            const std::uint8_t *rows = glyph(c);
            for (int j = 0; j < kGlyphHeight; ++j)
                for (int i = 0; i < kGlyphWidth; ++i)
                    if (rows[j] & (4 >> i))
                        fill(x + i * kGlyphScale, y + j * kGlyphScale, kGlyphScale, kGlyphScale, kInk);
            x += kGlyphAdvance;
        }
    }
};

// The legend: one entry per band, heaviest at the top, then no rain (0) and
// missing cells (-1, as the grid CSV writes them).
struct LegendEntry {
    Rgb colour;
    std::string label;
};
constexpr int kLegendMargin = 6, kSwatchWidth = 14, kSwatchHeight = 10, kEntryHeight = 14, kLabelGap = 4;

std::vector<LegendEntry> legendEntries(const std::vector<int> &bounds) {
    std::vector<LegendEntry> entries;
    for (std::size_t b = bounds.size(); b-- > 0;)
        entries.push_back({bandColour(b, bounds.size()), std::to_string(bounds[b])});
    entries.push_back({kNoRain, "0"});
    entries.push_back({kMissing, "-1"});
    return entries;
}

Image drawPreview(const RapFileInfo &info, const std::vector<int> &bounds) {
    const std::vector<LegendEntry> entries = legendEntries(bounds);
    std::size_t longest = 0;
    for (const LegendEntry &e : entries) longest = std::max(longest, e.label.size());
    const int legendWidth =
        kLegendMargin + kSwatchWidth + kLabelGap + static_cast<int>(longest) * kGlyphAdvance + kLegendMargin;
    const int legendHeight = 2 * kLegendMargin + static_cast<int>(entries.size()) * kEntryHeight;
    const int nx = info.nx, ny = info.ny;

    Image image{nx + 1 + legendWidth, std::max(ny, legendHeight), {}};
    image.rgb.assign(static_cast<std::size_t>(std::int64_t{image.width} * image.height * 3), 255);
    image.fill(0, 0, image.width, image.height, kPaper);

    // North up and east right: rows run south from lat0 unless dLat is
    // negative, columns east from lon0 unless dLon is negative.
    const bool flipRows = info.dLat < 0, flipColumns = info.dLon < 0;
    for (int j = 0; j < ny; ++j) {
        const int y = flipRows ? ny - 1 - j : j;
        const std::int16_t *row = info.grid + std::int64_t{j} * nx;
        for (int i = 0; i < nx; ++i) image.set(flipColumns ? nx - 1 - i : i, y, cellColour(row[i], bounds));
    }
    image.fill(nx, 0, 1, image.height, kInk);  // the field's edge

    int y = kLegendMargin;
    const int x = nx + 1 + kLegendMargin;
    for (const LegendEntry &e : entries) {
        image.fill(x, y, kSwatchWidth, kSwatchHeight, kInk);
        image.fill(x + 1, y + 1, kSwatchWidth - 2, kSwatchHeight - 2, e.colour);
        image.text(x + kSwatchWidth + kLabelGap, y, e.label);
        y += kEntryHeight;
    }
    return image;
}

}  // namespace

int runPreview(const std::string &file, int index, const std::string &out) {
    RapRecord record = rapfOpenRecord(file.c_str());
    if (!record) return fail("cannot read " + file);
    const int result = rapfGet(record.get(), index);
    endDiagnosticLine(result);
    if (result != RAPF_OK)
        return fail("cannot decode time index " + std::to_string(index) + " of " + file + ": " +
                    rapfResultText(result));
    if (rapfCellCount(record.get()) == 0) return fail(file + " has a grid of no cells");

    const Image image = drawPreview(*record, bandBounds(*record));
    record.reset();

    std::FILE *fp = std::fopen(out.c_str(), "wb");
    if (fp == nullptr) return fail("cannot create " + out + ": " + errorText(errno));
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width);
    png.height = static_cast<png_uint_32>(image.height);
    png.format = PNG_FORMAT_RGB;
    const bool written = png_image_write_to_stdio(&png, fp, 0, image.rgb.data(), 0, nullptr) != 0;
    const std::string pngMessage = png.message;
    png_image_free(&png);
    const bool closed = std::fclose(fp) == 0;
    if (!written) return fail("cannot write " + out + ": " + pngMessage);
    if (!closed) return fail("cannot write " + out + ": " + errorText(errno));
    return kExitOk;
}

}  // namespace tool
