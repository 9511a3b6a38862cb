#ifndef HOST_CHECK_CHECK_REPORTS_H
#define HOST_CHECK_CHECK_REPORTS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "CheckRunner.h"
#include "Conformance.h"
#include "ShownText.h"

// What a run of `filter-host check` found, as people and CI read it. Much of
// it is the plug-in's: its log, the names it gives, the file name it was
// given by. That text may hold any bytes, so each form has it its own way:
// a terminal through shown() (ShownText.h), JSON through nlohmann-json with
// each byte that is not UTF-8 as U+FFFD, JUnit through tinyxml2 with what
// XML 1.0 cannot hold written as "\xNN".

// How often each verdict came.
class Tally {
public:
    void add(Verdict verdict) { ++counts_[static_cast<size_t>(verdict)]; }
    size_t operator[](Verdict verdict) const { return counts_[static_cast<size_t>(verdict)]; }
    // Whether anything failed, crashed or timed out: a warning is not that.
    bool bad() const;

private:
    std::array<size_t, kVerdictCount> counts_{};
};

// One check's run in one repetition.
struct Outcome {
    const ConformanceCheck* check = nullptr;
    int repetition = 1;  // from 1
    uint64_t seed = 0;   // the seed the check was given
    CheckReport report;
};

// What the run was: the plug-in, the host, the GL and the command line's
// settings, for whoever reads the report later and elsewhere.
struct RunDescription {
    std::string hostVersion;  // "filter-host 1.0.0"
    GlDescription gl;
    CheckOptions options;  // its seed is the first repetition's
    int repeat = 1;
    double timeoutSeconds = 0;
};

// The lines of what a check's child printed, as the runner kept them: a
// first line cut by what was dropped before it is left out, and counted in
// `bytesBefore`.
struct LogLines {
    std::vector<std::string> lines;
    size_t bytesBefore = 0;
};
LogLines logLines(const CheckReport& report);

std::string jsonReport(const RunDescription& run, const std::vector<Outcome>& outcomes,
                       const Tally& tally);

// JUnit XML as CI systems read it: one testcase a check and repetition, a
// failure, an error (crashed, timed out) or a skip with its reason; a
// warning passes, with its reason in system-err.
std::string junitReport(const RunDescription& run, const std::vector<Outcome>& outcomes,
                        const Tally& tally);

#endif  // HOST_CHECK_CHECK_REPORTS_H
