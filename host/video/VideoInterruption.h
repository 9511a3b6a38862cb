#ifndef HOST_VIDEO_INTERRUPTION_H
#define HOST_VIDEO_INTERRUPTION_H

// The last word of a video stopped by SIGINT, SIGTERM or SIGHUP while its
// output is being written: "interrupted at 12.3 s; nothing written", said
// with write(2) alone by the temporary files' cleanup (TemporaryFiles.h),
// as its note, once the output's temporary file is gone.
class InterruptionLine {
public:
    // The cleanup's note for as long as it lives.
    InterruptionLine();
    ~InterruptionLine();
    InterruptionLine(const InterruptionLine&) = delete;
    InterruptionLine& operator=(const InterruptionLine&) = delete;

    // How far the video went, in seconds of the input; from any thread.
    static void reached(double seconds);
};

#endif  // HOST_VIDEO_INTERRUPTION_H
