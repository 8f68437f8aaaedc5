// preview: one time slice as a PNG image, one pixel per cell, north up, with
// the time stamp, the field's edges in degrees and a legend of the colour
// scale to the right of the field.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Animate.h"
#include "Arguments.h"
#include "Command.h"
#include "Declarations.h"
#include "GridCsv.h"
#include "Input.h"
#include "Output.h"
#include "Placing.h"
#include "Report.h"
#include "TextFormat.h"
#include "TimeChoice.h"

#ifdef MIZOREL_HAVE_PREVIEW
#include <png.h>
#endif

namespace tool {

namespace {

struct PreviewArgs {
    TimeChoice time;
    Declarations declared;
    DatumChoice datum = DatumChoice::kAuto;
    std::vector<std::string> operands;  // FILE INDEX OUT.png, or FILE OUT.png with --time
};

#ifdef MIZOREL_HAVE_PREVIEW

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
std::vector<int> bandBounds(const ReaderPart &part) {
    std::vector<int> values;
    for (int i = 0; i < part.nLevels; ++i)
        if (part.levels[i] > 0) values.push_back(part.levels[i]);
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

// Digits, signs, the few capitals of the labels and the letters of units, 3 x 5 pixels (bit 4 the
// left column), drawn at twice that size.
constexpr int kGlyphWidth = 3, kGlyphHeight = 5, kGlyphScale = 2, kGlyphAdvance = 8;
const std::uint8_t *glyph(char c) {
    static const std::uint8_t digits[10][kGlyphHeight] = {
        {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
        {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}};
    struct Named {
        char c;
        std::uint8_t rows[kGlyphHeight];
    };
    static const Named others[] = {
        {'-', {0, 0, 7, 0, 0}}, {'.', {0, 0, 0, 0, 2}}, {':', {0, 2, 0, 2, 0}}, {' ', {0, 0, 0, 0, 0}},
        {'A', {2, 5, 7, 5, 5}}, {'C', {7, 4, 4, 4, 7}}, {'E', {7, 4, 6, 4, 7}}, {'L', {4, 4, 4, 4, 7}},
        {'N', {5, 7, 7, 7, 5}}, {'S', {3, 4, 2, 1, 6}}, {'T', {7, 2, 2, 2, 2}}, {'U', {5, 5, 5, 5, 7}},
        {'V', {5, 5, 5, 5, 2}}, {'W', {5, 5, 7, 7, 5}}, {'Z', {7, 1, 2, 4, 7}}, {'O', {7, 5, 5, 5, 7}},
        {'+', {0, 2, 7, 2, 0}}, {'/', {1, 1, 2, 4, 4}}, {'m', {0, 6, 7, 5, 5}}, {'h', {4, 4, 6, 5, 5}},
        {'s', {0, 3, 4, 1, 6}}, {'P', {7, 5, 7, 4, 4}}, {'G', {7, 4, 5, 5, 7}},
    };
    if (c >= '0' && c <= '9') return digits[c - '0'];
    for (const Named &n : others)
        if (n.c == c) return n.rows;
    return others[3].rows;  // a blank for anything else
}

struct Image {
    int width = 0, height = 0;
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
// The value the colours stand for without a unit: the cells as the grid
// CSV writes them. With one, the legend is titled with the unit.
const char kLegendTitle[] = "CELL VALUE";

bool isRawLevels(const Quantity &q) {
    return q.unit == QuantityUnit::kRawLevel && q.scale == 1.0 && q.offset == 0.0;
}

std::string boundLabel(int bound, const Quantity &q) {
    if (isRawLevels(q)) return std::to_string(bound);
    std::string label;
    appendGeneral6(label, bound * q.scale + q.offset);
    return label;
}

std::vector<LegendEntry> legendEntries(const std::vector<int> &bounds, const Quantity &quantity) {
    std::vector<LegendEntry> entries;
    for (std::size_t b = bounds.size(); b-- > 0;)
        entries.push_back({bandColour(b, bounds.size()), boundLabel(bounds[b], quantity)});
    entries.push_back({kNoRain, "0"});
    entries.push_back({kMissing, "-1"});
    return entries;
}

std::string degreesLabel(char side, double degrees) {
    std::string text(1, side);
    text += ' ';
    appendFixed6(text, degrees);
    return text;
}

// The datum the edges are on, by its EPSG code ("NO EPSG" for an earth of
// its own, which a GRIB2 file may state).
std::string datumLabel(const Datum &datum) {
    return datum.epsg > 0 ? "EPSG:" + std::to_string(datum.epsg) : std::string("NO EPSG");
}

// The caption above the legend: the part's time stamp, the outer edges of
// the field (north, south, west, east) in degrees, and their datum.
std::vector<std::string> captionLines(const ReaderGrid &grid, const ReaderPart &part, const TimeZone &zone,
                                      const Datum &datum) {
    const std::string time = timeText(part.time, zone);
    const GeometryEdges edges = geometryOuterEdges(grid);
    return {time,
            degreesLabel('N', edges.north),
            degreesLabel('S', edges.south),
            degreesLabel('W', edges.west),
            degreesLabel('E', edges.east),
            datumLabel(datum)};
}

// The field of a decoded part: its cells row by row, nx to a row.
struct Field {
    ReaderGrid grid;
    ReaderPart part;
    std::vector<std::int16_t> cells;
    TimeZone zone;
    Quantity quantity;
    Datum datum;
};

Image drawPreview(const Field &field, const std::vector<int> &bounds) {
    const ReaderGrid &grid = field.grid;
    const std::vector<LegendEntry> entries = legendEntries(bounds, field.quantity);
    const std::vector<std::string> caption = captionLines(grid, field.part, field.zone, field.datum);
    const std::string unit = unitText(field.quantity);
    const std::string title = unit.empty() ? std::string(kLegendTitle) : unit;
    std::size_t longest = title.size();
    for (const std::string &line : caption) longest = std::max(longest, line.size());
    std::size_t longestLabel = 0;
    for (const LegendEntry &e : entries) longestLabel = std::max(longestLabel, e.label.size());
    const int textWidth = static_cast<int>(longest) * kGlyphAdvance;
    const int legendWidth =
        kLegendMargin +
        std::max(textWidth, kSwatchWidth + kLabelGap + static_cast<int>(longestLabel) * kGlyphAdvance) +
        kLegendMargin;
    const int legendHeight =
        2 * kLegendMargin + static_cast<int>(caption.size() + 2 + entries.size()) * kEntryHeight;
    const int nx = grid.nx, ny = grid.ny;

    Image image{nx + 1 + legendWidth, std::max(ny, legendHeight), {}};
    image.rgb.assign(static_cast<std::size_t>(std::int64_t{image.width} * image.height * 3), 255);
    image.fill(0, 0, image.width, image.height, kPaper);

    // North up and east right: rows run south from lat0 unless dLat is
    // negative, columns east from lon0 unless dLon is negative.
    const bool flipRows = grid.dLat < 0, flipColumns = grid.dLon < 0;
    for (int j = 0; j < ny; ++j) {
        const int y = flipRows ? ny - 1 - j : j;
        const std::int16_t *row = field.cells.data() + std::int64_t{j} * nx;
        for (int i = 0; i < nx; ++i) image.set(flipColumns ? nx - 1 - i : i, y, cellColour(row[i], bounds));
    }
    image.fill(nx, 0, 1, image.height, kInk);  // the field's edge

    int y = kLegendMargin;
    const int x = nx + 1 + kLegendMargin;
    for (const std::string &line : caption) {
        image.text(x, y, line);
        y += kEntryHeight;
    }
    y += kEntryHeight;
    image.text(x, y, title);
    y += kEntryHeight;
    for (const LegendEntry &e : entries) {
        image.fill(x, y, kSwatchWidth, kSwatchHeight, kInk);
        image.fill(x + 1, y + 1, kSwatchWidth - 2, kSwatchHeight - 2, e.colour);
        image.text(x + kSwatchWidth + kLabelGap, y, e.label);
        y += kEntryHeight;
    }
    return image;
}

int runPreview(const PreviewArgs &args) {
    const bool byStamp = args.time.stamp.has_value();
    if (args.operands.size() != (byStamp ? 2u : 3u))
        throw UsageError{byStamp ? "preview --time wants FILE OUT.png" : "preview wants FILE INDEX OUT.png"};
    const std::string &file = args.operands.front();
    const std::string &out = args.operands.back();
    const std::string indexText = byStamp ? std::string() : args.operands[1];
    if (!byStamp) parseIndex(indexText);
    refuseInputAsOutput(out, {file});

    Image image;
    {
        const std::unique_ptr<InputFile> input = openInput(file);
        const TimeZone zone = zoneOfInput(*input, args.declared);
        const std::int32_t index = chooseIndex(*input, args.time, indexText, input->partCount(), zone);
        Field field{input->grid(index),
                    input->part(index),
                    {},
                    zone,
                    quantityOfInput(*input, index, args.declared),
                    placeOfFile(*input, args.datum).datum};
        if (field.grid.nx <= 0 || field.grid.ny <= 0) throw Failure{file + " has a grid of no cells"};
        field.cells.resize(static_cast<std::size_t>(field.grid.nx) * static_cast<std::size_t>(field.grid.ny));
        input->clearMessages();
        input->checkDecoded(index, readerDecodeWindow(input->reader(), index,
                                                      ReaderWindow{0, field.grid.ny, 0, field.grid.nx},
                                                      field.cells.data(), field.grid.nx));
        image = drawPreview(field, bandBounds(field.part));
    }

    Output output(out);
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width);
    png.height = static_cast<png_uint_32>(image.height);
    png.format = PNG_FORMAT_RGB;
    const bool written = png_image_write_to_stdio(&png, output.file(), 0, image.rgb.data(), 0, nullptr) != 0;
    const std::string pngMessage = png.message;
    png_image_free(&png);
    if (!written) throw Failure{"cannot write " + out + ": " + pngMessage};
    output.commit(0);
    return kExitOk;
}
#endif

AnimateArgs animateArgsOf(const std::vector<std::string> &operands, const std::string &time,
                          const DeclarationTexts &declared, const EventTexts &event) {
    if (!time.empty()) throw UsageError{"--animate takes --from and --to, not --time"};
    if (operands.size() < 2) throw UsageError{"preview --animate wants FILE... OUT.gif|OUT.mp4"};
    return AnimateArgs{
        {operands.begin(), operands.end() - 1}, operands.back(), declarationsOf(declared), event};
}

CommandRun declarePreview(CLI::App &command) {
    struct Typed {
        PreviewArgs args;
        std::string time, datum;
        DeclarationTexts declared;
        bool animate = false;
        EventTexts event;
    };
    auto typed = std::make_shared<Typed>();
    addTimeOption(command, typed->time);
    addDeclarationOptions(command, typed->declared, DeclarationOptions::kUnitAndZone);
    addDatumOption(command, typed->datum);
    command.add_flag("--animate", typed->animate,
                     "The time steps of FILE... as OUT.gif or OUT.mp4, one frame each");
    addEventOptions(command, typed->event);
    command.add_option("operands", typed->args.operands)->group("");
    return [typed] {
        if (typed->animate)
            return runAnimate(
                animateArgsOf(typed->args.operands, typed->time, typed->declared, typed->event));
        if (!typed->event.from.empty() || !typed->event.to.empty())
            throw UsageError{"--from and --to go with --animate"};
#ifdef MIZOREL_HAVE_PREVIEW
        typed->args.time = timeChoiceOf(typed->time);
        typed->args.declared = declarationsOf(typed->declared);
        typed->args.datum = datumChoiceOf(typed->datum);
        return runPreview(typed->args);
#else
        // The Windows builds have no picture writer; the command says so.
        return fail("preview is not available in this build");
#endif
    };
}

}  // namespace

const Command kPreviewCommand{
    "preview", "Draw a time slice of a RAP or GRIB2 file as a PNG image",
    "Usage: mizorel preview FILE INDEX OUT.png\n"
    "       mizorel preview --time TIME FILE OUT.png\n"
    "       (either also with [--datum tokyo|wgs84|auto])\n"
    "       mizorel preview --animate [--from TIME] [--to TIME] FILE... OUT.gif|OUT.mp4",
    "One pixel per cell, north up: no rain white, rain on a sequential colour\n"
    "scale, missing (negative) cells grey. Right of the field: the part's time\n"
    "stamp, the field's outer edges in degrees (N, S, W, E), the EPSG code of\n"
    "their datum (RAP files before 2003-06-01 lie on the Tokyo datum, 4301;\n"
    "--datum overrides; NO EPSG for an earth a GRIB2 file states of its own)\n"
    "and a legend of the\n"
    "scale, titled with the unit (--unit; CELL VALUE for raw level values, the\n"
    "default), each entry labelled with the lowest value it stands for, in that\n"
    "unit (-1: missing). OUT.png may be '-' for standard output.\n"
    "--animate: the time steps of the files within --from and --to, in time\n"
    "order, one frame each (two a second) of an animated GIF or an MP4 video,\n"
    "each with its time and unit written beside the field, on the rainfall\n"
    "scale of 'mizorel style' (dry white, missing grey).",
    declarePreview};

}  // namespace tool
