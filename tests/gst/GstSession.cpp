#include "GstSession.h"

#include <fcntl.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

bool onPath(const char* program) {
    const char* path = std::getenv("PATH");
    std::string rest = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= rest.size()) {
        const size_t end = rest.find(':', start);
        const std::string folder = rest.substr(start, end - start);
        if (!folder.empty() && access((folder + "/" + program).c_str(), X_OK) == 0) {
            return true;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return false;
}

// The Xvfb and the runtime folder this process made, gone when it ends.
pid_t xvfb = -1;
std::string runtimeFolder;

void stopXvfb() {
    if (xvfb > 0) {
        kill(xvfb, SIGTERM);
        waitpid(xvfb, nullptr, 0);
        xvfb = -1;
    }
    if (!runtimeFolder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(runtimeFolder, ignored);
        runtimeFolder.clear();
    }
}

// Xvfb picks the first free display itself and writes its number to the
// descriptor -displayfd names, once it accepts clients: no race with another
// engineer's or test's server for a display number.
std::string startXvfb() {
    int fds[2];
    if (pipe(fds) != 0) {
        return "cannot make a pipe for Xvfb";
    }
    xvfb = fork();
    if (xvfb == 0) {
        // A test killed for its time takes its server with it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        close(fds[0]);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        const std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
               "320x240x24", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    if (xvfb < 0) {
        close(fds[0]);
        return "cannot fork for Xvfb";
    }
    std::string number;
    pollfd wait{fds[0], POLLIN, 0};
    char c = 0;
    while (poll(&wait, 1, 20000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') {
        number += c;
    }
    close(fds[0]);
    if (number.empty()) {
        stopXvfb();
        return "Xvfb did not start";
    }
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return "";
}

std::string setUp() {
    if (!onPath("Xvfb")) {
        return "Xvfb is not installed (scripts/install-deps.sh installs it)";
    }
    std::atexit(stopXvfb);
    // A runtime folder of its own: GStreamer's GL and Mesa look for one.
    if (std::getenv("XDG_RUNTIME_DIR") == nullptr) {
        char folder[] = "/tmp/gst-tests-XXXXXX";
        if (mkdtemp(folder) == nullptr) {
            return "cannot make a runtime folder";
        }
        setenv("XDG_RUNTIME_DIR", folder, 1);
        runtimeFolder = folder;
    }
    std::string started = startXvfb();
    if (!started.empty()) {
        return started;
    }
    setenv("GST_GL_PLATFORM", "egl", 1);
    setenv("GST_GL_API", "gles2", 1);
    setenv("GST_GL_WINDOW", "x11", 1);
    setenv("GST_PLUGIN_PATH", GST_ELEMENT_DIR, 1);
    // A registry of the build's own, scanned in this process: a sanitized
    // element loads only where the sanitizer's runtime is.
    setenv("GST_REGISTRY", GST_TEST_REGISTRY, 1);
    setenv("GST_REGISTRY_FORK", "no", 1);
    gst_init(nullptr, nullptr);
    GstElementFactory* factory = gst_element_factory_find("glpluginfilter");
    if (factory == nullptr) {
        return "GStreamer does not find glpluginfilter in " GST_ELEMENT_DIR;
    }
    gst_object_unref(factory);
    for (const char* needed : {"glupload", "gldownload", "appsrc", "appsink"}) {
        GstElementFactory* other = gst_element_factory_find(needed);
        if (other == nullptr) {
            return std::string("GStreamer has no ") + needed +
                   " (gstreamer1.0-gl, gstreamer1.0-plugins-base)";
        }
        gst_object_unref(other);
    }
    return "";
}

}  // namespace

const std::string& gstUnavailable() {
    static const std::string reason = setUp();
    return reason;
}

TestPipeline::TestPipeline(const std::string& description) {
    GError* error = nullptr;
    pipeline_ = gst_parse_launch(description.c_str(), &error);
    if (error != nullptr) {
        report_.errors.push_back(std::string("parse: ") + error->message);
        g_error_free(error);
    }
    if (pipeline_ != nullptr) {
        source_ = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
        sink_ = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
    }
}

TestPipeline::~TestPipeline() {
    stop();
    if (source_ != nullptr) {
        gst_object_unref(source_);
    }
    if (sink_ != nullptr) {
        gst_object_unref(sink_);
    }
    if (pipeline_ != nullptr) {
        gst_object_unref(pipeline_);
    }
}

GstElement* TestPipeline::element(const char* name) const {
    GstElement* found = gst_bin_get_by_name(GST_BIN(pipeline_), name);
    if (found != nullptr) {
        gst_object_unref(found);  // the pipeline keeps it
    }
    return found;
}

void TestPipeline::setFrameSize(int width, int height) {
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "RGBA", "width",
                                        G_TYPE_INT, width, "height", G_TYPE_INT, height,
                                        "framerate", GST_TYPE_FRACTION, 30, 1, nullptr);
    gst_app_src_set_caps(GST_APP_SRC(source_), caps);
    gst_caps_unref(caps);
}

bool TestPipeline::play() {
    if (pipeline_ == nullptr) {
        return false;
    }
    g_object_set(source_, "format", GST_FORMAT_TIME, nullptr);
    return gst_element_set_state(pipeline_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
}

void TestPipeline::push(const Image& frame, uint64_t index) {
    GstBuffer* buffer = gst_buffer_new_memdup(frame.rgba.data(), frame.rgba.size());
    GST_BUFFER_PTS(buffer) = index * GST_SECOND / 30;
    GST_BUFFER_DURATION(buffer) = GST_SECOND / 30;
    pushBuffer(buffer);
}

void TestPipeline::pushBuffer(GstBuffer* buffer) {
    gst_app_src_push_buffer(GST_APP_SRC(source_), buffer);
}

Image TestPipeline::pull() {
    Image frame;
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), 10 * GST_SECOND);
    if (sample == nullptr) {
        return frame;
    }
    GstVideoInfo info;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
        gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        frame.width = GST_VIDEO_INFO_WIDTH(&info);
        frame.height = GST_VIDEO_INFO_HEIGHT(&info);
        const auto row = static_cast<size_t>(frame.width) * 4;
        const auto stride = static_cast<size_t>(GST_VIDEO_INFO_PLANE_STRIDE(&info, 0));
        for (int y = 0; y < frame.height; ++y) {
            const uint8_t* start = map.data + stride * static_cast<size_t>(y);
            frame.rgba.insert(frame.rgba.end(), start, start + row);
        }
        gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    return frame;
}

void TestPipeline::finish() {
    gst_app_src_end_of_stream(GST_APP_SRC(source_));
    const gint64 deadline = g_get_monotonic_time() + gint64{20} * G_USEC_PER_SEC;
    while (!ended_ && report_.errors.empty() && g_get_monotonic_time() < deadline) {
        drain(GST_SECOND / 10);
    }
    if (!ended_ && report_.errors.empty()) {
        report_.errors.emplace_back("no end of stream within 20 s");
    }
}

void TestPipeline::drain(GstClockTime wait) {
    GstBus* bus = gst_element_get_bus(pipeline_);
    for (;;) {
        GstMessage* message = gst_bus_timed_pop_filtered(
            bus, wait,
            static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR | GST_MESSAGE_WARNING));
        if (message == nullptr) {
            break;
        }
        GError* error = nullptr;
        gchar* debug = nullptr;
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            gst_message_parse_error(message, &error, &debug);
            report_.errors.push_back(std::string(error->message) + " | " +
                                     (debug != nullptr ? debug : ""));
            wait = 0;
        } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
            gst_message_parse_warning(message, &error, &debug);
            report_.warnings.push_back(std::string(error->message) + " | " +
                                       (debug != nullptr ? debug : ""));
        } else {
            ended_ = true;
        }
        if (error != nullptr) {
            g_error_free(error);
        }
        g_free(debug);
        gst_message_unref(message);
    }
    gst_object_unref(bus);
}

const BusReport& TestPipeline::report(double seconds) {
    if (pipeline_ != nullptr) {
        drain(static_cast<GstClockTime>(seconds * GST_SECOND));
    }
    return report_;
}

void TestPipeline::stop() {
    if (pipeline_ != nullptr) {
        gst_element_set_state(pipeline_, GST_STATE_NULL);
    }
}
