// glpluginfilter in real GStreamer pipelines: real GL (Mesa through EGL on
// an Xvfb the tests start), the real libsepia.so, and the fixture plug-ins
// for the order of calls and for each kind of broken table.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>
#include <gst/app/gstappsrc.h>
#include <gst/gl/gl.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "GstSession.h"
#include "Image.h"
#include "SepiaMatrix.h"
#include "TestCard.h"

namespace {

const std::string kFilterHead = "appsrc name=src ! glupload ! ";
const std::string kFilterTail = " ! gldownload ! video/x-raw,format=RGBA ! appsink name=sink";

std::string element(const std::string& plugin, const std::string& extra = "") {
    return "glpluginfilter plugin=\"" + plugin + "\" " + extra;
}

class GlPluginFilterTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string& reason = gstUnavailable();
        if (reason.empty()) {
            return;
        }
        // CI installs everything: a missing part there is a failure.
        if (std::getenv("CI") != nullptr) {
            FAIL() << reason;
        }
        GTEST_SKIP() << reason;
    }
};

// Frames through one pipeline: each comes back, and each is the CPU sepia
// of its input within one step, the right way up.
void expectSepiaFrames(TestPipeline& pipeline, const std::vector<Image>& inputs) {
    for (size_t i = 0; i < inputs.size(); ++i) {
        if (i == 0 || inputs[i].width != inputs[i - 1].width ||
            inputs[i].height != inputs[i - 1].height) {
            pipeline.setFrameSize(inputs[i].width, inputs[i].height);
        }
        pipeline.push(inputs[i], i);
        const Image output = pipeline.pull();
        ASSERT_EQ(output.width, inputs[i].width)
            << "frame " << i << ": " << ::testing::PrintToString(pipeline.report().errors);
        ASSERT_EQ(output.height, inputs[i].height);
        EXPECT_LE(largestSepiaError(inputs[i], output), kSepiaTolerance) << "frame " << i;
    }
}

TEST_F(GlPluginFilterTest, TestCardComesOutAsTheSepiaMatrixUpright) {
    TestPipeline pipeline(kFilterHead + element(SEPIA_LIBRARY_PATH) + kFilterTail);
    ASSERT_TRUE(pipeline.play());
    // The card's top and bottom differ, so a flipped frame fails the match.
    const Image card = makeTestCard(64, 48);
    ASSERT_NE(at(card, 0, 0), at(card, 0, 47));
    expectSepiaFrames(pipeline, {card, card, card});
    pipeline.finish();
    EXPECT_TRUE(pipeline.report().errors.empty())
        << ::testing::PrintToString(pipeline.report().errors);
}

TEST_F(GlPluginFilterTest, ASizeChangeMidStreamKeepsEveryFrameRight) {
    TestPipeline pipeline(kFilterHead + element(SEPIA_LIBRARY_PATH) + kFilterTail);
    ASSERT_TRUE(pipeline.play());
    expectSepiaFrames(pipeline, {makeTestCard(64, 48), makeTestCard(64, 48), makeTestCard(33, 17),
                                 makeTestCard(33, 17), makeTestCard(80, 60)});
    pipeline.finish();
    EXPECT_TRUE(pipeline.report().errors.empty())
        << ::testing::PrintToString(pipeline.report().errors);
}

TEST_F(GlPluginFilterTest, PropertiesNameTheLoadedPlugin) {
    TestPipeline pipeline(kFilterHead + element(SEPIA_LIBRARY_PATH, "name=f") + kFilterTail);
    GstElement* filter = pipeline.element("f");
    ASSERT_NE(filter, nullptr);
    ASSERT_TRUE(pipeline.play());
    pipeline.setFrameSize(16, 16);
    pipeline.push(makeTestCard(16, 16), 0);
    ASSERT_EQ(pipeline.pull().width, 16);
    gchar* vendor = nullptr;
    gchar* name = nullptr;
    g_object_get(filter, "vendor", &vendor, "filter-name", &name, nullptr);
    EXPECT_STRNE(vendor != nullptr ? vendor : "", "");
    EXPECT_STRNE(name != nullptr ? name : "", "");
    g_free(vendor);
    g_free(name);
    // Playing, the plug-in cannot be swapped under the running table.
    g_object_set(filter, "plugin", SPY_PLUGIN_PATH, nullptr);
    gchar* plugin = nullptr;
    g_object_get(filter, "plugin", &plugin, nullptr);
    EXPECT_STREQ(plugin, SEPIA_LIBRARY_PATH);
    g_free(plugin);
    pipeline.finish();
}

// The spy's log, one call a line: "<pid> <entry> context=.. program=..".
struct SpyCall {
    std::string entry;
    std::string line;
    long arg = 0;
    long mark = -1;
};

std::vector<SpyCall> readSpyLog(const std::string& path) {
    std::vector<SpyCall> calls;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        SpyCall call;
        std::string pid;
        words >> pid >> call.entry;
        call.line = line;
        const size_t arg = line.rfind(" arg=");
        call.arg = arg != std::string::npos ? std::atol(line.c_str() + arg + 5) : 0;
        const size_t mark = line.find(" mark=");
        call.mark = mark != std::string::npos ? std::atol(line.c_str() + mark + 6) : -1;
        calls.push_back(call);
    }
    return calls;
}

class SpyLog {
public:
    SpyLog() : path_(::testing::TempDir() + "gst-spy-" + std::to_string(getpid()) + ".log") {
        std::remove(path_.c_str());
        setenv("SPY_LOG", path_.c_str(), 1);
    }
    ~SpyLog() {
        unsetenv("SPY_LOG");
        std::remove(path_.c_str());
    }
    SpyLog(const SpyLog&) = delete;
    SpyLog& operator=(const SpyLog&) = delete;
    std::vector<SpyCall> calls() const { return readSpyLog(path_); }

private:
    std::string path_;
};

std::vector<std::string> entries(const std::vector<SpyCall>& calls) {
    std::vector<std::string> names;
    for (const SpyCall& call : calls) {
        if (call.entry != "draw") {
            names.push_back(call.entry);
        }
    }
    return names;
}

TEST_F(GlPluginFilterTest, SpySeesOneLoadPerNegotiationOneDrawPerBufferAndTheOrder) {
    const SpyLog log;
    std::vector<Image> outputs;
    {
        TestPipeline pipeline(kFilterHead + element(SPY_PLUGIN_PATH) + kFilterTail);
        ASSERT_TRUE(pipeline.play());
        const std::vector<std::pair<int, int>> sizes = {
            {32, 24}, {32, 24}, {32, 24}, {20, 10}, {20, 10}};
        for (size_t i = 0; i < sizes.size(); ++i) {
            if (i == 0 || sizes[i] != sizes[i - 1]) {
                pipeline.setFrameSize(sizes[i].first, sizes[i].second);
            }
            pipeline.push(makeTestCard(sizes[i].first, sizes[i].second), i);
            outputs.push_back(pipeline.pull());
            ASSERT_EQ(outputs.back().width, sizes[i].first)
                << ::testing::PrintToString(pipeline.report().errors);
        }
        pipeline.finish();
        EXPECT_TRUE(pipeline.report().errors.empty())
            << ::testing::PrintToString(pipeline.report().errors);
    }
    const std::vector<SpyCall> calls = log.calls();
    // A new size needs no new shader: one load (of a 2D sampler) and one
    // setUniforms with the linked program for the whole stream.
    EXPECT_EQ(entries(calls), (std::vector<std::string>{"Create", "load", "setUniforms-linked",
                                                        "release", "Destroy"}));
    long program = -1;
    std::vector<const SpyCall*> draws;
    for (const SpyCall& call : calls) {
        if (call.entry == "load") {
            EXPECT_EQ(call.arg, 1) << "a 2D input loads the 2D shader";
        }
        if (call.entry == "setUniforms-linked") {
            program = call.arg;
        }
        if (call.entry == "draw") {
            draws.push_back(&call);
        }
    }
    ASSERT_EQ(draws.size(), outputs.size());
    for (size_t i = 0; i < draws.size(); ++i) {
        const std::string& line = draws[i]->line;
        // On GStreamer's GL thread, the program current, the input on unit 0.
        EXPECT_NE(line.find("context=1 program=" + std::to_string(program) + " "),
                  std::string::npos)
            << line;
        EXPECT_NE(line.find(" active=0"), std::string::npos) << line;
        EXPECT_EQ(line.find(" unit0=0 "), std::string::npos) << line;
        // The spy marks alpha with its draw's number: the element's draw
        // came after the table's, never before.
        EXPECT_EQ(at(outputs[i], 0, 0)[3], draws[i]->mark & 0xff) << line;
        EXPECT_EQ(draws[i]->arg, outputs[i].width) << line;
    }
}

TEST_F(GlPluginFilterTest, TwoElementsEachRunTheirOwnPlugin) {
    const SpyLog log;
    TestPipeline pipeline(kFilterHead + element(SEPIA_LIBRARY_PATH, "name=sepia") + " ! " +
                          element(SPY_PLUGIN_PATH, "name=spy") + kFilterTail);
    ASSERT_TRUE(pipeline.play());
    const Image card = makeTestCard(40, 30);
    pipeline.setFrameSize(40, 30);
    for (int i = 0; i < 3; ++i) {
        pipeline.push(card, i);
        Image output = pipeline.pull();
        ASSERT_EQ(output.width, 40) << ::testing::PrintToString(pipeline.report().errors);
        // The spy passes the sepia through and writes its mark into alpha.
        const std::vector<SpyCall> calls = log.calls();
        ASSERT_FALSE(calls.empty());
        const uint8_t mark = at(output, 0, 0)[3];
        EXPECT_EQ(mark, calls.back().mark & 0xff);
        Image expected = card;
        for (size_t p = 3; p < expected.rgba.size(); p += 4) {
            expected.rgba[p] = 255;
        }
        for (size_t p = 3; p < output.rgba.size(); p += 4) {
            EXPECT_EQ(output.rgba[p], mark);
            output.rgba[p] = 255;
        }
        EXPECT_LE(largestSepiaError(expected, output), kSepiaTolerance);
    }
    gchar* sepiaName = nullptr;
    gchar* spyName = nullptr;
    g_object_get(pipeline.element("sepia"), "filter-name", &sepiaName, nullptr);
    g_object_get(pipeline.element("spy"), "filter-name", &spyName, nullptr);
    EXPECT_STREQ(spyName, "SPY");
    EXPECT_STRNE(sepiaName, "SPY");
    g_free(sepiaName);
    g_free(spyName);
    pipeline.finish();
}

class OptionsTest : public GlPluginFilterTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(OptionsTest, AnOptionTheFilterRefusesIsAWarningNamingIt) {
    TestPipeline pipeline(
        kFilterHead + element(SEPIA_LIBRARY_PATH, std::string("options=\"") + GetParam() + "\"") +
        kFilterTail);
    ASSERT_TRUE(pipeline.play());
    const Image card = makeTestCard(16, 16);
    expectSepiaFrames(pipeline, {card});
    pipeline.finish();
    const BusReport& report = pipeline.report();
    EXPECT_TRUE(report.errors.empty()) << ::testing::PrintToString(report.errors);
    ASSERT_EQ(report.warnings.size(), 1U) << ::testing::PrintToString(report.warnings);
    EXPECT_NE(report.warnings[0].find("quality=90"), std::string::npos) << report.warnings[0];
    EXPECT_NE(report.warnings[0].find("setIntOption"), std::string::npos) << report.warnings[0];
}

// With the structure's name or without it.
INSTANTIATE_TEST_SUITE_P(Spellings, OptionsTest,
                         ::testing::Values("options, quality=90", "quality=90"));

// The plug-ins' shaders are GLSL ES: on a desktop GL context the element
// says to use GLES rather than fail in the shader compiler.
TEST_F(GlPluginFilterTest, ADesktopGlContextIsRefusedWithTheWayToGles) {
    setenv("GST_GL_API", "opengl3", 1);
    TestPipeline pipeline(kFilterHead + element(SEPIA_LIBRARY_PATH) + kFilterTail);
    pipeline.play();
    pipeline.setFrameSize(16, 16);
    pipeline.push(makeTestCard(16, 16), 0);
    const BusReport& report = pipeline.report(20.0);
    setenv("GST_GL_API", "gles2", 1);
    ASSERT_FALSE(report.errors.empty()) << "no error on the bus";
    EXPECT_NE(report.errors[0].find("needs an OpenGL ES context for the plug-in's GLSL ES "
                                    "shaders: run with GST_GL_API=gles2"),
              std::string::npos)
        << report.errors[0];
}

// A draw that answers anything but 0 stops the stream where it happens,
// with the status in the error.
TEST_F(GlPluginFilterTest, ADrawThatRefusesStopsTheStreamWithItsStatus) {
    TestPipeline pipeline(kFilterHead + element(REFUSING_DRAW_PLUGIN_PATH) + kFilterTail);
    ASSERT_TRUE(pipeline.play());
    pipeline.setFrameSize(16, 16);
    pipeline.push(makeTestCard(16, 16), 0);
    ASSERT_EQ(pipeline.pull().width, 16) << ::testing::PrintToString(pipeline.report().errors);
    pipeline.push(makeTestCard(16, 16), 1);
    const BusReport& report = pipeline.report(20.0);
    ASSERT_FALSE(report.errors.empty()) << "no error on the bus";
    EXPECT_NE(report.errors[0].find("the plug-in's draw returned -6"), std::string::npos)
        << report.errors[0];
}

struct BrokenCase {
    const char* name;
    std::string settings;  // the element's properties
    const char* message;   // in the first error on the bus
};

void PrintTo(const BrokenCase& broken, std::ostream* out) { *out << broken.name; }

class BrokenPluginTest : public GlPluginFilterTest,
                         public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenPluginTest, StopsThePipelineWithOneClearError) {
    const BrokenCase& broken = GetParam();
    TestPipeline pipeline(kFilterHead + "glpluginfilter " + broken.settings + kFilterTail);
    pipeline.play();
    pipeline.setFrameSize(16, 16);
    pipeline.push(makeTestCard(16, 16), 0);
    const BusReport& report = pipeline.report(20.0);
    ASSERT_FALSE(report.errors.empty()) << "no error on the bus";
    EXPECT_NE(report.errors[0].find(broken.message), std::string::npos) << report.errors[0];
}

std::string plugin(const char* path) { return std::string("plugin=\"") + path + "\""; }

INSTANTIATE_TEST_SUITE_P(
    Tables, BrokenPluginTest,
    ::testing::Values(
        BrokenCase{"NoPluginSet", "", "no plug-in: set the plugin property"},
        BrokenCase{"EmptyPlugin", "plugin=\"\"", "no plug-in: set the plugin property"},
        BrokenCase{"NoFile", plugin("/nonexistent/libnone.so"), "cannot open shared object"},
        BrokenCase{"NotAPlugin", plugin(FAKE_NO_ENTRY_POINTS_PATH), "Create"},
        BrokenCase{"NoDestroy", plugin(FAKE_NO_DESTROY_PATH), "Destroy"},
        BrokenCase{"NullTable", plugin(FAKE_NULL_CREATE_PATH), "Create returned"},
        BrokenCase{"ZeroTable", plugin(FAKE_ZERO_TABLE_PATH), "marker"},
        BrokenCase{"WrongMarker", plugin(CHECKED_MARKER_PATH), "marker"},
        BrokenCase{"MissingEntry", plugin(CHECKED_MISSING_ENTRY_PATH), "getBinaryFormat"},
        BrokenCase{"NoFilterObject", plugin(CHECKED_NO_FILTER_PATH), "filter"},
        BrokenCase{"LoadFails", plugin(FAKE_FAILING_LOAD_PATH), "load returned 0"},
        BrokenCase{"ShaderDoesNotCompile", plugin(CHECKED_NOT_COMPILED_PATH),
                   "which did not compile: 0:1(30): error: `undeclared' undeclared"},
        BrokenCase{"ShaderDoesNotLink", plugin(CHECKED_NO_VARYING_PATH),
                   "does not link with the host's vertex shader: error: fragment shader input "
                   "`texcoord' has no matching output"},
        BrokenCase{"SetUniformsRefuses", plugin(CHECKED_UNIFORMS_STATUS_PATH),
                   "setUniforms returned -6"},
        BrokenCase{"OptionsNotAStructure",
                   plugin(SEPIA_LIBRARY_PATH) + " options=\"=,,not a structure\"",
                   "is not a GstStructure"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// An external-image texture as camera and video decoders hand them over: an
// EGLImage over an ordinary texture that holds the frame, bound to
// GL_TEXTURE_EXTERNAL_OES, made on the application's own GL context, which
// the pipeline's elements share.
struct ExternalFrame {
    GstGLContext* context = nullptr;
    const Image* picture = nullptr;
    GLuint source = 0;
    GLuint external = 0;
    EGLImageKHR image = EGL_NO_IMAGE_KHR;
    std::string error;
};

void makeExternal(GstGLContext*, gpointer data) {
    auto* frame = static_cast<ExternalFrame*>(data);
    const Image& picture = *frame->picture;
    glGenTextures(1, &frame->source);
    glBindTexture(GL_TEXTURE_2D, frame->source);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, picture.width, picture.height, 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, picture.rgba.data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    auto createImage =
        reinterpret_cast<PFNEGLCREATEIMAGEKHRPROC>(eglGetProcAddress("eglCreateImageKHR"));
    auto targetTexture = reinterpret_cast<PFNGLEGLIMAGETARGETTEXTURE2DOESPROC>(
        eglGetProcAddress("glEGLImageTargetTexture2DOES"));
    if (createImage == nullptr || targetTexture == nullptr) {
        frame->error = "no EGLImage entry points";
        return;
    }
    const EGLint attributes[] = {EGL_GL_TEXTURE_LEVEL_KHR, 0, EGL_NONE};
    frame->image = createImage(
        eglGetCurrentDisplay(), eglGetCurrentContext(), EGL_GL_TEXTURE_2D_KHR,
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        reinterpret_cast<EGLClientBuffer>(static_cast<uintptr_t>(frame->source)), attributes);
    if (frame->image == EGL_NO_IMAGE_KHR) {
        frame->error = "eglCreateImageKHR failed";
        return;
    }
    glGenTextures(1, &frame->external);
    glBindTexture(GL_TEXTURE_EXTERNAL_OES, frame->external);
    targetTexture(GL_TEXTURE_EXTERNAL_OES, frame->image);
    glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glFinish();
}

void deleteExternal(GstGLContext*, gpointer data) {
    auto* frame = static_cast<ExternalFrame*>(data);
    glDeleteTextures(1, &frame->external);
    if (frame->image != EGL_NO_IMAGE_KHR) {
        auto destroyImage =
            reinterpret_cast<PFNEGLDESTROYIMAGEKHRPROC>(eglGetProcAddress("eglDestroyImageKHR"));
        destroyImage(eglGetCurrentDisplay(), frame->image);
    }
    glDeleteTextures(1, &frame->source);
}

// A texture of ours as GL memory of that target, in a buffer.
GstBuffer* wrapTexture(GstGLContext* context, GstGLTextureTarget target, GLuint texture, int width,
                       int height) {
    GstVideoInfo info;
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_RGBA, width, height);
    GstGLVideoAllocationParams* params = gst_gl_video_allocation_params_new_wrapped_texture(
        context, nullptr, &info, 0, nullptr, target, GST_GL_RGBA, texture, nullptr, nullptr);
    GstGLMemoryAllocator* allocator = gst_gl_memory_allocator_get_default(context);
    GstGLBaseMemory* memory = gst_gl_base_memory_alloc(
        GST_GL_BASE_MEMORY_ALLOCATOR(allocator), reinterpret_cast<GstGLAllocationParams*>(params));
    gst_gl_allocation_params_free(reinterpret_cast<GstGLAllocationParams*>(params));
    gst_object_unref(allocator);
    GstBuffer* buffer = gst_buffer_new();
    gst_buffer_append_memory(buffer, GST_MEMORY_CAST(memory));
    gst_buffer_add_video_meta(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_RGBA, width,
                              height);
    return buffer;
}

// The application's display and context, handed to the pipeline as
// GStreamer applications share theirs.
void shareContext(GstElement* pipeline, GstGLDisplay* display, GstGLContext* context) {
    GstContext* displayContext = gst_context_new(GST_GL_DISPLAY_CONTEXT_TYPE, TRUE);
    gst_context_set_gl_display(displayContext, display);
    gst_element_set_context(pipeline, displayContext);
    gst_context_unref(displayContext);
    GstContext* appContext = gst_context_new("gst.gl.app_context", TRUE);
    gst_structure_set(gst_context_writable_structure(appContext), "context", GST_TYPE_GL_CONTEXT,
                      context, nullptr);
    gst_element_set_context(pipeline, appContext);
    gst_context_unref(appContext);
}

TEST_F(GlPluginFilterTest, ExternalOesInputComesOutAsTheSepiaMatrixAndAKindChangeLoadsAgain) {
    GstGLDisplay* display = gst_gl_display_new();
    GstGLContext* context = gst_gl_context_new(display);
    GError* error = nullptr;
    ASSERT_TRUE(gst_gl_context_create(context, nullptr, &error))
        << (error != nullptr ? error->message : "");
    const Image card = makeTestCard(48, 36);
    ExternalFrame frame;
    frame.picture = &card;
    gst_gl_context_thread_add(context, makeExternal, &frame);
    ASSERT_EQ(frame.error, "");
    {
        const SpyLog log;
        // The spy first, on the external input; sepia after it, on the
        // spy's 2D output.
        TestPipeline pipeline("appsrc name=src ! " + element(SPY_PLUGIN_PATH) + " ! " +
                              element(SEPIA_LIBRARY_PATH) + kFilterTail);
        shareContext(pipeline.pipeline(), display, context);
        ASSERT_TRUE(pipeline.play());
        // Two external frames, then the same picture as a 2D texture: a
        // renegotiation that changes the kind of input loads again.
        const std::vector<std::pair<GstGLTextureTarget, GLuint>> inputs = {
            {GST_GL_TEXTURE_TARGET_EXTERNAL_OES, frame.external},
            {GST_GL_TEXTURE_TARGET_EXTERNAL_OES, frame.external},
            {GST_GL_TEXTURE_TARGET_2D, frame.source}};
        for (size_t i = 0; i < inputs.size(); ++i) {
            if (i == 0 || inputs[i].first != inputs[i - 1].first) {
                const std::string caps =
                    "video/x-raw(memory:GLMemory), format=RGBA, width=48, height=36, "
                    "framerate=30/1, texture-target=" +
                    std::string(gst_gl_texture_target_to_string(inputs[i].first));
                GstCaps* parsed = gst_caps_from_string(caps.c_str());
                gst_app_src_set_caps(GST_APP_SRC(pipeline.element("src")), parsed);
                gst_caps_unref(parsed);
            }
            GstBuffer* buffer =
                wrapTexture(context, inputs[i].first, inputs[i].second, card.width, card.height);
            GST_BUFFER_PTS(buffer) = i * GST_SECOND / 30;
            pipeline.pushBuffer(buffer);
            Image output = pipeline.pull();
            ASSERT_EQ(output.width, card.width)
                << "frame " << i << ": " << ::testing::PrintToString(pipeline.report().errors);
            // The spy marks alpha; the colours are sepia's.
            for (size_t p = 3; p < output.rgba.size(); p += 4) {
                output.rgba[p] = card.rgba[p];
            }
            EXPECT_LE(largestSepiaError(card, output), kSepiaTolerance) << "frame " << i;
        }
        pipeline.finish();
        EXPECT_TRUE(pipeline.report().errors.empty())
            << ::testing::PrintToString(pipeline.report().errors);
        // The external-image shader, then the 2D one; each frame's texture on
        // unit 0 as its draw began.
        std::vector<long> loads;
        std::vector<std::string> draws;
        for (const SpyCall& call : log.calls()) {
            if (call.entry == "load") {
                loads.push_back(call.arg);
            }
            if (call.entry == "draw") {
                draws.push_back(call.line);
            }
        }
        EXPECT_EQ(loads, (std::vector<long>{0, 1}));
        ASSERT_EQ(draws.size(), inputs.size());
        for (size_t i = 0; i < inputs.size(); ++i) {
            EXPECT_NE(draws[i].find(" unit0=" + std::to_string(inputs[i].second) + " "),
                      std::string::npos)
                << draws[i];
        }
    }
    gst_gl_context_thread_add(context, deleteExternal, &frame);
    gst_object_unref(context);
    gst_object_unref(display);
}

}  // namespace

namespace {

// The heap in use, every arena and every mapped block: what a leak adds
// to, unlike the resident size, which new threads' arenas grow by a
// machine's load.
long heapInUseKb() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

// Each cycle opens the plug-in, makes a table and a program, draws one
// frame, and tears it all down with GStreamer's GL context: whatever a cycle
// leaks, a hundred of them show.
TEST_F(GlPluginFilterTest, AHundredStartsAndStopsKeepMemoryFlat) {
    const SpyLog log;
    TestPipeline pipeline(kFilterHead + element(SPY_PLUGIN_PATH) + kFilterTail);
    const Image card = makeTestCard(64, 48);
    pipeline.setFrameSize(card.width, card.height);
    auto cycle = [&](int index) {
        ASSERT_TRUE(pipeline.play());
        pipeline.push(card, 0);
        const Image output = pipeline.pull();
        ASSERT_EQ(output.width, card.width)
            << "cycle " << index << ": " << ::testing::PrintToString(pipeline.report().errors);
        ASSERT_NE(gst_element_set_state(pipeline.pipeline(), GST_STATE_NULL),
                  GST_STATE_CHANGE_FAILURE);
    };
    // The first cycles fill GStreamer's and Mesa's caches for good.
    for (int i = 0; i < 10; ++i) {
        cycle(i);
        if (HasFatalFailure()) {
            return;
        }
    }
    const long before = heapInUseKb();
    for (int i = 10; i < 110; ++i) {
        cycle(i);
        if (HasFatalFailure()) {
            return;
        }
    }
    const long grown = heapInUseKb() - before;
    EXPECT_TRUE(pipeline.report().errors.empty())
        << ::testing::PrintToString(pipeline.report().errors);
    // A leaked frame, texture or Mesa program a cycle would be well over
    // this (a 64x48 frame alone is 12 KB). Sanitizers keep their own heap.
    if (!SEPIA_SANITIZED) {
        EXPECT_LT(grown, 1024) << "the heap grew by " << grown << " KB over 100 cycles";
    }
    RecordProperty("grownKb", static_cast<int>(grown));
    // Every table made went back through release and Destroy, each cycle.
    std::map<std::string, int> counts;
    for (const SpyCall& call : log.calls()) {
        ++counts[call.entry];
    }
    for (const char* entry :
         {"Create", "load", "setUniforms-linked", "draw", "release", "Destroy"}) {
        EXPECT_EQ(counts[entry], 110) << entry;
    }
}

}  // namespace
