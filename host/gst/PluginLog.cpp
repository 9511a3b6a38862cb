#include "PluginLog.h"

#include <android/log.h>
#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <string>
#include <string_view>

#include "ShownText.h"

// Why liblog's logger and not stderr itself: liblog has a setter for the
// function every line goes through (__android_log_set_logger, in Debian's
// build as in Android's from API 30), so the element can take the plug-in's
// lines without touching the process's file descriptors. Holding stderr
// back otherwise would take a dup2 of fd 2, which would swallow the
// application's own lines and GStreamer's: not a library's to do in someone
// else's process. What a plug-in prints on stderr by itself still reaches
// it (README, "In GStreamer pipelines").
//
// The logger is liblog's one for the whole process; it is set only once a
// plug-in has brought liblog in. The signature is that of the header this
// is built against: Debian's liblog passes a record and the message apart
// (Android's own, from API 30, passes one __android_log_message; the element
// is not built there).

namespace {

std::atomic<GstDebugCategory*> target{nullptr};

GstDebugLevel levelOf(int priority) {
    switch (priority) {
        case ANDROID_LOG_VERBOSE: return GST_LEVEL_TRACE;
        case ANDROID_LOG_DEBUG: return GST_LEVEL_DEBUG;
        case ANDROID_LOG_INFO: return GST_LEVEL_INFO;
        case ANDROID_LOG_WARN: return GST_LEVEL_WARNING;
        default: return priority >= ANDROID_LOG_ERROR ? GST_LEVEL_ERROR : GST_LEVEL_LOG;
    }
}

void toGstDebug(const struct __android_logger_data* data, const char* message) {
    GstDebugCategory* category = target.load();
    if (category == nullptr || data == nullptr || message == nullptr) {
        return;
    }
    const GstDebugLevel level = levelOf(data->priority);
    if (level > gst_debug_category_get_threshold(category)) {
        return;
    }
    // Plug-ins end some lines with a line feed, which GStreamer's log adds.
    size_t length = std::strlen(message);
    while (length > 0 && (message[length - 1] == '\n' || message[length - 1] == '\r')) {
        --length;
    }
    // GStreamer's debug log goes to a terminal as often as to a file.
    const std::string line = shown(std::string_view(message, length));
    const std::string tag = data->tag != nullptr ? shown(data->tag) : "";
    gst_debug_log(category, level, "liblog", tag.c_str(), 0, nullptr, "%s", line.c_str());
}

}  // namespace

void routePluginLog(void* library, GstDebugCategory* category) {
    using SetLogger = void (*)(__android_logger_function);
    // Looked up among the plug-in's own libraries: one that links no
    // liblog leaves the process's liblog, if any, as it is.
    const auto setLogger = reinterpret_cast<SetLogger>(dlsym(library, "__android_log_set_logger"));
    if (setLogger == nullptr) {
        return;
    }
    target.store(category);
    setLogger(toGstDebug);
}
