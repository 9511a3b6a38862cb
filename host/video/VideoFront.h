#ifndef HOST_VIDEO_FRONT_H
#define HOST_VIDEO_FRONT_H

#include <string>

#include "VideoCodec.h"
#include "VideoRequest.h"

// `filter-host video` in the executable: the video module loaded, and a
// video run through the host's workers and frame pipeline (FramePipeline.h)
// as `stream`'s frames are, with the module's decoder as the pipeline's
// source and its encoder as the sink. The output file, the crash report
// and the signal handlers are the executable's own: the module only turns
// bytes into frames and frames back into bytes.

// The codec of filter-host-video.so beside filter-host (a build tree), else
// in `installedFolder`, relative to filter-host's own folder. The module
// stays loaded: its objects and FFmpeg's threads live until the process
// ends. Throws HostError when there is none, it does not load, or it is of
// another version of VideoCodec.h.
const VideoCodec& loadVideoCodec(const std::string& installedFolder);

// Runs `request` with `codec`. Call before the process has threads: the
// workers are forked first. Throws HostError naming what failed, or
// PluginOptionRefused for an option the plug-in refused.
void filterVideo(const VideoRequest& request, const VideoCodec& codec);

#endif  // HOST_VIDEO_FRONT_H
