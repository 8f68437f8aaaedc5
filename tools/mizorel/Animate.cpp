#include "Animate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>

#include "Output.h"
#include "RainScale.h"
#include "Report.h"

#ifdef MIZOREL_HAVE_ANIMATION
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}
#include <ft2build.h>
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

// ---- FFmpeg ----

struct FormatContext {
    AVFormatContext *context = nullptr;
    ~FormatContext() {
        if (context != nullptr) {
            if (context->pb != nullptr) {
                av_free(context->pb->buffer);
                avio_context_free(&context->pb);
            }
            avformat_free_context(context);
        }
    }
};
struct CodecContext {
    AVCodecContext *context = nullptr;
    ~CodecContext() { avcodec_free_context(&context); }
};
struct FrameBuffer {
    AVFrame *frame = av_frame_alloc();
    ~FrameBuffer() { av_frame_free(&frame); }
};
struct PacketBuffer {
    AVPacket *packet = av_packet_alloc();
    ~PacketBuffer() { av_packet_free(&packet); }
};

std::string avText(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

// FFmpeg writes through the tool's Output (a temporary file renamed into place).
int writePacket(void *opaque, std::uint8_t *data, int size) {
    std::FILE *fp = static_cast<std::FILE *>(opaque);
    return std::fwrite(data, 1, static_cast<std::size_t>(size), fp) == static_cast<std::size_t>(size)
               ? size
               : AVERROR(EIO);
}
std::int64_t seekOutput(void *opaque, std::int64_t offset, int whence) {
    std::FILE *fp = static_cast<std::FILE *>(opaque);
    if (whence & AVSEEK_SIZE) return -1;
    if (std::fflush(fp) != 0 || fseeko(fp, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE) != 0)
        return -1;
    return static_cast<std::int64_t>(ftello(fp));
}

class Encoder {
  public:
    Encoder(const std::string &destination, std::FILE *fp, bool gif, int width, int height) : gif_(gif) {
        av_log_set_level(AV_LOG_ERROR);  // the encoders' reports are no one's business
        const char *muxer = gif ? "gif" : "mp4";
        check(avformat_alloc_output_context2(&format_.context, nullptr, muxer, nullptr),
              "cannot make the container");
        const AVCodec *codec = nullptr;
        if (gif) {
            codec = avcodec_find_encoder(AV_CODEC_ID_GIF);
        } else {
            codec = avcodec_find_encoder_by_name("libx264");
            if (codec == nullptr) codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
        }
        if (codec == nullptr) throw Failure{std::string("FFmpeg has no ") + muxer + " encoder"};
        AVStream *stream = avformat_new_stream(format_.context, nullptr);
        if (stream == nullptr) throw Failure{"cannot make the video stream"};
        codec_.context = avcodec_alloc_context3(codec);
        AVCodecContext *c = codec_.context;
        // Even sizes for the 4:2:0 chroma of a video.
        width_ = gif ? width : (width + 1) / 2 * 2;
        height_ = gif ? height : (height + 1) / 2 * 2;
        c->width = width_;
        c->height = height_;
        c->time_base = AVRational{1, kFramesPerSecond};
        c->framerate = AVRational{kFramesPerSecond, 1};
        c->pix_fmt = gif ? AV_PIX_FMT_PAL8 : AV_PIX_FMT_YUV420P;
        c->gop_size = 12;
        if (!gif) {
            c->bit_rate = 4000000;
            av_opt_set(c->priv_data, "crf", "18", 0);
            av_opt_set(c->priv_data, "preset", "medium", 0);
        }
        if (format_.context->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        check(avcodec_open2(c, codec, nullptr), "cannot open the encoder");
        check(avcodec_parameters_from_context(stream->codecpar, c), "cannot set the stream");
        stream->time_base = c->time_base;
        stream_ = stream;

        constexpr int kBufferSize = 1 << 16;
        auto *buffer = static_cast<unsigned char *>(av_malloc(kBufferSize));
        format_.context->pb =
            avio_alloc_context(buffer, kBufferSize, 1, fp, nullptr, writePacket, seekOutput);
        if (format_.context->pb == nullptr) throw Failure{"cannot write " + destination};
        AVDictionary *options = nullptr;
        if (gif) av_dict_set(&options, "loop", "0", 0);  // plays again and again
        const int header = avformat_write_header(format_.context, &options);
        av_dict_free(&options);
        check(header, "cannot write the header of " + destination);

        frame_.frame->format = c->pix_fmt;
        frame_.frame->width = width_;
        frame_.frame->height = height_;
        check(av_frame_get_buffer(frame_.frame, 0), "out of memory");
        if (!gif) {
            scaler_ = sws_getContext(width_, height_, AV_PIX_FMT_RGB24, width_, height_, AV_PIX_FMT_YUV420P,
                                     SWS_BICUBIC, nullptr, nullptr, nullptr);
            if (scaler_ == nullptr) throw Failure{"cannot convert the frames"};
        }
    }
    ~Encoder() { sws_freeContext(scaler_); }
    Encoder(const Encoder &) = delete;
    Encoder &operator=(const Encoder &) = delete;

    void add(const Frame &frame) {
        check(av_frame_make_writable(frame_.frame), "out of memory");
        if (gif_) {
            // The palette: every colour of the frame, which has few.
            std::map<std::uint32_t, std::uint8_t> palette;
            auto *colours = reinterpret_cast<std::uint32_t *>(frame_.frame->data[1]);
            std::fill(colours, colours + 256, 0xFF000000u);
            for (int y = 0; y < height_; ++y)
                for (int x = 0; x < width_; ++x) {
                    const RainColour c =
                        frame.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                                     static_cast<std::size_t>(x)];
                    const std::uint32_t argb =
                        0xFF000000u | (std::uint32_t{c.r} << 16) | (std::uint32_t{c.g} << 8) | c.b;
                    auto found = palette.find(argb);
                    if (found == palette.end()) {
                        if (palette.size() == 256) throw Failure{"a frame holds more than 256 colours"};
                        const auto index = static_cast<std::uint8_t>(palette.size());
                        colours[index] = argb;
                        found = palette.emplace(argb, index).first;
                    }
                    frame_.frame->data[0][y * frame_.frame->linesize[0] + x] = found->second;
                }
        } else {
            std::vector<std::uint8_t> rgb(
                static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 3, 255);
            for (int y = 0; y < frame.height; ++y)
                for (int x = 0; x < frame.width; ++x) {
                    const RainColour c =
                        frame.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(frame.width) +
                                     static_cast<std::size_t>(x)];
                    std::uint8_t *p = &rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                                            static_cast<std::size_t>(x)) *
                                           3];
                    p[0] = c.r;
                    p[1] = c.g;
                    p[2] = c.b;
                }
            const std::uint8_t *planes[1] = {rgb.data()};
            const int strides[1] = {width_ * 3};
            sws_scale(scaler_, planes, strides, 0, height_, frame_.frame->data, frame_.frame->linesize);
        }
        frame_.frame->pts = pts_++;
        send(frame_.frame);
    }

    void finish() {
        send(nullptr);
        check(av_write_trailer(format_.context), "cannot finish the animation");
        avio_flush(format_.context->pb);
    }

  private:
    static void check(int result, const std::string &what) {
        if (result < 0) throw Failure{what + ": " + avText(result)};
    }
    void send(AVFrame *frame) {
        check(avcodec_send_frame(codec_.context, frame), "cannot encode a frame");
        for (;;) {
            const int got = avcodec_receive_packet(codec_.context, packet_.packet);
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
            check(got, "cannot encode a frame");
            packet_.packet->duration = 1;  // each frame shows for one step of the time base
            av_packet_rescale_ts(packet_.packet, codec_.context->time_base, stream_->time_base);
            packet_.packet->stream_index = stream_->index;
            check(av_interleaved_write_frame(format_.context, packet_.packet), "cannot write a frame");
        }
    }

    bool gif_;
    int width_ = 0, height_ = 0;
    std::int64_t pts_ = 0;
    FormatContext format_;
    CodecContext codec_;
    FrameBuffer frame_;
    PacketBuffer packet_;
    AVStream *stream_ = nullptr;
    SwsContext *scaler_ = nullptr;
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
