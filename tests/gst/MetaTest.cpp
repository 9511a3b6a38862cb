// The metas an input buffer carries, on the element's output: those about
// places in the frame pass, as through GStreamer's own colour filters, and
// those about its colours or its memory do not.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "GstFilterTest.h"
#include "GstSession.h"
#include "Image.h"
#include "TestCard.h"

namespace {

// Called by GStreamer when an element passes a buffer's metas on. It accepts a plain copy and
// refuses every other transform, such as a scale. The new meta gets only the name, which arrives
// as user data; the structure's fields are not carried over, since the test asks just whether the
// meta is there.
gboolean copyCustom(GstBuffer* output, GstCustomMeta*, GstBuffer*, GQuark type, gpointer,
                    gpointer name) {
    if (!GST_META_TRANSFORM_IS_COPY(type)) {
        return FALSE;
    }
    return gst_buffer_add_custom_meta(output, static_cast<const gchar*>(name)) != nullptr;
}

// A meta of the test's own with these tags, registered once a process.
const char* customMeta(const char* name, std::vector<const gchar*> tags) {
    // Registration lasts as long as the process, so a second call with the same name must not
    // register again.
    if (gst_meta_get_info(name) == nullptr) {
        // GStreamer reads the tags as a null-terminated array. An empty list becomes an array
        // holding just the terminator, which is how the untagged case is registered.
        tags.push_back(nullptr);
        // The name pointer itself is kept as copyCustom's user data, so it has to outlive every
        // buffer; the callers pass string literals.
        gst_meta_register_custom(name, tags.data(), copyCustom, const_cast<char*>(name), nullptr);
    }
    return name;
}

// One row of the test: `add` puts the meta on the input, `present` looks for it on the output, and
// `passed` is the answer expected.
struct MetaCase {
    const char* name;
    std::function<void(GstBuffer*)> add;
    std::function<bool(GstBuffer*)> present;
    bool passed;
};

std::vector<MetaCase> metaCases() {
    const auto custom = [](const char* name, std::vector<const gchar*> tags, bool passed) {
        const char* registered = customMeta(name, std::move(tags));
        return MetaCase{name,
                        [registered](GstBuffer* b) { gst_buffer_add_custom_meta(b, registered); },
                        [registered](GstBuffer* b) {
                            return gst_buffer_get_custom_meta(b, registered) != nullptr;
                        },
                        passed};
    };
    return {
        {"RegionOfInterest",
         [](GstBuffer* b) { gst_buffer_add_video_region_of_interest_meta(b, "face", 1, 2, 3, 4); },
         [](GstBuffer* b) { return gst_buffer_get_video_region_of_interest_meta(b) != nullptr; },
         true},
        {"Crop", [](GstBuffer* b) { gst_buffer_add_video_crop_meta(b)->width = 8; },
         [](GstBuffer* b) { return gst_buffer_get_video_crop_meta(b) != nullptr; }, true},
        {"AffineTransformation",
         [](GstBuffer* b) { gst_buffer_add_video_affine_transformation_meta(b); },
         [](GstBuffer* b) {
             return gst_buffer_get_meta(b, GST_VIDEO_AFFINE_TRANSFORMATION_META_API_TYPE) !=
                    nullptr;
         },
         true},
        custom("TestPlacesMeta",
               {GST_META_TAG_VIDEO_STR, GST_META_TAG_VIDEO_ORIENTATION_STR,
                GST_META_TAG_VIDEO_SIZE_STR},
               true),
        custom("TestColourMeta", {GST_META_TAG_VIDEO_STR, GST_META_TAG_VIDEO_COLORSPACE_STR},
               false),
        custom("TestMemoryMeta", {GST_META_TAG_MEMORY_STR}, false),
        // Untagged metas went through before: the base class keeps them.
        custom("TestUntaggedMeta", {}, true),
    };
}

GstPadProbeReturn addMetas(GstPad*, GstPadProbeInfo* info, gpointer cases) {
    // Making the buffer writable uses up the probe's reference and may give back a different
    // buffer, so the result has to go back into the probe info before the stream continues.
    GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    for (const MetaCase& c : *static_cast<std::vector<MetaCase>*>(cases)) {
        c.add(buffer);
    }
    return GST_PAD_PROBE_OK;
}

guint countOf(GstBuffer* buffer, GType api) {
    guint count = 0;
    // The iterator keeps its place in `state`, which must start out null for the walk to begin at
    // the first meta.
    gpointer state = nullptr;
    while (gst_buffer_iterate_meta_filtered(buffer, &state, api) != nullptr) {
        ++count;
    }
    return count;
}

TEST_F(GlPluginFilterTest, MetasAboutPlacesPassAndOthersDoNot) {
    // The probe reads this vector from the streaming thread through a bare pointer. Declared
    // before the pipeline, it is destroyed after it.
    std::vector<MetaCase> cases = metaCases();
    TestPipeline pipeline("appsrc name=src ! glupload name=up ! " + element(SEPIA_LIBRARY_PATH) +
                          " ! appsink name=sink");
    // The metas go on after glupload, which passes none of these itself.
    GstPad* uploaded = gst_element_get_static_pad(pipeline.element("up"), "src");
    gst_pad_add_probe(uploaded, GST_PAD_PROBE_TYPE_BUFFER, addMetas, &cases, nullptr);
    // This drops only the reference taken by the lookup. The element still owns the pad, so the
    // probe stays in place.
    gst_object_unref(uploaded);
    ASSERT_TRUE(pipeline.play());
    pipeline.setFrameSize(16, 16);
    pipeline.push(makeTestCard(16, 16), 0);
    // Null after ten seconds without a frame, or at the end of the stream, so a stalled pipeline
    // fails the test instead of hanging it.
    GstSample* sample =
        gst_app_sink_try_pull_sample(GST_APP_SINK(pipeline.element("sink")), 10 * GST_SECOND);
    ASSERT_NE(sample, nullptr) << ::testing::PrintToString(pipeline.report().errors);
    // The buffer is borrowed from the sample, which is why the sample is released only after the
    // last check.
    GstBuffer* output = gst_sample_get_buffer(sample);
    for (const MetaCase& c : cases) {
        EXPECT_EQ(c.present(output), c.passed) << c.name;
    }
    // The output's own memory is described once, by its own video meta.
    EXPECT_EQ(countOf(output, GST_VIDEO_META_API_TYPE), 1U);
    gst_sample_unref(sample);
    pipeline.finish();
}

}  // namespace
