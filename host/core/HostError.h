#ifndef HOST_HOST_ERROR_H
#define HOST_HOST_ERROR_H

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>

// A bound the caller set that the input or the plug-in reached. The layers
// below the front ends do not know how their caller lets the user move a
// bound (filter-host has flags, the GStreamer element properties), so the
// error carries which bound it was and each front end words the remedy.
enum class Limit {
    None,
    StepTime,       // a plug-in call took longer than the time allowed it
    FrameMemory,    // the frame buffers a run needs are more than its budget
    Pixels,         // a picture has more pixels than the limit
    InputAsOutput,  // the output is the input, which would be lost
};

// What went wrong, in one line a user can act on: the front end prints
// what(), with its remedy for limit(), and exits non-zero.
class HostError : public std::runtime_error {
public:
    explicit HostError(const std::string& message, Limit limit = Limit::None)
        : std::runtime_error(message), limit_(limit) {}
    // A bound named before the end of the line: the remedy goes right after
    // the first `remedyAt` bytes, ahead of what the rest adds (a worker's
    // "; stopped" and the plug-in's last lines, say).
    HostError(const std::string& message, Limit limit, size_t remedyAt)
        : std::runtime_error(message),
          limit_(limit),
          afterRemedy_(message.size() - std::min(remedyAt, message.size())) {}
    // The same failure under more context, still naming its bound.
    HostError(const std::string& context, const HostError& cause)
        : std::runtime_error(context + cause.what()),
          limit_(cause.limit_),
          afterRemedy_(cause.afterRemedy_) {}

    Limit limit() const { return limit_; }
    // Where in what() the front end's remedy for limit() goes.
    size_t remedyAt() const { return std::string(what()).size() - afterRemedy_; }
    // The same failure with `more` said after it (" (frame 3)"); the remedy
    // stays where it was.
    HostError followedBy(const std::string& more) const {
        HostError error(what() + more, limit_);
        error.afterRemedy_ = afterRemedy_ + more.size();
        return error;
    }

private:
    Limit limit_;
    size_t afterRemedy_ = 0;  // the bytes of what() after the remedy
};

#endif  // HOST_HOST_ERROR_H
