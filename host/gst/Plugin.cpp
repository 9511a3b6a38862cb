#include <gst/gst.h>

#include "GlPluginFilter.h"

namespace {

gboolean registerElements(GstPlugin* plugin) {
    return gst_element_register(plugin, "glpluginfilter", GST_RANK_NONE, GST_TYPE_GL_PLUGIN_FILTER);
}

}  // namespace

#define PACKAGE "sepia"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, glpluginfilter,
                  "Hosts GL filter plug-ins of the sepia ABI", registerElements, SEPIA_VERSION,
                  "LGPL", "sepia", "sepia filter host")
