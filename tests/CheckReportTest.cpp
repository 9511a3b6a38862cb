// What filter-host check reports beyond its verdicts, and how: the checks a
// run leaves out, repetitions and the seed that replays one, warnings, and
// JSON and JUnit that carry the run and every check's log and stay valid
// whatever bytes the plug-in prints, read back with Python's own strict
// parsers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "CheckReports.h"
#include "CheckSession.h"
#include "FilterHostTest.h"
#include "Image.h"
#include "PictureRender.h"
#include "Process.h"
#include "Renderer.h"
#include "TestCard.h"

namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as given, without newline translation. The stream is a temporary, so
// the file is flushed and closed when the statement ends and Python can read it at once. An
// existing file of that name is overwritten.
void spit(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Each script prints KEY=VALUE lines, VALUE as json.dumps writes it with
// every character past ASCII escaped, so that the test compares text that
// Python decoded strictly.
const char* const kJsonFacts = R"(
import json, sys
def fact(key, value):
    print(key + "=" + json.dumps(value, ensure_ascii=True, sort_keys=True))
def strict(value):
    # A lone surrogate escape parses, but is no Unicode text.
    if isinstance(value, str):
        value.encode("utf-8")
    for inner in (value.values() if isinstance(value, dict) else value if isinstance(value, list) else []):
        strict(inner)
run = json.loads(open(sys.argv[1], "rb").read().decode("utf-8"))
strict(run)
for key in ("plugin", "host", "options", "reference", "seed", "repeat", "summary"):
    fact(key, run[key])
for key in ("renderer", "version"):
    fact("gl." + key, run["gl"][key])
for check in run["checks"]:
    at = "%s#%d" % (check["name"], check["repetition"])
    for key in ("result", "reason", "call", "seed", "log"):
        fact(key + "." + at, check[key])
)";

// A child element is reported by its message attribute if it has one, else by its text: a failure
// shows its message, a system-out its content. Children are keyed by tag, so of two with the same
// tag the later one would win. Options share one property name, which is why they are gathered
// into a list in document order instead of printed one by one.
const char* const kJunitFacts = R"(
import json, sys
import xml.etree.ElementTree as ET
def fact(key, value):
    print(key + "=" + json.dumps(value, ensure_ascii=True, sort_keys=True))
suite = ET.parse(sys.argv[1]).getroot().find("testsuite")
fact("suite", {key: suite.get(key) for key in ("tests", "failures", "errors", "skipped")})
options = []
for property in suite.find("properties"):
    if property.get("name") == "option":
        options.append(property.get("value"))
    else:
        fact("property." + property.get("name"), property.get("value"))
fact("property.option", options)
for case in suite.findall("testcase"):
    fact("case." + case.get("classname") + "/" + case.get("name"),
         {child.tag: child.get("message", child.text) for child in case})
)";

// What a terminal would take for a command rather than text.
const char* const kTerminalFacts = R"(
import json, sys, unicodedata
for name in sys.argv[1:]:
    text = open(name, "rb").read().decode("utf-8")
    found = sorted({hex(ord(c)) for c in text if c != "\n" and unicodedata.category(c) in ("Cc", "Cf")})
    print(name.rsplit("/", 1)[-1] + "=" + json.dumps(found))
)";

class CheckReportTest : public FilterHostTest {
protected:
    ProcessResult check(const std::vector<std::string>& args) const {
        std::vector<std::string> all{"check"};
        all.insert(all.end(), args.begin(), args.end());
        return runHost(all);
    }

    // The facts `script` finds in `files`; the test fails when Python cannot
    // read them.
    std::map<std::string, std::string> facts(const char* script,
                                             const std::vector<std::string>& files) const {
        // With -c, Python puts "-c" in sys.argv[0], so the first of the files is sys.argv[1],
        // where the JSON and JUnit scripts look for it.
        std::vector<std::string> argv{"/usr/bin/env", "python3", "-c", script};
        argv.insert(argv.end(), files.begin(), files.end());
        const ProcessResult r = runProcess(argv, {"PYTHONIOENCODING=utf-8"}, dir_.string());
        // An EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
        // function that returns a map. After a failure the caller still gets whatever was printed,
        // and keys that are missing read as empty strings through operator[]. The message takes
        // files.front(), so files must not be empty.
        EXPECT_EQ(r.exitCode, 0) << "python3 could not read " << files.front() << ":\n" << r.err;
        std::map<std::string, std::string> found;
        for (const std::string& line : splitLines(r.out)) {
            // Splits at the first '=' alone, since values may hold more of them:
            // property.option=["level=7"] gives the key property.option and the value ["level=7"].
            // Lines without '=' are passed over.
            const size_t equals = line.find('=');
            if (equals != std::string::npos) {
                found[line.substr(0, equals)] = line.substr(equals + 1);
            }
        }
        return found;
    }

    // What filter-host wrote for people, as a terminal would show it: the
    // control characters it holds, by file ("[]" when there are none).
    std::map<std::string, std::string> terminalFacts(const ProcessResult& r) const {
        // The two names are fixed, and the script prints them without their directory, so results
        // are looked up as "stdout.txt" and "stderr.txt". A second call in the same test
        // overwrites the first one's files.
        spit(path("stdout.txt"), r.out);
        spit(path("stderr.txt"), r.err);
        return facts(kTerminalFacts, {path("stdout.txt"), path("stderr.txt")});
    }

    std::string reference() const {
        std::string copy = path("reference.png");
        // The copy is made on the first call and reused after that; fs::copy_file would throw if
        // the target were already there.
        if (!fs::exists(copy)) {
            fs::copy_file(SEPIA_REFERENCE_PICTURE, copy);
        }
        return copy;
    }
};

// A file name no report may pass on as it is: markup, a terminal's title
// escape, and bytes that are not UTF-8.
const char* const kHostileName = "q\"<&\x1b]0;T\x07\xff\xfe.so";

// A plug-in that prints what it likes, and what the reports must still be.
struct NoisyCase {
    const char* name;
    const char* plugin;
    bool hostileName;  // copied to kHostileName first
};

// gtest finds this by argument-dependent lookup and prints the case's name in its messages, where
// it would otherwise dump the bytes of the struct.
void PrintTo(const NoisyCase& c, std::ostream* out) { *out << c.name; }

class CheckReportBytesTest : public CheckReportTest,
                             public ::testing::WithParamInterface<NoisyCase> {};

TEST_P(CheckReportBytesTest, StayValidJsonXmlAndTerminalText) {
    const NoisyCase& c = GetParam();
    std::string plugin = c.plugin;
    if (c.hostileName) {
        plugin = path(kHostileName);
        fs::copy_file(c.plugin, plugin);
    }
    const ProcessResult r =
        check({plugin, "--only", "loads,identity,draw,pixels-2d", "--reference", reference(),
               "--json", path("run.json"), "--junit", path("run.xml"), "--timeout", timeLimit(30)});
    // Both plug-ins must end with a check that did not pass, so the reports are examined for a run
    // that went wrong. Which check that is stays open here; of the verdicts, the test fixes just
    // that of loads.
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;

    std::map<std::string, std::string> json = facts(kJsonFacts, {path("run.json")});
    EXPECT_EQ(json["result.loads#1"], "\"passed\"");
    // Asks by count whether the check was reported at all, whatever its result. Indexing with
    // operator[] would insert the key and hide that it was missing.
    EXPECT_EQ(json.count("result.pixels-2d#1"), 1U);
    std::map<std::string, std::string> junit = facts(kJunitFacts, {path("run.xml")});
    EXPECT_NE(junit["suite"].find("\"tests\": \"4\""), std::string::npos) << junit["suite"];
    std::map<std::string, std::string> terminal = terminalFacts(r);
    // The script prints "[]" for text without control or format characters other than newline. Had
    // Python failed to decode the file, the key would be absent and the empty string would not
    // match either.
    EXPECT_EQ(terminal["stdout.txt"], "[]") << r.out;
    EXPECT_EQ(terminal["stderr.txt"], "[]") << r.err;
}

INSTANTIATE_TEST_SUITE_P(Plugins, CheckReportBytesTest,
                         ::testing::Values(NoisyCase{"Noisy", NOISY_PLUGIN_PATH, true},
                                           // Every byte value, into the result pipe too.
                                           NoisyCase{"Garbage", HOSTILE_GARBAGE_PATH, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The noisy plug-in's lines as each form holds them: JSON as exactly as it
// can (json.dumps escapes past ASCII again), JUnit with what XML cannot hold
// written as escapes, a terminal with every control as one.
const std::vector<std::string> kJsonNoise{
    R"(noisy: markup ]]> </system-out> <testcase name=\"x\"/> & \"quoted\" 'single' \\ end)",
    R"(noisy: title \u001b]0;TITLE\u0007 colour \u001b[31mred\u001b[0m nul \u0000 del \u007f )"
    R"(cr \r end)",
    R"(noisy: not UTF-8 \ufffd\ufffd, overlong \ufffd\ufffd, surrogate \ufffd\ufffd\ufffd, )"
    R"(stray \ufffd end)",
    R"(noisy: c1 \u009b31m bidi \u202edesrever, separator \u2028 noncharacter \ufffe end)"};
// The doubled backslashes come from json.dumps: the report holds the four characters \x1b, which
// Python prints as \\x1b. DEL, U+009B and U+202E are legal in XML 1.0 and come back as characters,
// while U+FFFE is not and appears as its three UTF-8 bytes. The carriage return survives a parser
// only as a character reference, since a raw one would be normalised to a newline.
const std::vector<std::string> kJunitNoise{
    R"(noisy: markup ]]> </system-out> <testcase name=\"x\"/> & \"quoted\" 'single' \\ end)",
    R"(noisy: title \\x1b]0;TITLE\\x07 colour \\x1b[31mred\\x1b[0m nul \\x00 del \u007f )"
    R"(cr \r end)",
    R"(noisy: not UTF-8 \\xff\\xfe, overlong \\xc0\\xaf, surrogate \\xed\\xa0\\x80, )"
    R"(stray \\x80 end)",
    R"(noisy: c1 \u009b31m bidi \u202edesrever, separator \u2028 noncharacter )"
    R"(\\xef\\xbf\\xbe end)"};
// Compared with stderr directly and not by way of json.dumps, so backslashes are single. Each line
// has the "    | " prefix that marks plug-in output. Characters past ASCII are escaped byte by
// byte: U+009B is \xc2\x9b and U+202E is \xe2\x80\xae. The last piece ends before the separator
// U+2028, so how that is shown is not fixed here.
const std::vector<std::string> kTerminalNoise{
    R"(    | noisy: title \x1b]0;TITLE\x07 colour \x1b[31mred\x1b[0m nul \x00 del \x7f )"
    R"(cr \x0d end)",
    R"(    | noisy: not UTF-8 \xff\xfe, overlong \xc0\xaf, surrogate \xed\xa0\x80, stray )"
    R"(\x80 end)",
    R"(    | noisy: c1 \xc2\x9b31m bidi \xe2\x80\xaedesrever, )"};

// Each piece is sought on its own, so neither their order nor what stands between them is checked.
// One call reports every piece that is missing.
void expectPieces(const std::string& text, const std::vector<std::string>& pieces) {
    for (const std::string& piece : pieces) {
        EXPECT_NE(text.find(piece), std::string::npos) << piece << "\nis not in\n" << text;
    }
}

TEST_F(CheckReportTest, JsonAndJunitCarryTheRunAndEveryChecksLog) {
    const std::string plugin = path(kHostileName);
    fs::copy_file(NOISY_PLUGIN_PATH, plugin);
    const ProcessResult r =
        check({plugin, "--only", "loads,draw,pixels-2d", "--reference", reference(), "--seed",
               "1234", "--option", "label=a\"<\x1b\xff", "--option", "level=7", "--json",
               path("run.json"), "--junit", path("run.xml"), "--timeout", timeLimit(30)});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    const ProcessResult version = runHost({"--version"});
    // Must be an ASSERT, since the next line takes element 0. The version is put in quotes there
    // because facts returns values as JSON text, quotes included.
    ASSERT_EQ(splitLines(version.out).size(), 1U) << version.out;
    const std::string host = "\"" + splitLines(version.out)[0] + "\"";

    std::map<std::string, std::string> json = facts(kJsonFacts, {path("run.json")});
    // The bytes \xff and \xfe are each replaced by one U+FFFD, hence two at the end of the name.
    // The directory is pasted in unescaped, which works as long as its path holds nothing that
    // JSON escapes.
    EXPECT_EQ(json["plugin"], "\"" + dir_.string() + R"(/q\"<&\u001b]0;T\u0007\ufffd\ufffd.so")");
    EXPECT_EQ(json["host"], host);
    EXPECT_EQ(
        json["options"],
        R"([{"name": "label", "value": "a\"<\u001b\ufffd"}, {"name": "level", "value": "7"}])");
    // The seed is a JSON string and repeat a number. Seeds span 64 bits, and a reader that keeps
    // numbers as doubles would round those above 2^53.
    EXPECT_EQ(json["seed"], "\"1234\"");
    EXPECT_EQ(json["repeat"], "1");
    EXPECT_EQ(json["result.draw#1"], "\"passed\"");
    EXPECT_EQ(json["result.pixels-2d#1"], "\"failed\"");
    // The log of a check that passed as well as of one that did not.
    expectPieces(json["log.draw#1"], kJsonNoise);
    expectPieces(json["log.pixels-2d#1"], kJsonNoise);

    std::map<std::string, std::string> junit = facts(kJunitFacts, {path("run.xml")});
    EXPECT_EQ(junit["property.plugin"],
              "\"" + dir_.string() + R"(/q\"<&\\x1b]0;T\\x07\\xff\\xfe.so")");
    EXPECT_EQ(junit["property.host"], host);
    EXPECT_EQ(junit["property.option"], R"(["label=a\"<\\x1b\\xff", "level=7"])");
    EXPECT_EQ(junit["property.seed"], "\"1234\"");
    EXPECT_EQ(junit["property.repeat"], "\"1\"");
    // The same GL in both, and one there is.
    EXPECT_EQ(junit["property.gl-renderer"], json["gl.renderer"]);
    EXPECT_EQ(junit["property.gl-version"], json["gl.version"]);
    // An empty JSON string is two characters long, its quotes, so more than 2 means there is text.
    // Without this the two comparisons above would also hold if both reports left the GL out, as
    // empty would equal empty.
    EXPECT_GT(json["gl.renderer"].size(), 2U) << json["gl.renderer"];
    EXPECT_GT(json["gl.version"].size(), 2U) << json["gl.version"];
    const std::string& failed = junit["case.check/pixels-2d"];
    EXPECT_NE(failed.find(R"("failure": "the 2D render differs from )"), std::string::npos)
        << failed;
    // The fact for a test case is one JSON object with all its children, so the log is found in
    // the same string as the failure message.
    expectPieces(failed, kJunitNoise);

    // For people the same bytes as escapes, the file name too.
    expectPieces(r.err, kTerminalNoise);
    // Quotes, '<' and '&' stay as they are, since they mean nothing to a terminal; the control
    // bytes and the bytes that are not UTF-8 become escapes.
    EXPECT_NE(r.out.find(dir_.string() + R"(/q"<&\x1b]0;T\x07\xff\xfe.so: 3 checks: )"),
              std::string::npos)
        << r.out;
}

TEST_F(CheckReportTest, SkipLeavesTheNamedChecksOut) {
    const ProcessResult listed = check({"--list"});
    std::vector<std::string> names;
    for (const std::string& line : splitLines(listed.out)) {
        // The name runs to the first space. A line without one is taken whole, because find then
        // returns npos.
        names.push_back(line.substr(0, line.find(' ')));
    }
    // Two of these go in one comma-separated --skip and two in options of their own, so the run
    // shows that lists are split and that repeated options add up.
    const std::vector<std::string> skipped{"destroy-frees", "threads", "sizes", "pixels-2d"};
    const ProcessResult r = check({CHECKED_NONE_PATH, "--skip", "destroy-frees,threads", "--skip",
                                   "sizes", "--skip", "pixels-2d", "--timeout", timeLimit(30)});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::map<std::string, CheckLine> lines = checkLines(r.out);
    for (const std::string& name : names) {
        const bool left = std::find(skipped.begin(), skipped.end(), name) != skipped.end();
        EXPECT_EQ(lines.count(name), left ? 0U : 1U) << name << "\n" << r.out;
    }
    // This also guards the loop above, which would check nothing if --list printed nothing: the
    // unsigned subtraction would then wrap to a huge number that the output does not hold.
    EXPECT_NE(r.out.find(std::to_string(names.size() - skipped.size()) + " checks: "),
              std::string::npos)
        << r.out;

    // With both options the checks run are those of --only less those of --skip: loads, create and
    // identity without create leaves 2.
    const ProcessResult both = check({CHECKED_NONE_PATH, "--only", "loads,create,identity",
                                      "--skip", "create", "--timeout", timeLimit(30)});
    EXPECT_EQ(both.exitCode, 0) << both.out << both.err;
    const std::map<std::string, CheckLine> chosen = checkLines(both.out);
    EXPECT_EQ(chosen.size(), 2U) << both.out;
    EXPECT_EQ(chosen.count("create"), 0U) << both.out;
}

// A command line check cannot run, and the one line it must say so in.
struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    std::string says;
};

void PrintTo(const UsageCase& c, std::ostream* out) { *out << c.name; }

class CheckUsageTest : public CheckReportTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(CheckUsageTest, RefusesItInOneLine) {
    const UsageCase& c = GetParam();
    std::vector<std::string> args{CHECKED_NONE_PATH};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = check(args);
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    // The refusal has to come before any check starts, so stdout, where the check lines go, stays
    // empty.
    EXPECT_EQ(r.out, "") << "no check runs";
    const std::vector<std::string> lines = hostLines(r.err);
    ASSERT_EQ(lines.size(), 1U) << r.err;
    EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
}

// The seed cases sit at the edges of the range: -1 lies just below it, 18446744073709551616 is
// 2^64 and so one past the largest, and 12x begins with a valid number but does not end with one.
// EscapedName passes a real escape byte, while the raw string it expects spells it out as the
// characters \x1b.
INSTANTIATE_TEST_SUITE_P(
    Lines, CheckUsageTest,
    ::testing::Values(
        UsageCase{"UnknownSkip",
                  {"--skip", "loads,nope"},
                  "check: no check named 'nope' (checks: loads, "},
        UsageCase{"EscapedName", {"--skip", "\x1b[2Jx"}, R"(no check named '\x1b[2Jx')"},
        UsageCase{"NothingLeft",
                  {"--only", "loads", "--skip", "loads"},
                  "--only and --skip leave no check to run"},
        UsageCase{"NegativeSeed",
                  {"--seed", "-1"},
                  "--seed: takes a whole number from 0 to 18446744073709551615, not '-1'"},
        UsageCase{
            "SeedPast64Bits", {"--seed", "18446744073709551616"}, "not '18446744073709551616'"},
        UsageCase{"SeedNotANumber", {"--seed", "12x"}, "not '12x'"},
        UsageCase{"NoRepetition", {"--repeat", "0"}, "--repeat"}),
    [](const auto& info) { return std::string(info.param.name); });

// The seed starts at 2^64 - 2, so three repetitions cross the end of the range: repetition n takes
// the start plus n - 1, modulo 2^64, which gives ...614, ...615 and then 0.
TEST_F(CheckReportTest, RepeatRunsEachRepetitionWithTheNextSeed) {
    const ProcessResult r = check({SEPIA_LIBRARY_PATH, "--only", "loads,identity", "--repeat", "3",
                                   "--seed", "18446744073709551614", "--json", path("run.json")});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::vector<std::string> lines = splitLines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0],
              "seed 18446744073709551614 (replay with --seed 18446744073709551614 --repeat 3); "
              "each repetition takes the next seed");
    for (const char* header :
         {"repetition 1 of 3, seed 18446744073709551614\n",
          "repetition 2 of 3, seed 18446744073709551615\n", "repetition 3 of 3, seed 0\n"}) {
        EXPECT_NE(r.out.find(header), std::string::npos) << r.out;
    }
    // Totals run over all repetitions: 3 times 2 checks makes 6 passed.
    EXPECT_NE(r.out.find(": 3 repetitions of 2 checks: 6 passed, 0 failed"), std::string::npos)
        << r.out;
    std::map<std::string, std::string> json = facts(kJsonFacts, {path("run.json")});
    EXPECT_EQ(json["repeat"], "3");
    EXPECT_EQ(json["seed"], "\"18446744073709551614\"");
    EXPECT_EQ(json["seed.identity#2"], "\"18446744073709551615\"");
    EXPECT_EQ(json["seed.identity#3"], "\"0\"");

    // Without --seed, a seed of its own each run, printed to replay it with.
    const std::regex printed("^seed ([0-9]+) \\(replay with --seed \\1\\)$");
    std::vector<std::string> seeds;
    for (int run = 0; run < 2; ++run) {
        const ProcessResult unseeded = check({SEPIA_LIBRARY_PATH, "--only", "loads"});
        std::smatch match;
        // Has to be a named string: the match holds iterators into it, and regex_match does not
        // accept a temporary with an smatch. The capture is copied into seeds before the string
        // goes out of scope.
        const std::string first = splitLines(unseeded.out).at(0);
        ASSERT_TRUE(std::regex_match(first, match, printed)) << unseeded.out;
        seeds.push_back(match[1]);
    }
    EXPECT_NE(seeds[0], seeds[1]);
}

// Checks of the tests' own, through the same runner, lines and reports as
// filter-host's: one that warns once it has rendered through the plug-in,
// one whose verdict its seed decides. Each runs in a child of this test,
// which has not touched EGL.
std::string warnsOnceRendered(CheckContext& context) {
    FrameRenderer renderer(context.session(), context.newTable(), TextureKind::Texture2D);
    // Rendering comes before the throw so that the plug-in has already printed its lines; the
    // session test looks for them in the log under the warning.
    renderPicture(renderer, makeTestCard(64, 48));
    throw CheckWarning{"renders here, and may not on a phone"};
}

// The verdict depends on the seed alone: an odd one throws CheckFailure, an even one returns the
// text for a pass. A session over several seeds therefore has failures at known repetitions.
std::string failsOnAnOddSeed(CheckContext& context) {
    const uint64_t seed = context.options().seed;
    if (seed % 2 == 1) {
        throw CheckFailure{"seed " + std::to_string(seed) + " is odd"};
    }
    return "seed " + std::to_string(seed) + " is even";
}

// Sessions are handed pointers to these two, so they live at namespace scope and outlast every
// run.
const ConformanceCheck kWarns{"warns-here", "renders, and warns", warnsOnceRendered};
const ConformanceCheck kOddSeeds{"odd-seeds-fail", "fails on an odd seed", failsOnAnOddSeed, false};

std::string readAll(FILE* file) {
    // A stream that was written to must be flushed or repositioned before it is read, and the
    // rewind makes the text start at its beginning. Appending by length keeps NUL bytes.
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buffer[4096];
    for (size_t n = 0; (n = std::fread(buffer, 1, sizeof(buffer), file)) > 0;) {
        text.append(buffer, n);
    }
    return text;
}

// Calls runSession in the test's own process instead of starting filter-host, which is what lets
// it pass in checks that filter-host does not list. A test calls run first, then looks at lines_
// and log_ or hands run_ to the report writers.
class CheckSessionTest : public CheckReportTest {
protected:
    // The lines and log of a session of `checks`.
    SessionResult run(const std::vector<const ConformanceCheck*>& checks, uint64_t seed,
                      int repeat) {
        SessionSettings settings;
        settings.options.plugin = NOISY_PLUGIN_PATH;
        settings.options.seed = seed;
        settings.selection = checks;
        settings.repeat = repeat;
        settings.timeoutSeconds = std::stod(timeLimit(30));
        FILE* lines = std::tmpfile();
        FILE* log = std::tmpfile();
        SessionResult result = runSession(settings, lines, log);
        // Both files are read before they are closed, because a tmpfile is deleted on fclose.
        lines_ = readAll(lines);
        log_ = readAll(log);
        std::fclose(lines);
        std::fclose(log);
        // The reports describe the run from this, so it must repeat the settings the session had.
        // Fields not set here keep their defaults.
        run_.options = settings.options;
        run_.repeat = repeat;
        return result;
    }

    std::string lines_;
    std::string log_;
    RunDescription run_;
};

TEST_F(CheckSessionTest, AWarningIsShownAndReportedAndDoesNotFailTheRun) {
    const SessionResult result = run({&kWarns}, 5, 1);
    // A warning alone does not make the tally bad, though it is not counted as a pass either: the
    // summary line below has 0 passed and 1 warning.
    EXPECT_FALSE(result.tally.bad());
    EXPECT_NE(lines_.find("seed 5 (replay with --seed 5)\n"), std::string::npos) << lines_;
    // The spaces are part of what is checked: the verdict is padded to 11 characters and the name
    // to 19, the same columns as in the odd-seeds-fail line of the next test.
    EXPECT_NE(lines_.find("warning    warns-here         renders here, and may not on a phone\n"),
              std::string::npos)
        << lines_;
    EXPECT_NE(lines_.find("1 checks: 0 passed, 0 failed, 0 skipped, 0 crashed, 0 timed out, "
                          "1 warning\n"),
              std::string::npos)
        << lines_;
    // What the plug-in printed, under the warning.
    EXPECT_NE(log_.find("    | noisy: markup ]]>"), std::string::npos) << log_;

    spit(path("run.json"), jsonReport(run_, result.outcomes, result.tally));
    std::map<std::string, std::string> json = facts(kJsonFacts, {path("run.json")});
    EXPECT_EQ(json["result.warns-here#1"], "\"warning\"");
    EXPECT_EQ(json["reason.warns-here#1"], "\"renders here, and may not on a phone\"");
    EXPECT_NE(json["summary"].find("\"warning\": 1"), std::string::npos) << json["summary"];
    spit(path("run.xml"), junitReport(run_, result.outcomes, result.tally));
    std::map<std::string, std::string> junit = facts(kJunitFacts, {path("run.xml")});
    // The suite's counts have no place for a warning, so the case counts as a test without
    // failure, error or skip. The warning itself is carried by the warnings property and the
    // case's system-err.
    EXPECT_EQ(junit["suite"], R"({"errors": "0", "failures": "0", "skipped": "0", "tests": "1"})");
    EXPECT_EQ(junit["property.warnings"], "\"1\"");
    const std::string& warned = junit["case.check/warns-here"];
    EXPECT_NE(warned.find(R"("system-err": "warning: renders here, and may not on a phone")"),
              std::string::npos)
        << warned;
    EXPECT_NE(warned.find("noisy: markup ]]>"), std::string::npos) << warned;
}

TEST_F(CheckSessionTest, AFailingRepetitionIsNamedWithTheSeedThatReplaysIt) {
    // Four repetitions from seed 10 take 10, 11, 12 and 13. The odd ones are 11 and 13, so
    // repetitions 2 and 4 fail and 1 and 3 pass.
    const SessionResult result = run({&kOddSeeds}, 10, 4);
    EXPECT_TRUE(result.tally.bad());
    EXPECT_NE(lines_.find("repetition 2 of 4, seed 11\nfailed     odd-seeds-fail     seed 11 "
                          "is odd\n"),
              std::string::npos)
        << lines_;
    EXPECT_NE(lines_.find("4 repetitions of 1 checks: 2 passed, 2 failed"), std::string::npos)
        << lines_;
    for (const auto& [repetition, named] :
         std::map<std::string, bool>{{"1", false}, {"2", true}, {"3", false}, {"4", true}}) {
        // Checks both ways: a repetition that failed must be named, and one that passed must not
        // be.
        const size_t at = lines_.find("repetition " + repetition + " of 4 did not pass");
        EXPECT_EQ(at != std::string::npos, named) << repetition << "\n" << lines_;
    }
    // The replay line gives the repetition's own seed, 10 + 3 = 13, and no --repeat: a run started
    // at 13 uses that seed in its first repetition.
    EXPECT_NE(lines_.find("repetition 4 of 4 did not pass (1 failed, 0 crashed, 0 timed out): "
                          "replay it with --seed 13\n"),
              std::string::npos)
        << lines_;
    // One check over four repetitions gives four outcomes in the order they ran. Index 3 is the
    // last of them, and repetitions count from 1, so it is number 4. The ASSERT keeps the indexing
    // below in range.
    ASSERT_EQ(result.outcomes.size(), 4U);
    EXPECT_EQ(result.outcomes[3].seed, 13U);
    EXPECT_EQ(result.outcomes[3].repetition, 4);
}

}  // namespace
