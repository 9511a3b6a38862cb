#include "GstSession.h"

#include <fcntl.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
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

// Xvfb must outlive every X connection of this process: GStreamer may
// still be closing a GL context's window on one of its own threads as main
// returns, and Xlib ends the whole process when the server goes under it. So
// no exit handler stops the server: a watcher, forked before GStreamer starts
// any thread, starts it and holds the read end of a pipe whose write end only
// this process has. The read sees its end once the kernel has closed this
// process's descriptors, every thread of it gone, however it ended (a crash,
// a kill for its time); only then does the watcher stop the server and
// remove the runtime folder.
[[noreturn]] void watchOver(int lifeline, int displayFd, const std::string& folder) {
    // A group of its own: a Ctrl-C or a kill of the test's group leaves the
    // server to the test for as long as the test runs.
    setpgid(0, 0);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    const pid_t watcher = getpid();
    const pid_t server = fork();
    if (server == 0) {
        // Whatever ends the watcher ends the server, never the other way.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != watcher) {
            _exit(127);
        }
        fcntl(displayFd, F_SETFD, 0);
        const std::string fd = std::to_string(displayFd);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
               "320x240x24", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The test then sees an end of file if the server never starts.
    close(displayFd);
    char byte = 0;
    for (;;) {
        const ssize_t n = read(lifeline, &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) {
            break;
        }
    }
    if (server > 0) {
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
    }
    if (!folder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    _exit(0);
}

// Xvfb picks the first free display itself and writes its number to the
// descriptor -displayfd names, once it accepts clients: no race with another
// engineer's or test's server for a display number.
std::string startXvfb(const std::string& folder) {
    int lifeline[2] = {-1, -1};
    int display[2] = {-1, -1};
    if (pipe2(lifeline, O_CLOEXEC) != 0) {
        return "cannot make a pipe for Xvfb";
    }
    if (pipe2(display, O_CLOEXEC) != 0) {
        close(lifeline[0]);
        close(lifeline[1]);
        return "cannot make a pipe for Xvfb";
    }
    const pid_t watcher = fork();
    if (watcher == 0) {
        close(lifeline[1]);
        close(display[0]);
        watchOver(lifeline[0], display[1], folder);
    }
    close(lifeline[0]);
    close(display[1]);
    if (watcher < 0) {
        close(lifeline[1]);
        close(display[0]);
        return "cannot fork for Xvfb";
    }
    // lifeline[1] stays open until the process ends: that is the watcher's
    // signal.
    std::string number;
    pollfd wait{display[0], POLLIN, 0};
    char c = 0;
    while (poll(&wait, 1, 20000) == 1 && read(display[0], &c, 1) == 1 && c != '\n') {
        number += c;
    }
    close(display[0]);
    if (number.empty()) {
        close(lifeline[1]);
        return "Xvfb did not start";
    }
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return "";
}

std::string setUp() {
    if (!onPath("Xvfb")) {
        return "Xvfb is not installed (scripts/install-deps.sh installs it)";
    }
    // A runtime folder of its own: GStreamer's GL and Mesa look for one.
    std::string runtimeFolder;
    if (std::getenv("XDG_RUNTIME_DIR") == nullptr) {
        char folder[] = "/tmp/gst-tests-XXXXXX";
        if (mkdtemp(folder) == nullptr) {
            return "cannot make a runtime folder";
        }
        setenv("XDG_RUNTIME_DIR", folder, 1);
        runtimeFolder = folder;
    }
    std::string started = startXvfb(runtimeFolder);
    if (!started.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(runtimeFolder, ignored);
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

namespace {

// Set from whichever thread finalizes the pipeline.
struct Finalized {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
};

void noteFinalized(gpointer data) {
    const std::unique_ptr<std::shared_ptr<Finalized>> held(
        static_cast<std::shared_ptr<Finalized>*>(data));
    const std::shared_ptr<Finalized> finalized = *held;
    {
        const std::lock_guard<std::mutex> locked(finalized->lock);
        finalized->done = true;
    }
    finalized->changed.notify_all();
}

}  // namespace

// A bin that prerolled goes on to PLAYING on GStreamer's thread pool,
// holding a reference of its own: the last unref of a pipeline stopped just
// after its first frame, and with it the GL context and its X window, can
// come on that thread after the test is over. The test waits for it, so
// that what one test made is gone before the next starts or the process
// ends; a pipeline something never lets go is the test's failure.
TestPipeline::~TestPipeline() {
    stop();
    if (source_ != nullptr) {
        gst_object_unref(source_);
    }
    if (sink_ != nullptr) {
        gst_object_unref(sink_);
    }
    if (pipeline_ == nullptr) {
        return;
    }
    const auto finalized = std::make_shared<Finalized>();
    // The copy is the finalizer's, released in noteFinalized.
    g_object_set_data_full(G_OBJECT(pipeline_), "test-pipeline-finalized",
                           std::make_unique<std::shared_ptr<Finalized>>(finalized).release(),
                           noteFinalized);
    gst_object_unref(pipeline_);
    std::unique_lock<std::mutex> locked(finalized->lock);
    if (!finalized->changed.wait_for(locked, std::chrono::seconds(30),
                                     [&finalized] { return finalized->done; })) {
        ADD_FAILURE() << "the pipeline was still held 30 s after the test let it go";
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
