// filter-host check: the conformance checks, each in a child process of its
// own, one line a check, a summary, and optionally the results as JSON.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CheckRunner.h"
#include "Command.h"
#include "Conformance.h"
#include "FileOutput.h"
#include "HostError.h"
#include "Worker.h"

namespace {

const char* const kDescription =
    "Checks that PLUGIN keeps the filter ABI: how it loads, its table and guard values, its "
    "shaders and how they link, draw and release, that Destroy frees what Create made, and its "
    "pixels against a reference picture. Each check runs in a child process of its own with its "
    "own GL context, so a plug-in that crashes or hangs in one shows as that check's 'crashed' "
    "or 'timed out' and the others still run. One line a check: passed, failed (what was "
    "expected and what came back), skipped (why), crashed or timed out; then a summary. The "
    "exit code is 0 when nothing failed, crashed or timed out, 1 otherwise. What the plug-in "
    "printed in a check that did not pass follows its line, on stderr.";

constexpr double kDefaultTimeoutSeconds = 30;
// Of what a check that did not pass printed, the end is shown.
constexpr size_t kOutputLinesShown = 12;
// and of a longer line, its start.
constexpr size_t kOutputLineWidth = 240;

struct Arguments {
    CheckOptions options;
    bool list = false;
    std::vector<std::string> only;
    std::string json;
    std::string junit;
    double timeoutSeconds = kDefaultTimeoutSeconds;
};

const ConformanceCheck* findCheck(const std::string& name) {
    const auto& checks = conformanceChecks();
    const auto found = std::find_if(checks.begin(), checks.end(),
                                    [&name](const ConformanceCheck& c) { return name == c.name; });
    return found != checks.end() ? &*found : nullptr;
}

std::string checkNames() {
    std::string names;
    for (const auto& check : conformanceChecks()) {
        names += (names.empty() ? "" : ", ") + std::string(check.name);
    }
    return names;
}

// Every name given to --only must be a check's.
void checkOnly(const std::vector<std::string>& only) {
    for (const std::string& name : only) {
        if (findCheck(name) == nullptr) {
            throw UsageError{"check: no check named '" + name + "' (checks: " + checkNames() + ")"};
        }
    }
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

struct Outcome {
    const ConformanceCheck* check;
    CheckReport report;
};

std::string jsonReport(const std::string& plugin, const std::vector<Outcome>& outcomes,
                       const std::vector<size_t>& counts) {
    std::string json = "{\n  \"plugin\": " + jsonString(plugin) + ",\n  \"checks\": [\n";
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const Outcome& o = outcomes[i];
        char seconds[32];
        std::snprintf(seconds, sizeof(seconds), "%.3f", o.report.seconds);
        json += "    {\"name\": " + jsonString(o.check->name) +
                ", \"summary\": " + jsonString(o.check->summary) +
                ", \"result\": " + jsonString(verdictName(o.report.verdict)) +
                ", \"reason\": " + jsonString(o.report.reason) + ", \"seconds\": " + seconds + "}" +
                (i + 1 < outcomes.size() ? ",\n" : "\n");
    }
    json += "  ],\n  \"summary\": {";
    for (size_t v = 0; v < counts.size(); ++v) {
        json += (v == 0 ? "" : ", ") + jsonString(verdictName(static_cast<Verdict>(v))) + ": " +
                std::to_string(counts[v]);
    }
    return json + "}\n}\n";
}

std::string xmlText(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default:
                // XML 1.0 takes no control characters but these.
                if (static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\t') {
                    out += c;
                }
        }
    }
    return out;
}

// JUnit XML, as CI systems read it: one testcase a check, a failure or an
// error (crashed, timed out) or a skip with its reason.
std::string junitReport(const std::string& plugin, const std::vector<Outcome>& outcomes,
                        const std::vector<size_t>& counts) {
    const auto count = [&counts](Verdict v) { return counts[static_cast<size_t>(v)]; };
    double total = 0;
    for (const Outcome& o : outcomes) {
        total += o.report.seconds;
    }
    char seconds[32];
    std::snprintf(seconds, sizeof(seconds), "%.3f", total);
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
    xml += "  <testsuite name=\"filter-host check\" tests=\"" + std::to_string(outcomes.size()) +
           "\" failures=\"" + std::to_string(count(Verdict::Failed)) + "\" errors=\"" +
           std::to_string(count(Verdict::Crashed) + count(Verdict::TimedOut)) + "\" skipped=\"" +
           std::to_string(count(Verdict::Skipped)) + "\" time=\"" + seconds + "\">\n";
    xml += "    <properties><property name=\"plugin\" value=\"" + xmlText(plugin) +
           "\"/></properties>\n";
    for (const Outcome& o : outcomes) {
        std::snprintf(seconds, sizeof(seconds), "%.3f", o.report.seconds);
        xml += "    <testcase classname=\"check\" name=\"" + xmlText(o.check->name) + "\" time=\"" +
               seconds + "\"";
        const std::string reason = xmlText(o.report.reason);
        switch (o.report.verdict) {
            case Verdict::Passed: xml += "/>\n"; continue;
            case Verdict::Skipped: xml += "><skipped message=\"" + reason + "\"/>"; break;
            case Verdict::Failed: xml += "><failure message=\"" + reason + "\"/>"; break;
            default:
                xml += "><error type=\"" + std::string(verdictName(o.report.verdict)) +
                       "\" message=\"" + reason + "\"/>";
        }
        if (!o.report.output.empty()) {
            xml += "<system-out>" + xmlText(o.report.output) + "</system-out>";
        }
        xml += "</testcase>\n";
    }
    return xml + "  </testsuite>\n</testsuites>\n";
}

// The last lines of what a child printed, indented under its check's line.
// The parent keeps only the end of a long output, whose first line is then
// a piece: it is counted with what was left out.
void printOutputTail(const std::string& output, size_t dropped) {
    size_t start = 0;
    const size_t firstNewline = output.find('\n');
    if (dropped > 0 && firstNewline != std::string::npos) {
        start = firstNewline + 1;
    }
    std::vector<std::pair<size_t, size_t>> lines;  // where each starts, and its length
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) {
            end = output.size();
        }
        lines.emplace_back(start, end - start);
        start = end + 1;
    }
    const size_t first = lines.size() > kOutputLinesShown ? lines.size() - kOutputLinesShown : 0;
    if (dropped > 0) {
        const size_t before = dropped + (lines.empty() ? output.size() : lines[first].first);
        std::fprintf(stderr, "    | (%zu bytes before)\n", before);
    } else if (first > 0) {
        std::fprintf(stderr, "    | (%zu lines before)\n", first);
    }
    for (size_t i = first; i < lines.size(); ++i) {
        const auto [at, length] = lines[i];
        if (length > kOutputLineWidth) {
            std::fprintf(stderr, "    | %s... (%zu bytes more)\n",
                         output.substr(at, kOutputLineWidth).c_str(), length - kOutputLineWidth);
        } else {
            std::fprintf(stderr, "    | %s\n", output.substr(at, length).c_str());
        }
    }
}

// A plug-in that refuses an option given stops the run before any check,
// as render and stream do. One that does not even start is left for the
// checks to report.
void checkPluginOptions(const CheckOptions& options) {
    if (options.pluginOptions.empty()) {
        return;
    }
    WorkerSetup setup;
    setup.plugin = options.plugin;
    setup.role = WorkerRole::Info;
    setup.options = options.pluginOptions;
    try {
        PluginWorker worker(setup);
        worker.awaitReady();
        worker.finish();
    } catch (const PluginOptionRefused&) {
        throw;
    } catch (const HostError&) {
    }
}

int runCheck(const Arguments& arguments) {
    if (arguments.list) {
        for (const auto& check : conformanceChecks()) {
            std::printf("%-18s %s\n", check.name, check.summary);
        }
        return 0;
    }
    if (arguments.options.plugin.empty()) {
        throw UsageError{"check takes one plug-in"};
    }
    checkOnly(arguments.only);
    checkPluginOptions(arguments.options);
    // With the JSON on stdout, the lines for people go to stderr.
    FILE* lines = arguments.json == "-" ? stderr : stdout;
    std::vector<Outcome> outcomes;
    std::vector<size_t> counts(static_cast<size_t>(Verdict::TimedOut) + 1, 0);
    std::string timedOutIn;
    for (const auto& check : conformanceChecks()) {
        if (!arguments.only.empty() && std::find(arguments.only.begin(), arguments.only.end(),
                                                 check.name) == arguments.only.end()) {
            continue;
        }
        CheckReport report;
        if (!timedOutIn.empty() && check.callsPlugin) {
            // A plug-in that hangs once would cost every later check its
            // time limit.
            report.verdict = Verdict::Skipped;
            report.reason = "check '" + timedOutIn +
                            "' ran out of time in the plug-in, and this "
                            "one would wait as long";
        } else {
            report = runCheckIsolated(check, arguments.options, arguments.timeoutSeconds);
        }
        if (report.verdict == Verdict::TimedOut && timedOutIn.empty()) {
            timedOutIn = check.name;
        }
        const std::string& text =
            report.reason.empty() ? std::string(check.summary) : report.reason;
        std::fprintf(lines, "%-10s %-18s %s\n", verdictName(report.verdict), check.name,
                     text.c_str());
        std::fflush(lines);
        if (report.verdict != Verdict::Passed && report.verdict != Verdict::Skipped &&
            !report.output.empty()) {
            printOutputTail(report.output, report.outputDropped);
        }
        ++counts[static_cast<size_t>(report.verdict)];
        outcomes.push_back({&check, std::move(report)});
    }
    std::fprintf(
        lines, "%s: %zu checks: %zu passed, %zu failed, %zu skipped, %zu crashed, %zu timed out\n",
        arguments.options.plugin.c_str(), outcomes.size(),
        counts[static_cast<size_t>(Verdict::Passed)], counts[static_cast<size_t>(Verdict::Failed)],
        counts[static_cast<size_t>(Verdict::Skipped)],
        counts[static_cast<size_t>(Verdict::Crashed)],
        counts[static_cast<size_t>(Verdict::TimedOut)]);
    if (!arguments.junit.empty()) {
        const std::string xml = junitReport(arguments.options.plugin, outcomes, counts);
        writeFileReplacing(arguments.junit, xml.data(), xml.size());
    }
    if (!arguments.json.empty()) {
        const std::string json = jsonReport(arguments.options.plugin, outcomes, counts);
        if (arguments.json == "-") {
            std::fputs(json.c_str(), stdout);
        } else {
            writeFileReplacing(arguments.json, json.data(), json.size());
        }
    }
    const bool bad = counts[static_cast<size_t>(Verdict::Failed)] +
                         counts[static_cast<size_t>(Verdict::Crashed)] +
                         counts[static_cast<size_t>(Verdict::TimedOut)] >
                     0;
    return bad ? 1 : 0;
}

}  // namespace

void addCheckCommand(CLI::App& app, int& exitCode) {
    CLI::App* check = app.add_subcommand("check", "the conformance checks, on any plug-in");
    check->footer(kDescription);
    auto arguments = std::make_shared<Arguments>();
    check->add_option("PLUGIN", arguments->options.plugin, "the plug-in, a shared object");
    check->add_flag("--list", arguments->list, "name the checks and say what each proves");
    check
        ->add_option("--only", arguments->only,
                     "run only these checks (repeat it, or separate the names by commas)")
        ->delimiter(',');
    CLI::Option* reference =
        check->add_option("--reference", arguments->options.reference,
                          "render the built-in test card through both texture kinds and compare "
                          "with this picture; a mismatch writes a difference picture beside it "
                          "(for ref.png: ref-diff-2d.png and ref-diff-external.png)");
    CLI::Option* record = check->add_option(
        "--record", arguments->options.record,
        "write the test card's 2D render to this picture, to be the reference, and hold the "
        "external-image render to it");
    reference->excludes(record);
    check
        ->add_option("--tolerance", arguments->options.tolerance,
                     "steps of 8-bit rounding a channel may differ")
        ->check(CLI::Range(0, 255))
        ->capture_default_str();
    check
        ->add_option("--timeout", arguments->timeoutSeconds,
                     "seconds a check may take before it is stopped")
        ->check(CLI::Range(0.1, 86400.0))
        ->capture_default_str();
    check->add_option("--junit", arguments->junit,
                      "also write the results to this file as JUnit XML, one testcase a check");
    check->add_option("--json", arguments->json,
                      "also write the results to this file as JSON ('-': stdout, and the lines "
                      "go to stderr)");
    addPluginOptionsOption(*check, arguments->options.pluginOptions);
    check->callback([arguments, &exitCode] { exitCode = runCheck(*arguments); });
}
