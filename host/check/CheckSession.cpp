#include "CheckSession.h"

#include <inttypes.h>

#include <string>
#include <utility>

#include "CheckRunner.h"

namespace {

// Of what a check that did not pass printed, the end is shown,
constexpr size_t kOutputLinesShown = 12;
// and of a longer line, its start.
constexpr size_t kOutputLineWidth = 240;

// The last lines of what a child printed, indented under its check's line.
void printOutputTail(FILE* log, const CheckReport& report) {
    const LogLines kept = logLines(report);
    const std::vector<std::string>& lines = kept.lines;
    const size_t first = lines.size() > kOutputLinesShown ? lines.size() - kOutputLinesShown : 0;
    if (kept.bytesBefore > 0) {
        size_t before = kept.bytesBefore;
        for (size_t i = 0; i < first; ++i) {
            before += lines[i].size() + 1;
        }
        std::fprintf(log, "    | (%zu bytes before)\n", before);
    } else if (first > 0) {
        std::fprintf(log, "    | (%zu lines before)\n", first);
    }
    for (size_t i = first; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.size() > kOutputLineWidth) {
            std::fprintf(log, "    | %s... (%zu bytes more)\n",
                         shown(line.substr(0, kOutputLineWidth)).c_str(),
                         line.size() - kOutputLineWidth);
        } else {
            std::fprintf(log, "    | %s\n", shown(line).c_str());
        }
    }
}

bool showsOutput(Verdict verdict) {
    return verdict != Verdict::Passed && verdict != Verdict::Skipped;
}

void printSeed(FILE* lines, const SessionSettings& settings) {
    const uint64_t seed = settings.options.seed;
    if (settings.repeat == 1) {
        std::fprintf(lines, "seed %" PRIu64 " (replay with --seed %" PRIu64 ")\n", seed, seed);
    } else {
        std::fprintf(lines,
                     "seed %" PRIu64 " (replay with --seed %" PRIu64
                     " --repeat %d); each repetition takes the next seed\n",
                     seed, seed, settings.repeat);
    }
}

// The summary: every verdict's count, then each repetition that did not
// pass with the seed that replays it alone.
void printSummary(FILE* lines, const SessionSettings& settings, const SessionResult& result,
                  const std::vector<Tally>& repetitions) {
    const Tally& t = result.tally;
    const std::string runs =
        settings.repeat == 1 ? "" : std::to_string(settings.repeat) + " repetitions of ";
    const size_t warnings = t[Verdict::Warning];
    std::fprintf(
        lines,
        "%s: %s%zu checks: %zu passed, %zu failed, %zu skipped, %zu crashed, %zu timed out, "
        "%zu %s\n",
        shown(settings.options.plugin).c_str(), runs.c_str(), settings.selection.size(),
        t[Verdict::Passed], t[Verdict::Failed], t[Verdict::Skipped], t[Verdict::Crashed],
        t[Verdict::TimedOut], warnings, warnings == 1 ? "warning" : "warnings");
    for (size_t i = 0; settings.repeat > 1 && i < repetitions.size(); ++i) {
        const Tally& r = repetitions[i];
        if (r.bad()) {
            const int repetition = static_cast<int>(i) + 1;
            const uint64_t seed = repetitionSeed(settings.options.seed, repetition);
            std::fprintf(lines,
                         "repetition %d of %d did not pass (%zu failed, %zu crashed, %zu timed "
                         "out): replay it with --seed %" PRIu64 "\n",
                         repetition, settings.repeat, r[Verdict::Failed], r[Verdict::Crashed],
                         r[Verdict::TimedOut], seed);
        }
    }
}

}  // namespace

uint64_t repetitionSeed(uint64_t first, int repetition) {
    // Wraps past the largest seed, as unsigned arithmetic does.
    return first + static_cast<uint64_t>(repetition - 1);
}

SessionResult runSession(const SessionSettings& settings, FILE* lines, FILE* log) {
    SessionResult result;
    std::vector<Tally> repetitions(static_cast<size_t>(settings.repeat));
    printSeed(lines, settings);
    std::string timedOutIn;
    for (int repetition = 1; repetition <= settings.repeat; ++repetition) {
        CheckOptions options = settings.options;
        options.seed = repetitionSeed(settings.options.seed, repetition);
        if (settings.repeat > 1) {
            std::fprintf(lines, "repetition %d of %d, seed %" PRIu64 "\n", repetition,
                         settings.repeat, options.seed);
        }
        for (const ConformanceCheck* check : settings.selection) {
            CheckReport report;
            if (!timedOutIn.empty() && check->callsPlugin) {
                // A plug-in that hangs once would cost every later check its
                // time limit.
                report.verdict = Verdict::Skipped;
                report.reason = "check '" + timedOutIn +
                                "' ran out of time in the plug-in, and this one would wait as long";
            } else {
                report = runCheckIsolated(*check, options, settings.timeoutSeconds);
            }
            if (report.verdict == Verdict::TimedOut && timedOutIn.empty()) {
                timedOutIn = check->name;
            }
            const std::string text =
                report.reason.empty() ? std::string(check->summary) : report.reason;
            std::fprintf(lines, "%-10s %-18s %s\n", verdictName(report.verdict), check->name,
                         shown(text).c_str());
            std::fflush(lines);
            if (showsOutput(report.verdict) && !report.output.empty()) {
                printOutputTail(log, report);
                std::fflush(log);
            }
            result.tally.add(report.verdict);
            repetitions[static_cast<size_t>(repetition - 1)].add(report.verdict);
            result.outcomes.push_back({check, repetition, options.seed, std::move(report)});
        }
    }
    printSummary(lines, settings, result, repetitions);
    return result;
}
