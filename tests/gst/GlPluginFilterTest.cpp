// glpluginfilter in real GStreamer pipelines: real GL (Mesa through EGL on
// an Xvfb the tests start), the real libsepia.so, and the fixture plug-ins
// for each kind of broken table. The order of calls is DrawOrderTest's.
#include <gst/gl/gl.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ExternalTextures.h"
#include "GstFilterTest.h"
#include "GstSession.h"
#include "Image.h"
#include "SepiaMatrix.h"
#include "SpyLog.h"
#include "TestCard.h"

namespace {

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
                                    "shaders: run with GST_GL_PLATFORM=egl GST_GL_API=gles2"),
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
    // The core's lines name no flag of filter-host's: the element has none.
    EXPECT_EQ(report.errors[0].find("--"), std::string::npos) << report.errors[0];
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

TEST_F(GlPluginFilterTest, ExternalOesInputComesOutAsTheSepiaMatrixAndAKindChangeLoadsAgain) {
    const AppGlContext app;
    ASSERT_EQ(app.error(), "");
    GstGLContext* context = app.context();
    const Image card = makeTestCard(48, 36);
    ExternalFrame frame;
    frame.picture = &card;
    gst_gl_context_thread_add(context, makeExternal, &frame);
    ASSERT_EQ(frame.error, "");
    {
        const SpyLogFile log;
        // The spy first, on the external input; sepia after it, on the
        // spy's 2D output.
        TestPipeline pipeline("appsrc name=src ! " + element(SPY_PLUGIN_PATH) + " ! " +
                              element(SEPIA_LIBRARY_PATH) + kFilterTail);
        shareContext(pipeline.pipeline(), app.display(), context);
        ASSERT_TRUE(pipeline.play());
        // Two external frames, then the same picture as a 2D texture: a
        // renegotiation that changes the kind of input loads again.
        const std::vector<std::pair<GstGLTextureTarget, GLuint>> inputs = {
            {GST_GL_TEXTURE_TARGET_EXTERNAL_OES, frame.external},
            {GST_GL_TEXTURE_TARGET_EXTERNAL_OES, frame.external},
            {GST_GL_TEXTURE_TARGET_2D, frame.source}};
        for (size_t i = 0; i < inputs.size(); ++i) {
            if (i == 0 || inputs[i].first != inputs[i - 1].first) {
                setGlMemoryCaps(pipeline.element("src"), inputs[i].first, card.width, card.height);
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
    const SpyLogFile log;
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
