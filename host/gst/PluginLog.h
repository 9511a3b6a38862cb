#ifndef HOST_GST_PLUGIN_LOG_H
#define HOST_GST_PLUGIN_LOG_H

#include <gst/gst.h>

// A plug-in's own log lines, which the platform's log library (liblog)
// would print on stderr, into GStreamer's debug log under `category`.
// `library` is the plug-in's dlopen handle: liblog is looked up among the
// libraries it brought in, so a plug-in that logs through nothing of the
// kind is left as it is. Call it after dlopen and before Create, the first
// call to log from.
void routePluginLog(void* library, GstDebugCategory* category);

#endif  // HOST_GST_PLUGIN_LOG_H
