// A worker's answers carry the token the host gave it: a plug-in that writes
// a record of the answer's own shape, magic and size into every socket it
// holds, answering the very request the host awaits, is found out by the
// token alone, and no frame comes out of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "FilterHostTest.h"
#include "Image.h"
#include "TestCard.h"

namespace {

class ReplyTokenTest : public FilterHostTest {};

TEST_F(ReplyTokenTest, AForgedAnswerIsNotTheFramesAnswer) {
    writeImage(path("in.png"), makeTestCard(32, 24));
    // The record forged in the first draw answers one of the first requests
    // (the locality probe's, or the frame's): each is tried, so that one of
    // them is the request awaited.
    for (const char* sequence : {"1", "2", "3"}) {
        SCOPED_TRACE(std::string("request ") + sequence);
        const ProcessResult r =
            runHost({"render", FORGING_PLUGIN_PATH, path("in.png"), path("out.png")},
                    {std::string("FORGED_SEQUENCE=") + sequence});
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find("sent the host something other than an answer"), std::string::npos)
            << r.err;
        EXPECT_FALSE(std::filesystem::exists(path("out.png")));
    }
}

}  // namespace
