#ifndef HOST_CONFORMANCE_H
#define HOST_CONFORMANCE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "EglSession.h"
#include "FilterPluginTable.h"
#include "PluginLibrary.h"
#include "PluginOptions.h"

// The conformance checks of `filter-host check`: what a host of this ABI
// relies on, each a small function that a child process runs on its own
// (CheckRunner.h), so a plug-in that crashes or hangs in one is caught there.

struct CheckOptions {
    std::string plugin;
    std::string reference;  // compare the test card's render with this picture
    std::string record;     // or write the render there, to become the reference
    int tolerance = 1;      // steps of 8-bit rounding
    // Given to every table after Create, before any check calls it.
    std::vector<PluginOption> pluginOptions;
    // Chooses the random pictures and sizes of the checks that take some, so
    // that a failure can be replayed.
    uint64_t seed = 1;
    // Each check's child enters the workers' sandbox (Sandbox.h) first.
    bool sandbox = true;
};

// What a check needs, made when first asked for: the library, a current GL
// context, a table. A check that cannot have what it needs is skipped, since
// another check already reports why.
class CheckContext {
public:
    explicit CheckContext(const CheckOptions& options) : options_(options) {}

    const CheckOptions& options() const { return options_; }
    const PluginLibrary& library();
    EglSession& session();
    // A new table from Create, with the context current; destroyed with the
    // context.
    FilterPluginTable* newTable();
    // The same, but the caller's to destroy, with the context current: for
    // a check that watches Destroy as well.
    std::unique_ptr<PluginInstance> newInstance();

private:
    std::unique_ptr<PluginInstance> createInstance();
    // Skips the check for a table that is not whole; gives it the options.
    void prepare(FilterPluginTable* table);

    const CheckOptions& options_;
    std::unique_ptr<PluginLibrary> library_;
    std::unique_ptr<EglSession> session_;
    std::vector<std::unique_ptr<PluginInstance>> instances_;
};

// Thrown by a check: it failed, with what was expected and what came back.
struct CheckFailure {
    std::string reason;
};
// Thrown by a check: it cannot run here, and why.
struct CheckSkip {
    std::string reason;
};
// Thrown by a check: what it looks at works here, but may not on another
// host (a phone's GL ES 2.0 driver, say), and why.
struct CheckWarning {
    std::string reason;
};

struct ConformanceCheck {
    const char* name;
    const char* summary;  // what passing it means
    // Returns a note for a pass (may be empty); throws CheckFailure or
    // CheckSkip.
    std::string (*run)(CheckContext& context);
    // Whether it calls into the plug-in; one that only reads its file is
    // still run after a check has run out of time in the plug-in.
    bool callsPlugin = true;
    // Whether it reads or writes files that another such check (or its
    // own next repetition) writes or reads: the reference, the records and
    // the difference pictures. Run side by side with others, such checks
    // still run one after another, in order.
    bool sharesFiles = false;
};

// Every check, in the order they run.
const std::vector<ConformanceCheck>& conformanceChecks();

#endif  // HOST_CONFORMANCE_H
