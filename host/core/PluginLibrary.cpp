/*
 * Loads a filter plug-in's shared library, finds its two C entry points, and holds the table that
 * one of them makes until the other takes it back. The library has to stay loaded for as long as
 * an instance exists, because the table's functions and Destroy are code inside it. Calls that can
 * run plug-in code sit in a PluginStep scope naming the call. Both constructors undo their own
 * work before throwing, since a destructor does not run for an object whose constructor threw.
 */
#include "PluginLibrary.h"

#include <dlfcn.h>

#include "CrashReport.h"
#include "HostError.h"

namespace {

// dlerror clears the message as it returns it, so it is called once and the result kept.
std::string lastDlError() {
    const char* error = dlerror();
    return error != nullptr ? error : "unknown dynamic loader error";
}

}  // namespace

PluginLibrary::PluginLibrary(const std::string& path) : path_(path) {
    // A bare file name would be searched for on the library path; the user
    // means the file they named.
    const std::string openPath = path.find('/') == std::string::npos ? "./" + path : path;
    // Drops any stale message, so that a later one belongs to this load.
    dlerror();
    {
        const PluginStep step("dlopen");
        // RTLD_NOW makes an unresolved symbol fail here instead of at a later call into the
        // plug-in; RTLD_LOCAL keeps its symbols from resolving those of libraries loaded
        // afterwards.
        handle_ = dlopen(openPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (handle_ == nullptr) {
        throw HostError("cannot load plug-in " + path + ": " + lastDlError());
    }
    create_ = reinterpret_cast<CreateFunction>(dlsym(handle_, "Create"));
    destroy_ = reinterpret_cast<DestroyFunction>(dlsym(handle_, "Destroy"));
    if (create_ == nullptr || destroy_ == nullptr) {
        // When both are missing, only Create is reported.
        const bool noCreate = create_ == nullptr;
        const char* missing = noCreate ? "Create" : "Destroy";
        // The usual slip: the entry point compiled as C++ without extern "C".
        const char* mangled = noCreate ? "_Z6Createv" : "_Z7DestroyP17FilterPluginTable";
        // Looked up before close(), after which the handle is no longer valid.
        const bool onlyMangled = dlsym(handle_, mangled) != nullptr;
        close();
        throw HostError("plug-in " + path + " does not export " + missing +
                        (onlyMangled ? std::string(" by its C name, only as the C++ symbol ") +
                                           mangled + " (declare it extern \"C\")"
                                     : std::string(": not a filter plug-in of this ABI")));
    }
}

PluginLibrary::~PluginLibrary() { close(); }

void PluginLibrary::close() {
    // The library's own destructors run here.
    const PluginStep step("dlclose");
    dlclose(handle_);
}

// Pairs each entry with its name as a plain address, for null checks and messages; the order here
// is the order in which missing entries are listed.
std::array<TableEntry, 12> tableEntries(const FilterPluginTable& table) {
    return {{
        {"getVendor", reinterpret_cast<const void*>(table.getVendor)},
        {"getName", reinterpret_cast<const void*>(table.getName)},
        {"isValid", reinterpret_cast<const void*>(table.isValid)},
        {"usePrimaryProgram", reinterpret_cast<const void*>(table.usePrimaryProgram)},
        {"setUniforms", reinterpret_cast<const void*>(table.setUniforms)},
        {"load", reinterpret_cast<const void*>(table.load)},
        {"draw", reinterpret_cast<const void*>(table.draw)},
        {"getFixedCode", reinterpret_cast<const void*>(table.getFixedCode)},
        {"getBinaryFormat", reinterpret_cast<const void*>(table.getBinaryFormat)},
        {"setIntOption", reinterpret_cast<const void*>(table.setIntOption)},
        {"setStrOption", reinterpret_cast<const void*>(table.setStrOption)},
        {"release", reinterpret_cast<const void*>(table.release)},
    }};
}

namespace {

// What keeps a table from being called at all, or "" when it is whole.
std::string tableProblems(const FilterPluginTable& table) {
    // Problems are gathered, not stopped at the first: marker 0 with load and draw null gives
    // "marker 0 (expected 1), no load draw".
    std::string problems;
    const auto add = [&problems](const std::string& problem) {
        problems += (problems.empty() ? "" : ", ") + problem;
    };
    if (table.marker != 1) {
        add("marker " + std::to_string(table.marker) + " (expected 1)");
    }
    std::string missing;
    for (const TableEntry& e : tableEntries(table)) {
        if (e.entry == nullptr) {
            missing += (missing.empty() ? "" : " ") + std::string(e.name);
        }
    }
    if (!missing.empty()) {
        add("no " + missing);
    }
    if (table.filter == nullptr) {
        add("no filter object");
    }
    return problems;
}

}  // namespace

PluginInstance::PluginInstance(const PluginLibrary& library, Validation validation)
    : library_(library) {
    {
        const PluginStep step("Create");
        table_ = library.create()();
    }
    // Without a table there is nothing to hand to Destroy, so this throws directly.
    if (table_ == nullptr) {
        throw HostError("plug-in " + library.path() + ": Create returned no table");
    }
    if (validation == Validation::Full) {
        std::string problems;
        {
            // The table is the plug-in's memory: a wild pointer faults here.
            const PluginStep step("Create's table");
            problems = tableProblems(*table_);
        }
        if (!problems.empty()) {
            // Needs only the table's pointer, so Destroy is called even when entries in it are
            // missing.
            destroy();
            throw HostError("plug-in " + library.path() +
                            ": Create returned a table that cannot be used: " + problems);
        }
    }
}

PluginInstance::~PluginInstance() { destroy(); }

void PluginInstance::destroy() {
    const PluginStep step("Destroy");
    library_.destroy()(table_);
}
