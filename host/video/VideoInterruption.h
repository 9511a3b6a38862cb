#ifndef HOST_VIDEO_INTERRUPTION_H
#define HOST_VIDEO_INTERRUPTION_H

#include <csignal>

// The last word of a video stopped by SIGINT or SIGTERM while its output
// is being written: "interrupted at 12.3 s; nothing written", said from the
// signal's handler with write(2) alone, before the handler that was there
// (the temporary files' cleanup, FileOutput.h) removes the output's
// temporary file and lets the signal end the process.
class InterruptionLine {
public:
    // Installed over the handlers there are; a signal ignored stays so.
    InterruptionLine();
    // The handlers that were there put back.
    ~InterruptionLine();
    InterruptionLine(const InterruptionLine&) = delete;
    InterruptionLine& operator=(const InterruptionLine&) = delete;

    // How far the video went, in seconds of the input; from any thread.
    static void reached(double seconds);

private:
    struct sigaction previous_[2] = {};
    bool installed_[2] = {};
};

#endif  // HOST_VIDEO_INTERRUPTION_H
