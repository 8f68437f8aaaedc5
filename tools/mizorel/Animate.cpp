#include "Animate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>

#include "Output.h"
#include "RainScale.h"
#include "Report.h"

#ifdef MIZOREL_HAVE_ANIMATION
#include <ft2build.h>

#include "ToolModule.h"
#include "VideoApi.h"
#include FT_FREETYPE_H
#endif

namespace tool {

#ifndef MIZOREL_HAVE_ANIMATION
int runAnimate(const AnimateArgs &) { return fail("preview --animate is not available in this build"); }
#else

namespace {

// Debian's fonts-dejavu-core.
constexpr char kFontPath[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr int kFontPixels = 15, kLineHeight = 22, kMargin = 10, kSwatch = 16, kPanelWidth = 230;
constexpr int kFramesPerSecond = 2;
constexpr RainColour kPaper{255, 255, 255}, kInk{30, 30, 30};
// Text is drawn in this many shades from paper to ink, so that a GIF's
// palette holds every colour of a frame exactly.
constexpr int kShades = 16;

bool endsWith(const std::string &text, const std::string &end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

struct Frame {
    int width = 0, height = 0;
    std::vector<RainColour> pixels;
    void fill(int x, int y, int w, int h, RainColour c) {
        for (int j = std::max(0, y); j < std::min(height, y + h); ++j)
            for (int i = std::max(0, x); i < std::min(width, x + w); ++i)
                pixels[static_cast<std::size_t>(j) * static_cast<std::size_t>(width) +
                       static_cast<std::size_t>(i)] = c;
    }
};

RainColour shade(int level) {
    auto mix = [level](std::uint8_t paper, std::uint8_t ink) {
        return static_cast<std::uint8_t>(paper + (ink - paper) * level / (kShades - 1));
    };
    return {mix(kPaper.r, kInk.r), mix(kPaper.g, kInk.g), mix(kPaper.b, kInk.b)};
}

class Font {
  public:
    Font() {
        if (FT_Init_FreeType(&library_) != 0) throw Failure{"cannot start FreeType"};
        if (FT_New_Face(library_, kFontPath, 0, &face_) != 0) {
            FT_Done_FreeType(library_);
            throw Failure{std::string("cannot load the font ") + kFontPath + " (Debian's fonts-dejavu-core)"};
        }
        FT_Set_Pixel_Sizes(face_, 0, kFontPixels);
    }
    ~Font() {
        FT_Done_Face(face_);
        FT_Done_FreeType(library_);
    }
    Font(const Font &) = delete;
    Font &operator=(const Font &) = delete;

    // Draws text with its baseline at y, on paper.
    void draw(Frame &frame, int x, int y, const std::string &text) const {
        for (char c : text) {
            if (FT_Load_Char(face_, static_cast<unsigned char>(c), FT_LOAD_RENDER) != 0) continue;
            const FT_GlyphSlot g = face_->glyph;
            for (unsigned row = 0; row < g->bitmap.rows; ++row)
                for (unsigned col = 0; col < g->bitmap.width; ++col) {
                    const int level = g->bitmap.buffer[row * static_cast<unsigned>(g->bitmap.pitch) + col] *
                                      (kShades - 1) / 255;
                    if (level == 0) continue;
                    frame.fill(x + g->bitmap_left + static_cast<int>(col),
                               y - g->bitmap_top + static_cast<int>(row), 1, 1, shade(level));
                }
            x += static_cast<int>(g->advance.x >> 6);
        }
    }

  private:
    FT_Library library_ = nullptr;
    FT_Face face_ = nullptr;
};

struct Panel {
    std::string time, unit;
    bool zoneKnown;
    const RainScale *scale;
};

int panelHeight(const RainScale &scale) {
    return kMargin * 2 + kLineHeight * (5 + static_cast<int>(scale.wet.size()));
}

void drawFrame(Frame &frame, const ReaderGrid &grid, const std::vector<float> &values, const Panel &panel,
               const Font &font) {
    std::fill(frame.pixels.begin(), frame.pixels.end(), kPaper);
    const bool flipRows = grid.dLat < 0, flipColumns = grid.dLon < 0;
    for (int j = 0; j < grid.ny; ++j)
        for (int i = 0; i < grid.nx; ++i) {
            const float v = values[static_cast<std::size_t>(j) * static_cast<std::size_t>(grid.nx) +
                                   static_cast<std::size_t>(i)];
            RainColour c = kPaper;
            if (std::isnan(v))
                c = kMissingColour;
            else
                panel.scale->colourOf(v, &c);
            frame.fill(flipColumns ? grid.nx - 1 - i : i, flipRows ? grid.ny - 1 - j : j, 1, 1, c);
        }
    frame.fill(grid.nx, 0, 1, frame.height, kInk);
    const int x = grid.nx + 1 + kMargin;
    int y = kMargin + kFontPixels;
    font.draw(frame, x, y, panel.time);
    y += kLineHeight;
    if (!panel.zoneKnown) {
        font.draw(frame, x, y, "time zone not stated");
        y += kLineHeight;
    }
    font.draw(frame, x, y, panel.unit);
    y += kLineHeight;
    auto entry = [&](RainColour c, const std::string &label) {
        frame.fill(x, y - kSwatch + 3, kSwatch, kSwatch, kInk);
        frame.fill(x + 1, y - kSwatch + 4, kSwatch - 2, kSwatch - 2, c);
        font.draw(frame, x + kSwatch + 6, y, label);
        y += kLineHeight;
    };
    for (std::size_t k = panel.scale->wet.size(); k-- > 0;)
        entry(panel.scale->wet[k].colour, panel.scale->wet[k].label);
    entry(kPaper, "dry");
    entry(kMissingColour, "missing");
}

// The encoder, in the module mizorel_video.so (FFmpeg), loaded here.
const VideoApi &videoApi() {
    static std::once_flag once;
    static const VideoApi *api = nullptr;
    static std::string why;
    std::call_once(once, [] {
        std::string tried;
        api = static_cast<const VideoApi *>(loadToolModule(
            "mizorel_video.so", kVideoApiSymbol,
            [](void *entry) -> const void * {
                const VideoApi *table = reinterpret_cast<VideoApiFunction>(entry)();
                return table != nullptr && table->version == kVideoApiVersion ? table : nullptr;
            },
            &tried));
        if (api == nullptr)
            why =
                "preview --animate needs the video module mizorel_video.so (FFmpeg), which cannot be "
                "loaded: " +
                tried;
    });
    if (api == nullptr) throw Failure{why};
    return *api;
}

class Encoder {
  public:
    Encoder(const std::string &destination, std::FILE *fp, bool gif, int width, int height)
        : api_(videoApi()), rgb_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3) {
        std::string why;
        encoder_ = api_.open(fp, destination, gif, width, height, kFramesPerSecond, &why);
        if (encoder_ == nullptr) throw Failure{why};
    }
    ~Encoder() { api_.close(encoder_); }
    Encoder(const Encoder &) = delete;
    Encoder &operator=(const Encoder &) = delete;

    void add(const Frame &frame) {
        for (std::size_t k = 0; k < frame.pixels.size(); ++k) {
            rgb_[k * 3] = frame.pixels[k].r;
            rgb_[k * 3 + 1] = frame.pixels[k].g;
            rgb_[k * 3 + 2] = frame.pixels[k].b;
        }
        std::string why;
        if (!api_.add(encoder_, rgb_.data(), &why)) throw Failure{why};
    }

    void finish() {
        std::string why;
        if (!api_.finish(encoder_, &why)) throw Failure{why};
    }

  private:
    const VideoApi &api_;
    std::vector<std::uint8_t> rgb_;
    VideoEncoder *encoder_ = nullptr;
};

}  // namespace

int runAnimate(const AnimateArgs &args) {
    if (args.files.empty()) throw UsageError{"preview --animate wants FILE... OUT.gif|OUT.mp4"};
    const bool gif = endsWith(args.output, ".gif");
    if (!gif && !endsWith(args.output, ".mp4"))
        throw UsageError{"preview --animate writes OUT.gif or OUT.mp4"};
    refuseInputAsOutput(args.output, args.files);
    const Event event = eventOf(args.files, args.declared, args.event);
    const ReaderGrid &grid = event.steps.front().grid;
    int height = grid.ny;
    for (const EventStep &step : event.steps) {
        if (step.grid.nx != grid.nx || step.grid.ny != grid.ny)
            throw Failure{"the time steps lie on grids of different sizes: animate each grid alone"};
        height = std::max(height, panelHeight(step.scale));
    }
    const Font font;
    Frame frame{grid.nx + 1 + kPanelWidth, height, {}};
    frame.pixels.assign(static_cast<std::size_t>(frame.width) * static_cast<std::size_t>(frame.height),
                        kPaper);

    Output output(args.output);
    if (writtenInPlace(args.output) && !gif)
        throw UsageError{"an MP4 video cannot be written to a pipe: name a file"};
    Encoder encoder(args.output, output.file(), gif, frame.width, frame.height);
    std::vector<float> values(static_cast<std::size_t>(grid.nx) * static_cast<std::size_t>(grid.ny));
    std::size_t openFile = event.files.size();
    std::unique_ptr<InputFile> input;
    for (const EventStep &step : event.steps) {
        if (step.file != openFile) {
            input = openInput(event.files[step.file]);
            openFile = step.file;
        }
        ReaderValueRule rule;
        if (input->format() == ReaderFormat::kRap)
            rule = ReaderValueRule{true, step.quantity.scale, step.quantity.offset};
        input->clearMessages();
        input->checkDecoded(step.part,
                            readerDecodeGridValues(input->reader(), step.part, rule, values.data()));
        const std::string unit =
            step.scale.unit.empty() ? std::string("raw level values, no unit") : step.scale.unit;
        drawFrame(frame, step.grid, values,
                  Panel{timeText(step.time, step.zone), unit, step.zone.known, &step.scale}, font);
        encoder.add(frame);
    }
    encoder.finish();
    output.commit(0);
    return kExitOk;
}

#endif

}  // namespace tool
