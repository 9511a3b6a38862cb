/*
 * Splits NAME=VALUE text into options and hands them to a plug-in's table. The value alone picks
 * the entry: wholeNumber decides between the integer and the string call, and what it parsed is
 * the argument. The first refusal ends the pass, so later options are not sent.
 */
#include "PluginOptions.h"

#include <cerrno>
#include <cstdlib>

#include "CrashReport.h"

std::optional<PluginOption> parsePluginOption(const std::string& text) {
    const size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0) {
        return std::nullopt;
    }
    return PluginOption{text.substr(0, equals), text.substr(equals + 1)};
}

std::optional<int32_t> wholeNumber(const std::string& value) {
    const size_t digits = value.empty() || value[0] != '-' ? 0 : 1;
    // Checked before strtoll, which would itself take leading spaces, a '+' or trailing text. A
    // lone "-" has size 1 and digits 1, so it stops here.
    if (value.size() == digits ||
        value.find_first_not_of("0123456789", digits) != std::string::npos) {
        return std::nullopt;
    }
    // strtoll leaves errno alone on success, so an older error would pass for an overflow.
    errno = 0;
    char* end = nullptr;
    const long long number = std::strtoll(value.c_str(), &end, 10);
    // errno tells what overflows long long, the bounds what fits there but not in 32 bits, such as
    // 2147483648.
    if (errno != 0 || number < INT32_MIN || number > INT32_MAX) {
        return std::nullopt;
    }
    return static_cast<int32_t>(number);
}

namespace {

std::string statusName(int32_t status) {
    switch (status) {
        case FILTER_NOT_SUPPORTED: return "-6 (FILTER_NOT_SUPPORTED: not supported)";
        case FILTER_INVALID_HANDLE: return "-7 (FILTER_INVALID_HANDLE: not a valid table)";
        default: return std::to_string(status);
    }
}

}  // namespace

std::string applyPluginOptions(FilterPluginTable* table, const std::vector<PluginOption>& options,
                               const std::string& plugin) {
    for (const PluginOption& option : options) {
        const std::optional<int32_t> number = wholeNumber(option.value);
        const char* entry = number ? "setIntOption" : "setStrOption";
        int32_t answer = 0;
        {
            const PluginStep step(entry);
            answer = number ? table->setIntOption(table, option.name.c_str(), *number)
                            : table->setStrOption(table, option.name.c_str(), option.value.c_str());
        }
        if (answer != FILTER_OK) {
            return "plug-in " + plugin + " refused option " + option.name + "=" + option.value +
                   ": " + entry + " answered " + statusName(answer);
        }
    }
    return "";
}
