// filter-host check as a filter author runs it: it passes on libsepia.so and
// on a plug-in of its own written in C, and says what is wrong with each
// broken build of that plug-in, one fault to a build.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "CheckRun.h"
#include "FilterHostTest.h"
#include "Image.h"
#include "Process.h"
#include "Stress.h"
#include "TestCard.h"

namespace {

namespace fs = std::filesystem;

// What a plug-in that keeps every rule gets from a check that it does not
// simply pass: without --option the option checks have nothing to hold;
// `portability` is skipped by a build without glslang, and warns of an
// unguarded highp, which libsepia.so's shader declares as its contract
// with its hosts has it.
std::string verdictOf(const std::string& name, bool unguardedHighp) {
    if (name == "option-changes" || name == "option-tables") {
        return "skipped";
    }
    // qemu-user carries no seccomp filter, which the sandbox check needs.
    if (name == "sandbox" && !emulated({}).empty()) {
        return "skipped";
    }
    if (name == "portability") {
        return SEPIA_HAVE_GLSLANG == 0 ? "skipped" : unguardedHighp ? "warning" : "passed";
    }
    return "passed";
}

TEST_F(CheckTest, PassesEveryCheckOnLibsepiaAgainstItsReference) {
    const std::vector<std::string> names = checkNames();
    ASSERT_GE(names.size(), 26U);

    // A copy: a failing run writes its difference pictures beside the
    // reference, and those belong in the scratch folder, not the sources.
    fs::copy_file(SEPIA_REFERENCE_PICTURE, path("reference.png"));
    const ProcessResult r = check(
        {SEPIA_LIBRARY_PATH, "--reference", path("reference.png"), "--json", path("results.json")});

    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::map<std::string, CheckLine> lines = checkLines(r.out);
    std::map<std::string, size_t> counts;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        ASSERT_EQ(lines.count(name), 1U) << r.out;
        EXPECT_EQ(lines.at(name).verdict, verdictOf(name, true)) << lines.at(name).reason;
        ++counts[verdictOf(name, true)];
    }
    EXPECT_EQ(lines.at("pixel-local").reason.rfind("pixel-local: ", 0), 0U)
        << lines.at("pixel-local").reason;
    if (SEPIA_HAVE_GLSLANG != 0) {
        EXPECT_EQ(lines.at("portability")
                      .reason.rfind("the 2D and external-image shaders: highp outside #ifdef "
                                    "GL_FRAGMENT_PRECISION_HIGH at line 2 (precision highp float;)",
                                    0),
                  0U)
            << lines.at("portability").reason;
    }
    const auto count = [&counts](const char* verdict) { return std::to_string(counts[verdict]); };
    EXPECT_NE(r.out.find(std::to_string(names.size()) + " checks: " + count("passed") +
                         " passed, 0 failed, " + count("skipped") +
                         " skipped, 0 crashed, 0 timed out, " + count("warning") + " warning"),
              std::string::npos)
        << r.out;
    const std::string json = slurp(path("results.json"));
    EXPECT_EQ(occurrences(json, "\"result\": \"passed\""), counts["passed"]) << json;
    EXPECT_NE(
        json.find("\"summary\": {\"passed\": " + count("passed") +
                  ", \"failed\": 0, \"skipped\": " + count("skipped") +
                  ", \"crashed\": 0, \"timed out\": 0, \"warning\": " + count("warning") + "}"),
        std::string::npos)
        << json;
}

TEST_F(CheckTest, PassesOnAPlugInOfAnotherAuthorAndSkipsPixelsWithoutAReference) {
    const ProcessResult r = check({CHECKED_NONE_PATH});

    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    for (const auto& [name, line] : checkLines(r.out)) {
        SCOPED_TRACE(name);
        if (name.rfind("pixels-", 0) == 0) {
            EXPECT_EQ(line.verdict, "skipped");
            EXPECT_NE(line.reason.find("--reference IMAGE"), std::string::npos) << line.reason;
        } else {
            EXPECT_EQ(line.verdict, verdictOf(name, false)) << line.reason;
        }
    }
}

// One broken plug-in, the check that must catch it, and what it must say.
struct BrokenCase {
    const char* name;
    const char* plugin;
    const char* check;
    const char* verdict;
    std::string reason;  // a part of the reason
};

void PrintTo(const BrokenCase& c, std::ostream* out) { *out << c.name; }

class CheckBrokenTest : public CheckTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(CheckBrokenTest, SaysWhatIsWrong) {
    const BrokenCase& c = GetParam();

    // A short limit where the check must run out of time, a long one where
    // a busy machine must not make it.
    const bool hangs = std::string(c.verdict) == "timed out";
    const ProcessResult r =
        check({c.plugin, "--only", c.check, "--timeout", hangs ? timeLimit(3) : timeLimit(30)});

    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    const std::map<std::string, CheckLine> lines = checkLines(r.out);
    ASSERT_EQ(lines.count(c.check), 1U) << r.out;
    EXPECT_EQ(lines.at(c.check).verdict, c.verdict) << lines.at(c.check).reason;
    EXPECT_NE(lines.at(c.check).reason.find(c.reason), std::string::npos)
        << lines.at(c.check).reason;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CheckBrokenTest,
    ::testing::Values(
        BrokenCase{"UnresolvedSymbol", CHECKED_UNRESOLVED_PATH, "loads", "failed",
                   "undefined symbol: missingFunction"},
        BrokenCase{"NoEntryPoints", FAKE_NO_ENTRY_POINTS_PATH, "loads", "failed",
                   "does not export Create: not a filter plug-in"},
        BrokenCase{"CxxNames", CHECKED_CXX_NAMES_PATH, "loads", "failed",
                   "does not export Create by its C name, only as the C++ symbol _Z6Createv"},
        BrokenCase{"CreateReturnsNull", FAKE_NULL_CREATE_PATH, "create", "failed",
                   "Create returned null"},
        BrokenCase{"Marker", CHECKED_MARKER_PATH, "create", "failed", "marker is 2, expected 1"},
        BrokenCase{"ReservedEntry", CHECKED_RESERVED_PATH, "create", "failed",
                   "the reserved entry at offset 64 is set"},
        BrokenCase{"MissingEntry", CHECKED_MISSING_ENTRY_PATH, "create", "failed",
                   "entry getBinaryFormat is null"},
        BrokenCase{"NoFilterObject", CHECKED_NO_FILTER_PATH, "create", "failed",
                   "the table holds no filter object"},
        BrokenCase{"NullTableGuard", CHECKED_NULL_TABLE_GUARD_PATH, "guards-null-table", "failed",
                   "getFixedCode returned 2, expected -7 (FILTER_INVALID_HANDLE)"},
        BrokenCase{"NoFilterGuard", CHECKED_NO_FILTER_GUARD_PATH, "guards-no-filter", "failed",
                   "setUniforms returned 0 (FILTER_OK), expected -7 (FILTER_INVALID_HANDLE)"},
        BrokenCase{"ReleaseGuardWrites", CHECKED_RELEASE_GUARD_PATH, "guards-null-table", "failed",
                   "release wrote its out-parameters, expected them left alone"},
        BrokenCase{"DestroyNullCrashes", CHECKED_DESTROY_NULL_PATH, "destroy-null", "crashed", ""},
        BrokenCase{"EmptyName", CHECKED_EMPTY_NAME_PATH, "identity", "failed",
                   "getName returned an empty string"},
        BrokenCase{"SamplerName", CHECKED_SAMPLER_NAME_PATH, "load-2d", "failed",
                   "no active uniform texSampler (active uniforms: inputTexture)"},
        BrokenCase{"SamplerType", CHECKED_SAMPLER_TYPE_PATH, "load-external", "failed",
                   "texSampler is sampler2D, expected samplerExternalOES"},
        BrokenCase{"NoVarying", CHECKED_NO_VARYING_PATH, "load-2d", "failed",
                   "does not link with the host's vertex shader"},
        BrokenCase{"NotCompiled", CHECKED_NOT_COMPILED_PATH, "load-2d", "failed",
                   "which did not compile"},
        BrokenCase{"SameShader", CHECKED_SAME_SHADER_PATH, "load-again", "failed",
                   "both loads returned shader"},
        BrokenCase{"FailedLoad", FAKE_FAILING_LOAD_PATH, "load-2d", "failed",
                   "load(true) returned 0, no shader: the plug-in failed to create or compile "
                   "its fragment shader"},
        BrokenCase{"NoSoname", CHECKED_NO_SONAME_PATH, "elf-build", "failed", "no soname"},
        BrokenCase{"NotSymbolic", CHECKED_NOT_SYMBOLIC_PATH, "elf-build", "failed",
                   "not linked with symbolic binding (-Wl,-Bsymbolic)"},
        BrokenCase{"LazyBinding", CHECKED_LAZY_PATH, "elf-build", "failed",
                   "not linked with immediate binding (-Wl,-z,now)"},
        BrokenCase{"DrawLeavesAUnitActive", CHECKED_DRAW_LEAVES_UNIT_PATH, "gl-state", "failed",
                   "draw changed active texture unit 0 -> 2"},
        BrokenCase{"DrawMakesATextureAFrame", CHECKED_DRAW_TEXTURE_PATH, "per-frame", "failed",
                   "100 textures made and kept over 100 frames"},
        BrokenCase{"AnOptionCrashes", CHECKED_OPTION_CRASH_PATH, "options", "crashed", ""},
        BrokenCase{"AFrameCountInTheLibrary", CHECKED_FRAME_COUNT_PATH, "same-pixels", "failed",
                   "the same frame drawn twice differs by"},
        BrokenCase{"FlatFramesOfOtherSizes", CHECKED_FRAME_COUNT_PATH, "sizes", "failed",
                   "frame differs from the 1x1 one by"},
        BrokenCase{"UniformsStatus", CHECKED_UNIFORMS_STATUS_PATH, "set-uniforms", "failed",
                   "setUniforms returned -6 (FILTER_NOT_SUPPORTED), expected 0 (FILTER_OK)"},
        BrokenCase{"DrawUnit", CHECKED_DRAW_UNIT_PATH, "draw", "failed",
                   "texSampler is on texture unit 1 after draw, expected 0"},
        BrokenCase{"DrawError", CHECKED_DRAW_ERROR_PATH, "draw", "failed",
                   "GL error 0x500 pending after draw"},
        BrokenCase{"ReleaseCount", CHECKED_RELEASE_COUNT_PATH, "release", "failed",
                   "a count of 3 with a null array"},
        BrokenCase{"Leak", CHECKED_LEAK_PATH, "destroy-frees", "failed",
                   "expected it back where it was"},
        BrokenCase{"Hang", CHECKED_HANG_PATH, "load-2d", "timed out", "no result within "}),
    [](const auto& info) { return std::string(info.param.name); });

// A correct plug-in passes every time, whatever else the machine and the
// GL driver's threads are doing: the whole check, many times, several at
// once, on both correct plug-ins. A false alarm is rare, so a long hunt
// pays: SEPIA_STRESS_SECONDS=600 ctest -R RaisesNoFalseAlarm runs rounds for
// ten minutes; an ordinary run keeps to a few seconds, and never fewer than
// kMinimumRounds rounds, so that each plug-in still meets the others.
TEST_F(CheckTest, RaisesNoFalseAlarmRunAfterRunSideBySide) {
    constexpr int kMinimumRounds = 2;
    constexpr int kSideBySide = 6;
    const auto end = std::chrono::steady_clock::now() + stressBudget(3);
    int rounds = 0;
    while (rounds < kMinimumRounds || std::chrono::steady_clock::now() < end) {
        std::vector<std::thread> runs;
        runs.reserve(kSideBySide);
        std::vector<ProcessResult> results(kSideBySide);
        for (int i = 0; i < kSideBySide; ++i) {
            runs.emplace_back([this, i, &results] {
                const fs::path scratch = dir_ / ("run" + std::to_string(i));
                fs::create_directories(scratch);
                const char* plugin = i % 2 == 0 ? SEPIA_LIBRARY_PATH : CHECKED_NONE_PATH;
                results[static_cast<size_t>(i)] =
                    runProcess(emulated({FILTER_HOST_PATH, "check", plugin}), {}, scratch.string());
            });
        }
        for (std::thread& run : runs) {
            run.join();
        }
        int passed = 0;
        for (const ProcessResult& r : results) {
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            EXPECT_EQ(checkLines(r.out)["destroy-frees"].verdict, "passed") << r.out;
            passed += r.exitCode == 0 ? 1 : 0;
        }
        // A long hunt stops at its first false alarm rather than bury it.
        ASSERT_EQ(passed, kSideBySide) << "round " << rounds;
        ++rounds;
    }
    EXPECT_GE(rounds, kMinimumRounds);
    std::printf("%d rounds of %d checks side by side\n", rounds, kSideBySide);
}

// A table with an entry missing is reported once, by 'create'; the checks
// that would call into it say why they did not, and none calls the null
// entry and reports a crash of the plug-in's.
TEST_F(CheckTest, ATableThatCannotBeUsedIsReportedOnceAndCalledByNoOtherCheck) {
    const ProcessResult r = check({CHECKED_MISSING_ENTRY_PATH, "--timeout", timeLimit(30)});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    const std::map<std::string, CheckLine> lines = checkLines(r.out);
    EXPECT_EQ(lines.at("create").verdict, "failed");
    for (const char* name : {"load-2d", "draw", "gl-state", "per-frame", "release"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(lines.count(name), 1U) << r.out;
        EXPECT_EQ(lines.at(name).verdict, "skipped");
        EXPECT_NE(lines.at(name).reason.find("see check 'create'"), std::string::npos)
            << lines.at(name).reason;
    }
    EXPECT_EQ(occurrences(r.out, "crashed "), 0U) << r.out;
}

// A plug-in that hangs costs one time limit, not one a check.
TEST_F(CheckTest, AfterATimeLimitInThePlugInTheRestAreSkipped) {
    const ProcessResult r = check({CHECKED_HANG_PATH, "--timeout", timeLimit(5)});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    const std::map<std::string, CheckLine> lines = checkLines(r.out);
    EXPECT_EQ(occurrences(r.out, "timed out "), 1U) << r.out;
    EXPECT_EQ(lines.at("load-2d").verdict, "timed out");
    EXPECT_EQ(lines.at("elf-build").verdict, "passed") << "it reads the file, not the plug-in";
    for (const char* name : {"load-external", "draw", "release", "destroy-frees"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(lines.at(name).verdict, "skipped");
        EXPECT_NE(lines.at(name).reason.find("check 'load-2d' ran out of time in the plug-in"),
                  std::string::npos)
            << lines.at(name).reason;
    }
}

TEST_F(CheckTest, ACheckThatCrashesOrHangsLeavesTheOthersToRun) {
    for (const char* plugin : {CHECKED_DESTROY_NULL_PATH, CHECKED_HANG_PATH}) {
        SCOPED_TRACE(plugin);
        const ProcessResult r =
            check({plugin, "--only", "destroy-null,load-2d,identity", "--timeout", timeLimit(3)});
        EXPECT_EQ(r.exitCode, 1);
        const std::map<std::string, CheckLine> lines = checkLines(r.out);
        ASSERT_EQ(lines.size(), 3U) << r.out;
        const bool crashes = std::string(plugin) == CHECKED_DESTROY_NULL_PATH;
        EXPECT_EQ(lines.at("destroy-null").verdict, crashes ? "crashed" : "passed");
        EXPECT_EQ(lines.at("load-2d").verdict, crashes ? "passed" : "timed out");
        EXPECT_EQ(lines.at("identity").verdict, "passed");
        EXPECT_NE(r.out.find("3 checks: 2 passed"), std::string::npos) << r.out;
    }
}

// For CI: JUnit XML with one testcase a check, its verdict and reason.
TEST_F(CheckTest, WritesJUnitXmlForCi) {
    const std::string xml = path("results.xml");
    const ProcessResult r =
        check({CHECKED_DRAW_UNIT_PATH, "--only", "loads,draw,pixels-2d", "--junit", xml});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    const std::string text = slurp(xml);
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>", 0), 0U)
        << text;
    EXPECT_NE(text.find("tests=\"3\" failures=\"1\" errors=\"0\" skipped=\"1\""), std::string::npos)
        << text;
    EXPECT_EQ(occurrences(text, "<testcase "), 3U) << text;
    EXPECT_NE(text.find("name=\"loads\""), std::string::npos) << text;
    EXPECT_NE(text.find("<failure message=\"texSampler is on texture unit 1 after draw, "
                        "expected 0\"/>"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("<skipped message=\"no reference picture"), std::string::npos) << text;
}

}  // namespace
