// preview --animate: the time steps of an event as an animated GIF or an MP4
// video, one frame per step, each frame the field on the rainfall scale
// (RainScale.h) with the step's time and the unit in DejaVu Sans beside it.
// Encoded by FFmpeg's libraries (libavcodec, libavformat, libswscale) in the
// module mizorel_video.so (VideoApi.h), loaded only to write an animation.
#ifndef MIZOREL_TOOL_ANIMATE_H
#define MIZOREL_TOOL_ANIMATE_H

#include <string>
#include <vector>

#include "Declarations.h"
#include "EventSteps.h"

namespace tool {

struct AnimateArgs {
    std::vector<std::string> files;
    std::string output;  // OUT.gif or OUT.mp4
    Declarations declared;
    EventTexts event;
};

// The exit status; throws UsageError and Failure as the commands do.
int runAnimate(const AnimateArgs &args);

}  // namespace tool

#endif
