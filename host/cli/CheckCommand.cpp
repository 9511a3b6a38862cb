// filter-host check: the conformance checks, each in a child process of its
// own, one line a check, a summary, and optionally the results as JSON and
// JUnit XML.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "CheckPool.h"
#include "CheckReports.h"
#include "CheckRunner.h"
#include "CheckSession.h"
#include "Command.h"
#include "Conformance.h"
#include "FileOutput.h"
#include "HostError.h"
#include "Sandbox.h"
#include "Worker.h"

namespace {

// Shown as the footer of the command's help. What it says of exit codes and streams is carried out
// in runCheck, so the two have to change together.
const char* const kDescription =
    "Checks that PLUGIN keeps the filter ABI: how it loads, its table and guard values, its "
    "shaders and how they link, draw and release, that Destroy frees what Create made, and its "
    "pixels against a reference picture. Each check runs in a child process of its own with its "
    "own GL context, so a plug-in that crashes or hangs in one shows as that check's 'crashed' "
    "or 'timed out' and the others still run. One line a check: passed, failed (what was "
    "expected and what came back), skipped (why), crashed or timed out; then a summary. The "
    "exit code is 0 when nothing failed, crashed or timed out, 1 otherwise; a warning (what "
    "works here but may not on another host) does not count against it. What the plug-in "
    "printed in a check that did not pass follows its line, on stderr. The run starts with its "
    "seed, which chooses the random pictures and sizes: --seed replays it. Checks run side by "
    "side (--jobs), and their lines come in the order and words of a run one at a time.";

constexpr double kDefaultTimeoutSeconds = 30;
constexpr int kMostRepetitions = 100000;
// More checks at once than this only make each one's GL start-up wait
// longer for the others': a run has under thirty checks.
constexpr size_t kMostDefaultJobs = 16;
// The limit for a --jobs the user gives, well above the default one: whoever asks for more checks
// at once gets them.
constexpr size_t kMostJobs = 256;

// What the command line fills in. addCheckCommand sets up the options to write here, and runCheck
// only reads it, so a field not mentioned by the user keeps the default given here.
struct Arguments {
    CheckOptions options;
    bool list = false;
    std::vector<std::string> only;
    std::vector<std::string> skip;
    int repeat = 1;
    // Empty means that no seed was given. Since 0 is a valid seed, no number could stand for that.
    std::optional<uint64_t> seed;
    std::string json;
    std::string junit;
    double timeoutSeconds = kDefaultTimeoutSeconds;
    size_t jobs = 0;  // 0: as many as the processors, to kMostDefaultJobs
};

// Null when no check has the name. The result points into the list of conformanceChecks(), as do
// the pointers that selection returns, so that list must stay in place for the whole run.
const ConformanceCheck* findCheck(const std::string& name) {
    const auto& checks = conformanceChecks();
    const auto found = std::find_if(checks.begin(), checks.end(),
                                    [&name](const ConformanceCheck& c) { return name == c.name; });
    return found != checks.end() ? &*found : nullptr;
}

std::string allCheckNames() {
    std::string names;
    for (const auto& check : conformanceChecks()) {
        names += (names.empty() ? "" : ", ") + std::string(check.name);
    }
    return names;
}

// Every name given to --only and --skip must be a check's.
void checkNames(const std::vector<std::string>& names) {
    // Names in --skip are held to the same rule as those in --only: a misspelt one would otherwise
    // leave the check in the run without a word.
    for (const std::string& name : names) {
        if (findCheck(name) == nullptr) {
            throw UsageError{"check: no check named '" + shown(name) +
                             "' (checks: " + allCheckNames() + ")"};
        }
    }
}

// A plug-in that refuses an option given stops the run before any check,
// as render and stream do. One that does not even start is left for the
// checks to report.
void checkPluginOptions(const CheckOptions& options) {
    // With no options there is nothing to refuse, and the cost of starting a worker is saved.
    if (options.pluginOptions.empty()) {
        return;
    }
    // The plug-in is tried in a worker with the same sandbox setting as the run.
    WorkerSetup setup;
    setup.plugin = options.plugin;
    setup.role = WorkerRole::Info;
    setup.options = options.pluginOptions;
    setup.sandbox = options.sandbox;
    try {
        PluginWorker worker(setup);
        worker.awaitReady();
        worker.finish();
    } catch (const PluginOptionRefused&) {
        // This handler has to stay ahead of the HostError one, which drops what it catches: the
        // refusal is the one outcome that must reach the user here.
        throw;
    } catch (const HostError&) {
    }
}

// The checks --only and --skip leave, in the order they run.
std::vector<const ConformanceCheck*> selection(const Arguments& arguments) {
    // The names are std::strings, so comparing them with the check's char pointer compares the
    // text, not the address.
    const auto named = [](const std::vector<std::string>& names, const char* name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    std::vector<const ConformanceCheck*> chosen;
    // Walks the list of checks, not the user's names, so the order of --only does not matter and a
    // name given twice runs its check once. A name in both lists is left out: --only a,b with
    // --skip b leaves a.
    for (const auto& check : conformanceChecks()) {
        if ((arguments.only.empty() || named(arguments.only, check.name)) &&
            !named(arguments.skip, check.name)) {
            chosen.push_back(&check);
        }
    }
    // An empty selection is a usage error; a run of no checks would otherwise end with exit code 0
    // and look like a pass.
    if (chosen.empty()) {
        throw UsageError{"check: --only and --skip leave no check to run"};
    }
    return chosen;
}

// A seed nobody chose, printed so that the run can be had again.
uint64_t randomSeed() {
    std::random_device device;
    // random_device gives 32 bits a call, so two calls fill the upper and the lower half of the
    // seed.
    return (static_cast<uint64_t>(device()) << 32) ^ device();
}

void writeReports(const Arguments& arguments, const SessionSettings& settings,
                  const SessionResult& result, const GlDescription& gl) {
    RunDescription run;
    run.hostVersion = std::string("filter-host ") + SEPIA_VERSION;
    run.gl = gl;
    // Taken from the settings and not from the arguments, because only the settings hold the seed
    // that was drawn when the user gave none. A report without it could not be replayed.
    run.options = settings.options;
    run.repeat = settings.repeat;
    run.timeoutSeconds = settings.timeoutSeconds;
    if (!arguments.junit.empty()) {
        const std::string xml = junitReport(run, result.outcomes, result.tally);
        writeFileReplacing(arguments.junit, xml.data(), xml.size());
    }
    if (!arguments.json.empty()) {
        const std::string json = jsonReport(run, result.outcomes, result.tally);
        if (arguments.json == "-") {
            std::fputs(json.c_str(), stdout);
        } else {
            writeFileReplacing(arguments.json, json.data(), json.size());
        }
    }
}

// Everything that can be wrong with the command line is looked at before anything is started. The
// order after that matters too: the seed goes into the settings before the session, and the
// reports come last because they need its result.
int runCheck(const Arguments& arguments) {
    // Comes before the test for a plug-in, so that --list works without one.
    if (arguments.list) {
        for (const auto& check : conformanceChecks()) {
            std::printf("%-18s %s\n", check.name, check.summary);
        }
        return 0;
    }
    if (arguments.options.plugin.empty()) {
        throw UsageError{"check takes one plug-in"};
    }
    checkNames(arguments.only);
    checkNames(arguments.skip);
    SessionSettings settings;
    settings.options = arguments.options;
    // The dereference matters: testing the optional asks whether a seed was given, so an explicit
    // --seed 0 is used and not replaced by a random one.
    settings.options.seed = arguments.seed ? *arguments.seed : randomSeed();
    settings.selection = selection(arguments);
    settings.repeat = arguments.repeat;
    settings.timeoutSeconds = arguments.timeoutSeconds;
    settings.jobs = arguments.jobs != 0 ? arguments.jobs : checkJobsHere(kMostDefaultJobs);
    if (!arguments.options.sandbox) {
        warnWithoutSandbox(arguments.options.plugin);
    }
    checkPluginOptions(arguments.options);
    // The GL is asked of a child of its own, loading no plug-in, and only
    // for the reports that carry it.
    GlDescription gl;
    if (!arguments.json.empty() || !arguments.junit.empty()) {
        gl = describeGlIsolated(arguments.timeoutSeconds);
    }
    // With the JSON on stdout, the lines for people go to stderr.
    FILE* lines = arguments.json == "-" ? stderr : stdout;
    const SessionResult result = runSession(settings, lines, stderr);
    writeReports(arguments, settings, result, gl);
    return result.tally.bad() ? 1 : 0;
}

// A seed as the user gives it: a whole number from 0 to 2^64 - 1, in decimal.
uint64_t parseSeed(const std::string& text) {
    uint64_t seed = 0;
    bool digits = !text.empty();
    for (const char c : text) {
        // For a character below '0' the cast wraps to a huge number. That does no harm, because
        // the tests for '0' and '9' come first in the condition below and stop it there.
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tests for overflow before multiplying. After 1844674407370955161 a final 5 passes and
        // gives exactly 2^64 - 1; for a final 6 the bound drops to 1844674407370955160, so the
        // number is refused. Signs and spaces fail the digit test.
        if (c < '0' || c > '9' || seed > (UINT64_MAX - digit) / 10) {
            digits = false;
            break;
        }
        seed = seed * 10 + digit;
    }
    if (!digits) {
        throw CLI::ValidationError("--seed", "takes a whole number from 0 to " +
                                                 std::to_string(UINT64_MAX) + ", not '" +
                                                 shown(text) + "'");
    }
    return seed;
}

// The options keep references into `arguments`, which must therefore live until the command line
// has been parsed.
void addRunOptions(CLI::App& check, Arguments& arguments) {
    check
        .add_option("--repeat", arguments.repeat,
                    "run the checks chosen this many times, each time with the next seed")
        ->check(CLI::Range(1, kMostRepetitions))
        ->capture_default_str();
    check
        .add_option_function<std::string>(
            "--seed", [&arguments](const std::string& text) { arguments.seed = parseSeed(text); },
            "the seed of the random pictures and sizes some checks take, to replay a run "
            "(default: a random one, printed)")
        ->type_name("N");
    // The range starts at 1, so a user cannot type the 0 that stands for the default; runCheck
    // sees 0 only when the option was left out.
    check
        .add_option("--jobs", arguments.jobs,
                    "checks run at once, each in a child of its own with its own GL context; 1 "
                    "runs them one after another (default: the cores, at most " +
                        std::to_string(kMostDefaultJobs) + ")")
        ->check(CLI::Range(size_t{1}, kMostJobs))
        ->type_name("N");
}

}  // namespace

// Parsing fills the shared Arguments, and the callback then runs the command and leaves its result
// in exitCode. That is kept by reference, so the caller's variable must outlive the parsing.
void addCheckCommand(CLI::App& app, int& exitCode) {
    CLI::App* check = app.add_subcommand("check", "the conformance checks, on any plug-in");
    check->footer(kDescription);
    // Shared because the options and the callback outlive this function. The callback's copy of
    // the pointer keeps the struct alive as long as the subcommand exists.
    auto arguments = std::make_shared<Arguments>();
    // Not marked as required, because --list does without it; runCheck asks for it in the other
    // cases.
    check->add_option("PLUGIN", arguments->options.plugin, "the plug-in, a shared object");
    check->add_flag("--list", arguments->list, "name the checks and say what each proves");
    // Both forms add to the same list: --only a,b --only c chooses a, b and c.
    check
        ->add_option("--only", arguments->only,
                     "run only these checks (repeat it, or separate the names by commas)")
        ->delimiter(',');
    check
        ->add_option("--skip", arguments->skip,
                     "leave these checks out (repeat it, or separate the names by commas)")
        ->delimiter(',');
    addRunOptions(*check, *arguments);
    CLI::Option* reference = check->add_option(
        "--reference", arguments->options.reference,
        "render the built-in test card through both texture kinds and compare with this "
        "picture; a mismatch writes a difference picture beside it (for ref.png: "
        "ref-diff-2d.png and ref-diff-external.png). A folder holds the test card at 640x480, "
        "1920x1080 and 201x307 (testcard-WIDTHxHEIGHT.png) and, for each picture of its own in "
        "inputs/, its expected render (inputs/NAME.jpg: NAME.png)");
    CLI::Option* record = check->add_option(
        "--record", arguments->options.record,
        "write the test card's 2D render to this picture, to be the reference, and hold the "
        "external-image render to it; to a folder (one that exists, or a path ending in '/' "
        "or without an extension), the renders that --reference holds a folder's to");
    // One option reads the reference pictures and the other writes them, so giving both is refused
    // while parsing.
    reference->excludes(record);
    check
        ->add_option("--tolerance", arguments->options.tolerance,
                     "steps of 8-bit rounding a channel may differ")
        ->check(CLI::Range(0, 255))
        ->capture_default_str();
    // The lower bound keeps out 0 and negative times, with which every check would be stopped at
    // once; the upper one is a day.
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
    addNoSandboxOption(*check, arguments->options.sandbox);
    check->callback([arguments, &exitCode] { exitCode = runCheck(*arguments); });
}
