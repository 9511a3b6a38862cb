#include "GlPluginFilter.h"

#include <GLES2/gl2.h>
#include <gst/gl/gstglfuncs.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "HostError.h"
#include "PluginLibrary.h"
#include "PluginLog.h"
#include "PluginOptions.h"
#include "ProgramName.h"
#include "Renderer.h"

GST_DEBUG_CATEGORY_STATIC(gst_gl_plugin_filter_debug);
#define GST_CAT_DEFAULT gst_gl_plugin_filter_debug

namespace {

// What the element holds of a plug-in between start and stop, in the order
// it must go: the program, then the table (release, Destroy), then the
// library.
struct LoadedPlugin {
    std::unique_ptr<PluginLibrary> library;
    std::unique_ptr<PluginInstance> instance;
    std::unique_ptr<PluginProgram> program;

    ~LoadedPlugin() {
        program.reset();
        if (instance) {
            releasePlugin(instance->table());
        }
        instance.reset();
        library.reset();
    }
};

enum Property { PropertyPlugin = 1, PropertyOptions, PropertyVendor, PropertyFilterName };

// The plug-ins' shaders sample a 2D or an external image; the output is
// always an ordinary 2D texture.
GstStaticPadTemplate sinkTemplate = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw(" GST_CAPS_FEATURE_MEMORY_GL_MEMORY
                    "), format=(string)RGBA, width=(int)[1, 2147483647], "
                    "height=(int)[1, 2147483647], framerate=(fraction)[0/1, 2147483647/1], "
                    "texture-target=(string){ 2D, external-oes }"));
GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw(" GST_CAPS_FEATURE_MEMORY_GL_MEMORY
                    "), format=(string)RGBA, width=(int)[1, 2147483647], "
                    "height=(int)[1, 2147483647], framerate=(fraction)[0/1, 2147483647/1], "
                    "texture-target=(string)2D"));

}  // namespace

// The element's C++ state, in the instance's private memory: made there in
// instance init and destroyed in finalize, its one owner.
struct GstGlPluginFilterPrivate {
    std::unique_ptr<LoadedPlugin> loaded;  // from gl_start to gl_stop
    // Set on the GL thread when the plug-in's draw fails inside the
    // framebuffer callback, which cannot throw.
    std::string drawError;
};

// The properties, GLib's strings as GObject hands them over.
struct _GstGlPluginFilter {
    GstGLFilter parent;
    gchar* pluginPath;
    gchar* options;
    gchar* vendor;
    gchar* filterName;
};

G_DEFINE_TYPE_WITH_PRIVATE(GstGlPluginFilter, gst_gl_plugin_filter, GST_TYPE_GL_FILTER)

namespace {

GstGlPluginFilterPrivate& state(GstGlPluginFilter* self) {
    return *static_cast<GstGlPluginFilterPrivate*>(gst_gl_plugin_filter_get_instance_private(self));
}

// The core's errors are said as they are: the element runs no worker and
// reads no picture, so none of the bounds a HostError can name reaches it,
// and no property of its would move one.
void failWith(GstGlPluginFilter* self, const std::string& message) {
    GST_ELEMENT_ERROR(self, LIBRARY, FAILED, ("%s", message.c_str()), (nullptr));
}

std::string pluginName(GstGlPluginFilter* self) {
    return self->pluginPath != nullptr ? self->pluginPath : "";
}

// The options property ("options, quality=90, mode=fast") as the
// NAME=VALUE pairs every host passes: a string field as it is, any other
// serialised, so that quality=90 stays the whole number 90.
bool parseOptions(GstGlPluginFilter* self, std::vector<PluginOption>& options) {
    if (self->options == nullptr || self->options[0] == '\0') {
        return true;
    }
    GstStructure* structure = gst_structure_from_string(self->options, nullptr);
    if (structure == nullptr) {
        // "quality=90" alone: the structure's name is a formality.
        const std::string named = std::string("options, ") + self->options;
        structure = gst_structure_from_string(named.c_str(), nullptr);
    }
    if (structure == nullptr) {
        failWith(self, std::string("options \"") + self->options +
                           "\" is not a GstStructure such as \"options, quality=90\"");
        return false;
    }
    const int count = gst_structure_n_fields(structure);
    for (int i = 0; i < count; ++i) {
        const char* name = gst_structure_nth_field_name(structure, i);
        const GValue* value = gst_structure_get_value(structure, name);
        if (G_VALUE_HOLDS_STRING(value)) {
            options.push_back({name, g_value_get_string(value)});
            continue;
        }
        gchar* text = gst_value_serialize(value);
        options.push_back({name, text != nullptr ? text : ""});
        g_free(text);
    }
    gst_structure_free(structure);
    return true;
}

// A property's or an answer's string: `field` takes a copy of `text` ("" for
// null), and what it held is freed.
void storeCopy(gchar*& field, const char* text) {
    g_free(field);
    field = g_strdup(text != nullptr ? text : "");
}

// [gl-thread] Open the library, Create with GStreamer's context current,
// the table checked as filter-host checks it, then the options.
gboolean openPlugin(GstGlPluginFilter* self) {
    if (self->pluginPath == nullptr || self->pluginPath[0] == '\0') {
        failWith(self, "no plug-in: set the plugin property to a filter plug-in's shared object");
        return FALSE;
    }
    std::vector<PluginOption> options;
    if (!parseOptions(self, options)) {
        return FALSE;
    }
    auto loaded = std::make_unique<LoadedPlugin>();
    try {
        loaded->library = std::make_unique<PluginLibrary>(self->pluginPath);
        routePluginLog(loaded->library->handle(), GST_CAT_DEFAULT);
        loaded->instance = std::make_unique<PluginInstance>(*loaded->library);
    } catch (const HostError& error) {
        failWith(self, error.what());
        return FALSE;
    }
    FilterPluginTable* table = loaded->instance->table();
    // Read on the GL thread, while the application may read the properties.
    const char* vendor = table->getVendor(table);
    const char* name = table->getName(table);
    GST_OBJECT_LOCK(self);
    storeCopy(self->vendor, vendor);
    storeCopy(self->filterName, name);
    GST_OBJECT_UNLOCK(self);
    const std::string refused = applyPluginOptions(table, options, pluginName(self));
    if (!refused.empty()) {
        GST_ELEMENT_WARNING(self, LIBRARY, SETTINGS, ("%s", refused.c_str()), (nullptr));
    }
    state(self).loaded = std::move(loaded);
    g_object_notify(G_OBJECT(self), "vendor");
    g_object_notify(G_OBJECT(self), "filter-name");
    return TRUE;
}

gboolean glStart(GstGLBaseFilter* base) {
    auto* self = GST_GL_PLUGIN_FILTER(base);
    // The plug-ins' shaders are GLSL ES 1.00: only a GLES context runs them.
    if ((gst_gl_context_get_gl_api(base->context) & GST_GL_API_GLES2) == 0) {
        failWith(self,
                 "glpluginfilter needs an OpenGL ES context for the plug-in's GLSL ES shaders: "
                 "run with GST_GL_PLATFORM=egl GST_GL_API=gles2");
        return FALSE;
    }
    if (!GST_GL_BASE_FILTER_CLASS(gst_gl_plugin_filter_parent_class)->gl_start(base)) {
        return FALSE;
    }
    return openPlugin(self);
}

void glStop(GstGLBaseFilter* base) {
    state(GST_GL_PLUGIN_FILTER(base)).loaded.reset();
    GST_GL_BASE_FILTER_CLASS(gst_gl_plugin_filter_parent_class)->gl_stop(base);
}

TextureKind inputKind(GstCaps* caps) {
    const GstStructure* structure = gst_caps_get_structure(caps, 0);
    const char* target = gst_structure_get_string(structure, "texture-target");
    const bool external = target != nullptr && gst_gl_texture_target_from_string(target) ==
                                                   GST_GL_TEXTURE_TARGET_EXTERNAL_OES;
    return external ? TextureKind::External : TextureKind::Texture2D;
}

// [gl-thread] The element draws into a texture of the frame's size, and GL
// makes none past its limit: such a frame would come out blank, so its caps
// are refused here, naming the limit.
bool withinTextureLimit(GstGlPluginFilter* self, GstCaps* caps) {
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, caps)) {
        return true;  // the base class judges caps it cannot read
    }
    GLint limit = 0;
    GST_GL_BASE_FILTER(self)->context->gl_vtable->GetIntegerv(GL_MAX_TEXTURE_SIZE, &limit);
    const int width = GST_VIDEO_INFO_WIDTH(&info);
    const int height = GST_VIDEO_INFO_HEIGHT(&info);
    if (limit <= 0 || (width <= limit && height <= limit)) {
        return true;
    }
    GST_ELEMENT_ERROR(self, CORE, NEGOTIATION,
                      ("%dx%d is past this GL's limit of %d (GL_MAX_TEXTURE_SIZE)", width, height,
                       static_cast<int>(limit)),
                      (nullptr));
    return false;
}

// [gl-thread] A negotiation: load again only when the kind of input
// changes, as a new size needs no new shader.
gboolean glSetCaps(GstGLBaseFilter* base, GstCaps* incaps, GstCaps* outcaps) {
    auto* self = GST_GL_PLUGIN_FILTER(base);
    if (!withinTextureLimit(self, incaps) || !withinTextureLimit(self, outcaps)) {
        return FALSE;
    }
    if (!GST_GL_BASE_FILTER_CLASS(gst_gl_plugin_filter_parent_class)
             ->gl_set_caps(base, incaps, outcaps)) {
        return FALSE;
    }
    if (!state(self).loaded) {
        return FALSE;
    }
    const TextureKind kind = inputKind(incaps);
    LoadedPlugin& loaded = *state(self).loaded;
    if (loaded.program && loaded.program->kind() == kind) {
        return TRUE;
    }
    loaded.program.reset();
    try {
        loaded.program = std::make_unique<PluginProgram>(loaded.instance->table(), kind);
    } catch (const HostError& error) {
        failWith(self, "plug-in " + pluginName(self) + ": " + error.what());
        return FALSE;
    }
    return TRUE;
}

gboolean drawFrame(GstGLFilter* filter, GstGLMemory* input, gpointer data) {
    auto* self = static_cast<GstGlPluginFilter*>(data);
    const auto width = static_cast<int>(GST_VIDEO_INFO_WIDTH(&filter->out_info));
    const auto height = static_cast<int>(GST_VIDEO_INFO_HEIGHT(&filter->out_info));
    // GStreamer's own filters may leave a vertex array bound; the host's
    // quad comes from client memory, which needs none.
    const GstGLFuncs* gl = GST_GL_BASE_FILTER(filter)->context->gl_vtable;
    if (gl->BindVertexArray != nullptr) {
        gl->BindVertexArray(0);
    }
    try {
        state(self).loaded->program->draw(gst_gl_memory_get_texture_id(input), width, height);
    } catch (const HostError& error) {
        state(self).drawError = error.what();
        return FALSE;
    }
    return TRUE;
}

gboolean filterTexture(GstGLFilter* filter, GstGLMemory* input, GstGLMemory* output) {
    auto* self = GST_GL_PLUGIN_FILTER(filter);
    GstGlPluginFilterPrivate& held = state(self);
    if (!held.loaded || !held.loaded->program) {
        failWith(self, "no plug-in program: the caps were never set");
        return FALSE;
    }
    held.drawError.clear();
    if (!gst_gl_filter_render_to_target(filter, input, output, drawFrame, self) ||
        !held.drawError.empty()) {
        failWith(self, "plug-in " + pluginName(self) + ": " +
                           (held.drawError.empty() ? std::string("the frame was not drawn")
                                                   : held.drawError));
        return FALSE;
    }
    return TRUE;
}

// Whatever the input's target, the output is a 2D texture; the input may be
// either kind the plug-ins sample.
GstCaps* transformInternalCaps(GstGLFilter*, GstPadDirection direction, GstCaps* caps, GstCaps*) {
    GstCaps* result = gst_caps_copy(caps);
    GValue targets = G_VALUE_INIT;
    if (direction == GST_PAD_SINK) {
        g_value_init(&targets, G_TYPE_STRING);
        g_value_set_string(&targets, GST_GL_TEXTURE_TARGET_2D_STR);
    } else {
        g_value_init(&targets, GST_TYPE_LIST);
        GValue target = G_VALUE_INIT;
        g_value_init(&target, G_TYPE_STRING);
        g_value_set_string(&target, GST_GL_TEXTURE_TARGET_2D_STR);
        gst_value_list_append_value(&targets, &target);
        g_value_set_string(&target, GST_GL_TEXTURE_TARGET_EXTERNAL_OES_STR);
        gst_value_list_append_value(&targets, &target);
        g_value_unset(&target);
    }
    for (guint i = 0; i < gst_caps_get_size(result); ++i) {
        gst_structure_set_value(gst_caps_get_structure(result, i), "texture-target", &targets);
    }
    g_value_unset(&targets);
    return result;
}

// The plug-in draws a frame of the same size the same way up and changes
// its colours, so a meta about no more than places in the frame (tagged
// only "video", "orientation", "size": a region of interest, a crop) holds
// for the output too, the policy of GStreamer's videobalance. One
// tagged for colours or memory does not; untagged ones (time codes,
// captions) are the base class's to judge, as before.
gboolean transformMeta(GstBaseTransform* transform, GstBuffer* output, GstMeta* meta,
                       GstBuffer* input) {
    const gchar* const* tags = gst_meta_api_type_get_tags(meta->info->api);
    if (tags == nullptr || tags[0] == nullptr) {
        return GST_BASE_TRANSFORM_CLASS(gst_gl_plugin_filter_parent_class)
            ->transform_meta(transform, output, meta, input);
    }
    static const gchar* const kept[] = {GST_META_TAG_VIDEO_STR, GST_META_TAG_VIDEO_ORIENTATION_STR,
                                        GST_META_TAG_VIDEO_SIZE_STR, nullptr};
    for (const gchar* const* tag = tags; *tag != nullptr; ++tag) {
        if (!g_strv_contains(kept, *tag)) {
            return FALSE;
        }
    }
    return TRUE;
}

bool settable(GstGlPluginFilter* self, const char* property) {
    GST_OBJECT_LOCK(self);
    const bool stopped = GST_STATE(self) <= GST_STATE_READY;
    GST_OBJECT_UNLOCK(self);
    if (!stopped) {
        GST_WARNING_OBJECT(self, "%s can be set in the NULL and READY states only", property);
    }
    return stopped;
}

void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
    auto* self = GST_GL_PLUGIN_FILTER(object);
    switch (id) {
        case PropertyPlugin:
            if (settable(self, "plugin")) {
                storeCopy(self->pluginPath, g_value_get_string(value));
            }
            break;
        case PropertyOptions:
            if (settable(self, "options")) {
                storeCopy(self->options, g_value_get_string(value));
            }
            break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec); break;
    }
}

void getProperty(GObject* object, guint id, GValue* value, GParamSpec* spec) {
    auto* self = GST_GL_PLUGIN_FILTER(object);
    switch (id) {
        case PropertyPlugin: g_value_set_string(value, self->pluginPath); break;
        case PropertyOptions: g_value_set_string(value, self->options); break;
        case PropertyVendor:
            GST_OBJECT_LOCK(self);
            g_value_set_string(value, self->vendor);
            GST_OBJECT_UNLOCK(self);
            break;
        case PropertyFilterName:
            GST_OBJECT_LOCK(self);
            g_value_set_string(value, self->filterName);
            GST_OBJECT_UNLOCK(self);
            break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec); break;
    }
}

void finalize(GObject* object) {
    auto* self = GST_GL_PLUGIN_FILTER(object);
    g_free(self->pluginPath);
    g_free(self->options);
    g_free(self->vendor);
    g_free(self->filterName);
    state(self).~GstGlPluginFilterPrivate();
    G_OBJECT_CLASS(gst_gl_plugin_filter_parent_class)->finalize(object);
}

void installProperties(GObjectClass* objectClass) {
    const auto settableFlags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                        GST_PARAM_MUTABLE_READY);
    const auto readOnly = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(
        objectClass, PropertyPlugin,
        g_param_spec_string("plugin", "Plug-in",
                            "The filter plug-in's shared object, a path: a bare file name "
                            "(no slash) is that file in the current folder, not searched "
                            "for on the library path",
                            nullptr, settableFlags));
    g_object_class_install_property(
        objectClass, PropertyOptions,
        g_param_spec_string("options", "Options",
                            "The plug-in's options as a GstStructure, such as "
                            "\"options, quality=90, mode=fast\": a whole number through "
                            "setIntOption, anything else through setStrOption, before load",
                            nullptr, settableFlags));
    g_object_class_install_property(
        objectClass, PropertyVendor,
        g_param_spec_string("vendor", "Vendor", "The loaded plug-in's vendor", nullptr, readOnly));
    g_object_class_install_property(
        objectClass, PropertyFilterName,
        g_param_spec_string("filter-name", "Filter name", "The loaded plug-in's filter name",
                            nullptr, readOnly));
}

}  // namespace

static void gst_gl_plugin_filter_class_init(GstGlPluginFilterClass* klass) {
    // What the core's lines about the process would call it.
    setProgramName("glpluginfilter");
    auto* objectClass = G_OBJECT_CLASS(klass);
    objectClass->set_property = setProperty;
    objectClass->get_property = getProperty;
    objectClass->finalize = finalize;
    installProperties(objectClass);

    auto* elementClass = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_static_pad_template(elementClass, &sinkTemplate);
    gst_element_class_add_static_pad_template(elementClass, &srcTemplate);
    gst_element_class_set_static_metadata(
        elementClass, "GL filter plug-in host", "Filter/Effect/Video",
        "Runs a GL filter plug-in (Create/Destroy and its table of entries) on GL memory, "
        "2D or external-oes in, 2D out",
        // The project names no one person and no address: the author is
        // the team, by the project's name.
        "The sepia project's developers");

    GST_BASE_TRANSFORM_CLASS(klass)->transform_meta = transformMeta;

    auto* baseClass = GST_GL_BASE_FILTER_CLASS(klass);
    // Desktop GL is accepted so that its refusal is one clear message, not
    // a failed context negotiation.
    baseClass->supported_gl_api =
        static_cast<GstGLAPI>(GST_GL_API_GLES2 | GST_GL_API_OPENGL | GST_GL_API_OPENGL3);
    baseClass->gl_start = glStart;
    baseClass->gl_stop = glStop;
    baseClass->gl_set_caps = glSetCaps;

    auto* filterClass = GST_GL_FILTER_CLASS(klass);
    filterClass->filter_texture = filterTexture;
    filterClass->transform_internal_caps = transformInternalCaps;

    GST_DEBUG_CATEGORY_INIT(gst_gl_plugin_filter_debug, "glpluginfilter", 0,
                            "GL filter plug-in host");
}

static void gst_gl_plugin_filter_init(GstGlPluginFilter* self) {
    new (gst_gl_plugin_filter_get_instance_private(self)) GstGlPluginFilterPrivate();
}
