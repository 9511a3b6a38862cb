#include "CrashReport.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ProgramName.h"

namespace {

// The steps the host names, in its own words: what a step page holds is a
// place in this list, never text.
const char* const kStepNames[] = {
    "dlopen",       "dlclose",         "Create",       "Create's table",
    "Destroy",      "Destroy(table)",  "GL start-up",  "rendering",
    "load",         "setUniforms",     "draw",         "release",
    "getVendor",    "getName",         "isValid",      "usePrimaryProgram",
    "getFixedCode", "getBinaryFormat", "setIntOption", "setStrOption"};
constexpr uint32_t kStepCount = sizeof(kStepNames) / sizeof(kStepNames[0]);

// A call's arguments as the check names them (describeArgument): numbers,
// flags, NULL, and a string by its size alone.
enum class ArgumentKind : uint32_t { None, Number, Flag, Null, Text };
// A string longer than this is "more than" it.
constexpr int32_t kLongestText = 32;

// What a step page holds. `name` is 1 + the step's place in kStepNames, 0
// for no step, kUnlisted for text the list lacks; `arguments` is
// kBareName for a name without parentheses.
struct StepRecord {
    static constexpr uint32_t kUnlisted = 0xffffffffU;
    static constexpr uint32_t kBareName = 0xffffffffU;
    static constexpr uint32_t kMaxArguments = 4;
    uint32_t name = 0;
    uint32_t arguments = 0;
    struct Argument {
        ArgumentKind kind = ArgumentKind::None;
        int32_t value = 0;
    } argument[kMaxArguments];
};

uint32_t nameIndex(std::string_view name) {
    for (uint32_t i = 0; i < kStepCount; ++i) {
        if (name == kStepNames[i]) {
            return i + 1;
        }
    }
    return 0;
}

// One argument of a step's text at the start of `text`, taken off it.
bool takeArgument(std::string_view& text, StepRecord::Argument* argument) {
    size_t end = 0;
    if (!text.empty() && text[0] == '"') {
        end = text.find('"', 1);
        if (end == std::string_view::npos) {
            return false;
        }
        *argument = {ArgumentKind::Text, static_cast<int32_t>(end - 1)};
        end += 1;
    } else if (!text.empty() && text[0] == '(') {
        end = text.find(')');
        if (end == std::string_view::npos) {
            return false;
        }
        const std::string_view size = text.substr(1, end - 1);
        const int32_t length =
            size.rfind("more than ", 0) == 0 ? kLongestText + 1 : std::atoi(size.data());
        *argument = {ArgumentKind::Text, length};
        end += 1;
    } else {
        end = std::min(text.find(", "), text.size());
        const std::string word(text.substr(0, end));
        char* rest = nullptr;
        const long number = std::strtol(word.c_str(), &rest, 10);
        if (word == "true" || word == "false") {
            *argument = {ArgumentKind::Flag, word == "true" ? 1 : 0};
        } else if (word == "NULL") {
            *argument = {ArgumentKind::Null, 0};
        } else if (!word.empty() && *rest == '\0' && number >= INT32_MIN && number <= INT32_MAX) {
            *argument = {ArgumentKind::Number, static_cast<int32_t>(number)};
        } else {
            return false;
        }
    }
    text.remove_prefix(end);
    if (text.rfind(", ", 0) == 0) {
        text.remove_prefix(2);
    }
    return true;
}

// The record of a step the host named: "load", "Create()", "draw(4, 4, true)".
StepRecord recordOf(const char* step) {
    StepRecord record;
    if (step == nullptr) {
        return record;
    }
    const std::string_view text(step);
    record.name = nameIndex(text);
    const size_t open = text.find('(');
    if (record.name != 0 || open == std::string_view::npos || text.back() != ')') {
        record.name = record.name != 0 ? record.name : StepRecord::kUnlisted;
        record.arguments = StepRecord::kBareName;
        return record;
    }
    record.name = nameIndex(text.substr(0, open));
    std::string_view arguments = text.substr(open + 1, text.size() - open - 2);
    uint32_t count = 0;
    while (record.name != 0 && !arguments.empty() && count < StepRecord::kMaxArguments &&
           takeArgument(arguments, &record.argument[count])) {
        ++count;
    }
    if (record.name == 0 || !arguments.empty()) {
        StepRecord unlisted;
        unlisted.name = StepRecord::kUnlisted;
        return unlisted;
    }
    record.arguments = count;
    return record;
}

bool valid(const StepRecord::Argument& argument) {
    switch (argument.kind) {
        case ArgumentKind::Number: return true;
        case ArgumentKind::Flag: return argument.value == 0 || argument.value == 1;
        case ArgumentKind::Null: return argument.value == 0;
        case ArgumentKind::Text: return argument.value >= 0 && argument.value <= kLongestText + 1;
        default: return false;
    }
}

std::string argumentText(const StepRecord::Argument& argument) {
    switch (argument.kind) {
        case ArgumentKind::Number: return std::to_string(argument.value);
        case ArgumentKind::Flag: return argument.value != 0 ? "true" : "false";
        case ArgumentKind::Null: return "NULL";
        default:
            return argument.value > kLongestText ? "(more than 32 bytes)"
                                                 : "(" + std::to_string(argument.value) + " bytes)";
    }
}

// Read by the signal handler: plain pointers published atomically. The step
// is each thread's own, since the fault arrives on the thread that made it.
std::atomic<const char*> currentPlugin{nullptr};
thread_local std::atomic<const char*> currentStep{nullptr};
char* stepPage = nullptr;
size_t stepPageSize = 0;
// The page is one for the process and steps are each thread's: threads that
// draw at once (a check's two pipelines) take turns writing it, and one
// that finds it taken leaves it to the other rather than wait, as a step is
// named on every draw.
std::atomic_flag pageTaken = ATOMIC_FLAG_INIT;

void publish(const char* step) {
    if (stepPage == nullptr || stepPageSize < sizeof(StepRecord) ||
        pageTaken.test_and_set(std::memory_order_acquire)) {
        return;
    }
    const StepRecord record = recordOf(step);
    std::memcpy(stepPage, &record, sizeof(record));
    pageTaken.clear(std::memory_order_release);
}

const int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

const char* signalName(int signal) {
    switch (signal) {
        case SIGSEGV: return "SIGSEGV (segmentation fault)";
        case SIGBUS: return "SIGBUS (bus error)";
        case SIGILL: return "SIGILL (illegal instruction)";
        case SIGFPE: return "SIGFPE (arithmetic exception)";
        case SIGABRT: return "SIGABRT (aborted)";
        case SIGKILL: return "SIGKILL (killed)";
        case SIGTERM: return "SIGTERM (terminated)";
        default: return "a signal";
    }
}

void put(const char* text) {
    // Only write(2) is safe here; a short write loses part of the line at worst.
    const ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

void onCrash(int signal) {
    const char* plugin = currentPlugin.load();
    const char* step = currentStep.load();
    if (plugin != nullptr && step != nullptr) {
        const char* program = programName();
        if (program != nullptr) {
            put(program);
        }
        put(program != nullptr ? ": plug-in " : "plug-in ");
        put(plugin);
        put(" crashed in ");
        put(step);
        put(" with ");
        put(signalName(signal));
        put("\n");
    }
    // The default action, so the exit status still says which signal it was.
    ::signal(signal, SIG_DFL);
    raise(signal);
}

}  // namespace

void installCrashReport() {
    static std::vector<char> alternateStack(static_cast<size_t>(SIGSTKSZ) * 4);
    stack_t stack{};
    stack.ss_sp = alternateStack.data();
    stack.ss_size = alternateStack.size();
    sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_handler = onCrash;
    action.sa_flags = SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (const int signal : kSignals) {
        sigaction(signal, &action, nullptr);
    }
}

void reportCrashesOf(const char* plugin) { currentPlugin.store(plugin); }

void publishStepsTo(char* page, size_t size) {
    stepPage = page;
    stepPageSize = size;
    publish(currentStep.load());
}

std::string publishedStep(const char* page, size_t size) {
    const char* const unknown = "an unknown step";
    StepRecord record;
    if (page == nullptr || size < sizeof(record)) {
        return "";
    }
    std::memcpy(&record, page, sizeof(record));
    // Nothing but the record is ever written there.
    const bool rest =
        std::all_of(page + sizeof(record), page + size, [](char c) { return c == 0; });
    if (rest && std::all_of(page, page + sizeof(record), [](char c) { return c == 0; })) {
        return "";
    }
    const bool bare = record.arguments == StepRecord::kBareName;
    const uint32_t count = bare ? 0 : record.arguments;
    if (!rest || record.name == 0 || record.name > kStepCount ||
        (!bare && count > StepRecord::kMaxArguments)) {
        return unknown;
    }
    std::string text = kStepNames[record.name - 1];
    if (!bare) {
        text += "(";
    }
    for (uint32_t i = 0; i < StepRecord::kMaxArguments; ++i) {
        const StepRecord::Argument& argument = record.argument[i];
        if (i >= count) {
            if (argument.kind != ArgumentKind::None || argument.value != 0) {
                return unknown;
            }
            continue;
        }
        if (!valid(argument)) {
            return unknown;
        }
        text += (i == 0 ? "" : ", ") + argumentText(argument);
    }
    return bare ? text : text + ")";
}

std::string signalDescription(int signal) {
    const char* name = signalName(signal);
    if (std::strcmp(name, "a signal") != 0) {
        return name;
    }
    const char* text = strsignal(signal);
    return "signal " + std::to_string(signal) + " (" + (text != nullptr ? text : "unknown") + ")";
}

PluginStep::PluginStep(const char* step) : previous_(currentStep.exchange(step)) { publish(step); }

PluginStep::~PluginStep() {
    currentStep.store(previous_);
    publish(previous_);
}
