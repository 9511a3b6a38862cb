// filter-host info: what a plug-in says about itself.
#include <GLES2/gl2.h>

#include <cstdio>
#include <memory>
#include <string>

#include "Command.h"
#include "CrashReport.h"
#include "EglSession.h"
#include "PluginLibrary.h"

namespace {

const char* orNone(const char* text) { return text != nullptr ? text : "(none)"; }

int runInfo(const std::string& plugin) {
    const PluginLibrary library(plugin);
    EglSession session;
    const PluginInstance instance(library);
    FilterPluginTable* table = instance.table();
    // Each answer under the name of its entry, should the plug-in crash there.
    const auto ask = [](const char* entry, auto call) {
        const PluginStep step(entry);
        return call();
    };
    const char* vendor = ask("getVendor", [table] { return table->getVendor(table); });
    const char* name = ask("getName", [table] { return table->getName(table); });
    const int32_t valid = ask("isValid", [table] { return table->isValid(table); });
    const bool primary =
        ask("usePrimaryProgram", [table] { return table->usePrimaryProgram(table); });
    const int32_t fixedCode = ask("getFixedCode", [table] { return table->getFixedCode(table); });
    const int32_t binaryFormat =
        ask("getBinaryFormat", [table] { return table->getBinaryFormat(table); });
    std::printf("plug-in:         %s\n", library.path().c_str());
    std::printf("vendor:          %s\n", orNone(vendor));
    std::printf("name:            %s\n", orNone(name));
    std::printf("valid:           %s\n", valid == 1 ? "yes" : "no");
    std::printf("primary program: %s\n", primary ? "yes" : "no");
    std::printf("fixed code:      %d\n", fixedCode);
    std::printf("binary format:   0x%x (%d)\n", static_cast<unsigned>(binaryFormat), binaryFormat);
    std::printf("GL renderer:     %s (%s, EGL %s)\n",
                orNone(reinterpret_cast<const char*>(glGetString(GL_RENDERER))),
                orNone(reinterpret_cast<const char*>(glGetString(GL_VERSION))),
                session.platform().c_str());
    return 0;
}

}  // namespace

void addInfoCommand(CLI::App& app, int& exitCode) {
    CLI::App* info = app.add_subcommand("info", "what a plug-in says about itself");
    info->footer(
        "Loads PLUGIN, creates a filter and prints its vendor, name, validity, primary-program "
        "flag, fixed code and program-binary format, and the GL renderer in use.");
    auto plugin = std::make_shared<std::string>();
    info->add_option("PLUGIN", *plugin, "the plug-in, a shared object")->required();
    info->callback([plugin, &exitCode] { exitCode = runInfo(*plugin); });
}
