/*
 * Loads a plug-in with dlopen, turns its two entry points into typed function pointers and ties
 * one table from Create to a scope. The PluginLibrary constructor either ends with both pointers
 * set or throws, so PluginInstance calls them unchecked. The instance keeps a reference to the
 * library and calls through it again when it is destroyed, so the library must outlive it.
 */
#include "PluginLibrary.h"

#include <dlfcn.h>

#include "HostError.h"

namespace {

std::string lastDlError() {
    // dlerror returns null when nothing has failed since it was last called, and a std::string
    // cannot be built from null.
    const char* error = dlerror();
    return error != nullptr ? error : "unknown dynamic loader error";
}

}  // namespace

PluginLibrary::PluginLibrary(const std::string& path) : path_(path) {
    // A bare file name would be searched for on the library path; the user
    // means the file they named.
    const std::string openPath = path.find('/') == std::string::npos ? "./" + path : path;
    // Clears any older error, so the text reported below belongs to this dlopen.
    dlerror();
    handle_ = dlopen(openPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        throw HostError("cannot load plug-in " + path + ": " + lastDlError());
    }
    create_ = reinterpret_cast<CreateFunction>(dlsym(handle_, "Create"));
    destroy_ = reinterpret_cast<DestroyFunction>(dlsym(handle_, "Destroy"));
    if (create_ == nullptr || destroy_ == nullptr) {
        const bool noCreate = create_ == nullptr;
        const char* missing = noCreate ? "Create" : "Destroy";
        // The usual slip: the entry point compiled as C++ without extern "C".
        const char* mangled = noCreate ? "_Z6Createv" : "_Z7DestroyP17FilterPluginTable";
        const bool onlyMangled = dlsym(handle_, mangled) != nullptr;
        // Closed by hand, because the destructor does not run when the constructor throws.
        dlclose(handle_);
        throw HostError("plug-in " + path + " does not export " + missing +
                        (onlyMangled ? std::string(" by its C name, only as the C++ symbol ") +
                                           mangled + " (declare it extern \"C\")"
                                     : std::string(": not a filter plug-in of this ABI")));
    }
}

PluginLibrary::~PluginLibrary() { dlclose(handle_); }

PluginInstance::PluginInstance(const PluginLibrary& library)
    : library_(library), table_(library.create()()) {
    if (table_ == nullptr) {
        throw HostError("plug-in " + library.path() + ": Create returned no table");
    }
}

PluginInstance::~PluginInstance() { library_.destroy()(table_); }
