#include "CheckSession.h"

#include <inttypes.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CheckPool.h"
#include "CheckRunner.h"
#include "ProcessTree.h"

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

// One check of one repetition, in the order the run reports them.
struct Job {
    const ConformanceCheck* check = nullptr;
    int repetition = 1;
    const CheckOptions* options = nullptr;
};

// The outcomes, in the run's order, as each becomes final: its line and
// the end of what it printed, its count, its place in the reports. It
// holds the rule that after a check ran out of time in the plug-in, the
// checks after it that call the plug-in are skipped.
class Ledger {
public:
    Ledger(const SessionSettings& settings, FILE* lines, FILE* log, SessionResult& result)
        : settings_(settings),
          lines_(lines),
          log_(log),
          result_(result),
          repetitions_(static_cast<size_t>(settings.repeat)) {}

    const std::vector<Tally>& repetitions() const { return repetitions_; }

    // Whether `check` is skipped, whatever its own run gave.
    bool skips(const ConformanceCheck& check) const {
        return !timedOutIn_.empty() && check.callsPlugin;
    }
    CheckReport skipped() const {
        // A plug-in that hangs once would cost every later check its time
        // limit.
        CheckReport report;
        report.verdict = Verdict::Skipped;
        report.reason = "check '" + timedOutIn_ +
                        "' ran out of time in the plug-in, and this one would wait as long";
        return report;
    }

    // The repetition's line, before its first check's.
    void announce(const Job& job) {
        if (settings_.repeat > 1 && job.repetition > announced_) {
            announced_ = job.repetition;
            std::fprintf(lines_, "repetition %d of %d, seed %" PRIu64 "\n", job.repetition,
                         settings_.repeat, job.options->seed);
        }
    }

    void commit(const Job& job, CheckReport report) {
        announce(job);
        const ConformanceCheck* check = job.check;
        if (report.verdict == Verdict::TimedOut && timedOutIn_.empty()) {
            timedOutIn_ = check->name;
        }
        const std::string text =
            report.reason.empty() ? std::string(check->summary) : report.reason;
        std::fprintf(lines_, "%-10s %-18s %s\n", verdictName(report.verdict), check->name,
                     shown(text).c_str());
        std::fflush(lines_);
        if (showsOutput(report.verdict) && !report.output.empty()) {
            printOutputTail(log_, report);
            std::fflush(log_);
        }
        result_.tally.add(report.verdict);
        repetitions_[static_cast<size_t>(job.repetition - 1)].add(report.verdict);
        result_.outcomes.push_back({check, job.repetition, job.options->seed, std::move(report)});
    }

private:
    const SessionSettings& settings_;
    FILE* lines_;
    FILE* log_;
    SessionResult& result_;
    std::vector<Tally> repetitions_;
    std::string timedOutIn_;
    int announced_ = 0;
};

void runOneByOne(const std::vector<Job>& jobs, double timeoutSeconds, Ledger& ledger) {
    for (const Job& job : jobs) {
        ledger.announce(job);
        ledger.commit(job, ledger.skips(*job.check)
                               ? ledger.skipped()
                               : runCheckIsolated(*job.check, *job.options, timeoutSeconds));
    }
}

// A check that ran out of time beside others is believed when checks that
// gave a result of their own, and so worked beside it, ran during no more
// than this share of its time limit. It had the rest of the limit to
// itself, or beside checks stuck as it was: even if the others had stopped
// it dead, only a check that needs three quarters of the limit alone,
// and so fails now and then when run alone too, could come out otherwise.
// Otherwise it is run again, alone, and that run's verdict stands.
constexpr double kSharedShareBelieved = 0.25;

// The checks side by side, at most `width` at once, their outcomes in the
// run's order. A check is started before the verdicts ahead of it are
// known; where one of those turns out to have run out of time in the
// plug-in, its result gives way to the skip a one-at-a-time run gives.
class SideBySide {
public:
    SideBySide(const std::vector<Job>& jobs, const SessionSettings& settings, Ledger& ledger)
        : jobs_(jobs),
          width_(std::min(settings.jobs, jobs.size())),
          timeoutSeconds_(settings.timeoutSeconds),
          ledger_(ledger),
          pool_(settings.timeoutSeconds),
          slots_(jobs.size()) {}

    void run() {
        while (nextCommit_ < jobs_.size()) {
            launch();
            if (commitReady()) {
                continue;
            }
            if (pool_.running() > 0 && onlyCommittedRun()) {
                abandon();
            } else if (pool_.running() > 0) {
                receive(pool_.next());
            } else if (cleanUp_) {
                stopLeftoverProcesses();
                cleanUp_ = false;
            } else {
                settleHead();
            }
        }
        abandon();
    }

private:
    using Clock = CheckPool::Clock;

    struct Slot {
        // Final, unless `unsettled`: out of time beside others, its first
        // run's report waits to be believed or replaced.
        std::unique_ptr<CheckReport> report;
        bool unsettled = false;
        bool again = false;  // being run again, alone
        // The first run's: when it ran, and whether it gave a result of its
        // own rather than running out of time.
        Clock::time_point started;
        Clock::time_point ended;
        bool launched = false;
        bool running = false;
        bool ran = false;
        bool worked = false;
    };

    // Starts the next checks while there is room, the earliest first. None
    // after a time-out not yet settled, nor any at all while a lost
    // keeper's leftovers wait to be stopped.
    void launch() {
        for (size_t id = firstWaiting_;
             id < jobs_.size() && id <= holdAfter() && !cleanUp_ && pool_.running() < width_;
             ++id) {
            if (!slots_[id].launched && mayStart(id)) {
                slots_[id].launched = true;
                const Job& job = jobs_[id];
                if (ledger_.skips(*job.check)) {
                    slots_[id].report = std::make_unique<CheckReport>(ledger_.skipped());
                } else {
                    pool_.start(id, *job.check, *job.options);
                    slots_[id].running = true;
                }
            }
        }
        while (firstWaiting_ < jobs_.size() && slots_[firstWaiting_].launched) {
            ++firstWaiting_;
        }
    }

    // The last check that may start: the first unsettled one, or any.
    size_t holdAfter() const {
        for (size_t id = nextCommit_; unsettled_ > 0 && id < jobs_.size(); ++id) {
            if (slots_[id].unsettled) {
                return id;
            }
        }
        return jobs_.size();
    }

    // A check that shares files waits for every earlier one to end.
    bool mayStart(size_t id) const {
        if (!jobs_[id].check->sharesFiles) {
            return true;
        }
        for (size_t earlier = nextCommit_; earlier < id; ++earlier) {
            const Slot& slot = slots_[earlier];
            if (jobs_[earlier].check->sharesFiles && (!slot.launched || slot.running)) {
                return false;
            }
        }
        return true;
    }

    // Commits what is final at the head of the run; whether any was.
    bool commitReady() {
        bool any = false;
        while (nextCommit_ < jobs_.size()) {
            Slot& slot = slots_[nextCommit_];
            const Job& job = jobs_[nextCommit_];
            if (ledger_.skips(*job.check)) {
                unsettled_ -= slot.unsettled ? 1 : 0;
                slot.unsettled = false;
                ledger_.commit(job, ledger_.skipped());
            } else if (slot.report && !slot.unsettled) {
                ledger_.commit(job, std::move(*slot.report));
                slot.report.reset();
            } else {
                break;
            }
            ++nextCommit_;
            any = true;
        }
        return any;
    }

    // Whether every check still running has been committed as skipped.
    bool onlyCommittedRun() const {
        const std::vector<size_t> ids = pool_.runningIds();
        return std::all_of(ids.begin(), ids.end(), [this](size_t id) { return id < nextCommit_; });
    }

    void abandon() {
        const Clock::time_point now = Clock::now();
        for (const size_t id : pool_.runningIds()) {
            slots_[id].ran = true;
            slots_[id].running = false;
            slots_[id].ended = now;
        }
        pool_.abandon();
        cleanUp_ = false;
    }

    void receive(CheckPool::Finished finished) {
        Slot& slot = slots_[finished.id];
        slot.running = false;
        cleanUp_ = cleanUp_ || finished.keeperLost;
        if (slot.again) {
            slot.again = false;
            slot.unsettled = false;
            --unsettled_;
            slot.report = std::make_unique<CheckReport>(std::move(finished.report));
            return;
        }
        slot.ran = true;
        slot.started = finished.started;
        slot.ended = finished.ended;
        slot.worked = finished.report.verdict != Verdict::TimedOut;
        if (finished.id < nextCommit_) {
            return;
        }
        slot.report = std::make_unique<CheckReport>(std::move(finished.report));
        if (!slot.worked) {
            // Settled once every check beside it has ended, so that all
            // their results are in.
            slot.unsettled = true;
            ++unsettled_;
        }
    }

    // Nothing runs now, and the head has no report: it ran out of time
    // beside others.
    void settleHead() {
        Slot& head = slots_[nextCommit_];
        if (head.unsettled &&
            sharedSeconds(nextCommit_) <= kSharedShareBelieved * timeoutSeconds_) {
            head.unsettled = false;
            --unsettled_;
            return;
        }
        if (!head.unsettled) {
            // Not a state the run comes to; should it, the head is run
            // alone rather than waited for.
            head.unsettled = true;
            ++unsettled_;
        }
        head.again = true;
        head.running = true;
        const Job& job = jobs_[nextCommit_];
        pool_.start(nextCommit_, *job.check, *job.options);
    }

    // How long checks that worked ran while check `id` ran, at least one.
    double sharedSeconds(size_t id) const {
        const Slot& self = slots_[id];
        std::vector<std::pair<Clock::time_point, Clock::time_point>> spans;
        for (size_t other = 0; other < slots_.size(); ++other) {
            const Slot& slot = slots_[other];
            const Clock::time_point from = std::max(self.started, slot.started);
            const Clock::time_point to = std::min(self.ended, slot.ended);
            if (other != id && slot.ran && slot.worked && from < to) {
                spans.emplace_back(from, to);
            }
        }
        std::sort(spans.begin(), spans.end());
        double seconds = 0;
        Clock::time_point reached = self.started;
        for (const auto& [from, to] : spans) {
            const Clock::time_point begin = std::max(from, reached);
            if (to > begin) {
                seconds += std::chrono::duration<double>(to - begin).count();
                reached = to;
            }
        }
        return seconds;
    }

    const std::vector<Job>& jobs_;
    size_t width_;
    double timeoutSeconds_;
    Ledger& ledger_;
    CheckPool pool_;
    std::vector<Slot> slots_;
    size_t firstWaiting_ = 0;  // no check before it waits to start
    size_t nextCommit_ = 0;
    size_t unsettled_ = 0;
    bool cleanUp_ = false;
};

void runSideBySide(const std::vector<Job>& jobs, const SessionSettings& settings, Ledger& ledger) {
    SideBySide(jobs, settings, ledger).run();
}

}  // namespace

uint64_t repetitionSeed(uint64_t first, int repetition) {
    // Wraps past the largest seed, as unsigned arithmetic does.
    return first + static_cast<uint64_t>(repetition - 1);
}

SessionResult runSession(const SessionSettings& settings, FILE* lines, FILE* log) {
    SessionResult result;
    printSeed(lines, settings);
    std::vector<CheckOptions> options(static_cast<size_t>(settings.repeat), settings.options);
    std::vector<Job> jobs;
    for (int repetition = 1; repetition <= settings.repeat; ++repetition) {
        CheckOptions& given = options[static_cast<size_t>(repetition - 1)];
        given.seed = repetitionSeed(settings.options.seed, repetition);
        for (const ConformanceCheck* check : settings.selection) {
            jobs.push_back({check, repetition, &given});
        }
    }
    Ledger ledger(settings, lines, log, result);
    if (std::min(settings.jobs, jobs.size()) <= 1) {
        runOneByOne(jobs, settings.timeoutSeconds, ledger);
    } else {
        runSideBySide(jobs, settings, ledger);
    }
    printSummary(lines, settings, result, ledger.repetitions());
    return result;
}
