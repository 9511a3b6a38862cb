#ifndef TESTS_GST_SESSION_H
#define TESTS_GST_SESSION_H

#include <gst/gst.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Image.h"

// GStreamer 1.22's GL needs a window system here (its surfaceless and GBM
// windows want a DRM device): the tests start an Xvfb of their own on a free
// display, run GLES through EGL on it, and find the element in the build
// folder. Everything is set up once a process, before gst_init.
// Returns "" when GStreamer with the element is ready, else why not.
const std::string& gstUnavailable();

// What a pipeline said on its bus while it ran.
struct BusReport {
    std::vector<std::string> errors;  // message, then the debug text
    std::vector<std::string> warnings;
};

// A pipeline from a gst-launch description holding an appsrc named "src"
// and, where it has one, an appsink named "sink".
class TestPipeline {
public:
    explicit TestPipeline(const std::string& description);
    // Stopped, and waited for until GStreamer's own threads let it go too.
    ~TestPipeline();
    TestPipeline(const TestPipeline&) = delete;
    TestPipeline& operator=(const TestPipeline&) = delete;

    GstElement* element(const char* name) const;
    // The appsrc's caps for RGBA frames of this size in system memory.
    void setFrameSize(int width, int height);
    // Starts the pipeline; false when it failed at once.
    bool play();
    // Pushes one RGBA frame (system memory) through the appsrc.
    void push(const Image& frame, uint64_t index);
    // Pushes a buffer as it is, with the appsrc's caps as they are.
    void pushBuffer(GstBuffer* buffer);
    // The next frame from the appsink, or an empty picture when none came
    // within a few seconds or the pipeline failed.
    Image pull();
    // Ends the stream and waits for its end or an error.
    void finish();
    // Everything on the bus up to now, waiting up to `seconds` for an error.
    const BusReport& report(double seconds = 0.0);
    void stop();

    GstElement* pipeline() const { return pipeline_; }

private:
    void drain(GstClockTime wait);

    GstElement* pipeline_ = nullptr;
    GstElement* source_ = nullptr;
    GstElement* sink_ = nullptr;
    BusReport report_;
    bool ended_ = false;
};

#endif  // TESTS_GST_SESSION_H
