// filter-host info: what a plug-in says about itself.
#include <GLES2/gl2.h>

#include <cstdio>

#include "Command.h"
#include "EglSession.h"
#include "PluginLibrary.h"

namespace {

const char* const kUsage =
    "usage: filter-host info PLUGIN\n"
    "\n"
    "Loads PLUGIN, creates a filter and prints its vendor, name, validity,\n"
    "primary-program flag, fixed code and program-binary format, and the GL\n"
    "renderer in use.\n";

// GL and the table may hand back null strings, and printing null through %s is undefined.
const char* orNone(const char* text) { return text != nullptr ? text : "(none)"; }

// Returns 0 on success; every failure it detects itself is thrown.
int runInfo(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        throw UsageError{"info takes one argument, the plug-in"};
    }
    const PluginLibrary library(args[0]);
    // The order of these locals matters: a filter's constructor may query GL, so the session
    // exists before the instance. Destruction runs in reverse, so the instance goes first, then
    // the session, and the library last.
    EglSession session;
    const PluginInstance instance(library);
    FilterPluginTable* table = instance.table();
    const int32_t binaryFormat = table->getBinaryFormat(table);
    std::printf("plug-in:         %s\n", library.path().c_str());
    std::printf("vendor:          %s\n", orNone(table->getVendor(table)));
    std::printf("name:            %s\n", orNone(table->getName(table)));
    // Only exactly 1 counts as valid; any other value prints "no".
    std::printf("valid:           %s\n", table->isValid(table) == 1 ? "yes" : "no");
    std::printf("primary program: %s\n", table->usePrimaryProgram(table) ? "yes" : "no");
    std::printf("fixed code:      %d\n", table->getFixedCode(table));
    // %x takes an unsigned value, hence the cast; a filter with no format, reporting 0, prints
    // "0x0 (0)".
    std::printf("binary format:   0x%x (%d)\n", static_cast<unsigned>(binaryFormat), binaryFormat);
    std::printf("GL renderer:     %s (%s, EGL %s)\n",
                orNone(reinterpret_cast<const char*>(glGetString(GL_RENDERER))),
                orNone(reinterpret_cast<const char*>(glGetString(GL_VERSION))),
                session.platform().c_str());
    return 0;
}

}  // namespace

const Command kInfoCommand = {"info", kUsage, runInfo};
