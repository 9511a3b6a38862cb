#ifndef HOST_CRASH_REPORT_H
#define HOST_CRASH_REPORT_H

#include <cstddef>
#include <string>

// filter-host runs plug-in code only in processes of its own, its workers
// (Worker.h) and the children of `check`, so a plug-in that crashes takes
// only that process with it. The process left to tell the user wants more
// than a bare "Segmentation fault": the step the plug-in was in, which the
// child publishes on a page the two share (publishStepsTo), names where it
// crashed, exited or hung. In a child that keeps the handlers (those of
// `check` inherit them; a worker puts every signal back to its default), a
// crash also prints one line naming the program (ProgramName.h), the
// plug-in and the step, then ends with the signal, so that the exit status
// still says which it was. The GStreamer element runs its plug-in in the
// application's process and installs none of this.

// Installs the handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT, on
// a stack of their own so that a stack overflow is reported too. Once, at
// start-up.
void installCrashReport();

// The plug-in whose crashes are reported, by the path the user gave; null
// for none. Named by the process that keeps the handlers and runs the
// plug-in (a child of `check`), not by loading one: a process without the
// handlers has no line to write. The text must live until it is replaced.
void reportCrashesOf(const char* plugin);

// In a worker process or a check's child: every step is also recorded in
// `page` (`size` bytes, zero when shared), memory the host shares, so that
// the host can name the step the process ended in when it crashed, exited
// or hung. The page holds no text: only the place of the step's name in the
// host's own list and its numbers ("draw" and 640, 480), so that what the
// host prints is its own words, whatever the plug-in wrote there.
void publishStepsTo(char* page, size_t size);

// The step a page of publishStepsTo names, in the host's words: "" for
// none, "draw(640, 480)", and "an unknown step" for a page that holds
// anything else.
std::string publishedStep(const char* page, size_t size);

// "SIGSEGV (segmentation fault)", or "signal N (its description)".
std::string signalDescription(int signal);

// While one lives, a crash on this thread is reported as the plug-in's in
// `step` ("dlopen", "Create", "load", ...). The newest step is named; the one
// before is back when it ends. `step` must outlive it.
class PluginStep {
public:
    explicit PluginStep(const char* step);
    ~PluginStep();
    PluginStep(const PluginStep&) = delete;
    PluginStep& operator=(const PluginStep&) = delete;

private:
    const char* previous_;
};

#endif  // HOST_CRASH_REPORT_H
