// The order glpluginfilter drives a table in, as the spy plug-in sees it:
// which entries it calls, with what GL state, and that every frame is
// drawn after the table's draw for it, as filter-host's are (HostOrderTest).
#include <gst/gl/gl.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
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
    const SpyLogFile log;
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
    const SpyLogFile log;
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

// How frames reach the element: system memory through glupload, or the
// application's external-image textures, as a camera's or a decoder's come.
enum class Input { Uploaded, External };

void PrintTo(Input input, std::ostream* out) {
    *out << (input == Input::External ? "ExternalOes" : "Uploaded");
}

class FrameOrderTest : public GlPluginFilterTest, public ::testing::WithParamInterface<Input> {};

// A flat colour a frame, and a new size after three: the renegotiation
// brings a new framebuffer, which must not change the order either.
std::vector<Image> orderPictures() {
    std::vector<Image> pictures;
    for (size_t k = 0; k < kSpyColours.size(); ++k) {
        pictures.push_back(k < 3 ? flatPicture(8, 6, kSpyColours[k])
                                 : flatPicture(12, 4, kSpyColours[k]));
    }
    return pictures;
}

// Each picture through the spy, one at a time; the frames that came back.
std::vector<Image> throughTheSpy(const std::vector<Image>& pictures, const AppGlContext* app,
                                 const ExternalFrames* textures) {
    std::vector<Image> outputs;
    TestPipeline pipeline(app != nullptr
                              ? "appsrc name=src ! " + element(SPY_PLUGIN_PATH) + kFilterTail
                              : kFilterHead + element(SPY_PLUGIN_PATH) + kFilterTail);
    if (app != nullptr) {
        shareContext(pipeline.pipeline(), app->display(), app->context());
    }
    EXPECT_TRUE(pipeline.play());
    for (size_t k = 0; k < pictures.size(); ++k) {
        const Image& picture = pictures[k];
        const bool resized = k == 0 || picture.width != pictures[k - 1].width;
        if (app == nullptr) {
            if (resized) {
                pipeline.setFrameSize(picture.width, picture.height);
            }
            pipeline.push(picture, k);
        } else {
            if (resized) {
                setGlMemoryCaps(pipeline.element("src"), GST_GL_TEXTURE_TARGET_EXTERNAL_OES,
                                picture.width, picture.height);
            }
            GstBuffer* buffer = wrapTexture(app->context(), GST_GL_TEXTURE_TARGET_EXTERNAL_OES,
                                            (*textures)[k].external, picture.width, picture.height);
            GST_BUFFER_PTS(buffer) = k * GST_SECOND / 30;
            pipeline.pushBuffer(buffer);
        }
        outputs.push_back(pipeline.pull());
        if (outputs.back().width != picture.width) {
            ADD_FAILURE() << "frame " << k << ": "
                          << ::testing::PrintToString(pipeline.report().errors);
            break;
        }
    }
    pipeline.finish();
    EXPECT_TRUE(pipeline.report().errors.empty())
        << ::testing::PrintToString(pipeline.report().errors);
    return outputs;
}

TEST_P(FrameOrderTest, EveryFrameIsDrawnAfterItsOwnDraw) {
    const std::vector<Image> pictures = orderPictures();
    std::optional<AppGlContext> app;
    std::optional<ExternalFrames> textures;
    if (GetParam() == Input::External) {
        app.emplace();
        ASSERT_EQ(app->error(), "");
        textures.emplace(*app, pictures);
        ASSERT_EQ(textures->error(), "");
    }
    const SpyLogFile log;
    const std::vector<Image> outputs =
        throughTheSpy(pictures, app ? &*app : nullptr, textures ? &*textures : nullptr);
    ASSERT_EQ(outputs.size(), pictures.size());
    const std::vector<SpyCall> draws = spyDraws(log.calls());
    ASSERT_EQ(draws.size(), pictures.size()) << "one draw a frame";
    for (size_t k = 0; k < pictures.size(); ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        EXPECT_EQ(draws[k].arg, pictures[k].width) << "draw is given the frame's width";
        EXPECT_EQ(draws[k].mark, draws[0].mark + static_cast<long>(k)) << "in the frames' order";
        expectDrawnAfter(draws[k], outputs[k].rgba, kSpyColours[k]);
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, FrameOrderTest,
                         ::testing::Values(Input::Uploaded, Input::External),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

}  // namespace
