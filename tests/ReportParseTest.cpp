// check's --json and --junit parse, whatever the plug-in and its file name
// hold: read back with nlohmann-json and tinyxml2, and once more with
// Python's strict readers, which refuse what those let by.
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CheckRun.h"
#include "FilterHostTest.h"

namespace fs = std::filesystem;

namespace {

// Python refuses a file that is not UTF-8, a JSON string with a lone
// surrogate and XML with a character XML 1.0 forbids.
const char* const kStrictRead = R"(
import json, sys, xml.dom.minidom
run = json.loads(open(sys.argv[1], "rb").read().decode("utf-8"))
json.dumps(run, ensure_ascii=False).encode("utf-8")
xml.dom.minidom.parse(sys.argv[2])
print("read")
)";

class ReportParseTest : public FilterHostTest {};

TEST_F(ReportParseTest, JsonAndJunitParseWhateverThePlugInWrites) {
    struct Case {
        const char* what;
        std::string source;  // copied to `name`
        std::string name;
        std::vector<std::string> env;
    };
    const std::vector<Case> cases = {
        {"escapes in names, log and step page",
         ESCAPING_PLUGIN_PATH,
         "libescaping.so",
         {"ESCAPING_CRASH=1"}},
        {"escapes in its log, passing", ESCAPING_PLUGIN_PATH, "libescaping.so", {}},
        {"a file name of markup, escapes and bytes that are not UTF-8",
         SEPIA_LIBRARY_PATH,
         "q\"<&\x1b]0;T\x07\xff\xfe.so",
         {}},
        {"every byte value into every pipe", HOSTILE_GARBAGE_PATH, "libgarbage.so", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string plugin = path(c.name);
        fs::remove(plugin);
        fs::copy_file(c.source, plugin);
        fs::remove(path("run.json"));
        fs::remove(path("run.xml"));
        const ProcessResult r =
            runHost({"check", plugin, "--only", "loads,identity,draw,options", "--json",
                     path("run.json"), "--junit", path("run.xml"), "--timeout", timeLimit(30)},
                    c.env);
        EXPECT_NE(r.exitCode, 2) << r.err;

        const std::string json = slurp(path("run.json"));
        nlohmann::json run;
        ASSERT_NO_THROW(run = nlohmann::json::parse(json)) << json;
        EXPECT_EQ(run["plugin"].get<std::string>().size() >= c.name.size(), true);
        ASSERT_EQ(run["checks"].size(), 4U) << json;
        for (const auto& check : run["checks"]) {
            EXPECT_TRUE(check["log"].is_array());
            EXPECT_TRUE(check["result"].is_string());
        }

        const std::string xml = slurp(path("run.xml"));
        tinyxml2::XMLDocument document;
        ASSERT_EQ(document.Parse(xml.c_str(), xml.size()), tinyxml2::XML_SUCCESS) << xml;
        const tinyxml2::XMLElement* suite =
            document.FirstChildElement("testsuites")->FirstChildElement("testsuite");
        ASSERT_NE(suite, nullptr) << xml;
        EXPECT_STREQ(suite->Attribute("tests"), "4");
        int cases = 0;
        for (const tinyxml2::XMLElement* test = suite->FirstChildElement("testcase");
             test != nullptr; test = test->NextSiblingElement("testcase")) {
            ++cases;
        }
        EXPECT_EQ(cases, 4) << xml;

        const ProcessResult strict = runProcess(
            {"/usr/bin/env", "python3", "-c", kStrictRead, path("run.json"), path("run.xml")}, {},
            dir_.string());
        EXPECT_EQ(strict.out, "read\n") << strict.err;
    }
}

// The carriage return, tab and line feed of a reason or a log come back
// as they were, and markup that would end a CDATA section or the element
// is text.
TEST_F(ReportParseTest, JunitTextComesBackAsItWas) {
    const std::string plugin = path("libnoisy.so");
    fs::copy_file(NOISY_PLUGIN_PATH, plugin);
    const ProcessResult r = runHost({"check", plugin, "--only", "draw", "--junit", path("run.xml"),
                                     "--timeout", timeLimit(30)});
    const std::string xml = slurp(path("run.xml"));
    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.Parse(xml.c_str(), xml.size()), tinyxml2::XML_SUCCESS) << xml;
    const tinyxml2::XMLElement* out = document.FirstChildElement("testsuites")
                                          ->FirstChildElement("testsuite")
                                          ->FirstChildElement("testcase")
                                          ->FirstChildElement("system-out");
    ASSERT_NE(out, nullptr) << xml;
    const std::string text = out->GetText();
    EXPECT_NE(text.find("markup ]]> </system-out> <testcase name=\"x\"/> &"), std::string::npos)
        << text;
    EXPECT_NE(text.find("cr \r end"), std::string::npos) << text;
    EXPECT_EQ(xml.find("\x1b"), std::string::npos);
}

}  // namespace
