#ifndef HOST_GST_GL_PLUGIN_FILTER_H
#define HOST_GST_GL_PLUGIN_FILTER_H

#include <gst/gl/gl.h>

G_BEGIN_DECLS

// glpluginfilter: a GL filter that runs a filter plug-in of this ABI on
// GStreamer's GL thread, RGBA GL memory in (2D or external-oes), 2D out.
#define GST_TYPE_GL_PLUGIN_FILTER (gst_gl_plugin_filter_get_type())
G_DECLARE_FINAL_TYPE(GstGlPluginFilter, gst_gl_plugin_filter, GST, GL_PLUGIN_FILTER, GstGLFilter)

G_END_DECLS

#endif  // HOST_GST_GL_PLUGIN_FILTER_H
