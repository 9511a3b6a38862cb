// filter-host check on filters as outside authors write them: ones that use
// a pixel's place or its neighbours, which a correct check must not fail;
// options kept in the table, in the library or lost at load; shaders that
// compile here and not on a phone. Each is a build of
// tests/fixtures/ShapedPlugin.c, run through the real filter-host.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "FilterHostTest.h"
#include "Image.h"
#include "Process.h"
#include "TestCard.h"

namespace {

bool startsWith(const std::string& text, const std::string& start) {
    return text.rfind(start, 0) == 0;
}

class CheckShapesTest : public FilterHostTest {
protected:
    ProcessResult check(const std::string& plugin, const std::vector<std::string>& args) const {
        std::vector<std::string> all{"check", plugin, "--timeout", timeLimit(60)};
        all.insert(all.end(), args.begin(), args.end());
        return runHost(all);
    }
};

// One plug-in, one check, what it must say.
struct ShapeCase {
    const char* name;
    const char* plugin;
    std::vector<std::string> args;  // --option and the like
    const char* check;
    const char* verdict;
    std::string starts;   // how the reason begins
    std::string holds{};  // and what else it holds
};

void PrintTo(const ShapeCase& c, std::ostream* out) { *out << c.name; }

class CheckShapeTest : public CheckShapesTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(CheckShapeTest, GivesItsVerdict) {
    const ShapeCase& c = GetParam();
    std::vector<std::string> args{"--only", c.check};
    args.insert(args.end(), c.args.begin(), c.args.end());

    const ProcessResult r = check(c.plugin, args);

    const std::map<std::string, CheckLine> lines = checkLines(r.out);
    ASSERT_EQ(lines.count(c.check), 1U) << r.out << r.err;
    const CheckLine& line = lines.at(c.check);
    if (std::string(c.check) == "portability" && SEPIA_HAVE_GLSLANG == 0) {
        EXPECT_EQ(line.verdict, "skipped") << line.reason;
        EXPECT_NE(line.reason.find("without glslang"), std::string::npos) << line.reason;
        return;
    }
    EXPECT_EQ(line.verdict, c.verdict) << line.reason;
    EXPECT_TRUE(startsWith(line.reason, c.starts)) << line.reason;
    EXPECT_NE(line.reason.find(c.holds), std::string::npos) << line.reason;
    const bool bad = std::string(c.verdict) == "failed" || std::string(c.verdict) == "crashed";
    EXPECT_EQ(r.exitCode, bad ? 1 : 0) << r.out << r.err;
}

const std::vector<std::string> kStrengthOff{"--option", "strength=0"};

INSTANTIATE_TEST_SUITE_P(
    Shapes, CheckShapeTest,
    ::testing::Values(
        // A filter of its place or its neighbours draws every size, only not
        // in the 1x1 frame's colour.
        ShapeCase{"VignetteDrawsEverySize",
                  SHAPED_VIGNETTE_PATH,
                  {},
                  "sizes",
                  "passed",
                  "1x1 to ",
                  "not pixel-local (see check 'pixel-local'), so flat frames were not held"},
        ShapeCase{"BlurDrawsEverySize",
                  SHAPED_BLUR_PATH,
                  {},
                  "sizes",
                  "passed",
                  "1x1 to ",
                  "not pixel-local"},
        ShapeCase{"TintKeepsItsColourAtEverySize",
                  SHAPED_TINT_PATH,
                  {},
                  "sizes",
                  "passed",
                  "1x1 to ",
                  "pixel-local, so every flat frame kept the 1x1 one's colour"},
        ShapeCase{"TintIsPixelLocal",
                  SHAPED_TINT_PATH,
                  {},
                  "pixel-local",
                  "passed",
                  "pixel-local: the probe's noise rendered in pieces differs from it rendered "
                  "whole by 0 steps",
                  "so render draws large pictures in strips"},
        ShapeCase{"VignetteIsNotPixelLocal",
                  SHAPED_VIGNETTE_PATH,
                  {},
                  "pixel-local",
                  "passed",
                  "not pixel-local: the probe's noise rendered in pieces differs",
                  "first at x "},
        ShapeCase{"BlurIsNotPixelLocal",
                  SHAPED_BLUR_PATH,
                  {},
                  "pixel-local",
                  "passed",
                  "not pixel-local: ",
                  "render draws each picture whole"},
        ShapeCase{"ABlurForAnotherFrameSizeIsNotPixelLocal",
                  SHAPED_FIXED_BLUR_PATH,
                  {},
                  "pixel-local",
                  "passed",
                  "not pixel-local: "},
        // Options kept right, in the library, and lost at load.
        ShapeCase{"AnOptionInTheTableChangesThePixels", SHAPED_STRENGTH_PATH, kStrengthOff,
                  "option-changes", "passed",
                  "with strength=0 the test card differs from without by up to "},
        ShapeCase{"AnOptionLostAtLoadChangesNothing", SHAPED_LOST_OPTION_PATH, kStrengthOff,
                  "option-changes", "failed", "option strength=0 changed nothing"},
        ShapeCase{"AnOptionAtItsDefaultChangesNothing",
                  SHAPED_STRENGTH_PATH,
                  {"--option", "strength=100"},
                  "option-changes",
                  "failed",
                  "option strength=100 changed nothing",
                  "Or is it the plug-in's default?"},
        ShapeCase{"TablesWithAndWithoutAnOptionKeepTheirOwn", SHAPED_STRENGTH_PATH, kStrengthOff,
                  "option-tables", "passed",
                  "table A (strength=0) and table B (no options), frames A, B, A, B, each as "
                  "alone"},
        ShapeCase{"AnOptionInTheLibraryReachesTheOtherTable", SHAPED_GLOBAL_PATH, kStrengthOff,
                  "option-tables", "failed",
                  "frame 2, of table B (no options), differs from that table's render alone by",
                  "an option kept in the library rather than in the table?"},
        ShapeCase{"NoOptionNoTablesToHoldApart",
                  SHAPED_STRENGTH_PATH,
                  {},
                  "option-tables",
                  "skipped",
                  "no --option given"},
        ShapeCase{"NoOptionNothingToChange",
                  SHAPED_STRENGTH_PATH,
                  {},
                  "option-changes",
                  "skipped",
                  "no --option given"},
        // What a GL ES 2.0 driver makes of the shaders.
        ShapeCase{"GlslEs100Ports",
                  SHAPED_TINT_PATH,
                  {},
                  "portability",
                  "passed",
                  "the 2D and external-image shaders compile as GLSL ES 1.00"},
        ShapeCase{"AnUnguardedHighpWarnsWithItsLine",
                  SHAPED_HIGHP_PATH,
                  {},
                  "portability",
                  "warning",
                  "the 2D shader: highp outside #ifdef GL_FRAGMENT_PRECISION_HIGH at line 1 "
                  "(precision highp float;)",
                  "the external-image shader: highp outside #ifdef GL_FRAGMENT_PRECISION_HIGH at "
                  "line 2 (precision highp float;)"},
        ShapeCase{"GlslEs3Fails",
                  SHAPED_ES3_PATH,
                  {},
                  "portability",
                  "failed",
                  "the 2D shader is GLSL ES 3.00 (its #version, line 1), which a GL ES 2.0 driver "
                  "does not take",
                  "as GLSL ES 1.00: line 5: 'out for stage outputs'"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every check on a vignette and a blur, neither a colour filter: nothing
// fails that a correct filter of its place or neighbours does.
TEST_F(CheckShapesTest, AFilterOfPlaceOrNeighboursFailsNothing) {
    for (const char* plugin : {SHAPED_VIGNETTE_PATH, SHAPED_BLUR_PATH}) {
        SCOPED_TRACE(plugin);
        const ProcessResult r = check(plugin, {});
        const std::map<std::string, CheckLine> lines = checkLines(r.out);
        ASSERT_GE(lines.size(), 25U) << r.out << r.err;
        for (const auto& [name, line] : lines) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(line.verdict == "passed" || line.verdict == "skipped")
                << line.verdict << ": " << line.reason;
        }
        EXPECT_EQ(lines.at("sizes").verdict, "passed");
        EXPECT_EQ(lines.at("draw").verdict, "passed");
    }
}

// The check says render draws in strips exactly where render does: on an
// opaque picture of more than one strip, where render asks its probe.
TEST_F(CheckShapesTest, RenderTakesStripsWhereTheCheckFindsPixelLocal) {
    Image card = makeTestCard(2100, 2048);
    for (size_t alpha = 3; alpha < card.rgba.size(); alpha += 4) {
        card.rgba[alpha] = 255;
    }
    writeImage(path("card.png"), card);
    for (const char* plugin : {SHAPED_TINT_PATH, SHAPED_VIGNETTE_PATH, SHAPED_BLUR_PATH}) {
        SCOPED_TRACE(plugin);
        const ProcessResult checked = check(plugin, {"--only", "pixel-local"});
        const CheckLine line = checkLines(checked.out)["pixel-local"];
        ASSERT_EQ(line.verdict, "passed") << checked.out << checked.err;
        const bool local = startsWith(line.reason, "pixel-local: ");

        const ProcessResult rendered =
            runHost({"render", plugin, path("card.png"), path("out.png"), "--verbose"});
        ASSERT_EQ(rendered.exitCode, 0) << rendered.err;
        const std::string said = std::string("plug-in ") + plugin + ": ";
        const size_t at = rendered.err.find(said);
        ASSERT_NE(at, std::string::npos) << rendered.err;
        EXPECT_EQ(startsWith(rendered.err.substr(at + said.size()), "pixel-local"), local)
            << line.reason << "\n"
            << rendered.err;
    }
}

// The sizes from the seed come again with the same seed, so that a
// failure at one of them can be had again.
TEST_F(CheckShapesTest, TheSeedChoosesTheSizes) {
    const auto sizes = [this](const char* seed) {
        const ProcessResult r = check(SHAPED_TINT_PATH, {"--only", "sizes", "--seed", seed});
        const CheckLine line = checkLines(r.out)["sizes"];
        EXPECT_EQ(line.verdict, "passed") << r.out << r.err;
        return line.reason;
    };
    const std::string first = sizes("12345");
    EXPECT_NE(first.find("from seed 12345"), std::string::npos) << first;
    EXPECT_EQ(sizes("12345"), first);
    EXPECT_NE(sizes("54321"), first);
}

}  // namespace
