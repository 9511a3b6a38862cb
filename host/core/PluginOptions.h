#ifndef HOST_PLUGIN_OPTIONS_H
#define HOST_PLUGIN_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FilterPluginTable.h"
#include "HostError.h"

// A plug-in's options as a host passes them, after Create and before load:
// a value that is a whole 32-bit number goes through setIntOption, any
// other through setStrOption.
struct PluginOption {
    std::string name;
    std::string value;
};

// "NAME=VALUE" (the value may be empty or hold '='); nothing when there is
// no '=' or no name.
std::optional<PluginOption> parsePluginOption(const std::string& text);

// The value as a whole 32-bit number ("-6", "42"; not "4.2", "0x10" or
// "99999999999"), if it is one.
std::optional<int32_t> wholeNumber(const std::string& value);

// A plug-in that answered an option with anything but 0: the run stops
// before anything is written, as for a wrong command line.
class PluginOptionRefused : public HostError {
public:
    explicit PluginOptionRefused(const std::string& message) : HostError(message) {}
};

// Passes `options` to the table in order, each call under the name of its
// entry should the plug-in crash there. Returns "" when every answer was 0,
// else one line naming the first option refused and the status, such as
// "plug-in x.so refused option quality=90: setIntOption answered -6
// (FILTER_NOT_SUPPORTED: not supported)".
std::string applyPluginOptions(FilterPluginTable* table, const std::vector<PluginOption>& options,
                               const std::string& plugin);

#endif  // HOST_PLUGIN_OPTIONS_H
