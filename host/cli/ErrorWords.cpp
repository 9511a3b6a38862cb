/*
 * Turns a caught exception into one line of text: a HostError gets the flag for its limit spliced
 * into what(), at the offset the error itself names, and other exceptions keep what() unchanged.
 */
#include "Command.h"

#include "HostError.h"

namespace {

// How filter-host's command line moves each bound.
const char* remedy(Limit limit) {
    switch (limit) {
        case Limit::StepTime: return " (--timeout)";
        case Limit::FrameMemory: return " (--max-memory raises it, fewer --jobs need less)";
        case Limit::Pixels: return " (--max-pixels raises it)";
        case Limit::InputAsOutput: return " (--overwrite-input allows it)";
        case Limit::None: break;
    }
    return "";
}

}  // namespace

std::string worded(const std::exception& error) {
    std::string line = error.what();
    if (const auto* hostError = dynamic_cast<const HostError*>(&error)) {
        // For Limit::None the inserted text is empty, so the message stays as it was.
        line.insert(hostError->remedyAt(), remedy(hostError->limit()));
    }
    return line;
}
