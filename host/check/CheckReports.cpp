#include "CheckReports.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The code point UTF-8 has at `at` and the bytes it takes; no bytes when
// what is there is not UTF-8 (an overlong form, a surrogate, a sequence cut
// short, a stray continuation byte).
struct CodePoint {
    uint32_t value = 0;
    size_t length = 0;
};

// What a sequence's first byte says: how long it is, its bits of the code
// point, and the least code point that may take that length.
struct Lead {
    size_t length = 0;
    uint32_t bits = 0;
    uint32_t least = 0;
};

Lead leadOf(unsigned char byte) {
    if (byte >= 0xc2 && byte <= 0xdf) {
        return {2, byte & 0x1fU, 0x80};
    }
    if (byte >= 0xe0 && byte <= 0xef) {
        return {3, byte & 0x0fU, 0x800};
    }
    if (byte >= 0xf0 && byte <= 0xf4) {
        return {4, byte & 0x07U, 0x10000};
    }
    return {};
}

CodePoint decodeAt(const std::string& text, size_t at) {
    const auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
    if (byte(at) < 0x80) {
        return {byte(at), 1};
    }
    const Lead lead = leadOf(byte(at));
    const size_t length = lead.length;
    uint32_t value = lead.bits;
    if (length == 0 || at + length > text.size()) {
        return {};
    }
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0U) != 0x80) {
            return {};
        }
        value = (value << 6) | (byte(at + i) & 0x3fU);
    }
    if (value < lead.least || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
        return {};
    }
    return {value, length};
}

// Calls `visit(codePoint, bytes)` for each code point of `text`, and
// `invalid(byte)` for each byte that is not UTF-8.
template <typename Visit, typename Invalid>
void walkUtf8(const std::string& text, Visit visit, Invalid invalid) {
    for (size_t at = 0; at < text.size();) {
        const CodePoint point = decodeAt(text, at);
        if (point.length == 0) {
            invalid(static_cast<unsigned char>(text[at]));
            at += 1;
        } else {
            visit(point.value, text.substr(at, point.length));
            at += point.length;
        }
    }
}

std::string byteEscapes(const std::string& bytes) {
    std::string out;
    for (const char c : bytes) {
        char escaped[8];
        std::snprintf(escaped, sizeof(escaped), "\\x%02x", static_cast<unsigned char>(c));
        out += escaped;
    }
    return out;
}

bool isControl(uint32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// The code points that reorder what a terminal shows around them.
bool isBidirectionalControl(uint32_t c) {
    return c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069);
}

std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.3f", value);
    return text;
}

std::string jsonOrNull(const std::string& text) { return text.empty() ? "null" : jsonString(text); }

std::string jsonOptions(const std::vector<PluginOption>& options) {
    std::string json = "[";
    for (size_t i = 0; i < options.size(); ++i) {
        json += (i == 0 ? "" : ", ") + std::string("{\"name\": ") + jsonString(options[i].name) +
                ", \"value\": " + jsonString(options[i].value) + "}";
    }
    return json + "]";
}

std::string jsonLog(const CheckReport& report) {
    const LogLines log = logLines(report);
    std::string json = "[";
    for (size_t i = 0; i < log.lines.size(); ++i) {
        json += (i == 0 ? "" : ", ") + jsonString(log.lines[i]);
    }
    return json + "], \"log_bytes_before\": " + std::to_string(log.bytesBefore);
}

std::string jsonCheck(const Outcome& o) {
    return "{\"name\": " + jsonString(o.check->name) +
           ", \"summary\": " + jsonString(o.check->summary) +
           ", \"repetition\": " + std::to_string(o.repetition) + ", \"seed\": \"" +
           std::to_string(o.seed) + "\", \"result\": " + jsonString(verdictName(o.report.verdict)) +
           ", \"reason\": " + jsonString(o.report.reason) +
           ", \"call\": " + jsonOrNull(o.report.step) +
           ", \"seconds\": " + seconds(o.report.seconds) + ", \"log\": " + jsonLog(o.report) + "}";
}

const Verdict kVerdicts[] = {Verdict::Passed,  Verdict::Failed,   Verdict::Skipped,
                             Verdict::Crashed, Verdict::TimedOut, Verdict::Warning};

std::string xmlProperty(const std::string& name, const std::string& value) {
    return "      <property name=\"" + xmlText(name) + "\" value=\"" + xmlText(value) + "\"/>\n";
}

std::string junitProperties(const RunDescription& run, const Tally& tally) {
    const CheckOptions& options = run.options;
    std::string xml = "    <properties>\n";
    xml += xmlProperty("plugin", options.plugin);
    xml += xmlProperty("host", run.hostVersion);
    xml += xmlProperty("gl-renderer", run.gl.renderer);
    xml += xmlProperty("gl-version", run.gl.version);
    for (const PluginOption& option : options.pluginOptions) {
        xml += xmlProperty("option", option.name + "=" + option.value);
    }
    if (!options.reference.empty()) {
        xml += xmlProperty("reference", options.reference);
    }
    if (!options.record.empty()) {
        xml += xmlProperty("record", options.record);
    }
    xml += xmlProperty("tolerance", std::to_string(options.tolerance));
    xml += xmlProperty("seed", std::to_string(options.seed));
    xml += xmlProperty("repeat", std::to_string(run.repeat));
    xml += xmlProperty("warnings", std::to_string(tally[Verdict::Warning]));
    return xml + "    </properties>\n";
}

std::string junitCase(const Outcome& o, int repeat) {
    // A repetition of its own for each run of a check, so that no two
    // testcases share a name.
    const std::string classname =
        repeat > 1 ? "check.repetition-" + std::to_string(o.repetition) : "check";
    std::string xml = "    <testcase classname=\"" + classname + "\" name=\"" +
                      xmlText(o.check->name) + "\" time=\"" + seconds(o.report.seconds) + "\"";
    const std::string reason = xmlText(o.report.reason);
    std::string body;
    switch (o.report.verdict) {
        case Verdict::Passed:
        case Verdict::Warning: break;
        case Verdict::Skipped: body = "<skipped message=\"" + reason + "\"/>"; break;
        case Verdict::Failed: body = "<failure message=\"" + reason + "\"/>"; break;
        default:
            body = "<error type=\"" + std::string(verdictName(o.report.verdict)) + "\" message=\"" +
                   reason + "\"/>";
    }
    if (!o.report.output.empty()) {
        body += "<system-out>" + xmlText(o.report.output) + "</system-out>";
    }
    if (o.report.verdict == Verdict::Warning) {
        body += "<system-err>warning: " + reason + "</system-err>";
    }
    return xml + (body.empty() ? "/>\n" : ">" + body + "</testcase>\n");
}

}  // namespace

std::string terminalText(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    walkUtf8(
        bytes,
        [&out](uint32_t c, const std::string& encoded) {
            out += isControl(c) || isBidirectionalControl(c) ? byteEscapes(encoded) : encoded;
        },
        [&out](unsigned char byte) {
            out += byteEscapes(std::string(1, static_cast<char>(byte)));
        });
    return out;
}

std::string jsonString(const std::string& bytes) {
    std::string out = "\"";
    walkUtf8(
        bytes,
        [&out](uint32_t c, const std::string& encoded) {
            switch (c) {
                case '"': out += "\\\""; return;
                case '\\': out += "\\\\"; return;
                case '\n': out += "\\n"; return;
                case '\t': out += "\\t"; return;
                case '\r': out += "\\r"; return;
                default: break;
            }
            if (isControl(c) || c == 0x2028 || c == 0x2029) {
                char escaped[8];
                std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(c));
                out += escaped;
            } else {
                out += encoded;
            }
        },
        [&out](unsigned char) { out += "\\ufffd"; });
    return out + "\"";
}

std::string xmlText(const std::string& bytes) {
    std::string out;
    walkUtf8(
        bytes,
        [&out](uint32_t c, const std::string& encoded) {
            switch (c) {
                case '&': out += "&amp;"; return;
                case '<': out += "&lt;"; return;
                case '>': out += "&gt;"; return;
                case '"': out += "&quot;"; return;
                case '\'': out += "&apos;"; return;
                case '\t': out += "&#9;"; return;
                case '\n': out += "&#10;"; return;
                case '\r': out += "&#13;"; return;
                default: break;
            }
            // XML 1.0 holds no other C0 control and neither U+FFFE nor U+FFFF,
            // not even as a reference.
            if (c < 0x20 || c == 0xfffe || c == 0xffff) {
                out += byteEscapes(encoded);
            } else {
                out += encoded;
            }
        },
        [&out](unsigned char byte) {
            out += byteEscapes(std::string(1, static_cast<char>(byte)));
        });
    return out;
}

bool Tally::bad() const {
    return (*this)[Verdict::Failed] + (*this)[Verdict::Crashed] + (*this)[Verdict::TimedOut] > 0;
}

LogLines logLines(const CheckReport& report) {
    LogLines log;
    const std::string& output = report.output;
    size_t start = 0;
    if (report.outputDropped > 0) {
        const size_t newline = output.find('\n');
        start = newline == std::string::npos ? output.size() : newline + 1;
    }
    log.bytesBefore = report.outputDropped + start;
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
    std::string json = "{\n  \"plugin\": " + jsonString(options.plugin) +
                       ",\n  \"host\": " + jsonString(run.hostVersion) +
                       ",\n  \"gl\": {\"renderer\": " + jsonOrNull(run.gl.renderer) +
                       ", \"version\": " + jsonOrNull(run.gl.version) +
                       ", \"problem\": " + jsonOrNull(run.gl.problem) + "}" +
                       ",\n  \"options\": " + jsonOptions(options.pluginOptions) +
                       ",\n  \"reference\": " + jsonOrNull(options.reference) +
                       ",\n  \"record\": " + jsonOrNull(options.record) +
                       ",\n  \"tolerance\": " + std::to_string(options.tolerance) +
                       ",\n  \"seed\": \"" + std::to_string(options.seed) +
                       "\",\n  \"repeat\": " + std::to_string(run.repeat) +
                       ",\n  \"timeout\": " + seconds(run.timeoutSeconds) + ",\n  \"checks\": [\n";
    for (size_t i = 0; i < outcomes.size(); ++i) {
        json += "    " + jsonCheck(outcomes[i]) + (i + 1 < outcomes.size() ? ",\n" : "\n");
    }
    json += "  ],\n  \"summary\": {";
    for (const Verdict v : kVerdicts) {
        json += (v == Verdict::Passed ? "" : ", ") + jsonString(verdictName(v)) + ": " +
                std::to_string(tally[v]);
    }
    return json + "}\n}\n";
}

std::string junitReport(const RunDescription& run, const std::vector<Outcome>& outcomes,
                        const Tally& tally) {
    double total = 0;
    for (const Outcome& o : outcomes) {
        total += o.report.seconds;
    }
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
    xml += "  <testsuite name=\"filter-host check\" tests=\"" + std::to_string(outcomes.size()) +
           "\" failures=\"" + std::to_string(tally[Verdict::Failed]) + "\" errors=\"" +
           std::to_string(tally[Verdict::Crashed] + tally[Verdict::TimedOut]) + "\" skipped=\"" +
           std::to_string(tally[Verdict::Skipped]) + "\" time=\"" + seconds(total) + "\">\n";
    xml += junitProperties(run, tally);
    for (const Outcome& o : outcomes) {
        xml += junitCase(o, run.repeat);
    }
    return xml + "  </testsuite>\n</testsuites>\n";
}
