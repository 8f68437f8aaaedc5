// The encoder of preview --animate as one table of functions: the module
// mizorel_video.so (VideoEncoder.cpp, FFmpeg's libavcodec, libavformat and
// libswscale), which the tool loads only to write an animation, so that its
// other commands never load FFmpeg and the hundred-odd libraries it brings,
// nor make the modules they load search them for every symbol.
#ifndef MIZOREL_TOOL_VIDEOAPI_H
#define MIZOREL_TOOL_VIDEOAPI_H

#include <cstdint>
#include <cstdio>
#include <string>

constexpr int kVideoApiVersion = 1;

struct VideoEncoder;

struct VideoApi {
    int version;
    // An animated GIF (gif) or an MP4 video of frames of width x height
    // pixels at framesPerSecond, written through fp (which an MP4 seeks),
    // named destination in messages; null, with why set, when it cannot be
    // started.
    VideoEncoder *(*open)(std::FILE *fp, const std::string &destination, bool gif, int width, int height,
                          int framesPerSecond, std::string *why);
    // One frame: width x height pixels, 3 bytes (red, green, blue) each, row
    // by row from the top. A GIF's frame holds at most 256 colours.
    bool (*add)(VideoEncoder *encoder, const std::uint8_t *rgb, std::string *why);
    // The frames held back and the trailer.
    bool (*finish)(VideoEncoder *encoder, std::string *why);
    void (*close)(VideoEncoder *encoder);
};

// The module's one exported symbol.
extern "C" const VideoApi *mizorelVideoApi();
using VideoApiFunction = const VideoApi *(*)();
constexpr char kVideoApiSymbol[] = "mizorelVideoApi";

#endif
