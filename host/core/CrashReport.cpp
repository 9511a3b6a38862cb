#include "CrashReport.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ProgramName.h"

namespace {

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
    if (stepPage == nullptr || stepPageSize == 0 ||
        pageTaken.test_and_set(std::memory_order_acquire)) {
        return;
    }
    const char* text = step != nullptr ? step : "";
    const size_t length = strnlen(text, stepPageSize - 1);
    std::memcpy(stepPage, text, length);
    stepPage[length] = '\0';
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
