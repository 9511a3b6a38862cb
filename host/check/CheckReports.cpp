/*
 * Turns the finished outcomes of a run into two texts, one JSON and one JUnit XML, and splits a
 * child's kept output into lines for the JSON form and the session's log. Both reports are built
 * in memory and returned as strings, from the same run description, outcomes and tally, so that
 * tally must have been counted from those outcomes for totals and entries to agree. The JSON side
 * builds an ordered value tree first and lays it out by hand afterwards. The XML side streams
 * through a printer that is told each element's attributes before its children, and cleans the
 * bytes on the way in.
 */
#include "CheckReports.h"

#include <tinyxml2.h>

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

// Keys in the order a reader of the file expects them.
using Json = nlohmann::ordered_json;

// Seconds to the millisecond, as a number.
double seconds(double value) { return std::round(value * 1000) / 1000; }

// Keeps the trailing zeros, unlike the number the JSON form gets: 1.5 becomes "1.500" here.
std::string secondsText(double value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.3f", value);
    return text;
}

Json stringOrNull(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

// Starts as an array, not as a default value, so that a run with no options gives [] rather than
// null.
Json jsonOptions(const std::vector<PluginOption>& options) {
    Json json = Json::array();
    for (const PluginOption& option : options) {
        json.push_back({{"name", option.name}, {"value", option.value}});
    }
    return json;
}

// The seed goes out as text because it has 64 bits, and a reader that holds numbers as doubles
// would round those above 2^53. Strings may still hold bytes that are not UTF-8 at this point;
// they are replaced when oneLine() dumps them.
Json jsonCheck(const Outcome& o) {
    const LogLines log = logLines(o.report);
    return {{"name", o.check->name},
            {"summary", o.check->summary},
            {"repetition", o.repetition},
            {"seed", std::to_string(o.seed)},
            {"result", verdictName(o.report.verdict)},
            {"reason", o.report.reason},
            {"call", stringOrNull(o.report.step)},
            {"seconds", seconds(o.report.seconds)},
            {"log", log.lines},
            {"log_bytes_before", log.bytesBefore}};
}

// The file as people read it too: each value on one line, with ", " and
// ": " between its parts, the checks one a line.
std::string oneLine(const Json& value) {
    const auto dumped = [](const Json& v) {
        // Each byte that is not UTF-8 as U+FFFD: the file is UTF-8 whatever
        // the plug-in wrote.
        return v.dump(-1, ' ', false, Json::error_handler_t::replace);
    };
    // Recurses through objects and arrays and leaves everything else to the library. An empty
    // `text` marks the first part, which gets no comma before it; a dumped value is never empty,
    // so the test holds. An object with "a" holding 1 and 2 comes out as {"a": [1, 2]}.
    std::string text;
    if (value.is_object()) {
        for (const auto& [key, inner] : value.items()) {
            text += (text.empty() ? "" : ", ") + dumped(Json(key)) + ": " + oneLine(inner);
        }
        return "{" + text + "}";
    }
    if (value.is_array()) {
        for (const Json& inner : value) {
            text += (text.empty() ? "" : ", ") + oneLine(inner);
        }
        return "[" + text + "]";
    }
    return dumped(value);
}

// The order of the counts in the JSON summary. A verdict not listed here would be missing from it.
const Verdict kVerdicts[] = {Verdict::Passed,  Verdict::Failed,   Verdict::Skipped,
                             Verdict::Crashed, Verdict::TimedOut, Verdict::Warning};

// tinyxml2 writes markup characters as entities, but passes on the rest as
// it is: what XML 1.0 cannot hold at all (C0 controls but tab, line feed and
// carriage return; U+FFFE, U+FFFF; surrogates and bytes that are not UTF-8,
// which the decoder refuses; NUL, which would end the text early) is
// written here as "\xNN".
std::string xmlSafe(const std::string& bytes) {
    std::string out;
    for (size_t at = 0; at < bytes.size();) {
        const CodePoint point = codePointAt(bytes, at);
        // A length of 0 means nothing could be decoded at `at`. Taking one byte then keeps the
        // loop moving and lets decoding start afresh at the next byte.
        const size_t length = point.length == 0 ? 1 : point.length;
        const uint32_t c = point.value;
        const bool held = point.length != 0 && (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') &&
                          c != 0xfffe && c != 0xffff;
        out += held ? bytes.substr(at, length) : byteEscapes(bytes.substr(at, length));
        at += length;
    }
    return out;
}

// A parser reads a carriage return in text, and a line feed or a tab in an
// attribute, as something else (a line feed, a space) unless it comes as a
// character reference; tinyxml2 writes them as they are. Neither comes in
// the markup this report is made of, so every one written is the text's.
class JunitPrinter : public tinyxml2::XMLPrinter {
public:
    // The flag is up just while tinyxml2 writes this attribute, so that line feeds in text and in
    // the report's own layout stay as they are. Call it after OpenElement() and before the element
    // gets text or a child.
    void attribute(const char* name, const std::string& value) {
        inAttribute_ = true;
        PushAttribute(name, xmlSafe(value).c_str());
        inAttribute_ = false;
    }
    void text(const std::string& value) { PushText(xmlSafe(value).c_str()); }

protected:
    // Passes on the stretches between replaced characters whole: "a\rb" goes out as "a", "&#13;"
    // and "b". The calls name the base class, since a plain Write() would come back here without
    // end.
    void Write(const char* data, size_t size) override {
        size_t start = 0;
        for (size_t i = 0; i < size; ++i) {
            const char* reference = referenceFor(data[i]);
            if (reference != nullptr) {
                XMLPrinter::Write(data + start, i - start);
                XMLPrinter::Write(reference, std::char_traits<char>::length(reference));
                start = i + 1;
            }
        }
        XMLPrinter::Write(data + start, size - start);
    }
    // Single characters take the same way, so none slips past the replacement.
    void Putc(char ch) override { Write(&ch, 1); }

private:
    const char* referenceFor(char c) const {
        if (c == '\r') {
            return "&#13;";
        }
        if (inAttribute_ && c == '\n') {
            return "&#10;";
        }
        if (inAttribute_ && c == '\t') {
            return "&#9;";
        }
        return nullptr;
    }

    bool inAttribute_ = false;
};

void xmlProperty(JunitPrinter& xml, const char* name, const std::string& value) {
    xml.OpenElement("property");
    xml.attribute("name", name);
    xml.attribute("value", value);
    xml.CloseElement();
}

void junitProperties(JunitPrinter& xml, const RunDescription& run, const Tally& tally) {
    const CheckOptions& options = run.options;
    xml.OpenElement("properties");
    xmlProperty(xml, "plugin", options.plugin);
    xmlProperty(xml, "host", run.hostVersion);
    xmlProperty(xml, "gl-renderer", run.gl.renderer);
    xmlProperty(xml, "gl-version", run.gl.version);
    for (const PluginOption& option : options.pluginOptions) {
        xmlProperty(xml, "option", option.name + "=" + option.value);
    }
    if (!options.reference.empty()) {
        xmlProperty(xml, "reference", options.reference);
    }
    if (!options.record.empty()) {
        xmlProperty(xml, "record", options.record);
    }
    xmlProperty(xml, "tolerance", std::to_string(options.tolerance));
    xmlProperty(xml, "seed", std::to_string(options.seed));
    xmlProperty(xml, "repeat", std::to_string(run.repeat));
    xmlProperty(xml, "warnings", std::to_string(tally[Verdict::Warning]));
    xml.CloseElement();
}

// Writes nothing for a check that passes, warnings included. Crashed and timed out both become
// "error", and the type attribute tells them apart.
void junitVerdict(JunitPrinter& xml, const Outcome& o) {
    const char* element = nullptr;
    switch (o.report.verdict) {
        case Verdict::Passed:
        case Verdict::Warning: return;
        case Verdict::Skipped: element = "skipped"; break;
        case Verdict::Failed: element = "failure"; break;
        default: element = "error"; break;
    }
    xml.OpenElement(element, true);
    if (std::string(element) == "error") {
        xml.attribute("type", verdictName(o.report.verdict));
    }
    xml.attribute("message", o.report.reason);
    xml.CloseElement(true);
}

// With three repetitions the second gets the class name "check.repetition-2"; with one it is plain
// "check".
void junitCase(JunitPrinter& xml, const Outcome& o, int repeat) {
    // A repetition of its own for each run of a check, so that no two
    // testcases share a name.
    const std::string classname =
        repeat > 1 ? "check.repetition-" + std::to_string(o.repetition) : "check";
    xml.OpenElement("testcase");
    xml.attribute("classname", classname);
    xml.attribute("name", o.check->name);
    xml.attribute("time", secondsText(o.report.seconds));
    junitVerdict(xml, o);
    if (!o.report.output.empty()) {
        // The compact flag keeps tinyxml2 from adding line breaks and indentation of its own
        // around the element.
        xml.OpenElement("system-out", true);
        xml.text(o.report.output);
        xml.CloseElement(true);
    }
    if (o.report.verdict == Verdict::Warning) {
        xml.OpenElement("system-err", true);
        xml.text("warning: " + o.report.reason);
        xml.CloseElement(true);
    }
    xml.CloseElement();
}

}  // namespace

bool Tally::bad() const {
    return (*this)[Verdict::Failed] + (*this)[Verdict::Crashed] + (*this)[Verdict::TimedOut] > 0;
}

LogLines logLines(const CheckReport& report) {
    LogLines log;
    const std::string& output = report.output;
    size_t start = 0;
    // After a drop, the output may begin in the middle of a line, so all up to the first line feed
    // goes. With 100 bytes dropped and "lo\nhi\n" kept, `start` is 3, `bytesBefore` is 103 and
    // "hi" is the one line. Without a line feed no line is left and every byte is counted.
    if (report.outputDropped > 0) {
        const size_t newline = output.find('\n');
        start = newline == std::string::npos ? output.size() : newline + 1;
    }
    log.bytesBefore = report.outputDropped + start;
    // A line feed at the very end adds no empty line, but one in the middle does: "a\n\nb" gives
    // "a", "" and "b".
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) {
            end = output.size();
        }
        log.lines.push_back(output.substr(start, end - start));
        start = end + 1;
    }
    return log;
}

std::string jsonReport(const RunDescription& run, const std::vector<Outcome>& outcomes,
                       const Tally& tally) {
    const CheckOptions& options = run.options;
    Json checks = Json::array();
    for (const Outcome& o : outcomes) {
        checks.push_back(jsonCheck(o));
    }
    Json summary = Json::object();
    for (const Verdict v : kVerdicts) {
        summary[verdictName(v)] = tally[v];
    }
    // Each entry is a pair that starts with a string, which is what makes the library build an
    // object here and not an array. The order written is the order in the file.
    const Json json = {{"plugin", options.plugin},
                       {"host", run.hostVersion},
                       {"gl",
                        {{"renderer", stringOrNull(run.gl.renderer)},
                         {"version", stringOrNull(run.gl.version)},
                         {"problem", stringOrNull(run.gl.problem)}}},
                       {"options", jsonOptions(options.pluginOptions)},
                       {"reference", stringOrNull(options.reference)},
                       {"record", stringOrNull(options.record)},
                       {"tolerance", options.tolerance},
                       {"seed", std::to_string(options.seed)},
                       {"repeat", run.repeat},
                       {"timeout", seconds(run.timeoutSeconds)},
                       {"checks", checks},
                       {"summary", summary}};
    std::string text;
    for (const auto& [key, value] : json.items()) {
        text += (text.empty() ? "{\n  " : ",\n  ") + oneLine(Json(key)) + ": ";
        // Just the checks are spread over lines; any other value stays on its key's line. With no
        // checks the brackets still open and close, with nothing between them.
        if (key != "checks") {
            text += oneLine(value);
            continue;
        }
        text += "[\n";
        for (size_t i = 0; i < value.size(); ++i) {
            text += "    " + oneLine(value[i]) + (i + 1 < value.size() ? ",\n" : "\n");
        }
        text += "  ]";
    }
    return text + "\n}\n";
}

std::string junitReport(const RunDescription& run, const std::vector<Outcome>& outcomes,
                        const Tally& tally) {
    // The sum of the checks' own times, which may exceed the time the run took when checks ran
    // side by side.
    double total = 0;
    for (const Outcome& o : outcomes) {
        total += o.report.seconds;
    }
    JunitPrinter xml;
    xml.PushDeclaration("xml version=\"1.0\" encoding=\"UTF-8\"");
    xml.OpenElement("testsuites");
    xml.OpenElement("testsuite");
    xml.attribute("name", "filter-host check");
    xml.attribute("tests", std::to_string(outcomes.size()));
    xml.attribute("failures", std::to_string(tally[Verdict::Failed]));
    // Must group the verdicts as junitVerdict() does, or the count and the "error" elements would
    // disagree.
    xml.attribute("errors", std::to_string(tally[Verdict::Crashed] + tally[Verdict::TimedOut]));
    xml.attribute("skipped", std::to_string(tally[Verdict::Skipped]));
    xml.attribute("time", secondsText(total));
    junitProperties(xml, run, tally);
    for (const Outcome& o : outcomes) {
        junitCase(xml, o, run.repeat);
    }
    xml.CloseElement();
    xml.CloseElement();
    // CStrSize() counts the closing NUL, which must not end up in the string.
    return std::string(xml.CStr(), xml.CStrSize() - 1);
}
