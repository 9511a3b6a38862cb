#include <gst/gst.h>

#include "GlPluginFilter.h"

namespace {

gboolean registerElements(GstPlugin* plugin) {
    return gst_element_register(plugin, "glpluginfilter", GST_RANK_NONE, GST_TYPE_GL_PLUGIN_FILTER);
}

}  // namespace

// The project has no home page to name, so the origin is what GStreamer's
// own builds say when none is configured ("Unknown package origin") rather
// than a text that looks like an address and is none.
#define PACKAGE "sepia"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, glpluginfilter,
                  "Hosts GL filter plug-ins of the sepia ABI", registerElements, SEPIA_VERSION,
                  "LGPL", "sepia", "Unknown package origin")
