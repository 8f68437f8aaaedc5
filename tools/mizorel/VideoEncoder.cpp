// The encoder of preview --animate through FFmpeg (VideoApi.h): the module
// mizorel_video.so, which the tool loads only to write an animation.
#include <algorithm>
#include <cstddef>
#include <map>
#include <vector>

#include "VideoApi.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

struct VideoEncoder;

namespace {

// What stops the encoder, said to the tool as why.
struct VideoFailure {
    std::string why;
};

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
    Encoder(const std::string &destination, std::FILE *fp, bool gif, int width, int height,
            int framesPerSecond)
        : gif_(gif), frameWidth_(width), frameHeight_(height) {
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
        if (codec == nullptr) throw VideoFailure{std::string("FFmpeg has no ") + muxer + " encoder"};
        AVStream *stream = avformat_new_stream(format_.context, nullptr);
        if (stream == nullptr) throw VideoFailure{"cannot make the video stream"};
        codec_.context = avcodec_alloc_context3(codec);
        AVCodecContext *c = codec_.context;
        // Even sizes for the 4:2:0 chroma of a video.
        width_ = gif ? width : (width + 1) / 2 * 2;
        height_ = gif ? height : (height + 1) / 2 * 2;
        c->width = width_;
        c->height = height_;
        c->time_base = AVRational{1, framesPerSecond};
        c->framerate = AVRational{framesPerSecond, 1};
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
        if (format_.context->pb == nullptr) throw VideoFailure{"cannot write " + destination};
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
            if (scaler_ == nullptr) throw VideoFailure{"cannot convert the frames"};
        }
    }
    ~Encoder() { sws_freeContext(scaler_); }
    Encoder(const Encoder &) = delete;
    Encoder &operator=(const Encoder &) = delete;

    void add(const std::uint8_t *rgb) {
        check(av_frame_make_writable(frame_.frame), "out of memory");
        if (gif_) {
            // The palette: every colour of the frame, which has few.
            std::map<std::uint32_t, std::uint8_t> palette;
            auto *colours = reinterpret_cast<std::uint32_t *>(frame_.frame->data[1]);
            std::fill(colours, colours + 256, 0xFF000000u);
            for (int y = 0; y < height_; ++y)
                for (int x = 0; x < width_; ++x) {
                    const std::uint8_t *c =
                        rgb + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                               static_cast<std::size_t>(x)) *
                                  3;
                    const std::uint32_t argb =
                        0xFF000000u | (std::uint32_t{c[0]} << 16) | (std::uint32_t{c[1]} << 8) | c[2];
                    auto found = palette.find(argb);
                    if (found == palette.end()) {
                        if (palette.size() == 256) throw VideoFailure{"a frame holds more than 256 colours"};
                        const auto index = static_cast<std::uint8_t>(palette.size());
                        colours[index] = argb;
                        found = palette.emplace(argb, index).first;
                    }
                    frame_.frame->data[0][y * frame_.frame->linesize[0] + x] = found->second;
                }
        } else {
            // The frame on white, its size made even.
            std::vector<std::uint8_t> even(
                static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 3, 255);
            const std::size_t row = static_cast<std::size_t>(frameWidth_) * 3;
            for (int y = 0; y < frameHeight_; ++y)
                std::copy(rgb + static_cast<std::size_t>(y) * row,
                          rgb + static_cast<std::size_t>(y + 1) * row,
                          even.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(y) *
                                                                     static_cast<std::size_t>(width_) * 3));
            const std::uint8_t *planes[1] = {even.data()};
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
        if (result < 0) throw VideoFailure{what + ": " + avText(result)};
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
    int frameWidth_, frameHeight_;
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

struct VideoEncoder {
    Encoder encoder;
};

namespace {

template <typename Step>
bool guarded(std::string *why, Step step) {
    try {
        step();
        return true;
    } catch (const VideoFailure &failure) {
        *why = failure.why;
    } catch (const std::bad_alloc &) {
        *why = "out of memory";
    }
    return false;
}

const VideoApi kApi = {
    kVideoApiVersion,
    [](std::FILE *fp, const std::string &destination, bool gif, int width, int height, int framesPerSecond,
       std::string *why) -> VideoEncoder * {
        VideoEncoder *made = nullptr;
        guarded(why, [&] {
            made = new VideoEncoder{{destination, fp, gif, width, height, framesPerSecond}};
        });
        return made;
    },
    [](VideoEncoder *video, const std::uint8_t *rgb, std::string *why) {
        return guarded(why, [&] { video->encoder.add(rgb); });
    },
    [](VideoEncoder *video, std::string *why) { return guarded(why, [&] { video->encoder.finish(); }); },
    [](VideoEncoder *video) { delete video; },
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const VideoApi *mizorelVideoApi() { return &kApi; }
