#ifndef HOST_HOST_ERROR_H
#define HOST_HOST_ERROR_H

#include <stdexcept>
#include <string>

// What went wrong, in one line a user can act on: the tool prints what() and
// exits non-zero.
class HostError : public std::runtime_error {
public:
    explicit HostError(const std::string& message) : std::runtime_error(message) {}
};

#endif  // HOST_HOST_ERROR_H
